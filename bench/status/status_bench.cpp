// CHK_STATUS round trips on the status port while vekta sends the tables of
// two output ports, against the round trip of an unknown command (602) on
// the same connection in the same run, the two interleaved.
//
// Each document reads the FPGA three times. On the board a read is an ioctl
// served in the caller's context; a request to the emulator's socket is a
// round trip to another process, two wake-ups, which on a virtual machine
// take from 4 us (both on one CPU) to 70 us (on two CPUs), by where
// the scheduler puts the two, vekta or not: the ratio would be a figure of
// the scheduler. So the daemon's FPGA is the emulator's model in this
// process (the in-process transport, the same request handling as behind
// the socket), while vekta sends through the emulator's socket. The reads
// alone are measured in the same run through both; the socket's figure is
// outside the ratio.
//
// Outside the sandbox the program runs itself inside `tools/sandbox --emu`;
// inside it plays the daemon: the device-state block, both ports applied
// from the test fixtures, vekta as its child, and the command server with
// CHK_STATUS in a thread of its own, the client in the main thread.
#include "bench/bench_util.h"
#include "common/common.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "engine/apply_mux.h"
#include "engine/apply_scr.h"
#include "halyx/cmd_check_status.h"
#include "psigen/xml2ts_parse.h"
#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"
#include "tests/support/hx_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef HX_SOURCE_ROOT
#define HX_SOURCE_ROOT "."
#endif

