/*
 * Implements the APPLY command. cmd_apply_handler requires a PORT attribute and parses it
 * strictly, then hands the 0-based index to cmd_apply_type. cmd_apply_type checks the -t flag and
 * looks up the kind name in apply_kinds. The matching kind function receives an apply_call that
 * bundles the handler, socket, argument and both forms of the port. Each kind function sends one
 * reply and may also raise device events, clear continuity counters or announce a source-list
 * change. Kinds that read a file confine its path first. The telnetd kind tracks the daemon it
 * started through a pid that it shares with the loop's reaper.
 */
#include "halyx/cmd_apply.h"

#include "common/common.h"
#include "config/conf_read.h"
#include "config/parse_mux_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "engine/apply_ip_in_addr_conf.h"
#include "engine/apply_ip_out_addr_conf.h"
#include "engine/apply_mux.h"
#include "engine/apply_output.h"
#include "engine/apply_scr.h"
#include "engine/apply_sub_addr_conf.h"
#include "halyx/cmd_entry.h"
#include "halyx/halyx_exec.h"
#include "halyx/halyx_path.h"
#include "psigen/xml2ts_parse.h"
#include "server/halyx_child.h"
#include "snmp/SNMP_agent.h"
#include "snmp/SNMP_util.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace {

halyx_cmd s_apply;
// -1 when no started telnetd is known; watch_child_pid receives its address.
pid_t telnetd_pid = -1;

constexpr int TELNETD_STOP_MS = 2000;
constexpr int EVENT_TEXT_MAX = 1500;

// get_mux_port_num clamped to 0..SHM_PORTS, so a negative or oversized shared value becomes 0 or
// SHM_PORTS.
int mux_ports() { return std::clamp(get_mux_port_num(), 0, static_cast<int>(SHM_PORTS)); }

// The continuity clear used by the PSI, IP_OUT, IP_IN, SUB_IN and CLR_CONTI kinds.
void clear_continuity() { fpga_clr_conti(0xFFFF, 0, 0, 1); }

void notify_event(int event, const char *fmt, int port)
{
    char text[EVENT_TEXT_MAX];
    // fmt holds one %d for the port; snprintf truncates anything past 1499 characters.
    snprintf(text, sizeof text, fmt, port);
    SNMP_event_notify(event, text, -1);
}

// The file an apply reads: a regular file of the working or saved copies.
bool conf_file_allowed(const char *path)
{
    if (confine_conf_path(path, CONFINE_READ) == 0)
        return true;
    debug_print("APPLY: path %s refused.\n", path ? path : "(null)");
    return false;
}

// Whether the telnetd started here still runs (it has not been reaped: the
// loop's reaper clears its pid when it collects it).
bool telnetd_running()
{
    if (telnetd_pid <= 0)
        return false;
    int status;
    // With WNOHANG, 0 means the child exists and has not exited. An exit (now reaped here) or an
    // error (e.g. already reaped by the loop) clears the pid.
    if (waitpid(telnetd_pid, &status, WNOHANG) == 0)
        return true;
    telnetd_pid = -1;
    return false;
}

// Arguments of one kind call: port is the 0-based index, and port_num is PORT as the client sent
// it.
struct apply_call {
    halyx_handler *ctx;
    int fd;
    const char *arg;
    int port;     // 0-based
    int port_num; // PORT
};

int apply_kind_mux(const apply_call &c)
{
    // A refused path or a failed mux apply replies 606 and still sends the MUX event, as the
    // success path does.
    if (!conf_file_allowed(c.arg) || apply_mux(c.arg, c.port) == -1) {
        halyx_cmd_reply(c.ctx, c.fd, 606, "Cann't apply port %d fail!", c.port_num);
        notify_event(STATUS_EVENT_APPLY_MUX, "User apply MUX port %d", c.port_num);
        return 0;
    }
    // The file is read again after the mux apply to decide whether the scanner must rebuild its
    // SUB/IP source list.
    if (mux_conf_takes_sub_or_ip(c.arg))
        announce_source_list_change();
    if (apply_scr(c.arg, c.port) == -1) {
        halyx_cmd_reply(c.ctx, c.fd, 601, "Apply MUX SCR port %d Fail!", c.port_num);
    } else {
        // The path and the port's flags are recorded only when SCR also applies; an SCR failure
        // leaves them unchanged.
        set_mux_prog_conf_path(c.port, c.arg);
        set_mux_apply_flag(c.port, 1);
        set_mux_prog_conf_flag(c.port, 1);
        halyx_cmd_reply(c.ctx, c.fd, 501, "Apply MUX SCR port %d OK!", c.port_num);
    }
    notify_event(STATUS_EVENT_APPLY_MUX, "User apply MUX port %d", c.port_num);
    return 0;
}

