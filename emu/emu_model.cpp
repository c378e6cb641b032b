// The model's tables and words and the request dispatch; the scan inputs,
// the output capture and the control commands have a file each.
#include "emu/emu_model_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

namespace {

// Table 18 is written as 2048 items in two requests; table 12 holds either
// layout (512 x 4 or 256 x 8) in the same 2048 bytes.
constexpr emu_table_def k_tables[] = {
    {FPGA_TB_PID_MAP, 256, 8, EMU_TB_PER_PORT},
    {FPGA_TB_PROG_INDEX, 512, 8, EMU_TB_SHARED},
    {FPGA_TB_IN_ADDR_INDEX, 512, 4, EMU_TB_SHARED},
    {FPGA_TB_IP_OUT_PID, 1024, 12, EMU_TB_SHARED},
    {FPGA_TB_IP_OUT_MASK, 64, 8, EMU_TB_SHARED},
    {FPGA_TB_IP_OUT_ADDR, 64, 16, EMU_TB_SHARED},
    {FPGA_TB_PCR_INSERT_PID, 512, 4, EMU_TB_SHARED},
    {FPGA_TB_PCR_INSERT_INTERNAL, 512, 4, EMU_TB_SHARED},
    {FPGA_TB_IN_PID, 2048, 8, EMU_TB_SHARED},
    {FPGA_TB_ASI_RCV_FILTER, 256, 4, EMU_TB_PER_ASI_IN},
    {FPGA_TB_PID_MONITOR, 512, 4, EMU_TB_SHARED},
    {FPGA_TB_PID_BITRATE, 512, 4, EMU_TB_SHARED},
    {FPGA_TB_PCR_COLLECT, 256, 16, EMU_TB_SHARED},
};

// Number of images kept for a table: one per port for per-port tables, one per ASI input
// (EMU_ASI_INPUTS) for per-input tables, and otherwise a single image addressed as port 0.
int table_copies(const emu_table_def &t)
{
    return t.scope == EMU_TB_PER_PORT ? FPGA_MAX_PORTS : t.scope == EMU_TB_PER_ASI_IN ? EMU_ASI_INPUTS : 1;
}

// Cap on request-log lines; emu_model_request drops the oldest line once the log holds this many.
constexpr size_t k_log_max = 200000;
// Each word keeps its latest values; a scanner sets its filters on every
// read, so the oldest give way.
constexpr size_t k_history_max = 10000;

// memcpy that copies nothing for a zero length: the buffer of an empty
// request may be null.
void copy_bytes(void *dst, const void *src, size_t n)
{
    if (n)
        memcpy(dst, src, n);
}

// Every word is range-checked before it is multiplied or narrowed: the
// offset counts 32-byte units within the image, the item count and size
// each fit the image, so neither product can wrap.
int table_rw(emu_model *m, bool write, const int64_t *a, const fpga_req_buf *b, int nbuf, bool *wrote)
{
    // Words as the table request lays them out: a[0] port or input, a[1] offset, a[2] item count,
    // a[3] table id, a[5] bytes per item. Example: offset 2 with 10 items of 4 bytes starts at 2 *
    // FPGA_TB_OFFSET_UNIT and covers 40 bytes, so the one buffer must be exactly 40 bytes long.
    int64_t port = a[0], offset = a[1], item_num = a[2], id = a[3], word_num = a[5];
    std::vector<uint8_t> *img = emu_table_image(m, id, port);
    // An unknown table, a port beyond the table's copies or a request without exactly one buffer
    // is refused before any bounds are computed.
    if (nbuf != 1 || !img)
        return -1;
    const int64_t size = static_cast<int64_t>(img->size());
    if (offset < 0 || offset > size / FPGA_TB_OFFSET_UNIT || item_num < 0 || item_num > size || word_num <= 0 ||
        word_num > size)
        return -1;
    uint64_t start = static_cast<uint64_t>(offset) * FPGA_TB_OFFSET_UNIT;
    uint64_t len = static_cast<uint64_t>(item_num) * static_cast<uint64_t>(word_num);
    if (len != b[0].len || start + len > img->size())
        return -1;
    // Only a read fills the caller's buffer, so only a read sets *wrote.
    if (write) {
        copy_bytes(img->data() + start, b[0].ptr, len);
    } else {
        copy_bytes(b[0].ptr, img->data() + start, len);
        *wrote = true;
    }
    return 0;
}

// One matching write of an injected fault: the first `after` pass, the next
// `left` are refused (counted in refused); the last clears the target.
bool fault_fires(int64_t *target, int *after, int *left, uint64_t *refused)
{
    // Example with after 2 and left 1: the first two matching writes pass, the third is refused,
    // left reaches 0 and target becomes -1, so no later write matches.
    if (*after > 0) {
        (*after)--;
        return false;
    }
    if (--*left == 0)
        *target = -1;
    (*refused)++;
    return true;
}

// Whether this write of table `id` is one the control commands asked to refuse.
bool injected_write_fault(emu_model *m, int64_t id)
{
    // fault_fires runs only for a matching, still armed fault, so writes to other tables never use
    // up the after count.
    return id == m->fail_table && m->fail_left > 0 &&
           fault_fires(&m->fail_table, &m->fail_after, &m->fail_left, &m->refused_table_writes);
}

// The requests that set a register of the device, rather than a table, a
// filter or a unit.
bool is_reg_write(unsigned code)
{
    switch (code) {
    case FPGA_IOC_SET_REG:
    case FPGA_IOC_SET_OUT_RATE:
    case FPGA_IOC_SET_OUT_MODE:
    case FPGA_IOC_SET_ASI_OUT_DIR:
    case FPGA_IOC_SET_ASI_OUT_MUX_INDEX:
    case FPGA_IOC_SET_MULTICAST_SRC_IP:
    case FPGA_IOC_SET_IP_OUT_TTL:
    case FPGA_IOC_SET_CC_CHANNEL:
    case FPGA_IOC_SET_OUT_ASI_GLOBAL_CTRL:
        return true;
    default:
        return false;
    }
}

// Whether this register write is one the control commands asked to refuse.
bool injected_reg_fault(emu_model *m, unsigned code, const int64_t *a)
{
    if (m->fail_reg_left <= 0 || !is_reg_write(code))
        return false;
    // With EMU_REG_ANY, any request listed in is_reg_write matches; otherwise only
    // FPGA_IOC_SET_REG whose first word equals fail_reg does.
    if (m->fail_reg != EMU_REG_ANY && (code != FPGA_IOC_SET_REG || a[0] != m->fail_reg))
        return false;
    return fault_fires(&m->fail_reg, &m->fail_reg_after, &m->fail_reg_left, &m->refused_reg_writes);
}

int put_word(const fpga_req_buf *b, int nbuf, uint32_t v, bool *wrote)
{
    // Exactly one 4-byte buffer is required; the word is copied in host byte order.
    if (nbuf != 1 || b[0].len != 4)
        return -1;
    memcpy(b[0].ptr, &v, 4);
    *wrote = true;
    return 0;
}

// Copies the first b[0].len bytes of src (size bytes) out to the one buffer.
int put_bytes(const fpga_req_buf *b, int nbuf, const void *src, size_t size, bool *wrote)
{
    // The caller may ask for a prefix but not for more than the source holds: for the 16-word
    // status array, a 16-byte buffer gets words 0..3, and a 65-byte buffer is refused.
    if (nbuf != 1 || b[0].len > size)
        return -1;
    copy_bytes(b[0].ptr, src, b[0].len);
    *wrote = true;
    return 0;
}

int set_indexed(emu_model *m, const char *name, const int64_t *a, int64_t count, int nwords)
{
    if (!emu_valid_index(a[0], count))
        return -1;
    // Records words 1..nwords-1 under name[index]. With nwords 2, SET_OUT_RATE for port 1 with
    // a[1] = 5 adds 5 to the history of out_rate[1].
    emu_record_setting(m, std::string(name) + "[" + std::to_string(a[0]) + "]", emu_join_words(a, nwords, 1));
    return 0;
}

int logic_chunk(emu_model *m, const int64_t *a, const fpga_req_buf *b, int nbuf)
{
    int64_t offset = a[1], len = a[2], total = a[3];
    // These bounds keep offset + len within total: offset lies in 0..total and len is at most
    // total - offset.
    if (nbuf != 1 || total <= 0 || offset < 0 || offset > total || len < 0 || len > total - offset)
        return -1;
    // A chunk at offset 0 starts a new load and forgets any partial one.
    if (offset == 0) {
        m->logic_total = total;
        m->logic_received = 0;
        m->logic_loaded = 0;
    }
    // Chunks must arrive in order and under one total. For total 100, chunks (0,40) then (40,60)
    // load the logic, but a chunk at offset 50 after the first is refused.
    if (total != m->logic_total || offset != m->logic_received)
        return -1;
    (void)b;
    m->logic_received += len;
    if (m->logic_received == total)
        m->logic_loaded = 1;
    // The history shows progress as received/total, e.g. 40/100 after the first chunk.
    emu_record_setting(m, "logic", std::to_string(m->logic_received) + "/" + std::to_string(total));
    return 0;
}

int dispatch(emu_model *m, unsigned code, bool no_block, int n, const int64_t *a, const fpga_req_buf *b, int nbuf,
             bool *wrote, std::string *note)
{
    char name[16];
    // A request without an argument block carries no words, so only its code is recorded, as
    // ioctl_ plus at least four hex digits, with - as the value.
    if (no_block) {
        snprintf(name, sizeof name, "ioctl_%04x", code);
        emu_record_setting(m, name, "-");
        return 0;
    }
    // Injected register faults are checked before the switch, so a refused write records no
    // setting; the note marks the log line.
    if (injected_reg_fault(m, code, a)) {
        *note = " injected";
        return -1;
    }
    switch (code) {
    // Both lock requests read the same per-channel lock word, and the index must name one of the
    // EMU_SCAN_CHANNELS channels.
    case FPGA_IOC_GET_ASI_IN_LOCK:
    case FPGA_IOC_GET_LOCK_STATE:
        if (!emu_valid_index(a[0], EMU_SCAN_CHANNELS))
            return -1;
        return put_word(b, nbuf, static_cast<uint32_t>(emu_lock_word(m, a[0])), wrote);
    case FPGA_IOC_GET_ASI_OUT_BITRATE:
        if (!emu_valid_index(a[0], FPGA_MAX_PORTS))
            return -1;
        return put_word(b, nbuf, static_cast<uint32_t>(m->out_bitrate[a[0]]), wrote);
    case FPGA_IOC_GET_HW_INFO:
        return put_word(b, nbuf, m->hw_info, wrote);
    case FPGA_IOC_SET_OUT_RATE:
        return set_indexed(m, "out_rate", a, FPGA_MAX_PORTS, 2);
    case FPGA_IOC_SET_OUT_MODE:
        return set_indexed(m, "out_mode", a, FPGA_MAX_PORTS, 2);
    case FPGA_IOC_SET_ASI_OUT_DIR:
        return set_indexed(m, "asi_out_dir", a, FPGA_MAX_PORTS, 2);
    case FPGA_IOC_SET_ASI_OUT_MUX_INDEX:
        return set_indexed(m, "asi_out_mux_index", a, FPGA_MAX_PORTS, 2);
    case FPGA_IOC_SET_REG:
        // Both indices must be below 256; the value in a[2] is recorded under reg[a0][a1] as
        // given.
        if (!emu_valid_index(a[0], 256) || !emu_valid_index(a[1], 256))
            return -1;
        emu_record_setting(m, "reg[" + std::to_string(a[0]) + "][" + std::to_string(a[1]) + "]", std::to_string(a[2]));
        return 0;
    case FPGA_IOC_WRITE_TABLE:
        if (injected_write_fault(m, a[3])) {
            *note = " injected";
            return -1;
        }
        return table_rw(m, true, a, b, nbuf, wrote);
    case FPGA_IOC_READ_TABLE:
        return table_rw(m, false, a, b, nbuf, wrote);
    // Returns 1 when a unit was copied out, 0 when the channel's FIFO stays empty, and -1 on a bad
    // channel or length.
    case FPGA_IOC_READ_PKG:
        if (nbuf != 1)
            return -1;
        return emu_read_pkg(m, a[0], static_cast<uint8_t *>(b[0].ptr), b[0].len, wrote);
    case FPGA_IOC_SEND_PKG:
        if (nbuf != 1)
            return -1;
        return emu_send_pkg(m, a[0], static_cast<const uint8_t *>(b[0].ptr), b[0].len, a[2], note);
    case FPGA_IOC_CONFIG_LOGIC:
        return logic_chunk(m, a, b, nbuf);
    case FPGA_IOC_SET_PID_FILTER: {
        // The words are channel, PID and enable flag; PIDs are 13-bit, 0..8191.
        int64_t ch = a[0], pid = a[1], en = a[2];
        if (!emu_valid_index(pid, 8192) || !emu_valid_index(ch, EMU_SCAN_CHANNELS))
            return -1;
        emu_record_setting(m, "pid_filter[" + std::to_string(ch) + "]", emu_join_words(a, 3, 1));
        // Enabling a PID clears the channel's FIFO and section state, while disabling a single PID
        // leaves queued units in place.
        if (en) {
            m->chan[ch].pids.set(static_cast<size_t>(pid));
            emu_channel_reset(m, m->chan[ch]);
        } else if (pid == 0x1fff) {
            // The null PID switched off closes the filter of every channel.
            for (emu_channel &c : m->chan) {
                c.pids.reset();
                emu_channel_reset(m, c);
            }
        } else {
            m->chan[ch].pids.reset(static_cast<size_t>(pid));
        }
        return 0;
    }
    case FPGA_IOC_SET_SECTION_FILTER:
        if (!emu_valid_index(a[0], EMU_SCAN_CHANNELS))
            return -1;
        // A new section filter clears the channel, so units passed under the old filter are never
        // delivered.
        m->chan[a[0]].section_filter = static_cast<uint32_t>(a[1]);
        emu_channel_reset(m, m->chan[a[0]]);
        emu_record_setting(m, "section_filter[" + std::to_string(a[0]) + "]", std::to_string(a[1]));
        return 0;
    case FPGA_IOC_SET_SCAN_SOURCE:
        return emu_scan_source_request(m, a);
    case FPGA_IOC_READ_BITRATE:
        return put_bytes(b, nbuf, m->bitrate, sizeof m->bitrate, wrote);
    case FPGA_IOC_READ_STATUS:
        return put_bytes(b, nbuf, m->status, sizeof m->status, wrote);
    case FPGA_IOC_SET_MULTICAST_SRC_IP:
        emu_record_setting(m, "multicast_src_ip", emu_join_words(a, n));
        return 0;
    case FPGA_IOC_SET_IP_OUT_TTL:
        emu_record_setting(m, "ip_out_ttl", emu_join_words(a, n));
        return 0;
    case FPGA_IOC_SET_CC_CHANNEL:
        emu_record_setting(m, "cc_channel", emu_join_words(a, n));
        return 0;
    case FPGA_IOC_SET_OUT_ASI_GLOBAL_CTRL:
        emu_record_setting(m, "out_asi_global_ctrl", emu_join_words(a, n));
        return 0;
    case FPGA_IOC_CLR_CONTI:
        emu_record_setting(m, "clr_conti", emu_join_words(a, n));
        return 0;
    case FPGA_IOC_SET_PCR_COLLECT:
        emu_record_setting(m, "pcr_collect", emu_join_words(a, n));
        return 0;
    // Codes not listed above succeed and are recorded by number, so each such request still leaves
    // a setting entry.
    default:
        snprintf(name, sizeof name, "ioctl_%04x", code);
        emu_record_setting(m, name, emu_join_words(a, n));
        return 0;
    }
}

} // namespace

