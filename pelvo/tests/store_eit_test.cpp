// The EIT store, the merged output EIT files (decoded by tshark), the service record table,
// the document path check, and a scan of the same input twice in one process (in the
// sandbox: the store lives under /home/httpd/run).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "config/parse_mux_config.h"
#include "config/parse_sub_addr_config.h"
#include "pelvo/pelvo_daemon.h"
#include "pelvo/scan_priv.h"
#include "pelvo/store_eit_ts.h"
#include "pelvo/tests/pelvo_test_util.h"

namespace {

using pelvo_test::bytes;

const std::string RUN = "/home/httpd/run";

// An EIT section of one event whose descriptor makes it span packets.
bytes eit_section(uint8_t tid, uint16_t sid, uint8_t version, uint8_t number, uint8_t last, uint8_t last_tid,
                  uint16_t event_id, int text = 200)
{
    bytes body = {0x00, 0x01, 0x20, 0x00, number, last_tid};
    bytes ev = {static_cast<uint8_t>(event_id >> 8), static_cast<uint8_t>(event_id), 0xE4, 0xF3, 0x12, 0x30, 0x00,
                0x01, 0x30, 0x00};
    bytes desc = {0x4D, static_cast<uint8_t>(5 + text), 'e', 'n', 'g', static_cast<uint8_t>(text)};
    desc.insert(desc.end(), static_cast<size_t>(text), 'x');
    desc.push_back(0);
    ev.push_back(static_cast<uint8_t>(0x80 | (desc.size() >> 8)));
    ev.push_back(static_cast<uint8_t>(desc.size()));
    ev.insert(ev.end(), desc.begin(), desc.end());
    body.insert(body.end(), ev.begin(), ev.end());
    bytes s = pelvo_test::long_section(tid, sid, body, version, number, last);
    s[1] = static_cast<uint8_t>((s[1] & 0x0F) | 0xF0);   // private section
    uint32_t crc = ts_crc32(s.data(), s.size() - 4);
    for (int i = 0; i < 4; ++i)
        s[s.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return s;
}

sdt_table *make_sdt(uint16_t tsid, uint8_t version, const std::vector<uint16_t> &services)
{
    sdt_table *t = checking_new<sdt_table>();
    sdt_init(t, tsid, version, 1, 0x2000);
    for (uint16_t s : services)
        sdt_add_service(t, s, 1, 1, 4, 0);
    return t;
}

void free_sdt(sdt_table *t)
{
    sdt_empty(t);
    checking_free(t);
}

// Stores a section as the collector delivers it.
void store(const bytes &s, int input, const char *ip = "", int port = 0)
{
    eit_table rec{};
    rec.service_id = static_cast<uint16_t>(s[3] << 8 | s[4]);
    rec.version_number = (s[5] >> 1) & 0x1F;
    rec.section_number = s[6];
    rec.last_section_number = s[7];
    eit_gen_input_sub_ts(&rec, s.data(), static_cast<int>(s.size()), s[0], input, ip, port);
}

struct program {
    int input;
    uint16_t ori, map;
};

mux_conf_t *make_conf(const std::vector<program> &programs, int ts_id = 5, int onid = 7)
{
    mux_conf_t *c = new_mux_config();
    c->ts_id = ts_id;
    c->Original_Network_ID = static_cast<uint16_t>(onid);
    c->i_programs_out_num = static_cast<int>(programs.size());
    c->programs = static_cast<mux_prog_info_t *>(
        checking_malloc0(static_cast<int>(programs.size() * sizeof(mux_prog_info_t))));
    for (size_t i = 0; i < programs.size(); ++i) {
        c->programs[i].i_in_port = programs[i].input + 1;
        c->programs[i].ori_service_id = programs[i].ori;
        c->programs[i].map_service_id = programs[i].map;
    }
    return c;
}

// (table_id, service_id, transport_stream_id, original_network_id) of every valid EIT
// section of a file, in order.
std::vector<std::vector<std::string>> eit_rows(const std::string &ts)
{
    return hx_test::tshark_fields(ts, {"mpeg_sect.tid", "dvb_eit.sid", "dvb_eit.tsid", "dvb_eit.original_nid"},
                                  "dvb_eit && !mpeg_sect.crc.invalid");
}

class StoreEit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("HX_SANDBOX"), nullptr) << "runs in tools/sandbox";
        mkdir("/home/httpd", 0755);
        mkdir(RUN.c_str(), 0755);
        mkdir("/home/httpd/temp_conf", 0755);
        store_eit_reset();
        verbose_flag = 1;
    }
    void TearDown() override { store_eit_reset(); }
};

