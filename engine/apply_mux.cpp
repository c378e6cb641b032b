/*
 * Validates a multiplexer configuration for one output port and applies it: checks the port and
 * config, builds the port's share of the program index and PCR insertion tables and its PID map
 * image, writes the table files, programs the input filters and SUB/IP input tables, then sets the
 * port's registers. All building happens on a mux_apply holding a copy of the shared g_mux tables.
 * Before anything is written, every file that will be touched is saved, and each later step is
 * undone on failure. Only a fully successful apply copies the result into g_mux, g_image and
 * g_regs and updates the shared state paths and flags.
 */
#include "engine/apply_mux.h"

#include "common/common.h"
#include "common/xmalloc.h"
#include "config/conf_read.h"
#include "config/parse_mux_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "engine/apply_ip_in_addr_conf.h"
#include "engine/apply_sub_addr_conf.h"
#include "engine/engine_counts.h"
#include "engine/set_asi_rcv_filter.h"

#include <bitset>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Shared by every port; an apply works on a copy and puts it in place when
// everything else succeeded.
struct mux_tables {
    // One bit per port (port_bit) for each program index slot; a slot is in use while any bit is
    // set, and its item is zeroed when the last bit clears.
    uint64_t mask[MUX_PROG_INDEX_NUM];
    // The program index item held in each slot; its MAP_ITEM_INDEX equals the slot number.
    prog_index_item items[MUX_PROG_INDEX_NUM];
    // PCR insertion words from make_pcr_insert_pid_word, packing output PCR PID, program index and
    // port; an entry is meaningful only while its interval is nonzero.
    uint32_t pcr_pid[MUX_PCR_INSERT_NUM];
    // A nonzero value marks the matching pcr_pid entry as live; every search here treats 0 as a
    // free slot.
    uint32_t pcr_interval[MUX_PCR_INSERT_NUM];
};

// What this module last wrote to a port's registers, to put back.
struct port_regs {
    // False until a successful apply (or after reset_mux_tables); write_regs puts old values back
    // only when this is set.
    bool known;
    int bypass, rate, mode;
};

// Committed shared tables; changed only by a successful apply_mux or build_prog_index_table, or by
// reset_mux_tables.
mux_tables g_mux;
// Last PID map image committed per port; a failed apply points the ASI receive filter back at it,
// and it is all zeros when the port has never been applied.
map_tb_item g_image[ENGINE_PORTS][MAP_TB_ITEMS];
port_regs g_regs[ENGINE_PORTS];
// Optional replacement for rand() used for PCR interval jitter, set by set_mux_pcr_random.
int (*g_random)() = nullptr;

constexpr int k_pid_max = 0x1fff;
// The state block's path fields hold this many characters.
constexpr size_t k_shm_path_max = SHM_PATH_LEN - 2;

// Only exactly 1 counts as enabled; 2 or -1 read as off.
bool yes(int32_t v) { return v == 1; }
bool pid_ok(int pid) { return pid >= 0 && pid <= k_pid_max; }
uint64_t port_bit(int port) { return 1ull << port; }

struct source {
    int ch_type;
    int id;
};

// Where a program or a passed PID comes from, as its record gives it.
struct source_keys {
    int multicast;
    const char *ip;
    int ip_port;
    int sub;
    int code;
    int from_port;
};

// Gives program records and PID pass records the same shape, so source_ok and source_of serve both
// despite their differently named fields.
source_keys keys_of(const mux_prog_info_t &g)
{
    return {g.b_multicast, g.Multicast_ip, g.ip_port, g.sub_sfp, g.sub_channel, g.i_in_port};
}

source_keys keys_of(const pid_bypass_item_t &b)
{
    return {b.Multicast, b.Multicast_ip, b.net_port, b.sub_sfp, b.sub_channel, b.from_port};
}

// Formats up to two integers into a 160-byte buffer (snprintf truncates longer text), then reports
// it to both the debug log and the error message channel.
void refuse(const char *fmt, int a, int b = 0)
{
    char text[160];
    snprintf(text, sizeof text, fmt, a, b);
    print_error();
    debug_print("--Apply MUX Error!%s\n", text);
    put_error_msg("--Apply MUX Error!%s\n", text);
}

// Multicast sources are accepted without a check here, because their address index is looked up
// only when items are built. SUB codes must lie in 0..SUB_CODE_MAX, and otherwise the conf_index
// of the ASI port must be below the ASI input count.
bool source_ok(const source_keys &k)
{
    if (yes(k.multicast))
        return true;
    if (yes(k.sub)) {
        if (k.code >= 0 && k.code <= SUB_CODE_MAX)
            return true;
        // The code is shown 1-based, so a bad code of -1 is reported as input 0.
        refuse("SUB input %d does not exist!", k.code + 1);
        return false;
    }
    if (conf_index(k.from_port) < engine_asi_in_count())
        return true;
    refuse("ASI input %d does not exist (%d inputs)!", k.from_port, engine_asi_in_count());
    return false;
}

bool pids_ok(int a, int b)
{
    if (pid_ok(a) && pid_ok(b))
        return true;
    // Reports the first bad PID of the pair; for a=0x100 and b=0x2000 the message names
    // 8192(0x2000).
    int bad = pid_ok(a) ? b : a;
    refuse("PID %d(0x%x) is above 0x1fff!", bad, bad);
    return false;
}

