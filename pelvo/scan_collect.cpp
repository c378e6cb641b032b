// Table collectors: one transport-stream reader with the table's decoder behind it,
// until the table is complete, the read is aborted or the time-out passes.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "pelvo/scan_psi.h"
#include "pelvo/tsio.h"

namespace {

// Shared state of one collection: the reader reaches it through its user data, and the decoders
// reach it through their callback pointer; the table callbacks set done, and the packet callbacks
// read done to end the read.
struct collector {
    void *handler;
    scan_ctx *ctx;
    // Set to 1 after a table, or after the last section of an EIT sub-table, has been handed to
    // the handler; the EIT packet callback sets it back to 0 while the whole table is still
    // incomplete.
    int done;
    int table_id;              // expected table_id (SDT, BAT, NIT, EIT)
    uint16_t program_number;   // PMT
    // EIT: the sections as received, by service_id << 8 | section_number, until delivered.
    std::unordered_map<uint32_t, std::vector<uint8_t>> raw;
    // Original gather function of the most recently attached EIT sub-decoder; scan_eit_capture
    // forwards every section to this one value after copying it.
    psi_subdecoder_gather_callback eit_gather;
};

// Continuity counters of the re-stamped collections (the reader passes only the wanted
// sections, so the counters that the packets carry have gaps).
uint16_t g_sdt_cc, g_bat_cc, g_nit_cc, g_eit_cc;

// The 13-bit PID is the low 5 bits of byte 1 followed by byte 2, so the payload_unit_start bit is
// masked off; bytes 0x40 0x11 give 0x0011.
int packet_pid(const uint8_t *p) { return (p[1] & 0x1F) << 8 | p[2]; }

// Writes the counter's low nibble into the continuity_counter field and keeps the high nibble
// (scrambling and adaptation control); counters 15, 16, 17 give 0xF, 0x0, 0x1, so consecutive
// pushed packets always look continuous.
void restamp(uint8_t *p, uint16_t *cc)
{
    p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (*cc & 0x0F));
    ++*cc;
}

// Packet callbacks: push the packets of the reader's PID; 2 once the table is complete.
int push_plain(tsio_handle *h, void *data)
{
    // Packets of other PIDs are ignored and do not end the read.
    uint8_t *p = tsio_packet(h);
    if (packet_pid(p) != h->pid)
        return 0;
    psi_push_packet(static_cast<psi_decoder *>(data), p);
    // The table callback runs inside psi_push_packet, so the packet that completes the table is
    // also the one that returns 2.
    return static_cast<collector *>(h->user_data)->done ? 2 : 0;
}

// The counter is chosen at compile time, so each of SDT, BAT and NIT has its own sequence that
// continues from one collection to the next.
template <uint16_t *CC>
int push_restamped(tsio_handle *h, void *data)
{
    uint8_t *p = tsio_packet(h);
    if (packet_pid(p) != h->pid)
        return 0;
    restamp(p, CC);
    psi_push_packet(static_cast<psi_decoder *>(data), p);
    return static_cast<collector *>(h->user_data)->done ? 2 : 0;
}

// PAT, PMT and CAT readers have no section filter, so their packets keep their original counters.
int scan_push_pat_pack(tsio_handle *h, void *data) { return push_plain(h, data); }
int scan_push_pmt_pack(tsio_handle *h, void *data) { return push_plain(h, data); }
int scan_push_cat_pack(tsio_handle *h, void *data) { return push_plain(h, data); }

// The common frame: reader, section filter, read, messages, release.
struct frame_text {
    const char *name;
    const char *failed;   // format with the table_id twice where the line has it
    const char *abort;
    int abort_result;
    bool tid_in_text;
    bool abort_hex_first;
};

