/*
 * Tests the hardware table with an 8-byte fake item and an operation set: its callbacks read the
 * item's fields, and its apply records what it receives. The fixture gives each test a table of
 * four 8-byte items with one identifier field. Its add helper inserts one item, and its ids helper
 * copies the items out and reads their identifiers in table order. The tests cover init checks, a
 * full pool, sort order, copying into a short buffer, selection by mask, apply and the printed
 * dump.
 */
#include "device/hw_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An 8-byte item: valid, default, id (16 bits), two filler bytes, a tag.
struct item {
    // The valid and default bytes are what is_valid and is_default return, and they decide where
    // the sort puts an item.
    uint8_t valid, dflt;
    uint16_t id;
    uint16_t pad;
    uint16_t tag;
};
// ids copies item_num × 8 bytes into a vector of items, so the struct must be exactly 8 bytes.
static_assert(sizeof(item) == 8);

// Field 0 gives the id and any other field gives the tag, so a table with two identifier fields
// matches on id, then tag.
uint32_t get_id(hw_table *, const void *d, int field)
{
    const item *it = static_cast<const item *>(d);
    return field == 0 ? it->id : it->tag;
}
int is_valid(hw_table *, const void *d) { return static_cast<const item *>(d)->valid; }
int is_default(hw_table *, const void *d) { return static_cast<const item *>(d)->dflt; }

// Overwritten on each apply call; tests read it right after hw_table_apply.
struct applied {
    std::vector<uint8_t> image;
    int arg, n, words, arg2;
} g_applied;

// Copies n × words × 4 bytes: words counts 32-bit words per item, so two 8-byte items give 2 × 2 ×
// 4 = 16 bytes. The 7 lets a test see that hw_table_apply passes the operation's result back.
int apply(void *image, int arg, int n, int words, int arg2)
{
    g_applied = {std::vector<uint8_t>(static_cast<uint8_t *>(image), static_cast<uint8_t *>(image) + n * words * 4),
                 arg, n, words, arg2};
    return 7;
}

// The third operation is null, and init still accepts this set.
const tb_op k_ops = {apply, get_id, nullptr, is_valid, is_default};

struct Table : ::testing::Test {
    // Created at construction and freed in TearDown, so each test gets its own table; SetUp sets
    // it to 4 items of 8 bytes with one identifier field.
    hw_table *tb = new_hw_table();
    void SetUp() override { ASSERT_EQ(init_hw_table(tb, 4, sizeof(item), 1, &k_ops), 0); }
    void TearDown() override { free_hw_table(tb); }
    // The ASSERT inside this void helper only leaves the helper; the test continues after a failed
    // add.
    void add(uint8_t v, uint8_t d, uint16_t id, uint16_t tag = 0)
    {
        item it = {v, d, id, 0, tag};
        ASSERT_EQ(hw_table_add_item(tb, &it), 0);
    }
    std::vector<uint16_t> ids()
    {
        // The vector is sized from item_num, so only occupied items are copied, in table order.
        std::vector<item> out(static_cast<size_t>(tb->item_num));
        hw_table_copy_items(tb, out.data(), tb->item_num * 8);
        std::vector<uint16_t> r;
        for (const item &it : out)
            r.push_back(it.id);
        return r;
    }
};

// An item size of 40 is cut to 32 with a warning, and 32 is accepted without a warning.
TEST(HwTableInit, ItemSizeIsCappedAndOperationsAreRequired)
{
    hw_table *tb = new_hw_table();
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_hw_table(tb, 2, 40, 1, &k_ops), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tb->item_byte_num, 32);
    EXPECT_EQ(out, "table operation Warn:item byte number should not larger than default item byte number.\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_hw_table(tb, 2, 32, 1, &k_ops), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // An incomplete set would be called by the sort: the table takes no items.
    tb_op partial = k_ops;
    partial.is_item_valid = nullptr;
    testing::internal::CaptureStdout();
    // With one required operation missing, init fails and the table refuses any add.
    EXPECT_EQ(init_hw_table(tb, 2, 8, 1, &partial), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("table operation Error:table operation function incomplete!"),
              std::string::npos);
    item it = {1, 0, 1, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(hw_table_add_item(tb, &it), -1);
    testing::internal::GetCapturedStdout();
    free_hw_table(tb);
}

// A fifth add into four slots is refused with a warning and the count stays 4. Re-initialising
// with 3 slots empties the table, and three adds then succeed.
TEST_F(Table, FullPoolRefusesAndReinitStartsEmpty)
{
    for (uint16_t i = 0; i < 4; i++)
        add(1, 0, i);
    item it = {1, 0, 9, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(hw_table_add_item(tb, &it), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "table operation Warn:no empty item left.\n");
    EXPECT_EQ(tb->item_num, 4);
    ASSERT_EQ(init_hw_table(tb, 3, 8, 1, &k_ops), 0);
    EXPECT_EQ(tb->item_num, 0);
    for (uint16_t i = 0; i < 3; i++)
        add(1, 0, i);
}

// Valid items come first in ascending id order (2, 9), then the invalid one (1), then the default
// one (5), even though it is also valid.
TEST_F(Table, SortPutsValidByIdThenInvalidThenDefault)
{
    add(1, 1, 5);
    add(0, 0, 1);
    add(1, 0, 9);
    add(1, 0, 2);
    EXPECT_EQ(hw_table_sort(tb, nullptr), 0);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{2, 9, 1, 5}));
    EXPECT_EQ(tb->item_num, 4);
}