// Every value the apply will use, checked before anything is built.
bool conf_ok(const mux_conf_t *c, int port)
{
    // In bypass mode only the bypass source is checked, plus the programs that insert PCR.
    // build_prog_index builds those even when the port is bypassed, while build_pid_map uses
    // neither program PIDs nor pid_conf then.
    bool bypass = yes(c->bypass_all_enable);
    if (bypass) {
        if (yes(c->bypass_from_ASI)) {
            if (c->bypass_ASI_port < 1 || c->bypass_ASI_port > engine_asi_in_count()) {
                refuse("bypass ASI input %d does not exist (%d inputs)!", c->bypass_ASI_port, engine_asi_in_count());
                return false;
            }
        } else if (yes(c->bypass_from_SUB)) {
            if (c->bypass_SUB_code < 0 || c->bypass_SUB_code > SUB_CODE_MAX) {
                refuse("bypass SUB input %d does not exist!", c->bypass_SUB_code + 1);
                return false;
            }
        } else if (check_ip_in_bypass_mask(c->bypass_IP, c->bypass_IP_port) != 0) {
            refuse("bypass IP input port %d has no valid address or no room in the input index!", c->bypass_IP_port);
            return false;
        }
    }
    // A null program array counts as zero programs, whatever the count field says; the same holds
    // for pid_conf below.
    int progs = c->programs ? c->i_programs_out_num : 0;
    for (int p = 0; p < progs; p++) {
        const mux_prog_info_t &g = c->programs[p];
        // Programs whose input port has no conf_index are skipped here exactly as they are in
        // build_prog_index and build_pid_map.
        if (conf_index(g.i_in_port) < 0 || (bypass && !yes(g.insert_pcr)))
            continue;
        if (!source_ok(keys_of(g)))
            return false;
        if (yes(g.insert_pcr)) {
            // The period must be at least 1 ms, so the interval written by build_prog_index is
            // never the 0 that marks a free PCR insertion entry, for any positive
            // MUX_PCR_CLOCK_PER_MS.
            if (c->pcr_insert_period_ms < 1 || c->pcr_insert_period_ms > static_cast<int64_t>(MUX_PCR_PERIOD_MAX_MS)) {
                refuse("pcr_insert_period_ms %d is outside 1..%d!", c->pcr_insert_period_ms,
                       static_cast<int>(MUX_PCR_PERIOD_MAX_MS));
                return false;
            }
            if (!pids_ok(g.ori_pcr_pid, g.map_pcr_pid))
                return false;
        }
        if (bypass)
            continue;
        if (yes(g.pcr_pass) && !pids_ok(g.ori_pcr_pid, g.map_pcr_pid))
            return false;
        // Element and ECM counts are clamped to 0..MUX_PROG_MAX_PID, the same bounds add_program
        // uses, so a negative count checks nothing.
        int es = std::clamp(g.i_element_num, 0, MUX_PROG_MAX_PID);
        for (int k = 0; k < es; k++)
            if (yes(g.elementary_pid_PASS[k]) && !pids_ok(g.ori_elementary_pid[k], g.map_elementary_pid[k]))
                return false;
        int ecm = std::clamp(g.ecm_num, 0, MUX_PROG_MAX_PID);
        for (int k = 0; k < ecm; k++)
            if (yes(g.Ecm_pass[k]) && !pids_ok(g.ori_Ecm_pid[k], g.map_Ecm_pid[k]))
                return false;
    }
    int entries = !bypass && c->pid_conf ? c->pid_conf_num : 0;
    for (int e = 0; e < entries; e++) {
        const pid_bypass_item_t &b = c->pid_conf[e];
        if (conf_index(b.from_port) < 0)
            continue;
        if (!source_ok(keys_of(b)) || !pids_ok(b.ori_pid, b.map_pid))
            return false;
    }
    // The rate register gets the rate plus the port number, so the sum has to fit in an int as
    // well as the rate itself.
    int64_t rate = mux_out_rate(c);
    if (rate < 0 || rate + port > INT_MAX) {
        refuse("bitrate %d kbps gives no valid rate word!", c->i_bitrate_kbps);
        return false;
    }
    return true;
}

// The source fields of an item; checked by conf_ok. A lookup that finds
// nothing gives 511.
source source_of(const source_keys &k, const int16_t *sub_index)
{
    // Multicast and SUB sources both use the IP channel type; they differ only in where the id
    // comes from, the address table for one and the planned sub_index for the other.
    if (yes(k.multicast)) {
        int id = get_ip_in_addr_index(k.ip, k.ip_port);
        return {MAP_ITEM_CH_TYPE_IP, id < 0 ? MAP_ITEM_ID_NONE : id};
    }
    if (yes(k.sub)) {
        // A code out of range, or a sub_index entry below 0, both give MAP_ITEM_ID_NONE instead of
        // reading outside the array.
        int id = k.code >= 0 && k.code <= SUB_CODE_MAX ? sub_index[k.code] : -1;
        return {MAP_ITEM_CH_TYPE_IP, id < 0 ? MAP_ITEM_ID_NONE : id};
    }
    return {MAP_ITEM_CH_TYPE_ASI, conf_index(k.from_port)};
}

void set_source(map_tb_item *it, source s)
{
    map_item_set(it, MAP_ITEM_CH_TYPE, static_cast<uint32_t>(s.ch_type));
    map_item_set(it, MAP_ITEM_ID, static_cast<uint32_t>(s.id));
}

// First slot that no port uses; -1 when all MUX_PROG_INDEX_NUM slots are taken.
int free_prog_index(const mux_tables &t)
{
    for (int i = 0; i < MUX_PROG_INDEX_NUM; i++)
        if (t.mask[i] == 0)
            return i;
    return -1;
}

int free_pcr_insert_index(const mux_tables &t)
{
    for (int i = 0; i < MUX_PCR_INSERT_NUM; i++)
        if (t.pcr_interval[i] == 0)
            return i;
    return -1;
}

// Exact match on the whole packed word among live entries, so the same PID for another port or
// index does not match.
int find_pcr_word(const mux_tables &t, uint32_t word)
{
    for (int i = 0; i < MUX_PCR_INSERT_NUM; i++)
        if (t.pcr_interval[i] != 0 && t.pcr_pid[i] == word)
            return i;
    return -1;
}

