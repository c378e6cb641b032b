/*
 * Shared operations on an input PID list and its PCR index, both reached through an in_pid_list
 * view of storage its owner keeps. A program's PIDs enter through add_in_prog_pids, which takes a
 * PCR index entry, builds one template item and passes each PID through add_in_pid to
 * insert_in_pid_item. That function keeps the valid items contiguous from slot 0 in key order.
 * clear_in_pid_port undoes one port's share; the read-back check and the dump only report.
 */
#include "engine/in_pid_list.h"

#include "common/common.h"
#include "config/parse_mux_config.h"
#include "device/fpga_dev.h"
#include "device/status_msg_shm.h"
#include "engine/apply_sub_addr_conf.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// An item counts as in use only while its val bit is set; every scan below stops at the first item
// without it.
bool item_valid(const map_tb_item &it) { return map_item_get(&it, MAP_ITEM_VAL); }
// Flags from the multiplexer record count as set only when exactly 1.
bool yes(int32_t v) { return v == 1; }

// Ports come from the mask array when the owner keeps one, else from the 7-bit field inside the
// item, so without masks only ports 0-6 can be recorded.
uint64_t ports_of(const in_pid_list &l, int n)
{
    return l.masks ? l.masks[n] : map_item_get(&l.items[n], MAP_ITEM_IP_PORTS);
}

void set_ports(const in_pid_list &l, int n, uint64_t ports)
{
    // Without masks the value goes through map_item_set, which keeps only its low 7 bits; a higher
    // port bit is dropped.
    if (l.masks)
        l.masks[n] = ports;
    else
        map_item_set(&l.items[n], MAP_ITEM_IP_PORTS, static_cast<uint32_t>(ports));
}

// Moves count items (with their masks) from slot from to slot to.
void move_items(const in_pid_list &l, int to, int from, int count)
{
    // memmove because source and target overlap when a run shifts by one slot; the masks move in
    // step so each mask stays with its item.
    memmove(&l.items[to], &l.items[from], static_cast<size_t>(count) * sizeof(map_tb_item));
    if (l.masks)
        memmove(&l.masks[to], &l.masks[from], static_cast<size_t>(count) * sizeof(uint64_t));
}

} // namespace

void clear_in_pid_port(const in_pid_list &l, int port)
{
    uint64_t bit = 1ull << port;
    // An entry whose only port is this one is zeroed, which also clears used and frees the slot
    // for insert_in_pcr_index; other entries just lose the bit.
    for (int i = 0; i < l.pcr_max; i++) {
        in_pcr_entry &e = l.pcr[i];
        if (!e.used)
            continue;
        if (e.mask == bit)
            e = {};
        else
            e.mask &= ~bit;
    }
    // n advances only past items that keep another port. An item held by this port alone is
    // removed by shifting the rest of the valid run down one slot, and slot n is then examined
    // again. Example: A{1}, B{1,2}, C{1} with port 1 leaves B{2} in slot 0. An item with no port
    // bits at all stays.
    int n = 0;
    while (n < l.max && item_valid(l.items[n])) {
        uint64_t ports = ports_of(l, n);
        if (ports != bit) {
            set_ports(l, n, ports & ~bit);
            n++;
            continue;
        }
        int last = n;
        while (last + 1 < l.max && item_valid(l.items[last + 1]))
            last++;
        move_items(l, n, n + 1, last - n);
        // The vacated last slot becomes all zero, so its val bit is clear and the run stays
        // contiguous.
        l.items[last] = {};
        if (l.masks)
            l.masks[last] = 0;
    }
}

int insert_in_pcr_index(const in_pid_list &l, uint32_t addr, int udp_port, int pid, int port)
{
    uint64_t bit = 1ull << port;
    for (int i = 0; i < l.pcr_max; i++) {
        in_pcr_entry &e = l.pcr[i];
        // A used entry matching addr, udp_port and pid alike is shared: the port joins its mask
        // and its index is returned.
        if (e.used && e.addr == addr && e.udp_port == udp_port && e.pid == pid) {
            e.mask |= bit;
            return i;
        }
    }
    for (int i = 0; i < l.pcr_max; i++) {
        if (!l.pcr[i].used) {
            // Otherwise the first free slot takes a new entry holding just this port; the
            // initializer follows the field order mask, addr, udp_port, pid, used.
            l.pcr[i] = {bit, addr, udp_port, pid, true};
            return i;
        }
    }
    debug_print("--Apply TS/IP Mux,#########Error!PCR index is almost full.please reduce the program num.\n");
    put_error_msg("Apply TS/IP Mux Error!PCR index is almost full(max is %d).please reduce the %s program num or "
                  "select %s program ipbypss\n",
                  l.pcr_max, l.prog_name, l.prog_name);
    // pcr_max is the index of none, so callers continue with items that carry no PCR entry.
    return l.pcr_max;
}

