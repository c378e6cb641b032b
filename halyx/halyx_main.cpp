/*
 * Entry point of the daemon. halyx_main parses the options, applies the equipment configuration,
 * and opens the server ports with it, or with the defaults when its ports collide. It then
 * registers the commands, runs halyx_private_init, the main loop and halyx_private_exit.
 * halyx_private_init first removes staging leftovers and stale run files, then sets up the shared
 * state block and sizes the ports from the hardware. It fills the working configuration from the
 * saved one, applies each mux port and starts the helper programs, whose command lines stay in
 * s_texts. It finishes with the SNMP agent.
 */
#include "halyx/halyx_main.h"

#include "common/common.h"
#include "common/xmalloc.h"
#include "config/parse_equip_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "engine/apply_mux.h"
#include "engine/apply_output.h"
#include "engine/apply_scr.h"
#include "engine/apply_sub_addr_conf.h"
#include "halyx/cmd_admin.h"
#include "halyx/cmd_apply.h"
#include "halyx/cmd_check_status.h"
#include "halyx/cmd_file.h"
#include "halyx/cmd_scan.h"
#include "halyx/cmd_update.h"
#include "halyx/conf_stage.h"
#include "halyx/equip_util.h"
#include "halyx/halyx_path.h"
#include "halyx/halyx_private.h"
#include "psigen/xml2ts_eit_list.h"
#include "psigen/xml2ts_parse.h"
#include "server/halyx_child.h"
#include "server/halyx_cmd.h"
#include "snmp/SNMP_agent.h"
#include "snmp/SNMP_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Texts of the start-up; they live as long as the children started from them.
halyx_start_texts s_texts;

// False when tail is longer than name: "a.xml" ends with ".xml", but "xml" does not.
bool ends_with(const char *name, const char *tail)
{
    size_t n = strlen(name), t = strlen(tail);
    return n >= t && strcmp(name + n - t, tail) == 0;
}

// What the shell's *.xml would not match: hidden names and other suffixes.
bool not_xml(const char *name) { return name[0] == '.' || !ends_with(name, ".xml"); }

// The copy is taken before line_to_argv so the failure message shows the full command line; a line
// that yields no words only raises an alarm.
void start_child_line(halyx_handler *ctx, char *line, bool kill_first)
{
    char copy[HALYX_TEXT_LEN];
    snprintf(copy, sizeof copy, "%s", line);
    char *argv[HALYX_CHILD_WORDS + 1];
    if (line_to_argv(line, HALYX_CHILD_WORDS, argv) <= 0) {
        print_alarm();
        return;
    }
    if (kill_first)
        kill_child_by_name(ctx, argv[0], SIGTERM);
    if (start_child(ctx, argv, nullptr, nullptr) < 0)
        fprintf_flush(stdout, "--halyx Cann't start child %s\n", copy);
}

} // namespace

void halyx_usage()
{
    puts("halyx [-v] [-V] [-o] [-n] [-e] [-d] [-f file] [-t time] -c config_file ");
    puts("\t -v         verbose mode,donn't print status command message");
    puts("\t -V         verbose mode,print status command message");
    puts("\t -o         redirect stdout to dis_msg socket.");
    puts("\t -n         no output to console,but can be output to remote socket.");
    puts("\t -e         redirect stderr to dis_msg socket.");
    puts("\t -t  time   support status socket timeout with time(s).");
    puts("\t -d         debug mode,if -o -e is selected,redirect stdout and \n\t              stderr to dbg_socket(1210),"
         "rather than dis_msg_socket(1234).");
    puts("\t -f file    config fpga logic with file.");
}

// optind is reset so the options can be parsed again, and opterr 0 silences getopt, because the
// default branch reports unknown options itself. -f configures the FPGA at once, during parsing.
// -t reads with base 0, so "0x10" gives 16 and text that is not a number gives 0. Returns -1 for
// -h, an unknown option or an overlong -c path.
int halyx_cmd_cmdline_options(halyx_handler *ctx, int argc, char **argv)
{
    if (!ctx || !argv || argc <= 0) {
        print_alarm();
        return -1;
    }
    optind = 1;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "nc:vt:Vohedf:")) != -1) {
        switch (opt) {
        case 'n': set_no_console(ctx, 1); break;
        case 'c':
            // A path that does not fit its field is refused, never cut.
            if (strlen(optarg) > CONF_PATH_MAX) {
                fprintf_flush(stdout, "--halyx equipment config path is longer than %d characters\n", CONF_PATH_MAX);
                halyx_usage();
                return -1;
            }
            snprintf(ctx->equip_conf_path, sizeof ctx->equip_conf_path, "%s", optarg);
            break;
        case 'v': set_verbose_protocol(ctx, 1); break;
        case 'V':
            set_verbose_protocol(ctx, 1);
            set_show_status_msg(ctx, 1);
            break;
        case 'o': ctx->redirect_stdout = 1; break;
        case 'e': ctx->redirect_stderr = 1; break;
        case 'd': set_debug_mode(ctx, 1); break;
        case 't': set_status_timeout(ctx, 1, static_cast<int>(strtol(optarg, nullptr, 0))); break;
        case 'f':
            open_default_fpga_dev();
            config_fpga_logic(optarg);
            break;
        case 'h': halyx_usage(); return -1;
        default:
            // '?' for an unknown option or a missing argument.
            printf("Unknown option %c \n", optopt ? optopt : opt);
            halyx_usage();
            return -1;
        }
    }
    return 0;
}

