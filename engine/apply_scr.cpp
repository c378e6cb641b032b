/*
 * Marks the elementary PIDs chosen for scrambling in a port's PID map file and records the port's
 * scrambling state. apply_scr parses the record, loads the map file into an hw_table driven by
 * scr_map_tb_tb_op (keyed by map_pid), and for each flagged elementary PID runs a match-and-modify
 * pass where match_routed_pid picks the items and set_scramble_flag sets their scr bit. The PID
 * being searched reaches the callback through g_match_pid, since callbacks receive only the table
 * and the item. The image is written back to the file, and only after that succeeds are the
 * state-block words and the command word set.
 */
#include "engine/apply_scr.h"

#include "common/common.h"
#include "common/xmalloc.h"
#include "config/parse_scr_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "engine/engine_counts.h"
#include "engine/map_table.h"

#include <cstring>

namespace {

// Table callbacks receive untyped items; this views them as PID map items.
const map_tb_item *as_item(const void *data) { return static_cast<const map_tb_item *>(data); }

// The output PID being marked; only routed items match it, never the
// filler and default items (whose map_pid is 0 too).
uint32_t g_match_pid;

int match_routed_pid(hw_table *, void *data)
{
    const map_tb_item *it = as_item(data);
    return map_item_get(it, MAP_ITEM_VAL) && !map_item_get(it, MAP_ITEM_DEF) &&
           map_item_get(it, MAP_ITEM_MAP_PID) == g_match_pid;
}

// The owners release the record, the table and the file buffer on every return path, early
// failures included.
struct conf_owner {
    scramble_conf_t *c;
    ~conf_owner() { free_scramble_config(c); }
};

struct table_owner {
    // Created on construction, so it is freed at scope end even when init_hw_table fails.
    hw_table *tb = new_hw_table();
    ~table_owner() { free_hw_table(tb); }
};

struct buf_owner {
    char *p;
    ~buf_owner()
    {
        if (p)
            checking_free(p);
    }
};

// Only 1 is yes; any other value, other non-zero values included, is no.
bool yes(int v) { return v == 1; }

} // namespace

void set_scramble_flag(hw_table *, void *data)
{
    if (get_feature_flags() & FEATURE_SCR)
        map_item_set(static_cast<map_tb_item *>(data), MAP_ITEM_SCR, 1);
}

