// vekta's timing on the FPGA emulator at 64 output ports, with the demo's
// periods (demo/vekta_1.xml): per port a PAT, a CAT, 8 PMTs, an SDT and a NIT
// of two packets each, and an EIT file of 16 present/following sections.
// The run covers the start-up of all ports and, halfway, the re-apply of 16
// ports at once (new prepared files, the apply command for each).
//
// From the emulator's units.csv and the per-port captures (which tell each
// unit's table and file generation): the mean interval error of every table,
// the lateness of every packet against its table's even schedule (p99 and
// worst), the longest gap of any table during the re-apply, how long the
// start-up took to bring every port on air, and vekta's CPU time
// (getrusage) as a share of one core.
//
// The floors, in the same run: a bare loop that sends the same units through
// the same FPGA transport at their ideal times (each table's even
// schedule; those due in one millisecond at one wake-up, as vekta), without any
// table logic. Its lateness is what the machine and the transport add to
// any sender; its CPU is what the units cost by themselves (on the emulator
// a request and its reply over a socket each). Then the whole run once more
// without a device, where vekta hands nothing over, against a bare loop
// that only wakes up when units were due: what the wake-ups cost.
//
// Outside the sandbox the program prepares the files and runs itself inside
// `tools/sandbox --emu`; inside it plays the daemon (device-state block,
// flags), runs vekta as its child, then the floor, and writes the report.
#include "common/common.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "vekta/tests/vekta_system_run.h"
#include "vekta/vekta.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int k_ports = 64;
constexpr int k_reload_every = 4; // ports 0, 4, 8 ... 60: 16 ports
constexpr int k_run_s = 16;
constexpr int k_reload_at_ms = 8000;
constexpr int k_pmts = 8;

struct table_kind {
    const char *name;
    const char *period_key; // in demo/vekta_1.xml
    int pid_lo, pid_hi;
    int table_id;
    int section_len; // bytes; decides the packet count
    int sections;    // in one table
    int period;      // ms, from the demo's configuration
};

table_kind g_kinds[] = {
    {"PAT", "PAT_PERIOD", 0x0000, 0x0000, 0x00, 40, 1, 0},
    {"CAT", "CAT_PERIOD", 0x0001, 0x0001, 0x01, 40, 1, 0},
    {"PMT", "PMT_PERIOD", 0x0100, 0x0100 + k_pmts - 1, 0x02, 60, 1, 0},
    {"SDT", "SDT_PERIOD", 0x0011, 0x0011, 0x42, 300, 1, 0},
    {"NIT", "NIT_PERIOD", 0x0010, 0x0010, 0x40, 250, 1, 0},
    {"EIT", "EIT_PERIOD", 0x0012, 0x0012, 0x4e, 150, 16, 0}, // the port's EIT file
};

int packets_of(const table_kind &k) { return (k.section_len + 1 + 183) / 184 * k.sections; }

const table_kind *kind_of(int pid, int table_id)
{
    for (const table_kind &k : g_kinds)
        if (pid >= k.pid_lo && pid <= k.pid_hi && table_id == k.table_id)
            return &k;
    return nullptr;
}

bool reloaded(int port) { return port % k_reload_every == 0; }

bool read_demo_periods(const std::string &conf)
{
    for (table_kind &k : g_kinds) {
        std::string open = std::string("<") + k.period_key + ">";
        size_t at = conf.find(open);
        if (at == std::string::npos)
            return false;
        k.period = atoi(conf.c_str() + at + open.size());
        if (k.period <= 0 || k.period % packets_of(k) != 0)
            return false; // vekta divides in whole ms; keep the schedule exact
    }
    return true;
}

// The prepared TS file of a port; `gen` goes into byte 3 of every section.
std::vector<ts_packet> prepared(int gen)
{
    std::vector<ts_packet> psi;
    for (const table_kind &k : g_kinds) {
        if (k.pid_lo == 0x12)
            continue;
        for (int pid = k.pid_lo; pid <= k.pid_hi; pid++)
            ts_append(psi, section_packets(pid, k.table_id, k.section_len, gen));
    }
    return psi;
}

bool write_table_file(const std::string &path, int size) { return hx_test::write_file(path, std::string(size, '\0')); }