int apply_kind_psi(const apply_call &c)
{
    // The PSI file is converted into the port's TS file, and the flag is set and counters cleared
    // only after that succeeds.
    if (!conf_file_allowed(c.arg) || xml2ts_parse(c.arg, get_psi_ts_path(c.port)) != 0) {
        halyx_cmd_reply(c.ctx, c.fd, 606, "Apply PSI Fail!");
        return 0;
    }
    halyx_cmd_reply(c.ctx, c.fd, 501, "Apply SCR_PSI OK!");
    set_psi_ts_flag(c.port, 1);
    clear_continuity();
    return 0;
}

int apply_kind_telnetd(const apply_call &c)
{
    if (strcmp(c.arg, "open") == 0) {
        if (!telnetd_running()) {
            const char *argv[] = {TELNETD_PROGRAM, nullptr};
            // Started only when no tracked telnetd still runs, so repeated opens do not start a
            // second tracked one.
            telnetd_pid = spawn_argv(argv, -1, -1);
            if (telnetd_pid < 0)
                perror("APPLY: " TELNETD_PROGRAM);
            else
                watch_child_pid(c.ctx, &telnetd_pid);
        }
    } else {
        // Every telnetd, as killall stops them: the board's puts itself in the
        // background, and one left by an earlier daemon is no child of ours.
        signal_by_name(TELNETD_PROGRAM, SIGTERM);
        if (telnetd_running()) {
            // Not reaped yet, so the pid is still ours.
            wait_argv(telnetd_pid, TELNETD_STOP_MS);
            telnetd_pid = -1;
        }
    }
    // Open and close send the same text, and a failed spawn still replies 501.
    halyx_cmd_reply(c.ctx, c.fd, 501, "telnetd open OK!");
    return 0;
}

int apply_kind_ip_out(const apply_call &c)
{
    // For this apply a nonzero result counts as success and 0 gets the failure reply.
    if (apply_ip_out_addr_conf(0) != 0)
        halyx_cmd_reply(c.ctx, c.fd, 501, "Apply ts to ip  OK!");
    else
        halyx_cmd_reply(c.ctx, c.fd, 601, "Fail to apply ts to ip !");
    clear_continuity();
    SNMP_event_notify(STATUS_EVENT_APPLY_IP_OUT, "User apply TS/IP", -1);
    return 0;
}

int apply_kind_ip_in(const apply_call &c)
{
    int r = apply_ip_in_addr_conf(0);
    // Also after a failure: the apply may have got part of the way.
    announce_source_list_change();
    // For IP_IN only -1 is a failure; any other result replies OK.
    if (r == -1)
        halyx_cmd_reply(c.ctx, c.fd, 601, "Fail to apply IPMUX port:%d !", c.port_num);
    else
        halyx_cmd_reply(c.ctx, c.fd, 501, "Apply IPMUX port:%d OK!", c.port_num);
    clear_continuity();
    SNMP_event_notify(STATUS_EVENT_APPLY_IP_IN, "User apply IP/TS", -1);
    return 0;
}

int apply_kind_sub_in(const apply_call &c)
{
    int r = apply_sub_addr_conf(0);
    announce_source_list_change();
    if (r == -1)
        halyx_cmd_reply(c.ctx, c.fd, 601, "Fail to apply SUB port:%d !", c.port_num);
    else
        halyx_cmd_reply(c.ctx, c.fd, 501, "Apply SUB port:%d OK!", c.port_num);
    clear_continuity();
    SNMP_event_notify(STATUS_EVENT_APPLY_IP_IN, "User apply IP/TS", -1);
    return 0;
}

