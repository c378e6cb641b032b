// What every configuration reader shares, checked over all of them from one table:
// missing and malformed files, the root element and its message, missing keys (default
// kept, one Alarm line naming the reader's module, none for silent keys), number bases,
// YES/NO exactness, fixed texts that do not fit and list limits.
#include <cstring>
#include <functional>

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

using Rec = const void *;

// One key as it stands in the fixture: before + open + value + close + after, where only
// open + value + close is the key (before and after make the fragment unique and stay).
struct Probe {
    // Name shown by SCOPED_TRACE and in failure messages, so it should say which field of the
    // record is probed, with an index where the key repeats.
    const char *label;
    // The kind picks the tests a probe takes part in. NUM probes go through the number-base cases,
    // YESNO through the exact-word cases and TEXT through the fit cases. Every kind, OTHER
    // included, goes through the missing-key test, which is the only test an OTHER probe meets.
    enum Kind { NUM, YESNO, TEXT, OTHER } kind;
    // with_key looks for the exact concatenation in the fixture, so the five pieces together must
    // occur there verbatim. When the key is removed, before and after are written back, so any
    // context placed in them survives the removal.
    std::string before, open, value, close, after;
    // A silent key that is absent prints no Alarm line. An unrecognised YES/NO text is still
    // expected to print one, even for a silent key.
    bool silent;
    // Expected field value when the key is absent. For YESNO probes it is also the value expected
    // when the text is not an exact YES or NO.
    long missing;                            // NUM, YESNO, OTHER: the field without the key
    std::string missing_text;                // TEXT: the text without the key
    // Reads the probed field from the record. The record comes in as an untyped pointer and is
    // cast back with as<R>.
    std::function<long(Rec)> num;            // NUM, YESNO, OTHER
    std::function<std::string(Rec)> text;    // TEXT
    // Size of the fixed array including its terminator, so width - 1 characters fit and width
    // characters do not. Zero means a heap text, which is expected to be kept whole at any length.
    int width;                               // TEXT: array width, 0 for a heap text
    // For 16 and 8 the expected value is masked to that many bits before comparing. For example,
    // -1 into a 16-bit field is expected as 0xffff. Only 32-bit probes are checked for saturation
    // at the int32 limits.
    int bits;                                // NUM: 32, or 16 / 8 for unsigned narrow fields
};

// A list item of the fixture, repeated until the document holds more than the limit.
struct ListProbe {
    const char *label;
    // Must occur verbatim in the fixture. ListsAreCutAtTheirLimit replaces its first occurrence
    // with limit + 2 copies, so the document then holds more items than the limit.
    std::string item;
    // Largest count the record may hold. The test expects exactly this many items after the cut.
    int limit;
    bool alarm;                              // the cut prints an Alarm line
    // Reads the record's item count for this list.
    std::function<long(Rec)> count;
};

// One reader with its typed entry points wrapped behind untyped pointers, so a single
// parameterised suite can run the same checks over every reader.
struct ReaderDef {
    const char *name;
    // Alarm lines are expected to contain this text, so it must match the file name the reader
    // reports.
    const char *module;                      // source file named by its Alarm lines
    const char *fixture;
    // Name of the root element that the reader accepts. The tests also use it to build malformed
    // and nested documents.
    const char *root;
    // The whole expected stdout for a wrong root, compared exactly and not searched for, including
    // its newline.
    const char *root_msg;
    std::function<void *(const char *)> analyze;
    std::function<void(void *)> release;
    std::function<void(void *, FILE *)> show;
    std::vector<Probe> probes;
    std::vector<ListProbe> lists;
};

// gtest calls this to print a parameter in failure messages. Printing the name keeps it from
// dumping the struct's bytes.
void PrintTo(const ReaderDef &d, std::ostream *os) { *os << d.name; }

// Builds a ReaderDef from a reader's typed functions by capturing each one in a lambda that casts
// the untyped record back to R. The show pointer may be null, as for the sub reader. The wrapped
// show then does nothing, so its output is empty.
template <class R>
ReaderDef reader(const char *name, const char *module, const char *fixture, const char *root, const char *root_msg,
                 R *(*analyze)(const char *), void (*release)(R *), void (*show)(const R *, FILE *))
{
    // The function members start empty and are assigned just below. The probes and lists stay
    // empty until the caller fills them.
    ReaderDef d{name, module, fixture, root, root_msg, {}, {}, {}, {}, {}};
    d.analyze = [analyze](const char *p) -> void * { return analyze(p); };
    d.release = [release](void *r) { release(static_cast<R *>(r)); };
    d.show = [show](void *r, FILE *fp) {
        // A null show is skipped here, not called, so readers without a show function can still be
        // listed.
        if (show)
            show(static_cast<const R *>(r), fp);
    };
    return d;
}

// Casts an untyped record back to its reader's type inside the probe getters.
template <class R>
const R *as(Rec r)
{
    return static_cast<const R *>(r);
}

