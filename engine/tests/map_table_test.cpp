/*
 * Tests the 8-byte PID map item, in which named fields are packed at fixed bit positions and the
 * low 24 bits form the lookup key. It also tests the PCR insertion word, the table callbacks that
 * sort, copy and modify items through an hw_table, and the helpers that name, write and read whole
 * table files. Field tests build items with map_item_set and compare raw bytes against images
 * worked out by hand. Table tests fill an hw_table through table_owner, which ties init_hw_table
 * to free_hw_table. File tests run in a temporary directory that must be removable at the end.
 */
#include "engine/map_table.h"

#include "common/xmalloc.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes8 = std::array<uint8_t, 8>;

// Copies the item's eight bytes into a std::array so that EXPECT_EQ can compare and print whole
// images.
bytes8 bytes_of(const map_tb_item &it)
{
    bytes8 b;
    memcpy(b.data(), it.b, 8);
    return b;
}

// One layout case: the fields are set in order on a zeroed item, and the result must equal expect
// byte for byte.
struct layout_case {
    const char *name;
    std::vector<std::pair<map_item_field, uint32_t>> fields;
    bytes8 expect;
};

// Expected bytes worked out by hand from the item's bit table.
const layout_case k_layout[] = {
    {"pid all ones", {{MAP_ITEM_PID, 0x1fff}}, {0xff, 0x1f, 0, 0, 0, 0, 0, 0}},
    {"id all ones", {{MAP_ITEM_ID, 511}}, {0x00, 0xe0, 0x3f, 0, 0, 0, 0, 0}},
    {"ch_type 3", {{MAP_ITEM_CH_TYPE, 3}}, {0, 0, 0xc0, 0x00, 0, 0, 0, 0}},
    {"ch_type 4 sets bit 24", {{MAP_ITEM_CH_TYPE, 4}}, {0, 0, 0, 0x01, 0, 0, 0, 0}},
    {"index 511 spans word 0 and byte 4", {{MAP_ITEM_INDEX, 511}}, {0, 0, 0, 0xfe, 0x03, 0, 0, 0}},
    {"index 0x80 lands in byte 4 bit 0", {{MAP_ITEM_INDEX, 0x80}}, {0, 0, 0, 0x00, 0x01, 0, 0, 0}},
    {"map_pid all ones", {{MAP_ITEM_MAP_PID, 0x1fff}}, {0, 0, 0, 0, 0xfc, 0x7f, 0, 0}},
    {"map flag", {{MAP_ITEM_MAP, 1}}, {0, 0, 0, 0, 0, 0x80, 0, 0}},
    {"byte 6 flags",
     {{MAP_ITEM_SCR, 1},
      {MAP_ITEM_PASS, 1},
      {MAP_ITEM_CONTI_HANDLER_FLAG, 1},
      {MAP_ITEM_PCR_DISABLE, 1},
      {MAP_ITEM_DROP_LATER, 1},
      {MAP_ITEM_PCR_FLAG, 1}},
     {0, 0, 0, 0, 0, 0, 0x6f, 0}},
    {"IP ports straddle bytes 6 and 7", {{MAP_ITEM_IP_PORTS, 0x7f}}, {0, 0, 0, 0, 0, 0, 0x80, 0x3f}},
    {"val and def", {{MAP_ITEM_VAL, 1}, {MAP_ITEM_DEF, 1}}, {0, 0, 0, 0, 0, 0, 0, 0xc0}},
    {"value wider than the field keeps the neighbours", {{MAP_ITEM_PID, 0xffff}}, {0xff, 0x1f, 0, 0, 0, 0, 0, 0}},
};

// Each case is checked twice: first as raw bytes, then by reading every field back through
// map_item_get.
TEST(MapItem, FieldLayout)
{
    for (const layout_case &c : k_layout) {
        SCOPED_TRACE(c.name);
        map_tb_item it = {};
        for (auto [f, v] : c.fields)
            map_item_set(&it, f, v);
        EXPECT_EQ(bytes_of(it), c.expect);
        for (auto [f, v] : c.fields) {
            // Only the PID case writes a value wider than its field. 0xffff is cut to the 13-bit
            // PID, so the read-back value is 0xffff & 0x1fff = 0x1fff. Every other case's value
            // already fits its field, so the all-ones mask leaves it unchanged.
            uint32_t width_mask = f == MAP_ITEM_PID ? 0x1fff : 0xffffffff;
            EXPECT_EQ(map_item_get(&it, f), v & width_mask);
        }
    }
}

