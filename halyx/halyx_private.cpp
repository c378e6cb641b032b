/*
 * Holds the daemon's periodic housekeeping, its signal handlers and its connection and EIT
 * callbacks. The handlers only set sig_atomic_t flags and write a line. halyx_private_work reads
 * those flags on each loop pass and uses the time stamps in private_state to pace SNMP event
 * checks, EIT polling and ARP announcements. The hardware report takes two steps:
 * report_ui_connection arms it, and a later pass prints it. Time comes from s_clock when one is
 * set, otherwise from CLOCK_MONOTONIC.
 */
#include "halyx/halyx_private.h"

#include "common/arpping.h"
#include "common/common.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "psigen/xml2ts_eit_list.h"
#include "snmp/SNMP_agent.h"
#include "snmp/SNMP_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

volatile sig_atomic_t sigterm_caught = 0;
volatile sig_atomic_t sigint_caught = 0;

bool halyx_stop_requested() { return sigterm_caught || sigint_caught; }

const char *const halyx_arp_interfaces[2] = {"eth0", "vnet0"};

namespace {

// Half of INT64_MIN, so now - NEVER cannot overflow for any realistic now, and every interval test
// passes on the first pass.
constexpr int64_t NEVER = INT64_MIN / 2;

struct private_state {
    int64_t last_events_time = NEVER;
    int64_t last_eit_time = NEVER;
    int64_t last_arp_time = NEVER;
    // The first ARP interval; each announcement then draws a new one from 15 to 19.
    int64_t arp_interval = 15;
    int hw_info_armed = 0;
    int64_t hw_info_arm_time = 0;
    // show_ddr_out_bitrate: samples seen per DDR output and their sums.
    uint64_t ddr_samples[HALYX_DDR_OUTPUTS] = {};
    uint64_t ddr_valid_sum[HALYX_DDR_OUTPUTS] = {};
    uint64_t ddr_real_sum[HALYX_DDR_OUTPUTS] = {};
};
private_state s_state;
halyx_clock_fn s_clock = nullptr;

int64_t mono_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds combined with the strict > tests: with last_events_time at 100, the SNMP check
    // runs again at 111.
    return static_cast<int64_t>(ts.tv_sec);
}

int64_t now_seconds() { return s_clock ? s_clock() : mono_seconds(); }

halyx_work s_work = {{}, halyx_private_work, "halyx_private_work", nullptr, 0};

void write_line(const char *text)
{
    // Only async-signal-safe calls here.
    ssize_t r = write(STDOUT_FILENO, text, strlen(text));
    (void)r;
}

const char *yes_no(int v) { return v ? "YES" : "NO"; }

void announce_addresses()
{
    for (const char *ifname : halyx_arp_interfaces) {
        const char *ip = get_ip_addr(ifname);
        if (!ip)
            continue;
        char addr[19];
        // arpping gets its own copy of the address text, cut to 18 characters.
        snprintf(addr, sizeof addr, "%s", ip);
        arpping(ifname, addr, 0);
    }
}

} // namespace

void catch_sigterm(int)
{
    sigterm_caught = 1;
    write_line("catch signal termination!\n");
}

void catch_sigint(int)
{
    sigint_caught = 1;
    write_line("catch signal Ctrl + C\n");
}

int install_signal_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // Both signals stay blocked while either handler runs, so the two handlers never interleave.
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sa.sa_flags = 0;
    sa.sa_handler = catch_sigterm;
    // r keeps SIGTERM's result; a failure for SIGINT also makes it -1.
    int r = sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = catch_sigint;
    if (sigaction(SIGINT, &sa, nullptr) != 0)
        r = -1;
    return r;
}

int show_hardware_info(int arm)
{
    int64_t now = now_seconds();
    if (arm) {
        s_state.hw_info_armed = 1;
        s_state.hw_info_arm_time = now;
        return 0;
    }
    // Example: armed at 100, the passes at 101 to 103 print nothing and the pass at 104 prints;
    // re-arming moves the start time.
    if (!s_state.hw_info_armed || now - s_state.hw_info_arm_time <= 3)
        return 0;
    // The report is disarmed before the device read, so a failed read drops the report rather than
    // retrying on every pass.
    s_state.hw_info_armed = 0;
    uint32_t info = 0;
    if (fpga_get_hw_info(&info) < 0)
        return 0;
    fpga_hw_caps c;
    fpga_hw_info_decode(info, &c);
    debug_print("----HARDWARE INFOMATION:------\n");
    debug_print("--Internal ID:%d.%d\n", c.id_major, c.id_minor);
    debug_print("--TS/IP output:%s\n", yes_no(c.ts_ip_out));
    debug_print("--TS/IP input:%s\n", yes_no(c.ts_ip_in));
    debug_print("--TS output:%s\n", yes_no(c.ts_out));
    debug_print("--TS input:%s\n", yes_no(c.ts_in));
    debug_print("--DVB Scrambler singal:%s\n", yes_no(c.scr_single));
    debug_print("--DVB Scrambler mulit:%s\n", yes_no(c.scr_multi));
    debug_print("--FEC Support:%s\n", yes_no(c.fec));
    debug_print("--Output_port_Number:%d\n", c.out_ports);
    debug_print("--Input_port_Number:%d\n", c.in_ports);
    debug_print("--Mux_port_Number:%d\n", c.mux_ports);
    debug_print("---------------------------------\n");
    return 0;
}

