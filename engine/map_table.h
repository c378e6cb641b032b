// The 8-byte routing item of the PID map, program index and SUB and IP
// input PID tables, the PCR insertion words, the hardware-table operation sets that
// build these tables, and the table files under /home/httpd/run through
// which halyx hands them to vekta.
//
// All values are little-endian. An item read as one 64-bit word holds its
// fields at fixed bit positions (map_item_field); `index` straddles word 0
// and byte 4 but is contiguous in that 64-bit view (bits 25-33).
#pragma once

#include "device/hw_table.h"

#include <cstdint>

struct map_tb_item {
    uint8_t b[8];
};
static_assert(sizeof(map_tb_item) == 8);
// Same layout; only pid, id, ch_type, index, val and def are used.
typedef map_tb_item prog_index_item;

enum map_item_field {
    MAP_ITEM_PID,                // bits 0-12
    MAP_ITEM_ID,                 // bits 13-21
    MAP_ITEM_CH_TYPE,            // bits 22-24
    MAP_ITEM_INDEX,              // bits 25-33
    MAP_ITEM_MAP_PID,            // bits 34-46
    MAP_ITEM_MAP,                // bit 47
    MAP_ITEM_SCR,                // bit 48 (byte 6 bit 0)
    MAP_ITEM_PASS,               // bit 49
    MAP_ITEM_CONTI_HANDLER_FLAG, // bit 50
    MAP_ITEM_PCR_DISABLE,        // bit 51
    MAP_ITEM_DROP_LATER,         // bit 53
    MAP_ITEM_PCR_FLAG,           // bit 54
    MAP_ITEM_IP_PORTS,           // bits 55-61: ports 0-6 (IP input PID list only)
    MAP_ITEM_VAL,                // bit 62 (byte 7 bit 6)
    MAP_ITEM_DEF,                // bit 63
};

#define MAP_ITEM_CH_TYPE_ASI 0
#define MAP_ITEM_CH_TYPE_IP 3
#define MAP_ITEM_ID_NONE 511
#define MAP_ITEM_INDEX_NONE 511

uint32_t map_item_get(const map_tb_item *item, map_item_field field);
// Stores the low bits of value that the field holds; the other bits stay.
void map_item_set(map_tb_item *item, map_item_field field, uint32_t value);
// Sort and match key: bits 0-23 of word 0 (pid, id, low two bits of ch_type).
uint32_t map_item_key(const map_tb_item *item);
// An item whose only set bits are val and def (byte 7 = 0xC0).
map_tb_item map_tb_default_item();

void init_map_tb_item(int def, int val, int map, int scr, int pass, map_tb_item *item);
// An address other than "255.255.255.255" and "255.255.255.0" names an IP or
// SUB input (ch_type 3, id 0); none names the ASI input (ch_type 0, id input).
void set_map_item_input(const char *address, int input, map_tb_item *item);
// Modify callbacks for hw_table_modify_by_mask: priv_data points to the
// reference item, or receives the matched item's index.
void copy_map_pid_of_match(hw_table *tb, void *item);
void set_prog_index_of_match(hw_table *tb, void *item);

// PCR insertion PID word: pid 0-12, index 13-21, ch_type 22-24 (always 2),
// id 25-31 (the output port). 0 is a free entry.
#define PCR_INSERT_CH_TYPE 2
uint32_t make_pcr_insert_pid_word(int pid, int index, int port);
inline int pcr_insert_word_pid(uint32_t w) { return static_cast<int>(w & 0x1fff); }
inline int pcr_insert_word_index(uint32_t w) { return static_cast<int>((w >> 13) & 0x1ff); }
inline int pcr_insert_word_ch_type(uint32_t w) { return static_cast<int>((w >> 22) & 7); }
inline int pcr_insert_word_id(uint32_t w) { return static_cast<int>(w >> 25); }

uint64_t make_u64(uint32_t low, uint32_t high);

// Operation sets (slots: apply, get_item_id, show_item, is_item_valid, is_item_default).
extern const tb_op prog_index_tb_op;
extern const tb_op map_tb_tb_op;
#define PROG_INDEX_TB_ITEMS 512
#define MAP_TB_ITEMS 256

int apply_prog_index_table(void *image, int arg, int item_num, int word_num, int arg2);
uint32_t get_prog_index_item_id(hw_table *tb, const void *data, int field);
void show_prog_index_item(hw_table *tb, const void *data);
int is_prog_index_item_valid(hw_table *tb, const void *data);
int is_prog_index_item_default(hw_table *tb, const void *data);
int apply_map_tb_table(void *image, int arg, int item_num, int word_num, int arg2);
uint32_t get_map_tb_item_id(hw_table *tb, const void *data, int field);
void show_map_tb_item(hw_table *tb, const void *data);
int is_map_tb_item_valid(hw_table *tb, const void *data);
int is_map_tb_item_default(hw_table *tb, const void *data);

// Debug dumps over the images the multiplexer apply keeps (verbose only).
void show_all_mux_prog_pcr_index(const prog_index_item items[PROG_INDEX_TB_ITEMS]);
void show_all_mux_prog_pid(int port, const map_tb_item image[MAP_TB_ITEMS]);
void print_pcr_pid_tb(const uint32_t pid_tb[512], const uint32_t interval_tb[512], const uint64_t port_mask[512]);

// The table files.
#define TS_PID_MAP_TB_PREFIX "/home/httpd/run/prt"
#define TS_PROG_INDEX_TB_PATH "/home/httpd/run/ts_prog_index_tb"
#define PCR_INSERT_PID_TB_PATH "/home/httpd/run/pcr_insert_pid_tb"
#define PCR_INSERT_INTERNAL_TB_PATH "/home/httpd/run/pcr_insert_internal_tb"
#define TS_PID_MAP_TB_SIZE 2048
#define TS_PROG_INDEX_TB_SIZE 4096
#define PCR_INSERT_PID_TB_SIZE 2048
#define PCR_INSERT_INTERNAL_TB_SIZE 2048
#define MAP_TB_PATH_MAX 100

// "/home/httpd/run/prt<port>" into buf (at most 99 characters); 0 or -1.
int ts_pid_map_tb_path(int port, char *buf, int size);

// Writes one table file whole: the image must have exactly `size` bytes,
// the file is replaced atomically so a reader never sees part of it. 0 or -1.
int write_map_table_file(const char *path, const void *image, int size);
// Reads a table file that must have exactly `size` bytes; the heap buffer
// (checking_free) or null when it is missing or of another size.
uint8_t *read_map_table_file(const char *path, int size);
