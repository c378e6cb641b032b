/*
 * Keeps the SUB input tables in g_sub: an address index giving each SUB code a slot, per-slot
 * bypass port masks, the PCR index and the PID list with a port mask per item. An index word holds
 * the code in bits 0-15, its slot in 16-24, bypass in 25, entry in 29 and valid in 30; build_image
 * sorts the valid words by code into the hardware image. The changing entry points work on a heap
 * copy of g_sub, commit it only when the whole rebuild fits, and then write the index and the PID
 * list to the FPGA. The last index image written is kept so that save_sub_in_tables and
 * restore_sub_in_tables can roll back; check_ and plan_ run the same rebuild without committing.
 */
#include "engine/apply_sub_addr_conf.h"

#include "common/common.h"
#include "config/parse_mux_config.h"
#include "config/parse_sub_addr_config.h"
#include "device/fpga_dev.h"
#include "device/status_msg_shm.h"
#include "engine/in_pid_list.h"

#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// Bit 25 is set while any port bypasses the slot's source.
constexpr uint32_t k_bypass_bit = 1u << 25;
constexpr uint32_t k_entry_bit = 1u << 29;
constexpr uint32_t k_val_bit = 1u << 30;
// Item count handed to check_in_tables_written for the read-back after a PID list write.
constexpr int k_read_back_items = 1024;

// Plain arrays only, so the whole state can be copied into a snapshot and compared with memcmp;
// pid_list and pid_mask are parallel, as are index and bypass_mask.
struct sub_tables {
    sub_in_addr_item index[SUB_ADDR_INDEX_SLOTS];
    uint64_t bypass_mask[SUB_ADDR_INDEX_SLOTS];
    in_pcr_entry pcr[SUB_PCR_INDEX_MAX];
    map_tb_item pid_list[SUB_PID_LIST_ITEMS];
    uint64_t pid_mask[SUB_PID_LIST_ITEMS];
};

sub_tables g_sub;
uint8_t g_last_in_addr_image[IN_ADDR_INDEX_BYTES];
// Bytes per item of the last index write; 0 until the first one.
int g_last_in_addr_item_bytes;

bool valid(uint32_t w) { return w & k_val_bit; }
int code_of(uint32_t w) { return static_cast<int>(w & 0xffff); }
bool code_ok(int code) { return code >= 0 && code <= SUB_CODE_MAX; }

// Linear search over the first SUB_ADDR_INDEX_MAX slots; -1 when the code has no valid slot.
int index_find(const sub_tables &t, int code)
{
    for (int s = 0; s < SUB_ADDR_INDEX_MAX; s++)
        if (valid(t.index[s]) && code_of(t.index[s]) == code)
            return s;
    return -1;
}

// A code already present returns its slot, otherwise the lowest free slot is taken. Example: code
// 0x0102 in slot 5 gives 0x0102 | 5 << 16 | entry | valid = 0x60050102.
int index_insert(sub_tables &t, int code)
{
    int free_slot = -1;
    for (int s = 0; s < SUB_ADDR_INDEX_MAX; s++) {
        if (valid(t.index[s])) {
            if (code_of(t.index[s]) == code)
                return s;
        } else if (free_slot < 0) {
            free_slot = s;
        }
    }
    if (free_slot < 0) {
        debug_print("--Apply TS/IP Mux: ########Error!!!IP index table is full,please delete some ip  item!\n");
        put_error_msg("Apply TS/IP Mux Error!IP index table is full(max is %d),please delete some ip  item!\n",
                      SUB_ADDR_INDEX_MAX);
        return SUB_ADDR_INDEX_FULL;
    }
    t.index[free_slot] =
        static_cast<uint32_t>(code & 0xffff) | static_cast<uint32_t>(free_slot) << 16 | k_entry_bit | k_val_bit;
    return free_slot;
}

