// vekta as a program in the sandbox, on the FPGA emulator, while it loads:
// prepared files that are no regular files, and the start-up and re-apply
// of many ports.
#include "vekta/tests/vekta_program.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A prepared file that is no regular file neither blocks nor loops the
// program: the load fails, nothing is sent, -t still ends it.
TEST(VektaProgram, DebugModeRefusesFilesThatAreNoRegularFiles)
{
    for (const char *path : {"/dev/zero", "/home/httpd/run/fifo.ts"}) {
        SCOPED_TRACE(path);
        fixture_dirs d;
        ASSERT_EQ(mkfifo((d.root + "/run/fifo.ts").c_str(), 0600), 0);
        std::string conf = d.dir.file("vekta_1.xml");
        ASSERT_TRUE(hx_test::write_file(conf, vekta_conf_text{}.text()));
        int st = run_on_emu(d.root, d.cap, {"timeout", "20", vekta_bin(), "-d", "-c", conf, "-f", path, "-t", "1"},
                            d.dir.file("vekta.log"));
        EXPECT_EQ(st, 0) << hx_test::read_file(d.dir.file("vekta.log"));
        EXPECT_NE(hx_test::read_file(d.dir.file("vekta.log")).find("is not a regular file"), std::string::npos);
        EXPECT_TRUE(read_units(d.cap + "/units.csv").empty());
    }
}

// 64 ports started at once, then 16 of them re-applied at once: reloads
// and their FPGA table writes never hold up the other outputs. The script
// waits for what it checks (the acknowledgements, then the new tables on
// air) rather than for fixed times, and the bounds leave room for a loaded
// machine while still catching a loop held up by the table writes (70 ms a
// port, one port after the other: seconds).
TEST(VektaProgram, ReloadsDoNotStallTheOtherPorts)
{
    constexpr int ports = 64, reapplied = 16, period = 300;
    fixture_dirs d;
    vekta_conf_text conf;
    conf.pat = conf.pmt = conf.sdt = period;
    ASSERT_TRUE(hx_test::write_file(d.root + "/temp_conf/vekta.xml", conf.text()));
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directories(d.root + "/run/next", ec));
    auto prepared = [](int gen) {
        std::vector<ts_packet> f = section_packets(0x0000, 0x00, 16, gen);
        ts_append(f, section_packets(0x0100, 0x02, 30, gen));
        ts_append(f, section_packets(0x0011, 0x42, 100, gen));
        return f;
    };
    std::string words;
    for (int p = 0; p < ports; p++) {
        std::string n = std::to_string(p);
        ASSERT_TRUE(ts_write(d.root + "/run/new_ts" + n + ".ts", prepared(0)));
        if (p < reapplied) {
            ASSERT_TRUE(ts_write(d.root + "/run/next/new_ts" + n + ".ts", prepared(1)));
        }
        ASSERT_TRUE(hx_test::write_file(d.root + "/run/prt" + n, std::string(2048, '\0')));
        words += " path vekta_conf_path " + n + " /home/httpd/temp_conf/vekta.xml path psi_ts_path " + n +
                 " /home/httpd/run/new_ts" + n + ".ts path prt_path " + n + " /home/httpd/run/prt" + n +
                 " set psi_ts_flag " + n + " 1";
    }
    for (auto [f, n] : {std::pair<const char *, int>{"pcr_insert_pid_tb", 2048}, {"pcr_insert_internal_tb", 2048},
                        {"ts_prog_index_tb", 4096}})
        ASSERT_TRUE(hx_test::write_file(d.root + "/run/" + f, std::string(static_cast<size_t>(n), '\0')));
    std::string takes, reapply, waits;
    for (int p = 0; p < ports; p++)
        takes += " wait-ack " + std::to_string(p) + " 10000";
    for (int p = 0; p < reapplied; p++) {
        std::string n = std::to_string(p);
        reapply += "mv /home/httpd/run/next/new_ts" + n + ".ts /home/httpd/run/new_ts" + n + ".ts\n";
        waits += " set psi_ts_flag " + n + " 1 set halyx2vekta_cmd " + n + " 1";
    }
    for (int p = 0; p < reapplied; p++)
        waits += " wait-ack " + std::to_string(p) + " 10000";

    const std::string S = shell_quote(stub_bin()), D = shell_quote(d.dir.path());
    std::string script = "set -e\nS=" + S + "; D=" + D + "\n$S create " + std::to_string(ports) + words +
                         "\n$S now > $D/t_start\n" + shell_quote(vekta_bin()) +
                         " -t 60 > $D/vekta.out &\nV=$!\n$S" + takes + " > $D/acks_start\n" + reapply +
                         "$S now > $D/t_cmd\n$S" + waits +
                         " > $D/acks_reapply\n"
                         // The new tables on air: a period and then some.
                         "sleep 1.5\nkill $V\nwait $V || true\n";
    ASSERT_EQ(run_on_emu(d.root, d.cap, {"/bin/bash", "-c", script}, d.dir.file("sandbox.log"),
                         "--hw-info 0x6333f100"),
              0)
        << hx_test::read_file(d.dir.file("sandbox.log"));
    auto ones = [](const std::string &text) { return std::count(text.begin(), text.end(), '1'); };
    EXPECT_EQ(ones(hx_test::read_file(d.dir.file("acks_start"))), ports);
    EXPECT_EQ(ones(hx_test::read_file(d.dir.file("acks_reapply"))), reapplied);
    long long t_start = read_ll(d.dir.file("t_start")), t_cmd = read_ll(d.dir.file("t_cmd"));
    ASSERT_GT(t_start, 0);

    std::vector<unit_row> units = read_units(d.cap + "/units.csv");
    ASSERT_FALSE(units.empty());
    std::map<int, long long> first; // per port
    std::map<std::pair<int, int>, std::vector<long long>> streams;
    for (const unit_row &u : units) {
        if (!first.count(u.port))
            first[u.port] = u.t_us;
        streams[{u.port, u.pid}].push_back(u.t_us);
    }
    // Start-up: every port on air soon, not after the others' table writes.
    ASSERT_EQ(first.size(), static_cast<size_t>(ports));
    for (auto [port, t] : first)
        EXPECT_LT(t - t_start, 3000000) << "port " << port << " first on air after " << (t - t_start) / 1000 << " ms";
    // No port that was not re-applied misses a period, at start-up or during the re-apply.
    long long worst = 0;
    std::string what;
    for (const auto &[key, t] : streams) {
        if (key.first < reapplied)
            continue;
        for (size_t i = 1; i < t.size(); i++)
            if (t[i] - t[i - 1] > worst) {
                worst = t[i] - t[i - 1];
                what = "port " + std::to_string(key.first) + " PID " + std::to_string(key.second) + " at " +
                       std::to_string((t[i] - t_cmd) / 1000) + " ms after the re-apply";
            }
    }
    EXPECT_LT(worst, 3 * period * 1000LL) << what;
    // The re-applied ports carry their new tables (transport_stream_id 0x0100).
    std::vector<std::string> tsids;
    for (const auto &r : hx_test::tshark_fields(d.cap + "/port_0.ts", {"mpeg_pat.tsid"}))
        if (!r[0].empty())
            tsids.push_back(r[0]);
    ASSERT_FALSE(tsids.empty());
    EXPECT_EQ(tsids.front(), "0x0000");
    EXPECT_EQ(tsids.back(), "0x0100");
}

} // namespace
