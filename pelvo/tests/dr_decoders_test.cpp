// Descriptor decoders and generators.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pelvo/dr_decoders.h"
#include "psi/psi_section.h"

namespace {

// Owns one descriptor for the length of a scope, built with descriptor_new from a tag and a body.
// The body size is narrowed to uint8_t, so bodies must stay at or below 255 bytes; the 31-entry
// subtitling body is 248.
struct owned {
    descriptor *d;
    owned(uint8_t tag, std::vector<uint8_t> body)
        : d(descriptor_new(tag, static_cast<uint8_t>(body.size()), body.data()))
    {
    }
    // Every descriptor made here is released through descriptors_delete when its scope ends. That
    // includes a test that stops early on a failed ASSERT.
    ~owned() { descriptors_delete(d); }
};

// Copies the length payload bytes that follow the tag and length, so a generated descriptor can be
// compared with an expected byte vector.
std::vector<uint8_t> body(const descriptor *d) { return {d->data, d->data + d->length}; }

// What a decode prints on standard error, and whether it gave a record.
template <class F>
std::string refusal(F decode)
{
    // Standard error is captured around the one decode call. The captured text is returned only
    // when the decoder gave null; a successful decode reads as "decoded" whatever it printed.
    testing::internal::CaptureStderr();
    bool none = decode() == nullptr;
    std::string err = testing::internal::GetCapturedStderr();
    return none ? err : "decoded";
}

}  // namespace

// Each decoder gets bodies of lengths it accepts and of lengths it refuses. A refusal must print
// exactly one error line.
TEST(DrDecoders, LengthRulesAndTags)
{
    struct {
        uint8_t tag;
        int length;
        const char *message;   // "decoded" when a record is expected
    } cases[] = {
        {0x09, 4, "decoded"},
        {0x09, 3, "psi error (dr_09 decoder): bad length (3)\n"},
        {0x0B, 2, "decoded"},
        {0x0B, 3, "psi error (dr_0b decoder): bad length (3)\n"},
        {0x0E, 2, "psi error (dr_0e decoder): bad length (2)\n"},
        {0x42, 0, "decoded"},
        {0x43, 11, "decoded"},
        {0x43, 7, "psi error (dr_43 decoder): bad length (7)\n"},
        {0x52, 0, "psi error (dr_52 decoder): bad length (0)\n"},
        {0x59, 16, "decoded"},
        {0x59, 12, "psi error (dr_59 decoder): length not multiple of 8 (12)\n"},
        {0x59, 0, "psi error (dr_59 decoder): bad length (0)\n"},
        {0x5A, 11, "decoded"},
        {0x5A, 7, "psi error (dr_5a decoder): bad length (7)\n"},
    };
    // Bodies are all 0x11, so only the length decides the outcome. For example, the subtitling
    // decoder refuses 12 as not a multiple of 8, accepts 16 as two entries, and refuses 0 with the
    // plain bad-length message.
    for (const auto &c : cases) {
        owned o(c.tag, std::vector<uint8_t>(c.length, 0x11));
        descriptor *d = o.d;
        // Each listed tag maps to its own decoder. Every other tag, which here is only 0x5A, falls
        // to the terrestrial delivery decoder.
        std::string got = refusal([&]() -> void * {
            switch (c.tag) {
            case 0x09: return ca_descriptor_decode(d);
            case 0x0B: return system_clock_descriptor_decode(d);
            case 0x0E: return max_bitrate_descriptor_decode(d);
            case 0x42: return stuffing_descriptor_decode(d);
            case 0x43: return sat_delivery_descriptor_decode(d);
            case 0x52: return stream_identifier_descriptor_decode(d);
            case 0x59: return subtitling_descriptor_decode(d);
            default: return terr_delivery_descriptor_decode(d);
            }
        });
        EXPECT_EQ(got, c.message) << std::hex << int(c.tag) << " length " << std::dec << c.length;
        // After a refusal the descriptor's decoded pointer must still be null. A successful decode
        // stores its record there, as the kept-record check below shows.
        if (std::string(c.message) != "decoded") {
            EXPECT_EQ(d->decoded, nullptr);
        }
    }
    owned lang(0x0A, {1, 2, 3, 4});
    // The CA decoder refuses tag 0x0A by its tag, although a four-byte body has a length it
    // accepts. The tag is printed in lower-case hex without padding.
    EXPECT_EQ(refusal([&] { return ca_descriptor_decode(lang.d); }), "psi error (dr_09 decoder): bad tag (0xa)\n");
}