// Creates and configures the reader, reads, prints the time-out or abort text, and releases the
// reader in reverse order. It returns 0 for any other read result, -1 on time-out and
// t.abort_result on abort. The decoder is not detached here; each caller does that afterwards.
int run_collection(const frame_text &t, int input, int pid, int timeout_ms, collector *st, psi_decoder *dec,
                   tsio_callback push, bool section_filter, const char *file)
{
    tsio_handle *h = tsio_new(t.name);
    if (section_filter)
        tsio_set_section_filter(h, static_cast<uint8_t>(st->table_id), 0, 1, 0);
    tsio_register_callback(h, push, dec);
    tsio_set_user_data(h, st);
    // A null or empty file name leaves the reader unbound.
    if (file && *file)
        tsio_bind_file(h, file);
    int r = tsio_read(h, input, pid, timeout_ms);
    int result = 0;
    if (r == TSIO_TIMEOUT) {
        // With tid_in_text the format has two conversions, %d and 0x%x, so the table_id is passed
        // twice.
        if (t.tid_in_text)
            fprintf_flush(stdout, t.failed, st->table_id, st->table_id);
        else
            fprintf_flush(stdout, "%s", t.failed);
        result = -1;
    } else if (r == TSIO_ABORT) {
        if (t.tid_in_text)
            fprintf_flush(stdout, t.abort, st->table_id, st->table_id);
        else
            fprintf_flush(stdout, "%s", t.abort);
        // Abort gives -1 for PAT and CAT and 1 for PMT, SDT, BAT and NIT, as set in each handler's
        // frame_text.
        result = t.abort_result;
    }
    tsio_unregister_callback(h);
    tsio_unbind_file(h);
    tsio_delete(h);
    return result;
}

// ---- PAT, PMT, CAT -----------------------------------------------------------------

void scan_pat_callback(void *user, pat_table *t)
{
    auto *st = static_cast<collector *>(user);
    if (scan_print_flag)
        show_pat(t);
    // Without a collector or handler the table is emptied and freed here; otherwise the handler
    // receives it, and done stays 0 on this path.
    if (!st || !st->handler) {
        pat_empty(t);
        checking_free(t);
        return;
    }
    // The handler was stored as void* and is cast back to the exact signature given to
    // tsio_pat_handler.
    reinterpret_cast<void (*)(scan_ctx *, pat_table *)>(st->handler)(st->ctx, t);
    st->done = 1;
}

void scan_pmt_callback(void *user, pmt_table *t)
{
    auto *st = static_cast<collector *>(user);
    if (scan_print_flag)
        show_pmt(t);
    if (!st || !st->handler) {
        pmt_empty(t);
        checking_free(t);
        return;
    }
    reinterpret_cast<void (*)(scan_ctx *, pmt_table *)>(st->handler)(st->ctx, t);
    st->done = 1;
}

void scan_cat_callback(void *user, cat_table *t)
{
    auto *st = static_cast<collector *>(user);
    if (scan_print_flag)
        show_cat(t);
    if (!st || !st->handler) {
        cat_empty(t);
        checking_free(t);
        return;
    }
    reinterpret_cast<void (*)(scan_ctx *, cat_table *)>(st->handler)(st->ctx, t);
    st->done = 1;
}

// ---- SDT, BAT, NIT -----------------------------------------------------------------

void scan_sdt_callback(void *user, sdt_table *t)
{
    auto *st = static_cast<collector *>(user);
    if (scan_print_flag)
        show_sdt(t);
    if (!st || !st->handler) {
        sdt_empty(t);
        checking_free(t);
        return;
    }
    // 0x42 is the SDT actual and 0x46 the SDT other. Each SDT actual replaces the service list,
    // while SDT other records accumulate per network and transport stream; both lists are filled
    // before the handler runs, so the handler can read them.
    if (st->table_id == 0x42) {
        // The SDT's own EIT flags tell which services carry present/following and schedule.
        scan_sdt_clear_services();
        for (sdt_service *s = t->services; s; s = s->next) {
            // Zero-initialised, so any record field not set below is 0.
            sdt_service_rec r = {};
            r.service_id = s->service_id;
            r.schedule_flag = s->EIT_schedule_flag ? 1 : 0;
            r.pf_flag = s->EIT_present_following_flag ? 1 : 0;
            scan_sdt_add_service(&r);
        }
    } else if (st->table_id == 0x46) {
        // The services of other transport streams key the EIT other collections.
        for (sdt_service *s = t->services; s; s = s->next) {
            sdt_service_rec r = {};
            r.service_id = s->service_id;
            r.schedule_flag = s->EIT_schedule_flag ? 1 : 0;
            r.pf_flag = s->EIT_present_following_flag ? 1 : 0;
            scan_sdt_add_other_service(t->original_network_id, t->transport_stream_id, &r);
        }
    }
    reinterpret_cast<void (*)(scan_ctx *, sdt_table *)>(st->handler)(st->ctx, t);
    st->done = 1;
}