namespace {

constexpr int k_rounds = 3000;
constexpr int k_warmup = 100;
constexpr int k_ports = 2;
// Status block, bitrate block and PID monitor table: what a document without
// a selection reads.
constexpr int k_doc_requests = 3;
constexpr uint32_t k_hw_info = 0x1311f100;
const std::string status_request = "MUX#\nCHK_STATUS#\n#\n";
const std::string unknown_request = "MUX#\nNO_SUCH#\n#\n";
const std::string unknown_reply = "MUX#\n602 UNKNOWN COMMAND NO_SUCH !#\n#\n";

std::atomic<bool> stop{false};

std::string source_dir()
{
    const char *s = getenv("HX_SOURCE_DIR");
    return s && *s ? s : HX_SOURCE_ROOT;
}

int watch_stop(halyx_handler *ctx, void *)
{
    if (stop)
        set_exit_flag(ctx, 1);
    return 0;
}

void run_server(halyx_handler *ctx)
{
    static halyx_work stopper = {{}, watch_stop, "stop", nullptr, 0};
    halyx_work_register(ctx, &stopper);
    halyx_main_loop(ctx);
}

// The daemon's start-up for two ports: state block, applies, packet files.
bool set_up_device()
{
    namespace fs = std::filesystem;
    std::string fixture = hx_test::read_file(source_dir() + "/config/tests/fixtures/out_MUX_SCR_prog_config_1.xml");
    std::string psi = hx_test::read_file(source_dir() + "/demo/psi_si_port0.xml");
    if (fixture.empty() || psi.empty())
        return false;
    if (create_shm() < 0 || attach_shm() != 0)
        return false;
    set_asi_in_num(8);
    set_asi_out_num(2);
    set_mux_port_num(k_ports);
    set_ip_in_num(1);
    set_feature_flags(FEATURE_SCR | FEATURE_EIT_PF);
    for (int p = 0; p < k_ports; p++) {
        std::string n = std::to_string(p + 1);
        std::string conf = "/home/httpd/saved_conf/out_MUX_SCR_prog_config_" + n + ".xml";
        std::string doc = "/home/httpd/saved_conf/out_MUX_SCR_PSI_" + n + ".xml";
        std::string ts = "/home/httpd/run/new_ts" + std::to_string(p) + ".ts";
        if (!hx_test::write_file(conf, fixture) || !hx_test::write_file(doc, psi))
            return false;
        set_mux_prog_conf_path(p, conf.c_str());
        set_psi_ts_path(p, ts.c_str());
        if (apply_mux(conf.c_str(), p) != 0 || apply_scr(conf.c_str(), p) != 0 || xml2ts_parse(doc.c_str(), ts.c_str()) != 0)
            return false;
        set_psi_ts_flag(p, 1);
    }
    set_init_done_flag(1);
    return true;
}


// One request and its whole reply (head, then CONTENT-LENGTH bytes); the
// reply's bytes, or "" when the connection failed.
std::string round_trip(int fd, const std::string &request, std::string *buf)
{
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return "";
    buf->clear();
    size_t need = 0;
    char chunk[65536];
    for (;;) {
        if (!need) {
            size_t end = buf->find("#\n#\n");
            if (end != std::string::npos) {
                need = end + 4;
                size_t cl = buf->find("CONTENT-LENGTH:");
                if (cl != std::string::npos && cl < end)
                    need += strtoul(buf->c_str() + cl + 15, nullptr, 10);
            }
        }
        if (need && buf->size() >= need)
            return buf->substr(0, need);
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return "";
        buf->append(chunk, static_cast<size_t>(n));
    }
}

struct figures {
    double median_us, p99_us, per_second;
};

figures summary(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double total = 0;
    for (double x : v)
        total += x;
    return {v[v.size() / 2], v[v.size() * 99 / 100], v.size() / (total / 1e6)};
}

// The status block, the bitrate block and the PID monitor table, as a
// document without a selection reads them.
void read_as_document()
{
    static uint8_t block[2048];
    fpga_read_status(block, 64);
    fpga_read_bitrate(block, 512);
    fpga_read_table(0, 0, 512, FPGA_TB_PID_MONITOR, block, 4);
}

double time_reads_us()
{
    auto t0 = std::chrono::steady_clock::now();
    read_as_document();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

int inside()
{
    emu_model *fpga = emu_model_new();
    emu_model_set_hw_info(fpga, k_hw_info);
    if (emu_inproc_open(fpga) != 0 || !set_up_device()) {
        fprintf(stderr, "status_bench: the device set-up failed\n");
        return 1;
    }
    // vekta sends both ports' tables throughout.
    std::string vekta = std::string(getenv("HX_BUILD_DIR") ? getenv("HX_BUILD_DIR") : "build") + "/bin/vekta";
    pid_t vpid = fork();
    if (vpid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(vekta.c_str(), vekta.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    halyx_handler *ctx = halyx_handler_new();
    halyx_handler_init_ports(ctx, 0, 0, 0);
    set_cmd_head(ctx, "MUX");
    cmd_check_status_register();
    cmd_chk_status_register(ctx);
    std::thread server(run_server, ctx);

    int fd = bench::connect_loopback(HALYX_DEFAULT_STATUS_PORT);
    std::string buf;
    // vekta on air: both ports acknowledged their load.
    int acked = 0;
    for (int i = 0; i < 500 && acked != (1 << k_ports) - 1; i++) {
        for (int p = 0; p < k_ports; p++)
            if (get_and_clear_vekta_apply_ack(p))
                acked |= 1 << p;
        usleep(10000);
    }
    if (acked != (1 << k_ports) - 1)
        fprintf(stderr, "status_bench: vekta did not acknowledge both ports\n");
    std::string doc = round_trip(fd, status_request, &buf);
    size_t doc_len = doc.size() - doc.find("#\n#\n") - 4;
    for (int i = 0; i < k_warmup; i++) {
        round_trip(fd, status_request, &buf);
        round_trip(fd, unknown_request, &buf);
    }
    std::vector<double> status_us, unknown_us, fpga_us;
    for (int i = 0; i < k_rounds; i++) {
        auto t0 = std::chrono::steady_clock::now();
        std::string r = round_trip(fd, status_request, &buf);
        auto t1 = std::chrono::steady_clock::now();
        std::string u = round_trip(fd, unknown_request, &buf);
        auto t2 = std::chrono::steady_clock::now();
        // The server is idle between requests: this thread may use the
        // device for the floor, the reads of a document in a row.
        fpga_us.push_back(time_reads_us());
        if (r.compare(0, 40, "MUX#\n501 file status.xml is ready now.#\n") != 0 || u != unknown_reply) {
            fprintf(stderr, "status_bench: unexpected reply after %d rounds\n", i);
            return 1;
        }
        status_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        unknown_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    close(fd);
    stop = true;
    server.join();
    // The same reads through the emulator's socket, vekta still sending.
    std::vector<double> socket_us;
    close_fpga_dev();
    if (open_default_fpga_dev() == 0) {
        for (int i = 0; i < k_warmup; i++)
            read_as_document();
        for (int i = 0; i < k_rounds; i++)
            socket_us.push_back(time_reads_us());
    }
    kill(vpid, SIGTERM);
    int st;
    waitpid(vpid, &st, 0);
    bool vekta_ran = WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 0);

    figures s = summary(status_us), u = summary(unknown_us), f = summary(fpga_us);
    double ratio = s.median_us / u.median_us;
    printf("status: %d CHK_STATUS and %d unknown-command round trips, interleaved on one connection,\n"
           "  while vekta sends the tables of %d ports (%s); document %zu bytes\n",
           k_rounds, k_rounds, k_ports, vekta_ran ? "running" : "NOT RUNNING", doc_len);
    printf("  CHK_STATUS:      %.0f round trips/s, median %.1f us, p99 %.1f us\n", s.per_second, s.median_us, s.p99_us);
    printf("  unknown command: %.0f round trips/s, median %.1f us, p99 %.1f us\n", u.per_second, u.median_us, u.p99_us);
    printf("  the document's %d FPGA reads alone (in-process model): median %.1f us, p99 %.1f us\n", k_doc_requests,
           f.median_us, f.p99_us);
    if (!socket_us.empty()) {
        figures k = summary(socket_us);
        printf("  the same reads through the emulator's socket (not in the ratio): median %.1f us, p99 %.1f us\n",
               k.median_us, k.p99_us);
    }
    printf("  ratio of the medians %.2fx, of the p99 %.2fx\n", ratio, s.p99_us / u.p99_us);
    printf("  CHK_STATUS less its FPGA reads: median %.2fx the unknown command\n",
           (s.median_us - f.median_us) / u.median_us);
    printf("  target (median <= 3x the unknown command): %s\n", ratio <= 3.0 ? "met" : "MISSED");
    delete_shm();
    close_fpga_dev();
    emu_model_free(fpga);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench::in_sandbox())
        return bench::exec_in_sandbox(argc, argv, {"--emu", "--hw-info 0x1311f100"});
    return inside();
}
