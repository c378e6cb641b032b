// The agent in this process (inside the sandbox: port 161, /home/httpd, a
// private state block): GET answers byte by byte, what gets no answer,
// malformed requests, traps received on 127.0.0.1:162, and the status checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "server/halyx_handler.h"
#include "tests/support/hx_test.h"
#include "snmp/SNMP_agent.h"
#include "snmp_msg.h"

using namespace snmp_test;

namespace {

const std::string device_oid = "1.3.6.1.4.1.40001.1.2";
const std::string uptime_oid = "1.3.6.1.2.1.1.3.0";
const std::string community = "h3adend!";
const std::string conf_path = "/home/httpd/saved_conf/SNMP_conf.xml";

// Passing an empty community_key leaves the community element out, so the agent uses its default
// community.
std::string conf_xml(const std::string &remote, const std::string &dev_oid, const std::string &events,
                     const std::string &community_key = "<community>" + community + "</community>")
{
    return "<?xml version=\"1.0\"?>\n<snmp_conf>\n<root_oid>1.3.6.1.4.1.40001</root_oid>\n<remote_IP>" + remote +
           "</remote_IP>\n<device_oid>" + dev_oid +
           "</device_oid>\n<enterprise_oid>1.3.6.1.4.1.40001.9</enterprise_oid>\n" + community_key + "\n" + events +
           "</snmp_conf>\n";
}

// One PrintableString event enabling the slots given as index:id:severity.
std::string string_events(const std::vector<std::string> &slots)
{
    // Splits each entry at its first and last colon: "24:77:warn" gives slot 24, id 77, severity
    // warn.
    std::string x = "<event trap=\"YES\"><type>PrintableString</type>\n";
    for (const auto &s : slots) {
        size_t a = s.find(':'), b = s.rfind(':');
        x += "<info trap=\"YES\" event_index=\"" + s.substr(0, a) + "\" id=\"" + s.substr(a + 1, b - a - 1) +
             "\" severity=\"" + s.substr(b + 1) + "\">slot</info>\n";
    }
    return x + "</event>\n";
}

// An INTEGER event: slots on and off with value.
std::string integer_event(int on, int off, int value)
{
    // Slot `on` is for the value being crossed and slot `off` for the return; the ids 1 and 2 are
    // overridden by the codes the status checks compute.
    return "<event trap=\"YES\"><type>INTEGER</type><value>" + std::to_string(value) +
           "</value>\n<true_info trap=\"YES\" event_index=\"" + std::to_string(on) +
           "\" id=\"1\" severity=\"critical\">high</true_info>\n<false_info trap=\"YES\" event_index=\"" +
           std::to_string(off) + "\" id=\"2\" severity=\"info\">back</false_info>\n</event>\n";
}

// 1.3.6.1.4.1.40001 followed by ".1" up to n arcs.
std::string arcs_oid(int n)
{
    // The base has 7 arcs, and the loop adds one ".1" for each i from 7 to n-1, so arcs_oid(30)
    // has 30 arcs and arcs_oid(31) has 31.
    std::string oid = "1.3.6.1.4.1.40001";
    for (int i = 7; i < n; i++)
        oid += ".1";
    return oid;
}

// One BER element: identifier, definite length, content.
bytes tlv(uint8_t id, const bytes &content)
{
    // Short form below 128 bytes, 0x81 and one length byte below 256, otherwise 0x82 and two bytes
    // most significant first. For example, 200 bytes of content give 0x81 0xC8.
    bytes out = {id};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A GetRequest for sysUpTime.0 whose binding value is an OCTET STRING of
// `pad` bytes, so that the message has any length wanted.
bytes padded_uptime_request(size_t pad)
{
    // The agent answers a GetRequest by name only, so a padded OCTET STRING value still gets a
    // Timeticks answer while making the message any size. A length crossing 128 or 256 adds one
    // length byte.
    bytes binding = tlv(BER_SEQUENCE, cat({tlv(BER_OID, oid_bytes(uptime_oid)), tlv(BER_OCTET_STRING, bytes(pad, 'p'))}));
    bytes pdu = tlv(BER_GET_REQUEST, cat({tlv(BER_INTEGER, {0x12, 0x34}), tlv(BER_INTEGER, {0}), tlv(BER_INTEGER, {0}),
                                          tlv(BER_SEQUENCE, binding)}));
    // Version 0 and the configured community, so only the size differs from an ordinary uptime
    // request.
    return tlv(BER_SEQUENCE, cat({tlv(BER_INTEGER, {0}), tlv(BER_OCTET_STRING, bytes(community.begin(), community.end())),
                                  pdu}));
}

void load(const std::string &xml)
{
    ASSERT_TRUE(hx_test::write_file(conf_path, xml));
    // Reloads the agent's configuration from the file just written; tests call this again mid-test
    // to switch slots, addresses or OIDs.
    SNMP_agent_load_config(conf_path.c_str());
}

message answer(const bytes &req)
{
    uint8_t out[SNMP_MSG_MAX];
    // n is at most 0 when the agent gives no answer. The tests then see a default message, which
    // they read as ok false.
    int n = SNMP_agent_build_answer(&s_SNMP_agent, req.data(), static_cast<int>(req.size()), out, sizeof out);
    message m;
    if (n > 0)
        m = parse(bytes(out, out + n));
    return m;
}

class Agent : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The sandbox provides port 161, /home/httpd and an empty network namespace with no eth0.
        ASSERT_EQ(getenv("HX_SANDBOX") != nullptr, true) << "runs inside tools/sandbox";
        hx_test::write_file("/home/httpd/sysname.xml",
                            "<?xml version=\"1.0\"?>\n<data><leftTopLable>HeadEnd-10</leftTopLable></data>\n");
    }
    void SetUp() override
    {
        // A fresh agent per test. TearDown closes it, which is what lets the next SNMP_agent_init
        // succeed; a second init without close returns -1.
        ASSERT_EQ(SNMP_agent_init(nullptr), 0);
        load(conf_xml("127.0.0.1", device_oid, ""));
    }
    void TearDown() override { SNMP_agent_close(); }
};