void scan_bat_callback(void *user, bat_table *t)
{
    auto *st = static_cast<collector *>(user);
    if (scan_print_flag)
        show_bat(t);
    if (!st || !st->handler) {
        bat_empty(t);
        checking_free(t);
        return;
    }
    reinterpret_cast<void (*)(scan_ctx *, bat_table *)>(st->handler)(st->ctx, t);
    st->done = 1;
}

void scan_nit_callback(void *user, nit_table *t)
{
    auto *st = static_cast<collector *>(user);
    if (scan_print_flag)
        show_nit(t);
    if (!st || !st->handler) {
        nit_empty(t);
        checking_free(t);
        return;
    }
    reinterpret_cast<void (*)(scan_ctx *, nit_table *)>(st->handler)(st->ctx, t);
    st->done = 1;
}

// Called by the demultiplexer for each new table_id and extension pair; only the expected table_id
// gets an SDT decoder, and other tables are logged and left undecoded.
void scan_sdt_attach(void *user, psi_decoder *h, uint8_t table_id, uint16_t ext)
{
    auto *st = static_cast<collector *>(user);
    if (table_id != st->table_id) {
        fprintf_flush(stdout, "--scan_sdt:Ignore table_id:0x%02x,expect table_id:0x%x\n", table_id, st->table_id);
        return;
    }
    sdt_decoder_attach(h, table_id, ext, scan_sdt_callback, st);
}

void scan_bat_attach(void *user, psi_decoder *h, uint8_t table_id, uint16_t ext)
{
    auto *st = static_cast<collector *>(user);
    if (table_id != st->table_id) {
        fprintf_flush(stdout, "--scan_bat:Ignore table_id:0x%02x,expecte table_id:0x%x\n", table_id, st->table_id);
        return;
    }
    bat_decoder_attach(h, table_id, ext, scan_bat_callback, st);
}

void scan_nit_attach(void *user, psi_decoder *h, uint8_t table_id, uint16_t ext)
{
    auto *st = static_cast<collector *>(user);
    if (table_id != st->table_id) {
        fprintf_flush(stdout, "--scan_nit:Ignore table_id:0x%02x,expect table_id:0x%x\n", table_id, st->table_id);
        return;
    }
    nit_decoder_attach(h, table_id, ext, scan_nit_callback, st);
}

// SDT and BAT share PID 0x11 but keep separate counters.
int scan_push_sdt_pack(tsio_handle *h, void *data) { return push_restamped<&g_sdt_cc>(h, data); }
int scan_push_bat_pack(tsio_handle *h, void *data) { return push_restamped<&g_bat_cc>(h, data); }
int scan_push_nit_pack(tsio_handle *h, void *data) { return push_restamped<&g_nit_cc>(h, data); }

// ---- EIT ---------------------------------------------------------------------------

uint32_t raw_key(uint16_t service_id, int section_number)
{
    // The service_id takes bits 8 to 23 and the section number bits 0 to 7, so pairs never
    // collide; service 0x1234, section 5 gives 0x123405.
    return static_cast<uint32_t>(service_id) << 8 | static_cast<uint32_t>(section_number & 0xFF);
}