int apply_kind_output(const apply_call &c)
{
    // Only the exact GLOBAL_ASI_OUTPUT_CONFIG_TEMP argument is accepted; any other argument fails
    // without calling apply_output.
    if (strcmp(c.arg, GLOBAL_ASI_OUTPUT_CONFIG_TEMP) == 0 && apply_output(0) == 0)
        halyx_cmd_reply(c.ctx, c.fd, 501, "Apply OUTPUT OK!");
    else
        halyx_cmd_reply(c.ctx, c.fd, 601, "Apply OUTPUT failed!");
    return 0;
}

int apply_kind_global_ctrl(const apply_call &c)
{
    // As with OUTPUT, the argument must equal GLOBAL_CTRL_CONFIG_TEMP. The flag is raised only
    // when the apply succeeds.
    if (strcmp(c.arg, GLOBAL_CTRL_CONFIG_TEMP) == 0 && apply_global_ctrl(0) == 0) {
        set_global_ctrl_flag(1);
        halyx_cmd_reply(c.ctx, c.fd, 501, "Apply global ctrl OK!");
    } else {
        halyx_cmd_reply(c.ctx, c.fd, 601, "Apply global ctrl failed!");
    }
    return 0;
}

int apply_kind_set_channel(const apply_call &c)
{
    // The 1-based PORT value is the channel code itself and is passed unchanged; cmd_apply_handler
    // allowed it up to INT_MAX.
    fpga_set_cc_channel(c.port_num);
    halyx_cmd_reply(c.ctx, c.fd, 501, "Apply cc channel OK!");
    return 0;
}

int apply_kind_crc_error_chk(const apply_call &c)
{
    set_crc_error_chk();
    halyx_cmd_reply(c.ctx, c.fd, 501, "Apply CRC error check OK!");
    return 0;
}

int apply_kind_clr_conti(const apply_call &c)
{
    // The reply is sent before the counters are cleared.
    halyx_cmd_reply(c.ctx, c.fd, 501, "CLR_CONTI OK!");
    clear_continuity();
    return 0;
}

int apply_kind_snmp(const apply_call &c)
{
    // A file that does not load leaves the agent without configuration.
    if (conf_file_allowed(c.arg) && SNMP_agent_load_config(c.arg) == 0 && s_SNMP_agent.conf)
        halyx_cmd_reply(c.ctx, c.fd, 501, "Apply SNMP OK!");
    else
        halyx_cmd_reply(c.ctx, c.fd, 601, "Apply SNMP failed!");
    return 0;
}

int apply_kind_out_asi_global(const apply_call &c)
{
    // Both applies run even when the first fails. Success needs ctrl 0 and a nonzero ip_out
    // result.
    int ctrl = apply_out_ASI_global_ctrl(0);
    int ip_out = apply_ip_out_addr_conf(1);
    if (ctrl == 0 && ip_out != 0)
        halyx_cmd_reply(c.ctx, c.fd, 501, "Apply OUT_ASI_GLOBAL OK!");
    else
        halyx_cmd_reply(c.ctx, c.fd, 601, "Apply OUT_ASI_GLOBAL failed!");
    return 0;
}

struct apply_kind {
    const char *name;
    int (*run)(const apply_call &c);
};

// Searched in order by exact, case-sensitive name; the first match runs.
constexpr apply_kind apply_kinds[] = {
    {"MUX", apply_kind_mux},
    {"PSI", apply_kind_psi},
    {"telnetd", apply_kind_telnetd},
    {"IP_OUT", apply_kind_ip_out},
    {"IP_IN", apply_kind_ip_in},
    {"SUB_IN", apply_kind_sub_in},
    {"OUTPUT", apply_kind_output},
    {"GLOBAL_CTRL", apply_kind_global_ctrl},
    {"SET_CHANNEL", apply_kind_set_channel},
    {"CRC_ERROR_CHK", apply_kind_crc_error_chk},
    {"CLR_CONTI", apply_kind_clr_conti},
    {"SNMP", apply_kind_snmp},
    {"OUT_ASI_GLOBAL", apply_kind_out_asi_global},
};

} // namespace

