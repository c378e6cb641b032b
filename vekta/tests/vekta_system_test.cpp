// vekta as a program in the sandbox, on the FPGA emulator: what reaches the
// output is decoded by tshark and timed from the emulator's units.csv.
#include "vekta/tests/vekta_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using hx_test::tshark_count;
using hx_test::tshark_fields;

TEST(VektaProgram, UsageAndOptionMixes)
{
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-h"}, 255},
        {{"-d", "-c", "/nonexistent.xml"}, 0}, // -d and -c without -f
        {{"-c", "a.xml", "-f", "b.ts"}, 0},    // -c and -f without -d
        {{"-d", "-c", "a.xml", "-f", "b.ts", "-p", "16"}, 255},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {hx_test::source_dir() + "/tools/sandbox", "--", vekta_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string out;
        int st = hx_test::run_stdout(argv, &out);
        EXPECT_EQ(st, c.status);
        EXPECT_NE(out.find("Format:\n\t vekta [-t run_time] [ -d [-c conf_file] [-f ts_file] [-p port] ]\n"),
                  std::string::npos)
            << out;
    }
}

TEST(VektaProgram, DebugModeSendsTheTablesAtTheirPeriods)
{
    fixture_dirs d;
    std::string ts = d.dir.file("psi.ts");
    ASSERT_TRUE(ffmpeg_psi_fixture(ts, 0x0105, "Vekta One"));
    vekta_conf_text conf;
    conf.pat = 200;
    conf.pmt = 400;
    conf.sdt = 500;
    ASSERT_EQ(d.run_debug(conf, ts, 0), 0);

    std::string port0 = d.cap + "/port_0.ts";
    auto rows = tshark_fields(port0, {"mp2t.pid", "mpeg_sect.crc.status", "mpeg_pat.tsid", "mpeg_pat.prog_num"});
    ASSERT_GT(rows.size(), 20u);
    int pats = 0;
    for (const auto &r : rows) {
        EXPECT_EQ(r[1], "1") << "every section's CRC_32 verifies";
        if (r[0] == "0x00000000") {
            pats++;
            EXPECT_EQ(r[2], "0x0042");
            EXPECT_EQ(r[3], "0x0105");
        }
    }
    EXPECT_GT(pats, 10);
    EXPECT_EQ(tshark_count(port0, "mp2t.cc.drop"), 0);
    EXPECT_GT(tshark_count(port0, "dvb_sdt"), 3);
    EXPECT_GT(tshark_count(port0, "mpeg_pmt"), 3);

    // Routing: each unit went to port 0 with its own PID; periods as configured.
    std::vector<unit_row> units = read_units(d.cap + "/units.csv");
    ASSERT_EQ(units.size(), rows.size());
    for (const unit_row &u : units)
        EXPECT_EQ(u.port, 0);
    struct {
        int pid;
        double period;
    } want[] = {{0x0000, 200}, {0x1000, 400}, {0x0011, 500}};
    for (const auto &w : want) {
        std::vector<double> iv = intervals_ms(units, 0, w.pid);
        SCOPED_TRACE(w.pid);
        ASSERT_GE(iv.size(), 3u);
        EXPECT_NEAR(mean(iv), w.period, w.period * 0.2);
        // That each unit leaves when it falls due rather than at the next
        // pass of a fixed loop is the server test's (WakesAtTheEarliestDueTable,
        // on chosen times); its lateness on the emulator is the benchmark's.
    }
}

