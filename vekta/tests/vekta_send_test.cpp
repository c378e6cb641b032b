// Loading prepared TS files into handlers and the timed sending, driven with
// chosen times so that nothing depends on the machine's speed.
#include "vekta/vekta.h"

#include "common/common.h"
#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "tests/support/hx_test.h"
#include "tests/support/ts_build.h"
#include "tests/support/vekta_conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

struct sent_unit {
    int key;
    int pid;
    bool pusi;
    int cc;
    int mark; // byte 3 of the section, as section_packets put it
    long t_ms;
};

std::vector<sent_unit> g_sent;
long g_now_ms;

int record_send(hw_pkg *unit, int len, int key)
{
    EXPECT_EQ(len, HW_PKG_LEN);
    const uint8_t *p = unit->ts;
    bool pusi = p[1] & 0x40;
    g_sent.push_back({key, ((p[1] & 0x1f) << 8) | p[2], pusi, p[3] & 0xf, pusi ? p[8] : -1, g_now_ms});
    return 0;
}

std::vector<const vekta_table *> tables_of(const vekta_handler *h)
{
    std::vector<const vekta_table *> out;
    list_for_each(pos, &h->tables)
        out.push_back(list_entry(pos, vekta_table, link));
    return out;
}

int pkgs_of(const vekta_table *tb)
{
    int n = 0;
    list_for_each(p, &tb->pkgs)
        n++;
    return n;
}

const vekta_table *table_of_pid(const vekta_handler *h, int pid)
{
    for (const vekta_table *tb : tables_of(h))
        if (tb->pid == pid)
            return tb;
    return nullptr;
}

struct handler_owner {
    vekta_handler *h;
    explicit handler_owner(vekta_handler *v) : h(v) {}
    ~handler_owner() { free_vekta_handler(h); }
};

class VektaSend : public ::testing::Test {
protected:
    hx_test::TempDir dir{"vekta_send_test"};
    vekta_server *server = new_vekta_server();
    struct timeval base;

    void SetUp() override
    {
        g_sent.clear();
        vekta_server_register_sender(server, record_send);
    }
    void TearDown() override { free_vekta_server(server); }

    vekta_handler *load(const std::vector<ts_packet> &pkts, const vekta_conf_text *conf = nullptr, int key = 0)
    {
        std::string ts = dir.file("t.ts");
        EXPECT_TRUE(ts_write(ts, pkts));
        std::string cpath;
        if (conf) {
            cpath = dir.file("vekta_1.xml");
            EXPECT_TRUE(hx_test::write_file(cpath, conf->text()));
        }
        vekta_handler *h = new_vekta_handler_and_load(conf ? cpath.c_str() : nullptr, ts.c_str(), key);
        if (h) {
            // All tables fall due from one chosen origin.
            base = {1000, 0};
            list_for_each(pos, &h->tables)
                list_entry(pos, vekta_table, link)->last_send = base;
        }
        return h;
    }

    // Runs the 10 ms loop over [from, to) milliseconds after the origin.
    void run(vekta_handler *h, long from_ms, long to_ms, long step = 10)
    {
        for (g_now_ms = from_ms; g_now_ms < to_ms; g_now_ms += step) {
            struct timeval now = base;
            timeval_add_ms(&now, static_cast<int>(g_now_ms));
            vekta_handler_send_pkgs(server, h, &now);
        }
    }
};

std::vector<ts_packet> pat_pmt_sdt()
{
    std::vector<ts_packet> f;
    ts_append(f, section_packets(0x0000, 0x00, 16));
    ts_append(f, section_packets(0x0100, 0x02, 30));
    ts_append(f, section_packets(0x0011, 0x42, 250)); // two packets
    return f;
}

