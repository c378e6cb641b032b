// Each reader's own behaviour: its fixture read field by field, and its edge cases.
#include <sys/stat.h>

#include <cstring>

#include "config/parse_IP_addr_config.h"
#include "config/parse_equip_config.h"
#include "config/parse_global_ctrl_config.h"
#include "config/parse_mux_config.h"
#include "config/parse_out_ASI_global_ctrl_config.h"
#include "config/parse_scr_config.h"
#include "config/parse_snmp_config.h"
#include "config/parse_sub_addr_config.h"
#include "config/parse_vekta_config.h"
#include "config/tests/config_test_util.h"

using namespace conf_test;

namespace {

// ------------------------------------------------------------------ equipment

TEST(EquipConfig, FixtureFields)
{
    // read_conf is given the text itself, and what it returns is tested as a boolean and used as a
    // pointer, with the given free function passed along for the record.
    auto c = read_conf(analyze_equip_config, free_equip_config, fixture("equip_config.xml"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cmd_port, 1234);
    EXPECT_EQ(c->status_port, 1235);
    EXPECT_EQ(c->disp_port, 1236);
    EXPECT_EQ(c->web_server_port, 80);
    EXPECT_EQ(c->static_ip, 1);
    // Asserted and not just expected, so the indexing into ip_list below is in range.
    ASSERT_EQ(c->ip_num, 2);
    EXPECT_STREQ(c->ip_list[0].ip_addr, "192.168.1.100");
    EXPECT_STREQ(c->ip_list[0].net_mask, "255.255.255.0");
    EXPECT_STREQ(c->ip_list[1].ip_addr, "10.20.30.40");
    EXPECT_STREQ(c->gate_way, "192.168.1.1");
    // mac_addr is the first device's address. The second device's address is checked separately
    // below.
    EXPECT_STREQ(c->mac_addr, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(c->second_dev_enable, 1);
    EXPECT_STREQ(c->second_dev_ip, "172.16.0.2");
    EXPECT_STREQ(c->second_dev_net_mask, "255.255.255.252");
    EXPECT_STREQ(c->second_dev_mac, "00:1A:2B:3C:4D:5F");
}

TEST(EquipConfig, SecondDeviceKeysReadOnlyWhenEnabled)
{
    // Only the enable value changes. The second device's keys stay in the file but must not be
    // read.
    std::string text = replace_once(fixture("equip_config.xml"), "<ENABLE_SECOND_DEV>YES", "<ENABLE_SECOND_DEV>NO");
    std::string out;
    auto c = read_conf(analyze_equip_config, free_equip_config, text, &out);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->second_dev_enable, 0);
    // The second device's texts stay empty even though the fixture holds them, and no Alarm line
    // is printed for keys that were skipped.
    EXPECT_STREQ(c->second_dev_ip, "");
    EXPECT_STREQ(c->second_dev_mac, "");
    EXPECT_EQ(alarms(out), 0);
}

TEST(EquipConfig, AddressTooLongForItsFieldIsNotShortened)
{
    // 192.168.100.1000 cut to its 16-byte field would read as 192.168.100.100.
    std::string text = replace_once(fixture("equip_config.xml"), "<IP_ADDRESS>192.168.1.100<",
                                    "<IP_ADDRESS>192.168.100.1000<");
    std::string out;
    auto c = read_conf(analyze_equip_config, free_equip_config, text, &out);
    ASSERT_TRUE(c);
    // The refused address stays empty instead of taking a shortened value. The next entry is
    // unaffected.
    EXPECT_STREQ(c->ip_list[0].ip_addr, "");
    EXPECT_STREQ(c->ip_list[1].ip_addr, "10.20.30.40");
    EXPECT_EQ(alarms(out), 1) << out;
    EXPECT_NE(out.find("parse_equip_config.cpp"), std::string::npos) << out;
}

TEST(EquipConfig, StaticDefaultsToOne)
{
    std::string out;
    // An empty root: no key at all, and no IP_LIST entries.
    auto c = read_conf(analyze_equip_config, free_equip_config, "<EQUIPMENT></EQUIPMENT>", &out);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->static_ip, 1);
    EXPECT_EQ(c->ip_num, 0);
    // STATIC, MAC_ADDRESS, GATEWAY and the four ports.
    EXPECT_EQ(alarms(out), 7);
}

// ------------------------------------------------------ global control, FPGA net

TEST(GlobalCtrlConfig, FixtureFields)
{
    // Each value here must match the fixture. The show check below also fixes the exact output
    // format.
    auto c = read_conf(analyze_global_ctrl_conf, free_global_ctrl_conf, fixture("global_ctrl_config.xml"));
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->encode, "utf-8");
    EXPECT_STREQ(c->language, "chs");
    EXPECT_STREQ(c->ui_style, "dark");
    EXPECT_EQ(c->IGMP_version, 3);
    EXPECT_EQ(c->compress_config, 0);
    EXPECT_EQ(c->remux_EIT, 0);
    EXPECT_EQ(c->scanNIT, 1);
    EXPECT_EQ(c->scanCAT, 0);
    EXPECT_EQ(c->IP_out_TTL, 64);
    EXPECT_EQ(c->phy_cpu_enable, 1);
    EXPECT_EQ(c->hls_output_enable, 1);
    std::string shown = stream_text([&](FILE *fp) { show_global_ctrl_conf(c.get(), fp); });
    // The shown line holds only some of the fields. scanNIT, scanCAT and the enable flags are not
    // printed, and the spacing is compared exactly.
    EXPECT_EQ(shown, "\t encode:utf-8  language:chs IGMP_version:3 ui_style:dark compress:0 remux_EIT:0 IP_out_TTL:64 \n");
}

TEST(GlobalCtrlConfig, EmptyRootKeepsEveryDefaultWithFiveAlarms)
{
    std::string out;
    // A self-closed root is accepted as the root with no children, so every field takes its
    // default.
    auto c = read_conf(analyze_global_ctrl_conf, free_global_ctrl_conf, "<global_ctrl_conf/>", &out);
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->encode, "gb2312");
    EXPECT_STREQ(c->language, "eng");
    EXPECT_STREQ(c->ui_style, "default");
    EXPECT_EQ(c->IGMP_version, 2);
    EXPECT_EQ(c->compress_config, 1);
    EXPECT_EQ(c->remux_EIT, 1);
    EXPECT_EQ(c->scanNIT, 0);
    EXPECT_EQ(c->scanCAT, 1);
    EXPECT_EQ(c->IP_out_TTL, -1);
    EXPECT_EQ(c->phy_cpu_enable, 0);
    EXPECT_EQ(c->hls_output_enable, 0);
    EXPECT_EQ(alarms(out), 5) << out;
}