int apply_scr(const char *path, int port)
{
    if (!engine_port_valid(port)) {
        print_error();
        debug_print("###Error!Apply scrambler(),output port %d is not a multiplexer port\n", port);
        return -1;
    }
    // A null path fails just like a record that does not parse.
    conf_owner conf{path ? analyze_scramble_config(path) : nullptr};
    if (!conf.c)
        return -1;
    const scramble_conf_t *c = conf.c;
    // At least one channel is needed: programs are read from channel 0 alone.
    if (c->Channel_num <= 0 || !c->Channel) {
        debug_print("no scr channel :%d \r\n", c->Channel_num);
        return -1;
    }
    table_owner tb;
    if (init_hw_table(tb.tb, MAP_TB_ITEMS, 8, 1, &scr_map_tb_tb_op) != 0)
        return -1;
    char prt_path[SHM_PATH_LEN];
    // Copied into a local buffer of SHM_PATH_LEN bytes; snprintf truncates a longer path.
    snprintf(prt_path, sizeof prt_path, "%s", get_prt_path(port));
    int size = 0;
    buf_owner file{file_get_content(prt_path, &size)};
    if (!file.p) {
        debug_print("###Error!Apply scrambler(),Cann't open ts_pid_map_tb:%s\n", prt_path);
        return -1;
    }
    // Only an image of exactly the table's size is accepted, so a short or long file changes
    // nothing.
    if (size != TS_PID_MAP_TB_SIZE) {
        debug_print("###Error!Apply scrambler(),Size of ts_pid_map_tb:%s is %d,expect %d byte.\n", prt_path, size,
                    TS_PID_MAP_TB_SIZE);
        return -1;
    }
    hw_table_add_items(tb.tb, file.p, MAP_TB_ITEMS);

    int mode = c->scramble_mode;
    int open[SHM_CHANNELS] = {};
    // Other modes count as scrambling; Simulcrypt needs an open channel among the first
    // Channel_num, and the channels past them are recorded closed.
    bool any = mode != SCR_MODE_SIMULCRYPT;
    if (mode == SCR_MODE_SIMULCRYPT) {
        for (int ch = 0; ch < SHM_CHANNELS; ch++) {
            open[ch] = ch < c->Channel_num ? yes(c->Channel[ch].open) : 0;
            any |= open[ch] != 0;
        }
    }
    const scr_channel_t &first = c->Channel[0];
    int progs = first.progs ? first.prog_num : 0;
    int flagged = 0;
    for (int p = 0; p < progs; p++)
        flagged += first.progs[p].scramble_flag ? 1 : 0;
    // Example: Simulcrypt with every channel closed and 3 flagged programs gives prog_count 0;
    // another mode with 3 flagged gives 3; no flagged program gives 0 either way.
    if (any && flagged == 0)
        any = false;
    int prog_count = any ? flagged : 0;
    debug_print("--Apply scrambler:Any program would be scrambled?     [%s] ,%d programs\n", any ? "yes" : "no",
                prog_count);

    // Marking follows each elementary stream's own flag, whatever any and the program's flag say.
    for (int p = 0; p < progs; p++) {
        const scr_prog_item_t &g = first.progs[p];
        for (int e = 0; g.es && e < g.es_num; e++) {
            if (!g.es[e].scramble_flag)
                continue;
            // Only the 13 PID bits are matched.
            uint32_t pid = g.es[e].map_elementary_pid & 0x1fff;
            g_match_pid = pid;
            // A PID that matches no routed item only raises an Alarm; the apply goes on.
            if (hw_table_match_modify(tb.tb, match_routed_pid, set_scramble_flag) == 0) {
                print_alarm();
                debug_print("Alarm:Apply scrambler,PID %d(0x%x) should appear in the pid_map tb.\n", pid, pid);
            }
        }
    }
    uint8_t image[TS_PID_MAP_TB_SIZE];
    hw_table_copy_items(tb.tb, image, sizeof image);
    if (write_map_table_file(prt_path, image, sizeof image) != 0) {
        print_error();
        debug_print("###Error!Apply scrambler(),Cann't write ts_pid_map_tb:%s\n", prt_path);
        return -1;
    }

    // State words are set only after the file was written, so a failed apply leaves them
    // untouched; the command word comes last, after the apply flag.
    set_scramble_mode(port, mode);
    if (mode == SCR_MODE_SIMULCRYPT)
        for (int ch = 0; ch < SHM_CHANNELS; ch++)
            set_scr_channel_open(port, ch, open[ch]);
    set_scr_prog_num(port, prog_count);
    set_scr_conf_prog_num(port, progs);
    set_scr_apply_flag(port, 1);
    set_halyx2vekta_cmd(port, HALYX2VEKTA_CMD_APPLY);
    return 0;
}

// --- Operation set ---------------------------------------------------------

int apply_scr_map_tb_table(void *image, int offset, int item_num, int item_size, int)
{
    // Writes item_num items of item_size bytes at offset into the FPGA PID map table; the last
    // argument is not used.
    fpga_write_table(0, offset, item_num, FPGA_TB_PID_MAP, image, item_size);
    return -1;
}

// Only field 0 is defined; another field is reported but still gets map_pid.
uint32_t get_scr_map_tb_item_id(hw_table *, const void *data, int field)
{
    if (field != 0) {
        print_error();
        debug_print("field_num:%d\n", field);
    }
    return map_item_get(as_item(data), MAP_ITEM_MAP_PID);
}

void show_scr_map_tb_item(hw_table *, const void *data)
{
    const map_tb_item *it = as_item(data);
    uint32_t map_pid = map_item_get(it, MAP_ITEM_MAP_PID);
    debug_print("def:%d  val:%d pass:%d scr:%d ch_type:%d  index:%d id:%d pid:%d map:%d map_pid:%d(0x%x) "
                "pcr_disable:%d\n",
                map_item_get(it, MAP_ITEM_DEF), map_item_get(it, MAP_ITEM_VAL), map_item_get(it, MAP_ITEM_PASS),
                map_item_get(it, MAP_ITEM_SCR), map_item_get(it, MAP_ITEM_CH_TYPE), map_item_get(it, MAP_ITEM_INDEX),
                map_item_get(it, MAP_ITEM_ID), map_item_get(it, MAP_ITEM_PID), map_item_get(it, MAP_ITEM_MAP), map_pid,
                map_pid, map_item_get(it, MAP_ITEM_PCR_DISABLE));
}

// Validity and default come straight from the item's val and def bits.
int is_scr_map_tb_item_valid(hw_table *, const void *data) { return map_item_get(as_item(data), MAP_ITEM_VAL); }
int is_scr_map_tb_item_default(hw_table *, const void *data) { return map_item_get(as_item(data), MAP_ITEM_DEF); }

const tb_op scr_map_tb_tb_op = {apply_scr_map_tb_table, get_scr_map_tb_item_id, show_scr_map_tb_item,
                                is_scr_map_tb_item_valid, is_scr_map_tb_item_default};
