// Sections, CRC_32 and packet reassembly.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/xmalloc.h"

#include "psi/psi.h"
#include "psi/tests/psi_test_support.h"

using namespace psitest;

namespace {

struct sink {
    std::vector<bytes> got;
    std::vector<psi_section> headers;
};

void sink_gather(psi_decoder *h, psi_section *s)
{
    auto *k = static_cast<sink *>(h->private_decoder);
    k->got.push_back(section_bytes(s));
    psi_section copy = *s;
    copy.next = nullptr;
    k->headers.push_back(copy);
    psi_sections_delete(s);
}

struct raw_decoder {
    sink k;
    psi_decoder *h;
    explicit raw_decoder(int max = 4096) { h = psi_decoder_new(sink_gather, &k, max, nullptr); }
    ~raw_decoder() { psi_decoder_release(h); }
    void push(const bytes &ts) { push_stream(h, ts); }
};

// A syntax section with payload bytes 0, 1, 2, ... and a correct CRC_32.
bytes make_section(uint8_t table_id, int payload, uint16_t ext = 1, uint8_t number = 0)
{
    psi_section *s = psi_section_new(payload + 12);
    s->table_id = table_id;
    s->section_syntax_indicator = 1;
    s->table_id_extension = ext;
    s->current_next_indicator = 1;
    s->section_number = number;
    s->last_section_number = number;
    s->payload_end = s->data + 8;
    for (int i = 0; i < payload; ++i)
        *s->payload_end++ = static_cast<uint8_t>(i);
    s->section_length = static_cast<uint16_t>(payload + 9);
    psi_section_build(s);
    bytes b = section_bytes(s);
    psi_sections_delete(s);
    return b;
}

}  // namespace

TEST(Crc, CheckValueAndSectionBuild)
{
    const char *text = "123456789";
    EXPECT_EQ(psi_crc32(reinterpret_cast<const uint8_t *>(text), 9), 0x0376E6E7u);
    // Byte by byte and in one run agree (the fast path covers 8-byte blocks).
    bytes b(1000);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t x : b)
        c = psi_crc32_update(c, &x, 1);
    EXPECT_EQ(c, psi_crc32(b.data(), b.size()));

    // No payload: 12 bytes, the last 4 the CRC_32 of the first 8.
    psi_section *s = psi_section_new(12);
    s->table_id = 0x02;
    s->section_syntax_indicator = 1;
    s->table_id_extension = 0x1234;
    s->version_number = 5;
    s->current_next_indicator = 1;
    s->section_length = 9;
    s->payload_end = s->data + 8;
    psi_section_build(s);
    bytes out = section_bytes(s);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 8), (bytes{0x02, 0xB0, 0x09, 0x12, 0x34, 0xCB, 0x00, 0x00}));
    uint32_t crc = psi_crc32(out.data(), 8);
    EXPECT_EQ(s->crc, crc);
    EXPECT_EQ(psi_crc32(out.data(), 12), 0u);
    EXPECT_EQ(psi_section_check_crc(s), 1);
    psi_sections_delete(s);
}

// Sections over 1 to 23 packets, alone or packed several to a packet.
TEST(Reassembly, SectionSizesAndPacking)
{
    struct row {
        std::vector<int> payloads;
        bool pack;
        int packets;
    } rows[] = {
        {{10}, false, 1},          {{171}, false, 1},      {{172}, false, 2},
        {{400}, false, 3},         {{4084}, false, 23},    {{5, 6, 7}, true, 1},
        {{100, 300, 50, 90}, true, 4}, {{170, 1}, true, 2},
    };
    for (const auto &r : rows) {
        std::vector<bytes> secs;
        for (size_t i = 0; i < r.payloads.size(); ++i)
            secs.push_back(make_section(0x50, r.payloads[i], static_cast<uint16_t>(i)));
        uint8_t cc = 3;
        bytes ts = packetize(0x12, secs, &cc, r.pack);
        EXPECT_EQ(static_cast<int>(ts.size() / 188), r.packets);
        raw_decoder d;
        d.push(ts);
        EXPECT_EQ(d.k.got, secs) << "first payload " << r.payloads[0];
    }
}

TEST(Reassembly, ContinuityAndDuplicates)
{
    bytes a = make_section(0x42, 400, 1), b = make_section(0x42, 20, 2);
    uint8_t cc = 0;
    bytes ts = packetize(0x11, {a}, &cc);   // 3 packets, cc 0..2
    bytes tb = packetize(0x11, {b}, &cc);   // cc 3

    {   // A duplicate packet is reported and ignored.
        bytes dup(ts.begin(), ts.begin() + 376);
        dup.insert(dup.end(), ts.begin() + 188, ts.end());
        raw_decoder d;
        d.push(bytes(ts.begin(), ts.begin() + 188));   // first packet after attach
        d.h->discontinuity = 0;                         // as a table decoder does
        stderr_capture err;
        d.push(bytes(dup.begin() + 188, dup.end()));
        EXPECT_NE(err.text().find("psi error (PSI decoder): TS duplicate (received 1, expected 2) for PID 17"),
                  std::string::npos);
        EXPECT_EQ(d.k.got, std::vector<bytes>{a});
    }
    {   // A gap mid-section drops it silently; the next section start is taken.
        raw_decoder d;
        d.push(bytes(ts.begin(), ts.begin() + 188));
        stderr_capture err;
        d.push(bytes(ts.begin() + 376, ts.end()));
        d.push(tb);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(d.k.got, std::vector<bytes>{b});
    }
    {   // After a gap a repeated counter is one more discontinuity, not a duplicate.
        raw_decoder d;
        d.push(bytes(ts.begin(), ts.begin() + 188));
        d.push(bytes(ts.begin() + 376, ts.end()));
        stderr_capture err;
        d.push(bytes(ts.begin() + 376, ts.end()));
        EXPECT_EQ(err.text(), "");
    }
}