// All three directories are tried even after one fails; the result is -1 if any failed.
int halyx_clean_staging(const char *httpd_dir)
{
    int r = 0;
    for (const char *sub : {"saved_conf", "temp_conf", "run"})
        if (conf_stage_remove_leftovers((std::string(httpd_dir) + "/" + sub).c_str()) < 0)
            r = -1;
    return r;
}

int halyx_clean_run_dir(const char *run_dir)
{
    int r = 0;
    std::string dir = run_dir;
    // The block of a daemon that was killed goes before the file that names it.
    if (delete_stale_shm((dir + "/shm_id").c_str()) < 0)
        r = -1;
    if (remove_tree((dir + "/shm_id").c_str()) != 0)
        r = -1;
    DIR *d = opendir(run_dir);
    // A missing run directory is not an error: r keeps the outcome of the shm_id steps.
    if (!d)
        return errno == ENOENT ? r : -1;
    // Names are collected first and removed only after closedir, so the directory is not changed
    // while readdir walks it. Like the shell's *ts, "boots" also matches, and ".prt1" does not.
    std::vector<std::string> doomed;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        // As the shell's prt* and *ts: hidden names are not matched.
        if (n[0] == '.')
            continue;
        if (strncmp(n, "prt", 3) == 0 || ends_with(n, "ts"))
            doomed.push_back(dir + "/" + n);
    }
    closedir(d);
    for (const std::string &p : doomed)
        if (remove_tree(p.c_str()) != 0) {
            fprintf_flush(stdout, "--halyx Cann't remove %s\n", p.c_str());
            r = -1;
        }
    return r;
}

// Only *.xml files of saved_dir are staged. With a null remove_old, other entries already in
// temp_dir stay, and a staged name replaces its old file. On any failure the stage is removed and
// temp_dir keeps its old set.
int halyx_copy_saved_conf(const char *saved_dir, const char *temp_dir)
{
    conf_stage st;
    conf_stage_init(&st, temp_dir);
    if (conf_stage_add_dir(&st, saved_dir, not_xml) != 0) {
        conf_stage_abort(&st);
        fprintf_flush(stdout, "--halyx Cann't copy %s/*.xml to %s\n", saved_dir, temp_dir);
        return -1;
    }
    if (conf_stage_commit(&st, nullptr) != 0) {
        conf_stage_abort(&st);
        return -1;
    }
    return 0;
}

// Per-port texts differ in numbering: scs and the PSI stream use the 0-based port, while the mux
// and output PSI formats get p + 1, so port 0 runs "./scs -p 0" with the mux configuration
// numbered 1. in_psi holds the numbered inputs 1.. followed by the IP input in its last slot.
void halyx_prepare_texts(halyx_start_texts *t)
{
    for (int p = 0; p < HALYX_MAX_PORTS; p++) {
        snprintf(t->scs[p], HALYX_TEXT_LEN, "./scs -p %d", p);
        snprintf(t->mux_conf[p], HALYX_TEXT_LEN, HALYX_MUX_CONF_FORMAT, p + 1);
        snprintf(t->out_psi[p], HALYX_TEXT_LEN, HALYX_OUT_PSI_FORMAT, p + 1);
        snprintf(t->psi_ts[p], HALYX_TEXT_LEN, HALYX_PSI_TS_FORMAT, p);
    }
    snprintf(t->vekta, HALYX_TEXT_LEN, "./vekta");
    snprintf(t->mux, HALYX_TEXT_LEN, "./mux");
    snprintf(t->pelvo, HALYX_TEXT_LEN, "./pelvo -N");
    for (int i = 0; i < HALYX_IN_PSI_NUM - 1; i++)
        snprintf(t->in_psi[i], HALYX_TEXT_LEN, HALYX_IN_PSI_FORMAT, i + 1);
    snprintf(t->in_psi[HALYX_IN_PSI_NUM - 1], HALYX_TEXT_LEN, "%s", HALYX_IN_IP_PSI);
}

