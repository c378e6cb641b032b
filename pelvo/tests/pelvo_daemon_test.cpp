// `pelvo -N` against the FPGA emulator (in the sandbox): this test plays the daemon's part
// through the shared state block (request, document path, result, CRC words) and feeds
// the emulator's inputs from files; the background SDT/EIT scan of a SUB source and the
// output port's EIT file are checked with tshark.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "tests/support/hx_test.h"

namespace {

const std::string PY = "/usr/bin/python3";
const std::string RUN = "/home/httpd/run", TEMP = "/home/httpd/temp_conf", SAVED = "/home/httpd/saved_conf";
constexpr int SUB_CODE = 2 * 256 + 5 - 1;   // address 2, channel 5
constexpr int SUB_INPUT = 8;                // the SUB/IP input after 8 ASI inputs

std::string src(const std::string &rel) { return hx_test::source_dir() + "/" + rel; }
std::string bin(const char *name) { return hx_test::build_dir() + "/bin/" + name; }

int ctl(const std::vector<std::string> &words)
{
    std::vector<std::string> args = {bin("fpga_emu_ctl"), "--socket", "/dev/fpga_dev"};
    args.insert(args.end(), words.begin(), words.end());
    std::string out;
    int st = hx_test::run(args, &out);
    EXPECT_EQ(st, 0) << out;
    return st;
}

std::set<std::string> oracle(const char *kind, const std::string &path)
{
    std::string out;
    hx_test::run_stdout({PY, src("pelvo/tests/scan_oracle.py"), kind, path}, &out);
    std::set<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line.compare(0, 4, "eit ") != 0)
            lines.insert(line);
    return lines;
}

// Polls a taken word until it is non-zero or ms pass; 0 then.
template <class F>
int wait_word(F take, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int v = take();
        if (v)
            return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

class PelvoDaemon : public ::testing::Test {
protected:
    static inline pid_t child = -1;
    static inline std::string log = RUN + "/pelvo.log";

    static void stream(const char *kind, const std::string &path)
    {
        ASSERT_EQ(hx_test::run({PY, src("pelvo/tests/scan_streams.py"), kind, path}), 0);
    }

    static void SetUpTestSuite()
    {
        ASSERT_NE(getenv("HX_SANDBOX"), nullptr) << "runs in tools/sandbox --emu";
        for (const std::string &d : {RUN, TEMP, SAVED})
            mkdir(d.c_str(), 0755);
        ASSERT_GE(create_shm(), 0);
        ASSERT_EQ(attach_shm(), 0);
        ASSERT_GE(create_status_msg_shm(), 0);
        set_asi_in_num(8);
        set_ip_in_num(1);
        set_mux_port_num(2);
        ASSERT_EQ(open_default_fpga_dev(), 0);
        for (const char *k : {"plain", "nosdt", "crc", "sub", "sub2"})
            stream(k, RUN + "/" + k + ".ts");
        // 2 Mbit/s, looped: 800 packets take 0.6 s.
        ctl({"input", "1", RUN + "/plain.ts:loop:rate=2000000"});
        ctl({"input", "2", RUN + "/plain.ts:loop:rate=2000000"});
        ctl({"input", "3", RUN + "/crc.ts:loop:rate=2000000"});
        ctl({"input", "4", RUN + "/nosdt.ts:loop:rate=2000000"});
        ctl({"input", std::to_string(SUB_INPUT), RUN + "/sub.ts:loop:rate=2000000"});
        ctl({"map-ip", "255.255.255.255", std::to_string(SUB_CODE), "0"});
        // EIT remultiplexing on, one SUB source, output port 0 takes a program from it.
        hx_test::write_file(SAVED + "/global_ctrl_config.xml",
                            "<global_ctrl_conf>\n\t<remux_EIT>YES</remux_EIT>\n\t<scanNIT>NO</scanNIT>\n"
                            "\t<scanCAT>YES</scanCAT>\n</global_ctrl_conf>\n");
        hx_test::write_file(TEMP + "/in_sub_config.xml", "<sub_config>\n\t<address>\n\t</address>\n\t<address>\n"
                                                         "\t</address>\n\t<address>\n\t\t<channel>5</channel>\n"
                                                         "\t</address>\n</sub_config>\n");
        hx_test::write_file(TEMP + "/mux_0.xml",
                            "<output_config>\n\t<bypass_all_enable>NO</bypass_all_enable>\n\t<outport>1</outport>\n"
                            "\t<Original_Network_ID>0x0007</Original_Network_ID>\n\t<ts_id>0x0005</ts_id>\n"
                            "\t<programs_out>\n\t\t<programinfo>\n\t\t\t<Multicast>NO</Multicast>\n"
                            "\t\t\t<Multicast_ip>255.255.255.255</Multicast_ip>\n\t\t\t<sub_sfp>YES</sub_sfp>\n"
                            "\t\t\t<sub_channel>" + std::to_string(SUB_CODE + 1) +
                                "</sub_channel>\n\t\t\t<from_port>9</from_port>\n\t\t\t<service_id>\n"
                                "\t\t\t\t<ori_service_id>0x000A</ori_service_id>\n"
                                "\t\t\t\t<map_service_id>0x0201</map_service_id>\n\t\t\t</service_id>\n"
                                "\t\t</programinfo>\n\t</programs_out>\n</output_config>\n");
        child = start_pelvo(log);
    }

    static pid_t start_pelvo(const std::string &out)
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            FILE *f = freopen(out.c_str(), "w", stdout);
            (void)f;
            execl(bin("pelvo").c_str(), "pelvo", "-N", nullptr);
            _exit(127);
        }
        return pid;
    }

    static void TearDownTestSuite()
    {
        if (child > 0) {
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
        close_fpga_dev();
        delete_shm();
    }

    // A requested scan as the daemon makes it: scan source, document path, request word;
    // the posted result (0 when none within ms).
    int scan(int input, const std::string &doc, int ms = 20000)
    {
        get_and_clear_scan_result(input);
        fpga_set_scan_source(0, 0, input);
        set_scan_xml_path(input, doc.c_str());
        set_halyx2scan_cmd(input, HALYX2SCAN_CMD_SCAN);
        return wait_word([&] { return get_and_clear_scan_result(input); }, ms);
    }
};