// Keeps a copy of every section that reaches an EIT sub-decoder, so the sections are
// stored and written as they were received.
void scan_eit_capture(psi_decoder *h, void *priv, psi_section *s)
{
    // The collector is reached through the demultiplexer that tsio_eit_handler created with it.
    auto *dm = static_cast<psi_demux *>(h->private_decoder);
    auto *st = static_cast<collector *>(dm->user_data);
    // section_length counts the bytes after the 3-byte header, so a section_length of 245 stores
    // 248 bytes.
    int size = s->section_length + 3;
    // A repeat of the same service and section before delivery replaces the earlier copy.
    st->raw[raw_key(s->table_id_extension, s->section_number)].assign(s->data, s->data + size);
    // The section is copied before it is forwarded, so the copy already exists if the table
    // callback runs during gathering.
    st->eit_gather(h, priv, s);
}

void scan_eit_callback(void *user, eit_table *t, int index)
{
    auto *st = static_cast<collector *>(user);
    if (scan_print_flag)
        show_eit(t);
    if (!st || !st->handler) {
        eit_empty(t);
        checking_free(t);
        return;
    }
    // These fields are copied before the handler runs, because the handler receives t and may
    // release it.
    uint16_t service_id = t->service_id;
    int last_table_id = t->last_table_id;
    int section_number = t->section_number;
    int last_section_number = t->last_section_number;
    int original_network_id = t->original_network_id;
    int transport_stream_id = t->transport_stream_id;
    std::vector<uint8_t> raw;
    // The copy is looked up by index; a missing copy reaches the handler as null and 0.
    auto it = st->raw.find(raw_key(service_id, index));
    if (it != st->raw.end()) {
        // swap moves the buffer out without copying it, and erase drops the map entry, so each
        // copy is delivered at most once.
        raw.swap(it->second);
        st->raw.erase(it);
    }
    reinterpret_cast<scan_eit_handler>(st->handler)(st->ctx, t, index, raw.empty() ? nullptr : raw.data(),
                                                     static_cast<int>(raw.size()));
    // When section_number equals last_section_number, the service's sub-table is recorded as
    // present; done then lets the packet callback check whether the whole table is complete.
    if (section_number == last_section_number) {
        // The service's sub-table is complete.
        scan_sdt_mark_ts_eit(original_network_id, transport_stream_id, service_id, section_number, st->table_id,
                             last_table_id);
        st->done = 1;
    }
}

void scan_eit_attach(void *user, psi_decoder *h, uint8_t table_id, uint16_t ext)
{
    auto *st = static_cast<collector *>(user);
    // Only the services of the SDT actual (or, for other transport streams, of the SDT
    // other) are decoded.
    if (table_id != st->table_id || !scan_sdt_has_service(ext))
        return;
    // A non-zero result means no decoder was attached, so there is no gather function to hook.
    if (eit_decoder_attach(h, table_id, ext, scan_eit_callback, st) != 0)
        return;
    psi_subdecoder *sd = psi_demux_get_subdecoder(static_cast<psi_demux *>(h->private_decoder), table_id, ext);
    // The sub-decoder's gather is replaced by scan_eit_capture, which calls the original through
    // st->eit_gather.
    if (sd) {
        st->eit_gather = sd->gather;
        sd->gather = scan_eit_capture;
    }
}

// Decides per packet, before reassembly, which sections reach the demultiplexer: the
// sections stored already in the same version count their service as done, and they and
// the sections of services without a record are blanked in place. A section whose header
// (up to last_table_id) does not lie inside the packet is passed on undecided.
bool g_eit_pass_on;
// Written over a skipped section's table_id when other sections follow it in the packet, so the
// demultiplexer's table_id filter, set to the EIT table_id, drops it.
constexpr uint8_t SKIPPED_TABLE_ID = 0x72;   // stuffing table: never an EIT filter

