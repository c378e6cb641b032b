// The scan context and the scan sequence: which tables are collected, in which order and
// with which time-outs, and what is written for each: the PSI/SI XML document (replaced
// atomically at the end of a scan that wrote it whole), the TS file of regenerated
// sections and the job callbacks.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/common.h"
#include "device/fpga_dev.h"
#include "pelvo/dump_section.h"
#include "pelvo/psi_names.h"
#include "pelvo/scan_psi.h"
#include "psigen/section_packer.h"

// Runs one PSI/SI scan over a bound TS file or the default FPGA device and records what it
// collects. scan_psi_si calls the tsio handlers in a fixed order: PAT and its PMTs, CAT, SDT
// actual, BAT, SDT other, NIT, then EIT present/following and schedule. Each handler reports back
// through a *_complete function, which writes the table to the XML document and the output TS,
// calls its callback, and then frees or keeps the table. Before each handler call, scan_psi_si
// sets the current PID or table_id in the scan_ctx, because that is how the complete functions
// learn what they received.
int scan_print_flag = 0;

namespace {

int bind_path(char *dst, size_t room, const char *path)
{
    // Copies path into dst only when it is non-null and its length is below room - 1. Otherwise
    // dst keeps its old contents and -1 is returned, so a failed bind leaves the previous binding
    // in force.
    if (!path || strlen(path) >= room - 1)
        return -1;
    snprintf(dst, room, "%s", path);
    return 0;
}

void msg(const char *text) { fprintf_flush(stdout, "%s", text); }

#define SCAN_MSG "MESSAGE_LINE:SCAN_PSI_SI:INFO:"

// The directory part of a path, "." when it has none.
std::string dir_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    // Examples: "a/b/c.xml" gives "a/b"; "/c.xml" gives "/", so the root does not become an empty
    // string; "c.xml" gives ".".
    return !slash ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

// The document goes to a hidden temporary file beside its path (".NAME.XXXXXX"); it
// replaces the path only when every write, the sync and the close succeeded, and the
// directory is synced behind the rename.
FILE *open_document(scan_ctx *ctx)
{
    const char *slash = strrchr(ctx->xml_path, '/');
    int dir_len = slash ? static_cast<int>(slash - ctx->xml_path + 1) : 0;
    // For xml_path "out/psi.xml", dir_len is 4 and the template becomes "out/.psi.xml.XXXXXX".
    // Keeping the temporary in the same directory lets the final rename replace the document in
    // one step.
    snprintf(ctx->xml_tmp, sizeof ctx->xml_tmp, "%.*s.%s.XXXXXX", dir_len, ctx->xml_path, ctx->xml_path + dir_len);
    int fd = mkstemp(ctx->xml_tmp);
    if (fd < 0) {
        fprintf_flush(stdout, "--scan:Error,cann't open %s: %s\n", ctx->xml_path, strerror(errno));
        // Clearing xml_tmp means finish_document never sees a stale temporary name.
        ctx->xml_tmp[0] = 0;
        return nullptr;
    }
    // mkstemp creates the file with mode 0600; widening it to 0644 gives the renamed document the
    // usual read permissions.
    fchmod(fd, 0644);
    FILE *f = fdopen(fd, "w+");
    if (!f) {
        close(fd);
        unlink(ctx->xml_tmp);
        // When fdopen fails, the descriptor is closed and the empty temporary is removed. The
        // caller then gets nullptr, just as for a mkstemp failure.
        ctx->xml_tmp[0] = 0;
    }
    return f;
}

int finish_document(scan_ctx *ctx, bool keep)
{
    FILE *f = ctx->xml;
    // ctx->xml is detached first, so the complete handlers, which check it, cannot write to the
    // stream once it is closed.
    ctx->xml = nullptr;
    // With keep false, the closing element is skipped and the temporary is discarded. The stream
    // is still flushed and closed so the descriptor is released.
    bool ok = keep;
    if (ok && psi_xml_end(f) != 0)
        ok = false;
    // fflush pushes the stdio buffer to the descriptor before fsync. ferror catches any earlier
    // write that failed, so a partly written document never replaces the old one.
    if (fflush(f) != 0 || ferror(f))
        ok = false;
    if (ok && fsync(fileno(f)) != 0)
        ok = false;
    if (fclose(f) != 0)
        ok = false;
    // The rename comes only after the data is synced, so the path holds either the old document or
    // the complete new one.
    if (ok && rename(ctx->xml_tmp, ctx->xml_path) != 0)
        ok = false;
    // A failed directory sync is only reported and leaves the result at 0, because the rename has
    // already taken effect.
    if (ok && sync_dir(dir_of(ctx->xml_path).c_str()) != 0)
        fprintf_flush(stdout, "--scan:Error,cann't sync the directory of %s\n", ctx->xml_path);
    // Every failed step ends here: the temporary is removed, and the error is printed only when
    // the document was meant to be kept.
    if (!ok) {
        unlink(ctx->xml_tmp);
        if (keep)
            fprintf_flush(stdout, "--scan:Error,cann't write %s\n", ctx->xml_path);
    }
    ctx->xml_tmp[0] = 0;
    return ok ? 0 : -1;
}

// An empty input_file means no file, so the handlers get nullptr, matching the device that
// scan_psi_si opens in that case.
const char *file_of(const scan_ctx *ctx) { return ctx->input_file[0] ? ctx->input_file : nullptr; }

void write_ts(scan_ctx *ctx, int pid, psi_section *sections, bool nit = false)
{
    // Without an output TS the sections are dropped. The nit flag selects write_nit_sections_ts
    // instead of write_sections_ts.
    if (!ctx->out_ts)
        return;
    if (nit)
        write_nit_sections_ts(pid, sections, ctx->out_ts);
    else
        write_sections_ts(pid, sections, ctx->out_ts);
}

}  // namespace

