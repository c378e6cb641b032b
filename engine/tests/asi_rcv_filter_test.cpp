// ASI receive filters against the FPGA model's table-19 images, each
// expected image written out from the filter word format: entry words
// 0x40002000 | PID sorted by PID, zero words, the default word in slot 255.
#include "engine_fixture.h"

#include <algorithm>

namespace {

using engine_test::EngineTest;

// Byte-6 flag values of a PID map item; an item with 0 has neither pass nor drop_later.
constexpr uint8_t PASS = 0x02, DROP_LATER = 0x20;
// Same default words as ASI_RCV_FILTER_PASS_ALL and ASI_RCV_FILTER_PASS_LISTED.
constexpr uint32_t PASS_ALL = 0xC0002000, PASS_LISTED = 0xC0000000;

struct pm_item {
    int pid;
    int input;
    int ch_type;
    uint8_t flags; // byte 6
};

// A PID map as the multiplexer apply hands it over: the 255 items before the
// default item. Word 0: pid | id << 13 | ch_type << 22; byte 7: val.
std::vector<uint8_t> pid_map(const std::vector<pm_item> &items)
{
    // 2040 bytes hold 255 items of 8 bytes. For example, PID 0x101 on input 1 gives word 0x2101,
    // stored as bytes 01 21 00 00, with byte 7 set to 0x40.
    std::vector<uint8_t> img(2040, 0);
    for (size_t k = 0; k < items.size(); k++) {
        const pm_item &it = items[k];
        uint32_t w = static_cast<uint32_t>(it.pid) | it.input << 13 | it.ch_type << 22;
        for (int i = 0; i < 4; i++)
            img[8 * k + i] = static_cast<uint8_t>(w >> (8 * i));
        img[8 * k + 6] = it.flags;
        img[8 * k + 7] = 0x40;
    }
    return img;
}

struct ipo_item {
    int pid;
    int input;
    int type;
    bool to_ip;
};

// IP output PID table: 12-byte items; word 0 as above with type, byte 6 bit 1
// to_ip_valid, byte 10 bit 1 val.
std::vector<uint8_t> ip_out_table(const std::vector<ipo_item> &items)
{
    // 12288 bytes hold 1024 items of 12 bytes.
    std::vector<uint8_t> img(12288, 0);
    for (size_t k = 0; k < items.size(); k++) {
        const ipo_item &it = items[k];
        uint32_t w = static_cast<uint32_t>(it.pid) | it.input << 13 | it.type << 22;
        for (int i = 0; i < 4; i++)
            img[12 * k + i] = static_cast<uint8_t>(w >> (8 * i));
        img[12 * k + 6] = it.to_ip ? 0x02 : 0;
        img[12 * k + 10] = 0x02;
    }
    // The last item gets the val bit, plus bit 2, but no to_ip_valid, so from_ip_out skips it.
    img[12 * 1023 + 10] = 0x06;
    return img;
}

// Expected image: the PIDs sorted, at most 255 entry words, zeros, then the default word. A
// 256-PID list therefore loses its largest PID to the default, as the filter does.
std::vector<uint32_t> filter(std::vector<int> pids, uint32_t last)
{
    std::sort(pids.begin(), pids.end());
    std::vector<uint32_t> w(256, 0);
    for (size_t i = 0; i < pids.size() && i < 255; i++)
        w[i] = 0x40002000u | static_cast<uint32_t>(pids[i]);
    w[255] = last;
    return w;
}

std::vector<int> stored_prefix(const std::vector<int> &v, size_t n) { return {v.begin(), v.begin() + n}; }

int apply_port(int port, const std::vector<pm_item> &items)
{
    std::vector<uint8_t> img = pid_map(items);
    return set_asi_rcv_filter(img.data(), static_cast<int>(img.size()), ASI_RCV_FILTER_FROM_PID_MAP, port);
}

class AsiRcvFilter : public EngineTest {};

TEST_F(AsiRcvFilter, PortsSharePidsAndRemoveOnlyTheirOwn)
{
    // Only 0x100 and 0x101 on input 1 and 0x200 on input 2 should pass. The other items are
    // skipped for their flags, their ch_type or an input id beyond the count.
    ASSERT_EQ(apply_port(0, {{0x101, 1, 0, PASS},
                             {0x100, 1, 0, PASS},
                             {0x200, 2, 0, DROP_LATER}, // PCR re-inserted: still taken
                             {0x300, 1, 0, 0},          // neither pass nor drop_later
                             {0x400, 1, 3, PASS},       // SUB or IP source
                             {0x500, 5, 0, PASS}}),     // beyond the ASI inputs
              0);
    EXPECT_EQ(table_words(19, 1), filter({0x100, 0x101}, PASS_LISTED));
    EXPECT_EQ(table_words(19, 2), filter({0x200}, PASS_LISTED));
    // Inputs 0 and 3 got no PIDs and lost none, so they are never written.
    EXPECT_EQ(writes(19, 0), 0);
    EXPECT_EQ(writes(19, 3), 0);

    // Port 1 asks for 0x100, which port 0 already holds. The entry is shared, so the image is
    // unchanged but rewritten.
    ASSERT_EQ(apply_port(1, {{0x100, 1, 0, PASS}}), 0);
    EXPECT_EQ(table_words(19, 1), filter({0x100, 0x101}, PASS_LISTED));
    EXPECT_EQ(writes(19, 1), 2);
    EXPECT_EQ(writes(19, 2), 1) << "an input the port does not touch is not rewritten";

    // With port 0 emptied, input 1 keeps 0x100 through port 1 alone, and input 2 loses its only
    // entry.
    ASSERT_EQ(apply_port(0, {}), 0);
    EXPECT_EQ(table_words(19, 1), filter({0x100}, PASS_LISTED)) << "port 1 keeps its PID";
    EXPECT_EQ(table_words(19, 2), filter({}, PASS_LISTED)) << "nothing passes";
    EXPECT_EQ(asi_rcv_filter_count(1), 1);
}

TEST_F(AsiRcvFilter, WholeInputPassesEverything)
{
    // A PID 0 entry turns the default word to pass-all. Replacing it with 0x44 frees that entry
    // and brings back pass-listed.
    ASSERT_EQ(apply_port(2, {{0, 3, 0, PASS}}), 0);
    EXPECT_EQ(table_words(19, 3), filter({0}, PASS_ALL));
    ASSERT_EQ(apply_port(2, {{0x44, 3, 0, PASS}}), 0);
    EXPECT_EQ(table_words(19, 3), filter({0x44}, PASS_LISTED));
}

TEST_F(AsiRcvFilter, FullFilterPassesEverythingAndSaysSo)
{
    std::vector<pm_item> p0, p1;
    std::vector<int> stored;
    // Input 0 gets 200 PIDs from port 0 and 56 from port 1, reaching 256 entries. Port 1's last 4
    // PIDs for input 0 are refused as full.
    for (int i = 0; i < 200; i++) {
        p0.push_back({0x10 + i, 0, 0, PASS});
        stored.push_back(0x10 + i);
    }
    for (int i = 0; i < 60; i++) {
        p1.push_back({0x1000 + i, 0, 0, PASS});
        if (i < 56)
            stored.push_back(0x1000 + i);
    }
    // After input 0 is full, input 2's PIDs of the same image still get in.
    for (int pid : {0x30, 0x31, 0x32})
        p1.push_back({pid, 2, 0, PASS});
    ASSERT_EQ(apply_port(0, p0), 0);
    // At 200 entries the filter is not full, so no error message is posted.
    EXPECT_EQ(table_words(19, 0), filter(stored_prefix(stored, 200), PASS_LISTED));
    EXPECT_EQ(error_msg(), "");

    ASSERT_EQ(apply_port(1, p1), 0);
    // The filter holds 256 entries, but the image shows 255, with 0x1037, the largest PID, giving
    // way to the pass-all default.
    EXPECT_EQ(asi_rcv_filter_count(0), 256);
    EXPECT_EQ(table_words(19, 0), filter(stored, PASS_ALL)) << "the 256th entry gives way to the default word";
    EXPECT_EQ(table_words(19, 2), filter({0x30, 0x31, 0x32}, PASS_LISTED));
    EXPECT_NE(error_msg().find("full"), std::string::npos);

    ASSERT_EQ(apply_port(1, {}), 0);
    // Once port 1 is emptied, input 0 falls back to port 0's 200 PIDs and pass-listed.
    EXPECT_EQ(table_words(19, 0), filter(stored_prefix(stored, 200), PASS_LISTED));
}

TEST_F(AsiRcvFilter, IpOutputsAreOneConsumer)
{
    // Port 0 puts 0x100 on input 2 first, so the IP outputs share that entry.
    ASSERT_EQ(apply_port(0, {{0x100, 2, 0, PASS}}), 0);
    std::vector<uint8_t> t = ip_out_table({{0x100, 2, 0, true},
                                           {0x101, 2, 0, false}, // not to IP
                                           {0x102, 2, 3, true},  // from an IP input
                                           {0x103, 1, 0, true},  // another ASI input
                                           {0x104, 2, 0, true}});
    ASSERT_EQ(set_asi_rcv_filter(t.data(), 12288, ASI_RCV_FILTER_FROM_IP_OUT, 2), 0);
    // Only 0x100 and 0x104 meet every condition from_ip_out checks.
    EXPECT_EQ(table_words(19, 2), filter({0x100, 0x104}, PASS_LISTED));
    EXPECT_EQ(writes(19, 1), 0) << "kind 13 recomputes the one input given";

    std::vector<uint8_t> none = ip_out_table({});
    // An empty table removes only the IP outputs as a consumer.
    ASSERT_EQ(set_asi_rcv_filter(none.data(), 12288, ASI_RCV_FILTER_FROM_IP_OUT, 2), 0);
    EXPECT_EQ(table_words(19, 2), filter({0x100}, PASS_LISTED)) << "port 0 keeps its entry";

    int before = writes(19);
    // Input 4 equals the input count of 4 set by the fixture, so the call returns 0 and writes
    // nothing.
    EXPECT_EQ(set_asi_rcv_filter(t.data(), 12288, ASI_RCV_FILTER_FROM_IP_OUT, 4), 0) << "input beyond the count";
    EXPECT_EQ(writes(19), before);
}

TEST_F(AsiRcvFilter, BadCallsChangeNothing)
{
    ASSERT_EQ(apply_port(0, {{0x100, 1, 0, PASS}}), 0);
    std::vector<uint8_t> img = pid_map({{0x222, 1, 0, PASS}});
    struct Case {
        const char *name;
        const void *image;
        int kind, port;
    } cases[] = {
        {"unknown kind", img.data(), 11, 0},
        {"port at the port count", img.data(), ASI_RCV_FILTER_FROM_PID_MAP, 4},
        {"negative port", img.data(), ASI_RCV_FILTER_FROM_PID_MAP, -1},
        {"negative input", img.data(), ASI_RCV_FILTER_FROM_IP_OUT, -1},
        {"no image", nullptr, ASI_RCV_FILTER_FROM_PID_MAP, 0},
    };
    int before = writes(19);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_asi_rcv_filter(c.image, 2040, c.kind, c.port), -1);
    }
    // None of the rejected calls wrote a table.
    EXPECT_EQ(writes(19), before);
    // Port 1 holds nothing, so this call changes no input and writes nothing. The model's input-1
    // table still shows only port 0's 0x100, with no 0x222.
    ASSERT_EQ(apply_port(1, {}), 0);
    EXPECT_EQ(table_words(19, 1), filter({0x100}, PASS_LISTED));
}

} // namespace
