// A fixed pool of table items kept in order, and the operations through which
// each FPGA table type reads, judges, prints and writes its items.
#pragma once

#include "device/list.h"

#include <cstdint>

#define HW_TABLE_ITEM_BYTES 32
#define ITEM_ID_MASK_WORDS 33

struct hw_table;

struct tb_op {
    int (*apply_hardware_table)(void *image, int arg, int item_num, int word_num, int arg2);
    uint32_t (*get_item_id)(hw_table *tb, const void *data, int field);
    void (*show_item)(hw_table *tb, const void *data);
    int (*is_item_valid)(hw_table *tb, const void *data);
    int (*is_item_default)(hw_table *tb, const void *data);
};

struct hw_table_item {
    list_head link;
    int use_count;
    uint8_t data[HW_TABLE_ITEM_BYTES];
};

struct hw_table {
    list_head used;
    list_head free;
    int max_item_num;
    int item_num;
    int id_field_num;
    hw_table_item *items;
    int item_byte_num;
    const tb_op *op;
    intptr_t priv_data;
};

// Word 0: bit f selects identifier field f; word f + 1: the value it must have.
typedef uint32_t item_id_mask[ITEM_ID_MASK_WORDS];

typedef int (*hw_table_match_fn)(hw_table *tb, void *data);
typedef void (*hw_table_modify_fn)(hw_table *tb, void *data);
typedef int (*hw_table_cmp_fn)(hw_table *tb, const void *a, const void *b);

hw_table *new_hw_table();
// -1 (and nothing allocated) when the operation set lacks get_item_id,
// is_item_valid or is_item_default or the sizes are not positive.
int init_hw_table(hw_table *tb, int max_item_num, int item_byte_num, int id_field_num, const tb_op *op);
void free_hw_table(hw_table *tb);

hw_table_item *hw_table_get_empty_item(hw_table *tb);
int hw_table_add_item(hw_table *tb, const void *data);
int hw_table_add_item_head(hw_table *tb, const void *data);
int hw_table_add_items(hw_table *tb, const void *data, int n);
int hw_table_copy_items(hw_table *tb, void *buf, int size);
int hw_table_apply(hw_table *tb, int arg, int n, int arg2);

void clear_item_id_mask(item_id_mask mask);
void set_item_id_mask(item_id_mask mask, int field, uint32_t value);
void unset_item_id_mask(item_id_mask mask, int field);

int hw_table_match_modify(hw_table *tb, hw_table_match_fn match, hw_table_modify_fn modify);
int match_item_id_mask(hw_table *tb, void *data);
int hw_table_modify_by_mask(hw_table *tb, const uint32_t *mask, hw_table_modify_fn modify);
void hw_table_del_item(hw_table *tb, void *data);
void hw_table_del_all(hw_table *tb);
int hw_table_del_match(hw_table *tb, hw_table_match_fn match);
int hw_table_del_by_mask(hw_table *tb, const uint32_t *mask);

int hw_table_sort(hw_table *tb, hw_table_cmp_fn cmp);
int hw_table_default_cmp(hw_table *tb, const void *a, const void *b);
void show_hw_table(hw_table *tb);
void show_hw_table_item(hw_table *tb, const void *data);