// INDEX occupies bits 25..33. Clearing it from an all-ones item turns byte 3 from 0xff into 0x01
// (bits 25..31 cleared) and byte 4 into 0xfc (bits 32..33 cleared). All other bits stay set.
TEST(MapItem, SetClearsOnlyItsField)
{
    map_tb_item it;
    memset(it.b, 0xff, 8);
    map_item_set(&it, MAP_ITEM_INDEX, 0);
    EXPECT_EQ(bytes_of(it), (bytes8{0xff, 0xff, 0xff, 0x01, 0xfc, 0xff, 0xff, 0xff}));
}

// The key is the low 24 bits: PID (13 bits), id (9 bits) and the two low bits of ch_type. MAP_PID,
// VAL and ch_type bit 2 (bit 24) lie outside it.
TEST(MapItem, KeyIgnoresChTypeBit2)
{
    map_tb_item a = {}, b = {};
    map_item_set(&a, MAP_ITEM_PID, 0x1fff);
    map_item_set(&a, MAP_ITEM_ID, 511);
    map_item_set(&a, MAP_ITEM_CH_TYPE, 3);
    map_item_set(&a, MAP_ITEM_MAP_PID, 0x123);
    map_item_set(&a, MAP_ITEM_VAL, 1);
    // 0x1fff | 511 << 13 | 3 << 22 fills exactly bits 0..23, giving 0xffffff.
    EXPECT_EQ(map_item_key(&a), 0xffffffu);
    EXPECT_EQ(get_map_tb_item_id(nullptr, &a, 0), 0xffffffu);

    // ch_type 0 on a and ch_type 4 on b differ only in bit 24, so their keys match.
    map_item_set(&a, MAP_ITEM_CH_TYPE, 0);
    map_item_set(&b, MAP_ITEM_PID, 0x1fff);
    map_item_set(&b, MAP_ITEM_ID, 511);
    map_item_set(&b, MAP_ITEM_CH_TYPE, 4);
    EXPECT_EQ(map_item_key(&a), map_item_key(&b));
    // A field number other than 0 is reported but still answered with the key.
    EXPECT_EQ(get_prog_index_item_id(nullptr, &b, 3), map_item_key(&b));
}

// init_map_tb_item rewrites all eight bytes; the 0xaa fill must not survive anywhere.
TEST(MapItem, InitAndDefault)
{
    map_tb_item it;
    memset(it.b, 0xaa, 8);
    init_map_tb_item(0, 3, 2, 1, 5, &it); // only the low bit of each argument counts
    // Arguments 3, 1 and 5 have their low bit set and 0 and 2 do not, so exactly three flag bits
    // end up set: 0x03 in byte 6 and 0x40 (bit 62) in byte 7.
    EXPECT_EQ(bytes_of(it), (bytes8{0, 0, 0, 0, 0, 0, 0x03, 0x40}));

    // The default item carries only val and def (0xc0 in byte 7). It passes both checks even
    // though its key fields are zero.
    map_tb_item d = map_tb_default_item();
    EXPECT_EQ(bytes_of(d), (bytes8{0, 0, 0, 0, 0, 0, 0, 0xc0}));
    EXPECT_TRUE(is_map_tb_item_default(nullptr, &d));
    EXPECT_TRUE(is_prog_index_item_valid(nullptr, &d));
    map_tb_item filler = {};
    // A zeroed slot has no val bit and is rejected as an item.
    EXPECT_FALSE(is_map_tb_item_valid(nullptr, &filler));
}

