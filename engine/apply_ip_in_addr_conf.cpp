/*
 * Keeps the table of IP multicast inputs in g_ip and the IP input PID list with its PCR index in
 * g_ip_pid, and writes both to the device. Each input holds an address, UDP port, FEC flag, source
 * filter, receive socket and bypass flags. Its slot number is the input index used in hardware
 * items and PID entries. Whole-configuration calls (apply_ip_in_addr_conf, set_ip_in_pid_table)
 * work on a heap copy of the live table and return -1 with g_ip unchanged when planning fails;
 * only then are sockets opened or closed and the copy stored. Single-input calls change g_ip
 * directly and rewrite the index image, and save/restore_ip_in_tables roll the table back.
 */
#include "engine/apply_ip_in_addr_conf.h"

#include "config/parse_IP_addr_config.h"
#include "config/parse_mux_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "engine/apply_output.h"
#include "engine/apply_sub_addr_conf.h"
#include "engine/in_pid_list.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// One input slot; a default-constructed slot is free, with sock -1 meaning no open membership.
struct ip_in_slot {
    bool valid = false;
    bool fec = false;
    uint32_t addr = 0;
    int port = 0;
    mcast_src_list src = {};
    int sock = -1;
    // One bit per multiplexer port (bit n for consumer n) that takes this input's stream
    // unfiltered.
    uint64_t bypass_ports = 0;
    // Set when the IP output is a bypass consumer of this input.
    bool bypass_ip_out = false;
};

struct ip_in_table {
    // The slot number is the input's index; planning keeps existing inputs in their slots so that
    // index stays stable.
    ip_in_slot slot[IP_IN_ADDR_MAX];
};

ip_in_table g_ip;

// A consumer is either a multiplexer port or the IP output pseudo-consumer.
bool consumer_ok(int c) { return engine_port_valid(c) || c == ENGINE_IP_OUT_CONSUMER; }
bool port_ok(int port) { return port >= 0 && port <= 0xffff; }
// True when any consumer bypasses the input; this sets bit 0x02 of the hardware item.
bool bypassed(const ip_in_slot &s) { return s.bypass_ports || s.bypass_ip_out; }

bool parse_addr(const char *text, uint32_t *addr)
{
    struct in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *addr = ntohl(a.s_addr);
    return true;
}

