/*
 * Builds the XML status document for CHK_STATUS and keeps the device state behind it across
 * requests. cmd_chk_status_handler stores its arguments for the installed generator,
 * halyx_cmd_gen_status_str, calls it, clears them, then sends the header and the document in one
 * write. The generator polls the FPGA status word for overflow events. It reprograms PCR
 * collection and monitoring when a COLLECT_PCR selection changes. It then appends bit-rate, SUB
 * input, ASI output, scrambler, optional PID bit-rate and PCR sections to one static buffer. The
 * selection, the ring positions and the buffer persist between calls, so each request depends on
 * the one before.
 */
#include "halyx/cmd_check_status.h"

#include "common/common.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "engine/apply_ip_in_addr_conf.h"
#include "engine/apply_ip_out_addr_conf.h"
#include "engine/apply_sub_addr_conf.h"
#include "halyx/cmd_entry.h"
#include "halyx/cmd_scan.h"
#include "server/halyx_io.h"
#include "server/halyx_sock.h"
#include "snmp/SNMP_util.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

halyx_cmd s_chk_status;
gen_status_str_fn gen_status_str_pf = nullptr;
// Arguments of the request being answered; they are set only while the generator runs and are
// otherwise 0 and null.
int s_argc = 0;
char **s_argv = nullptr;

constexpr int DATA_TIMEOUT_MS = 2000;
constexpr int BITRATE_ENTRIES = 64;
// Bit-rate pairs from 9 on belong to ASI outputs: output p uses pair 9 + p.
constexpr int ASI_OUT_FIRST = 9;
constexpr int MONITOR_ENTRIES = 512;
constexpr int RING_ENTRIES = 256;
constexpr int SUB_CHANNELS = 512;
// Room for every closing tag and fixed line that follows a repeated section.
constexpr int CLOSE_RESERVE = 256;

// Status word.
uint32_t status_word = 0;
// After a reported nonzero word it is 3, so the next two calls treat the word as 0 whatever the
// hardware shows, and the third evaluates it again. Suppressed words do not restart the count.
int status_holdoff = 0;
// 1 from a reported MUX overflow until an evaluated word has bit 0 clear, which sends the resume
// event.
int overflow_reported = 0;

// Monitor selections (-1: none yet).
struct selection {
    // What the FPGA was last set to collect and monitor; analyze_status_args compares against
    // these to avoid reprogramming on every request.
    int pcr_id = -1, pcr_pid = -1, pcr_type = -1;
    int mon_id = -1, mon_type = -1;
} sel;

// PCR collection ring positions.
struct ring_state {
    // start and end index ring_words; count is the number of entries found by the last call;
    // next_cnt is the 9-bit counter expected at end; last_w3 is word 3 of that entry; started
    // becomes 1 after the first pcr_section.
    int start = 0, end = 0, count = 0;
    int next_cnt = 0;
    uint32_t last_w3 = 0;
    int started = 0;
} ring;
uint32_t ring_words[RING_ENTRIES][4];

// The document: whole pieces within a limit, never past the buffer.
struct status_doc {
    char buf[STATUS_DOC_SIZE];
    int len = 0;
    // Kept below STATUS_DOC_MAX so that text added by put after a cut section still fits.
    int line_limit = STATUS_SECTION_LIMIT; // for lines of repeated sections
    // Set by the first line that did not fit; loops test it to stop early.
    bool cut = false;

    // Structural text: always within the buffer (the reserve keeps room).
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        add(fmt, ap, STATUS_DOC_MAX);
        va_end(ap);
    }
    // A line of a repeated section: false when it does not fit.
    bool line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        bool ok = add(fmt, ap, line_limit);
        va_end(ap);
        // Only the first refusal in each document is logged.
        if (!ok && !cut) {
            cut = true;
            if (verbose_flag)
                fprintf(stderr, "Error,halyx_cmd_gen_status_str(),cmd_check_status: status document full at %d\n",
                        len);
        }
        return ok;
    }
    void raw(const std::string &s)
    {
        // The text is added whole or not at all, so an oversized tail is dropped entirely.
        if (len + static_cast<int>(s.size()) <= STATUS_DOC_MAX) {
            memcpy(buf + len, s.data(), s.size());
            len += static_cast<int>(s.size());
            buf[len] = 0;
        }
    }

