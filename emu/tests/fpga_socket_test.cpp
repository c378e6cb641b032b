// Inside the sandbox, with fpga_emu serving /dev/fpga_dev (capture in
// /home/httpd/run/cap): the request wrappers over the socket, several client
// processes at once, the control client and the capture read by tshark.
#include "device/fpga_dev.h"
#include "device/fpga_transport.h"
#include "emu/tests/scan_fixture.h"
#include "emu/tests/wrapper_cases.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <array>
#include <climits>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Tests the FPGA request wrappers against the fpga_emu emulator over a Unix socket, in forked
// client processes, and through the fpga_emu_ctl control client. The Socket fixture gives each
// test a fresh default connection. Tests on the shared emulator start with `ctl reset` because its
// state carries over from test to test. Capture files and units.csv only grow, so counts are taken
// before a test acts and compared afterwards. The SocketRobust tests start their own emulator with
// private_emu and speak the wire protocol directly through connect_raw, wire_req, ask and
// read_reply, so a fault cannot stop the shared emulator.
const char *k_cap = "/home/httpd/run/cap";

std::string bin(const char *name) { return hx_test::build_dir() + "/bin/" + name; }

// Standard output of argv; *status gets the exit status.
std::string run(const std::vector<std::string> &argv, int *status = nullptr)
{
    std::string out;
    // The exit status comes back whether or not the caller asked for it; only the captured
    // standard output is returned.
    int st = hx_test::run_stdout(argv, &out);
    if (status)
        *status = st;
    return out;
}

std::string ctl(const std::vector<std::string> &words, int *status = nullptr, const char *sock = FPGA_DEV_PATH)
{
    // Every control command is sent to the shared device socket unless another path is given.
    std::vector<std::string> argv = {bin("fpga_emu_ctl"), "--socket", sock};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, status);
}

int wait_child(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    // A child that did not exit normally, for example one killed by a signal, reports 128, so it
    // can never pass a check for 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

hw_pkg unit(uint16_t pid, uint32_t port, uint8_t cc)
{
    hw_pkg u = {};
    // Fill the whole packet with 0xff, then write only the four MPEG-TS header bytes over it: the
    // sync byte, the PID split over two bytes, and payload-only with the continuity counter in the
    // low nibble.
    memset(u.ts, 0xff, sizeof u.ts);
    u.ts[0] = 0x47;
    u.ts[1] = static_cast<uint8_t>(pid >> 8);
    u.ts[2] = static_cast<uint8_t>(pid);
    // Only the low 4 bits of cc are kept, so cc 17 is written as 1.
    u.ts[3] = static_cast<uint8_t>(0x10 | (cc & 0xf));
    // The routing word from hw_pkg_route decides the output port the emulator sends the unit to.
    u.trailer[1] = hw_pkg_route(pid, port);
    return u;
}

class Socket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("HX_SANDBOX"), nullptr) << "run through tools/sandbox --emu";
        // Any connection left from an earlier test is closed first, so each test starts on a new
        // connection of its own.
        close_fpga_dev();
        ASSERT_EQ(open_default_fpga_dev(), 0);
    }
    void TearDown() override { close_fpga_dev(); }
};