scan_ctx *new_scan_ctx()
{
    scan_ctx *ctx = checking_new<scan_ctx>();
    // Only PAT, CAT, PMT and SDT actual are switched on here; every other switch keeps the value
    // checking_new gives it.
    ctx->switches[SCAN_SW_PAT] = 1;
    ctx->switches[SCAN_SW_CAT] = 1;
    ctx->switches[SCAN_SW_PMT] = 1;
    ctx->switches[SCAN_SW_SDT_ACTUAL] = 1;
    return ctx;
}

void free_scan_ctx(scan_ctx *ctx)
{
    if (!ctx)
        return;
    // Releases a PAT still held by the context before freeing the context itself.
    if (ctx->kept_pat) {
        pat_empty(ctx->kept_pat);
        checking_free(ctx->kept_pat);
    }
    checking_free(ctx);
}

int scan_ctx_bind_input_ts(scan_ctx *ctx, const char *path) { return bind_path(ctx->input_file, SCAN_FILE_LEN, path); }
int scan_ctx_bind_psi_file(scan_ctx *ctx, const char *path)
{
    return bind_path(ctx->xml_path, SCAN_XML_PATH_LEN, path);
}
int scan_ctx_bind_output_ts(scan_ctx *ctx, const char *path) { return bind_path(ctx->output_ts, SCAN_FILE_LEN, path); }
void scan_ctx_unbind_input_ts(scan_ctx *ctx) { ctx->input_file[0] = 0; }
void scan_ctx_unbind_psi_file(scan_ctx *ctx) { ctx->xml_path[0] = 0; }
void scan_ctx_unbind_output_ts(scan_ctx *ctx) { ctx->output_ts[0] = 0; }
void scan_ctx_set_pre_hook(scan_ctx *ctx, scan_hook hook) { ctx->pre_hook = hook; }
void scan_ctx_clear_pre_hook(scan_ctx *ctx) { ctx->pre_hook = nullptr; }
void scan_ctx_set_post_hook(scan_ctx *ctx, scan_hook hook) { ctx->post_hook = hook; }
void scan_ctx_clear_post_hook(scan_ctx *ctx) { ctx->post_hook = nullptr; }
void scan_ctx_set_interrupt_check(scan_ctx *ctx, scan_interrupt_fn fn) { ctx->interrupted = fn; }

