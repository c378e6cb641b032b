// Global controls, output ASI and the multicast interface: the FPGA model's
// register history, the IGMP proc file, `ip -4 addr` and multi_dev_ip.
// Runs in tools/sandbox --net (eth0, eth1 with MAC addresses, no address).
#include "engine_fixture.h"

#include "config/parse_equip_config.h"

namespace {

using engine_test::EngineTest;
using engine_test::write_text;
using hx_test::read_file;

// Only the captured stdout is returned; run_stdout's result is dropped, so callers see just the
// text.
std::string run_out(const std::vector<std::string> &argv)
{
    std::string out;
    hx_test::run_stdout(argv, &out);
    return out;
}

// "a.b.c.d/len" of every IPv4 address of the interface, space separated.
std::string if_addrs(const char *dev)
{
    std::istringstream in(run_out({"ip", "-4", "addr", "show", "dev", dev}));
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string word, addr;
        if (f >> word >> addr && word == "inet")
            out += (out.empty() ? "" : " ") + addr;
    }
    return out;
}

// Latest value written to a register history, or "" when it was never written, so callers need not
// check the size first.
std::string last(const std::vector<std::string> &h) { return h.empty() ? "" : h.back(); }

class Output : public EngineTest {
  protected:
    // Each test starts with eth0 and eth1 stripped of addresses and no multi_dev_ip file, which
    // the "" expectations for eth0 and the file rely on.
    void SetUp() override
    {
        EngineTest::SetUp();
        for (const char *dev : {"eth0", "eth1"})
            hx_test::run({"ip", "addr", "flush", "dev", dev});
        unlink(MULTI_DEV_IP_PATH);
    }
};

// One apply of the equipment config and the results expected from it.
struct equip_case {
    const char *name;
    const char *ip, *mask;
    int static_ip, ip_num, second;
    const char *second_ip;
    const char *want_eth1; // addresses of eth1 afterwards
    const char *want_src;  // the FPGA's source word in decimal, "" when none sent
    const char *want_file; // multi_dev_ip, "" when not written
};

// Starts from a zeroed config and fills only the first ip_list entry, even when ip_num is 2;
// snprintf cuts each string to its field's size.
equip_conf_t equip(const equip_case &c)
{
    equip_conf_t e{};
    e.static_ip = c.static_ip;
    e.ip_num = c.ip_num;
    snprintf(e.ip_list[0].ip_addr, sizeof e.ip_list[0].ip_addr, "%s", c.ip);
    snprintf(e.ip_list[0].net_mask, sizeof e.ip_list[0].net_mask, "%s", c.mask);
    e.second_dev_enable = c.second;
    snprintf(e.second_dev_ip, sizeof e.second_dev_ip, "%s", c.second_ip);
    return e;
}

TEST_F(Output, MulticastInterfaceOnEth1)
{
    ASSERT_STREQ(get_multicast_eth_dev(), "eth1");
    const equip_case cases[] = {
        // 193.168.1.10 = 0xC1A8010A
        {"first octet + 1", "192.168.1.10", "255.255.255.0", 1, 1, 0, "", "193.168.1.10/24", "3249013002",
         "193.168.1.10"},
        // A changed apply replaces the address: 193.168.2.20 = 0xC1A80214
        {"changed address", "192.168.2.20", "255.255.0.0", 1, 2, 0, "", "193.168.2.20/16", "3249013268",
         "193.168.2.20"},
        // 10.1.1.7 = 0x0A010107
        {"second device", "192.168.1.10", "255.255.255.0", 1, 1, 1, "10.1.1.7", "193.168.2.20/16", "167837959",
         "10.1.1.7"},
        {"254 wraps to 0", "254.1.2.3", "255.0.0.0", 1, 1, 0, "", "193.168.2.20/16", "", ""},
        {"223 turns multicast", "223.1.2.3", "255.0.0.0", 1, 1, 0, "", "193.168.2.20/16", "", ""},
        {"126 turns loopback", "126.1.2.3", "255.0.0.0", 1, 1, 0, "", "193.168.2.20/16", "", ""},
        {"no static address", "192.168.9.9", "255.255.255.0", 0, 1, 0, "", "193.168.2.20/16", "", ""},
        {"no address", "192.168.9.9", "255.255.255.0", 1, 0, 0, "", "193.168.2.20/16", "", ""},
        {"not an address", "192.168.9", "255.255.255.0", 1, 1, 0, "", "193.168.2.20/16", "", ""},
    };
    // The file is removed and the history length noted before each apply, so a non-empty want_src
    // means exactly one new write and "" means none.
    for (const equip_case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(MULTI_DEV_IP_PATH);
        size_t sent = history("multicast_src_ip").size();
        equip_conf_t e = equip(c);
        conf_multicast_eth_dev(&e, "/home/httpd/saved_conf/equipment.xml");
        EXPECT_EQ(if_addrs("eth1"), c.want_eth1);
        std::vector<std::string> h = history("multicast_src_ip");
        if (*c.want_src) {
            ASSERT_EQ(h.size(), sent + 1);
            EXPECT_EQ(h.back(), c.want_src);
        } else {
            EXPECT_EQ(h.size(), sent);
        }
        EXPECT_EQ(read_file(MULTI_DEV_IP_PATH), c.want_file);
    }
    // While eth1 is the multicast interface, eth0 never receives an address.
    EXPECT_EQ(if_addrs("eth0"), "");
    conf_multicast_eth_dev(nullptr, nullptr);
}

