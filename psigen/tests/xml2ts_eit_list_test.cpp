// The EIT present/following list with an injected clock; runs under a zone other than UTC
// (TZ is set by the test registration and again here) to show that event times are UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "psigen/tests/psigen_test_util.h"
#include "psigen/xml2ts_eit_list.h"
#include "psigen/xml2ts_parse.h"

namespace {

constexpr time_t NOW = 1704110400;   // 2024-01-01 12:00:00 UTC, the fixture's reference
// Each SetUp resets g_now to NOW; tests move it forward to step through the fixture's events.
time_t g_now = NOW;
// Installed through xml2ts_eit_set_clock, so the list code reads g_now instead of the system time.
time_t test_clock() { return g_now; }

struct callback_call {
    std::string path;
    int port;
};
std::vector<callback_call> g_calls;
// Records each EIT file the code announces, so tests can check the path and port, or that nothing
// was announced.
int record_callback(const char *path, int port)
{
    g_calls.push_back({path, port});
    return 0;
}

// Builds a 40-bit DVB start time: the MJD in the top 16 bits, then hours, minutes and seconds as
// two BCD digits each. For example, 12:00:00 on MJD 60310 gives (60310 << 24) | 0x120000.
uint64_t start_of(int mjd, int h, int m, int s)
{
    auto bcd = [](int v) { return static_cast<uint64_t>(((v / 10) << 4) | (v % 10)); };
    return (static_cast<uint64_t>(mjd) << 24) | (bcd(h) << 16) | (bcd(m) << 8) | bcd(s);
}

class EitList : public ::testing::Test {
protected:
    temp_tree tree;
    std::string ts0, eit0;

    void SetUp() override
    {
        // EST5EDT is UTC-5 in January, so any conversion that used the local zone would be off by
        // five hours.
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);   // a POSIX rule: no zone files needed
        tzset();
        g_now = NOW;
        g_calls.clear();
        xml2ts_set_base_dir(tree.dir.c_str());
        xml2ts_eit_set_clock(test_clock);
        xml2ts_set_eit_ts_callback(record_callback);
        for (int p = 1; p <= 2; ++p)
            write_vekta_conf(tree.path("temp_conf/vekta_" + std::to_string(p) + ".xml"), false);
        xml2ts_eit_list_init(1);
        ts0 = tree.path("run/new_ts0.ts");
        eit0 = tree.path("run/eit_ts_outport_0.ts");
    }
    void TearDown() override
    {
        // TearDown undoes the list, callback, clock and base dir, so no later test inherits them.
        xml2ts_eit_list_exit();
        xml2ts_set_eit_ts_callback(nullptr);
        xml2ts_eit_set_clock(nullptr);
        xml2ts_set_base_dir(nullptr);
    }

    // The p/f sections (table_id 0x4E/0x4F) of a port's EIT file, with the file's checks.
    std::vector<eit_row> pf_rows(const std::string &path)
    {
        bool cc_ok = false;
        std::vector<eit_row> all = decode_eit(path, &cc_ok);
        // Every EIT file checked through pf_rows must decode without a continuity error.
        EXPECT_TRUE(cc_ok) << "continuity error in " << path;
        std::vector<eit_row> pf;
        for (const eit_row &r : all) {
            EXPECT_TRUE(r.crc_ok) << "CRC of table 0x" << std::hex << r.tid << " service " << r.sid;
            if (r.tid == 0x4E || r.tid == 0x4F)
                pf.push_back(r);
        }
        return pf;
    }
};

}  // namespace