private:
    bool add(const char *fmt, va_list ap, int limit)
    {
        char tmp[512];
        int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
        // A piece of 512 bytes or more, or one that would pass limit, is refused whole. len is
        // unchanged, so no partial line enters the document.
        if (n < 0 || n >= static_cast<int>(sizeof tmp) || len + n > limit)
            return false;
        memcpy(buf + len, tmp, static_cast<size_t>(n));
        len += n;
        buf[len] = 0;
        return true;
    }
};
status_doc doc;

// p[3] is widened before the shift, so shifting by 24 never reaches int's sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

int mux_ports() { return std::clamp(get_mux_port_num(), 0, static_cast<int>(SHM_PORTS)); }

// One UTF-8 sequence at s (n bytes left): its length when well-formed, else 0.
int utf8_len(const unsigned char *s, size_t n)
{
    unsigned c = s[0];
    // Lead bytes C2–DF give 2, E0–EF give 3, F0–F4 give 4, and bytes below C2 give 0.
    int len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (!len || static_cast<size_t>(len) > n)
        return 0;
    for (int i = 1; i < len; i++)
        if ((s[i] & 0xc0) != 0x80)
            return 0;
    unsigned c1 = s[1];
    // Rejects overlong 3- and 4-byte forms, UTF-16 surrogates (ED A0–BF) and code points above
    // U+10FFFF.
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f))
        return 0;
    if (c == 0xef && c1 == 0xbf && len == 3 && s[2] >= 0xbe) // U+FFFE, U+FFFF
        return 0;
    return len;
}

// Runs once per status request; the status word is at offset 4 of the 64-byte block.
void status_word_job()
{
    uint8_t block[64] = {0};
    // A failed read reports nothing rather than a stale word.
    status_word = fpga_read_status(block, sizeof block) == 0 ? le32(block + 4) : 0;
    uint32_t word = status_word;
    if (status_holdoff > 0)
        status_holdoff--;
    if (status_holdoff > 0) {
        word = 0;
    } else if (overflow_reported && !(word & 1)) {
        SNMP_event_notify(STATUS_EVENT_SDRAM_RESUME, "Output SDRAM overflow resume", -1);
        overflow_reported = 0;
    }
    if (word)
        status_holdoff = 3;
    if (word & 1) {
        // Bits 12–19 name the MUX and are shown 1-based: word 0x00003001 reports MUX-4.
        int m = static_cast<int>((word >> 12) & 0xff) + 1;
        if (verbose_flag)
            printf("status %08x \r\n", word);
        put_error_msg("Error,MUX-%d SDRAM overflow!Please decrease the program number of MUX-%d!", m, m);
        // The SNMP overflow event is sent once per episode, while the error message repeats on
        // every reported word.
        if (!overflow_reported) {
            SNMP_event_notify(STATUS_EVENT_SDRAM_OVERFLOW, "Output SDRAM overflow", -1);
            overflow_reported = 1;
        }
    }
    if (word & 2)
        put_error_msg("Error,TS-Over-IP SDRAM overflow!Please decrease the number of IP!");
    if (word & 4)
        put_error_msg("Error,MUX BEFORE\tSDRAM overflow!Please decrease the program number of ASI-Output!");
    if (word & 8)
        put_error_msg("Error,TS-Over-IP BEFORE\tSDRAM overflow!Please decrease the number of IP OUT!");
    if (verbose_flag) {
        static const char *const serdes[] = {
            "Error, SERDES TX0 overflow!Please decrease the RATE of MUX OUT!",
            "Error, SERDES TX1 overflow!Please decrease the RATE of MUX OUT!",
            "Error, SERDES TX2 overflow!Please decrease the RATE of MUX OUT!",
            "Error, SERDES RX0 overflow!Please decrease the RATE of SUB IN!",
            "Error, SERDES RX1 overflow!Please decrease the RATE of SUB IN!",
            "Error, SERDES RX2 overflow!Please decrease the RATE of SUB IN!",
        };
        // Bits 6–11 are only printed, and only in verbose mode.
        for (int b = 0; b < 6; b++)
            if (word & (1u << (6 + b)))
                printf("%s\n", serdes[b]);
    }
}