int halyx_private_init(halyx_handler *ctx)
{
    halyx_start_texts *t = &s_texts;
    halyx_prepare_texts(t);

    open_default_fpga_dev();
    install_signal_handlers();
    set_client_connect_cb(ctx, report_ui_connection);
    set_change_ip_hook(conf_multicast_eth_dev);

    // Leftovers are removed before anything writes into these directories; the results are
    // ignored.
    halyx_clean_staging(HTTPD_DIR);
    halyx_clean_run_dir(HTTPD_RUN_DIR);

    if (!shm_is_attached()) {
        create_shm();
        attach_shm();
    }

    // Every capability on.
    fpga_ioctl_3025(0, 0);
    fpga_ioctl_3025(0, 0);
    check_and_conf_multicast_eth_dev(ctx);
    uint32_t info = 0;
    fpga_get_hw_info(&info);
    fpga_hw_caps caps;
    fpga_hw_info_decode(info, &caps);
    // A zero from the hardware means the default of 8 inputs or 2 ports. The input count is then
    // capped at HALYX_IN_PSI_NUM - 1 and the port count at HALYX_MAX_PORTS.
    int asi_in_num = caps.in_ports ? caps.in_ports : 8;
    int mux_port_num = caps.mux_ports ? caps.mux_ports : 2;
    // The per-input and per-port words of the state block bound both.
    asi_in_num = std::min(asi_in_num, HALYX_IN_PSI_NUM - 1);
    mux_port_num = std::min(mux_port_num, static_cast<int>(HALYX_MAX_PORTS));
    fpga_ioctl_3026(asi_in_num, asi_in_num);
    set_asi_in_num(asi_in_num);
    set_asi_out_num(2);
    set_mux_port_num(mux_port_num);
    set_ip_in_num(1);
    set_feature_flags(FEATURE_SCR | FEATURE_EIT_PF);
    int features = get_feature_flags();

    xml2ts_eit_list_init((features & FEATURE_EIT_PF) ? 1 : 0);
    xml2ts_set_eit_ts_callback(ctreate_eit_ts_file);

    // The result is ignored: a failed copy leaves the earlier working copies in force, and
    // start-up goes on.
    halyx_copy_saved_conf(HTTPD_SAVED_CONF_DIR, HTTPD_TEMP_CONF_DIR);

    apply_sub_addr_conf(0);
    sel_ms_sleep(1000);

    // A port whose files are missing stays unconfigured; start-up goes on.
    if (shm_is_attached()) {
        // Each port's paths are stored in the state block before the port is applied, and both
        // flags are set whether or not the apply steps succeeded.
        for (int p = 0; p < mux_port_num; p++) {
            set_mux_prog_conf_path(p, t->mux_conf[p]);
            set_psi_ts_path(p, t->psi_ts[p]);
            apply_mux(t->mux_conf[p], p);
            apply_scr(t->mux_conf[p], p);
            xml2ts_parse(t->out_psi[p], t->psi_ts[p]);
            set_psi_ts_flag(p, 1);
            set_mux_prog_conf_flag(p, 1);
        }
        // This runs asi_in_num + 1 times; the cap to HALYX_IN_PSI_NUM - 1 above keeps the last
        // index inside in_psi.
        for (int i = 0; i <= asi_in_num; i++)
            set_scan_xml_path(i, t->in_psi[i]);
        set_init_done_flag(1);
        sel_ms_sleep(100);
    }

    register_halyx_private_work(ctx);

    // Restart is enabled before the children start. vekta, pelvo and mux are first signalled by
    // name, but scs is not, since every port's instance shares the same argv[0].
    enable_child_restart(ctx);
    start_child_line(ctx, t->vekta, true);
    start_child_line(ctx, t->pelvo, true);
    if (features & FEATURE_SCR)
        for (int p = 0; p < mux_port_num; p++)
            start_child_line(ctx, t->scs[p], false);
    // mux is started only when there is at least one port and the scrambling feature is on.
    if (mux_port_num > 0 && (features & FEATURE_SCR))
        start_child_line(ctx, t->mux, true);

    fpga_ioctl_3023(3, 200, 1, 1, 250, 100, 1);
    fpga_ioctl_3023(4, 200, 1, 1, 250, 100, 1);
    fpga_set_cc_channel(0x80);

    SNMP_agent_init(ctx);
    SNMP_agent_load_config(SNMP_CONF_PATH);
    SNMP_event_notify(STATUS_EVENT_POWER_ON, "Device is power on", -1);

    // The changed and EIT flags are raised for every port only after the children run.
    for (int p = 0; p < mux_port_num; p++) {
        set_mux_changed_flag(p, 1);
        set_eit_ts_flag(p, 1);
    }
    // The start-up applied the SUB inputs and every port: pelvo builds its
    // source list.
    announce_source_list_change();
    return 0;
}