TEST_F(Agent, AnswersUptimeAndDeviceRecord)
{
    // The same variable twice is answered twice, in order.
    message m = answer(request(community, {uptime_oid, device_oid, device_oid}));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.pdu, BER_GET_RESPONSE);
    EXPECT_EQ(m.community, community);
    ASSERT_EQ(m.fields.size(), 3u);
    // The request-id comes back unchanged, with error-status and error-index 0.
    EXPECT_EQ(m.fields[0].value, 0x1234);
    EXPECT_EQ(m.fields[1].value, 0);
    EXPECT_EQ(m.fields[2].value, 0);
    ASSERT_EQ(m.bindings.size(), 3u);
    EXPECT_EQ(m.bindings[0].name, oid_bytes(uptime_oid));
    EXPECT_EQ(m.bindings[0].type, BER_TIMETICKS);
    // The agent has just been initialised, so its uptime is under 1 s.
    EXPECT_LT(m.bindings[0].value, 100);

    // 35 + 10 bytes: lengths and numbers least significant byte first; no
    // eth0 in this sandbox, a zero device id; model 25 for the default 8 inputs, 2 ports.
    for (int i = 1; i <= 2; i++) {
        const binding &b = m.bindings[static_cast<size_t>(i)];
        EXPECT_EQ(b.name, oid_bytes(device_oid));
        EXPECT_EQ(b.type, BER_OCTET_STRING);
        ASSERT_EQ(b.data.size(), 45u);
        EXPECT_EQ(bytes(b.data.begin(), b.data.begin() + 10), hex("29 00 00 00 04 19 00 00 00 0b"));
        EXPECT_EQ(text(bytes(b.data.begin() + 10, b.data.begin() + 21)), std::string("HeadEnd-10") + '\0');
        EXPECT_EQ(b.data[21], 7);
        EXPECT_EQ(bytes(b.data.begin() + 22, b.data.begin() + 29), bytes(7, 0));
        EXPECT_EQ(b.data[29], 6);
        EXPECT_EQ(b.data[36], 8);
        // The uptime in the record, least significant byte first at offsets 37 to 40; like binding
        // 0 it is under 100.
        uint32_t up = b.data[37] | (b.data[38] << 8) | (b.data[39] << 16) | (static_cast<uint32_t>(b.data[40]) << 24);
        EXPECT_LT(up, 100u);
        EXPECT_EQ(bytes(b.data.begin() + 41, b.data.end()), bytes(4, 0));
    }
}

// Version 1 is what managers send for version 2c; the answer keeps it.
TEST_F(Agent, VersionsZeroAndOneAreAnswered)
{
    for (uint8_t version : {0, 1}) {
        bytes req = request(community, {uptime_oid});
        // Confirms the version INTEGER's layout (02 01 00 at bytes 2 to 4) before byte 4 is
        // overwritten.
        ASSERT_EQ(bytes(req.begin() + 2, req.begin() + 5), hex("02 01 00"));
        req[4] = version;
        message m = answer(req);
        ASSERT_TRUE(m.ok) << int(version);
        EXPECT_EQ(m.version, version);
        EXPECT_EQ(m.fields[1].value, 0);
    }
}

// An answer that would not fit the datagram: the request as it came with
// error-status tooBig (1) and error-index 0, byte for byte.
TEST_F(Agent, AnswerTooLargeIsTooBig)
{
    bytes req = request(community, std::vector<std::string>(90, device_oid));
    ASSERT_LE(req.size(), size_t{SNMP_MSG_MAX});
    uint8_t out[SNMP_MSG_MAX];
    int n = SNMP_agent_build_answer(&s_SNMP_agent, req.data(), static_cast<int>(req.size()), out, sizeof out);
    // The tooBig answer is the request rewritten in place, so its length equals the request's.
    ASSERT_EQ(n, static_cast<int>(req.size()));
    std::vector<std::pair<uint8_t, uint8_t>> changed;
    for (size_t i = 0; i < req.size(); i++)
        if (req[i] != out[i])
            changed.push_back({req[i], out[i]});
    EXPECT_EQ(changed, (std::vector<std::pair<uint8_t, uint8_t>>{{BER_GET_REQUEST, BER_GET_RESPONSE}, {0, 1}}));
    message m = parse(bytes(out, out + n));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.fields[1].value, 1);
    EXPECT_EQ(m.fields[2].value, 0);
    ASSERT_EQ(m.bindings.size(), 90u);
    // The bindings keep the NULL values the request carried, down to the last.
    EXPECT_EQ(m.bindings[89].type, BER_NULL);

    // Twenty device records still fit: answered in full.
    message fits = answer(request(community, std::vector<std::string>(20, device_oid)));
    ASSERT_TRUE(fits.ok);
    EXPECT_EQ(fits.fields[1].value, 0);
    EXPECT_EQ(fits.bindings[19].data.size(), 45u);
}