const char *dotted(uint32_t addr, char buf[16])
{
    snprintf(buf, 16, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
    return buf;
}

// Returns the lowest valid slot with this address and port, or -1.
int find(const ip_in_table &t, uint32_t addr, int port)
{
    for (int s = 0; s < IP_IN_ADDR_MAX; s++)
        if (t.slot[s].valid && t.slot[s].addr == addr && t.slot[s].port == port)
            return s;
    return -1;
}

// Returns the lowest free slot, or -1 when all IP_IN_ADDR_MAX are used.
int first_free(const ip_in_table &t)
{
    for (int s = 0; s < IP_IN_ADDR_MAX; s++)
        if (!t.slot[s].valid)
            return s;
    return -1;
}

void report_full()
{
    debug_print("--Apply TS/IP Mux: ########Error!!!IP index table is full,please delete some ip  item!\n");
    put_error_msg("Apply TS/IP Mux Error!IP index table is full(max is %d),please delete some ip  item!\n",
                  IP_IN_ADDR_MAX);
}

// The 8-byte index item of a slot.
void put_item(const ip_in_slot &s, int index, uint8_t *out)
{
    memset(out, 0, 8);
    // Bytes 0-3 hold the address low byte first, so 0xc0a80001 becomes 01 00 a8 c0.
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(s.addr >> (8 * i));
    out[4] = static_cast<uint8_t>(s.port);
    out[5] = static_cast<uint8_t>(s.port >> 8);
    // The slot index takes 9 bits: slot 300 (0x12c) stores 0x2c here and 1 in bit 0 of byte 7.
    out[6] = static_cast<uint8_t>(index);
    // Bit 1 marks bypass and bit 4 FEC; bits 5 and 6 are set on every item, and print_ip_in_table
    // treats items without 0x40 as absent.
    out[7] = static_cast<uint8_t>(((index >> 8) & 1) | (bypassed(s) ? 0x02 : 0) | (s.fec ? 0x10 : 0) | 0x20 | 0x40);
}

// Packs the valid slots into items sorted by port, then by address, from the start of the image;
// unused items stay zero.
void build_image(const ip_in_table &t, uint8_t image[IP_IN_ADDR_SLOTS * 8])
{
    memset(image, 0, IP_IN_ADDR_SLOTS * 8);
    const ip_in_slot *order[IP_IN_ADDR_MAX];
    int index_of[IP_IN_ADDR_MAX];
    int n = 0;
    for (int s = 0; s < IP_IN_ADDR_MAX; s++) {
        const ip_in_slot &e = t.slot[s];
        if (!e.valid)
            continue;
        int pos = 0;
        // Insertion sort: with ports 1000 and 2000 already placed, a slot on port 1500 lands at
        // pos 1; equal keys go after the earlier slot.
        while (pos < n && (order[pos]->port < e.port || (order[pos]->port == e.port && order[pos]->addr <= e.addr)))
            pos++;
        // order and index_of are parallel arrays and must shift together so each item keeps its
        // own slot index.
        memmove(&order[pos + 1], &order[pos], static_cast<size_t>(n - pos) * sizeof order[0]);
        memmove(&index_of[pos + 1], &index_of[pos], static_cast<size_t>(n - pos) * sizeof index_of[0]);
        order[pos] = &e;
        index_of[pos] = s;
        n++;
    }
    for (int i = 0; i < n; i++)
        put_item(*order[i], index_of[i], image + 8 * i);
    // Set whatever the item count; because bit 0x80 is set, print_ip_in_table skips this final
    // item.
    image[IP_IN_ADDR_SLOTS * 8 - 1] = 0xc0;
}

// Rebuilds the image from g_ip and writes IP_IN_ADDR_SLOTS items of 8 bytes, returning the write's
// result.
int write_index()
{
    uint8_t image[IP_IN_ADDR_SLOTS * 8];
    build_image(g_ip, image);
    return write_in_addr_index_tb(image, IP_IN_ADDR_SLOTS, 8);
}

// Returns the new socket, or a negative value when joining failed.
int join_slot(const ip_in_slot &s)
{
    char text[16];
    return join_multicast_group(dotted(s.addr, text), &s.src);
}

void close_sock(ip_in_slot &s)
{
    if (s.sock >= 0)
        close(s.sock);
    // Reset to -1 so that closing the same slot again does nothing.
    s.sock = -1;
}

// Closes the membership, pauses 10 ms, then joins again with the slot's current source list; a
// failed join leaves sock negative.
void rejoin(ip_in_slot &s)
{
    close_sock(s);
    sel_ms_sleep(10);
    s.sock = join_slot(s);
}

void delete_ip_psi_files(const ip_in_slot &s)
{
    char path[128];
    uint32_t a = s.addr;
    for (const char *dir : {"/home/httpd/saved_conf", "/home/httpd/temp_conf"}) {
        snprintf(path, sizeof path, "%s/in_IP_PSI_%u.%u.%u.%u_%d.xml", dir, a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                 a & 0xff, s.port);
        unlink(path);
    }
}

// Both slots must be valid, so a free slot never matches another one.
bool same_input(const ip_in_slot &a, const ip_in_slot &b)
{
    return a.valid && b.valid && a.addr == b.addr && a.port == b.port;
}

// Byte comparison; it depends on clean_sources having zeroed every unused byte.
bool same_sources(const mcast_src_list &a, const mcast_src_list &b) { return memcmp(&a, &b, sizeof a) == 0; }

// A source list as the configuration gives it, with every unused byte zero
// so that lists compare by content.
mcast_src_list clean_sources(const mcast_src_list &in)
{
    mcast_src_list out = {};
    // A negative count becomes 0 and one above MCAST_SRC_MAX becomes MCAST_SRC_MAX.
    out.source_num = std::clamp(in.source_num, 0, static_cast<int>(MCAST_SRC_MAX));
    for (int i = 0; i < out.source_num; i++)
        strncpy(out.source_addr[i], in.source_addr[i], MCAST_ADDR_LEN - 1);
    return out;
}

// Plans the file's inputs in t (a copy of the live index, sockets untouched);
// false when an entry is invalid or the inputs do not fit.
bool plan(ip_in_table &t, const ip_addr_conf_t *conf)
{
    // A null address array counts as an empty file, which drops every input.
    int n = conf->addr ? conf->addr_num : 0;
    // At least one element is allocated so the array is never zero-length.
    std::unique_ptr<uint32_t[]> addrs(new uint32_t[static_cast<size_t>(n > 0 ? n : 1)]);
    // Every entry is checked before t is touched, so one bad entry rejects the whole file.
    for (int i = 0; i < n; i++) {
        const ip_addr_item_t &e = conf->addr[i];
        if (!parse_addr(e.ip, &addrs[i]) || !port_ok(e.port)) {
            print_alarm();
            debug_print("--Apply ip addr :Error!input %d has no valid address and port (%s:%d)\n", i + 1, e.ip, e.port);
            put_error_msg("--Apply ip addr :Error!IP input %s:%d is not a valid address and port!\n", e.ip, e.port);
            return false;
        }
    }
    // Inputs absent from the file are cleared in t; commit sees the live slot still valid and
    // closes its socket.
    for (ip_in_slot &s : t.slot) {
        if (!s.valid)
            continue;
        bool listed = false;
        for (int i = 0; i < n && !listed; i++)
            listed = s.addr == addrs[i] && s.port == conf->addr[i].port;
        if (!listed)
            s = ip_in_slot{};
    }
    for (int i = 0; i < n; i++) {
        const ip_addr_item_t &e = conf->addr[i];
        // A listed input keeps its slot; a new one takes the lowest free slot, and duplicate
        // entries share one slot, the last entry's FEC and sources winning.
        int s = find(t, addrs[i], e.port);
        if (s < 0) {
            s = first_free(t);
            if (s < 0) {
                report_full();
                debug_print("--Apply ip addr : ########Error!!!IPIN addr index table is full,please delete some "
                            "ipaddress!\n");
                put_error_msg("--Apply ip addr : ########Error!!!IPIN addr index table is full:%d,please delete "
                              "some ipaddress!\n",
                              IP_IN_ADDR_MAX);
                return false;
            }
            // New slots start with no socket and no bypass flags; commit joins them.
            t.slot[s] = ip_in_slot{};
            t.slot[s].valid = true;
            t.slot[s].addr = addrs[i];
            t.slot[s].port = e.port;
        }
        t.slot[s].fec = e.fec_enable & 1;
        t.slot[s].src = clean_sources(e.sources);
    }
    return true;
}

// Puts the planned index in place: leaves the groups of dropped inputs,
// joins the new ones, rejoins those whose source filter changed.
void commit(ip_in_table &t)
{
    // Works slot by slot, which is valid because plan keeps each surviving input in its old slot.
    for (int s = 0; s < IP_IN_ADDR_MAX; s++) {
        ip_in_slot &old = g_ip.slot[s];
        ip_in_slot &nw = t.slot[s];
        if (same_input(old, nw)) {
            // The copy in t has sock -1 or a copied descriptor, so the live socket is carried over
            // before any rejoin.
            nw.sock = old.sock;
            if (!same_sources(old.src, nw.src))
                rejoin(nw);
            continue;
        }
        if (old.valid) {
            debug_print("mulitcast group cosle %08x \n", old.addr);
            close_sock(old);
            delete_ip_psi_files(old);
        }
        if (nw.valid)
            nw.sock = join_slot(nw);
    }
    // Only after all socket work is the plan made live; bypass flags of kept inputs come along
    // from the copy.
    g_ip = t;
}

} // namespace

