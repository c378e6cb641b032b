/*
 * Rebuilds the IP output tables from out_IP_addr_config.xml and carries them to the device.
 * apply_ip_out_addr_conf checks every entry, keeps a copy of the three tables, clears them and
 * rebuilds them. It fills one address item per entry and passes PID items through add_ip_out_pid,
 * which shares mask slots between outputs taking the same source, and insert_ip_out_pid_item,
 * which keeps the list in key order. It then updates the IP inputs' bypass marks, the source
 * registers, the receive filters and the FPGA tables in that order, undoing what was written if a
 * step fails. Only after that are the PSI/SI files of the demux outputs dropped and regenerated,
 * tracked in g_psi.
 */
#include "engine/apply_ip_out_addr_conf.h"

#include "common/common.h"
#include "config/conf_read.h"
#include "config/parse_IP_addr_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "engine/apply_ip_in_addr_conf.h"
#include "engine/engine_counts.h"
#include "engine/set_asi_rcv_filter.h"
#include "psigen/xml2ts_parse.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// One per output whose PSI/SI generation was started; gen_ip_out_ts fills it and
// del_removed_ip_out_psi uses the address and port to find which files to delete.
struct psi_record {
    bool active;
    int output;
    uint32_t addr;
    int port;
};

// Indexed by output number, which is the entry's position in the config file.
ip_out_addr_item g_addr[IP_OUT_NUM];
// Valid items sit packed from slot 0 in ascending key order; slot 1023 holds the default item.
ip_out_pid_item g_pid[IP_OUT_PID_ITEMS];
// Each slot is 64 output bits: word 0 holds outputs 0-31 and word 1 holds outputs 32-63.
uint32_t g_mask[IP_OUT_MASK_SLOTS][2];
psi_record g_psi[IP_OUT_NUM];
// The two whole-input source registers as this module last wrote them.
struct source_regs {
    // Stays false until the first successful apply (and again after reset), so a rollback before
    // then leaves the registers alone.
    bool known;
    uint32_t asi, ip;
} g_regs;

constexpr uint8_t k_val = 0x02, k_def = 0x04;
constexpr uint8_t k_pcr_flag = 0x01, k_to_ip = 0x02;

uint32_t word0(const ip_out_pid_item &it)
{
    // Little-endian word from bytes 0-3; the cast keeps the top byte's shift unsigned.
    return it.b[0] | it.b[1] << 8 | it.b[2] << 16 | static_cast<uint32_t>(it.b[3]) << 24;
}

void set_word0(ip_out_pid_item &it, uint32_t w)
{
    for (int i = 0; i < 4; i++)
        it.b[i] = static_cast<uint8_t>(w >> (8 * i));
}

bool valid(const ip_out_pid_item &it) { return it.b[10] & k_val; }
// Bits 0-24 are pid, id and type, so items for different outputs (byte 5) match when they carry
// the same PID from the same input.
bool same_source(const ip_out_pid_item &a, const ip_out_pid_item &b)
{
    return (word0(a) & 0x1ffffff) == (word0(b) & 0x1ffffff);
}

bool parse_addr(const char *text, uint32_t *addr)
{
    struct in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *addr = ntohl(a.s_addr);
    return true;
}

// Output 40 sets word 1 bit 8; an output outside 0..63 is ignored.
void set_mask_bit(uint32_t slot[2], int output)
{
    if (output >= 0 && output < IP_OUT_NUM)
        slot[output / 32] |= 1u << (output % 32);
}

void psi_paths(uint32_t a, int port, int output, char xml_saved[128], char xml_temp[128], char ts[64])
{
    const char *fmt = "%s/out_IP_PSI_%u.%u.%u.%u_%d.xml";
    snprintf(xml_saved, 128, fmt, "/home/httpd/saved_conf", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, port);
    snprintf(xml_temp, 128, fmt, "/home/httpd/temp_conf", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, port);
    snprintf(ts, 64, "/home/httpd/run/ip_out_%d.ts", output);
}

