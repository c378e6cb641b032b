// The equipment configuration on the sandbox's interfaces, checked with
// ip(8); the error slot of the status messages; the file editors, checked
// with xmllint. Runs inside tools/sandbox --net.
#include "halyx/equip_util.h"

#include "device/status_msg_shm.h"
#include "tests/support/hx_net.h"
#include "tests/support/hx_test.h"
#include "xml/xml_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Evaluated once when the program loads. SetUp asserts it before any ip command runs, so nothing
// here touches interfaces unless require_sandbox returned true.
const bool inside_sandbox =
    hx_test::require_sandbox("these tests change network interfaces: run them through tools/sandbox --net");

using hx_test::link_mac;
using hx_test::stdout_of;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The flags between '<' and '>' of `ip link show`, such as "BROADCAST,MULTICAST,UP,LOWER_UP", are
// wrapped in commas. That way ",UP," matches only the whole UP flag and never LOWER_UP.
bool is_up(const char *dev)
{
    std::string s = stdout_of({"ip", "link", "show", dev});
    size_t a = s.find('<'), b = s.find('>');
    return a != std::string::npos && has("," + s.substr(a + 1, b - a - 1) + ",", ",UP,");
}

// "address/prefix label" of each IPv4 address of a device, in order.
std::vector<std::string> addresses(const char *dev)
{
    std::vector<std::string> out;
    std::string s = stdout_of({"ip", "-4", "-o", "addr", "show", "dev", dev});
    size_t pos = 0;
    while ((pos = s.find(" inet ", pos)) != std::string::npos) {
        pos += 6;
        size_t sp = s.find(' ', pos);
        std::string addr = s.substr(pos, sp - pos);
        size_t g = s.find("global ", sp);
        size_t end = s.find_first_of(" \\\n", g + 7);
        out.push_back(addr + " " + s.substr(g + 7, end - g - 7));
    }
    return out;
}

equip_conf_t base_conf()
{
    equip_conf_t c;
    // Zeroing first leaves every field not set below at zero, including second_dev_enable and
    // cmd_port. Each test then changes only the fields it checks.
    memset(&c, 0, sizeof c);
    c.static_ip = 1;
    c.ip_num = 1;
    strcpy(c.ip_list[0].ip_addr, "10.5.0.2");
    strcpy(c.ip_list[0].net_mask, "255.255.255.0");
    strcpy(c.gate_way, "10.5.0.1");
    strcpy(c.mac_addr, "02:11:22:33:44:55");
    return c;
}

class Equip : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox);
        // Routes and addresses are flushed and both devices brought up. Every test therefore
        // starts from two up interfaces with no IPv4 address and no route.
        for (const char *dev : {"eth0", "vnet0"}) {
            stdout_of({"ip", "route", "flush", "dev", dev});
            stdout_of({"ip", "addr", "flush", "dev", dev});
            stdout_of({"ip", "link", "set", dev, "up"});
        }
        // Read once before each test, because the checks below expect the error slot to hold only
        // what this test's apply_equip_conf left in it.
        get_error_msg();
    }
};

TEST_F(Equip, AddressesAliasesMacAndRoute)
{
    equip_conf_t c = base_conf();
    c.ip_num = 3;
    strcpy(c.ip_list[1].ip_addr, "10.6.0.2");
    strcpy(c.ip_list[1].net_mask, "255.255.0.0");
    strcpy(c.ip_list[2].ip_addr, "10.7.0.2");
    strcpy(c.ip_list[2].net_mask, "255.0.0.0");
    EXPECT_EQ(apply_equip_conf(&c, "/x"), 0);
    EXPECT_EQ(link_mac("eth0"), "02:11:22:33:44:55");
    EXPECT_TRUE(is_up("eth0"));
    EXPECT_EQ(addresses("eth0"),
              (std::vector<std::string>{"10.5.0.2/24 eth0", "10.6.0.2/16 eth0:0", "10.7.0.2/8 eth0:1"}));
    // The full route table is streamed only into the failure message.
    EXPECT_TRUE(has(stdout_of({"ip", "route", "show", "default"}), "default via 10.5.0.1 dev eth0")) << stdout_of({"ip", "route"});
    // base_conf leaves second_dev_enable at 0.
    EXPECT_FALSE(is_up("vnet0")) << "no second device: vnet0 is taken down";
    EXPECT_EQ(get_error_msg(), nullptr);
}