// Digits are accumulated, and v is clamped to max once exceeded, so a long string cannot overflow.
// With max 4, "0005" runs v through 0,0,0,5, is clamped and gives PORT_NOT_IN_RANGE. "03" gives 3
// and "0" gives 0.
int cmd_port_attr(const halyx_cmd_request *req, int max)
{
    int i = find_cmd_attr(req, "PORT");
    if (i < 0)
        return -1;
    const char *s = req->attr_value[i];
    if (!s || !*s)
        return PORT_NOT_IN_RANGE;
    long long v = 0;
    bool above = false;
    for (; *s; s++) {
        if (!isdigit(static_cast<unsigned char>(*s)))
            return PORT_NOT_IN_RANGE;
        v = v * 10 + (*s - '0');
        if (v > max) {
            above = true;
            v = max;
        }
    }
    if (above)
        return PORT_NOT_IN_RANGE;
    return static_cast<int>(v);
}

void reply_port_refused(halyx_handler *ctx, int fd, int port, int max)
{
    // max below 1 means the device has no ports, so no "1 to 0" range is printed.
    if (port == 0)
        halyx_cmd_reply(ctx, fd, 607, "PORT number should not be 0!");
    else if (max < 1)
        halyx_cmd_reply(ctx, fd, 607, "PORT number should be from 1, but this device has no such port!");
    else
        halyx_cmd_reply(ctx, fd, 607, "PORT number should be from 1 to %d!", max);
}

// mux_ports() is clamped, so the index is at most SHM_PORTS.
void announce_source_list_change() { set_mux_changed_flag(mux_ports(), 1); }

bool mux_conf_takes_sub_or_ip(const char *path)
{
    mux_conf_t *c = path ? analyze_mux_config(path) : nullptr;
    if (!c)
        return false;
    // The whole stream counts when bypass_all is on and it does not come from ASI. Otherwise the
    // loop stops at the first program whose input port has a conf index and which is SUB-fed or
    // multicast.
    bool takes = c->bypass_all_enable == 1 && c->bypass_from_ASI != 1;
    for (int p = 0; !takes && c->programs && p < c->i_programs_out_num; p++) {
        const mux_prog_info_t &g = c->programs[p];
        takes = conf_index(g.i_in_port) >= 0 && (g.sub_sfp == 1 || g.b_multicast == 1);
    }
    // The parsed configuration is freed on every path that parsed one.
    free_mux_config(c);
    return takes;
}

int cmd_apply_register(halyx_handler *ctx) { return cmd_entry_register(ctx, &s_apply, "APPLY", cmd_apply_handler); }

int cmd_apply_unregister(halyx_handler *) { return cmd_entry_unregister(&s_apply); }

int cmd_apply_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    if (fd < 0 || !argv)
        return -1;
    if (argc <= 1) {
        halyx_cmd_reply(ctx, fd, 603, "parameter error!lack of parameter");
        return -1;
    }
    if (find_cmd_attr(req, "PORT") < 0) {
        halyx_cmd_reply(ctx, fd, 603, "parameter error!lack of attribution:PORT.");
        return -1;
    }
    // SET_CHANNEL's PORT is a channel code, every other kind's a port.
    bool channel_code = argc > 3 && strcmp(argv[2], "SET_CHANNEL") == 0;
    int max = channel_code ? INT_MAX : mux_ports();
    int port = cmd_port_attr(req, max);
    // -1 (no PORT) was excluded above, so here port is 0 or PORT_NOT_IN_RANGE.
    if (port <= 0) {
        reply_port_refused(ctx, fd, port, max);
        return -1;
    }
    // The kind's result is dropped: once a kind has sent its reply, the handler returns 0.
    cmd_apply_type(fd, argc, argv, ctx, port - 1);
    return 0;
}

int cmd_apply_type(int fd, int argc, char **argv, halyx_handler *ctx, int port)
{
    if (argc <= 3) {
        halyx_cmd_reply(ctx, fd, 610, "lack of parameter");
        return -1;
    }
    if (strcmp(argv[1], "-t") != 0) {
        halyx_cmd_reply(ctx, fd, 608, "lack of parameter: -t");
        return -1;
    }
    for (const apply_kind &k : apply_kinds)
        if (strcmp(argv[2], k.name) == 0)
            return k.run({ctx, fd, argv[3], port, port + 1});
    halyx_cmd_reply(ctx, fd, 609, "unknown parameter %s", argv[2]);
    return -1;
}
