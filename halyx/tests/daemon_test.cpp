// The periphery commands through the real command port: the test daemon
// (halyx_test_daemon) on its fixed ports inside tools/sandbox --net, a real
// TCP client (tests/support/tcp_client.py), every reply compared byte for
// byte, and every refused path or archive checked to leave /home/httpd
// byte-equal.
#include "common/common.h"
#include "common/fd_owner.h"
#include "halyx/tests/tar_build.h"
#include "tests/support/hx_net.h"
#include "tests/support/hx_test.h"
#include "tests/support/strace_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tar_build::member;

namespace {

const bool inside_sandbox =
    hx_test::require_sandbox("the daemon tests use ports, interfaces and /home/httpd: run them through tools/sandbox --net");

using hx_test::hex;
using hx_test::lines;
using hx_test::stdout_of;
using hx_test::unhex;

const std::string H = "/home/httpd";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Builds a request in the daemon's framing: a "MUX" line, the command line, one line per
// attribute, an empty line, then the body as raw bytes. Every framed line ends in "#\n". For
// example, req("READ x") gives "MUX#\nREAD x#\n#\n".
std::string req(const std::string &line, const std::vector<std::string> &attrs = {}, const std::string &body = "")
{
    std::string r = "MUX#\n" + line + "#\n";
    for (const std::string &a : attrs)
        r += a + "#\n";
    // The lone "#\n" ends the head. The body follows without framing, so the daemon can only tell
    // where it stops from CONTENT-LENGTH.
    return r + "#\n" + body;
}

std::string write_req(const std::string &path, const std::string &body)
{
    // CONTENT-LENGTH is the body's byte count. For example, a body of "0123456789" gives
    // CONTENT-LENGTH:10.
    return req("WRITE " + path, {"CONTENT-LENGTH:" + std::to_string(body.size())}, body);
}

// The whole expected reply for a plain answer: the MUX line, the code and text, and the empty line
// that ends it. For example, reply(501, "SAVE AS OK!") is "MUX#\n501 SAVE AS OK!#\n#\n".
std::string reply(int code, const std::string &text) { return "MUX#\n" + std::to_string(code) + " " + text + "#\n#\n"; }

std::string data_reply(const std::string &path, const std::string &data)
{
    // The exact bytes of a successful READ: a 501 head that carries the file's length as an
    // attribute, the empty line, then the file's content unframed. An empty file gives
    // CONTENT-LENGTH:0 and nothing after the head.
    return "MUX#\n501 file " + path + " is ready now.#\nCONTENT-LENGTH:" + std::to_string(data.size()) + "#\n#\n" +
           data;
}

// One output line of the client script. Receives carry tag 'R' and the data. Steps such as
// try_connect, wait_end and recv_to report a yes/no outcome in flag, for example whether a
// connection was made or whether the peer closed.
struct Received {
    char tag;
    std::string name;
    std::string data;
    // flag means something different for each step. ChangeIpRefusesCollidingPorts reads it as
    // "connected" after try_connect and as "closed" after wait_end.
    bool flag;
};

// One scripted client process; its results in order.
class Client {
public:
    // Every builder only appends a one-letter step and returns *this for chaining; nothing touches
    // the network until run(). Port 1234 is the command port the daemon starts with in these
    // tests, and "a" is the default connection name. Steps with other names run as further
    // connections in the same script.
    Client &connect(int port = 1234, const std::string &n = "a") { return step("c " + n + " " + std::to_string(port)); }
    // Unlike connect, a refused connection is an outcome here, reported in flag, which the tests
    // expect to be false for ports that must stay closed.
    Client &try_connect(int port, const std::string &n) { return step("C " + n + " " + std::to_string(port)); }
    // A connection whose receive buffer holds only rcvbuf bytes.
    Client &connect_small(int rcvbuf, int port = 1234, const std::string &n = "a")
    {
        // The fourth field of the "c" step carries the socket receive buffer size, so the daemon
        // meets back-pressure early on a large reply.
        return step("c " + n + " " + std::to_string(port) + " " + std::to_string(rcvbuf));
    }
    // The bytes travel hex-encoded on the script's command line, so NUL, CR and LF reach the
    // daemon unchanged. Sends add no line to the results.
    Client &send(const std::string &bytes, const std::string &n = "a") { return step("s " + n + " " + hex(bytes)); }
    Client &send_file(const std::string &path, int piece, const std::string &n = "a")
    {
        // Streams the file from disk in writes of piece bytes, so bodies of megabytes never pass
        // through argv.
        return step("f " + n + " " + path + " " + std::to_string(piece));
    }
    // Waits up to ms for one reply on that connection and yields an 'R' result.
    Client &recv(int ms = 5000, const std::string &n = "a") { return step("r " + n + " " + std::to_string(ms)); }
    Client &recv_to(const std::string &file, int ms = 5000, const std::string &n = "a")
    {
        // Stores the reply in file instead of printing it. It still yields an 'R' result, so it
        // takes a place in replies(), as in WriteAndReadBack, where two replies come back.
        return step("r " + n + " " + std::to_string(ms) + " " + file);
    }
    // One reply into file, taken by a reader that pauses pause_ms after
    // every chunk bytes.
    Client &recv_slowly_to(const std::string &file, int chunk, int pause_ms, int ms = 3000, const std::string &n = "a")
    {
        // chunk and pause_ms set the pace of the reading. For example, with 512 KiB chunks and 120
        // ms pauses, an 8 MiB reply takes about 16 pauses.
        return step("l " + n + " " + std::to_string(ms) + " " + std::to_string(chunk) + " " + std::to_string(pause_ms) +
                    " " + file);
    }
    // Waits up to ms for the peer to close the connection; its flag tells whether that happened in
    // time.
    Client &wait_end(int ms = 3000, const std::string &n = "a") { return step("e " + n + " " + std::to_string(ms)); }
    // Pause names no connection: the whole script sleeps, and every open connection stays idle
    // meanwhile.
    Client &pause(int ms) { return step("p " + std::to_string(ms)); }
    Client &close(const std::string &n = "a") { return step("x " + n); }

    // Each call starts the script anew and replays every step against the daemon, so calling run()
    // and then replies() on one Client performs the exchange twice.
    std::vector<Received> run() const
    {
        std::vector<std::string> args = {"/usr/bin/python3", hx_test::source_dir() + "/tests/support/tcp_client.py"};
        args.insert(args.end(), steps_.begin(), steps_.end());
        std::string text;
        int rc = hx_test::run_stdout(args, &text);
        // EXPECT rather than ASSERT, so the lines parsed so far still come back to the caller,
        // while a nonzero exit still fails the test with the script's output.
        EXPECT_EQ(rc, 0) << "client failed: " << text;
        std::vector<Received> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string tag, name, data;
            int flag = 0;
            // Each line reads "tag name [hexdata] flag". Only 'R' lines carry data, and an absent
            // field leaves data empty and flag 0.
            ls >> tag >> name;
            if (tag == "R")
                ls >> data >> flag;
            else
                ls >> flag;
            // unhex of an empty field yields an empty string, so non-receive results carry no
            // data.
            out.push_back({tag[0], name, unhex(data), flag != 0});
        }
        return out;
    }
    // The data of the receives, in order.
    std::vector<std::string> replies() const
    {
        std::vector<std::string> r;
        // Runs the script, so this is where the exchange with the daemon actually happens.
        for (const Received &x : run())
            if (x.tag == 'R')
                r.push_back(x.data);
        return r;
    }

private:
    Client &step(const std::string &s)
    {
        steps_.push_back(s);
        return *this;
    }
    // The steps in the order given; tcp_client.py receives them as separate arguments and carries
    // them out one after another.
    std::vector<std::string> steps_;
};

// One request on a fresh connection; its reply.
std::string ask(const std::string &request, int ms = 5000) { return Client().connect().send(request).recv(ms).replies().at(0); }

// Everything under /home/httpd that a command could change: type, mode,
// size and content of each entry. The logs of the test itself are left out.
std::string tree_digest()
{
    // A sorted map keyed by path makes the digest text independent of directory order, so two
    // digests compare equal exactly when the entries agree.
    std::map<std::string, std::string> entries;
    std::error_code ec;
    // The error_code form ends the walk on the first error instead of throwing. Without follow
    // options, linked directories are not entered.
    for (auto it = fs::recursive_directory_iterator(H, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string p = it->path().string();
        // The daemon appends to these logs while it handles the command under test, so including
        // them would make every before/after comparison differ.
        if (p == H + "/run/events.log" || p == H + "/run/stubs.log" || p == H + "/run/dead_children.log")
            continue;
        struct stat st;
        // lstat describes a symbolic link itself, not its target, so swapping a link's target
        // shows up as a changed "->" entry.
        if (lstat(p.c_str(), &st) != 0)
            continue;
        // A directory by its mode only: its size follows the test's own logs.
        std::string d = std::to_string(st.st_mode);
        if (!S_ISDIR(st.st_mode))
            d += " " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode))
            d += " " + std::to_string(std::hash<std::string>()(hx_test::read_file(p)));
        else if (S_ISLNK(st.st_mode))
            d += " -> " + fs::read_symlink(p).string();
        entries[p] = d;
    }
    std::string out;
    for (auto &e : entries)
        out += e.first + " " + e.second + "\n";
    return out;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    // The mask keeps the setuid, setgid and sticky bits as well as the permissions. A missing path
    // gives 0, so it fails any expected mode such as 0644.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One pax record: its length (itself included), the text and a newline.