TEST(FpgaNetConfig, EntriesOrBuiltInAddresses)
{
    // Each case is a file text and what the FPGA net reader must return for it. A fresh directory
    // per case keeps the files apart.
    struct Case {
        const char *name;
        const char *text;     // null: no file at all
        int num;
        uint32_t ip0;
        uint8_t mac0_last;
        // Compared without the verbose flag: an empty message means the read must print nothing at
        // all.
        const char *message;  // printed without the verbose flag
    };
    const uint32_t builtin0 = 0xC1A80156;    // 193.168.1.86
    // The cases show the reader always returning a record. Entries are read up to two. Malformed
    // values are stored as zeros, but the entry still counts. With no entries, a wrong root or no
    // file, the two built-in entries are used, and only the last two of these print a message.
    const Case cases[] = {
        {"one entry",
         "<fpga_net_config><fpga_net><ip_addr>10.0.0.1</ip_addr><mac_addr>00:11:22:33:44:55</mac_addr></fpga_net>"
         "</fpga_net_config>",
         1, 0x0A000001, 0x55, ""},
        {"three entries cut to two",
         "<fpga_net_config><fpga_net><ip_addr>10.0.0.1</ip_addr><mac_addr>00:11:22:33:44:55</mac_addr></fpga_net>"
         "<fpga_net><ip_addr>10.0.0.2</ip_addr><mac_addr>00:11:22:33:44:56</mac_addr></fpga_net>"
         "<fpga_net><ip_addr>10.0.0.3</ip_addr><mac_addr>00:11:22:33:44:57</mac_addr></fpga_net></fpga_net_config>",
         2, 0x0A000001, 0x55, ""},
        {"bad values give zeros", "<fpga_net_config><fpga_net><ip_addr>10.0.0</ip_addr><mac_addr>zz</mac_addr></fpga_net>"
                                  "</fpga_net_config>",
         1, 0, 0, ""},
        {"no entries", "<fpga_net_config></fpga_net_config>", 2, builtin0, 0x48, ""},
        {"other root", "<fpga_net><ip_addr>10.0.0.1</ip_addr></fpga_net>", 2, builtin0, 0x48,
         "Cann't set fpga_net_config as xml root!"},
        {"no file", nullptr, 2, builtin0, 0x48, "Cann't parse file "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        std::string path = k.text ? dir.write("fpga.xml", k.text) : dir.path() + "/absent.xml";
        fpga_net_conf_t *c = nullptr;
        // Read with the verbose flag off, so only messages printed regardless of it can appear.
        std::string out = capture_stdout([&] { c = analyze_fpga_mac_conf(path.c_str()); }, false);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->fpga_net_num, k.num);
        EXPECT_EQ(c->ip[0], k.ip0);
        EXPECT_EQ(c->mac[0][5], k.mac0_last);
        if (*k.message) {
            EXPECT_NE(out.find(k.message), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        // The whole built-in set is checked only in the cases that fall back to it, told apart by
        // the count of 2 together with the built-in first address.
        if (k.num == 2 && k.ip0 == builtin0) {
            EXPECT_EQ(c->ip[1], 0xC1A80157u);
            const uint8_t mac1[6] = {0x3B, 0x64, 0xB2, 0x39, 0x68, 0x48};
            EXPECT_EQ(memcmp(c->mac[1], mac1, 6), 0);
            EXPECT_EQ(c->mac[0][0], 0x3A);
        }
        // The FPGA net record is freed by hand, since it is not held by a read_conf owner.
        free_fpga_mac_conf(c);
    }
}

// ------------------------------------------------------------------ output ASI

TEST(OutASIGlobalCtrlConfig, FixtureAndUncheckedPort)
{
    auto c = read_conf(analyze_out_ASI_global_ctrl_conf, free_out_ASI_global_ctrl_conf,
                       fixture("out_ASI_global_ctrl_config.xml"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->copy_image_enable, 1);
    EXPECT_EQ(c->copy_image_from, 3);
    // Exact text, including the separator line, so any change to the show format must be matched
    // here.
    EXPECT_EQ(stream_text([&](FILE *fp) { show_out_ASI_global_ctrl_conf(c.get(), fp); }),
              "--------------------show_out_ASI_global_ctrl_conf-------------------------------------\n"
              "\t b_copy_image_enable:YES  copy_image_from:3\n");
    // Port 0 is kept as written: the apply refuses it.
    auto zero = read_conf(analyze_out_ASI_global_ctrl_conf, free_out_ASI_global_ctrl_conf,
                          "<out_ASI_global_ctrl_conf><copy_image_enable>YES</copy_image_enable><from>0</from>"
                          "</out_ASI_global_ctrl_conf>");
    ASSERT_TRUE(zero);
    // The value is stored as written, with no range check at read time.
    EXPECT_EQ(zero->copy_image_from, 0);
}

// ------------------------------------------------------------------ IP addresses

TEST(IPAddrConfig, FixtureEntries)
{
    std::string out;
    auto c = read_conf(analyze_IP_addr_conf, free_IP_addr_conf, fixture("out_IP_addr_config.xml"), &out);
    ASSERT_TRUE(c);
    // Asserted so that addr[0], addr[1] and addr[2] below are in range.
    ASSERT_EQ(c->addr_num, 3);

    // A multiplexer output: neither the source IP nor the programs are read.
    const ip_addr_item_t &m = c->addr[0];
    // The first entry takes a multiplexer output, so its source IP keys and programs are left
    // unread: an empty IP, port 0, no programs and a null program array.
    EXPECT_EQ(m.form_MUX, 1);
    EXPECT_EQ(m.form_port, 2);
    EXPECT_STREQ(m.form_ip_addr, "");
    EXPECT_EQ(m.form_ip_port, 0);
    EXPECT_EQ(m.prog_num, 0);
    EXPECT_EQ(m.progs, nullptr);
    EXPECT_EQ(m.fec_enable, 1);
    EXPECT_EQ(m.fec_row_number, 10);
    EXPECT_EQ(m.fec_col_number, 5);
    EXPECT_EQ(m.net_port, 2);
    EXPECT_EQ(m.out_nibble, 7);
    const uint8_t mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x01};
    EXPECT_EQ(memcmp(m.MAC, mac, 6), 0);

    // Programs of an IP input.
    const ip_addr_item_t &d = c->addr[1];
    // The second entry demultiplexes an IP input, so its programs and source list are read.
    EXPECT_EQ(d.IP_demux, 1);
    EXPECT_STREQ(d.form_ip_addr, "239.9.9.9");
    EXPECT_EQ(d.form_ip_port, 1234);
    ASSERT_EQ(d.prog_num, 2);
    EXPECT_EQ(d.progs[0].service_id, 0x101);
    EXPECT_EQ(d.progs[0].pmt_pid, 0x100);
    EXPECT_EQ(d.progs[0].pcr_pid, 0x1FF);
    EXPECT_STREQ(d.progs[0].name, "News 24");
    ASSERT_EQ(d.progs[0].es_num, 2);
    EXPECT_EQ(d.progs[0].es_pid[1], 0x202);
    ASSERT_EQ(d.progs[0].ecm_num, 1);
    EXPECT_EQ(d.progs[0].ecm_pid[0], 0x300);
    // The second program has no ECM list. It counts 0.
    EXPECT_EQ(d.progs[1].ecm_num, 0);
    EXPECT_STREQ(d.progs[1].name, "Sport");
    ASSERT_EQ(d.sources.source_num, 2);
    EXPECT_STREQ(d.sources.source_addr[1], "10.1.1.2");

    // The third entry takes an ASI input on port 4.
    EXPECT_EQ(c->addr[2].form_ASI, 1);
    EXPECT_EQ(c->addr[2].form_port, 4);
    EXPECT_FALSE(stream_text([&](FILE *fp) { show_IP_addr_conf(c.get(), fp); }).empty());
}

// Builds a file with one address whose ASI and MUX switches are off. The extra text goes between
// those switches and the source IP keys, so each case can set form_IP, IP_demux and net_port.
std::string ip_entry(const std::string &extra)
{
    return "<IP_config><address><UDP_mode>YES</UDP_mode><ip>239.1.1.1</ip><port>1</port>"
           "<drop_empty_pack>NO</drop_empty_pack><form_port>1</form_port><form_ASI>NO</form_ASI>"
           "<form_MUX>NO</form_MUX><ASI_demux>NO</ASI_demux>" + extra +
           "<form_ip_addr>10.9.9.9</form_ip_addr><form_ip_port>99</form_ip_port>"
           "<program><service_id>7</service_id><pmt_pid>1</pmt_pid><pcr_pid>2</pcr_pid><name>P</name></program>"
           "</address></IP_config>";
}

TEST(IPAddrConfig, SourceSwitchesDecideWhatIsRead)
{
    struct Case {
        const char *name;
        std::string extra;
        bool source_ip;
        int programs;
        int net_port;
        int alarms;
    };
    // The cases show that form_IP YES reads the source IP but no programs, that IP_demux YES reads
    // the source IP and the programs, and that with neither the source is not read. A missing
    // net_port reads as 1 with one Alarm line.
    const Case cases[] = {
        {"IP input whole", "<form_IP>YES</form_IP><IP_demux>NO</IP_demux><net_port>3</net_port>", true, 0, 3, 0},
        {"IP input programs", "<form_IP>NO</form_IP><IP_demux>YES</IP_demux><net_port>3</net_port>", true, 1, 3, 0},
        {"no net_port", "<form_IP>NO</form_IP><IP_demux>NO</IP_demux>", false, 0, 1, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string out;
        auto c = read_conf(analyze_IP_addr_conf, free_IP_addr_conf, ip_entry(k.extra), &out);
        ASSERT_TRUE(c);
        const ip_addr_item_t &a = c->addr[0];
        EXPECT_STREQ(a.form_ip_addr, k.source_ip ? "10.9.9.9" : "");
        EXPECT_EQ(a.form_ip_port, k.source_ip ? 99 : 0);
        EXPECT_EQ(a.prog_num, k.programs);
        EXPECT_EQ(a.net_port, k.net_port);
        // The elementary and ECM lists of the program are absent: they count 0, silently.
        EXPECT_EQ(alarms(out), k.alarms) << out;
    }
}

TEST(IPAddrConfig, MacTexts)
{
    struct Case {
        const char *text;
        uint8_t bytes[6];
    };
    // The cases show that both ':' and '-' separate the bytes. A shorter text fills the leading
    // bytes and leaves the rest 0, and an empty text gives all zeros.
    const Case cases[] = {
        {"00:11:22:33:44:55", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"0a-0b-0c-0d-0e-0f", {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        {"aa:bb:cc", {0xaa, 0xbb, 0xcc, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        // The MAC element is appended after net_port in the extra text of one address whose
        // sources are off.
        auto c = read_conf(analyze_IP_addr_conf, free_IP_addr_conf,
                           ip_entry(std::string("<form_IP>NO</form_IP><IP_demux>NO</IP_demux><net_port>1</net_port>"
                                                "<MAC>") + k.text + "</MAC>"));
        ASSERT_TRUE(c);
        EXPECT_EQ(memcmp(c->addr[0].MAC, k.bytes, 6), 0);
    }
}

TEST(IPAddrConfig, NoAddressGivesEmptyRecord)
{
    std::string out;
    // A root with no address elements still gives a record, with no array allocated and no Alarm
    // line.
    auto c = read_conf(analyze_IP_addr_conf, free_IP_addr_conf, "<IP_config></IP_config>", &out);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->addr_num, 0);
    EXPECT_EQ(c->addr, nullptr);
    EXPECT_EQ(alarms(out), 0);
}

// ------------------------------------------------------------------ multiplexer

TEST(MuxConfig, FixtureFields)
{
    std::string out;
    auto c = read_conf(analyze_mux_config, free_mux_config, fixture("out_MUX_SCR_prog_config_1.xml"), &out);
    // Field values from the shared multiplexer and scrambler fixture. The scrambler test reads
    // other parts of the same file.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->i_out_port, 1);
    EXPECT_EQ(c->i_bitrate_kbps, 38000);
    EXPECT_EQ(c->pcr_insert_period_ms, 30);
    EXPECT_EQ(c->pack_204B, 0);
    EXPECT_EQ(c->burst, 1);
    EXPECT_EQ(c->Original_Network_ID, 0x2110);
    EXPECT_EQ(c->network_id, 0x3001);
    EXPECT_EQ(c->ts_id, 0x101);
    // bypass_all is present but not enabled: nothing of it is read.
    EXPECT_EQ(c->bypass_all_enable, 0);
    EXPECT_EQ(c->bypass_from_ASI, 0);
    EXPECT_EQ(c->bypass_ASI_port, 0);

    // Asserted so that programs[0] and programs[1] below are in range.
    ASSERT_EQ(c->i_programs_out_num, 2);
    const mux_prog_info_t &a = c->programs[0];
    EXPECT_EQ(a.b_multicast, 0);
    EXPECT_EQ(a.ip_in_bypass, 0);    // written YES, but only read for IP inputs
    EXPECT_EQ(a.sub_channel, 0);     // the file holds the code plus 1
    EXPECT_EQ(a.i_in_port, 2);
    EXPECT_EQ(a.scramble, 1);
    EXPECT_EQ(a.ori_service_id, 0x0001);
    EXPECT_EQ(a.map_service_id, 0x0101);
    EXPECT_EQ(a.ori_pmt_pid, 0x1000);
    EXPECT_EQ(a.map_pcr_pid, 0x0201);
    EXPECT_EQ(a.pcr_pass, 1);
    // Asserted before indexing the elementary PID arrays at 1.
    ASSERT_EQ(a.i_element_num, 2);
    EXPECT_EQ(a.ori_elementary_pid[1], 0x0102);
    EXPECT_EQ(a.map_elementary_pid[1], 0x0202);
    EXPECT_EQ(a.elementary_pid_PASS[1], 1);
    ASSERT_EQ(a.ecm_num, 1);
    EXPECT_EQ(a.map_Ecm_pid[0], 0x0700);
    EXPECT_EQ(a.Ecm_pass[0], 0);
    const mux_prog_info_t &b = c->programs[1];
    // The second program is a multicast IP input, so its IP bypass, address and port are read.
    EXPECT_EQ(b.b_multicast, 1);
    EXPECT_EQ(b.ip_in_bypass, 1);
    EXPECT_STREQ(b.Multicast_ip, "239.9.9.9");
    EXPECT_EQ(b.ip_port, 1234);
    EXPECT_EQ(b.sub_channel, -1);

    // The code is the file's value minus 1, saturated at the lowest number.
    auto low = read_conf(analyze_mux_config, free_mux_config,
                         replace_once(fixture("out_MUX_SCR_prog_config_1.xml"), "<sub_channel>3</sub_channel>",
                                      "<sub_channel>-2147483648</sub_channel>"));
    ASSERT_TRUE(low);
    // The same rule read from the pid_bypass part of the fixture: its 3 reads back as 2, as
    // checked further on, and the lowest int32 does not wrap.
    EXPECT_EQ(low->pid_conf[0].sub_channel, INT32_MIN);
    // These checks are still on the fixture's second program from the first read, not on the low
    // record.
    EXPECT_EQ(b.insert_pcr, 1);
    EXPECT_EQ(b.ecm_num, 0);

    const vekta_conf_t &v = c->vekta_conf;
    // Pass flags read from the fixture's enable keys. Like the common-suite probes, enable YES is
    // read as not passed.
    EXPECT_EQ(v.pat_pass, 0);
    EXPECT_EQ(v.cat_pass, 1);
    EXPECT_EQ(v.pmt_pass, 0);
    EXPECT_EQ(v.sdt_pass, 0);
    EXPECT_EQ(v.nit_pass, 1);
    EXPECT_EQ(v.eit_pass, 0);
    EXPECT_EQ(v.bat_pass, 1);
    EXPECT_EQ(v.eit_add_pass, 0);
    EXPECT_EQ(v.pat_period, 100);
    EXPECT_EQ(v.cat_period, 500);
    EXPECT_EQ(v.nit_period, 7000);
    EXPECT_EQ(v.bat_period, 4000);

    // The pid_bypass entries are separate from the programs.
    ASSERT_EQ(c->pid_conf_num, 2);
    EXPECT_EQ(c->pid_conf[0].sub_sfp, 1);
    EXPECT_EQ(c->pid_conf[0].sub_channel, 2);
    EXPECT_EQ(c->pid_conf[0].ori_pid, 0x14);
    EXPECT_EQ(c->pid_conf[1].from_port, 3);
    EXPECT_EQ(c->pid_conf[1].map_pid, 0x900);
    EXPECT_EQ(c->pid_conf[1].scramble, 1);

    std::string shown = stream_text([&](FILE *fp) { show_mux_config(c.get(), fp); });
    // Only one line of the shown text is checked: the PAT period, with its newline.
    EXPECT_NE(shown.find("pat_period:100\n"), std::string::npos) << shown;
}

TEST(MuxConfig, WholeInputBypassSources)
{
    struct Case {
        const char *name;
        const char *from;
        int from_ASI, from_SUB, ASI_port, SUB_code, IP_port;
        const char *IP;
        int alarms;
    };
    // Which source is used: the element text with port and IP attributes. For SUB the code is the
    // port minus 1 (3 gives 2), a missing port gives -1 with an Alarm line, and the lowest int32
    // saturates. Any word other than ASI or SUB is read as IP. An IP longer than its 16 bytes is
    // refused but its port is kept. IP without attributes prints two Alarm lines, and no from
    // element prints one.
    const Case cases[] = {
        {"ASI", "<from port=\"2\">ASI</from>", 1, 0, 2, 0, 0, "", 0},
        {"SUB port 3", "<from port=\"3\">SUB</from>", 0, 1, 0, 2, 0, "", 0},
        {"SUB without port", "<from>SUB</from>", 0, 1, 0, -1, 0, "", 1},
        {"SUB lowest port", "<from port=\"-2147483648\">SUB</from>", 0, 1, 0, INT32_MIN, 0, "", 0},
        {"IP", "<from port=\"5000\" IP=\"239.1.2.3\">IP</from>", 0, 0, 0, 0, 5000, "239.1.2.3", 0},
        {"other word is IP", "<from IP='224.0.0.1' port='1'>UDP</from>", 0, 0, 0, 0, 1, "224.0.0.1", 0},
        {"IP too long for its 16 bytes", "<from port=\"1\" IP=\"239.100.100.1001\">IP</from>", 0, 0, 0, 0, 1, "", 1},
        {"IP without attributes", "<from>IP</from>", 0, 0, 0, 0, 0, "", 2},
        {"no from", "", 0, 0, 0, 0, 0, "", 1},
    };
    std::string base = fixture("out_MUX_SCR_prog_config_1.xml");
    // The from element is read only when the whole-input bypass is enabled, so it is switched on
    // for every case.
    base = replace_once(base, "<bypass_all_enable>NO", "<bypass_all_enable>YES");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string out;
        auto c = read_conf(analyze_mux_config, free_mux_config,
                           replace_once(base, "<from port=\"2\">ASI</from>", k.from), &out);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->bypass_all_enable, 1);
        EXPECT_EQ(c->bypass_from_ASI, k.from_ASI);
        EXPECT_EQ(c->bypass_from_SUB, k.from_SUB);
        EXPECT_EQ(c->bypass_ASI_port, k.ASI_port);
        EXPECT_EQ(c->bypass_SUB_code, k.SUB_code);
        EXPECT_EQ(c->bypass_IP_port, k.IP_port);
        EXPECT_STREQ(c->bypass_IP, k.IP);
        EXPECT_EQ(alarms(out), k.alarms) << out;
    }
}

TEST(MuxConfig, TableServerSettings)
{
    const std::string base = fixture("out_MUX_SCR_prog_config_1.xml");
    size_t from = base.find("\t<PSI_SI_VEKTA>");
    // The end position includes the closing tag and its newline, so the replacement text below
    // supplies its own newline.
    size_t to = base.find("</PSI_SI_VEKTA>\n") + strlen("</PSI_SI_VEKTA>\n");
    ASSERT_NE(from, std::string::npos);

    // No enable keys: PAT, CAT, PMT, SDT, BAT passed; NIT and EIT sent; default periods.
    std::string no_enable = "\t<PSI_SI_VEKTA><VEKTA_PAT/><VEKTA_CAT/><VEKTA_PMT/><VEKTA_SDT/><VEKTA_NIT/><VEKTA_EIT/>"
                            "<VEKTA_BAT/></PSI_SI_VEKTA>\n";
    std::string out;
    auto c = read_conf(analyze_mux_config, free_mux_config, base.substr(0, from) + no_enable + base.substr(to), &out);
    ASSERT_TRUE(c);
    const vekta_conf_t &v = c->vekta_conf;
    EXPECT_EQ((std::vector<int>{v.pat_pass, v.cat_pass, v.pmt_pass, v.sdt_pass, v.nit_pass, v.eit_pass, v.bat_pass,
                                v.eit_add_pass}),
              (std::vector<int>{1, 1, 1, 1, 0, 0, 1, 0}));
    EXPECT_EQ((std::vector<int>{v.pat_period, v.cat_period, v.pmt_period, v.sdt_period, v.nit_period, v.eit_period,
                                v.bat_period}),
              (std::vector<int>{0, 0, 0, 0, 5000, 10000, 1000}));
    // Fourteen Alarm lines: an enable and a period missing in each of the seven table elements.
    EXPECT_EQ(alarms(out), 14) << out;

    // No element at all: everything 0, one Alarm line.
    auto none = read_conf(analyze_mux_config, free_mux_config, base.substr(0, from) + base.substr(to), &out);
    ASSERT_TRUE(none);
    vekta_conf_t zero{};
    EXPECT_EQ(memcmp(&none->vekta_conf, &zero, sizeof zero), 0);
    EXPECT_EQ(alarms(out), 1) << out;
}

TEST(MuxConfig, MissingPartsStillGiveARecord)
{
    struct Case {
        const char *name;
        const char *from;
        const char *to;
        int alarms;
        bool rename;    // from and to are start tags: the end tag follows
    };
    // Each case hides one part of the fixture by renaming its tag or dropping an element, so the
    // file stays well formed. The count is the Alarm lines expected for the missing part; a
    // missing pid_bypass prints none.
    const Case cases[] = {
        {"program without sub_channel", "<sub_channel>1</sub_channel>\n\t\t\t<from_port>2", "<from_port>2", 1, false},
        {"no scramble_config", "<scramble_config>", "<scramble_config_old>", 1, true},
        {"no pid_bypass", "<pid_bypass>", "<pid_bypass_old>", 0, true},
        {"no programs", "<programs_out>", "<programs_old>", 1, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string text = replace_once(fixture("out_MUX_SCR_prog_config_1.xml"), k.from, k.to);
        if (k.rename) {
            // k.from + 1 skips the '<', so "<pid_bypass>" gives the closing tag "</pid_bypass>",
            // renamed to "</pid_bypass_old>".
            std::string close_from = std::string("</") + (k.from + 1);
            std::string close_to = std::string("</") + (k.to + 1);
            text = replace_once(text, close_from, close_to);
        }
        std::string out;
        auto c = read_conf(analyze_mux_config, free_mux_config, text, &out);
        ASSERT_TRUE(c);
        EXPECT_EQ(alarms(out), k.alarms) << out;
        if (strcmp(k.name, "program without sub_channel") == 0) {
            // A program without the key gets sub_channel -1.
            EXPECT_EQ(c->programs[0].sub_channel, -1);
        }
        if (strcmp(k.name, "no pid_bypass") == 0) {
            EXPECT_EQ(c->pid_conf_num, 0);
            EXPECT_EQ(c->pid_conf, nullptr);
        }
        if (strcmp(k.name, "no programs") == 0) {
            EXPECT_EQ(c->i_programs_out_num, 0);
            EXPECT_EQ(c->programs, nullptr);
        }
    }
    // The free function must accept a null record.
    free_mux_config(nullptr);
}

// ------------------------------------------------------------------ scrambler

TEST(ScrambleConfig, FixtureChannelsAndPrograms)
{
    std::string out;
    auto c = read_conf(analyze_scramble_config, free_scramble_config, fixture("out_MUX_SCR_prog_config_1.xml"), &out);
    ASSERT_TRUE(c);
    // The fixture selects Simulcrypt, so none of the BISS texts are read and sw stays null.
    EXPECT_EQ(c->scramble_mode, SCR_MODE_SIMULCRYPT);
    EXPECT_EQ(c->key_period, 10);
    EXPECT_EQ(c->sw, nullptr);
    // Asserted so that Channel[0] and Channel[1] below are in range.
    ASSERT_EQ(c->Channel_num, 2);
    const scr_channel_t &a = c->Channel[0];
    EXPECT_EQ(a.open, 1);
    EXPECT_EQ(a.ignore_emmg, 0);
    EXPECT_EQ(a.Super_CAS_id, 0x4AE10001);
    EXPECT_STREQ(a.ECMG_IP, "192.168.2.10");
    EXPECT_EQ(a.ECMG_port, 3337);
    EXPECT_EQ(a.ECM_channel_id, 1);
    EXPECT_EQ(a.EMMG_mode, 2);
    EXPECT_EQ(a.EMMG_tcp_port, 6000);
    EXPECT_EQ(a.EMMG_udp_port, 6000);
    EXPECT_EQ(a.EMM_pid, 0x500);
    // The descriptor's private data is kept as text, and its length counts characters: "01020304"
    // has length 8.
    ASSERT_EQ(a.cat_desc_num, 1);
    EXPECT_EQ(a.cat_desc[0].descriptor_tag, 9);
    EXPECT_EQ(a.cat_desc[0].ca_system_id, 0x4AE1);
    EXPECT_STREQ(a.cat_desc[0].private_data, "01020304");
    EXPECT_EQ(a.cat_desc[0].private_data_len, 8);
    const scr_channel_t &b = c->Channel[1];
    EXPECT_EQ(b.EMMG_mode, 1);
    EXPECT_EQ(b.ignore_emmg, 1);
    EXPECT_EQ(b.cat_desc_num, 0);

    // Item i of channel ch comes from ca_channel ch of program i.
    ASSERT_EQ(a.prog_num, 2);
    ASSERT_EQ(b.prog_num, 2);
    EXPECT_EQ(a.progs[0].ECM_pid, 0x601);
    EXPECT_STREQ(a.progs[0].AC_data, "00A1");
    EXPECT_EQ(a.progs[0].AC_data_len, 4);
    EXPECT_EQ(b.progs[0].ECM_pid, 0x602);
    EXPECT_STREQ(b.progs[0].AC_data, "00B2");
    EXPECT_EQ(a.progs[1].ECM_pid, 0x1FFF);
    ASSERT_EQ(a.progs[0].pmt_desc_num, 1);
    EXPECT_EQ(a.progs[0].pmt_desc[0].ca_pid, 0x601);
    EXPECT_EQ(b.progs[0].pmt_desc_num, 0);
    // Asserted before indexing es at 1.
    ASSERT_EQ(a.progs[0].es_num, 2);
    EXPECT_EQ(a.progs[0].es[0].map_elementary_pid, 0x201);
    EXPECT_EQ(a.progs[0].es[0].scramble_flag, 1);
    EXPECT_EQ(a.progs[0].es[1].scramble_flag, 0);
    EXPECT_EQ(a.progs[0].all_scramble_flag, 0);
    // The program's scramble_flag is 1 because one of its elementary PIDs is scrambled, while
    // all_scramble_flag is 0 because not all of them are.
    EXPECT_EQ(a.progs[0].scramble_flag, 1);
    EXPECT_EQ(b.progs[0].scramble_flag, 1);
    EXPECT_EQ(a.progs[1].scramble_flag, 0);
    EXPECT_EQ(a.progs[1].all_scramble_flag, 0);
}

// Builds a minimal scrambler document: the given scramble_config children and programs_out
// children under the output_config root.
std::string scr_text(const std::string &config, const std::string &programs)
{
    return "<output_config><scramble_config>" + config + "</scramble_config><programs_out>" + programs +
           "</programs_out></output_config>";
}

// One complete Channel with TCP EMMG mode and port 6000. Tests edit pieces of it with
// replace_once, so the fragments they search for must stay spelled exactly as here.
const char *scr_channel =
    "<Channel><open>YES</open><Super_CAS_id>1</Super_CAS_id><ECM_information><ECMG_IP>1.1.1.1</ECMG_IP>"
    "<ECMG_port>1</ECMG_port><ECM_channel_id>1</ECM_channel_id></ECM_information><EMM_information>"
    "<EMMG_IP>2.2.2.2</EMMG_IP><EMMG_port>6000</EMMG_port><EMM_pid>0x20</EMM_pid><EMMG_mode>TCP</EMMG_mode>"
    "</EMM_information></Channel>";

TEST(ScrambleConfig, BissTextsAreStoredButNeverShown)
{
    std::string out;
    // BISS-1 takes its key text from the sw attribute. The BISS-E key texts stay null.
    auto one = read_conf(analyze_scramble_config, free_scramble_config,
                         scr_text("<key_period>5</key_period><scramble_mode sw=\"1122334455667788\">BISS-1</scramble_mode>",
                                  ""),
                         &out);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->scramble_mode, SCR_MODE_BISS1);
    EXPECT_STREQ(one->sw, "1122334455667788");
    EXPECT_EQ(one->sw_len, 16);
    EXPECT_EQ(one->esw, nullptr);
    EXPECT_EQ(one->key, nullptr);

    // BISS-E takes esw and key attributes, here in single quotes. sw stays null.
    auto e = read_conf(analyze_scramble_config, free_scramble_config,
                       scr_text("<key_period>5</key_period>"
                                "<scramble_mode esw='A1B2C3D4E5F60718' key='0F1E2D3C4B5A6978'>BISS-E</scramble_mode>",
                                ""));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->scramble_mode, SCR_MODE_BISSE);
    EXPECT_STREQ(e->esw, "A1B2C3D4E5F60718");
    EXPECT_EQ(e->esw_len, 16);
    EXPECT_STREQ(e->key, "0F1E2D3C4B5A6978");
    EXPECT_EQ(e->key_len, 16);
    EXPECT_EQ(e->sw, nullptr);

    // Neither record's shown text may contain any of the three key texts. Only their length is
    // printed, as "16 characters".
    for (const scramble_conf_t *c : {one.get(), e.get()}) {
        std::string shown = stream_text([&](FILE *fp) { show_scramble_config(c, fp); });
        EXPECT_EQ(shown.find("1122334455667788"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("A1B2C3D4E5F60718"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("0F1E2D3C4B5A6978"), std::string::npos) << shown;
        EXPECT_NE(shown.find("16 characters"), std::string::npos) << shown;
    }
    // A null record prints this fixed text. The free function must also accept null.
    EXPECT_EQ(stream_text([](FILE *fp) { show_scramble_config(nullptr, fp); }), "No configure to show!\n");
    free_scramble_config(nullptr);
}

TEST(ScrambleConfig, ModeTexts)
{
    struct Case {
        const char *mode;
        int value;
        int alarms;
    };
    // The cases show that mode words are matched exactly. BISS-1 without its sw attribute is still
    // mode 1 but prints one Alarm line. Lower case, unknown words and a missing mode give 0 with
    // one Alarm line.
    const Case cases[] = {
        {"<scramble_mode>Simulcrypt</scramble_mode>", 0, 0},
        {"<scramble_mode>BISS-1</scramble_mode>", 1, 1},    // without its sw attribute
        {"<scramble_mode>biss-1</scramble_mode>", 0, 1},
        {"<scramble_mode>DVB-CSA</scramble_mode>", 0, 1},
        {"", 0, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mode);
        std::string out;
        auto c = read_conf(analyze_scramble_config, free_scramble_config,
                           scr_text(std::string("<key_period>5</key_period>") + k.mode, ""), &out);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->scramble_mode, k.value);
        // One more Alarm line for the empty program list.
        EXPECT_EQ(alarms(out), k.alarms + 1) << out;
    }
}

TEST(ScrambleConfig, EmmgModeWordsAndNumbers)
{
    struct Case {
        const char *text;    // null: no EMMG_mode element
        int mode;
        int alarms;
    };
    // The cases show that TCP and UDP are accepted, and so are the numbers 2 and 1. Other text or
    // 0 gives 2 with one Alarm line. A missing element gives 0 and two Alarm lines, plus the one
    // for the empty program list.
    const Case cases[] = {{"TCP", 2, 0}, {"UDP", 1, 0}, {"2", 2, 0}, {"1", 1, 0}, {"xyz", 2, 1}, {"0", 2, 1},
                          {nullptr, 0, 2}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text ? k.text : "(missing)");
        std::string channel = replace_once(scr_channel, "<EMMG_mode>TCP</EMMG_mode>",
                                           k.text ? std::string("<EMMG_mode>") + k.text + "</EMMG_mode>" : "");
        std::string out;
        auto c = read_conf(analyze_scramble_config, free_scramble_config,
                           scr_text("<key_period>5</key_period><scramble_mode>Simulcrypt</scramble_mode>" + channel,
                                    ""),
                           &out);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->Channel_num, 1);
        EXPECT_EQ(c->Channel[0].EMMG_mode, k.mode);
        // Both the TCP and the UDP port come from the single EMMG_port value, whatever the mode
        // is.
        EXPECT_EQ(c->Channel[0].EMMG_tcp_port, 6000);
        EXPECT_EQ(c->Channel[0].EMMG_udp_port, 6000);
        EXPECT_EQ(alarms(out), k.alarms + 1) << out;
    }
}

// One programinfo whose scramble_control holds a single ca_channel, matching the single channel of
// scr_channel.
std::string scr_program(const std::string &es, const std::string &ca = "<AC_data>AC</AC_data><ECM_pid>0x30</ECM_pid>")
{
    return "<programinfo>" + es + "<scramble_control><ca_channel>" + ca + "</ca_channel></scramble_control></programinfo>";
}

// An elementary PID element with the given number. A null flag leaves out scramble_flag, so that
// the carry-over rule below applies.
std::string es(int pid, const char *flag)
{
    std::string s = "<elementary_pid><map_elementary_pid>" + std::to_string(pid) + "</map_elementary_pid>";
    if (flag)
        s += std::string("<scramble_flag>") + flag + "</scramble_flag>";
    return s + "</elementary_pid>";
}

TEST(ScrambleConfig, ElementaryScrambleFlagCarriesOver)
{
    const std::string config = std::string("<key_period>5</key_period><scramble_mode>Simulcrypt</scramble_mode>") +
                               scr_channel;
    // The first elementary PID of the file without a flag is not scrambled; a later one
    // without a flag takes the flag of the one before it, also across programs.
    std::string programs = scr_program(es(1, nullptr) + es(2, "YES")) + scr_program(es(3, nullptr)) +
                           scr_program("") + scr_program(es(4, "NO") + es(5, "maybe"));
    std::string out;
    auto c = read_conf(analyze_scramble_config, free_scramble_config, scr_text(config, programs), &out);
    ASSERT_TRUE(c);
    const scr_channel_t &ch = c->Channel[0];
    ASSERT_EQ(ch.prog_num, 4);
    EXPECT_EQ(ch.progs[0].es[0].scramble_flag, 0);
    EXPECT_EQ(ch.progs[0].es[1].scramble_flag, 1);
    EXPECT_EQ(ch.progs[0].all_scramble_flag, 0);
    EXPECT_EQ(ch.progs[0].scramble_flag, 1);
    EXPECT_EQ(ch.progs[1].es[0].scramble_flag, 1);
    EXPECT_EQ(ch.progs[1].all_scramble_flag, 1);
    // A program without elementary PIDs is left zero in every channel; the next is read.
    EXPECT_EQ(ch.progs[2].es_num, 0);
    EXPECT_EQ(ch.progs[2].es, nullptr);
    EXPECT_EQ(ch.progs[2].ECM_pid, 0);
    EXPECT_EQ(ch.progs[2].AC_data, nullptr);
    // The reader prints this exact text, with a carriage return, for the program without PIDs.
    EXPECT_NE(out.find("no elem pid \r\n"), std::string::npos);
    EXPECT_EQ(ch.progs[3].es[0].scramble_flag, 0);
    EXPECT_EQ(ch.progs[3].es[1].scramble_flag, 0);
    EXPECT_EQ(ch.progs[3].ECM_pid, 0x30);
    // Three missing or unrecognised flags.
    EXPECT_EQ(alarms(out), 3) << out;
}

TEST(ScrambleConfig, PrivateDataLongerThanItsLengthFieldIsCut)
{
    // 300 characters, longer than a one-byte length field can count.
    std::string data(300, 'A');
    std::string channel = replace_once(scr_channel, "</EMM_information>",
                                       "</EMM_information><CAT_descriptor><descriptor><descriptor_tag>9</descriptor_tag>"
                                       "<ca_system_id>1</ca_system_id><ca_pid>2</ca_pid><private_data>" +
                                           data + "</private_data></descriptor></CAT_descriptor>");
    std::string out;
    auto c = read_conf(analyze_scramble_config, free_scramble_config,
                       scr_text("<key_period>5</key_period><scramble_mode>Simulcrypt</scramble_mode>" + channel, ""),
                       &out);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->Channel[0].cat_desc_num, 1);
    const ca_descriptor_t &d = c->Channel[0].cat_desc[0];
    // The text is cut to 255 characters, and its stored length agrees with strlen.
    EXPECT_EQ(d.private_data_len, 255);
    EXPECT_EQ(strlen(d.private_data), 255u);
    EXPECT_EQ(alarms(out), 2) << out;    // the cut and the empty program list
}

TEST(ScrambleConfig, MissingSectionsStillGiveARecord)
{
    std::string out;
    // A document with neither scramble_config nor programs_out still gives a record with no
    // channels. Each missing section prints one Alarm line.
    auto c = read_conf(analyze_scramble_config, free_scramble_config, "<output_config><outport>1</outport></output_config>",
                       &out);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Channel_num, 0);
    EXPECT_EQ(alarms(out), 2) << out;
}