int64_t emu_now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Uses monotonic microseconds, so pacing and log times do not jump when the wall clock
    // changes.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::vector<uint8_t> *emu_table_image(emu_model *m, int64_t id, int64_t port)
{
    // Only ids listed in k_tables have images; shared tables have one copy and so accept only port
    // 0.
    for (const emu_table_def &t : k_tables) {
        if (t.id != id)
            continue;
        auto &copies = m->tables[t.id];
        if (!emu_valid_index(port, static_cast<int64_t>(copies.size())))
            return nullptr;
        return &copies[static_cast<size_t>(port)];
    }
    return nullptr;
}

void emu_reset_tables(emu_model *m)
{
    // Every image is re-created zero-filled at items * bytes, e.g. 512 x 4 = 2048 bytes per copy.
    m->tables.clear();
    for (const emu_table_def &t : k_tables)
        m->tables[t.id].assign(static_cast<size_t>(table_copies(t)),
                               std::vector<uint8_t>(static_cast<size_t>(t.items * t.bytes)));
}

void emu_record_setting(emu_model *m, const std::string &name, const std::string &value)
{
    // Each setting name keeps its own history of at most k_history_max values, oldest first.
    std::deque<std::string> &h = m->settings[name];
    if (h.size() >= k_history_max)
        h.pop_front();
    h.push_back(value);
}