namespace {

// --- The IP input PID list ------------------------------------------------

struct ip_pid_tables {
    in_pcr_entry pcr[IP_PCR_INDEX_MAX];
    // Holds at least IP_PID_LIST_MAX + 1 items, because the item at IP_PID_LIST_MAX is written as
    // the closing default item.
    map_tb_item list[IP_PID_LIST_ITEMS];
};

ip_pid_tables g_ip_pid;

// The view refers to p's arrays, so p must outlive it.
in_pid_list pid_list(ip_pid_tables &p)
{
    return {p.list, nullptr, IP_PID_LIST_MAX, p.pcr, IP_PCR_INDEX_MAX, "IP", "ipin"};
}

// The index of an IP source in t, entered when missing (joined on commit);
// -1 after the reports when the address is not one (skipped) or the index
// is full (fails).
int source_index(ip_in_table &t, const char *text, int udp_port, uint32_t *addr, bool *full)
{
    // An invalid address or port only skips the entry; *full stays false.
    if (!parse_addr(text, addr) || !port_ok(udp_port)) {
        debug_print("no ip_addr:%s config ,please check ip IN!\r\n", text);
        return -1;
    }
    int s = find(t, *addr, udp_port);
    if (s >= 0)
        return s;
    s = first_free(t);
    if (s < 0) {
        report_full();
        debug_print("no ip_addr:%s config ,please check ip IN!\r\n", text);
        *full = true;
        return -1;
    }
    t.slot[s] = ip_in_slot{};
    t.slot[s].valid = true;
    t.slot[s].addr = *addr;
    t.slot[s].port = udp_port;
    return s;
}

// Only the value 1 counts as yes.
bool yes(int32_t v) { return v == 1; }

// The port's share of the list rebuilt in p (index additions in t); false
// when it does not fit. *considered: some program or entry was looked at.
bool build_ip_port_share(ip_in_table &t, ip_pid_tables &p, const mux_conf_t *c, int port, bool *considered)
{
    in_pid_list l = pid_list(p);
    // The port's earlier entries are removed first so the rebuild replaces rather than adds.
    clear_in_pid_port(l, port);
    bool full = false;
    *considered = false;
    int progs = c->programs ? c->i_programs_out_num : 0;
    for (int i = 0; i < progs; i++) {
        const mux_prog_info_t &g = c->programs[i];
        // Programs that are not multicast or carry no elements add nothing and do not set
        // *considered.
        if (!yes(g.b_multicast) || g.i_element_num <= 0)
            continue;
        *considered = true;
        uint32_t addr = 0;
        int id = source_index(t, g.Multicast_ip, g.ip_port, &addr, &full);
        // A full index aborts the build; an id of -1 from a bad address only skips the program.
        if (full)
            return false;
        if (id >= 0 && !add_in_prog_pids(l, g, id, addr, g.ip_port, port))
            return false;
    }
    int entries = c->pid_conf ? c->pid_conf_num : 0;
    for (int e = 0; e < entries; e++) {
        const pid_bypass_item_t &b = c->pid_conf[e];
        // This address marks a bypass entry with no IP source.
        if (strcmp(b.Multicast_ip, "255.255.255.255") == 0)
            continue;
        *considered = true;
        uint32_t addr = 0;
        int id = source_index(t, b.Multicast_ip, b.net_port, &addr, &full);
        if (full)
            return false;
        if (id >= 0 && !add_in_pid(l, in_pid_item(id, IP_PCR_INDEX_MAX), b.ori_pid, b.map_pid, 0, port))
            return false;
    }
    // Restores the closing item after the list may have changed.
    p.list[IP_PID_LIST_MAX] = map_tb_default_item();
    return true;
}

// The port must be a multiplexer port and also have a bit in the IP PID table, i.e. be below
// IP_PID_PORTS.
bool pid_port_ok(int port)
{
    if (engine_port_valid(port) && port < IP_PID_PORTS)
        return true;
    print_error();
    debug_print("--Apply IP in:port %d is not a multiplexer port with a bit in the IP PID table\n", port);
    return false;
}

} // namespace