// Each pair is (real, valid). Three ports are read from pair first on, scaled by mul/div; 3/2
// turns 1000 into 1500.
void bitrate_lines(const uint32_t *rates, int first, uint32_t mul, uint32_t div)
{
    for (int i = 0; i < 3; i++) {
        const uint32_t *e = rates + 2 * (first + i);
        doc.put("<bitrate port=\"%d\" valid=\"%d\" real=\"%d\"/>\n", i + 1, static_cast<int>(e[1] * mul / div),
                static_cast<int>(e[0] * mul / div));
    }
}

// The low 20 bits times 1504/1000: 1000 gives 1504.
uint32_t rate_of(uint32_t word) { return (word & 0xfffff) * 1504 / 1000; }

// An entry with bit 25 set counts only when bits 22–24 equal 3, as sub_in_section reports them.
// Any other entry counts only for the selected type and channel (bits 13–21).
bool monitor_entry_used(uint32_t m, bool selected, int monitor_type, int channel_id)
{
    if (m & (1u << 25))
        return ((m >> 22) & 7) == 3;
    return selected && static_cast<int>((m >> 22) & 7) == monitor_type &&
           static_cast<int>((m >> 13) & 0x1ff) == channel_id;
}

// Tables 20 and 21; table 21 only when an entry of table 20 is used, since
// every FPGA request is a round trip to the device.
bool read_monitor_tables(uint32_t *monitor, uint32_t *rates, bool selected, int monitor_type, int channel_id)
{
    // Static buffers of 2048 bytes each, shared by every call.
    static uint8_t a[MONITOR_ENTRIES * 4], b[MONITOR_ENTRIES * 4];
    if (fpga_read_table(0, 0, MONITOR_ENTRIES, FPGA_TB_PID_MONITOR, a, 4) != 0)
        return false;
    bool used = false;
    for (int i = 0; i < MONITOR_ENTRIES; i++) {
        monitor[i] = le32(a + 4 * i);
        used = used || monitor_entry_used(monitor[i], selected, monitor_type, channel_id);
    }
    // rates is zeroed first, so callers read 0 when table 21 is skipped.
    memset(rates, 0, MONITOR_ENTRIES * 4);
    if (!used)
        return true;
    if (fpga_read_table(0, 0, MONITOR_ENTRIES, FPGA_TB_PID_BITRATE, b, 4) != 0)
        return false;
    for (int i = 0; i < MONITOR_ENTRIES; i++)
        rates[i] = le32(b + 4 * i);
    return true;
}

void sub_in_section(const uint32_t *monitor, const uint32_t *rates, bool have)
{
    // Indexed by the 9-bit channel field, so 512 entries cover every value.
    static uint32_t valid[SUB_CHANNELS], null_rate[SUB_CHANNELS];
    memset(valid, 0, sizeof valid);
    memset(null_rate, 0, sizeof null_rate);
    if (have) {
        for (int i = 0; i < MONITOR_ENTRIES; i++) {
            uint32_t m = monitor[i];
            if (!(m & (1u << 25)) || ((m >> 22) & 7) != 3)
                continue;
            int c = static_cast<int>((m >> 13) & 0x1ff), pid = static_cast<int>(m & 0x1fff);
            // A PID of 0x1fff fills null_rate and a PID of 0 fills valid; the line's real is their
            // sum.
            if (pid == 0x1fff)
                null_rate[c] = rate_of(rates[i]);
            else if (pid == 0)
                valid[c] = rate_of(rates[i]);
        }
    }
    doc.put("<SUB_IN>\n");
    for (int c = 0; c < SUB_CHANNELS; c++) {
        if (!valid[c] && !null_rate[c])
            continue;
        int a = get_sub_addr_by_index(c);
        int real = static_cast<int>(valid[c] + null_rate[c]);
        // Channels without a SUB address are skipped, and logged only in verbose mode.
        if (a < 0) {
            if (verbose_flag)
                printf("cmd_check_status:unknown SUB in id:%d,valid:%d real:%d\n", a + 1, static_cast<int>(valid[c]),
                       real);
            continue;
        }
        if (!doc.line("<bitrate port=\"%d\" valid=\"%d\" real=\"%d\"/>\n", a + 1, static_cast<int>(valid[c]), real))
            break;
    }
    doc.put("</SUB_IN>\n");
}

