/*
 * Keeps, for every ASI input, a 256-slot table of PID filter words, each tied to the consumers
 * that need that PID: multiplexer ports as bits of a 64-bit mask, and the IP outputs as one flag.
 * It rewrites an input's FPGA table whenever that set changes. A recomputation first strips one
 * consumer from the inputs, zeroing entries left with no consumer. It then adds back the PIDs the
 * consumer's table image asks for, and finally builds and writes the image of each input it
 * touched. Images are built through an hw_table using the operation set at the end of the file,
 * and all state lives in one static array that reset_asi_rcv_filters clears.
 */
#include "engine/set_asi_rcv_filter.h"

#include "common/xmalloc.h"
#include "device/fpga_dev.h"
#include "device/status_msg_shm.h"
#include "engine/map_table.h"

#include <cstring>

namespace {

// Per-input state: the entry words as written to hardware and, for each slot, the consumers
// holding it. count is the number of slots with the pass bit; add_asi_rcv_filter_pid raises it,
// and remove_from_input and build_asi_rcv_filter_image recount it.
struct filter_input {
    asi_rcv_filter_tb_item entry[ASI_RCV_FILTER_ITEMS];
    uint64_t port_mask[ASI_RCV_FILTER_ITEMS];
    bool ip_out[ASI_RCV_FILTER_ITEMS];
    int count;
};

// Indexed by ASI input and zero-initialised, so every slot starts free.
filter_input g_in[ENGINE_ASI_INPUTS];

bool consumer_valid(int c) { return (c >= 0 && c < ENGINE_PORTS) || c == ENGINE_IP_OUT_CONSUMER; }

// True when consumer c holds slot n. Ports test bit c of the mask, while the IP outputs use their
// own flag.
bool uses(const filter_input &f, int n, int c)
{
    return c == ENGINE_IP_OUT_CONSUMER ? f.ip_out[n] : (f.port_mask[n] >> c) & 1;
}

void add_consumer(filter_input &f, int n, int c)
{
    if (c == ENGINE_IP_OUT_CONSUMER)
        f.ip_out[n] = true;
    else
        f.port_mask[n] |= 1ull << c;
}

void drop_consumer(filter_input &f, int n, int c)
{
    if (c == ENGINE_IP_OUT_CONSUMER)
        f.ip_out[n] = false;
    else
        f.port_mask[n] &= ~(1ull << c);
}

// A slot counts as in use by its pass bit alone, which is why remove_from_input frees a slot by
// zeroing its whole word.
bool in_use(const filter_input &f, int n) { return f.entry[n] & ASI_RCV_FILTER_PASS_BIT; }
uint32_t entry_pid(uint32_t w) { return w & 0x1fff; }

// Removes the consumer from one input; true when an entry lost it.
bool remove_from_input(filter_input &f, int c)
{
    bool changed = false;
    // count is reset here and rebuilt by the loop, so it also corrects any earlier drift.
    f.count = 0;
    for (int n = 0; n < ASI_RCV_FILTER_ITEMS; n++) {
        if (uses(f, n, c)) {
            drop_consumer(f, n, c);
            changed = true;
        }
        // A slot is kept only while some consumer remains. Otherwise its word is zeroed, which
        // clears the pass bit and lets add_asi_rcv_filter_pid reuse the slot.
        if (f.port_mask[n] || f.ip_out[n])
            f.count++;
        else
            f.entry[n] = 0;
    }
    return changed;
}

// p[3] is widened before the 24-bit shift, so a byte of 0x80 or more cannot land in the sign bit
// of int. For example, bytes 00 21 00 c0 give 0xC0002100.
uint32_t load_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Adds one PID for a recomputation; a full input is reported once and takes
// no further PIDs, the other inputs go on.
void add_for_recompute(int input, int consumer, int pid, uint32_t *full, uint32_t *changed)
{
    // Once an input has reported full, later PIDs for it are dropped silently, so one
    // recomputation raises one alarm per input. The changed bit is set before the add, so the
    // input is still rewritten when the add fails.
    if (*full & (1u << input))
        return;
    *changed |= 1u << input;
    if (add_asi_rcv_filter_pid(input, consumer, pid) == ASI_RCV_FILTER_FULL) {
        print_alarm();
        *full |= 1u << input;
    }
}

int write_changed(uint32_t changed)
{
    int rc = 0;
    // Every flagged input is written even after one write fails; any failure makes the result -1.
    for (int i = 0; i < ENGINE_ASI_INPUTS; i++)
        if ((changed >> i) & 1 && gather_and_write_rcv_filter_tb(i) != 0)
            rc = -1;
    return rc;
}

int from_pid_map(const uint8_t *image, int size, int port)
{
    // The port is checked before anything is removed, so a bad port changes no state.
    if (!engine_port_valid(port)) {
        print_error();
        debug_print("--Set ASI rcv filter:port %d is not a multiplexer port\n", port);
        return -1;
    }
    int inputs = engine_asi_in_count();
    uint32_t changed = 0, full = 0;
    for (int i = 0; i < inputs; i++)
        if (remove_from_input(g_in[i], port))
            changed |= 1u << i;
    // Whole items only; with the 8-byte items the header states, 2040 bytes give 255 items.
    int items = size / static_cast<int>(sizeof(map_tb_item));
    for (int k = 0; k < items; k++) {
        map_tb_item it;
        // Copying into a local means the image needs no alignment for map_tb_item.
        memcpy(&it, image + k * sizeof it, sizeof it);
        if (!map_item_get(&it, MAP_ITEM_VAL) || map_item_get(&it, MAP_ITEM_CH_TYPE) != MAP_ITEM_CH_TYPE_ASI)
            continue;
        // Items marked drop_later stay in the filter just like pass items; items with neither flag
        // are left out.
        if (!map_item_get(&it, MAP_ITEM_PASS) && !map_item_get(&it, MAP_ITEM_DROP_LATER))
            continue;
        int input = static_cast<int>(map_item_get(&it, MAP_ITEM_ID));
        // Ids at or beyond the configured input count are skipped; for example, id 5 is skipped
        // with 4 inputs.
        if (input < inputs)
            add_for_recompute(input, port, static_cast<int>(map_item_get(&it, MAP_ITEM_PID)), &full, &changed);
    }
    return write_changed(changed);
}

// IP output PID item (12 bytes): word 0 pid 0-12, id 13-21, type 22-24;
// byte 6 bit 1 to_ip_valid; byte 10 bit 1 val.
int from_ip_out(const uint8_t *image, int size, int input)
{
    // A negative input is an error, but an input at or beyond the count is a quiet no-op that
    // returns 0.
    if (input < 0) {
        print_error();
        return -1;
    }
    if (input >= engine_asi_in_count())
        return 0;
    // The given input is always rewritten, even when it held no IP-output PIDs before or after.
    uint32_t changed = 1u << input, full = 0;
    remove_from_input(g_in[input], ENGINE_IP_OUT_CONSUMER);
    int items = size / 12;
    for (int k = 0; k < items; k++) {
        const uint8_t *it = image + k * 12;
        uint32_t w = load_le32(it);
        bool val = it[10] & 2, to_ip = it[6] & 2;
        // Only items with val and to_ip_valid, type 0 and this input's id are kept. For example,
        // word 0x00004104 gives id 0x4104 >> 13 = 2 and PID 0x104.
        if (!val || !to_ip || ((w >> 22) & 7) != 0 || static_cast<int>((w >> 13) & 0x1ff) != input)
            continue;
        add_for_recompute(input, ENGINE_IP_OUT_CONSUMER, static_cast<int>(w & 0x1fff), &full, &changed);
    }
    return write_changed(changed);
}

} // namespace

