/*
 * Loads four FPGA table files into one prt_tables image and writes them to the FPGA in k_files
 * order. prt_load reads every file, checks that it exists and has its exact size, and copies it in
 * before anything is written. For an unscrambled port it also clears the scramble bit of the PID
 * map in memory. prt_write_table writes one table at a time, so a caller can space the writes out.
 * prt_operation runs load and writes together with the pauses in between.
 */
#include "vekta/prt_operation.h"

#include "common/common.h"
#include "common/xmalloc.h"
#include "device/fpga_dev.h"

#include <cstring>

namespace {

// In the order they are written.
struct table_spec {
    int tb_id;
    int item_num;
    int item_bytes;
    bool per_port;
    int size;
};
// Each entry gives the table id, item count, bytes per item, whether the write goes to the
// caller's port (only the PID map does) or to port 0, and the exact file size.
constexpr table_spec k_files[PRT_TABLES] = {
    {FPGA_TB_PID_MAP, MAP_TB_ITEMS, 8, true, TS_PID_MAP_TB_SIZE},
    {FPGA_TB_PCR_INSERT_PID, 512, 4, false, PCR_INSERT_PID_TB_SIZE},
    {FPGA_TB_PCR_INSERT_INTERNAL, 512, 4, false, PCR_INSERT_INTERNAL_TB_SIZE},
    {FPGA_TB_PROG_INDEX, PROG_INDEX_TB_ITEMS, 8, false, TS_PROG_INDEX_TB_SIZE},
};
// These tie each file size to items times item bytes, so the size read and the length written
// cannot drift apart.
static_assert(k_files[0].item_num * k_files[0].item_bytes == TS_PID_MAP_TB_SIZE);
static_assert(k_files[1].item_num * k_files[1].item_bytes == PCR_INSERT_PID_TB_SIZE);
static_assert(k_files[2].item_num * k_files[2].item_bytes == PCR_INSERT_INTERNAL_TB_SIZE);
static_assert(k_files[3].item_num * k_files[3].item_bytes == TS_PROG_INDEX_TB_SIZE);

// Index i lines up with k_files[i] and with the paths in prt_load.
uint8_t *image_of(prt_tables *t, int i)
{
    uint8_t *images[PRT_TABLES] = {t->pid_map, t->pcr_insert_pid, t->pcr_insert_internal, t->prog_index};
    return images[i];
}

} // namespace

int prt_load(const char *prt_path, int port, int scrambled, prt_tables *t)
{
    const char *paths[PRT_TABLES] = {prt_path, PCR_INSERT_PID_TB_PATH, PCR_INSERT_INTERNAL_TB_PATH,
                                     TS_PROG_INDEX_TB_PATH};
    t->port = port;
    for (int i = 0; i < PRT_TABLES; i++) {
        // A null path counts as a missing file.
        uint8_t *buf = paths[i] ? read_map_table_file(paths[i], k_files[i].size) : nullptr;
        if (!buf) {
            print_error();
            debug_print("--prt_operation: %s is missing or not %d bytes, no table written\n",
                        paths[i] ? paths[i] : "(none)", k_files[i].size);
            return -1;
        }
        // Every file is checked before any write, so one bad file makes prt_load fail with nothing
        // sent to the FPGA.
        memcpy(image_of(t, i), buf, static_cast<size_t>(k_files[i].size));
        checking_free(buf);
    }
    if (!scrambled) {
        map_tb_item *items = reinterpret_cast<map_tb_item *>(t->pid_map);
        for (int i = 0; i < MAP_TB_ITEMS; i++)
            map_item_set(&items[i], MAP_ITEM_SCR, 0);
    }
    return 0;
}

void prt_write_table(prt_tables *t, int i)
{
    const table_spec &f = k_files[i];
    // Per-port tables go to t->port; the shared ones always go to port 0.
    fpga_write_table(f.per_port ? t->port : 0, 0, f.item_num, f.tb_id, image_of(t, i), f.item_bytes);
}

int prt_operation(const char *prt_path, int port, int scrambled)
{
    // t is freed whether the load succeeds or fails.
    prt_tables *t = checking_new<prt_tables>();
    int r = prt_load(prt_path, port, scrambled, t);
    if (r == 0) {
        for (int i = 0; i < PRT_TABLES; i++) {
            sel_ms_sleep(PRT_PAUSE_MS);
            prt_write_table(t, i);
        }
        sel_ms_sleep(PRT_END_PAUSE_MS);
    }
    checking_free(t);
    return r;
}