int halyx_private_exit(halyx_handler *)
{
    // The block is detached and deleted only when it was attached; teardown then goes on in the
    // same order whatever happened before.
    if (shm_is_attached()) {
        detach_shm();
        delete_shm();
    }
    xml2ts_eit_list_exit();
    SNMP_agent_close();
    fpga_ioctl_3036(0);
    close_fpga_dev();
    return 0;
}

int register_admin_cmds(halyx_handler *ctx)
{
    cmd_write_register(ctx);
    cmd_change_ip_register(ctx);
    cmd_factory_setting_register(ctx);
    cmd_reboot_register(ctx);
    cmd_force_dolvin_register(ctx);
    cmd_update_register(ctx);
    cmd_read_register(ctx);
    cmd_save_as_register(ctx);
    cmd_load_from_register(ctx);
    return 0;
}

// The UI set is the status check plus the admin commands; unregister_ui_cmds removes exactly these
// ten.
int register_ui_cmds(halyx_handler *ctx)
{
    cmd_chk_status_register(ctx);
    return register_admin_cmds(ctx);
}

int unregister_ui_cmds(halyx_handler *ctx)
{
    cmd_chk_status_unregister(ctx);
    cmd_write_unregister(ctx);
    cmd_change_ip_unregister(ctx);
    cmd_factory_setting_unregister(ctx);
    cmd_reboot_unregister(ctx);
    cmd_force_dolvin_unregister(ctx);
    cmd_update_unregister(ctx);
    cmd_read_unregister(ctx);
    cmd_save_as_unregister(ctx);
    cmd_load_from_unregister(ctx);
    return 0;
}

namespace {

// The configuration to open the server ports with: itself, or null (the
// default ports, all three) when its ports break the rule of distinct
// ports, which would leave one of them closed.
const equip_conf_t *equip_ports_or_defaults(const halyx_handler *ctx, const equip_conf_t *conf)
{
    static constexpr int defaults[3] = {HALYX_DEFAULT_CMD_PORT, HALYX_DEFAULT_STATUS_PORT, HALYX_DEFAULT_DISP_PORT};
    // For example, a command port and status port both set to 5000 collide, so null is returned
    // and all three default ports are used instead.
    if (!equip_conf_ports_collide(conf, defaults, ctx->debug_mode))
        return conf;
    print_alarm();
    char debug[32] = "";
    if (ctx->debug_mode)
        snprintf(debug, sizeof debug, ", debug port %d", HALYX_DBG_PORT);
    debug_print("--halyx CMD_PORT %d, STATUS_PORT %d, DISP_PORT %d, WEB_SERVER_PORT %d%s collide, using the ports "
                "%d, %d and %d\n",
                conf->cmd_port, conf->status_port, conf->disp_port, conf->web_server_port, debug, defaults[0],
                defaults[1], defaults[2]);
    return nullptr;
}

} // namespace

int halyx_main(int argc, char **argv)
{
    verbose_flag = 1;
    halyx_handler *ctx = halyx_handler_new();
    if (!ctx)
        return 1;
    // A bad option, -h or an overlong -c path frees the handler and ends with exit status 1.
    if (halyx_cmd_cmdline_options(ctx, argc, argv) == -1) {
        free_halyx_handler(ctx);
        return 1;
    }

    // The interfaces are set before halyx_handler_init opens the ports. With no -c, or a file that
    // cannot be parsed, the default ports are used and nothing is applied.
    if (ctx->equip_conf_path[0]) {
        equip_conf_t *conf = analyze_equip_config(ctx->equip_conf_path);
        if (conf) {
            apply_equip_conf(conf, ctx->equip_conf_path);
            halyx_handler_init(ctx, equip_ports_or_defaults(ctx, conf));
            free_equip_config(conf);
        } else {
            halyx_handler_init(ctx, nullptr);
        }
    } else {
        debug_print("--halyx Use default equipment config.\n");
        halyx_handler_init(ctx, nullptr);
    }

    puts("main start \r");
    fflush(stdout);

    set_remote_ip_file(ctx, "/home/httpd/temp_conf/remote_ip");
    set_cmd_head(ctx, "MUX");

    cmd_check_status_register();
    register_ui_cmds(ctx);
    cmd_apply_register(ctx);
    cmd_scan_register(ctx);

    // halyx_main_loop returns only when the daemon stops, after which the private state is torn
    // down before the handler is freed.
    halyx_private_init(ctx);
    halyx_main_loop(ctx);
    halyx_private_exit(ctx);
    free_halyx_handler(ctx);
    return 0;
}