// Builds in copies so a failed build leaves both globals untouched; the build only adds inputs, so
// the only socket work is joining slots that are newly valid. Both globals are stored before the
// device writes, so a failed write returns -1 with the new state already live. The PID list is
// written only when some program or entry was looked at.
int set_ip_in_pid_table(const mux_conf_t *conf, int port)
{
    if (!conf) {
        debug_print("apply_ip_in_mux_conf is NULL \r\n");
        return -1;
    }
    if (!pid_port_ok(port))
        return -1;
    std::unique_ptr<ip_in_table> t(new ip_in_table(g_ip));
    std::unique_ptr<ip_pid_tables> p(new ip_pid_tables(g_ip_pid));
    bool considered = false;
    if (!build_ip_port_share(*t, *p, conf, port, &considered))
        return -1;
    bool index_changed = false;
    for (int s = 0; s < IP_IN_ADDR_MAX; s++) {
        if (t->slot[s].valid && !g_ip.slot[s].valid) {
            t->slot[s].sock = join_slot(t->slot[s]);
            index_changed = true;
        }
    }
    g_ip = *t;
    g_ip_pid = *p;
    int rc = 0;
    if (index_changed && write_index() != 0)
        rc = -1;
    if (considered) {
        if (fpga_write_table(0, 0, IP_PID_LIST_ITEMS, FPGA_TB_IN_PID, g_ip_pid.list, 8) != 0)
            rc = -1;
        set_mux_changed_flag(engine_mux_port_count(), 1);
        check_in_tables_written(g_ip_pid.list, IP_PID_LIST_ITEMS, IP_IN_ADDR_SLOTS, 8);
    }
    return rc;
}