// ------------------------------------------------------------------ SNMP

TEST(SnmpConfig, FixtureEventSlots)
{
    std::string out;
    auto c = read_conf(analyze_snmp_config, free_snmp_config, fixture("SNMP_conf.xml"), &out);
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->root_oid, "1.3.6.1.4.1.40001");
    EXPECT_STREQ(c->device_oid, "1.3.6.1.4.1.40001.1.2");
    EXPECT_STREQ(c->enterprise_oid, "1.3.6.1.4.1.40001.9");
    EXPECT_STREQ(c->remote_IP, "192.168.1.200");
    // The community is compared by its stored length, as in the common table.
    EXPECT_EQ(std::string(c->community, static_cast<size_t>(c->community_len)), "h3adend!");

    struct Slot {
        int index, enabled, severity, id, value;
        const char *info;
    };
    // Expected event slots by index. Slots without an entry in the fixture stay not enabled, with
    // zero fields and a null info text.
    const Slot slots[] = {
        {3, 1, 2, 301, 0, "ASI input 1 lost"},   {4, 0, 0, 0, 0, nullptr},
        {5, 1, 1, 501, 0, "fan 1"},              {6, 1, 2, 502, 0, "fan 2"},
        {7, 1, 4, 503, 0, "power supply"},       {10, 1, 4, 1001, 42, "temperature high"},
        {11, 1, 1, 1002, 42, "temperature normal"}, {12, 0, 0, 0, 0, nullptr},
        {13, 0, 0, 0, 0, nullptr},
    };
    for (const Slot &s : slots) {
        SCOPED_TRACE(s.index);
        const snmp_event_conf_t &e = c->event[s.index];
        EXPECT_EQ(e.enabled, s.enabled);
        EXPECT_EQ(e.severity, s.severity);
        EXPECT_EQ(e.id, s.id);
        EXPECT_EQ(e.value, s.value);
        if (s.info) {
            EXPECT_STREQ(e.info, s.info);
        } else {
            EXPECT_EQ(e.info, nullptr);
        }
    }
    std::string shown = stream_text([&](FILE *fp) { show_snmp_config(c.get(), fp); });
    // The community must never appear in the shown text, while event texts do.
    EXPECT_EQ(shown.find("h3adend!"), std::string::npos) << shown;
    EXPECT_NE(shown.find("temperature high"), std::string::npos);
}

