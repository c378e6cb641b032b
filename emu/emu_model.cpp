#include "emu/emu_model.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

enum table_scope { TB_SHARED, TB_PER_PORT, TB_PER_ASI_IN };

struct table_def {
    int id;
    int items;
    int bytes;
    table_scope scope;
};

// Table 18 is written as 2048 items in two requests; table 12 holds either
// layout (512 x 4 or 256 x 8) in the same 2048 bytes.
constexpr table_def k_tables[] = {
    {FPGA_TB_PID_MAP, 256, 8, TB_PER_PORT},
    {FPGA_TB_PROG_INDEX, 512, 8, TB_SHARED},
    {FPGA_TB_IN_ADDR_INDEX, 512, 4, TB_SHARED},
    {FPGA_TB_IP_OUT_PID, 1024, 12, TB_SHARED},
    {FPGA_TB_IP_OUT_MASK, 64, 8, TB_SHARED},
    {FPGA_TB_IP_OUT_ADDR, 64, 16, TB_SHARED},
    {FPGA_TB_PCR_INSERT_PID, 512, 4, TB_SHARED},
    {FPGA_TB_PCR_INSERT_INTERNAL, 512, 4, TB_SHARED},
    {FPGA_TB_IN_PID, 2048, 8, TB_SHARED},
    {FPGA_TB_ASI_RCV_FILTER, 256, 4, TB_PER_ASI_IN},
    {FPGA_TB_PID_MONITOR, 512, 4, TB_SHARED},
    {FPGA_TB_PID_BITRATE, 512, 4, TB_SHARED},
    {FPGA_TB_PCR_COLLECT, 256, 16, TB_SHARED},
};

const table_def *find_table(int id)
{
    for (const table_def &t : k_tables)
        if (t.id == id)
            return &t;
    return nullptr;
}

int table_copies(const table_def &t)
{
    return t.scope == TB_PER_PORT ? FPGA_MAX_PORTS : t.scope == TB_PER_ASI_IN ? EMU_ASI_INPUTS : 1;
}

struct mapped_file {
    const uint8_t *data = nullptr;
    size_t len = 0;
    ~mapped_file()
    {
        if (data)
            munmap(const_cast<uint8_t *>(data), len);
    }
};

struct emu_source {
    std::string path;
    std::unique_ptr<mapped_file> file;
    size_t npkt = 0;
    bool loop = false;
    uint64_t rate = EMU_DEFAULT_RATE;
    int64_t t0 = 0;
    uint64_t cursor = 0; // next packet of an unpaced source
    bool present() const { return npkt != 0; }
};

struct emu_channel {
    std::bitset<8192> pids;
    std::bitset<8192> in_wanted;
    uint32_t section_filter = 0;
    std::deque<hw_pkg> fifo;
    uint32_t pending_drops = 0;
    uint64_t next_k = 0;
};

struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

struct emu_model {
    uint32_t hw_info_start = EMU_DEFAULT_HW_INFO;
    uint32_t hw_info = EMU_DEFAULT_HW_INFO;
    std::map<int, std::vector<std::vector<uint8_t>>> tables;
    std::map<std::string, std::deque<std::string>> settings;
    std::deque<std::string> log;
    int32_t lock[EMU_SCAN_CHANNELS] = {};
    bool lock_set[EMU_SCAN_CHANNELS] = {};
    int32_t out_bitrate[FPGA_MAX_PORTS] = {};
    uint32_t bitrate[128] = {};
    uint32_t status[16] = {};
    // Logic load in progress.
    int64_t logic_total = -1, logic_received = 0;
    int logic_loaded = 0;

    emu_source asi[EMU_ASI_INPUTS];
    emu_source ip[EMU_IP_INPUTS];
    std::map<std::pair<uint32_t, int>, int> ip_map;
    int scan_src = -1; // ASI n, or EMU_ASI_INPUTS + IP n
    emu_channel chan[EMU_SCAN_CHANNELS];

    // Faults to inject on the scan path.
    int inject_bad_sync = 0;
    int inject_drop = 0;
    std::bitset<8192> silent;

    // Output.
    std::string capture_dir;
    std::map<std::string, std::unique_ptr<fd_owner>> capture_files;
    std::unique_ptr<fd_owner> units_csv;
    std::map<int, uint64_t> port_units, ip_out_units;
    uint64_t rejected_units = 0;
};