// Datagrams through the agent's socket: one longer than SNMP_MSG_MAX is not
// taken for its first SNMP_MSG_MAX bytes.
TEST_F(Agent, LongerDatagramGetsNoAnswer)
{
    size_t pad = 0;
    // Grows the padding one byte at a time until the request reaches SNMP_MSG_MAX. The ASSERT
    // below fails if a length-form change jumps past it.
    while (padded_uptime_request(pad).size() < SNMP_MSG_MAX)
        pad++;
    const bytes whole = padded_uptime_request(pad);
    ASSERT_EQ(whole.size(), size_t{SNMP_MSG_MAX});

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(SNMP_AGENT_PORT);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only user_data is filled, which is what snmp_rcv_interface is handed here in place of the
    // event loop.
    halyx_fd_watch watch = {};
    watch.user_data = &s_SNMP_agent;
    // The agent's answer to one datagram, empty when none comes.
    auto exchange = [&](const bytes &dgram) {
        EXPECT_EQ(sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr *>(&agent), sizeof agent),
                  static_cast<ssize_t>(dgram.size()));
        // Runs the agent's receive handler directly. The datagram is already queued on the
        // loopback socket, so the call does not wait.
        snmp_rcv_interface(nullptr, &watch);
        pollfd p = {fd, POLLIN, 0};
        uint8_t buf[2000];
        // 300 ms for the answer; none gives n = 0 and an empty result.
        ssize_t n = poll(&p, 1, 300) == 1 ? recv(fd, buf, sizeof buf, 0) : 0;
        return bytes(buf, buf + (n > 0 ? n : 0));
    };
    message m = parse(exchange(whole));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.bindings[0].type, BER_TIMETICKS);
    // Two bytes and 500 bytes past the limit both go unanswered; the first SNMP_MSG_MAX bytes
    // alone would form a valid request.
    EXPECT_TRUE(exchange(cat({whole, hex("05 00")})).empty());
    EXPECT_TRUE(exchange(cat({whole, bytes(500, 0)})).empty());
    // And the next one is served again.
    EXPECT_TRUE(parse(exchange(request(community, {uptime_oid}))).ok);
    close(fd);
}

TEST_F(Agent, ErrorAnswers)
{
    // Status 2 is noSuchName. The index is 1 in every error case, even when only the second
    // binding fails.
    struct {
        const char *name;
        std::vector<std::string> oids;
        int status, index;
        uint8_t first_type;
    } cases[] = {
        {"private variable", {"1.3.6.1.4.1.5862.3.1.1.5.0"}, 2, 1, BER_NULL},
        {"private variable 13", {"1.3.6.1.4.1.5862.3.1.1.13.0"}, 2, 1, BER_NULL},
        {"uptime, then a name not served", {uptime_oid, "1.3.6.1.2.1.1.5.0"}, 2, 1, BER_TIMETICKS},
        {"a name not served, then uptime", {"1.3.6.1.2.1.1.5.0", uptime_oid}, 2, 1, BER_NULL},
        {"longer than the device OID", {device_oid + ".1"}, 2, 1, BER_NULL},
        {"shorter than the device OID", {"1.3.6.1.4.1.40001.1"}, 2, 1, BER_NULL},
        {"shorter than the uptime name", {"1.3.6.1.2.1.1"}, 2, 1, BER_NULL},
        {"below the uptime name", {uptime_oid + ".7"}, 0, 0, BER_TIMETICKS},
    };
    for (const auto &c : cases) {
        message m = answer(request(community, c.oids));
        ASSERT_TRUE(m.ok) << c.name;
        EXPECT_EQ(m.pdu, BER_GET_RESPONSE) << c.name;
        EXPECT_EQ(m.fields[1].value, c.status) << c.name;
        EXPECT_EQ(m.fields[2].value, c.index) << c.name;
        ASSERT_EQ(m.bindings.size(), c.oids.size()) << c.name;
        EXPECT_EQ(m.bindings[0].type, c.first_type) << c.name;
    }
}