TEST_F(VektaSend, BuiltInPeriodsSpreadPacketsOverThePeriod)
{
    handler_owner o(load(pat_pmt_sdt()));
    ASSERT_NE(o.h, nullptr);
    ASSERT_EQ(tables_of(o.h).size(), 3u);
    const vekta_table *pat = table_of_pid(o.h, 0), *pmt = table_of_pid(o.h, 0x100), *sdt = table_of_pid(o.h, 0x11);
    ASSERT_TRUE(pat && pmt && sdt);
    EXPECT_EQ(pat->period, 300);
    EXPECT_EQ(pmt->period, 300);
    EXPECT_EQ(sdt->period, 150);
    EXPECT_EQ(pkgs_of(sdt), 2);

    // The PMT's start is spread by less than its period; re-base it.
    const_cast<vekta_table *>(pmt)->last_send = base;
    run(o.h, 0, 3000);
    std::map<int, int> per_pid;
    for (const sent_unit &u : g_sent)
        per_pid[u.pid]++;
    // 3 s: a PAT and a PMT every 300 ms, an SDT packet every 150 ms.
    EXPECT_NEAR(per_pid[0], 10, 1);
    EXPECT_NEAR(per_pid[0x100], 10, 1);
    EXPECT_NEAR(per_pid[0x11], 20, 1);
    EXPECT_EQ(per_pid.size(), 3u);
}

TEST_F(VektaSend, PmtStartIsSpreadWithinItsPeriod)
{
    handler_owner o(load(pat_pmt_sdt()));
    ASSERT_NE(o.h, nullptr);
    // Reload without re-basing: compare the PMT's start with the PAT's.
    handler_owner fresh(new_vekta_handler_and_load(nullptr, dir.file("t.ts").c_str(), 0));
    const vekta_table *pat = table_of_pid(fresh.h, 0), *pmt = table_of_pid(fresh.h, 0x100);
    long d = timeval_diff_ms(&pmt->last_send, &pat->last_send);
    EXPECT_GE(d, 0);
    EXPECT_LT(d, 300);
}