// Each registration replaces the previous callback and user pointer of its kind and always returns
// 0; unregistering clears both.
#define REGISTER(kind, type)                                                                                           \
    int scan_ctx_register_##kind##_cb(scan_ctx *ctx, type cb, void *user)                                              \
    {                                                                                                                  \
        ctx->kind##_cb = cb;                                                                                           \
        ctx->kind##_data = user;                                                                                       \
        return 0;                                                                                                      \
    }                                                                                                                  \
    void scan_ctx_unregister_##kind##_cb(scan_ctx *ctx)                                                                \
    {                                                                                                                  \
        ctx->kind##_cb = nullptr;                                                                                      \
        ctx->kind##_data = nullptr;                                                                                    \
    }
REGISTER(pat, scan_pat_cb)
REGISTER(cat, scan_cat_cb)
REGISTER(pmt, scan_pmt_cb)
REGISTER(sdt, scan_sdt_cb)
REGISTER(eit, scan_eit_cb)
REGISTER(eit_check, scan_eit_check_cb)
#undef REGISTER

#define SWITCH(name, index)                                                                                            \
    void scan_ctx_set_##name(scan_ctx *ctx, int on) { ctx->switches[index] = on; }
SWITCH(pat, SCAN_SW_PAT)
SWITCH(cat, SCAN_SW_CAT)
SWITCH(pmt, SCAN_SW_PMT)
SWITCH(sdt_actual, SCAN_SW_SDT_ACTUAL)
SWITCH(sdt_other, SCAN_SW_SDT_OTHER)
SWITCH(nit_actual, SCAN_SW_NIT_ACTUAL)
SWITCH(nit_other, SCAN_SW_NIT_OTHER)
SWITCH(eit_pf_actual, SCAN_SW_EIT_PF_ACTUAL)
SWITCH(eit_pf_other, SCAN_SW_EIT_PF_OTHER)
SWITCH(eit_sch_actual, SCAN_SW_EIT_SCH_ACTUAL)
SWITCH(eit_sch_other, SCAN_SW_EIT_SCH_OTHER)
SWITCH(bat, SCAN_SW_BAT)
SWITCH(eit_xml, SCAN_SW_EIT_XML)
#undef SWITCH

void set_scan_print() { scan_print_flag = 1; }
void clear_scan_print() { scan_print_flag = 0; }

// ---- Table-complete handlers -------------------------------------------------------

void pat_complete(scan_ctx *ctx, pat_table *t)
{
    // The PAT sections are regenerated from the parsed table and freed once they are written to
    // the document and the TS.
    psi_section *s = pat_sections_generate(t, 253);
    if (ctx->xml)
        psi_xml_table(ctx->xml, 0x00, s, 1);
    write_ts(ctx, 0, s);
    psi_sections_delete(s);
    // pat_cb sees the table but does not own it, because the context keeps it.
    if (ctx->pat_cb)
        ctx->pat_cb(ctx->pat_data, t);
    msg(SCAN_MSG "---------PAT OK---------\n");
    // A PAT from an earlier completion is freed and replaced. The kept PAT is the one the PMT loop
    // in scan_psi_si walks, and the scan frees it at its end.
    if (ctx->kept_pat) {
        pat_empty(ctx->kept_pat);
        checking_free(ctx->kept_pat);
    }
    ctx->kept_pat = t;
}