std::string emu_join_words(const int64_t *arg, int n, int first)
{
    std::string s;
    // Example: words {3, 7, 9} with n 3 and first 1 give "7,9"; when n is at or below first, the
    // result is an empty string.
    for (int i = first; i < n; i++) {
        if (i > first)
            s += ",";
        s += std::to_string(arg[i]);
    }
    return s;
}

int emu_mux_ports(const emu_model *m)
{
    // Bits 28..31 hold log2 of the multiplexer port count, capped at FPGA_MAX_PORTS. The default
    // 0x1311f100 has 1 there, giving 2 ports; a zero field also gives 2.
    int f = (m->hw_info >> 28) & 0xf;
    int n = f ? std::min(1 << f, static_cast<int>(FPGA_MAX_PORTS)) : 0;
    return n ? n : 2;
}

int emu_asi_inputs(const emu_model *m)
{
    // Bits 24..27 hold log2 of the ASI input count, capped at EMU_ASI_INPUTS. The default has 3
    // there, giving 8; a zero field also gives 8.
    int f = (m->hw_info >> 24) & 0xf;
    int n = f ? std::min(1 << f, static_cast<int>(EMU_ASI_INPUTS)) : 0;
    return n ? n : 8;
}

bool emu_parse_int(const std::string &s, int64_t *v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts 0x for hexadecimal and a leading 0 for octal. errno catches out-of-range
    // values and *end catches any trailing text, so "12k" is refused.
    long long x = strtoll(s.c_str(), &end, 0);
    if (errno || *end)
        return false;
    *v = x;
    return true;
}