TEST(SnmpConfig, CommunityDefaultsToBuiltInValue)
{
    std::string out;
    // No community element: the built-in text is used and no Alarm line is printed, since the key
    // is silent.
    auto c = read_conf(analyze_snmp_config, free_snmp_config,
                       "<snmp_conf><root_oid>1</root_oid><remote_IP>1.2.3.4</remote_IP><device_oid>1</device_oid>"
                       "<enterprise_oid>1</enterprise_oid></snmp_conf>",
                       &out);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c->community, static_cast<size_t>(c->community_len)), "gantry");
    EXPECT_EQ(alarms(out), 0);
}

// Wraps event elements in a document that holds every other key, so only the events can add Alarm
// lines.
std::string snmp_with(const std::string &events)
{
    return "<snmp_conf><root_oid>1</root_oid><remote_IP>1.2.3.4</remote_IP><device_oid>1</device_oid>"
           "<enterprise_oid>1</enterprise_oid>" + events + "</snmp_conf>";
}

TEST(SnmpConfig, OutcomeElements)
{
    struct Case {
        const char *name;
        std::string event;
        int slot, enabled, severity;
        int alarms;
    };
    // The cases show that event_index 26 and -1 write nothing: slots 25 and 0 stay empty, with one
    // Alarm line each. Severity words are matched exactly, so Critical is refused with severity 0.
    // An outcome trap must be exactly YES. An event with trap NO is skipped silently, while a
    // missing trap or an unknown type prints one line. A later outcome with the same index
    // overwrites the earlier one.
    const Case cases[] = {
        {"index 26", "<event trap='YES'><type>BOOLEAN</type><true_info trap='YES' event_index='26' id='1' severity='info'>x"
                     "</true_info></event>", 25, 0, 0, 2},    // the index, and the missing false_info trap
        {"index -1", "<event trap='YES'><type>BOOLEAN</type><true_info trap='YES' event_index='-1' id='1' severity='info'>x"
                     "</true_info><false_info trap='NO'/></event>", 0, 0, 0, 1},
        {"severity Critical", "<event trap='YES'><type>BOOLEAN</type><true_info trap='YES' event_index='2' id='1' "
                              "severity='Critical'>x</true_info><false_info trap='NO'/></event>", 2, 1, 0, 1},
        {"outcome trap yes", "<event trap='YES'><type>BOOLEAN</type><true_info trap='yes' event_index='2' id='1' "
                             "severity='info'>x</true_info><false_info trap='NO'/></event>", 2, 0, 0, 1},
        {"event trap NO", "<event trap='NO'><type>BOOLEAN</type><true_info trap='YES' event_index='2' id='1' "
                          "severity='info'>x</true_info></event>", 2, 0, 0, 0},
        {"event without trap", "<event><type>BOOLEAN</type><true_info trap='YES' event_index='2' id='1' "
                               "severity='info'>x</true_info></event>", 2, 0, 0, 1},
        {"unknown type", "<event trap='YES'><type>Counter</type><true_info trap='YES' event_index='2' id='1' "
                         "severity='info'>x</true_info></event>", 2, 0, 0, 1},
        {"INTEGER without value", "<event trap='YES'><type>INTEGER</type><true_info trap='YES' event_index='2' id='1' "
                                  "severity='warn'>x</true_info><false_info trap='NO'/></event>", 2, 1, 2, 1},
        {"later element overwrites", "<event trap='YES'><type>PrintableString</type>"
                                     "<info trap='YES' event_index='2' id='1' severity='info'>a</info>"
                                     "<info trap='YES' event_index='2' id='2' severity='critical'>b</info></event>",
         2, 1, 4, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string out;
        auto c = read_conf(analyze_snmp_config, free_snmp_config, snmp_with(k.event), &out);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->event[k.slot].enabled, k.enabled);
        EXPECT_EQ(c->event[k.slot].severity, k.severity);
        EXPECT_EQ(alarms(out), k.alarms) << out;
        // With the same index twice, the second element's text and id are the ones kept.
        if (strcmp(k.name, "later element overwrites") == 0) {
            EXPECT_STREQ(c->event[2].info, "b");
            EXPECT_EQ(c->event[2].id, 2);
        }
    }
}