// Unlike the other packet callbacks, this one can change the packet: it blanks unwanted sections
// and pushes the packet only when a kept section starts in it or continues into it.
int scan_push_eit_pack(tsio_handle *h, void *data)
{
    uint8_t *p = tsio_packet(h);
    if (packet_pid(p) != h->pid)
        return 0;
    auto *st = static_cast<collector *>(h->user_data);
    scan_ctx *ctx = st->ctx;
    // Adaptation control 0 is reserved and 2 means adaptation field only; neither carries a
    // payload.
    int afc = (p[3] >> 4) & 3;
    if (afc == 0 || afc == 2)
        return 0;
    int pos = 4;
    // The adaptation field is its length byte at p[4] plus that many bytes; p[4] = 7 puts the
    // payload at 12.
    if (afc == 3)
        pos += 1 + p[4];
    if (pos >= PSI_TS_PACKET_SIZE)
        return 0;
    bool pusi = p[1] & 0x40;
    bool push = false;
    bool answered_stored = false;
    // A packet without a section start belongs to the section running from the previous packet, so
    // it follows that section's decision.
    if (!pusi) {
        push = g_eit_pass_on;
    } else {
        int pointer = p[pos];
        // A pointer past the packet end cannot be parsed: an alarm is raised, this packet follows
        // the running decision, and nothing carries on to the next packet.
        if (pos + 1 + pointer >= PSI_TS_PACKET_SIZE) {
            print_alarm();
            push = g_eit_pass_on;
            g_eit_pass_on = false;
        } else {
            // A pointer of 0 means no tail bytes of the previous section are in this packet, so
            // they give no reason to push.
            push = g_eit_pass_on && pointer != 0;   // the tail of the running section
            g_eit_pass_on = false;
            int s = pos + 1 + pointer;
            // A table_id byte of 0xFF is stuffing and ends the sections in the packet.
            while (s < PSI_TS_PACKET_SIZE && p[s] != 0xFF) {
                // Byte s+13 is last_table_id, the last header byte read below; if it lies outside
                // the packet, the section is kept whole together with its continuation.
                if (s + 13 >= PSI_TS_PACKET_SIZE) {
                    // The header runs on into the next packet: keep the section.
                    push = true;
                    g_eit_pass_on = true;
                    break;
                }
                // section_length is 12 bits; bytes 0xF0 0x2A give 42 + 3 = 45 bytes in total.
                int len = ((p[s + 1] & 0x0F) << 8 | p[s + 2]) + 3;
                int next = s + len;
                // The section is the packet's last one when it reaches the packet end or stuffing
                // follows it.
                bool last_in_packet = next >= PSI_TS_PACKET_SIZE || p[next] == 0xFF;
                // With the reader's table_id filter off, every table_id is examined.
                bool wanted_tid = !h->table_id_enable || p[s] == h->filter_table_id;
                if (wanted_tid) {
                    // EIT header offsets: service_id at 3-4, section_number at 6,
                    // transport_stream_id at 8-9, original_network_id at 10-11 and last_table_id
                    // at 13.
                    int service_id = p[s + 3] << 8 | p[s + 4];
                    int transport_stream_id = p[s + 8] << 8 | p[s + 9];
                    int original_network_id = p[s + 10] << 8 | p[s + 11];
                    bool skip = false;
                    // A result of 0 from the check callback means this section is stored already
                    // in this version.
                    if (ctx->eit_check_cb && ctx->eit_check_cb(p + s, h->channel, ctx->eit_check_data) == 0) {
                        // Stored already in this version: the service has the table.
                        scan_sdt_mark_ts_eit(original_network_id, transport_stream_id, service_id, p[s + 6],
                                             st->table_id, p[s + 13]);
                        answered_stored = true;
                        skip = true;
                    } else if (!scan_sdt_has_ts_service(original_network_id, transport_stream_id, service_id)) {
                        skip = true;
                    }
                    if (skip) {
                        // 0xFF ends the packet's sections for the decoder: only when none
                        // follows; before another one a table_id its filter drops.
                        p[s] = last_in_packet ? 0xFF : SKIPPED_TABLE_ID;
                    } else {
                        // The whole packet is pushed, with the other sections in it already
                        // blanked.
                        push = true;
                        if (last_in_packet)
                            g_eit_pass_on = true;
                    }
                } else if (last_in_packet) {
                    // Another table_id: the decoder's filter drops it.
                    g_eit_pass_on = false;
                }
                if (last_in_packet)
                    break;
                s = next;
            }
        }
    }
    if (push) {
        // Only pushed packets are re-stamped, so the decoder sees a gapless counter however many
        // packets were dropped.
        restamp(p, &g_eit_cc);
        psi_push_packet(static_cast<psi_decoder *>(data), p);
    }
    // After a delivery or a stored answer, the read ends with 2 only when the table is complete
    // for every service; otherwise done is cleared so the next sub-table can be tracked.
    if (st->done || answered_stored) {
        if (scan_sdt_eit_table_complete(st->table_id))
            return 2;
        st->done = 0;
    }
    return 0;
}

}  // namespace

