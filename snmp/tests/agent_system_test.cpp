// The agent on the daemon's event loop (snmp_test_daemon) against the
// standard tools, inside the sandbox: snmpget and snmpgetnext as the
// manager, snmptrapd as the trap receiver, tshark on a capture of both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "snmp_proc.h"
#include "tests/support/hx_test.h"

using snmp_test::Proc;

namespace {

// The configured community; the refused-community cases below change only its last character, so a
// match on length or prefix alone would not pass.
const std::string community = "h3adend!";
const std::string device_oid = "1.3.6.1.4.1.40001.1.2";
const std::string uptime_oid = "1.3.6.1.2.1.1.3.0";
const std::string conf_path = "/home/httpd/saved_conf/SNMP_conf.xml";

// One PrintableString slot entry; the severity word becomes the trap's severity binding, as the
// expected traps show: info gives 1, warn gives 2, critical gives 4.
std::string info(int slot, int id, const char *severity)
{
    return "<info trap=\"YES\" event_index=\"" + std::to_string(slot) + "\" id=\"" + std::to_string(id) +
           "\" severity=\"" + severity + "\">text</info>\n";
}

// Must run before the Daemon starts. Slot 3 is left out, so it stays disabled. The INTEGER event
// enables slot 8 above 5000 but not slot 9.
void write_setup(const std::string &sysname)
{
    hx_test::write_file("/home/httpd/sysname.xml",
                        "<?xml version=\"1.0\"?>\n<data><leftTopLable>" + sysname + "</leftTopLable></data>\n");
    // The ids given here (40, 120, 140, 160) never reach the traps of slots 4, 12, 14 and 16.
    // Those carry the codes their reporters compute, such as 202 and 505.
    std::string events = "<event trap=\"YES\"><type>PrintableString</type>\n" + info(2, 11, "info") +
                         info(24, 77, "warn") + info(4, 40, "info") + info(12, 120, "info") + info(14, 140, "info") +
                         info(16, 160, "critical") +
                         "</event>\n<event trap=\"YES\"><type>INTEGER</type><value>5000</value>\n"
                         "<true_info trap=\"YES\" event_index=\"8\" id=\"80\" severity=\"critical\">high</true_info>\n"
                         "<false_info trap=\"NO\" event_index=\"9\" id=\"90\" severity=\"info\">back</false_info>\n"
                         "</event>\n";
    hx_test::write_file(conf_path, "<?xml version=\"1.0\"?>\n<snmp_conf>\n<root_oid>1.3.6.1.4.1.40001</root_oid>\n"
                                   "<remote_IP>127.0.0.1</remote_IP>\n<device_oid>" +
                                       device_oid +
                                       "</device_oid>\n<enterprise_oid>1.3.6.1.4.1.40001.9</enterprise_oid>\n"
                                       "<community>" +
                                       community + "</community>\n" + events + "</snmp_conf>\n");
}

// Runs the test daemon with the config path and drives it one command line at a time over its
// pipes.
class Daemon {
public:
    Daemon() : proc_({hx_test::build_dir() + "/tests/snmp_test_daemon", conf_path}, true)
    {
        std::string line;
        // The daemon's first line must be exactly "ready". Otherwise every test asserts out before
        // it sends a request.
        ready_ = proc_.read_line(&line) && line == "ready";
    }
    // "quit" lets the daemon end by itself; its reply is not checked.
    ~Daemon() { command("quit"); }
    bool ready() const { return ready_; }
    // One line written, one line read. "(no reply)" matches none of the replies the tests accept,
    // so a dead pipe shows up as a failed expectation.
    std::string command(const std::string &line)
    {
        std::string reply;
        if (!proc_.write_line(line) || !proc_.read_line(&reply))
            return "(no reply)";
        return reply;
    }

private:
    Proc proc_;
    bool ready_ = false;
};

// A manager's request: its exit status and standard output.
int snmp_tool(const std::string &tool, const std::string &comm, const std::vector<std::string> &oids,
              std::string *out, const std::string &format = "-On")
{
    // -m "" loads no MIBs, so names stay numeric. -t1 -r0 gives one try with a one-second timeout,
    // which keeps the unanswered cases short.
    std::vector<std::string> args = {tool, "-m", "", "-v1", "-c", comm, "-t1", "-r0", format, "127.0.0.1"};
    args.insert(args.end(), oids.begin(), oids.end());
    return hx_test::run(args, out);
}

// The bytes of the Hex-STRING value that ends the output.
std::vector<int> hex_value(const std::string &out)
{
    std::vector<int> v;
    // Reads every token after "Hex-STRING:" as a hex byte. This works only when that value ends
    // the output, so the device OID is always requested last.
    size_t at = out.find("Hex-STRING:");
    if (at == std::string::npos)
        return v;
    std::istringstream in(out.substr(at + 11));
    std::string b;
    while (in >> b)
        v.push_back(std::stoi(b, nullptr, 16));
    return v;
}

long timeticks(const std::string &out)
{
    size_t at = out.find("Timeticks: (");
    // std::stol stops at the closing parenthesis. For "Timeticks: (123) 0:00:01.23" this gives
    // 123, and -1 when there is no Timeticks value.
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 12));
}