int set_asi_rcv_filter(const void *image, int size, int kind, int port)
{
    // A null image or negative size is rejected before any state changes.
    if (!image || size < 0) {
        print_error();
        return -1;
    }
    const uint8_t *img = static_cast<const uint8_t *>(image);
    // port means a multiplexer port for kind 10 but an ASI input for kind 13.
    if (kind == ASI_RCV_FILTER_FROM_PID_MAP)
        return from_pid_map(img, size, port);
    if (kind == ASI_RCV_FILTER_FROM_IP_OUT)
        return from_ip_out(img, size, port);
    print_error();
    debug_print("--Set ASI rcv filter:unknown table type %d\n", kind);
    return -1;
}

// Only clears state; nothing goes to hardware, so the caller rewrites the inputs named by the
// returned bits.
uint32_t clear_asi_rcv_filter_consumer(int consumer)
{
    if (!consumer_valid(consumer))
        return 0;
    uint32_t changed = 0;
    int inputs = engine_asi_in_count();
    for (int i = 0; i < inputs; i++)
        if (remove_from_input(g_in[i], consumer))
            changed |= 1u << i;
    return changed;
}

int add_asi_rcv_filter_pid(int input, int consumer, int pid)
{
    // PIDs must fit the 13-bit field, 0 to 0x1fff.
    if (input < 0 || input >= ENGINE_ASI_INPUTS || !consumer_valid(consumer) || pid < 0 || pid > 0x1fff)
        return -1;
    filter_input &f = g_in[input];
    // An existing entry for the PID is shared by adding the consumer to it. Adding a consumer that
    // already holds the entry returns the same slot without creating a new one.
    for (int n = 0; n < ASI_RCV_FILTER_ITEMS; n++) {
        if (in_use(f, n) && entry_pid(f.entry[n]) == static_cast<uint32_t>(pid)) {
            add_consumer(f, n, consumer);
            return n;
        }
    }
    for (int n = 0; n < ASI_RCV_FILTER_ITEMS; n++) {
        if (!in_use(f, n)) {
            // The first free slot gets val, pass and the PID; for example, PID 0x100 becomes
            // 0x40002100.
            f.entry[n] = ASI_RCV_FILTER_VAL_BIT | ASI_RCV_FILTER_PASS_BIT | static_cast<uint32_t>(pid);
            f.port_mask[n] = 0;
            f.ip_out[n] = false;
            add_consumer(f, n, consumer);
            f.count++;
            return n;
        }
    }
    debug_print("--Set ASI rcv filter:!!!Warn port:%d asi filter table is full.\n", input);
    // 256 is one past the last slot number, so callers can tell it apart from a slot.
    return ASI_RCV_FILTER_FULL;
}

