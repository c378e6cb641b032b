// End to end in tools/sandbox on the FPGA emulator: a multiplexer and
// scrambler apply of port 0 from a realistic configuration file, vekta
// started on what it left, the emulator's capture of port 0 decoded by
// tshark and the tables vekta loaded compared with images written by hand.
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

std::string engine_test_dir() { return hx_test::source_dir() + "/engine/tests"; }

uint64_t item(uint64_t pid, uint64_t id, uint64_t map_pid, uint64_t extra = 0)
{
    // pid | id << 13 | map_pid << 34 | map << 47 | pass << 49 | val << 62
    return pid | id << 13 | map_pid << 34 | 1ull << 47 | 1ull << 49 | 1ull << 62 | extra;
}

std::string hex_image(const std::vector<uint64_t> &items, size_t slots)
{
    std::vector<uint8_t> b(slots * 8, 0);
    for (size_t i = 0; i < items.size(); i++)
        for (int k = 0; k < 8; k++)
            b[8 * i + k] = static_cast<uint8_t>(items[i] >> (8 * k));
    b[slots * 8 - 1] = 0xc0;
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
        if (i % 32 == 31)
            s += '\n';
    }
    return s;
}

TEST(MuxSystem, AppliedPortIsServedByVekta)
{
    hx_test::TempDir dir("mux_system_test");
    std::string root = dir.file("root"), cap = dir.file("cap");
    for (const std::string &d : {root + "/run", root + "/temp_conf", cap})
        std::filesystem::create_directories(d);
    std::string bin = hx_test::build_dir();
    std::string conf = engine_test_dir() + "/fixtures/out_MUX_SCR_prog_config_1.xml";
    std::string psi = hx_test::source_dir() + "/demo/psi_si_port0.xml";
    std::string D = dir.path(), ctl = bin + "/bin/fpga_emu_ctl --socket /dev/fpga_dev";
    std::string script = "set -e\n" + bin + "/tests/mux_apply_tool '" + conf + "' '" + psi + "' > " + D +
                         "/apply.out\n" + bin + "/bin/vekta -t 3 > " + D + "/vekta.out\n" +
                         "for t in 10 11 16 17; do " + ctl + " table $t 0 > " + D + "/table_$t; done\n" +
                         "cp /home/httpd/run/prt0 /home/httpd/temp_conf/vekta_1.xml " + D + "/\n";
    std::string out;
    int st = hx_test::run_in_sandbox({"--root", root, "--bind", D + ":" + D, "--emu", "--capture " + cap},
                                     {"/bin/bash", "-c", script}, &out);
    ASSERT_EQ(st, 0) << out << hx_test::read_file(D + "/apply.out");
    EXPECT_NE(hx_test::read_file(D + "/apply.out").find("apply_mux 0 apply_scr 0\n"), std::string::npos);

    // What vekta loaded into table 10 of port 0 (scrambling active: scr kept).
    const uint64_t pcr_item = 1ull << 48 | 1ull << 50 | 1ull << 51 | 1ull << 54; // scr, conti, pcr_disable, pcr_flag
    std::string want = hex_image({item(0x14, 0, 0x14), item(0x101, 0, 0x201, pcr_item), item(0x102, 0, 0x202),
                                  item(0x111, 1, 0x211, 1ull << 54), item(0x112, 1, 0x212), item(0x600, 1, 0x700)},
                                 256);
    EXPECT_EQ(hx_test::read_file(D + "/table_10"), want);
    // Program index 0: PCR PID 0x101 of ASI input 1; PCR insertion entry 0.
    EXPECT_EQ(hx_test::read_file(D + "/table_11"), hex_image({0x101 | 1ull << 62}, 512));
    std::string t16 = hx_test::read_file(D + "/table_16");
    EXPECT_EQ(t16.substr(0, 8), "01028000") << "pid 0x201 | ch_type 2 << 22, port 0";
    std::string t17 = hx_test::read_file(D + "/table_17");
    unsigned interval =
        std::stoul(t17.substr(6, 2) + t17.substr(4, 2) + t17.substr(2, 2) + t17.substr(0, 2), nullptr, 16);
    EXPECT_GE(interval, 35u * 27000);
    EXPECT_LT(interval, 35u * 27000 + 373);
    EXPECT_EQ(hx_test::xmllint_errors(D + "/vekta_1.xml"), "");

    // Port 0 on air: the PSI/SI of the port's document, whole and in order.
    std::string port0 = cap + "/port_0.ts";
    auto rows = hx_test::tshark_fields(
        port0, {"mpeg_sect.tid", "mpeg_sect.crc.status", "mpeg_pat.prog_num", "mpeg_pmt.pcr_pid"});
    std::map<std::string, int> tables;
    for (const auto &r : rows) {
        if (r[0].empty())
            continue;
        EXPECT_EQ(r[1], "1") << "every section's CRC_32 verifies";
        tables[r[0]]++;
        if (r[0] == "0x00") {
            EXPECT_EQ(r[2], "0x0101,0x0102");
        }
    }
    EXPECT_GE(tables["0x00"], 20) << "PAT every 100 ms for 3 s";
    EXPECT_GE(tables["0x02"], 10);
    EXPECT_GE(tables["0x42"], 4);
    EXPECT_EQ(hx_test::tshark_count(port0, "mp2t.cc.drop"), 0);
}

} // namespace