// Before each call the item holds id 0x1ff and ch_type 7, so the expected values show the call
// overwrites both fields while leaving PID alone. With no address, or with either broadcast form,
// ch_type becomes 0 and id becomes the input masked to 9 bits: 600 & 0x1ff = 88. The multicast
// address gives ch_type 3 and id 0.
TEST(MapItem, InputSource)
{
    struct {
        const char *address;
        int input;
        uint32_t ch_type, id;
    } cases[] = {
        {nullptr, 5, 0, 5},
        {"255.255.255.255", 2, 0, 2},
        {"255.255.255.0", 7, 0, 7},
        {"239.1.1.1", 7, 3, 0},
        {nullptr, 600, 0, 600 & 0x1ff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address ? c.address : "(none)");
        map_tb_item it = {};
        map_item_set(&it, MAP_ITEM_ID, 0x1ff);
        map_item_set(&it, MAP_ITEM_CH_TYPE, 7);
        map_item_set(&it, MAP_ITEM_PID, 0x44);
        set_map_item_input(c.address, c.input, &it);
        EXPECT_EQ(map_item_get(&it, MAP_ITEM_CH_TYPE), c.ch_type);
        EXPECT_EQ(map_item_get(&it, MAP_ITEM_ID), c.id);
        EXPECT_EQ(map_item_get(&it, MAP_ITEM_PID), 0x44u);
    }
}

// Word layout: pid in bits 0..12, index in 13..21, ch_type in 22..24 and id from bit 25. ch_type
// is always written as 2 (binary 010), so all-ones arguments still leave bits 22 and 24 clear:
// 0xffffffff & ~(5 << 22).
TEST(MapItem, PcrInsertPidWord)
{
    uint32_t w = make_pcr_insert_pid_word(0x1fff, 511, 127);
    EXPECT_EQ(w, 0xffffffffu & ~(5u << 22));
    w = make_pcr_insert_pid_word(0x100, 3, 2);
    EXPECT_EQ(w, 0x100u | (3u << 13) | (2u << 22) | (2u << 25));
    EXPECT_EQ(pcr_insert_word_pid(w), 0x100);
    EXPECT_EQ(pcr_insert_word_index(w), 3);
    EXPECT_EQ(pcr_insert_word_ch_type(w), 2);
    EXPECT_EQ(pcr_insert_word_id(w), 2);
    // make_u64 takes the low half first and the high half second.
    EXPECT_EQ(make_u64(0x89abcdef, 0x01234567), 0x0123456789abcdefull);
}

// Builds a valid routed item from fixed init flags, an input number (null address) and the given
// input and output PIDs. MAP_PID is set last so nothing overwrites it.
map_tb_item routed(int pid, int input, int map_pid)
{
    map_tb_item it;
    init_map_tb_item(0, 1, 1, 0, 1, &it);
    set_map_item_input(nullptr, input, &it);
    map_item_set(&it, MAP_ITEM_PID, static_cast<uint32_t>(pid));
    map_item_set(&it, MAP_ITEM_MAP_PID, static_cast<uint32_t>(map_pid));
    return it;
}

// Owns an hw_table of n items, 8 bytes each, with the given callbacks, and frees it when the test
// scope ends.
struct table_owner {
    hw_table *tb;
    table_owner(int n, const tb_op *op) : tb(new_hw_table()) { EXPECT_EQ(init_hw_table(tb, n, 8, 1, op), 0); }
    ~table_owner() { free_hw_table(tb); }
};

// The default item's key is 0, yet after sorting it must sit in the last slot, behind every routed
// item.
TEST(MapTable, SortedImageEndsWithDefault)
{
    table_owner t(MAP_TB_ITEMS, &map_tb_tb_op);
    map_tb_item def = map_tb_default_item();
    ASSERT_EQ(hw_table_add_item(t.tb, &def), 0);
    const int pids[] = {0x300, 0x20, 0x1ffe, 0x100};
    for (int pid : pids) {
        map_tb_item it = routed(pid, 1, pid + 1);
        ASSERT_EQ(hw_table_add_item(t.tb, &it), 0);
    }
    map_tb_item other_input = routed(0x20, 0, 0x21);
    ASSERT_EQ(hw_table_add_item(t.tb, &other_input), 0);
    hw_table_sort(t.tb, nullptr);
    std::vector<map_tb_item> image(6);
    // hw_table_copy_items returns the number of bytes copied: 6 items × 8 = 48.
    ASSERT_EQ(hw_table_copy_items(t.tb, image.data(), 6 * 8), 6 * 8);
    std::vector<uint32_t> keys;
    for (int i = 0; i < 5; i++)
        keys.push_back(map_item_key(&image[static_cast<size_t>(i)]));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Input 0 puts id 0 into bits 13..21, so key 0x20 is smaller than any input-1 key: input 1
    // adds 1 << 13 = 0x2000.
    EXPECT_EQ(keys[0], 0x20u); // input 0 before input 1
    EXPECT_EQ(bytes_of(image[5]), bytes_of(def));
}

