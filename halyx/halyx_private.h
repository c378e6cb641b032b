// The daemon's periodic job, its two signal handlers and the two callbacks
// that start-up installs (the command port's connection report and the
// notice that an output port's EIT file changed).
//
// Start-up (in this order): install_signal_handlers(); set_client_connect_cb
// (ctx, report_ui_connection); xml2ts_set_eit_ts_callback
// (ctreate_eit_ts_file); ... register_halyx_private_work(ctx) before the
// loop. The job then runs once per loop pass.
#pragma once

#include <csignal>
#include <cstdint>

#include "server/halyx_handler.h"

// Set by the handlers; the periodic job acts on them.
extern volatile sig_atomic_t sigterm_caught;
extern volatile sig_atomic_t sigint_caught;

// True once either signal has come: long transfers and waits end then.
bool halyx_stop_requested();

// SIGTERM and SIGINT, each blocking both while it runs, no flags.
int install_signal_handlers();
void catch_sigterm(int sig);
void catch_sigint(int sig);

// Once per pass: SNMP status checks every more than 10 s, the EIT
// present/following refresh every more than 2 s, the ARP announcement of
// eth0's and vnet0's own addresses every 15 to 19 s (all three in the first
// pass), the pending hardware report; after a signal it sets the exit flag
// and returns -1, otherwise 0. Time is counted in monotonic seconds.
int halyx_private_work(halyx_handler *ctx, void *user_data);
// Registers the job under the name "halyx_private_work"; 0.
int register_halyx_private_work(halyx_handler *ctx);
int unregister_halyx_private_work(halyx_handler *ctx);

// 1 arms (or re-arms) the report, 0 prints it once (verbose) when it was
// armed more than 3 seconds ago.
int show_hardware_info(int arm);

// Debug routine, not called: reads the bitrate block and prints (verbose)
// DDR output ddr_out (0-2) as a status bitrate line, then the running
// averages of what it read for that output so far. 0, or -1 for another
// output or an unreadable block. Changes nothing on the device.
#define HALYX_DDR_OUTPUTS 3
int show_ddr_out_bitrate(int ddr_out);

// Command port connect (disconnected 0) and disconnect (1) report.
int report_ui_connection(const char *client_ip, int disconnected);

// The table generation rewrote (or removed) a port's EIT file.
int ctreate_eit_ts_file(const char *path, int port);

// Interfaces announced by the job, in this order.
extern const char *const halyx_arp_interfaces[2];
// Time base of the job, in whole monotonic seconds; tests replace it
// (null restores the clock).
typedef int64_t (*halyx_clock_fn)();
void halyx_private_set_clock(halyx_clock_fn fn);
// Forgets every time stamp, so the next pass runs every step again.
void halyx_private_reset();
