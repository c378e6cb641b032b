/*
 * Manages a table as a fixed array of items allocated once by init_hw_table. Each item is linked
 * into either the free list or the used list, and the used list's order is the order in which
 * items are copied out and sent to the hardware. Adding takes the first free item and copies
 * item_byte_num bytes into it; deleting moves the item back to the free list. The tb_op callbacks
 * of each table type extract identifier fields, judge validity and default-ness, print an item and
 * write a packed image. hw_table_apply packs the used items into a fresh buffer and hands it to
 * apply_hardware_table.
 */
#include "device/hw_table.h"

#include "common/xmalloc.h"

#include <cstdio>
#include <cstring>

namespace {

void tb_warn(const char *text) { fprintf_flush(stdout, "table operation Warn:%s\n", text); }
void tb_error(const char *text) { fprintf_flush(stdout, "table operation Error:%s\n", text); }

// Maps a pointer to an item's data array back to its item. data must point at the start of the
// data member of an item in this table, as the match and modify callbacks receive it.
hw_table_item *item_of(void *data)
{
    return reinterpret_cast<hw_table_item *>(static_cast<char *>(data) - offsetof(hw_table_item, data));
}

hw_table_item *item_of_link(list_head *l) { return list_entry(l, hw_table_item, link); }

// The mask the two mask walks match against.
const uint32_t *g_cur_mask = nullptr;

// Callers check for a free item first, so the -1 here only guards the list. at_head puts the item
// first in output order. use_count rises on each add and falls on each delete.
int add_item(hw_table *tb, const void *data, bool at_head)
{
    if (list_empty(&tb->free))
        return -1;
    hw_table_item *it = item_of_link(tb->free.next);
    list_del(&it->link);
    it->use_count++;
    if (at_head)
        list_add(&it->link, &tb->used);
    else
        list_add_tail(&it->link, &tb->used);
    memcpy(it->data, data, static_cast<size_t>(tb->item_byte_num));
    tb->item_num++;
    return 0;
}

} // namespace

hw_table *new_hw_table()
{
    hw_table *tb = checking_new<hw_table>();
    list_init(&tb->used);
    list_init(&tb->free);
    return tb;
}

// Re-initialisation frees any earlier items and empties both lists before checking its arguments,
// so a failing call leaves a table with no items that rejects every add. Example: bytes 40 warns
// and stores 32. An ids value above 32 or below 0 fails.
int init_hw_table(hw_table *tb, int max, int bytes, int ids, const tb_op *op)
{
    tb->max_item_num = max;
    if (bytes > HW_TABLE_ITEM_BYTES) {
        tb_warn("item byte number should not larger than default item byte number.");
        bytes = HW_TABLE_ITEM_BYTES;
    }
    tb->item_byte_num = bytes;
    tb->id_field_num = ids;
    tb->op = op;
    if (tb->items)
        checking_free(tb->items);
    tb->items = nullptr;
    tb->item_num = 0;
    list_init(&tb->used);
    list_init(&tb->free);
    // The sort and the mask walks call these: without them the table stays
    // without items, so every add fails.
    if (!op || !op->get_item_id || !op->is_item_valid || !op->is_item_default) {
        tb_error("table operation function incomplete!");
        return -1;
    }
    if (max <= 0 || bytes <= 0 || ids < 0 || ids > 32)
        return -1;
    // Every item starts on the free list in array order, so the first adds take items 0, 1, 2 and
    // so on.
    tb->items = checking_new<hw_table_item>(max);
    for (int i = 0; i < max; i++)
        list_add_tail(&tb->items[i].link, &tb->free);
    return 0;
}

void free_hw_table(hw_table *tb)
{
    if (!tb)
        return;
    if (tb->items)
        checking_free(tb->items);
    checking_free(tb);
}

// Only peeks: the item stays on the free list until add_item takes it.
hw_table_item *hw_table_get_empty_item(hw_table *tb)
{
    if (list_empty(&tb->free)) {
        tb_warn("no empty item left.");
        return nullptr;
    }
    return item_of_link(tb->free.next);
}

int hw_table_add_item(hw_table *tb, const void *data)
{
    if (!hw_table_get_empty_item(tb))
        return -1;
    return add_item(tb, data, false);
}

int hw_table_add_item_head(hw_table *tb, const void *data)
{
    if (!hw_table_get_empty_item(tb))
        return -1;
    return add_item(tb, data, true);
}

// data holds n items packed item_byte_num bytes apart. Stops at the first failure, keeping the
// items already added, and returns 0 or that failure's -1.
int hw_table_add_items(hw_table *tb, const void *data, int n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int r = 0;
    for (int i = 0; i < n; i++) {
        r = hw_table_add_item(tb, p + static_cast<size_t>(i) * static_cast<size_t>(tb->item_byte_num));
        if (r != 0)
            break;
    }
    return r;
}

