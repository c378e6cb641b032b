#include "vekta/prt_operation.h"

#include "common/common.h"
#include "common/xmalloc.h"
#include "device/fpga_dev.h"
#include "engine/map_table.h"

namespace {

struct table_file {
    int tb_id;
    int size;
    int item_num;
    int item_bytes;
    bool per_port;
};

// In the order they are written.
constexpr table_file k_files[] = {
    {FPGA_TB_PID_MAP, TS_PID_MAP_TB_SIZE, MAP_TB_ITEMS, 8, true},
    {FPGA_TB_PCR_INSERT_PID, PCR_INSERT_PID_TB_SIZE, 512, 4, false},
    {FPGA_TB_PCR_INSERT_INTERNAL, PCR_INSERT_INTERNAL_TB_SIZE, 512, 4, false},
    {FPGA_TB_PROG_INDEX, TS_PROG_INDEX_TB_SIZE, PROG_INDEX_TB_ITEMS, 8, false},
};
constexpr int k_nfiles = sizeof k_files / sizeof k_files[0];
static_assert(k_files[0].item_num * k_files[0].item_bytes == TS_PID_MAP_TB_SIZE);
static_assert(k_files[3].item_num * k_files[3].item_bytes == TS_PROG_INDEX_TB_SIZE);

} // namespace

int prt_operation(const char *prt_path, int port, int scrambled)
{
    const char *paths[k_nfiles] = {prt_path, PCR_INSERT_PID_TB_PATH, PCR_INSERT_INTERNAL_TB_PATH,
                                   TS_PROG_INDEX_TB_PATH};
    uint8_t *bufs[k_nfiles] = {};
    int failed = -1;
    for (int i = 0; i < k_nfiles && failed < 0; i++) {
        bufs[i] = prt_path ? read_map_table_file(paths[i], k_files[i].size) : nullptr;
        if (!bufs[i])
            failed = i;
    }
    if (failed >= 0) {
        print_error();
        debug_print("--prt_operation: %s is missing or not %d bytes, no table written\n",
                    paths[failed] ? paths[failed] : "(none)", k_files[failed].size);
        for (uint8_t *b : bufs)
            if (b)
                checking_free(b);
        return -1;
    }
    if (!scrambled) {
        map_tb_item *items = reinterpret_cast<map_tb_item *>(bufs[0]);
        for (int i = 0; i < MAP_TB_ITEMS; i++)
            map_item_set(&items[i], MAP_ITEM_SCR, 0);
    }
    for (int i = 0; i < k_nfiles; i++) {
        const table_file &t = k_files[i];
        sel_ms_sleep(5);
        fpga_write_table(t.per_port ? port : 0, 0, t.item_num, t.tb_id, bufs[i], t.item_bytes);
        checking_free(bufs[i]);
    }
    sel_ms_sleep(50);
    return 0;
}