TEST_F(StoreEit, MergeRewritesTheIdsWithAValidCrc)
{
    sdt_table *sdt = make_sdt(0x10, 1, {0x0101});
    EXPECT_EQ(check_input_port_tbs(0, sdt, "", 0), 0);   // new record
    EXPECT_EQ(check_input_port_tbs(0, sdt, "", 0), 1);
    bytes s0 = eit_section(0x50, 0x0101, 3, 0, 1, 0x50, 0x10);
    bytes s1 = eit_section(0x50, 0x0101, 3, 1, 1, 0x50, 0x11, 148);   // CRC field across the packet end
    store(s0, 0);
    store(s1, 0);
    std::string stored = RUN + "/eit_ts_inport_0_tb_id_0x50_ser_id_0x101.ts";
    EXPECT_EQ(hx_test::read_file(stored).size(), 4u * 188);
    // Stored as received.
    auto in = eit_rows(stored);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0], (std::vector<std::string>{"0x50", "0x0101", "0x0001", "0x2000"}));

    mux_conf_t *conf = make_conf({{0, 0x0101, 0x0201}});
    ASSERT_EQ(gen_eit_output_ts(0, conf, 0x50, 0x6F, (RUN + "/eit_ts_outport").c_str(),
                                (RUN + "/eit_ts_present_outport").c_str()),
              0);
    auto out = eit_rows(RUN + "/eit_ts_outport_0.ts");
    ASSERT_EQ(out.size(), 2u);
    for (auto &row : out)
        EXPECT_EQ(row, (std::vector<std::string>{"0x50", "0x0201", "0x0005", "0x0007"}));
    auto ev = hx_test::tshark_fields(RUN + "/eit_ts_outport_0.ts", {"dvb_eit.evt.id"}, "dvb_eit");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1][0], "0x0011");
    free_mux_config(conf);
    free_sdt(sdt);
}

// Per program its schedule tables up to the first gap; the present/following file once.
TEST_F(StoreEit, ScheduleUpToTheFirstGapAndPresentFollowingOnce)
{
    sdt_table *sdt = make_sdt(0x10, 1, {0x0A, 0x0B});
    check_input_port_tbs(0, sdt, "", 0);
    store(eit_section(0x4E, 0x0A, 0, 0, 0, 0x52, 1), 0);
    store(eit_section(0x4E, 0x0B, 0, 0, 0, 0x50, 2), 0);
    store(eit_section(0x50, 0x0A, 0, 0, 0, 0x52, 3), 0);
    store(eit_section(0x52, 0x0A, 0, 0, 0, 0x52, 4), 0);   // 0x51 missing
    store(eit_section(0x50, 0x0B, 0, 0, 0, 0x50, 5), 0);
    mux_conf_t *conf = make_conf({{0, 0x0A, 0x1A}, {0, 0x0B, 0x1B}});
    std::string pf = RUN + "/eit_ts_present_outport", port = RUN + "/eit_ts_outport";
    ASSERT_EQ(gen_eit_output_ts(1, conf, 0x4E, 0x4F, pf.c_str(), nullptr), 0);
    ASSERT_EQ(gen_eit_output_ts(1, conf, 0x50, 0x6F, port.c_str(), pf.c_str()), 0);
    std::vector<std::string> seq;
    for (auto &row : eit_rows(port + "_1.ts"))
        seq.push_back(row[0] + "/" + row[1]);
    EXPECT_EQ(seq, (std::vector<std::string>{"0x50/0x001a", "0x50/0x001b", "0x4e/0x001a", "0x4e/0x001b"}));
    auto ev = hx_test::tshark_fields(port + "_1.ts", {"dvb_eit.evt.id"}, "dvb_eit.sid == 0x1a && mpeg_sect.tid == 0x4e");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0][0], "0x0001");

    // No stored schedule: the present/following file alone. A bypassed port: no file.
    mux_conf_t *none = make_conf({{0, 0x0C, 0x1C}});
    ASSERT_EQ(gen_eit_output_ts(1, none, 0x50, 0x6F, port.c_str(), pf.c_str()), 0);
    EXPECT_EQ(eit_rows(port + "_1.ts").size(), 2u);
    none->bypass_all_enable = 1;
    EXPECT_EQ(gen_eit_output_ts(2, none, 0x50, 0x6F, port.c_str(), pf.c_str()), -1);
    EXPECT_FALSE(file_exist((port + "_2.ts").c_str()));
    free_mux_config(none);
    free_mux_config(conf);
    free_sdt(sdt);
}

