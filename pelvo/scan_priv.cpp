// The scan job, the bad-CRC report and the program's command line.
#include "pelvo/scan_priv.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/common.h"
#include "config/parse_scr_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "pelvo/pelvo_daemon.h"
#include "pelvo/store_eit_ts.h"

// A non-zero value turns CRC reporting off: scan_crc_error_hook then returns 1 at once, and
// reset_crc_alarm leaves both flags alone. Nothing in this file sets it back to 0.
int crc_check_off = 0;
// Set after the first bad-CRC message, so later bad sections go unreported until reset_crc_alarm
// clears it.
int crc_reported = 0;

namespace {

// Copies path into a 100-byte field unless the field already holds a path, which must be unbound
// first. In that case it prints an error and returns -1. A null path, or one over 98 characters,
// leaves the field as it was and returns -1 silently.
int bind_text(char *dst, const char *path, const char *what)
{
    if (dst[0]) {
        fprintf_flush(stdout, "Error,%s has been binded to %s.\n", what, dst);
        return -1;
    }
    if (!path || strlen(path) > 98)
        return -1;
    snprintf(dst, 100, "%s", path);
    return 0;
}

// The PAT, CAT and PMT callbacks ignore their tables; only SDT and EIT deliveries do work for this
// job.
void scan_priv_pat_done(void *, pat_table *) {}
void scan_priv_cat_done(void *, cat_table *) {}
void scan_priv_pmt_done(uint16_t, void *, pmt_table *) {}

// Called for each SDT, with ctx->current_table_id telling which table arrived. An input outside
// 0..16 skips both checks. Each SDT clears eit_stored, so it reads 1 only if an EIT delivery
// followed the last SDT.
void scan_priv_sdt_done(void *user, sdt_table *sdt)
{
    auto *job = static_cast<scan_priv *>(user);
    scan_ctx *ctx = job->ctx;
    if (ctx->switches[SCAN_SW_EIT_PF_ACTUAL] && ctx->current_table_id == 0x42 && job->input >= 0 &&
        job->input <= 16)
        check_input_port_tbs(job->input, sdt, job->ip, job->port);
    // An SDT other gives the services whose EIT of other transport streams is stored.
    if ((ctx->switches[SCAN_SW_EIT_PF_OTHER] || ctx->switches[SCAN_SW_EIT_SCH_OTHER]) &&
        ctx->current_table_id == 0x46 && job->input >= 0 && job->input <= 16)
        check_input_port_other_tbs(job->input, sdt, job->ip, job->port);
    job->eit_stored = 0;
}

// Passes the record and the raw section to eit_gen_input_sub_ts, then empties and frees the record
// here. eit_stored becomes 1 even for a null record.
void scan_priv_eit_done(void *user, eit_table *record, int, const uint8_t *section, int size)
{
    auto *job = static_cast<scan_priv *>(user);
    if (record) {
        eit_gen_input_sub_ts(record, section, size, job->ctx->current_table_id, job->input, job->ip, job->port);
        eit_empty(record);
        checking_free(record);
    }
    job->eit_stored = 1;
}

// The answer of check_eit_section_stored tells the scan whether to decode the section. The job's
// own input is used, not the input argument.
int scan_priv_eit_check(const uint8_t *section, int, void *user)
{
    auto *job = static_cast<scan_priv *>(user);
    return check_eit_section_stored(section, job->input, job->ip, job->port);
}

}  // namespace

// The job owns its scan context, which free_scan_priv frees together with it.
scan_priv *new_scan_priv()
{
    scan_priv *job = checking_new<scan_priv>();
    job->ctx = new_scan_ctx();
    return job;
}

// A null job is accepted. The output file and scramble config are not released here; scan_priv_run
// releases them before it returns.
void free_scan_priv(scan_priv *job)
{
    if (!job)
        return;
    free_scan_ctx(job->ctx);
    checking_free(job);
}

int scan_priv_bind_output_ts_file(scan_priv *job, const char *path)
{
    return bind_text(job->output_ts_file, path, "output_ts_file");
}
void scan_priv_unbind_output_ts_file(scan_priv *job) { job->output_ts_file[0] = 0; }
int scan_priv_bind_scr_conf_file(scan_priv *job, const char *path)
{
    return bind_text(job->scr_conf_file, path, "scr_conf_file");
}
void scan_priv_unbind_scr_conf_file(scan_priv *job) { job->scr_conf_file[0] = 0; }