TEST_F(Agent, NoAnswerForOtherPdusCommunitiesAndGarbage)
{
    // The requests are short: version at byte 4, its identifier at byte 2.
    auto with_byte = [](bytes msg, size_t at, uint8_t value) {
        msg.at(at) = value;
        return msg;
    };
    struct {
        const char *name;
        bytes msg;
    } cases[] = {
        {"GetNextRequest", request(community, {uptime_oid}, BER_GET_NEXT_REQUEST)},
        {"SetRequest", request(community, {uptime_oid}, BER_SET_REQUEST)},
        {"GetResponse", request(community, {uptime_oid}, BER_GET_RESPONSE)},
        {"community of the same length", request("h3adend?", {uptime_oid})},
        {"community prefix", request("h3ad", {uptime_oid})},
        {"community longer", request(community + "x", {uptime_oid})},
        {"default community while another is set", request("gantry", {uptime_oid})},
        {"empty community", request("", {uptime_oid})},
        {"not BER", hex("ff ff ff ff")},
        {"a lone INTEGER", hex("02 01 00")},
        {"message without PDU", hex("30 0b 02 01 00 04 06 67 61 6e 74 72 79")},
        {"version 3", with_byte(request(community, {uptime_oid}), 4, 3)},
        {"version 99", with_byte(request(community, {uptime_oid}), 4, 99)},
        {"version an OCTET STRING", with_byte(request(community, {uptime_oid}), 2, BER_OCTET_STRING)},
        {"top level a GetRequest, not a SEQUENCE", with_byte(request(community, {uptime_oid}), 0, BER_GET_REQUEST)},
        {"a NULL after the message", cat({request(community, {uptime_oid}), hex("05 00")})},
        {"two messages", cat({request(community, {uptime_oid}), request(community, {uptime_oid})})},
    };
    for (const auto &c : cases) {
        uint8_t out[SNMP_MSG_MAX];
        // -1 means no answer at all, not an error answer.
        EXPECT_EQ(SNMP_agent_build_answer(&s_SNMP_agent, c.msg.data(), static_cast<int>(c.msg.size()), out, sizeof out),
                  -1)
            << c.name;
    }
}

// Missing PDU children or binding values give the error answer with the
// request-id; nothing is written through a missing node.
TEST_F(Agent, MalformedGetRequestsGetTheErrorAnswer)
{
    const std::string head = "04 08 68 33 61 64 65 6e 64 21"; // the community
    struct {
        const char *name;
        std::string pdu; // content of the GetRequest
        size_t bindings;
    } cases[] = {
        {"request-id only", "02 02 01 02", 0},
        {"no binding list", "02 02 01 02 02 01 00 02 01 00", 0},
        {"binding list not constructed", "02 02 01 02 02 01 00 02 01 00 04 00", 0},
        {"error fields missing", "02 02 01 02 30 0c 30 0a 06 08 2b 06 01 02 01 01 03 00", 1},
        {"binding without value", "02 02 01 02 02 01 00 02 01 00 30 0c 30 0a 06 08 2b 06 01 02 01 01 03 00", 1},
        {"empty PDU", "", 0},
    };
    for (const auto &c : cases) {
        bytes pdu = hex(c.pdu);
        // Version 0 and the community, then a one-byte PDU length, which holds because every case
        // is under 128 bytes.
        bytes body = hex("02 01 00 " + head);
        body.push_back(BER_GET_REQUEST);
        body.push_back(static_cast<uint8_t>(pdu.size()));
        body.insert(body.end(), pdu.begin(), pdu.end());
        bytes msg = {BER_SEQUENCE, static_cast<uint8_t>(body.size())};
        msg.insert(msg.end(), body.begin(), body.end());
        uint8_t out[SNMP_MSG_MAX];
        int n = SNMP_agent_build_answer(&s_SNMP_agent, msg.data(), static_cast<int>(msg.size()), out, sizeof out);
        ASSERT_GT(n, 0) << c.name;
        // Taken apart by hand: the binding of the last case has one child.
        std::unique_ptr<BER_tree_head, void (*)(BER_tree_head *)> t(analyze_BER_tree(out, n), free_BER_tree);
        ASSERT_TRUE(t) << c.name;
        // The PDU is the last child of the message SEQUENCE.
        BER_node *p = BER_last_child(&BER_child(&t->children, 0)->children);
        EXPECT_EQ(p->identifier, BER_GET_RESPONSE) << c.name;
        ASSERT_EQ(BER_child_count(&p->children), 4) << c.name;
        EXPECT_EQ(BER_child(&p->children, 0)->value, c.pdu.empty() ? 0 : 0x0102) << c.name;
        EXPECT_EQ(BER_child(&p->children, 1)->value, 2) << c.name;
        EXPECT_EQ(BER_child(&p->children, 2)->value, 1) << c.name;
        // The binding list keeps as many bindings as the request carried: 1 where the request has
        // a binding, 0 otherwise.
        EXPECT_EQ(BER_child_count(&BER_child(&p->children, 3)->children), static_cast<int>(c.bindings)) << c.name;
    }
}