TEST_F(VektaSend, PassFlagsAndZeroPeriodsDropTables)
{
    struct {
        const char *name;
        vekta_conf_text conf;
        std::vector<int> pids;
    } cases[] = {
        {"PAT passed", [] { vekta_conf_text c; c.pat_pass = true; return c; }(), {0x100, 0x11}},
        {"PMT passed", [] { vekta_conf_text c; c.pmt_pass = true; return c; }(), {0x0, 0x11}},
        {"SDT period 0", [] { vekta_conf_text c; c.sdt = 0; return c; }(), {0x0, 0x100}},
        {"nothing passed", vekta_conf_text{}, {0x0, 0x100, 0x11}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_sent.clear();
        handler_owner o(load(pat_pmt_sdt(), &c.conf));
        ASSERT_NE(o.h, nullptr);
        std::vector<int> pids;
        for (const vekta_table *tb : tables_of(o.h))
            pids.push_back(tb->pid);
        std::sort(pids.begin(), pids.end());
        std::vector<int> want = c.pids;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(pids, want);
        run(o.h, 0, 1000);
        for (const sent_unit &u : g_sent)
            EXPECT_NE(std::find(want.begin(), want.end(), u.pid), want.end()) << "sent PID " << u.pid;
    }
}

TEST_F(VektaSend, TablesFollowPidAndTableId)
{
    std::vector<ts_packet> f;
    // A continuation packet on a PID without a table starts one of its own.
    auto orphan = section_packets(0x0200, 0x02, 200);
    f.push_back(orphan[1]);
    ts_append(f, section_packets(0x0011, 0x42, 40, 1));
    ts_append(f, section_packets(0x0011, 0x42, 40, 2)); // same table: one table of two sections
    ts_append(f, section_packets(0x0011, 0x4a, 40, 3)); // BAT: new table
    ts_append(f, section_packets(0x0011, 0x42, 40, 4)); // SDT again after the BAT: a third table
    ts_packet junk(188, 0x00);                          // no sync byte: skipped
    f.push_back(junk);
    handler_owner o(load(f));
    ASSERT_NE(o.h, nullptr);
    auto tbs = tables_of(o.h);
    ASSERT_EQ(tbs.size(), 4u);
    // Most recent first: SDT(4), BAT(3), SDT(1,2), the orphan.
    EXPECT_EQ(pkgs_of(tbs[0]), 1);
    EXPECT_EQ(pkgs_of(tbs[1]), 1);
    EXPECT_EQ(pkgs_of(tbs[2]), 2);
    EXPECT_EQ(tbs[3]->pid, 0x200);
    EXPECT_EQ(tbs[3]->period, 300); // a PMT-range PID
    // The three tables of PID 0x11 share one counter.
    EXPECT_EQ(tbs[0]->pid_index, tbs[1]->pid_index);
    EXPECT_EQ(tbs[0]->pid_index, tbs[2]->pid_index);
    EXPECT_NE(tbs[0]->pid_index, tbs[3]->pid_index);
    EXPECT_EQ(tbs[1]->period, 1000);
    EXPECT_EQ(tbs[2]->period, 150);
}

TEST_F(VektaSend, TablesOfOnePidNeverInterleaveAndShareOneCounter)
{
    std::vector<ts_packet> f;
    ts_append(f, section_packets(0x0011, 0x42, 400, 1)); // SDT, 3 packets
    ts_append(f, section_packets(0x0011, 0x4a, 400, 2)); // BAT, 3 packets
    ts_append(f, section_packets(0x0011, 0x46, 300, 3)); // SDT other, 2 packets
    vekta_conf_text conf;
    conf.sdt = 60;
    conf.bat = 90;
    // Passes every 10 ms, and passes at the wake-ups the server asks for
    // (tables waiting for each other must neither be lost nor spin the loop).
    for (bool by_wake : {false, true}) {
        SCOPED_TRACE(by_wake ? "passes at the server's wake-ups" : "passes every 10 ms");
        g_sent.clear();
        handler_owner o(load(f, &conf));
        ASSERT_NE(o.h, nullptr);
        if (!by_wake) {
            run(o.h, 0, 5000);
        } else {
            vekta_handler *h = o.h;
            o.h = nullptr;
            vekta_server_add_handler(server, h); // the server frees it
            h->next_due = {0, 0};
            struct timeval end = base;
            timeval_add_ms(&end, 5000);
            server->time = base;
            int passes = 0, no_wait = 0;
            while (timercmp(&server->time, &end, <) && passes < 100000) {
                g_now_ms = timeval_diff_ms(&server->time, &base);
                struct timeval wake;
                size_t before = g_sent.size();
                vekta_server_send_due(server, &wake);
                // A pass without a wait is the one after a table stopped
                // waiting for another; it sends.
                if (!timercmp(&wake, &server->time, >)) {
                    ASSERT_GT(g_sent.size(), before) << "a pass that neither sends nor waits, at " << g_now_ms;
                    ASSERT_LT(++no_wait, 3) << "passes without a wait in a row, at " << g_now_ms;
                } else {
                    no_wait = 0;
                }
                server->time = wake;
                passes++;
            }
            EXPECT_LT(passes, 1000);
            vekta_server_del_all_handlers(server);
        }
        ASSERT_GT(g_sent.size(), 100u);
        // Each section runs whole before another starts; the counter never skips.
        int open_rest = 0;
        std::map<int, int> sections;
        for (size_t i = 0; i < g_sent.size(); i++) {
            const sent_unit &u = g_sent[i];
            if (i > 0) {
                EXPECT_EQ(u.cc, (g_sent[i - 1].cc + 1) & 0xf) << "unit " << i;
            }
            if (u.pusi) {
                EXPECT_EQ(open_rest, 0) << "section started inside another at unit " << i;
                open_rest = u.mark == 3 ? 1 : 2;
                sections[u.mark]++;
            } else {
                EXPECT_GT(open_rest, 0) << "continuation without a section at unit " << i;
                open_rest--;
            }
        }
        EXPECT_GT(sections[1], 10);
        EXPECT_GT(sections[2], 10);
        EXPECT_GT(sections[3], 10);
    }
}

TEST_F(VektaSend, CatchUpAfterAStall)
{
    std::vector<ts_packet> f = section_packets(0x0000, 0x00, 16);
    handler_owner o(load(f));
    ASSERT_NE(o.h, nullptr);
    run(o.h, 0, 1000);
    size_t before = g_sent.size();
    // Nothing runs for 2 s; the next pass sends the missed packets at once.
    run(o.h, 3000, 3010);
    size_t burst = g_sent.size() - before;
    EXPECT_GE(burst, 6u);
    EXPECT_LE(burst, 8u);
    run(o.h, 3010, 6000);
    // Back on time: 6 s at 300 ms per packet in total.
    EXPECT_NEAR(static_cast<double>(g_sent.size()), 20.0, 1.0);
    long last = g_sent.back().t_ms;
    EXPECT_GT(last, 5600);
}

TEST_F(VektaSend, PeriodNeverBelowOneMs)
{
    std::vector<ts_packet> f;
    ts_append(f, section_packets(0x0012, 0x4e, 2000)); // 11 packets
    ts_append(f, section_packets(0x0100, 0x02, 1500)); // 9 packets
    vekta_conf_text conf;
    conf.eit = 5;
    conf.pmt = 3;
    handler_owner o(load(f, &conf));
    ASSERT_NE(o.h, nullptr);
    const vekta_table *eit = table_of_pid(o.h, 0x12), *pmt = table_of_pid(o.h, 0x100);
    ASSERT_TRUE(eit && pmt);
    EXPECT_EQ(eit->period, 1);
    EXPECT_EQ(pmt->period, 1);
    const_cast<vekta_table *>(pmt)->last_send = base;
    run(o.h, 0, 100);
    std::map<int, int> per_pid;
    for (const sent_unit &u : g_sent)
        per_pid[u.pid]++;
    // About one packet per elapsed millisecond each, not silence.
    EXPECT_GE(per_pid[0x12], 80);
    EXPECT_GE(per_pid[0x100], 80);
}

TEST_F(VektaSend, AdaptationFieldBeforeThePointerField)
{
    ts_packet p(188, 0xff);
    p[0] = 0x47;
    p[1] = 0x40;
    p[2] = 0x11;
    p[3] = 0x30; // adaptation field and payload
    p[4] = 7;    // adaptation_field_length
    p[5] = 0x00;
    p[12] = 0;    // pointer_field
    p[13] = 0x4a; // BAT
    p[14] = 0xb0;
    p[15] = 10;
    handler_owner o(load({p}));
    ASSERT_NE(o.h, nullptr);
    ASSERT_EQ(tables_of(o.h).size(), 1u);
    EXPECT_EQ(tables_of(o.h)[0]->period, 1000);
}

TEST_F(VektaSend, TooManyTablesKeepsTheFirst200)
{
    std::vector<ts_packet> f;
    for (int i = 0; i < 205; i++)
        ts_append(f, section_packets(0x100 + i, 0x02, 20));
    handler_owner o(load(f));
    ASSERT_NE(o.h, nullptr);
    auto tbs = tables_of(o.h);
    ASSERT_EQ(tbs.size(), 200u);
    EXPECT_EQ(tbs.back()->pid, 0x100);
    EXPECT_EQ(tbs.front()->pid, 0x100 + 199);
}

TEST_F(VektaSend, LoadFailures)
{
    EXPECT_EQ(new_vekta_handler_and_load(nullptr, nullptr, 0), nullptr);
    ASSERT_TRUE(ts_write(dir.file("t.ts"), pat_pmt_sdt()));
    EXPECT_EQ(new_vekta_handler_and_load(dir.file("missing.xml").c_str(), dir.file("t.ts").c_str(), 0), nullptr);

    // Files that hold no whole TS packet, or that are no regular file of a
    // bounded size, fail the load (in a child: a FIFO used to block for
    // ever and /dev/zero to loop for ever).
    ASSERT_TRUE(ts_write(dir.file("empty.ts"), {}));
    ASSERT_TRUE(hx_test::write_file(dir.file("short.ts"), std::string(100, '\x47')));
    ASSERT_TRUE(hx_test::write_file(dir.file("nosync.ts"), std::string(3 * 188, '\x00')));
    ASSERT_EQ(mkfifo(dir.file("fifo.ts").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("dir.ts").c_str(), 0700), 0);
    {
        FILE *f = fopen(dir.file("huge.ts").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), VEKTA_MAX_TS_BYTES + 188), 0); // sparse
        fclose(f);
    }
    const std::string cases[] = {dir.file("missing.ts"), dir.file("empty.ts"), dir.file("short.ts"),
                                 dir.file("nosync.ts"),  dir.file("fifo.ts"),  dir.file("dir.ts"),
                                 dir.file("huge.ts"),    "/dev/zero",          "/dev/null"};
    for (const std::string &path : cases) {
        SCOPED_TRACE(path);
        int st = hx_test::in_child([&] {
            alarm(5);
            vekta_handler *h = new_vekta_handler_and_load(nullptr, path.c_str(), 0);
            free_vekta_handler(h);
            return h ? 1 : 0;
        });
        EXPECT_EQ(st, 0) << "1: loaded, 128: killed after 5 s";
    }

    // A whole packet before a cut-off tail is used.
    std::vector<ts_packet> f = section_packets(0x0000, 0x00, 16);
    f.push_back(ts_packet(100, 0x47));
    ASSERT_TRUE(ts_write(dir.file("tail.ts"), f));
    handler_owner o(new_vekta_handler_and_load(nullptr, dir.file("tail.ts").c_str(), 3));
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.h->key, 3);
    ASSERT_EQ(tables_of(o.h).size(), 1u);
    EXPECT_EQ(pkgs_of(tables_of(o.h)[0]), 1);

    // Every table passed through is a valid load that sends nothing.
    vekta_conf_text conf;
    conf.pat_pass = true;
    handler_owner passed(load(section_packets(0x0000, 0x00, 16), &conf));
    ASSERT_NE(passed.h, nullptr);
    EXPECT_TRUE(list_empty(&passed.h->tables));
}

