// APPLY, SCAN and CHK_STATUS on the real server ports, on the FPGA
// emulator (/dev/fpga_dev), for the command tests and the status benchmark.
// Start-up as the daemon's: the device-state block, the counts from the
// capability word, per port the saved configuration and PSI/SI document
// applied, the scan paths; then the children (vekta). Device events are
// appended to $HX_EVENT_LOG (default /home/httpd/run/events.log) as
// "EVENT TEXT CODE" lines.
//
//   cmd_test_daemon [-v] [-V] [-s CHILD]...
//
// For tests of pid reuse, "SPAWN_AS PID" starts "sleep 1003" as a child
// with that pid (clone3 with set_tid: the daemon must be in a PID
// namespace it may set pids in, e.g. under unshare -U -r -p -f); the reply
// is 501 "spawned PID" or 601 with the error.
#include "common/common.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "engine/apply_mux.h"
#include "engine/apply_scr.h"
#include "halyx/cmd_apply.h"
#include "halyx/cmd_check_status.h"
#include "halyx/cmd_entry.h"
#include "halyx/cmd_scan.h"
#include "halyx/halyx_private.h"
#include "halyx/tests/test_daemon.h"
#include "psigen/xml2ts_parse.h"
#include "server/halyx_child.h"
#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"
#include "snmp/SNMP_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The signal handlers only raise flags: end the loop on them.
int watch_signals(halyx_handler *ctx, void *)
{
    if (sigterm_caught || sigint_caught)
        set_exit_flag(ctx, 1);
    return 0;
}
halyx_work s_signals = {{}, watch_signals, "watch_signals", nullptr, 0};

// struct clone_args up to set_tid_size.
struct clone3_args {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size;
};

halyx_cmd s_spawn_as;

int spawn_as_handler(int fd, int argc, char **argv, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    if (argc < 2)
        return halyx_cmd_reply(ctx, fd, 610, "SPAWN_AS lack of parameter");
    pid_t want = static_cast<pid_t>(atoi(argv[1]));
    clone3_args a{};
    a.exit_signal = SIGCHLD;
    a.set_tid = reinterpret_cast<uintptr_t>(&want);
    a.set_tid_size = 1;
    long pid = syscall(SYS_clone3, &a, sizeof a);
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "1003", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return halyx_cmd_reply(ctx, fd, 601, "SPAWN_AS %s", strerror(errno));
    return halyx_cmd_reply(ctx, fd, 501, "spawned %ld", pid);
}

void start_up()
{
    open_default_fpga_dev();
    unlink(SHM_ID_FILE);
    if (!shm_is_attached()) {
        create_shm();
        attach_shm();
    }
    attach_status_msg_shm();
    uint32_t info = 0;
    fpga_get_hw_info(&info);
    fpga_hw_caps caps{};
    fpga_hw_info_decode(info, &caps);
    set_asi_in_num(caps.in_ports ? caps.in_ports : 8);
    set_asi_out_num(2);
    set_mux_port_num(caps.mux_ports ? caps.mux_ports : 2);
    set_ip_in_num(1);
    set_feature_flags(FEATURE_SCR | FEATURE_EIT_PF);
    for (int p = 0; p < get_mux_port_num(); p++) {
        char conf[100], psi[100], ts[100];
        snprintf(conf, sizeof conf, "/home/httpd/saved_conf/out_MUX_SCR_prog_config_%d.xml", p + 1);
        snprintf(psi, sizeof psi, "/home/httpd/saved_conf/out_MUX_SCR_PSI_%d.xml", p + 1);
        snprintf(ts, sizeof ts, "/home/httpd/run/new_ts%d.ts", p);
        set_mux_prog_conf_path(p, conf);
        set_psi_ts_path(p, ts);
        apply_mux(conf, p);
        apply_scr(conf, p);
        xml2ts_parse(psi, ts);
        set_psi_ts_flag(p, 1);
        set_mux_prog_conf_flag(p, 1);
    }
    for (int i = 0; i <= get_asi_in_num() && i < SHM_INPUTS; i++) {
        char path[120];
        if (i < 16)
            snprintf(path, sizeof path, "/home/httpd/temp_conf/in_ASI_PSI_%d.xml", i + 1);
        else
            snprintf(path, sizeof path, "/home/httpd/temp_conf/in_IP_PSI.xml");
        set_scan_xml_path(i, path);
    }
    set_init_done_flag(1);
}

} // namespace

int main(int argc, char **argv)
{
    halyx_handler *ctx = halyx_handler_new();
    std::vector<std::string> children;
    int opt;
    while ((opt = getopt(argc, argv, "vVs:")) != -1) {
        switch (opt) {
        case 'v': verbose_flag = 1; break;
        case 'V': set_show_status_msg(ctx, 1); break;
        case 's': children.push_back(optarg); break;
        default: return 2;
        }
    }
    install_signal_handlers();
    halyx_handler_init(ctx, nullptr);
    set_cmd_head(ctx, "MUX");
    SNMP_set_event_notifier(test_daemon::record_event);

    cmd_check_status_register();
    cmd_chk_status_register(ctx);
    cmd_apply_register(ctx);
    cmd_scan_register(ctx);
    cmd_entry_register(ctx, &s_spawn_as, "SPAWN_AS", spawn_as_handler);

    start_up();
    halyx_work_register(ctx, &s_signals);
    test_daemon::run(ctx, children);
    free_halyx_handler(ctx);
    detach_shm();
    delete_shm();
    return 0;
}