bool prepare_root(const std::string &root, const std::string &conf)
{
    std::error_code ec;
    if (!std::filesystem::create_directories(root + "/run/next", ec) ||
        !std::filesystem::create_directories(root + "/temp_conf", ec))
        return false;
    const table_kind &eit = g_kinds[5];
    std::vector<ts_packet> eit_file;
    for (int i = 0; i < eit.sections; i++)
        ts_append(eit_file, section_packets(0x12, eit.table_id, eit.section_len, 0));
    std::string run = root + "/run/";
    for (int p = 0; p < k_ports; p++) {
        std::string n = std::to_string(p);
        if (!ts_write(run + "new_ts" + n + ".ts", prepared(0)) ||
            (reloaded(p) && !ts_write(run + "next/new_ts" + n + ".ts", prepared(1))) ||
            !ts_write(run + "eit_ts_outport_" + n + ".ts", eit_file) ||
            !hx_test::write_file(root + "/temp_conf/vekta_" + std::to_string(p + 1) + ".xml", conf) ||
            !write_table_file(run + "prt" + n, 2048))
            return false;
    }
    return write_table_file(run + "pcr_insert_pid_tb", 2048) &&
           write_table_file(run + "pcr_insert_internal_tb", 2048) && write_table_file(run + "ts_prog_index_tb", 4096);
}

