// APPLY, SCAN and CHK_STATUS through the real ports of the test daemon, on
// the FPGA emulator inside tools/sandbox: every reply compared byte for
// byte, the device-state block, the emulator's settings and the event log
// checked behind them, the status document checked by xmllint.
#include "halyx/tests/cmd_fixture.h"

#include "device/status_msg_shm.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <mutex>

using namespace cmd_test;

namespace {

// Reads a test document from config/tests/fixtures of the source tree.
std::string fixture(const std::string &name)
{
    return hx_test::read_file(hx_test::source_dir() + "/config/tests/fixtures/" + name);
}

// The emulator's log of requests. Tests take it before and after to show that refused applies
// reached the FPGA with nothing.
std::string request_log() { return emu({"log"}); }

const std::string MUX_TEMP = H + "/temp_conf/out_MUX_SCR_prog_config_1.xml";

class Apply : public Daemon {
protected:
    // Places every file that the apply kinds read, a truncated document for the failure rows, and
    // a copy of the sibling stub as the daemon's telnetd under H/bin.
    void prepare() override
    {
        put(MUX_TEMP, fixture("out_MUX_SCR_prog_config_1.xml"));
        put(H + "/temp_conf/in_sub_config.xml", fixture("in_sub_config.xml"));
        put(H + "/temp_conf/in_IP_addr_config.xml", "<IP_config></IP_config>");
        put(H + "/temp_conf/out_IP_addr_config.xml", "<IP_config></IP_config>");
        put(H + "/saved_conf/out_IP_addr_config.xml", "<IP_config></IP_config>");
        put(H + "/temp_conf/global_ctrl_config.xml", fixture("global_ctrl_config.xml"));
        put(H + "/temp_conf/global_asi_output_config.xml", "<data></data>");
        put(H + "/temp_conf/out_ASI_global_ctrl_config.xml",
            "<out_ASI_global_ctrl_conf><copy_image_enable>YES</copy_image_enable><from>2</from>"
            "</out_ASI_global_ctrl_conf>");
        put(H + "/temp_conf/SNMP_conf.xml", fixture("SNMP_conf.xml"));
        put(H + "/temp_conf/psi.xml", hx_test::read_file(hx_test::source_dir() + "/demo/psi_si_port0.xml"));
        put(H + "/temp_conf/broken.xml", "<output_config><outport>1");
        fs::copy_file(hx_test::source_dir() + "/tests/stubs/sibling-stub", H + "/bin/telnetd");
    }
};

// Uses a fresh connection for each request; it is closed when the function returns, after the one
// reply.
std::string apply_req(const std::string &kind, const std::string &arg, const std::string &port = "1")
{
    Conn c;
    return c.ask(req("APPLY -t " + kind + " " + arg, {"PORT:" + port}));
}

// Every refusal: its exact reply, and nothing applied, written or reported.
TEST_F(Apply, RefusalsAndPortBoundsChangeNothing)
{
    // Two multiplexer ports, which is why the range text reads "from 1 to 2".
    ASSERT_EQ(get_mux_port_num(), 2);
    struct {
        const char *name;
        std::string request;
        std::string answer;
    } cases[] = {
        {"no words", req("APPLY"), reply(603, "parameter error!lack of parameter")},
        {"no PORT", req("APPLY -t MUX " + MUX_TEMP), reply(603, "parameter error!lack of attribution:PORT.")},
        {"PORT 0", req("APPLY -t MUX " + MUX_TEMP, {"PORT:0"}), reply(607, "PORT number should not be 0!")},
        {"PORT zeros", req("APPLY -t MUX " + MUX_TEMP, {"PORT:000"}), reply(607, "PORT number should not be 0!")},
        {"PORT text", req("APPLY -t MUX " + MUX_TEMP, {"PORT:one"}), reply(607, "PORT number should be from 1 to 2!")},
        {"PORT empty", req("APPLY -t MUX " + MUX_TEMP, {"PORT:"}), reply(607, "PORT number should be from 1 to 2!")},
        {"PORT negative", req("APPLY -t MUX " + MUX_TEMP, {"PORT:-1"}), reply(607, "PORT number should be from 1 to 2!")},
        {"PORT signed", req("APPLY -t MUX " + MUX_TEMP, {"PORT:+1"}), reply(607, "PORT number should be from 1 to 2!")},
        {"PORT trailing", req("APPLY -t MUX " + MUX_TEMP, {"PORT:1x"}), reply(607, "PORT number should be from 1 to 2!")},
        {"PORT past the ports", req("APPLY -t MUX " + MUX_TEMP, {"PORT:3"}), reply(607, "PORT number should be from 1 to 2!")},
        {"PORT past the block", req("APPLY -t MUX " + MUX_TEMP, {"PORT:65"}), reply(607, "PORT number should be from 1 to 2!")},
        {"PORT huge", req("APPLY -t MUX " + MUX_TEMP, {"PORT:4294967297"}), reply(607, "PORT number should be from 1 to 2!")},
        {"PORT past the ports, other kind", req("APPLY -t CLR_CONTI x", {"PORT:3"}),
         reply(607, "PORT number should be from 1 to 2!")},
        {"three words", req("APPLY -t MUX", {"PORT:1"}), reply(610, "lack of parameter")},
        {"no -t", req("APPLY -x MUX " + MUX_TEMP, {"PORT:1"}), reply(608, "lack of parameter: -t")},
        {"unknown kind", req("APPLY -t FOO " + MUX_TEMP, {"PORT:1"}), reply(609, "unknown parameter FOO")},
        {"kind case", req("APPLY -t mux " + MUX_TEMP, {"PORT:1"}), reply(609, "unknown parameter mux")},
    };
    // A snapshot to compare after the loop; the daemon must not have sent a single request to the
    // FPGA for any case.
    std::string log_before = request_log();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn;
        EXPECT_EQ(conn.ask(c.request), c.answer);
        // Exactly one reply.
        EXPECT_EQ(conn.recv(200), "");
    }
    EXPECT_EQ(request_log(), log_before) << "a refused request reached the FPGA";
    EXPECT_EQ(events(), "");
    EXPECT_EQ(get_and_clear_mux_apply_flag(0), 0);
    EXPECT_EQ(get_and_clear_mux_apply_flag(1), 0);
    // Port 0's configuration path still names the saved copy, so no refused case took effect.
    EXPECT_STREQ(get_mux_prog_conf_path(0), "/home/httpd/saved_conf/out_MUX_SCR_prog_config_1.xml");
    EXPECT_FALSE(fs::exists(H + "/temp_conf/vekta_1.xml"));
}