// Packets without payload (a PCR on a PMT PID) take no part in continuity: whatever
// counter they carry, the section around them arrives and nothing is reported.
TEST(Reassembly, AdaptationOnlyPacketsLeaveContinuityAlone)
{
    bytes a = make_section(0x02, 400, 1);
    uint8_t cc = 5;
    bytes ts = packetize(0x100, {a}, &cc);   // 3 packets, cc 5..7
    auto pcr_packet = [](uint8_t counter) {
        bytes p(188, 0xFF);
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = static_cast<uint8_t>(0x20 | counter);   // adaptation field only
        p[4] = 183;
        p[5] = 0x10;                                   // PCR_flag
        memset(p.data() + 6, 0, 6);
        return p;
    };
    struct row {
        const char *what;
        uint8_t counter;
    } rows[] = {{"counter of the packet before", 5}, {"next counter", 6}, {"any other counter", 12}};
    for (const auto &r : rows) {
        raw_decoder d;
        d.push(bytes(ts.begin(), ts.begin() + 188));
        d.h->discontinuity = 0;   // as a table decoder does
        stderr_capture err;
        d.push(pcr_packet(r.counter));
        d.push(bytes(ts.begin() + 188, ts.begin() + 376));
        d.push(pcr_packet(r.counter));
        d.push(bytes(ts.begin() + 376, ts.end()));
        EXPECT_EQ(err.text(), "") << r.what;
        EXPECT_EQ(d.k.got, std::vector<bytes>{a}) << r.what;
        EXPECT_EQ(d.h->discontinuity, 0) << r.what;
    }
}

// A packet that starts a section ends the one in reassembly: the bytes before the
// pointer complete it, or it is dropped.
TEST(Reassembly, NextSectionStartBoundsTheCurrentOne)
{
    bytes a = make_section(0x42, 300, 1), b = make_section(0x42, 30, 2);
    uint8_t cc = 0;
    bytes ts = packetize(0x11, {a}, &cc);
    ASSERT_EQ(ts.size(), 2 * 188u);
    // Second packet rewritten: section start with a pointer shorter than a's rest.
    bytes p2(ts.begin() + 188, ts.end());
    p2[1] |= 0x40;
    memmove(p2.data() + 5, p2.data() + 4, 183);
    p2[4] = 10;
    memcpy(p2.data() + 15, b.data(), b.size());
    memset(p2.data() + 15 + b.size(), 0xFF, 188 - 15 - b.size());
    raw_decoder d;
    d.push(bytes(ts.begin(), ts.begin() + 188));
    stderr_capture err;
    d.push(p2);
    EXPECT_NE(err.text().find("cut short"), std::string::npos);
    EXPECT_EQ(d.k.got, std::vector<bytes>{b});
}

TEST(Reassembly, TableIdFilterSkipsExactlyTheFilteredSection)
{
    bytes bat = make_section(0x4A, 250, 7), sdt = make_section(0x42, 40, 1), other = make_section(0x46, 20, 2);
    uint8_t cc = 0;
    bytes ts = packetize(0x11, {other, sdt, bat, sdt}, &cc, true);
    raw_decoder d;
    d.h->table_id_filter = 0x42;
    d.push(ts);
    EXPECT_EQ(d.k.got, (std::vector<bytes>{sdt, sdt}));
}