class AgentSystem : public ::testing::Test {
protected:
    // Needs the sandbox for port 161, /home/httpd and the eth0 veth.
    void SetUp() override { ASSERT_TRUE(getenv("HX_SANDBOX")) << "runs inside tools/sandbox"; }
};

TEST_F(AgentSystem, SnmpgetReadsUptimeAndDeviceRecord)
{
    write_setup("HeadEnd-10");
    Daemon d;
    ASSERT_TRUE(d.ready());
    std::string out;
    // -Onx prints the device record as hex so that hex_value can read it.
    ASSERT_EQ(snmp_tool("snmpget", community, {uptime_oid, device_oid}, &out, "-Onx"), 0) << out;
    EXPECT_NE(out.find("." + uptime_oid + " = Timeticks: ("), std::string::npos) << out;
    long t0 = timeticks(out);
    EXPECT_GE(t0, 0);
    // The daemon has just started, so its uptime is under 500 hundredths (5 s).
    EXPECT_LT(t0, 500);
    std::vector<int> rec = hex_value(out);
    ASSERT_EQ(rec.size(), 45u) << out;
    const std::vector<int> head = {0x29, 0, 0, 0, 4, 25, 0, 0, 0, 11, 'H', 'e', 'a', 'd', 'E', 'n', 'd', '-', '1', '0', 0, 7};
    EXPECT_EQ(std::vector<int>(rec.begin(), rec.begin() + 22), head);
    // Offsets 29 and 36 hold for a 10-character name only, since the name sits before them.
    EXPECT_EQ(rec[29], 6);
    EXPECT_EQ(rec[36], 8);
    EXPECT_NE(out.find("." + device_oid + " = Hex-STRING:"), std::string::npos) << out;

    // The uptime counts hundredths of a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(snmp_tool("snmpget", community, {uptime_oid}, &out), 0) << out;
    long t1 = timeticks(out);
    // After a 1 s sleep the uptime should have moved by about 100 hundredths. 99 leaves room for
    // rounding and 1000 for a slow machine.
    EXPECT_GE(t1 - t0, 99);
    EXPECT_LT(t1 - t0, 1000);
}

TEST_F(AgentSystem, ErrorsAndRequestsLeftUnanswered)
{
    write_setup("HeadEnd-10");
    Daemon d;
    ASSERT_TRUE(d.ready());
    std::string out;

    // Two bindings, the second not served: noSuchName with error-index 1.
    EXPECT_NE(snmp_tool("snmpget", community, {uptime_oid, "1.3.6.1.2.1.1.5.0"}, &out), 0);
    EXPECT_NE(out.find("Reason: (noSuchName)"), std::string::npos) << out;
    // The failed object named is the uptime, the first binding, although the second name is the
    // one not served. The agent reports error-index 1 whichever binding failed.
    EXPECT_NE(out.find("Failed object: ." + uptime_oid), std::string::npos) << out;

    EXPECT_NE(snmp_tool("snmpget", community, {"1.3.6.1.4.1.5862.3.1.1.5.0"}, &out), 0);
    EXPECT_NE(out.find("Reason: (noSuchName)"), std::string::npos) << out;

    // Requests the agent drops without any answer, so the tool's only outcome is its timeout.
    struct {
        const char *name;
        std::string tool, comm;
    } silent[] = {
        {"wrong community", "snmpget", "h3adend?"},
        {"default community while another is set", "snmpget", "gantry"},
        {"GetNextRequest", "snmpgetnext", community},
    };
    for (const auto &c : silent) {
        EXPECT_NE(snmp_tool(c.tool, c.comm, {uptime_oid}, &out), 0) << c.name;
        EXPECT_NE(out.find("Timeout: No Response from 127.0.0.1"), std::string::npos) << c.name << ": " << out;
    }
    // Still answering afterwards.
    EXPECT_EQ(snmp_tool("snmpget", community, {uptime_oid}, &out), 0) << out;
}