void warn_no_prog_index() { debug_print("--Warn,look_for_existed_prog_index(),Cann't find existed program index.\n"); }

// The program index this apply gave a program's PCR source: a live entry of
// the port with that output PCR PID whose program index item is the source.
int existed_prog_index(const mux_tables &t, int port, int map_pcr, source s, int ori_pcr)
{
    // Only live entries of this port with this output PCR PID are considered, and the indexed item
    // must also have the same source id, channel type and original PCR PID.
    for (int e = 0; e < MUX_PCR_INSERT_NUM; e++) {
        uint32_t w = t.pcr_pid[e];
        if (t.pcr_interval[e] == 0 || pcr_insert_word_id(w) != port || pcr_insert_word_pid(w) != map_pcr)
            continue;
        int index = pcr_insert_word_index(w);
        const prog_index_item *it = &t.items[index];
        if (static_cast<int>(map_item_get(it, MAP_ITEM_ID)) == s.id &&
            static_cast<int>(map_item_get(it, MAP_ITEM_CH_TYPE)) == s.ch_type &&
            static_cast<int>(map_item_get(it, MAP_ITEM_PID)) == ori_pcr)
            return index;
    }
    warn_no_prog_index();
    return -1;
}

int pcr_random()
{
    int r = g_random ? g_random() : rand();
    // Casting to unsigned first keeps a negative value from an injected g_random inside
    // 0..MUX_PCR_INSERT_RANDOM-1.
    return static_cast<int>(static_cast<unsigned>(r) % MUX_PCR_INSERT_RANDOM);
}

// Frees the hardware table on every return path, including the early ones after init_hw_table
// fails.
struct table_owner {
    hw_table *tb = new_hw_table();
    ~table_owner() { free_hw_table(tb); }
};

// The user-facing message is fixed; the specific cause goes only to the debug log.
void report_prog_index_full(const char *what)
{
    put_error_msg("--Apply MUX Error! The PID totel number must less then 256 ");
    debug_print("%s", what);
}

// The port's share of the program index and PCR insertion tables, rebuilt
// in t; the program index image (512 items) into image. 0 or -1.
int build_prog_index(mux_tables &t, const mux_conf_t *c, int port, const int16_t *sub_index,
                     prog_index_item image[MUX_PROG_INDEX_NUM])
{
    // Removes this port from every slot first, so a reapply starts from the other ports' share.
    // Slots that no other port uses are cleared and become free.
    uint64_t bit = port_bit(port);
    for (int i = 0; i < MUX_PROG_INDEX_NUM; i++) {
        if (t.mask[i] == 0)
            continue;
        t.mask[i] &= ~bit;
        if (t.mask[i] == 0)
            t.items[i] = {};
    }
    // Drops every live PCR insertion entry of this port as well; entries of other ports stay in
    // place.
    for (int e = 0; e < MUX_PCR_INSERT_NUM; e++) {
        if (t.pcr_interval[e] != 0 && pcr_insert_word_id(t.pcr_pid[e]) == port) {
            t.pcr_pid[e] = 0;
            t.pcr_interval[e] = 0;
        }
    }
    table_owner own;
    if (init_hw_table(own.tb, PROG_INDEX_TB_ITEMS, 8, 1, &prog_index_tb_op) != 0)
        return -1;
    hw_table *tb = own.tb;
    // The lookup table is seeded with the slots still used by other ports, so a program with the
    // same source and PCR PID reuses that slot rather than taking a new one.
    for (int i = 0; i < MUX_PROG_INDEX_NUM; i++)
        if (t.mask[i] != 0)
            hw_table_add_item(tb, &t.items[i]);

    int progs = c->programs ? c->i_programs_out_num : 0;
    for (int p = 0; p < progs; p++) {
        const mux_prog_info_t &g = c->programs[p];
        if (!yes(g.insert_pcr) || conf_index(g.i_in_port) < 0)
            continue;
        prog_index_item it = {};
        map_item_set(&it, MAP_ITEM_VAL, 1);
        set_source(&it, source_of(keys_of(g), sub_index));
        map_item_set(&it, MAP_ITEM_PID, g.ori_pcr_pid);
        item_id_mask mask;
        clear_item_id_mask(mask);
        set_item_id_mask(mask, 0, map_item_key(&it));
        // priv_data is set to -1 before the walk; when set_prog_index_of_match finds a match, the
        // slot number is read back from priv_data.
        tb->priv_data = -1;
        int matched = hw_table_modify_by_mask(tb, mask, set_prog_index_of_match);
        // A match reuses the existing slot number; otherwise the first free slot is taken.
        int index = matched > 0 ? static_cast<int>(tb->priv_data) : free_prog_index(t);
        // The image's last slot holds the default item: 511 indexes at most.
        if (index < 0 || index >= MUX_PROG_INDEX_NUM || (matched == 0 && tb->item_num >= PROG_INDEX_TB_ITEMS - 1)) {
            report_prog_index_full("--Apply MUX Error!!!TS program_index is full now!Please cancel the selection of "
                                   "the 'pcr insert' \n");
            return -1;
        }
        // A reused slot just gains this port's bit; the item is rewritten with its index set
        // either way.
        t.mask[index] |= bit;
        map_item_set(&it, MAP_ITEM_INDEX, static_cast<uint32_t>(index));
        if (matched == 0)
            hw_table_add_item(tb, &it);
        t.items[index] = it;
        // The free entry is looked up before the duplicate check below, so a full insertion table
        // fails here even when this word is already present.
        int e = free_pcr_insert_index(t);
        if (e < 0) {
            report_prog_index_full("--Apply MUX Error!!!Insert pcr index tb is full now!please cancel the selection "
                                   "of the 'pcr insert' \n");
            return -1;
        }
        uint32_t word = make_pcr_insert_pid_word(g.map_pcr_pid, index, port);
        // Two programs sharing an output PCR PID and slot on this port produce one entry, not two.
        if (find_pcr_word(t, word) < 0) {
            t.pcr_pid[e] = word;
            // Interval is period times MUX_PCR_CLOCK_PER_MS plus jitter; for 40 ms it is 40 *
            // MUX_PCR_CLOCK_PER_MS + r, with r below MUX_PCR_INSERT_RANDOM.
            t.pcr_interval[e] = static_cast<uint32_t>(c->pcr_insert_period_ms) * MUX_PCR_CLOCK_PER_MS +
                                static_cast<uint32_t>(pcr_random());
        }
    }
    // Sorted before copying; the image holds the sorted items, not slot order. The tables in t are
    // already changed when an error return happens, which apply_mux tolerates because t is its
    // copy.
    hw_table_sort(tb, nullptr);
    memset(image, 0, MUX_PROG_INDEX_NUM * sizeof image[0]);
    int n = std::min(tb->item_num, PROG_INDEX_TB_ITEMS - 1);
    // The byte count is items times the 8 given to init_hw_table; at most PROG_INDEX_TB_ITEMS-1
    // items fit before the default slot.
    hw_table_copy_items(tb, image, n * 8);
    image[PROG_INDEX_TB_ITEMS - 1] = map_tb_default_item();
    return 0;
}