// General probe builder for keys that are not a plain element, such as an attribute or an element
// that needs surrounding context. The text fields stay empty and the width stays 0.
Probe num(const char *label, std::string before, std::string open, std::string value, std::string close,
          std::string after, bool silent, long missing, std::function<long(Rec)> get, int bits = 32)
{
    return Probe{label, Probe::NUM, before, open, value, close, after, silent, missing, "", get, {}, 0, bits};
}

// Probe for the whole element <tag>value</tag> with no context. The first such fragment in the
// fixture is the one replaced, so the value must make it unique, or the probed field must be the
// first one carrying it.
Probe elem_num(const char *label, const std::string &tag, const std::string &value, bool silent, long missing,
               std::function<long(Rec)> get, int bits = 32)
{
    return num(label, "", "<" + tag + ">", value, "</" + tag + ">", "", silent, missing, get, bits);
}

// The optional before text disambiguates an element that occurs more than once with the same text,
// pinning the probe to the occurrence that follows it.
Probe elem_yesno(const char *label, const std::string &tag, const std::string &value, bool silent, long missing,
                 std::function<long(Rec)> get, std::string before = "")
{
    return Probe{label, Probe::YESNO, before, "<" + tag + ">", value, "</" + tag + ">", "", silent, missing, "",
                 get, {}, 0, 32};
}

// The numeric fields are unused for TEXT and are set to 0. The missing text is compared against
// the getter's string.
Probe elem_text(const char *label, const std::string &tag, const std::string &value, bool silent,
                std::string missing, std::function<std::string(Rec)> get, int width, std::string before = "")
{
    return Probe{label, Probe::TEXT, before, "<" + tag + ">", value, "</" + tag + ">", "", silent, 0, missing,
                 {}, get, width, 32};
}

// A heap text can be null when its key is absent. Mapping null to "(null)" lets the test compare
// it as a std::string, since building a std::string from a null pointer is undefined.
std::string heap_or_null(const char *s) { return s ? s : "(null)"; }