TEST_F(AgentSystem, VersionTwoCAndAnswersTooBigForTheDatagram)
{
    write_setup("HeadEnd-10");
    Daemon d;
    ASSERT_TRUE(d.ready());
    std::string out;
    // Version 2c travels as version 1, which is answered.
    ASSERT_EQ(hx_test::run({"snmpget", "-m", "", "-v2c", "-c", community, "-t1", "-r0", "-On", "127.0.0.1", uptime_oid},
                           &out),
              0)
        << out;
    EXPECT_NE(out.find("." + uptime_oid + " = Timeticks: ("), std::string::npos) << out;

    // Ninety device records do not fit 1500 bytes; the request does.
    EXPECT_NE(snmp_tool("snmpget", community, std::vector<std::string>(90, device_oid), &out), 0);
    EXPECT_NE(out.find("Reason: (tooBig)"), std::string::npos) << out;
    // Twenty records fit, so the tooBig answer depends on size and not on repeating the name.
    EXPECT_EQ(snmp_tool("snmpget", community, std::vector<std::string>(20, device_oid), &out), 0) << out;
}

TEST_F(AgentSystem, SystemNameDefaultsWhenEmpty)
{
    write_setup("");
    Daemon d;
    ASSERT_TRUE(d.ready());
    std::string out;
    ASSERT_EQ(snmp_tool("snmpget", community, {device_oid}, &out, "-Onx"), 0) << out;
    std::vector<int> rec = hex_value(out);
    ASSERT_EQ(rec.size(), 38u) << out;
    EXPECT_EQ(std::vector<int>(rec.begin(), rec.begin() + 15),
              (std::vector<int>{0x22, 0, 0, 0, 4, 25, 0, 0, 0, 4, '?', '?', '?', 0, 7}));
}

// snmptrapd's record of one trap: the header fields, then "name = value" per binding.
struct trap_record {
    std::string enterprise, generic, specific, agent;
    std::map<std::string, std::string> bindings;
};

// Skips any lines before the first "TRAP|" line, such as log output, and then collects the binding
// lines up to "END". It waits at most 3 s per read and returns false on a timeout or a short
// header.
bool next_trap(Proc *trapd, trap_record *t)
{
    std::vector<std::string> lines;
    std::string l;
    do {
        if (!trapd->read_line(&l, 3000))
            return false;
    } while (l.rfind("TRAP|", 0) != 0);
    if (!trapd->read_until("END", &lines, 3000))
        return false;
    std::vector<std::string> f;
    std::istringstream in(l);
    // The -F format "TRAP|%N|%w|%q|%a" splits into the literal TRAP, then enterprise, generic,
    // specific and agent address at indexes 1 to 4.
    for (std::string x; std::getline(in, x, '|');)
        f.push_back(x);
    if (f.size() < 5)
        return false;
    *t = trap_record();
    t->enterprise = f[1];
    t->generic = f[2];
    // The specific trap can be printed with a leading dot; it is stripped so that it compares with
    // a bare code.
    t->specific = f[3][0] == '.' ? f[3].substr(1) : f[3];
    t->agent = f[4];
    // Each binding comes on its own line as "name = value"; lines without " = " are ignored.
    for (const auto &b : lines) {
        size_t eq = b.find(" = ");
        if (eq != std::string::npos)
            t->bindings[b.substr(0, eq)] = b.substr(eq + 3);
    }
    return true;
}