TEST_F(Agent, WithoutDeviceOidEveryGetIsAnError)
{
    // With none of these as the device OID, every GET, even for the uptime, gets noSuchName with
    // index 1. arcs_oid(31) has one arc more than the 30 accepted.
    for (const std::string &oid : {std::string(""), std::string("1.3"), std::string("1.3.x.4"),
                                   std::string("2.2147483647.1"), arcs_oid(31)}) {
        load(conf_xml("127.0.0.1", oid, ""));
        message m = answer(request(community, {uptime_oid}));
        ASSERT_TRUE(m.ok) << oid;
        EXPECT_EQ(m.fields[1].value, 2) << oid;
        EXPECT_EQ(m.fields[2].value, 1) << oid;
    }
    // A file that does not load keeps the device OID and community in use.
    load(conf_xml("127.0.0.1", device_oid, ""));
    // The failed load clears conf, yet the earlier device OID and community still answer.
    load("<not_snmp/>");
    EXPECT_EQ(s_SNMP_agent.conf, nullptr);
    message m = answer(request(community, {device_oid}));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.fields[1].value, 0);
    // Thirty arcs are the most a device OID has.
    load(conf_xml("127.0.0.1", arcs_oid(30), ""));
    m = answer(request(community, {arcs_oid(30)}));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.fields[1].value, 0);
    EXPECT_EQ(m.bindings[0].type, BER_OCTET_STRING);
    // Without the key the community is the default.
    load(conf_xml("127.0.0.1", device_oid, "", ""));
    EXPECT_TRUE(answer(request("gantry", {uptime_oid})).ok);
    // The configured community is refused once the file no longer names it.
    EXPECT_FALSE(answer(request(community, {uptime_oid})).ok);
}