// Every row of the kind table, in its success and its failure where it has
// one: the reply, then what it did.
TEST_F(Apply, EveryKindAnswersAsItsRowSays)
{
    const std::string T = H + "/temp_conf/", S = H + "/saved_conf/";
    // The same name under saved_conf gives the OUTPUT failure row: the file exists, yet that apply
    // fails on it.
    put(S + "global_asi_output_config.xml", "<data></data>");
    // Clears the flag first, so the later check sees only the raise from this test's PSI row.
    get_and_clear_psi_ts_flag(0);
    struct {
        const char *kind;
        std::string arg, port;
        std::string answer;
        std::string event; // line in the event log, "" for none
    } rows[] = {
        {"MUX", MUX_TEMP, "2", reply(501, "Apply MUX SCR port 2 OK!"), "24 User apply MUX port 2 -1"},
        {"MUX", T + "missing.xml", "1", reply(606, "Cann't apply port 1 fail!"), "24 User apply MUX port 1 -1"},
        {"MUX", T + "broken.xml", "1", reply(606, "Cann't apply port 1 fail!"), "24 User apply MUX port 1 -1"},
        {"PSI", T + "psi.xml", "1", reply(501, "Apply SCR_PSI OK!"), ""},
        {"PSI", T + "broken.xml", "1", reply(606, "Apply PSI Fail!"), ""},
        {"IP_OUT", "x", "1", reply(501, "Apply ts to ip  OK!"), "18 User apply TS/IP -1"},
        {"IP_IN", "x", "2", reply(501, "Apply IPMUX port:2 OK!"), "22 User apply IP/TS -1"},
        {"SUB_IN", "x", "2", reply(501, "Apply SUB port:2 OK!"), "22 User apply IP/TS -1"},
        {"OUTPUT", T + "global_asi_output_config.xml", "1", reply(501, "Apply OUTPUT OK!"), ""},
        {"OUTPUT", S + "global_asi_output_config.xml", "1", reply(601, "Apply OUTPUT failed!"), ""},
        {"GLOBAL_CTRL", T + "global_ctrl_config.xml", "1", reply(501, "Apply global ctrl OK!"), ""},
        {"GLOBAL_CTRL", S + "global_ctrl_config.xml", "1", reply(601, "Apply global ctrl failed!"), ""},
        {"SET_CHANNEL", "x", "143", reply(501, "Apply cc channel OK!"), ""},
        {"CRC_ERROR_CHK", "x", "1", reply(501, "Apply CRC error check OK!"), ""},
        {"CLR_CONTI", "x", "1", reply(501, "CLR_CONTI OK!"), ""},
        {"SNMP", T + "SNMP_conf.xml", "1", reply(501, "Apply SNMP OK!"), ""},
        {"SNMP", T + "broken.xml", "1", reply(601, "Apply SNMP failed!"), ""},
        {"OUT_ASI_GLOBAL", "x", "1", reply(501, "Apply OUT_ASI_GLOBAL OK!"), ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.kind) + " " + r.arg + " PORT " + r.port);
        // Removing the log before each row makes events() show only the line, or none, that this
        // row wrote.
        fs::remove(H + "/run/events.log");
        Conn conn;
        EXPECT_EQ(conn.ask(req(std::string("APPLY -t ") + r.kind + " " + r.arg, {"PORT:" + r.port})), r.answer);
        EXPECT_EQ(conn.recv(100), "");
        EXPECT_EQ(events(), r.event.empty() ? "" : r.event + "\n");
    }
    // " 143" comes from the SET_CHANNEL row, whose PORT value 143 is the channel; the leading
    // space comes from emu_setting's slice.
    EXPECT_EQ(emu_setting("cc_channel"), " 143");
    EXPECT_EQ(get_and_clear_crc_error_chk(), 1);
    EXPECT_EQ(get_and_clear_global_ctrl_flag(), 1) << "raised by the successful GLOBAL_CTRL only";
    // The state words of a full MUX apply, of port 2 only.
    EXPECT_STREQ(get_mux_prog_conf_path(1), MUX_TEMP.c_str());
    EXPECT_EQ(get_and_clear_mux_apply_flag(1), 1);
    EXPECT_EQ(get_and_clear_mux_prog_conf_flag(1), 1);
    EXPECT_EQ(get_and_clear_mux_apply_flag(0), 0);
    // PSI: the port's packet file rewritten, its flag raised.
    EXPECT_GT(fs::file_size(get_psi_ts_path(0)), 0u);
    EXPECT_EQ(get_and_clear_psi_ts_flag(0), 1);
    // The continuity counters cleared after PSI, IP_OUT, IP_IN, SUB_IN, CLR_CONTI.
    std::string clr = emu_setting("clr_conti");
    size_t n = 0;
    // Counts every occurrence, searching again from at + 1, so that back-to-back matches are each
    // counted.
    for (size_t at = clr.find("65535,0,0,1"); at != std::string::npos; at = clr.find("65535,0,0,1", at + 1))
        n++;
    EXPECT_EQ(n, 5u) << clr;
}

// The scanner's source-list word (mux_changed_flag at index mux_port_num):
// raised by every SUB and IP input apply, and by a multiplexer apply that
// takes programs from a SUB or IP source; not by one that takes ASI
// programs only, nor by a refused one.
TEST_F(Apply, SourceListWordFollowsTheApplies)
{
    // The source-list word sits at the index equal to the port count, here index 2, one past the
    // ports' own words.
    const int sources = get_mux_port_num();
    ASSERT_EQ(sources, 2);
    std::string text = fixture("out_MUX_SCR_prog_config_1.xml");
    // The fixture's ASI program; rewriting it to sub_sfp YES from port 9 makes the sub variant
    // take a program from a SUB source.
    const std::string asi_prog =
        "<sub_sfp>NO</sub_sfp>\n\t\t\t<sub_channel>1</sub_channel>\n\t\t\t<from_port>2</from_port>";
    ASSERT_TRUE(has(text, asi_prog));
    std::string sub = text, ip = text;
    sub.replace(sub.find(asi_prog), asi_prog.size(),
                "<sub_sfp>YES</sub_sfp>\n\t\t\t<sub_channel>1</sub_channel>\n\t\t\t<from_port>9</from_port>");
    const std::string mc = "<from_port>0</from_port>";   // the multicast program, taken from no input
    ASSERT_TRUE(has(ip, "<Multicast>YES</Multicast>"));
    // The search for "<from_port>0</from_port>" starts at the Multicast YES marker, so only the
    // multicast program's line is changed to port 9.
    ip.replace(ip.find(mc, ip.find("<Multicast>YES</Multicast>")), mc.size(), "<from_port>9</from_port>");
    put(H + "/temp_conf/sub_prog.xml", sub);
    put(H + "/temp_conf/ip_prog.xml", ip);
    // Cleared before the loop, so each row's read shows only the raise of its own apply.
    get_and_clear_mux_changed_flag(sources);
    struct {
        std::string kind, arg;
        std::string answer;
        int raised;
    } rows[] = {
        {"MUX", MUX_TEMP, reply(501, "Apply MUX SCR port 1 OK!"), 0},
        {"MUX", H + "/temp_conf/sub_prog.xml", reply(501, "Apply MUX SCR port 1 OK!"), 1},
        {"MUX", H + "/temp_conf/ip_prog.xml", reply(501, "Apply MUX SCR port 1 OK!"), 1},
        {"MUX", H + "/run/sub_prog.xml", reply(606, "Cann't apply port 1 fail!"), 0},
        {"SUB_IN", "x", reply(501, "Apply SUB port:1 OK!"), 1},
        {"IP_IN", "x", reply(501, "Apply IPMUX port:1 OK!"), 1},
        {"PSI", H + "/temp_conf/psi.xml", reply(501, "Apply SCR_PSI OK!"), 0},
    };
    // Written under run/, outside the allowed directories: the same content as sub_prog.xml is
    // refused with 606 and raises nothing.
    put(H + "/run/sub_prog.xml", sub);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.kind + " " + r.arg);
        EXPECT_EQ(apply_req(r.kind, r.arg), r.answer);
        EXPECT_EQ(get_and_clear_mux_changed_flag(sources), r.raised);
    }
    // Failed SUB and IP input applies may have changed part of the list.
    fs::remove(H + "/temp_conf/in_sub_config.xml");
    put(H + "/temp_conf/in_IP_addr_config.xml", "<IP_config><address><ip>no address</ip>");
    EXPECT_EQ(apply_req("SUB_IN", "x"), reply(601, "Fail to apply SUB port:1 !"));
    EXPECT_EQ(get_and_clear_mux_changed_flag(sources), 1);
    EXPECT_EQ(apply_req("IP_IN", "x"), reply(601, "Fail to apply IPMUX port:1 !"));
    EXPECT_EQ(get_and_clear_mux_changed_flag(sources), 1);
}

