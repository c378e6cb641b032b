// IP inputs: the table-12 image (8-byte items written out by hand: address,
// port, index, byte 7 = bypass 0x02 | FEC 0x10 | 0x20 | val 0x40) against the
// FPGA model, and the memberships as the kernel reports them in
// /proc/net/igmp and /proc/net/mcfilter. Runs in tools/sandbox --net, with
// eth1 (the multicast interface) up at 10.9.0.5.
#include "engine_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <utility>

namespace {

using engine_test::EngineTest;
using engine_test::write_text;
using hx_test::read_file;

struct in_entry {
    std::string ip;
    int port;
    bool fec;
    std::vector<std::string> sources;
};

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

int apply_ip(const std::vector<in_entry> &entries)
{
    write_text(IN_IP_ADDR_CONFIG_TEMP, ip_file(entries));
    return apply_ip_in_addr_conf(0);
}

struct img_item {
    uint32_t a, b, c, d;
    int port, index;
    uint8_t flags; // bypass 0x02, FEC 0x10
};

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
        p[4] = static_cast<uint8_t>(it.port);
        p[5] = static_cast<uint8_t>(it.port >> 8);
        p[6] = static_cast<uint8_t>(it.index);
        p[7] = static_cast<uint8_t>(0x60 | it.flags);
    }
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
        if (line.empty() || line.rfind("Idx", 0) == 0)
            continue;
        if (line[0] != '\t') {
            std::istringstream f(line);
            std::string idx, name;
            f >> idx >> name;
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
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    struct ip_mreq_source ms = {};
    inet_pton(AF_INET, "239.255.77.77", &ms.imr_multiaddr);
    inet_pton(AF_INET, "10.9.0.5", &ms.imr_interface);
    inet_pton(AF_INET, "10.77.77.77", &ms.imr_sourceaddr);
    EXPECT_EQ(setsockopt(probe, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof ms), 0);
    std::string text = read_file("/proc/net/mcfilter");
    close(probe);
    std::set<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, dev, group, src;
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
        hx_test::run({"ip", "addr", "flush", "dev", "eth1"});
        ASSERT_EQ(hx_test::run({"ip", "addr", "add", "10.9.0.5/24", "dev", "eth1"}), 0);
        ASSERT_STREQ(get_multicast_eth_dev(), "eth1");
    }
};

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
    EXPECT_EQ(source_filters(), (std::set<std::pair<std::string, std::string>>{{"0xef010101", "0x0a000001"},
                                                                               {"0xef010101", "0x0a000002"}}));
    EXPECT_EQ(get_ip_in_addr_index("232.1.1.2", 1235), 1);
    EXPECT_EQ(get_ip_in_addr_index("232.1.1.2", 1234), -1);
    int port = 0;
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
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
    EXPECT_NE(error_msg().find("IPIN addr index table is full"), std::string::npos);

    // A file that replaces every input fits once the old ones are dropped.
    std::vector<in_entry> others(too_many.begin() + 1, too_many.end());
    EXPECT_EQ(apply_ip(others), 0);
    EXPECT_FALSE(igmp_groups().count("010101EF"));
}

TEST_F(IpIn, BypassMarksAddMissingInputs)
{
    ASSERT_EQ(apply_ip({{"239.1.1.1", 1234, false, {}}}), 0);
    EXPECT_EQ(check_ip_in_bypass_mask("239.5.5.5", 2000), 0);
    ASSERT_EQ(set_ip_in_bypass_mask("239.5.5.5", 2000, 1), 0);
    ASSERT_EQ(set_ip_in_bypass_mask("239.1.1.1", 1234, ENGINE_IP_OUT_CONSUMER), 0);
    ASSERT_EQ(set_ip_in_bypass_mask("239.1.1.1", 1234, 3), 0);
    EXPECT_EQ(table(12), in_image({{239, 1, 1, 1, 1234, 0, 0x02}, {239, 5, 5, 5, 2000, 1, 0x02}}));
    EXPECT_TRUE(igmp_groups().count("050505EF")) << "a marked input that was missing is joined";

    ASSERT_EQ(clear_ip_in_bypass_mask(1), 0);
    ASSERT_EQ(clear_ip_in_bypass_mask(ENGINE_IP_OUT_CONSUMER), 0);
    EXPECT_EQ(table(12), in_image({{239, 1, 1, 1, 1234, 0, 0x02}, {239, 5, 5, 5, 2000, 1, 0}})) << "port 3 remains";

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

} // namespace