TEST(SnmpConfig, EnabledEventWithoutTypeFailsTheRead)
{
    std::string out;
    // The first event is valid. The second has trap YES but no type element, which is expected to
    // make the whole read fail.
    auto c = read_conf(analyze_snmp_config, free_snmp_config,
                       snmp_with("<event trap='YES'><type>BOOLEAN</type><true_info trap='YES' event_index='1' id='1' "
                                 "severity='info'>ok</true_info><false_info trap='NO'/></event>"
                                 "<event trap='YES'><true_info trap='YES' event_index='2' id='1' severity='info'>x"
                                 "</true_info></event>"),
                       &out);
    EXPECT_FALSE(c);
    // The failure is reported as one error line, not as an Alarm line.
    EXPECT_EQ(errors(out), 1) << out;
}

// ------------------------------------------------------------------ SUB addresses

std::string sub_file(const std::vector<std::vector<std::string>> &addresses)
{
    std::string s = "<sub_config>";
    for (const auto &a : addresses) {
        s += "<address>";
        for (const auto &ch : a)
            s += "<channel>" + ch + "</channel>";
        s += "</address>";
    }
    return s + "</sub_config>";
}

TEST(SubAddrConfig, CodesFromAddressesAndChannels)
{
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> addresses;
        std::vector<int> codes;
        const char *message;    // printed without the verbose flag
        int alarms;
    };
    std::vector<std::vector<std::string>> ten(10, {"1"}), fifteen(15, {"1"}), sixteen(16, {"1"}), twenty(20, {"1"});
    const std::vector<int> sixteen_codes = {0, 256, 512, 768, 1024, 1280, 2304, 2560, 2816, 3072, 3328, 3584, 3840};
    // A code is the address index times 256 plus the channel minus 1. The third address's channel
    // 3 gives 2*256 + 2 = 514, and channel 0x100 of the second address gives 256 + 255 = 511.
    // Channels outside 1..256, empty or extreme, are skipped with one Alarm line each. Sixteen and
    // more addresses print the sub_addr_num message.
    const Case cases[] = {
        {"one address", {{"1", "2"}}, {0, 1}, "", 0},
        {"third address", {{}, {}, {"3"}}, {514}, "", 0},
        {"ten addresses", ten, {0, 256, 512, 768, 1024, 1280, 2304}, "", 0},
        {"fifteen addresses", fifteen, std::vector<int>(sixteen_codes.begin(), sixteen_codes.end() - 1), "", 0},
        {"sixteen addresses", sixteen, sixteen_codes, "sub_addr_num error 16 \r\n", 0},
        {"twenty addresses", twenty, sixteen_codes, "sub_addr_num error 20 \r\n", 0},
        {"no address", {}, {}, "", 0},
        {"channel 256 is the last of its address", {{"256"}, {"0x100"}}, {255, 511}, "", 0},
        // Channels outside 1..256 would name another address's codes: skipped.
        {"channel 0 and empty channel", {{}, {"0", "", "2"}}, {257}, "", 2},
        {"channel above 256", {{"257"}}, {}, "", 1},
        {"channel 257 is not channel 1 of the next address", {{"257"}, {"1"}}, {256}, "", 1},
        {"extreme channels", {{}, {"99999999999", "-99999999999"}}, {}, "", 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string quiet;
        // Read once without the verbose flag, so that only the messages printed regardless appear
        // and can be compared exactly.
        auto c = read_conf(analyze_sub_addr_conf, free_sub_addr_conf, sub_file(k.addresses), &quiet, false);
        ASSERT_TRUE(c);
        EXPECT_EQ(std::vector<int>(c->code, c->code + c->sub_num), k.codes);
        EXPECT_EQ(quiet, k.message);
        std::string out;
        // Read again with the default flag, only to count the Alarm lines.
        auto again = read_conf(analyze_sub_addr_conf, free_sub_addr_conf, sub_file(k.addresses), &out);
        EXPECT_EQ(alarms(out), k.alarms) << out;
    }
}