TEST_F(StoreEit, StoredCheckAndVersionChange)
{
    sdt_table *sdt = make_sdt(0x10, 1, {0x0A});
    check_input_port_tbs(0, sdt, "", 0);
    bytes s = eit_section(0x50, 0x0A, 4, 0, 0, 0x50, 1);
    EXPECT_EQ(check_eit_section_stored(s.data(), 0, "", 0), -1);
    store(s, 0);
    EXPECT_EQ(check_eit_section_stored(s.data(), 0, "", 0), 0);
    bytes v5 = eit_section(0x50, 0x0A, 5, 0, 0, 0x50, 1);
    EXPECT_EQ(check_eit_section_stored(v5.data(), 0, "", 0), 1);
    bytes other = eit_section(0x50, 0x0C, 4, 0, 0, 0x50, 1);
    EXPECT_EQ(check_eit_section_stored(other.data(), 0, "", 0), 0);   // no such service: skipped
    std::string f = RUN + "/eit_ts_inport_0_tb_id_0x50_ser_id_0xa.ts";
    ASSERT_TRUE(file_exist(f.c_str()));
    // A new SDT version drops every stored file of the input.
    sdt_table *sdt2 = make_sdt(0x10, 2, {0x0A});
    EXPECT_EQ(check_input_port_tbs(0, sdt2, "", 0), 0);
    EXPECT_FALSE(file_exist(f.c_str()));
    EXPECT_EQ(check_eit_section_stored(s.data(), 0, "", 0), -1);
    free_sdt(sdt2);
    free_sdt(sdt);
}

// SUB/IP sources are named by their dotted-quad address only, and pruned with the SUB
// configuration.
TEST_F(StoreEit, SourceAddressesAndPruning)
{
    EXPECT_EQ(get_or_new_input_port_tbs(8, "../../etc", 5), nullptr);
    EXPECT_EQ(get_or_new_input_port_tbs(8, "1.2.3.4/..", 5), nullptr);
    for (const char *bad : {"", "1.2.3", "256.1.1.1", "1.2.3.4.5", "1..2.3", "a.b.c.d", "1.2.3.4 "})
        EXPECT_FALSE(is_dotted_quad(bad)) << bad;
    EXPECT_TRUE(is_dotted_quad("255.255.255.255"));
    sdt_table *sdt = make_sdt(0x10, 1, {0x0A});
    check_input_port_tbs(8, sdt, "255.255.255.255", 300);
    store(eit_section(0x4E, 0x0A, 0, 0, 0, 0x4E, 1), 8, "255.255.255.255", 300);
    std::string f = RUN + "/eit_ts_ip_255.255.255.255_port_300_tb_id_0x4e_ser_id_0xa.ts";
    EXPECT_TRUE(file_exist(f.c_str()));
    sub_addr_conf_t conf{};
    conf.sub_num = 1;
    conf.code[0] = 301;
    prune_ip_port_tbs(&conf);
    EXPECT_FALSE(file_exist(f.c_str()));
    EXPECT_EQ(find_ip_port_tbs("255.255.255.255", 300), nullptr);
    free_sdt(sdt);
}