int64_t emu_now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

constexpr size_t k_log_max = 200000;

void reset_tables(emu_model *m)
{
    m->tables.clear();
    for (const table_def &t : k_tables)
        m->tables[t.id].assign(static_cast<size_t>(table_copies(t)),
                               std::vector<uint8_t>(static_cast<size_t>(t.items * t.bytes)));
}

// Each word keeps its latest values; a scanner sets its filters on every
// read, so the oldest give way.
constexpr size_t k_history_max = 10000;

void record_setting(emu_model *m, const std::string &name, const std::string &value)
{
    std::deque<std::string> &h = m->settings[name];
    if (h.size() >= k_history_max)
        h.pop_front();
    h.push_back(value);
}

std::string join_words(const int64_t *arg, int n, int first = 0)
{
    std::string s;
    for (int i = first; i < n; i++) {
        if (i > first)
            s += ",";
        s += std::to_string(arg[i]);
    }
    return s;
}

int mux_ports(const emu_model *m)
{
    int f = (m->hw_info >> 28) & 0xf;
    int n = f ? std::min(1 << f, static_cast<int>(FPGA_MAX_PORTS)) : 0;
    return n ? n : 2;
}

int asi_inputs(const emu_model *m)
{
    int f = (m->hw_info >> 24) & 0xf;
    int n = f ? std::min(1 << f, static_cast<int>(EMU_ASI_INPUTS)) : 0;
    return n ? n : 8;
}

// --- Scan path -------------------------------------------------------------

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
    unsigned __int128 bits = static_cast<unsigned __int128>(now - s.t0) * s.rate;
    uint64_t k = static_cast<uint64_t>(bits / (1000000ull * TS_PKG_LEN * 8));
    return s.loop ? k : std::min<uint64_t>(k, s.npkt);
}

void channel_reset(emu_model *m, emu_channel &c)
{
    c.fifo.clear();
    c.pending_drops = 0;
    c.in_wanted.reset();
    emu_source *s = scan_source(m);
    c.next_k = s && s->rate ? arrived(*s, emu_now_us()) : 0;
}

void reset_all_channels(emu_model *m)
{
    for (emu_channel &c : m->chan)
        channel_reset(m, c);
}