TEST(SubAddrConfig, FixtureAndDump)
{
    auto c = read_conf(analyze_sub_addr_conf, free_sub_addr_conf, fixture("in_sub_config.xml"));
    ASSERT_TRUE(c);
    // Fixture codes, four in all. The first two and last two come from single channels of address
    // 0, address 2 and so on, by the rule above.
    EXPECT_EQ(std::vector<int>(c->code, c->code + c->sub_num), (std::vector<int>{0, 1, 514, 767}));
    // This show takes no stream and prints to stdout. Its last line has no newline, and its
    // channel lines end in a carriage return and newline.
    std::string shown = capture_stdout([&] { show_sub_addr_conf(c.get()); });
    EXPECT_EQ(shown, "------------------addres num:4-----------------------\n"
                     "channel:0 \r\nchannel:1 \r\nchannel:514 \r\nchannel:767 \r\n"
                     "------------------addres num: end-----------------------");
    // A null record prints nothing.
    EXPECT_EQ(capture_stdout([] { show_sub_addr_conf(nullptr); }), "");
}

// ------------------------------------------------------------------ table server

TEST(VektaConfig, FixtureAndDump)
{
    auto c = read_conf(analyze_vekta_config, free_vekta_config, fixture("vekta_1.xml"));
    ASSERT_TRUE(c);
    // The shown text omits the BAT fields, so they are checked separately below.
    EXPECT_EQ(stream_text([&](FILE *fp) { show_vekta_config(c.get(), fp); }),
              "pat_pass:0\ncat_pass:1\npmt_pass:0\nsdt_pass:1\neit_pass:0\nadd_eit_pass:0\nnit_pass:0\n"
              "pat_period:100\ncat_period:500\npmt_period:200\nsdt_period:2000\neit_period:10000\nnit_period:5000\n");
    EXPECT_EQ(c->bat_pass, 1);
    EXPECT_EQ(c->bat_period, 1000);
}