TEST(AgentUptime, CountsPastTwelveDaysModulo2To32)
{
    // Worked cases: 10000 ms give 1000 ticks, and 13 days of 86400000 ms give 112320000.
    // 42949672960 ms give 2^32 ticks, which wrap to 0, so 50 ms more give 5. A now before start
    // gives 0.
    const int64_t day = 86400000;
    struct {
        int64_t start, now;
        uint32_t ticks;
    } cases[] = {
        {5000, 15000, 1000},
        {0, 1048576000LL, 104857600u},
        {0, 13 * day, 112320000u},
        {0, 42949672960LL + 50, 5u},
        {100, 50, 0u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SNMP_uptime_ticks(c.start, c.now), c.ticks) << c.now;
}

TEST_F(Agent, SecondInitFails)
{
    // A second init fails and leaves the socket and the trap template as they were.
    int fd = s_SNMP_agent.server_sock_fd;
    EXPECT_EQ(SNMP_agent_init(nullptr), -1);
    EXPECT_EQ(s_SNMP_agent.server_sock_fd, fd);
    EXPECT_NE(s_SNMP_agent.trap_template, nullptr);
}

// ------------------------------------------------------------------ traps

class TrapSink {
public:
    TrapSink()
    {
        // Takes the trap port on loopback, where the agent sends because remote_IP is 127.0.0.1.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(SNMP_TRAP_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~TrapSink() { close(fd_); }
    // The next trap, or an empty message after timeout_ms.
    message next(int timeout_ms = 500, bytes *raw = nullptr)
    {
        pollfd p = {fd_, POLLIN, 0};
        // Nothing within the timeout gives a default message, whose ok is false.
        if (poll(&p, 1, timeout_ms) != 1)
            return message();
        uint8_t buf[2000];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // The raw bytes are kept even when they do not parse.
        if (raw)
            raw->assign(buf, buf + (n > 0 ? n : 0));
        return n > 0 ? parse(bytes(buf, buf + n)) : message();
    }

private:
    int fd_;
};

std::string binding_oid(int k) { return "1.3.6.1.4.1.51604.2.2.1." + std::to_string(k) + ".0"; }

TEST_F(Agent, TrapCarriesTheEventAndItsSlot)
{
    TrapSink sink;
    // Slot 24 has id 77 and warn; slot 2 has id 9 and info.
    load(conf_xml("127.0.0.1", device_oid, string_events({"24:77:warn", "2:9:info"})));
    EXPECT_EQ(SNMP_event_notify(STATUS_EVENT_APPLY_MUX, "User apply MUX port 1", -1), 0);
    bytes raw;
    message m = sink.next(500, &raw);
    ASSERT_TRUE(m.ok);
    // Version 0 is SNMPv1. The trap uses the configured community and enterprise.
    EXPECT_EQ(m.version, 0);
    EXPECT_EQ(m.community, community);
    EXPECT_EQ(m.pdu, BER_TRAP);
    ASSERT_EQ(m.fields.size(), 5u);
    EXPECT_EQ(m.fields[0].data, oid_bytes("1.3.6.1.4.1.40001.9"));
    EXPECT_EQ(m.fields[1].type, BER_IPADDRESS);
    EXPECT_EQ(m.fields[2].value, 6);
    // The reporter gave code -1, so the specific trap is the slot's id, 77.
    EXPECT_EQ(m.fields[3].value, 77);
    EXPECT_EQ(m.fields[4].type, BER_TIMETICKS);
    ASSERT_EQ(m.bindings.size(), 8u);
    for (int k = 1; k <= 8; k++)
        EXPECT_EQ(m.bindings[static_cast<size_t>(k - 1)].name, oid_bytes(binding_oid(k))) << k;
    EXPECT_EQ(m.bindings[0].value, 24);
    EXPECT_EQ(text(m.bindings[1].data), "HeadEnd-10");
    EXPECT_EQ(m.bindings[2].type, BER_IPADDRESS);
    EXPECT_EQ(text(m.bindings[3].data), "00:00:00:00:00:00"); // no eth0 here
    EXPECT_EQ(m.bindings[4].value, 77);
    // Binding 6 is the severity: warn gives 2.
    EXPECT_EQ(m.bindings[5].value, 2);
    EXPECT_EQ(text(m.bindings[6].data), "User apply MUX port 1");
    EXPECT_EQ(m.bindings[7].type, BER_TIMETICKS);

    // The reporter's code wins over the slot's id; no text reads "Unknown event".
    SNMP_event_notify(STATUS_EVENT_POWER_ON, nullptr, 505);
    m = sink.next();
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.fields[3].value, 505);
    EXPECT_EQ(m.bindings[0].value, 2);
    EXPECT_EQ(m.bindings[4].value, 505);
    EXPECT_EQ(m.bindings[5].value, 1);
    EXPECT_EQ(text(m.bindings[6].data), "Unknown event");
}

TEST_F(Agent, NoTrapWithoutSlotManagerOrConfiguration)
{
    TrapSink sink;
    load(conf_xml("127.0.0.1", device_oid, string_events({"24:77:warn"})));
    // Codes outside the slot table (30 and -1) return -1. Slot 3 is not enabled, so power off
    // returns 0 without a trap.
    EXPECT_EQ(SNMP_event_notify(30, "x", -1), -1);
    EXPECT_EQ(SNMP_event_notify(-1, "x", -1), -1);
    EXPECT_EQ(SNMP_event_notify(STATUS_EVENT_POWER_OFF, "Device is power off", -1), 0);
    EXPECT_FALSE(sink.next(200).ok);

    // 1600 characters exceed TRAP_TEXT_MAX (1500): the notify still returns 0, but no trap is
    // sent.
    std::string long_text(1600, 'a');
    EXPECT_EQ(SNMP_event_notify(STATUS_EVENT_APPLY_MUX, long_text.c_str(), -1), 0);
    EXPECT_FALSE(sink.next(200).ok);

    // None of these addresses is accepted as the manager: manager_valid stays 0, and events return
    // 0 without any trap.
    for (const char *bad : {"127.0.0.300", "127.1", "0x7f.0.0.1", "localhost", "", "0.0.0.0", "255.255.255.255"}) {
        load(conf_xml(bad, device_oid, string_events({"24:77:warn"})));
        EXPECT_EQ(s_SNMP_agent.manager_valid, 0) << bad;
        EXPECT_EQ(SNMP_event_notify(STATUS_EVENT_APPLY_MUX, "User apply MUX port 1", -1), 0);
        EXPECT_FALSE(sink.next(100).ok) << bad;
    }
    // Without a configuration, even an out-of-range code returns 0. The same holds after close,
    // when no notifier is installed.
    load("<not_snmp/>");
    EXPECT_EQ(SNMP_event_notify(30, "x", -1), 0);
    EXPECT_EQ(SNMP_event_notify(STATUS_EVENT_APPLY_MUX, "x", -1), 0);
    EXPECT_FALSE(sink.next(100).ok);
    SNMP_agent_close();
    EXPECT_EQ(SNMP_event_notify(STATUS_EVENT_APPLY_MUX, "x", -1), 0);
    // Re-initialised so that TearDown has an agent to close.
    ASSERT_EQ(SNMP_agent_init(nullptr), 0);
}

// An empty or invalid enterprise keeps the built-in one: a trap with an
// empty OBJECT IDENTIFIER would not decode.
TEST_F(Agent, EnterpriseFallsBackToTheBuiltInOne)
{
    TrapSink sink;
    // Each of these enterprise values falls back to the built-in enterprise in the trap.
    for (const std::string &oid : {std::string(""), std::string("2.2147483647.1"), arcs_oid(31)}) {
        std::string xml = conf_xml("127.0.0.1", device_oid, string_events({"24:77:warn"}));
        // 19 is the length of "1.3.6.1.4.1.40001.9", the configured enterprise being replaced.
        xml.replace(xml.find("1.3.6.1.4.1.40001.9"), 19, oid);
        load(xml);
        SNMP_event_notify(STATUS_EVENT_APPLY_MUX, "x", -1);
        message m = sink.next();
        ASSERT_TRUE(m.ok) << oid;
        EXPECT_EQ(m.fields[0].data, oid_bytes("1.3.6.1.4.1.51604.2.2.1.15.1")) << oid;
    }
    std::string xml = conf_xml("127.0.0.1", device_oid, string_events({"24:77:warn"}));
    xml.replace(xml.find("1.3.6.1.4.1.40001.9"), 19, arcs_oid(30));
    load(xml);
    SNMP_event_notify(STATUS_EVENT_APPLY_MUX, "x", -1);
    message m = sink.next();
    ASSERT_TRUE(m.ok);
    // Thirty arcs are accepted and sent as configured.
    EXPECT_EQ(m.fields[0].data, oid_bytes(arcs_oid(30)));
}

// ---------------------------------------------------------- status checks

struct Reported {
    int event, code;
    std::string text;
    bool operator==(const Reported &o) const { return event == o.event && code == o.code && text == o.text; }
};
std::ostream &operator<<(std::ostream &os, const Reported &r)
{
    return os << "{" << r.event << ", " << r.code << ", \"" << r.text << "\"}";
}
// The events that record() collects while the status checks run.
std::vector<Reported> reported;

// Installed as the event notifier in place of the agent's; a null text is stored as "".
int record(int event, const char *text, int code)
{
    reported.push_back({event, code, text ? text : ""});
    return 0;
}

class StatusChecks : public Agent {
protected:
    void SetUp() override
    {
        Agent::SetUp();
        // Shared memory and the in-process emulator give the checks their port counts, lock words,
        // bitrates and scrambler states: 4 inputs and 2 output ports.
        ASSERT_GE(create_shm(), 0);
        ASSERT_EQ(attach_shm(), 0);
        set_asi_in_num(4);
        set_mux_port_num(2);
        model = emu_model_new();
        ASSERT_EQ(emu_inproc_open(model), 0);
        // Clears the remembered states of earlier tests, so every check starts without flags.
        SNMP_agent_reset_event_states();
        SNMP_set_event_notifier(record);
        reported.clear();
    }
    void TearDown() override
    {
        close_fpga_dev();
        emu_model_free(model);
        detach_shm();
        delete_shm();
        unlink(SHM_ID_FILE);
        Agent::TearDown();
    }
    void emu(const std::string &name, int value)
    {
        std::string out;
        ASSERT_EQ(emu_model_ctl(model, {"set-word", name, std::to_string(value)}, &out), 0) << out;
    }
    // Clears the record and runs one pass of the checks, so each result holds only that pass's
    // reports.
    std::vector<Reported> check()
    {
        reported.clear();
        EXPECT_EQ(SNMP_agent_check_events(), 0);
        return reported;
    }
    emu_model *model = nullptr;
};

TEST_F(StatusChecks, InputLockChanges)
{
    load(conf_xml("127.0.0.1", device_oid, string_events({"4:1:info"})));
    for (int i = 0; i < 4; i++)
        emu("lock[" + std::to_string(i) + "]", i < 2 ? 1 : 0);
    // Code 202 + 3i: input 1 (i = 0) gives 202 and input 2 gives 205. Only slot 4 is enabled, yet
    // both ports are reported.
    EXPECT_EQ(check(), (std::vector<Reported>{{4, 202, "ASI in port 1 is locked"}, {4, 205, "ASI in port 2 is locked"}}));
    // Only changes are reported; an unchanged state gives nothing.
    EXPECT_TRUE(check().empty());
    emu("lock[1]", 0);
    // Unlocked is 203 + 3i: port 2 gives 206, reported through slot 5 although only slot 4 is
    // enabled.
    EXPECT_EQ(check(), (std::vector<Reported>{{5, 206, "ASI in port 2 is unlocked"}}));
    // Neither slot enabled: the inputs are not examined.
    load(conf_xml("127.0.0.1", device_oid, string_events({"2:1:info"})));
    emu("lock[3]", 1);
    // Neither slot 4 nor slot 5 is enabled, so the lock change on input 4 is not reported.
    EXPECT_TRUE(check().empty());
}

TEST_F(StatusChecks, OutputBitrateLimits)
{
    // High limit 5000 on slots 8 and 9, low limit 1000 on slots 10 and 11. Port 1 at 6000 gives
    // 302 + 3·0 = 302; port 2 at 2000 is inside both limits.
    load(conf_xml("127.0.0.1", device_oid, integer_event(8, 9, 5000) + integer_event(10, 11, 1000)));
    emu("out_bitrate[0]", 6000);
    emu("out_bitrate[1]", 2000);
    EXPECT_EQ(check(), (std::vector<Reported>{{8, 302, "ASI output port 1 bitrate is more than 5000 kbps"}}));
    EXPECT_TRUE(check().empty());
    emu("out_bitrate[0]", 4000);
    emu("out_bitrate[1]", 500);
    // Port 1 falls back to 4000 and gets resume code 301. Port 2 drops to 500 and gets 303 + 3 =
    // 306.
    EXPECT_EQ(check(), (std::vector<Reported>{{9, 301, "ASI output port 1 bitrate is not more than 5000 kbps"},
                                              {10, 306, "ASI output port 2 bitrate is less than 1000 kbps"}}));
    EXPECT_TRUE(check().empty());
    emu("out_bitrate[1]", 1000);
    // 1000 is not below the low limit, so port 2 resumes with 301 + 3 = 304.
    EXPECT_EQ(check(), (std::vector<Reported>{{11, 304, "ASI output port 2 bitrate is not less than 1000 kbps"}}));

    // Without the resume slot the high flag stays set: one report, however
    // the rate moves afterwards.
    load(conf_xml("127.0.0.1", device_oid, string_events({"8:1:warn"})));
    emu("out_bitrate[0]", 6000);
    emu("out_bitrate[1]", 0);
    // Without an INTEGER event the limit reads as 0 kbps. Port 2 at 0 is not more than 0, so it is
    // not reported.
    EXPECT_EQ(check(), (std::vector<Reported>{{8, 302, "ASI output port 1 bitrate is more than 0 kbps"}}));
    emu("out_bitrate[0]", 0);
    EXPECT_TRUE(check().empty());
    emu("out_bitrate[0]", 1);
    EXPECT_TRUE(check().empty());
}

TEST_F(StatusChecks, ScramblerConnections)
{
    load(conf_xml("127.0.0.1", device_oid, string_events({"12:1:info"})));
    // Port 0, channel 1 is open, but with the feature flags at 0 nothing is examined.
    set_scr_channel_open(0, 1, 1);
    set_ECMG_state(0, 1, 1);
    set_feature_flags(0);
    EXPECT_TRUE(check().empty());
    set_feature_flags(FEATURE_SCR);
    // 502 + 4·0 + 3·1 = 505 for port 1, channel 2. The ECMG state of port 1 is reported with 614
    // in the same pass.
    EXPECT_EQ(check(), (std::vector<Reported>{{12, 505, "ASI output port 1 simulcrypt channel 2 is enabled"},
                                              {14, 614, "ASI output port 1 ECMG is connected OK"}}));
    set_EMMG_connected(0, 1);
    EXPECT_EQ(check(), (std::vector<Reported>{{16, 714, "ASI output port 1 EMMG is connected OK"}}));
    set_scr_channel_open(1, 3, 1);
    // 502 + 4·1 + 3·3 = 515 for port 2, channel 4.
    EXPECT_EQ(check(), (std::vector<Reported>{{12, 515, "ASI output port 2 simulcrypt channel 4 is enabled"}}));
    set_ECMG_state(0, 1, 0);
    set_EMMG_connected(0, 0);
    EXPECT_EQ(check(), (std::vector<Reported>{{15, 615, "ASI output port 1 ECMG communication is abnormal"},
                                              {17, 715, "ASI output port 1 EMMG communication is abnormal"}}));
    // No channel open: the connection states are neither examined nor changed.
    set_scr_channel_open(0, 1, 0);
    set_ECMG_state(0, 1, 1);
    // Closing gives 503 + 3·1 = 506. The ECMG coming back is not reported while no channel of the
    // port is open.
    EXPECT_EQ(check(), (std::vector<Reported>{{13, 506, "ASI output port 1 simulcrypt channel 2 is disabled"}}));
}

TEST_F(StatusChecks, ModelCodeFromPortCounts)
{
    struct {
        int inputs, ports, code, other_code;
    } cases[] = {{8, 2, 25, 25}, {2, 2, 26, 26}, {2, 8, 27, 27}, {4, 4, 25, 28}, {8, 8, 25, 28}};
    for (const auto &c : cases) {
        set_asi_in_num(c.inputs);
        set_mux_port_num(c.ports);
        int model = 0;
        get_system_name(&model);
        EXPECT_EQ(model, c.code) << c.inputs << "x" << c.ports;
        EXPECT_EQ(get_model_code(), c.other_code) << c.inputs << "x" << c.ports;
        uint8_t rec[300];
        // 45 bytes with "HeadEnd-10" as the name; byte 5 holds the model code from
        // get_system_name.
        ASSERT_EQ(SNMP_device_info(rec, sizeof rec), 45);
        EXPECT_EQ(rec[5], c.code);
    }
}

TEST_F(StatusChecks, NothingWithoutConfiguration)
{
    load("<not_snmp/>");
    // Without a configuration the checks do not run and return -1.
    EXPECT_EQ(SNMP_agent_check_events(), -1);
}

TEST(TrapXml, TextPerType)
{
    struct {
        const char *type;
        const char *expected;
    } cases[] = {
        {"IP_IN", "<trap type=\"IP_IN\"><name>in</name><event>lost</event><port>2</port><info>i</info>"
                  "<ip>10.0.0.1</ip></trap>"},
        {"RATE", "<trap type=\"RATE\"><name>in</name><event>lost</event><port>2</port><info>i</info>"
                 "<value>7</value></trap>"},
        {"ASI", "<trap type=\"ASI\"><name>in</name><event>lost</event><port>2</port><info>i</info></trap>"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(gen_trap_xml(c.type, "in", "lost", 2, "10.0.0.1", 7, "i"), c.expected);
    // A null type gives a null result, whatever the other arguments.
    EXPECT_EQ(gen_trap_xml(nullptr, "in", "lost", 2, nullptr, 0, nullptr), nullptr);
    std::string big(3000, 'n');
    // A 3000-character name is cut so that the text has 1499 characters.
    EXPECT_EQ(strlen(gen_trap_xml("RATE", big.c_str(), "e", 1, nullptr, 1, "i")), 1499u);
}

} // namespace