// Each probe value must be spelled exactly as in its fixture, because with_key searches the
// fixture text for it. The probe's missing value must equal what the reader stores when the key is
// gone.
std::vector<ReaderDef> all_readers()
{
    std::vector<ReaderDef> v;

    // The equipment reader. Its STATIC key defaults to 1 when absent, which
    // EquipConfig.StaticDefaultsToOne also expects.
    ReaderDef equip = reader("equip", "parse_equip_config.cpp", "equip_config.xml", "EQUIPMENT",
                             "Cann't set EQUIPMENT as xml root!\n", analyze_equip_config, free_equip_config,
                             show_equip_config);
    equip.probes = {
        elem_num("CMD_PORT", "CMD_PORT", "1234", false, 0, [](Rec r) { return as<equip_conf_t>(r)->cmd_port; }),
        elem_num("WEB_SERVER_PORT", "WEB_SERVER_PORT", "80", false, 0,
                 [](Rec r) { return as<equip_conf_t>(r)->web_server_port; }),
        elem_yesno("STATIC", "STATIC", "YES", false, 1, [](Rec r) { return as<equip_conf_t>(r)->static_ip; }),
        elem_yesno("ENABLE_SECOND_DEV", "ENABLE_SECOND_DEV", "YES", true, 0,
                   [](Rec r) { return as<equip_conf_t>(r)->second_dev_enable; }),
        elem_text("GATEWAY", "GATEWAY", "192.168.1.1", false, "",
                  [](Rec r) { return std::string(as<equip_conf_t>(r)->gate_way); }, 16),
        elem_text("IP_LIST[1].SUBNET_MASK", "SUBNET_MASK", "255.255.0.0", false, "",
                  [](Rec r) { return std::string(as<equip_conf_t>(r)->ip_list[1].net_mask); }, 16),
        elem_text("SECOND_DEV.MAC_ADDRESS", "MAC_ADDRESS", "00:1A:2B:3C:4D:5F", false, "",
                  [](Rec r) { return std::string(as<equip_conf_t>(r)->second_dev_mac); }, 20),
    };
    // The list item is the fixture's second IP_LIST entry written out with its tabs and newlines.
    // The cut at EQUIP_MAX_IP is expected to print no Alarm line.
    equip.lists = {{"IP_LIST",
                    "\t<IP_LIST>\n\t\t<IP_ADDRESS>10.20.30.40</IP_ADDRESS>\n\t\t<SUBNET_MASK>255.255.0.0</SUBNET_MASK>\n"
                    "\t</IP_LIST>\n",
                    EQUIP_MAX_IP, false, [](Rec r) { return as<equip_conf_t>(r)->ip_num; }}};
    v.push_back(equip);

    ReaderDef global = reader("global_ctrl", "parse_global_ctrl_config.cpp", "global_ctrl_config.xml",
                              "global_ctrl_conf", "Cann't set global_ctrl_conf as xml root!\n",
                              analyze_global_ctrl_conf, free_global_ctrl_conf, show_global_ctrl_conf);
    // Shorthand cast reused by every global control getter below.
    auto g = [](Rec r) { return as<global_ctrl_conf_t>(r); };
    // The missing values of the five non-silent keys here (encode, language, ui_style,
    // IGMP_version, IP_out_TTL) give the five Alarm lines that
    // GlobalCtrlConfig.EmptyRootKeepsEveryDefaultWithFiveAlarms counts.
    global.probes = {
        elem_text("encode", "encode", "utf-8", false, "gb2312", [g](Rec r) { return std::string(g(r)->encode); }, 20),
        elem_text("language", "language", "chs", false, "eng", [g](Rec r) { return std::string(g(r)->language); },
                  20),
        elem_text("ui_style", "ui_style", "dark", false, "default",
                  [g](Rec r) { return std::string(g(r)->ui_style); }, 20),
        elem_num("IGMP_version", "IGMP_version", "3", false, 2, [g](Rec r) { return g(r)->IGMP_version; }),
        elem_num("IP_out_TTL", "IP_out_TTL", "64", false, -1, [g](Rec r) { return g(r)->IP_out_TTL; }),
        elem_yesno("compress_config", "compress_config", "NO", true, 1, [g](Rec r) { return g(r)->compress_config; }),
        elem_yesno("remux_EIT", "remux_EIT", "NO", true, 1, [g](Rec r) { return g(r)->remux_EIT; }),
        elem_yesno("scanNIT", "scanNIT", "YES", true, 0, [g](Rec r) { return g(r)->scanNIT; }),
        elem_yesno("scanCAT", "scanCAT", "NO", true, 1, [g](Rec r) { return g(r)->scanCAT; }),
        elem_yesno("phy_cpu_enable", "phy_cpu_enable", "YES", true, 0, [g](Rec r) { return g(r)->phy_cpu_enable; }),
        elem_yesno("hls_output_enable", "hls_output_enable", "YES", true, 0,
                   [g](Rec r) { return g(r)->hls_output_enable; }),
    };
    v.push_back(global);

    // The output ASI reader. Both of its keys print an Alarm line when absent.
    ReaderDef asi = reader("out_ASI", "parse_out_ASI_global_ctrl_config.cpp", "out_ASI_global_ctrl_config.xml",
                           "out_ASI_global_ctrl_conf", "Cann't set out_ASI_global_ctrl_conf as xml root!\n",
                           analyze_out_ASI_global_ctrl_conf, free_out_ASI_global_ctrl_conf,
                           show_out_ASI_global_ctrl_conf);
    asi.probes = {
        elem_yesno("copy_image_enable", "copy_image_enable", "YES", false, 0,
                   [](Rec r) { return as<out_ASI_global_ctrl_conf_t>(r)->copy_image_enable; }),
        elem_num("from", "from", "3", false, 0, [](Rec r) { return as<out_ASI_global_ctrl_conf_t>(r)->copy_image_from; }),
    };
    v.push_back(asi);

    ReaderDef ip = reader("IP_addr", "parse_IP_addr_config.cpp", "out_IP_addr_config.xml", "IP_config",
                          "Cann't set IP_config as xml root!\n", analyze_IP_addr_conf, free_IP_addr_conf,
                          show_IP_addr_conf);
    // Getters for the first and second address entries of the fixture. Each probe chooses the
    // entry whose first fragment it replaces.
    auto a0 = [](Rec r) { return &as<ip_addr_conf_t>(r)->addr[0]; };
    auto a1 = [](Rec r) { return &as<ip_addr_conf_t>(r)->addr[1]; };
    ip.probes = {
        elem_text("address[1].ip", "ip", "239.2.2.2", false, "", [a1](Rec r) { return std::string(a1(r)->ip); }, 20),
        elem_num("address[1].port", "port", "6000", false, 0, [a1](Rec r) { return a1(r)->port; }),
        elem_yesno("address[0].UDP_mode", "UDP_mode", "YES", false, 0, [a0](Rec r) { return a0(r)->UDP_mode; },
                   "<!-- a multiplexer output sent whole -->\n\t<address>\n\t\t"),
        elem_yesno("address[0].fec_enable", "fec_enable", "YES", true, 0, [a0](Rec r) { return a0(r)->fec_enable; }),
        elem_yesno("address[0].fec_row_enable", "fec_row_enable", "YES", true, 0,
                   [a0](Rec r) { return a0(r)->fec_row_enable; }),
        elem_yesno("address[0].fec_col_enable", "fec_col_enable", "NO", true, 0,
                   [a0](Rec r) { return a0(r)->fec_col_enable; }),
        elem_num("address[0].fec_row_number", "fec_row_number", "10", true, 0,
                 [a0](Rec r) { return a0(r)->fec_row_number; }),
        elem_num("address[0].fec_col_number", "fec_col_number", "5", true, 0,
                 [a0](Rec r) { return a0(r)->fec_col_number; }),
        elem_num("address[0].net_port", "net_port", "2", false, 1, [a0](Rec r) { return a0(r)->net_port; }, 8),
        elem_num("address[1].form_ip_port", "form_ip_port", "1234", false, 0,
                 [a1](Rec r) { return a1(r)->form_ip_port; }),
        Probe{"address[0].MAC", Probe::OTHER, "", "<MAC>", "01:00:5e:01:01:01", "</MAC>", "", true, 0, "",
              [a0](Rec r) { return a0(r)->MAC[0] | a0(r)->MAC[5]; }, {}, 0, 32},
        elem_text("program name", "name", "News 24", false, "(null)",
                  [a1](Rec r) { return heap_or_null(a1(r)->progs[0].name); }, 0),
    };
    // All three IP lists print an Alarm line when they are cut. The ES and ECM lists are those of
    // the second address's first program.
    ip.lists = {
        {"source_addr", "<source_addr>10.1.1.2</source_addr>", IP_MAX_SOURCE, true,
         [a1](Rec r) { return a1(r)->sources.source_num; }},
        {"elementary_pid.pid", "<pid>0x202</pid>", IP_PROG_MAX_ES, true, [a1](Rec r) { return a1(r)->progs[0].es_num; }},
        {"ECM_pid.pid", "<pid>0x300</pid>", IP_PROG_MAX_ECM, true, [a1](Rec r) { return a1(r)->progs[0].ecm_num; }},
    };
    v.push_back(ip);

    // The multiplexer reader. It shares its fixture and root with the scrambler reader below, and
    // each reads its own part of the document.
    ReaderDef mux = reader("mux", "parse_mux_config.cpp", "out_MUX_SCR_prog_config_1.xml", "output_config",
                           "Cann't set output_config as xml root!\n", analyze_mux_config, free_mux_config,
                           show_mux_config);
    auto m = [](Rec r) { return as<mux_conf_t>(r); };
    mux.probes = {
        elem_num("bitrate", "bitrate", "38000", false, 0, [m](Rec r) { return m(r)->i_bitrate_kbps; }),
        elem_num("Original_Network_ID", "Original_Network_ID", "0x2110", false, 0,
                 [m](Rec r) { return m(r)->Original_Network_ID; }, 16),
        elem_num("ts_id", "ts_id", "0x0101", false, 0, [m](Rec r) { return m(r)->ts_id; }),
        elem_yesno("pack_204B", "pack_204B", "NO", false, 0, [m](Rec r) { return m(r)->pack_204B; }),
        elem_yesno("burst", "burst", "YES", false, 0, [m](Rec r) { return m(r)->burst; }),
        elem_yesno("pcr_debug", "pcr_debug", "NO", true, 0, [m](Rec r) { return m(r)->pcr_debug; }),
        elem_yesno("bypass_all_enable", "bypass_all_enable", "NO", true, 0,
                   [m](Rec r) { return m(r)->bypass_all_enable; }),
        elem_num("programinfo[0].from_port", "from_port", "2", false, 0,
                 [m](Rec r) { return m(r)->programs[0].i_in_port; }),
        elem_num("programinfo[0].ori_pmt_pid", "ori_pmt_pid", "0x1000", false, 0,
                 [m](Rec r) { return m(r)->programs[0].ori_pmt_pid; }, 16),
        elem_text("programinfo[1].Multicast_ip", "Multicast_ip", "239.9.9.9", false, "",
                  [m](Rec r) { return std::string(m(r)->programs[1].Multicast_ip); }, 20),
        elem_yesno("VEKTA_NIT.enable", "enable", "NO", false, 1, [m](Rec r) { return !m(r)->vekta_conf.nit_pass; },
                   "<VEKTA_NIT>\n\t\t\t"),
        elem_yesno("VEKTA_PAT.enable", "enable", "YES", false, 0, [m](Rec r) { return !m(r)->vekta_conf.pat_pass; },
                   "<VEKTA_PAT>\n\t\t\t"),
        elem_num("VEKTA_BAT.period", "period", "4000", false, 1000, [m](Rec r) { return m(r)->vekta_conf.bat_period; }),
        elem_num("pid_conf[1].ori_pid", "ori_pid", "0x0800", false, 0, [m](Rec r) { return m(r)->pid_conf[1].ori_pid; },
                 16),
    };
    // Both item texts are the exact blocks in the fixture's first program. The cut at
    // MUX_PROG_MAX_PID prints one Alarm line.
    mux.lists = {
        {"elementary_pid",
         "\t\t\t<elementary_pid>\n\t\t\t\t<ori_elementary_pid>0x0102</ori_elementary_pid>\n"
         "\t\t\t\t<map_elementary_pid>0x0202</map_elementary_pid>\n\t\t\t\t<pass>YES</pass>\n"
         "\t\t\t\t<scramble_flag>NO</scramble_flag>\n\t\t\t</elementary_pid>\n",
         MUX_PROG_MAX_PID, true, [m](Rec r) { return m(r)->programs[0].i_element_num; }},
        {"Ecm_pid",
         "\t\t\t<Ecm_pid>\n\t\t\t\t<ori_Ecm_pid>0x0600</ori_Ecm_pid>\n\t\t\t\t<map_Ecm_pid>0x0700</map_Ecm_pid>\n"
         "\t\t\t\t<pass>NO</pass>\n\t\t\t</Ecm_pid>\n",
         MUX_PROG_MAX_PID, true, [m](Rec r) { return m(r)->programs[0].ecm_num; }},
    };
    v.push_back(mux);

    // Same fixture and root as the multiplexer reader, but the scrambler's entry points read the
    // scramble_config part and the programs' scramble_control.
    ReaderDef scr = reader("scr", "parse_scr_config.cpp", "out_MUX_SCR_prog_config_1.xml", "output_config",
                           "Cann't set output_config as xml root!\n", analyze_scramble_config, free_scramble_config,
                           show_scramble_config);
    auto s = [](Rec r) { return as<scramble_conf_t>(r); };
    scr.probes = {
        elem_num("key_period", "key_period", "10", false, 0, [s](Rec r) { return s(r)->key_period; }, 16),
        elem_yesno("Channel[0].open", "open", "YES", false, 0, [s](Rec r) { return s(r)->Channel[0].open; }),
        elem_yesno("Channel[1].ignore_emmg", "ignore_emmg", "YES", true, 0,
                   [s](Rec r) { return s(r)->Channel[1].ignore_emmg; }),
        elem_num("Channel[0].Super_CAS_id", "Super_CAS_id", "0x4AE10001", false, 0,
                 [s](Rec r) { return s(r)->Channel[0].Super_CAS_id; }),
        elem_num("Channel[0].ECMG_port", "ECMG_port", "3337", false, 0, [s](Rec r) { return s(r)->Channel[0].ECMG_port; },
                 16),
        elem_text("Channel[0].ECMG_IP", "ECMG_IP", "192.168.2.10", false, "",
                  [s](Rec r) { return std::string(s(r)->Channel[0].ECMG_IP); }, 16),
        elem_num("programinfo[0].ca_channel[0].ECM_pid", "ECM_pid", "0x0601", false, 0,
                 [s](Rec r) { return s(r)->Channel[0].progs[0].ECM_pid; }, 16),
        num("CAT descriptor_tag", "<CAT_descriptor>\n\t\t\t\t<descriptor>\n\t\t\t\t\t", "<descriptor_tag>", "0x09",
            "</descriptor_tag>", "", false, 0, [s](Rec r) { return s(r)->Channel[0].cat_desc[0].descriptor_tag; }, 8),
        elem_text("AC_data", "AC_data", "00A1", false, "(null)",
                  [s](Rec r) { return heap_or_null(s(r)->Channel[0].progs[0].AC_data); }, 0),
    };
    v.push_back(scr);

    // The exact wrong-root text of this reader is compared as written here, differing in wording
    // from the other readers' messages.
    ReaderDef snmp = reader("snmp", "parse_snmp_config.cpp", "SNMP_conf.xml", "snmp_conf",
                            "Cann't snmp_conf as xml root!\n", analyze_snmp_config, free_snmp_config,
                            show_snmp_config);
    auto n = [](Rec r) { return as<snmp_conf_t>(r); };
    snmp.probes = {
        elem_text("root_oid", "root_oid", "1.3.6.1.4.1.40001", false, "",
                  [n](Rec r) { return std::string(n(r)->root_oid); }, 100),
        elem_text("remote_IP", "remote_IP", "192.168.1.200", false, "",
                  [n](Rec r) { return std::string(n(r)->remote_IP); }, 20),
        elem_text("community", "community", "h3adend!", true, "gantry",
                  [n](Rec r) { return std::string(n(r)->community, static_cast<size_t>(n(r)->community_len)); }, 0),
        num("true_info id", "<true_info trap=\"YES\" event_index=\"3\"", " id=\"", "301", "\"", "", false, 0,
            [n](Rec r) { return n(r)->event[3].id; }),
        elem_num("INTEGER value", "value", "42", false, 0, [n](Rec r) { return n(r)->event[10].value; }),
        Probe{"outcome trap", Probe::YESNO, "<true_info", " trap=\"", "YES", "\"", " event_index=\"10\"", false, 0, "",
              [n](Rec r) { return n(r)->event[10].enabled; }, {}, 0, 32},
    };
    v.push_back(snmp);

    // The null show pointer is cast so that the template can still deduce R. With no show, the
    // fixture test skips the non-empty check for this reader.
    ReaderDef sub = reader("sub", "parse_sub_addr_config.cpp", "in_sub_config.xml", "sub_config",
                           "Cann't set sub_config as xml root!\n", analyze_sub_addr_conf, free_sub_addr_conf,
                           static_cast<void (*)(const sub_addr_conf_t *, FILE *)>(nullptr));
    // One channel element of the fixture, repeated. The code list is cut at SUB_MAX_CODES without
    // an Alarm line.
    sub.lists = {{"codes", "<channel>2</channel>", SUB_MAX_CODES, false,
                  [](Rec r) { return as<sub_addr_conf_t>(r)->sub_num; }}};
    v.push_back(sub);

    // The table server file reader. Every key here prints an Alarm line when absent.
    ReaderDef vekta = reader("vekta", "parse_vekta_config.cpp", "vekta_1.xml", "VEKTA_CONF",
                             "Cann't set VEKTA_CONF as xml root!\n", analyze_vekta_config, free_vekta_config,
                             show_vekta_config);
    auto k = [](Rec r) { return as<vekta_conf_t>(r); };
    vekta.probes = {
        elem_yesno("PAT_PASS_ENABLE", "PAT_PASS_ENABLE", "NO", false, 0, [k](Rec r) { return k(r)->pat_pass; }),
        elem_yesno("BAT_PASS_ENABLE", "BAT_PASS_ENABLE", "YES", false, 0, [k](Rec r) { return k(r)->bat_pass; }),
        elem_yesno("EIT_ADD_PASS_ENABLE", "EIT_ADD_PASS_ENABLE", "NO", false, 0,
                   [k](Rec r) { return k(r)->eit_add_pass; }),
        elem_num("BAT_PERIOD", "BAT_PERIOD", "1000", false, 0, [k](Rec r) { return k(r)->bat_period; }),
        elem_num("NIT_PERIOD", "NIT_PERIOD", "5000", false, 0, [k](Rec r) { return k(r)->nit_period; }),
    };
    v.push_back(vekta);
    return v;
}