TEST(VektaConfig, WriterProducesTheSeventeenLineFile)
{
    vekta_conf_t v{};
    v.pat_pass = 1;
    v.eit_add_pass = 1;
    v.pat_period = 100;
    v.pmt_period = 200;
    v.sdt_period = 2000;
    v.cat_period = 500;
    v.nit_period = 5000;
    v.eit_period = 10000;
    v.bat_period = 1000;
    // The second argument is the whole-input bypass flag. With it off, each pass flag is written
    // as-is and the order of the lines is fixed. The expected text has seventeen lines, the root
    // counted.
    EXPECT_EQ(format_vekta_config(&v, 0),
              "<VEKTA_CONF>\n"
              "\t<PAT_PASS_ENABLE>YES</PAT_PASS_ENABLE>\n"
              "\t<PMT_PASS_ENABLE>NO</PMT_PASS_ENABLE>\n"
              "\t<SDT_PASS_ENABLE>NO</SDT_PASS_ENABLE>\n"
              "\t<CAT_PASS_ENABLE>NO</CAT_PASS_ENABLE>\n"
              "\t<NIT_PASS_ENABLE>NO</NIT_PASS_ENABLE>\n"
              "\t<EIT_PASS_ENABLE>NO</EIT_PASS_ENABLE>\n"
              "\t<EIT_ADD_PASS_ENABLE>YES</EIT_ADD_PASS_ENABLE>\n"
              "\t<BAT_PASS_ENABLE>NO</BAT_PASS_ENABLE>\n"
              "\t<PAT_PERIOD>100</PAT_PERIOD>\n"
              "\t<PMT_PERIOD>200</PMT_PERIOD>\n"
              "\t<SDT_PERIOD>2000</SDT_PERIOD>\n"
              "\t<CAT_PERIOD>500</CAT_PERIOD>\n"
              "\t<NIT_PERIOD>5000</NIT_PERIOD>\n"
              "\t<EIT_PERIOD>10000</EIT_PERIOD>\n"
              "\t<BAT_PERIOD>1000</BAT_PERIOD>\n"
              "</VEKTA_CONF>\n");
    // A whole-input bypass passes every table.
    std::string all = format_vekta_config(&v, 1);
    // With the bypass on, all eight pass elements read YES, whatever the record holds.
    EXPECT_EQ(count_of(all, ">YES<"), 8);
    EXPECT_EQ(count_of(all, ">NO<"), 0);
}