// The section test as the scanner's file reader makes it, confined to the
// packet's bytes and honouring the adaptation field.
bool section_pass(emu_channel &c, const uint8_t *b, int pid)
{
    uint32_t f = c.section_filter;
    if (f == 0)
        return true;
    int afc = (b[3] >> 4) & 3;
    if (afc == 0 || afc == 2)
        return false;
    int pos = 4;
    if (afc == 3)
        pos += 1 + b[4];
    if (pos >= TS_PKG_LEN)
        return false;
    bool tid_en = (f >> 24) & 1, ext_en = (f >> 25) & 1;
    bool pusi = b[1] & 0x40;
    bool deliver;
    if (pusi) {
        int p = b[pos];
        int s = pos + 1 + p;
        bool inside = s <= TS_PKG_LEN - 2;
        bool match = inside && (!tid_en || b[s] == (f & 0xff)) &&
                     (!ext_en || (s + 4 < TS_PKG_LEN && static_cast<uint32_t>((b[s + 3] << 8) | b[s + 4]) == ((f >> 8) & 0xffff)));
        bool in = c.in_wanted[pid];
        deliver = (inside && match) || (in && p != 0);
        if (deliver)
            c.in_wanted[pid] = match;
    } else {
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
    if (m->silent[pid] || !c.pids[pid])
        return false;
    return section_pass(c, b, pid);
}

void fifo_push(emu_model *m, emu_channel &c, const uint8_t *b)
{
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
    u.trailer[0] = c.pending_drops;
    c.pending_drops = 0;
    c.fifo.push_back(u);
}

const uint8_t *packet_at(const emu_source &s, uint64_t k)
{
    return s.file->data + (k % s.npkt) * TS_PKG_LEN;
}

void channel_fill(emu_model *m, emu_channel &c)
{
    emu_source *s = scan_source(m);
    if (!s)
        return;
    if (c.pids.none()) {
        if (s->rate)
            c.next_k = arrived(*s, emu_now_us());
        return;
    }
    if (s->rate == 0) {
        // As fast as read: up to one pass over the file for one passing unit.
        for (size_t n = 0; n < s->npkt && c.fifo.empty(); n++) {
            if (!s->loop && s->cursor >= s->npkt)
                break;
            const uint8_t *b = packet_at(*s, s->cursor++);
            if (packet_passes(m, c, b))
                fifo_push(m, c, b);
        }
        return;
    }
    uint64_t target = arrived(*s, emu_now_us());
    constexpr uint64_t k_catch_up = 2000000;
    if (target > c.next_k + k_catch_up)
        c.next_k = target - k_catch_up;
    for (; c.next_k < target; c.next_k++) {
        const uint8_t *b = packet_at(*s, c.next_k);
        if (packet_passes(m, c, b))
            fifo_push(m, c, b);
    }
}

int read_pkg(emu_model *m, int ch, uint8_t *out, size_t len, bool *wrote)
{
    if (ch < 0 || ch >= EMU_SCAN_CHANNELS || len != HW_PKG_LEN)
        return -1;
    emu_channel &c = m->chan[ch];
    channel_fill(m, c);
    if (c.fifo.empty())
        return 0;
    hw_pkg u = c.fifo.front();
    c.fifo.pop_front();
    if (m->inject_bad_sync > 0) {
        m->inject_bad_sync--;
        u.ts[0] = 0xb8;
    }
    memcpy(out, &u, HW_PKG_LEN);
    *wrote = true;
    return 1;
}

// --- Output ----------------------------------------------------------------

int capture_open(emu_model *m, const std::string &name)
{
    auto it = m->capture_files.find(name);
    if (it != m->capture_files.end())
        return it->second->fd;
    auto f = std::make_unique<fd_owner>();
    std::string path = m->capture_dir + "/" + name;
    f->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int fd = f->fd;
    m->capture_files[name] = std::move(f);
    return fd;
}

void write_all(int fd, const void *p, size_t n)
{
    if (fd < 0)
        return;
    const char *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        c += w;
        n -= static_cast<size_t>(w);
    }
}

// The reason a unit is refused, or null.
const char *check_unit(const emu_model *m, const uint8_t *u, size_t len, int64_t arg_len)
{
    if (len != HW_PKG_LEN || arg_len != HW_PKG_LEN)
        return "length";
    if (u[0] != 0x47)
        return "sync";
    uint32_t t[4];
    memcpy(t, u + TS_PKG_LEN, sizeof t);
    if (t[0] || t[2] || t[3])
        return "trailer";
    uint32_t route = t[1];
    if (hw_pkg_route_type(route) != HW_PKG_ROUTE_TYPE || (route >> 25))
        return "route-type";
    uint32_t port = hw_pkg_route_port(route);
    int pid = ((u[1] & 0x1f) << 8) | u[2];
    if (port == HW_PKG_ROUTE_IP_PORT)
        return hw_pkg_route_pid(route) < 512 ? nullptr : "route-ip-output";
    if (port >= static_cast<uint32_t>(mux_ports(m)))
        return "route-port";
    if (hw_pkg_route_pid(route) != static_cast<uint32_t>(pid))
        return "route-pid";
    return nullptr;
}

int send_pkg(emu_model *m, int64_t key, const uint8_t *u, size_t len, int64_t arg_len, std::string *note)
{
    if (const char *why = check_unit(m, u, len, arg_len)) {
        m->rejected_units++;
        *note = std::string(" bad ") + why;
        return -1;
    }
    uint32_t route;
    memcpy(&route, u + TS_PKG_LEN + 4, 4);
    uint32_t port = hw_pkg_route_port(route);
    int pid = ((u[1] & 0x1f) << 8) | u[2];
    std::string file;
    if (port == HW_PKG_ROUTE_IP_PORT) {
        int o = static_cast<int>(hw_pkg_route_pid(route));
        m->ip_out_units[o]++;
        file = "ip_out_" + std::to_string(o) + ".ts";
    } else {
        m->port_units[static_cast<int>(port)]++;
        file = "port_" + std::to_string(port) + ".ts";
    }
    if (!m->capture_dir.empty()) {
        write_all(capture_open(m, file), u, TS_PKG_LEN);
        char line[96];
        int n = snprintf(line, sizeof line, "%lld,%lld,%u,%d,%d\n", static_cast<long long>(emu_now_us()),
                         static_cast<long long>(key), port, pid, u[3] & 0xf);
        write_all(m->units_csv ? m->units_csv->fd : -1, line, static_cast<size_t>(n));
    }
    return 0;
}