// Whether the entry can be carried out as written: a dotted IPv4 address,
// a UDP port, FEC rows and columns that fit their 4 bits.
bool entry_ok(int q, const ip_addr_item_t &e)
{
    uint32_t a;
    const char *what = nullptr;
    if (!parse_addr(e.ip, &a))
        what = "address";
    else if (e.port < 0 || e.port > 0xffff)
        what = "UDP port";
    else if (e.fec_row_number < 0 || e.fec_row_number > 15 || e.fec_col_number < 0 || e.fec_col_number > 15)
        what = "FEC rows or columns";
    if (!what)
        return true;
    print_error();
    // The log shows the output 1-based.
    debug_print("--Apply ts to ip:Error!output %d (%s:%d) has no valid %s\n", q + 1, e.ip, e.port, what);
    put_error_msg("--Apply ts to ip:Error!IP output %s:%d has no valid %s!\n", e.ip, e.port, what);
    return false;
}

// The entry passed entry_ok.
void fill_addr_item(ip_out_addr_item &it, const ip_addr_item_t &e)
{
    uint32_t a = 0;
    parse_addr(e.ip, &a);
    memset(&it, 0, sizeof it);
    for (int i = 0; i < 4; i++)
        it.b[i] = static_cast<uint8_t>(a >> (8 * i));
    it.b[4] = static_cast<uint8_t>(e.port);
    it.b[5] = static_cast<uint8_t>(e.port >> 8);
    // Bit 2 marks the entry as in use; get_ip_out_index, get_ip_out_addr and the dump test it.
    it.b[6] = static_cast<uint8_t>((e.UDP_mode & 1) | (e.fec_enable & 1) << 1 | 0x04);
    memcpy(&it.b[8], e.MAC, 6);
    // Rows go in the low nibble and columns in the high nibble; entry_ok has already limited both
    // to 0..15.
    it.b[14] = static_cast<uint8_t>((e.fec_row_number & 0xf) | (e.fec_col_number & 0xf) << 4);
    it.b[15] = 7;
}

bool pid_in_range(int pid)
{
    if (pid >= 0 && pid <= 0x1fff)
        return true;
    print_alarm();
    debug_print("--Apply ts to ip:PID %d is above 0x1fff, skipped\n", pid);
    return false;
}

// The item is taken by value, so the caller's template keeps its PID for the next call; only bits
// 0-12 are replaced.
void add_pid(ip_out_pid_item it, int pid)
{
    if (!pid_in_range(pid))
        return;
    set_word0(it, (word0(it) & ~0x1fffu) | static_cast<uint32_t>(pid));
    add_ip_out_pid(&it);
}

// input is 0-based from conf_index; the message shows it 1-based.
bool input_ok(int input, int count, const char *what)
{
    if (input >= 0 && input < count)
        return true;
    print_alarm();
    debug_print("--Apply ts to ip:%s %d does not exist\n", what, input + 1);
    return false;
}

// asi_mask and ip_mask go to register 7 words 0 and 1; ip_fed picks the outputs whose input gets a
// bypass mark; has_psi picks the outputs whose PSI/SI file is generated.
struct apply_result {
    uint32_t asi_mask = 0, ip_mask = 0;
    bool ip_fed[IP_OUT_NUM] = {};
    bool has_psi[IP_OUT_NUM] = {}; // demux outputs whose PSI/SI is generated
};

void no_input(const ip_addr_item_t &e)
{
    debug_print("no input ipaddr :%s port:%d \r\n", e.form_ip_addr, e.form_ip_port);
}

// Builds a demux output: one PSI item whose PID field is the output number, then each program's
// PCR PID and elementary PIDs, all with pcr_flag 0. When the input does not exist, no item is
// added and no PSI/SI is generated.
void apply_demux(int q, const ip_addr_item_t &e, apply_result &r)
{
    int type, input;
    if (e.ASI_demux == 1) {
        type = IP_OUT_TYPE_ASI;
        input = conf_index(e.form_port);
        if (!input_ok(input, engine_asi_in_count(), "ASI input"))
            return;
    } else {
        type = IP_OUT_TYPE_IP;
        input = get_ip_in_addr_index(e.form_ip_addr, e.form_ip_port);
        if (input < 0) {
            no_input(e);
            return;
        }
        r.ip_fed[q] = true;
    }
    ip_out_pid_item psi = make_ip_out_pid_item(q, 255, IP_OUT_TYPE_PSI, q, 0);
    add_ip_out_pid(&psi);
    ip_out_pid_item it = make_ip_out_pid_item(0, input, type, q, 0);
    for (int p = 0; e.progs && p < e.prog_num; p++) {
        const ip_prog_item_t &g = e.progs[p];
        add_pid(it, g.pcr_pid);
        // es_num is clamped to 0..IP_PROG_MAX_ES, and an elementary PID equal to the PCR PID is
        // skipped because it was already added.
        for (int k = 0; k < std::clamp(g.es_num, 0, IP_PROG_MAX_ES); k++)
            if (g.es_pid[k] != g.pcr_pid)
                add_pid(it, g.es_pid[k]);
    }
    r.has_psi[q] = true;
}