// The file's elements as Python's parser sees them: "TAG=text" per line.
std::string etree_elements(const std::string &path)
{
    std::string out;
    int rc = run({"/usr/bin/python3", "-c",
                  "import sys, xml.etree.ElementTree as E\n"
                  "r = E.parse(sys.argv[1]).getroot()\n"
                  "print(r.tag)\n"
                  "for e in r: print(e.tag + '=' + (e.text or ''))\n",
                  path},
                 &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
}

TEST(VektaConfig, MuxSettingsWrittenAndReadBack)
{
    // Enables for the PAT and the PMT only: CAT, SDT, BAT passed, NIT and EIT sent.
    const std::string base = fixture("out_MUX_SCR_prog_config_1.xml");
    size_t from = base.find("\t<PSI_SI_VEKTA>");
    size_t to = base.find("</PSI_SI_VEKTA>\n") + strlen("</PSI_SI_VEKTA>\n");
    // Only PAT and PMT are enabled, with their periods. The other five table elements are absent
    // and take the reader's defaults.
    std::string vekta = "\t<PSI_SI_VEKTA><VEKTA_PAT><enable>YES</enable><period>90</period></VEKTA_PAT>"
                        "<VEKTA_PMT><enable>YES</enable><period>190</period></VEKTA_PMT></PSI_SI_VEKTA>\n";
    for (int bypass : {0, 1}) {
        SCOPED_TRACE(bypass);
        std::string text = base.substr(0, from) + vekta + base.substr(to);
        if (bypass)
            text = replace_once(text, "<bypass_all_enable>NO", "<bypass_all_enable>YES");
        auto mux = read_conf(analyze_mux_config, free_mux_config, text);
        ASSERT_TRUE(mux);
        TempDir dir;
        std::string path = dir.file("vekta_1.xml");
        // The multiplexer's table settings are written with its bypass flag, which comes from the
        // edited document.
        ASSERT_EQ(write_vekta_config(path.c_str(), &mux->vekta_conf, mux->bypass_all_enable), 0);

        // Pass values in tag order for the file written from these settings: PAT and PMT are
        // enabled, so not passed. SDT, CAT and BAT default to passed. NIT, EIT and the EIT
        // addition are not.
        const char *expect_pass[] = {"NO", "NO", "YES", "YES", "NO", "NO", "NO", "YES"};
        const char *tags[] = {"PAT", "PMT", "SDT", "CAT", "NIT", "EIT", "EIT_ADD", "BAT"};
        std::string want = "VEKTA_CONF\n";
        for (int i = 0; i < 8; i++)
            want += std::string(tags[i]) + "_PASS_ENABLE=" + (bypass ? "YES" : expect_pass[i]) + "\n";
        // The periods given are kept, SDT and CAT default to 0, and NIT, EIT and BAT keep their
        // nonzero defaults.
        want += "PAT_PERIOD=90\nPMT_PERIOD=190\nSDT_PERIOD=0\nCAT_PERIOD=0\nNIT_PERIOD=5000\nEIT_PERIOD=10000\n"
                "BAT_PERIOD=1000\n";
        EXPECT_EQ(etree_elements(path), want);

        std::string out;
        vekta_conf_t *back = nullptr;
        out = capture_stdout([&] { back = analyze_vekta_config(path.c_str()); });
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(alarms(out), 0);
        const vekta_conf_t &v = mux->vekta_conf;
        // Reading the written file back gives the multiplexer's flag, or 1 for every table when
        // the bypass was on.
        EXPECT_EQ(back->pat_pass, bypass | v.pat_pass);
        EXPECT_EQ(back->sdt_pass, bypass | v.sdt_pass);
        EXPECT_EQ(back->nit_pass, bypass | v.nit_pass);
        EXPECT_EQ(back->eit_add_pass, bypass);
        EXPECT_EQ(back->pmt_period, 190);
        EXPECT_EQ(back->bat_period, 1000);
        free_vekta_config(back);
    }
}

TEST(VektaConfig, WriteFailuresAreReportedAndLeaveNothingBehind)
{
    TempDir dir;
    vekta_conf_t v{};
    std::string absent_dir = dir.path() + "/no_such_dir/vekta_1.xml";
    // The parent directory does not exist, so the write fails with -1.
    EXPECT_EQ(write_vekta_config(absent_dir.c_str(), &v, 0), -1);

    // A directory standing at the path is not replaced.
    std::string blocked = dir.file("vekta_3.xml");
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    // A directory in place of the file also makes the write return -1. It is not removed.
    EXPECT_EQ(write_vekta_config(blocked.c_str(), &v, 0), -1);

    // Replacing a file rewrites it whole.
    std::string path = dir.file("vekta_2.xml");
    ASSERT_EQ(write_vekta_config(path.c_str(), &v, 1), 0);
    v.bat_period = 77;
    // The second write replaces the first completely. What remains is exactly the formatted text
    // of the new settings.
    ASSERT_EQ(write_vekta_config(path.c_str(), &v, 0), 0);
    EXPECT_EQ(read_file(path), format_vekta_config(&v, 0));

    std::string listing;
    run({"/bin/ls", "-A", dir.path()}, &listing);
    // Only the rewritten file and the blocking directory remain in the directory, so failed or
    // replaced writes leave no other files behind.
    EXPECT_EQ(listing, "vekta_2.xml\nvekta_3.xml\n");
    // Removes the directory made above, so only the test's own files are left in the temporary
    // directory.
    rmdir(blocked.c_str());
}

}  // namespace