TEST_F(Equip, SecondDevice)
{
    equip_conf_t c = base_conf();
    c.second_dev_enable = 1;
    strcpy(c.second_dev_ip, "172.16.0.9");
    strcpy(c.second_dev_net_mask, "255.255.255.0");
    strcpy(c.second_dev_mac, "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(apply_equip_conf(&c, "/x"), 0);
    EXPECT_EQ(addresses("vnet0"), std::vector<std::string>{"172.16.0.9/24 vnet0"});
    EXPECT_EQ(link_mac("vnet0"), "02:aa:bb:cc:dd:ee");
    EXPECT_TRUE(is_up("vnet0"));
}

TEST_F(Equip, BadMacIsReportedAndTheRestStillApplied)
{
    struct Case {
        const char *name;
        const char *mac;
        const char *error;
    } cases[] = {
        {"multicast", "01:00:5e:00:00:01", "Error!!!MAC address is invalid,it is a multicast MAC!\n"},
        {"empty", "", "Error!!!MAC address is invalid,please check your format!\n"},
        {"five groups", "02:11:22:33:44", "Error!!!MAC address is invalid,please check your format!\n"},
    };
    // Each case flushes eth0's addresses but keeps its MAC. Recording the MAC first proves that a
    // refused MAC leaves the link untouched. The call still returns -1, and the address and
    // default route are still applied.
    for (const Case &cs : cases) {
        stdout_of({"ip", "addr", "flush", "dev", "eth0"});
        std::string before = link_mac("eth0");
        equip_conf_t c = base_conf();
        strcpy(c.mac_addr, cs.mac);
        EXPECT_EQ(apply_equip_conf(&c, "/x"), -1) << cs.name;
        const char *msg = get_error_msg();
        // A null message becomes "" so that EXPECT_STREQ reports a plain mismatch instead of
        // comparing against null.
        EXPECT_STREQ(msg ? msg : "", cs.error) << cs.name;
        EXPECT_EQ(link_mac("eth0"), before) << cs.name;
        EXPECT_EQ(addresses("eth0"), std::vector<std::string>{"10.5.0.2/24 eth0"}) << cs.name;
        EXPECT_TRUE(has(stdout_of({"ip", "route", "show", "default"}), "via 10.5.0.1")) << cs.name;
    }
}

TEST_F(Equip, TextsThatAreNotIpv4NeverReachTheInterfaces)
{
    struct Case {
        const char *name;
        const char *ip, *mask, *gw;
    } cases[] = {
        {"gateway as an option", "10.5.0.2", "255.255.255.0", "-net"},
        {"gateway with a command", "10.5.0.2", "255.255.255.0", "10.5.0.1;reboot"},
        {"address with a command", "10.5.0.2 && reboot", "255.255.255.0", ""},
        {"short address", "10.5.2", "255.255.255.0", ""},
        {"octet too large", "10.5.0.256", "255.255.255.0", ""},
    };
    for (const Case &cs : cases) {
        equip_conf_t c = base_conf();
        // snprintf bounds each copy to its field's size, unlike the strcpy calls in base_conf.
        snprintf(c.ip_list[0].ip_addr, sizeof c.ip_list[0].ip_addr, "%s", cs.ip);
        snprintf(c.gate_way, sizeof c.gate_way, "%s", cs.gw);
        EXPECT_EQ(equip_conf_valid(&c), 0) << cs.name;
        apply_equip_conf(&c, "/x");
        EXPECT_EQ(stdout_of({"ip", "route", "show", "default"}), "") << cs.name;
        if (strcmp(cs.ip, "10.5.0.2") != 0) {
            EXPECT_TRUE(addresses("eth0").empty()) << cs.name;
        }
        // Flushed so the next case starts with eth0 bare.
        stdout_of({"ip", "addr", "flush", "dev", "eth0"});
    }
    equip_conf_t good = base_conf();
    EXPECT_EQ(equip_conf_valid(&good), 1);
    // 70000 lies beyond the 16-bit port range, so the otherwise valid configuration is refused.
    good.cmd_port = 70000;
    EXPECT_EQ(equip_conf_valid(&good), 0) << "port beyond 65535";
}

TEST_F(Equip, FileEditors)
{
    hx_test::TempDir tmp("hx-equip-test");
    // The file starts with MAC ...:01 and address 1.1.1.1. After both edits, xmllint must report
    // nothing and the parser must read back the new values.
    std::string path = tmp.write("equip.xml", "<EQUIPMENT><MAC_ADDRESS>02:00:00:00:00:01</MAC_ADDRESS>"
                                              "<IP_LIST><IP_ADDRESS>1.1.1.1</IP_ADDRESS></IP_LIST></EQUIPMENT>");
    modify_mac_in_equipment_config(path.c_str(), "02:00:00:00:00:02");
    EXPECT_EQ(modify_ip_conf(path.c_str(), "2.2.2.2"), 0);
    EXPECT_EQ(hx_test::xmllint_errors(path), "");
    // analyze_equip_config returns a heap structure that is released with free_equip_config.
    equip_conf_t *c = analyze_equip_config(path.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->mac_addr, "02:00:00:00:00:02");
    EXPECT_STREQ(c->ip_list[0].ip_addr, "2.2.2.2");
    free_equip_config(c);
    std::string before = hx_test::read_file(path);
    // A text that markup cannot hold is refused with -1, and the file must stay byte-for-byte as
    // it was.
    EXPECT_EQ(modify_ip_conf(path.c_str(), "a<b"), -1) << "a text the document cannot hold";
    EXPECT_EQ(hx_test::read_file(path), before);
    EXPECT_EQ(modify_ip_conf(tmp.file("missing.xml").c_str(), "2.2.2.2"), -1);
}

} // namespace
