// IP inputs: the table-12 image (8-byte items written out by hand: address,
// port, index, byte 7 = bypass 0x02 | FEC 0x10 | 0x20 | val 0x40) against the
// FPGA model, and the memberships as the kernel reports them in
// /proc/net/igmp and /proc/net/mcfilter. Runs in tools/sandbox --net, with
// eth1 (the multicast interface) up at 10.9.0.5.
#include "engine_fixture.h"
#include "in_pid_build.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <utility>

namespace {

using engine_test::EngineTest;
using engine_test::write_text;
using hx_test::read_file;
using in_pid_build::mux_record;
using in_pid_build::pid_pair;

struct in_entry {
    std::string ip;
    int port;
    bool fec;
    std::vector<std::string> sources;
};

// Builds the input config XML with no whitespace or escaping. Fields go in as plain text, so
// callers can pass an address such as "239.1.1" or a port such as 70000 to test rejection.
std::string ip_file(const std::vector<in_entry> &entries)
{
    std::string s = "<IP_config>";
    for (const in_entry &e : entries) {
        s += "<address><ip>" + e.ip + "</ip><port>" + std::to_string(e.port) + "</port><fec_enable>" +
             (e.fec ? "YES" : "NO") + "</fec_enable>";
        for (const std::string &src : e.sources)
            s += "<source_addr>" + src + "</source_addr>";
        s += "</address>";
    }
    return s + "</IP_config>";
}

// Writes the file to the temp config path, then runs the apply. It returns the engine's result,
// which the tests expect to be 0 when the file is accepted and -1 when it is refused.
int apply_ip(const std::vector<in_entry> &entries)
{
    write_text(IN_IP_ADDR_CONFIG_TEMP, ip_file(entries));
    return apply_ip_in_addr_conf(0);
}

// One expected table-12 item. a.b.c.d is the address in dotted order, and index is the input slot
// the engine assigned.
struct img_item {
    uint32_t a, b, c, d;
    int port, index;
    uint8_t flags; // bypass 0x02, FEC 0x10
};

// Builds the whole 2048-byte expected image. Items go in 8 bytes apart from offset 0, in the order
// given, and every other byte stays zero. So the caller must list the items in the table's sort
// order, not by index.
std::vector<uint8_t> in_image(const std::vector<img_item> &items)
{
    std::vector<uint8_t> img(2048, 0);
    for (size_t i = 0; i < items.size(); i++) {
        const img_item &it = items[i];
        uint8_t *p = &img[8 * i];
        p[0] = static_cast<uint8_t>(it.d);
        p[1] = static_cast<uint8_t>(it.c);
        p[2] = static_cast<uint8_t>(it.b);
        p[3] = static_cast<uint8_t>(it.a);
        // The port goes in low byte first: 1234 (0x04D2) becomes D2 04. Bytes 4 and 5 are the only
        // room for it.
        p[4] = static_cast<uint8_t>(it.port);
        p[5] = static_cast<uint8_t>(it.port >> 8);
        p[6] = static_cast<uint8_t>(it.index);
        // 0x60 is always present (0x20 plus the val bit 0x40). The flags can add only bypass 0x02
        // or FEC 0x10.
        p[7] = static_cast<uint8_t>(0x60 | it.flags);
    }
    // The last byte is fixed at 0xc0 in every expected image, whatever the items.
    img[2047] = 0xc0;
    return img;
}

// Groups /proc/net/igmp lists for eth1, as its hex words ("010101EF").
std::set<std::string> igmp_groups()
{
    std::set<std::string> groups;
    std::istringstream in(read_file("/proc/net/igmp"));
    std::string line;
    bool in_dev = false;
    while (std::getline(in, line)) {
        // rfind(..., 0) == 0 is a prefix test. It skips the column header line.
        if (line.empty() || line.rfind("Idx", 0) == 0)
            continue;
        // A line with no leading tab names a device. The tab-indented lines after it are that
        // device's groups.
        if (line[0] != '\t') {
            std::istringstream f(line);
            std::string idx, name;
            f >> idx >> name;
            // in_dev holds until the next device line, so each group line belongs to the device
            // listed most recently.
            in_dev = name == "eth1";
        } else if (in_dev) {
            groups.insert(line.substr(line.find_first_not_of('\t'), 8));
        }
    }
    return groups;
}

// (group, source) pairs of /proc/net/mcfilter for eth1, as "0xef010101".
// The kernel lists a device's source filters only when its newest group has
// one, so a probe membership with a source is joined for the reading.
std::set<std::pair<std::string, std::string>> source_filters()
{
    // The probe joins a source-specific group of its own, on eth1's address 10.9.0.5. This makes
    // it the device's newest group for as long as the file is read.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    struct ip_mreq_source ms = {};
    inet_pton(AF_INET, "239.255.77.77", &ms.imr_multiaddr);
    inet_pton(AF_INET, "10.9.0.5", &ms.imr_interface);
    inet_pton(AF_INET, "10.77.77.77", &ms.imr_sourceaddr);
    // This is EXPECT rather than ASSERT, so the file is still read and the socket closed if the
    // join fails.
    EXPECT_EQ(setsockopt(probe, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof ms), 0);
    // The file is read before close(), because closing the socket drops the probe membership and
    // its source.
    std::string text = read_file("/proc/net/mcfilter");
    close(probe);
    std::set<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, dev, group, src;
        // The header line fails this four-field read and is skipped. The probe's own group is left
        // out of the result so it never shows in the comparisons.
        if (f >> idx >> dev >> group >> src && dev == "eth1" && group != "0xefff4d4d")
            out.insert({group, src});
    }
    return out;
}