// One apply in the making.
struct mux_apply {
    const mux_conf_t *conf = nullptr;
    int port = 0;
    mux_tables st = {};
    prog_index_item prog_image[MUX_PROG_INDEX_NUM] = {};
    map_tb_item pid_map[MAP_TB_ITEMS] = {};
    // One bit per 13-bit PID (0..0x1fff), recording output PIDs already given an item so later
    // records with the same output PID are skipped.
    std::bitset<8192> marked;
    // Filled by plan_sub_in_pid_table; a negative entry means the SUB code has no index yet.
    int16_t sub_index[SUB_CODE_MAX + 1] = {};
    bool sub_changes = false;
    // Bypass register value; for an IP bypass it holds a placeholder that apply_mux replaces once
    // the input has been entered.
    uint32_t bypass_word = 0;
    table_owner tb;
};

bool add_map_item(mux_apply &a, const map_tb_item &it) { return hw_table_add_item(a.tb.tb, &it) == 0; }

// Only the low 13 bits are used, so the bitset index can never be out of range.
void mark(mux_apply &a, uint32_t map_pid) { a.marked.set(map_pid & 0x1fff); }
bool marked(const mux_apply &a, uint32_t map_pid) { return a.marked.test(map_pid & 0x1fff); }

// The fourth argument carries the scramble flag; program PIDs pass 0, and pid_conf entries pass
// their scramble setting.
map_tb_item routed_item(source s, int pid, int map_pid, int scr)
{
    map_tb_item it;
    init_map_tb_item(0, 1, 1, scr, 1, &it);
    set_source(&it, s);
    map_item_set(&it, MAP_ITEM_PID, static_cast<uint32_t>(pid));
    map_item_set(&it, MAP_ITEM_MAP_PID, static_cast<uint32_t>(map_pid));
    return it;
}

int index_or_none(int index) { return index < 0 ? MAP_ITEM_INDEX_NONE : index; }

// One program's items; false when the table refused one.
bool add_program(mux_apply &a, const mux_prog_info_t &g)
{
    source s = source_of(keys_of(g), a.sub_index);
    // Cleared when an elementary PID is itself the PCR source, so the separate PCR item below is
    // not added twice.
    bool pcr_needed = true;
    int es = std::clamp(g.i_element_num, 0, MUX_PROG_MAX_PID);
    for (int k = 0; k < es; k++) {
        if (!yes(g.elementary_pid_PASS[k]))
            continue;
        map_tb_item it = routed_item(s, g.ori_elementary_pid[k], g.map_elementary_pid[k], 0);
        // The elementary stream carries the PCR. With insertion on, it gets the program index
        // slot, has its own PCR disabled, and uses the continuity handler only when it keeps the
        // PCR output PID.
        if (g.ori_pcr_pid == g.ori_elementary_pid[k]) {
            pcr_needed = false;
            map_item_set(&it, MAP_ITEM_PCR_FLAG, 1);
            if (yes(g.insert_pcr)) {
                int index = existed_prog_index(a.st, a.port, g.map_pcr_pid, s, g.ori_pcr_pid);
                map_item_set(&it, MAP_ITEM_INDEX, static_cast<uint32_t>(index_or_none(index)));
                map_item_set(&it, MAP_ITEM_PCR_DISABLE, 1);
                map_item_set(&it, MAP_ITEM_CONTI_HANDLER_FLAG, g.map_pcr_pid == g.map_elementary_pid[k]);
            }
        } else if (g.map_pcr_pid == g.map_elementary_pid[k]) {
            int index = existed_prog_index(a.st, a.port, g.map_pcr_pid, s, g.ori_pcr_pid);
            map_item_set(&it, MAP_ITEM_PCR_FLAG, 0);
            map_item_set(&it, MAP_ITEM_INDEX, static_cast<uint32_t>(index_or_none(index)));
            map_item_set(&it, MAP_ITEM_CONTI_HANDLER_FLAG, 1);
            map_item_set(&it, MAP_ITEM_PCR_DISABLE, 1);
        }
        if (!add_map_item(a, it))
            return false;
        mark(a, g.map_elementary_pid[k]);
    }
    // PCR passed on its own PID. Without insertion it is added unless its output PID is already
    // taken.
    if (pcr_needed && yes(g.pcr_pass)) {
        map_tb_item it = routed_item(s, g.ori_pcr_pid, g.map_pcr_pid, 0);
        map_item_set(&it, MAP_ITEM_PCR_FLAG, 1);
        if (!yes(g.insert_pcr)) {
            if (!marked(a, g.map_pcr_pid)) {
                if (!add_map_item(a, it))
                    return false;
                mark(a, g.map_pcr_pid);
            }
        } else {
            // The reference's drop_later is still 0, so the walk only counts.
            map_tb_item ref = it;
            // copy_map_pid_of_match reads the reference through priv_data, which is reset to 0
            // right after the walk so no later walk sees a pointer to this local.
            hw_table *tb = a.tb.tb;
            tb->priv_data = reinterpret_cast<intptr_t>(&ref);
            item_id_mask mask;
            clear_item_id_mask(mask);
            set_item_id_mask(mask, 0, map_item_key(&it));
            int matched = hw_table_modify_by_mask(tb, mask, copy_map_pid_of_match);
            tb->priv_data = 0;
            // Added only when no existing item has the same key; DROP_LATER is set on it.
            if (matched == 0 && !marked(a, g.map_pcr_pid)) {
                map_item_set(&it, MAP_ITEM_DROP_LATER, 1);
                if (!add_map_item(a, it))
                    return false;
                mark(a, g.map_pcr_pid);
            }
        }
    }
    int ecm = std::clamp(g.ecm_num, 0, MUX_PROG_MAX_PID);
    for (int k = 0; k < ecm; k++) {
        // ECM PIDs whose output PID is already used by an earlier item are left out.
        if (!yes(g.Ecm_pass[k]) || marked(a, g.map_Ecm_pid[k]))
            continue;
        debug_print("--Apply Mux Map ECM PID:%d(0x%x) from in_port:%d to pid:%d(0x%x)\n", g.ori_Ecm_pid[k],
                    g.ori_Ecm_pid[k], g.i_in_port, g.map_Ecm_pid[k], g.map_Ecm_pid[k]);
        if (!add_map_item(a, routed_item(s, g.ori_Ecm_pid[k], g.map_Ecm_pid[k], 0)))
            return false;
        mark(a, g.map_Ecm_pid[k]);
    }
    return true;
}