// Collects the PAT on PID 0 and hands it to handler, which then owns it; the result is 0, or -1 on
// time-out or abort.
int tsio_pat_handler(int input, int timeout_ms, void (*handler)(scan_ctx *, pat_table *), scan_ctx *ctx,
                     const char *file)
{
    static const frame_text t = {"tsio_pat_handler", "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------PAT collection Failed.\n",
                                 "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------PAT collection Abort\n", -1, false, false};
    collector st{};
    st.handler = reinterpret_cast<void *>(handler);
    st.ctx = ctx;
    psi_decoder *dec = pat_decoder_attach(scan_pat_callback, &st);
    // The decoder accepts table_id 0, the PAT.
    dec->table_id_filter = 0;
    int r = run_collection(t, input, 0, timeout_ms, &st, dec, scan_push_pat_pack, false, file);
    // run_collection has already released the reader, so no more packets reach the decoder when it
    // is detached.
    pat_decoder_detach(dec);
    return r;
}

int tsio_pmt_handler(int input, uint16_t pmt_pid, uint16_t program_number, int timeout_ms,
                     void (*handler)(scan_ctx *, pmt_table *), scan_ctx *ctx, const char *file)
{
    static const frame_text t = {"tsio_pmt_handler", "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------PMT collection Failed.\n",
                                 "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------PMT collection Abort\n", 1, false, false};
    collector st{};
    st.handler = reinterpret_cast<void *>(handler);
    st.ctx = ctx;
    // program_number is kept in the collector and also selects the program that the PMT decoder
    // accepts.
    st.program_number = program_number;
    psi_decoder *dec = pmt_decoder_attach(program_number, scan_pmt_callback, &st);
    // The decoder accepts table_id 2, the PMT.
    dec->table_id_filter = 2;
    int r = run_collection(t, input, pmt_pid, timeout_ms, &st, dec, scan_push_pmt_pack, false, file);
    pmt_decoder_detach(dec);
    return r;
}

int tsio_cat_handler(int input, int timeout_ms, void (*handler)(scan_ctx *, cat_table *), scan_ctx *ctx,
                     const char *file)
{
    static const frame_text t = {"tsio_cat_handler", "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------CAT collection Failed.\n",
                                 "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------CAT collection Abort\n", -1, false, false};
    collector st{};
    st.handler = reinterpret_cast<void *>(handler);
    st.ctx = ctx;
    psi_decoder *dec = cat_decoder_attach(scan_cat_callback, &st);
    // The decoder accepts table_id 1, the CAT, which is read from PID 1.
    dec->table_id_filter = 1;
    int r = run_collection(t, input, 1, timeout_ms, &st, dec, scan_push_cat_pack, false, file);
    cat_decoder_detach(dec);
    return r;
}

int tsio_sdt_handler(int input, uint8_t table_id, int timeout_ms, void (*handler)(scan_ctx *, sdt_table *),
                     scan_ctx *ctx, const char *file)
{
    static const frame_text t = {
        "tsio_sdt_handler", "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------SDT table id:%d(0x%x) collection Timeout\n",
        "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------SDT table id:%d(0x%x) collection Abort\n", 1, true, false};
    collector st{};
    st.handler = reinterpret_cast<void *>(handler);
    st.ctx = ctx;
    st.table_id = table_id;
    psi_decoder *dec = psi_demux_attach(scan_sdt_attach, &st);
    // The demultiplexer and the reader filter on the same table_id, so only SDT actual or SDT
    // other sections are decoded.
    dec->table_id_filter = table_id;
    int r = run_collection(t, input, 0x11, timeout_ms, &st, dec, scan_push_sdt_pack, true, file);
    psi_demux_detach(dec);
    return r;
}