// Insertion sort by code: example slots holding codes 7, 3 and 5 give an image starting 3, 5, 7,
// then zero words, with SUB_ADDR_TERMINATOR in the last slot.
void build_image(const sub_tables &t, uint32_t image[SUB_ADDR_INDEX_SLOTS])
{
    memset(image, 0, SUB_ADDR_INDEX_SLOTS * sizeof image[0]);
    int n = 0;
    for (int s = 0; s < SUB_ADDR_INDEX_MAX; s++) {
        uint32_t w = t.index[s];
        if (!valid(w))
            continue;
        int pos = 0;
        while (pos < n && code_of(image[pos]) <= code_of(w))
            pos++;
        memmove(&image[pos + 1], &image[pos], static_cast<size_t>(n - pos) * sizeof image[0]);
        image[pos] = w;
        n++;
    }
    image[SUB_ADDR_INDEX_SLOTS - 1] = SUB_ADDR_TERMINATOR;
}

int write_index(const sub_tables &t)
{
    uint32_t image[SUB_ADDR_INDEX_SLOTS];
    build_image(t, image);
    return write_in_addr_index_tb(image, SUB_ADDR_INDEX_SLOTS, 4);
}

// Built from t's arrays, so every change made through the list lands in t.
in_pid_list pid_list(sub_tables &t)
{
    return {t.pid_list, t.pid_mask, SUB_PID_LIST_MAX, t.pcr, SUB_PCR_INDEX_MAX, "SUB", "SUB"};
}

// The index of a SUB source, entered when missing; -1 after the reports
// when the code is out of range (skipped) or the index is full (fails).
int source_index(sub_tables &t, int code, bool *full)
{
    if (!code_ok(code)) {
        debug_print("no ip_addr:%d config ,please check ip IN!\r\n", code);
        return -1;
    }
    int id = index_insert(t, code);
    if (id == SUB_ADDR_INDEX_FULL) {
        debug_print("no ip_addr:%d config ,please check ip IN!\r\n", code);
        *full = true;
        return -1;
    }
    return id;
}

bool yes(int32_t v) { return v == 1; }

// The port's share of the PID list rebuilt in t; false when it does not fit.
bool build_port_share(sub_tables &t, const mux_conf_t *c, int port)
{
    in_pid_list l = pid_list(t);
    clear_in_pid_port(l, port);
    bool full = false;
    int progs = c->programs ? c->i_programs_out_num : 0;
    for (int p = 0; p < progs; p++) {
        const mux_prog_info_t &g = c->programs[p];
        if (!yes(g.sub_sfp) || g.i_element_num <= 0)
            continue;
        int id = source_index(t, g.sub_channel, &full);
        if (full)
            return false;
        if (id >= 0 && !add_in_prog_pids(l, g, id, static_cast<uint32_t>(g.sub_channel), 0, port))
            return false;
    }
    int entries = c->pid_conf ? c->pid_conf_num : 0;
    for (int e = 0; e < entries; e++) {
        const pid_bypass_item_t &b = c->pid_conf[e];
        if (!yes(b.sub_sfp))
            continue;
        int id = source_index(t, b.sub_channel, &full);
        if (full)
            return false;
        if (id >= 0 && !add_in_pid(l, in_pid_item(id, MAP_ITEM_INDEX_NONE), b.ori_pid, b.map_pid, 0, port))
            return false;
    }
    // The last item is set back to the default item after all additions.
    t.pid_list[SUB_PID_LIST_ITEMS - 1] = map_tb_default_item();
    return true;
}

// Written in two halves; the second's offset is its byte offset, half * sizeof(map_tb_item), in
// FPGA_TB_OFFSET_UNIT units. Both halves are written even when the first fails.
int write_pid_list(sub_tables &t)
{
    const int half = SUB_PID_LIST_ITEMS / 2;
    int second = half * static_cast<int>(sizeof(map_tb_item)) / FPGA_TB_OFFSET_UNIT;
    int rc = fpga_write_table(0, 0, half, FPGA_TB_IN_PID, &t.pid_list[0], 8);
    if (fpga_write_table(0, second, half, FPGA_TB_IN_PID, &t.pid_list[half], 8) != 0)
        rc = -1;
    return rc == 0 ? 0 : -1;
}

bool port_ok(int port)
{
    if (engine_port_valid(port))
        return true;
    print_error();
    debug_print("--Apply SUB in:port %d is not a multiplexer port\n", port);
    return false;
}