int show_ddr_out_bitrate(int ddr_out)
{
    if (ddr_out < 0 || ddr_out >= HALYX_DDR_OUTPUTS)
        return -1;
    uint32_t block[128];
    if (fpga_read_bitrate(block, sizeof block) != 0)
        return -1;
    // Entries of two words (real, valid); the DDR outputs are entries 6-8,
    // counted in units of 7/4 as the status document shows them.
    const uint32_t *e = &block[2 * (6 + ddr_out)];
    // The words are scaled before summing; for example, a raw valid word of 400 becomes 700.
    uint32_t valid = e[1] * 7 / 4, real = e[0] * 7 / 4;
    // The averages are the plain running mean of every sample read here.
    uint64_t n = ++s_state.ddr_samples[ddr_out];
    uint64_t valid_sum = s_state.ddr_valid_sum[ddr_out] += valid;
    uint64_t real_sum = s_state.ddr_real_sum[ddr_out] += real;
    debug_print("<bitrate port=\"%d\" valid=\"%d\" real=\"%d\"/>\n", ddr_out + 1, static_cast<int>(valid),
                static_cast<int>(real));
    // n is at least 1 because it was just incremented, so the integer means never divide by zero.
    debug_print("average valid=%llu real=%llu over %llu samples\n", static_cast<unsigned long long>(valid_sum / n),
                static_cast<unsigned long long>(real_sum / n), static_cast<unsigned long long>(n));
    return 0;
}

int halyx_private_work(halyx_handler *ctx, void *)
{
    int64_t now = now_seconds();
    show_hardware_info(0);
    if (now - s_state.last_events_time > 10) {
        SNMP_agent_check_events();
        s_state.last_events_time = now;
    }
    if (now - s_state.last_eit_time > 2) {
        xml2ts_eit_poll();
        s_state.last_eit_time = now;
    }
    if (now - s_state.last_arp_time > s_state.arp_interval) {
        // The new interval counts from this announcement; with the > test, the next one comes 16
        // to 20 whole seconds later.
        s_state.arp_interval = random() % 5 + 15;
        s_state.last_arp_time = now;
        announce_addresses();
    }
    // The timed steps run before this check, so they still run on the pass that sees the signal.
    if (sigterm_caught || sigint_caught) {
        set_exit_flag(ctx, -1);
        return -1;
    }
    return 0;
}

int register_halyx_private_work(halyx_handler *ctx) { return halyx_work_register(ctx, &s_work); }

int unregister_halyx_private_work(halyx_handler *ctx) { return halyx_work_unregister(ctx, &s_work); }

int report_ui_connection(const char *client_ip, int disconnected)
{
    char text[200];
    // A null client address appears as an empty text in the event.
    const char *ip = client_ip ? client_ip : "";
    if (!disconnected) {
        set_ui_connected(1);
        // Arms the hardware report, which a pass at least 4 seconds later prints.
        show_hardware_info(1);
        snprintf(text, sizeof text, "IP %s connect management UI", ip);
        SNMP_event_notify(STATUS_EVENT_UI_CONNECT, text, -1);
    } else {
        set_ui_connected(0);
        snprintf(text, sizeof text, "IP %s disconnect management UI", ip);
        SNMP_event_notify(STATUS_EVENT_UI_DISCONNECT, text, -1);
    }
    return 0;
}

int ctreate_eit_ts_file(const char *path, int port)
{
    print_run();
    // A null path is stored as an empty text; the path is set before the flag is raised.
    set_eit_ts_path(port, path ? path : "");
    set_eit_ts_flag(port, 1);
    return 0;
}

void halyx_private_set_clock(halyx_clock_fn fn) { s_clock = fn; }

// Value-initialisation restores the NEVER stamps, the 15-second interval, the disarmed report and
// zero DDR sums; s_clock is kept.
void halyx_private_reset() { s_state = private_state(); }