// Returns IP_PID_LIST_MAX whether or not the port was in range.
int clear_ip_in_port_items(int port)
{
    if (port >= 0 && port < IP_PID_PORTS)
        clear_in_pid_port(pid_list(g_ip_pid), port);
    return IP_PID_LIST_MAX;
}

int insert_ip_in_pcr_index(uint32_t addr, int udp_port, int pid, int port)
{
    // IP_PCR_INDEX_MAX signals a port outside the table.
    if (port < 0 || port >= IP_PID_PORTS)
        return IP_PCR_INDEX_MAX;
    return insert_in_pcr_index(pid_list(g_ip_pid), addr, udp_port, pid, port);
}

// A null item gives key 0.
uint32_t get_ip_in_pid_item_key(const map_tb_item *item) { return item ? map_item_key(item) : 0; }

int insert_ip_in_pid_item(const map_tb_item *item, int port)
{
    if (!item || port < 0 || port >= IP_PID_PORTS)
        return -1;
    return insert_in_pid_item(pid_list(g_ip_pid), *item, port);
}

// Points into g_ip_pid, so later changes show through it.
const map_tb_item *ip_in_pid_list() { return g_ip_pid.list; }

void print_ip_in_pid_table()
{
    print_in_pid_list(pid_list(g_ip_pid), "==========================ip in pid  table==================================\n",
                      "========================ip in pid  table end=========================\n");
}

// Prints only the used PCR entries, and only in verbose mode.
void print_ip_mask_table()
{
    if (!verbose_flag)
        return;
    debug_print("=================print_ip_mask_table============\n");
    for (int i = 0; i < IP_PCR_INDEX_MAX; i++) {
        const in_pcr_entry &e = g_ip_pid.pcr[i];
        if (e.used)
            debug_print("index :%d  ip:%08x port:%d pid:%04x output_mask:%04x \n", i, e.addr, e.udp_port, e.pid,
                        static_cast<unsigned>(e.mask));
    }
    debug_print("==============print_ip_mask_table end============================\n");
}

// A nonzero saved reads the saved configuration, otherwise the temporary one; a missing or
// unparsable file returns -1. The parsed file is freed before commit, which needs only the plan,
// and a failed plan leaves sockets and g_ip unchanged.
int apply_ip_in_addr_conf(int saved)
{
    const char *path = saved ? IN_IP_ADDR_CONFIG_SAVED : IN_IP_ADDR_CONFIG_TEMP;
    if (!file_exist(path))
        return -1;
    ip_addr_conf_t *conf = analyze_IP_addr_conf(path);
    if (!conf) {
        debug_print("ip in config file :%s error \r\n", path);
        return -1;
    }
    std::unique_ptr<ip_in_table> t(new ip_in_table(g_ip));
    bool ok = plan(*t, conf);
    free_IP_addr_conf(conf);
    if (!ok)
        return -1;
    commit(*t);
    return write_index();
}

// Returns the input's slot, or -1 for a bad address or an unknown input.
int get_ip_in_addr_index(const char *addr, int port)
{
    uint32_t a;
    if (!parse_addr(addr, &a))
        return -1;
    return find(g_ip, a, port);
}

// The text lives in one static buffer that the next call overwrites; free or out-of-range slots
// give nullptr and leave *port alone.
const char *get_ip_in_addr_by_index(int index, int *port)
{
    static char text[16];
    if (index < 0 || index >= IP_IN_ADDR_MAX || !g_ip.slot[index].valid)
        return nullptr;
    if (port)
        *port = g_ip.slot[index].port;
    return dotted(g_ip.slot[index].addr, text);
}