TEST_F(Output, MulticastInterfaceWithoutEth1)
{
    // Renaming eth1 away and resetting the chosen interface makes eth0 the fallback; EXPECT
    // failures do not stop the test, so the rename back at the end still runs.
    ASSERT_EQ(hx_test::run({"ip", "link", "set", "eth1", "name", "eth1x"}), 0);
    reset_multicast_eth_dev();
    EXPECT_STREQ(get_multicast_eth_dev(), "eth0");
    equip_conf_t e = equip({"", "192.168.1.10", "255.255.255.0", 1, 1, 0, "", "", "", ""});
    conf_multicast_eth_dev(&e, nullptr);
    EXPECT_EQ(if_addrs("eth0"), "") << "the interface is not touched";
    EXPECT_EQ(last(history("multicast_src_ip")), "3232235786"); // 192.168.1.10
    EXPECT_EQ(read_file(MULTI_DEV_IP_PATH), "192.168.1.10");
    ASSERT_EQ(hx_test::run({"ip", "link", "set", "eth1x", "name", "eth1"}), 0);
}

std::string igmp_proc() { return read_file(FORCE_IGMP_VERSION_PATH); }

std::string global_ctrl(const std::string &body) { return "<global_ctrl_conf>" + body + "</global_ctrl_conf>"; }

TEST_F(Output, GlobalControl)
{
    write_text(
        GLOBAL_CTRL_CONFIG_TEMP,
        global_ctrl("<IGMP_version>3</IGMP_version><IP_out_TTL>16</IP_out_TTL><phy_cpu_enable>YES</phy_cpu_enable>"));
    // apply_global_ctrl(0) reads GLOBAL_CTRL_CONFIG_TEMP, while apply_global_ctrl(1) further down
    // reads GLOBAL_CTRL_CONFIG_SAVED.
    ASSERT_EQ(apply_global_ctrl(0), 0);
    EXPECT_EQ(igmp_proc(), "3\n");
    EXPECT_EQ(history("ip_out_ttl"), std::vector<std::string>{"16"});

    // An IP_out_TTL of -1 is accepted but sends nothing, so the register keeps 16 while the IGMP
    // version still changes to 1.
    write_text(GLOBAL_CTRL_CONFIG_SAVED, global_ctrl("<IGMP_version>1</IGMP_version><IP_out_TTL>-1</IP_out_TTL>"));
    ASSERT_EQ(apply_global_ctrl(1), 0);
    EXPECT_EQ(igmp_proc(), "1\n");
    EXPECT_EQ(history("ip_out_ttl"), std::vector<std::string>{"16"}) << "TTL -1 leaves the FPGA's value";

    // Each refused file returns -1 and leaves both the proc file and the TTL register as the last
    // good apply set them; the values tried sit just outside the accepted ones, IGMP 4 and -1, TTL
    // 256 and -2.
    struct Case {
        const char *name;
        std::string text;
    } bad[] = {
        {"not XML", "<global_ctrl_conf><IGMP_version>"},
        {"other root", "<data/>"},
        {"IGMP version 4", global_ctrl("<IGMP_version>4</IGMP_version><IP_out_TTL>8</IP_out_TTL>")},
        {"IGMP version -1", global_ctrl("<IGMP_version>-1</IGMP_version><IP_out_TTL>8</IP_out_TTL>")},
        {"TTL 256", global_ctrl("<IGMP_version>2</IGMP_version><IP_out_TTL>256</IP_out_TTL>")},
        {"TTL -2", global_ctrl("<IGMP_version>2</IGMP_version><IP_out_TTL>-2</IP_out_TTL>")},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        write_text(GLOBAL_CTRL_CONFIG_TEMP, c.text);
        EXPECT_EQ(apply_global_ctrl(0), -1);
        EXPECT_EQ(igmp_proc(), "1\n");
        EXPECT_EQ(history("ip_out_ttl"), std::vector<std::string>{"16"});
    }

    // With no temp file the apply succeeds with the defaults: IGMP version 2 and TTL 1.
    unlink(GLOBAL_CTRL_CONFIG_TEMP);
    ASSERT_EQ(apply_global_ctrl(0), 0);
    EXPECT_EQ(igmp_proc(), "2\n") << "no file: the defaults";
    EXPECT_EQ(last(history("ip_out_ttl")), "1");
}

