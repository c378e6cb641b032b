// Requested scans of a looped input through the FPGA emulator at the input's real rate,
// as the daemon makes them (`pelvo -N`, request word, result word), against the longest
// repetition interval of the tables the scan collects, measured from the same input file.
//
// Outside the sandbox the program makes the stream (psi/tests via pelvo/tests/
// scan_streams.py) and runs itself inside `tools/sandbox --emu`, where it plays the
// daemon's part.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "tests/support/hx_test.h"

namespace {

constexpr int RATE = 1000000;       // bits per second
constexpr int CAROUSEL = 1330;      // packets: 2 s at RATE
constexpr int RUNS = 7;
constexpr int INPUT = 1;

std::string bin(const char *name) { return hx_test::build_dir() + "/bin/" + name; }

// The longest gap between the starts of one table's sections in the looped file, in ms,
// for the tables a scan with CAT and NIT collects: PAT, each PMT of the PAT, CAT, SDT
// actual, NIT actual.
double longest_interval_ms(const std::string &path, std::string *which)
{
    std::string data = hx_test::read_file(path);
    size_t n = data.size() / 188;
    // Section starts (packet index) by table: (pid, table_id).
    std::map<std::pair<int, int>, std::vector<size_t>> starts;
    std::vector<int> pmt_pids;
    for (size_t k = 0; k < n; ++k) {
        const auto *p = reinterpret_cast<const uint8_t *>(data.data() + k * 188);
        if (p[0] != 0x47 || !(p[1] & 0x40))
            continue;
        int pid = (p[1] & 0x1F) << 8 | p[2];
        int at = 5 + p[4];
        if (at >= 188)
            continue;
        int tid = p[at];
        starts[{pid, tid}].push_back(k);
        if (pid == 0 && tid == 0 && pmt_pids.empty()) {
            int len = (p[at + 1] & 0x0F) << 8 | p[at + 2];
            for (int i = at + 8; i + 4 <= at + 3 + len - 4; i += 4)
                if (p[i] << 8 | p[i + 1])
                    pmt_pids.push_back((p[i + 2] & 0x1F) << 8 | p[i + 3]);
        }
    }
    std::vector<std::pair<std::pair<int, int>, std::string>> wanted = {
        {{0, 0x00}, "PAT"}, {{1, 0x01}, "CAT"}, {{0x11, 0x42}, "SDT"}, {{0x10, 0x40}, "NIT"}};
    for (int pid : pmt_pids)
        wanted.push_back({{pid, 0x02}, "PMT " + std::to_string(pid)});
    double longest = 0;
    for (auto &w : wanted) {
        auto &v = starts[w.first];
        if (v.empty())
            continue;
        size_t gap = v.front() + n - v.back();   // across the loop
        for (size_t i = 1; i < v.size(); ++i)
            gap = std::max(gap, v[i] - v[i - 1]);
        double ms = static_cast<double>(gap) * 188 * 8 * 1000 / RATE;
        if (ms > longest) {
            longest = ms;
            *which = w.second;
        }
    }
    return longest;
}

int inside(const std::string &dir)
{
    for (const char *d : {"/home/httpd/run", "/home/httpd/temp_conf", "/home/httpd/saved_conf"})
        mkdir(d, 0755);
    if (create_shm() < 0 || attach_shm() != 0 || open_default_fpga_dev() != 0) {
        fprintf(stderr, "scan_bench: no state block or device\n");
        return 1;
    }
    set_asi_in_num(8);
    set_ip_in_num(1);
    set_mux_port_num(2);
    hx_test::write_file("/home/httpd/saved_conf/global_ctrl_config.xml",
                        "<global_ctrl_conf>\n\t<remux_EIT>NO</remux_EIT>\n\t<scanNIT>YES</scanNIT>\n"
                        "\t<scanCAT>YES</scanCAT>\n</global_ctrl_conf>\n");
    std::string ts = dir + "/bench.ts";
    std::string out;
    if (hx_test::run({bin("fpga_emu_ctl"), "--socket", "/dev/fpga_dev", "input", std::to_string(INPUT),
                      ts + ":loop:rate=" + std::to_string(RATE)},
                     &out) != 0) {
        fprintf(stderr, "scan_bench: cannot feed the input: %s\n", out.c_str());
        return 1;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        FILE *f = freopen("/home/httpd/run/pelvo.log", "w", stdout);
        (void)f;
        execl(bin("pelvo").c_str(), "pelvo", "-N", nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> times;
    int failed = 0;
    for (int run = 0; run < RUNS; ++run) {
        std::string doc = "/home/httpd/temp_conf/scan_" + std::to_string(run) + ".xml";
        get_and_clear_scan_result(INPUT);
        fpga_set_scan_source(0, 0, INPUT);
        set_scan_xml_path(INPUT, doc.c_str());
        double t0 = bench::now_ms();
        set_halyx2scan_cmd(INPUT, HALYX2SCAN_CMD_SCAN);
        int r = 0;
        while (!(r = get_and_clear_scan_result(INPUT)) && bench::now_ms() - t0 < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        double t = bench::now_ms() - t0;
        std::string text = hx_test::read_file(doc);
        if (r != SCAN_RESULT_OK || text.find("<NIT") == std::string::npos ||
            text.find("<SDT_ACTUAL>") == std::string::npos) {
            failed++;
            fprintf(stderr, "scan_bench: scan %d: result %d, %s\n", run, r,
                    text.find("<NIT") == std::string::npos ? "no NIT" : "no SDT");
        }
        times.push_back(t);
        // The next request at another phase of the carousel.
        std::this_thread::sleep_for(std::chrono::milliseconds(337 * (run + 1) % 1000));
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::string which;
    double longest = longest_interval_ms(ts, &which);
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    FILE *rep = fopen((dir + "/report").c_str(), "w");
    if (!rep)
        return 1;
    fprintf(rep, "scan (PAT, 2 PMTs, CAT, SDT, NIT) of a looped %d bit/s input, %d requested scans: median %.0f ms, "
                 "min %.0f ms, max %.0f ms%s\n",
            RATE, RUNS, median, times.front(), times.back(), failed ? " (SOME SCANS FAILED)" : "");
    fprintf(rep, "longest repetition interval of the collected tables (%s): %.0f ms\n", which.c_str(), longest);
    double ratio = median / longest;
    fprintf(rep, "scan time / longest interval: median %.2f, max %.2f   target <= 1.2: %s\n", ratio,
            times.back() / longest, ratio <= 1.2 && !failed ? "yes" : "NO");
    fclose(rep);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--inside") == 0)
        return inside(argv[2]);
    // Absolute trees for the run inside the sandbox.
    for (const char *var : {"HX_BUILD_DIR", "HX_SOURCE_DIR"}) {
        char real[4096];
        std::string dflt = strcmp(var, "HX_BUILD_DIR") == 0 ? hx_test::build_dir() : hx_test::source_dir();
        if (realpath(dflt.c_str(), real))
            setenv(var, real, 1);
    }
    hx_test::TempDir dir("scan_bench");
    std::string ts = dir.file("bench.ts");
    if (hx_test::run({"/usr/bin/python3", hx_test::source_dir() + "/pelvo/tests/scan_streams.py", "bench", ts,
                      std::to_string(CAROUSEL)}) != 0) {
        fprintf(stderr, "scan_bench: cannot make the stream\n");
        return 1;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    std::string out;
    int st = hx_test::run_in_sandbox({"--bind", dir.path() + ":" + dir.path(), "--emu", "--hw-info 0x1311f100"},
                                     {self, "--inside", dir.path()}, &out);
    std::string rep = hx_test::read_file(dir.file("report"));
    if (rep.empty()) {
        fprintf(stderr, "scan_bench: the sandbox run failed (%d)\n%s", st, out.c_str());
        return 1;
    }
    fputs(rep.c_str(), stdout);
    return st == 0 ? 0 : 1;
}