// Every table kind from the codec developer's generator: several sections per
// table, an SDT and a BAT on one PID, EIT present/following and schedule on another.
TEST(VektaProgram, DebugModeCarriesEveryTableKindIntact)
{
    fixture_dirs d;
    std::string ts = d.dir.file("sample.ts");
    ASSERT_EQ(hx_test::run({"/usr/bin/python3", hx_test::source_dir() + "/psi/tests/tsgen.py", "sample", ts}), 0);
    vekta_conf_text conf;
    conf.pat = 200;
    conf.cat = 300;
    conf.pmt = 400;
    conf.sdt = 500;
    conf.bat = 700;
    conf.nit = 900;
    conf.eit = 1000;
    ASSERT_EQ(d.run_debug(conf, ts, 1), 0);

    std::string port1 = d.cap + "/port_1.ts";
    auto rows = tshark_fields(port1, {"mpeg_sect.tid", "mpeg_sect.crc.status"});
    ASSERT_GT(rows.size(), 40u);
    std::map<std::string, int> complete;
    for (const auto &r : rows) {
        if (r[1].empty())
            continue;
        EXPECT_EQ(r[1], "1");
        complete[r[0]]++;
    }
    // PAT, CAT, PMT, NIT, SDT, BAT, EIT p/f and EIT schedule each decoded whole, repeatedly.
    for (const char *tid : {"0x00", "0x01", "0x02", "0x40", "0x42", "0x4a", "0x4e", "0x50"})
        EXPECT_GE(complete[tid], 2) << "table_id " << tid;
    // One counter per PID across its tables, and no table cut into by another.
    EXPECT_EQ(tshark_count(port1, "mp2t.cc.drop"), 0);
    EXPECT_EQ(tshark_count(port1, "_ws.malformed || _ws.expert.severity >= error"), 0);

    std::vector<unit_row> units = read_units(d.cap + "/units.csv");
    for (const unit_row &u : units)
        EXPECT_EQ(u.port, 1);
    std::vector<double> pat = intervals_ms(units, 1, 0), cat = intervals_ms(units, 1, 1);
    ASSERT_GE(pat.size(), 5u);
    EXPECT_NEAR(mean(pat), 200, 40);
    EXPECT_NEAR(mean(cat), 300, 60);
}