std::string pax_record(const std::string &text)
{
    // The length field counts its own digits. For example, the 408-byte comment text gives n =
    // 410; adding the 3 digits of 410 gives 413, which still has 3 digits, so the record is "413
    // comment=ccc...\n", exactly 413 bytes.
    size_t n = text.size() + 2;
    size_t len = n + std::to_string(n).size();
    // This corrects the case where adding the digits carries into a new digit. For example, a
    // 96-byte text gives n = 98, then 100, which has one digit more than 98, so len becomes 101;
    // "101 " plus 96 bytes plus "\n" is 101.
    len += std::to_string(len).size() - std::to_string(n).size();
    return std::to_string(len) + " " + text + "\n";
}

// count extended headers that hold only a comment: tar without end blocks.
std::string comment_headers(int count)
{
    // Type 'x' is a pax extended header. One member is built once and its header and padded data
    // are copied count times, with no end-of-archive blocks, so the result can be prepended to a
    // whole tar.
    member x{"PaxHeader", pax_record("comment=" + std::string(400, 'c')), 'x'};
    std::string one = tar_build::header(x) + tar_build::pad(x.data);
    std::string out;
    for (int i = 0; i < count; i++)
        out += one;
    return out;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid)
{
    std::string stat = hx_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // rfind finds the last ")", so a command name that itself contains ")" cannot shift the field.
    // The state letter sits two bytes after it.
    size_t paren = stat.rfind(')');
    // An empty read is taken as a process already gone; "Z" is a zombie that has ended but is not
    // yet reaped.
    return stat.empty() || paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// Parent directories are created first. chmod after the write makes the mode exactly the one asked
// for, whatever the umask; 0644 is the default.
void put(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    fs::create_directories(fs::path(path).parent_path());
    hx_test::write_file(path, data);
    chmod(path.c_str(), mode);
}

std::string equipment_xml(int cmd_port, const std::string &ip, const std::string &gw, const std::string &mac,
                          int status_port = 1235, int disp_port = 1237)
{
    // A configuration with a static address, a /24 mask, a gateway, a MAC and web port 80. The
    // status and display ports default to 1235 and 1237, the numbers the daemon serves at start in
    // these tests, so only the command port changes unless a test passes others.
    return "<EQUIPMENT><FLASH_REQUEST_PORTS><CMD_PORT>" + std::to_string(cmd_port) + "</CMD_PORT><STATUS_PORT>" +
           std::to_string(status_port) + "</STATUS_PORT><DISP_PORT>" + std::to_string(disp_port) +
           "</DISP_PORT></FLASH_REQUEST_PORTS>"
           "<STATIC>YES</STATIC><IP_LIST><IP_ADDRESS>" +
           ip + "</IP_ADDRESS><SUBNET_MASK>255.255.255.0</SUBNET_MASK></IP_LIST><GATEWAY>" + gw +
           "</GATEWAY><MAC_ADDRESS>" + mac + "</MAC_ADDRESS><WEB_SERVER_PORT>80</WEB_SERVER_PORT></EQUIPMENT>";
}

class Daemon : public testing::Test {
protected:
    void SetUp() override
    {
        // inside_sandbox is computed once, at static initialisation; asserting it here stops every
        // test at its first line outside the sandbox.
        ASSERT_TRUE(inside_sandbox);
        std::error_code ec;
        // Only the entries inside /home/httpd are removed; the directory itself stays in place.
        for (auto &e : fs::directory_iterator(H, ec))
            fs::remove_all(e.path(), ec);
        for (const char *d : {"run", "temp_conf", "saved_conf", "default_conf", "bin"})
            fs::create_directories(H + "/" + d);
        put(H + "/saved_conf/in_sub_addr_config.xml", "<sub/>");
        // Files holding keys start private (0600), so the tests can check that WRITE,
        // FACTORY_SETTING and SAVE_AS keep them that way.
        put(H + "/saved_conf/out_MUX_SCR_prog_config_1.xml", "<output_config><key>00112233</key></output_config>",
            0600);
        put(H + "/saved_conf/out_MUX_SCR_PSI_1.xml", "<TS_INFO/>");
        put(H + "/saved_conf/demux_1.xml", "<demux/>");
        put(H + "/saved_conf/SNMP_conf.xml", "<snmp_conf/>", 0600);
        put(H + "/saved_conf/global_ctrl_config.xml", "<global/>");
        put(H + "/saved_conf/global_asi_output_config.xml", "<asi/>");
        put(H + "/saved_conf/random_id.xml", "1");
        // notes.txt matches no backup group prefix; SAVE_AS must leave it out and LOAD_FROM must
        // leave it alone.
        put(H + "/saved_conf/notes.txt", "not a backup group");
        put(H + "/default_conf/in_sub_addr_config.xml", "<factory_sub/>");
        // default_conf holds three files, the whole factory set that expect_factory_set compares
        // against. Its SNMP copy is 0644 here, yet after FACTORY_SETTING saved_conf must hold it
        // as 0600.
        put(H + "/default_conf/global_ctrl_config.xml", "<factory_global/>");
        put(H + "/default_conf/SNMP_conf.xml", "<factory_snmp/>");
        put(H + "/temp_conf/in_sub_addr_config.xml", "<work/>");
        // The label ABC is the "old" label that UPDATE packages are compared with in
        // UpdatePackageRunsItsScript.
        put(H + "/sysname.xml", "<data><leftTopLable>ABC</leftTopLable><logo>logo.gif</logo></data>");
        // The stub stands in for the daemon's child program; its start and TERM lines in
        // run/stubs.log show when the daemon started or stopped it.
        fs::copy_file(hx_test::source_dir() + "/tests/stubs/sibling-stub", H + "/bin/vekta");
        stdout_of({"ip", "addr", "flush", "dev", "eth0"});
        stdout_of({"ip", "addr", "flush", "dev", "vnet0"});
        stdout_of({"ip", "link", "set", "eth0", "up"});
        stdout_of({"ip", "link", "set", "vnet0", "up"});
        stdout_of({"ip", "addr", "add", "10.8.0.2/24", "dev", "eth0"});
        start();
    }

    void TearDown() override { stop(); }

    // With a trace prefix, the daemon runs under strace (strace_argv) and
    // its own calls go to prefix.daemon_pid_.
    void start(const std::vector<std::string> &options = {}, const std::string &trace = "")
    {
        // Output goes to one file per test and is opened with O_APPEND, so a restart within a test
        // keeps the output of the earlier daemon for failure messages.
        out_path_ = tmp_.file("daemon.out");
        std::vector<std::string> args = {hx_test::build_dir() + "/tests/halyx_test_daemon"};
        args.insert(args.end(), options.begin(), options.end());
        // The options go before "-s ./vekta", so a test's "-d" precedes the child program's
        // argument.
        args.insert(args.end(), {"-s", "./vekta"});
        if (!trace.empty())
            args = hx_test::strace_argv(trace, "fchmod,fchmodat,chmod,fsync,fdatasync,rename,renameat,renameat2,sync,"
                                               "write,sendto,wait4",
                                        args);
        pid_ = hx_test::start_logged(args, out_path_, O_APPEND, H + "/bin");
        ASSERT_GT(pid_, 0);
        // Without a trace the started process is the daemon itself, so both pids are equal.
        daemon_pid_ = pid_;
        // The status port accepting connections is taken as the sign that the daemon is up; on a
        // time-out the daemon's output is printed.
        ASSERT_TRUE(hx_test::wait_for_port(1235, 500, 20000)) << out();
        if (!trace.empty()) {
            // Under strace, pid_ is the tracer. The daemon is its first child, read from /proc,
            // and signals and trace lookups use that pid.
            std::string kids = hx_test::read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                                                  "/children");
            int child = atoi(kids.c_str());
            ASSERT_GT(child, 0) << "the daemon under strace";
            daemon_pid_ = child;
        }
        // Gives the daemon up to 2 s (200 × 10 ms) to start its child, so stubs.log holds "start
        // vekta" before the test reads it. It fails nothing when the line never comes.
        for (int i = 0; i < 200 && !has(stubs(), "start vekta"); i++)
            usleep(10000);
    }

    // Ends the daemon with SIGTERM; its exit status.
    int stop(int sig = SIGTERM)
    {
        // A stopped daemon leaves pid_ at -1, so TearDown after a test that already stopped it
        // does nothing.
        if (pid_ <= 0 || daemon_pid_ <= 0)
            return -1;
        // The signal goes to the daemon itself, but the wait is for the started process, the
        // tracer under strace, whose exit also flushes the trace file that tests read afterwards.
        kill(daemon_pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // Every way of ending, SIGINT included, must be a clean exit with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "daemon status " << status << "\n" << out();
        return status;
    }

    std::string out() const { return hx_test::read_file(out_path_); }
    // Each line of events.log is one event, in the order the daemon logged it.
    std::vector<std::string> events() const { return lines(hx_test::read_file(H + "/run/events.log")); }
    int event_count(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &e : events())
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
    std::string stubs() const { return hx_test::read_file(H + "/run/stubs.log"); }
    std::string archive_path() const { return H + "/run/config_backup.tar.gz"; }
    // The tar is built in memory and gzipped with tmp_ as its working place; the result is the
    // compressed bytes.
    std::string gz(const std::vector<member> &m) const { return tar_build::gzip(tar_build::tar(m), tmp_.path()); }

    // A member, so it is constructed before SetUp starts the daemon and can catch the announcement
    // the daemon sends at start.
    hx_test::ArpPeer eth0_{"eth0-peer"};
    pid_t pid_ = -1;
    pid_t daemon_pid_ = -1;
    hx_test::TempDir tmp_{"hx-daemon-test"};
    std::string out_path_;
};

// ------------------------------------------------------------ the job

TEST_F(Daemon, StartAnnouncesEth0AndReportsConnections)
{
    // Frames are collected until none arrive for 1000 ms; at least one must come from the daemon's
    // first pass.
    std::vector<std::string> frames = eth0_.frames_until_quiet(1000);
    ASSERT_FALSE(frames.empty()) << "first pass announces eth0's address";
    std::string pcap = tmp_.file("start.pcap");
    std::string d;
    // put32 appends in host byte order. The pcap magic number lets tshark detect that order.
    auto put32 = [&d](uint32_t v) { d.append(reinterpret_cast<const char *>(&v), 4); };
    for (uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 1u})
        put32(v);
    for (const std::string &f : frames) {
        // Each frame gets a record header with zero timestamps and both lengths set to the frame
        // size, then the frame itself.
        for (uint32_t v : {0u, 0u, static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size())})
            put32(v);
        d += f;
    }
    hx_test::write_file(pcap, d);
    auto rows = hx_test::tshark_fields(pcap, {"arp.opcode", "arp.src.proto_ipv4", "arp.dst.proto_ipv4",
                                              "arp.isgratuitous"});
    // Exactly one ARP frame, a request whose sender and target address are both eth0's, which
    // tshark marks as gratuitous.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "10.8.0.2", "10.8.0.2", "1"}));

    // A connection held open for 100 ms, then closed. The 400 ms sleep after it gives the daemon
    // time to log the disconnect before events.log is read.
    Client().connect().pause(100).close().run();
    usleep(400000);
    EXPECT_EQ(events(), (std::vector<std::string>{"0 IP 127.0.0.1 connect management UI -1",
                                                  "1 IP 127.0.0.1 disconnect management UI -1"}));
}