emu_model *emu_model_new()
{
    emu_model *m = new emu_model;
    // Tables must be sized before the first table request, because table_rw bounds every access by
    // image size.
    emu_reset_tables(m);
    return m;
}

void emu_model_free(emu_model *m) { delete m; }

void emu_model_set_hw_info(emu_model *m, uint32_t info)
{
    m->hw_info = info;
    m->hw_info_start = info;
}

int emu_model_request(emu_model *m, const char *prog, unsigned code, bool no_block, int arg_num,
                      const int64_t arg[7], const fpga_req_buf *bufs, int nbuf, bool *wrote_out)
{
    *wrote_out = false;
    std::string note;
    // Word counts outside 0..7 are clamped, so neither dispatch nor the log reads past the seven
    // words.
    int n = std::clamp(arg_num, 0, 7);
    int r = dispatch(m, code, no_block, n, arg, bufs, nbuf, wrote_out, &note);

    std::string args;
    // The log lists each argument word and prints buf for any word the marshalling resolved to a
    // buffer, e.g. "0,buf,12".
    if (no_block) {
        args = "-";
    } else {
        for (int i = 0; i < n; i++) {
            bool is_buf = false;
            for (int j = 0; j < nbuf; j++)
                is_buf |= bufs[j].word == i;
            if (i)
                args += ",";
            args += is_buf ? "buf" : std::to_string(arg[i]);
        }
    }
    // Line layout: microseconds, program name or ?, code name, code in hex, the words, then ->
    // with the result and any note such as " injected".
    char head[96];
    snprintf(head, sizeof head, "%lld %s %s 0x%04x ", static_cast<long long>(emu_now_us()),
             prog && *prog ? prog : "?", fpga_code_name(code), code);
    if (m->log.size() >= k_log_max)
        m->log.pop_front();
    m->log.push_back(head + args + " -> " + std::to_string(r) + note);
    return r;
}