// The later flag wins: form_MUX overrides ASI, form_ASI resets to ASI, and form_IP overrides both.
// With form_MUX=1 and form_ASI=1 the type is ASI. asi_bit stays set even when form_IP finally
// picks an IP input.
void apply_whole(int q, const ip_addr_item_t &e, apply_result &r)
{
    int type = IP_OUT_TYPE_ASI, input = conf_index(e.form_port);
    if (e.form_MUX == 1)
        type = IP_OUT_TYPE_MUX;
    bool asi_bit = false;
    if (e.form_ASI == 1) {
        type = IP_OUT_TYPE_ASI;
        asi_bit = true;
    }
    if (e.form_IP == 1) {
        type = IP_OUT_TYPE_IP;
        input = get_ip_in_addr_index(e.form_ip_addr, e.form_ip_port);
        if (input < 0) {
            no_input(e);
            return;
        }
        // Only IP inputs 0-31 have a register bit; higher ones are still routed.
        if (input < 32)
            r.ip_mask |= 1u << input;
        r.ip_fed[q] = true;
    } else if (!input_ok(input, type == IP_OUT_TYPE_MUX ? engine_mux_port_count() : engine_asi_in_count(),
                         type == IP_OUT_TYPE_MUX ? "multiplexer port" : "ASI input")) {
        return;
    }
    int asi = conf_index(e.form_port);
    if (asi_bit && asi >= 0 && asi < 32 && asi < engine_asi_in_count())
        r.asi_mask |= 1u << asi;
    // A PID 0 item and, unless empty packets are dropped, a PID 0x1fff item. Both carry pcr_flag,
    // so add_ip_out_pid gives them a mask slot shared by every output taking the same input.
    ip_out_pid_item it = make_ip_out_pid_item(0, input, type, q, 1);
    add_ip_out_pid(&it);
    if (e.drop_empty_pack == 0) {
        it = make_ip_out_pid_item(0x1fff, input, type, q, 1);
        add_ip_out_pid(&it);
    }
}

int write_tables()
{
    const int half = IP_OUT_PID_ITEMS / 2;
    // The PID table goes in two writes of 512 items; the second starts at 512*12 bytes expressed
    // in FPGA_TB_OFFSET_UNIT units.
    int second = half * IP_OUT_PID_BYTES / FPGA_TB_OFFSET_UNIT;
    int rc = 0;
    // All four writes are attempted even after one fails; any failure gives -1.
    rc |= fpga_write_table(0, 0, half, FPGA_TB_IP_OUT_PID, &g_pid[0], IP_OUT_PID_BYTES);
    rc |= fpga_write_table(0, second, half, FPGA_TB_IP_OUT_PID, &g_pid[half], IP_OUT_PID_BYTES);
    rc |= fpga_write_table(0, 0, IP_OUT_MASK_SLOTS, FPGA_TB_IP_OUT_MASK, g_mask, 8);
    rc |= fpga_write_table(0, 0, IP_OUT_NUM, FPGA_TB_IP_OUT_ADDR, g_addr, IP_OUT_ADDR_BYTES);
    return rc == 0 ? 0 : -1;
}

} // namespace

ip_out_pid_item make_ip_out_pid_item(int pid, int id, int type, int program_index, int pcr_flag)
{
    ip_out_pid_item it = {};
    // For pid 0x100, id 2 and type 3, word 0 is 0x100 | 0x4000 | 0xC00000 = 0xC04100. Each field
    // is masked to its width.
    set_word0(it, (static_cast<uint32_t>(pid) & 0x1fff) | (static_cast<uint32_t>(id) & 0x1ff) << 13 |
                      (static_cast<uint32_t>(type) & 7) << 22);
    it.b[5] = static_cast<uint8_t>(program_index);
    // pcr_index (byte 4) stays 0 until add_ip_out_pid assigns a mask slot.
    it.b[6] = static_cast<uint8_t>((pcr_flag ? k_pcr_flag : 0) | k_to_ip);
    it.b[10] = k_val;
    return it;
}