// --- Tables ----------------------------------------------------------------

std::vector<uint8_t> *table_image(emu_model *m, int id, int64_t port)
{
    const table_def *t = find_table(id);
    if (!t)
        return nullptr;
    auto &copies = m->tables[id];
    if (port < 0 || port >= static_cast<int64_t>(copies.size()))
        return nullptr;
    return &copies[static_cast<size_t>(port)];
}

int table_rw(emu_model *m, bool write, const int64_t *a, const fpga_req_buf *b, int nbuf, bool *wrote)
{
    int64_t port = a[0], offset = a[1], item_num = a[2], id = a[3], word_num = a[5];
    if (nbuf != 1 || item_num < 0 || word_num <= 0 || offset < 0)
        return -1;
    std::vector<uint8_t> *img = table_image(m, static_cast<int>(id), port);
    if (!img)
        return -1;
    uint64_t start = static_cast<uint64_t>(offset) * FPGA_TB_OFFSET_UNIT;
    uint64_t len = static_cast<uint64_t>(item_num) * static_cast<uint64_t>(word_num);
    if (len != b[0].len || start + len > img->size())
        return -1;
    if (write) {
        memcpy(img->data() + start, b[0].ptr, len);
    } else {
        memcpy(b[0].ptr, img->data() + start, len);
        *wrote = true;
    }
    return 0;
}

int put_word(const fpga_req_buf *b, int nbuf, uint32_t v, bool *wrote)
{
    if (nbuf != 1 || b[0].len != 4)
        return -1;
    memcpy(b[0].ptr, &v, 4);
    *wrote = true;
    return 0;
}

// Copies the first b[0].len bytes of src (size bytes) out to the one buffer.
int put_bytes(const fpga_req_buf *b, int nbuf, const void *src, size_t size, bool *wrote)
{
    if (nbuf != 1 || b[0].len > size)
        return -1;
    memcpy(b[0].ptr, src, b[0].len);
    *wrote = true;
    return 0;
}

int32_t lock_word(const emu_model *m, int64_t i)
{
    if (i < 0 || i >= EMU_SCAN_CHANNELS)
        return 0;
    if (m->lock_set[i])
        return m->lock[i];
    int n = asi_inputs(m);
    if (i < n)
        return m->asi[i].present();
    return i == n && m->ip[0].present();
}

bool valid_index(int64_t v, int64_t n) { return v >= 0 && v < n; }

int set_indexed(emu_model *m, const char *name, const int64_t *a, int64_t count, int nwords)
{
    if (!valid_index(a[0], count))
        return -1;
    record_setting(m, std::string(name) + "[" + std::to_string(a[0]) + "]", join_words(a, nwords, 1));
    return 0;
}

int logic_chunk(emu_model *m, const int64_t *a, const fpga_req_buf *b, int nbuf)
{
    int64_t offset = a[1], len = a[2], total = a[3];
    if (nbuf != 1 || offset < 0 || len < 0 || total <= 0 || offset + len > total)
        return -1;
    if (offset == 0) {
        m->logic_total = total;
        m->logic_received = 0;
        m->logic_loaded = 0;
    }
    if (total != m->logic_total || offset != m->logic_received)
        return -1;
    (void)b;
    m->logic_received += len;
    if (m->logic_received == total)
        m->logic_loaded = 1;
    record_setting(m, "logic", std::to_string(m->logic_received) + "/" + std::to_string(total));
    return 0;
}