TEST(EitTime, MjdAndBcdAreUtc)
{
    setenv("TZ", "JST-9", 1);
    tzset();
    // MJD 60310 is 2024-01-01 and MJD 40587 is the Unix epoch. Under JST-9, a local-time
    // conversion would be nine hours off.
    EXPECT_EQ(mjd_utc_to_time(start_of(60310, 12, 0, 0)), 1704110400);
    EXPECT_EQ(mjd_utc_to_time(start_of(40587, 0, 0, 0)), 0);
    EXPECT_EQ(mjd_utc_to_time(start_of(51603, 23, 59, 59)), 951868799);   // 2000-02-29
    // The duration 0x013000 is BCD 01:30:00. Start 23:30 on MJD 60310 is NOW + 11.5 h, and adding
    // 5400 s gives the end.
    EXPECT_EQ(eit_event_end_time(start_of(60310, 23, 30, 0), 0x013000), 1704110400 + 11.5 * 3600 + 5400);
    EXPECT_EQ(mjd_utc_to_time(0xFFFFFFFFFFull), EIT_TIME_INVALID) << "undefined start";
    EXPECT_EQ(mjd_utc_to_time((60310ull << 24) | 0x1A0000), EIT_TIME_INVALID) << "bad BCD digit";
    EXPECT_EQ(mjd_utc_to_time((60310ull << 24) | 0x240000), EIT_TIME_INVALID) << "hour 24";
    EXPECT_EQ(eit_event_end_time(start_of(60310, 12, 0, 0), 0x0000A0), EIT_TIME_INVALID) << "bad duration";
    // The year counts from 1900 and the month from 0, as in struct tm: (124, 0, 1) is 2024-01-01
    // and (100, 1, 29) is 2000-02-29.
    EXPECT_EQ(ymd_to_mjd(124, 0, 1), 60310);   // 2024-01-01
    EXPECT_EQ(ymd_to_mjd(100, 1, 29), 51603);
}

TEST_F(EitList, PresentFollowingAtNowAndAfterAnEventStarts)
{
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), 0);
    ASSERT_TRUE(file_exists(eit0));
    std::vector<eit_row> pf = pf_rows(eit0);
    // Four services, each with a present and a following section.
    ASSERT_EQ(pf.size(), 8u);
    // Services in the order they first appear, each present (section 0) then following.
    struct {
        int tid, sid, sec, event, running;
    } want[] = {
        {0x4E, 1, 0, 100, 4},      // running now
        {0x4E, 1, 1, 101, 1},      // the earlier of the two later events
        {0x4E, 2, 0, -1, -1},      // nothing running yet: placeholder
        {0x4E, 2, 1, 200, 1},
        {0x4E, 3, 0, -1, -1},      // only ended events: both placeholders, no old event
        {0x4E, 3, 1, -1, -1},
        {0x4F, 0x201, 0, -1, -1},  // other transport stream
        {0x4F, 0x201, 1, 400, 1},
    };
    for (size_t i = 0; i < pf.size(); ++i) {
        EXPECT_EQ(pf[i].tid, want[i].tid) << i;
        EXPECT_EQ(pf[i].sid, want[i].sid) << i;
        EXPECT_EQ(pf[i].sec, want[i].sec) << i;
        EXPECT_EQ(pf[i].last, 1) << i;
        EXPECT_EQ(pf[i].event, want[i].event) << i;
        EXPECT_EQ(pf[i].running, want[i].running) << i;
        EXPECT_EQ(pf[i].version, 0) << i;
    }
    // The schedule sections follow the p/f sections.
    std::vector<eit_row> all = decode_eit(eit0, nullptr);
    // The 5 schedule sections come after the 8 p/f sections.
    EXPECT_EQ(all.size(), 8u + 5u);
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls.back().path, eit0);
    EXPECT_EQ(g_calls.back().port, 0);

    // Nothing ends before 12:01 (the other stream's placeholder): the poll leaves the file.
    ASSERT_EQ(xml2ts_eit_poll(), 0);   // consumes the new-data mark: one rewrite
    std::string before = read_file(eit0);
    // Thirty seconds on, no entry has ended, so the poll leaves the file byte for byte as it was.
    g_now = NOW + 30;
    ASSERT_EQ(xml2ts_eit_poll(), 0);
    EXPECT_TRUE(read_file(eit0) == before);

    // 12:10:01: service 2's first event has started; its placeholder is over.
    g_now = NOW + 601;
    // At 12:10:01 service 2's placeholder is over, so the list reports an update due and the poll
    // rewrites the file.
    EXPECT_EQ(xml2ts_eit_check_update(eit_pf_list_get()), 1);
    ASSERT_EQ(xml2ts_eit_poll(), 0);
    pf = pf_rows(eit0);
    ASSERT_EQ(pf.size(), 8u);
    EXPECT_EQ(pf[2].event, 200);
    EXPECT_EQ(pf[2].running, 4);
    EXPECT_EQ(pf[3].event, 201);
    // The parse wrote version 0, the first poll's rewrite 1, and this rewrite 2.
    EXPECT_EQ(pf[0].version, 2) << "one version more per rewrite";
}

