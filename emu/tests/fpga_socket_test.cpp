// Inside the sandbox, with fpga_emu serving /dev/fpga_dev (capture in
// /home/httpd/run/cap): the request wrappers over the socket, several client
// processes at once, the control client and the capture read by tshark.
#include "device/fpga_dev.h"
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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *k_cap = "/home/httpd/run/cap";

std::string bin(const char *name) { return hx_test::build_dir() + "/bin/" + name; }

// Standard output of argv; *status gets the exit status.
std::string run(const std::vector<std::string> &argv, int *status = nullptr)
{
    std::string out;
    int st = hx_test::run_stdout(argv, &out);
    if (status)
        *status = st;
    return out;
}

std::string ctl(const std::vector<std::string> &words, int *status = nullptr, const char *sock = FPGA_DEV_PATH)
{
    std::vector<std::string> argv = {bin("fpga_emu_ctl"), "--socket", sock};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, status);
}

int wait_child(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

hw_pkg unit(uint16_t pid, uint32_t port, uint8_t cc)
{
    hw_pkg u = {};
    memset(u.ts, 0xff, sizeof u.ts);
    u.ts[0] = 0x47;
    u.ts[1] = static_cast<uint8_t>(pid >> 8);
    u.ts[2] = static_cast<uint8_t>(pid);
    u.ts[3] = static_cast<uint8_t>(0x10 | (cc & 0xf));
    u.trailer[1] = hw_pkg_route(pid, port);
    return u;
}

class Socket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("HX_SANDBOX"), nullptr) << "run through tools/sandbox --emu";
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    uint32_t info = 0;
    EXPECT_EQ(fpga_get_hw_info(&info), 0);
    EXPECT_EQ(info, 0x1311f100u);
}