int insert_in_pid_item(const in_pid_list &l, const map_tb_item &item, int port)
{
    uint64_t bit = 1ull << port;
    uint32_t key = map_item_key(&item);
    int pos = 0;
    // pos becomes the first slot that is invalid or whose key is not below the new key. Because
    // valid items are contiguous and sorted, that slot is the insertion point.
    while (pos < l.max && item_valid(l.items[pos]) && map_item_key(&l.items[pos]) < key)
        pos++;
    // With the same key the existing item keeps its other fields and gains the port, but index and
    // pcr_flag come from the new item, so the last caller's values win.
    if (pos < l.max && item_valid(l.items[pos]) && map_item_key(&l.items[pos]) == key) {
        set_ports(l, pos, ports_of(l, pos) | bit);
        map_item_set(&l.items[pos], MAP_ITEM_INDEX, map_item_get(&item, MAP_ITEM_INDEX));
        map_item_set(&l.items[pos], MAP_ITEM_PCR_FLAG, map_item_get(&item, MAP_ITEM_PCR_FLAG));
        return 0;
    }
    // The list is full when the last usable slot is valid; this also keeps the shift below within
    // slot max-1.
    if (item_valid(l.items[l.max - 1]))
        return -1;
    int end = pos;
    while (end < l.max && item_valid(l.items[end]))
        end++;
    // end is the first invalid slot after pos; items pos..end-1 move up one to open slot pos.
    move_items(l, pos + 1, pos, end - pos);
    l.items[pos] = item;
    // The ports the template held are replaced by this port alone.
    set_ports(l, pos, bit);
    return pos;
}

map_tb_item in_pid_item(int id, int pcr_index)
{
    map_tb_item it;
    // Sets def 0, val 1, map 0, scr 0 and pass 1; map_item_set keeps only the low 9 bits of id and
    // pcr_index.
    init_map_tb_item(0, 1, 0, 0, 1, &it);
    map_item_set(&it, MAP_ITEM_CH_TYPE, MAP_ITEM_CH_TYPE_IP);
    map_item_set(&it, MAP_ITEM_ID, static_cast<uint32_t>(id));
    map_item_set(&it, MAP_ITEM_INDEX, static_cast<uint32_t>(pcr_index));
    return it;
}

bool add_in_pid(const in_pid_list &l, map_tb_item tmpl, int pid, int map_pid, int pcr_flag, int port)
{
    // A PID above 13 bits is skipped but returns true, so the rest of the program still goes in.
    if (pid > 0x1fff || map_pid > 0x1fff) {
        print_alarm();
        debug_print("--Apply %s in:PID %d or %d is out of range, skipped\n", l.name, pid, map_pid);
        return true;
    }
    map_item_set(&tmpl, MAP_ITEM_PID, static_cast<uint32_t>(pid));
    map_item_set(&tmpl, MAP_ITEM_MAP_PID, static_cast<uint32_t>(map_pid));
    map_item_set(&tmpl, MAP_ITEM_PCR_FLAG, static_cast<uint32_t>(pcr_flag));
    if (insert_in_pid_item(l, tmpl, port) >= 0)
        return true;
    debug_print("--Apply %s in:Error!%s in PID table is full(max is %d)\n", l.name, l.name, l.max);
    put_error_msg("Apply TS/IP Mux Error!%s in PID table is full(max is %d),please delete some %s programs!\n", l.name,
                  l.max, l.name);
    return false;
}