class IpIn : public EngineTest {
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        hx_test::run({"ip", "link", "set", "eth1", "up"});
        // The flush runs first so no address left from an earlier run stays on the device. Its
        // result, like that of "link set", is not checked.
        hx_test::run({"ip", "addr", "flush", "dev", "eth1"});
        ASSERT_EQ(hx_test::run({"ip", "addr", "add", "10.9.0.5/24", "dev", "eth1"}), 0);
        // The engine must choose eth1 on its own, or the /proc readings would look at the wrong
        // device.
        ASSERT_STREQ(get_multicast_eth_dev(), "eth1");
    }
};

// Three inputs. Only the first has source filters, and only the second has FEC. Their indexes
// follow file order: 0, 1, 2.
const std::vector<in_entry> k_first = {
    {"239.1.1.1", 1234, false, {"10.0.0.1", "10.0.0.2"}},
    {"232.1.1.2", 1235, true, {}},
    {"239.1.1.3", 1234, false, {}},
};

TEST_F(IpIn, ApplyJoinsAndChangedApplyLeaves)
{
    ASSERT_EQ(apply_ip(k_first), 0);
    EXPECT_EQ(table(12),
              in_image({{239, 1, 1, 1, 1234, 0, 0}, {239, 1, 1, 3, 1234, 2, 0}, {232, 1, 1, 2, 1235, 1, 0x10}}))
        << "sorted by port, then address";
    std::set<std::string> joined = igmp_groups();
    for (const char *g : {"010101EF", "020101E8", "030101EF"})
        EXPECT_TRUE(joined.count(g)) << g;
    // Only the group with sources appears, once for each source. The other two groups have no
    // filter lines.
    EXPECT_EQ(source_filters(), (std::set<std::pair<std::string, std::string>>{{"0xef010101", "0x0a000001"},
                                                                               {"0xef010101", "0x0a000002"}}));
    // The lookup matches address and port together, so the same address on another port gives -1.
    EXPECT_EQ(get_ip_in_addr_index("232.1.1.2", 1235), 1);
    EXPECT_EQ(get_ip_in_addr_index("232.1.1.2", 1234), -1);
    int port = 0;
    // Returns the address text and stores the port through the pointer.
    EXPECT_STREQ(get_ip_in_addr_by_index(2, &port), "239.1.1.3");
    EXPECT_EQ(port, 1234);

    // The same file again keeps every socket.
    int socks[3] = {get_ip_in_socket(0), get_ip_in_socket(1), get_ip_in_socket(2)};
    ASSERT_EQ(apply_ip(k_first), 0);
    for (int s = 0; s < 3; s++)
        EXPECT_EQ(get_ip_in_socket(s), socks[s]) << s;

    for (const char *dir : {"/home/httpd/saved_conf", "/home/httpd/temp_conf"})
        write_text(std::string(dir) + "/in_IP_PSI_232.1.1.2_1235.xml", "<TS_INFO/>");
    ASSERT_EQ(apply_ip({
                  {"239.1.1.1", 1234, false, {"10.0.0.3"}}, // new source filter
                  {"239.1.1.3", 1234, true, {}},            // FEC switched on
                  {"239.1.1.4", 1236, false, {}},           // takes the slot 232.1.1.2 left
              }),
              0);
    EXPECT_EQ(table(12),
              in_image({{239, 1, 1, 1, 1234, 0, 0}, {239, 1, 1, 3, 1234, 2, 0x10}, {239, 1, 1, 4, 1236, 1, 0}}));
    joined = igmp_groups();
    for (const char *g : {"010101EF", "030101EF", "040101EF"})
        EXPECT_TRUE(joined.count(g)) << g;
    EXPECT_FALSE(joined.count("020101E8")) << "the dropped group is left";
    EXPECT_EQ(source_filters(), (std::set<std::pair<std::string, std::string>>{{"0xef010101", "0x0a000003"}}));
    // Input 2 keeps its socket even though its FEC flag changed.
    EXPECT_EQ(get_ip_in_socket(2), socks[2]) << "an unchanged source list keeps its socket";
    for (const char *dir : {"/home/httpd/saved_conf", "/home/httpd/temp_conf"})
        EXPECT_FALSE(file_exist((std::string(dir) + "/in_IP_PSI_232.1.1.2_1235.xml").c_str())) << dir;
}