void cat_complete(scan_ctx *ctx, cat_table *t)
{
    psi_section *s = cat_sections_generate(t);
    if (ctx->xml)
        psi_xml_table(ctx->xml, 0x01, s, 1);
    write_ts(ctx, 1, s);
    psi_sections_delete(s);
    if (ctx->cat_cb)
        ctx->cat_cb(ctx->cat_data, t);
    msg(SCAN_MSG "---------CAT OK---------\n");
    // Unlike the PAT, the CAT is freed right after its callback, so cat_cb must not keep the
    // pointer.
    cat_empty(t);
    checking_free(t);
}

void pmt_complete(scan_ctx *ctx, pmt_table *t)
{
    psi_section *s = pmt_sections_generate(t);
    // current_pmt_pid is set by the PMT loop in scan_psi_si before each handler call.
    if (ctx->xml)
        psi_xml_program(ctx->xml, t->program_number, ctx->current_pmt_pid, s);
    write_ts(ctx, ctx->current_pmt_pid, s);
    psi_sections_delete(s);
    if (ctx->pmt_cb)
        ctx->pmt_cb(ctx->current_pmt_pid, ctx->pmt_data, t);
    fprintf_flush(stdout, SCAN_MSG "---------PMT PID:0x%x(%d) ser_id:0x%x(%d) OK------------\n", ctx->current_pmt_pid,
                  ctx->current_pmt_pid, t->program_number, t->program_number);
    pmt_empty(t);
    checking_free(t);
}

void sdt_complete(scan_ctx *ctx, sdt_table *t)
{
    // current_table_id is 0x42 or 0x46, as set before the SDT collection. The document records
    // 0x42 as it is and any other value as 0x46.
    uint8_t tid = static_cast<uint8_t>(ctx->current_table_id);
    psi_section *s = sdt_sections_generate(t, tid);
    if (ctx->xml)
        psi_xml_table(ctx->xml, tid == 0x42 ? 0x42 : 0x46, s, 1);
    // Both SDTs and the BAT go to PID 0x11 in the output TS.
    write_ts(ctx, 0x11, s);
    psi_sections_delete(s);
    if (ctx->sdt_cb)
        ctx->sdt_cb(ctx->sdt_data, t);
    fprintf_flush(stdout, SCAN_MSG "---------SDT table_id:0x%x(%d) OK---------\n", ctx->current_table_id,
                  ctx->current_table_id);
    sdt_empty(t);
    checking_free(t);
}

void bat_complete(scan_ctx *ctx, bat_table *t)
{
    psi_section *s = bat_sections_generate(t);
    if (ctx->xml)
        psi_xml_table(ctx->xml, 0x4A, s, 1);
    write_ts(ctx, 0x11, s);
    psi_sections_delete(s);
    fprintf_flush(stdout, SCAN_MSG "--BAT table_id:0x%x OK------\n", ctx->current_table_id);
    bat_empty(t);
    checking_free(t);
}

void nit_complete(scan_ctx *ctx, nit_table *t)
{
    uint8_t tid = static_cast<uint8_t>(ctx->current_table_id);
    psi_section *s = nit_sections_generate_by_index(t, tid, 0);
    if (ctx->xml)
        psi_xml_table(ctx->xml, tid, s, 1);
    // The NIT goes to PID 0x10 whatever PID it was collected on.
    write_ts(ctx, 0x10, s, true);
    psi_sections_delete(s);
    fprintf_flush(stdout, SCAN_MSG "---------NIT table_id:0x%x OK---------\n", ctx->current_table_id);
    nit_empty(t);
    checking_free(t);
}