// Removes the saved and temp PSI files of a dropped code; the name takes bits 8-11 and 0-7, so
// code 0x0305 gives in_psi_sub_3_5.xml. unlink results are ignored.
void delete_sub_psi_files(int code)
{
    char path[128];
    for (const char *dir : {"/home/httpd/saved_conf", "/home/httpd/temp_conf"}) {
        snprintf(path, sizeof path, "%s/in_psi_sub_%d_%d.xml", dir, (code >> 8) & 0xf, code & 0xff);
        unlink(path);
    }
}

} // namespace

// item_num * item_bytes must equal IN_ADDR_INDEX_BYTES. The image is remembered before the FPGA
// write, so it is recorded even when that write fails.
int write_in_addr_index_tb(const void *image, int item_num, int item_bytes)
{
    if (!image || item_num * item_bytes != IN_ADDR_INDEX_BYTES)
        return -1;
    memcpy(g_last_in_addr_image, image, IN_ADDR_INDEX_BYTES);
    g_last_in_addr_item_bytes = item_bytes;
    return fpga_write_table(0, 0, item_num, FPGA_TB_IN_ADDR_INDEX, const_cast<void *>(image), item_bytes) == 0 ? 0 : -1;
}

int last_in_addr_index_tb(uint8_t image[IN_ADDR_INDEX_BYTES])
{
    memcpy(image, g_last_in_addr_image, IN_ADDR_INDEX_BYTES);
    return g_last_in_addr_item_bytes;
}

// Missing file: -1, nothing changed. On the copy, slots whose code is not listed are cleared with
// their bypass masks, then each listed code is entered; out-of-range codes are skipped with an
// Alarm. A full index returns -1 with g_sub unchanged and no file deleted.
int apply_sub_addr_conf(int saved)
{
    const char *path = saved ? IN_SUB_CONFIG_SAVED : IN_SUB_CONFIG_TEMP;
    if (!file_exist(path))
        return -1;
    sub_addr_conf_t *conf = analyze_sub_addr_conf(path);
    if (!conf) {
        debug_print("ip in config file :%s error \r\n", path);
        return -1;
    }
    // A negative count is taken as no codes, and a larger one is capped at SUB_MAX_CODES.
    int n = std::clamp(conf->sub_num, 0, SUB_MAX_CODES);
    std::unique_ptr<sub_tables> t(new sub_tables(g_sub));
    int dropped[SUB_ADDR_INDEX_SLOTS], ndropped = 0;
    for (int s = 0; s < SUB_ADDR_INDEX_MAX; s++) {
        if (!valid(t->index[s]))
            continue;
        bool listed = false;
        for (int i = 0; i < n && !listed; i++)
            listed = conf->code[i] == code_of(t->index[s]);
        if (listed)
            continue;
        dropped[ndropped++] = code_of(t->index[s]);
        t->bypass_mask[s] = 0;
        t->index[s] = 0;
    }
    bool full = false;
    for (int i = 0; i < n; i++) {
        if (!code_ok(conf->code[i])) {
            print_alarm();
            debug_print("--Apply SUB in:code %d is outside the SUB addresses, skipped\n", conf->code[i]);
            continue;
        }
        if (index_insert(*t, conf->code[i]) == SUB_ADDR_INDEX_FULL) {
            debug_print("--Apply ip addr : ########Error!!!SUB addr index table is full,please delete some "
                        "ipaddress!\n");
            put_error_msg("--Apply ip addr : ########Error!!!SUB addr index table is full:%d,please delete some "
                          "ipaddress!\n",
                          SUB_ADDR_INDEX_MAX);
            full = true;
        }
    }
    free_sub_addr_conf(conf);
    if (full)
        return -1;
    // Committed before the PSI files are deleted and the index written; the result is that of the
    // index write.
    g_sub = *t;
    for (int i = 0; i < ndropped; i++)
        delete_sub_psi_files(dropped[i]);
    return write_index(g_sub);
}

// Slot number from bits 16-24 of the code's word; -1 for a code out of range or not indexed.
int get_sub_addr_index(int code)
{
    int s = code_ok(code) ? index_find(g_sub, code) : -1;
    return s < 0 ? -1 : static_cast<int>((g_sub.index[s] >> 16) & 0x1ff);
}

int get_sub_addr_by_index(int index)
{
    if (index < 0 || index >= SUB_ADDR_INDEX_MAX || !valid(g_sub.index[index]))
        return -1;
    return code_of(g_sub.index[index]);
}