TEST_F(Socket, DeviceIsTheEmulatorsPrivateSocket)
{
    struct stat st;
    ASSERT_EQ(stat(FPGA_DEV_PATH, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may use the socket; OnlyTheEmulatorsUserIsServed changes this mode for a
    // moment and puts it back.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    uint32_t info = 0;
    EXPECT_EQ(fpga_get_hw_info(&info), 0);
    EXPECT_EQ(info, 0x1311f100u);
}

TEST_F(Socket, RequestsReachTheModelWithTheirBuffers)
{
    ctl({"reset"});
    // 2048 bytes are exactly 256 items of 8 bytes, the size of the write below. The values count
    // 0..255 twice.
    std::vector<uint8_t> img(2048);
    for (size_t i = 0; i < img.size(); i++)
        img[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(fpga_write_table(1, 0, 256, FPGA_TB_PID_MAP, img.data(), 8), 0);
    // The same write with 1 as its second word must be refused, and the log check below expects it
    // as "-> -1".
    EXPECT_EQ(fpga_write_table(1, 1, 256, FPGA_TB_PID_MAP, img.data(), 8), -1);
    std::vector<uint8_t> back(2048);
    ASSERT_EQ(fpga_read_table(1, 0, 256, FPGA_TB_PID_MAP, back.data(), 8), 0);
    EXPECT_EQ(back, img);
    // The table as the control client shows it.
    std::string hex = ctl({"table", "10", "1"});
    // The first 65 characters are 32 bytes as 64 hex digits plus the newline, which is 00 to 1f.
    EXPECT_EQ(hex.substr(0, 65), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");

    // A device-written table set from a file, read back by the program.
    std::string hexfile = "/home/httpd/run/t21.hex";
    // Four bytes, de ad be ef. The read below asks for 2 items of 4 bytes, so t21[0] is 0xde and
    // t21[3] is 0xef.
    std::ofstream(hexfile) << "de ad\nbe ef\n";
    int st;
    ctl({"set-table", "21", "0", hexfile}, &st);
    EXPECT_EQ(st, 0);
    uint8_t t21[8] = {};
    ASSERT_EQ(fpga_read_table(0, 0, 2, FPGA_TB_PID_BITRATE, t21, 4), 0);
    EXPECT_EQ(t21[0], 0xde);
    EXPECT_EQ(t21[3], 0xef);

    ctl({"set-word", "lock[1]", "1"});
    int lock = 0;
    EXPECT_EQ(fpga_get_asi_in_lock(1, &lock), 0);
    EXPECT_EQ(lock, 1);
    // 16 words of 4 bytes match the 64 bytes asked of fpga_read_status.
    uint32_t status[16];
    ctl({"set-word", "status[3]", "9"});
    EXPECT_EQ(fpga_read_status(status, 64), 0);
    EXPECT_EQ(status[3], 9u);
    EXPECT_EQ(fpga_ioctl_3023(4, 200, 1, 1, 250, 100, 1), 0);
    EXPECT_EQ(fpga_ioctl_3009(), 0);

    std::string log = ctl({"log"});
    std::string me = program_invocation_short_name;
    // Each entry reads as caller, request name, code, arguments with buffers shown as "buf", and
    // result. Only containment is checked, not order.
    for (const std::string &want : {me + " WRITE_TABLE 0x300a 1,0,256,10,buf,8 -> 0",
                                    me + " WRITE_TABLE 0x300a 1,1,256,10,buf,8 -> -1",
                                    me + " READ_TABLE 0x300b 0,0,2,21,buf,4 -> 0", me + " IOC_3009 0x3009 - -> 0",
                                    me + " IOC_3023 0x3023 4,200,1,1,250,100,1 -> 0"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    EXPECT_NE(ctl({"regs"}).find("ioctl_3023 = 4,200,1,1,250,100,1"), std::string::npos);
    // An unknown control command must exit with status 1.
    ctl({"nonsense"}, &st);
    EXPECT_EQ(st, 1);
}

// A table write refused on request, with the reply of a failed request.
TEST_F(Socket, TableWriteFaultsAreInjectedByTheControlClient)
{
    ctl({"reset"});
    // 1024 bytes fill 256 items of 4 bytes. 0x11 bytes show as "11" in the control client's hex
    // dump.
    std::vector<uint8_t> a(1024, 0x11), b(1024, 0x22);
    ASSERT_EQ(fpga_write_table(3, 0, 256, FPGA_TB_ASI_RCV_FILTER, a.data(), 4), 0);
    int st;
    ctl({"inject", "table-write", "19"}, &st);
    ASSERT_EQ(st, 0);
    // The injected fault refuses this write, and the hex dump below still shows the old 0x11
    // bytes.
    EXPECT_EQ(fpga_write_table(3, 0, 256, FPGA_TB_ASI_RCV_FILTER, b.data(), 4), -1);
    std::string hex = ctl({"table", "19", "3"});
    EXPECT_EQ(hex.substr(0, 65), std::string(64, '1') + "\n");
    // After one refusal the injection reports itself off and the refusal count is 1, so a bare
    // injection affects a single write.
    EXPECT_NE(ctl({"inject"}).find("table-write off\nrefused-table-writes 1\n"), std::string::npos);
    EXPECT_EQ(fpga_write_table(3, 0, 256, FPGA_TB_ASI_RCV_FILTER, b.data(), 4), 0);
    EXPECT_EQ(ctl({"table", "19", "3"}).substr(0, 64), std::string(64, '2'));

    // A COUNT of 3 is set and then turned off at once, so the next write must go through.
    ctl({"inject", "table-write", "19", "3"});
    ctl({"inject", "table-write", "off"});
    EXPECT_EQ(fpga_write_table(3, 0, 256, FPGA_TB_ASI_RCV_FILTER, a.data(), 4), 0);
    EXPECT_NE(ctl({"log", "WRITE_TABLE"}).find(std::string(program_invocation_short_name) +
                                                " WRITE_TABLE 0x300a 3,0,256,19,buf,4 -> -1 injected"),
              std::string::npos);
    // 99 is not accepted as a table id, and the control client exits with 1.
    ctl({"inject", "table-write", "99"}, &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(ctl({"help"}).find("inject table-write ID [COUNT [AFTER]]"), std::string::npos);
}

// A table server and a scanner at once, each with its own connection, while
// the test keeps its own open.
TEST_F(Socket, SeveralClientsAtOnceAndTheCaptureDecodes)
{
    ctl({"reset"});
    auto packets_in = [](const std::string &path) {
        struct stat st;
        // A capture file that is missing counts as 0 packets. Otherwise its size is divided by the
        // 188-byte packet length.
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_size / 188) : 0;
    };
    const std::string port1 = std::string(k_cap) + "/port_1.ts", port0 = std::string(k_cap) + "/port_0.ts";
    // The capture files keep packets from earlier tests, so only the packets added after these
    // counts are checked.
    const int before1 = packets_in(port1), before0 = packets_in(port0);
    std::ifstream csv0(std::string(k_cap) + "/units.csv");
    int rows0 = 0;
    for (std::string line; std::getline(csv0, line); rows0++)
        ;
    // Odd i sends PID 0x100 to port 1 and even i sends PID 0x200 to port 0, 100 units each. cc is
    // i/2, so each port's counter runs 0..99.
    pid_t sender = fork();
    if (sender == 0) {
        // The child drops the inherited connection and opens its own, so its requests do not share
        // the parent's socket.
        close_fpga_dev();
        if (open_default_fpga_dev() != 0)
            _exit(2);
        for (int i = 0; i < 200; i++) {
            hw_pkg u = unit(i % 2 ? 0x100 : 0x200, static_cast<uint32_t>(i % 2), static_cast<uint8_t>(i / 2));
            if (fpga_send_pkg(i % 2, &u, 204) != 0)
                _exit(3);
        }
        _exit(0);
    }
    pid_t reader = fork();
    if (reader == 0) {
        close_fpga_dev();
        if (open_default_fpga_dev() != 0)
            _exit(2);
        hw_pkg u;
        // Each read on channel 0 must return 0 and each filter call must succeed; any other result
        // makes the child exit with 3.
        for (int i = 0; i < 200; i++)
            if (fpga_read_pkg(0, &u, 204) != 0 || fpga_set_pid_filter(0, 0x1fff, 0) != 0)
                _exit(3);
        _exit(0);
    }
    // The parent keeps using its own connection while both children run.
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(fpga_set_reg(4, i % 2, i), 0);
    EXPECT_EQ(wait_child(sender), 0);
    EXPECT_EQ(wait_child(reader), 0);
    EXPECT_EQ(ctl({"units"}), "port 0 100\nport 1 100\nrejected 0\n");

    // An independent decoder reads what the outputs carried.
    int st;
    // tshark prints one line per packet with that packet's PID as a 32-bit hex field.
    std::string pids = run({"/usr/bin/tshark", "-r", port1, "-T", "fields", "-e", "mp2t.pid"}, &st);
    ASSERT_EQ(st, 0);
    std::istringstream in(pids);
    int n = 0;
    for (std::string line; std::getline(in, line); n++) {
        if (n >= before1) {
            EXPECT_EQ(line, "0x00000100");
        }
    }
    // Exactly 100 new packets, all PID 0x100, reached port 1.
    EXPECT_EQ(n, before1 + 100);
    std::istringstream cc(run({"/usr/bin/tshark", "-r", port0, "-T", "fields", "-e", "mp2t.cc"}));
    std::vector<std::string> ccs;
    for (std::string line; std::getline(cc, line);)
        ccs.push_back(line);
    ASSERT_EQ(ccs.size(), static_cast<size_t>(before0 + 100));
    EXPECT_EQ(ccs[before0], "0");
    // Packet before0+17 on port 0 is i=34, so cc = 34/2 = 17 and 17 & 0xf = 1.
    EXPECT_EQ(ccs[before0 + 17], "1");
    std::ifstream csv(std::string(k_cap) + "/units.csv");
    int rows = 0;
    for (std::string line; std::getline(csv, line); rows++)
        ;
    // units.csv gains one row per unit sent, 200 in all.
    EXPECT_EQ(rows, rows0 + 200);
}

// Every request, through the socket, in the log in the order issued.
TEST_F(Socket, EveryRequestIsLoggedWithItsCaller)
{
    ctl({"reset"});
    wrapper_bufs wb;
    // The cases come from wrapper_cases, and each records the log line its call must produce.
    // Reset before them clears the log, so the log holds one line per case.
    const std::vector<wrapper_case> cases = wrapper_cases(wb);
    for (const wrapper_case &c : cases)
        EXPECT_GE(c.call(), 0) << c.log;
    std::istringstream log(ctl({"log"}));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    // One log line per request, in the order issued, is what lets line i be matched with case i.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_NE(lines[i].find(std::string(program_invocation_short_name) + " " + cases[i].log), std::string::npos)
            << "want '" << cases[i].log << "' got '" << lines[i] << "'";
    // The hardware-info case filled wb.info with the same value the first test expects.
    EXPECT_EQ(wb.info, 0x1311f100u);
    // The unit among them went out on port 1.
    std::string csv;
    std::ifstream f(std::string(k_cap) + "/units.csv");
    for (std::string line; std::getline(f, line);)
        csv = line;
    // The last row of units.csv belongs to the unit sent among the cases. Everything after its
    // first comma is compared.
    EXPECT_EQ(csv.substr(csv.find(',') + 1), "1,1,256,3");
}

TEST_F(Socket, OnlyTheEmulatorsUserIsServed)
{
    // The socket is opened to all so that only the emulator's own user check can refuse the other
    // user. It goes back to 0600 before the results are checked.
    ASSERT_EQ(chmod(FPGA_DEV_PATH, 0666), 0);
    // Flush stdio before fork so the child's exit does not write the parent's buffered output
    // twice.
    fflush(nullptr);
    pid_t other = fork();
    if (other == 0) {
        close_fpga_dev();
        // Group first, then user, because after setuid the process can no longer change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // The connection is made, the peer is refused: the request fails.
        if (open_default_fpga_dev() != 0)
            _exit(3);
        uint32_t info;
        // The request must fail with -1 for the child to exit with 0. Any other result gives 4.
        _exit(fpga_get_hw_info(&info) == -1 ? 0 : 4);
    }
    int rc = wait_child(other);
    chmod(FPGA_DEV_PATH, 0600);
    EXPECT_EQ(rc, 0);
    uint32_t info;
    // The test's own connection, as the emulator's user, is still served after the refused peer.
    EXPECT_EQ(fpga_get_hw_info(&info), 0);
}

// A second emulator with a fed input: its socket is there only when it
// serves, and the scanner's reads pass its filters.
TEST(SocketInput, ScanUnitsThroughTheSocket)
{
    ASSERT_NE(getenv("HX_SANDBOX"), nullptr);
    scan_fixture fx;
    std::string ts = "/home/httpd/run/scan_in.ts", sock = "/home/httpd/run/emu2.sock";
    // Fixture packets go to a file that both of the second emulator's inputs read. Input 2 loops
    // over it, and the IP input reads it once.
    ASSERT_TRUE(ts_write(ts, fx.all));
    fflush(nullptr);
    pid_t emu = fork();
    if (emu == 0) {
        execl(bin("fpga_emu").c_str(), "fpga_emu", "--socket", sock.c_str(), "--asi-in",
              ("2=" + ts + ":loop:rate=0").c_str(), "--ip-in", ("0=" + ts + ":rate=0").c_str(), nullptr);
        _exit(127);
    }
    struct stat st;
    // Wait at most 1000 times 5 ms, 5 seconds, for the emulator to create its socket.
    for (int i = 0; i < 1000 && stat(sock.c_str(), &st) != 0; i++)
        usleep(5000);
    close_fpga_dev();
    ASSERT_EQ(open_fpga_dev(sock.c_str()), 0);
    uint32_t info;
    ASSERT_EQ(fpga_get_hw_info(&info), 0); // served as soon as the path exists

    ASSERT_EQ(fpga_set_scan_source(0, 0, 2), 0);
    ASSERT_EQ(fpga_set_section_filter(2, 0x46 | 2u << 8 | 3u << 24), 0);
    // Only PID 0x11 passes, together with the section filter above, so each read returns the
    // fixture's first sdt_other packet.
    ASSERT_EQ(fpga_set_pid_filter(2, 0x11, 1), 0);
    hw_pkg u;
    for (int i = 0; i < 3; i++) {
        // A read returns 1 when a packet was delivered. The looping input gives the same packet
        // again on every read.
        ASSERT_EQ(fpga_read_pkg(2, &u, 204), 1);
        EXPECT_EQ(ts_packet(u.ts, u.ts + 188), fx.sdt_other[0]);
        EXPECT_EQ(u.trailer[0], 0u);
    }
    int lock = -1;
    EXPECT_EQ(fpga_get_lock_state(2, &lock), 0);
    EXPECT_EQ(lock, 1); // fed inputs are locked
    EXPECT_EQ(fpga_get_lock_state(3, &lock), 0);
    EXPECT_EQ(lock, 0);

    // The IP input, read once: its PAT, then nothing.
    ASSERT_EQ(fpga_set_scan_source(0, 0xffffffffu, 8), 0);
    ASSERT_EQ(fpga_set_section_filter(8, 0), 0);
    ASSERT_EQ(fpga_set_pid_filter(8, 0, 1), 0);
    memset(&u, 0, sizeof u);
    ASSERT_EQ(fpga_read_pkg(8, &u, 204), 1);
    EXPECT_EQ(ts_packet(u.ts, u.ts + 188), fx.pat[0]);
    // A marker byte shows whether the empty read below wrote to the buffer.
    u.ts[0] = 0x11;
    EXPECT_EQ(fpga_read_pkg(8, &u, 204), 0);
    EXPECT_EQ(u.ts[0], 0x11); // an empty read leaves the buffer alone
    close_fpga_dev();

    kill(emu, SIGTERM);
    EXPECT_EQ(wait_child(emu), 0);
    // On SIGTERM the emulator exits with 0 and removes its socket path.
    EXPECT_NE(stat(sock.c_str(), &st), 0);
}

// An emulator of the test's own, for the faults that could stop it.
class private_emu {
public:
    explicit private_emu(const std::string &name, const std::vector<std::string> &args = {})
        : sock_("/home/httpd/run/" + name + ".sock")
    {
        // words must outlive execv because argv holds pointers into its strings.
        std::vector<std::string> words = {bin("fpga_emu"), "--socket", sock_};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        fflush(nullptr);
        // Standard output is flushed before fork so the child does not repeat buffered output. A
        // failed execv exits with 127.
        pid_ = fork();
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        struct stat st;
        // Stop waiting after 5 seconds, or as soon as the socket appears, or when the child has
        // already exited.
        for (int i = 0; i < 1000 && alive() && stat(sock_.c_str(), &st) != 0; i++)
            usleep(5000);
    }
    // The emulator is stopped only if it still runs. It is reaped so no zombie is left.
    ~private_emu()
    {
        if (alive()) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool alive()
    {
        // WNOHANG reaps a child that has exited without blocking. pid_ then becomes -1, so later
        // calls and the destructor leave it alone.
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }
    const std::string &sock() const { return sock_; }

private:
    std::string sock_;
    pid_t pid_ = -1;
    int status_ = 0;
};

// A raw connection to the emulator; a reply that does not come within 5 s
// fails the read.
int connect_raw(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path and always terminates it.
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv = {5, 0};
    // With the receive timeout, a read that waits more than 5 s fails instead of blocking the
    // test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds a request header for the wire protocol: the request code, how many of the seven argument
// words count, and the byte lengths of the payload sent and the reply expected.
fpga_wire_req wire_req(unsigned code, int arg_num, const std::array<int64_t, 7> &words, uint32_t in_len, uint32_t out_len)
{
    fpga_wire_req req = {};
    req.magic = FPGA_WIRE_REQ_MAGIC;
    req.code = code;
    req.arg_num = arg_num;
    for (int i = 0; i < 7; i++)
        req.arg[i] = words[static_cast<size_t>(i)];
    req.in_len = in_len;
    req.out_len = out_len;
    // Only 3 bytes are copied. The rest of prog stays zero from the value-initialised header.
    memcpy(req.prog, "raw", 3);
    return req;
}

struct wire_reply {
    bool ok = false; // a reply came
    int result = 0;
    std::vector<uint8_t> data;
};

wire_reply read_reply(int fd)
{
    wire_reply r;
    fpga_wire_rep rep;
    // A reply whose header fails to arrive, has the wrong magic, or claims more than
    // FPGA_WIRE_MAX_BUF bytes is given up before any buffer is sized from it.
    if (fpga_wire_read(fd, &rep, sizeof rep) != 0 || rep.magic != FPGA_WIRE_REP_MAGIC || rep.out_len > FPGA_WIRE_MAX_BUF)
        return r;
    r.data.resize(rep.out_len);
    if (rep.out_len && fpga_wire_read(fd, r.data.data(), rep.out_len) != 0)
        return r;
    // ok is set only after the header and every data byte have arrived, including when a timeout
    // cut the read short.
    r.ok = true;
    r.result = rep.result;
    return r;
}

wire_reply ask(int fd, const fpga_wire_req &req, const std::vector<uint8_t> &in = {})
{
    // The request header goes first, then the payload if there is one. A failed write returns a
    // reply with ok false.
    if (fpga_wire_write(fd, &req, sizeof req) != 0 || (!in.empty() && fpga_wire_write(fd, in.data(), in.size()) != 0))
        return {};
    return read_reply(fd);
}

// One argument word and 4 reply bytes, the size of the hardware-info word.
wire_reply ask_hw_info(int fd) { return ask(fd, wire_req(FPGA_IOC_GET_HW_INFO, 1, {}, 0, 4)); }

// A client pipelines table reads and reads none of the replies: another
// client is served all the same, and the first gets every reply, in order,
// once it reads.
TEST(SocketRobust, ClientThatNeverReadsWaitsAlone)
{
    ASSERT_NE(getenv("HX_SANDBOX"), nullptr);
    private_emu emu("emu-stall");
    int a = connect_raw(emu.sock());
    ASSERT_GE(a, 0);
    // 3000 replies of 2048 bytes come to 6,144,000 bytes.
    constexpr int k_requests = 3000; // 6 MB of replies
    const fpga_wire_req req = wire_req(FPGA_IOC_READ_TABLE, 6, {0, 0, 256, FPGA_TB_PID_MAP, 0, 8, 0}, 0, 2048);
    // The writes run on their own thread because they can block once replies back up, and the main
    // thread must stay free to check the queue and the second client.
    std::thread writer([&] {
        for (int i = 0; i < k_requests; i++)
            if (fpga_wire_write(a, &req, sizeof req) != 0)
                return;
    });
    // Until the replies fill a good part of the socket's buffer.
    int queued = 0;
    // Poll the unread byte count every millisecond, for at most 5 s, until 32768 bytes are
    // waiting.
    for (int i = 0; i < 5000 && queued < 32768 && ioctl(a, FIONREAD, &queued) == 0; i++)
        usleep(1000);
    EXPECT_GE(queued, 32768) << "the replies did not pile up";

    int b = connect_raw(emu.sock());
    wire_reply info = ask_hw_info(b);
    EXPECT_TRUE(info.ok) << "the second client was not served";
    EXPECT_EQ(info.result, 0);
    close(b);

    int whole = 0;
    for (int i = 0; i < k_requests; i++) {
        wire_reply r = read_reply(a);
        // Stop at the first missing, failed or short reply. whole counts the whole replies
        // received in order.
        if (!r.ok || r.result != 0 || r.data.size() != 2048)
            break;
        whole++;
    }
    EXPECT_EQ(whole, k_requests);
    // shutdown unblocks a writer still stuck in a write, so join cannot hang.
    shutdown(a, SHUT_RDWR);
    writer.join();
    close(a);
    EXPECT_TRUE(emu.alive());
}

// Words that would overflow or wrap when multiplied, or change meaning when
// narrowed, are refused; the emulator goes on serving and nothing was written.
TEST(SocketRobust, OversizedWordsAreRefused)
{
    ASSERT_NE(getenv("HX_SANDBOX"), nullptr);
    private_emu emu("emu-words");
    int fd = connect_raw(emu.sock());
    ASSERT_GE(fd, 0);
    // (2^62+1) times 4 is 2^64+4, which wraps to 4 in 64 bits. The offset case relies on a similar
    // wrap.
    const int64_t big_items = (int64_t{1} << 62) + 1, wrap_offset = int64_t{1} << 59;
    const struct {
        const char *name;
        fpga_wire_req req;
        std::vector<uint8_t> in;
    } cases[] = {
        {"item_num 2^62+1 times 4 bytes", wire_req(FPGA_IOC_READ_TABLE, 6, {0, 0, big_items, FPGA_TB_PID_MAP, 0, 4, 0}, 0, 4), {}},
        {"offset 2^59 wraps to byte 0",
         wire_req(FPGA_IOC_WRITE_TABLE, 6, {0, wrap_offset, 1, FPGA_TB_PID_MAP, 0, 8, 0}, 8, 0),
         std::vector<uint8_t>(8, 0xaa)},
        {"table id above 32 bits", wire_req(FPGA_IOC_READ_TABLE, 6, {0, 0, 1, (int64_t{1} << 32) + FPGA_TB_PID_MAP, 0, 8, 0}, 0, 8),
         {}},
        {"scan channel above 32 bits", wire_req(FPGA_IOC_READ_PKG, 3, {int64_t{1} << 32, 0, 204, 0, 0, 0, 0}, 0, 204), {}},
        {"8192 items of 8192 bytes", wire_req(FPGA_IOC_READ_TABLE, 6, {0, 0, 8192, FPGA_TB_PID_MAP, 0, 8192, 0}, 0, 0), {}},
        {"logic offset plus length overflows",
         wire_req(FPGA_IOC_CONFIG_LOGIC, 4, {0, INT64_MAX, 1, INT64_MAX, 0, 0, 0}, 1, 0), std::vector<uint8_t>(1, 0x55)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire_reply r = ask(fd, c.req, c.in);
        ASSERT_TRUE(r.ok) << "no answer from the emulator";
        // Each bad request must still get an answer, with -1 and no data, on the same connection.
        EXPECT_EQ(r.result, -1);
        EXPECT_TRUE(r.data.empty());
    }
    wire_reply t = ask(fd, wire_req(FPGA_IOC_READ_TABLE, 6, {0, 0, 1, FPGA_TB_PID_MAP, 0, 8, 0}, 0, 8));
    ASSERT_TRUE(t.ok);
    // The emulator is fresh, so its first PID map item is all zero unless the wrapping write
    // reached byte 0 with its 0xaa bytes.
    EXPECT_EQ(t.data, std::vector<uint8_t>(8, 0)) << "the table was written";
    EXPECT_TRUE(ask_hw_info(fd).ok);
    close(fd);
    EXPECT_TRUE(emu.alive());
}

// Requests for no bytes at all are answered as empty.
TEST(SocketRobust, ZeroLengthRequestsAreAnsweredEmpty)
{
    ASSERT_NE(getenv("HX_SANDBOX"), nullptr);
    private_emu emu("emu-empty");
    int fd = connect_raw(emu.sock());
    ASSERT_GE(fd, 0);
    const struct {
        const char *name;
        fpga_wire_req req;
    } cases[] = {
        {"READ_BITRATE of 0 bytes", wire_req(FPGA_IOC_READ_BITRATE, 2, {0, 0, 0, 0, 0, 0, 0}, 0, 0)},
        {"READ_STATUS of 0 bytes", wire_req(FPGA_IOC_READ_STATUS, 2, {0, 0, 0, 0, 0, 0, 0}, 0, 0)},
        {"READ_TABLE of 0 items", wire_req(FPGA_IOC_READ_TABLE, 6, {0, 0, 0, FPGA_TB_PID_MAP, 0, 8, 0}, 0, 0)},
        {"WRITE_TABLE of 0 items", wire_req(FPGA_IOC_WRITE_TABLE, 6, {0, 0, 0, FPGA_TB_PID_MAP, 0, 8, 0}, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire_reply r = ask(fd, c.req);
        ASSERT_TRUE(r.ok) << "no answer from the emulator";
        // An empty request succeeds with result 0 and returns no data.
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.data.empty());
    }
    EXPECT_TRUE(ask_hw_info(fd).ok);
    close(fd);
    EXPECT_TRUE(emu.alive());
}

// Inputs loaded, replaced and stopped through fpga_emu_ctl while a reader
// reads them.
TEST_F(Socket, InputsAreControlledAtRunTime)
{
    ctl({"reset"});
    scan_fixture fx;
    const std::string dir = "/home/httpd/run";
    ASSERT_TRUE(ts_write(dir + "/in_a.ts", fx.pat));
    ASSERT_TRUE(ts_write(dir + "/in_b.ts", fx.sdt_other));
    std::vector<ts_packet> cut = fx.pat;
    // The last packet is cut to 100 bytes, so the file is not a whole number of 188-byte packets
    // and the control client must refuse it.
    cut.back().resize(100);
    ASSERT_TRUE(ts_write(dir + "/in_cut.ts", cut));
    auto read_one = [](int ch) {
        hw_pkg u;
        int r = fpga_read_pkg(ch, &u, 204);
        // Any result other than 1, including an empty channel, gives an empty packet.
        return r == 1 ? ts_packet(u.ts, u.ts + 188) : ts_packet();
    };
    int lock = -1;
    int st;
    ctl({"input", "2", dir + "/in_a.ts:loop:rate=0"}, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(fpga_set_scan_source(0, 0, 2), 0);
    ASSERT_EQ(fpga_set_pid_filter(2, 0, 1), 0);
    ASSERT_EQ(fpga_set_pid_filter(2, 0x11, 1), 0);
    EXPECT_EQ(read_one(2), fx.pat[0]);
    EXPECT_EQ(fpga_get_lock_state(2, &lock), 0);
    EXPECT_EQ(lock, 1);

    // Replaced while selected, by a path relative to the client's directory.
    int rc = hx_test::run({"sh", "-c", "cd \"$1\" && exec \"$2\" --socket /dev/fpga_dev input 2 in_b.ts:loop:rate=0", "sh",
                           dir, bin("fpga_emu_ctl")});
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_one(2), fx.sdt_other[0]);
    // Two reads both give the new file's packet, so the loop now runs over in_b.ts and the old PAT
    // no longer appears.
    EXPECT_EQ(read_one(2), fx.sdt_other[0]);

    ctl({"input", "2", "stop"}, &st);
    EXPECT_EQ(st, 0);
    // A stopped input returns no packet and shows as unlocked.
    EXPECT_TRUE(read_one(2).empty());
    EXPECT_EQ(fpga_get_lock_state(2, &lock), 0);
    EXPECT_EQ(lock, 0);

    // The first IP input comes after the 8 ASI inputs.
    ctl({"input", "8", dir + "/in_a.ts:rate=0"}, &st);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(fpga_set_scan_source(0, 0xffffffffu, 8), 0);
    ASSERT_EQ(fpga_set_pid_filter(8, 0, 1), 0);
    EXPECT_EQ(read_one(8), fx.pat[0]);
    EXPECT_TRUE(read_one(8).empty()); // read once
    ctl({"input", "8", "stop"});

    const struct {
        std::vector<std::string> words;
        const char *message;
    } refused[] = {
        {{"input", "2", dir + "/in_cut.ts"}, "is not whole 188-byte packets"},
        {{"input", "2", dir + "/missing.ts"}, "cannot open"},
        {{"input", "24", dir + "/in_a.ts"}, "no input 24"},
        {{"input", "-1", "stop"}, "no input -1"},
        {{"input", "2"}, "usage: input N"},
    };
    for (const auto &c : refused) {
        std::string err;
        std::vector<std::string> argv = {bin("fpga_emu_ctl"), "--socket", FPGA_DEV_PATH};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // Each refused command must exit with 1 and print its message in the captured output.
        EXPECT_EQ(hx_test::run(argv, &err), 1) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    EXPECT_NE(ctl({"help"}).find("input N FILE[:loop][:rate=B] | input N stop"), std::string::npos);
}

TEST(SocketOpen, MissingDeviceNodeIsCreated)
{
    ASSERT_NE(getenv("HX_SANDBOX"), nullptr);
    close_fpga_dev();
    const char *node = "/dev/fpga_test_node";
    // The node is removed first, so open_fpga_dev must create it itself.
    unlink(node);
    testing::internal::CaptureStdout();
    int r = open_fpga_dev(node);
    std::string out = testing::internal::GetCapturedStdout();
    struct stat st;
    // Without permission to make device nodes nothing is created, and the test is skipped rather
    // than failed.
    if (stat(node, &st) != 0)
        GTEST_SKIP() << "mknod is not permitted here";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The created node must be a character device with major 69 and minor 0.
    EXPECT_EQ(major(st.st_rdev), 69u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    // No driver stands behind it here.
    if (r != 0) {
        EXPECT_NE(out.find("Error!Cann't open device '/dev/fpga_test_node',please check you path!"), std::string::npos);
    }
    close_fpga_dev();
    unlink(node);
}

} // namespace