int scan_source_request(emu_model *m, const int64_t *a)
{
    uint32_t ip = static_cast<uint32_t>(a[1]);
    int64_t port = a[2];
    int src = -1;
    int asi_n = asi_inputs(m);
    if (ip == 0) {
        if (port >= 0 && port < asi_n)
            src = static_cast<int>(port);
        else if (port >= asi_n && port - asi_n < EMU_IP_INPUTS)
            src = EMU_ASI_INPUTS + static_cast<int>(port - asi_n);
    } else {
        auto it = m->ip_map.find({ip, static_cast<int>(port)});
        if (it != m->ip_map.end())
            src = EMU_ASI_INPUTS + it->second;
        else if (port >= asi_n && port - asi_n < EMU_IP_INPUTS)
            src = EMU_ASI_INPUTS + static_cast<int>(port - asi_n);
    }
    m->scan_src = src;
    record_setting(m, "scan_source", join_words(a, 3));
    reset_all_channels(m);
    return 0;
}

int dispatch(emu_model *m, unsigned code, bool no_block, int n, const int64_t *a, const fpga_req_buf *b, int nbuf,
             bool *wrote, std::string *note)
{
    char name[16];
    if (no_block) {
        snprintf(name, sizeof name, "ioctl_%04x", code);
        record_setting(m, name, "-");
        return 0;
    }
    switch (code) {
    case FPGA_IOC_GET_ASI_IN_LOCK:
    case FPGA_IOC_GET_LOCK_STATE:
        if (!valid_index(a[0], EMU_SCAN_CHANNELS))
            return -1;
        return put_word(b, nbuf, static_cast<uint32_t>(lock_word(m, a[0])), wrote);
    case FPGA_IOC_GET_ASI_OUT_BITRATE:
        if (!valid_index(a[0], FPGA_MAX_PORTS))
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
        if (!valid_index(a[0], 256) || !valid_index(a[1], 256))
            return -1;
        record_setting(m, "reg[" + std::to_string(a[0]) + "][" + std::to_string(a[1]) + "]", std::to_string(a[2]));
        return 0;
    case FPGA_IOC_WRITE_TABLE:
        return table_rw(m, true, a, b, nbuf, wrote);
    case FPGA_IOC_READ_TABLE:
        return table_rw(m, false, a, b, nbuf, wrote);
    case FPGA_IOC_READ_PKG:
        if (nbuf != 1)
            return -1;
        return read_pkg(m, static_cast<int>(a[0]), static_cast<uint8_t *>(b[0].ptr), b[0].len, wrote);
    case FPGA_IOC_SEND_PKG:
        if (nbuf != 1)
            return -1;
        return send_pkg(m, a[0], static_cast<const uint8_t *>(b[0].ptr), b[0].len, a[2], note);
    case FPGA_IOC_CONFIG_LOGIC:
        return logic_chunk(m, a, b, nbuf);
    case FPGA_IOC_SET_PID_FILTER: {
        int64_t ch = a[0], pid = a[1], en = a[2];
        if (!valid_index(pid, 8192) || !valid_index(ch, EMU_SCAN_CHANNELS))
            return -1;
        record_setting(m, "pid_filter[" + std::to_string(ch) + "]", join_words(a, 3, 1));
        if (en) {
            m->chan[ch].pids.set(static_cast<size_t>(pid));
            channel_reset(m, m->chan[ch]);
        } else if (pid == 0x1fff) {
            // The null PID switched off closes the filter of every channel.
            for (emu_channel &c : m->chan) {
                c.pids.reset();
                channel_reset(m, c);
            }
        } else {
            m->chan[ch].pids.reset(static_cast<size_t>(pid));
        }
        return 0;
    }
    case FPGA_IOC_SET_SECTION_FILTER:
        if (!valid_index(a[0], EMU_SCAN_CHANNELS))
            return -1;
        m->chan[a[0]].section_filter = static_cast<uint32_t>(a[1]);
        channel_reset(m, m->chan[a[0]]);
        record_setting(m, "section_filter[" + std::to_string(a[0]) + "]", std::to_string(a[1]));
        return 0;
    case FPGA_IOC_SET_SCAN_SOURCE:
        return scan_source_request(m, a);
    case FPGA_IOC_READ_BITRATE:
        return put_bytes(b, nbuf, m->bitrate, sizeof m->bitrate, wrote);
    case FPGA_IOC_READ_STATUS:
        return put_bytes(b, nbuf, m->status, sizeof m->status, wrote);
    case FPGA_IOC_SET_MULTICAST_SRC_IP:
        record_setting(m, "multicast_src_ip", join_words(a, n));
        return 0;
    case FPGA_IOC_SET_IP_OUT_TTL:
        record_setting(m, "ip_out_ttl", join_words(a, n));
        return 0;
    case FPGA_IOC_SET_CC_CHANNEL:
        record_setting(m, "cc_channel", join_words(a, n));
        return 0;
    case FPGA_IOC_SET_OUT_ASI_GLOBAL_CTRL:
        record_setting(m, "out_asi_global_ctrl", join_words(a, n));
        return 0;
    case FPGA_IOC_CLR_CONTI:
        record_setting(m, "clr_conti", join_words(a, n));
        return 0;
    case FPGA_IOC_SET_PCR_COLLECT:
        record_setting(m, "pcr_collect", join_words(a, n));
        return 0;
    default:
        snprintf(name, sizeof name, "ioctl_%04x", code);
        record_setting(m, name, join_words(a, n));
        return 0;
    }
}

