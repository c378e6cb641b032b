// The shipped factory configuration: every file reads with its reader
// without a missing key, and each port's PSI/SI document generates tables
// (decoded by tshark) that announce exactly the programmes and PIDs that
// the port's multiplexer configuration puts out.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "config/parse_IP_addr_config.h"
#include "config/parse_equip_config.h"
#include "config/parse_global_ctrl_config.h"
#include "config/parse_mux_config.h"
#include "config/parse_out_ASI_global_ctrl_config.h"
#include "config/parse_scr_config.h"
#include "config/parse_snmp_config.h"
#include "config/parse_sub_addr_config.h"
#include "psigen/xml2ts_eit_list.h"
#include "psigen/xml2ts_parse.h"
#include "tests/support/hx_test.h"

namespace {

// Paths point into the source tree's factory_conf directory, so the test reads the shipped files
// themselves rather than copies.
std::string factory(const std::string &name) { return hx_test::source_dir() + "/factory_conf/" + name; }

// Calls release on whatever the reader returned, null included, and reports only whether a
// structure came back.
template <class T>
bool reads(T *conf, void (*release)(T *))
{
    bool ok = conf != nullptr;
    release(conf);
    return ok;
}

TEST(FactoryConf, EveryFileReadsWithoutMissingKeys)
{
    // Each file name maps to its reader and matching free function; both IP address files share
    // one reader, as do both multiplexer programme files.
    const std::map<std::string, std::function<bool(const char *)>> readers = {
        {"equip_config.xml", [](const char *p) { return reads(analyze_equip_config(p), free_equip_config); }},
        {"global_ctrl_config.xml", [](const char *p) { return reads(analyze_global_ctrl_conf(p), free_global_ctrl_conf); }},
        {"out_ASI_global_ctrl_config.xml",
         [](const char *p) { return reads(analyze_out_ASI_global_ctrl_conf(p), free_out_ASI_global_ctrl_conf); }},
        {"in_IP_addr_config.xml", [](const char *p) { return reads(analyze_IP_addr_conf(p), free_IP_addr_conf); }},
        {"out_IP_addr_config.xml", [](const char *p) { return reads(analyze_IP_addr_conf(p), free_IP_addr_conf); }},
        {"in_sub_config.xml", [](const char *p) { return reads(analyze_sub_addr_conf(p), free_sub_addr_conf); }},
        {"SNMP_conf.xml", [](const char *p) { return reads(analyze_snmp_config(p), free_snmp_config); }},
        {"out_MUX_SCR_prog_config_1.xml", [](const char *p) { return reads(analyze_mux_config(p), free_mux_config); }},
        {"out_MUX_SCR_prog_config_2.xml", [](const char *p) { return reads(analyze_mux_config(p), free_mux_config); }},
    };
    for (const auto &[name, read] : readers) {
        std::string path = factory(name);
        // The file must give no xmllint error text, checked separately from whether its reader
        // accepts it, so a malformed file shows up on its own line.
        EXPECT_EQ(hx_test::xmllint_errors(path), "") << name;
        bool ok = false;
        // The reader's stdout is captured because a key it cannot find is reported as an "Alarm"
        // line; such a line fails the file even when the reader still returns a structure.
        std::string out = hx_test::capture_stdout([&] { ok = read(path.c_str()); });
        EXPECT_TRUE(ok) << name << "\n" << out;
        EXPECT_EQ(out.find("Alarm"), std::string::npos) << name << "\n" << out;
    }
    // The two multiplexer files are read a second time by the scramble reader, which takes the
    // same files and must also print no Alarm.
    for (const char *name : {"out_MUX_SCR_prog_config_1.xml", "out_MUX_SCR_prog_config_2.xml"}) {
        std::string path = factory(name);
        std::string out = hx_test::capture_stdout(
            [&] { EXPECT_TRUE(reads(analyze_scramble_config(path.c_str()), free_scramble_config)) << name; });
        EXPECT_EQ(out.find("Alarm"), std::string::npos) << name << "\n" << out;
    }
}

// Collects every integer in column col of the tshark rows, where one cell may hold several
// comma-separated values; rows too short for col are skipped, as are empty pieces such as the
// middle of "1,,2". stoi with base 0 takes decimal or 0x-prefixed hex, so a cell "0x0010,0x0020"
// adds 16 and 32.
std::set<int> numbers(const std::vector<std::vector<std::string>> &rows, size_t col)
{
    std::set<int> out;
    for (const auto &r : rows) {
        if (r.size() <= col)
            continue;
        size_t pos = 0;
        const std::string &v = r[col];
        while (pos < v.size()) {
            size_t end = v.find(',', pos);
            std::string one = v.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (!one.empty())
                out.insert(std::stoi(one, nullptr, 0));
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
    }
    return out;
}

TEST(FactoryConf, PsiDocumentsAnnounceWhatThePortPutsOut)
{
    hx_test::TempDir tmp("factory_conf");
    // Both ports' xml2ts_parse calls run between one xml2ts_eit_list_init and the matching
    // xml2ts_eit_list_exit at the end.
    xml2ts_eit_list_init(0);
    for (int port = 1; port <= 2; port++) {
        SCOPED_TRACE("port " + std::to_string(port));
        std::string doc = factory("out_MUX_SCR_PSI_" + std::to_string(port) + ".xml");
        // Ports count from 1 while the TS files count from 0, so port 1 writes new_ts0.ts and port
        // 2 writes new_ts1.ts.
        std::string ts = tmp.file("new_ts" + std::to_string(port - 1) + ".ts");
        ASSERT_EQ(xml2ts_parse(doc.c_str(), ts.c_str()), 0);

        mux_conf_t *conf = analyze_mux_config(factory("out_MUX_SCR_prog_config_" + std::to_string(port) + ".xml").c_str());
        ASSERT_NE(conf, nullptr);
        std::set<int> sids, pmt_pids, es_pids, pcr_pids;
        // The expected values come from the port's multiplexer configuration, one entry per output
        // programme. Comparing sets ignores order and duplicates, so a PCR PID shared by two
        // programmes counts once.
        for (int i = 0; i < conf->i_programs_out_num; i++) {
            const mux_prog_info_t &p = conf->programs[i];
            sids.insert(p.map_service_id);
            pmt_pids.insert(p.map_pmt_pid);
            pcr_pids.insert(p.map_pcr_pid);
            for (int k = 0; k < p.i_element_num; k++)
                es_pids.insert(p.map_elementary_pid[k]);
        }
        // ts_id is copied out before free_mux_config releases conf.
        int ts_id = conf->ts_id;
        free_mux_config(conf);

        // Each row holds the listed fields of one matching packet; the PAT must carry only the
        // configuration's ts_id, and exactly its service ids and PMT PIDs.
        auto pat = hx_test::tshark_fields(ts, {"mpeg_pat.tsid", "mpeg_pat.prog_num", "mpeg_pat.prog_map_pid"}, "mpeg_pat");
        EXPECT_EQ(numbers(pat, 0), std::set<int>{ts_id});
        EXPECT_EQ(numbers(pat, 1), sids);
        EXPECT_EQ(numbers(pat, 2), pmt_pids);
        auto pmt = hx_test::tshark_fields(ts, {"mpeg_pmt.pg_num", "mpeg_pmt.pcr_pid", "mpeg_pmt.stream.elementary_pid"},
                                          "mpeg_pmt");
        EXPECT_EQ(numbers(pmt, 0), sids);
        EXPECT_EQ(numbers(pmt, 1), pcr_pids);
        EXPECT_EQ(numbers(pmt, 2), es_pids);
        auto sdt = hx_test::tshark_fields(ts, {"dvb_sdt.tsid", "dvb_sdt.svc.id"}, "dvb_sdt");
        EXPECT_EQ(numbers(sdt, 0), std::set<int>{ts_id});
        EXPECT_EQ(numbers(sdt, 1), sids);
        // tshark_count counts the packets that match the filter, and the test requires that none
        // of them match this CRC status.
        EXPECT_EQ(hx_test::tshark_count(ts, "mpeg_sect.crc.status == 0"), 0);
    }
    xml2ts_eit_list_exit();
}

} // namespace