// The binding name as snmptrapd prints it under -On, with a leading dot.
std::string bind(int k) { return ".1.3.6.1.4.1.51604.2.2.1." + std::to_string(k) + ".0"; }

TEST_F(AgentSystem, TrapsReachSnmptrapdAndCapturesDecode)
{
    write_setup("HeadEnd-10");
    // eth0 (a veth of the sandbox) with an address: the traps carry it and its MAC.
    ASSERT_EQ(hx_test::run({"ip", "addr", "add", "10.9.8.7/24", "dev", "eth0"}), 0);
    const std::string mac = "02:5a:4b:3c:2d:1e";
    ASSERT_EQ(hx_test::run({"ip", "link", "set", "eth0", "address", mac}), 0);
    ASSERT_EQ(hx_test::run({"ip", "link", "set", "eth0", "up"}), 0);
    hx_test::TempDir dir("snmp_traps");
    std::string cap = dir.file("snmp.pcapng");
    hx_test::write_file(dir.file("trapd.conf"), "authCommunity log " + community + "\n");

    // The capture file appears once tshark is capturing. The loop waits for it for up to 300 × 20
    // ms = 6 s, so that the first packets are not missed.
    Proc tshark({"tshark", "-i", "lo", "-f", "udp port 161 or udp port 162", "-w", cap}, false);
    for (int i = 0; i < 300 && access(cap.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(access(cap.c_str(), F_OK), 0) << "tshark does not capture";

    // stdbuf -oL makes each trap line reach the pipe at once. -C with -c accepts and logs only the
    // configured community. -Lo logs to standard output, where the banner and the trap records are
    // read.
    Proc trapd({"stdbuf", "-oL", "snmptrapd", "-f", "-Lo", "-n", "-m", "", "-On", "-C", "-c", dir.file("trapd.conf"),
                "-F", "TRAP|%N|%w|%q|%a\\n%V\\n%v\\nEND\\n", "udp:127.0.0.1:162"});
    std::string line;
    bool started = false;
    // The daemon starts only after snmptrapd prints its banner; a trap sent before then would be
    // lost.
    while (!started && trapd.read_line(&line, 5000))
        started = line.find("NET-SNMP version") != std::string::npos;
    ASSERT_TRUE(started) << "snmptrapd did not start";

    Daemon d;
    ASSERT_TRUE(d.ready());
    std::string out;
    // The only GET of this test; tshark later expects exactly one GetResponse in the capture.
    ASSERT_EQ(snmp_tool("snmpget", community, {uptime_oid, device_oid}, &out), 0) << out;

    struct expected {
        int event, code, severity;
        std::string text;
    };
    struct step {
        std::vector<std::string> commands;
        std::vector<expected> traps;
    } steps[] = {
        {{"event 2 -1 Device is power on"}, {{2, 11, 1, "Device is power on"}}},
        // Slot 3 is disabled and 30 is no event: nothing goes out.
        {{"event 3 -1 Device is power off", "event 30 -1 bad"}, {}},
        {{"event 24 -1 User apply MUX port 1"}, {{24, 77, 2, "User apply MUX port 1"}}},
        {{"emu set-word lock[0] 1", "check"}, {{4, 202, 1, "ASI in port 1 is locked"}}},
        {{"emu set-word out_bitrate[0] 6000", "check"},
         {{8, 302, 4, "ASI output port 1 bitrate is more than 5000 kbps"}}},
        {{"shm features 1048576", "shm scr_open 0 1 1", "shm ecmg 0 1 1", "shm emmg 0 1", "check"},
         {{12, 505, 1, "ASI output port 1 simulcrypt channel 2 is enabled"},
          {14, 614, 1, "ASI output port 1 ECMG is connected OK"},
          {16, 714, 4, "ASI output port 1 EMMG is connected OK"}}},
    };
    int traps = 0;
    for (const auto &s : steps) {
        for (const auto &c : s.commands) {
            std::string r = d.command(c);
            // Every command must succeed, except that event 30 lies past STATUS_EVENT_NUM and gets
            // "notify -1".
            EXPECT_TRUE(r == "notify 0" || r == "emu 0" || r == "shm 0" || r == "check 0" ||
                        (c.find("event 30") == 0 && r == "notify -1"))
                << c << " -> " << r;
        }
        for (const auto &e : s.traps) {
            trap_record t;
            ASSERT_TRUE(next_trap(&trapd, &t)) << e.text;
            traps++;
            // The enterprise comes from enterprise_oid in the config. Generic trap 6 is
            // enterpriseSpecific, and the specific trap repeats the code of binding 5.
            EXPECT_EQ(t.enterprise, ".1.3.6.1.4.1.40001.9");
            EXPECT_EQ(t.generic, "6");
            EXPECT_EQ(t.specific, std::to_string(e.code)) << e.text;
            EXPECT_EQ(t.agent, "10.9.8.7");
            EXPECT_EQ(t.bindings[bind(1)], "INTEGER: " + std::to_string(e.event));
            EXPECT_EQ(t.bindings[bind(2)], "STRING: \"HeadEnd-10\"");
            EXPECT_EQ(t.bindings[bind(3)], "IpAddress: 10.9.8.7");
            EXPECT_EQ(t.bindings[bind(4)], "STRING: \"" + mac + "\"");
            EXPECT_EQ(t.bindings[bind(5)], "INTEGER: " + std::to_string(e.code));
            EXPECT_EQ(t.bindings[bind(6)], "INTEGER: " + std::to_string(e.severity));
            EXPECT_EQ(t.bindings[bind(7)], "STRING: \"" + e.text + "\"");
            EXPECT_EQ(t.bindings[bind(8)].rfind("Timeticks: (", 0), 0u) << t.bindings[bind(8)];
            EXPECT_EQ(t.bindings.size(), 8u);
        }
    }
    // 1 + 0 + 1 + 1 + 1 + 3 traps over the six steps.
    EXPECT_EQ(traps, 7);

    // Within 8 s of the first read the interface is not read again.
    ASSERT_EQ(hx_test::run({"ip", "addr", "flush", "dev", "eth0"}), 0);
    ASSERT_EQ(hx_test::run({"ip", "addr", "add", "10.9.8.9/24", "dev", "eth0"}), 0);
    EXPECT_EQ(d.command("event 24 -1 User apply MUX port 2"), "notify 0");
    trap_record again;
    ASSERT_TRUE(next_trap(&trapd, &again));
    EXPECT_EQ(again.agent, "10.9.8.7");
    EXPECT_EQ(again.bindings[bind(7)], "STRING: \"User apply MUX port 2\"");
    // Gives tshark time to write the last trap before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tshark.stop(SIGINT);

    // tshark's decoding: the GET answer and every trap, nothing malformed.
    EXPECT_EQ(hx_test::tshark_count(cap, "_ws.malformed"), 0);
    // One row per GetResponse. The names arrive comma-joined in request order, and the octets as
    // plain hex.
    auto resp = hx_test::tshark_fields(cap, {"snmp.community", "snmp.error_status", "snmp.name", "snmp.value.octets"},
                                       "snmp.get_response_element");
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0][0], community);
    EXPECT_EQ(resp[0][1], "0");
    EXPECT_EQ(resp[0][2], uptime_oid + "," + device_oid);
    // The first 10 record bytes, the same as the head checked through snmpget.
    EXPECT_EQ(resp[0][3].substr(0, 20), "2900000004190000000b");
    auto trap_rows = hx_test::tshark_fields(
        cap, {"snmp.enterprise", "snmp.generic_trap", "snmp.specific_trap", "snmp.value.int"}, "snmp.trap_element");
    // Seven traps from the steps plus the one after the address change. Row 1 is the MUX port 1
    // trap; its integer values are bindings 1, 5 and 6 (event 24, code 77, severity 2).
    ASSERT_EQ(trap_rows.size(), 8u);
    EXPECT_EQ(trap_rows[1][0], "1.3.6.1.4.1.40001.9");
    EXPECT_EQ(trap_rows[1][1], "6");
    EXPECT_EQ(trap_rows[1][2], "77");
    EXPECT_EQ(trap_rows[1][3], "24,77,2");
}

} // namespace