// --- Control ---------------------------------------------------------------

bool parse_int(const std::string &s, int64_t *v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long long x = strtoll(s.c_str(), &end, 0);
    if (errno || *end)
        return false;
    *v = x;
    return true;
}

std::string hex_image(const std::vector<uint8_t> &img)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < img.size(); i++) {
        s += d[img[i] >> 4];
        s += d[img[i] & 15];
        if (i % 32 == 31 || i + 1 == img.size())
            s += '\n';
    }
    return s;
}

bool parse_hex(const std::string &text, std::vector<uint8_t> *out)
{
    int nib = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else if (isspace(static_cast<unsigned char>(ch)))
            continue;
        else
            return false;
        if (nib < 0) {
            nib = v;
        } else {
            out->push_back(static_cast<uint8_t>(nib << 4 | v));
            nib = -1;
        }
    }
    return nib < 0;
}

// "name" or "name[i]"; index -1 when absent.
bool split_name(const std::string &s, std::string *name, int64_t *index)
{
    size_t b = s.find('[');
    if (b == std::string::npos) {
        *name = s;
        *index = -1;
        return true;
    }
    if (s.back() != ']')
        return false;
    *name = s.substr(0, b);
    return parse_int(s.substr(b + 1, s.size() - b - 2), index) && *index >= 0;
}

template <class T>
bool set_array(T *arr, int64_t count, int64_t index, int64_t v, bool *flags = nullptr)
{
    if (index >= count)
        return false;
    for (int64_t i = index < 0 ? 0 : index; i < (index < 0 ? count : index + 1); i++) {
        arr[i] = static_cast<T>(v);
        if (flags)
            flags[i] = true;
    }
    return true;
}

const char *k_ctl_help = "commands:\n"
                         "  table ID [PORT]            table image as hexadecimal, 32 bytes a line\n"
                         "  set-table ID PORT HEX      replace a table image from byte 0\n"
                         "  regs                       setting words: NAME = LAST [history: ...]\n"
                         "  log [CODE]                 request log: t_us program code args -> result\n"
                         "  set-word NAME[[I]] VALUE   lock, status, bitrate, out_bitrate, capability\n"
                         "  inject bad-sync N | drop N | silent PID | unsilent PID | clear\n"
                         "  map-ip ADDR PORT N         scan source (ADDR, PORT) reads IP input N\n"
                         "  units                      units accepted per port and IP output\n"
                         "  reset                      tables, words, log and faults back to the start\n";

int ctl_error(std::string *out, const std::string &text)
{
    *out = "error: " + text + "\n";
    return 1;
}

} // namespace

emu_model *emu_model_new()
{
    emu_model *m = new emu_model;
    reset_tables(m);
    return m;
}

void emu_model_free(emu_model *m) { delete m; }

void emu_model_set_hw_info(emu_model *m, uint32_t info)
{
    m->hw_info = info;
    m->hw_info_start = info;
}

