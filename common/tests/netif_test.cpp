// Interface requests, multicast joins and SysV semaphores, checked against
// what ip(8), /proc/net/igmp, /proc/net/mcfilter and ipcs(1) report.
// Runs only inside the sandbox (its own network and IPC namespaces, eth0).
#include "common/common.h"
#include "tests/support/hx_net.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Evaluated once at start-up. Each test asserts it, so outside the sandbox the tests fail instead
// of changing the host's interfaces.
const bool inside_sandbox =
    hx_test::require_sandbox("netif tests change network interfaces: run them through tools/sandbox --net");

using hx_test::link_mac;
using hx_test::open_fd_count;
using hx_test::read_file;
using hx_test::stdout_of;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The flag list of `ip link show DEV`, e.g. "BROADCAST,MULTICAST,UP,LOWER_UP".
std::string link_flags(const char *dev)
{
    std::string s = stdout_of({"ip", "link", "show", dev});
    // The flags are the text between the first < and >, or an empty string if either is absent.
    size_t a = s.find('<'), b = s.find('>');
    return a == std::string::npos || b == std::string::npos ? "" : s.substr(a + 1, b - a - 1);
}

// Commas around the list and the flag make UP match only as a whole entry, not inside LOWER_UP.
bool flag_up(const std::string &flags) { return has("," + flags + ",", ",UP,"); }

// Groups that /proc/net/igmp lists for a device, as its hex words.
std::vector<std::string> igmp_groups(const std::string &dev)
{
    std::vector<std::string> groups;
    std::string s = read_file("/proc/net/igmp");
    bool in_dev = false;
    size_t pos = 0;
    // A device line starts with an index, a tab, the name padded with spaces, and a colon. Group
    // lines under a device start with a tab, and their first 8 characters are the group in hex.
    while (pos < s.size()) {
        size_t end = s.find('\n', pos);
        std::string line = s.substr(pos, end - pos);
        pos = end == std::string::npos ? s.size() : end + 1;
        // Blank lines and the Idx heading are skipped.
        if (line.empty() || line.rfind("Idx", 0) == 0)
            continue;
        if (line[0] != '\t') {
            size_t tab = line.find('\t');
            size_t colon = line.find(':');
            std::string name = line.substr(tab + 1, colon - tab - 1);
            name.erase(name.find_last_not_of(' ') + 1);
            in_dev = name == dev;
        } else if (in_dev) {
            size_t a = line.find_first_not_of('\t');
            groups.push_back(line.substr(a, 8));
        }
    }
    return groups;
}

bool joined(const std::string &hex_group)
{
    for (const std::string &g : igmp_groups("eth0"))
        if (g == hex_group)
            return true;
    return false;
}

std::string quiet_stdout(const std::function<void()> &f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

class NetIf : public testing::Test {
protected:
    // Each test starts with eth0 down and without addresses.
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox);
        stdout_of({"ip", "addr", "flush", "dev", "eth0"});
        stdout_of({"ip", "link", "set", "eth0", "down"});
    }
};

TEST_F(NetIf, MacAddress)
{
    unsigned char mac[6];
    ASSERT_EQ(get_mac_addr("eth0", mac), 0);
    // Room for 17 characters and the terminator.
    char text[18];
    mac_bytes_to_str(mac, text);
    // mac_bytes_to_str gives upper-case hex, while ip prints lower case.
    EXPECT_EQ(text, [&] {
        std::string m = link_mac("eth0");
        for (char &c : m)
            c = static_cast<char>(toupper(c));
        return m;
    }());

    const unsigned char want[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    ASSERT_EQ(set_mac_addr("eth0", want), 0);
    EXPECT_EQ(link_mac("eth0"), "02:1a:2b:3c:4d:5e");
    ASSERT_EQ(get_mac_addr("eth0", mac), 0);
    EXPECT_EQ(memcmp(mac, want, 6), 0);

    // Stderr is captured to keep the expected error messages out of the test output.
    testing::internal::CaptureStderr();
    struct Case {
        const char *name;
        const char *ifname;
    } bad[] = {
        {"no such interface", "eth9"},
        {"name of 16 characters", "eth0567890123456"},
        {"empty name", ""},
        {"null name", nullptr},
    };
    // Every call must refuse these names. A 16-character name leaves no room for the terminator in
    // the 16-byte interface name.
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_mac_addr(c.ifname, mac), -1);
        EXPECT_EQ(set_mac_addr(c.ifname, want), -1);
        EXPECT_EQ(set_if_up(c.ifname, 1), -1);
        EXPECT_EQ(get_ip_addr(c.ifname), nullptr);
        EXPECT_EQ(set_ip_addr(c.ifname, "10.1.2.3"), -1);
        EXPECT_EQ(set_netmask(c.ifname, "255.255.255.0"), -1);
        EXPECT_EQ(set_broadcast_addr(c.ifname, "10.1.2.255"), -1);
    }
    EXPECT_EQ(get_mac_addr("eth0", nullptr), -1);
    EXPECT_EQ(set_mac_addr("eth0", nullptr), -1);
    testing::internal::GetCapturedStderr();
    // The refused calls left the address set above in place.
    EXPECT_EQ(link_mac("eth0"), "02:1a:2b:3c:4d:5e");
}