// A stored file that the store does not know of (a previous scanner's, not taken up) is
// started anew by the section 0 of its sub-table, not appended to.
TEST_F(StoreEit, SectionZeroStartsAFileLeftFromBefore)
{
    const char *ip = "255.255.255.255";
    std::string f = RUN + "/eit_ts_ip_255.255.255.255_port_8_tb_id_0x4e_ser_id_0xa.ts";
    ASSERT_TRUE(hx_test::write_file(f, std::string(2 * 188, '\x47')));
    sdt_table *sdt = make_sdt(0x0001, 1, {0x0A});
    check_input_port_tbs(8, sdt, ip, 8);
    store(eit_section(0x4E, 0x0A, 4, 0, 0, 0x4E, 0x31), 8, ip, 8);
    EXPECT_EQ(hx_test::read_file(f).size(), 2u * 188);   // the new section alone
    EXPECT_EQ(eit_rows(f).size(), 1u);
    free_sdt(sdt);
}

// Rebuilt from the files: each whole sub-table is stored again in its version and merges
// as before; a cut-short sub-table and a file holding another service's sub-table are
// removed. The first SDT of the record's ids takes up what is stored for its services;
// an SDT of other ids drops the record's files.
TEST_F(StoreEit, RecoveredFromTheStoredFiles)
{
    const char *ip = "255.255.255.255";
    auto name = [](int port, int tid, int sid) {
        char n[160];
        snprintf(n, sizeof n, "%s/eit_ts_ip_255.255.255.255_port_%d_tb_id_0x%x_ser_id_0x%x.ts", RUN.c_str(), port,
                 tid, sid);
        return std::string(n);
    };
    sdt_table *sdt = make_sdt(0x0001, 1, {0x0A, 0x0B});
    check_input_port_tbs(8, sdt, ip, 8);
    check_input_port_tbs(8, sdt, ip, 9);
    bytes pf0 = eit_section(0x4E, 0x0A, 3, 0, 1, 0x50, 0x10), pf1 = eit_section(0x4E, 0x0A, 3, 1, 1, 0x50, 0x11);
    store(pf0, 8, ip, 8);
    store(pf1, 8, ip, 8);
    store(eit_section(0x50, 0x0A, 6, 0, 0, 0x50, 0x12), 8, ip, 8);
    store(eit_section(0x4E, 0x0B, 2, 0, 0, 0x4E, 0x20), 8, ip, 8);
    store(eit_section(0x4E, 0x0A, 1, 0, 0, 0x4E, 0x40), 8, ip, 9);
    mux_conf_t *conf = make_conf({{8, 0x0A, 0x1A}, {8, 0x0B, 0x1B}});
    for (int n = 0; n < 2; ++n) {
        conf->programs[n].sub_sfp = 1;
        conf->programs[n].sub_channel = 8;
        snprintf(conf->programs[n].Multicast_ip, sizeof conf->programs[n].Multicast_ip, "%s", ip);
    }
    std::string pf = RUN + "/eit_ts_present_outport", port = RUN + "/eit_ts_outport";
    auto merged = [&] {
        EXPECT_EQ(gen_eit_output_ts(0, conf, 0x4E, 0x4F, pf.c_str(), nullptr), 0);
        EXPECT_EQ(gen_eit_output_ts(0, conf, 0x50, 0x6F, port.c_str(), pf.c_str()), 0);
        return hx_test::tshark_fields(port + "_0.ts", {"mpeg_sect.tid", "dvb_eit.sid", "dvb_eit.version",
                                                       "dvb_eit.sect_num", "dvb_eit.evt.id"},
                                      "dvb_eit && !mpeg_sect.crc.invalid");
    };
    auto before = merged();
    ASSERT_EQ(before.size(), 4u);   // 0x50 of 0x0A, then the present/following file
    // Left by a scanner that died while storing: section 0 of 2; and a file under the
    // name of a service that holds another's.
    store(eit_section(0x51, 0x0A, 1, 0, 1, 0x51, 0x13), 8, ip, 8);
    ASSERT_TRUE(hx_test::write_file(name(8, 0x4E, 0x0C), hx_test::read_file(name(8, 0x4E, 0x0B))));

    std::string out = hx_test::capture_stdout([] { store_eit_recover(); });
    EXPECT_FALSE(file_exist(name(8, 0x51, 0x0A).c_str())) << out;
    EXPECT_FALSE(file_exist(name(8, 0x4E, 0x0C).c_str())) << out;
    EXPECT_EQ(check_eit_section_stored(pf0.data(), 8, ip, 8), 0);
    EXPECT_EQ(check_eit_section_stored(eit_section(0x4E, 0x0A, 4, 0, 1, 0x50, 0x10).data(), 8, ip, 8), 1);
    EXPECT_EQ(check_eit_section_stored(eit_section(0x51, 0x0A, 1, 0, 1, 0x51, 0x13).data(), 8, ip, 8), -1);
    EXPECT_EQ(merged(), before);

    // The services in another order, 0x0A gone: 0x0B keeps its table, 0x0A's files go.
    sdt_table *next = make_sdt(0x0001, 2, {0x0D, 0x0B});
    EXPECT_EQ(check_input_port_tbs(8, next, ip, 8), 1);
    EXPECT_EQ(check_eit_section_stored(eit_section(0x4E, 0x0B, 2, 0, 0, 0x4E, 0x20).data(), 8, ip, 8), 0);
    EXPECT_TRUE(file_exist(name(8, 0x4E, 0x0B).c_str()));
    for (int tid : {0x4E, 0x50})
        EXPECT_FALSE(file_exist(name(8, tid, 0x0A).c_str())) << tid;
    EXPECT_EQ(check_input_port_tbs(8, next, ip, 8), 1);
    // Another transport stream on source 9: its stored EIT goes.
    sdt_table *other = make_sdt(0x0002, 1, {0x0A});
    EXPECT_EQ(check_input_port_tbs(8, other, ip, 9), 0);
    EXPECT_FALSE(file_exist(name(9, 0x4E, 0x0A).c_str()));
    free_sdt(other);
    free_sdt(next);
    free_mux_config(conf);
    free_sdt(sdt);
}