// Unlike the file bindings, a bound address is simply overwritten. The IP may have at most 18
// characters. A null IP prints an error, while a longer one fails silently.
int scan_priv_bind_ip_and_port(scan_priv *job, const char *ip, int port)
{
    if (!ip) {
        fprintf_flush(stdout, "Error,scan_priv_bind_ip_and_port(),IP should not be null.\n");
        return -1;
    }
    if (strlen(ip) > 18)
        return -1;
    snprintf(job->ip, sizeof job->ip, "%s", ip);
    job->port = port;
    return 0;
}

void scan_priv_unbind_ip_and_port(scan_priv *job)
{
    job->ip[0] = 0;
    job->port = 0;
}

// Only one work can be registered until it is unregistered. addi_arg is not set here, so the work
// receives whatever that field holds.
int scan_priv_register_addi_work(scan_priv *job, scan_addi_work work)
{
    if (job->scan_pri_addi_work) {
        fprintf_flush(stdout, "Error ,scan_pri_addi_work has been registered.\n");
        return -1;
    }
    job->scan_pri_addi_work = work;
    return 0;
}

void scan_priv_unregister_addi_work(scan_priv *job)
{
    job->scan_pri_addi_work = nullptr;
    job->addi_arg = nullptr;
}

// Opens the -n file for writing, truncating it, and loads the scramble config if one is bound. It
// then registers this file's callbacks with job as user data, runs the scan, and runs the
// registered work whatever the scan returned. A file that cannot be opened is reported, and the
// scan goes on without it. The file and config are released before returning, so each run starts
// afresh.
int scan_priv_run(int input, int sdt_timeout_ms, scan_priv *job)
{
    if (job->output_ts_file[0]) {
        job->output_ts = fopen(job->output_ts_file, "w");
        if (!job->output_ts)
            fprintf_flush(stdout, "--scan:Error,cann't create %s\n", job->output_ts_file);
    }
    if (job->scr_conf_file[0])
        job->scr_conf = analyze_scramble_config(job->scr_conf_file);
    job->input = input;
    scan_ctx *ctx = job->ctx;
    scan_ctx_register_pat_cb(ctx, scan_priv_pat_done, job);
    scan_ctx_register_cat_cb(ctx, scan_priv_cat_done, job);
    scan_ctx_register_pmt_cb(ctx, scan_priv_pmt_done, job);
    scan_ctx_register_sdt_cb(ctx, scan_priv_sdt_done, job);
    scan_ctx_register_eit_cb(ctx, scan_priv_eit_done, job);
    scan_ctx_register_eit_check_cb(ctx, scan_priv_eit_check, job);
    int result = scan_psi_si(input, sdt_timeout_ms, ctx);
    if (job->scan_pri_addi_work)
        job->scan_pri_addi_work(job, job->addi_arg);
    if (job->output_ts) {
        fclose(job->output_ts);
        job->output_ts = nullptr;
    }
    free_scramble_config(job->scr_conf);
    job->scr_conf = nullptr;
    return result;
}

// The value from get_and_clear_crc_error_chk becomes crc_check_off, so a non-zero result turns
// reporting off from then on. Otherwise crc_reported is cleared, and the next bad section is
// reported again.
void reset_crc_alarm()
{
    if (crc_check_off)
        return;
    crc_check_off = get_and_clear_crc_error_chk();
    crc_reported = 0;
}

// Installed by pelvo_main as the bad-CRC hook. Returns 1 while checking is off and 0 otherwise.
// The first bad section after a reset marks the error and posts one message with its table_id; a
// null section reports table_id 0.
int scan_crc_error_hook(psi_section *section)
{
    if (crc_check_off)
        return 1;
    if (crc_reported)
        return 0;
    set_crc_error_found();
    int tid = section ? section->table_id : 0;
    put_CRC_msg("CRC_ERROR_CHK error table_id:0x%x(%d)", tid, tid);
    crc_reported = 1;
    return 0;
}