int emu_model_add_input(emu_model *m, bool ip, int n, const char *source, std::string *err)
{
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
        size_t c = path.rfind(':');
        if (c == std::string::npos)
            break;
        std::string opt = path.substr(c + 1);
        if (opt == "loop") {
            loop = true;
        } else if (opt.rfind("rate=", 0) == 0) {
            int64_t r;
            if (!parse_int(opt.substr(5), &r) || r < 0) {
                *err = "bad rate in " + s;
                return -1;
            }
            rate = static_cast<uint64_t>(r);
        } else {
            break;
        }
        path.erase(c);
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    auto f = std::make_unique<mapped_file>();
    if (fstat(fd, &st) == 0 && st.st_size >= TS_PKG_LEN) {
        void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            f->data = static_cast<const uint8_t *>(p);
            f->len = static_cast<size_t>(st.st_size);
        }
    }
    close(fd);
    if (!f->data) {
        *err = path + " holds no transport-stream packet";
        return -1;
    }
    emu_source &src = ip ? m->ip[n] : m->asi[n];
    src.path = path;
    src.npkt = f->len / TS_PKG_LEN;
    src.file = std::move(f);
    src.loop = loop;
    src.rate = rate;
    src.t0 = emu_now_us();
    src.cursor = 0;
    return 0;
}

int emu_model_set_capture(emu_model *m, const char *dir, std::string *err)
{
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (mkdir(dir, 0755) != 0) {
            *err = std::string("cannot create capture directory ") + dir;
            return -1;
        }
    }
    m->capture_dir = dir;
    m->capture_files.clear();
    m->units_csv = std::make_unique<fd_owner>();
    std::string path = m->capture_dir + "/units.csv";
    m->units_csv->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (m->units_csv->fd < 0) {
        *err = "cannot create " + path;
        return -1;
    }
    return 0;
}

int emu_model_request(emu_model *m, const char *prog, unsigned code, bool no_block, int arg_num,
                      const int64_t arg[7], const fpga_req_buf *bufs, int nbuf, bool *wrote_out)
{
    *wrote_out = false;
    std::string note;
    int n = std::clamp(arg_num, 0, 7);
    int r = dispatch(m, code, no_block, n, arg, bufs, nbuf, wrote_out, &note);

    std::string args;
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
    char head[96];
    snprintf(head, sizeof head, "%lld %s %s 0x%04x ", static_cast<long long>(emu_now_us()),
             prog && *prog ? prog : "?", fpga_code_name(code), code);
    if (m->log.size() >= k_log_max)
        m->log.pop_front();
    m->log.push_back(head + args + " -> " + std::to_string(r) + note);
    return r;
}