int build_asi_rcv_filter_image(int input, asi_rcv_filter_tb_item image[ASI_RCV_FILTER_ITEMS])
{
    if (input < 0 || input >= ENGINE_ASI_INPUTS || !image)
        return -1;
    filter_input &f = g_in[input];
    // The image is zeroed first, so slots after the sorted entries are zero words, and a failed
    // table set-up still leaves a defined image.
    memset(image, 0, ASI_RCV_FILTER_ITEMS * sizeof image[0]);
    hw_table *tb = new_hw_table();
    if (init_hw_table(tb, ASI_RCV_FILTER_ITEMS, 4, 1, &asi_rcv_filter_tb_op) != 0) {
        free_hw_table(tb);
        return -1;
    }
    int count = 0;
    bool pid0 = false;
    for (int n = 0; n < ASI_RCV_FILTER_ITEMS; n++) {
        if (!in_use(f, n))
            continue;
        hw_table_add_item(tb, &f.entry[n]);
        count++;
        // pid0 records whether any in-use entry asks for PID 0, which switches the default word to
        // pass everything.
        pid0 |= entry_pid(f.entry[n]) == 0;
    }
    // count is corrected from the slots actually in use.
    f.count = count;
    hw_table_sort(tb, nullptr);
    hw_table_copy_items(tb, image, ASI_RCV_FILTER_ITEMS * 4);
    free_hw_table(tb);
    // With 256 entries in use the last one gives way to the default word,
    // which then passes everything.
    image[ASI_RCV_FILTER_ITEMS - 1] =
        pid0 || count >= ASI_RCV_FILTER_ITEMS ? ASI_RCV_FILTER_PASS_ALL : ASI_RCV_FILTER_PASS_LISTED;
    return 0;
}