void print_pelvo_usage()
{
    fputs("Fromat:\n", stdout);
    fputs("\t 1. pelvo [-p psi_file] [-i input_ts] [-o output_ts] [-n new_ts] [-s scr_conf] [-v ]-t timeout -c "
          "channel\n",
          stdout);
    fputs("\t 2. pelvo [-N]\n", stdout);
    fputs("\t   format1:scan from input file or hardware,parameter come from command line.\n", stdout);
    fputs("\t   format2:scan from input file or hardware,parameter come from share memory.\n", stdout);
    fflush(stdout);
}

// Parses the options, then either hands over to the daemon loop (-N) or runs one scan of the -c
// channel with the -t time-out.
int pelvo_main(int argc, char *argv[])
{
    // Console print through out() stays on for the whole run.
    verbose_flag = 1;
    scan_priv *job = new_scan_priv();
    int channel = -1, timeout = -1;
    bool have_channel = false, have_timeout = false;
    bool shm_mode = false;
    bool refused = false;
    // With opterr at 0, getopt prints nothing itself. Unknown options and missing arguments come
    // back as '?' with the letter in optopt, which the default case reports.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "p:i:o:n:t:c:s:Nv")) != -1) {
        switch (c) {
        case 'N':
            if (!shm_is_attached())
                attach_shm();
            open_default_fpga_dev();
            shm_mode = true;
            break;
        case 'c':
            channel = atoi(optarg);
            have_channel = true;
            break;
        case 't':
            timeout = atoi(optarg);
            have_timeout = true;
            break;
        case 'i':
            if (scan_ctx_bind_input_ts(job->ctx, optarg) != 0) {
                fprintf_flush(stdout, "Error,input_ts %s is too long.\n", optarg);
                refused = true;
            }
            // -i turns on every switch from SCAN_SW_PAT to SCAN_SW_BAT but leaves SCAN_SW_EIT_XML
            // off. It does so even when the path was refused.
            for (int sw = SCAN_SW_PAT; sw <= SCAN_SW_BAT; ++sw)
                job->ctx->switches[sw] = 1;
            break;
        case 'p':
            if (scan_ctx_bind_psi_file(job->ctx, optarg) != 0) {
                fprintf_flush(stdout, "Error,psi_file %s is too long.\n", optarg);
                refused = true;
            }
            break;
        case 'o':
            if (scan_ctx_bind_output_ts(job->ctx, optarg) != 0) {
                fprintf_flush(stdout, "Error,output_ts %s is too long.\n", optarg);
                refused = true;
            }
            break;
        case 'n':
            if (scan_priv_bind_output_ts_file(job, optarg) != 0)
                refused = true;
            break;
        case 's':
            if (scan_priv_bind_scr_conf_file(job, optarg) != 0)
                refused = true;
            break;
        case 'v':
            set_scan_print();
            break;
        default:
            fprintf_flush(stdout, "Unknown option %c \n", optopt);
            print_pelvo_usage();
            free_scan_priv(job);
            return -1;
        }
    }
    // Without -N, both -c and -t are required. If either is missing, the usage text prints and the
    // function returns 0, not -1.
    if (!shm_mode && (!have_channel || !have_timeout)) {
        print_pelvo_usage();
        free_scan_priv(job);
        return 0;
    }
    // This range matches the 0..16 inputs that the SDT callback accepts.
    if (!shm_mode && (channel < 0 || channel > 16)) {
        fprintf_flush(stdout, "Error,channel %d is outside 0..16.\n", channel);
        refused = true;
    }
    // Refused bindings stop only the command-line mode; -N mode ignores them.
    if (!shm_mode && refused) {
        free_scan_priv(job);
        return -1;
    }
    // The hook is installed before either mode starts, so bad CRCs are reported in both.
    psi_set_crc_error_hook(scan_crc_error_hook);
    if (shm_mode) {
        // The job is freed before the daemon loop starts.
        free_scan_priv(job);
        pelvo_daemon_loop();
        return 0;
    }
    int result = scan_priv_run(channel, timeout, job);
    free_scan_priv(job);
    close_fpga_dev();
    return result;
}