TEST_F(NetIf, UpDownAndUnchangedFlags)
{
    struct Step {
        int flag;
        bool want_up;
    } steps[] = {{1, true}, {2, true}, {0, false}, {2, false}, {1, true}};
    // Flag 1 brings the link up, 0 takes it down, and 2 leaves every flag as it was, whatever the
    // current state.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.flag);
        std::string before = link_flags("eth0");
        EXPECT_EQ(set_if_up("eth0", s.flag), 0);
        std::string after = link_flags("eth0");
        EXPECT_EQ(flag_up(after), s.want_up) << after;
        if (s.flag == 2) {
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(NetIf, Addresses)
{
    ASSERT_EQ(set_if_up("eth0", 1), 0);
    // An interface without an address gives null.
    EXPECT_EQ(get_ip_addr("eth0"), nullptr); // no address yet
    ASSERT_EQ(set_ip_addr("eth0", "10.1.2.3"), 0);
    // Before a netmask is given, the address shows with a /8 prefix.
    EXPECT_TRUE(has(stdout_of({"ip", "-br", "addr", "show", "eth0"}), "10.1.2.3/8")) << stdout_of({"ip", "-br", "addr", "show", "eth0"});
    ASSERT_EQ(set_netmask("eth0", "255.255.255.0"), 0);
    EXPECT_TRUE(has(stdout_of({"ip", "-br", "addr", "show", "eth0"}), "10.1.2.3/24"));
    ASSERT_EQ(set_broadcast_addr("eth0", "10.1.2.127"), 0);
    EXPECT_TRUE(has(stdout_of({"ip", "addr", "show", "eth0"}), "inet 10.1.2.3/24 brd 10.1.2.127")) << stdout_of({"ip", "addr", "show", "eth0"});
    const char *ip = get_ip_addr("eth0");
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip, "10.1.2.3");

    // Texts that do not parse leave the interface as it was.
    testing::internal::CaptureStderr();
    struct Case {
        const char *name;
        int (*set)(const char *, const char *);
        const char *text;
    } bad[] = {
        {"mask with a letter", set_netmask, "255.255.255.O"},
        {"empty mask", set_netmask, ""},
        {"null mask", set_netmask, nullptr},
        {"broadcast out of range", set_broadcast_addr, "10.1.2.256"},
        {"address with three parts", set_ip_addr, "10.1.2"},
        {"null address", set_ip_addr, nullptr},
    };
    // Each call must fail with -1 and change nothing, as the check after the loop confirms.
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set("eth0", c.text), -1);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(stdout_of({"ip", "addr", "show", "eth0"}), "inet 10.1.2.3/24 brd 10.1.2.127"));
    EXPECT_EQ(get_ip_addr("eth1"), nullptr);
}

class Multicast : public NetIf {
protected:
    void SetUp() override
    {
        NetIf::SetUp();
        stdout_of({"ip", "addr", "add", "10.1.2.3/24", "dev", "eth0"});
        stdout_of({"ip", "link", "set", "eth0", "up"});
    }
    // Builds a list from the given texts, each copied into its fixed-size field and cut to
    // MCAST_ADDR_LEN with a terminator.
    static mcast_src_list sources(std::initializer_list<const char *> addrs)
    {
        mcast_src_list l;
        memset(&l, 0, sizeof l);
        for (const char *a : addrs)
            snprintf(l.source_addr[l.source_num++], MCAST_ADDR_LEN, "%s", a);
        return l;
    }
};

TEST_F(Multicast, JoinWithoutSources)
{
    mcast_src_list none = sources({});
    struct Case {
        const char *name;
        const mcast_src_list *list;
    } cases[] = {{"no list", nullptr}, {"list of count 0", &none}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(joined("030201EF"));
        int fd = multicast_rcv_socket("239.1.2.3", "10.1.2.3", c.list);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(joined("030201EF"));
        unsigned char ttl = 0;
        socklen_t len = sizeof ttl;
        getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
        EXPECT_EQ(ttl, 8);
        EXPECT_FALSE(has(read_file("/proc/net/mcfilter"), "0xef010203"));
        close(fd);
        // Closing the socket leaves the group.
        EXPECT_FALSE(joined("030201EF"));
    }
}