int gather_and_write_rcv_filter_tb(int input)
{
    asi_rcv_filter_tb_item image[ASI_RCV_FILTER_ITEMS];
    if (build_asi_rcv_filter_image(input, image) != 0)
        return -1;
    // The pass-all default is logged every time, but the status error message is posted only when
    // the filter is full, not when PID 0 caused it.
    if (image[ASI_RCV_FILTER_ITEMS - 1] == ASI_RCV_FILTER_PASS_ALL) {
        debug_print("--gather_and_write_rcv_filter_tb:pass the all the PID of the ASI port %d\n", input + 1);
        if (g_in[input].count >= ASI_RCV_FILTER_ITEMS)
            put_error_msg("--Set ASI rcv filter:Error!ASI port %d filter is full(max is %d),all PIDs pass!\n",
                          input + 1, ASI_RCV_FILTER_ITEMS);
    }
    // Any nonzero result from fpga_write_table becomes -1.
    return fpga_write_table(input, 0, ASI_RCV_FILTER_ITEMS, FPGA_TB_ASI_RCV_FILTER, image, 4) == 0 ? 0 : -1;
}

// Returns 0 for an out-of-range input as well as for an empty one.
int asi_rcv_filter_count(int input) { return input >= 0 && input < ENGINE_ASI_INPUTS ? g_in[input].count : 0; }

// Overwrites the stored word of slot 255 and writes the stored words as they are, unsorted. The
// result is 1 whether or not the write succeeds.
int set_asi_rcv_filter_all_pass(int input)
{
    if (input < 0 || input >= ENGINE_ASI_INPUTS)
        return -1;
    debug_print("set asi port :%d all pass \r\n", input);
    g_in[input].entry[ASI_RCV_FILTER_ITEMS - 1] = ASI_RCV_FILTER_PASS_ALL;
    fpga_write_table(input, 0, ASI_RCV_FILTER_ITEMS, FPGA_TB_ASI_RCV_FILTER, g_in[input].entry, 4);
    return 1;
}

void show_asi_rcv_filter_tb_item_all(int input)
{
    // Prints only when verbose_flag is set; inputs are numbered from 1 in the output.
    if (!verbose_flag || input < 0 || input >= ENGINE_ASI_INPUTS)
        return;
    debug_print("**************show_asi_rcv_filter_tb_item_all port:%d*********\r\n", input + 1);
    for (uint32_t w : g_in[input].entry)
        if (w & ASI_RCV_FILTER_VAL_BIT)
            debug_print("inport %d def:%d  val:%d  pass:%d  pid:%d \n", input + 1, w >> 31, (w >> 30) & 1,
                        (w >> 13) & 1, w & 0x1fff);
    debug_print("*******************************************\r\n");
}

void reset_asi_rcv_filters() { memset(g_in, 0, sizeof g_in); }

// --- Operation set ---------------------------------------------------------

namespace {
uint32_t word_of(const void *data)
{
    uint32_t w;
    // memcpy reads the word whatever the alignment of data.
    memcpy(&w, data, 4);
    return w;
}
} // namespace

// Always refuses; this table is written by gather_and_write_rcv_filter_tb instead.
int apply_asi_rcv_filter_tb_table(void *, int, int, int, int)
{
    print_error();
    debug_print("--Donn't apply asi_rcv_filter_tb_table in this module.\n");
    return -1;
}

uint32_t get_asi_rcv_filter_tb_item_id(hw_table *, const void *data, int field)
{
    // Field 0 is the only key; any other field is reported, but the PID is still returned as the
    // id.
    if (field != 0) {
        print_error();
        debug_print("field_num:%d\n", field);
    }
    return word_of(data) & 0x1fff;
}

void show_asi_rcv_filter_tb_item(hw_table *, const void *data)
{
    uint32_t w = word_of(data);
    if (w & ASI_RCV_FILTER_VAL_BIT)
        debug_print("def:%d  val:%d  pass:%d  pid:%d \n", w >> 31, (w >> 30) & 1, (w >> 13) & 1, w & 0x1fff);
}

int is_asi_rcv_filter_tb_item_valid(hw_table *, const void *data) { return (word_of(data) >> 30) & 1; }
int is_asi_rcv_filter_tb_item_default(hw_table *, const void *data) { return word_of(data) >> 31; }

// Positional initialiser, so the functions must follow the order of tb_op's members.
const tb_op asi_rcv_filter_tb_op = {apply_asi_rcv_filter_tb_table, get_asi_rcv_filter_tb_item_id,
                                    show_asi_rcv_filter_tb_item, is_asi_rcv_filter_tb_item_valid,
                                    is_asi_rcv_filter_tb_item_default};