// A 10-byte buffer is shorter than the 16 bytes of item data. The table copies exactly 10 bytes:
// all of the first item and the valid and default bytes of the second. Byte 10 keeps its 0xee
// fill.
TEST_F(Table, CopyIntoAShortBufferStopsAtItsSize)
{
    add(1, 0, 0x1111);
    add(1, 0, 0x2222);
    uint8_t buf[12];
    memset(buf, 0xee, sizeof buf);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hw_table_copy_items(tb, buf, 10), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "table operation Warn:buffer size :10 is less than item data size:16.\n");
    EXPECT_EQ(buf[2], 0x11);
    EXPECT_EQ(buf[8], 1);  // second item's valid byte
    EXPECT_EQ(buf[9], 0);  // and its default byte
    EXPECT_EQ(buf[10], 0xee);
}

// The table is re-initialised with two identifier fields, id and tag, to hold (1,7), (2,7) and
// (1,8).
TEST_F(Table, MasksSelectByIdentifierFields)
{
    ASSERT_EQ(init_hw_table(tb, 4, 8, 2, &k_ops), 0);
    add(1, 0, 1, 7);
    add(1, 0, 2, 7);
    add(1, 0, 1, 8);
    item_id_mask mask = {};
    // No field selected: every item matches.
    EXPECT_EQ(hw_table_modify_by_mask(tb, mask, [](hw_table *, void *) {}), 3);
    // Selecting id 1 with tag 8 matches only (1,8). Once the tag is unset, id 1 alone matches only
    // (1,7), and a cleared mask matches the remaining item.
    set_item_id_mask(mask, 0, 1);
    set_item_id_mask(mask, 1, 8);
    EXPECT_EQ(hw_table_del_by_mask(tb, mask), 1);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 2}));
    unset_item_id_mask(mask, 1);
    EXPECT_EQ(hw_table_del_by_mask(tb, mask), 1);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{2}));
    clear_item_id_mask(mask);
    EXPECT_EQ(hw_table_del_by_mask(tb, mask), 1);
    EXPECT_EQ(tb->item_num, 0);
    // Freed items are usable again.
    for (uint16_t i = 0; i < 4; i++)
        add(1, 0, i);
}

// Taking 2 of the 5 items passes n = 2 and words = 2 (8 bytes / 4), and arguments 3 and 9
// unchanged. Image bytes 2 and 10 are the ids of items 1 and 2.
TEST_F(Table, ApplyHandsTheFirstItemsToTheOperation)
{
    ASSERT_EQ(init_hw_table(tb, 8, 8, 1, &k_ops), 0);
    for (uint16_t i = 1; i <= 5; i++)
        add(1, 0, i);
    EXPECT_EQ(hw_table_apply(tb, 3, 2, 9), 7);
    EXPECT_EQ(g_applied.n, 2);
    EXPECT_EQ(g_applied.words, 2);
    EXPECT_EQ(g_applied.arg, 3);
    EXPECT_EQ(g_applied.arg2, 9);
    ASSERT_EQ(g_applied.image.size(), 16u);
    EXPECT_EQ(g_applied.image[2], 1);
    EXPECT_EQ(g_applied.image[10], 2);
    // Asking for 0 items hands over all five, and asking for 6 warns and falls back to five. On an
    // empty table, 0 gives a warning and the result 0, not the operation's 7.
    EXPECT_EQ(hw_table_apply(tb, 0, 0, 0), 7);
    EXPECT_EQ(g_applied.n, 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hw_table_apply(tb, 0, 6, 0), 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "table operation Warn:apply item size should not larger than item num.\n");
    EXPECT_EQ(g_applied.n, 5);
    hw_table_del_all(tb);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hw_table_apply(tb, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "table operation Warn:apply item size should not be zero.\n");
}

// The id is printed as four hex digits, so 0x12 appears as 0012.
TEST_F(Table, ShowPrintsEachItem)
{
    add(1, 1, 0x12);
    testing::internal::CaptureStdout();
    show_hw_table(tb);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n--------------------show hardware table---------------\n"
              "\titem_num:1--max_item_num:4---item_byte_num:8-------\n\n"
              "\tindex : 0012\t\tvalid : 1\tdefault : 1\n");
}

} // namespace