void pid_bitrate_section(const uint32_t *monitor, const uint32_t *rates, bool have, int monitor_type, int channel_id,
                         const std::string &head)
{
    doc.raw(head);
    // Entries with bit 25 belong to SUB_IN and are excluded. Only the selected type and channel
    // are listed, skipping entries whose count and CC are both zero.
    for (int i = 0; have && i < MONITOR_ENTRIES; i++) {
        uint32_t m = monitor[i], r = rates[i];
        if ((m & (1u << 25)) || static_cast<int>((m >> 22) & 7) != monitor_type ||
            static_cast<int>((m >> 13) & 0x1ff) != channel_id)
            continue;
        int cnt = static_cast<int>(r & 0xfffff), cc = static_cast<int>((r >> 20) & 0x7ff);
        if (!cnt && !cc)
            continue;
        if (!doc.line("<bitrate PID=\"0x%04x\"  valid=\"%d\" conti_error_num=\"%d\"  scr=\"%d\"/>\n", m & 0x1fff,
                      static_cast<int>(rate_of(r)), cc, static_cast<int>(r >> 31)))
            break;
    }
    doc.put("</PID_bitrate>\n");
}

// Counter in bits 3–11 of word 1; i & 0xff wraps any index into the 256-entry ring.
int ring_cnt(int i) { return static_cast<int>((ring_words[i & 0xff][1] >> 3) & 0x1ff); }

void pcr_line(int i)
{
    const uint32_t *w = ring_words[i & 0xff];
    // Each 33-bit base spans two words; ext_base puts w[2]'s low 22 bits above w[1]'s top 11.
    // Printing as unsigned drops bit 32, which the b33 fields carry: bit 21 of w[2] and bit 31 of
    // w[3].
    uint64_t ext_base = (static_cast<uint64_t>(w[2] & 0x3fffff) << 11) | (w[1] >> 21);
    uint64_t loc_base = (static_cast<uint64_t>(w[3]) << 1) | (w[2] >> 31);
    doc.line("<pcr  cnt= \"%d\"><ext base = \"%u\" ext = \"%d\" b33=\"%d\"/>\t\t\t\t\t<loc  base = \"%u\" ext = \"%d\" "
             "b33=\"%d\"/><id id=\"%d\" type=\"%d\" pid=\"%d\"/></pcr>\n",
             ring_cnt(i), static_cast<unsigned>(ext_base), static_cast<int>((w[1] >> 12) & 0x1ff),
             static_cast<int>((w[2] >> 21) & 1), static_cast<unsigned>(loc_base), static_cast<int>((w[2] >> 22) & 0x1ff),
             static_cast<int>(w[3] >> 31), static_cast<int>((w[0] >> 13) & 0x1ff), static_cast<int>((w[0] >> 22) & 7),
             static_cast<int>(w[0] & 0x1fff));
}

void pcr_section()
{
    doc.put("<pcr_collect>\n");
    // The ring is written only for a selected source.
    if (ring.started && sel.pcr_type >= 0) {
        static uint8_t bytes[RING_ENTRIES * 16];
        if (fpga_read_table(0, 0, RING_ENTRIES, FPGA_TB_PCR_COLLECT, bytes, 16) == 0) {
            for (int i = 0; i < RING_ENTRIES; i++)
                for (int k = 0; k < 4; k++)
                    ring_words[i][k] = le32(bytes + 16 * i + 4 * k);
            // Counts the new entries after ring.start in the fresh copy; the loop also stops once
            // the document is cut.
            int n = get_collect_items();
            for (int k = 0; k < n && !doc.cut; k++)
                pcr_line(ring.start + k);
        }
    }
    doc.put("</pcr_collect>\n");
    // After a selection resets ring, the first request lists nothing, and the ring is read from
    // the next one on.
    ring.started = 1;
}