int emu_model_ctl(emu_model *m, const std::vector<std::string> &argv, std::string *out)
{
    out->clear();
    if (argv.empty() || argv[0] == "help") {
        *out = k_ctl_help;
        return argv.empty();
    }
    const std::string &cmd = argv[0];
    if (cmd == "table") {
        int64_t id, port = 0;
        if (argv.size() < 2 || !parse_int(argv[1], &id) || (argv.size() > 2 && !parse_int(argv[2], &port)))
            return ctl_error(out, "usage: table ID [PORT]");
        std::vector<uint8_t> *img = table_image(m, static_cast<int>(id), port);
        if (!img)
            return ctl_error(out, "no such table or port");
        *out = hex_image(*img);
        return 0;
    }
    if (cmd == "set-table") {
        int64_t id, port;
        std::vector<uint8_t> bytes;
        if (argv.size() != 4 || !parse_int(argv[1], &id) || !parse_int(argv[2], &port))
            return ctl_error(out, "usage: set-table ID PORT HEX");
        std::vector<uint8_t> *img = table_image(m, static_cast<int>(id), port);
        if (!img)
            return ctl_error(out, "no such table or port");
        if (!parse_hex(argv[3], &bytes))
            return ctl_error(out, "bad hexadecimal text");
        if (bytes.size() > img->size())
            return ctl_error(out, "image longer than the table (" + std::to_string(img->size()) + " bytes)");
        std::copy(bytes.begin(), bytes.end(), img->begin());
        return 0;
    }
    if (cmd == "regs") {
        for (const auto &[name, hist] : m->settings) {
            *out += name + " = " + hist.back() + " [history:";
            for (const std::string &v : hist)
                *out += " " + v;
            *out += "]\n";
        }
        char line[64];
        snprintf(line, sizeof line, "capability = 0x%08x\n", m->hw_info);
        *out += line;
        *out += "logic_loaded = " + std::to_string(m->logic_loaded) + "\n";
        return 0;
    }
    if (cmd == "log") {
        std::string filter = argv.size() > 1 ? argv[1] : "";
        for (const std::string &l : m->log) {
            if (!filter.empty()) {
                // Field 3 is the code name, field 4 its number.
                size_t a = l.find(' '), b = l.find(' ', a + 1), c = l.find(' ', b + 1), d = l.find(' ', c + 1);
                if (l.compare(b + 1, c - b - 1, filter) != 0 && l.compare(c + 1, d - c - 1, filter) != 0)
                    continue;
            }
            *out += l + "\n";
        }
        return 0;
    }
    if (cmd == "set-word") {
        std::string name;
        int64_t index, v;
        if (argv.size() != 3 || !split_name(argv[1], &name, &index) || !parse_int(argv[2], &v))
            return ctl_error(out, "usage: set-word NAME[[INDEX]] VALUE");
        bool ok;
        if (name == "lock")
            ok = set_array(m->lock, EMU_SCAN_CHANNELS, index, v, m->lock_set);
        else if (name == "status")
            ok = set_array(m->status, 16, index, v);
        else if (name == "bitrate")
            ok = set_array(m->bitrate, 128, index, v);
        else if (name == "out_bitrate")
            ok = set_array(m->out_bitrate, FPGA_MAX_PORTS, index, v);
        else if (name == "capability" && index < 0) {
            m->hw_info = static_cast<uint32_t>(v);
            ok = true;
        } else
            return ctl_error(out, "unknown word " + name);
        return ok ? 0 : ctl_error(out, "index out of range");
    }
    if (cmd == "inject") {
        int64_t v = 0;
        std::string what = argv.size() > 1 ? argv[1] : "";
        bool has = argv.size() > 2 && parse_int(argv[2], &v) && v >= 0;
        if (what == "bad-sync" && has)
            m->inject_bad_sync = static_cast<int>(v);
        else if (what == "drop" && has)
            m->inject_drop = static_cast<int>(v);
        else if (what == "silent" && has && v < 8192)
            m->silent.set(static_cast<size_t>(v));
        else if (what == "unsilent" && has && v < 8192)
            m->silent.reset(static_cast<size_t>(v));
        else if (what == "clear") {
            m->inject_bad_sync = m->inject_drop = 0;
            m->silent.reset();
        } else
            return ctl_error(out, "usage: inject bad-sync N | drop N | silent PID | unsilent PID | clear");
        return 0;
    }
    if (cmd == "map-ip") {
        int64_t port, n;
        unsigned a, b, c, d;
        char tail;
        if (argv.size() != 4 || sscanf(argv[1].c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
            b > 255 || c > 255 || d > 255 || !parse_int(argv[2], &port) || !parse_int(argv[3], &n) ||
            !valid_index(n, EMU_IP_INPUTS))
            return ctl_error(out, "usage: map-ip ADDR PORT N");
        m->ip_map[{a << 24 | b << 16 | c << 8 | d, static_cast<int>(port)}] = static_cast<int>(n);
        return 0;
    }
    if (cmd == "units") {
        for (const auto &[p, count] : m->port_units)
            *out += "port " + std::to_string(p) + " " + std::to_string(count) + "\n";
        for (const auto &[o, count] : m->ip_out_units)
            *out += "ip_out " + std::to_string(o) + " " + std::to_string(count) + "\n";
        *out += "rejected " + std::to_string(m->rejected_units) + "\n";
        return 0;
    }
    if (cmd == "reset") {
        reset_tables(m);
        m->settings.clear();
        m->log.clear();
        memset(m->lock, 0, sizeof m->lock);
        memset(m->lock_set, 0, sizeof m->lock_set);
        memset(m->out_bitrate, 0, sizeof m->out_bitrate);
        memset(m->bitrate, 0, sizeof m->bitrate);
        memset(m->status, 0, sizeof m->status);
        m->hw_info = m->hw_info_start;
        m->logic_total = -1;
        m->logic_received = 0;
        m->logic_loaded = 0;
        m->inject_bad_sync = m->inject_drop = 0;
        m->silent.reset();
        m->ip_map.clear();
        m->scan_src = -1;
        for (emu_channel &c : m->chan) {
            c.pids.reset();
            c.section_filter = 0;
            channel_reset(m, c);
        }
        m->port_units.clear();
        m->ip_out_units.clear();
        m->rejected_units = 0;
        return 0;
    }
    return ctl_error(out, "unknown command " + cmd + " (try help)");
}
