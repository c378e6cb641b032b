// Multiplexer apply: one output port's configuration file into the port's
// PID map (table file prt<port>), the program index and PCR insertion tables
// shared by all ports (their three table files), the port's bypass register,
// output rate and mode, the ASI receive filters, the SUB input PID table,
// the table server's configuration file vekta_<port + 1>.xml and the port's
// words in the device-state block.
//
// An apply is all or nothing: every image is built and checked first, then
// the files, tables and registers are written; when one write fails the ones
// already done are put back, and the module state, the state-block words
// and the table server's view of the port stay as they were.
#pragma once

#include "engine/map_table.h"

#include <cstdint>

struct mux_conf_t;

#define MUX_PROG_INDEX_NUM 512
#define MUX_PCR_INSERT_NUM 512
#define MUX_PCR_INSERT_RANDOM 373
#define MUX_PCR_CLOCK_PER_MS 27000
// Periods whose interval word would overflow (or be 0) are refused.
#define MUX_PCR_PERIOD_MAX_MS ((UINT32_MAX - (MUX_PCR_INSERT_RANDOM - 1)) / MUX_PCR_CLOCK_PER_MS)
#define VEKTA_CONF_PATH_FORMAT "/home/httpd/temp_conf/vekta_%d.xml"

// Group 4 of FPGA_IOC_SET_REG: input index 0-8, source type 9-11, bypass 12.
#define MUX_BYPASS_ON (1u << 12)
inline uint32_t make_mux_bypass_word(int index, int type)
{
    return (static_cast<uint32_t>(index) & 0x1ff) | ((static_cast<uint32_t>(type) & 7) << 9) | MUX_BYPASS_ON;
}

// port 0-based; 0 or -1 (the caller answers APPLY with 606 on -1).
int apply_mux(const char *path, int port);

// The port's share of the program index and PCR insertion tables rebuilt
// from the record, and their three files written; 0 or -1 (nothing changed).
int build_prog_index_table(const mux_conf_t *conf, int port);
// The port's table-server file, output rate and mode; 0 or -1 (the file
// could not be written: nothing sent).
int mux_conf_extra_job(const mux_conf_t *conf, int port);

// Output rate word and mode word of a record (rate + port is what the FPGA
// request carries); -1 when the bit rate is negative or the word overflows.
int64_t mux_out_rate(const mux_conf_t *conf);
int mux_out_mode(const mux_conf_t *conf);

// Lookups on the live tables.
int get_free_prog_index();
int look_for_existed_prog_index(int pcr_pid, int id);
int look_for_existed_prog_index_by_type(int pid, int ch_type, int id);
int get_free_pcr_insert_index();
int find_pcr_insert_pid(uint32_t word);

uint64_t shift_left_u64(uint32_t low, uint32_t high, int n);
uint64_t shift_right_u64(uint32_t low, uint32_t high, int n);

// Read-only views of the live state (dumps and tests).
const uint64_t *mux_prog_index_port_mask();
const prog_index_item *mux_prog_index_items();
const uint32_t *mux_pcr_insert_pid_tb();
const uint32_t *mux_pcr_insert_internal_tb();
// The port's last PID map image (256 items), null for a bad port.
const map_tb_item *mux_last_pid_map(int port);

// Source of the pseudo-random part of new PCR intervals (tests); null: rand().
void set_mux_pcr_random(int (*fn)());

// Start-up state: every table empty, no register known (tests).
void reset_mux_tables();