// The daemon's side played by the stub: reload on the apply command only,
// an EIT file emptied, an IP output dropped, and a stall of the process.
TEST(VektaProgram, NormalModeFollowsTheDeviceStateBlock)
{
    fixture_dirs d;
    ASSERT_TRUE(ffmpeg_psi_fixture(d.root + "/run/new_ts0.ts", 0x0101, "First"));
    ASSERT_TRUE(ffmpeg_psi_fixture(d.dir.file("second.ts"), 0x0202, "Second"));
    ASSERT_TRUE(hx_test::write_file(d.root + "/temp_conf/vekta_1.xml", vekta_conf_text{}.text()));
    ASSERT_TRUE(ts_write(d.root + "/run/eit_ts_outport_0.ts", section_packets(0x12, 0x4e, 600)));
    ASSERT_TRUE(ts_write(d.root + "/run/ip_out_5.ts", section_packets(0x11, 0x42, 100)));
    // Table files of the exact sizes (contents do not matter here).
    for (auto [f, n] : {std::pair<const char *, int>{"prt0", 2048}, {"pcr_insert_pid_tb", 2048},
                        {"pcr_insert_internal_tb", 2048}, {"ts_prog_index_tb", 4096}}) {
        FILE *fp = fopen((d.root + "/run/" + f).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::vector<char> b(static_cast<size_t>(n), 0);
        fwrite(b.data(), 1, b.size(), fp);
        fclose(fp);
    }

    const std::string S = shell_quote(stub_bin()), D = shell_quote(d.dir.path());
    std::string script =
        "set -e\n"
        "S=" + S + "; D=" + D + "\n"
        "$S create 2 path vekta_conf_path 0 /home/httpd/temp_conf/vekta_1.xml"
        " path psi_ts_path 0 /home/httpd/run/new_ts0.ts path eit_ts_path 0 /home/httpd/run/eit_ts_outport_0.ts"
        " path prt_path 0 /home/httpd/run/prt0 set psi_ts_flag 0 1\n"
        "rep() { cp \"$1\" \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; }\n"
        // Its run time leaves some 5 s behind the stall for the checks of
        // the steady rate, also when a loaded machine slows the steps.
        + shell_quote(vekta_bin()) + " -t 12 > $D/vekta.out &\n"
        "V=$!\n"
        "$S wait-ack 0 3000 > $D/ack_init\n"
        "sleep 1\n"
        "rep $D/second.ts /home/httpd/run/new_ts0.ts\n"
        "$S now > $D/t_flag set psi_ts_flag 0 1\n"
        "sleep 1.5\n"
        "$S now > $D/t_cmd\n"
        "$S set halyx2vekta_cmd 0 1 wait-ack 0 2000 > $D/ack_cmd\n"
        "sleep 1\n"
        ": > /home/httpd/run/eit_ts_outport_0.ts.tmp; mv /home/httpd/run/eit_ts_outport_0.ts.tmp"
        " /home/httpd/run/eit_ts_outport_0.ts\n"
        "$S now > $D/t_eit set eit_ts_flag 0 1 set ip_out_ts_cmd 5 2\n"
        "sleep 1\n"
        "kill -STOP $V; sleep 1.2; kill -CONT $V; $S now > $D/t_cont\n"
        "wait $V\n";
    ASSERT_EQ(run_on_emu(d.root, d.cap, {"/bin/bash", "-c", script}, d.dir.file("sandbox.log")), 0)
        << hx_test::read_file(d.dir.file("sandbox.log"));
    EXPECT_EQ(read_ll(d.dir.file("ack_init")), 1);
    EXPECT_EQ(read_ll(d.dir.file("ack_cmd")), 1);
    long long t_flag = read_ll(d.dir.file("t_flag")), t_cmd = read_ll(d.dir.file("t_cmd")),
              t_eit = read_ll(d.dir.file("t_eit")), t_cont = read_ll(d.dir.file("t_cont"));
    ASSERT_GT(t_flag, 0);

    std::vector<unit_row> units = read_units(d.cap + "/units.csv");
    std::vector<unit_row> port0;
    for (const unit_row &u : units)
        if (u.port == 0)
            port0.push_back(u);
    std::string ts0 = d.cap + "/port_0.ts";
    auto rows = tshark_fields(ts0, {"mp2t.pid", "mpeg_sect.crc.status", "mpeg_pat.prog_num"});
    ASSERT_EQ(rows.size(), port0.size());
    // Multi-packet sections show their CRC status on their last packet.
    int crc_checked = 0;
    for (const auto &r : rows) {
        if (r[1].empty())
            continue;
        crc_checked++;
        EXPECT_EQ(r[1], "1");
    }
    EXPECT_GT(crc_checked, 30);

    // PATs of the first file until the apply command, of the second after it.
    long long last_first = -1, first_second = -1;
    for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i][0] != "0x00000000")
            continue;
        if (rows[i][2] == "0x0101")
            last_first = port0[i].t_us;
        else if (rows[i][2] == "0x0202" && first_second < 0)
            first_second = port0[i].t_us;
    }
    EXPECT_GT(last_first, t_flag + 700000) << "the flag alone reloaded the port";
    EXPECT_GE(first_second, t_cmd);
    EXPECT_LT(last_first, first_second);

    // EIT of port 0 (key 256) and IP output 5 stop after their commands: the
    // EIT by the next poll, the drop of the IP output one poll later.
    int eit_before = 0, eit_after = 0, ip_before = 0, ip_after = 0;
    for (const unit_row &u : units) {
        if (u.key == 256)
            (u.t_us > t_eit + 700000 ? eit_after : eit_before)++;
        if (u.key == 4096 + 5)
            (u.t_us > t_eit + 1200000 ? ip_after : ip_before)++;
    }
    EXPECT_GT(eit_before, 0);
    EXPECT_EQ(eit_after, 0);
    EXPECT_GT(ip_before, 0);
    EXPECT_EQ(ip_after, 0);
    EXPECT_GT(tshark_count(d.cap + "/ip_out_5.ts", "dvb_sdt || mpeg_sect"), 0);

    // After the stall the missed PATs go out back to back, then on time again.
    std::vector<long long> pat_times;
    for (const unit_row &u : port0)
        if (u.pid == 0)
            pat_times.push_back(u.t_us);
    size_t burst = 0;
    for (size_t i = 0, j = 0; j < pat_times.size(); j++) {
        while (pat_times[j] - pat_times[i] > 30000)
            i++;
        burst = std::max(burst, j - i + 1);
    }
    EXPECT_GE(burst, 3u) << "no catch-up after the stall";
    std::vector<double> iv;
    long long last = -1;
    for (const unit_row &u : port0) {
        if (u.pid != 0 || u.t_us < t_cont + 200000)
            continue;
        if (last >= 0)
            iv.push_back(static_cast<double>(u.t_us - last) / 1000.0);
        last = u.t_us;
    }
    ASSERT_GE(iv.size(), 3u);
    EXPECT_NEAR(mean(iv), 300, 60);
    // The reload carries the counters of port 0 on.
    EXPECT_EQ(tshark_count(ts0, "mp2t.cc.drop"), 0);
}

} // namespace