TEST_F(PelvoDaemon, RequestedScanWritesTheDocument)
{
    std::string doc = TEMP + "/scan_1.xml";
    ASSERT_EQ(scan(1, doc), SCAN_RESULT_OK);
    EXPECT_EQ(hx_test::xmllint_errors(doc), "");
    EXPECT_EQ(oracle("doc", doc), oracle("ts", RUN + "/plain.ts"));
    // Outside the allowed directory: refused, nothing written.
    ASSERT_EQ(scan(1, RUN + "/scan_1.xml"), SCAN_RESULT_FAIL);
    EXPECT_FALSE(hx_test::read_file(RUN + "/scan_1.xml").size());
    ASSERT_EQ(scan(1, TEMP + "/../run/scan_1.xml"), SCAN_RESULT_FAIL);
}

// A failed scan keeps the last good document and leaves no temporary file.
TEST_F(PelvoDaemon, SilentPatFails)
{
    std::string doc = TEMP + "/scan_2.xml";
    hx_test::write_file(doc, "old");
    ctl({"inject", "silent", "0"});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(scan(2, doc), SCAN_RESULT_FAIL);
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 8);
    EXPECT_EQ(hx_test::read_file(doc), "old");
    for (auto &e : std::filesystem::directory_iterator(TEMP))
        EXPECT_EQ(e.path().filename().string().rfind("scan_2.xml.", 0), std::string::npos) << e.path();
    ctl({"inject", "unsilent", "0"});
    EXPECT_EQ(scan(2, TEMP + "/scan_2.xml"), SCAN_RESULT_OK);
}

