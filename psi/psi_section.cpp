// Sections, descriptors, the CRC_32 and packet reassembly.
#include "psi/psi_section.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/xmalloc.h"

namespace {

using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

// Builds tables for the MSB-first CRC with polynomial 0x04C11DB7, unreflected. t[0][i] is the CRC
// step for byte i, and t[s][i] is byte i followed by s zero bytes, so eight bytes can be folded at
// once.
constexpr crc_tables make_crc_tables()
{
    crc_tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][i] = c;
    }
    for (int s = 1; s < 8; ++s)
        for (int i = 0; i < 256; ++i)
            t[s][i] = (t[s - 1][i] << 8) ^ t[0][t[s - 1][i] >> 24];
    return t;
}

constexpr crc_tables crc_table = make_crc_tables();
// Byte 1 starts as 0x01000000, reaches 0x80000000 after seven shifts, and the eighth shift leaves
// exactly the polynomial.
static_assert(crc_table[0][1] == 0x04C11DB7u);

psi_crc_error_hook g_crc_hook;

inline uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// Each 8-byte step XORs the running CRC into the first four bytes and then looks up each byte in
// the table for its distance from the step's end: the first byte uses t[7] and the last t[0].
// Leftover bytes go one at a time. No final inversion is applied.
uint32_t psi_crc32_update(uint32_t crc, const uint8_t *p, size_t n)
{
    const auto &t = crc_table;
    while (n >= 8) {
        uint32_t a = crc ^ be32(p);
        uint32_t b = be32(p + 4);
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
              t[3][b >> 24] ^ t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
    return crc;
}

// The start value is all ones with no final XOR, so running this over an intact section that
// includes its CRC_32 gives 0, which psi_section_check_crc tests.
uint32_t psi_crc32(const uint8_t *data, size_t length)
{
    return psi_crc32_update(0xFFFFFFFFu, data, length);
}

// ---- Sections and descriptors ------------------------------------------------------

// Sections up to the largest PSI/SI section come from one size class, and freed ones
// are kept for reuse (per thread, a few), so reassembly does not go to the allocator
// for every section.
namespace {

// Requests of up to 4096 bytes all get a 4096-byte buffer, so any pooled block serves any pooled
// request. No more than 32 free blocks are kept; further ones are freed.
constexpr int kPooledCapacity = 4096;
constexpr int kPoolMax = 32;

struct section_pool {
    psi_section *free = nullptr;
    int count = 0;
    ~section_pool()
    {
        while (free) {
            psi_section *next = free->next;
            checking_free(free);
            free = next;
        }
    }
};

// Each thread has its own pool: a section goes back to the pool of the thread that deletes it, and
// the destructor frees the pool when the thread exits.
thread_local section_pool g_pool;

}  // namespace

// A negative capacity becomes 0. capacity records the requested size, not the pooled buffer size.
// The record is zeroed, which also clears the next link of a reused block, and data starts right
// after the record.
psi_section *psi_section_new(int capacity)
{
    if (capacity < 0)
        capacity = 0;
    psi_section *s;
    bool pooled = capacity <= kPooledCapacity;
    if (pooled && g_pool.free) {
        s = g_pool.free;
        g_pool.free = s->next;
        --g_pool.count;
    } else {
        // One block: the record, then its data buffer.
        int size = static_cast<int>(sizeof(psi_section)) + (pooled ? kPooledCapacity : capacity);
        s = static_cast<psi_section *>(checking_malloc(size));
    }
    memset(s, 0, sizeof *s);
    s->data = reinterpret_cast<uint8_t *>(s + 1);
    s->payload_start = s->data;
    s->payload_end = s->data;
    s->capacity = capacity;
    s->pooled = pooled;
    return s;
}

// Frees the whole chain through next; a null pointer does nothing.
void psi_sections_delete(psi_section *s)
{
    while (s) {
        psi_section *next = s->next;
        if (s->pooled && g_pool.count < kPoolMax) {
            s->next = g_pool.free;
            g_pool.free = s;
            ++g_pool.count;
        } else {
            checking_free(s);
        }
        s = next;
    }
}

// Writes the header from the fields: the 12-bit section_length is split 4+8 with reserved bits
// 0x30, and version 5 with current_next 1 gives 0xC0|0x0A|1 = 0xCB. A syntax-less section gets
// only 3 bytes and no CRC. Otherwise the CRC covers data up to payload_end and is written after
// it, so 4 bytes must remain past the payload.
psi_section *psi_section_build(psi_section *s)
{
    uint8_t *d = s->data;
    d[0] = s->table_id;
    d[1] = static_cast<uint8_t>((s->section_syntax_indicator ? 0x80 : 0) | (s->private_indicator ? 0x40 : 0) | 0x30 |
                                ((s->section_length >> 8) & 0x0F));
    d[2] = static_cast<uint8_t>(s->section_length & 0xFF);
    if (!s->section_syntax_indicator)
        return s;
    d[3] = static_cast<uint8_t>(s->table_id_extension >> 8);
    d[4] = static_cast<uint8_t>(s->table_id_extension & 0xFF);
    d[5] = static_cast<uint8_t>(0xC0 | (s->version_number & 0x1F) << 1 | (s->current_next_indicator & 1));
    d[6] = s->section_number;
    d[7] = s->last_section_number;
    s->crc = psi_crc32(d, static_cast<size_t>(s->payload_end - d));
    uint8_t *c = s->payload_end;
    c[0] = static_cast<uint8_t>(s->crc >> 24);
    c[1] = static_cast<uint8_t>(s->crc >> 16);
    c[2] = static_cast<uint8_t>(s->crc >> 8);
    c[3] = static_cast<uint8_t>(s->crc);
    return s;
}

int psi_section_check_crc(psi_section *s)
{
    if (!s->section_syntax_indicator)
        return 1;
    // section_length + 3 spans header, payload and CRC_32, so an intact section yields 0.
    uint32_t crc = psi_crc32(s->data, static_cast<size_t>(s->section_length) + 3);
    if (crc == 0)
        return 1;
    fprintf(stderr, "psi error (misc PSI): table_id:0x%x(%d) bad CRC_32 (0x%08x) !!!\n", s->table_id, s->table_id,
            crc);
    // A hook returning nonzero keeps a section whose CRC_32 failed; without a hook it is rejected.
    return g_crc_hook ? g_crc_hook(s) : 0;
}

// A null hook is ignored and leaves the current one in place; the result is always 0.
int psi_set_crc_error_hook(psi_crc_error_hook hook)
{
    if (hook)
        g_crc_hook = hook;
    return 0;
}

// The record and its body share one block; null data gives a zero-filled body. embedded 0 makes
// descriptors_delete free the block.
descriptor *descriptor_new(uint8_t tag, uint8_t length, const uint8_t *data)
{
    auto *d = static_cast<descriptor *>(checking_malloc(static_cast<int>(sizeof(descriptor)) + length));
    d->tag = tag;
    d->length = length;
    d->embedded = 0;
    d->section_index = 0;
    d->data = reinterpret_cast<uint8_t *>(d + 1);
    if (data)
        memcpy(d->data, data, length);
    else
        memset(d->data, 0, length);
    d->next = nullptr;
    d->decoded = nullptr;
    return d;
}

// decoded is always freed; embedded records belong to their entry block and are freed with it.
void descriptors_delete(descriptor *d)
{
    while (d) {
        descriptor *next = d->next;
        if (d->decoded)
            checking_free(d->decoded);
        d->decoded = nullptr;
        if (!d->embedded)
            checking_free(d);
        d = next;
    }
}

// ---- Decoder handles --------------------------------------------------------------

int psi_section_length_limit(int table_id)
{
    // header_done rejects a section_length above this value: 1021 + 3 is 1024 section bytes, and
    // 4093 + 3 is 4096.
    switch (table_id) {
    case 0x00: case 0x01: case 0x02:               // PAT, CAT, PMT
    case 0x40: case 0x41: case 0x42: case 0x46:    // NIT, SDT
    case 0x4A:                                     // BAT
        return 1021;
    default:
        return 4093;                               // EIT and the rest
    }
}

psi_decoder *psi_decoder_new(psi_gather_callback gather, void *private_decoder, int max_section_size,
                             void (*destroy)(psi_decoder *))
{
    psi_decoder *h = checking_new<psi_decoder>();
    h->gather = gather;
    h->private_decoder = private_decoder;
    h->max_section_size = max_section_size;
    // 31 has low bits 15, so the first packet is expected with counter 0. discontinuity 1 keeps a
    // first packet from counting as a duplicate, and a filter of -1 lets every table_id pass.
    h->continuity_counter = 31;
    h->discontinuity = 1;
    h->table_id_filter = -1;
    h->destroy = destroy;
    return h;
}

namespace {

void reassembly_reset(psi_decoder *h)
{
    // Drops a partial section and the header and skip state; the handle itself stays usable.
    psi_sections_delete(h->current_section);
    h->current_section = nullptr;
    h->header_have = 0;
    h->header_complete = 0;
    h->need = 0;
    h->skip = 0;
}

// Nothing in reassembly: no header bytes, no body, nothing to skip.
bool reassembly_idle(const psi_decoder *h)
{
    return h->header_have == 0 && !h->current_section && h->skip == 0;
}

void start_section(psi_decoder *h)
{
    h->header_have = 0;
    h->header_complete = 0;
    h->need = 3;
}

// A complete body: header fields, CRC_32 test, hand-over.
void finish_section(psi_decoder *h)
{
    // The section leaves the handle before any hand-over, so a release during gather cannot free
    // it twice. For syntax sections payload_end stops before the CRC_32: section_length 13 gives
    // d+12 against payload_start d+8, which is 4 payload bytes. Sections with table_id 0x72, and
    // those that fail the CRC test, are freed here; gather owns s otherwise.
    psi_section *s = h->current_section;
    h->current_section = nullptr;
    h->header_complete = 0;
    h->need = 0;
    uint8_t *d = s->data;
    s->section_syntax_indicator = d[1] >> 7;
    s->private_indicator = (d[1] >> 6) & 1;
    s->payload_end = d + 3 + s->section_length;
    if (s->section_syntax_indicator)
        s->payload_end -= 4;
    if (s->table_id == 0x72 || !psi_section_check_crc(s)) {
        psi_sections_delete(s);
        return;
    }
    if (s->section_syntax_indicator) {
        s->table_id_extension = static_cast<uint16_t>(d[3] << 8 | d[4]);
        s->version_number = (d[5] >> 1) & 0x1F;
        s->current_next_indicator = d[5] & 1;
        s->section_number = d[6];
        s->last_section_number = d[7];
        s->payload_start = d + 8;
    } else {
        s->table_id_extension = 0;
        s->version_number = 0;
        s->current_next_indicator = 1;
        s->section_number = 0;
        s->last_section_number = 0;
        s->payload_start = d + 3;
    }
    h->gather(h, s);
}

// The three header bytes are in: filter, length tests, then body or skip.
// Returns false when reassembly must resume at the next section start (or end the packet).
bool header_done(psi_decoder *h)
{
    const uint8_t *hd = h->header;
    // The 12-bit length comes from the low nibble of hd[1] and hd[2]: 0xB0 0x0D gives 13.
    int length = (hd[1] & 0x0F) << 8 | hd[2];
    bool filtered = h->table_id_filter != -1 && h->table_id_filter != hd[0];
    h->header_have = 0;
    if (length > h->max_section_size - 3 || length > psi_section_length_limit(hd[0])) {
        fprintf(stderr, "psi error (PSI decoder): PSI section too long\n");
        reassembly_reset(h);
        return false;
    }
    if (filtered) {
        h->skip = length;
        h->need = 0;
        return true;
    }
    // A syntax section needs at least 5 header bytes and the 4-byte CRC_32, so a length below 9 is
    // skipped.
    if ((hd[1] & 0x80) && length < 9) {
        fprintf(stderr, "psi error (PSI decoder): PSI section too short\n");
        h->skip = length;
        h->need = 0;
        return true;
    }
    psi_section *s = psi_section_new(length + 3);
    memcpy(s->data, hd, 3);
    s->table_id = hd[0];
    s->section_length = static_cast<uint16_t>(length);
    s->payload_end = s->data + 3;
    h->current_section = s;
    h->header_complete = 1;
    h->need = length;
    return true;
}

}  // namespace

void psi_decoder_release(psi_decoder *h)
{
    if (!h)
        return;
    // While a gather or push is running, release is only marked; the running call does it when
    // busy returns to 0. Otherwise the destroy callback frees the private decoder before the
    // handle is freed.
    if (h->busy) {
        h->detach_pending = 1;
        return;
    }
    reassembly_reset(h);
    if (h->destroy)
        h->destroy(h);
    checking_free(h);
}

// p must hold a whole PSI_TS_PACKET_SIZE packet. A counter equal to the stored one is a duplicate
// and is dropped, unless a discontinuity is already flagged. Any other counter that is not stored
// + 1 mod 16 flags a discontinuity, which assembly_add consumes, and loses the partial section.
void psi_push_packet(psi_decoder *h, const uint8_t *p)
{
    if (p[0] != 0x47) {
        fprintf(stderr, "psi error (PSI decoder): not a TS packet\n");
        return;
    }
    // The counter counts payload packets only: a packet without payload (an adaptation
    // field alone, a PCR on a PMT PID) neither repeats nor breaks it.
    if (!(p[3] & 0x10))
        return;
    uint8_t cc = p[3] & 0x0F;
    uint8_t expected = (h->continuity_counter + 1) & 0x0F;
    uint8_t stored = h->continuity_counter & 0x0F;
    h->continuity_counter = cc;
    if (cc == stored && !h->discontinuity) {
        fprintf(stderr, "psi error (PSI decoder): TS duplicate (received %d, expected %d) for PID %d\n", cc, expected,
                (p[1] & 0x1F) << 8 | p[2]);
        return;
    }
    if (cc != expected) {
        h->discontinuity = 1;
        reassembly_reset(h);
    }
    int pos = 4;
    if (p[3] & 0x20) {
        // p[4] is the adaptation field length, so the payload begins after it; pos equal to the
        // packet size means the adaptation field fills the packet.
        pos = 5 + p[4];
        if (pos > PSI_TS_PACKET_SIZE) {
            fprintf(stderr, "psi error (PSI decoder): adaptation field beyond the packet\n");
            reassembly_reset(h);
            return;
        }
    }
    if (pos >= PSI_TS_PACKET_SIZE)
        return;
    const uint8_t *end = p + PSI_TS_PACKET_SIZE;
    const uint8_t *cur = p + pos;
    const uint8_t *pending = nullptr;
    // With payload_unit_start set, the pointer_field gives the offset of the first new section.
    // Bytes before it can only finish the section in progress, and the pointer must leave at least
    // one byte.
    if (p[1] & 0x40) {
        int pointer = *cur++;
        if (pointer >= end - cur) {
            fprintf(stderr, "psi error (PSI decoder): pointer_field beyond the packet\n");
            reassembly_reset(h);
            return;
        }
        pending = cur + pointer;
    }
    // When nothing is in progress and no section starts in this packet, the bytes belong to a
    // section whose start was missed and are ignored.
    if (reassembly_idle(h)) {
        if (!pending)
            return;
        cur = pending;
        pending = nullptr;
        start_section(h);
    }

    // busy defers any release made by gather callbacks until the loop is left.
    ++h->busy;
    for (;;) {
        // The unit in reassembly may take the bytes up to the next section start only.
        const uint8_t *limit = pending ? pending : end;
        int avail = static_cast<int>(limit - cur);
        bool unit_done = false;
        if (h->skip > 0) {
            int take = avail < h->skip ? avail : h->skip;
            cur += take;
            h->skip -= take;
            unit_done = h->skip == 0;
        } else if (!h->current_section) {
            // The 3 header bytes may arrive split across packets; header_have keeps the count
            // between calls.
            int take = 3 - h->header_have;
            if (take > avail)
                take = avail;
            memcpy(h->header + h->header_have, cur, take);
            h->header_have = static_cast<uint8_t>(h->header_have + take);
            cur += take;
            h->need = 3 - h->header_have;
            if (h->header_have == 3) {
                if (!header_done(h)) {
                    if (!pending)
                        break;
                    cur = pending;
                    pending = nullptr;
                    start_section(h);
                    continue;
                }
                if (h->skip == 0 && !h->current_section)
                    unit_done = true;   // an empty section to skip
                else
                    continue;
            }
        } else {
            psi_section *s = h->current_section;
            int take = avail < h->need ? avail : h->need;
            memcpy(s->payload_end, cur, take);
            s->payload_end += take;
            cur += take;
            h->need -= take;
            if (h->need == 0) {
                finish_section(h);
                unit_done = true;
                // A release was requested during hand-over: no more bytes are read, and the
                // release happens after busy is lowered.
                if (h->detach_pending)
                    break;
            }
        }
        if (!unit_done) {
            if (!pending)
                break;   // continues in the next packet
            // The next section starts before this one is complete: it is lost.
            if (h->current_section || h->header_have)
                fprintf(stderr, "psi error (PSI decoder): section cut short by the next section start\n");
            reassembly_reset(h);
            cur = pending;
            pending = nullptr;
            start_section(h);
            continue;
        }
        if (pending) {
            cur = pending;
            pending = nullptr;
        } else if (cur >= end || *cur == 0xFF) {
            break;
        }
        start_section(h);
    }
    --h->busy;
    if (h->detach_pending && !h->busy) {
        h->detach_pending = 0;
        psi_decoder_release(h);
    }
}