// The port's PID map image and bypass word; false when the table is full
// (256 items leave no slot for the default item) or refused an item.
bool build_pid_map(mux_apply &a)
{
    const mux_conf_t *c = a.conf;
    hw_table *tb = a.tb.tb;
    bool ok = true;
    if (yes(c->bypass_all_enable)) {
        if (yes(c->bypass_from_ASI)) {
            // The configuration's ASI input is 1-based (conf_ok checks 1..count); the word and
            // item use it 0-based.
            int input = c->bypass_ASI_port - 1;
            a.bypass_word = make_mux_bypass_word(input, MAP_ITEM_CH_TYPE_ASI);
            map_tb_item it;
            init_map_tb_item(0, 1, 0, 0, 1, &it);
            set_map_item_input(nullptr, input, &it);
            map_item_set(&it, MAP_ITEM_PID, 0);
            debug_print("--Apply Mux:bypass ASI port %d to output port:%d\n", input + 1, a.port);
            ok = add_map_item(a, it);
        } else if (yes(c->bypass_from_SUB)) {
            // conf_ok has already kept bypass_SUB_code within 0..SUB_CODE_MAX, so this read is in
            // range. A SUB bypass adds no map item, only the bypass word.
            int id = a.sub_index[c->bypass_SUB_code];
            debug_print("or :%d \r\n", c->bypass_SUB_code);
            a.bypass_word = make_mux_bypass_word(id < 0 ? MAP_ITEM_ID_NONE : id, MAP_ITEM_CH_TYPE_IP);
            debug_print("--Apply Mux:bypass IP %s:%d to output port:%d\n", c->bypass_IP, c->bypass_IP_port, a.port + 1);
        } else {
            // The index is taken when the input is marked (it may be entered then).
            a.bypass_word = make_mux_bypass_word(MAP_ITEM_ID_NONE, MAP_ITEM_CH_TYPE_IP);
            debug_print("--Apply Mux:bypass IP %s:%d to output port:%d\n", c->bypass_IP, c->bypass_IP_port, a.port + 1);
        }
    } else {
        a.bypass_word = 0;
        int progs = c->programs ? c->i_programs_out_num : 0;
        // Programs come first, so a pid_conf entry whose output PID a program already uses is
        // skipped below. The loops stop at the first refused item.
        for (int p = 0; p < progs && ok; p++)
            if (conf_index(c->programs[p].i_in_port) >= 0)
                ok = add_program(a, c->programs[p]);
        int entries = c->pid_conf ? c->pid_conf_num : 0;
        for (int e = 0; e < entries && ok; e++) {
            const pid_bypass_item_t &b = c->pid_conf[e];
            if (conf_index(b.from_port) < 0 || marked(a, b.map_pid))
                continue;
            ok =
                add_map_item(a, routed_item(source_of(keys_of(b), a.sub_index), b.ori_pid, b.map_pid, yes(b.scramble)));
            if (ok)
                mark(a, b.map_pid);
        }
    }
    // The last image slot is reserved for the default item, so MAP_TB_ITEMS items is already too
    // many.
    if (!ok || tb->item_num >= MAP_TB_ITEMS) {
        put_error_msg("--Apply Mux:Error!PID table is full(max is %d),please delete some programs!\n", MAP_TB_ITEMS);
        debug_print("--Apply Mux:Error!PID table is full(max is %d),please delete some programs!\n", MAP_TB_ITEMS);
        if (verbose_flag)
            show_hw_table(tb);
        return false;
    }
    hw_table_sort(tb, nullptr);
    debug_print("--Apply Mux:valid PID item:%d\n", tb->item_num);
    memset(a.pid_map, 0, sizeof a.pid_map);
    // Copies the sorted items into a zeroed image; unused slots stay zero and the default item
    // goes last.
    hw_table_copy_items(tb, a.pid_map, tb->item_num * 8);
    a.pid_map[MAP_TB_ITEMS - 1] = map_tb_default_item();
    return true;
}