// A reader's record from a text, with what it printed.
struct Outcome {
    void *rec = nullptr;
    std::string out;
    // Set by read_text before the record, because the destructor needs it whenever rec is not
    // null.
    const ReaderDef *def = nullptr;
    ~Outcome()
    {
        if (rec)
            def->release(rec);
    }
};

class ReaderTest : public ::testing::TestWithParam<ReaderDef> {
protected:
    TempDir dir;

    // Writes the text to conf.xml in the test's directory, overwriting the previous text, then
    // runs the reader on that path while capturing stdout. capture_stdout's second argument is
    // left at its default here, while MessagesNeedTheVerboseFlag passes false and then expects
    // silence.
    void read_text(const std::string &text, Outcome *o)
    {
        std::string path = dir.write("conf.xml", text);
        o->def = &GetParam();
        o->out = capture_stdout([&] { o->rec = GetParam().analyze(path.c_str()); });
    }
    // Reads the reader's fixture again on every call, so each case starts from the unchanged file.
    std::string base() { return fixture(GetParam().fixture); }
    static std::string key_text(const Probe &p, const std::string &value)
    {
        return p.before + p.open + value + p.close + p.after;
    }
    // The fixture with the probe's key given another value (or removed when value is null).
    std::string with_key(const Probe &p, const char *value)
    {
        // The fragment searched for is the probe's key with its fixture value. When removing, only
        // before and after are written back.
        std::string from = key_text(p, p.value);
        std::string to = value ? key_text(p, value) : p.before + p.after;
        return replace_once(base(), from, to);
    }
};