int insert_ip_in_addr_index(uint32_t addr, int port, int fec, const mcast_src_list *sources)
{
    if (!port_ok(port))
        return -1;
    int s = find(g_ip, addr, port);
    // For a known input, a changed source list rejoins at once; only a FEC change rewrites the
    // index, and the same slot is returned.
    if (s >= 0) {
        ip_in_slot &e = g_ip.slot[s];
        bool changed = false;
        if (sources) {
            mcast_src_list src = clean_sources(*sources);
            if (!same_sources(src, e.src)) {
                e.src = src;
                rejoin(e);
            }
        }
        // IP_IN_FEC_KEEP leaves FEC as it is; any other value uses bit 0.
        if (fec != IP_IN_FEC_KEEP && e.fec != static_cast<bool>(fec & 1)) {
            e.fec = fec & 1;
            changed = true;
        }
        if (changed)
            write_index();
        return s;
    }
    s = first_free(g_ip);
    if (s < 0) {
        report_full();
        // IP_IN_ADDR_FULL is returned when no slot is free.
        return IP_IN_ADDR_FULL;
    }
    ip_in_slot &e = g_ip.slot[s];
    e = ip_in_slot{};
    e.valid = true;
    e.addr = addr;
    e.port = port;
    // For a new input, IP_IN_FEC_KEEP means FEC off.
    e.fec = fec != IP_IN_FEC_KEEP && (fec & 1);
    if (sources)
        e.src = clean_sources(*sources);
    e.sock = join_slot(e);
    write_index();
    return s;
}

// Enters the input and joins it when it is unknown, then marks the consumer as bypassing it and
// rewrites the index.
int set_ip_in_bypass_mask(const char *addr, int port, int consumer)
{
    debug_print("ip:%s port:%d \r\n", addr ? addr : "(null)", port);
    if (!consumer_ok(consumer)) {
        print_error();
        return -1;
    }
    uint32_t a;
    if (!parse_addr(addr, &a) || !port_ok(port)) {
        debug_print("no ip_addr:%s config ,please check ip IN!\r\n", addr ? addr : "(null)");
        return -1;
    }
    int s = find(g_ip, a, port);
    if (s < 0) {
        s = first_free(g_ip);
        if (s < 0) {
            report_full();
            debug_print("no ip_addr:%s config ,please check ip IN!\r\n", addr);
            return -1;
        }
        ip_in_slot &e = g_ip.slot[s];
        e = ip_in_slot{};
        e.valid = true;
        e.addr = a;
        e.port = port;
        e.sock = join_slot(e);
    }
    ip_in_slot &e = g_ip.slot[s];
    if (consumer == ENGINE_IP_OUT_CONSUMER)
        e.bypass_ip_out = true;
    else
        e.bypass_ports |= 1ull << consumer;
    return write_index();
}

// Returns 0 when the input exists or could be entered, else -1; nothing is changed.
int check_ip_in_bypass_mask(const char *addr, int port)
{
    uint32_t a;
    if (!parse_addr(addr, &a) || !port_ok(port))
        return -1;
    return find(g_ip, a, port) >= 0 || first_free(g_ip) >= 0 ? 0 : -1;
}

// Drops the consumer's bypass from every input; the index is rewritten whenever any input was
// bypassed, even by other consumers only.
int clear_ip_in_bypass_mask(int consumer)
{
    if (!consumer_ok(consumer)) {
        print_error();
        return -1;
    }
    bool any = false;
    for (ip_in_slot &e : g_ip.slot) {
        if (!e.valid || !bypassed(e))
            continue;
        any = true;
        if (consumer == ENGINE_IP_OUT_CONSUMER)
            e.bypass_ip_out = false;
        else
            e.bypass_ports &= ~(1ull << consumer);
    }
    return any ? write_index() : 0;
}

// The input table together with the last image written to the device and that image's item size.
struct ip_in_snapshot {
    ip_in_table index;
    uint8_t last_image[IN_ADDR_INDEX_BYTES];
    int last_item_bytes;
};

// The caller owns the snapshot and must hand it to restore_ip_in_tables or free_ip_in_snapshot.
ip_in_snapshot *save_ip_in_tables()
{
    ip_in_snapshot *s = new ip_in_snapshot;
    s->index = g_ip;
    s->last_item_bytes = last_in_addr_index_tb(s->last_image);
    return s;
}

