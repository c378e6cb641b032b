// The scan inputs: TS files read into memory, paced or as fast as read, the
// scan source, the PID and section filters per channel and their FIFOs.
#include "emu/emu_model_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Returns the current scan source, or null when none is chosen or the chosen input holds no file.
// scan_src counts ASI inputs first, then IP inputs as EMU_ASI_INPUTS + index.
emu_source *scan_source(emu_model *m)
{
    if (m->scan_src < 0)
        return nullptr;
    emu_source *s = m->scan_src < EMU_ASI_INPUTS ? &m->asi[m->scan_src] : &m->ip[m->scan_src - EMU_ASI_INPUTS];
    return s->present() ? s : nullptr;
}

// Packets of a paced source that have arrived by `now`, counted from its start.
uint64_t arrived(const emu_source &s, int64_t now)
{
    if (now <= s.t0)
        return 0;
    // Arrived packets = elapsed microseconds times the rate in bits per second, divided by 1e6 and
    // by 188 * 8 bits per packet. For example, 38000000 bits/s for one second gives 25265. The
    // product is kept in 128 bits so long runs cannot wrap.
    unsigned __int128 bits = static_cast<unsigned __int128>(now - s.t0) * s.rate;
    uint64_t k = static_cast<uint64_t>(bits / (1000000ull * TS_PKG_LEN * 8));
    return s.loop ? k : std::min<uint64_t>(k, s.npkt);
}

// The section test as the scanner's file reader makes it, confined to the
// packet's bytes and honouring the adaptation field.
bool section_pass(emu_channel &c, const uint8_t *b, int pid)
{
    uint32_t f = c.section_filter;
    if (f == 0)
        return true;
    // Adaptation field control 0 or 2 means the packet has no payload to test. With 3, the payload
    // starts after the adaptation field's length byte and the bytes it counts.
    int afc = (b[3] >> 4) & 3;
    if (afc == 0 || afc == 2)
        return false;
    int pos = 4;
    if (afc == 3)
        pos += 1 + b[4];
    if (pos >= TS_PKG_LEN)
        return false;
    // Bit 24 enables the table id test against the low byte, and bit 25 enables the table id
    // extension test against bits 8..23.
    bool tid_en = (f >> 24) & 1, ext_en = (f >> 25) & 1;
    bool pusi = b[1] & 0x40;
    bool deliver;
    if (pusi) {
        // On a payload unit start, the pointer field gives the new section's start. A nonzero
        // pointer means the leading bytes finish the previous section, so a packet that continues
        // a wanted section is delivered even when the new section does not match.
        int p = b[pos];
        int s = pos + 1 + p;
        bool inside = s <= TS_PKG_LEN - 2;
        bool match = inside && (!tid_en || b[s] == (f & 0xff)) &&
                     (!ext_en || (s + 4 < TS_PKG_LEN && static_cast<uint32_t>((b[s + 3] << 8) | b[s + 4]) == ((f >> 8) & 0xffff)));
        bool in = c.in_wanted[pid];
        deliver = (inside && match) || (in && p != 0);
        // Whether later packets of this PID are delivered follows whether the section starting
        // here matched.
        if (deliver)
            c.in_wanted[pid] = match;
    } else {
        // Without a unit start, a packet is delivered only while the section it continues is
        // wanted.
        deliver = c.in_wanted[pid];
    }
    if (!deliver)
        c.in_wanted[pid] = false;
    return deliver;
}

bool packet_passes(emu_model *m, emu_channel &c, const uint8_t *b)
{
    if (b[0] != 0x47)
        return false;
    int pid = ((b[1] & 0x1f) << 8) | b[2];
    // Silenced PIDs are dropped for every channel, before the channel's own PID set is tested.
    if (m->silent[pid] || !c.pids[pid])
        return false;
    return section_pass(c, b, pid);
}

void fifo_push(emu_model *m, emu_channel &c, const uint8_t *b)
{
    // An injected drop consumes a passing packet and counts it as lost, the same way a full FIFO
    // does.
    if (m->inject_drop > 0) {
        m->inject_drop--;
        c.pending_drops++;
        return;
    }
    if (c.fifo.size() >= EMU_FIFO_UNITS) {
        c.pending_drops++;
        return;
    }
    hw_pkg u = {};
    memcpy(u.ts, b, TS_PKG_LEN);
    // The first trailer word tells the reader how many units were lost just before this one; the
    // count then restarts at zero.
    u.trailer[0] = c.pending_drops;
    c.pending_drops = 0;
    c.fifo.push_back(u);
}

// k wraps modulo the packet count, which is how a looping source repeats.
const uint8_t *packet_at(const emu_source &s, uint64_t k) { return s.data.data() + (k % s.npkt) * TS_PKG_LEN; }