int ip_out_pid_item_pid(const ip_out_pid_item *it) { return static_cast<int>(word0(*it) & 0x1fff); }
int ip_out_pid_item_id(const ip_out_pid_item *it) { return static_cast<int>((word0(*it) >> 13) & 0x1ff); }
int ip_out_pid_item_type(const ip_out_pid_item *it) { return static_cast<int>((word0(*it) >> 22) & 7); }
int ip_out_pid_item_pcr_flag(const ip_out_pid_item *it) { return it->b[6] & k_pcr_flag; }
int ip_out_pid_item_valid(const ip_out_pid_item *it) { return valid(*it); }

namespace {

// A heap copy of all three tables, used to put them back after a failed device write.
struct out_tables {
    ip_out_addr_item addr[IP_OUT_NUM];
    ip_out_pid_item pid[IP_OUT_PID_ITEMS];
    uint32_t mask[IP_OUT_MASK_SLOTS][2];
};

// The receive filters of the IP outputs from a PID table; the default item
// in the last slot is not a route.
int set_filters(const ip_out_pid_item *pid, int inputs)
{
    // The copy lets slot 1023 be blanked without touching g_pid. Every ASI input is still tried
    // after a failure.
    std::unique_ptr<ip_out_pid_item[]> image(new ip_out_pid_item[IP_OUT_PID_ITEMS]);
    memcpy(image.get(), pid, IP_OUT_PID_ITEMS * sizeof(ip_out_pid_item));
    memset(&image[IP_OUT_PID_MAX], 0, sizeof(ip_out_pid_item));
    int rc = 0;
    for (int i = 0; i < inputs; i++)
        if (set_asi_rcv_filter(image.get(), IP_OUT_PID_ITEMS * sizeof(ip_out_pid_item), ASI_RCV_FILTER_FROM_IP_OUT,
                               i) != 0)
            rc = -1;
    return rc;
}

// Frees the parsed config on every return path of apply_ip_out_addr_conf.
struct conf_owner {
    ip_addr_conf_t *c;
    ~conf_owner() { free_IP_addr_conf(c); }
};

} // namespace