int restore_ip_in_tables(ip_in_snapshot *s)
{
    if (!s)
        return -1;
    for (int i = 0; i < IP_IN_ADDR_MAX; i++) {
        ip_in_slot &now = g_ip.slot[i];
        // Closes sockets opened since the snapshot, i.e. any whose slot no longer holds the same
        // input with the same descriptor.
        if (now.valid && now.sock >= 0 && !(same_input(now, s->index.slot[i]) && now.sock == s->index.slot[i].sock))
            close_sock(now);
    }
    g_ip = s->index;
    uint8_t image[IN_ADDR_INDEX_BYTES];
    int rc = 0;
    // The device is rewritten only when its last image differs from the saved one; a saved item
    // size of 0 falls back to 8 bytes.
    if (last_in_addr_index_tb(image) != s->last_item_bytes || memcmp(image, s->last_image, sizeof image) != 0) {
        int bytes = s->last_item_bytes ? s->last_item_bytes : 8;
        rc = write_in_addr_index_tb(s->last_image, IN_ADDR_INDEX_BYTES / bytes, bytes);
    }
    delete s;
    return rc;
}

void free_ip_in_snapshot(ip_in_snapshot *s) { delete s; }

// The same image write_index sends, built without writing it.
void build_ip_in_addr_hw_table(ip_in_addr_item image[IP_IN_ADDR_SLOTS])
{
    build_image(g_ip, reinterpret_cast<uint8_t *>(image));
}

// Binds to the address of the multicast interface, or an empty local address when it has none; a
// negative socket is returned as is.
int join_multicast_group(const char *group, const mcast_src_list *sources)
{
    char local[20] = "";
    if (const char *a = get_ip_addr(get_multicast_eth_dev()))
        snprintf(local, sizeof local, "%s", a);
    int sock = multicast_rcv_socket(group, local, sources);
    if (sock < 0) {
        debug_print("--Apply TS/IP Mux Fail to add multicast group IP :%s\n", group ? group : "(null)");
        return sock;
    }
    // A child started later must not hold the membership.
    set_fd_cloexec(sock);
    debug_print("--Apply TS/IP Mux add multicast group IP :%s\n", group);
    return sock;
}

// Closes every membership but keeps the slots valid, so rejoin_multicast_groups cannot reopen
// them.
void reset_multicast_sockets()
{
    for (ip_in_slot &e : g_ip.slot)
        close_sock(e);
}

void close_multicast_socket(int index)
{
    if (index >= 0 && index < IP_IN_ADDR_MAX)
        close_sock(g_ip.slot[index]);
}

// Rejoins every slot with an open socket unless keep marks it; a null keep rejoins all of them.
void rejoin_multicast_groups(const uint8_t keep[IP_IN_ADDR_SLOTS])
{
    for (int s = 0; s < IP_IN_ADDR_MAX; s++) {
        ip_in_slot &e = g_ip.slot[s];
        if (e.valid && e.sock >= 0 && !(keep && keep[s]))
            rejoin(e);
    }
}

int get_ip_in_socket(int index) { return index >= 0 && index < IP_IN_ADDR_MAX ? g_ip.slot[index].sock : -1; }

// Prints the slots, then decodes each item of the built image: address bytes low first, port from
// bytes 4-5, index from byte 6 and bit 0 of byte 7, bypass from bit 1.
void print_ip_in_table()
{
    if (!verbose_flag)
        return;
    debug_print("==========================print_ip_in_table==================================\n");
    for (int s = 0; s < IP_IN_ADDR_MAX; s++) {
        const ip_in_slot &e = g_ip.slot[s];
        if (e.valid)
            debug_print("%d ip:%08x %d %d bypass:%d\r\n", s, e.addr, e.port, s, bypassed(e) ? 1 : 0);
    }
    debug_print("hw table \r\n");
    uint8_t image[IP_IN_ADDR_SLOTS * 8];
    build_image(g_ip, image);
    for (int i = 0; i < IP_IN_ADDR_SLOTS; i++) {
        const uint8_t *it = image + 8 * i;
        if (!(it[7] & 0x40) || (it[7] & 0x80))
            continue;
        uint32_t addr = it[0] | it[1] << 8 | it[2] << 16 | static_cast<uint32_t>(it[3]) << 24;
        debug_print("%d ip:%08x %d %d bypass:%d\r\n", i, addr, it[4] | it[5] << 8, it[6] | (it[7] & 1) << 8,
                    (it[7] >> 1) & 1);
    }
    debug_print("=====================print_ip_in_table=============================\r\n");
}

// Closes all sockets first, then clears both tables.
void reset_ip_in_tables()
{
    reset_multicast_sockets();
    g_ip = ip_in_table{};
    g_ip_pid = {};
}