TEST_P(ReaderTest, MissingFileGivesNullAndParseMessage)
{
    const ReaderDef &d = GetParam();
    std::string path = dir.path() + "/absent.xml";
    void *rec = nullptr;
    // The path is built to name a file that does not exist in the fresh directory.
    std::string out = capture_stdout([&] { rec = d.analyze(path.c_str()); });
    EXPECT_EQ(rec, nullptr);
    // The message must name the full path given to the reader, followed by a newline.
    EXPECT_NE(out.find("Cann't parse file " + path + "\n"), std::string::npos) << out;
}

TEST_P(ReaderTest, MalformedFileGivesNullAndParseMessage)
{
    Outcome o;
    // A closing tag that does not match its opening tag makes the document not well formed, under
    // the correct root name.
    read_text(std::string("<") + GetParam().root + "><a>1</b></" + GetParam().root + ">\n", &o);
    EXPECT_EQ(o.rec, nullptr);
    EXPECT_NE(o.out.find("Cann't parse file " + dir.path() + "/conf.xml\n"), std::string::npos) << o.out;
}

TEST_P(ReaderTest, WrongRootGivesNullAndExactRootMessage)
{
    Outcome o;
    read_text("<some_other_root>\n\t<outport>1</outport>\n</some_other_root>\n", &o);
    EXPECT_EQ(o.rec, nullptr);
    // Compared for equality, so the reader may print nothing besides this exact root message.
    EXPECT_EQ(o.out, GetParam().root_msg);
    // The root element nested one level down is not the root either.
    Outcome nested;
    // A document whose root is another element, with the expected root as its only child.
    read_text(std::string("<wrapper><") + GetParam().root + "></" + GetParam().root + "></wrapper>\n", &nested);
    EXPECT_EQ(nested.rec, nullptr);
}