// The loop sleeps until the earliest table of any handler falls due (or the
// job's wish), never longer than one pass.
TEST_F(VektaSend, WakesAtTheEarliestDueTable)
{
    vekta_handler *h = load(pat_pmt_sdt());
    ASSERT_NE(h, nullptr);
    vekta_server_add_handler(server, h); // the server frees it
    vekta_table *pat = const_cast<vekta_table *>(table_of_pid(h, 0));
    vekta_table *pmt = const_cast<vekta_table *>(table_of_pid(h, 0x100));
    vekta_table *sdt = const_cast<vekta_table *>(table_of_pid(h, 0x11));
    auto at = [&](long us) {
        long total = static_cast<long>(base.tv_sec) * 1000000 + base.tv_usec + us;
        return timeval{static_cast<time_t>(total / 1000000), static_cast<suseconds_t>(total % 1000000)};
    };
    auto wake_after = [&](long now_us) {
        server->time = at(now_us);
        struct timeval w;
        vekta_server_send_due(server, &w);
        return static_cast<long>(w.tv_sec - base.tv_sec) * 1000000 + (w.tv_usec - base.tv_usec);
    };
    // PAT (300 ms) last sent 296.5 ms before the origin; the others later.
    pat->last_send = at(-296500);
    pmt->last_send = at(0);
    sdt->last_send = at(0);
    h->next_due = {0, 0}; // schedules changed by hand: look at every table
    EXPECT_EQ(wake_after(0), 3501) << "the PAT falls due 3.5 ms after the origin";
    EXPECT_EQ(g_sent.size(), 0u);
    EXPECT_EQ(wake_after(3501), 10000 + 3501) << "nothing due within a pass: one pass";
    EXPECT_EQ(g_sent.size(), 1u);
    // A late table is sent, then counts from its due time, not from now.
    sdt->last_send = at(-149000);
    h->next_due = {0, 0};
    server->due_dirty = 1;
    EXPECT_EQ(wake_after(5000), 15000);
    EXPECT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(wake_after(145000), 151001);
    EXPECT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(wake_after(151001), 161001);
    EXPECT_EQ(g_sent.size(), 3u) << "the SDT's second packet";
    // The job's wish counts as well, and a past wish means no sleep.
    server->work = [](vekta_server *, void *) { return 0; };
    server->work_due = at(6100);
    EXPECT_EQ(wake_after(6000), 6100);
    EXPECT_EQ(g_sent.size(), 3u);
    server->work_due = at(6000);
    EXPECT_EQ(wake_after(6000), 6000);
    server->work_due = at(1000);
    EXPECT_EQ(wake_after(6000), 6000);
}