// A file's content before this apply, to put back.
struct saved_file {
    // Files that did not exist are deleted on restore rather than written empty.
    std::string path;
    bool existed = false;
    std::string content;
};

saved_file save_file(const std::string &path)
{
    saved_file s;
    s.path = path;
    int size = 0;
    // A null return from file_get_content is taken as a missing file; the buffer is copied and
    // then released with checking_free.
    if (char *buf = file_get_content(path.c_str(), &size)) {
        s.existed = true;
        s.content.assign(buf, static_cast<size_t>(size));
        checking_free(buf);
    }
    return s;
}

// Restores only the first count entries, which lets a caller undo just the files it has already
// written.
void restore_files(const std::vector<saved_file> &files, size_t count)
{
    for (size_t i = 0; i < count && i < files.size(); i++) {
        const saved_file &f = files[i];
        if (f.existed)
            write_file_atomic(f.path.c_str(), f.content.data(), f.content.size());
        else
            unlink(f.path.c_str());
    }
}

struct file_image {
    const char *path;
    const void *data;
    int size;
};

// Writes the images in order; on a failure the ones written are put back.
bool write_files(const file_image *img, int n, const std::vector<saved_file> &saved)
{
    // img and saved are parallel arrays; a failure at image i restores entries 0..i-1 and leaves
    // the rest alone.
    for (int i = 0; i < n; i++) {
        if (write_map_table_file(img[i].path, img[i].data, img[i].size) != 0) {
            print_error();
            debug_print("--Apply MUX Error!Cann't write %s\n", img[i].path);
            restore_files(saved, static_cast<size_t>(i));
            return false;
        }
    }
    return true;
}

// The file name takes the port 1-based.
void vekta_conf_path_of(int port, char *buf, size_t size) { snprintf(buf, size, VEKTA_CONF_PATH_FORMAT, port + 1); }

// Writes the table server file from the config's vekta section, telling it whether the port is in
// full bypass.
bool write_vekta_file(const mux_conf_t *c, int port, const char *path)
{
    if (write_vekta_config(path, &c->vekta_conf, yes(c->bypass_all_enable)) == 0)
        return true;
    print_alarm();
    debug_print("--Mux conf extra:Cann't write %s\n", path);
    put_error_msg("--Apply MUX Error!Cann't write the table server file of port %d!\n", port + 1);
    return false;
}

struct reg_values {
    int bypass, rate, mode;
};

// Writes the port's three registers; on a failure the ones written are put
// back to what this module wrote before (when known).
bool write_regs(int port, const reg_values &v)
{
    // Order is bypass register (4), then rate, then mode. On failure the labels fall through in
    // reverse, undoing only the writes that succeeded. The mode is never restored, because its
    // write is the one that failed.
    const port_regs &old = g_regs[port];
    if (fpga_set_reg(4, port, v.bypass) != 0)
        goto fail0;
    if (fpga_set_out_rate(port, v.rate) != 0)
        goto fail1;
    if (fpga_set_out_mode(port, v.mode) != 0)
        goto fail2;
    return true;
fail2:
    if (old.known)
        fpga_set_out_rate(port, old.rate);
fail1:
    if (old.known)
        fpga_set_reg(4, port, old.bypass);
fail0:
    print_error();
    debug_print("--Apply MUX Error!Cann't set the registers of port %d\n", port + 1);
    return false;
}

void print_rate_diagnostics(const mux_conf_t *c, int port)
{
    debug_print("--Mux conf extra: Set port %d's rate to %d kbps.\n", port + 1, c->i_bitrate_kbps);
    debug_print("--Mux conf extra:Output port %d's package format:%s\n", port + 1,
                yes(c->pack_204B) ? "204Byte" : "188Byte");
    debug_print("--Mux conf extra:Output burst mode:%s\n", yes(c->burst) ? "YES" : "NO");
}

bool port_ok(int port)
{
    if (engine_port_valid(port))
        return true;
    print_error();
    debug_print("--Apply MUX Error!Output port %d is not a multiplexer port (%d ports)\n", port,
                engine_mux_port_count());
    return false;
}

// Releases the parsed config on every return from apply_mux.
struct conf_owner {
    mux_conf_t *c;
    ~conf_owner() { free_mux_config(c); }
};

// The three shared files from a program index image and the PCR tables.
void shared_file_images(const mux_tables &t, const prog_index_item *prog_image, file_image out[3])
{
    // Order is program index, PCR PID, PCR interval, matching the last three saved files in
    // apply_mux and the saved list in build_prog_index_table, so write_files restores the right
    // file.
    out[0] = {TS_PROG_INDEX_TB_PATH, prog_image, TS_PROG_INDEX_TB_SIZE};
    out[1] = {PCR_INSERT_PID_TB_PATH, t.pcr_pid, PCR_INSERT_PID_TB_SIZE};
    out[2] = {PCR_INSERT_INTERNAL_TB_PATH, t.pcr_interval, PCR_INSERT_INTERNAL_TB_SIZE};
}

// These sizes tie each written file length to the exact array behind it.
static_assert(sizeof(mux_tables::pcr_pid) == PCR_INSERT_PID_TB_SIZE);
static_assert(sizeof(mux_tables::pcr_interval) == PCR_INSERT_INTERNAL_TB_SIZE);
static_assert(MUX_PROG_INDEX_NUM * sizeof(prog_index_item) == TS_PROG_INDEX_TB_SIZE);

} // namespace