TEST(MapTable, ApplyOpsWriteNothing)
{
    uint8_t image[16] = {};
    // Both tables' apply callbacks refuse with -1.
    EXPECT_EQ(map_tb_tb_op.apply_hardware_table(image, 0, 2, 8, 0), -1);
    EXPECT_EQ(prog_index_tb_op.apply_hardware_table(image, 0, 2, 8, 0), -1);
}

// copy_map_pid_of_match reads the reference item through priv_data. Mask slot 0 holds the
// reference key (PID 0x100, input 2), so only item a can match.
TEST(MapTable, CopyMapPidOfMatch)
{
    table_owner t(MAP_TB_ITEMS, &map_tb_tb_op);
    map_tb_item a = routed(0x100, 2, 0x200), b = routed(0x101, 2, 0x201);
    hw_table_add_item(t.tb, &a);
    hw_table_add_item(t.tb, &b);

    map_tb_item ref = routed(0x100, 2, 0x555);
    item_id_mask mask;
    clear_item_id_mask(mask);
    set_item_id_mask(mask, 0, map_item_key(&ref));
    t.tb->priv_data = reinterpret_cast<intptr_t>(&ref);

    // Without drop_later the match only counts.
    EXPECT_EQ(hw_table_modify_by_mask(t.tb, mask, copy_map_pid_of_match), 1);
    std::vector<map_tb_item> image(2);
    hw_table_copy_items(t.tb, image.data(), 16);
    // After the first call, a still holds its own output PID 0x200.
    EXPECT_EQ(map_item_get(&image[0], MAP_ITEM_MAP_PID), 0x200u);

    map_item_set(&ref, MAP_ITEM_DROP_LATER, 1);
    EXPECT_EQ(hw_table_modify_by_mask(t.tb, mask, copy_map_pid_of_match), 1);
    hw_table_copy_items(t.tb, image.data(), 16);
    // With drop_later set on the reference, the matched item takes the reference's output PID
    // 0x555, while b (key 0x101 | input 2) keeps 0x201.
    EXPECT_EQ(map_item_get(&image[0], MAP_ITEM_MAP_PID), 0x555u);
    EXPECT_EQ(map_item_get(&image[1], MAP_ITEM_MAP_PID), 0x201u);
}

// set_prog_index_of_match reports the matched item's INDEX field back through priv_data.
TEST(MapTable, SetProgIndexOfMatch)
{
    table_owner t(PROG_INDEX_TB_ITEMS, &prog_index_tb_op);
    map_tb_item a = {};
    map_item_set(&a, MAP_ITEM_VAL, 1);
    map_item_set(&a, MAP_ITEM_PID, 0x1e1);
    map_item_set(&a, MAP_ITEM_INDEX, 300);
    hw_table_add_item(t.tb, &a);
    item_id_mask mask;
    clear_item_id_mask(mask);
    set_item_id_mask(mask, 0, map_item_key(&a));
    t.tb->priv_data = -1;
    EXPECT_EQ(hw_table_modify_by_mask(t.tb, mask, set_prog_index_of_match), 1);
    EXPECT_EQ(t.tb->priv_data, 300);

    // 0x1e2 matches no key, so the count is 0 and priv_data keeps the -1 sentinel.
    set_item_id_mask(mask, 0, 0x1e2);
    t.tb->priv_data = -1;
    EXPECT_EQ(hw_table_modify_by_mask(t.tb, mask, set_prog_index_of_match), 0);
    EXPECT_EQ(t.tb->priv_data, -1);
}

