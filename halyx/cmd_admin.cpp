/*
 * Handles four administrative commands, each bound to its own static halyx_cmd slot by a register
 * and unregister pair. CHANGE_IP checks a configuration file and binds the new listening sockets
 * before it replies. Once the reply is sent, it installs those sockets, applies the configuration,
 * calls the optional hook and writes the command file. FACTORY_SETTING stages the default files
 * plus a fresh id into the saved directory, commits them, then empties the temp directory. REBOOT
 * replies, sends its events, reinitialises the sockets and registers a work item. That item
 * restarts the board once more than two seconds have passed on the monotonic clock.
 */
#include "halyx/cmd_admin.h"

#include "common/common.h"
#include "halyx/cmd_entry.h"
#include "halyx/conf_stage.h"
#include "halyx/equip_util.h"
#include "halyx/halyx_exec.h"
#include "halyx/halyx_path.h"
#include "server/halyx_sock.h"
#include "snmp/SNMP_util.h"

#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <sys/reboot.h>
#include <unistd.h>

namespace {

change_ip_hook_fn s_change_ip_hook = nullptr;

halyx_cmd s_change_ip, s_force_dolvin, s_factory_setting, s_reboot;

int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds on the monotonic clock, so wall-clock changes do not shorten or stretch the
    // reboot wait; e.g. 5 s and 250000000 ns give 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Start of the pending restart's wait; 0 until the work item's first call.
int64_t s_reboot_start = 0;
// The work item that REBOOT registers; its callback is delay_reboot.
halyx_work s_delay_reboot = {{}, delay_reboot, "delay_reboot", nullptr, 0};

// Name filter handed to conf_stage_commit that accepts every name.
bool any_name(const char *) { return true; }

} // namespace

void set_change_ip_hook(change_ip_hook_fn fn) { s_change_ip_hook = fn; }
void clear_change_ip_hook() { s_change_ip_hook = nullptr; }
change_ip_hook_fn get_change_ip_hook() { return s_change_ip_hook; }

int cmd_change_ip_handler(int fd, int argc, char **argv, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    if (fd < 0 || !argv)
        return -1;
    if (argc <= 1) {
        halyx_cmd_reply(ctx, fd, 610, "%s lack of parameter", argv[0]);
        return -1;
    }
    const char *path = argv[1];
    // The file's contents reach the interfaces and the ports: it must be a
    // configuration file of the device, and whole before anything changes.
    equip_conf_t *conf = nullptr;
    if (confine_conf_path(path, CONFINE_READ) == 0)
        conf = analyze_equip_config(path);
    // Ports that would share a number leave one of them closed for good.
    const int present[3] = {ctx->cmd_sock.port, ctx->status_sock.port, ctx->dis_sock.port};
    halyx_sock_set set = {};
    if (!conf || !equip_conf_valid(conf) || equip_conf_ports_collide(conf, present, ctx->debug_mode) ||
        halyx_sock_bind_set(ctx, conf->cmd_port, conf->status_port, conf->disp_port, &set) != 0) {
        // On any refusal the partly bound set is dropped and conf is freed. set starts zeroed, so
        // it can be dropped even when binding was never reached.
        halyx_sock_drop_set(&set);
        free_equip_config(conf);
        halyx_cmd_reply(ctx, fd, 601, "CHANGE_IP %s Fail!", path);
        return 0;
    }
    // The OK reply goes out on the current sockets, before halyx_sock_install_set replaces them.
    halyx_cmd_reply(ctx, fd, 501, "CHANGE_IP %s OK!", path);
    halyx_sock_install_set(ctx, &set);
    apply_equip_conf(conf, path);
    if (s_change_ip_hook)
        s_change_ip_hook(conf, path);
    free_equip_config(conf);
    // The command file is written last, after the hook, with CHANGE_IP as its first line.
    file_put_first_line("CHANGE_IP", DOLVIN_CMD_FILE);
    return 0;
}

int cmd_force_dolvin_handler(int fd, int, char **argv, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    if (fd < 0 || !argv)
        return -1;
    // Arguments are not read: the command only writes RESET_IP to the same file that CHANGE_IP
    // writes.
    file_put_first_line("RESET_IP", DOLVIN_CMD_FILE);
    halyx_cmd_reply(ctx, fd, 501, "FORCE_DOLVIN OK!");
    return 0;
}