// Rate word is the burst rate, or the 204- or 188-byte packed rate. With 204-byte packing it is
// 204 * kbps / TS_PKG_LEN; -1 for a null config, a negative bitrate or a result above INT_MAX.
int64_t mux_out_rate(const mux_conf_t *c)
{
    if (!c || c->i_bitrate_kbps < 0)
        return -1;
    int64_t bitrate = c->i_bitrate_kbps;
    int64_t rate = yes(c->burst) ? bitrate / TS_PKG_LEN : (yes(c->pack_204B) ? 204 : 188) * bitrate / TS_PKG_LEN;
    return rate > INT_MAX ? -1 : rate;
}

// Burst adds 2 and 204-byte packing adds 1; both on give mode 3.
int mux_out_mode(const mux_conf_t *c) { return (yes(c->burst) ? 2 : 0) + (yes(c->pack_204B) ? 1 : 0); }

int apply_mux(const char *path, int port)
{
    if (!port_ok(port))
        return -1;
    // The path is later stored by set_mux_conf_path into the shared state block, so it is refused
    // here before anything is built.
    if (!path || strlen(path) > k_shm_path_max) {
        print_error();
        debug_print("--Apply MUX Error!The configuration path is longer than %d characters\n",
                    static_cast<int>(k_shm_path_max));
        return -1;
    }
    char prt_path[MAP_TB_PATH_MAX], vekta_path[64];
    if (ts_pid_map_tb_path(port, prt_path, sizeof prt_path) != 0)
        return -1;
    vekta_conf_path_of(port, vekta_path, sizeof vekta_path);
    conf_owner conf{analyze_mux_config(path)};
    if (!conf.c)
        return -1;
    const mux_conf_t *c = conf.c;
    if (!conf_ok(c, port))
        return -1;

    // The apply holds several full table images, so it is heap-allocated and freed on every
    // return.
    std::unique_ptr<mux_apply> a(new mux_apply);
    a->conf = c;
    a->port = port;
    // All building works on this copy, so any failure before the commit at the end leaves g_mux
    // unchanged.
    a->st = g_mux;
    if (init_hw_table(a->tb.tb, MAP_TB_ITEMS, 8, 1, &map_tb_tb_op) != 0)
        return -1;
    // Plans the SUB input indices used by source_of and reports whether the SUB table must change;
    // nothing is written yet.
    if (plan_sub_in_pid_table(c, port, a->sub_index, &a->sub_changes) != 0)
        return -1;
    if (build_prog_index(a->st, c, port, a->sub_index, a->prog_image) != 0)
        return -1;
    if (!build_pid_map(*a))
        return -1;
    // The bypass word is a placeholder for an IP bypass until the input has been entered below.
    reg_values regs = {static_cast<int>(a->bypass_word), static_cast<int>(mux_out_rate(c) + port), mux_out_mode(c)};

    // Everything is known; write it, putting back what was done when a
    // later write fails.
    std::vector<saved_file> saved = {save_file(vekta_path), save_file(prt_path), save_file(TS_PROG_INDEX_TB_PATH),
                                     save_file(PCR_INSERT_PID_TB_PATH), save_file(PCR_INSERT_INTERNAL_TB_PATH)};
    // The vekta file is written first; if the table files then fail it is restored from saved[0].
    if (!write_vekta_file(c, port, vekta_path))
        return -1;
    file_image files[4] = {{prt_path, a->pid_map, TS_PID_MAP_TB_SIZE}};
    shared_file_images(a->st, a->prog_image, files + 1);
    // Drops the vekta entry so the saved list lines up index for index with files[].
    std::vector<saved_file> table_saved(saved.begin() + 1, saved.end());
    if (!write_files(files, 4, table_saved)) {
        restore_files(saved, 1);
        return -1;
    }
    bool bypass = yes(c->bypass_all_enable);
    // Filters follow the new image without its last 8 bytes, and the old image is restored on
    // failure.
    bool ok = set_asi_rcv_filter(a->pid_map, TS_PID_MAP_TB_SIZE - 8, ASI_RCV_FILTER_FROM_PID_MAP, port) == 0;
    sub_in_snapshot *sub_snap = nullptr;
    // SUB tables are snapshotted only when something is about to change them.
    bool sub_bypass = bypass && yes(c->bypass_from_SUB);
    if (ok && (a->sub_changes || sub_bypass)) {
        sub_snap = save_sub_in_tables();
        if (a->sub_changes && set_sub_in_pid_table(c, port) != 0)
            ok = false;
        if (ok && sub_bypass && set_sub_bypass_mask(c->bypass_SUB_code, port) != 0)
            ok = false;
    }
    ip_in_snapshot *ip_snap = nullptr;
    if (ok && bypass && !yes(c->bypass_from_ASI) && !yes(c->bypass_from_SUB)) {
        // Marking enters a missing input, so its index is known only now.
        ip_snap = save_ip_in_tables();
        if (set_ip_in_bypass_mask(c->bypass_IP, c->bypass_IP_port, port) != 0) {
            ok = false;
        } else {
            int id = get_ip_in_addr_index(c->bypass_IP, c->bypass_IP_port);
            // Only after the mark is the input's address index known, so the bypass register value
            // is rebuilt from it here.
            regs.bypass = static_cast<int>(make_mux_bypass_word(id < 0 ? MAP_ITEM_ID_NONE : id, MAP_ITEM_CH_TYPE_IP));
        }
    }
    if (ok) {
        print_rate_diagnostics(c, port);
        // Registers are written last, so a failure earlier leaves them as they were.
        ok = write_regs(port, regs);
    }
    if (!ok) {
        // The mark (and an input it entered) go before the SUB image is put
        // back: table 12 ends with the image it had before.
        if (ip_snap)
            restore_ip_in_tables(ip_snap);
        if (sub_snap)
            restore_sub_in_tables(sub_snap);
        // The filters follow the port's last image again.
        set_asi_rcv_filter(g_image[port], TS_PID_MAP_TB_SIZE - 8, ASI_RCV_FILTER_FROM_PID_MAP, port);
        // Every saved file is put back, including the vekta file and the PID map.
        restore_files(saved, saved.size());
        return -1;
    }
    free_sub_in_snapshot(sub_snap);
    free_ip_in_snapshot(ip_snap);

    // Commit: the shared tables, the port's image and the register values become the new baseline
    // that later rollbacks and filter restores use.
    g_mux = a->st;
    memcpy(g_image[port], a->pid_map, sizeof g_image[port]);
    g_regs[port] = {true, regs.bypass, regs.rate, regs.mode};
    set_prt_path(port, prt_path);
    set_vekta_conf_path(port, vekta_path);
    set_mux_changed_flag(port, 1);
    set_mux_conf_path(port, path);
    set_eit_ts_flag(port, 1);
    return 0;
}