TEST_F(Multicast, JoinWithSourceFilter)
{
    mcast_src_list l = sources({"10.9.9.1", "10.9.9.2"});
    int fd = multicast_rcv_socket("239.1.2.4", "10.1.2.3", &l);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(joined("040201EF"));
    std::string filter = read_file("/proc/net/mcfilter");
    // mcfilter shows the group and the source in hex in network order, one line per source.
    EXPECT_TRUE(has(filter, "eth0 0xef010204 0x0a090901")) << filter;
    EXPECT_TRUE(has(filter, "eth0 0xef010204 0x0a090902")) << filter;
    close(fd);
    EXPECT_FALSE(has(read_file("/proc/net/mcfilter"), "0xef010204"));
    EXPECT_FALSE(joined("040201EF"));
}

TEST_F(Multicast, RefusalsLeaveNoSocketAndNoJoin)
{
    mcast_src_list bad_source = sources({"10.9.9.1", "10.9.9.x"});
    mcast_src_list too_many = sources({});
    // One source more than MCAST_SRC_MAX is refused, as is a negative count.
    too_many.source_num = MCAST_SRC_MAX + 1;
    mcast_src_list negative = sources({});
    negative.source_num = -1;
    mcast_src_list unterminated = sources({});
    unterminated.source_num = 1;
    // A source field filled to its end, with no terminator.
    memset(unterminated.source_addr[0], '1', MCAST_ADDR_LEN);

    struct Case {
        const char *name;
        const char *group, *local;
        const mcast_src_list *list;
        const char *out;
    } cases[] = {
        {"null group", nullptr, "10.1.2.3", nullptr, ""},
        {"null local", "239.1.2.5", nullptr, nullptr, ""},
        {"bad group", "239.1.2.x", "10.1.2.3", nullptr, "Error,Invalid multicast_ip:239.1.2.x \n"},
        {"no interface with that address", "239.1.2.5", "10.200.0.1", nullptr, "Error!setsockopt IP_ADD_MEMBERSHIP"},
        {"bad source", "239.1.2.5", "10.1.2.3", &bad_source, "Error,Invalid multicast_ip:10.9.9.x \n"},
        {"33 sources", "239.1.2.5", "10.1.2.3", &too_many, ""},
        {"negative count", "239.1.2.5", "10.1.2.3", &negative, ""},
        {"source field without terminator", "239.1.2.5", "10.1.2.3", &unterminated,
         "Error,Invalid multicast_ip:11111111111111111111 \n"},
    };
    // A refused call must not leave a socket open, so the number of open descriptors stays the
    // same.
    int before = open_fd_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal must print exactly the text its case lists, which for most is nothing.
        std::string out = quiet_stdout([&] { EXPECT_EQ(multicast_rcv_socket(c.group, c.local, c.list), -1); });
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(open_fd_count(), before);
        EXPECT_FALSE(joined("050201EF"));
    }
}

TEST(Semaphores, CreateUseDelete)
{
    ASSERT_TRUE(inside_sandbox);
    int id = -5;
    // The id is both returned and stored through the pointer.
    int r = semaphore_create(0x4858, &id);
    ASSERT_GE(r, 0);
    EXPECT_EQ(r, id);
    std::string listed = stdout_of({"ipcs", "-s"});
    EXPECT_TRUE(has(listed, "0x00004858")) << listed;
    // init, p and v return 1 on success and 0 on failure, while delete returns 0 or -1.
    EXPECT_EQ(semaphore_init(id), 1);
    EXPECT_EQ(semaphore_p(id), 1);
    EXPECT_EQ(semaphore_v(id), 1);
    EXPECT_EQ(semaphore_p(id), 1);
    EXPECT_EQ(semaphore_v(id), 1);
    EXPECT_EQ(semaphore_delete(id), 0);
    EXPECT_FALSE(has(stdout_of({"ipcs", "-s"}), "0x00004858"));

    // Once the semaphore is deleted, every call on the id fails and reports the failure on stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(semaphore_init(id), 0);
    EXPECT_EQ(semaphore_p(id), 0);
    EXPECT_EQ(semaphore_v(id), 0);
    EXPECT_EQ(semaphore_delete(id), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "semaphore_p failed\n"));
    EXPECT_TRUE(has(err, "semaphore_v failed\n"));
    EXPECT_TRUE(has(err, "Failed to delete semaphore\n"));
}

} // namespace