TEST_P(ReaderTest, MessagesNeedTheVerboseFlag)
{
    const ReaderDef &d = GetParam();
    std::string bad = dir.write("bad.xml", "<some_other_root><a>1</a></some_other_root>\n");
    std::string absent = dir.path() + "/absent.xml";
    void *rec = nullptr;
    // All three reads run with the flag false: a wrong root, a missing file and an empty root.
    // None of them may print anything.
    std::string out = capture_stdout(
        [&] {
            EXPECT_EQ(d.analyze(bad.c_str()), nullptr);
            EXPECT_EQ(d.analyze(absent.c_str()), nullptr);
            rec = d.analyze(dir.write("empty_root.xml", std::string("<") + d.root + "></" + d.root + ">").c_str());
        },
        false);
    // The empty-root read may still give a record, which has to be freed here because it is not
    // held by an Outcome.
    if (rec)
        d.release(rec);
    EXPECT_EQ(out, "");
}

// Uses xmllint at a fixed path as a second parser, so a fixture that only this code accepts is
// caught. The run exit status must be 0.
TEST_P(ReaderTest, FixtureIsWellFormedForAnIndependentParser)
{
    std::string out;
    EXPECT_EQ(run({"/usr/bin/xmllint", "--noout", fixture_path(GetParam().fixture)}, &out), 0) << out;
}