int apply_ip_out_addr_conf(int saved)
{
    const char *path = saved ? OUT_IP_ADDR_CONFIG_SAVED : OUT_IP_ADDR_CONFIG_TEMP;
    // Read and check first: a file that cannot be carried out changes
    // nothing, not even the marks.
    conf_owner conf{file_exist(path) ? analyze_IP_addr_conf(path) : nullptr};
    if (!conf.c) {
        debug_print("%s is NULL \r\n", path);
        return 0;
    }
    const ip_addr_conf_t *c = conf.c;
    int n = c->addr ? c->addr_num : 0;
    if (n <= 0)
        debug_print("please check ip out config \r\n");
    // Entries past 64 are neither checked nor applied.
    if (n > IP_OUT_NUM) {
        debug_print("ip out addr if overfull \r\n");
        n = IP_OUT_NUM;
    }
    // Any bad entry returns before any table, mark or register changes.
    for (int q = 0; q < n; q++)
        if (!entry_ok(q, c->addr[q]))
            return 0;

    // The new tables, built in place; the old ones kept to put back.
    std::unique_ptr<out_tables> old(new out_tables);
    memcpy(old->addr, g_addr, sizeof g_addr);
    memcpy(old->pid, g_pid, sizeof g_pid);
    memcpy(old->mask, g_mask, sizeof g_mask);
    memset(g_addr, 0, sizeof g_addr);
    memset(g_pid, 0, sizeof g_pid);
    memset(g_mask, 0, sizeof g_mask);
    apply_result r;
    for (int q = 0; q < n; q++) {
        const ip_addr_item_t &e = c->addr[q];
        fill_addr_item(g_addr[q], e);
        if (e.ASI_demux == 1 || e.IP_demux == 1)
            apply_demux(q, e, r);
        else
            apply_whole(q, e, r);
    }

    // The device: marks, registers, filters, tables. When a write fails,
    // what was written is put back and the PSI/SI stays as it is.
    int inputs = engine_asi_in_count();
    // Taken before the marks change, so a failure can restore the IP input index and its marks.
    ip_in_snapshot *ip_snap = save_ip_in_tables();
    bool regs_written = false, filters_written = false, tables_written = false;
    // Clearing first removes the marks of inputs no output takes any more. Setting regs_written
    // before the register writes makes a half-finished write get rolled back.
    bool ok = clear_ip_in_bypass_mask(ENGINE_IP_OUT_CONSUMER) == 0;
    if (ok) {
        regs_written = true;
        ok = fpga_set_reg(7, 0, static_cast<int>(r.asi_mask)) == 0 &&
             fpga_set_reg(7, 1, static_cast<int>(r.ip_mask)) == 0;
    }
    // Only outputs whose IP input was found at build time are marked.
    for (int q = 0; ok && q < n; q++)
        if (r.ip_fed[q])
            ok = set_ip_in_bypass_mask(c->addr[q].form_ip_addr, c->addr[q].form_ip_port, ENGINE_IP_OUT_CONSUMER) == 0;
    if (ok) {
        filters_written = true;
        ok = set_filters(g_pid, inputs) == 0;
    }
    // The default item is put in after the filters are built, so they never treat it as a route.
    memset(&g_pid[IP_OUT_PID_MAX], 0, sizeof g_pid[0]);
    g_pid[IP_OUT_PID_MAX].b[10] = k_val | k_def;
    ok = ok && fpga_set_reg(7, 0, static_cast<int>(r.asi_mask)) == 0;
    if (ok) {
        tables_written = true;
        ok = write_tables() == 0;
    }
    // Undoes, from the last step back, only what was attempted. The registers are restored only
    // when a previous apply recorded them. The results of the undo writes are not checked.
    if (!ok) {
        print_error();
        debug_print("--Apply ts to ip:Error!a device write failed, the IP outputs stay as they were\n");
        memcpy(g_addr, old->addr, sizeof g_addr);
        memcpy(g_pid, old->pid, sizeof g_pid);
        memcpy(g_mask, old->mask, sizeof g_mask);
        if (tables_written)
            write_tables();
        if (filters_written)
            set_filters(g_pid, inputs);
        if (regs_written && g_regs.known) {
            fpga_set_reg(7, 0, static_cast<int>(g_regs.asi));
            fpga_set_reg(7, 1, static_cast<int>(g_regs.ip));
        }
        restore_ip_in_tables(ip_snap);
        return 0;
    }
    // Success: the snapshot is no longer needed, and the registers are remembered for the next
    // rollback.
    free_ip_in_snapshot(ip_snap);
    g_regs = {true, r.asi_mask, r.ip_mask};

    // Each active output gets a drop command first; only the files of addresses no longer listed
    // (among all entries, not just the first 64) are deleted.
    del_removed_ip_out_psi(c);
    memset(g_psi, 0, sizeof g_psi);
    for (int q = 0; q < n; q++)
        if (r.has_psi[q])
            gen_ip_out_ts(saved, q, c->addr[q].ip, c->addr[q].port);
    return 1;
}

int get_ip_out_index(const char *addr, int port)
{
    uint32_t a;
    if (!parse_addr(addr, &a) || a == 0 || a == 0xffffffffu)
        return -1;
    for (int q = 0; q < IP_OUT_NUM; q++) {
        const uint8_t *b = g_addr[q].b;
        // Bytes are stored low byte first, so this rebuilds the host-order address that parse_addr
        // produced.
        uint32_t qa = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        if ((b[6] & 0x04) && qa == a && (b[4] | b[5] << 8) == port)
            return q;
    }
    return -1;
}

const char *get_ip_out_addr(int index, int *port)
{
    static char text[16];
    if (index < 0 || index >= IP_OUT_NUM || !(g_addr[index].b[6] & 0x04))
        return nullptr;
    const uint8_t *b = g_addr[index].b;
    if (port)
        *port = b[4] | b[5] << 8;
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[3], b[2], b[1], b[0]);
    return text;
}