TEST(DrDecoders, FieldsAndTheKeptRecord)
{
    // CA_system_id is the first two bytes (0x0B00). CA_PID is the low 13 bits of 0xE123, which
    // gives 0x0123 once the three reserved bits are dropped. The last two bytes are private data.
    owned ca(0x09, {0x0B, 0x00, 0xE1, 0x23, 0xAA, 0xBB});
    ca_dr *r = ca_descriptor_decode(ca.d);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->CA_system_id, 0x0B00);
    EXPECT_EQ(r->CA_PID, 0x0123);
    EXPECT_EQ(r->private_length, 2);
    EXPECT_EQ(r->private_data[1], 0xBB);
    EXPECT_EQ(ca_descriptor_decode(ca.d), r);   // the same record, no second decode

    // The seventh byte 0xA5 (1010 0101) splits into west_east 1, polarization 01, roll_off 00,
    // modulation_system 1 and modulation_type 01. The last four bytes give symbol_rate 0x0275000
    // from their top 28 bits and FEC_inner 3 from the low nibble.
    owned sat(0x43, {0x01, 0x17, 0x50, 0x00, 0x01, 0x92, 0xA5, 0x02, 0x75, 0x00, 0x03});
    sat_delivery_dr *s = sat_delivery_descriptor_decode(sat.d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frequency, 0x01175000u);
    EXPECT_EQ(s->orbital_position, 0x0192);
    EXPECT_EQ(s->west_east_flag, 1);
    EXPECT_EQ(s->polarization, 1);
    EXPECT_EQ(s->roll_off, 0);
    EXPECT_EQ(s->modulation_system, 1);
    EXPECT_EQ(s->modulation_type, 1);
    EXPECT_EQ(s->symbol_rate, 0x0275000u);
    EXPECT_EQ(s->FEC_inner, 3);

    // 0x1F puts bandwidth 000 and priority 1 in its top four bits. 0x9A gives constellation 10,
    // hierarchy 011 and HP rate 010. 0x4F gives LP rate 010, guard 01, mode 11 and other-frequency
    // 1.
    owned terr(0x5A, {0x02, 0xFA, 0xF0, 0x80, 0x1F, 0x9A, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF});
    terr_delivery_dr *t = terr_delivery_descriptor_decode(terr.d);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->centre_frequency, 0x02FAF080u);
    EXPECT_EQ(t->bandwidth, 0);
    EXPECT_EQ(t->priority, 1);
    EXPECT_EQ(t->constellation, 2);
    EXPECT_EQ(t->hierarchy_information, 3);
    EXPECT_EQ(t->code_rate_HP_stream, 2);
    EXPECT_EQ(t->code_rate_LP_stream, 2);
    EXPECT_EQ(t->guard_interval, 1);
    EXPECT_EQ(t->transmission_mode, 3);
    EXPECT_EQ(t->other_frequency_flag, 1);

    // 0xC5 holds the indicator in bit 7 and the integer 000101 = 5 in bits 5-0. 0x7F holds the
    // exponent 011 = 3 in its top three bits.
    owned clk(0x0B, {0xC5, 0x7F});
    system_clock_dr *c = system_clock_descriptor_decode(clk.d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->external_clock_reference_indicator, 1);
    EXPECT_EQ(c->clock_accuracy_integer, 5);
    EXPECT_EQ(c->clock_accuracy_exponent, 3);
}

// The longest subtitling descriptor holds 31 entries; all of them are kept.
TEST(DrDecoders, SubtitlingKeepsEveryEntry)
{
    // Thirty-one 8-byte entries make a 248-byte body; a 32nd entry would pass the 255-byte length
    // limit. Entry i carries type 0x10+i, composition page i and ancillary page 0x0102.
    std::vector<uint8_t> b;
    for (int i = 0; i < 31; ++i)
        b.insert(b.end(), {'e', 'n', 'g', static_cast<uint8_t>(0x10 + i), 0x00, static_cast<uint8_t>(i), 0x01, 0x02});
    owned o(0x59, b);
    subtitling_dr *r = subtitling_descriptor_decode(o.d);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, 31);
    EXPECT_EQ(r->entries[30].subtitling_type, 0x10 + 30);
    EXPECT_EQ(r->entries[30].composition_page_id, 30);
    EXPECT_EQ(r->entries[30].ancillary_page_id, 0x0102);
    EXPECT_EQ(memcmp(r->entries[30].ISO_639_language_code, "eng", 3), 0);
    // Generating from the decoded record must rebuild the same 248 bytes, so every entry survives
    // the round trip.
    descriptor *again = subtitling_descriptor_generate(r, 0);
    EXPECT_EQ(body(again), b);
    descriptors_delete(again);
}