TEST_F(EitList, EndedEntriesNeverComeBack)
{
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), 0);
    // Service 1 at 12:31: event 100 ended, 101 runs; at 13:01 event 101 ended and 102 runs.
    for (auto [t, present, following] : {std::tuple{NOW + 1860, 101, 102}, std::tuple{NOW + 3660, 102, -1},
                                         std::tuple{NOW + 7300, -1, -1}}) {
        g_now = t;
        ASSERT_EQ(xml2ts_output_eit_ts(), 0);
        std::vector<eit_row> pf = pf_rows(eit0);
        ASSERT_GE(pf.size(), 2u);
        EXPECT_EQ(pf[0].event, present) << t - NOW;
        EXPECT_EQ(pf[1].event, following) << t - NOW;
    }
    // Every entry of the ended events is gone from the list, chosen or not.
    for (list_head *pos = eit_pf_list_get()->services.next; pos != &eit_pf_list_get()->services; pos = pos->next) {
        eit_pf_service *s = list_entry(pos, eit_pf_service, link);
        for (list_head *e = s->entries.next; e != &s->entries; e = e->next)
            EXPECT_GT(list_entry(e, eit_pf_section, service_link)->end, g_now);
    }
}

TEST_F(EitList, VersionWrapsAndCountersContinue)
{
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), 0);
    // With the parse, these make 33 writes. The version is five bits, so 32 wraps to 0.
    for (int i = 1; i < 33; ++i)
        ASSERT_EQ(xml2ts_output_eit_ts(), 0);
    std::vector<eit_row> pf = pf_rows(eit0);   // also: no continuity error within the file
    ASSERT_FALSE(pf.empty());
    EXPECT_EQ(pf[0].version, 0) << "33 rewrites: version 32 modulo 32";
}

TEST_F(EitList, SystemTimeOffsetShiftsEvents)
{
    // The file holds an offset of 3600 s; with it, the events are matched one hour later than the
    // injected clock.
    hx_test::write_file(tree.path("run/system.time"), "3600\n");
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), 0);
    std::vector<eit_row> pf = pf_rows(eit0);
    ASSERT_GE(pf.size(), 2u);
    // Device time 12:00 is 13:00 of the events' clock: event 102 runs, nothing follows.
    EXPECT_EQ(pf[0].event, 102);
    EXPECT_EQ(pf[1].event, -1);
}

TEST_F(EitList, PortsStayApart)
{
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), 0);
    std::vector<eit_row> port0 = pf_rows(eit0);

    // An IP output's document: no EIT step, port 0 untouched.
    std::string before = read_file(eit0);
    g_calls.clear();
    // With an ip_out target, no EIT file appears, port 0's file is untouched, there is no .eit
    // file and no callback.
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), tree.path("run/ip_out_0.ts").c_str()), 0);
    EXPECT_TRUE(read_file(eit0) == before);
    EXPECT_FALSE(file_exists(tree.path("run/ip_out_0.ts.eit")));
    EXPECT_TRUE(g_calls.empty());

    // Port 1: its own file; port 0 keeps its entries and events.
    std::string ts1 = tree.path("run/new_ts1.ts");
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts1.c_str()), 0);
    ASSERT_TRUE(file_exists(tree.path("run/eit_ts_outport_1.ts")));
    std::vector<eit_row> again = pf_rows(eit0);
    ASSERT_EQ(again.size(), port0.size());
    for (size_t i = 0; i < again.size(); ++i)
        EXPECT_EQ(again[i].event, port0[i].event) << i;
    int ports = 0;
    for (list_head *p = eit_pf_list_get()->ports.next; p != &eit_pf_list_get()->ports; p = p->next)
        ++ports;
    // Each output port parsed so far adds one node to the ports list: ports 0 and 1.
    EXPECT_EQ(ports, 2);
}