int tsio_bat_handler(int input, uint8_t table_id, int timeout_ms, void (*handler)(scan_ctx *, bat_table *),
                     scan_ctx *ctx, const char *file)
{
    static const frame_text t = {"tsio_bat_handler", "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------Fail to collect BAT.\n",
                                 "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------BAT collect Abort\n", 1, false, false};
    collector st{};
    st.handler = reinterpret_cast<void *>(handler);
    st.ctx = ctx;
    st.table_id = table_id;
    psi_decoder *dec = psi_demux_attach(scan_bat_attach, &st);
    dec->table_id_filter = table_id;
    int r = run_collection(t, input, 0x11, timeout_ms, &st, dec, scan_push_bat_pack, true, file);
    psi_demux_detach(dec);
    return r;
}

// The NIT is read from the caller's PID instead of a fixed one.
int tsio_nit_handler(int input, uint16_t nit_pid, uint8_t table_id, int timeout_ms,
                     void (*handler)(scan_ctx *, nit_table *), scan_ctx *ctx, const char *file)
{
    static const frame_text t = {"tsio_nit_handler", "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------NIT collection Failed.\n",
                                 "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------NIT collection Abort\n", 1, false, false};
    collector st{};
    st.handler = reinterpret_cast<void *>(handler);
    st.ctx = ctx;
    st.table_id = table_id;
    psi_decoder *dec = psi_demux_attach(scan_nit_attach, &st);
    dec->table_id_filter = table_id;
    // Unlike PAT, PMT and CAT, the NIT reader filters sections by table_id.
    int r = run_collection(t, input, nit_pid, timeout_ms, &st, dec, scan_push_nit_pack, true, file);
    psi_demux_detach(dec);
    return r;
}

int tsio_eit_handler(int input, uint8_t table_id, int timeout_ms, scan_eit_handler handler, scan_ctx *ctx,
                     const char *file)
{
    collector st{};
    st.handler = reinterpret_cast<void *>(handler);
    st.ctx = ctx;
    st.table_id = table_id;
    // Clears the pass-on decision so no continuation from an earlier EIT collection is pushed.
    g_eit_pass_on = false;
    psi_decoder *dec = psi_demux_attach(scan_eit_attach, &st);
    dec->table_id_filter = table_id;
    tsio_handle *h = tsio_new("tsio_eit_handler");
    tsio_set_section_filter(h, table_id, 0, 1, 0);
    tsio_register_callback(h, scan_push_eit_pack, dec);
    tsio_set_user_data(h, &st);
    if (file && *file)
        tsio_bind_file(h, file);
    // EIT is read from PID 0x12.
    int r = tsio_read(h, input, 0x12, timeout_ms);
    int result = 0;
    // Unlike run_collection, success is reported too; any result other than done or time-out
    // counts as an abort and returns 1.
    if (r == TSIO_DONE) {
        fprintf_flush(stdout, "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------EIT table_id:%d(0x%x) collection OK\n", table_id,
                      table_id);
    } else if (r == TSIO_TIMEOUT) {
        fprintf_flush(stdout, "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------EIT table_id:%d(0x%x) collection timeout\n",
                      table_id, table_id);
        result = -1;
    } else {
        fprintf_flush(stdout, "MESSAGE_LINE:SCAN_PSI_SI:INFO:---------EIT table_id:0x%x(%d) collection Abort\n",
                      table_id, table_id);
        result = 1;
    }
    // Section copies still in st.raw are discarded when st goes out of scope on return.
    psi_demux_detach(dec);
    tsio_unregister_callback(h);
    tsio_unbind_file(h);
    tsio_delete(h);
    return result;
}
