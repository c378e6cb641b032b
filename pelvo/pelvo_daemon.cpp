// The scanner's daemon loop.
#include "pelvo/pelvo_daemon.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "common/common.h"
#include "common/confine_path.h"
#include "config/conf_read.h"
#include "config/parse_global_ctrl_config.h"
#include "config/parse_mux_config.h"
#include "config/parse_sub_addr_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "pelvo/scan_priv.h"
#include "pelvo/store_eit_ts.h"
#include "pelvo/tsio.h"

namespace {

constexpr int MAX_PORTS = SHM_PORTS;
constexpr const char *GLOBAL_CTRL = "/home/httpd/saved_conf/global_ctrl_config.xml";
constexpr const char *SUB_TEMP = "/home/httpd/temp_conf/in_sub_config.xml";
constexpr const char *SUB_SAVED = "/home/httpd/saved_conf/in_sub_config.xml";
constexpr const char *PF_BASE = "/home/httpd/run/eit_ts_present_outport";
constexpr const char *EIT_BASE = "/home/httpd/run/eit_ts_outport";

// The input that scan_abort_check polls next. When a request is found, it is left on that input,
// so serve_requests reads it as the port to serve.
int abort_poll_port = 0;
// Set to 1 by scan_abort_check when any input has a scan command. It stays set until
// serve_requests or clear_preempt_port_flag resets it. While set, it ends idle_wait and
// background_scans and, through preempted, a requested scan that is running.
int preempt_port_flag = 0;
// Bit i of entry j is set when output port j takes a program from input i (inputs 0 to 16).
// set_output_input_mask rebuilds it from the mux config.
uint32_t output_input_mask[MAX_PORTS];
int g_inputs = 1;   // inputs the request poll cycles over

// State kept across cycles: the global switches, the SUB source list, per-slot pending marks
// (outputs 0 to mux_ports-1, then index mux_ports for a SUB reload), the last lock state of each
// input, and the start times used for the 30 s and 200 s limits.
struct loop_state {
    int remux_EIT = 0, scanNIT = 0, scanCAT = 1;
    sub_src_list *subs = nullptr;
    bool pending[MAX_PORTS + 1] = {};
    int lock[SHM_INPUTS] = {};
    int64_t phase_start = 0, last_refresh = 0;
};
loop_state L;

// Monotonic milliseconds, so a change of the wall clock cannot stretch or cut the waits and phases
// timed with it.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The ASI and IP inputs together, clamped to the shared-memory input slots. The IP input is the
// one numbered right after the ASI inputs, at index get_asi_in_num().
int input_count() { return clamp(get_asi_in_num() + get_ip_in_num(), 0, SHM_INPUTS); }

// Host-order IPv4 of a dotted-quad text; false when it is none.
bool ipv4_host(const char *text, uint32_t *out)
{
    in_addr a;
    if (!is_dotted_quad(text) || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

// The interrupt check handed to a requested scan: it is nonzero once a new request has preempted
// that scan.
int preempted() { return preempt_port_flag; }

// Waits up to ms, ending early when a scan request arrives (the next cycle serves it).
void idle_wait(int ms)
{
    // Each round calls scan_abort_check once per input. Each call that finds nothing advances
    // abort_poll_port by one, so every input is polled about every 20 ms; 2000 ms gives about 100
    // rounds.
    int64_t end = now_ms() + ms;
    while (!preempt_port_flag && now_ms() < end) {
        for (int i = 0; i < g_inputs && !preempt_port_flag; ++i)
            scan_abort_check(nullptr, nullptr);
        if (!preempt_port_flag)
            sel_ms_sleep(20);
    }
}

// Scans PAT, PMT, CAT and SDT of input p into the document named for p. A refused path or a
// non-IPv4 address still reaches set_scan_result as a failure, because result stays -1. The IP
// input's address and port are fetched and cleared either way.
void requested_scan(int p, int request)
{
    int asi_in = get_asi_in_num();
    fprintf_flush(stdout, "_____current port:%d halyx2scan_cmd:%d lock_state:%d\n", p, request, L.lock[p]);
    scan_priv *job = new_scan_priv();
    scan_ctx *ctx = job->ctx;
    scan_ctx_unbind_input_ts(ctx);
    scan_ctx_set_interrupt_check(ctx, preempted);
    bool ok = true;
    const char *doc = get_scan_xml_path(p);
    if (!scan_doc_path_allowed(doc) || scan_ctx_bind_psi_file(ctx, doc) != 0) {
        fprintf_flush(stdout, "--Scan Error,document path '%s' is refused.\n", doc);
        ok = false;
    }
    if (p == asi_in) {
        std::string ip = get_and_clear_scan_ip_addr();
        int port = get_and_clear_scan_net_port();
        uint32_t addr = 0;
        if (!ipv4_host(ip.c_str(), &addr)) {
            fprintf_flush(stdout, "--Scan Error,source address '%s' is not an IPv4 address.\n", ip.c_str());
            ok = false;
        } else {
            scan_priv_bind_ip_and_port(job, ip.c_str(), port);
            fpga_set_scan_source(0, addr, port);
            fprintf_flush(stdout, "--Scanning PAT,PMT,CAT,SDT from input port:%d ,IP:%s,net_port:%d\n", p + 1,
                          ip.c_str(), port);
        }
    } else {
        fprintf_flush(stdout, "--Scanning PAT,PMT,CAT,SDT from input port:%d\n", p + 1);
        scan_priv_unbind_ip_and_port(job);
    }
    scan_priv_unbind_output_ts_file(job);
    scan_priv_unbind_scr_conf_file(job);
    // CAT and NIT actual follow the global config; NIT other is never scanned here.
    scan_ctx_set_cat(ctx, L.scanCAT ? 1 : 0);
    scan_ctx_set_nit_actual(ctx, L.scanNIT ? 1 : 0);
    scan_ctx_set_nit_other(ctx, 0);
    int result = -1;
    if (ok) {
        reset_crc_alarm();
        result = scan_priv_run(p, 30000, job);
    }
    // Only -1 counts as a failure; any other return reports OK.
    set_scan_result(p, result == -1 ? SCAN_RESULT_FAIL : SCAN_RESULT_OK);
    free_scan_priv(job);
}

// Walks inputs 0 to inputs-1, reading each one's command. While a preemption is pending, p is not
// advanced, and the next pass serves abort_poll_port with request 1, because scan_abort_check has
// already cleared that command. Example: with 4 inputs, a request on input 3 arriving during input
// 1's scan is served next, then p becomes 4 and the walk ends.
void serve_requests(int inputs)
{
    int p = 0;
    while (p < inputs) {
        int cur = p, request;
        if (preempt_port_flag) {
            cur = clamp(abort_poll_port, 0, inputs - 1);
            request = 1;
            preempt_port_flag = 0;
        } else {
            request = get_and_clear_halyx2scan_cmd(p);
        }
        int lock = 0;
        // A failed read keeps the input's previous lock state.
        if (fpga_get_lock_state(cur, &lock) == 0)
            L.lock[cur] = lock;
        if (request & HALYX2SCAN_CMD_SCAN)
            requested_scan(cur, request);
        if (!preempt_port_flag)
            p = cur + 1;
    }
}

void reload_sub_sources(int mux_ports)
{
    // The temp SUB config is preferred over the saved one. With neither, or one that fails to
    // parse, the current list stays.
    const char *path = file_exist(SUB_TEMP) ? SUB_TEMP : file_exist(SUB_SAVED) ? SUB_SAVED : nullptr;
    sub_addr_conf_t *conf = path ? analyze_sub_addr_conf(path) : nullptr;
    if (!conf)
        return;
    free_sub_src_list(L.subs);
    L.subs = new_sub_src_list(conf);
    sub_src_list_mark_all(L.subs);
    prune_ip_port_tbs(conf);
    int asi_in = get_asi_in_num();
    // The asi_in < 32 test keeps the shift inside the 32-bit mask. The marked outputs make the
    // next cycle's refresh_output rebuild their source masks.
    for (int j = 0; j < mux_ports; ++j)
        if (asi_in >= 0 && asi_in < 32 && (output_input_mask[j] >> asi_in & 1))
            L.pending[j] = true;
    free_sub_addr_conf(conf);
}

// Rebuilds output j from its mux config: its input mask, bit j of each SUB source's output_mask,
// then its EIT files. A missing or unparsable config leaves everything as it was.
void refresh_output(int j)
{
    const char *path = get_mux_conf_path(j);
    if (!path || !*path || !file_exist(path))
        return;
    mux_conf_t *conf = analyze_mux_config(path);
    if (!conf)
        return;
    set_output_input_mask(conf, j);
    if (L.subs) {
        // Example: j = 2 gives bit 4. The bit is cleared on every source and set again only for
        // sources the output still takes.
        uint64_t bit = uint64_t{1} << j;
        std::vector<uint64_t> before(L.subs->count);
        for (int s = 0; s < L.subs->count; ++s) {
            before[s] = L.subs->slots[s].output_mask;
            L.subs->slots[s].output_mask &= ~bit;
        }
        // With eit_pass set, no source keeps bit j.
        if (!conf->vekta_conf.eit_pass)
            for (int n = 0; n < conf->i_programs_out_num && conf->programs; ++n) {
                const mux_prog_info_t &g = conf->programs[n];
                // Only programs with sub_sfp take a SUB source, matched by sub_channel against the
                // source number.
                if (!g.sub_sfp)
                    continue;
                for (int s = 0; s < L.subs->count; ++s)
                    if (L.subs->slots[s].number == g.sub_channel)
                        L.subs->slots[s].output_mask |= bit;
            }
        // A source the output takes up now is scanned in turn at once; later
        // changes of its EIT wait for the refresh.
        for (int s = 0; s < L.subs->count; ++s)
            if ((L.subs->slots[s].output_mask & bit) && !(before[s] & bit))
                L.subs->slots[s].pending = 1;
    }
    // Present/following (0x4E-0x4F) is generated first. The output is flagged only when the
    // schedule (0x50-0x6F) generation returns 0 and its file is non-empty.
    gen_eit_output_ts(j, conf, 0x4E, 0x4F, PF_BASE, nullptr);
    if (gen_eit_output_ts(j, conf, 0x50, 0x6F, EIT_BASE, PF_BASE) == 0) {
        char out[100];
        snprintf(out, sizeof out, "%s_%d.ts", EIT_BASE, j);
        if (get_file_size(out) > 0) {
            set_eit_ts_path(j, out);
            set_eit_ts_flag(j, 1);
        }
    }
    free_mux_config(conf);
}

// Runs the SDT/EIT scan of each input whose flag is 1. It stops after a scan once 30 s have passed
// since the phase began, or as soon as a request preempts. Inputs not reached keep their flag for
// a later cycle.
void background_scans(int inputs, int mux_ports)
{
    int asi_in = get_asi_in_num();
    L.phase_start = now_ms();
    for (int p = 0; p < inputs; ++p) {
        if (get_and_clear_sdt_eit_scan_flag(p) == 1) {
            // No document: what an interrupted scan stored is whole sub-tables and stays.
            scan_priv *job = new_scan_priv();
            scan_ctx *ctx = job->ctx;
            bool ok = true;
            // The IP input scans the source at the list cursor. busy is cleared even when the
            // address is refused, so sub_src_list_next can move on.
            if (p == asi_in) {
                const char *ip = sub_src_list_get_ip(L.subs);
                int number = sub_src_list_get_port(L.subs);
                uint32_t addr = 0;
                ok = ipv4_host(ip, &addr);
                if (ok) {
                    fpga_set_scan_source(0, addr, number);
                    scan_priv_bind_ip_and_port(job, ip, number);
                }
                fprintf_flush(stdout, "--Scanning SDT and EIT from input port:%d ,IP:%s,net_port:%d\n", p + 1, ip,
                              number);
                sub_src_list_clear_busy(L.subs);
            } else {
                fprintf_flush(stdout, "--Scanning SDT and EIT from input port:%d\n", p + 1);
            }
            scan_ctx_unbind_input_ts(ctx);
            scan_priv_unbind_output_ts_file(job);
            scan_priv_unbind_scr_conf_file(job);
            // All table switches are turned off first, so only SDT actual and, with remux_EIT, EIT
            // p/f and schedule are scanned.
            for (int &sw : ctx->switches)
                sw = 0;
            scan_ctx_set_sdt_actual(ctx, 1);
            scan_ctx_set_eit_pf_actual(ctx, L.remux_EIT ? 1 : 0);
            scan_ctx_set_eit_sch_actual(ctx, L.remux_EIT ? 1 : 0);
            // With ok false, no scan runs and no result is written.
            if (ok) {
                reset_crc_alarm();
                int r = scan_priv_run(p, 3000, job);
                if (r == -1) {
                    set_sdt_eit_scan_result(p, SCAN_RESULT_FAIL);
                } else if (job->eit_stored) {
                    set_sdt_eit_scan_result(p, SCAN_RESULT_OK);
                    // Outputs are flagged only when EIT was stored, and only from the cursor
                    // source's output_mask, so a scan of an ASI input flags none.
                    uint64_t mask = 0;
                    if (p == asi_in && L.subs && L.subs->count > 0)
                        mask = L.subs->slots[L.subs->cursor].output_mask;
                    for (int j = 0; j < mux_ports; ++j)
                        if (mask >> j & 1) {
                            set_mux_changed_flag(j, 1);
                            set_eit_ts_flag(j, 1);
                        }
                }
            }
            free_scan_priv(job);
            if (now_ms() - L.phase_start > 29999)
                break;
        }
        if (preempt_port_flag)
            break;
    }
}

}  // namespace

int scan_doc_path_allowed(const char *path)
{
    return confine_path(path, SCAN_DOC_DIR, CONFINE_WRITE, SCAN_DOC_PATH_MAX) == 0;
}

// Repeated codes are dropped, keeping the first, so count can be below sub_num. Example: codes 5,
// 7, 5 give two slots, 5 and 7. At least one slot is allocated even when there are no codes.
sub_src_list *new_sub_src_list(const sub_addr_conf_t *conf)
{
    if (!conf)
        return nullptr;
    int n = clamp(conf->sub_num, 0, SUB_MAX_CODES);
    sub_src_list *list = checking_new<sub_src_list>();
    list->slots = static_cast<sub_src *>(checking_malloc0((n > 0 ? n : 1) * static_cast<int>(sizeof(sub_src))));
    for (int i = 0; i < n; ++i) {
        bool seen = false;
        for (int k = 0; k < list->count && !seen; ++k)
            seen = list->slots[k].number == conf->code[i];
        if (seen)
            continue;
        sub_src &s = list->slots[list->count++];
        snprintf(s.ip, sizeof s.ip, "255.255.255.255");
        s.number = conf->code[i];
    }
    return list;
}

void free_sub_src_list(sub_src_list *list)
{
    if (!list)
        return;
    checking_free(list->slots);
    checking_free(list);
}

const char *sub_src_list_get_ip(const sub_src_list *list)
{
    return list && list->count > 0 ? list->slots[list->cursor].ip : "255.255.255.255";
}

int sub_src_list_get_port(const sub_src_list *list)
{
    return list && list->count > 0 ? list->slots[list->cursor].number : 0;
}

// Takes one round-robin step per call and does nothing while a source's scan is awaited (busy).
// Landing on a pending source raises the IP input's SDT/EIT scan flag and holds the cursor there
// until background_scans clears busy, so that scan and its output_mask use this source. Example:
// with count 3, cursor 2 goes to 0.
void sub_src_list_next(sub_src_list *list)
{
    if (!list || list->count == 0 || list->busy)
        return;
    list->cursor = (list->cursor + 1) % list->count;
    sub_src &s = list->slots[list->cursor];
    if (s.pending) {
        list->busy = 1;
        set_sdt_eit_scan_flag(get_asi_in_num(), 1);
        s.pending = 0;
    }
}

void sub_src_list_clear_busy(sub_src_list *list)
{
    if (list)
        list->busy = 0;
}

// pending becomes 1 for sources some output takes and 0 for the rest.
void sub_src_list_mark_all(sub_src_list *list)
{
    if (!list)
        return;
    for (int i = 0; i < list->count; ++i)
        list->slots[i].pending = list->slots[i].output_mask != 0;
}

// Registered as the tsio loop callback and called from idle_wait; each call polls one input. A
// command found is cleared by the read and recorded only as preempt_port_flag, with
// abort_poll_port left on that input.
int scan_abort_check(tsio_handle *, void *)
{
    if (preempt_port_flag)
        return 1;
    // Zero inputs count as one, so the modulo below never divides by zero.
    int inputs = g_inputs > 0 ? g_inputs : 1;
    if (abort_poll_port >= inputs)
        abort_poll_port = 0;
    if (get_and_clear_halyx2scan_cmd(abort_poll_port) != 0) {
        preempt_port_flag = 1;
        return 1;
    }
    abort_poll_port = (abort_poll_port + 1) % inputs;
    return 0;
}

int get_preempt_port_flag() { return preempt_port_flag; }
void clear_preempt_port_flag() { preempt_port_flag = 0; }

// Without a readable config, the defaults are remux_EIT 0, scanNIT 0 and scanCAT 1. The return is
// 0 in both cases.
int read_global_ctrl_for_scan(int *scanCAT, int *remux_EIT, int *scanNIT)
{
    global_ctrl_conf_t *conf = file_exist(GLOBAL_CTRL) ? analyze_global_ctrl_conf(GLOBAL_CTRL) : nullptr;
    if (!conf) {
        *remux_EIT = 0;
        *scanNIT = 0;
        *scanCAT = 1;
        return 0;
    }
    *remux_EIT = conf->remux_EIT;
    *scanNIT = conf->scanNIT;
    *scanCAT = conf->scanCAT;
    free_global_ctrl_conf(conf);
    // With remux_EIT off the daemon owns the ports' EIT files: they are left to it.
    return 0;
}

// Inputs outside 0 to 16 are skipped. Example: programs from inputs 0 and 2 give mask 5. A
// bypass_all config, or none, leaves the mask at 0.
void set_output_input_mask(const mux_conf_t *conf, int port)
{
    if (port < 0 || port >= MAX_PORTS)
        return;
    output_input_mask[port] = 0;
    if (!conf || conf->bypass_all_enable)
        return;
    for (int n = 0; n < conf->i_programs_out_num && conf->programs; ++n) {
        int input = conf_index(conf->programs[n].i_in_port);
        if (input >= 0 && input <= 16)
            output_input_mask[port] |= 1u << input;
    }
}

// Returns 0 for any index out of range.
int output_uses_input(int input, int port)
{
    if (port < 0 || port >= MAX_PORTS || input < 0 || input > 16)
        return 0;
    return output_input_mask[port] >> input & 1;
}

void pelvo_daemon_init()
{
    // The global config is read first because remux_EIT decides whether outputs are rebuilt below.
    // store_eit_recover runs before refresh_output, so the files are written from the recovered
    // EIT.
    read_global_ctrl_for_scan(&L.scanCAT, &L.remux_EIT, &L.scanNIT);
    for (bool &b : L.pending)
        b = false;
    for (int &l : L.lock)
        l = 0;
    L.phase_start = L.last_refresh = now_ms();
    tsio_register_loop_callback(scan_abort_check, nullptr);
    if (!check_fpga_dev_open())
        fprintf_flush(stdout, "--Scan Alarm,fpga device isn't initialized..\n");
    // A scanner restarted by the daemon finds the words that announced the source list
    // and the outputs taken already: it takes both up as they are, the sources first so
    // that every output gets its sources. The EIT stored before is taken up too, so
    // each output's file is written again as it is on air.
    store_eit_recover();
    int mux_ports = clamp(get_mux_port_num(), 0, MAX_PORTS);
    if (mux_ports > 0 && L.remux_EIT) {
        reload_sub_sources(mux_ports);
        for (int j = 0; j < mux_ports; ++j)
            refresh_output(j);
    }
}

// Requests are served before any background work. Without outputs, or with EIT remux off, only the
// wait follows.
void pelvo_daemon_cycle()
{
    if (get_and_clear_global_ctrl_flag() == 1)
        read_global_ctrl_for_scan(&L.scanCAT, &L.remux_EIT, &L.scanNIT);
    int mux_ports = clamp(get_mux_port_num(), 0, MAX_PORTS);
    int inputs = input_count();
    g_inputs = inputs > 0 ? inputs : 1;

    serve_requests(inputs);

    if (mux_ports == 0 || !L.remux_EIT) {
        idle_wait(2000);
        return;
    }

    // Slots are the outputs, then index mux_ports for a SUB reload; higher slots only have their
    // flags cleared. Example: 4 outputs and 1 IP input give slots 0 to 4, with slot 4 reloading
    // the SUB list.
    int slots = clamp(mux_ports + get_ip_in_num(), 0, MAX_PORTS + 1);
    for (int j = 0; j < slots; ++j) {
        bool changed = get_and_clear_mux_changed_flag(j) == 1;
        if (changed || L.pending[j]) {
            if (j == mux_ports)
                reload_sub_sources(mux_ports);
            else if (j < mux_ports)
                refresh_output(j);
        }
        L.pending[j] = false;
    }
    // Marks set by a SUB reload for outputs are served in the next cycle.
    background_scans(inputs, mux_ports);

    // Once phase starts are more than 200 s apart, all sources an output takes are marked again,
    // so each is rescanned in turn.
    if (L.phase_start - L.last_refresh > 200000) {
        if (L.remux_EIT)
            sub_src_list_mark_all(L.subs);
        L.last_refresh = L.phase_start;
    }
    if (L.remux_EIT)
        sub_src_list_next(L.subs);
    // After a preemption the wait is skipped, so the next cycle serves the request at once.
    if (!preempt_port_flag)
        idle_wait(2000);
}

void pelvo_daemon_loop()
{
    pelvo_daemon_init();
    for (;;)
        pelvo_daemon_cycle();
}
