// Byte vectors of the section packer and the counters of the two writers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "psi/psi_section.h"
#include "psigen/section_packer.h"

namespace {

// i*7+1 makes neighbouring bytes differ, so a shifted, repeated or dropped byte shows in the
// comparisons.
std::vector<uint8_t> section_bytes(int len)
{
    std::vector<uint8_t> s(len);
    for (int i = 0; i < len; ++i)
        s[i] = static_cast<uint8_t>(i * 7 + 1);
    return s;
}

// The continuity counter is the low nibble of header byte 3.
int cc_of(const uint8_t *p) { return p[3] & 0x0F; }

// A section of len bytes (section_length len - 3) in a codec record.
psi_section *codec_section(int len)
{
    // The record is at least 1024 bytes. The section's own bytes fill its start, and
    // section_length is len - 3, so the writers pack exactly len bytes.
    psi_section *s = psi_section_new(len < 1024 ? 1024 : len);
    std::vector<uint8_t> b = section_bytes(len);
    memcpy(s->data, b.data(), len);
    s->section_length = static_cast<uint16_t>(len - 3);
    return s;
}

std::vector<uint8_t> packets_of(FILE *f)
{
    // Flushing and rewinding first makes the writer's buffered bytes visible and reads them from
    // offset 0.
    fflush(f);
    rewind(f);
    std::vector<uint8_t> out;
    int c;
    while ((c = fgetc(f)) != EOF)
        out.push_back(static_cast<uint8_t>(c));
    return out;
}

}  // namespace

TEST(SectionPacker, PatVectorForCounter12)
{
    const uint8_t pat[16] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                             0x00, 0x01, 0xE1, 0x00, 0x12, 0x34, 0x56, 0x78};
    uint8_t buf[TS_PACK_BUF_SIZE];
    // 16 bytes plus the pointer_field fit one packet, so the result is 188. Counter 12 makes byte
    // 3 0x10|0x0C = 0x1C.
    ASSERT_EQ(pack_section_to_ts(pat, buf, 16, sizeof buf, 188, 0x0000, 12, 0), 188);
    const uint8_t head[5] = {0x47, 0x40, 0x00, 0x1C, 0x00};
    EXPECT_EQ(memcmp(buf, head, 5), 0);
    EXPECT_EQ(memcmp(buf + 5, pat, 16), 0);
    for (int i = 21; i < 188; ++i)
        ASSERT_EQ(buf[i], 0xFF) << i;
}

TEST(SectionPacker, PacketCountsAndFill)
{
    struct {
        int len;
        int packets;
    } cases[] = {{1, 1}, {183, 1}, {184, 2}, {367, 2}, {368, 3}, {4096, 23}, {4231, 23}};
    static uint8_t buf[TS_PACK_BUF_SIZE];
    for (auto c : cases) {
        std::vector<uint8_t> s = section_bytes(c.len);
        // PID 0x1FFF sets every PID bit, so byte 1 must be 0x1F with the PUSI bit only in packet
        // 0, and byte 2 is 0xFF.
        ASSERT_EQ(pack_section_to_ts(s.data(), buf, c.len, sizeof buf, 188, 0x1FFF, 5, 0), c.packets * 188)
            << c.len;
        // Reassembling the payloads gives the section and then only stuffing.
        std::vector<uint8_t> payload;
        for (int k = 0; k < c.packets; ++k) {
            const uint8_t *p = buf + k * 188;
            ASSERT_EQ(p[0], 0x47);
            EXPECT_EQ(p[1], (k == 0 ? 0x40 : 0x00) | 0x1F) << "PUSI and PID high bits, packet " << k;
            EXPECT_EQ(p[2], 0xFF);
            EXPECT_EQ(p[3] & 0xF0, 0x10) << "payload only";
            EXPECT_EQ(cc_of(p), (5 + k) & 0x0F);
            // The payload starts after the pointer_field in the first packet and right after the
            // 4-byte header in the rest.
            payload.insert(payload.end(), p + (k == 0 ? 5 : 4), p + 188);
        }
        EXPECT_EQ(buf[4], 0x00) << "pointer_field";
        EXPECT_TRUE(std::equal(s.begin(), s.end(), payload.begin())) << c.len;
        for (size_t i = c.len; i < payload.size(); ++i)
            ASSERT_EQ(payload[i], 0xFF) << c.len;
    }
    // The 184-byte section: the second packet holds one section byte and 183 bytes of 0xFF.
    std::vector<uint8_t> s = section_bytes(184);
    pack_section_to_ts(s.data(), buf, 184, sizeof buf, 188, 0x20, 0, 0);
    EXPECT_EQ(buf[188 + 4], s[183]);
    EXPECT_EQ(buf[188 + 5], 0xFF);
}