int get_free_ip_out_mask()
{
    // A slot counts as taken only through its bits, so the first all-zero slot is the lowest
    // unused one.
    for (int s = 0; s < IP_OUT_MASK_SLOTS; s++)
        if (g_mask[s][0] == 0 && g_mask[s][1] == 0)
            return s;
    debug_print("ip_addr_mask if full \r\n");
    return -1;
}

int add_ip_out_pid(const ip_out_pid_item *item)
{
    if (!item)
        return -1;
    ip_out_pid_item nw = *item;
    int output = nw.b[5];
    // Valid items are packed from slot 0, so the first invalid slot means no item with the same
    // source exists. Example: output 3 adds PID 0x100 from IP input 2, then output 5 adds the
    // same; the existing item gains pcr_flag and a new mask slot holds bits 3 and 5.
    for (int i = 0; i < IP_OUT_PID_MAX; i++) {
        ip_out_pid_item &it = g_pid[i];
        if (!valid(it)) {
            // A new item with pcr_flag needs its own mask slot, which holds its output's bit.
            if (nw.b[6] & k_pcr_flag) {
                int s = get_free_ip_out_mask();
                if (s < 0)
                    return -1;
                nw.b[4] = static_cast<uint8_t>(s);
                set_mask_bit(g_mask[s], output);
            }
            insert_ip_out_pid_item(&nw);
            return 1;
        }
        if (!same_source(it, nw))
            continue;
        if (it.b[6] & k_pcr_flag) {
            // The modulo keeps a stored byte inside the 64 slots.
            set_mask_bit(g_mask[it.b[4] % IP_OUT_MASK_SLOTS], output);
            return 1;
        }
        // The same output adding the same source again changes nothing.
        if (it.b[5] == nw.b[5])
            return 1;
        int s = get_free_ip_out_mask();
        if (s < 0)
            return -1;
        it.b[6] |= k_pcr_flag;
        it.b[4] = static_cast<uint8_t>(s);
        set_mask_bit(g_mask[s], it.b[5]);
        set_mask_bit(g_mask[s], output);
        return 1;
    }
    debug_print("--Apply demux:Error!!!!Demux ip out pid  table is full now.\n");
    return -1;
}

int insert_ip_out_pid_item(const ip_out_pid_item *item)
{
    if (!item)
        return 0;
    uint32_t key = get_ip_out_pid_key(item);
    int pos = 0;
    // Finds the first valid item whose key is not below the new key; a key already present is
    // refused.
    while (pos < IP_OUT_PID_MAX && valid(g_pid[pos]) && get_ip_out_pid_key(&g_pid[pos]) < key)
        pos++;
    if (pos >= IP_OUT_PID_MAX || (valid(g_pid[pos]) && get_ip_out_pid_key(&g_pid[pos]) == key))
        return 0;
    int end = pos;
    while (end < IP_OUT_PID_MAX && valid(g_pid[end]))
        end++;
    // The slot after the last valid item must be below 1023, so the shift never reaches the
    // default item.
    if (end >= IP_OUT_PID_MAX)
        return 0;
    memmove(&g_pid[pos + 1], &g_pid[pos], static_cast<size_t>(end - pos) * sizeof g_pid[0]);
    g_pid[pos] = *item;
    // Returns the slot used; 0 is also returned when nothing was inserted (null item, duplicate
    // key, or no room).
    return pos;
}

// Key is bits 0-23 of word 0: pid, id and the low two type bits; type bit 24 is not part of it.
uint32_t get_ip_out_pid_key(const ip_out_pid_item *item) { return item ? word0(*item) & 0xffffff : 0; }

int gen_ip_out_ts(int saved, int q, const char *addr, int port)
{
    uint32_t a;
    if (q < 0 || q >= IP_OUT_NUM || !parse_addr(addr, &a))
        return -1;
    char xml_saved[128], xml_temp[128], ts[64];
    psi_paths(a, port, q, xml_saved, xml_temp, ts);
    const char *xml = saved ? xml_saved : xml_temp;
    // The record is set before parsing, so a failed parse still leaves the output's files to be
    // cleaned up on the next apply.
    g_psi[q] = {true, q, a, port};
    if (xml2ts_parse(xml, ts) != 0) {
        debug_print("ip out psi file :%s error \r\n", xml);
        return -1;
    }
    // The load command is sent only after a successful parse; the function returns the output
    // number.
    set_ip_out_ts_cmd(q, IP_OUT_TS_LOAD);
    return q;
}