// The path is the run directory plus "prt" and the port number. A negative port, or a buffer too
// small for the whole path (10 bytes here), returns -1.
TEST(MapTableFile, PidMapPath)
{
    char buf[MAP_TB_PATH_MAX];
    ASSERT_EQ(ts_pid_map_tb_path(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/home/httpd/run/prt0");
    ASSERT_EQ(ts_pid_map_tb_path(63, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/home/httpd/run/prt63");
    EXPECT_EQ(ts_pid_map_tb_path(-1, buf, sizeof buf), -1);
    EXPECT_EQ(ts_pid_map_tb_path(1, buf, 10), -1);
}

// The destructor checks that the directory can still be removed. entries() lists what remains in
// it by name.
struct temp_dir {
    hx_test::TempDir tmp{"map_table_test"};
    std::string path = tmp.path();
    ~temp_dir() { EXPECT_TRUE(tmp.remove()); }
    std::vector<std::string> entries() const { return hx_test::dir_names(path); }
};

// Writing succeeds at any size, but reading accepts only a file of exactly the expected size. One
// byte short or one byte over both return nullptr.
TEST(MapTableFile, ExactSizeOnly)
{
    temp_dir dir;
    std::string path = dir.path + "/prt0";
    std::vector<uint8_t> image(TS_PID_MAP_TB_SIZE + 1, 0x5a);
    for (int size : {TS_PID_MAP_TB_SIZE - 1, TS_PID_MAP_TB_SIZE + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(write_map_table_file(path.c_str(), image.data(), size), 0);
        EXPECT_EQ(read_map_table_file(path.c_str(), TS_PID_MAP_TB_SIZE), nullptr);
    }
    ASSERT_EQ(write_map_table_file(path.c_str(), image.data(), TS_PID_MAP_TB_SIZE), 0);
    uint8_t *got = read_map_table_file(path.c_str(), TS_PID_MAP_TB_SIZE);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(memcmp(got, image.data(), TS_PID_MAP_TB_SIZE), 0);
    // The read result is a heap buffer owned by the caller.
    checking_free(got);
    // A missing file also returns nullptr.
    EXPECT_EQ(read_map_table_file((dir.path + "/missing").c_str(), TS_PID_MAP_TB_SIZE), nullptr);
}

TEST(MapTableFile, ReplacedWholeWhileReaderHoldsOldFile)
{
    temp_dir dir;
    std::string path = dir.path + "/ts_prog_index_tb";
    std::vector<uint8_t> old_image(TS_PROG_INDEX_TB_SIZE, 0x11), new_image(TS_PROG_INDEX_TB_SIZE, 0x22);
    ASSERT_EQ(write_map_table_file(path.c_str(), old_image.data(), TS_PROG_INDEX_TB_SIZE), 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_map_table_file(path.c_str(), new_image.data(), TS_PROG_INDEX_TB_SIZE), 0);
    // A reader that opened the file before the rewrite still reads the old
    // image whole: the new one arrived under a new inode, not in place.
    std::vector<uint8_t> seen(TS_PROG_INDEX_TB_SIZE + 1);
    // Reading one byte more than the image size proves that the old file ends exactly at its size.
    EXPECT_EQ(read(fd, seen.data(), seen.size()), TS_PROG_INDEX_TB_SIZE);
    seen.pop_back();
    EXPECT_EQ(seen, old_image);
    close(fd);
    uint8_t *got = read_map_table_file(path.c_str(), TS_PROG_INDEX_TB_SIZE);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(memcmp(got, new_image.data(), TS_PROG_INDEX_TB_SIZE), 0);
    checking_free(got);
    // After the rewrite, only the final name is left in the directory; no temporary file remains.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ts_prog_index_tb"});
}

TEST(MapTableFile, UnwritableDirectoryFails)
{
    uint8_t image[TS_PID_MAP_TB_SIZE] = {};
    // Writing into a directory that does not exist returns -1.
    EXPECT_EQ(write_map_table_file("/nonexistent-dir/prt0", image, sizeof image), -1);
}

} // namespace