TEST(ScanDocPath, OnlyBeneathTempConf)
{
    ASSERT_NE(getenv("HX_SANDBOX"), nullptr);
    mkdir("/home/httpd/temp_conf", 0755);
    mkdir("/home/httpd/temp_conf/sub", 0755);
    mkdir("/home/httpd/run", 0755);
    unlink("/home/httpd/temp_conf/link");
    symlink("/home/httpd/run", "/home/httpd/temp_conf/link");
    unlink("/home/httpd/temp_conf/file_link.xml");
    symlink("/home/httpd/run/x.xml", "/home/httpd/temp_conf/file_link.xml");
    std::string long_name = "/home/httpd/temp_conf/" + std::string(92, 'a') + ".xml";   // 118 characters
    struct {
        std::string path;
        int allowed;
    } cases[] = {
        {"/home/httpd/temp_conf/scan_1.xml", 1},
        {"/home/httpd/temp_conf/sub/scan_1.xml", 1},
        {long_name, 1},
        {long_name + "x", 0},
        {"/home/httpd/temp_conf/../run/scan.xml", 0},
        {"/home/httpd/temp_conf/./scan.xml", 0},
        {"/home/httpd/temp_conf//scan.xml", 0},
        {"/home/httpd/temp_conf/", 0},
        {"/home/httpd/temp_conf", 0},
        {"/home/httpd/temp_confx/scan.xml", 0},
        {"/home/httpd/run/scan.xml", 0},
        {"temp_conf/scan.xml", 0},
        {"/home/httpd/temp_conf/link/scan.xml", 0},
        {"/home/httpd/temp_conf/file_link.xml", 0},
        {"/home/httpd/temp_conf/sub", 0},
        {"/home/httpd/temp_conf/missing/scan.xml", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(scan_doc_path_allowed(c.path.c_str()), c.allowed) << c.path;
}

TEST(ServiceRecords, ScheduleMaskAndExpectedCounts)
{
    scan_sdt_clear_services();
    sdt_service_rec a{1, 1, 1, 0, 0, 0}, b{2, 1, 1, 0, 0, 0}, c{3, 0, 1, 0, 0, 0};
    scan_sdt_add_service(&a);
    scan_sdt_add_service(&b);
    scan_sdt_add_service(&c);
    EXPECT_FALSE(scan_sdt_no_schedule_service());
    scan_sdt_reset_schedule_mask();
    scan_sdt_reset_eit_done();
    recalculate_schedule_eit_table_num(0x50);
    scan_sdt_mark_eit(1, 0, 0x50, 0x52);
    EXPECT_FALSE(scan_sdt_eit_table_complete(0x50));
    scan_sdt_mark_eit(2, 0, 0x50, 0x50);
    EXPECT_TRUE(scan_sdt_eit_table_complete(0x50));   // service 3 carries no schedule
    EXPECT_EQ(scan_sdt_get_last_table_id(), 0x52);
    // 0x51 and 0x52: only service 1 lacks them.
    scan_sdt_reset_eit_done();
    recalculate_schedule_eit_table_num(0x51);
    EXPECT_FALSE(scan_sdt_eit_table_complete(0x51));
    scan_sdt_mark_eit(1, 0, 0x51, 0x52);
    EXPECT_TRUE(scan_sdt_eit_table_complete(0x51));
    // A last_table_id outside the series is clamped.
    scan_sdt_clear_services();
    scan_sdt_add_service(&a);
    scan_sdt_add_service(&b);
    scan_sdt_mark_eit(1, 0, 0x50, 0x20);
    scan_sdt_mark_eit(2, 0, 0x50, 0xFF);
    EXPECT_TRUE(scan_sdt_eit_table_complete(0x50));
    // More services than records: 511 kept.
    scan_sdt_clear_services();
    std::string out = hx_test::capture_stdout([] {
        for (uint32_t i = 0; i < 600; ++i) {
            sdt_service_rec r{i, 1, 1, 0, 0, 0};
            scan_sdt_add_service(&r);
        }
    });
    EXPECT_EQ(scan_sdt_service_count(), 511);
    size_t warnings = 0;
    for (size_t at = 0; (at = out.find("service id record table is full", at)) != std::string::npos; ++at)
        warnings++;
    EXPECT_EQ(warnings, 89u);
    scan_sdt_clear_services();
}

// A second scan of the same input in one process finds every EIT sub-table stored in
// the same version: nothing is decoded or stored again, and each collection completes.
int scan_file(const std::string &ts)
{
    scan_priv *job = new_scan_priv();
    scan_ctx_bind_input_ts(job->ctx, ts.c_str());
    for (int sw = SCAN_SW_PAT; sw <= SCAN_SW_BAT; ++sw)
        job->ctx->switches[sw] = 1;
    int r = scan_priv_run(0, 3000, job);
    free_scan_priv(job);
    return r;
}

TEST_F(StoreEit, SecondScanSkipsWhatIsStored)
{
    std::string ts = RUN + "/sample.ts";
    ASSERT_EQ(hx_test::run({"/usr/bin/python3", hx_test::source_dir() + "/psi/tests/tsgen.py", "sample", ts}), 0);
    auto scan = [&]() {
        scan_priv *job = new_scan_priv();
        scan_ctx_bind_input_ts(job->ctx, ts.c_str());
        for (int sw = SCAN_SW_PAT; sw <= SCAN_SW_BAT; ++sw)
            job->ctx->switches[sw] = 1;
        int r = scan_priv_run(0, 3000, job);
        free_scan_priv(job);
        return r;
    };
    int r1 = 0, r2 = 0;
    std::string first = hx_test::capture_stdout([&] { r1 = scan(); });
    std::string second = hx_test::capture_stdout([&] { r2 = scan(); });
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_NE(first.find("Create file:/home/httpd/run/eit_ts_inport_0_tb_id_0x50_ser_id_0x1.ts"), std::string::npos);
    EXPECT_EQ(second.find("Create file"), std::string::npos) << second;
    EXPECT_NE(second.find("EIT table_id:80(0x50) collection OK"), std::string::npos) << second;
    EXPECT_EQ(hx_test::read_file(RUN + "/eit_ts_inport_0_tb_id_0x50_ser_id_0x1.ts").size(), 2u * 188);
}

// EIT of other transport streams is keyed on the services of the SDT other (with the same
// service_id as a service of the actual one, and beside a transport stream the SDT other
// does not list): collected and stored, then skipped as stored by a second scan. The
// stored files decode in tshark to the sections of the input.
TEST_F(StoreEit, EitOfOtherTransportStreams)
{
    std::string json = RUN + "/other.json", ts = RUN + "/other.ts";
    ASSERT_TRUE(hx_test::write_file(json, R"({"streams": [
        {"pid": 0, "sections": [{"kind": "pat", "transport_stream_id": 1, "programs": [[1, 256]]}]},
        {"pid": 256, "sections": [{"kind": "pmt", "program_number": 1, "pcr_pid": 257, "streams": [[2, 257, []]]}]},
        {"pid": 17, "sections": [
            {"kind": "sdt", "transport_stream_id": 1, "original_network_id": 2, "services": [[1, 0, 1, 4, 0, []]]},
            {"kind": "sdt", "table_id": 70, "transport_stream_id": 5, "original_network_id": 2,
             "services": [[1, 1, 1, 4, 0, []], [9, 0, 1, 4, 0, []]]}]},
        {"pid": 18, "sections": [
            {"kind": "eit", "service_id": 1, "transport_stream_id": 1, "original_network_id": 2,
             "events": [[16, 985470160896, 4608, 4, 0, []]]},
            {"kind": "eit", "table_id": 79, "service_id": 1, "transport_stream_id": 6, "original_network_id": 2,
             "events": [[36, 985470160896, 4608, 4, 0, []]]},
            {"kind": "eit", "table_id": 79, "service_id": 1, "transport_stream_id": 5, "original_network_id": 2,
             "events": [[33, 985470160896, 4608, 4, 0, []]]},
            {"kind": "eit", "table_id": 79, "service_id": 9, "transport_stream_id": 5, "original_network_id": 2,
             "events": [[34, 985470160896, 4608, 4, 0, []]]},
            {"kind": "eit", "table_id": 96, "service_id": 1, "transport_stream_id": 5, "original_network_id": 2,
             "events": [[35, 985470160896, 4608, 4, 0, []]]}]}]})"));
    ASSERT_EQ(hx_test::run({"/usr/bin/python3", hx_test::source_dir() + "/psi/tests/tsgen.py", "json", json, ts}), 0);
    auto scan = [&]() {
        scan_priv *job = new_scan_priv();
        scan_ctx_bind_input_ts(job->ctx, ts.c_str());
        for (int sw = SCAN_SW_PAT; sw <= SCAN_SW_BAT; ++sw)
            job->ctx->switches[sw] = 1;
        int r = scan_priv_run(0, 300, job);
        free_scan_priv(job);
        return r;
    };
    const std::string pf9 = RUN + "/eit_ts_inport_0_onid_0x2_tsid_0x5_tb_id_0x4f_ser_id_0x9.ts",
                      pf1 = RUN + "/eit_ts_inport_0_onid_0x2_tsid_0x5_tb_id_0x4f_ser_id_0x1.ts",
                      sch1 = RUN + "/eit_ts_inport_0_onid_0x2_tsid_0x5_tb_id_0x60_ser_id_0x1.ts";
    int r1 = 0, r2 = 0;
    std::string first = hx_test::capture_stdout([&] { r1 = scan(); });
    EXPECT_EQ(r1, 0);
    EXPECT_NE(first.find("EIT table_id:79(0x4f) collection OK"), std::string::npos) << first;
    EXPECT_NE(first.find("EIT table_id:96(0x60) collection OK"), std::string::npos) << first;
    // The stored files in one TS file (tshark wants a few packets), with null packets after.
    std::string all;
    for (const std::string &f : {pf1, pf9, sch1})
        all += hx_test::read_file(f);
    for (int i = 0; i < 8; ++i)
        all += "\x47\x1f\xff\x10" + std::string(184, '\xff');
    ASSERT_TRUE(hx_test::write_file(RUN + "/stored_other.ts", all));
    auto rows = hx_test::tshark_fields(RUN + "/stored_other.ts", {"dvb_eit.sid", "dvb_eit.tsid", "dvb_eit.evt.id"},
                                       "dvb_eit");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {"0x0001", "0x0005", "0x0021"}, {"0x0009", "0x0005", "0x0022"}, {"0x0001", "0x0005", "0x0023"}}))
        << first;
    // The actual service 1 keeps its own: no table of other transport streams under it.
    EXPECT_FALSE(file_exist((RUN + "/eit_ts_inport_0_tb_id_0x4f_ser_id_0x1.ts").c_str()));
    EXPECT_TRUE(file_exist((RUN + "/eit_ts_inport_0_tb_id_0x4e_ser_id_0x1.ts").c_str()));

    std::string second = hx_test::capture_stdout([&] { r2 = scan(); });
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(second.find("Create file"), std::string::npos) << second;
    EXPECT_NE(second.find("EIT table_id:79(0x4f) collection OK"), std::string::npos) << second;
    EXPECT_NE(second.find("EIT table_id:96(0x60) collection OK"), std::string::npos) << second;
    EXPECT_EQ(hx_test::read_file(pf9).size(), 188u);
}