long long mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Sleeps until t (us); a moment already past costs no system call, as in
// vekta's loop.
void sleep_until_us(long long t)
{
    if (mono_us() >= t)
        return;
    struct timespec ts = {static_cast<time_t>(t / 1000000), static_cast<long>(t % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double cpu_s(const struct rusage &ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One table of one port and file generation, as captured.
struct stream {
    const table_kind *kind = nullptr;
    int port = 0, pid = 0, table_id = 0, gen = 0;
    std::vector<long long> t; // us
    double per_pkt = 0;       // us
    double lo = 0;            // earliest phase against the even schedule, us
};

// Each unit's table and generation, from the port captures in unit order;
// units stamped after `until` are left out.
std::vector<stream> read_streams(const std::string &cap, long long until, long *units_out)
{
    std::vector<unit_row> units = read_units(cap + "/units.csv");
    std::map<int, FILE *> files;
    std::map<std::pair<int, int>, std::pair<int, int>> section_of; // (port, pid) -> (table_id, gen)
    std::map<std::tuple<int, int, int, int>, stream> by_key;
    long n = 0;
    for (const unit_row &u : units) {
        if (u.t_us > until)
            break;
        n++;
        FILE *&f = files[u.port];
        if (!f)
            f = fopen((cap + "/port_" + std::to_string(u.port) + ".ts").c_str(), "rb");
        uint8_t p[188];
        if (!f || fread(p, 1, sizeof p, f) != sizeof p)
            break;
        if (p[1] & 0x40)
            section_of[{u.port, u.pid}] = {p[5], p[8]};
        auto it = section_of.find({u.port, u.pid});
        if (it == section_of.end())
            continue;
        stream &s = by_key[{u.port, u.pid, it->second.first, it->second.second}];
        s.kind = kind_of(u.pid, it->second.first);
        s.port = u.port;
        s.pid = u.pid;
        s.table_id = it->second.first;
        s.gen = it->second.second;
        s.t.push_back(u.t_us);
    }
    for (auto &[port, f] : files)
        if (f)
            fclose(f);
    *units_out = n;
    std::vector<stream> out;
    for (auto &[key, s] : by_key) {
        if (s.kind) {
            s.per_pkt = static_cast<double>(s.kind->period) / packets_of(*s.kind) * 1000.0;
            s.lo = 1e300;
            for (size_t i = 0; i < s.t.size(); i++)
                s.lo = std::min(s.lo, static_cast<double>(s.t[i] - s.t[0]) - static_cast<double>(i) * s.per_pkt);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// The ideal moment of packet i of s: its table's even schedule through the
// earliest packet.
double ideal_us(const stream &s, size_t i)
{
    return static_cast<double>(s.t[0]) + s.lo + static_cast<double>(i) * s.per_pkt;
}

// Sends one unit per moment (us, ascending) through the FPGA transport, as
// vekta hands its units over; the moments are kept in `at`.
int replay(const std::vector<long long> &at)
{
    if (open_default_fpga_dev() != 0)
        return 1;
    hw_pkg unit = {};
    unit.ts[0] = 0x47;
    unit.ts[1] = 0x1f;
    unit.ts[2] = 0xff; // the null PID, on port 0
    unit.ts[3] = 0x10;
    for (long long t : at) {
        sleep_until_us(t);
        fpga_send_pkg_to_hardware(&unit, HW_PKG_LEN, 0);
    }
    close_fpga_dev();
    return 0;
}

// CPU seconds a process has used so far (user and system), -1 on failure.
double proc_cpu_s(pid_t pid)
{
    std::string stat = hx_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    unsigned long ut = 0, st = 0;
    // After the name: state, then fields 4 to 13, then utime and stime.
    if (sscanf(stat.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
        return -1;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct run_record {
    long long t_start = 0, t_cmd = 0, t_acked = 0, t_end = 0;
    double cpu = 0, floor_cpu = 0, floor_wall = 0;
    double steady_share = -1; // % of one core between start-up and re-apply
    std::vector<double> floor_late; // ms, per unit
};

void report(FILE *out, const run_record &r, const std::vector<stream> &streams, long units)
{
    struct kind_sum {
        double err_sum = 0, err_worst = 0;
        int n = 0;
        std::vector<double> late;
    };
    std::map<const table_kind *, kind_sum> by_kind;
    std::vector<double> late_all;
    double err_sum = 0, err_worst = 0;
    int nstreams = 0;
    std::map<int, long long> first_unit; // per port
    // Table gaps around the re-apply, against the table period.
    long long win_lo = r.t_cmd - 1000000, win_hi = (r.t_acked ? r.t_acked : r.t_cmd + 5000000) + 1000000;
    double gap_other = 0, gap_swap = 0;
    std::string gap_other_what;
    std::map<std::tuple<int, int, int>, long long> old_last; // last table start of generation 0
    double worst_late = -1;
    std::string worst_what;
    for (const stream &s : streams) {
        if (!s.kind || s.t.size() < 3)
            continue;
        const table_kind &k = *s.kind;
        int n = packets_of(k);
        const std::vector<long long> &t = s.t;
        if (!first_unit.count(s.port) || t.front() < first_unit[s.port])
            first_unit[s.port] = t.front();
        double mean_iv = static_cast<double>(t.back() - t.front()) / static_cast<double>(t.size() - 1);
        double err = std::abs(mean_iv / s.per_pkt - 1.0) * 100.0;
        kind_sum &ks = by_kind[&k];
        ks.err_sum += err;
        ks.err_worst = std::max(ks.err_worst, err);
        ks.n++;
        err_sum += err;
        err_worst = std::max(err_worst, err);
        nstreams++;
        for (size_t i = 0; i < t.size(); i++) {
            double late = (static_cast<double>(t[i]) - ideal_us(s, i)) / 1000.0;
            ks.late.push_back(late);
            late_all.push_back(late);
            if (late > worst_late) {
                worst_late = late;
                worst_what = std::string(k.name) + " of port " + std::to_string(s.port) + " at " +
                             std::to_string((t[i] - r.t_start) / 1000) + " ms";
            }
        }
        // Table starts: every n-th packet from the first (the rotation's head).
        for (size_t i = n; i < t.size(); i += n) {
            if (t[i] < win_lo || t[i - n] > win_hi || reloaded(s.port))
                continue;
            double ratio = static_cast<double>(t[i] - t[i - n]) / (k.period * 1000.0);
            if (ratio > gap_other) {
                gap_other = ratio;
                gap_other_what = std::string(k.name) + " of port " + std::to_string(s.port);
            }
        }
        if (reloaded(s.port) && s.gen == 0)
            old_last[{s.port, s.pid, s.table_id}] = t[(t.size() - 1) / n * n];
    }
    for (const stream &s : streams) {
        if (!s.kind || s.gen != 1)
            continue;
        auto it = old_last.find({s.port, s.pid, s.table_id});
        if (it != old_last.end())
            gap_swap = std::max(gap_swap, static_cast<double>(s.t.front() - it->second) / (s.kind->period * 1000.0));
    }
    long long last_on_air = 0;
    for (auto &[port, t] : first_unit)
        last_on_air = std::max(last_on_air, t);
    double wall = static_cast<double>(r.t_end - r.t_start) / 1e6;

    fprintf(out, "%d ports (16 re-applied at %.1f s), %ld units in %.1f s = %.0f units/s; %d tables measured\n",
            k_ports, k_reload_at_ms / 1000.0, units, wall, static_cast<double>(units) / wall, nstreams);
    fprintf(out, "%-5s %9s %5s %11s %12s %12s %11s\n", "table", "period_ms", "pkts", "mean_err_%", "worst_err_%",
            "p99_late_ms", "worst_late");
    for (const table_kind &k : g_kinds) {
        const kind_sum &ks = by_kind[&k];
        if (ks.n == 0) {
            fprintf(out, "%-5s no packets\n", k.name);
            continue;
        }
        fprintf(out, "%-5s %9d %5d %11.4f %12.4f %12.3f %11.3f\n", k.name, k.period, packets_of(k), ks.err_sum / ks.n,
                ks.err_worst, percentile(ks.late, 0.99), *std::max_element(ks.late.begin(), ks.late.end()));
    }
    double mean_err = nstreams ? err_sum / nstreams : -1;
    double p99 = percentile(late_all, 0.99);
    double worst = late_all.empty() ? -1 : *std::max_element(late_all.begin(), late_all.end());
    double floor_p99 = percentile(r.floor_late, 0.99);
    double floor_worst = r.floor_late.empty() ? -1 : *std::max_element(r.floor_late.begin(), r.floor_late.end());
    double share = r.cpu / wall * 100.0;
    double floor_share = r.floor_wall > 0 ? r.floor_cpu / r.floor_wall * 100.0 : -1;
    auto yes = [](bool b) { return b ? "yes" : "NO"; };
    fprintf(out, "start-up: every port on air %.0f ms after vekta started (a table first falls due one period after "
                 "its load)\n",
            static_cast<double>(last_on_air - r.t_start) / 1000.0);
    fprintf(out, "re-apply: all 16 ports acknowledged %.0f ms after the command (the block is polled every 500 ms)\n",
            r.t_acked ? static_cast<double>(r.t_acked - r.t_cmd) / 1000.0 : -1.0);
    fprintf(out, "floor: the same %zu units sent at their ideal times (those due in one millisecond together) by a bare "
                 "loop: lateness p99 %.3f ms, worst %.3f ms; CPU %.2f %% of one core\n",
            r.floor_late.size(), floor_p99, floor_worst, floor_share);
    fprintf(out, "mean interval error   %.4f %% (worst table %.4f %%)   target <= 0.1 %%: %s\n", mean_err, err_worst,
            yes(mean_err >= 0 && mean_err <= 0.1));
    fprintf(out, "lateness p99          %.3f ms (floor %.3f ms, ratio %.2f)   target <= 2 ms: %s\n", p99, floor_p99,
            floor_p99 > 0 ? p99 / floor_p99 : -1.0, yes(p99 <= 2.0));
    fprintf(out, "lateness worst        %.3f ms (%s; floor %.3f ms)\n", worst, worst_what.c_str(), floor_worst);
    fprintf(out, "longest table gap during the re-apply, other ports: %.2f x period (%s)   target <= 1.5: %s\n",
            gap_other, gap_other_what.c_str(), yes(gap_other > 0 && gap_other <= 1.5));
    fprintf(out, "re-applied ports, old table to new one: %.2f x period at most (the new table takes over the old "
                 "one's send time)   target <= 1.1: %s\n",
            gap_swap, yes(gap_swap > 0 && gap_swap <= 1.1));
    fprintf(out, "vekta CPU             %.3f s in %.1f s = %.2f %% of one core, %.2f %% between start-up and re-apply "
                 "(floor %.2f %%, ratio %.2f)   target <= 2 %%: %s\n",
            r.cpu, wall, share, r.steady_share, floor_share, floor_share > 0 ? share / floor_share : -1.0,
            yes(share <= 2.0));
}

// Inside the sandbox: the daemon's part with vekta as a child, then the
// floor; without a device (no emulator) only vekta's CPU time is taken.
int inside(const std::string &dir, bool device)
{
    if (!read_demo_periods(hx_test::read_file("/home/httpd/temp_conf/vekta_1.xml"))) {
        fprintf(stderr, "vekta_timing: no configuration in the sandbox\n");
        return 1;
    }
    unlink(SHM_ID_FILE);
    if (create_shm() < 0 || attach_shm() != 0) {
        fprintf(stderr, "vekta_timing: no device-state block\n");
        return 1;
    }
    set_mux_port_num(k_ports);
    for (int p = 0; p < k_ports; p++) {
        std::string n = std::to_string(p);
        set_vekta_conf_path(p, ("/home/httpd/temp_conf/vekta_" + std::to_string(p + 1) + ".xml").c_str());
        set_psi_ts_path(p, ("/home/httpd/run/new_ts" + n + ".ts").c_str());
        set_eit_ts_path(p, ("/home/httpd/run/eit_ts_outport_" + n + ".ts").c_str());
        set_prt_path(p, ("/home/httpd/run/prt" + n).c_str());
        set_psi_ts_flag(p, 1);
    }
    run_record r;
    std::string vekta = hx_test::build_dir() + "/bin/vekta";
    std::string log = dir + "/vekta.log";
    r.t_start = mono_us();
    pid_t pid = fork();
    if (pid == 0) {
        FILE *out = freopen(log.c_str(), "w", stdout);
        (void)out;
        std::string t = std::to_string(k_run_s);
        execl(vekta.c_str(), "vekta", "-t", t.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The steady part: from 3 s after the start to the re-apply.
    sleep_until_us(r.t_start + 3000000);
    double c0 = proc_cpu_s(pid);
    long long w0 = mono_us();
    // Start-up acknowledgements, then the re-apply of 16 ports at once.
    sleep_until_us(r.t_start + k_reload_at_ms * 1000LL - 100000);
    double c1 = proc_cpu_s(pid);
    if (c0 >= 0 && c1 >= 0)
        r.steady_share = (c1 - c0) / (static_cast<double>(mono_us() - w0) / 1e6) * 100.0;
    sleep_until_us(r.t_start + k_reload_at_ms * 1000LL);
    int acks = 0;
    for (int p = 0; p < k_ports; p++)
        acks += get_and_clear_vekta_apply_ack(p);
    if (acks != k_ports)
        fprintf(stderr, "vekta_timing: %d of %d ports acknowledged the start-up\n", acks, k_ports);
    for (int p = 0; p < k_ports; p += k_reload_every) {
        std::string n = std::to_string(p);
        rename(("/home/httpd/run/next/new_ts" + n + ".ts").c_str(), ("/home/httpd/run/new_ts" + n + ".ts").c_str());
    }
    r.t_cmd = mono_us();
    for (int p = 0; p < k_ports; p += k_reload_every) {
        set_psi_ts_flag(p, 1);
        set_halyx2vekta_cmd(p, HALYX2VEKTA_CMD_APPLY);
    }
    int waiting = k_ports / k_reload_every;
    std::vector<int> acked(k_ports, 0);
    while (waiting > 0 && mono_us() - r.t_cmd < 5000000) {
        for (int p = 0; p < k_ports; p += k_reload_every)
            if (!acked[p] && get_and_clear_vekta_apply_ack(p)) {
                acked[p] = 1;
                waiting--;
            }
        usleep(2000);
    }
    r.t_acked = waiting == 0 ? mono_us() : 0;

    int status = 0;
    struct rusage ru = {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "vekta_timing: vekta failed (status %d)\n", status);
        return 1;
    }
    r.t_end = mono_us();
    r.cpu = cpu_s(ru);
    long vekta_sleeps = ru.ru_nvcsw;
    detach_shm();
    delete_shm();
    if (!device) {
        // Its floor: a bare loop that only wakes up when the run with the
        // device had units due.
        std::vector<long long> wakes;
        FILE *wf = fopen((dir + "/wakes").c_str(), "r");
        long long w;
        while (wf && fscanf(wf, "%lld", &w) == 1)
            wakes.push_back(w);
        if (wf)
            fclose(wf);
        long long f_start = mono_us(), base = f_start + 300000;
        pid_t fp = fork();
        if (fp == 0) {
            for (long long x : wakes)
                sleep_until_us(base + x);
            _exit(0);
        }
        if (wakes.empty() || wait4(fp, &status, 0, &ru) != fp)
            return 1;
        FILE *f = fopen((dir + "/cpu").c_str(), "w");
        if (!f)
            return 1;
        fprintf(f, "%.6f %.6f %.6f %.6f %zu %.4f %ld %ld\n", r.cpu, static_cast<double>(r.t_end - r.t_start) / 1e6,
                cpu_s(ru), static_cast<double>(mono_us() - f_start) / 1e6, wakes.size(), r.steady_share,
                vekta_sleeps, static_cast<long>(ru.ru_nvcsw));
        fclose(f);
        return 0;
    }

    long units = 0;
    std::vector<stream> streams = read_streams(dir + "/cap", r.t_end, &units);
    if (streams.empty()) {
        fprintf(stderr, "vekta_timing: nothing captured\n");
        return 1;
    }
    // The floor: every measured unit at its ideal moment, moved to after
    // vekta's run; its lateness read back from the emulator's stamps.
    struct moment {
        double ideal;
        long long ms; // the millisecond vekta's table fell due in
        size_t stream, index;
    };
    // vekta's tables fall due on whole milliseconds and a stream's ideal
    // moments are its due times plus one latency: its first moment's part
    // of a millisecond gives every moment's millisecond.
    std::vector<moment> moments;
    for (size_t si = 0; si < streams.size(); si++) {
        if (!streams[si].kind || streams[si].t.size() < 3)
            continue;
        double frac = std::fmod(ideal_us(streams[si], 0), 1000.0);
        for (size_t i = 0; i < streams[si].t.size(); i++) {
            double ideal = ideal_us(streams[si], i);
            moments.push_back({ideal, std::llround((ideal - frac) / 1000.0), si, i});
        }
    }
    std::sort(moments.begin(), moments.end(), [](const moment &a, const moment &b) {
        return a.ms != b.ms ? a.ms < b.ms : a.ideal < b.ideal;
    });
    // Units due in one millisecond go out at one wake-up, as vekta's.
    long long shift = mono_us() + 300000 - moments.front().ms * 1000;
    std::vector<long long> at, wakes;
    long long group = LLONG_MIN;
    for (const moment &m : moments) {
        if (m.ms != group) {
            group = m.ms;
            wakes.push_back((group - moments.front().ms) * 1000);
        }
        at.push_back(group * 1000 + shift);
    }
    FILE *wf = fopen((dir + "/wakes").c_str(), "w");
    if (!wf)
        return 1;
    for (long long w : wakes)
        fprintf(wf, "%lld\n", w);
    fclose(wf);
    long long f_start = mono_us();
    pid_t fp = fork();
    if (fp == 0)
        _exit(replay(at));
    if (wait4(fp, &status, 0, &ru) != fp || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "vekta_timing: the floor run failed\n");
        return 1;
    }
    r.floor_wall = static_cast<double>(mono_us() - f_start) / 1e6;
    r.floor_cpu = cpu_s(ru);
    std::vector<unit_row> rows = read_units(dir + "/cap/units.csv");
    std::vector<long long> stamps;
    for (const unit_row &u : rows)
        if (u.t_us > r.t_end && u.pid == 0x1fff)
            stamps.push_back(u.t_us);
    if (stamps.size() != at.size()) {
        fprintf(stderr, "vekta_timing: the floor sent %zu of %zu units\n", stamps.size(), at.size());
        return 1;
    }
    // Per stream, as for vekta: lateness against the stream's earliest unit.
    std::vector<double> lo(streams.size(), 1e300);
    for (size_t i = 0; i < at.size(); i++)
        lo[moments[i].stream] = std::min(lo[moments[i].stream], static_cast<double>(stamps[i] - at[i]));
    for (size_t i = 0; i < at.size(); i++)
        r.floor_late.push_back((static_cast<double>(stamps[i] - at[i]) - lo[moments[i].stream]) / 1000.0);

    FILE *out = fopen((dir + "/report").c_str(), "w");
    if (!out)
        return 1;
    report(out, r, streams, units);
    fclose(out);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--inside") == 0)
        return inside(argv[2], true);
    if (argc == 3 && strcmp(argv[1], "--inside-no-device") == 0)
        return inside(argv[2], false);
    std::string conf = hx_test::read_file(hx_test::source_dir() + "/demo/vekta_1.xml");
    if (!read_demo_periods(conf)) {
        fprintf(stderr, "vekta_timing: cannot read the periods of demo/vekta_1.xml (run from the source tree)\n");
        return 1;
    }
    hx_test::TempDir dir("vekta_timing");
    std::string root = dir.file("root"), cap = dir.file("cap");
    std::error_code ec;
    if (!prepare_root(root, conf) || !std::filesystem::create_directories(cap, ec)) {
        fprintf(stderr, "vekta_timing: cannot prepare %s\n", dir.path().c_str());
        return 1;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    int st = run_on_emu(root, cap, {self, "--inside", dir.path()}, dir.file("sandbox.log"), "--hw-info 0x6333f100");
    std::string rep = hx_test::read_file(dir.file("report"));
    if (st != 0 || rep.empty()) {
        fprintf(stderr, "vekta_timing: the sandbox run failed (%d)\n", st);
        fputs(hx_test::read_file(dir.file("sandbox.log")).c_str(), stderr);
        return 1;
    }
    fputs(rep.c_str(), stdout);
    // The same run once more without a device: vekta's own CPU time, its
    // scheduling and loads without the transport's cost per unit.
    std::string out;
    st = hx_test::run_in_sandbox({"--root", root, "--bind", dir.path() + ":" + dir.path()},
                                 {self, "--inside-no-device", dir.path()}, &out);
    double cpu = 0, wall = 0, bare_cpu = 0, bare_wall = 0, steady = -1;
    long nwakes = 0, vekta_sleeps = 0, bare_sleeps = 0;
    FILE *f = fopen(dir.file("cpu").c_str(), "r");
    if (st != 0 || !f ||
        fscanf(f, "%lf %lf %lf %lf %ld %lf %ld %ld", &cpu, &wall, &bare_cpu, &bare_wall, &nwakes, &steady,
               &vekta_sleeps, &bare_sleeps) != 8 ||
        wall <= 0 || bare_wall <= 0) {
        fprintf(stderr, "vekta_timing: the run without a device failed (%d)\n%s", st, out.c_str());
        if (f)
            fclose(f);
        return 1;
    }
    fclose(f);
    double share = cpu / wall * 100.0, bare = bare_cpu / bare_wall * 100.0;
    // The work per wake-up is judged on the steady part (from 3 s to the
    // re-apply): the whole run adds the loads of 64 ports at start and of
    // 16 at the re-apply, which the bare loop does not do.
    double steady_ratio = bare > 0 && steady >= 0 ? steady / bare : -1.0;
    printf("vekta CPU without a device (the same run, no units handed over): %.2f %% of one core, %.2f %% between "
           "start-up and re-apply (floor: a bare loop waking at the same %.0f wake-ups/s, %.2f %%; ratio %.2f over "
           "the whole run with its loads, %.2f between start-up and re-apply)   target <= 2 %%: %s; ratio between "
           "start-up and re-apply target <= 1.2: %s\n",
           share, steady, static_cast<double>(nwakes) / bare_wall, bare, bare > 0 ? share / bare : -1.0, steady_ratio,
           share <= 2.0 ? "yes" : "NO", steady_ratio > 0 && steady_ratio <= 1.2 ? "yes" : "NO");
    // Each wait that sleeps is one voluntary context switch.
    printf("sleeps without a device: vekta %.0f/s, the bare loop %.0f/s; CPU per sleep: vekta %.1f us, the bare loop "
           "%.1f us\n",
           static_cast<double>(vekta_sleeps) / wall, static_cast<double>(bare_sleeps) / bare_wall,
           vekta_sleeps > 0 ? cpu / static_cast<double>(vekta_sleeps) * 1e6 : -1.0,
           bare_sleeps > 0 ? bare_cpu / static_cast<double>(bare_sleeps) * 1e6 : -1.0);
    return 0;
}