int insert_sub_addr_index(int code)
{
    if (!code_ok(code))
        return -1;
    // A code already present returns its slot without writing; a full index returns
    // SUB_ADDR_INDEX_FULL and writes nothing.
    if (int s = index_find(g_sub, code); s >= 0)
        return s;
    int s = index_insert(g_sub, code);
    if (s != SUB_ADDR_INDEX_FULL)
        write_index(g_sub);
    return s;
}

int set_sub_bypass_mask(int code, int port)
{
    if (!port_ok(port))
        return -1;
    int index = get_sub_addr_index(code);
    debug_print("index :%d port:%d \r\n", index, port);
    // An unindexed code is not an error: 0, nothing changed.
    if (index < 0)
        return 0;
    g_sub.bypass_mask[index] |= 1ull << port;
    g_sub.index[index] |= k_bypass_bit;
    write_index(g_sub);
    return 0;
}

// Removes the port's bit from every slot; the bypass bit drops only when no port is left, and the
// index is written only when some slot had a mask.
int clear_sub_bypass_mask(int port)
{
    if (!port_ok(port))
        return -1;
    uint64_t bit = 1ull << port;
    bool any = false;
    for (int s = 0; s < SUB_ADDR_INDEX_MAX; s++) {
        uint64_t &m = g_sub.bypass_mask[s];
        if (!m)
            continue;
        any = true;
        m &= ~bit;
        if (!m)
            g_sub.index[s] &= ~k_bypass_bit;
        debug_print("ip_bypass_mask[i]:%llx \r\n", static_cast<unsigned long long>(m));
    }
    if (any)
        write_index(g_sub);
    return 0;
}

int set_sub_in_pid_table(const mux_conf_t *conf, int port)
{
    if (!conf) {
        debug_print("apply_ip_in_mux_conf is NULL \r\n");
        return -1;
    }
    if (!port_ok(port))
        return -1;
    std::unique_ptr<sub_tables> t(new sub_tables(g_sub));
    if (!build_port_share(*t, conf, port))
        return -1;
    // Decided before the commit, so the index is rewritten only when the rebuild changed it; the
    // PID list is always written.
    bool index_changed = memcmp(t->index, g_sub.index, sizeof g_sub.index) != 0;
    // Committed before the FPGA writes, so a failed write returns -1 with g_sub already updated.
    g_sub = *t;
    int rc = 0;
    if (index_changed && write_index(g_sub) != 0)
        rc = -1;
    if (write_pid_list(g_sub) != 0)
        rc = -1;
    check_in_tables_written(g_sub.pid_list, k_read_back_items, SUB_ADDR_INDEX_SLOTS, 4);
    return rc;
}

// Same rebuild on a copy; nothing is committed or written.
int check_sub_in_pid_table(const mux_conf_t *conf, int port)
{
    if (!conf || !port_ok(port))
        return -1;
    std::unique_ptr<sub_tables> t(new sub_tables(g_sub));
    return build_port_share(*t, conf, port) ? 0 : -1;
}

int plan_sub_in_pid_table(const mux_conf_t *conf, int port, int16_t *index_of_code, bool *changes)
{
    if (!conf || !port_ok(port))
        return -1;
    std::unique_ptr<sub_tables> t(new sub_tables(g_sub));
    if (!build_port_share(*t, conf, port))
        return -1;
    // Every code 0-SUB_CODE_MAX is set: its slot after the rebuild, or -1 when unindexed.
    if (index_of_code) {
        for (int c = 0; c <= SUB_CODE_MAX; c++)
            index_of_code[c] = -1;
        for (int s = 0; s < SUB_ADDR_INDEX_MAX; s++)
            if (valid(t->index[s]))
                index_of_code[code_of(t->index[s])] = static_cast<int16_t>((t->index[s] >> 16) & 0x1ff);
    }
    if (changes)
        *changes = memcmp(t.get(), &g_sub, sizeof g_sub) != 0;
    return 0;
}

struct sub_in_snapshot {
    sub_tables tables;
    uint8_t last_in_addr_image[IN_ADDR_INDEX_BYTES];
};

sub_in_snapshot *save_sub_in_tables()
{
    sub_in_snapshot *s = new sub_in_snapshot;
    s->tables = g_sub;
    memcpy(s->last_in_addr_image, g_last_in_addr_image, IN_ADDR_INDEX_BYTES);
    return s;
}