TEST_F(IpIn, FailedApplyChangesNothing)
{
    ASSERT_EQ(apply_ip(k_first), 0);
    std::vector<uint8_t> image = table(12);
    std::set<std::string> joined = igmp_groups();
    auto filters = source_filters();
    // The write count is taken so the test can check that no failing case writes table 12 at all.
    int before = writes(12);

    std::vector<in_entry> too_many;
    for (int i = 0; i < 256; i++)
        too_many.push_back({"239.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 1000, false, {}});
    struct Case {
        const char *name;
        std::string text; // "" removes the file
    } cases[] = {
        {"missing file", ""},
        {"not XML", "<IP_config><address>"},
        {"address that is no IPv4 address", ip_file({{"239.1.1", 1234, false, {}}})},
        {"port above 65535", ip_file({{"239.1.1.9", 70000, false, {}}})},
        {"256 inputs for 255 slots", ip_file(too_many)},
    };
    // Every case must return -1 and leave the image, the write count, the memberships and the
    // source filters exactly as the first apply left them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for the "missing file" case, so the temp file is removed instead of
        // written.
        if (c.text.empty())
            unlink(IN_IP_ADDR_CONFIG_TEMP);
        else
            write_text(IN_IP_ADDR_CONFIG_TEMP, c.text);
        EXPECT_EQ(apply_ip_in_addr_conf(0), -1);
        EXPECT_EQ(writes(12), before);
        EXPECT_EQ(table(12), image);
        EXPECT_EQ(igmp_groups(), joined);
        EXPECT_EQ(source_filters(), filters);
    }
    // The table-full case leaves this text in the error message.
    EXPECT_NE(error_msg().find("IPIN addr index table is full"), std::string::npos);

    // A file that replaces every input fits once the old ones are dropped.
    std::vector<in_entry> others(too_many.begin() + 1, too_many.end());
    EXPECT_EQ(apply_ip(others), 0);
    EXPECT_FALSE(igmp_groups().count("010101EF"));
}

TEST_F(IpIn, BypassMarksAddMissingInputs)
{
    ASSERT_EQ(apply_ip({{"239.1.1.1", 1234, false, {}}}), 0);
    // An input that is not configured reports 0.
    EXPECT_EQ(check_ip_in_bypass_mask("239.5.5.5", 2000), 0);
    ASSERT_EQ(set_ip_in_bypass_mask("239.5.5.5", 2000, 1), 0);
    // Two consumers mark the same input. The item has one bypass bit, which stays set while any
    // consumer still holds it.
    ASSERT_EQ(set_ip_in_bypass_mask("239.1.1.1", 1234, ENGINE_IP_OUT_CONSUMER), 0);
    ASSERT_EQ(set_ip_in_bypass_mask("239.1.1.1", 1234, 3), 0);
    EXPECT_EQ(table(12), in_image({{239, 1, 1, 1, 1234, 0, 0x02}, {239, 5, 5, 5, 2000, 1, 0x02}}));
    EXPECT_TRUE(igmp_groups().count("050505EF")) << "a marked input that was missing is joined";

    ASSERT_EQ(clear_ip_in_bypass_mask(1), 0);
    ASSERT_EQ(clear_ip_in_bypass_mask(ENGINE_IP_OUT_CONSUMER), 0);
    EXPECT_EQ(table(12), in_image({{239, 1, 1, 1, 1234, 0, 0x02}, {239, 5, 5, 5, 2000, 1, 0}})) << "port 3 remains";

    // None of the refused calls below may write table 12.
    int before = writes(12);
    struct Case {
        const char *name, *addr;
        int port, consumer;
    } bad[] = {
        {"port at the port count", "239.1.1.1", 1234, 4},
        {"consumer beyond the IP outputs", "239.1.1.1", 1234, ENGINE_IP_OUT_CONSUMER + 1},
        {"no address", nullptr, 1234, 0},
        {"address text", "239.1.1.1.1", 1234, 0},
        {"UDP port", "239.1.1.1", -1, 0},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_ip_in_bypass_mask(c.addr, c.port, c.consumer), -1);
    }
    EXPECT_EQ(writes(12), before);

    // Applying the file again drops the input it does not list.
    ASSERT_EQ(apply_ip({{"239.1.1.1", 1234, false, {}}}), 0);
    EXPECT_FALSE(igmp_groups().count("050505EF"));
    EXPECT_EQ(table(12), in_image({{239, 1, 1, 1, 1234, 0, 0x02}}));
}

