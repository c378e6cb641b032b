// Descriptor decoders and generators for tags 0x09, 0x0B, 0x0E, 0x42, 0x43, 0x52, 0x59
// and 0x5A.
#include "pelvo/dr_decoders.h"

#include <cstring>

#include "common/xmalloc.h"
#include "psi/psi_section.h"

namespace {

// The common steps of a decoder: tag check, the kept record, allocation and the length
// rule; fill reads the body into the new record.
template <class R, class Check, class Fill>
R *decode(descriptor *d, uint8_t tag, Check length_ok, Fill fill)
{
    // Decodes and generates eight kinds of descriptor. Each decoder goes through decode. It
    // refuses a descriptor of another tag and returns the record already kept in d->decoded when
    // there is one. Otherwise it allocates a record, applies the length rule and, if that passes,
    // fills the record from the body bytes and keeps it in d->decoded. Each generator packs the
    // fields into body bytes, setting to 1 any bits its decoder skips, and builds a new descriptor
    // through generated. Errors are reported on stderr and give a null result.
    if (d->tag != tag) {
        fprintf(stderr, "psi error (dr_%02x decoder): bad tag (0x%x)\n", tag, d->tag);
        return nullptr;
    }
    // A second decode of the same descriptor returns the same pointer without reading the body
    // again.
    if (d->decoded)
        return static_cast<R *>(d->decoded);
    R *r = static_cast<R *>(checking_malloc0(static_cast<int>(sizeof(R))));
    // The record is freed when the length is refused, so a failed decode keeps nothing and a later
    // call tries again.
    if (!length_ok(d->length)) {
        checking_free(r);
        return nullptr;
    }
    // fill runs only on a length that its rule accepted, which keeps its fixed reads within the
    // body: the 0x0B fill reads b[0] and b[1] only when the length is exactly 2.
    fill(r, d->data, d->length);
    d->decoded = r;
    return r;
}

// The bad-length report of the decoder of tag; false.
bool bad_length(uint8_t tag, int length)
{
    // Returning false lets each rule read n >= 4 || bad_length(...), so the report is printed only
    // when the comparison fails.
    fprintf(stderr, "psi error (dr_%02x decoder): bad length (%d)\n", tag, length);
    return false;
}

template <class R>
descriptor *generated(uint8_t tag, const uint8_t *body, int length, const R *r, int keep)
{
    descriptor *d = descriptor_new(tag, static_cast<uint8_t>(length), body);
    // With keep set, a byte copy of the record goes into d->decoded, and decode then returns that
    // copy as it is.
    if (keep) {
        void *copy = checking_malloc(static_cast<int>(sizeof(R)));
        memcpy(copy, r, sizeof(R));
        d->decoded = copy;
    }
    return d;
}

}  // namespace

ca_dr *ca_descriptor_decode(descriptor *d)
{
    return decode<ca_dr>(
        d, 0x09, [](int n) { return n >= 4 || bad_length(0x09, n); },
        [](ca_dr *r, const uint8_t *b, int n) {
            r->CA_system_id = static_cast<uint16_t>(b[0] << 8 | b[1]);
            // The PID is the low 13 bits of b[2] and b[3]: E1 00 gives 0x0100, with the three top
            // bits of b[2] dropped.
            r->CA_PID = static_cast<uint16_t>((b[2] & 0x1F) << 8 | b[3]);
            // Bytes past the first four are private data; a 4-byte body gives private_length 0 and
            // no copy.
            r->private_length = static_cast<uint8_t>(n - 4);
            if (n > 4)
                memcpy(r->private_data, b + 4, n - 4);
        });
}

system_clock_dr *system_clock_descriptor_decode(descriptor *d)
{
    return decode<system_clock_dr>(
        d, 0x0B, [](int n) { return n == 2 || bad_length(0x0B, n); },
        [](system_clock_dr *r, const uint8_t *b, int) {
            // Bit 7 of b[0] is the indicator and bits 0 to 5 the integer; bit 6 and the low five
            // bits of b[1] are not read.
            r->external_clock_reference_indicator = b[0] >> 7;
            r->clock_accuracy_integer = b[0] & 0x3F;
            r->clock_accuracy_exponent = b[1] >> 5;
        });
}

max_bitrate_dr *max_bitrate_descriptor_decode(descriptor *d)
{
    return decode<max_bitrate_dr>(
        d, 0x0E, [](int n) { return n == 3 || bad_length(0x0E, n); },
        [](max_bitrate_dr *r, const uint8_t *b, int) {
            // 22 bits: the top two bits of b[0] are dropped, so C0 01 00 gives 0x000100, which is
            // 256.
            r->max_bitrate = static_cast<uint32_t>((b[0] & 0x3F) << 16 | b[1] << 8 | b[2]);
        });
}