// A handler loaded in place of the one on air carries on from it: counters
// per PID, each table's send time, and the section on air finished first.
TEST_F(VektaSend, ReplacingAHandlerCarriesCountersAndSendTimesOver)
{
    auto file = [](int mark, bool extra_pmt) {
        std::vector<ts_packet> f;
        ts_append(f, section_packets(0x0000, 0x00, 16, mark));
        ts_append(f, section_packets(0x0100, 0x02, 30, mark));
        ts_append(f, section_packets(0x0011, 0x42, 400, mark)); // three packets
        if (extra_pmt) {
            ts_append(f, section_packets(0x0101, 0x02, 30, mark));
        } else {
            // Two PIDs only the old file has, part-way through their
            // three-packet sections at the swap.
            ts_append(f, section_packets(0x0200, 0x02, 400, mark));
            ts_append(f, section_packets(0x0201, 0x02, 400, mark));
        }
        return f;
    };
    vekta_handler *old = load(file(1, false));
    ASSERT_NE(old, nullptr);
    old->key = 3;
    old->next_due = {0, 0};
    vekta_server_add_handler(server, old); // the server frees it
    // An EIT handler listed after it keeps its place.
    vekta_handler *other = load(file(9, false));
    ASSERT_NE(other, nullptr);
    other->key = VEKTA_EIT_KEY_BASE + 3;
    other->next_due = {0, 0};
    vekta_server_add_handler(server, other);
    auto pass_at = [&](long ms) {
        g_now_ms = ms;
        server->time = base;
        timeval_add_ms(&server->time, static_cast<int>(ms));
        struct timeval wake;
        vekta_server_send_due(server, &wake);
    };
    // The SDT's packets go every 100 ms: at 450 ms its second section is one
    // packet in.
    for (long ms = 0; ms < 450; ms++)
        pass_at(ms);
    std::map<int, int> cc_old;
    std::map<int, struct timeval> due_old;
    for (const vekta_table *tb : tables_of(old)) {
        cc_old[tb->pid] = old->conti[tb->pid_index];
        struct timeval d = tb->last_send;
        timeval_add_ms(&d, tb->period);
        due_old[tb->pid] = d;
    }
    ASSERT_EQ(cc_old[0x11], 4);

    std::string ts = dir.file("new.ts");
    ASSERT_TRUE(ts_write(ts, file(2, true)));
    vekta_handler *h = new_vekta_handler_and_load(nullptr, ts.c_str(), 3);
    ASSERT_NE(h, nullptr);
    vekta_server_replace_handler(server, h);
    ASSERT_EQ(vekta_server_find_handler(server, 3), h);
    EXPECT_EQ(list_entry(server->handlers.next, vekta_handler, link), h) << "in the old one's place";
    EXPECT_EQ(list_entry(server->handlers.prev, vekta_handler, link), other);

    for (int pid : {0x0000, 0x0100}) {
        SCOPED_TRACE(pid);
        const vekta_table *tb = table_of_pid(h, pid);
        EXPECT_EQ(h->conti[tb->pid_index], cc_old[pid]);
        struct timeval d = tb->last_send;
        timeval_add_ms(&d, tb->period);
        EXPECT_EQ(timeval_diff_ms(&d, &due_old[pid]), 0) << "falls due when the old table would have";
    }
    // The new PMT falls due at once; the new SDT after the old section's
    // two packets left.
    const vekta_table *added = table_of_pid(h, 0x0101);
    struct timeval added_due = added->last_send;
    timeval_add_ms(&added_due, added->period);
    EXPECT_LE(timeval_diff_ms(&added_due, &server->time), 0);

    size_t at_swap = g_sent.size();
    for (long ms = 450; ms < 2000; ms++)
        pass_at(ms);
    std::map<int, std::vector<sent_unit>> by_pid;
    for (const sent_unit &u : g_sent)
        if (u.key == 3)
            by_pid[u.pid].push_back(u);
    for (auto &[pid, units] : by_pid) {
        SCOPED_TRACE(pid);
        for (size_t i = 1; i < units.size(); i++)
            EXPECT_EQ(units[i].cc, (units[i - 1].cc + 1) & 0xf) << "unit " << i << " at " << units[i].t_ms;
    }
    // Section starts of the SDT: the old section's rest at 501 and 601, the
    // new one from 701 on, a period after the old one's start at 401.
    std::vector<std::pair<long, int>> sdt_starts;
    int rest = 0;
    for (const sent_unit &u : by_pid[0x11]) {
        if (u.pusi) {
            EXPECT_EQ(rest, 0) << "section cut at " << u.t_ms;
            rest = 2;
            sdt_starts.push_back({u.t_ms, u.mark});
        } else {
            rest--;
        }
    }
    ASSERT_GE(sdt_starts.size(), 5u);
    for (int pid : {0x0200, 0x0201}) {
        SCOPED_TRACE(pid);
        const std::vector<sent_unit> &u = by_pid[pid];
        ASSERT_EQ(u.size(), 6u) << "two sections, the second finished after the swap";
        EXPECT_EQ(u.back().t_ms, 601);
        EXPECT_FALSE(u.back().pusi);
    }
    EXPECT_EQ(sdt_starts[1], std::make_pair(401L, 1));
    EXPECT_EQ(sdt_starts[2], std::make_pair(701L, 2));
    // Every table's interval across the swap is its period.
    for (int pid : {0x0000, 0x0100}) {
        SCOPED_TRACE(pid);
        const std::vector<sent_unit> &u = by_pid[pid];
        for (size_t i = 1; i < u.size(); i++)
            EXPECT_EQ(u[i].t_ms - u[i - 1].t_ms, 300) << "at " << u[i].t_ms;
        EXPECT_EQ(u.back().mark, 2);
    }
    ASSERT_FALSE(by_pid[0x101].empty());
    EXPECT_EQ(by_pid[0x101].front().t_ms, 450) << "a new table falls due at once";
    EXPECT_EQ(by_pid[0x101].front().cc, 0);
    EXPECT_GT(g_sent.size(), at_swap);
}