// The stub's log, one line per event, such as "start telnetd other" or "TERM telnetd".
std::string stubs() { return hx_test::read_file(H + "/run/stubs.log"); }

// Checks every 10 ms for ms / 10 rounds and then once more, so a condition that turns true at the
// deadline still counts. With ms = 3000 that is 300 polls.
bool wait_for(const std::function<bool()> &f, int ms = 3000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (f())
            return true;
        usleep(10000);
    }
    return f();
}

// telnetd: started by name without a shell and without the daemon's
// descriptors, once; close stops every process of that name, as killall
// does, the one started here and one it did not start alike; every answer
// the same.
TEST_F(Apply, TelnetdStartsOnceAndCloseStopsEveryTelnetd)
{
    // One that an earlier daemon left behind.
    pid_t other = fork();
    // In the child, telnetd is started by this process with the argument "other". _exit(127) runs
    // only if exec fails, so the child never returns into the test runner.
    if (other == 0) {
        execl((H + "/bin/telnetd").c_str(), "telnetd", "other", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(wait_for([] { return has(stubs(), "start telnetd other\n"); }));
    EXPECT_EQ(apply_req("telnetd", "open"), reply(501, "telnetd open OK!"));
    ASSERT_TRUE(wait_for([] { return has(stubs(), "start telnetd \n"); }));
    EXPECT_EQ(apply_req("telnetd", "open"), reply(501, "telnetd open OK!"));
    usleep(200000);
    std::string s = stubs();
    // Two lines, "start telnetd other" and "start telnetd " from the first open; the second open
    // started nothing.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2) << s;
    // None of the daemon's sockets went with it.
    int found = 0;
    for (const auto &e : fs::directory_iterator("/proc")) {
        // The command line "/bin/sh\0H/bin/telnetd\0" matches only the stub started without
        // arguments, so "other", which has one more word, is not counted here.
        if (hx_test::read_file(e.path().string() + "/cmdline") != "/bin/sh" + std::string(1, '\0') + H + "/bin/telnetd" +
                                                                      std::string(1, '\0'))
            continue;
        found++;
        std::error_code ec;
        for (const auto &f : fs::directory_iterator(e.path() / "fd", ec))
            EXPECT_FALSE(has(fs::read_symlink(f.path(), ec).string(), "socket:")) << f.path();
    }
    EXPECT_EQ(found, 1);
    // The close reply repeats the open text.
    EXPECT_EQ(apply_req("telnetd", "close"), reply(501, "telnetd open OK!"));
    auto terms = [] {
        std::string log = stubs();
        size_t n = 0;
        // Counts each "TERM telnetd" line; the at++ moves past the match so that the search
        // advances.
        for (size_t at = 0; (at = log.find("TERM telnetd\n", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    EXPECT_TRUE(wait_for([&] { return terms() == 2; })) << stubs();
    // other is this process's own child, so waitpid can reap it only once it has ended.
    bool reaped = wait_for([&] { return waitpid(other, nullptr, WNOHANG) == other; });
    EXPECT_TRUE(reaped) << "the telnetd that the daemon did not start still runs";
    if (!reaped) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    EXPECT_EQ(apply_req("telnetd", "close"), reply(501, "telnetd open OK!"));
    usleep(200000);
    s = stubs();
    // Four lines: two starts and two TERMs. The second close found nothing left to stop.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 4) << s;
}

// The board's telnetd puts itself in the background: the process the daemon
// started exits at once, and close still stops the one that serves.
TEST_F(Apply, CloseStopsATelnetdInTheBackground)
{
    std::string stub = hx_test::read_file(hx_test::source_dir() + "/tests/stubs/sibling-stub");
    // Inserts after the first line of the stub a line that re-runs the script with "bg" in the
    // background and exits 0. The process the daemon starts therefore ends at once, while its "bg"
    // copy keeps running.
    stub.insert(stub.find('\n') + 1, "[ \"$1\" = bg ] || { \"$0\" bg & exit 0; }\n");
    fs::remove(H + "/bin/telnetd");
    put(H + "/bin/telnetd", stub, 0755);
    EXPECT_EQ(apply_req("telnetd", "open"), reply(501, "telnetd open OK!"));
    ASSERT_TRUE(wait_for([] { return has(stubs(), "start telnetd bg\n"); }));
    usleep(300000);
    EXPECT_EQ(apply_req("telnetd", "close"), reply(501, "telnetd open OK!"));
    EXPECT_TRUE(wait_for([] { return has(stubs(), "TERM telnetd\n"); })) << stubs();
}

// A live child of parent whose command line is exactly words (any, when
// empty), or 0.
pid_t daemon_child(pid_t daemon, const std::string &words, pid_t other_than = 0)
{
    // Scans the numeric /proc entries. The fields are read after the last ')' of stat, because the
    // command name inside the parentheses can hold spaces or ')'. Zombies are skipped. words is
    // compared with the raw NUL-separated cmdline.
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t p = static_cast<pid_t>(std::stol(name));
        std::string stat = hx_test::read_file(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (p == other_than || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == daemon && state != "Z" &&
            (words.empty() || hx_test::read_file(e.path().string() + "/cmdline") == words))
            return p;
    }
    return 0;
}

// The pid of a process in its innermost PID namespace (NSpid's last).
pid_t inner_pid(pid_t pid)
{
    // NSpid lists the pid in each PID namespace from the outermost to the innermost, so the last
    // number read is the innermost one. It returns 0 when the line is absent.
    std::istringstream in(hx_test::read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    pid_t last = 0;
    while (std::getline(in, line))
        if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream f(line.substr(6));
            for (pid_t p; f >> p;)
                last = p;
        }
    return last;
}

// A telnetd started by APPLY and reaped by the loop leaves its pid free;
// once a child of the daemon has it again, closing telnetd must not touch
// it. The daemon runs in a PID namespace of its own, where the test has it
// start a child with that very pid (SPAWN_AS).
class TelnetdPid : public Apply {
protected:
    void prepare() override
    {
        Apply::prepare();
        // telnetd becomes "exec sleep 1001", so its command line is distinct from the reuser's
        // "sleep 1003".
        put(H + "/bin/telnetd", "#!/bin/sh\nexec sleep 1001\n", 0755);
    }
    // unshare makes a user namespace mapped to root and a new PID namespace, and forks. The daemon
    // is therefore unshare's child, pid_ is unshare, and --kill-child ties the daemon's life to
    // it.
    std::vector<std::string> launcher() override { return {"/usr/bin/unshare", "-U", "-r", "-p", "-f", "--kill-child"}; }
    // stop() signals only pid_, which is unshare, so the daemon inside is sent SIGTERM first.
    void TearDown() override
    {
        // The daemon itself ends first; the launcher follows it.
        if (pid_t d = daemon())
            kill(d, SIGTERM);
        stop();
    }
    pid_t daemon() { return daemon_child(pid_, ""); }
};

TEST_F(TelnetdPid, AReapedTelnetdsPidIsNotSignalled)
{
    // The explicit length 11 (6 bytes of "sleep\0" plus 5 of "1001\0") keeps the embedded NULs
    // that cmdline holds.
    const std::string telnetd_words = std::string("sleep\0" "1001\0", 11);
    const std::string reuser_words = std::string("sleep\0" "1003\0", 11);
    pid_t d = 0, telnetd = 0, reuser = 0;
    ASSERT_TRUE(wait_for([&] { return (d = daemon()) != 0; }));
    EXPECT_EQ(apply_req("telnetd", "open"), reply(501, "telnetd open OK!"));
    ASSERT_TRUE(wait_for([&] { return (telnetd = daemon_child(d, telnetd_words)) != 0; }));
    pid_t inner = inner_pid(telnetd);
    // Must be above 1, because pid 1 of the namespace is the daemon itself.
    ASSERT_GT(inner, 1);
    kill(telnetd, SIGKILL);
    // The test never waits for this process, so the entry can vanish only when the daemon reaps
    // it.
    ASSERT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(telnetd)); })) << "not reaped by the loop";

    Conn c;
    // The test daemon starts a child, sleep 1003, whose pid inside the namespace is the freed
    // telnetd pid.
    ASSERT_EQ(c.ask(req("SPAWN_AS " + std::to_string(inner))), reply(501, "spawned " + std::to_string(inner)));
    ASSERT_TRUE(wait_for([&] { return (reuser = daemon_child(d, reuser_words)) != 0; }));
    ASSERT_EQ(inner_pid(reuser), inner);

    EXPECT_EQ(apply_req("telnetd", "close"), reply(501, "telnetd open OK!"));
    usleep(300000);
    EXPECT_EQ(daemon_child(d, reuser_words), reuser) << "telnetd's close signalled the process that has its pid now";
    kill(reuser, SIGKILL);
}

// Paths that an apply reads: only regular files beneath the working and
// saved copies, and only as long as the state block's field.
TEST_F(Apply, PathsOutsideTheConfigurationsAreRefused)
{
    // A symbolic link to a valid document; it must be refused even though the file it points to is
    // allowed.
    fs::create_symlink(MUX_TEMP, H + "/temp_conf/link.xml");
    put(H + "/run/out_MUX_SCR_prog_config_1.xml", fixture("out_MUX_SCR_prog_config_1.xml"));
    // "/home/httpd/temp_conf/" is 22 characters, so 73 'a's plus ".xml" make 99, one more than the
    // field allows.
    std::string long_path = H + "/temp_conf/" + std::string(99 - (H + "/temp_conf/").size() - 4, 'a') + ".xml";
    ASSERT_EQ(long_path.size(), 99u);
    fs::copy_file(MUX_TEMP, long_path);
    get_and_clear_psi_ts_flag(0);
    std::string log_before = request_log();
    // Each kind of path once: another directory, a link, a ".." escape, an absolute path
    // elsewhere, a relative path, and one too long.
    for (const std::string &p : {H + "/run/out_MUX_SCR_prog_config_1.xml", H + "/temp_conf/link.xml",
                                 H + "/temp_conf/../run/out_MUX_SCR_prog_config_1.xml", std::string("/etc/passwd"),
                                 std::string("temp_conf/out_MUX_SCR_prog_config_1.xml"), long_path}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(apply_req("MUX", p), reply(606, "Cann't apply port 1 fail!"));
        EXPECT_EQ(apply_req("PSI", p), reply(606, "Apply PSI Fail!"));
        EXPECT_EQ(apply_req("SNMP", p), reply(601, "Apply SNMP failed!"));
    }
    EXPECT_EQ(request_log(), log_before);
    EXPECT_FALSE(fs::exists(H + "/temp_conf/vekta_1.xml"));
    EXPECT_EQ(get_and_clear_psi_ts_flag(0), 0);
    // 98 characters pass, from the saved copy too.
    std::string fits = long_path.substr(0, 94) + ".xml";
    fs::copy_file(MUX_TEMP, fits);
    EXPECT_EQ(apply_req("MUX", fits), reply(501, "Apply MUX SCR port 1 OK!"));
    EXPECT_STREQ(get_mux_prog_conf_path(0), fits.c_str());
    // A document under saved_conf is accepted as well, here for port 2.
    put(H + "/saved_conf/out_MUX_SCR_prog_config_2.xml", fixture("out_MUX_SCR_prog_config_1.xml"));
    EXPECT_EQ(apply_req("MUX", H + "/saved_conf/out_MUX_SCR_prog_config_2.xml", "2"), reply(501, "Apply MUX SCR port 2 OK!"));
}

// The multiplexer part applies but the scrambler part does not: 601, and
// the port's state words stay.
TEST_F(Apply, MuxWhoseScramblerPartFailsAnswers601)
{
    std::string text = fixture("out_MUX_SCR_prog_config_1.xml");
    // Erases from the first "<Channel>" to the end of the last "</Channel>", which removes every
    // channel block. The multiplexer part still applies while the scrambler part fails.
    size_t a = text.find("<Channel>"), b = text.rfind("</Channel>");
    ASSERT_NE(a, std::string::npos);
    text.erase(a, b + strlen("</Channel>") - a);
    put(H + "/temp_conf/no_channel.xml", text);
    EXPECT_EQ(apply_req("MUX", H + "/temp_conf/no_channel.xml"), reply(601, "Apply MUX SCR port 1 Fail!"));
    EXPECT_EQ(events(), "24 User apply MUX port 1 -1\n");
    EXPECT_EQ(get_and_clear_mux_apply_flag(0), 0);
    EXPECT_STREQ(get_mux_prog_conf_path(0), "/home/httpd/saved_conf/out_MUX_SCR_prog_config_1.xml");
}

// Failed applies of the kinds whose results the table tests.
TEST_F(Apply, FailedAppliesAnswer601)
{
    const std::string T = H + "/temp_conf/";
    // Each file is removed or cut short, so that the apply reading it fails.
    fs::remove(T + "out_IP_addr_config.xml");
    fs::remove(H + "/saved_conf/out_IP_addr_config.xml");
    put(T + "in_IP_addr_config.xml", "<IP_config><address><ip>no address</ip>");
    fs::remove(T + "in_sub_config.xml");
    put(T + "global_asi_output_config.xml", "<data><asi>");
    put(T + "global_ctrl_config.xml", "<global_ctrl><IGMP");
    put(T + "out_ASI_global_ctrl_config.xml", "<broken");
    EXPECT_EQ(apply_req("IP_OUT", "x"), reply(601, "Fail to apply ts to ip !"));
    EXPECT_EQ(apply_req("IP_IN", "x"), reply(601, "Fail to apply IPMUX port:1 !"));
    EXPECT_EQ(apply_req("SUB_IN", "x", "2"), reply(601, "Fail to apply SUB port:2 !"));
    EXPECT_EQ(apply_req("OUTPUT", T + "global_asi_output_config.xml"), reply(601, "Apply OUTPUT failed!"));
    EXPECT_EQ(apply_req("GLOBAL_CTRL", T + "global_ctrl_config.xml"), reply(601, "Apply global ctrl failed!"));
    EXPECT_EQ(apply_req("OUT_ASI_GLOBAL", "x"), reply(601, "Apply OUT_ASI_GLOBAL failed!"));
    EXPECT_EQ(get_and_clear_global_ctrl_flag(), 0);
    // IP_OUT, IP_IN and SUB_IN log their event even when they fail; OUTPUT, GLOBAL_CTRL and
    // OUT_ASI_GLOBAL log none.
    EXPECT_EQ(events(), "18 User apply TS/IP -1\n22 User apply IP/TS -1\n22 User apply IP/TS -1\n");
}

// ---- SCAN

// The scanner's side of the block: answers scan requests with a document
// and a result, as told.
class FakeScanner {
public:
    // The polling thread starts once every member is built. The destructor raises stop_ and joins,
    // so the thread has ended before seen_ and the mutex go.
    FakeScanner()
    {
        th_ = std::thread([this] { loop(); });
    }
    ~FakeScanner()
    {
        stop_ = true;
        th_.join();
    }
    // Requests seen: input and path.
    std::vector<std::pair<int, std::string>> seen()
    {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    // The answer to every later request (0: none).
    std::atomic<int> result{1};

private:
    void loop()
    {
        while (!stop_) {
            // Every input is checked every 5 ms; get_and_clear consumes the command, so each
            // request is recorded once.
            for (int i = 0; i < SHM_INPUTS; i++) {
                if (get_and_clear_halyx2scan_cmd(i) != HALYX2SCAN_CMD_SCAN)
                    continue;
                std::string path = get_scan_xml_path(i);
                {
                    std::lock_guard<std::mutex> g(m_);
                    seen_.push_back({i, path});
                }
                // Read once, so a change made by the test mid-request applies to the whole of it.
                int r = result;
                if (r == 1)
                    hx_test::write_file(path, "<TS_INFO><PSI_SI input=\"" + std::to_string(i) + "\"/></TS_INFO>\n");
                if (r)
                    set_scan_result(i, r);
            }
            usleep(5000);
        }
    }
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::pair<int, std::string>> seen_;
};

using Scan = Daemon;

TEST_F(Scan, RequestsReachTheScannerAndTheReplyNamesThePort)
{
    // Eight ASI inputs. PORT 9 is the IP input, which is index 8.
    ASSERT_EQ(get_asi_in_num(), 8);
    FakeScanner scanner;
    const std::string path = H + "/temp_conf/in_ASI_PSI_3.xml";
    Conn c;
    // The reply has two spaces before "OK!". PORT 3 is input index 2, as shown by the scanner's
    // record and the " 0,0,2" scan source.
    EXPECT_EQ(c.ask(req("SCAN " + path, {"PORT:3"})), reply(501, "Scan port 3  OK!"));
    EXPECT_EQ(hx_test::read_file(path), "<TS_INFO><PSI_SI input=\"2\"/></TS_INFO>\n");
    ASSERT_EQ(scanner.seen().size(), 1u);
    EXPECT_EQ(scanner.seen()[0], std::make_pair(2, path));
    EXPECT_EQ(emu_setting("scan_source"), " 0,0,2");
    EXPECT_STREQ(get_and_clear_scan_ip_addr(), "255.255.255.255");

    // A failed scan of the IP input (the one after the ASI inputs): 606,
    // then the scan source back to the first input.
    scanner.result = 2;
    EXPECT_EQ(c.ask(req("SCAN " + H + "/temp_conf/in_IP_PSI.xml", {"PORT:9"})), reply(606, "Fail to Scan port 9!"));
    // The scan-source history: input 2, then 8 for the IP scan, then 0 once the failed scan ends.
    EXPECT_EQ(emu_setting("scan_source"), " 0,0,2 0,0,8 0,0,0");
    EXPECT_EQ(scanner.seen().back().first, 8);
}

TEST_F(Scan, RefusalsTouchNoInputWord)
{
    FakeScanner scanner;
    const std::string T = H + "/temp_conf/";
    // T is 22 characters, so 93 'b's and ".xml" make 119, one past the limit.
    std::string long_name = T + std::string(119 - T.size() - 4, 'b') + ".xml";
    fs::create_symlink("/etc/passwd", T + "link.xml");
    struct {
        const char *name;
        std::string request, answer;
    } cases[] = {
        {"no path", req("SCAN", {"PORT:1"}), reply(603, "parameter error!lack of parameter")},
        {"no PORT", req("SCAN " + T + "a.xml"), reply(603, "parameter error!lack of attribution:PORT.\n")},
        {"PORT 0", req("SCAN " + T + "a.xml", {"PORT:0"}), reply(607, "PORT number should not be 0!")},
        {"PORT -1", req("SCAN " + T + "a.xml", {"PORT:-1"}), reply(607, "PORT number should be from 1 to 9!")},
        {"PORT text", req("SCAN " + T + "a.xml", {"PORT:x"}), reply(607, "PORT number should be from 1 to 9!")},
        {"PORT past the IP input", req("SCAN " + T + "a.xml", {"PORT:10"}), reply(607, "PORT number should be from 1 to 9!")},
        {"PORT past the block", req("SCAN " + T + "a.xml", {"PORT:18"}), reply(607, "PORT number should be from 1 to 9!")},
        {"saved_conf", req("SCAN " + H + "/saved_conf/a.xml", {"PORT:1"}), reply(606, "Fail to Scan port 1!")},
        {"run", req("SCAN " + H + "/run/shm_id", {"PORT:1"}), reply(606, "Fail to Scan port 1!")},
        {"dot-dot", req("SCAN " + T + "../run/a.xml", {"PORT:1"}), reply(606, "Fail to Scan port 1!")},
        {"symbolic link", req("SCAN " + T + "link.xml", {"PORT:1"}), reply(606, "Fail to Scan port 1!")},
        {"119 characters", req("SCAN " + long_name, {"PORT:1"}), reply(606, "Fail to Scan port 1!")},
        {"no such directory", req("SCAN " + T + "sub/a.xml", {"PORT:1"}), reply(606, "Fail to Scan port 1!")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn;
        EXPECT_EQ(conn.ask(c.request), c.answer);
        EXPECT_EQ(conn.recv(100), "");
    }
    usleep(100000);
    EXPECT_TRUE(scanner.seen().empty());
    // "" means the scan-source word was never written.
    EXPECT_EQ(emu_setting("scan_source"), "");
    // Paths of inputs 0 to 8 (eight ASI inputs and the IP input) still start with T + "in_"; the
    // entries past them do not, so no refusal changed any.
    for (int i = 0; i < SHM_INPUTS; i++)
        EXPECT_EQ(std::string(get_scan_xml_path(i)).find(T + "in_"), i <= 8 ? 0u : std::string::npos) << i;
    // 118 characters pass.
    std::string fits = long_name.substr(0, 114) + ".xml";
    Conn c;
    EXPECT_EQ(c.ask(req("SCAN " + fits, {"PORT:1"})), reply(501, "Scan port 1  OK!"));
    EXPECT_STREQ(get_scan_xml_path(0), fits.c_str());
}

// A second request abandons the first; a reply goes to the connection that
// asked, and to nobody once it has gone.
TEST_F(Scan, OneScanAtATimeAndOnlyToItsAsker)
{
    FakeScanner scanner;
    // With 0 the scanner posts no result, so the test decides when each scan ends.
    scanner.result = 0;
    const std::string T = H + "/temp_conf/";
    {
        Conn c;
        // Both requests go out on one connection before either is answered.
        c.send(req("SCAN " + T + "one.xml", {"PORT:1"}));
        c.send(req("SCAN " + T + "two.xml", {"PORT:2"}));
        for (int i = 0; i < 100 && scanner.seen().size() < 2; i++)
            usleep(10000);
        ASSERT_EQ(scanner.seen().size(), 2u);
        // Both results are posted; only the second request gets a reply, and the first is dropped
        // without one.
        set_scan_result(0, 1);
        set_scan_result(1, 1);
        EXPECT_EQ(c.recv(), reply(501, "Scan port 2  OK!"));
        EXPECT_EQ(c.recv(500), "") << "the abandoned scan was answered";
    }
    // The asker leaves; the next client of the port is not its heir.
    Conn gone;
    gone.send(req("SCAN " + T + "three.xml", {"PORT:3"}));
    for (int i = 0; i < 100 && scanner.seen().size() < 3; i++)
        usleep(10000);
    ASSERT_EQ(scanner.seen().size(), 3u);
    // The asker is closed before its result is posted, and the new connection's own request is
    // answered normally first.
    gone.close();
    Conn heir;
    usleep(100000);
    EXPECT_EQ(heir.ask(req("APPLY -t CLR_CONTI x", {"PORT:1"})), reply(501, "CLR_CONTI OK!"));
    // The late result must produce nothing on the heir.
    set_scan_result(2, 1);
    EXPECT_EQ(heir.recv(800), "");
    // The scan is over all the same: a CRC error shows again.
    set_crc_error_found();
    Conn st(1235);
    EXPECT_TRUE(has(st.ask(req("CHK_STATUS")), "<CRC_ERROR_CHK msg = \"Found CRC error.\"/>"));
}

// ---- CHK_STATUS

std::string hex_words(const std::vector<uint32_t> &words)
{
    // Writes each word as its 4 bytes, lowest first, in lowercase hex: 0x11223344 becomes
    // "44332211".
    std::string s;
    char b[9];
    for (uint32_t w : words)
        for (int k = 0; k < 4; k++) {
            snprintf(b, sizeof b, "%02x", (w >> (8 * k)) & 0xff);
            s += b;
        }
    return s;
}

class Status : public Daemon {
protected:
    // Checks the head's fixed prefix and that the CONTENT-LENGTH number equals the body size. The
    // number is the text between the prefix and the closing "#\n#\n". It returns the body, or ""
    // when no terminator came.
    std::string document(Conn &c, const std::string &line = "CHK_STATUS")
    {
        std::string r = c.ask(req(line), 5000);
        const std::string head = "MUX#\n501 file status.xml is ready now.#\nCONTENT-LENGTH:";
        EXPECT_EQ(r.compare(0, head.size(), head), 0) << r.substr(0, 200);
        size_t end = r.find("#\n#\n");
        if (end == std::string::npos)
            return "";
        std::string body = r.substr(end + 4);
        EXPECT_EQ(std::to_string(body.size()), r.substr(head.size(), end - head.size()));
        return body;
    }
    // xmllint's complaint about the document ("" when well-formed).
    std::string lint(const std::string &doc)
    {
        std::string f = tmp_.file("status.xml");
        hx_test::write_file(f, doc);
        return hx_test::xmllint_errors(f);
    }
    // Replaces an FPGA-written table of the emulator.
    void set_table(int id, const std::vector<uint32_t> &words)
    {
        // Writes the hex image to a temporary file and loads it into table id at offset 0.
        std::string f = tmp_.file("table_" + std::to_string(id) + ".hex");
        hx_test::write_file(f, hex_words(words));
        emu({"set-table", std::to_string(id), "0", f});
    }
    void SetUp() override
    {
        Daemon::SetUp();
        // Drains every queued error, warning and info message, so each test starts with none; the
        // loop ends when all three return null.
        while (get_error_msg() || get_warn_msg() || get_info_msg()) {
        }
    }
};

void set_word(const std::string &name, long long v) { emu({"set-word", name, std::to_string(v)}); }


TEST_F(Status, DocumentCarriesTheEmulatorsWords)
{
    // Bitrate entries (real, valid): SFP in 0-2, SFP out 3-5, DDR 6-8, ports 9-10.
    for (int e = 0; e < 11; e++) {
        // Even entries are real, odd are valid. Each section scales them: SFP by 3/2, DDR by 7/4,
        // ports by 1504/1000. Entry 0 gives real 1500 and valid 150.
        set_word("bitrate[" + std::to_string(2 * e) + "]", 1000 * (e + 1));
        set_word("bitrate[" + std::to_string(2 * e + 1) + "]", 100 * (e + 1));
    }
    // These calls produce the port 1 channel 1 ECMG RUN line and the port 2 channel 3 line with
    // EMM_bitrate 4200 in want; channel indexes in the document start from 1.
    set_EMMG_state(1, 2, 1);
    set_EMM_bitrate(1, 2, 4200);
    set_ECMG_state(0, 0, 1);
    set_ECMG_state(0, 1, 2);
    Conn c(1235);
    std::string doc = document(c);
    std::string want = "<status>\n<SFP_IN>\n";
    auto line = [&](int port, long long valid, long long real) {
        want += "<bitrate port=\"" + std::to_string(port) + "\" valid=\"" + std::to_string(valid) + "\" real=\"" +
                std::to_string(real) + "\"/>\n";
    };
    for (int i = 0; i < 3; i++)
        line(i + 1, 100 * (i + 1) * 3 / 2, 1000 * (i + 1) * 3 / 2);
    want += "</SFP_IN>\n<SFP_OUT>\n";
    for (int i = 0; i < 3; i++)
        line(i + 1, 100 * (i + 4) * 3 / 2, 1000 * (i + 4) * 3 / 2);
    want += "</SFP_OUT>\n<DDR_OUT>\n";
    for (int i = 0; i < 3; i++)
        line(i + 1, 100 * (i + 7) * 7 / 4, 1000 * (i + 7) * 7 / 4);
    want += "</DDR_OUT>\n<SUB_IN>\n</SUB_IN>\n<ASI_OUT>\n";
    for (int p = 0; p < 2; p++)
        line(p + 1, 100 * (p + 10) * 1504 / 1000, 1000 * (p + 10) * 1504 / 1000);
    want += "</ASI_OUT>\n<SCR>\n<port index=\"1\">\n"
            "<channel index=\"1\" EMM_bitrate=\"0\" EMMG=\"STOP\" ECMG=\"RUN\"/>\n</port>\n<port index=\"2\">\n"
            "<channel index=\"3\" EMM_bitrate=\"4200\" EMMG=\"RUN\" ECMG=\"STOP\"/>\n</port>\n</SCR>\n"
            "<pcr_collect>\n</pcr_collect>\n</status>\n";
    EXPECT_EQ(doc, want);
    EXPECT_EQ(lint(doc), "");

    // A message shows in exactly one document.
    put_warn_msg("disk %d%% full", 90);
    put_info_msg("hello");
    std::string next = document(c);
    EXPECT_TRUE(has(next, "</pcr_collect>\n<warn_msg msg = \"disk 90% full\"/><info_msg msg = \"hello\"/></status>\n"))
        << next;
    // The third document equals the first, so both messages were consumed by the second.
    EXPECT_EQ(document(c), want);
    // An unknown command on the status port, for comparison with the benchmark.
    EXPECT_EQ(c.ask(req("NOPE")), reply(602, "UNKNOWN COMMAND NOPE !"));
}

TEST_F(Status, OverflowIsReportedOnceAndHeldOff)
{
    set_word("status[1]", 1 | (1 << 12) | (1 << 2));
    Conn c(1235);
    const std::string overflow = "<error_msg msg = \"Error,MUX BEFORE&#9;SDRAM overflow!Please decrease the program "
                                 "number of ASI-Output!\"/>";
    std::vector<bool> shown;
    for (int i = 0; i < 4; i++) {
        std::string d = document(c);
        EXPECT_EQ(lint(d), "") << i;
        shown.push_back(has(d, overflow));
    }
    // Shown on the first read, held off for the next two, shown again on the fourth while the word
    // stays set.
    EXPECT_EQ(shown, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(events(), "6 Output SDRAM overflow -1\n");
    // Clearing the word logs the resume event after the reads that follow.
    set_word("status[1]", 0);
    for (int i = 0; i < 4; i++)
        document(c);
    EXPECT_EQ(events(), "6 Output SDRAM overflow -1\n7 Output SDRAM overflow resume -1\n");
    // Bit 0 alone: the multiplexer's own message, numbered from 1.
    set_word("status[1]", 1 | (4 << 12));
    EXPECT_TRUE(has(document(c), "<error_msg msg = \"Error,MUX-5 SDRAM overflow!Please decrease the program number of "
                                 "MUX-5!\"/>"));
}

// Hostile message texts and a request's channel text stay attribute
// content; a document at full size stays whole and well-formed.
TEST_F(Status, HostileTextsAndFullSizeStayWellFormed)
{
    // 512 PID-monitor entries of ASI input 1 (type 0), all with a rate and
    // continuity errors; a PCR ring of 255 consecutive entries.
    std::vector<uint32_t> monitor, rates, ring;
    // PIDs 0x100 to 0x2ff. Each rate is 1000 + i with 7 from bit 20 and bit 31 set on odd i. Entry
    // 0 therefore shows valid 1504 (1000 × 1504 / 1000), conti_error_num 7 and scr 0.
    for (uint32_t i = 0; i < 512; i++) {
        monitor.push_back(0x100 + i);
        rates.push_back((1000 + i) | (7u << 20) | (i & 1) << 31);
    }
    for (uint32_t i = 0; i < 256; i++) {
        // The count field is i for the first 255 entries and 0x1ff for the last.
        uint32_t cnt = i < 255 ? i : 0x1ff;
        ring.insert(ring.end(), {0x100u | 0 << 13, cnt << 3 | 0xffe00000u, 0xffffffffu, 0x80000000u | (i + 1)});
    }
    set_table(20, monitor);
    set_table(21, rates);
    set_table(23, ring);
    // Markup characters, control bytes, invalid UTF-8, an encoded surrogate and a closing status
    // tag.
    const std::string hostile = "<x a=\"1\"> & ' ]]> \x01\x7f \xff\xfe caf\xc3\xa9 \xed\xa0\x80 </status>";
    Conn c(1235);
    // The channel text carries a quote and markup; it must come back escaped inside the attribute.
    std::string select = "CHK_STATUS COLLECT_PCR ASI_IN 1\"<&> 0x100";
    // The first request only makes the selection, so it has no PID_bitrate section to check.
    document(c, select); // selects: no PID_bitrate yet
    for (int round = 0; round < 2; round++) {
        put_error_msg("%s", (hostile + std::string(300, '&')).c_str());
        put_warn_msg("%s", hostile.c_str());
        put_info_msg("%s", std::string(254, '"').c_str());
        std::string d = document(c, select);
        SCOPED_TRACE(round);
        EXPECT_EQ(lint(d), "");
        // The document must never exceed 53207 bytes, even with every section and message filled.
        EXPECT_LE(d.size(), 53207u);
        if (round == 0) {
            EXPECT_GT(d.size(), 50000u) << "the sections were not filled";
        }
        EXPECT_TRUE(has(d, "<PID_bitrate type=\"ASI_IN\" channel=\"1&quot;&lt;&amp;&gt;\">\n")) << d.substr(0, 2000);
        EXPECT_TRUE(has(d, "<bitrate PID=\"0x0100\"  valid=\"1504\" conti_error_num=\"7\"  scr=\"0\"/>\n"));
        EXPECT_TRUE(has(d, "<warn_msg msg = \"&lt;x a=&quot;1&quot;&gt; &amp; &apos; ]]&gt; ?\x7f ?? caf\xc3\xa9 ??? "
                           "&lt;/status&gt;\"/>"));
        EXPECT_TRUE(has(d, "<info_msg msg = \"" + [] {
                        std::string q;
                        for (int i = 0; i < 254; i++)
                            q += "&quot;";
                        return q;
                    }() + "\"/>"));
        EXPECT_EQ(d.substr(d.size() - 10), "</status>\n") << d.substr(d.size() - 3000);
        // The messages were taken by this document.
        EXPECT_EQ(get_error_msg(), nullptr);
        if (round == 0) {
            // The first ring read after the selection: entries 0-254.
            EXPECT_TRUE(has(d, "<pcr  cnt= \"0\"><ext base = \"4294967295\" ext = \"0\" b33=\"1\"/>\t\t\t\t\t<loc  base = "
                               "\"3\" ext = \"511\" b33=\"1\"/><id id=\"0\" type=\"0\" pid=\"256\"/></pcr>\n"))
                << d.substr(d.find("<pcr_collect>"), 600);
        }
    }
}

// A selection takes effect in the FPGA once and shows from the next request on.
TEST_F(Status, SelectionShowsFromTheSecondRequest)
{
    std::vector<uint32_t> monitor(512, 0), rates(512, 0);
    // Per the test's labels, the first entry is ASI output 3 with rate 2000, which scales to valid
    // 3008, with conti 3 and scr 1. The second is ASI input 3, which is outside the selection.
    monitor[0] = 0x0011 | 2u << 13 | 5u << 22; // ASI output 3
    rates[0] = 2000 | (3u << 20) | 1u << 31;
    monitor[1] = 0x0012 | 2u << 13 | 0u << 22; // ASI input 3: not selected
    rates[1] = 10;
    set_table(20, monitor);
    set_table(21, rates);
    Conn c(1235);
    auto t0 = std::chrono::steady_clock::now();
    // The first selecting request takes at least 900 ms and does not show the section yet.
    std::string first = document(c, "CHK_STATUS COLLECT_PCR ASI_OUT 3 0x11");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(has(first, "PID_bitrate"));
    EXPECT_GE(ms, 900);
    // 17 is PID 0x11.
    EXPECT_EQ(emu_setting("pcr_collect"), " 2,17,5,1");
    EXPECT_EQ(emu_setting("clr_conti"), " 1,5,2,1");
    EXPECT_EQ(emu_setting("cc_channel"), " 143");
    std::string second = document(c, "CHK_STATUS COLLECT_PCR ASI_OUT 3 0x11");
    EXPECT_TRUE(has(second, "</SCR>\n<PID_bitrate type=\"ASI_OUT\" channel=\"3\">\n<bitrate PID=\"0x0011\"  "
                            "valid=\"3008\" conti_error_num=\"3\"  scr=\"1\"/>\n</PID_bitrate>\n<pcr_collect>\n"))
        << second;
    EXPECT_EQ(lint(second), "");
    // A request without arguments keeps the selection and omits the element.
    EXPECT_FALSE(has(document(c), "PID_bitrate"));
    // Neither the second nor the argumentless request wrote clr_conti again: the history still
    // holds one entry.
    EXPECT_EQ(emu_setting("clr_conti"), " 1,5,2,1");
}

// SUB input rates: per channel of the index, valid from PID 0, null from
// PID 0x1FFF, under the SUB address the channel has.
TEST_F(Status, SubInputRatesByTheirAddress)
{
    put(H + "/temp_conf/in_sub_config.xml", hx_test::read_file(hx_test::source_dir() + "/config/tests/fixtures/in_sub_config.xml"));
    Conn cmd;
    ASSERT_EQ(cmd.ask(req("APPLY -t SUB_IN x", {"PORT:1"})), reply(501, "Apply SUB port:1 OK!"));
    // The index as the daemon wrote it (table 12): code and index of each entry.
    std::vector<std::pair<int, int>> entries;
    std::string image;
    // Joins the hex dump's lines and decodes up to 511 words, 2 hex characters per byte, lowest
    // byte first. Entries with bit 30 set give a code from the low 16 bits and an index from bits
    // 16 to 24.
    std::istringstream in(emu({"table", "12", "0"}));
    for (std::string l; std::getline(in, l);)
        image += l;
    for (size_t i = 0; i + 8 <= image.size() && i / 8 < 511; i += 8) {
        uint32_t w = 0;
        for (int k = 0; k < 4; k++)
            w |= static_cast<uint32_t>(std::stoul(image.substr(i + 2 * k, 2), nullptr, 16)) << (8 * k);
        if (w & (1u << 30))
            entries.push_back({static_cast<int>(w & 0xffff), static_cast<int>((w >> 16) & 0x1ff)});
    }
    ASSERT_GE(entries.size(), 2u) << image.substr(0, 64);
    std::vector<uint32_t> monitor(512, 0), rates(512, 0);
    // Builds the monitor word of a SUB rate for an index and a PID.
    auto sub = [](int index, int pid) { return static_cast<uint32_t>(pid) | index << 13 | 3u << 22 | 1u << 25; };
    monitor[0] = sub(entries[1].second, 0);
    rates[0] = 1000;
    monitor[1] = sub(entries[1].second, 0x1fff);
    rates[1] = 500 | 5u << 20;
    monitor[2] = sub(entries[0].second, 0x1fff);
    rates[2] = 2000;
    // Neither this entry nor the next may show: index 300 has no code, and the next word is not a
    // SUB rate.
    monitor[3] = sub(300, 0); // no code at this index
    rates[3] = 77;
    monitor[4] = 0x0100 | 3u << 22; // not a SUB rate
    rates[4] = 9999;
    set_table(20, monitor);
    set_table(21, rates);
    Conn st(1235);
    std::string d = document(st);
    auto line = [](int port, int valid, int real) {
        return "<bitrate port=\"" + std::to_string(port) + "\" valid=\"" + std::to_string(valid) + "\" real=\"" +
               std::to_string(real) + "\"/>\n";
    };
    // Port numbers are code + 1. The entry-0 index has only a null rate: valid 0 and real 2000 ×
    // 1504 / 1000 = 3008. Entry 1 has valid 1504 and real 1504 + 752. Sorting by index matches the
    // document's order.
    std::vector<std::pair<int, std::string>> want = {
        {entries[0].second, line(entries[0].first + 1, 0, 3008)},
        {entries[1].second, line(entries[1].first + 1, 1504, 1504 + 752)}};
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(has(d, "<SUB_IN>\n" + want[0].second + want[1].second + "</SUB_IN>\n")) << d;
    EXPECT_EQ(lint(d), "");
}

// A CRC error found while a scan runs shows once the scan has ended.
TEST_F(Status, CrcErrorWaitsForTheScan)
{
    FakeScanner scanner;
    scanner.result = 0;
    Conn cmd, st(1235);
    // Sent without waiting: the reply comes only after the test posts the result.
    cmd.send(req("SCAN " + H + "/temp_conf/in_ASI_PSI_1.xml", {"PORT:1"}));
    for (int i = 0; i < 100 && scanner.seen().empty(); i++)
        usleep(10000);
    set_crc_error_found();
    const std::string crc = "<CRC_ERROR_CHK msg = \"Found CRC error.\"/>";
    // The CRC error is held back while the scan runs.
    EXPECT_FALSE(has(document(st), crc));
    set_scan_result(0, 1);
    EXPECT_EQ(cmd.recv(), reply(501, "Scan port 1  OK!"));
    EXPECT_TRUE(has(document(st), crc));
    // The CRC error shows in the one document after the scan ends, and not in the next.
    EXPECT_FALSE(has(document(st), crc));
}

} // namespace