stuffing_dr *stuffing_descriptor_decode(descriptor *d)
{
    return decode<stuffing_dr>(
        d, 0x42, [](int) { return true; },
        [](stuffing_dr *r, const uint8_t *b, int n) {
            // Any length is accepted, zero included, and the body is kept as it is.
            r->stuffing_length = static_cast<uint8_t>(n);
            if (n)
                memcpy(r->stuffing_byte, b, n);
        });
}

sat_delivery_dr *sat_delivery_descriptor_decode(descriptor *d)
{
    return decode<sat_delivery_dr>(
        d, 0x43, [](int n) { return n >= 11 || bad_length(0x43, n); },
        [](sat_delivery_dr *r, const uint8_t *b, int) {
            // b[0] is widened to an unsigned 32-bit value before the shift by 24, so a first byte
            // of 0x80 or more does not shift into the sign of an int.
            r->frequency = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
            r->orbital_position = static_cast<uint16_t>(b[4] << 8 | b[5]);
            r->west_east_flag = b[6] >> 7;
            r->polarization = (b[6] >> 5) & 3;
            r->roll_off = (b[6] >> 3) & 3;
            r->modulation_system = (b[6] >> 2) & 1;
            r->modulation_type = b[6] & 3;
            // Seven nibbles run from b[7] to the top of b[10]: 02 74 50 0x gives 0x274500; the low
            // nibble of b[10] is FEC_inner.
            r->symbol_rate = static_cast<uint32_t>(b[7] << 20 | b[8] << 12 | b[9] << 4 | b[10] >> 4);
            r->FEC_inner = b[10] & 0x0F;
        });
}

stream_identifier_dr *stream_identifier_descriptor_decode(descriptor *d)
{
    return decode<stream_identifier_dr>(
        d, 0x52, [](int n) { return n >= 1 || bad_length(0x52, n); },
        [](stream_identifier_dr *r, const uint8_t *b, int) { r->component_tag = b[0]; });
}

subtitling_dr *subtitling_descriptor_decode(descriptor *d)
{
    return decode<subtitling_dr>(
        d, 0x59,
        [](int n) {
            // Lengths 0 to 2 fail as too short, and then any length that is not a multiple of 8
            // fails; 8, 16 and so on pass, with each 8 bytes one entry.
            if (n < 3)
                return bad_length(0x59, n);
            if (n % 8) {
                fprintf(stderr, "psi error (dr_59 decoder): length not multiple of 8 (%d)\n", n);
                return false;
            }
            return true;
        },
        [](subtitling_dr *r, const uint8_t *b, int n) {
            r->count = static_cast<uint8_t>(n / 8);
            for (int i = 0; i < r->count; ++i, b += 8) {
                subtitling_entry &e = r->entries[i];
                // The three language bytes are copied as they are, with no terminator added.
                memcpy(e.ISO_639_language_code, b, 3);
                e.subtitling_type = b[3];
                e.composition_page_id = static_cast<uint16_t>(b[4] << 8 | b[5]);
                e.ancillary_page_id = static_cast<uint16_t>(b[6] << 8 | b[7]);
            }
        });
}

terr_delivery_dr *terr_delivery_descriptor_decode(descriptor *d)
{
    return decode<terr_delivery_dr>(
        d, 0x5A, [](int n) { return n >= 11 || bad_length(0x5A, n); },
        [](terr_delivery_dr *r, const uint8_t *b, int) {
            r->centre_frequency = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
            // The low two bits of b[4] and the bytes from 7 to 10 are not read; the generator
            // fills them with ones.
            r->bandwidth = b[4] >> 5;
            r->priority = (b[4] >> 4) & 1;
            r->Time_Slicing_indicator = (b[4] >> 3) & 1;
            r->MPE_FEC_indicator = (b[4] >> 2) & 1;
            r->constellation = b[5] >> 6;
            r->hierarchy_information = (b[5] >> 3) & 7;
            r->code_rate_HP_stream = b[5] & 7;
            r->code_rate_LP_stream = b[6] >> 5;
            r->guard_interval = (b[6] >> 3) & 3;
            r->transmission_mode = (b[6] >> 1) & 3;
            r->other_frequency_flag = b[6] & 1;
        });
}

descriptor *ca_descriptor_generate(const ca_dr *r, int keep)
{
    uint8_t b[255];
    // private_length is clamped to the size of private_data before the copy.
    int priv = r->private_length < sizeof r->private_data ? r->private_length : sizeof r->private_data;
    b[0] = static_cast<uint8_t>(r->CA_system_id >> 8);
    b[1] = static_cast<uint8_t>(r->CA_system_id);
    // 0xE0 sets the three bits above the 13-bit PID, the bits that the decoder drops.
    b[2] = static_cast<uint8_t>(0xE0 | ((r->CA_PID >> 8) & 0x1F));
    b[3] = static_cast<uint8_t>(r->CA_PID);
    memcpy(b + 4, r->private_data, priv);
    return generated(0x09, b, priv + 4, r, keep);
}

