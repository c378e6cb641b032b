/*
 * Packs and unpacks the fields of the 8-byte routing item by reading its bytes as one
 * little-endian 64-bit word and looking up each field's shift and width in k_fields. Item builders
 * and two modify callbacks sit on top of that; the callbacks pass data through an hw_table's
 * priv_data. This file also holds the two operation sets filled with the functions here, debug
 * dumps and the helpers for table file paths and I/O. No function keeps state between calls.
 */
#include "engine/map_table.h"

#include "common/common.h"
#include "common/xmalloc.h"

#include <cstdio>
#include <cstring>

namespace {

// shift is the field's lowest bit in the 64-bit view, width its bit count.
struct field_bits {
    uint8_t shift;
    uint8_t width;
};

// Positions in the item read as one little-endian 64-bit word, by map_item_field.
constexpr field_bits k_fields[] = {
    {0, 13}, {13, 9}, {22, 3}, {25, 9}, {34, 13}, {47, 1}, {48, 1}, {49, 1},
    {50, 1}, {51, 1}, {53, 1}, {54, 1}, {55, 7},  {62, 1}, {63, 1},
};
// The entries are indexed by map_item_field, so their order must follow the enum; the assert
// checks only the count. Bit 52 belongs to no field.
static_assert(sizeof k_fields / sizeof k_fields[0] == MAP_ITEM_DEF + 1);

uint64_t load_u64(const map_tb_item *item)
{
    uint64_t v = 0;
    // b[7] is shifted in first and ends up highest, so b[0] is bits 0-7 whatever the host byte
    // order.
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | item->b[i];
    return v;
}

void store_u64(map_tb_item *item, uint64_t v)
{
    // The inverse of load_u64: b[0] takes the lowest byte.
    for (int i = 0; i < 8; i++) {
        item->b[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

const map_tb_item *as_item(const void *data) { return static_cast<const map_tb_item *>(data); }

} // namespace

uint32_t map_item_get(const map_tb_item *item, map_item_field field)
{
    // Example: index has shift 25 and width 9. With byte 3 = 0x02 (bit 25) and byte 4 = 0x01 (bit
    // 32), it reads 1 + 128 = 129.
    field_bits f = k_fields[field];
    return static_cast<uint32_t>((load_u64(item) >> f.shift) & ((1ull << f.width) - 1));
}

void map_item_set(map_tb_item *item, map_item_field field, uint32_t value)
{
    field_bits f = k_fields[field];
    uint64_t mask = ((1ull << f.width) - 1) << f.shift;
    uint64_t v = load_u64(item);
    // The value is shifted, then masked, so bits beyond the width are dropped: setting pid to
    // 0x2001 stores 0x0001. Bits outside the mask come back unchanged.
    v = (v & ~mask) | ((static_cast<uint64_t>(value) << f.shift) & mask);
    store_u64(item, v);
}

// The key orders by ch_type's low two bits, then id, then pid. Example: ch_type 3, id 5, pid 0x100
// gives 0xC00000 | 0xA000 | 0x100 = 0xC0A100, so IP items sort after ASI ones.
uint32_t map_item_key(const map_tb_item *item) { return static_cast<uint32_t>(load_u64(item) & 0xffffff); }

map_tb_item map_tb_default_item()
{
    map_tb_item item = {};
    // 0xc0 sets bits 62 and 63, val and def.
    item.b[7] = 0xc0;
    return item;
}

void init_map_tb_item(int def, int val, int map, int scr, int pass, map_tb_item *item)
{
    // The item is zeroed first, so pid, id, ch_type, index and map_pid start at 0; only the low
    // bit of each flag argument is stored.
    memset(item, 0, sizeof *item);
    map_item_set(item, MAP_ITEM_DEF, def & 1);
    map_item_set(item, MAP_ITEM_VAL, val & 1);
    map_item_set(item, MAP_ITEM_MAP, map & 1);
    map_item_set(item, MAP_ITEM_SCR, scr & 1);
    map_item_set(item, MAP_ITEM_PASS, pass & 1);
}

void set_map_item_input(const char *address, int input, map_tb_item *item)
{
    // A null address takes the ASI branch, like the two special strings; fields other than ch_type
    // and id are left as they were.
    if (address && strcmp(address, "255.255.255.255") != 0 && strcmp(address, "255.255.255.0") != 0) {
        map_item_set(item, MAP_ITEM_CH_TYPE, MAP_ITEM_CH_TYPE_IP);
        map_item_set(item, MAP_ITEM_ID, 0);
    } else {
        map_item_set(item, MAP_ITEM_CH_TYPE, MAP_ITEM_CH_TYPE_ASI);
        // The input number is cut to the 9 bits of id.
        map_item_set(item, MAP_ITEM_ID, static_cast<uint32_t>(input) & 0x1ff);
    }
}

void copy_map_pid_of_match(hw_table *tb, void *data)
{
    // priv_data holds a pointer to the reference item as an integer; a null one changes nothing.
    const map_tb_item *ref = reinterpret_cast<const map_tb_item *>(tb->priv_data);
    // map_pid is copied only when the reference has drop_later set.
    if (ref && map_item_get(ref, MAP_ITEM_DROP_LATER))
        map_item_set(static_cast<map_tb_item *>(data), MAP_ITEM_MAP_PID, map_item_get(ref, MAP_ITEM_MAP_PID));
}

void set_prog_index_of_match(hw_table *tb, void *data)
{
    // Each call overwrites priv_data, so after several calls it holds the index from the last one.
    tb->priv_data = static_cast<intptr_t>(map_item_get(as_item(data), MAP_ITEM_INDEX));
}

uint32_t make_pcr_insert_pid_word(int pid, int index, int port)
{
    // Out-of-range arguments are masked to their field widths. Example: pid 0x100, index 3, port 5
    // give 0x100 | 0x6000 | 0x800000 | 0xA000000 = 0x0A806100. Because ch_type is 2, the word is
    // non-zero even when pid is 0.
    return (static_cast<uint32_t>(pid) & 0x1fff) | ((static_cast<uint32_t>(index) & 0x1ff) << 13) |
           (static_cast<uint32_t>(PCR_INSERT_CH_TYPE) << 22) | ((static_cast<uint32_t>(port) & 0x7f) << 25);
}

uint64_t make_u64(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

// --- Operation sets --------------------------------------------------------

int apply_prog_index_table(void *, int, int, int, int)
{
    // Always refuses: it returns -1 after the error report, so a table using this set is never
    // written through apply.
    print_error();
    debug_print("--Donn't apply program index table in this module.\n");
    return -1;
}

uint32_t get_prog_index_item_id(hw_table *, const void *data, int field)
{
    // Only field 0 has a meaning; any other field is reported but still returns the full key.
    if (field != 0) {
        print_error();
        debug_print("field_num:%d\n", field);
    }
    return map_item_key(as_item(data));
}

void show_prog_index_item(hw_table *, const void *data)
{
    const map_tb_item *it = as_item(data);
    // Items without val are skipped, so the dump shows only entries in use.
    if (!map_item_get(it, MAP_ITEM_VAL))
        return;
    uint32_t pid = map_item_get(it, MAP_ITEM_PID);
    debug_print("def:%d  val:%d  ch_type:%d id:%d pcr_index:%d pid:%d(0x%x)\n", map_item_get(it, MAP_ITEM_DEF),
                map_item_get(it, MAP_ITEM_VAL), map_item_get(it, MAP_ITEM_CH_TYPE), map_item_get(it, MAP_ITEM_ID),
                map_item_get(it, MAP_ITEM_INDEX), pid, pid);
}

int is_prog_index_item_valid(hw_table *, const void *data) { return map_item_get(as_item(data), MAP_ITEM_VAL); }
int is_prog_index_item_default(hw_table *, const void *data) { return map_item_get(as_item(data), MAP_ITEM_DEF); }

int apply_map_tb_table(void *, int, int, int, int)
{
    print_error();
    debug_print("--Donn't apply map_tb_table in this module.\n");
    return -1;
}

uint32_t get_map_tb_item_id(hw_table *tb, const void *data, int field)
{
    // PID map items use the same key as program index items.
    return get_prog_index_item_id(tb, data, field);
}

void show_map_tb_item(hw_table *, const void *data)
{
    const map_tb_item *it = as_item(data);
    if (!map_item_get(it, MAP_ITEM_VAL))
        return;
    uint32_t map_pid = map_item_get(it, MAP_ITEM_MAP_PID);
    debug_print("def:%d  val:%d pass:%d scr:%d ch_type:%d  index:%d id:%d pid:%d map:%d map_pid:%d(0x%x) "
                "pcr_disable:%d,pcr_flag:%d\n",
                map_item_get(it, MAP_ITEM_DEF), map_item_get(it, MAP_ITEM_VAL), map_item_get(it, MAP_ITEM_PASS),
                map_item_get(it, MAP_ITEM_SCR), map_item_get(it, MAP_ITEM_CH_TYPE), map_item_get(it, MAP_ITEM_INDEX),
                map_item_get(it, MAP_ITEM_ID), map_item_get(it, MAP_ITEM_PID), map_item_get(it, MAP_ITEM_MAP), map_pid,
                map_pid, map_item_get(it, MAP_ITEM_PCR_DISABLE), map_item_get(it, MAP_ITEM_PCR_FLAG));
}

int is_map_tb_item_valid(hw_table *, const void *data) { return map_item_get(as_item(data), MAP_ITEM_VAL); }
int is_map_tb_item_default(hw_table *, const void *data) { return map_item_get(as_item(data), MAP_ITEM_DEF); }

// The initializers fill tb_op slots positionally: apply, get_item_id, show_item, is_item_valid,
// is_item_default.
const tb_op prog_index_tb_op = {apply_prog_index_table, get_prog_index_item_id, show_prog_index_item,
                                is_prog_index_item_valid, is_prog_index_item_default};
const tb_op map_tb_tb_op = {apply_map_tb_table, get_map_tb_item_id, show_map_tb_item, is_map_tb_item_valid,
                            is_map_tb_item_default};

// --- Debug dumps -----------------------------------------------------------

void show_all_mux_prog_pcr_index(const prog_index_item items[PROG_INDEX_TB_ITEMS])
{
    if (!verbose_flag)
        return;
    debug_print("************show all mux prog pcr index item **********\r\n");
    for (int i = 0; i < PROG_INDEX_TB_ITEMS; i++) {
        const map_tb_item *it = &items[i];
        if (!map_item_get(it, MAP_ITEM_VAL))
            continue;
        uint32_t pid = map_item_get(it, MAP_ITEM_PID);
        debug_print("index :%d def:%d  val:%d  ch_type:%d id:%d pcr_index:%d pid:%d(0x%x)\n", i,
                    map_item_get(it, MAP_ITEM_DEF), map_item_get(it, MAP_ITEM_VAL), map_item_get(it, MAP_ITEM_CH_TYPE),
                    map_item_get(it, MAP_ITEM_ID), map_item_get(it, MAP_ITEM_INDEX), pid, pid);
    }
    debug_print("************show all mux prog pcr index item end **********\r\n");
}

void show_all_mux_prog_pid(int, const map_tb_item image[MAP_TB_ITEMS])
{
    if (!verbose_flag)
        return;
    debug_print("************show all mux prog pid item **********\r\n");
    for (int i = 0; i < MAP_TB_ITEMS; i++) {
        const map_tb_item *it = &image[i];
        if (!map_item_get(it, MAP_ITEM_VAL))
            continue;
        debug_print("index:%d\tdef:%d\tval:%d\tpass:%d\tscr:%d\tch_type:%d\tindex:%d\tid:%d\tconti_handler_flag:%d\r\n",
                    i, map_item_get(it, MAP_ITEM_DEF), map_item_get(it, MAP_ITEM_VAL), map_item_get(it, MAP_ITEM_PASS),
                    map_item_get(it, MAP_ITEM_SCR), map_item_get(it, MAP_ITEM_CH_TYPE),
                    map_item_get(it, MAP_ITEM_INDEX), map_item_get(it, MAP_ITEM_ID),
                    map_item_get(it, MAP_ITEM_CONTI_HANDLER_FLAG));
        uint32_t map_pid = map_item_get(it, MAP_ITEM_MAP_PID);
        debug_print("pid:%d\tmap:%d\tmap_pid:%d(0x%x)\tpcr_disable:%d\tpcr_flag:%d\tdrop_later:%d\n",
                    map_item_get(it, MAP_ITEM_PID), map_item_get(it, MAP_ITEM_MAP), map_pid, map_pid,
                    map_item_get(it, MAP_ITEM_PCR_DISABLE), map_item_get(it, MAP_ITEM_PCR_FLAG),
                    map_item_get(it, MAP_ITEM_DROP_LATER));
    }
    debug_print("************show all mux prog pid item end **********\r\n");
}

void print_pcr_pid_tb(const uint32_t pid_tb[512], const uint32_t interval_tb[512], const uint64_t port_mask[512])
{
    if (!verbose_flag)
        return;
    debug_print("------------pcr_pid_tb-------------------------------\n");
    for (int i = 0; i < 512; i++) {
        uint32_t w = pid_tb[i];
        // Entries whose pid is 0 count as free and are skipped.
        if (pcr_insert_word_pid(w) == 0)
            continue;
        debug_print("--%3d:  index:%d ch_type:%d id:%d pid:%d(0x%x)\n", i, pcr_insert_word_index(w),
                    pcr_insert_word_ch_type(w), pcr_insert_word_id(w), pcr_insert_word_pid(w), pcr_insert_word_pid(w));
        debug_print("--%3d:  interval:%d\n", i, static_cast<int>(interval_tb[i]));
        // This line prints the high 32 bits of port_mask[i].
        debug_print("--%3d:  interval:%d\n", i, static_cast<int>(port_mask[i] >> 32));
    }
}

// --- Table files -----------------------------------------------------------

int ts_pid_map_tb_path(int port, char *buf, int size)
{
    // buf is left untouched on a negative port or a non-positive size.
    if (port < 0 || size <= 0)
        return -1;
    int n = snprintf(buf, static_cast<size_t>(size), "%s%d", TS_PID_MAP_TB_PREFIX, port);
    // Success needs the whole path to fit: n below size means no truncation, and below
    // MAP_TB_PATH_MAX caps it at 99 characters. Port 12 appends two digits to the 19-character
    // prefix, 21 characters, so any size above 21 works.
    return n > 0 && n < size && n < MAP_TB_PATH_MAX ? 0 : -1;
}

int write_map_table_file(const char *path, const void *image, int size)
{
    // Only the arguments are checked; the caller must supply size bytes at image.
    if (!path || !image || size <= 0)
        return -1;
    return write_file_atomic(path, image, static_cast<size_t>(size));
}

uint8_t *read_map_table_file(const char *path, int size)
{
    int got = 0;
    char *buf = file_get_content(path, &got);
    if (!buf)
        return nullptr;
    // A file of any other size is freed and refused, so a caller never gets a short or oversized
    // image.
    if (got != size) {
        checking_free(buf);
        return nullptr;
    }
    // The caller owns the buffer and releases it with checking_free.
    return reinterpret_cast<uint8_t *>(buf);
}
