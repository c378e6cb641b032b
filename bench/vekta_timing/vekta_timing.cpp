// vekta's timing on the FPGA emulator: 8 ports, each with a PAT, 8 PMTs, an
// SDT, a NIT and a multi-packet EIT, for 20 seconds. From the emulator's
// units.csv: per table type the mean interval against the configured
// period, the worst lateness of any packet against its table's even
// schedule, and vekta's CPU time (getrusage) as a share of one core.
//
// Outside the sandbox the program prepares the files and runs itself inside
// `tools/sandbox --emu`; inside it plays the daemon (device-state block,
// flags) and runs vekta as its child.
#include "common/common.h"
#include "device/shm_state.h"
#include "vekta/tests/vekta_system_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int k_ports = 8;
constexpr int k_run_s = 20;
constexpr int k_pmts = 8;
constexpr int k_settle_ms = 2000;

struct table_kind {
    const char *name;
    int pid_lo, pid_hi;
    int period;
    int section_len; // bytes; decides the packet count
};

// PMT PIDs 0x100 + program; EIT of 900 bytes is 5 packets.
const table_kind k_kinds[] = {
    {"PAT", 0x0000, 0x0000, 100, 40},   {"PMT", 0x0100, 0x0100 + k_pmts - 1, 400, 60},
    {"SDT", 0x0011, 0x0011, 500, 300},  {"NIT", 0x0010, 0x0010, 2000, 120},
    {"EIT", 0x0012, 0x0012, 4000, 900},
};

int packets_of(int len) { return (len + 1 + 183) / 184; }

std::string conf_text()
{
    vekta_conf_text c;
    c.pat = k_kinds[0].period;
    c.pmt = k_kinds[1].period;
    c.sdt = k_kinds[2].period;
    c.nit = k_kinds[3].period;
    c.eit = k_kinds[4].period;
    return c.text();
}

bool prepare_root(const std::string &root)
{
    std::error_code ec;
    if (!std::filesystem::create_directories(root + "/run", ec) ||
        !std::filesystem::create_directories(root + "/temp_conf", ec))
        return false;
    for (int p = 0; p < k_ports; p++) {
        std::vector<ts_packet> psi;
        ts_append(psi, section_packets(0x0000, 0x00, k_kinds[0].section_len, p));
        for (int i = 0; i < k_pmts; i++)
            ts_append(psi, section_packets(0x0100 + i, 0x02, k_kinds[1].section_len, i));
        ts_append(psi, section_packets(0x0011, 0x42, k_kinds[2].section_len, p));
        ts_append(psi, section_packets(0x0010, 0x40, k_kinds[3].section_len, p));
        std::string run = root + "/run/";
        if (!ts_write(run + "new_ts" + std::to_string(p) + ".ts", psi) ||
            !ts_write(run + "eit_ts_outport_" + std::to_string(p) + ".ts",
                      section_packets(0x0012, 0x4e, k_kinds[4].section_len, p)) ||
            !hx_test::write_file(root + "/temp_conf/vekta_" + std::to_string(p + 1) + ".xml", conf_text()) ||
            !hx_test::write_file(run + "prt" + std::to_string(p), std::string(2048, ' ')))
            return false;
    }
    return hx_test::write_file(root + "/run/pcr_insert_pid_tb", std::string(2048, ' ')) &&
           hx_test::write_file(root + "/run/pcr_insert_internal_tb", std::string(2048, ' ')) &&
           hx_test::write_file(root + "/run/ts_prog_index_tb", std::string(4096, ' '));
}