// Rewrites only what differs from the snapshot, then deletes it; the snapshot is consumed on every
// path except a null one.
int restore_sub_in_tables(sub_in_snapshot *s)
{
    if (!s)
        return -1;
    int rc = 0;
    bool list_changed = memcmp(s->tables.pid_list, g_sub.pid_list, sizeof g_sub.pid_list) != 0;
    g_sub = s->tables;
    if (memcmp(s->last_in_addr_image, g_last_in_addr_image, IN_ADDR_INDEX_BYTES) != 0 &&
        write_in_addr_index_tb(s->last_in_addr_image, SUB_ADDR_INDEX_SLOTS, 4) != 0)
        rc = -1;
    if (list_changed && write_pid_list(g_sub) != 0)
        rc = -1;
    delete s;
    return rc;
}

void free_sub_in_snapshot(sub_in_snapshot *s) { delete s; }

int clear_sub_in_port_items(int port)
{
    if (port >= 0 && port < ENGINE_PORTS)
        clear_in_pid_port(pid_list(g_sub), port);
    // The result is SUB_PID_LIST_MAX whatever happens; an out-of-range port changes nothing.
    return SUB_PID_LIST_MAX;
}

int insert_sub_pcr_index(int code, int pid, int port)
{
    // An out-of-range port gets SUB_PCR_INDEX_MAX with nothing changed.
    if (port < 0 || port >= ENGINE_PORTS)
        return SUB_PCR_INDEX_MAX;
    return insert_in_pcr_index(pid_list(g_sub), static_cast<uint32_t>(code), 0, pid, port);
}

uint32_t get_sub_pid_item_key(const map_tb_item *item) { return item ? map_item_key(item) : 0; }

int insert_sub_pid_item(const map_tb_item *item, int port)
{
    if (!item || port < 0 || port >= ENGINE_PORTS)
        return -1;
    return insert_in_pid_item(pid_list(g_sub), *item, port);
}

void build_sub_addr_hw_table(sub_in_addr_item image[SUB_ADDR_INDEX_SLOTS]) { build_image(g_sub, image); }

// Prints the slots in store order, then the sorted hardware image; nothing unless verbose_flag is
// set.
void print_sub_in_table()
{
    if (!verbose_flag)
        return;
    debug_print("==========================print_sub_in_table==================================\n");
    for (int s = 0; s < SUB_ADDR_INDEX_MAX; s++) {
        uint32_t w = g_sub.index[s];
        if (valid(w))
            debug_print("%d port:%08x %d bypass:%d\r\n", s, code_of(w), (w >> 16) & 0x1ff, (w >> 25) & 1);
    }
    debug_print("hw table \r\n");
    uint32_t image[SUB_ADDR_INDEX_SLOTS];
    build_image(g_sub, image);
    for (int s = 0; s < SUB_ADDR_INDEX_SLOTS; s++)
        if (valid(image[s]))
            debug_print("%d port %08x index :%d bypass:%d\r\n", s, code_of(image[s]), (image[s] >> 16) & 0x1ff,
                        (image[s] >> 25) & 1);
    debug_print("=====================print_sub_in_table=============================\r\n");
}

void print_sub_in_pid_table()
{
    print_in_pid_list(pid_list(g_sub), "==========================ip sub pid  table==================================\n",
                      "========================sub in pid  table end=========================\n");
}

void print_sub_mask_table()
{
    if (!verbose_flag)
        return;
    debug_print("=================print_sub_mask_table============\n");
    for (int i = 0; i < SUB_PCR_INDEX_MAX; i++) {
        const in_pcr_entry &e = g_sub.pcr[i];
        if (e.used)
            debug_print("index :%d  sub:%08x  pid:%04x output_mask:%llx \n", i, e.addr, e.pid,
                        static_cast<unsigned long long>(e.mask));
    }
    debug_print("==============print_sub_mask_table end============================\n");
}

// Start-up state: empty tables and no index image recorded, with 0 item bytes.
void reset_sub_in_tables()
{
    g_sub = {};
    memset(g_last_in_addr_image, 0, sizeof g_last_in_addr_image);
    g_last_in_addr_item_bytes = 0;
}