// A request during a long collection (no SDT on input 4: 30 s) interrupts it: the
// interrupted scan fails and keeps the old document; the new request is served at once.
TEST_F(PelvoDaemon, SecondRequestPreempts)
{
    std::string doc4 = TEMP + "/scan_4.xml", doc2 = TEMP + "/scan_2b.xml";
    hx_test::write_file(doc4, "old");
    get_and_clear_scan_result(4);
    get_and_clear_scan_result(2);
    fpga_set_scan_source(0, 0, 4);
    set_scan_xml_path(4, doc4.c_str());
    auto t0 = std::chrono::steady_clock::now();
    set_halyx2scan_cmd(4, HALYX2SCAN_CMD_SCAN);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    fpga_set_scan_source(0, 0, 2);
    set_scan_xml_path(2, doc2.c_str());
    set_halyx2scan_cmd(2, HALYX2SCAN_CMD_SCAN);
    EXPECT_EQ(wait_word([] { return get_and_clear_scan_result(4); }, 10000), SCAN_RESULT_FAIL);
    EXPECT_EQ(wait_word([] { return get_and_clear_scan_result(2); }, 10000), SCAN_RESULT_OK);
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 15);
    EXPECT_EQ(hx_test::read_file(doc4), "old");
    EXPECT_EQ(oracle("doc", doc2), oracle("ts", RUN + "/plain.ts"));
}

TEST_F(PelvoDaemon, FifoDropsAreReportedAndTheScanGoesOn)
{
    ctl({"inject", "drop", "3"});
    std::string doc = TEMP + "/scan_1d.xml";
    EXPECT_EQ(scan(1, doc), SCAN_RESULT_OK);
    EXPECT_NE(hx_test::read_file(log).find("--tsio TS-FIFO drop 3 package"), std::string::npos);
    EXPECT_EQ(oracle("doc", doc), oracle("ts", RUN + "/plain.ts"));
}

// A bad CRC_32 is reported once (found word, status message) and the section dropped;
// after the daemon wrote the CRC-check word such sections are used.
TEST_F(PelvoDaemon, CrcErrorWithAndWithoutTheCheckWord)
{
    get_and_clear_crc_error_found();
    std::string doc = TEMP + "/scan_3.xml";
    ASSERT_EQ(scan(3, doc), SCAN_RESULT_OK);
    EXPECT_EQ(get_and_clear_crc_error_found(), 1);
    EXPECT_STREQ(get_CRC_msg(), "CRC_ERROR_CHK error table_id:0x1(1)");
    EXPECT_EQ(hx_test::read_file(doc).find("<CAT>"), std::string::npos);
    EXPECT_NE(hx_test::read_file(doc).find("<SDT_ACTUAL>"), std::string::npos);
    set_crc_error_chk();
    ASSERT_EQ(scan(3, doc), SCAN_RESULT_OK);
    EXPECT_EQ(get_and_clear_crc_error_found(), 0);
    EXPECT_NE(hx_test::read_file(doc).find("<CAT>"), std::string::npos);
}

std::vector<std::string> port_eit(const std::string &port)
{
    auto rows = hx_test::tshark_fields(port,
                                       {"mpeg_sect.tid", "dvb_eit.sid", "dvb_eit.tsid", "dvb_eit.original_nid",
                                        "dvb_eit.sect_num", "dvb_eit.evt.id"},
                                       "dvb_eit && !mpeg_sect.crc.invalid");
    std::vector<std::string> got;
    for (auto &r : rows)
        got.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4] + " " + r[5]);
    return got;
}