// stop() itself checks the exit status, so SIGINT must end the daemon as cleanly as SIGTERM.
TEST_F(Daemon, SigintEndsTheDaemon)
{
    stop(SIGINT);
    EXPECT_TRUE(has(out(), "catch signal Ctrl + C")) << out();
}

// ------------------------------------------------------- administration

TEST_F(Daemon, AdministrationReplies)
{
    // Words after the command are ignored; the reply is the same as for a bare FORCE_DOLVIN, and
    // run/dolvin_cmd receives RESET_IP.
    EXPECT_EQ(ask(req("FORCE_DOLVIN ignored words")), reply(501, "FORCE_DOLVIN OK!"));
    EXPECT_EQ(hx_test::read_file(H + "/run/dolvin_cmd"), "RESET_IP");
    // CHANGE_IP and UPDATE without a path answer 610; UPDATE then logs no "23 " event, unlike
    // every UPDATE that names a path.
    EXPECT_EQ(ask(req("CHANGE_IP")), reply(610, "CHANGE_IP lack of parameter"));
    EXPECT_EQ(ask(req("UPDATE")), reply(610, "UPDATE lack of parameter"));
    EXPECT_EQ(event_count("23 "), 0) << "no event without a path";
}

// saved_conf holds the factory set (and the new random id), nothing else.
void expect_factory_set()
{
    // The expected names are in byte order, uppercase first; random_id.xml is new, and every other
    // file from SetUp is gone.
    EXPECT_EQ(hx_test::dir_names(H + "/saved_conf"),
              (std::vector<std::string>{"SNMP_conf.xml", "global_ctrl_config.xml", "in_sub_addr_config.xml",
                                        "random_id.xml"}));
    for (const char *f : {"SNMP_conf.xml", "global_ctrl_config.xml", "in_sub_addr_config.xml"})
        EXPECT_EQ(hx_test::read_file(H + "/saved_conf/" + f), hx_test::read_file(H + "/default_conf/" + f)) << f;
}

// Two rounds show that FACTORY_SETTING can repeat. Each round must produce a new random id that
// parses as an integer, and the 20 ms sleep between rounds leaves time for a different value.
TEST_F(Daemon, FactorySettingReplacesSavedAndEmptiesWorkingCopies)
{
    std::string first;
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(ask(req("FACTORY_SETTING")), reply(501, "FACTORY SETTING OK!"));
        expect_factory_set();
        // The factory copy is 0644, yet the installed file is 0600: the mode follows the file's
        // kind, not its source.
        EXPECT_EQ(mode_of(H + "/saved_conf/SNMP_conf.xml"), 0600u);
        std::string id = hx_test::read_file(H + "/saved_conf/random_id.xml");
        int value = 0;
        EXPECT_TRUE(text_to_int_checked(id.c_str(), &value)) << id;
        if (round == 1) {
            EXPECT_NE(id, first) << "a newer time";
        }
        first = id;
        // temp_conf starts with one file from SetUp; after FACTORY_SETTING it must be empty.
        EXPECT_TRUE(hx_test::dir_names(H + "/temp_conf").empty());
        usleep(20000);
    }
    EXPECT_EQ(event_count("21 User apply factory setting -1"), 2);
}

// The factory set replaces the saved one as a whole: a name of the set
// taken by a directory in saved_conf does not leave some files replaced
// and others not.
TEST_F(Daemon, FactorySettingInstallsTheSetWhole)
{
    // A directory now holds the name of a factory file, so installing that file runs into an
    // obstacle partway through the set.
    fs::remove(H + "/saved_conf/global_ctrl_config.xml");
    put(H + "/saved_conf/global_ctrl_config.xml/inner", "in the way");
    EXPECT_EQ(ask(req("FACTORY_SETTING")), reply(501, "FACTORY SETTING OK!"));
    expect_factory_set();
    std::vector<std::string> beside;
    // Entries whose names start with "." directly under /home/httpd would be leftovers of the
    // install; none may remain.
    for (const std::string &n : hx_test::dir_names(H))
        if (n[0] == '.')
            beside.push_back(n);
    // gtest streams the message only when the check fails, so at(0) runs only when beside holds an
    // entry.
    EXPECT_TRUE(beside.empty()) << beside.at(0);
}

TEST_F(Daemon, FactorySettingWithoutFactoryCopyChangesNothing)
{
    // Both a missing factory directory and an empty one must be refused with 601 and leave the
    // tree byte-equal.
    fs::remove_all(H + "/default_conf");
    std::string before = tree_digest();
    EXPECT_EQ(ask(req("FACTORY_SETTING")), reply(601, "FACTORY SETTING Fail!"));
    EXPECT_EQ(tree_digest(), before);
    fs::create_directories(H + "/default_conf");
    before = tree_digest();
    EXPECT_EQ(ask(req("FACTORY_SETTING")), reply(601, "FACTORY SETTING Fail!")) << "an empty factory copy";
    EXPECT_EQ(tree_digest(), before);
}

// Each path is refused with 601, on one connection, and leaves the tree, the addresses and eth0's
// link as they were. The valid file content reached through "..", /tmp, run/, a relative path or a
// link is refused as well; so are a FIFO, a directory, a long name, a missing file, a wrong root
// element, a gateway starting with "-" and an address containing ";".
TEST_F(Daemon, ChangeIpRefusesPathsAndContentsAndChangesNothing)
{
    const std::string valid = equipment_xml(2000, "10.9.0.2", "10.9.0.1", "02:01:02:03:04:05");
    put("/tmp/equip.xml", valid);
    put(H + "/saved_conf/equip.xml", valid);
    put(H + "/run/equip.xml", valid);
    symlink("/tmp/equip.xml", (H + "/temp_conf/link_out.xml").c_str());
    symlink((H + "/saved_conf/equip.xml").c_str(), (H + "/temp_conf/link_in.xml").c_str());
    mkfifo((H + "/temp_conf/fifo.xml").c_str(), 0644);
    fs::create_directories(H + "/temp_conf/dir.xml");
    std::string long_name = H + "/temp_conf/" + std::string(80, 'e') + ".xml";
    put(long_name, valid);
    put(H + "/temp_conf/no_root.xml", "<OTHER/>");
    put(H + "/temp_conf/gw_option.xml", equipment_xml(2000, "10.9.0.2", "-net", "02:01:02:03:04:05"));
    put(H + "/temp_conf/ip_command.xml", equipment_xml(2000, "10.9.0.2;reboot", "10.9.0.1", "02:01:02:03:04:05"));
    std::string before = tree_digest();
    std::string addr_before = stdout_of({"ip", "-4", "-o", "addr"}), link_before = stdout_of({"ip", "link", "show", "eth0"});
    const std::string paths[] = {
        H + "/temp_conf/../saved_conf/equip.xml",
        "/tmp/equip.xml",
        H + "/run/equip.xml",
        "temp_conf/equip.xml",
        H + "/temp_conf/link_out.xml",
        H + "/temp_conf/link_in.xml",
        H + "/temp_conf/fifo.xml",
        H + "/temp_conf/dir.xml",
        long_name,
        H + "/temp_conf/missing.xml",
        H + "/temp_conf/no_root.xml",
        H + "/temp_conf/gw_option.xml",
        H + "/temp_conf/ip_command.xml",
    };
    Client c;
    c.connect();
    for (const std::string &p : paths)
        c.send(req("CHANGE_IP " + p)).recv();
    std::vector<std::string> got = c.replies();
    // A connection closed after a refusal would cut the replies short, so the count shows that all
    // 13 requests were answered on one connection.
    ASSERT_EQ(got.size(), std::size(paths)) << "one connection stays open through every refusal";
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], reply(601, "CHANGE_IP " + paths[i] + " Fail!")) << paths[i];
    EXPECT_EQ(tree_digest(), before);
    EXPECT_EQ(stdout_of({"ip", "-4", "-o", "addr"}), addr_before);
    EXPECT_EQ(stdout_of({"ip", "link", "show", "eth0"}), link_before);
    // Port 2000 is the command port the valid file asks for; it must not be listening after any
    // refusal.
    EXPECT_EQ(Client().try_connect(2000, "b").run().at(0).flag, false);
}

