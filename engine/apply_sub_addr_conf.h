// SUB inputs: the SUB address index (which 16-bit SUB code has which 9-bit
// input index; FPGA table 12 in its 512 x 4-byte layout), the ports that take
// a SUB input whole, and the SUB input PID list (FPGA table 18, 2048 items of
// 8 bytes) of every SUB PID a multiplexer port uses, with a port mask each.
//
// Index word: code 0-15, index 16-24 (= slot), bypass 25, bit 29 set in
// every entry, val 30, def 31. Image: valid entries by code, zero words, and
// the terminator 0xC0000000 in slot 511. At most 511 codes.
//
// The state lives as long as the process. Every change that fails (a full
// index or list, a file that does not parse) leaves the state and the FPGA
// tables as they were.
#pragma once

#include "engine/engine_counts.h"
#include "engine/map_table.h"

#include <cstdint>

struct mux_conf_t;

// One index word (see above).
typedef uint32_t sub_in_addr_item;

#define SUB_ADDR_INDEX_SLOTS 512
#define SUB_ADDR_INDEX_MAX 511  // entries in use (slots 0-510); also "full"
#define SUB_ADDR_INDEX_FULL 512 // insert_sub_addr_index: no slot free
#define SUB_PCR_INDEX_MAX 511   // entries; also "none"
#define SUB_PID_LIST_ITEMS 2048 // slot 2047 holds the default item
#define SUB_PID_LIST_MAX 2047
#define SUB_CODE_MAX 4095 // 16 addresses x 256 channels
#define SUB_ADDR_TERMINATOR 0xC0000000u
#define IN_ADDR_INDEX_BYTES 2048

#define IN_SUB_CONFIG_SAVED "/home/httpd/saved_conf/in_sub_config.xml"
#define IN_SUB_CONFIG_TEMP "/home/httpd/temp_conf/in_sub_config.xml"

// Applies in_sub_config.xml (saved_conf when saved is non-zero, else
// temp_conf): drops the codes no longer listed (with their bypass marks and
// scanned PSI/SI files), enters the new ones, writes table 12. -1 when the
// file is missing or does not parse, or the index cannot hold every code
// (nothing changed then); else 0. Codes outside 0..SUB_CODE_MAX are skipped.
int apply_sub_addr_conf(int saved);

// The index of the code, or -1.
int get_sub_addr_index(int code);
// The code held at that index, or -1.
int get_sub_addr_by_index(int index);
// The slot of the code, entered (and table 12 rewritten) when missing;
// SUB_ADDR_INDEX_FULL when no slot is free, -1 for a code out of range.
int insert_sub_addr_index(int code);

// Marks the code as taken whole by the port and rewrites table 12; an absent
// code marks nothing. 0, or -1 for a port outside the multiplexer ports.
int set_sub_bypass_mask(int code, int port);
// Removes the port from every bypass mark; table 12 is rewritten when any
// mark was set. 0 or -1 (bad port).
int clear_sub_bypass_mask(int port);

// Rebuilds the port's share of the SUB input PID list from its multiplexer
// record: programs with sub_sfp and at least one elementary PID, and the
// sub_sfp entries of pid_bypass. SUB codes the port uses are entered into
// the index (table 12 is rewritten then). Writes table 18 (two requests) and
// checks it by reading back. 0; -1 for a bad port or record, a full index
// or a full PID list (reported; nothing changed).
int set_sub_in_pid_table(const mux_conf_t *conf, int port);
// The same computation without any change: whether set_sub_in_pid_table
// would succeed now. 0 or -1 (the reports are the same).
int check_sub_in_pid_table(const mux_conf_t *conf, int port);
// The same dry run, telling what set_sub_in_pid_table would leave: the
// index of every SUB code afterwards in index_of_code[0..SUB_CODE_MAX] (-1:
// none) and whether the state would change at all. 0 or -1 as above.
int plan_sub_in_pid_table(const mux_conf_t *conf, int port, int16_t *index_of_code, bool *changes);

// The whole state (index, marks, PCR index, PID list, last table-12 image),
// for a caller that must put it back after a later step of its own failed.
// restore puts it in place and rewrites tables 12 and 18 where they differ;
// it frees the snapshot. 0 or -1 (a table write failed).
struct sub_in_snapshot;
sub_in_snapshot *save_sub_in_tables();
int restore_sub_in_tables(sub_in_snapshot *snap);
void free_sub_in_snapshot(sub_in_snapshot *snap);

// Helpers on the live state; they write no table (set_sub_in_pid_table does).
// Removes the port from the PCR index and the PID list; returns 2047.
int clear_sub_in_port_items(int port);
// The PCR index entry of (code, PCR PID) with the port added; 511 when full.
int insert_sub_pcr_index(int code, int pid, int port);
uint32_t get_sub_pid_item_key(const map_tb_item *item);
// Adds the port to the item of the same key (0), or inserts the item in key
// order (its slot); -1 when the list is full.
int insert_sub_pid_item(const map_tb_item *item, int port);

// The table-12 image of the index (512 words).
void build_sub_addr_hw_table(sub_in_addr_item image[SUB_ADDR_INDEX_SLOTS]);

// Table 12 is shared with the IP inputs, each writing its own layout: every
// write goes through here, which keeps the last image for the read-back check.
int write_in_addr_index_tb(const void *image, int item_num, int item_bytes);
// The image last written that way (IN_ADDR_INDEX_BYTES) and its item size
// (0 before the first write).
int last_in_addr_index_tb(uint8_t image[IN_ADDR_INDEX_BYTES]);

// Debug dumps (verbose only).
void print_sub_in_table();
void print_sub_in_pid_table();
void print_sub_mask_table();

// Start-up state: empty index, list and marks (tests).
void reset_sub_in_tables();