void channel_fill(emu_model *m, emu_channel &c)
{
    emu_source *s = scan_source(m);
    if (!s)
        return;
    // With no PID enabled, the paced position is kept at the present, so enabling a filter later
    // does not replay the backlog.
    if (c.pids.none()) {
        if (s->rate)
            c.next_k = arrived(*s, emu_now_us());
        return;
    }
    if (s->rate == 0) {
        // As fast as read: up to one pass over the file for one passing unit.
        for (size_t n = 0; n < s->npkt && c.fifo.empty(); n++) {
            // The unpaced cursor belongs to the source, not the channel, so channels reading one
            // source share its progress. A file that does not loop stops at its end.
            if (!s->loop && s->cursor >= s->npkt)
                break;
            const uint8_t *b = packet_at(*s, s->cursor++);
            if (packet_passes(m, c, b))
                fifo_push(m, c, b);
        }
        return;
    }
    uint64_t target = arrived(*s, emu_now_us());
    // A channel up to 2000000 packets behind is caught up in full; further behind, the oldest
    // packets are skipped. For example, target 5000000 with next_k 0 resumes at 3000000.
    constexpr uint64_t k_catch_up = 2000000;
    if (target > c.next_k + k_catch_up)
        c.next_k = target - k_catch_up;
    for (; c.next_k < target; c.next_k++) {
        const uint8_t *b = packet_at(*s, c.next_k);
        if (packet_passes(m, c, b))
            fifo_push(m, c, b);
    }
}

// The whole file, checked: whole packets, each with its sync byte. A file
// cut short while it is read gives what was read, never a fault later.
int read_ts_file(const std::string &path, std::vector<uint8_t> *data, std::string *err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    emu_fd_owner owner;
    owner.fd = fd;
    struct stat st;
    // The reserve is taken only for non-empty regular files; reading continues to end of file
    // either way.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data->reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = "cannot read " + path + ": " + strerror(errno);
            return -1;
        }
        if (n == 0)
            break;
        data->insert(data->end(), buf, buf + n);
    }
    if (data->empty()) {
        *err = path + " holds no transport-stream packet";
        return -1;
    }
    if (data->size() % TS_PKG_LEN) {
        *err = path + " is not whole 188-byte packets (" + std::to_string(data->size()) + " bytes)";
        return -1;
    }
    // Each packet's first byte must be the sync byte, and the first bad packet is named by its
    // index.
    for (size_t k = 0; k < data->size() / TS_PKG_LEN; k++) {
        if ((*data)[k * TS_PKG_LEN] != 0x47) {
            *err = path + ": packet " + std::to_string(k) + " does not start with the sync byte 0x47";
            return -1;
        }
    }
    return 0;
}

bool is_scan_source(const emu_model *m, const emu_source *s)
{
    return m->scan_src >= 0 &&
           s == (m->scan_src < EMU_ASI_INPUTS ? &m->asi[m->scan_src] : &m->ip[m->scan_src - EMU_ASI_INPUTS]);
}

} // namespace

void emu_channel_reset(emu_model *m, emu_channel &c)
{
    c.fifo.clear();
    c.pending_drops = 0;
    c.in_wanted.reset();
    emu_source *s = scan_source(m);
    // For a paced source, next_k is set to the packets arrived so far, so the channel resumes at
    // the present; otherwise it is 0.
    c.next_k = s && s->rate ? arrived(*s, emu_now_us()) : 0;
}

void emu_reset_all_channels(emu_model *m)
{
    for (emu_channel &c : m->chan)
        emu_channel_reset(m, c);
}

int emu_read_pkg(emu_model *m, int64_t ch, uint8_t *out, size_t len, bool *wrote)
{
    // Only a whole unit of HW_PKG_LEN bytes can be read, and only from a channel below
    // EMU_SCAN_CHANNELS.
    if (!emu_valid_index(ch, EMU_SCAN_CHANNELS) || len != HW_PKG_LEN)
        return -1;
    emu_channel &c = m->chan[ch];
    channel_fill(m, c);
    if (c.fifo.empty())
        return 0;
    hw_pkg u = c.fifo.front();
    c.fifo.pop_front();
    // An injected bad sync overwrites the unit's first byte so it fails the 0x47 check; each count
    // spoils one unit.
    if (m->inject_bad_sync > 0) {
        m->inject_bad_sync--;
        u.ts[0] = 0xb8;
    }
    memcpy(out, &u, HW_PKG_LEN);
    *wrote = true;
    return 1;
}