// Two server ports on one number leave one of them closed: refused before
// anything changes (a 0 keeps the port's present number).
TEST_F(Daemon, ChangeIpRefusesCollidingPorts)
{
    // A 0 in a case leaves that port at its present number. In "status on the present command
    // port", the command port stays 1234 while the status port asks for 1234 too.
    struct {
        const char *name;
        int cmd, status, disp;
        bool debug;
    } cases[] = {
        {"command = status", 2001, 2001, 1237, false},
        {"command = display", 2001, 1235, 2001, false},
        {"status = display", 2000, 2002, 2002, false},
        {"status on the present command port", 0, 1234, 1237, false},
        {"display on the debug port", 2000, 1235, 1210, true},
        {"command on the debug port", 1210, 1235, 1237, true},
    };
    bool debug = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The daemon restarts only when a case needs the debug option changed; the cases are
        // ordered so that this happens once.
        if (c.debug != debug) {
            stop();
            start({"-d"});
            debug = c.debug;
        }
        std::string path = H + "/temp_conf/equip_ports.xml";
        put(path, equipment_xml(c.cmd, "10.9.0.2", "10.9.0.1", "02:01:02:03:04:05", c.status, c.disp));
        std::string addr_before = stdout_of({"ip", "-4", "-o", "addr"});
        // wait_end(500) reports whether the daemon closed the connection within 500 ms; after a
        // refusal it must stay open.
        std::vector<Received> r = Client().connect().send(req("CHANGE_IP " + path)).recv().wait_end(500).run();
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(r[0].data, reply(601, "CHANGE_IP " + path + " Fail!"));
        EXPECT_FALSE(r[1].flag) << "the connection stays open";
        EXPECT_EQ(stdout_of({"ip", "-4", "-o", "addr"}), addr_before);
        // Four probes in one script: the three present ports must accept, and 2001, the number
        // most cases ask for, must not.
        std::vector<Received> ports = Client()
                                          .try_connect(1234, "c")
                                          .try_connect(1235, "s")
                                          .try_connect(1237, "d")
                                          .try_connect(2001, "n")
                                          .run();
        ASSERT_EQ(ports.size(), 4u);
        EXPECT_TRUE(ports[0].flag && ports[1].flag && ports[2].flag) << "the ports are where they were";
        EXPECT_FALSE(ports[3].flag);
        if (debug) {
            EXPECT_TRUE(Client().try_connect(1210, "g").run().at(0).flag) << "the debug port stays";
        }
        // No "hook " event and no dolvin_cmd: nothing after the check ran.
        EXPECT_EQ(event_count("hook "), 0);
        EXPECT_FALSE(fs::exists(H + "/run/dolvin_cmd"));
    }
}

// CHANGE_IP of path on a connection of its own: its 501, then the end of
// that connection.
void change_ip_succeeds(const std::string &path)
{
    // The fatal ASSERT ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test too.
    std::vector<Received> r = Client().connect().send(req("CHANGE_IP " + path)).recv().wait_end().run();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].data, reply(501, "CHANGE_IP " + path + " OK!"));
    // The flag comes from wait_end: the daemon closes the requesting connection after its 501.
    EXPECT_TRUE(r[1].flag) << "the requesting connection is closed after the reply";
}

// The file in saved_conf is accepted, unlike the same file reached through "temp_conf/..". Its
// MAC, address /24 and default route must appear on eth0, and the command port must move from 1234
// to 2000.
TEST_F(Daemon, ChangeIpAppliesAndMovesTheCommandPort)
{
    std::string path = H + "/saved_conf/equip.xml";
    put(path, equipment_xml(2000, "10.9.0.2", "10.9.0.1", "02:01:02:03:04:05"));
    ASSERT_NO_FATAL_FAILURE(change_ip_succeeds(path));
    EXPECT_TRUE(has(stdout_of({"ip", "link", "show", "eth0"}), "link/ether 02:01:02:03:04:05"));
    EXPECT_TRUE(has(stdout_of({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}), "inet 10.9.0.2/24"));
    EXPECT_TRUE(has(stdout_of({"ip", "route", "show", "default"}), "default via 10.9.0.1 dev eth0"));
    EXPECT_EQ(hx_test::read_file(H + "/run/dolvin_cmd"), "CHANGE_IP");
    EXPECT_EQ(event_count("hook " + path), 1);
    std::vector<Received> n = Client()
                                  .try_connect(2000, "new")
                                  .send(req("FORCE_DOLVIN"), "new")
                                  .recv(5000, "new")
                                  .try_connect(1234, "old")
                                  .run();
    // Three results: the try_connect on 2000, the reply to FORCE_DOLVIN, and the try_connect on
    // 1234. Sends add none.
    ASSERT_EQ(n.size(), 3u);
    EXPECT_TRUE(n[0].flag);
    EXPECT_EQ(n[1].data, reply(501, "FORCE_DOLVIN OK!"));
    EXPECT_FALSE(n[2].flag) << "the old command port is closed";
}

// ---------------------------------------------------------- READ, WRITE

TEST_F(Daemon, WriteAndReadBack)
{
    const std::string small = H + "/temp_conf/small.txt";
    EXPECT_EQ(ask(write_req(small, "0123456789")), reply(501, "write " + small + " OK!"));
    EXPECT_EQ(hx_test::read_file(small), "0123456789");
    // A new file written by WRITE gets 0644.
    EXPECT_EQ(mode_of(small), 0644u);

    // A megabyte over many segments, read back whole.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The first 100 bytes go with the head; the rest is sent from a file in 1000-byte writes after
    // a 50 ms pause, so the body reaches the daemon over many segments.
    std::string rest = tmp_.write("rest.bin", big.substr(100));
    const std::string big_path = H + "/temp_conf/big.bin";
    std::string head = req("WRITE " + big_path, {"CONTENT-LENGTH:" + std::to_string(big.size())});
    std::string back = tmp_.file("back.bin");
    std::vector<std::string> got = Client()
                                       .connect()
                                       .send(head + big.substr(0, 100))
                                       .pause(50)
                                       .send_file(rest, 1000)
                                       .recv()
                                       .send(req("READ " + big_path))
                                       .recv_to(back)
                                       .replies();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], reply(501, "write " + big_path + " OK!"));
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print a megabyte of data.
    EXPECT_TRUE(hx_test::read_file(big_path) == big);
    EXPECT_TRUE(hx_test::read_file(back) == data_reply(big_path, big));

    // Files that hold keys stay private.
    const std::string snmp = H + "/saved_conf/SNMP_conf.xml";
    EXPECT_EQ(ask(write_req(snmp, "<snmp_conf>x</snmp_conf>")), reply(501, "write " + snmp + " OK!"));
    // An existing private file stays 0600 after WRITE replaces it.
    EXPECT_EQ(mode_of(snmp), 0600u);

    // Only CONTENT-LENGTH bytes are the file; what follows is the next request.
    const std::string part = H + "/temp_conf/part.txt";
    // Two requests in one send: the first four body bytes end the WRITE, and the FORCE_DOLVIN
    // after them must still be read as its own request.
    std::vector<std::string> two =
        Client().connect().send(write_req(part, "abcd") + req("FORCE_DOLVIN")).recv().recv().replies();
    EXPECT_EQ(two, (std::vector<std::string>{reply(501, "write " + part + " OK!"), reply(501, "FORCE_DOLVIN OK!")}));
    EXPECT_EQ(hx_test::read_file(part), "abcd");

    put(H + "/temp_conf/empty.txt", "");
    EXPECT_EQ(ask(req("READ " + H + "/temp_conf/empty.txt")), data_reply(H + "/temp_conf/empty.txt", ""));
    // A missing file gives 605 and a line in the daemon's output; that line contains two spaces
    // before "error.".
    EXPECT_EQ(ask(req("READ " + H + "/temp_conf/missing.txt")),
              reply(605, "file " + H + "/temp_conf/missing.txt is not existed."));
    EXPECT_TRUE(has(out(), "stat() file:" + H + "/temp_conf/missing.txt  error.\n"));
}

TEST_F(Daemon, WriteLengthRules)
{
    const std::string p = H + "/temp_conf/len.bin";
    // Without the attribute, and with a value that has a letter, a sign, a leading space or no
    // digits, the answer is the same 603.
    EXPECT_EQ(ask(req("WRITE " + p)), reply(603, "parameter error!lack of attribution:CONTENT-LENGTH."));
    for (const char *bad : {"12a", "-1", "+5", " 5", ""})
        EXPECT_EQ(ask(req("WRITE " + p, {std::string("CONTENT-LENGTH:") + bad})),
                  reply(603, "parameter error!lack of attribution:CONTENT-LENGTH."))
            << "'" << bad << "'";
    // 16777216 bytes is the largest length accepted and 16777217 the smallest refused, whatever
    // the number of digits. The reply repeats the value as sent and spells the attribute with an
    // underscore.
    for (const char *big : {"16777217", "99999999999", "000000000016777217"})
        EXPECT_EQ(ask(req("WRITE " + p, {std::string("CONTENT-LENGTH:") + big})),
                  reply(607, std::string("CONTENT_LENGTH:") + big + " is too large!"));
    EXPECT_FALSE(fs::exists(p));
    // Judged by value, not by the count of digits.
    EXPECT_EQ(ask(req("WRITE " + p, {"CONTENT-LENGTH:000000000000000001"}, "z")), reply(501, "write " + p + " OK!"));
    EXPECT_EQ(hx_test::read_file(p), "z");
    fs::remove(p);
    // A body of exactly the largest accepted length, sent in 64 KiB writes, with 20 s for the
    // reply.
    std::string max(16777216, 'm');
    std::string file = tmp_.write("max.bin", max);
    std::vector<std::string> got = Client()
                                       .connect()
                                       .send(req("WRITE " + p, {"CONTENT-LENGTH:16777216"}))
                                       .send_file(file, 65536)
                                       .recv(20000)
                                       .replies();
    EXPECT_EQ(got.at(0), reply(501, "write " + p + " OK!"));
    EXPECT_EQ(fs::file_size(p), 16777216u);
}