// The pending messages, taken now, as the document's tail.
std::string message_tail()
{
    std::string tail;
    if (const char *m = get_error_msg())
        tail += "<error_msg msg = \"" + status_escape_attr(m) + "\"/>";
    if (const char *m = get_warn_msg())
        tail += "<warn_msg msg = \"" + status_escape_attr(m) + "\"/>";
    if (const char *m = get_info_msg())
        tail += "<info_msg msg = \"" + status_escape_attr(m) + "\"/>";
    // The CRC result is taken, and cleared, only while no scan runs.
    if (!is_scan_running() && get_and_clear_crc_error_found())
        tail += "<CRC_ERROR_CHK msg = \"Found CRC error.\"/>";
    return tail;
}

int parse_number(const char *text)
{
    if (!text)
        return -1;
    char *end = nullptr;
    long v = strtol(text, &end, 0);
    // Base 0, so "0x1fff" and "8191" both parse. No digits, or a value outside -1..0xffff, gives
    // -1; trailing text is ignored.
    return end == text || v < -1 || v > 0xffff ? -1 : static_cast<int>(v);
}

// "address:port" looked up with fn; -1 when it has no colon.
int addr_port_index(const char *text, int (*fn)(const char *, int))
{
    const char *colon = text ? strchr(text, ':') : nullptr;
    if (!colon)
        return -1;
    std::string addr(text, static_cast<size_t>(colon - text));
    // The port after the colon goes through parse_number, so a bad port reaches fn as -1.
    return fn(addr.c_str(), parse_number(colon + 1));
}

} // namespace

// Escapes markup and quotes, and keeps well-formed UTF-8 sequences whole. Each malformed byte or
// other control byte becomes '?', so "a<b" followed by byte 01 becomes "a&lt;b?". Tab, newline and
// CR become character references, so attribute-value normalisation keeps them.
std::string status_escape_attr(const char *text)
{
    std::string out;
    if (!text)
        return out;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text);
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        if (c >= 0x80) {
            int l = utf8_len(s + i, n - i);
            if (l) {
                out.append(text + i, static_cast<size_t>(l));
                i += static_cast<size_t>(l);
            } else {
                // Only the bad byte is replaced, and decoding resumes at the next byte.
                out += '?';
                i++;
            }
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c < 0x20 ? '?' : static_cast<char>(c);
        }
        i++;
    }
    return out;
}

void set_gen_status_str_pf(gen_status_str_fn fn) { gen_status_str_pf = fn; }
void clear_gen_status_str_pf() { gen_status_str_pf = nullptr; }

void set_chk_status_args(int argc, char **argv)
{
    s_argc = argc;
    s_argv = argv;
}

void get_chk_status_args(int *argc, char ***argv)
{
    if (argc)
        *argc = s_argc;
    if (argv)
        *argv = s_argv;
}

int cmd_chk_status_register(halyx_handler *ctx)
{
    return cmd_entry_register(ctx, &s_chk_status, "CHK_STATUS", cmd_chk_status_handler);
}

int cmd_chk_status_unregister(halyx_handler *) { return cmd_entry_unregister(&s_chk_status); }

int cmd_check_status_register()
{
    set_gen_status_str_pf(halyx_cmd_gen_status_str);
    return 0;
}

int cmd_check_status_unregister()
{
    clear_gen_status_str_pf();
    return 0;
}