void del_removed_ip_out_psi(const ip_addr_conf_t *conf)
{
    int n = conf && conf->addr ? conf->addr_num : 0;
    for (const psi_record &r : g_psi) {
        if (!r.active)
            continue;
        // Sent even for outputs that stay listed, since those are regenerated after the new tables
        // are in place.
        set_ip_out_ts_cmd(r.output, IP_OUT_TS_DROP);
        bool kept = false;
        for (int i = 0; i < n && !kept; i++) {
            uint32_t a;
            kept = parse_addr(conf->addr[i].ip, &a) && a == r.addr && conf->addr[i].port == r.port;
        }
        if (kept)
            continue;
        char xml_saved[128], xml_temp[128], ts[64];
        psi_paths(r.addr, r.port, r.output, xml_saved, xml_temp, ts);
        unlink(xml_saved);
        unlink(xml_temp);
        unlink(ts);
    }
}

const ip_out_addr_item *ip_out_addr_table() { return g_addr; }
const ip_out_pid_item *ip_out_pid_table() { return g_pid; }
const uint32_t *ip_out_mask_table() { return &g_mask[0][0]; }

void print_ip_addr_out_tabl()
{
    if (!verbose_flag)
        return;
    debug_print("\n\n==============print_ip_addr_out_tabl ==============================\n");
    for (int q = 0; q < IP_OUT_NUM; q++) {
        const uint8_t *b = g_addr[q].b;
        if (!(b[6] & 0x04))
            continue;
        int port = 0;
        const char *ip = get_ip_out_addr(q, &port);
        debug_print("%5d ,ip = %s ,port = %d , b_udp_mode:%d , version:%d fec_enable :%d fec_col_num :%d "
                    "%02x.%02x.%02x.%02x.%02x.%02x\n",
                    q, ip, port, b[6] & 1, (b[6] >> 2) & 1, (b[6] >> 1) & 1, b[14] & 0xf, b[8], b[9], b[10], b[11],
                    b[12], b[13]);
    }
    debug_print("\n\n==============print_ip_addr_out_tabl  end ==============================\n");
}

void print_ip_out_pid_table()
{
    if (!verbose_flag)
        return;
    debug_print("\n\n============= print_ip_out_pid_table ==============================\n");
    for (int i = 0; i < IP_OUT_PID_ITEMS; i++) {
        const ip_out_pid_item &it = g_pid[i];
        if (!valid(it))
            continue;
        debug_print("%5d  pid: %d,type: %d ,id: %d,pcr_flag: %d,pcr_index: %d,program_index: %d,to_ip_valid: %d,val: "
                    "%d ,def: %d b_short_index:%d\n",
                    i, ip_out_pid_item_pid(&it), ip_out_pid_item_type(&it), ip_out_pid_item_id(&it), it.b[6] & 1,
                    it.b[4], it.b[5], (it.b[6] >> 1) & 1, (it.b[10] >> 1) & 1, (it.b[10] >> 2) & 1, it.b[10] & 1);
    }
    debug_print("\n\n===============print_ip_out_pid_table end ==============================\n");
}

void print_ip_out_mask_table()
{
    if (!verbose_flag)
        return;
    debug_print("\n\n===============print_ip_out_mask_table==============================\n");
    bool more = true;
    for (int s = 0; s < IP_OUT_MASK_SLOTS; s++) {
        debug_print("\n%5d: ", s);
        // Values stop at the first slot whose word 0 is zero; later slots show only their number.
        if (more && g_mask[s][0] == 0)
            more = false;
        if (more)
            debug_print("%08x%08x", g_mask[s][1], g_mask[s][0]);
    }
    debug_print("\n\n===============print_ip_out_mask_table end ==============================\n");
}

void reset_ip_out_tables()
{
    // known becomes false again, so a rollback before the next successful apply leaves the
    // registers untouched.
    g_regs = {};
    memset(g_addr, 0, sizeof g_addr);
    memset(g_pid, 0, sizeof g_pid);
    memset(g_mask, 0, sizeof g_mask);
    memset(g_psi, 0, sizeof g_psi);
}