TEST_F(Output, OutAsiCopyMode)
{
    auto conf = [](const char *copy, const char *from) {
        return std::string("<out_ASI_global_ctrl_conf><copy_image_enable>") + copy + "</copy_image_enable><from>" +
               from + "</from></out_ASI_global_ctrl_conf>";
    };
    // A missing temp file is not an error here and sends nothing to the FPGA.
    unlink(OUT_ASI_GLOBAL_CTRL_CONFIG_TEMP);
    EXPECT_EQ(apply_out_ASI_global_ctrl(0), 0);
    EXPECT_TRUE(history("out_asi_global_ctrl").empty());

    // The register gets "enable,from-1": YES with from 2 sends "1,1", and NO with from 4 later
    // sends "0,3".
    write_text(OUT_ASI_GLOBAL_CTRL_CONFIG_TEMP, conf("YES", "2"));
    ASSERT_EQ(apply_out_ASI_global_ctrl(0), 0);
    EXPECT_EQ(history("out_asi_global_ctrl"), std::vector<std::string>{"1,1"});
    EXPECT_EQ(get_out_ASI_global_ctrl_port(0), 1);

    // From values 0, 5, -1 and INT_MIN are refused, as is the truncated XML below, and none of
    // them write the register.
    for (const char *from : {"0", "5", "-1", "-2147483648"}) {
        SCOPED_TRACE(from);
        write_text(OUT_ASI_GLOBAL_CTRL_CONFIG_TEMP, conf("NO", from));
        EXPECT_EQ(apply_out_ASI_global_ctrl(0), -1);
    }
    write_text(OUT_ASI_GLOBAL_CTRL_CONFIG_TEMP, "<out_ASI_global_ctrl_conf>");
    EXPECT_EQ(apply_out_ASI_global_ctrl(0), -1);
    EXPECT_EQ(history("out_asi_global_ctrl"), std::vector<std::string>{"1,1"}) << "refused: nothing sent";
    EXPECT_EQ(get_out_ASI_global_ctrl_port(3), 1);

    write_text(OUT_ASI_GLOBAL_CTRL_CONFIG_SAVED, conf("NO", "4"));
    ASSERT_EQ(apply_out_ASI_global_ctrl(1), 0);
    EXPECT_EQ(last(history("out_asi_global_ctrl")), "0,3");
    EXPECT_EQ(get_out_ASI_global_ctrl_port(3), 3);
}

// Builds a <data> document with one <asi> per pair; a null index leaves out <mux_index> for that
// output.
std::string asi_output(const std::vector<std::pair<const char *, const char *>> &outs)
{
    std::string s = "<data>";
    for (const auto &[dir, index] : outs) {
        s += "<asi><asi_dir_output>" + std::string(dir) + "</asi_dir_output>";
        if (index)
            s += "<mux_index>" + std::string(index) + "</mux_index>";
        s += "</asi>";
    }
    return s + "</data>";
}

TEST_F(Output, AsiOutputs)
{
    struct Want {
        std::string mux_index; // last value sent, "" when never
        std::string dir;
        int stored;
    };
    // For each of the four outputs, compares the last mux index and direction sent to the FPGA and
    // the index apply_output stored; 255 is stored for an output that is not enabled.
    auto check = [&](const std::vector<Want> &want) {
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            std::string n = "[" + std::to_string(i) + "]";
            EXPECT_EQ(last(history("asi_out_mux_index" + n)), want[i].mux_index);
            EXPECT_EQ(last(history("asi_out_dir" + n)), want[i].dir);
            EXPECT_EQ(get_asi_out_mux_index(i), want[i].stored);
        }
    };

    // Index 2 on output 0 is sent as 1; output 1 is disabled, so no index is sent and 255 is
    // stored; output 2 has no index and gets 2; output 3 with index 0 gets 3.
    write_text(GLOBAL_ASI_OUTPUT_CONFIG_TEMP, asi_output({{"YES", "2"}, {"NO", "3"}, {"YES", nullptr}, {"YES", "0"}}));
    ASSERT_EQ(apply_output(0), 0);
    check({{"1", "1", 1}, {"", "0", 255}, {"2", "1", 2}, {"3", "1", 3}});

    // Lowercase "yes" counts as disabled, index 4 on output 1 becomes 3, index 5 on output 2
    // leaves it at 2, and output 3, absent from the file, is disabled; disabled outputs keep their
    // last sent index.
    write_text(GLOBAL_ASI_OUTPUT_CONFIG_SAVED, asi_output({{"yes", "2"}, {"YES", "4"}, {"YES", "5"}}));
    ASSERT_EQ(apply_output(1), 0);
    check({{"1", "0", 255}, {"3", "1", 3}, {"2", "1", 2}, {"3", "0", 255}});

    size_t sent = history("asi_out_dir[0]").size();
    // Malformed XML returns -1 before any register write, so every value from the previous apply
    // remains.
    write_text(GLOBAL_ASI_OUTPUT_CONFIG_TEMP, "<data><asi>");
    EXPECT_EQ(apply_output(0), -1);
    EXPECT_EQ(history("asi_out_dir[0]").size(), sent);
    check({{"1", "0", 255}, {"3", "1", 3}, {"2", "1", 2}, {"3", "0", 255}});

    // With no temp file every output gets its own position as index, direction 0, and that index
    // stored.
    unlink(GLOBAL_ASI_OUTPUT_CONFIG_TEMP);
    ASSERT_EQ(apply_output(0), 0);
    check({{"0", "0", 0}, {"1", "0", 1}, {"2", "0", 2}, {"3", "0", 3}});
}

} // namespace