TEST_F(Daemon, InterruptedWriteLeavesTheOldFile)
{
    const std::string p = H + "/saved_conf/global_ctrl_config.xml";
    std::string before = hx_test::read_file(p);
    // Only 5000 of the 100000 announced bytes arrive before the client closes. The old content
    // must survive, and the daemon must answer the next connection.
    Client()
        .connect()
        .send(req("WRITE " + p, {"CONTENT-LENGTH:100000"}, std::string(5000, 'x')))
        .pause(200)
        .close()
        .run();
    usleep(300000);
    EXPECT_EQ(hx_test::read_file(p), before);
    EXPECT_EQ(ask(req("FORCE_DOLVIN")), reply(501, "FORCE_DOLVIN OK!")) << "the daemon serves on";
}

// A client that sends a byte now and then holds the loop no longer than
// one that stalls: a wait window that does not bring a whole piece counts
// as a time-out, and the third ends the transfer (after 20 s, while this
// client would need 30 s).
TEST_F(Daemon, TrickledWriteEndsLikeAStall)
{
    const std::string p = H + "/temp_conf/trickle.bin";
    put(p, "old");
    Client c;
    c.connect().send(req("WRITE " + p, {"CONTENT-LENGTH:30"}));
    // One byte each second for 21 seconds; the daemon answers 604 at about 20 s. recv(1500) after
    // the last byte still finds that reply waiting.
    for (int i = 0; i < 21; i++)
        c.pause(1000).send("t");
    std::vector<std::string> got = c.recv(1500).replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], reply(604, "Write Timeout!"));
    EXPECT_EQ(hx_test::read_file(p), "old");
    EXPECT_EQ(ask(req("FORCE_DOLVIN")), reply(501, "FORCE_DOLVIN OK!")) << "the daemon serves on";
}

// Whole pieces, each inside its window, count no time-out: the body's own
// bound, 20 s from the head, ends the transfer all the same (this one
// would take 6.8 h), and the loop serves the status port right after.
TEST_F(Daemon, PacedWriteEndsTwentySecondsAfterTheHead)
{
    const std::string p = H + "/temp_conf/t.bin";
    Client c;
    // The largest length, so the body's size alone never ends the transfer early.
    c.connect().send(req("WRITE " + p, {"CONTENT-LENGTH:16777216"}));
    // Three 4096-byte pieces at 6 s intervals arrive at about 18 s. The 604 must come between 19.5
    // and 22 s after t0, and then the status port must answer within 1 s.
    for (int i = 0; i < 3; i++)
        c.pause(6000).send(std::string(4096, 'p'));
    c.recv(4000).connect(1235, "s").send(req("CHK_STATUS"), "s").recv(1000, "s");
    // The script runs inside replies(), so t0 marks the sending of the head and s spans the whole
    // script, the status-port exchange included.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> got = c.replies();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], reply(604, "Write Timeout!"));
    EXPECT_GT(s, 19.5);
    EXPECT_LT(s, 22.0) << "the reply 20 s after the head";
    // This daemon has no CHK_STATUS: the answer of the status port shows
    // only that the loop serves it again.
    EXPECT_EQ(got[1], reply(602, "UNKNOWN COMMAND CHK_STATUS !")) << "the status port is served";
    // A transfer ended by time-out leaves no file at all, not even part of one.
    EXPECT_FALSE(fs::exists(p));
}

// READ waits for a reader that pauses now and then (the three waits count
// in a row, not over the whole transfer), and ends the connection of one
// that stops, so that a short body is never taken for the whole file.
TEST_F(Daemon, ReadWaitsForASlowReaderAndEndsAStoppedOne)
{
    // 8 MiB, against a 1 MiB receive buffer, so the daemon must wait many times for the reader.
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>((i * 2654435761u) >> 11);
    const std::string p = H + "/temp_conf/big_read.bin";
    put(p, big);
    std::string slow = tmp_.file("slow.bin");
    std::vector<Received> r =
        Client().connect_small(1 << 20).send(req("READ " + p)).recv_slowly_to(slow, 512 << 10, 120).run();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(hx_test::read_file(slow) == data_reply(p, big)) << "got " << hx_test::read_file(slow).size();

    std::string stopped = tmp_.file("stopped.bin");
    // This reader pauses 1500 ms before reading at all. The connection must end with less than the
    // full reply, so the short body is visible as an end rather than taken for the file.
    r = Client().connect_small(1 << 20).send(req("READ " + p)).pause(1500).recv_to(stopped, 3000).run();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].flag) << "the connection ends";
    EXPECT_LT(hx_test::read_file(stopped).size(), data_reply(p, big).size());
    EXPECT_EQ(ask(req("FORCE_DOLVIN")), reply(501, "FORCE_DOLVIN OK!")) << "the daemon serves on";
}

TEST_F(Daemon, ReadAndWriteRefuseHostilePaths)
{
    put("/tmp/outside.txt", "outside");
    symlink("/tmp/outside.txt", (H + "/temp_conf/link_out").c_str());
    symlink((H + "/saved_conf/SNMP_conf.xml").c_str(), (H + "/temp_conf/link_in").c_str());
    symlink("/tmp", (H + "/linked_dir").c_str());
    mkfifo((H + "/temp_conf/fifo").c_str(), 0644);
    put(H + "/run/tool.sh", "#!/bin/sh\n", 0755);
    // The daemon's own state and the factory copy.
    put(H + "/run/shm_id", "1234");
    put(H + "/run/prt1", "prt");
    put(H + "/run/out_1.ts", "ts");
    put(H + "/run/dolvin_cmd", "CHANGE_IP");
    put(H + "/run/tar_dir/update.sh", "echo old\n");
    fs::create_directories(H + "/temp_conf/sub");
    // A file name of 250 characters inside temp_conf.
    std::string too_long = H + "/temp_conf/" + std::string(250, 'l');
    struct Case {
        std::string path;
        bool read_refused;
    } cases[] = {
        {H + "/temp_conf/../../../etc/passwd", true},
        {"/etc/passwd", true},
        {"/tmp/outside.txt", true},
        {"temp_conf/in_sub_addr_config.xml", true},
        {H + "/temp_conf/link_out", true},
        {H + "/temp_conf/link_in", true},
        {H + "/linked_dir/outside.txt", true},
        {H + "/temp_conf/fifo", true},
        {H + "/temp_conf", true},
        {too_long, true},
        {H + "/run/tool.sh", false},
        {H + "/bin/vekta", false},
        {H + "/bin/new_program", true},
        {H + "/run/shm_id", false},
        {H + "/run/prt1", false},
        {H + "/run/out_1.ts", false},
        {H + "/run/dolvin_cmd", false},
        {H + "/run/tar_dir/update.sh", false},
        {H + "/run/other.bin", true},
        {H + "/run/LOGO.PNG", true},
        {H + "/run/.tar_dir.tgz", true},
        {H + "/default_conf/in_sub_addr_config.xml", false},
        {H + "/default_conf/new.xml", true},
        {H + "/saved_conf/.in_a.xml.Ab12Cd", true},
        {H + "/temp_conf/sub/a.xml", true},
        {H + "/sysname.xml", false},
        {H + "/index.html", true},
    };
    std::string before = tree_digest();
    for (const Case &c : cases) {
        EXPECT_EQ(ask(write_req(c.path, "PWNED")), reply(601, "Cann't open file " + c.path + "!")) << c.path;
        std::string r = ask(req("READ " + c.path), 3000);
        if (c.read_refused) {
            EXPECT_EQ(r, reply(605, "file " + c.path + " is not existed.")) << c.path;
        } else {
            // Only the head is checked for readable files; their content does not matter here.
            EXPECT_TRUE(r.rfind("MUX#\n501 file ", 0) == 0) << c.path;
        }
    }
    EXPECT_EQ(tree_digest(), before);
    // The file outside the tree, reachable through link_out and linked_dir, keeps its content too.
    EXPECT_EQ(hx_test::read_file("/tmp/outside.txt"), "outside");
}

// A path with a control byte names no file that a command could give: a
// NUL, CR or LF would end the path early (another file), the others are
// refused where paths are confined. The reply names the path as read.
TEST_F(Daemon, ReadAndWriteRefuseControlBytes)
{
    // x exists with "old", so a path cut short at a NUL, CR or LF would name a real file.
    const std::string x = H + "/temp_conf/x";
    put(x, "old");
    struct Case {
        std::string path, shown;
    } cases[] = {
        {x + std::string(1, '\0') + "y", x},
        {x + "\ry", x},
        {x + "\ny", x},
        {x + "\x01y", x + "\x01y"},
        {x + "\x1b[2J", x + "\x1b[2J"},
        {x + "\x7f", x + "\x7f"},
        {H + "/temp_conf\x01/x", H + "/temp_conf\x01/x"},
    };
    std::string before = tree_digest();
    for (const Case &c : cases) {
        // The path printed in hex, so control bytes stay readable in the test log.
        SCOPED_TRACE(hex(c.path));
        EXPECT_EQ(ask(write_req(c.path, "PWNED")), reply(601, "Cann't open file " + c.shown + "!"));
        EXPECT_EQ(ask(req("READ " + c.path)), reply(605, "file " + c.shown + " is not existed."));
    }
    EXPECT_EQ(tree_digest(), before);
}

TEST_F(Daemon, WriteReachesTheUploadPlaces)
{
    // The places a WRITE may create files: temp_conf and saved_conf, the backup archive, and the
    // upload names in run/ for logos, sysname and packages.
    for (const std::string &p :
         {H + "/temp_conf/in_new.xml", H + "/saved_conf/in_new.xml", archive_path(), H + "/run/logo.png",
          H + "/run/logo.jpeg", H + "/run/sysname.xml", H + "/run/package.tgz", H + "/run/package.tar.gz"}) {
        EXPECT_EQ(ask(write_req(p, "data of " + p)), reply(501, "write " + p + " OK!")) << p;
        EXPECT_EQ(hx_test::read_file(p), "data of " + p);
    }
}