int cmd_chk_status_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    if (fd < 0 || !argv || !req)
        return -1;
    set_chk_status_args(argc, argv);
    // A writable static array, so it can be returned through char *.
    static char missing[] = "<status>you have forget registering gen_status_str_pf</status>";
    int len = 0;
    char *text;
    if (gen_status_str_pf) {
        text = gen_status_str_pf(&len);
    } else {
        text = missing;
        len = static_cast<int>(strlen(missing));
    }
    // Cleared right after generation, so later readers of the arguments see none.
    set_chk_status_args(0, nullptr);
    // A null document, or a length that is negative or above STATUS_DOC_MAX, gets 606 and is not
    // sent.
    if (!text || len < 0 || len > STATUS_DOC_MAX) {
        if (text && verbose_flag)
            fprintf(stderr, "Error,cmd_chk_status_handler(): status document of %d bytes\n", len);
        halyx_cmd_reply(ctx, fd, 606, "Cann't get status.");
        return -1;
    }
    halyx_cmd_head_reset(ctx);
    halyx_cmd_head_pritnf(ctx, "%s#\n", ctx->cmd_head);
    halyx_cmd_head_pritnf(ctx, "501 file status.xml is ready now.#\n");
    // CONTENT-LENGTH is exactly the number of document bytes written after the head.
    halyx_cmd_head_pritnf(ctx, "CONTENT-LENGTH:%d#\n", len);
    halyx_cmd_head_pritnf(ctx, "#\n");
    if (ctx->show_status_msg) {
        fputs("^^^^^^^^status^^^^^^^^^^^^^^^^^^^\n", stdout);
        fwrite(text, 1, static_cast<size_t>(len), stdout);
        fputs("^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n", stdout);
        fflush(stdout);
    }
    // Head and document leave in one write: a second small segment would
    // wait for the client's delayed acknowledgement of the first.
    static char reply[static_cast<int>(HALYX_BUF_SIZE) + static_cast<int>(STATUS_DOC_SIZE)];
    size_t head = static_cast<size_t>(ctx->head_len);
    memcpy(reply, ctx->head_buf, head);
    memcpy(reply + head, text, static_cast<size_t>(len));
    long total = static_cast<long>(head) + len;
    long n = halyx_write_all(fd, reply, static_cast<size_t>(total), DATA_TIMEOUT_MS);
    if (n == total)
        return 0;
    // A write that did not complete is reported to the client bookkeeping before the result is
    // decided.
    halyx_client_write_failed(ctx, fd);
    // Nothing went out in time: the request still counts as answered.
    return n == 0 ? 0 : -1;
}

int get_collect_items()
{
    ring.count = 0;
    if (!ring.start && !ring.end && !ring.next_cnt && !ring.last_w3) {
        // Word 3 of entry 0 being zero is taken as nothing collected yet.
        if (ring_words[0][3] == 0)
            return 0;
        int i = 0;
        while (i < RING_ENTRIES && ring_cnt(i) == i)
            i++;
        // A stop at a nonzero counter means the sequence broke; in verbose mode an alarm is
        // printed.
        if (i < RING_ENTRIES && ring_cnt(i) != 0 && verbose_flag)
            print_alarm();
        ring.start = 0;
        ring.end = i % RING_ENTRIES;
        ring.last_w3 = ring_words[ring.end][3];
        ring.next_cnt = i & 0x1ff;
        ring.count = i;
        return ring.count;
    }
    ring.start = ring.end;
    if (ring_cnt(ring.start) != ring.next_cnt) {
        if (ring_words[ring.start][3] != ring.last_w3 && verbose_flag)
            print_alarm();
        return 0;
    }
    int expected = (ring.next_cnt + 1) & 0x1ff;
    int idx = (ring.start + 1) % RING_ENTRIES;
    int n = 1;
    // Walks forward while the counters continue the sequence; returning to start means all 256
    // entries matched.
    while (idx != ring.start && ring_cnt(idx) == expected) {
        idx = (idx + 1) % RING_ENTRIES;
        expected = (expected + 1) & 0x1ff;
        n++;
    }
    if (idx == ring.start) {
        // The ring overran: only the entry at the start is known to be new.
        if (verbose_flag)
            print_alarm();
        n = 1;
        idx = (ring.start + 1) % RING_ENTRIES;
        expected = (ring.next_cnt + 1) & 0x1ff;
    }
    ring.end = idx;
    ring.last_w3 = ring_words[idx][3];
    ring.next_cnt = expected;
    ring.count = n;
    return n;
}

