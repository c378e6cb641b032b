// Scrambler apply: marks the PID map items of the elementary PIDs to be
// scrambled (their scr bit) in the port's PID map file as the multiplexer
// apply left it, records the port's scrambling state in the device-state
// block and raises the port's command word for the table server.
//
// Nothing is written unless the whole apply succeeds. The BISS control words
// and keys of the record are never printed.
#pragma once

#include "device/hw_table.h"

#include <cstdint>

// port 0-based; 0 or -1 (the caller answers APPLY with 601 on -1).
int apply_scr(const char *path, int port);

// Modify callback: sets scr of the matched item when the device scrambles
// (FEATURE_SCR in the state block's feature flags).
void set_scramble_flag(hw_table *tb, void *item);

// Operation set of the scrambler's PID map table: the key is map_pid.
extern const tb_op scr_map_tb_tb_op;
int apply_scr_map_tb_table(void *image, int offset, int item_num, int item_size, int extra);
uint32_t get_scr_map_tb_item_id(hw_table *tb, const void *data, int field);
void show_scr_map_tb_item(hw_table *tb, const void *data);
int is_scr_map_tb_item_valid(hw_table *tb, const void *data);
int is_scr_map_tb_item_default(hw_table *tb, const void *data);