using hx_test::traced_call;

// WRITE replaces its file with the final mode from the start: a new one
// and one whose mode changes with the write.
TEST_F(Daemon, WriteIsDurableBeforeItsReply)
{
    // The daemon is restarted under strace, so its writes for this test can be traced.
    const std::string trace = tmp_.file("write.trace");
    stop();
    start({}, trace);
    const std::string fresh = H + "/temp_conf/fresh.xml", changed = H + "/saved_conf/in_private.xml",
                      keys = H + "/saved_conf/SNMP_new.xml";
    // An existing private file whose name gets 0644 after the write; SNMP_new.xml gets 0600, as
    // the list below expects.
    put(changed, "<old/>", 0600);
    for (const std::string &p : {fresh, changed, keys})
        EXPECT_EQ(ask(write_req(p, "<new/>")), reply(501, "write " + p + " OK!"));
    // Stopping the daemon ends the tracer too, so the trace is complete before it is read.
    stop();
    std::vector<traced_call> calls = hx_test::read_traces(trace)[daemon_pid_];
    ASSERT_FALSE(calls.empty());
    // The same at serves as the start and as the output of each check, so the three replacements
    // are looked for in the order they were written.
    long at = 0;
    for (const auto &[p, mode] : {std::pair<std::string, mode_t>{fresh, 0644}, {changed, 0644}, {keys, 0600}}) {
        EXPECT_EQ(hx_test::durable_replacement(calls, at, p, mode, "501 write " + p + " OK!", &at), "");
        EXPECT_EQ(mode_of(p), mode) << p;
    }
}

// ------------------------------------------------------ backup and load

TEST_F(Daemon, SaveAsThenLoadFromRestoresTheGroups)
{
    // The archive is private (0600). Its members are the group files only, in the order shown,
    // without random_id.xml or notes.txt.
    EXPECT_EQ(ask(req("SAVE_AS")), reply(501, "SAVE AS OK!"));
    EXPECT_EQ(mode_of(archive_path()), 0600u);
    EXPECT_EQ(lines(stdout_of({"tar", "-tzf", archive_path()})),
              (std::vector<std::string>{"home/httpd/saved_conf/in_sub_addr_config.xml",
                                        "home/httpd/saved_conf/out_MUX_SCR_PSI_1.xml",
                                        "home/httpd/saved_conf/out_MUX_SCR_prog_config_1.xml",
                                        "home/httpd/saved_conf/demux_1.xml", "home/httpd/saved_conf/SNMP_conf.xml",
                                        "home/httpd/saved_conf/global_asi_output_config.xml",
                                        "home/httpd/saved_conf/global_ctrl_config.xml"}));
    // The tree as SAVE_AS left it, archive included; the archive's line is dropped below.
    std::string saved_before = tree_digest();
    std::string fetched = tmp_.file("fetched");
    Client().connect().send(req("READ " + archive_path())).recv_to(fetched).run();
    std::string archive = hx_test::read_file(fetched);
    std::string head = "MUX#\n501 file " + archive_path() + " is ready now.#\nCONTENT-LENGTH:";
    // The fetched reply must start with the READ head. Everything after the first empty line,
    // "#\n#\n", is the archive.
    ASSERT_EQ(archive.rfind(head, 0), 0u);
    archive = archive.substr(archive.find("#\n#\n") + 4);
    EXPECT_EQ(archive, hx_test::read_file(archive_path()));

    // Change the saved files, upload the backup again and load it.
    fs::remove(archive_path());
    // After the save: one group file changed, one new file added and one removed.
    put(H + "/saved_conf/in_sub_addr_config.xml", "<changed/>");
    put(H + "/saved_conf/out_MUX_SCR_prog_config_2.xml", "<new port/>");
    fs::remove(H + "/saved_conf/demux_1.xml");
    EXPECT_EQ(ask(write_req(archive_path(), archive)), reply(501, "write " + archive_path() + " OK!"));
    EXPECT_EQ(ask(req("LOAD_FROM")), reply(501, "LOAD FROM OK!"));
    // LOAD_FROM consumes the archive.
    EXPECT_FALSE(fs::exists(archive_path()));
    // The tree as it was at SAVE_AS, without the archive and without any
    // unpacked tree left behind.
    std::string expected;
    for (const std::string &l : lines(saved_before))
        if (l.rfind(archive_path() + " ", 0) != 0)
            expected += l + "\n";
    // The tree must equal the state at SAVE_AS: in_sub_addr_config.xml restored, demux_1.xml back,
    // and out_MUX_SCR_prog_config_2.xml, added later, gone.
    EXPECT_EQ(tree_digest(), expected);
    EXPECT_EQ(hx_test::read_file(H + "/saved_conf/notes.txt"), "not a backup group");

    // With every group file removed, only random_id.xml and notes.txt remain, and SAVE_AS has
    // nothing to save.
    for (const char *g : {"in_", "out_", "demux_", "SNMP_", "global_"})
        for (const std::string &n : hx_test::dir_names(H + "/saved_conf"))
            if (n.rfind(g, 0) == 0)
                fs::remove(H + "/saved_conf/" + n);
    EXPECT_EQ(ask(req("SAVE_AS")), reply(601, "SAVE AS Fail!")) << "nothing to save";
}

// The backup archive that tar wrote is synced before it takes the name,
// and run/ after.
TEST_F(Daemon, SaveAsIsDurableBeforeItsReply)
{
    const std::string trace = tmp_.file("save_as.trace");
    stop();
    start({}, trace);
    EXPECT_EQ(ask(req("SAVE_AS")), reply(501, "SAVE AS OK!"));
    stop();
    std::vector<traced_call> calls = hx_test::read_traces(trace)[daemon_pid_];
    // At index 0 the whole trace is searched: a replacement with mode 0600 that must come before
    // the reply's write.
    EXPECT_EQ(hx_test::durable_replacement(calls, 0, archive_path(), 0600, "501 SAVE AS OK!"), "");
    EXPECT_EQ(mode_of(archive_path()), 0600u);
}

TEST_F(Daemon, LoadFromRefusesHostileArchives)
{
    const std::string conf = "home/httpd/saved_conf/";
    // Members are built from name, data, then type flag, mode and link target. The tar type flags
    // are '0' regular file, '1' hard link, '2' symbolic link, '3' character device, '5' directory
    // and '6' FIFO.
    std::string ok_gz = gz({{conf + "in_sub_addr_config.xml", "<ok/>"}});
    struct Case {
        const char *name;
        std::string archive;
    } cases[] = {
        {"parent component", gz({{conf + "../../run/shm_id", "1"}})},
        {"absolute name", gz({{"/home/httpd/saved_conf/in_a.xml", "x"}})},
        {"symbolic link", gz({{conf + "in_a.xml", "", '2', 0777, "/etc/passwd"}})},
        {"saved_conf as a link", gz({{"home/httpd/saved_conf", "", '2', 0777, "/tmp"}, {conf + "in_a.xml", "x"}})},
        {"hard link", gz({{conf + "in_a.xml", "x"}, {conf + "in_b.xml", "", '1', 0644, conf + "in_a.xml"}})},
        {"device", gz({{conf + "in_dev", "", '3', 0666}})},
        {"FIFO", gz({{conf + "in_fifo", "", '6', 0666}})},
        {"setuid bit", gz({{conf + "in_a.xml", "x", '0', 04755}})},
        {"replaces shm_id", gz({{"shm_id", "424242"}})},
        {"replaces update.sh", gz({{"tar_dir/update.sh", "reboot"}})},
        {"outside the groups", gz({{conf + "evil.sh", "x"}})},
        {"line feed in a name", gz({{conf + "in_nl\nx.xml", "<x/>"}})},
        {"escape in a name", gz({{conf + "in_\x1b[2J.xml", "<x/>"}})},
        {"oversized member", gz({{conf + "in_big.xml", std::string((4 << 20) + 1, 'b')}})},
        {"truncated archive", ok_gz.substr(0, ok_gz.size() / 2)},
        {"not compressed", tar_build::tar({{conf + "in_a.xml", "x"}})},
        {"no configuration tree", gz({{"foo/in_a.xml", "x"}})},
        {"configuration tree without files", gz({{"home/httpd/saved_conf", "", '5', 0755}})},
        {"extended headers past the member limit",
         tar_build::gzip(comment_headers(1100) + tar_build::tar({{conf + "in_a.xml", "x"}}), tmp_.path())},
        {"no archive at all", ""},
    };
    for (const Case &c : cases) {
        // An empty archive string stands for no archive file at all.
        if (c.archive.empty())
            fs::remove(archive_path());
        else
            put(archive_path(), c.archive);
        // The snapshot follows the put, so only the daemon's own work is compared.
        std::string before = tree_digest();
        EXPECT_EQ(ask(req("LOAD_FROM")), reply(601, "LOAD FROM Fail,it is not a valid configuration package!"))
            << c.name;
        EXPECT_EQ(tree_digest(), before) << c.name;
    }
    // The "saved_conf as a link" case points at /tmp; no file may appear there.
    EXPECT_FALSE(fs::exists("/tmp/in_a.xml"));
}

// ---------------------------------------------------------------- UPDATE