TEST_P(ReaderTest, FixtureReadsWithoutAlarmAndShows)
{
    Outcome o;
    read_text(base(), &o);
    ASSERT_NE(o.rec, nullptr) << o.out;
    EXPECT_EQ(alarms(o.out), 0) << o.out;
    EXPECT_EQ(errors(o.out), 0) << o.out;
    // For the sub reader the wrapped show does nothing, so its empty output is not checked.
    std::string shown = stream_text([&](FILE *fp) { GetParam().show(o.rec, fp); });
    if (std::string(GetParam().name) != "sub") {
        EXPECT_FALSE(shown.empty());
    }
    for (const Probe &p : GetParam().probes) {
        if (p.kind == Probe::TEXT) {
            // Every TEXT probe value must read back exactly as written in the fixture, which also
            // checks that the probe picks the right occurrence.
            EXPECT_EQ(p.text(o.rec), p.value) << p.label;
        }
    }
}

TEST_P(ReaderTest, MissingKeyKeepsDefaultWithOneAlarmUnlessSilent)
{
    for (const Probe &p : GetParam().probes) {
        SCOPED_TRACE(p.label);
        Outcome o;
        // The key is removed, keeping its context, and each probe is read from a fresh file.
        read_text(with_key(p, nullptr), &o);
        ASSERT_NE(o.rec, nullptr) << o.out;
        if (p.kind == Probe::TEXT) {
            EXPECT_EQ(p.text(o.rec), p.missing_text);
        } else {
            EXPECT_EQ(p.num(o.rec), p.missing);
        }
        // Exactly one Alarm line is expected for a non-silent key, so a reader that reports a
        // missing key twice fails here.
        EXPECT_EQ(alarms(o.out), p.silent ? 0 : 1) << o.out;
        if (!p.silent) {
            EXPECT_NE(o.out.find(GetParam().module), std::string::npos) << o.out;
        }
    }
}

TEST_P(ReaderTest, NumbersUseAutomaticBase)
{
    struct Case {
        const char *text;
        long value;
    };
    // The cases show automatic base detection: 0x and 0X are hexadecimal, a leading 0 is octal
    // (010 gives 8), parsing stops at the first non-digit (12abc gives 12), and leading space is
    // skipped. Empty or wholly non-numeric text gives 0, with no Alarm line in any case.
    static const Case cases[] = {
        {"0x1FFF", 8191}, {"0X1f", 31}, {"010", 8}, {"12abc", 12}, {"-1", -1}, {"", 0}, {"abc", 0}, {" 77", 77},
    };
    for (const Probe &p : GetParam().probes) {
        if (p.kind != Probe::NUM)
            continue;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(p.label) + " = '" + c.text + "'");
            Outcome o;
            read_text(with_key(p, c.text), &o);
            ASSERT_NE(o.rec, nullptr);
            // For example, 0x1FFF into an 8-bit field is expected as 0xFF, and -1 into a 16-bit
            // field as 65535.
            long want = c.value;
            if (p.bits == 16)
                want &= 0xffff;
            else if (p.bits == 8)
                want &= 0xff;
            EXPECT_EQ(p.num(o.rec), want);
            EXPECT_EQ(alarms(o.out), 0) << o.out;
        }
        // Values beyond the int32 range are expected to saturate at INT32_MAX and INT32_MIN rather
        // than wrap. Narrow fields are skipped because their stored value would be masked.
        if (p.bits == 32) {
            Outcome big;
            read_text(with_key(p, "99999999999"), &big);
            EXPECT_EQ(p.num(big.rec), INT32_MAX) << p.label;
            Outcome small;
            read_text(with_key(p, "-99999999999"), &small);
            EXPECT_EQ(p.num(small.rec), INT32_MIN) << p.label;
        }
    }
}