TEST(Reassembly, LengthLimitsCrcAndUnusualSections)
{
    {   // section_length 1022 on a 1024-byte handle is too long, 1021 fits.
        raw_decoder d(1024);
        bytes too_long = make_section(0x02, 1022 - 9), fits = make_section(0x02, 1021 - 9);
        uint8_t cc = 0;
        stderr_capture err;
        d.push(packetize(0x100, {too_long, fits}, &cc));
        EXPECT_NE(err.text().find("psi error (PSI decoder): PSI section too long"), std::string::npos);
        EXPECT_EQ(d.k.got, std::vector<bytes>{fits});
    }
    {   // On a 4096-byte (demultiplexer) handle: NIT, SDT and BAT stop at 1021, EIT at 4093.
        struct {
            uint8_t table_id;
            int section_length;
            bool kept;
        } cases[] = {
            {0x42, 1021, true}, {0x42, 1022, false}, {0x42, 1152, false}, {0x42, 4093, false},
            {0x46, 1022, false}, {0x4A, 1022, false}, {0x40, 1022, false}, {0x41, 1022, false},
            {0x4E, 1152, true}, {0x50, 4093, true},
        };
        for (const auto &c : cases) {
            raw_decoder d(4096);
            bytes s = make_section(c.table_id, c.section_length - 9), after = make_section(c.table_id, 20, 2);
            uint8_t cc = 0;
            stderr_capture err;
            d.push(packetize(0x11, {s, after}, &cc));
            std::string text = err.text();
            EXPECT_EQ(text.find("psi error (PSI decoder): PSI section too long") != std::string::npos, !c.kept)
                << int(c.table_id) << " " << c.section_length;
            EXPECT_EQ(d.k.got, (c.kept ? std::vector<bytes>{s, after} : std::vector<bytes>{after}))
                << int(c.table_id) << " " << c.section_length;
        }
    }
    bytes bad = make_section(0x42, 20);
    bad.back() ^= 1;
    bytes stuffing = bad;
    stuffing[0] = 0x72;
    {
        raw_decoder d;
        uint8_t cc = 0;
        stderr_capture err;
        d.push(packetize(0x11, {bad, stuffing}, &cc));
        EXPECT_EQ(err.text(), "psi error (misc PSI): table_id:0x42(66) bad CRC_32 (0x" +
                                  [&] {
                                      char buf[16];
                                      snprintf(buf, sizeof buf, "%08x", psi_crc32(bad.data(), bad.size()));
                                      return std::string(buf);
                                  }() +
                                  ") !!!\n");
        EXPECT_TRUE(d.k.got.empty());
    }
    {
        static int calls;
        psi_set_crc_error_hook([](psi_section *) { return ++calls, 1; });
        psi_set_crc_error_hook(nullptr);   // keeps the installed hook
        raw_decoder d;
        uint8_t cc = 0;
        stderr_capture err;
        d.push(packetize(0x11, {bad}, &cc));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(d.k.got, std::vector<bytes>{bad});
        psi_set_crc_error_hook([](psi_section *) { return 0; });
    }
    {   // Without the syntax indicator: no CRC, section numbers 0, current_next 1.
        bytes plain = {0x70, 0x70, 0x05, 0xE4, 0xF3, 0x12, 0x30, 0x00};
        raw_decoder d;
        uint8_t cc = 0;
        d.push(packetize(0x14, {plain}, &cc));
        ASSERT_EQ(d.k.got, std::vector<bytes>{plain});
        EXPECT_EQ(d.k.headers[0].section_number, 0);
        EXPECT_EQ(d.k.headers[0].last_section_number, 0);
        EXPECT_EQ(d.k.headers[0].current_next_indicator, 1);
        EXPECT_EQ(d.k.headers[0].payload_end - d.k.headers[0].payload_start, 5);
    }
}

// Packets and sections whose fields point outside the packet or the section.
TEST(Reassembly, MalformedPacketsAreRejected)
{
    bytes good = make_section(0x42, 30);
    uint8_t cc = 0;
    bytes base = packetize(0x11, {good}, &cc);
    struct row {
        const char *what;
        std::function<void(bytes &)> spoil;
        const char *message;
    } rows[] = {
        {"sync byte", [](bytes &p) { p[0] = 0x46; }, "not a TS packet"},
        {"adaptation field past the packet",
         [](bytes &p) {
             p[3] |= 0x20;
             p[4] = 200;
         },
         "adaptation field beyond the packet"},
        {"pointer past the packet", [](bytes &p) { p[4] = 183; }, "pointer_field beyond the packet"},
        {"syntax section shorter than its header",
         [](bytes &p) {
             p[6] = 0xB0;
             p[7] = 0x05;
         },
         "PSI section too short"},
    };
    for (const auto &r : rows) {
        bytes p = base;
        r.spoil(p);
        raw_decoder d;
        stderr_capture err;
        d.push(p);
        d.push(packetize(0x11, {good}, &cc));   // the next good section still arrives
        EXPECT_NE(err.text().find(r.message), std::string::npos) << r.what;
        EXPECT_EQ(d.k.got, std::vector<bytes>{good}) << r.what;
    }
    {   // An adaptation field that fills the packet leaves no payload.
        bytes p = base;
        p[3] |= 0x20;
        p[4] = 183;
        raw_decoder d;
        stderr_capture err;
        d.push(p);
        EXPECT_EQ(err.text(), "");
        EXPECT_TRUE(d.k.got.empty());
    }
}

TEST(Descriptor, NewCopiesOrZeroFills)
{
    const uint8_t body[] = {1, 2, 3};
    descriptor *a = descriptor_new(0x48, 3, body);
    descriptor *b = descriptor_new(0x40, 4, nullptr);
    a->next = b;
    b->decoded = checking_malloc(16);
    EXPECT_EQ(bytes(a->data, a->data + 3), (bytes{1, 2, 3}));
    EXPECT_EQ(bytes(b->data, b->data + 4), (bytes{0, 0, 0, 0}));
    EXPECT_EQ(a->section_index, 0u);
    descriptors_delete(a);   // frees the decoded form too (leak check)
}