TEST(SectionPacker, RefusesSmallBuffersAndLongSections)
{
    static uint8_t buf[TS_PACK_BUF_SIZE + 188];
    std::vector<uint8_t> s = section_bytes(4232);   // 24 packets
    // 4232 bytes need 24 packets, 4512 bytes, which is more than TS_PACK_BUF_SIZE.
    EXPECT_EQ(pack_section_to_ts(s.data(), buf, 4232, TS_PACK_BUF_SIZE, 188, 0x12, 0, 0), -1);
    // 184 bytes need 2 packets, 376 bytes. A buffer one byte short is refused; exactly 376 is
    // accepted.
    EXPECT_EQ(pack_section_to_ts(s.data(), buf, 184, 375, 188, 0x12, 0, 0), -1);
    EXPECT_EQ(pack_section_to_ts(s.data(), buf, 184, 376, 188, 0x12, 0, 0), 376);
}

TEST(SectionPacker, TrailerByteOfLongerPackets)
{
    uint8_t buf[2 * 204];
    std::vector<uint8_t> s = section_bytes(200);
    // 200 bytes need 2 packets of 204 bytes. The trailer sits at offset 188 of each packet and the
    // second sync byte at 204.
    ASSERT_EQ(pack_section_to_ts(s.data(), buf, 200, sizeof buf, 204, 0x11, 0, 0x5A), 408);
    EXPECT_EQ(buf[188], 0x5A);
    EXPECT_EQ(buf[204 + 188], 0x5A);
    EXPECT_EQ(buf[204], 0x47);
}

TEST(SectionWriters, SharedCounterAdvancesPerPacketAcrossSections)
{
    // Starting the shared counter at 15 shows the wrap to 0 inside the first section.
    section_packer_set_counters(15, 0);
    psi_section *a = codec_section(400);   // 3 packets
    a->next = codec_section(20);
    FILE *f = tmpfile();
    ASSERT_EQ(write_sections_ts(0x0011, a, f), 0);
    std::vector<uint8_t> out = packets_of(f);
    // 400 bytes take 3 packets and 20 bytes take 1. The counters run 15, 0, 1, then 2 for the
    // second section's single packet.
    ASSERT_EQ(out.size(), 4u * 188);
    EXPECT_EQ(cc_of(&out[0]), 15);
    EXPECT_EQ(cc_of(&out[188]), 0);
    EXPECT_EQ(cc_of(&out[376]), 1);
    EXPECT_EQ(cc_of(&out[564]), 2);
    EXPECT_EQ(out[564 + 1] & 0x40, 0x40) << "the second section starts a packet";
    fclose(f);
    psi_sections_delete(a);
}

TEST(SectionWriters, NitCounterAdvancesPerPacket)
{
    // Both 300-byte sections take two packets each. Counters 0 to 3 in order show there is no
    // restart at the section boundary.
    section_packer_set_counters(0, 0);
    psi_section *a = codec_section(300);   // 2 packets each
    a->next = codec_section(300);
    FILE *f = tmpfile();
    ASSERT_EQ(write_nit_sections_ts(0x0010, a, f), 0);
    std::vector<uint8_t> out = packets_of(f);
    ASSERT_EQ(out.size(), 4u * 188);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(cc_of(&out[k * 188]), k) << "no repeated counter, packet " << k;
    fclose(f);
    psi_sections_delete(a);
}

TEST(SectionWriters, SkipsOversizedSectionAndReportsWriteErrors)
{
    section_packer_set_counters(0, 0);
    // 5000 bytes need 28 packets, so the packer returns -1. Nothing is written and the counter
    // stays, so the 20-byte section gets counter 0.
    psi_section *a = codec_section(5000);   // more than 23 packets: skipped
    a->next = codec_section(20);
    FILE *f = tmpfile();
    ASSERT_EQ(write_sections_ts(0x0012, a, f), 0);
    std::vector<uint8_t> out = packets_of(f);
    ASSERT_EQ(out.size(), 188u);
    EXPECT_EQ(cc_of(&out[0]), 0);
    fclose(f);

    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // /dev/full takes no data. With buffering off, fwrite itself returns a short count and the
    // writer reports -1.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(write_sections_ts(0x0012, a, full), -1);
    fclose(full);
    psi_sections_delete(a);
}