TEST_P(ReaderTest, YesNoAcceptsOnlyUpperCaseWords)
{
    struct Case {
        const char *text;
        int value;    // -1: not recognised
    };
    // Only the exact upper-case words are accepted. Lower or mixed case, other words, digits, the
    // empty text and YES followed by more text are all unrecognised.
    static const Case cases[] = {
        {"YES", 1}, {"NO", 0}, {"yes", -1}, {"Yes", -1}, {"no", -1}, {"TRUE", -1}, {"1", -1}, {"", -1}, {"YESNO", -1},
    };
    for (const Probe &p : GetParam().probes) {
        if (p.kind != Probe::YESNO)
            continue;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(p.label) + " = '" + c.text + "'");
            Outcome o;
            read_text(with_key(p, c.text), &o);
            ASSERT_NE(o.rec, nullptr);
            // An unrecognised text leaves the field at the probe's missing value, the same as an
            // absent key.
            EXPECT_EQ(p.num(o.rec), c.value < 0 ? p.missing : c.value);
            // An unrecognised text is reported even for a silent key.
            EXPECT_EQ(alarms(o.out), c.value < 0 ? 1 : 0) << o.out;
        }
    }
}

// A fixed text that does not fit its array is never shortened into another value
// (192.168.100.1000 is not 192.168.100.100): Alarm line, default kept. Heap texts are
// kept whole.
TEST_P(ReaderTest, FixedTextsThatDoNotFitKeepTheDefaultHeapTextsKeptWhole)
{
    for (const Probe &p : GetParam().probes) {
        if (p.kind != Probe::TEXT)
            continue;
        SCOPED_TRACE(p.label);
        // 600 characters with a distinct start, so a result cut to any length would differ from
        // both the default and the whole text.
        std::string longer(600, 'x');
        longer.replace(0, 3, "abc");
        Outcome o;
        read_text(with_key(p, longer.c_str()), &o);
        ASSERT_NE(o.rec, nullptr);
        if (p.width > 0) {
            EXPECT_EQ(p.text(o.rec), p.missing_text);
            EXPECT_EQ(alarms(o.out), 1) << o.out;
            EXPECT_NE(o.out.find(GetParam().module), std::string::npos) << o.out;
            // One character too many is as much too long.
            std::string one_over(static_cast<size_t>(p.width), 'z');
            Outcome over;
            read_text(with_key(p, one_over.c_str()), &over);
            EXPECT_EQ(p.text(over.rec), p.missing_text);
            EXPECT_EQ(alarms(over.out), 1) << over.out;
        } else {
            // A heap text is expected back at its full 600 characters.
            EXPECT_EQ(p.text(o.rec), longer);
        }
        // Exactly width - 1 characters fit; the empty text is a text.
        if (p.width > 0) {
            std::string fits(static_cast<size_t>(p.width - 1), 'y');
            Outcome f;
            read_text(with_key(p, fits.c_str()), &f);
            EXPECT_EQ(p.text(f.rec), fits);
            EXPECT_EQ(alarms(f.out), 0) << f.out;
        }
        Outcome e;
        // An empty element is a text of length 0, not an absent key. It is stored as "" with no
        // Alarm line.
        read_text(with_key(p, ""), &e);
        EXPECT_EQ(p.text(e.rec), "");
        EXPECT_EQ(alarms(e.out), 0) << e.out;
    }
}

TEST_P(ReaderTest, ListsAreCutAtTheirLimit)
{
    for (const ListProbe &l : GetParam().lists) {
        SCOPED_TRACE(l.label);
        std::string many;
        // limit + 2 copies replace the fixture's single occurrence of the item. Any other items of
        // the list in the fixture only add to that, so the list always exceeds its limit.
        for (int i = 0; i < l.limit + 2; i++)
            many += l.item;
        Outcome o;
        read_text(replace_once(base(), l.item, many), &o);
        ASSERT_NE(o.rec, nullptr);
        EXPECT_EQ(l.count(o.rec), l.limit);
        // Output from a cut list can be long, so only its start is shown on failure.
        EXPECT_EQ(alarms(o.out), l.alarm ? 1 : 0) << o.out.substr(0, 2000);
    }
}

// A file cut anywhere still parses as far as it goes (open elements are accepted at the
// end), so readers meet every partial tree: they return a record or null, never crash.
TEST_P(ReaderTest, TruncatedFixturesAreReadSafely)
{
    const std::string text = base();
    // Prefixes are taken at every 13th length from 0 up to the whole text, so empty, mid-tag and
    // mid-value cuts are all met. Nothing is checked beyond the reader returning, and the Outcome
    // frees any record.
    for (size_t len = 0; len < text.size(); len += 13) {
        Outcome o;
        read_text(text.substr(0, len), &o);
    }
}

// The test names come from the reader names, so those names must be unique and usable in a test
// name.
INSTANTIATE_TEST_SUITE_P(AllReaders, ReaderTest, ::testing::ValuesIn(all_readers()),
                         [](const ::testing::TestParamInfo<ReaderDef> &i) { return std::string(i.param.name); });

}  // namespace