// --- The IP input PID list ---------------------------------------------------
// Table 18 in its IP layout (in_pid_build.h): 1024 items, the ports in the item.

std::vector<uint8_t> ip_pid_image(const std::vector<in_pid_build::pid_item> &items)
{
    return in_pid_build::pid_image(items, 1024);
}

// Builds one multicast program for a mux port. The PCR, map PCR, elementary and ECM pairs go
// through set_prog_pids, and ip_in_bypass is stored as given.
mux_prog_info_t ip_prog(const char *addr, int udp_port, int pcr, int map_pcr, const std::vector<pid_pair> &es,
                        const std::vector<pid_pair> &ecm = {}, int ip_in_bypass = 0)
{
    mux_prog_info_t p{};
    p.b_multicast = 1;
    // snprintf cuts the text to the field's size and always ends it with a terminator.
    snprintf(p.Multicast_ip, sizeof p.Multicast_ip, "%s", addr);
    p.ip_port = udp_port;
    p.pcr_pass = 1;
    p.ip_in_bypass = ip_in_bypass;
    in_pid_build::set_prog_pids(p, pcr, map_pcr, es, ecm);
    return p;
}

// Builds a PID bypass entry for address:port that maps ori_pid to map_pid. Both PIDs are cut to 16
// bits.
pid_bypass_item_t ip_bypass(const char *addr, int udp_port, int pid, int map_pid)
{
    pid_bypass_item_t b{};
    snprintf(b.Multicast_ip, sizeof b.Multicast_ip, "%s", addr);
    b.net_port = udp_port;
    b.ori_pid = static_cast<uint16_t>(pid);
    b.map_pid = static_cast<uint16_t>(map_pid);
    return b;
}

