// ASI receive filters (FPGA table 19, one per ASI input): the PIDs each input
// passes, derived from what its consumers take. A consumer is a multiplexer
// port (0-63) or the IP outputs as one (ENGINE_IP_OUT_CONSUMER); every filter
// entry keeps the set of consumers that use its PID, so ports share entries.
//
// Image written per input: the entries in use sorted by PID, zero words, and
// in slot 255 the default word: pass everything (0xC0002000) when an entry
// asks for PID 0 (a port taking the input whole) or all 256 entries are in
// use, else pass only the listed PIDs (0xC0000000).
#pragma once

#include "device/hw_table.h"
#include "engine/engine_counts.h"

#include <cstdint>

// One filter entry word (see below).
typedef uint32_t asi_rcv_filter_tb_item;

#define ASI_RCV_FILTER_ITEMS 256
#define ASI_RCV_FILTER_FULL 256
#define ASI_RCV_FILTER_PASS_ALL 0xC0002000u
#define ASI_RCV_FILTER_PASS_LISTED 0xC0000000u

// Entry word: pid 0-12, pass 13 (in use), val 30, def 31.
#define ASI_RCV_FILTER_PASS_BIT (1u << 13)
#define ASI_RCV_FILTER_VAL_BIT (1u << 30)
#define ASI_RCV_FILTER_DEF_BIT (1u << 31)

// Kinds of set_asi_rcv_filter: the table the image comes from.
enum { ASI_RCV_FILTER_FROM_PID_MAP = 10, ASI_RCV_FILTER_FROM_IP_OUT = 13 };

// Recomputes the filters from one consumer's table image:
//   kind 10: image = PID map of multiplexer port `port` (map_tb_item, size / 8
//            items); its items with val, pass or drop_later, ch_type 0 and an
//            ASI input as id. Only inputs whose entries change are rewritten.
//   kind 13: image = IP output PID table (12-byte items, size / 12); `port` is
//            one ASI input; items with val, to_ip_valid, type 0 and that id.
//            An input at or above the input count: 0, nothing done.
// The consumer's old PIDs are removed first. A full filter passes every PID
// and is reported (status error message). 0, or -1 for a bad kind, port or
// image (nothing changed) or a failed table write.
int set_asi_rcv_filter(const void *image, int size, int kind, int port);

// The steps, for callers that compose their own recomputation.
// Removes the consumer from every entry of the inputs below the input count,
// clearing entries nobody uses; bit i of the result: input i changed.
uint32_t clear_asi_rcv_filter_consumer(int consumer);
// Adds the consumer to the input's entry for the PID (created when needed):
// the entry number, ASI_RCV_FILTER_FULL when all 256 are in use, -1 for bad
// arguments.
int add_asi_rcv_filter_pid(int input, int consumer, int pid);
// Builds the input's image and writes it to table 19; 0 or -1.
int gather_and_write_rcv_filter_tb(int input);
// The image gather_and_write_rcv_filter_tb would write; 0 or -1.
int build_asi_rcv_filter_image(int input, asi_rcv_filter_tb_item image[ASI_RCV_FILTER_ITEMS]);
// Entries of the input in use.
int asi_rcv_filter_count(int input);

// Sets entry 255 to pass everything and writes the entries unsorted; 1.
int set_asi_rcv_filter_all_pass(int input);
void show_asi_rcv_filter_tb_item_all(int input);

// Start-up state: no entries (tests).
void reset_asi_rcv_filters();

// Operation set of the filter table objects (256 items of 4 bytes).
extern const tb_op asi_rcv_filter_tb_op;
int apply_asi_rcv_filter_tb_table(void *image, int arg, int item_num, int word_num, int arg2);
uint32_t get_asi_rcv_filter_tb_item_id(hw_table *tb, const void *data, int field);
void show_asi_rcv_filter_tb_item(hw_table *tb, const void *data);
int is_asi_rcv_filter_tb_item_valid(hw_table *tb, const void *data);
int is_asi_rcv_filter_tb_item_default(hw_table *tb, const void *data);