int emu_scan_source_request(emu_model *m, const int64_t *a)
{
    // a[1] is an IP address, with 0 meaning a numbered input, and a[2] is the port. With 8 ASI
    // inputs and address 0, port 3 selects ASI 3 and port 10 selects IP input 2; any other port
    // leaves no source.
    uint32_t ip = static_cast<uint32_t>(a[1]);
    int64_t port = a[2];
    int src = -1;
    int asi_n = emu_asi_inputs(m);
    if (ip == 0) {
        if (port >= 0 && port < asi_n)
            src = static_cast<int>(port);
        else if (port >= asi_n && port - asi_n < EMU_IP_INPUTS)
            src = EMU_ASI_INPUTS + static_cast<int>(port - asi_n);
    } else {
        // A nonzero address is looked up with its port in ip_map; if that fails, the port falls
        // back to the numbering used above.
        auto it = port >= 0 && port <= 0xffff ? m->ip_map.find({ip, static_cast<int>(port)}) : m->ip_map.end();
        if (it != m->ip_map.end())
            src = EMU_ASI_INPUTS + it->second;
        else if (port >= asi_n && port - asi_n < EMU_IP_INPUTS)
            src = EMU_ASI_INPUTS + static_cast<int>(port - asi_n);
    }
    // The request always succeeds, even when no source is chosen, and every channel is cleared.
    m->scan_src = src;
    emu_record_setting(m, "scan_source", emu_join_words(a, 3));
    emu_reset_all_channels(m);
    return 0;
}

int32_t emu_lock_word(const emu_model *m, int64_t i)
{
    if (!emu_valid_index(i, EMU_SCAN_CHANNELS))
        return 0;
    // A lock set by the control commands overrides the derived one. Otherwise each ASI channel
    // reports whether its input holds a file, and the channel just past them reports IP input 0.
    if (m->lock_set[i])
        return m->lock[i];
    int n = emu_asi_inputs(m);
    if (i < n)
        return m->asi[i].present();
    return i == n && m->ip[0].present();
}

emu_source *emu_input_by_number(emu_model *m, int64_t n, bool *ip, int *index)
{
    int asi_n = emu_asi_inputs(m);
    if (emu_valid_index(n, asi_n)) {
        *ip = false;
        *index = static_cast<int>(n);
        return &m->asi[n];
    }
    // With 8 ASI inputs, numbers 8..23 give IP inputs 0..15; anything else gives null.
    if (n >= asi_n && emu_valid_index(n - asi_n, EMU_IP_INPUTS)) {
        *ip = true;
        *index = static_cast<int>(n - asi_n);
        return &m->ip[n - asi_n];
    }
    return nullptr;
}

void emu_input_stop(emu_model *m, emu_source *s)
{
    *s = emu_source();
    if (is_scan_source(m, s))
        emu_reset_all_channels(m);
}

int emu_model_add_input(emu_model *m, bool ip, int n, const char *source, std::string *err)
{
    // n is checked against the array size, not against the ASI count in hw_info.
    if (n < 0 || n >= (ip ? EMU_IP_INPUTS : EMU_ASI_INPUTS)) {
        *err = "input number out of range";
        return -1;
    }
    std::string s = source;
    std::string path = s;
    bool loop = false;
    uint64_t rate = EMU_DEFAULT_RATE;
    // Options come after the last colons that introduce them.
    for (;;) {
        // Options are peeled from the right: "a.ts:loop:rate=0" takes rate=0, then loop, leaving
        // a.ts. The first part that is not an option ends the scan, so a colon inside the file
        // name stays.
        size_t c = path.rfind(':');
        if (c == std::string::npos)
            break;
        std::string opt = path.substr(c + 1);
        if (opt == "loop") {
            loop = true;
        } else if (opt.rfind("rate=", 0) == 0) {
            int64_t r;
            // The rate accepts any form emu_parse_int does; negative values are refused, and 0
            // means unpaced.
            if (!emu_parse_int(opt.substr(5), &r) || r < 0) {
                *err = "bad rate in " + s;
                return -1;
            }
            rate = static_cast<uint64_t>(r);
        } else {
            break;
        }
        path.erase(c);
    }
    std::vector<uint8_t> data;
    if (read_ts_file(path, &data, err) != 0)
        return -1;
    emu_source &src = ip ? m->ip[n] : m->asi[n];
    src.path = path;
    src.npkt = data.size() / TS_PKG_LEN;
    src.data = std::move(data);
    src.loop = loop;
    src.rate = rate;
    // Setting t0 restarts pacing, so a paced source's arrived count begins at 0 from now.
    src.t0 = emu_now_us();
    src.cursor = 0;
    // A replaced input is read from its start on.
    if (is_scan_source(m, &src))
        emu_reset_all_channels(m);
    return 0;
}