// Reads "COLLECT_PCR TYPE CHANNEL PID" from the stored arguments. For anything else it returns -1
// and leaves the outputs untouched, so the caller's defaults (changed 1, no type text) keep the
// PID section out.
int analyze_status_args(int *monitor_type, int *channel_id, int *changed, const char **type_text,
                        const char **channel_text)
{
    int argc = 0;
    char **argv = nullptr;
    get_chk_status_args(&argc, &argv);
    if (argc <= 2 || !argv || !argv[1] || strcmp(argv[1], "COLLECT_PCR") != 0)
        return -1;
    if (argc < 5) {
        if (verbose_flag)
            printf("--Error,Check status argument number should be 5\n");
        return -1;
    }
    struct kind {
        const char *name;
        int collect, monitor;
    };
    // Each kind gives a collect type and a monitor type; the FEC variants collect as 3 but monitor
    // as 6.
    static const kind kinds[] = {{"ASI_IN", 0, 0},     {"ASI_OUT", 5, 5},    {"IP_IN_FEC", 3, 6}, {"IP_IN", 3, 3},
                                 {"SUB_IN_FEC", 3, 6}, {"SUB_IN", 3, 3},     {"IP_OUT", 7, 7}};
    const kind *k = nullptr;
    for (const kind &c : kinds)
        if (strcmp(argv[2], c.name) == 0)
            k = &c;
    if (!k) {
        if (verbose_flag)
            printf("unknow parameter %s \n", argv[2]);
        return -1;
    }
    int id;
    const char *ch = argv[3];
    if (!strcmp(k->name, "ASI_IN") || !strcmp(k->name, "ASI_OUT")) {
        int n = parse_number(ch);
        // ASI channels are 1-based in the request: "3" selects 2, and 0 or a bad number gives -1.
        id = n > 0 ? n - 1 : -1;
    } else if (!strcmp(k->name, "IP_IN") || !strcmp(k->name, "IP_IN_FEC")) {
        id = addr_port_index(ch, get_ip_in_addr_index);
    } else if (!strcmp(k->name, "IP_OUT")) {
        id = addr_port_index(ch, get_ip_out_index);
    } else {
        int n = parse_number(ch);
        id = n > 0 ? get_sub_addr_index(n - 1) : -1;
    }
    int pid = parse_number(argv[4]);
    *monitor_type = k->monitor;
    *channel_id = id;
    *type_text = argv[2];
    *channel_text = argv[3];

    // The collector is reprogrammed, and the ring forgotten, only when the id, PID or collect type
    // changes; otherwise the positions carry over.
    if (id != sel.pcr_id || pid != sel.pcr_pid || k->collect != sel.pcr_type) {
        ring = ring_state{};
        fpga_set_pcr_collect(id, pid, k->collect, 1);
        sel.pcr_id = id;
        sel.pcr_pid = pid;
        sel.pcr_type = k->collect;
    }
    if (id != sel.mon_id || k->monitor != sel.mon_type) {
        fpga_clr_conti(1, k->monitor, id, 1);
        // The channel code depends on the collect type: type 3 and type 5 each have their own
        // code, type 5 split by id ranges 0–15, 16–31 and above.
        int code = 0xfff;
        if (k->collect == 3)
            code = 0xff0;
        else if (k->collect == 5)
            code = id <= 15 ? 0x8f : id <= 31 ? 0x18f : 0x28f;
        fpga_set_cc_channel(code);
        // The request blocks for a second after a monitor change, and changed = 1 leaves the PID
        // section out of this document.
        sleep(1);
        *changed = 1;
    } else {
        *changed = 0;
    }
    sel.mon_id = id;
    sel.mon_type = k->monitor;
    return 0;
}

