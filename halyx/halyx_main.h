// The control daemon's life: command line, context, command registration,
// start-up (state block, capabilities, the initial apply of every output
// port, the children, the SNMP agent), the event loop and the shutdown.
#pragma once

#include "server/halyx_handler.h"

#define HALYX_SHM_ID_FILE "/home/httpd/run/shm_id"
#define HALYX_MUX_CONF_FORMAT "/home/httpd/saved_conf/out_MUX_SCR_prog_config_%d.xml"
#define HALYX_OUT_PSI_FORMAT "/home/httpd/saved_conf/out_MUX_SCR_PSI_%d.xml"
#define HALYX_PSI_TS_FORMAT "/home/httpd/run/new_ts%d.ts"
#define HALYX_IN_PSI_FORMAT "/home/httpd/temp_conf/in_ASI_PSI_%d.xml"
#define HALYX_IN_IP_PSI "/home/httpd/temp_conf/in_IP_PSI.xml"

enum { HALYX_TEXT_LEN = 100, HALYX_MAX_PORTS = 64, HALYX_IN_PSI_NUM = 17, HALYX_CHILD_WORDS = 20 };

// The program: 0 after an orderly shutdown, 1 for a command-line error.
int halyx_main(int argc, char **argv);

// Options "nc:vt:Vohedf:" into the context; 0, or -1 (usage printed) for
// -h, an unknown option, a missing argument or a -c path over 98 characters.
int halyx_cmd_cmdline_options(halyx_handler *ctx, int argc, char **argv);
void halyx_usage();

// The user-interface commands, in this order: CHK_STATUS, WRITE, CHANGE_IP,
// FACTORY_SETTING, REBOOT, FORCE_DOLVIN, UPDATE, READ, SAVE_AS, LOAD_FROM;
// register_admin_cmds registers the same list without CHK_STATUS.
int register_ui_cmds(halyx_handler *ctx);
int register_admin_cmds(halyx_handler *ctx);
int unregister_ui_cmds(halyx_handler *ctx);

// Start-up and the shutdown steps before the context is freed; 0.
int halyx_private_init(halyx_handler *ctx);
int halyx_private_exit(halyx_handler *ctx);

// The start-up's file steps, done in-process: the staging leftovers of an
// interrupted operation are removed from saved_conf, temp_conf and run
// (conf_stage_remove_leftovers); a state block that run_dir's identifier
// file still names is removed (a daemon killed without its shutdown), then
// the identifier file, the port table files (prt*) and the packet files
// (*ts) are removed from run_dir; every regular *.xml file directly in saved_dir is copied
// into temp_dir (links and other entries are skipped, none is followed).
// 0, or -1 when something could not be removed or copied.
int halyx_clean_staging(const char *httpd_dir);
int halyx_clean_run_dir(const char *run_dir);
int halyx_copy_saved_conf(const char *saved_dir, const char *temp_dir);

// Texts prepared by the start-up (exposed for tests).
struct halyx_start_texts {
    char scs[HALYX_MAX_PORTS][HALYX_TEXT_LEN];
    char vekta[HALYX_TEXT_LEN];
    char mux[HALYX_TEXT_LEN];
    char pelvo[HALYX_TEXT_LEN];
    char mux_conf[HALYX_MAX_PORTS][HALYX_TEXT_LEN];
    char out_psi[HALYX_MAX_PORTS][HALYX_TEXT_LEN];
    char psi_ts[HALYX_MAX_PORTS][HALYX_TEXT_LEN];
    char in_psi[HALYX_IN_PSI_NUM][HALYX_TEXT_LEN];
};
void halyx_prepare_texts(halyx_start_texts *t);