// EIT sections packed several to a packet: a section of a service without a record
// ahead of wanted ones, and stored sections ahead of others, are skipped without losing
// the sections after them.
TEST_F(StoreEit, PackedSectionsAroundSkippedOnes)
{
    std::string json = RUN + "/packed.json", ts = RUN + "/packed.ts";
    hx_test::write_file(json, R"({"streams": [
        {"pid": 0, "sections": [{"kind": "pat", "transport_stream_id": 1, "programs": [[1, 256]]}]},
        {"pid": 256, "sections": [{"kind": "pmt", "program_number": 1, "pcr_pid": 257, "streams": [[2, 257, []]]}]},
        {"pid": 17, "sections": [{"kind": "sdt", "transport_stream_id": 1, "original_network_id": 2,
                                  "services": [[1, 0, 1, 4, 0, []], [2, 0, 1, 4, 0, []]]}]},
        {"pid": 18, "pack": true, "sections": [
            {"kind": "eit", "service_id": 3, "transport_stream_id": 1, "original_network_id": 2,
             "events": [[48, 0, 0, 1, 0, []]]},
            {"kind": "eit", "service_id": 1, "transport_stream_id": 1, "original_network_id": 2,
             "events": [[16, 0, 0, 1, 0, []]]},
            {"kind": "eit", "service_id": 2, "transport_stream_id": 1, "original_network_id": 2,
             "events": [[32, 0, 0, 1, 0, []]]}]}]})");
    ASSERT_EQ(hx_test::run({"/usr/bin/python3", hx_test::source_dir() + "/psi/tests/tsgen.py", "json", json, ts}), 0);
    int r1 = 0, r2 = 0;
    std::string first = hx_test::capture_stdout([&] { r1 = scan_file(ts); });
    std::string second = hx_test::capture_stdout([&] { r2 = scan_file(ts); });
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    for (const char *sid : {"0x1", "0x2"})
        EXPECT_TRUE(file_exist((RUN + "/eit_ts_inport_0_tb_id_0x4e_ser_id_" + sid + ".ts").c_str())) << sid;
    EXPECT_FALSE(file_exist((RUN + "/eit_ts_inport_0_tb_id_0x4e_ser_id_0x3.ts").c_str()));
    EXPECT_NE(first.find("EIT table_id:78(0x4e) collection OK"), std::string::npos) << first;
    EXPECT_EQ(second.find("Create file"), std::string::npos) << second;
    EXPECT_NE(second.find("EIT table_id:78(0x4e) collection OK"), std::string::npos) << second;
    // One packet (too short for tshark): service 2's section with its event 0x0020.
    std::string f = hx_test::read_file(RUN + "/eit_ts_inport_0_tb_id_0x4e_ser_id_0x2.ts");
    ASSERT_EQ(f.size(), 188u);
    EXPECT_EQ(bytes(f.begin() + 5, f.begin() + 5 + 3 + 2), (bytes{0x4E, 0xF0, 0x1B, 0x00, 0x02}));
    EXPECT_EQ(bytes(f.begin() + 19, f.begin() + 21), (bytes{0x00, 0x20}));
}

}  // namespace