// Copies in used-list order and may cut the last item short: 3 items of 8 bytes into a size of 20
// copy 8, 8 and 4 bytes and return 20. A negative size copies nothing and returns 0.
int hw_table_copy_items(hw_table *tb, void *buf, int size)
{
    int count = tb->item_num * tb->item_byte_num;
    if (size < count) {
        fprintf_flush(stdout, "table operation Warn:buffer size :%d is less than item data size:%d.\n", size, count);
        count = size < 0 ? 0 : size;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    int done = 0;
    list_for_each(l, &tb->used) {
        if (done >= count)
            break;
        int n = count - done < tb->item_byte_num ? count - done : tb->item_byte_num;
        memcpy(out + done, item_of_link(l)->data, static_cast<size_t>(n));
        done += n;
    }
    return count;
}

// n counts items from the head of the list; 0 or an out-of-range n means all of them. Example:
// with 5 items of 12 bytes and n = 2, it packs 24 bytes and passes 2 items of 3 words. An empty
// table returns 0 without calling apply_hardware_table.
int hw_table_apply(hw_table *tb, int arg, int n, int arg2)
{
    if (!tb->op || !tb->op->apply_hardware_table) {
        tb_warn("tb->tb_op->apply_hardware_table should not be NULL");
        return -1;
    }
    int all = tb->item_num * tb->item_byte_num;
    int size = n * tb->item_byte_num;
    if (size == 0)
        size = all;
    if (size > all || size < 0) {
        tb_warn("apply item size should not larger than item num.");
        size = all;
    }
    if (size == 0) {
        tb_warn("apply item size should not be zero.");
        return 0;
    }
    void *image = checking_calloc(size, 1);
    hw_table_copy_items(tb, image, size);
    // The word count truncates: an item_byte_num that is not a multiple of 4 passes only its whole
    // words.
    int r = tb->op->apply_hardware_table(image, arg, size / tb->item_byte_num, tb->item_byte_num / 4, arg2);
    checking_free(image);
    return r;
}

// Only the selector word is cleared; stale values in the other words are ignored because no bit
// selects them.
void clear_item_id_mask(item_id_mask mask) { mask[0] = 0; }

// Fields outside 0..31 are ignored. Example: field 3 with value 7 sets bit 3 of word 0 and stores
// 7 in word 4.
void set_item_id_mask(item_id_mask mask, int field, uint32_t value)
{
    if (field < 0 || field >= 32)
        return;
    mask[0] |= 1u << field;
    mask[field + 1] = value;
}

void unset_item_id_mask(item_id_mask mask, int field)
{
    if (field >= 0 && field < 32)
        mask[0] &= ~(1u << field);
}

// The safe walk lets modify unlink the current item, as hw_table_del_match does with
// hw_table_del_item. Returns how many items matched; null callbacks change nothing and return 0.
int hw_table_match_modify(hw_table *tb, hw_table_match_fn match, hw_table_modify_fn modify)
{
    if (!match || !modify) {
        tb_warn("pf_match or pf_modify should not be NULL");
        return 0;
    }
    int count = 0;
    list_for_each_safe(l, next, &tb->used) {
        hw_table_item *it = item_of_link(l);
        if (match(tb, it->data)) {
            modify(tb, it->data);
            count++;
        }
    }
    return count;
}

// Reads the mask from g_cur_mask, so it matches only inside hw_table_modify_by_mask and returns 0
// elsewhere. An item matches when every selected field equals its stored value, so a mask with no
// bits set matches every item.
int match_item_id_mask(hw_table *tb, void *data)
{
    const uint32_t *mask = g_cur_mask;
    if (!mask)
        return 0;
    for (int f = 0; f < 32; f++)
        if ((mask[0] >> f) & 1)
            if (tb->op->get_item_id(tb, data, f) != mask[f + 1])
                return 0;
    return 1;
}

int hw_table_modify_by_mask(hw_table *tb, const uint32_t *mask, hw_table_modify_fn modify)
{
    if (!tb->op || !tb->op->get_item_id) {
        tb_warn("tb_op->get_item_id should not be NULL");
        return 0;
    }
    // Set only for the length of the walk, since match_item_id_mask, with its fixed callback
    // signature, has no other way to receive the mask.
    g_cur_mask = mask;
    int n = hw_table_match_modify(tb, match_item_id_mask, modify);
    g_cur_mask = nullptr;
    return n;
}

// data must belong to an item on the used list. The item goes to the tail of the free list, so it
// is reused only after the items already free.
void hw_table_del_item(hw_table *tb, void *data)
{
    hw_table_item *it = item_of(data);
    list_del(&it->link);
    list_add_tail(&it->link, &tb->free);
    it->use_count--;
    tb->item_num--;
}

void hw_table_del_all(hw_table *tb)
{
    list_for_each_safe(l, next, &tb->used)
        hw_table_del_item(tb, item_of_link(l)->data);
    // A non-zero count here means item_num disagreed with the length of the used list.
    if (tb->item_num != 0)
        tb_error("tb->item_num should be 0 after del all table item");
}

int hw_table_del_match(hw_table *tb, hw_table_match_fn match) { return hw_table_match_modify(tb, match, hw_table_del_item); }

int hw_table_del_by_mask(hw_table *tb, const uint32_t *mask) { return hw_table_modify_by_mask(tb, mask, hw_table_del_item); }

// Puts valid non-default items first, ascending by identifier fields 0 to id_field_num - 1, then
// invalid items, then valid default items; a positive result means a belongs after b. Example: a
// valid with ids (1, 5) and b valid with (1, 3) gives 1, so b goes first.
int hw_table_default_cmp(hw_table *tb, const void *a, const void *b)
{
    const tb_op *op = tb->op;
    int av = op->is_item_valid(tb, a), ad = av && op->is_item_default(tb, a);
    int bv = op->is_item_valid(tb, b), bd = bv && op->is_item_default(tb, b);
    if (av && ad)
        return 1;
    if (av) {
        if (!bv || bd)
            return -1;
        for (int f = 0; f < tb->id_field_num; f++) {
            uint32_t x = op->get_item_id(tb, a, f), y = op->get_item_id(tb, b, f);
            if (x != y)
                return x < y ? -1 : 1;
        }
        return 0;
    }
    if (!bv)
        return 0;
    return bd ? -1 : 1;
}

// Copies the items out in list order, sorts the packed copy, then empties the table and adds the
// items back in sorted order. The count is unchanged because deleting frees exactly n items. A
// null cmp uses hw_table_default_cmp.
int hw_table_sort(hw_table *tb, hw_table_cmp_fn cmp)
{
    if (!cmp)
        cmp = hw_table_default_cmp;
    if (tb->item_num == 0)
        return 0;
    // init_hw_table caps w at HW_TABLE_ITEM_BYTES, so tmp always holds one item.
    int w = tb->item_byte_num;
    int n = tb->item_num;
    uint8_t *buf = static_cast<uint8_t *>(checking_calloc(n, w));
    hw_table_copy_items(tb, buf, n * w);
    // Selection sort: the comparator is no strict weak order, so a library
    // sort could misbehave; among equal minima the first one found is taken.
    uint8_t tmp[HW_TABLE_ITEM_BYTES];
    for (int i = 0; i < n; i++) {
        int min = i;
        for (int j = i + 1; j < n; j++)
            if (cmp(tb, buf + min * w, buf + j * w) > 0)
                min = j;
        if (min != i) {
            memcpy(tmp, buf + i * w, w);
            memcpy(buf + i * w, buf + min * w, w);
            memcpy(buf + min * w, tmp, w);
        }
    }
    hw_table_del_all(tb);
    hw_table_add_items(tb, buf, n);
    checking_free(buf);
    return 0;
}

// The default printer shows each identifier field in hex, then the validity and default flags as 0
// or 1.
void show_hw_table_item(hw_table *tb, const void *data)
{
    fprintf(stdout, "\tindex : ");
    for (int f = 0; f < tb->id_field_num; f++)
        fprintf(stdout, "%04x\t", tb->op->get_item_id(tb, data, f));
    fprintf(stdout, "\tvalid : %d", tb->op->is_item_valid(tb, data) ? 1 : 0);
    fprintf(stdout, "\tdefault : %d", tb->op->is_item_default(tb, data) ? 1 : 0);
    fprintf_flush(stdout, "\n");
}

void show_hw_table(hw_table *tb)
{
    fprintf(stdout, "\n--------------------show hardware table---------------\n");
    fprintf(stdout, "\titem_num:%d--max_item_num:%d---item_byte_num:%d-------\n\n", tb->item_num, tb->max_item_num,
            tb->item_byte_num);
    // A table type's own show_item, when set, replaces the default printer.
    list_for_each(l, &tb->used) {
        hw_table_item *it = item_of_link(l);
        if (tb->op && tb->op->show_item)
            tb->op->show_item(tb, it->data);
        else
            show_hw_table_item(tb, it->data);
    }
    fflush(stdout);
}