// Inside the sandbox: the daemon's part, then vekta as a child.
int inside(const std::string &dir)
{
    unlink(SHM_ID_FILE);
    if (create_shm() < 0 || attach_shm() != 0) {
        fprintf(stderr, "vekta_timing: no device-state block\n");
        return 1;
    }
    set_mux_port_num(k_ports);
    for (int p = 0; p < k_ports; p++) {
        set_vekta_conf_path(p, ("/home/httpd/temp_conf/vekta_" + std::to_string(p + 1) + ".xml").c_str());
        set_psi_ts_path(p, ("/home/httpd/run/new_ts" + std::to_string(p) + ".ts").c_str());
        set_eit_ts_path(p, ("/home/httpd/run/eit_ts_outport_" + std::to_string(p) + ".ts").c_str());
        set_prt_path(p, ("/home/httpd/run/prt" + std::to_string(p)).c_str());
        set_psi_ts_flag(p, 1);
    }
    // The floor: a bare 10 ms sleep loop beside vekta, whose worst overshoot
    // is what the machine's scheduling adds to any such loop in this run.
    pid_t floor_pid = fork();
    if (floor_pid == 0) {
        double worst = 0;
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        struct timespec end = a;
        end.tv_sec += k_run_s;
        while (a.tv_sec < end.tv_sec || (a.tv_sec == end.tv_sec && a.tv_nsec < end.tv_nsec)) {
            sel_ms_sleep(10);
            clock_gettime(CLOCK_MONOTONIC, &b);
            double ms = static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
            worst = std::max(worst, ms - 10.0);
            a = b;
        }
        FILE *f = fopen((dir + "/floor").c_str(), "w");
        if (f) {
            fprintf(f, "%.3f\n", worst);
            fclose(f);
        }
        _exit(0);
    }
    std::string vekta = hx_test::build_dir() + "/bin/vekta";
    std::string log = dir + "/vekta.log";
    pid_t pid = fork();
    if (pid == 0) {
        FILE *out = freopen(log.c_str(), "w", stdout);
        (void)out;
        std::string t = std::to_string(k_run_s);
        execl(vekta.c_str(), "vekta", "-t", t.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "vekta_timing: vekta failed (status %d)\n", status);
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    waitpid(floor_pid, nullptr, 0);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    double wall = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    FILE *f = fopen((dir + "/cpu").c_str(), "w");
    if (!f)
        return 1;
    fprintf(f, "%.6f %.6f\n", cpu, wall);
    fclose(f);
    detach_shm();
    delete_shm();
    return 0;
}

int report(const std::string &dir)
{
    std::vector<unit_row> units = read_units(dir + "/cap/units.csv");
    if (units.empty()) {
        fprintf(stderr, "vekta_timing: nothing captured\n");
        return 1;
    }
    // Streams by (port, PID): each holds the packets of one table. The first
    // seconds hold the start-up reload of all ports (FPGA table writes with
    // their pauses), which delays every port; timing counts from after it.
    long long settled = units.front().t_us + k_settle_ms * 1000LL;
    std::map<std::pair<int, int>, std::vector<long long>> streams;
    for (const unit_row &u : units)
        if (u.t_us >= settled)
            streams[{u.port, u.pid}].push_back(u.t_us);
    int status = 0;
    printf("%-5s %10s %10s %12s %9s %12s %7s\n", "table", "period_ms", "pkts", "mean_ms", "dev_%", "worst_late_ms",
           "ports");
    double worst_all = 0;
    for (const table_kind &k : k_kinds) {
        int n = packets_of(k.section_len);
        double per_pkt = static_cast<double>(k.period / n); // vekta divides in whole ms
        double sum = 0, worst = 0;
        long count = 0;
        int ports = 0;
        for (int p = 0; p < k_ports; p++) {
            for (int pid = k.pid_lo; pid <= k.pid_hi; pid++) {
                auto it = streams.find({p, pid});
                if (it == streams.end() || it->second.size() < 2)
                    continue;
                const std::vector<long long> &t = it->second;
                if (pid == k.pid_lo)
                    ports++;
                sum += static_cast<double>(t.back() - t.front()) / 1000.0;
                count += static_cast<long>(t.size() - 1);
                // Phase of each packet against the even schedule of its table.
                double lo = 1e18, hi = -1e18;
                for (size_t i = 0; i < t.size(); i++) {
                    double ph = static_cast<double>(t[i] - t[0]) / 1000.0 - static_cast<double>(i) * per_pkt;
                    lo = std::min(lo, ph);
                    hi = std::max(hi, ph);
                }
                worst = std::max(worst, hi - lo);
            }
        }
        if (count == 0) {
            printf("%-5s no packets\n", k.name);
            status = 1;
            continue;
        }
        double mean_pkt = sum / static_cast<double>(count);
        double mean_table = mean_pkt * n;
        double dev = (mean_table - k.period) / k.period * 100.0;
        printf("%-5s %10d %10d %12.2f %9.3f %12.2f %7d\n", k.name, k.period, n, mean_table, dev, worst, ports);
        worst_all = std::max(worst_all, worst);
        if (std::abs(dev) > 0.5)
            status = 1;
    }
    double cpu = 0, wall = 0;
    FILE *f = fopen((dir + "/cpu").c_str(), "r");
    if (f) {
        if (fscanf(f, "%lf %lf", &cpu, &wall) != 2)
            cpu = wall = 0;
        fclose(f);
    }
    double share = wall > 0 ? cpu / wall * 100.0 : -1;
    double floor_ms = -1;
    f = fopen((dir + "/floor").c_str(), "r");
    if (f) {
        if (fscanf(f, "%lf", &floor_ms) != 1)
            floor_ms = -1;
        fclose(f);
    }
    printf("floor: a bare 10 ms sleep loop in the same run overshot by at most %.2f ms; vekta's loop adds up to "
           "10 ms by design, so its lateness floor here is %.2f ms (lateness / floor = %.2f)\n",
           floor_ms, 10 + floor_ms, worst_all / (10 + floor_ms));
    printf("timing from %d ms after the first unit (start-up reload excluded)\n", k_settle_ms);
    printf("units %zu, worst lateness %.2f ms (target < 15), vekta CPU %.3f s in %.1f s = %.2f%% of one core "
           "(target < 2%%)\n",
           units.size(), worst_all, cpu, wall, share);
    printf("mean interval within 0.5%% of the period: %s; lateness: %s; CPU: %s\n", status ? "NO" : "yes",
           worst_all < 15 ? "yes" : "NO", share >= 0 && share < 2 ? "yes" : "NO");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--inside") == 0)
        return inside(argv[2]);
    hx_test::TempDir dir("vekta_timing");
    std::string root = dir.file("root"), cap = dir.file("cap");
    std::error_code ec;
    if (!prepare_root(root) || !std::filesystem::create_directories(cap, ec)) {
        fprintf(stderr, "vekta_timing: cannot prepare %s\n", dir.path().c_str());
        return 1;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    int st = run_on_emu(root, cap, {self, "--inside", dir.path()}, dir.file("sandbox.log"), "--hw-info 0x3333f100");
    if (st != 0) {
        fprintf(stderr, "vekta_timing: the sandbox run failed (%d); see %s\n", st, dir.file("sandbox.log").c_str());
        fputs(hx_test::read_file(dir.file("sandbox.log")).c_str(), stderr);
        return 1;
    }
    return report(dir.path());
}