TEST_F(Daemon, UpdateLogoAndSysname)
{
    // 100000 bytes is accepted; one byte more is refused and leaves the installed logo unchanged.
    const std::string logo = H + "/run/logo.png";
    std::string image(100000, '\0');
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<char>(i % 251);
    put(logo, image);
    EXPECT_EQ(ask(req("UPDATE " + logo)), reply(501, "UPDATE LOGO OK!"));
    EXPECT_EQ(hx_test::read_file(H + "/logo.png"), image);
    // A logo update also rewrites the logo element of sysname.xml.
    EXPECT_TRUE(has(hx_test::read_file(H + "/sysname.xml"), "<logo>logo.png</logo>"));
    put(logo, image + "x");
    EXPECT_EQ(ask(req("UPDATE " + logo)), reply(601, "UPDATE Fail!LOGO should not be more than 100K byte!"));
    EXPECT_EQ(hx_test::read_file(H + "/logo.png"), image);
    // The upper-case name is not one of the update names, so the file counts as no valid package.
    put(H + "/temp_conf/LOGO.PNG", image);
    EXPECT_EQ(ask(req("UPDATE " + H + "/temp_conf/LOGO.PNG")),
              reply(601, "UPDATE Fail!It is not a valid update package!"))
        << "names compare exactly";
    // Only an upload is installed, not a file of the factory copy.
    put(H + "/default_conf/logo.png", "factory");
    EXPECT_EQ(ask(req("UPDATE " + H + "/default_conf/logo.png")), reply(601, "UPDATE Fail!path is error!"));
    EXPECT_EQ(hx_test::read_file(H + "/logo.png"), image);

    const std::string sysname = H + "/temp_conf/sysname.xml";
    put(sysname, "<data><leftTopLable>ABC-2</leftTopLable></data>");
    EXPECT_EQ(ask(req("UPDATE " + sysname)), reply(501, "UPDATE sysname OK!"));
    EXPECT_EQ(hx_test::read_file(H + "/sysname.xml"), "<data><leftTopLable>ABC-2</leftTopLable></data>");
    put(sysname, std::string(100001, ' '));
    EXPECT_EQ(ask(req("UPDATE " + sysname)), reply(601, "UPDATE Fail!sysname.xml should not be more than 100K byte!"));
    // A NUL cuts the path short: another file than the one named.
    put(H + "/run/logo.gif", "gif");
    // A path outside the tree, a parent component, a directory, and a name cut by NUL at logo.gif:
    // all must give the same 601.
    for (const std::string &bad : {std::string("/etc/logo.png"), H + "/run/../logo.png", H + "/run/",
                                   H + "/run/logo.gif" + std::string(1, '\0') + ".bak"})
        EXPECT_EQ(ask(req("UPDATE " + bad)), reply(601, "UPDATE Fail!path is error!")) << hex(bad);
    EXPECT_FALSE(fs::exists(H + "/logo.gif"));
    // Ten UPDATE requests name a path (4 logo, 2 sysname, 4 bad paths), and each logs one "23 "
    // event, whether accepted or refused.
    EXPECT_EQ(event_count("23 User apply update -1"), 10);
}

TEST_F(Daemon, UpdatePackageRunsItsScript)
{
    const std::string pkg = H + "/run/update.tgz";
    auto package = [&](const std::string &label, const std::string &script) {
        // The members carry "./" prefixes and directory entries, as a package may.
        put(pkg, gz({{"./", "", '5', 0755},
                     {"./update.sh", script, '0', 0755},
                     {"./sysname.xml", "<data><leftTopLable>" + label + "</leftTopLable></data>"},
                     {"./files/", "", '5', 0755},
                     {"./files/new.txt", "payload"}}));
    };
    package("AB", "touch " + H + "/run/ran_ab\n");
    // Label AB against the installed ABC is refused with both labels in the reply, and the script
    // does not run.
    EXPECT_EQ(ask(req("UPDATE " + pkg)),
              reply(601, "UPDATE Fail!Plase check your updata package type! old:ABC update:AB"));
    EXPECT_FALSE(fs::exists(H + "/run/ran_ab"));

    // A package without update.sh is refused before the child is stopped.
    put(pkg, gz({{"sysname.xml", "<data><leftTopLable>ABCD</leftTopLable></data>"}}));
    EXPECT_EQ(ask(req("UPDATE " + pkg)), reply(601, "UPDATE Fail!It is not a valid update package!"));
    EXPECT_FALSE(has(stubs(), "TERM vekta")) << "children keep running";

    package("ABCD", "echo \"$0 $*\" > " + H + "/run/ran\ncat " + H + "/run/tar_dir/files/new.txt >> " + H +
                        "/run/ran\n");
    EXPECT_EQ(ask(req("UPDATE " + pkg), 10000), reply(501, "UPDATE OK!"));
    // The script runs from run/tar_dir with no arguments: "$0 $*" writes its path and a space. The
    // payload it reads shows that the whole package was unpacked there.
    EXPECT_EQ(hx_test::read_file(H + "/run/ran"), H + "/run/tar_dir/update.sh \npayload");
    // Waits up to 2 s for the stub to log its restart.
    for (int i = 0; i < 100 && lines(stubs()).size() < 3; i++)
        usleep(20000);
    EXPECT_EQ(lines(stubs()), (std::vector<std::string>{"start vekta ", "TERM vekta", "start vekta "}))
        << "and restarted by the loop";

    package("ABCD", "exit 3\n");
    EXPECT_EQ(ask(req("UPDATE " + pkg), 10000), reply(601, "UPDATE Fail!update.sh failed!"));
    // Four UPDATE requests name the package, and each logs one event.
    EXPECT_EQ(event_count("23 User apply update -1"), 4);
}

// The single files of UPDATE are replaced with their final mode from the
// start; what a package's script installed is synced (sync) after the
// script ended and before the reply.
TEST_F(Daemon, UpdateIsDurableBeforeItsReply)
{
    const std::string trace = tmp_.file("update.trace");
    stop();
    start({}, trace);
    // Both installed files are made 0600 before the updates; afterwards both must be 0644, so the
    // old mode does not carry over.
    put(H + "/logo.png", "old logo", 0600);
    put(H + "/run/logo.png", "new logo");
    EXPECT_EQ(ask(req("UPDATE " + H + "/run/logo.png")), reply(501, "UPDATE LOGO OK!"));
    chmod((H + "/sysname.xml").c_str(), 0600);
    put(H + "/run/sysname.xml", "<data><leftTopLable>ABC</leftTopLable></data>");
    EXPECT_EQ(ask(req("UPDATE " + H + "/run/sysname.xml")), reply(501, "UPDATE sysname OK!"));
    const std::string pkg = H + "/run/update.tgz";
    put(pkg, gz({{"update.sh", "echo installed > " + H + "/run/installed\n", '0', 0755},
                 {"sysname.xml", "<data><leftTopLable>ABC</leftTopLable></data>"}}));
    EXPECT_EQ(ask(req("UPDATE " + pkg), 10000), reply(501, "UPDATE OK!"));
    stop();
    std::vector<traced_call> calls = hx_test::read_traces(trace)[daemon_pid_];
    long at = 0;
    EXPECT_EQ(hx_test::durable_replacement(calls, at, H + "/logo.png", 0644, "501 UPDATE LOGO OK!", &at), "");
    EXPECT_EQ(hx_test::durable_replacement(calls, at, H + "/sysname.xml", 0644, "501 UPDATE sysname OK!", &at), "");
    EXPECT_EQ(mode_of(H + "/logo.png"), 0644u);
    EXPECT_EQ(mode_of(H + "/sysname.xml"), 0644u);

    // The write or sendto that carries the package's 501; the search starts at the end of the
    // sysname replacement.
    long answer = hx_test::find_call(calls, at, [](const traced_call &c) {
        return (c.name == "write" || c.name == "sendto") && has(c.args, "501 UPDATE OK!");
    });
    ASSERT_GE(answer, 0);
    // The script's end: the last wait before the reply that returned the
    // pid it waited for.
    long ended = -1;
    for (long i = at; i < answer; i++) {
        const traced_call &c = calls[static_cast<size_t>(i)];
        // wait4 shows its pid as the first argument and, when a child is reaped, returns that pid;
        // a zero result only polled. The loop keeps the last such reap before the reply.
        if (c.name == "wait4" && c.result != "0" && c.args.rfind(c.result + ",", 0) == 0)
            ended = i;
    }
    ASSERT_GE(ended, 0) << "the wait for update.sh";
    // The first sync after the script's reap must fall before the reply.
    long synced = hx_test::find_call(calls, ended, [](const traced_call &c) { return c.name == "sync"; });
    EXPECT_GT(synced, ended) << "sync() after update.sh";
    EXPECT_LT(synced, answer) << "and before the reply";
    EXPECT_EQ(hx_test::read_file(H + "/run/installed"), "installed\n");
}