// EIT sections are written as they were received.
void eit_complete(scan_ctx *ctx, eit_table *t, int index, const uint8_t *section, int size)
{
    // The last_table_id of the collected EIT feeds the schedule loops of scan_psi_si. Those loops
    // stop once both this value and the service records' last_table_id are below the next
    // table_id.
    ctx->top_schedule_table_id = t->last_table_id;
    bool to_xml = ctx->xml && ctx->switches[SCAN_SW_EIT_XML];
    // A section shorter than three bytes is written nowhere. The view built below points at the
    // received bytes rather than copying them.
    if (section && size >= 3 && (to_xml || ctx->out_ts)) {
        psi_section s{};
        s.data = const_cast<uint8_t *>(section);
        s.table_id = section[0];
        // section_length counts the bytes after the three-byte header, so a 100-byte section gives
        // 97.
        s.section_length = static_cast<uint16_t>(size - 3);
        s.capacity = size;
        s.payload_end = s.data + size;
        if (to_xml)
            psi_xml_table(ctx->xml, static_cast<uint8_t>(ctx->current_table_id), &s, index);
        if (ctx->out_ts) {
            uint8_t buf[TS_PACK_BUF_SIZE];
            // The continuity counter is static, so it carries on across calls and across scans. It
            // advances by the number of whole packets written; for example, 3 packets move it by
            // 3.
            static unsigned cc;
            int n = pack_section_to_ts(section, buf, size, sizeof buf, TS_PACKET_SIZE, 0x12, static_cast<int>(cc), 0);
            if (n > 0) {
                fwrite(buf, 1, static_cast<size_t>(n), ctx->out_ts);
                cc += static_cast<unsigned>(n / TS_PACKET_SIZE);
            }
        }
    }
    // With an EIT callback registered, the table is handed over and not freed here, so the
    // callback owns it.
    if (ctx->eit_cb) {
        ctx->eit_cb(ctx->eit_data, t, index, section, size);
    } else {
        eit_empty(t);
        checking_free(t);
    }
}

// ---- The scan ----------------------------------------------------------------------