descriptor *system_clock_descriptor_generate(const system_clock_dr *r, int keep)
{
    // 0x40 and 0x1F fill the bits the decoder skips; the exponent keeps three bits and the integer
    // six.
    uint8_t b[2] = {static_cast<uint8_t>((r->external_clock_reference_indicator ? 0x80 : 0) | 0x40 |
                                         (r->clock_accuracy_integer & 0x3F)),
                    static_cast<uint8_t>((r->clock_accuracy_exponent & 7) << 5 | 0x1F)};
    return generated(0x0B, b, 2, r, keep);
}

descriptor *max_bitrate_descriptor_generate(const max_bitrate_dr *r, int keep)
{
    // 0xC0 fills the two top bits above the 22-bit rate.
    uint8_t b[3] = {static_cast<uint8_t>(0xC0 | ((r->max_bitrate >> 16) & 0x3F)),
                    static_cast<uint8_t>(r->max_bitrate >> 8), static_cast<uint8_t>(r->max_bitrate)};
    return generated(0x0E, b, 3, r, keep);
}

descriptor *stuffing_descriptor_generate(const stuffing_dr *r, int keep)
{
    // The body is the record's own stuffing bytes, stuffing_length of them.
    return generated(0x42, r->stuffing_byte, r->stuffing_length, r, keep);
}

descriptor *sat_delivery_descriptor_generate(const sat_delivery_dr *r, int keep)
{
    // The low nibble of symbol_rate shares the last byte with FEC_inner, mirroring the decoder.
    uint8_t b[11] = {static_cast<uint8_t>(r->frequency >> 24),
                     static_cast<uint8_t>(r->frequency >> 16),
                     static_cast<uint8_t>(r->frequency >> 8),
                     static_cast<uint8_t>(r->frequency),
                     static_cast<uint8_t>(r->orbital_position >> 8),
                     static_cast<uint8_t>(r->orbital_position),
                     static_cast<uint8_t>((r->west_east_flag & 1) << 7 | (r->polarization & 3) << 5 |
                                          (r->roll_off & 3) << 3 | (r->modulation_system & 1) << 2 |
                                          (r->modulation_type & 3)),
                     static_cast<uint8_t>(r->symbol_rate >> 20),
                     static_cast<uint8_t>(r->symbol_rate >> 12),
                     static_cast<uint8_t>(r->symbol_rate >> 4),
                     static_cast<uint8_t>((r->symbol_rate & 0x0F) << 4 | (r->FEC_inner & 0x0F))};
    return generated(0x43, b, 11, r, keep);
}

descriptor *stream_identifier_descriptor_generate(const stream_identifier_dr *r, int keep)
{
    // The one-byte body is read straight from the record's component_tag.
    return generated(0x52, &r->component_tag, 1, r, keep);
}

descriptor *subtitling_descriptor_generate(const subtitling_dr *r, int keep)
{
    uint8_t b[SUBTITLING_DR_MAX * 8];
    // At most SUBTITLING_DR_MAX entries are written, so b holds them all; two entries give a
    // 16-byte body.
    int count = r->count < SUBTITLING_DR_MAX ? r->count : SUBTITLING_DR_MAX;
    for (int i = 0; i < count; ++i) {
        const subtitling_entry &e = r->entries[i];
        uint8_t *p = b + 8 * i;
        memcpy(p, e.ISO_639_language_code, 3);
        p[3] = e.subtitling_type;
        p[4] = static_cast<uint8_t>(e.composition_page_id >> 8);
        p[5] = static_cast<uint8_t>(e.composition_page_id);
        p[6] = static_cast<uint8_t>(e.ancillary_page_id >> 8);
        p[7] = static_cast<uint8_t>(e.ancillary_page_id);
    }
    return generated(0x59, b, count * 8, r, keep);
}

descriptor *terr_delivery_descriptor_generate(const terr_delivery_dr *r, int keep)
{
    // The last four body bytes are written as 0xFF and the low two bits of the fifth byte as 1;
    // the decoder reads neither.
    uint8_t b[11] = {static_cast<uint8_t>(r->centre_frequency >> 24),
                     static_cast<uint8_t>(r->centre_frequency >> 16),
                     static_cast<uint8_t>(r->centre_frequency >> 8),
                     static_cast<uint8_t>(r->centre_frequency),
                     static_cast<uint8_t>((r->bandwidth & 7) << 5 | (r->priority & 1) << 4 |
                                          (r->Time_Slicing_indicator & 1) << 3 | (r->MPE_FEC_indicator & 1) << 2 | 3),
                     static_cast<uint8_t>((r->constellation & 3) << 6 | (r->hierarchy_information & 7) << 3 |
                                          (r->code_rate_HP_stream & 7)),
                     static_cast<uint8_t>((r->code_rate_LP_stream & 7) << 5 | (r->guard_interval & 3) << 3 |
                                          (r->transmission_mode & 3) << 1 | (r->other_frequency_flag & 1)),
                     0xFF,
                     0xFF,
                     0xFF,
                     0xFF};
    return generated(0x5A, b, 11, r, keep);
}