int restore_factory_setting()
{
    conf_stage st;
    conf_stage_init(&st, HTTPD_SAVED_CONF_DIR);
    // An empty default directory counts as a failure, so saved_conf is never replaced by nothing.
    if (conf_stage_add_dir(&st, HTTPD_DEFAULT_CONF_DIR, nullptr) != 0 || st.files.empty()) {
        debug_print("--restore_factory_setting: cannot copy %s\n", HTTPD_DEFAULT_CONF_DIR);
        conf_stage_abort(&st);
        return -1;
    }
    char id[16];
    // get_time_ms is cut to 32 bits and printed signed, at most 11 characters (e.g. -2147483648)
    // plus the terminator, so 16 bytes hold it.
    snprintf(id, sizeof id, "%d", static_cast<int>(static_cast<int32_t>(get_time_ms())));
    if (conf_stage_add_data(&st, "random_id.xml", id, strlen(id)) != 0) {
        conf_stage_abort(&st);
        return -1;
    }
    if (conf_stage_commit(&st, any_name) != 0)
        return -1;
    // temp_conf is emptied by committing an empty stage there; its result is not checked, so the
    // function returns 0 after a successful main commit either way.
    conf_stage empty;
    conf_stage_init(&empty, HTTPD_TEMP_CONF_DIR);
    conf_stage_commit(&empty, any_name);
    return 0;
}

int cmd_factory_setting_handler(int fd, int, char **, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    if (restore_factory_setting() == 0)
        halyx_cmd_reply(ctx, fd, 501, "FACTORY SETTING OK!");
    else
        halyx_cmd_reply(ctx, fd, 601, "FACTORY SETTING Fail!");
    // The reply reports success or failure, but the factory event is sent in both cases.
    SNMP_event_notify(STATUS_EVENT_APPLY_FACTORY, "User apply factory setting", -1);
    return 0;
}

int delay_reboot(halyx_handler *, void *)
{
    int64_t now = mono_ms();
    // The first call only records the start. A later call restarts the board once more than 2000
    // ms have passed: with start 10000, calls through 12000 return, and one at 12001 or later
    // reboots.
    if (s_reboot_start == 0) {
        s_reboot_start = now;
        return 0;
    }
    if (now - s_reboot_start <= 2000)
        return 0;
    // sync flushes file data before reboot. If reboot returns, the start is reset, so the next
    // attempt waits another 2 seconds.
    sync();
    reboot(RB_AUTOBOOT);
    debug_print("----reboot...................\n");
    s_reboot_start = mono_ms();
    return 0;
}

int cmd_reboot_handler(int fd, int, char **argv, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    if (fd < 0 || !argv)
        return -1;
    // The reply and both events go out before the sockets are reinitialised and the delayed reboot
    // is queued. SIGUSR1 then goes to processes found by the name morlen.
    halyx_cmd_reply(ctx, fd, 501, "Reboot OK!");
    SNMP_event_notify(STATUS_EVENT_APPLY_REBOOT, "User apply reboot", -1);
    SNMP_event_notify(STATUS_EVENT_POWER_OFF, "Device is power off", -1);
    reinit_halyx_sock(ctx, nullptr);
    halyx_work_register(ctx, &s_delay_reboot);
    signal_by_name("morlen", SIGUSR1);
    return 0;
}

int cmd_change_ip_register(halyx_handler *ctx)
{
    return cmd_entry_register(ctx, &s_change_ip, "CHANGE_IP", cmd_change_ip_handler);
}
// Unregistration ignores ctx and releases only the command's static slot.
int cmd_change_ip_unregister(halyx_handler *) { return cmd_entry_unregister(&s_change_ip); }
int cmd_force_dolvin_register(halyx_handler *ctx)
{
    return cmd_entry_register(ctx, &s_force_dolvin, "FORCE_DOLVIN", cmd_force_dolvin_handler);
}
int cmd_force_dolvin_unregister(halyx_handler *) { return cmd_entry_unregister(&s_force_dolvin); }
int cmd_factory_setting_register(halyx_handler *ctx)
{
    return cmd_entry_register(ctx, &s_factory_setting, "FACTORY_SETTING", cmd_factory_setting_handler);
}
int cmd_factory_setting_unregister(halyx_handler *) { return cmd_entry_unregister(&s_factory_setting); }
int cmd_reboot_register(halyx_handler *ctx) { return cmd_entry_register(ctx, &s_reboot, "REBOOT", cmd_reboot_handler); }
int cmd_reboot_unregister(halyx_handler *) { return cmd_entry_unregister(&s_reboot); }