// Generators write the inverse layout with reserved bits set; decoding gives the record.
TEST(DrDecoders, GeneratorsRoundTrip)
{
    // The zeroed start keeps the unused private_data bytes equal for the byte-wise memcmp below.
    ca_dr ca{};
    ca.CA_system_id = 0x0604;
    ca.CA_PID = 0x1FFE;
    ca.private_length = 2;
    ca.private_data[0] = 9;
    ca.private_data[1] = 8;
    // With a last argument of 1 the generator also attaches a decoded record equal to the input.
    // PID 0x1FFE gets the three reserved bits set, giving 0xFF 0xFE.
    descriptor *d = ca_descriptor_generate(&ca, 1);
    EXPECT_EQ(body(d), (std::vector<uint8_t>{0x06, 0x04, 0xFF, 0xFE, 9, 8}));
    ASSERT_NE(d->decoded, nullptr);
    EXPECT_EQ(memcmp(d->decoded, &ca, sizeof ca), 0);
    descriptors_delete(d);

    // 0xE1 is the indicator in bit 7, the set reserved bit 6, and the integer 0x21 in bits 5-0, so
    // only one bit of the value 7 is written. 0xBF is exponent 101 over five set reserved bits.
    // With 0, no record is attached.
    system_clock_dr clk{7, 0x21, 5};
    d = system_clock_descriptor_generate(&clk, 0);
    EXPECT_EQ(body(d), (std::vector<uint8_t>{0xE1, 0xBF}));
    EXPECT_EQ(d->decoded, nullptr);
    descriptors_delete(d);

    // The 22-bit rate sits under two set reserved bits: 0xC0 | 0x12 = 0xD2, followed by 0x34 0x56.
    max_bitrate_dr mb{0x123456};
    d = max_bitrate_descriptor_generate(&mb, 0);
    EXPECT_EQ(body(d), (std::vector<uint8_t>{0xD2, 0x34, 0x56}));
    EXPECT_EQ(max_bitrate_descriptor_decode(d)->max_bitrate, 0x123456u);
    descriptors_delete(d);

    // The fifth byte 0x2B is bandwidth 1 in bits 7-5 (0x20), the fourth value in bit 3 (0x08) and
    // two set reserved bits (0x03). 0x8B packs 2, 1, 3 as 10 001 011, and 0x92 packs 4, 2, 1, 0 as
    // 100 10 01 0.
    terr_delivery_dr terr = {0x02FAF080, 1, 0, 1, 0, 2, 1, 3, 4, 2, 1, 0};
    d = terr_delivery_descriptor_generate(&terr, 0);
    EXPECT_EQ(body(d), (std::vector<uint8_t>{0x02, 0xFA, 0xF0, 0x80, 0x2B, 0x8B, 0x92, 0xFF, 0xFF, 0xFF, 0xFF}));
    terr_delivery_dr *back = terr_delivery_descriptor_decode(d);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->bandwidth, 1);
    EXPECT_EQ(back->hierarchy_information, 1);
    EXPECT_EQ(back->code_rate_LP_stream, 4);
    EXPECT_EQ(back->transmission_mode, 1);
    descriptors_delete(d);

    // Byte 0xCE (1100 1110) packs west_east 1, polarization 10, roll_off 01, modulation_system 1
    // and modulation_type 10. FEC_inner 5 goes into the low nibble of the last byte.
    sat_delivery_dr sat = {0x01175000, 0x0192, 1, 2, 1, 1, 2, 0x0275000, 5};
    d = sat_delivery_descriptor_generate(&sat, 0);
    EXPECT_EQ(body(d), (std::vector<uint8_t>{0x01, 0x17, 0x50, 0x00, 0x01, 0x92, 0xCE, 0x02, 0x75, 0x00, 0x05}));
    sat_delivery_dr *sback = sat_delivery_descriptor_decode(d);
    ASSERT_NE(sback, nullptr);
    EXPECT_EQ(sback->polarization, 2);
    EXPECT_EQ(sback->symbol_rate, 0x0275000u);
    descriptors_delete(d);

    // Exactly stuffing_length bytes are written. The two left at zero by the initialiser come out
    // as zeros.
    stuffing_dr st{};
    st.stuffing_length = 3;
    st.stuffing_byte[2] = 0x77;
    d = stuffing_descriptor_generate(&st, 0);
    EXPECT_EQ(body(d), (std::vector<uint8_t>{0, 0, 0x77}));
    EXPECT_EQ(stuffing_descriptor_decode(d)->stuffing_byte[2], 0x77);
    descriptors_delete(d);

    // With 1 the record is attached, and decoding returns that same attached record.
    stream_identifier_dr sid{0x42};
    d = stream_identifier_descriptor_generate(&sid, 1);
    EXPECT_EQ(body(d), (std::vector<uint8_t>{0x42}));
    EXPECT_EQ(stream_identifier_descriptor_decode(d), d->decoded);
    descriptors_delete(d);
}