TEST(VektaRoute, RoutingWordBytes)
{
    struct {
        const char *name;
        int key, pid;
        uint8_t word[4];
        bool sent;
    } cases[] = {
        {"port 1", 1, 0x100, {0x00, 0x21, 0x40, 0x00}, true},
        {"port 0 PAT", 0, 0x000, {0x00, 0x00, 0x40, 0x00}, true},
        {"EIT of port 1", 256 + 1, 0x012, {0x12, 0x20, 0x40, 0x00}, true},
        {"IP output 5", 4096 + 5, 0x011, {0x05, 0xe0, 0x5f, 0x00}, true},
        {"no such port", 7, 0x100, {0, 0, 0, 0}, false},
    };
    emu_model *m = emu_model_new();
    ASSERT_EQ(emu_inproc_open(m), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hw_pkg unit;
        memset(&unit, 0xee, sizeof unit);
        unit.ts[0] = 0x47;
        unit.ts[1] = static_cast<uint8_t>(0x40 | (c.pid >> 8));
        unit.ts[2] = static_cast<uint8_t>(c.pid & 0xff);
        unit.ts[3] = 0x10;
        int r = fpga_send_pkg_to_hardware(&unit, 999, c.key);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&unit);
        EXPECT_EQ(r == 0, c.sent);
        if (c.sent) {
            for (int i = 188; i < 204; i++) {
                uint8_t want = i >= 192 && i < 196 ? c.word[i - 192] : 0;
                EXPECT_EQ(b[i], want) << "byte " << i;
            }
        }
    }
    // The model's own check of each unit accepted all that were sent.
    std::string out;
    emu_model_ctl(m, {"units"}, &out);
    EXPECT_NE(out.find("rejected 0"), std::string::npos) << out;
    close_fpga_dev();
    emu_model_free(m);
}

} // namespace

namespace {

// Schedules run on the monotonic clock, never on the time of day, so that
// setting the clock neither stalls nor bursts the tables.
TEST(VektaClock, TablesAndHandlersStartOnTheMonotonicClock)
{
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    vekta_table *tb = new_vekta_table();
    vekta_handler *h = new_vekta_handler();
    struct timeval m = {mono.tv_sec, static_cast<suseconds_t>(mono.tv_nsec / 1000)};
    for (const struct timeval *tv : {&tb->last_send, &h->time}) {
        long d = timeval_diff_ms(tv, &m);
        EXPECT_GE(d, 0);
        EXPECT_LT(d, 1000);
    }
    // The two clocks are decades apart on any running system.
    EXPECT_GT(timeval_diff_ms(&wall, &tb->last_send), 1000L * 1000);
    free_vekta_table(tb);
    free_vekta_handler(h);
}

} // namespace