TEST_F(EitList, PassedEitAdditionGetsNoFile)
{
    // Overwrites port 0's configuration with EIT addition passed, which leaves the port with no
    // EIT file and no callback.
    write_vekta_conf(tree.path("temp_conf/vekta_1.xml"), true);
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), 0);
    EXPECT_FALSE(file_exists(eit0));
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(EitList, FailedRewriteStaysDue)
{
    // A directory in the file's place makes the replacement fail.
    ASSERT_EQ(mkdir(eit0.c_str(), 0755), 0);
    EXPECT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), -1);
    eit_pf_list *list = eit_pf_list_get();
    ASSERT_FALSE(list_empty(&list->ports));
    eit_pf_port *port = list_entry(list->ports.next, eit_pf_port, link);
    // changed stays 1 after the failed replacement, so the next output retries. Once the directory
    // is gone, one call writes the file and clears the flag.
    EXPECT_EQ(port->changed, 1);
    EXPECT_TRUE(g_calls.empty());
    ASSERT_EQ(rmdir(eit0.c_str()), 0);
    ASSERT_EQ(xml2ts_output_eit_ts(), 0);
    EXPECT_EQ(port->changed, 0);
    EXPECT_EQ(pf_rows(eit0).size(), 8u);
}

TEST_F(EitList, DocumentWithoutEventsClearsThePort)
{
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), 0);
    ASSERT_TRUE(file_exists(eit0));
    std::string doc = tree.path("pat_only.xml");
    // The same leading 93 spaces and root elements as doc_text, around a PAT with no EIT.
    hx_test::write_file(doc, std::string(93, ' ') +
                        "\n<TS_INFO>\n\t<PSI_SI>\n<PAT><SECTION index='1'><transport_stream_id>0x0001"
                        "</transport_stream_id><version_number>0x00</version_number><current_next_indicator>0x1"
                        "</current_next_indicator><program></program></SECTION></PAT>\n\t</PSI_SI>\n</TS_INFO>\n");
    g_calls.clear();
    ASSERT_EQ(xml2ts_parse(doc.c_str(), ts0.c_str()), 0);
    EXPECT_FALSE(file_exists(eit0));
    ASSERT_EQ(g_calls.size(), 1u) << "the removal is reported";
    EXPECT_EQ(g_calls[0].path, eit0);
    // The schedule file still exists but is empty.
    EXPECT_TRUE(file_exists(ts0 + ".eit"));
    EXPECT_EQ(read_file(ts0 + ".eit"), "");
    EXPECT_TRUE(list_empty(&eit_pf_list_get()->services));
}

TEST_F(EitList, ScannerOwnsTheFilesWhileRemultiplexingEit)
{
    mkdir(tree.path("saved_conf").c_str(), 0755);
    std::string global = tree.path("saved_conf/global_ctrl_config.xml");
    // remux_EIT YES in the global configuration makes the generator leave the port's EIT file
    // alone while keeping the port due.
    hx_test::write_file(global, "<global_ctrl_conf>\n\t<remux_EIT>YES</remux_EIT>\n</global_ctrl_conf>\n");
    hx_test::write_file(eit0, "scanner's file");
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts0.c_str()), 0);
    EXPECT_EQ(read_file(eit0), "scanner's file") << "neither removed nor rewritten";
    EXPECT_TRUE(g_calls.empty());
    eit_pf_port *port = list_entry(eit_pf_list_get()->ports.next, eit_pf_port, link);
    EXPECT_EQ(port->changed, 1) << "still due";

    // Back at NO, the pending rewrite goes through on the next output.
    hx_test::write_file(global, "<global_ctrl_conf>\n\t<remux_EIT>NO</remux_EIT>\n</global_ctrl_conf>\n");
    ASSERT_EQ(xml2ts_output_eit_ts(), 0);
    EXPECT_EQ(pf_rows(eit0).size(), 8u);
    EXPECT_EQ(port->changed, 0);
}