// Rebuilds and writes only the shared program index and PCR insertion tables for one port; the PID
// map, filters and registers are untouched. SUB changes are only planned, never written.
int build_prog_index_table(const mux_conf_t *c, int port)
{
    if (!c || !port_ok(port) || !conf_ok(c, port))
        return -1;
    std::unique_ptr<mux_apply> a(new mux_apply);
    a->st = g_mux;
    if (plan_sub_in_pid_table(c, port, a->sub_index, nullptr) != 0 ||
        build_prog_index(a->st, c, port, a->sub_index, a->prog_image) != 0)
        return -1;
    file_image files[3];
    shared_file_images(a->st, a->prog_image, files);
    std::vector<saved_file> saved = {save_file(TS_PROG_INDEX_TB_PATH), save_file(PCR_INSERT_PID_TB_PATH),
                                     save_file(PCR_INSERT_INTERNAL_TB_PATH)};
    // On a write failure the files already written are restored and g_mux is kept.
    if (!write_files(files, 3, saved))
        return -1;
    g_mux = a->st;
    return 0;
}

// Rewrites only the vekta file plus the rate and mode registers, using the same rate-plus-port
// word as apply_mux.
int mux_conf_extra_job(const mux_conf_t *c, int port)
{
    if (!c || !port_ok(port))
        return -1;
    int64_t rate = mux_out_rate(c);
    if (rate < 0 || rate + port > INT_MAX)
        return -1;
    char path[64];
    vekta_conf_path_of(port, path, sizeof path);
    if (!write_vekta_file(c, port, path))
        return -1;
    set_vekta_conf_path(port, path);
    print_rate_diagnostics(c, port);
    if (fpga_set_out_rate(port, static_cast<int>(rate + port)) != 0 || fpga_set_out_mode(port, mux_out_mode(c)) != 0)
        return -1;
    // The bypass value and the known flag are left as they were, so a port never applied still
    // gets no rollback values from write_regs.
    g_regs[port].rate = static_cast<int>(rate + port);
    g_regs[port].mode = mux_out_mode(c);
    return 0;
}

int get_free_prog_index() { return free_prog_index(g_mux); }

// Searches live PCR entries of every port by output PCR PID and source id only, ignoring port and
// channel type; the first match wins.
int look_for_existed_prog_index(int pcr_pid, int id)
{
    for (int e = 0; e < MUX_PCR_INSERT_NUM; e++) {
        uint32_t w = g_mux.pcr_pid[e];
        if (g_mux.pcr_interval[e] == 0 || pcr_insert_word_pid(w) != pcr_pid)
            continue;
        int index = pcr_insert_word_index(w);
        if (static_cast<int>(map_item_get(&g_mux.items[index], MAP_ITEM_ID)) == id)
            return index;
    }
    warn_no_prog_index();
    return -1;
}

// Searches the program index by channel type, source id and original PID among slots any port
// uses, and returns the index stored in the item.
int look_for_existed_prog_index_by_type(int pid, int ch_type, int id)
{
    for (int i = 0; i < MUX_PROG_INDEX_NUM; i++) {
        const prog_index_item *it = &g_mux.items[i];
        if (g_mux.mask[i] != 0 && static_cast<int>(map_item_get(it, MAP_ITEM_CH_TYPE)) == ch_type &&
            static_cast<int>(map_item_get(it, MAP_ITEM_ID)) == id &&
            static_cast<int>(map_item_get(it, MAP_ITEM_PID)) == pid)
            return static_cast<int>(map_item_get(it, MAP_ITEM_INDEX));
    }
    warn_no_prog_index();
    return -1;
}

int get_free_pcr_insert_index() { return free_pcr_insert_index(g_mux); }
int find_pcr_insert_pid(uint32_t word) { return find_pcr_word(g_mux, word); }

// Shift counts outside 0..63 give 0 rather than an undefined shift of the value built by make_u64.
uint64_t shift_left_u64(uint32_t low, uint32_t high, int n) { return n < 0 || n > 63 ? 0 : make_u64(low, high) << n; }

uint64_t shift_right_u64(uint32_t low, uint32_t high, int n) { return n < 0 || n > 63 ? 0 : make_u64(low, high) >> n; }

// These return pointers into the live tables, whose contents change with the next successful apply
// or reset.
const uint64_t *mux_prog_index_port_mask() { return g_mux.mask; }
const prog_index_item *mux_prog_index_items() { return g_mux.items; }
const uint32_t *mux_pcr_insert_pid_tb() { return g_mux.pcr_pid; }
const uint32_t *mux_pcr_insert_internal_tb() { return g_mux.pcr_interval; }
const map_tb_item *mux_last_pid_map(int port) { return port >= 0 && port < ENGINE_PORTS ? g_image[port] : nullptr; }

// Passing nullptr returns to rand().
void set_mux_pcr_random(int (*fn)()) { g_random = fn; }

// Clears every table, image and register record, so each port counts as never applied and
// rollbacks write no old register values.
void reset_mux_tables()
{
    g_mux = {};
    memset(g_image, 0, sizeof g_image);
    memset(g_regs, 0, sizeof g_regs);
}