int scan_psi_si(int input, int sdt_timeout_ms, scan_ctx *ctx)
{
    // verbose_flag is raised for every scan and not restored afterwards.
    verbose_flag = 1;
    ctx->input = input;
    // Without a bound input file, the default FPGA device is opened and the handlers get nullptr
    // as the file.
    if (!ctx->input_file[0])
        open_default_fpga_dev();
    const char *file = file_of(ctx);
    int result = 0;
    bool write_failed = false;
    ctx->xml = nullptr;
    if (ctx->xml_path[0]) {
        ctx->xml = open_document(ctx);
        // This return also skips both hooks, and the output TS has not been opened yet.
        if (!ctx->xml) {
            // A scan whose document cannot be written has failed.
            return -1;
        }
    }
    ctx->out_ts = nullptr;
    if (ctx->output_ts[0]) {
        ctx->out_ts = fopen(ctx->output_ts, "w+");
        // A failed open of the output TS is only reported; the scan goes on and write_ts does
        // nothing.
        if (!ctx->out_ts)
            fprintf_flush(stdout, "--scan:Error,cann't open %s\n", ctx->output_ts);
    }
    // The pre-hook runs after the files are open and before the document's opening element is
    // written.
    if (ctx->pre_hook)
        ctx->pre_hook();
    if (ctx->xml)
        psi_xml_begin(ctx->xml);

    int sdt_result = 0;
    // 0x10 is the NIT PID unless the PAT lists program_number 0, whose PID then replaces it.
    uint16_t nit_pid = 0x10;
    // Only the SDT other records are cleared here, so entries from an earlier scan do not reach
    // this scan's other EIT phases.
    scan_sdt_clear_other_services();
    const int *sw = ctx->switches;
    if (sw[SCAN_SW_PAT]) {
        msg(SCAN_MSG "--Ready to scan PAT...------\n");
        // A PAT failure sets result to -1. That skips the PMTs, CAT, SDTs, BAT and every EIT phase
        // and discards the document, but the NIT collections still run.
        if (tsio_pat_handler(input, 3000, pat_complete, ctx, file) != 0) {
            result = -1;
        } else if (sw[SCAN_SW_PMT]) {
            if (ctx->xml)
                psi_xml_pmts_begin(ctx->xml);
            // The loop walks the PAT kept by pat_complete and does nothing when none is kept.
            for (pat_program *p = ctx->kept_pat ? ctx->kept_pat->programs : nullptr; p; p = p->next) {
                ctx->current_pmt_pid = p->PID;
                // program_number 0 is the network entry: its PID becomes the NIT PID and no PMT is
                // read for it.
                if (p->program_number == 0) {
                    nit_pid = p->PID;
                    continue;
                }
                fprintf_flush(stdout, SCAN_MSG "--Ready to scan PMT PID:0x%x(%d) ser_id:0x%x(%d)...------\n", p->PID,
                              p->PID, p->program_number, p->program_number);
                // A PMT that fails is ignored, and each PMT gets 3000 ms.
                tsio_pmt_handler(input, p->PID, p->program_number, 3000, pmt_complete, ctx, file);
            }
            if (ctx->xml)
                psi_xml_pmts_end(ctx->xml);
        }
    }
    if (sw[SCAN_SW_CAT] && result != -1) {
        msg(SCAN_MSG "--Ready to scan CAT...------\n");
        // A CAT failure is passed to cat_cb as a null table, so the listener still hears back; it
        // does not fail the scan.
        if (tsio_cat_handler(input, 3000, cat_complete, ctx, file) == -1 && ctx->cat_cb)
            ctx->cat_cb(ctx->cat_data, nullptr);
    }
    if (sw[SCAN_SW_SDT_ACTUAL] && result != -1) {
        msg(SCAN_MSG "--Ready to scan SDT_ACTUAL...------\n");
        ctx->current_table_id = 0x42;
        // sdt_result is kept because the SDT actual result gates the EIT phases, while the SDT
        // other result is ignored.
        sdt_result = tsio_sdt_handler(input, 0x42, sdt_timeout_ms, sdt_complete, ctx, file);
    }
    if (sw[SCAN_SW_BAT] && result != -1) {
        msg(SCAN_MSG "--Ready to scan BAT...------\n");
        ctx->current_table_id = 0x4A;
        tsio_bat_handler(input, 0x4A, 3000, bat_complete, ctx, file);
    }
    if (sw[SCAN_SW_SDT_OTHER] && result != -1) {
        msg(SCAN_MSG "--Ready to scan SDT_OTHERS...------\n");
        ctx->current_table_id = 0x46;
        tsio_sdt_handler(input, 0x46, sdt_timeout_ms, sdt_complete, ctx, file);
    }
    if (sw[SCAN_SW_NIT_ACTUAL]) {
        msg(SCAN_MSG "--Ready to scan NIT_ACTUAL...------\n");
        ctx->current_table_id = 0x40;
        // Both NIT collections use the PID taken from the PAT, or 0x10, and get 10000 ms each.
        tsio_nit_handler(input, nit_pid, 0x40, 10000, nit_complete, ctx, file);
    }
    if (sw[SCAN_SW_NIT_OTHER]) {
        msg(SCAN_MSG "--Ready to scan NIT_OTHERS...------\n");
        ctx->current_table_id = 0x41;
        tsio_nit_handler(input, nit_pid, 0x41, 10000, nit_complete, ctx, file);
    }
    // The EIT phases need both the PAT and the SDT actual to have succeeded.
    if (result != -1 && sdt_result != -1) {
        // scan_sdt_no_pf_service checks the currently selected records: the SDT actual here, and
        // the SDT other after scan_sdt_use_other(1).
        if (!scan_sdt_no_pf_service() && sw[SCAN_SW_EIT_PF_ACTUAL]) {
            msg(SCAN_MSG "--Ready to scan EIT_ACTUAL_PRESENT...------\n");
            ctx->current_table_id = 0x4E;
            scan_sdt_reset_eit_done();
            tsio_eit_handler(input, 0x4E, 10000, eit_complete, ctx, file);
        }
        // EIT of other transport streams: the services of the SDT other.
        scan_sdt_use_other(1);
        if (!scan_sdt_no_pf_service() && sw[SCAN_SW_EIT_PF_OTHER]) {
            msg(SCAN_MSG "--Ready to scan EIT_OTHERS_PRESENT...------\n");
            ctx->current_table_id = 0x4F;
            scan_sdt_reset_eit_done();
            tsio_eit_handler(input, 0x4F, 10000, eit_complete, ctx, file);
        }
        // Switching back selects the actual records for the actual schedule; every scan_sdt call
        // in between reads and writes that table.
        scan_sdt_use_other(0);
        if (!scan_sdt_no_schedule_service() && sw[SCAN_SW_EIT_SCH_ACTUAL]) {
            scan_sdt_reset_schedule_mask();
            // Starting at 0x5F keeps the first check from stopping the loop before an EIT has set
            // the value.
            ctx->top_schedule_table_id = 0x5F;
            for (int i = 0x50; i <= 0x5F; ++i) {
                // The loop stops at the first table_id above both the latest EIT's last_table_id
                // and the highest one recorded for the services. For example, if both are 0x51,
                // tables 0x50 and 0x51 are read and 0x52 ends the loop. A failed collection also
                // ends it.
                if (ctx->top_schedule_table_id < i && scan_sdt_get_last_table_id() < i)
                    break;
                msg(SCAN_MSG "--Ready to scan EIT_ACTUAL_SCHEDUAL...------\n");
                scan_sdt_reset_eit_done();
                // Before each table the done counts are cleared and the expected count is
                // recomputed from the schedule masks, so completion is judged per table.
                recalculate_schedule_eit_table_num(i);
                ctx->current_table_id = static_cast<uint16_t>(i);
                if (tsio_eit_handler(input, static_cast<uint8_t>(i), 20000, eit_complete, ctx, file) != 0)
                    break;
            }
        }
        scan_sdt_use_other(1);
        if (sw[SCAN_SW_EIT_SCH_OTHER] && !scan_sdt_no_schedule_service()) {
            // 0x70 is above every table_id of this loop, so only the records' last_table_id can
            // stop it until an EIT sets the value.
            ctx->top_schedule_table_id = 0x70;
            scan_sdt_reset_schedule_mask();
            for (int i = 0x60; i <= 0x6F; ++i) {
                if (ctx->top_schedule_table_id < i && scan_sdt_get_last_table_id() < i)
                    break;
                msg(SCAN_MSG "--Ready to scan EIT_OTHERS_SCHEDUAL...------\n");
                scan_sdt_reset_eit_done();
                recalculate_schedule_eit_table_num(i);
                ctx->current_table_id = static_cast<uint16_t>(i);
                if (tsio_eit_handler(input, static_cast<uint8_t>(i), 10000, eit_complete, ctx, file) != 0)
                    break;
            }
        }
        // Leaving the actual records selected keeps later scan_sdt calls on the SDT actual table.
        scan_sdt_use_other(0);
    }
    // The PAT is freed here so the next scan starts without one.
    if (ctx->kept_pat) {
        pat_empty(ctx->kept_pat);
        checking_free(ctx->kept_pat);
        ctx->kept_pat = nullptr;
    }
    // A scan interrupted by a request has an incomplete document: it fails. A failed scan
    // (no PAT, or interrupted) keeps the old document and removes the temporary one.
    bool interrupted = ctx->interrupted && ctx->interrupted();
    if (interrupted) {
        msg(SCAN_MSG "---------Scan interrupted\n");
        result = -1;
    }
    // The document is kept only when result is not -1. A failure to finish it makes the return
    // value -1 without changing result.
    if (ctx->xml && finish_document(ctx, result != -1) != 0)
        write_failed = true;
    if (ctx->out_ts) {
        if (fclose(ctx->out_ts) != 0)
            write_failed = true;
        ctx->out_ts = nullptr;
    }
    // The post-hook runs after both files are closed, on success and failure alike.
    if (ctx->post_hook)
        ctx->post_hook();
    // Returns 0 on success, and -1 for a PAT failure, an interrupt, or any failed write of the
    // document or the output TS.
    return write_failed ? -1 : result;
}