// Returns the static buffer, valid until the next call; *len receives its length.
char *halyx_cmd_gen_status_str(int *len)
{
    status_word_job();
    int monitor_type = -1, channel_id = -1, changed = 1;
    const char *type_text = nullptr, *channel_text = nullptr;
    analyze_status_args(&monitor_type, &channel_id, &changed, &type_text, &channel_text);

    // What must follow the repeated sections is known now: its room is kept.
    std::string pid_head;
    if (changed == 0 && type_text && channel_text)
        pid_head = "<PID_bitrate type=\"" + status_escape_attr(type_text) + "\" channel=\"" +
                   status_escape_attr(channel_text) + "\">\n";
    // The tail is built before the reset so its size can be reserved. The CRC flag is cleared here
    // even if raw later drops the tail.
    const std::string tail = message_tail();
    doc.len = 0;
    doc.buf[0] = 0;
    doc.cut = false;
    // With no PID head, a 100-byte tail and a reserve of 256, lines stop at STATUS_DOC_MAX − 356,
    // unless STATUS_SECTION_LIMIT is lower.
    doc.line_limit = std::min(static_cast<int>(STATUS_SECTION_LIMIT),
                              STATUS_DOC_MAX - static_cast<int>(pid_head.size() + tail.size()) - CLOSE_RESERVE);

    doc.put("<status>\n");
    static uint32_t rates[BITRATE_ENTRIES * 2];
    memset(rates, 0, sizeof rates);
    {
        uint8_t block[BITRATE_ENTRIES * 8];
        // A failed read leaves rates zero, so every bit-rate line shows 0.
        if (fpga_read_bitrate(block, sizeof block) == 0)
            for (int i = 0; i < BITRATE_ENTRIES * 2; i++)
                rates[i] = le32(block + 4 * i);
    }
    doc.put("<SFP_IN>\n");
    // SFP in and out use pairs 0–2 and 3–5 scaled by 3/2; DDR out uses pairs 6–8 scaled by 7/4.
    bitrate_lines(rates, 0, 3, 2);
    doc.put("</SFP_IN>\n");
    doc.put("<SFP_OUT>\n");
    bitrate_lines(rates, 3, 3, 2);
    doc.put("</SFP_OUT>\n");
    doc.put("<DDR_OUT>\n");
    bitrate_lines(rates, 6, 7, 4);
    doc.put("</DDR_OUT>\n");

    static uint32_t monitor[MONITOR_ENTRIES], pid_rates[MONITOR_ENTRIES];
    // Table 21 counts the selected channel as in use only when the PID section will be written.
    bool have_monitor = read_monitor_tables(monitor, pid_rates, !pid_head.empty(), monitor_type, channel_id);
    sub_in_section(monitor, pid_rates, have_monitor);

    doc.put("<ASI_OUT>\n");
    int ports = mux_ports();
    // Also stops at the end of the bit-rate table, so ports past pair 63 are not listed.
    for (int p = 0; p < ports && ASI_OUT_FIRST + p < BITRATE_ENTRIES; p++) {
        const uint32_t *e = rates + 2 * (ASI_OUT_FIRST + p);
        if (!doc.line("<bitrate port=\"%d\" valid=\"%d\" real=\"%d\"/>\n", p + 1,
                      static_cast<int>(e[1] * 1504u / 1000u), static_cast<int>(e[0] * 1504u / 1000u)))
            break;
    }
    doc.put("</ASI_OUT>\n");

    doc.put("<SCR>\n");
    // A port opened with line is closed with put, which ignores line_limit, so tags stay balanced.
    for (int p = 0; p < ports && !doc.cut; p++) {
        if (!doc.line("<port index=\"%d\">\n", p + 1))
            break;
        for (int j = 0; j < SHM_CHANNELS; j++) {
            int emmg = get_EMMG_state(p, j), ecmg = get_ECMG_state(p, j);
            if (emmg != 1 && ecmg != 1)
                continue;
            if (!doc.line("<channel index=\"%d\" EMM_bitrate=\"%d\" EMMG=\"%s\" ECMG=\"%s\"/>\n", j + 1,
                          get_EMM_bitrate(p, j), emmg == 1 ? "RUN" : "STOP", ecmg == 1 ? "RUN" : "STOP"))
                break;
        }
        doc.put("</port>\n");
    }
    doc.put("</SCR>\n");

    // Present only when the selection did not change in this request.
    if (!pid_head.empty())
        pid_bitrate_section(monitor, pid_rates, have_monitor, monitor_type, channel_id, pid_head);

    pcr_section();
    // The tail goes in whole or not at all, before the closing tag.
    doc.raw(tail);
    doc.put("</status>\n");
    if (len)
        *len = doc.len;
    return doc.buf;
}