bool add_in_prog_pids(const in_pid_list &l, const mux_prog_info_t &g, int id, uint32_t addr, int udp_port, int port)
{
    int es = std::clamp(g.i_element_num, 0, MUX_PROG_MAX_PID);
    int ecm = std::clamp(g.ecm_num, 0, MUX_PROG_MAX_PID);
    // A PCR counts as passed only when its PID is neither 0 nor 0x1fff and pcr_pass is 1.
    bool pcr_passed = g.ori_pcr_pid != 0 && g.ori_pcr_pid != 0x1fff && yes(g.pcr_pass);
    int pcr_index = l.pcr_max;
    // An index entry is taken only for a passed PCR of a program without ip_in_bypass; otherwise
    // every item carries pcr_max.
    if (pcr_passed && !yes(g.ip_in_bypass) && g.ori_pcr_pid <= 0x1fff)
        pcr_index = insert_in_pcr_index(l, addr, udp_port, g.ori_pcr_pid, port);
    map_tb_item it = in_pid_item(id, pcr_index);
    if (pcr_passed && !add_in_pid(l, it, g.ori_pcr_pid, g.map_pcr_pid, yes(g.ip_in_bypass) ? 0 : 1, port))
        return false;
    // An elementary PID equal to the PCR PID is never added as a second item.
    for (int k = 0; k < es; k++)
        if (yes(g.elementary_pid_PASS[k]) && g.ori_elementary_pid[k] != g.ori_pcr_pid &&
            !add_in_pid(l, it, g.ori_elementary_pid[k], g.map_elementary_pid[k], 0, port))
            return false;
    // A false return stops at the first full list; the items already entered for this program stay
    // in the list.
    for (int k = 0; k < ecm; k++)
        if (yes(g.Ecm_pass[k]) && !add_in_pid(l, it, g.ori_Ecm_pid[k], g.map_Ecm_pid[k], 0, port))
            return false;
    return true;
}

void check_in_tables_written(const map_tb_item *list, int items, int index_slots, int index_item_bytes)
{
    std::unique_ptr<map_tb_item[]> back(new map_tb_item[static_cast<size_t>(items)]);
    // A failed read goes unreported; only a successful read that differs is reported.
    if (fpga_read_table(0, 0, items, FPGA_TB_IN_PID, back.get(), 8) == 0 &&
        memcmp(back.get(), list, static_cast<size_t>(items) * sizeof(map_tb_item)) != 0)
        debug_print("ip pid table err \r\n");
    // The table-12 read fills index_slots times index_item_bytes bytes of a 2048-byte buffer, so
    // callers must keep that product within IN_ADDR_INDEX_BYTES. The final 8 bytes are left out of
    // the comparison.
    uint8_t image[IN_ADDR_INDEX_BYTES], last[IN_ADDR_INDEX_BYTES];
    last_in_addr_index_tb(last);
    if (fpga_read_table(0, 0, index_slots, FPGA_TB_IN_ADDR_INDEX, image, index_item_bytes) == 0 &&
        memcmp(image, last, IN_ADDR_INDEX_BYTES - 8) != 0) {
        show_mem(image, 32);
        show_mem(last, 32);
        debug_print("ip addr table err \r\n");
    }
}

void print_in_pid_list(const in_pid_list &l, const char *head, const char *tail)
{
    if (!verbose_flag)
        return;
    debug_print("%s", head);
    // The loop runs to n == max, so a valid default item is printed too, and masks, when present,
    // must have max+1 entries.
    for (int n = 0; n <= l.max; n++) {
        const map_tb_item *it = &l.items[n];
        if (!item_valid(*it))
            continue;
        // 24 bytes hold the 16 hex digits of a full 64-bit mask.
        char ports[24];
        if (l.masks)
            snprintf(ports, sizeof ports, "%llx", static_cast<unsigned long long>(l.masks[n]));
        else
            snprintf(ports, sizeof ports, "%04x", map_item_get(it, MAP_ITEM_IP_PORTS));
        debug_print("%5d pass:%d id:%d type:%d pid:%04x map_pid:%04x index:%d scr:%d def:%d val:%d pcr:%d "
                    "out_mask:%s\n",
                    n, map_item_get(it, MAP_ITEM_PASS), map_item_get(it, MAP_ITEM_ID),
                    map_item_get(it, MAP_ITEM_CH_TYPE), map_item_get(it, MAP_ITEM_PID),
                    map_item_get(it, MAP_ITEM_MAP_PID), map_item_get(it, MAP_ITEM_INDEX),
                    map_item_get(it, MAP_ITEM_SCR), map_item_get(it, MAP_ITEM_DEF), map_item_get(it, MAP_ITEM_VAL),
                    map_item_get(it, MAP_ITEM_PCR_FLAG), ports);
    }
    debug_print("%s", tail);
}