TEST_F(Daemon, UpdateRefusesHostilePackages)
{
    // The existing script and shm_id would show a change in the digest if any package overwrote
    // them.
    put(H + "/run/tar_dir/update.sh", "echo old\n");
    put(H + "/run/shm_id", "1234");
    const std::string pkg = H + "/run/update.tgz";
    // Every case carries a valid script and label, so the only fault of each package is its extra
    // member.
    const member script{"update.sh", "touch /tmp/pwned\n"};
    const member label{"sysname.xml", "<data><leftTopLable>ABC</leftTopLable></data>"};
    std::string ok_gz = gz({script, label});
    struct Case {
        const char *name;
        std::string archive;
    } cases[] = {
        {"parent component", gz({script, label, {"../shm_id", "1"}})},
        {"absolute name", gz({script, label, {"/home/httpd/run/shm_id", "1"}})},
        {"symbolic link", gz({{"update.sh", "", '2', 0777, "/bin/sh"}, label})},
        {"link to a directory", gz({script, label, {"etc", "", '2', 0777, "/etc"}})},
        {"hard link", gz({script, label, {"again.sh", "", '1', 0644, "update.sh"}})},
        {"device", gz({script, label, {"mem", "", '3', 0666}})},
        {"FIFO", gz({script, label, {"pipe", "", '6', 0666}})},
        {"setuid bit", gz({script, label, {"su", "x", '0', 04755}})},
        {"second update.sh", gz({script, label, {"./update.sh", "touch /tmp/pwned2\n"}})},
        {"control byte in a name", gz({script, label, {"files/in_nl\nx", "x"}})},
        {"oversized member", gz({script, label, {"big", std::string((32 << 20) + 1, 0)}})},
        {"truncated archive", ok_gz.substr(0, ok_gz.size() - 10)},
        {"extended headers past the member limit",
         tar_build::gzip(comment_headers(4100) + tar_build::tar({script, label}), tmp_.path())},
    };
    for (const Case &c : cases) {
        put(pkg, c.archive);
        std::string before = tree_digest();
        EXPECT_EQ(ask(req("UPDATE " + pkg)), reply(601, "UPDATE Fail!It is not a valid update package!")) << c.name;
        EXPECT_EQ(tree_digest(), before) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    // No refused package may stop the child program.
    EXPECT_FALSE(has(stubs(), "TERM vekta"));
}

// Gigabytes of extended headers from a few megabytes of gzip: refused at
// once by LOAD_FROM and UPDATE, not after reading them all.
TEST_F(Daemon, DecompressionBombIsRefusedAtOnce)
{
    // One gzip stream holds 1024 comment-only headers; 4096 such streams in a row make 4194304
    // headers, which gzip reads as one stream.
    std::string one = tar_build::gzip(comment_headers(1024), tmp_.path());
    std::string bomb;
    for (int i = 0; i < 4096; i++)
        bomb += one;
    put(archive_path(), bomb);
    // 5 s for the reply: the refusal must come well before all the headers could be unpacked.
    EXPECT_EQ(ask(req("LOAD_FROM"), 5000), reply(601, "LOAD FROM Fail,it is not a valid configuration package!"));
    const std::string pkg = H + "/run/bomb.tgz";
    put(pkg, bomb);
    EXPECT_EQ(ask(req("UPDATE " + pkg), 5000), reply(601, "UPDATE Fail!It is not a valid update package!"));
}

// SIGTERM while update.sh runs: the script's process group is killed and
// the daemon ends without the OK reply.
TEST_F(Daemon, SigtermEndsAPendingUpdateScript)
{
    const std::string pkg = H + "/run/update.tgz";
    const std::string run = H + "/run/";
    // The script starts a 30 s sleep in the background, records both pids and waits for it;
    // "after" exists only if that wait ends normally.
    put(pkg, gz({{"update.sh", "sleep 30 &\necho $! > " + run + "sleep_pid\necho $$ > " + run + "script_pid\nwait\ntouch " +
                                   run + "after\n"},
                 {"sysname.xml", "<data><leftTopLable>ABC</leftTopLable></data>"}}));
    // A plain socket, not Client: the request is sent while the daemon is killed, and the answer
    // is read after the daemon has ended.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1234);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::string r = req("UPDATE " + pkg);
    ASSERT_EQ(write(s, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    // Up to 5 s for the script to start.
    for (int i = 0; i < 500 && hx_test::read_file(run + "script_pid").empty(); i++)
        usleep(10000);
    ASSERT_FALSE(hx_test::read_file(run + "script_pid").empty()) << "the script runs";
    pid_t script = std::stoi(hx_test::read_file(run + "script_pid"));
    pid_t sleeper = std::stoi(hx_test::read_file(run + "sleep_pid"));
    // Without a trace, pid_ is the daemon itself.
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; i++) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended)
            usleep(10000);
    }
    // On a time-out, the daemon and the script's process group are killed, so no process outlives
    // the test.
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        kill(-script, SIGKILL);
    }
    // The daemon is already reaped, so TearDown must not stop it again.
    pid_ = -1;
    EXPECT_TRUE(ended) << "the daemon ends within 5 s, not when the script does";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string answer;
    char buf[4096];
    pollfd pf{s, POLLIN, 0};
    // Collects whatever arrived until 1 s of quiet or the end of the connection.
    while (poll(&pf, 1, 1000) > 0) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(s);
    EXPECT_FALSE(has(answer, "UPDATE OK!")) << answer;
    // Both the script and its background sleep must end within 1 s, well before the 30 s sleep
    // would.
    for (int i = 0; i < 100 && !(process_ended(script) && process_ended(sleeper)); i++)
        usleep(10000);
    EXPECT_TRUE(process_ended(script));
    EXPECT_TRUE(process_ended(sleeper));
    EXPECT_FALSE(fs::exists(run + "after"));
}

// ------------------------------------------------- CHANGE_IP and busy ports

// A listening socket of this process, which is another program than the
// daemon, on port; -1 when it cannot be had.
int listen_elsewhere(int port)
{
    // fd_owner closes the socket on every early return; release() hands the open descriptor to the
    // caller.
    fd_owner s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s.fd, 4) != 0)
        return -1;
    return s.release();
}

std::string equipment_xml_web(int cmd_port, int status_port, int disp_port, int web_port)
{
    std::string x = equipment_xml(cmd_port, "10.9.0.2", "10.9.0.1", "02:01:02:03:04:05", status_port, disp_port);
    // The match ends at "<", so exactly the value 80 is replaced.
    const std::string web = "<WEB_SERVER_PORT>80<";
    return x.replace(x.find(web), web.size(), "<WEB_SERVER_PORT>" + std::to_string(web_port) + "<");
}

// What each port answers to an unknown command on a fresh connection: the
// command and status ports name the command, the display port refuses it.
std::vector<std::string> roles(const std::vector<int> &ports)
{
    Client c;
    for (int port : ports) {
        std::string n = std::to_string(port);
        // One connection per port, named after it, so the replies come back in the order the ports
        // are given.
        c.connect(port, n).send(req("NO_SUCH"), n).recv(5000, n);
    }
    return c.replies();
}

bool listens(int port) { return Client().try_connect(port, "p").run().at(0).flag; }

// The command port and the status port answer an unknown command the same way.
const std::string serves_commands = reply(602, "UNKNOWN COMMAND NO_SUCH !");
std::string serves_display(int port)
{
    // The display port's reply ends its text with a newline before the framing "#\n".
    return reply(602, "Error!Display port:" + std::to_string(port) + " should not receive command:NO_SUCH\n");
}

// A port that cannot be bound, or that is the web server's, is refused
// before anything changes: the old ports serve, the addresses stay.
TEST_F(Daemon, ChangeIpRefusesPortsInUse)
{
    // This process holds 8080 for all six cases; the port is released only before the final
    // CHANGE_IP.
    fd_owner other(listen_elsewhere(8080));
    ASSERT_GE(other.fd, 0);
    struct {
        const char *name;
        int cmd, status, disp, web;
    } cases[] = {
        {"command port held by another program", 8080, 1235, 1237, 80},
        {"status port held, command port moves", 2000, 8080, 1237, 80},
        {"display port held, command port moves", 2000, 1235, 8080, 80},
        {"command port is the web server's", 2000, 1235, 1237, 2000},
        {"status port is the web server's", 2000, 1235, 1237, 1235},
        {"display port is the web server's", 2000, 1235, 1237, 1237},
    };
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case after the first starts a new daemon, so an earlier refusal cannot affect a
        // later one.
        if (!first) {  // each case on a daemon of its own
            stop();
            start();
        }
        first = false;
        fs::remove(H + "/run/dolvin_cmd");
        const int hooks = event_count("hook ");
        const std::string addr_before = stdout_of({"ip", "-4", "-o", "addr"});
        const std::string link_before = stdout_of({"ip", "link", "show", "eth0"});
        std::string path = H + "/temp_conf/equip_busy.xml";
        put(path, equipment_xml_web(c.cmd, c.status, c.disp, c.web));
        std::vector<Received> r = Client().connect().send(req("CHANGE_IP " + path)).recv().wait_end(500).run();
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(r[0].data, reply(601, "CHANGE_IP " + path + " Fail!"));
        EXPECT_FALSE(r[1].flag) << "the connection stays open";
        EXPECT_EQ(roles({1234, 1235, 1237}),
                  (std::vector<std::string>{serves_commands, serves_commands, serves_display(1237)}))
            << "the old ports serve";
        // 2000, the command port most cases ask for, must not be listening.
        EXPECT_FALSE(listens(2000));
        EXPECT_EQ(stdout_of({"ip", "-4", "-o", "addr"}), addr_before);
        EXPECT_EQ(stdout_of({"ip", "link", "show", "eth0"}), link_before);
        EXPECT_EQ(event_count("hook "), hooks);
        EXPECT_FALSE(fs::exists(H + "/run/dolvin_cmd"));
    }

    // Once the other program has let the port go, the same file is taken.
    other.reset(-1);
    std::string path = H + "/temp_conf/equip_free.xml";
    put(path, equipment_xml_web(8080, 1235, 1237, 80));
    ASSERT_NO_FATAL_FAILURE(change_ip_succeeds(path));
    EXPECT_EQ(roles({8080, 1235, 1237}),
              (std::vector<std::string>{serves_commands, serves_commands, serves_display(1237)}));
    // The command port moved to 8080, so 1234 is closed.
    EXPECT_FALSE(listens(1234));
    EXPECT_EQ(event_count("hook " + path), 1);
}

// The daemon's own ports are no obstacle: numbers it already listens on
// change roles, and the port that keeps its number keeps serving.
TEST_F(Daemon, ChangeIpSwapsItsOwnPorts)
{
    std::string path = H + "/temp_conf/equip_swap.xml";
    // The command port and the display port trade numbers (1234 and 1237); the status port keeps
    // 1235.
    put(path, equipment_xml_web(1237, 1235, 1234, 80));
    ASSERT_NO_FATAL_FAILURE(change_ip_succeeds(path));
    EXPECT_EQ(roles({1237, 1235, 1234}),
              (std::vector<std::string>{serves_commands, serves_commands, serves_display(1234)}));
    EXPECT_EQ(event_count("hook " + path), 1);
}

} // namespace