// Table 18 holds 2048 items for the SUB layout; the IP layout is the first 1024.
class IpInPid : public IpIn {
  protected:
    std::vector<uint8_t> ip_table18()
    {
        // The image is cut to 1024 items of 8 bytes, so whatever the SUB layout leaves in the rest
        // never enters the comparisons.
        std::vector<uint8_t> t = table(18);
        t.resize(1024 * 8);
        return t;
    }
};

TEST_F(IpInPid, PidTableOfPorts)
{
    ASSERT_EQ(apply_ip({{"239.1.1.1", 1234, false, {}}, {"239.1.1.2", 1234, false, {}}}), 0); // inputs 0, 1
    // Clears the flag first, so the check after the first write sees only that write's change.
    get_and_clear_mux_changed_flag(4);
    mux_record p0;
    p0.progs = {
        ip_prog("239.1.1.1", 1234, 0x100, 0x1100, {{0x100, 0x1100, 1}, {0x101, 0x1101, 1}, {0x102, 0x1102, 0}},
                {{0x150, 0x1150, 1}}),
        ip_prog("239.1.1.2", 1234, 0x200, 0x1200, {{0x201, 0x1201, 1}}, {}, 1), // taken with its own PCR
        ip_prog("239.1.1.2", 1234, 0x300, 0x1300, {}),                          // no elementary PID
        ip_prog("239.7.7.7", 99, 0, 0, {{0x400, 0x1400, 1}}),                   // input not configured, no PCR
        ip_prog("239.1.1.300", 1234, 0x500, 0x500, {{0x501, 0x501, 1}}),        // no address: skipped
    };
    p0.progs.push_back(ip_prog("239.1.1.1", 1234, 0x600, 0x1600, {{0x601, 0x1601, 1}}));
    p0.progs.back().b_multicast = 0; // an ASI program
    p0.bypass = {ip_bypass("239.1.1.1", 1234, 0x50, 0x1050), ip_bypass("255.255.255.255", 0, 0x51, 0x51)};

    ASSERT_EQ(set_ip_in_pid_table(p0.get(), 0), 0);
    std::vector<uint8_t> expected = ip_pid_image({
        {0x50, 0, 255, 0x1050, 0, 1},
        {0x100, 0, 0, 0x1100, 1, 1},
        {0x101, 0, 0, 0x1101, 0, 1},
        {0x150, 0, 0, 0x1150, 0, 1},
        {0x200, 1, 255, 0x1200, 0, 1},
        {0x201, 1, 255, 0x1201, 0, 1},
        {0x400, 2, 255, 0x1400, 0, 1},
    });
    EXPECT_EQ(ip_table18(), expected);
    EXPECT_EQ(writes(18), 1) << "one request of 1024 items";
    EXPECT_EQ(table(12), in_image({{239, 7, 7, 7, 99, 2, 0}, {239, 1, 1, 1, 1234, 0, 0}, {239, 1, 1, 2, 1234, 1, 0}}))
        << "an input the port uses is entered";
    EXPECT_EQ(igmp_groups().count("070707EF"), 1u) << "and joined";
    EXPECT_EQ(get_and_clear_mux_changed_flag(4), 1) << "the source list word of mux_port_num";

    // Port 1 shares the PCR and one elementary PID of 239.1.1.1:1234.
    mux_record p1;
    // Port 1 repeats PCR 0x100 and PID 0x101. Only those two items change, with their last field
    // going from 1 to 3 for ports 0 and 1.
    p1.progs = {ip_prog("239.1.1.1", 1234, 0x100, 0x1100, {{0x101, 0x1101, 1}})};
    ASSERT_EQ(set_ip_in_pid_table(p1.get(), 1), 0);
    expected = ip_pid_image({
        {0x50, 0, 255, 0x1050, 0, 1},
        {0x100, 0, 0, 0x1100, 1, 3},
        {0x101, 0, 0, 0x1101, 0, 3},
        {0x150, 0, 0, 0x1150, 0, 1},
        {0x200, 1, 255, 0x1200, 0, 1},
        {0x201, 1, 255, 0x1201, 0, 1},
        {0x400, 2, 255, 0x1400, 0, 1},
    });
    EXPECT_EQ(ip_table18(), expected);
    // Inserting the same address, port and PCR again returns the existing index 0 rather than a
    // new entry.
    EXPECT_EQ(insert_ip_in_pcr_index(0xef010101, 1234, 0x100, 2), 0) << "one PCR index entry for both ports";

    // A record with nothing to consider drops the port's items but writes
    // nothing; the next write carries the change.
    mux_record none;
    // Port 0's items are dropped without a write, as the count that stays at 2 shows. The changed
    // flag is still raised.
    ASSERT_EQ(set_ip_in_pid_table(none.get(), 0), 0);
    EXPECT_EQ(writes(18), 2);
    EXPECT_EQ(get_and_clear_mux_changed_flag(4), 1);
    ASSERT_EQ(set_ip_in_pid_table(p1.get(), 1), 0);
    // The next write for port 1 carries port 0's removal too: only 0x100 and 0x101 remain, with
    // mask 2 (port 1 alone).
    EXPECT_EQ(ip_table18(), ip_pid_image({{0x100, 0, 0, 0x1100, 1, 2}, {0x101, 0, 0, 0x1101, 0, 2}}));

    std::string dump = hx_test::capture_stdout([] {
        print_ip_in_pid_table();
        print_ip_mask_table();
    });
    // Looks for exact lines, spacing included, so a change to the print format fails here.
    EXPECT_NE(dump.find("    0 pass:1 id:0 type:3 pid:0100 map_pid:1100 index:0 scr:0 def:0 val:1 pcr:1 out_mask:0002\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("index :0  ip:ef010101 port:1234 pid:0100 output_mask:0006 \n"), std::string::npos) << dump;

    // With 4 ports, port 4 is refused.
    EXPECT_EQ(set_ip_in_pid_table(p1.get(), 4), -1) << "port beyond the port count";
    set_mux_port_num(8);
    // Raising the count to 8 still refuses port 7, which has no bit in the item. The count goes
    // back to 4 afterwards so later tests see the usual value.
    EXPECT_EQ(set_ip_in_pid_table(p1.get(), 7), -1) << "no bit for port 7 in the item";
    EXPECT_EQ(set_ip_in_pid_table(nullptr, 1), -1);
    set_mux_port_num(4);
}

TEST_F(IpInPid, FullPidListChangesNothing)
{
    ASSERT_EQ(apply_ip({{"239.1.1.1", 1234, false, {}}}), 0);
    mux_record small;
    small.progs = {ip_prog("239.1.1.1", 1234, 0x100, 0x100, {{0x101, 0x101, 1}})};
    ASSERT_EQ(set_ip_in_pid_table(small.get(), 0), 0);
    // These snapshots are taken so the failed call can be compared against them, table by table
    // and write count by write count.
    std::vector<uint8_t> t18 = ip_table18(), t12 = table(12);
    int w18 = writes(18), w12 = writes(12);

    // 40 programs of 26 PIDs on a new input: 1040 items for 1021 free slots.
    mux_record big;
    for (int p = 0; p < 40; p++) {
        std::vector<pid_pair> es;
        for (int k = 0; k < 26; k++)
            es.emplace_back(p * 26 + k + 0x10, p * 26 + k + 0x10, 1);
        big.progs.push_back(ip_prog("239.2.2.2", 2000, 0x1fff, 0, es));
    }
    // The request is refused as a whole. The new input is not entered in table 12, not joined, and
    // no table is written.
    EXPECT_EQ(set_ip_in_pid_table(big.get(), 1), -1);
    EXPECT_NE(error_msg().find("IP in PID table is full"), std::string::npos);
    EXPECT_EQ(writes(18), w18);
    EXPECT_EQ(writes(12), w12);
    EXPECT_EQ(ip_table18(), t18);
    EXPECT_EQ(table(12), t12);
    EXPECT_EQ(get_ip_in_addr_index("239.2.2.2", 2000), -1);
    EXPECT_EQ(igmp_groups().count("020202EF"), 0u);
}

} // namespace
