// The BER codec: what it refuses, the exact bytes it writes, object
// identifiers, the node pool and parse/encode round trips.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "snmp/BER_tree.h"
#include "snmp_msg.h"

namespace {

using snmp_test::bytes;
using snmp_test::hex;

// Both failure results, 0 and -1, come back as an empty vector, so tests that must tell them apart
// call build_BER_tree directly; the default capacity matches the 1600-byte work buffer.
bytes encode(BER_tree_head *t, int capacity = 1600)
{
    bytes out(static_cast<size_t>(capacity));
    int n = build_BER_tree(t, out.data(), capacity);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// A one-element tree.
bytes encode_one(uint8_t identifier, int value, const void *data, int length)
{
    BER_tree_head *t = new_BER_tree();
    BER_node *n = new_BER_node(t);
    // The identifier octet is split into class (top two bits), constructed flag (bit 5) and tag
    // number (low five bits); for example 0x43 gives class 1, primitive, tag 3.
    set_BER_node(n, identifier >> 6, (identifier >> 5) & 1, identifier & 0x1f, value, data, length);
    list_add_tail(&n->sibling, &t->children);
    bytes out = encode(t);
    free_BER_tree(t);
    return out;
}

// `depth` levels of elements: SEQUENCEs around an empty one.
bytes nested_sequences(int depth)
{
    bytes inner = hex("30 00");
    // Each pass wraps the bytes so far in a SEQUENCE with a one-byte length, which works only
    // while they stay under 128 bytes: depth 2 gives 30 02 30 00, and depth 33 gives 66 bytes.
    for (int i = 1; i < depth; i++) {
        bytes outer = {0x30, static_cast<uint8_t>(inner.size())};
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = outer;
    }
    return inner;
}

TEST(BerParse, RefusesMalformedInput)
{
    struct {
        const char *name;
        bytes msg;
    } cases[] = {
        {"indefinite length 0x80", hex("04 80 41 00 00")},
        {"five length bytes 0x85", hex("04 85 00 00 00 00 01 41")},
        {"long-form length ends the message", hex("30 05 02 01 00 04 81")},
        {"last length byte at the very end", hex("04 81")},
        {"length beyond the bytes received", hex("04 05 41 42 43")},
        {"4-byte length that would turn negative", hex("04 84 ff ff ff f0 41")},
        {"child longer than its parent", hex("30 03 04 05 41 42 43 44 45")},
        {"high tag number form", hex("1f 01 00")},
        {"INTEGER of five bytes", hex("02 05 00 ff ff ff ff")},
        {"nesting of 33 levels", nested_sequences(33)},
        {"identifier without length", hex("30 00 02")},
    };
    for (const auto &c : cases) {
        // Every case must come back null, whether the fault is in a length field, a tag, an
        // INTEGER width or the nesting depth.
        BER_tree_head *t = analyze_BER_tree(c.msg.data(), static_cast<int>(c.msg.size()));
        EXPECT_EQ(t, nullptr) << c.name;
        free_BER_tree(t);
    }
    // A null buffer is refused, and so is a zero length even when the pointer names a readable
    // byte.
    EXPECT_EQ(analyze_BER_tree(nullptr, 0), nullptr);
    uint8_t one = 0x05;
    EXPECT_EQ(analyze_BER_tree(&one, 0), nullptr);
}

TEST(BerParse, AcceptsWhatSnmpMessagesCarry)
{
    // Re-encoding gives the canonical form: shortest lengths, negative
    // INTEGERs in four bytes.
    struct {
        const char *name;
        bytes msg;
        int value; // of the first element, when INTEGER
        // The bytes expected from re-encoding the parsed tree.
        bytes again;
    } cases[] = {
        {"NULL at the very end", hex("30 02 05 00"), 0, hex("30 02 05 00")},
        {"four length bytes", hex("04 84 00 00 00 01 41"), 0, hex("04 01 41")},
        {"negative INTEGER", hex("02 01 ff"), -1, hex("02 04 ff ff ff ff")},
        {"INTEGER -128 in one byte", hex("02 01 80"), -128, hex("02 04 ff ff ff 80")},
        {"INTEGER 128 with a leading zero", hex("02 02 00 80"), 128, hex("02 02 00 80")},
        {"INTEGER of four bytes", hex("02 04 7f ff ff ff"), 0x7fffffff, hex("02 04 7f ff ff ff")},
        {"nesting of 32 levels", nested_sequences(32), 0, nested_sequences(32)},
        {"received TimeTicks and IpAddress kept", hex("30 0d 43 05 00 80 00 00 00 40 04 0a 00 00 01"), 0,
         hex("30 0d 43 05 00 80 00 00 00 40 04 0a 00 00 01")},
    };
    for (const auto &c : cases) {
        BER_tree_head *t = analyze_BER_tree(c.msg.data(), static_cast<int>(c.msg.size()));
        ASSERT_NE(t, nullptr) << c.name;
        // Only INTEGER elements have their value checked; the other cases leave value at 0 unused.
        BER_node *first = BER_child(&t->children, 0);
        if (first->identifier == BER_INTEGER) {
            EXPECT_EQ(first->value, c.value) << c.name;
        }
        // The four length bytes 84 00 00 00 01 shrink to 01, and one-byte negatives widen to four
        // bytes, while TimeTicks and IpAddress come back exactly as received.
        EXPECT_EQ(encode(t), c.again) << c.name;
        free_BER_tree(t);
    }
}

TEST(BerEncode, IntegerValueBytes)
{
    // INTEGER takes the fewest bytes that keep the sign, so 128 and 8388608 need a leading 00, and
    // -1 takes four; TimeTicks and IpAddress always take four here, so TimeTicks 6000 (0x1770) is
    // 00 00 17 70.
    struct {
        uint8_t identifier;
        int value;
        const char *expected;
    } cases[] = {
        {BER_INTEGER, 0, "02 01 00"},
        {BER_INTEGER, 127, "02 01 7f"},
        {BER_INTEGER, 128, "02 02 00 80"},
        {BER_INTEGER, 256, "02 03 00 01 00"},
        {BER_INTEGER, 16777216, "02 04 01 00 00 00"},
        {BER_INTEGER, 8388608, "02 04 00 80 00 00"},
        {BER_INTEGER, -1, "02 04 ff ff ff ff"},
        {BER_TIMETICKS, 6000, "43 04 00 00 17 70"},
        {BER_TIMETICKS, 0, "43 04 00 00 00 00"},
        // Unsigned past 2^31 hundredths (248 days): a leading zero keeps it positive.
        {BER_TIMETICKS, static_cast<int>(0x80000000u), "43 05 00 80 00 00 00"},
        {BER_IPADDRESS, static_cast<int>(0xc0a801c8u), "40 04 c0 a8 01 c8"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encode_one(c.identifier, c.value, nullptr, 0), hex(c.expected)) << c.expected;
}

TEST(BerEncode, LengthFieldForms)
{
    struct {
        int content;
        const char *head;
    } cases[] = {{0, "04 00"}, {126, "04 7e"}, {127, "04 81 7f"}, {255, "04 81 ff"}, {256, "04 82 01 00"},
                 {1500, "04 82 05 dc"}};
    // The short form is used only up to 126; 127 already takes 81 7f, and 256 needs two length
    // bytes.
    for (const auto &c : cases) {
        bytes content(static_cast<size_t>(c.content), 'a');
        bytes out = encode_one(BER_OCTET_STRING, 0, content.data(), c.content);
        bytes head = hex(c.head);
        ASSERT_EQ(out.size(), head.size() + content.size()) << c.head;
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(head.size())), head);
        // get_BER_length_len counts only the length field, so 1500 with head 04 82 05 dc gives 3.
        EXPECT_EQ(get_BER_length_len(c.content), static_cast<int>(head.size()) - 1);
    }
}

TEST(BerEncode, FailuresStayInsideTheBuffers)
{
    // A primitive that has content but no data fails; an empty one encodes.
    EXPECT_TRUE(encode_one(BER_OCTET_STRING, 0, nullptr, 3).empty());
    EXPECT_EQ(encode_one(BER_NULL, 0, nullptr, 0), hex("05 00"));

    BER_tree_head *empty = new_BER_tree();
    uint8_t out[8];
    // A tree with no elements is refused with -1.
    EXPECT_EQ(build_BER_tree(empty, out, sizeof out), -1);
    free_BER_tree(empty);

    // Larger than the 1600-byte work buffer: 0; larger than the output: -1.
    bytes big(1700, 'x');
    BER_tree_head *t = new_BER_tree();
    BER_node *n = new_BER_node(t);
    set_BER_node(n, 0, 0, 4, 0, big.data(), 1700);
    list_add_tail(&n->sibling, &t->children);
    // 1700 content bytes overflow the work buffer, giving 0.
    EXPECT_EQ(build_BER_tree(t, out, sizeof out), 0);
    // Ten bytes fit the work buffer, but 12 encoded bytes do not fit the 8-byte output, giving -1.
    n->length = 10;
    EXPECT_EQ(build_BER_tree(t, out, sizeof out), -1);
    EXPECT_EQ(build_BER_tree(t, out, 0), -1);
    free_BER_tree(t);

    // A node is written whole or not at all (300 takes 02 03 00 01 2c).
    BER_node probe{};
    set_BER_node(&probe, 0, 0, 2, 300, nullptr, 0);
    uint8_t buf[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    // Capacity 4 is one short of the 5 bytes needed, and none of the 0xee fill may change, not
    // even the bytes after buf + 3.
    EXPECT_EQ(build_BER_node(0, &probe, buf + 3, 4), -1);
    for (uint8_t b : buf)
        EXPECT_EQ(b, 0xee);
    EXPECT_EQ(build_BER_node(0, &probe, buf + 3, 5), 5);
    EXPECT_EQ(bytes(buf + 3, buf + 8), hex("02 03 00 01 2c"));
}

TEST(BerOid, TextsArcsAndContent)
{
    struct {
        const char *text;
        int arcs;
        const char *content; // null: build_BER_oid refuses
    } cases[] = {
        {"1.3.6.1.2.1.1.3.0", 9, "2b 06 01 02 01 01 03 00"},
        {".1.3.6", 3, "2b 06"},
        {" \t1.3.6.1\n", 4, "2b 06 01"},
        {"1.3.6.1000", 4, "2b 06 87 68"},
        {"1.3.6.1.4.1.51604.2.2.1.15.1", 12, "2b 06 01 04 01 83 93 14 02 02 01 0f 01"},
        {"1.3.6.0x10.010", 5, "2b 06 10 08"},
        {"1.3.6.2147483647", 4, "2b 06 87 ff ff ff 7f"},
        {"2.175.1", 3, "ff 01"},
        {"1.3", 2, nullptr},
        {"", 0, nullptr},
        {"1..3.6", 0, nullptr},
        {"1.3.6.", 0, nullptr},
        {"1.3.-6.1", 0, nullptr},
        {"1.3.+6.1", 0, nullptr},
        {"1.3.6x.1", 0, nullptr},
        {"1.3.6.2147483648", 0, nullptr},
        {"1.3.6.99999999999999999999", 0, nullptr},
        {"3.1.1", 3, nullptr},
        {"1.40.1", 3, nullptr},
        {"2.176.1", 3, nullptr},
        // 40 * arc0 + arc1 would overflow an int.
        {"2.2147483647.1", 3, nullptr},
    };
    for (const auto &c : cases) {
        int arcs[30];
        // Arcs are read with decimal, 0x hexadecimal and leading-zero octal forms, so 0x10.010
        // gives 16 and 8; a bad text returns 0 arcs.
        int n = analyze_oid_str(c.text, arcs, 30);
        EXPECT_EQ(n, c.arcs) << c.text;
        uint8_t out[100];
        // The first two arcs become one byte 40 * arc0 + arc1, refused above 255 (2.175 gives ff,
        // 2.176 fails), and fewer than three arcs are refused; later arcs use base-128 groups, so
        // 1000 = 7 * 128 + 104 gives 87 68.
        int len = build_BER_oid(arcs, n, out, sizeof out);
        if (!c.content) {
            EXPECT_EQ(len, 0) << c.text;
            continue;
        }
        EXPECT_EQ(bytes(out, out + len), hex(c.content)) << c.text;
        // The length helper must agree with the bytes actually written.
        EXPECT_EQ(get_BER_oid_len(arcs, n), len) << c.text;
    }
    EXPECT_EQ(analyze_oid_str(nullptr, nullptr, 30), 0);
}

TEST(BerOid, CapacityLimitsArcsAndBuffer)
{
    int arcs[4];
    EXPECT_EQ(analyze_oid_str("1.3.6.1.2.1", arcs, 4), 4);
    EXPECT_EQ(arcs[3], 1);
    uint8_t out[3];
    // Four arcs need three bytes, 2b 06 01, so a 2-byte buffer fails with 0 and a 3-byte one fits
    // exactly.
    EXPECT_EQ(build_BER_oid(arcs, 4, out, 2), 0);
    EXPECT_EQ(build_BER_oid(arcs, 4, out, 3), 3);
    const int negative[] = {1, 3, -6};
    // A negative arc is refused.
    EXPECT_EQ(build_BER_oid(negative, 3, out, 3), 0);
}

// 201 elements: a second pool block, freed with the tree (the leak checker
// sees a block that stays behind).
TEST(BerPool, SecondBlockAndRoundTrip)
{
    BER_tree_head *t = new_BER_tree();
    BER_node *seq = new_BER_node(t);
    set_BER_node(seq, 0, 1, 0x10, 0, nullptr, 0);
    list_add_tail(&seq->sibling, &t->children);
    // With the SEQUENCE this makes 201 nodes, enough to need a second pool block.
    for (int i = 0; i < 200; i++) {
        BER_node *n = new_BER_node(t);
        set_BER_node(n, 0, 0, 2, i * 3, nullptr, 0);
        list_add_tail(&n->sibling, &seq->children);
    }
    ASSERT_NE(t->pool->next, nullptr);
    EXPECT_EQ(t->pool->next->next, nullptr);
    // The allocator has moved to the new block and taken exactly one node from it.
    EXPECT_EQ(t->pool->current, t->pool->next);
    EXPECT_EQ(t->pool->current->free_count, BER_POOL_SIZE - 1);
    bytes msg = encode(t);
    free_BER_tree(t);

    BER_tree_head *back = analyze_BER_tree(msg.data(), static_cast<int>(msg.size()));
    ASSERT_NE(back, nullptr);
    BER_node *s = BER_child(&back->children, 0);
    ASSERT_EQ(BER_child_count(&s->children), 200);
    // The last INTEGER was set to 199 * 3 = 597.
    EXPECT_EQ(BER_child(&s->children, 199)->value, 597);
    // Parsing the same 201 elements also allocates a second block.
    EXPECT_NE(back->pool->next, nullptr);
    EXPECT_EQ(encode(back), msg);
    free_BER_tree(back);
}

// A GetRequest as a standard manager sends it: parsed and re-encoded unchanged.
TEST(BerParse, GetRequestRoundTrip)
{
    // The top SEQUENCE holds version, community and the PDU, whose request ID is 0x12345678 and
    // whose single binding names 1.3.6.1.2.1.1.3.0 with a NULL value.
    bytes msg = hex("30 29 02 01 00 04 06 67 61 6e 74 72 79 a0 1c 02 04 12 34 56 78 02 01 00 02 01 00 30 0e 30 0c"
                    " 06 08 2b 06 01 02 01 01 03 00 05 00");
    BER_tree_head *t = analyze_BER_tree(msg.data(), static_cast<int>(msg.size()));
    ASSERT_NE(t, nullptr);
    BER_node *top = BER_child(&t->children, 0);
    EXPECT_EQ(top->identifier, BER_SEQUENCE);
    // The PDU comes after version and community, so it is the last child.
    BER_node *pdu = BER_last_child(&top->children);
    EXPECT_EQ(pdu->identifier, BER_GET_REQUEST);
    // The PDU's first child is the request ID.
    EXPECT_EQ(BER_child(&pdu->children, 0)->value, 0x12345678);
    EXPECT_EQ(encode(t), msg);
    free_BER_tree(t);
}

} // namespace