// The words raised as the daemon raises them (the output port's and the source list's)
// start the SUB source's background SDT/EIT scan by themselves: its EIT is stored and
// the output port's EIT file carries its present/following and schedule, mapped to the
// port's ids. A changed EIT replaces it at the source's next scan (the refresh's).
TEST_F(PelvoDaemon, SubSourceEitReachesThePortFile)
{
    get_and_clear_sdt_eit_scan_result(SUB_INPUT);
    get_and_clear_eit_ts_flag(0);
    set_mux_conf_path(0, (TEMP + "/mux_0.xml").c_str());
    auto t0 = std::chrono::steady_clock::now();
    set_mux_changed_flag(0, 1);
    set_mux_changed_flag(2, 1);   // the SUB slot: the source list is built
    ASSERT_EQ(wait_word([] { return get_and_clear_sdt_eit_scan_result(SUB_INPUT); }, 40000), SCAN_RESULT_OK)
        << hx_test::read_file(log);
    std::string port = RUN + "/eit_ts_outport_0.ts";
    ASSERT_TRUE(wait_word([&] { return get_and_clear_eit_ts_flag(0) && hx_test::read_file(port).size() > 0; }, 10000))
        << hx_test::read_file(log);
    auto ms = [](auto since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    };
    printf("source list raised to the port's EIT file: %lld ms\n", static_cast<long long>(ms(t0)));
    EXPECT_EQ(std::string(get_eit_ts_path(0)), port);
    EXPECT_EQ(port_eit(port), (std::vector<std::string>{"0x50 0x0201 0x0005 0x0007 0 0x0200,0x0201,0x0202",
                                                        "0x4e 0x0201 0x0005 0x0007 0 0x0100",
                                                        "0x4e 0x0201 0x0005 0x0007 1 0x0101"}));
    // The stored files hold the source's own sections.
    auto stored = hx_test::tshark_fields(
        RUN + "/eit_ts_ip_255.255.255.255_port_" + std::to_string(SUB_CODE) + "_tb_id_0x4e_ser_id_0xa.ts",
        {"dvb_eit.sid", "dvb_eit.tsid"}, "dvb_eit");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], (std::vector<std::string>{"0x000a", "0x0021"}));

    // The source's EIT changes; the refresh's scan of the source (its word set here
    // instead of 200 s later) brings the new version into the port's file.
    ctl({"input", std::to_string(SUB_INPUT), RUN + "/sub2.ts:loop:rate=2000000"});
    t0 = std::chrono::steady_clock::now();
    set_sdt_eit_scan_flag(SUB_INPUT, 1);
    auto changed = [&] {
        auto rows = port_eit(port);
        return !rows.empty() && rows.back().find("0x0111") != std::string::npos;
    };
    ASSERT_TRUE(wait_word([&] { return get_and_clear_eit_ts_flag(0) && changed(); }, 20000)) << hx_test::read_file(log);
    printf("changed EIT to its new version in the port's EIT file: %lld ms\n", static_cast<long long>(ms(t0)));
    EXPECT_EQ(port_eit(port), (std::vector<std::string>{"0x50 0x0201 0x0005 0x0007 0 0x0210,0x0211,0x0212",
                                                        "0x4e 0x0201 0x0005 0x0007 0 0x0110",
                                                        "0x4e 0x0201 0x0005 0x0007 1 0x0111"}));
}

// A scanner killed and started again, as the daemon restarts it, finds the words of the
// source list and the output taken: it takes up the stored EIT, the source list and the
// output by itself. The port's EIT file is written again as it was and announced, and a
// change of the source's EIT reaches it at the source's first scan, no word raised.
// Follows SubSourceEitReachesThePortFile.
TEST_F(PelvoDaemon, RestartedScannerFollowsTheSource)
{
    std::string port = RUN + "/eit_ts_outport_0.ts";
    auto before = port_eit(port);
    ASSERT_EQ(before.size(), 3u) << "after SubSourceEitReachesThePortFile";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
    for (int j = 0; j <= 2; ++j)
        get_and_clear_mux_changed_flag(j);
    get_and_clear_eit_ts_flag(0);
    ctl({"input", std::to_string(SUB_INPUT), RUN + "/sub.ts:loop:rate=2000000"});
    std::string log2 = RUN + "/pelvo_restarted.log";
    child = start_pelvo(log2);
    ASSERT_GT(child, 0);
    // Its first scan of the source comes a cycle later.
    ASSERT_TRUE(wait_word([] { return get_and_clear_eit_ts_flag(0); }, 1500)) << hx_test::read_file(log2);
    EXPECT_EQ(port_eit(port), before);
    auto changed = [&] {
        auto rows = port_eit(port);
        return !rows.empty() && rows.back().find("0x0101") != std::string::npos;
    };
    ASSERT_TRUE(wait_word(changed, 20000)) << hx_test::read_file(log2);
    EXPECT_EQ(port_eit(port), (std::vector<std::string>{"0x50 0x0201 0x0005 0x0007 0 0x0200,0x0201,0x0202",
                                                        "0x4e 0x0201 0x0005 0x0007 0 0x0100",
                                                        "0x4e 0x0201 0x0005 0x0007 1 0x0101"}));
    EXPECT_NE(hx_test::read_file(log2).find("Take up file:" + RUN + "/eit_ts_ip_255.255.255.255_port_" +
                                            std::to_string(SUB_CODE) + "_tb_id_0x4e_ser_id_0xa.ts,version:1"),
              std::string::npos);
}

}  // namespace