TEST_F(Socket, RequestsReachTheModelWithTheirBuffers)
{
    ctl({"reset"});
    std::vector<uint8_t> img(2048);
    for (size_t i = 0; i < img.size(); i++)
        img[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(fpga_write_table(1, 0, 256, FPGA_TB_PID_MAP, img.data(), 8), 0);
    EXPECT_EQ(fpga_write_table(1, 1, 256, FPGA_TB_PID_MAP, img.data(), 8), -1);
    std::vector<uint8_t> back(2048);
    ASSERT_EQ(fpga_read_table(1, 0, 256, FPGA_TB_PID_MAP, back.data(), 8), 0);
    EXPECT_EQ(back, img);
    // The table as the control client shows it.
    std::string hex = ctl({"table", "10", "1"});
    EXPECT_EQ(hex.substr(0, 65), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");

    // A device-written table set from a file, read back by the program.
    std::string hexfile = "/home/httpd/run/t21.hex";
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
    uint32_t status[16];
    ctl({"set-word", "status[3]", "9"});
    EXPECT_EQ(fpga_read_status(status, 64), 0);
    EXPECT_EQ(status[3], 9u);
    EXPECT_EQ(fpga_ioctl_3023(4, 200, 1, 1, 250, 100, 1), 0);
    EXPECT_EQ(fpga_ioctl_3009(), 0);

    std::string log = ctl({"log"});
    std::string me = program_invocation_short_name;
    for (const std::string &want : {me + " WRITE_TABLE 0x300a 1,0,256,10,buf,8 -> 0",
                                    me + " WRITE_TABLE 0x300a 1,1,256,10,buf,8 -> -1",
                                    me + " READ_TABLE 0x300b 0,0,2,21,buf,4 -> 0", me + " IOC_3009 0x3009 - -> 0",
                                    me + " IOC_3023 0x3023 4,200,1,1,250,100,1 -> 0"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    EXPECT_NE(ctl({"regs"}).find("ioctl_3023 = 4,200,1,1,250,100,1"), std::string::npos);
    ctl({"nonsense"}, &st);
    EXPECT_EQ(st, 1);
}

// A table server and a scanner at once, each with its own connection, while
// the test keeps its own open.
TEST_F(Socket, SeveralClientsAtOnceAndTheCaptureDecodes)
{
    ctl({"reset"});
    auto packets_in = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_size / 188) : 0;
    };
    const std::string port1 = std::string(k_cap) + "/port_1.ts", port0 = std::string(k_cap) + "/port_0.ts";
    const int before1 = packets_in(port1), before0 = packets_in(port0);
    std::ifstream csv0(std::string(k_cap) + "/units.csv");
    int rows0 = 0;
    for (std::string line; std::getline(csv0, line); rows0++)
        ;
    pid_t sender = fork();
    if (sender == 0) {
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
        for (int i = 0; i < 200; i++)
            if (fpga_read_pkg(0, &u, 204) != 0 || fpga_set_pid_filter(0, 0x1fff, 0) != 0)
                _exit(3);
        _exit(0);
    }
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(fpga_set_reg(4, i % 2, i), 0);
    EXPECT_EQ(wait_child(sender), 0);
    EXPECT_EQ(wait_child(reader), 0);
    EXPECT_EQ(ctl({"units"}), "port 0 100\nport 1 100\nrejected 0\n");

    // An independent decoder reads what the outputs carried.
    int st;
    std::string pids = run({"/usr/bin/tshark", "-r", port1, "-T", "fields", "-e", "mp2t.pid"}, &st);
    ASSERT_EQ(st, 0);
    std::istringstream in(pids);
    int n = 0;
    for (std::string line; std::getline(in, line); n++) {
        if (n >= before1) {
            EXPECT_EQ(line, "0x00000100");
        }
    }
    EXPECT_EQ(n, before1 + 100);
    std::istringstream cc(run({"/usr/bin/tshark", "-r", port0, "-T", "fields", "-e", "mp2t.cc"}));
    std::vector<std::string> ccs;
    for (std::string line; std::getline(cc, line);)
        ccs.push_back(line);
    ASSERT_EQ(ccs.size(), static_cast<size_t>(before0 + 100));
    EXPECT_EQ(ccs[before0], "0");
    EXPECT_EQ(ccs[before0 + 17], "1");
    std::ifstream csv(std::string(k_cap) + "/units.csv");
    int rows = 0;
    for (std::string line; std::getline(csv, line); rows++)
        ;
    EXPECT_EQ(rows, rows0 + 200);
}

// Every request, through the socket, in the log in the order issued.
TEST_F(Socket, EveryRequestIsLoggedWithItsCaller)
{
    ctl({"reset"});
    wrapper_bufs wb;
    const std::vector<wrapper_case> cases = wrapper_cases(wb);
    for (const wrapper_case &c : cases)
        EXPECT_GE(c.call(), 0) << c.log;
    std::istringstream log(ctl({"log"}));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_NE(lines[i].find(std::string(program_invocation_short_name) + " " + cases[i].log), std::string::npos)
            << "want '" << cases[i].log << "' got '" << lines[i] << "'";
    EXPECT_EQ(wb.info, 0x1311f100u);
    // The unit among them went out on port 1.
    std::string csv;
    std::ifstream f(std::string(k_cap) + "/units.csv");
    for (std::string line; std::getline(f, line);)
        csv = line;
    EXPECT_EQ(csv.substr(csv.find(',') + 1), "1,1,256,3");
}

TEST_F(Socket, OnlyTheEmulatorsUserIsServed)
{
    ASSERT_EQ(chmod(FPGA_DEV_PATH, 0666), 0);
    fflush(nullptr);
    pid_t other = fork();
    if (other == 0) {
        close_fpga_dev();
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // The connection is made, the peer is refused: the request fails.
        if (open_default_fpga_dev() != 0)
            _exit(3);
        uint32_t info;
        _exit(fpga_get_hw_info(&info) == -1 ? 0 : 4);
    }
    int rc = wait_child(other);
    chmod(FPGA_DEV_PATH, 0600);
    EXPECT_EQ(rc, 0);
    uint32_t info;
    EXPECT_EQ(fpga_get_hw_info(&info), 0);
}

// A second emulator with a fed input: its socket is there only when it
// serves, and the scanner's reads pass its filters.
TEST(SocketInput, ScanUnitsThroughTheSocket)
{
    ASSERT_NE(getenv("HX_SANDBOX"), nullptr);
    scan_fixture fx;
    std::string ts = "/home/httpd/run/scan_in.ts", sock = "/home/httpd/run/emu2.sock";
    ASSERT_TRUE(ts_write(ts, fx.all));
    fflush(nullptr);
    pid_t emu = fork();
    if (emu == 0) {
        execl(bin("fpga_emu").c_str(), "fpga_emu", "--socket", sock.c_str(), "--asi-in",
              ("2=" + ts + ":loop:rate=0").c_str(), "--ip-in", ("0=" + ts + ":rate=0").c_str(), nullptr);
        _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 1000 && stat(sock.c_str(), &st) != 0; i++)
        usleep(5000);
    close_fpga_dev();
    ASSERT_EQ(open_fpga_dev(sock.c_str()), 0);
    uint32_t info;
    ASSERT_EQ(fpga_get_hw_info(&info), 0); // served as soon as the path exists

    ASSERT_EQ(fpga_set_scan_source(0, 0, 2), 0);
    ASSERT_EQ(fpga_set_section_filter(2, 0x46 | 2u << 8 | 3u << 24), 0);
    ASSERT_EQ(fpga_set_pid_filter(2, 0x11, 1), 0);
    hw_pkg u;
    for (int i = 0; i < 3; i++) {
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
    u.ts[0] = 0x11;
    EXPECT_EQ(fpga_read_pkg(8, &u, 204), 0);
    EXPECT_EQ(u.ts[0], 0x11); // an empty read leaves the buffer alone
    close_fpga_dev();

    kill(emu, SIGTERM);
    EXPECT_EQ(wait_child(emu), 0);
    EXPECT_NE(stat(sock.c_str(), &st), 0);
}

TEST(SocketOpen, MissingDeviceNodeIsCreated)
{
    ASSERT_NE(getenv("HX_SANDBOX"), nullptr);
    close_fpga_dev();
    const char *node = "/dev/fpga_test_node";
    unlink(node);
    testing::internal::CaptureStdout();
    int r = open_fpga_dev(node);
    std::string out = testing::internal::GetCapturedStdout();
    struct stat st;
    if (stat(node, &st) != 0)
        GTEST_SKIP() << "mknod is not permitted here";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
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
