// Descriptor writers. Payload byte n is byte n + 2 of the descriptor; every fixed part is
// read only when the descriptor's length holds it, and every inner length is bounded by
// the bytes that remain, so a short or inconsistent descriptor writes fewer fields.
#include "pelvo/dump_descriptors.h"

#include <cstring>
#include <initializer_list>

#include "pelvo/psi_names.h"
#include "pelvo/xml_out.h"

using namespace psi_xml;

namespace {

// Every writer puts its decoded fields at this many tabs. That is one level inside the
// descriptor_data element, which dump_descriptors opens at 9 tabs; loop entries go one or two
// levels deeper.
constexpr int D = 10;   // depth of the decoded field lines

// The payload view starts after the tag and length bytes, and its size is the length byte, so it
// holds 0..255 bytes. Example: d = 0x52 0x01 0x07 gives a one-byte span holding 0x07. Every has()
// and clamp() check below is bounded by this size, so d[1] bytes must be readable after the
// header, which walk ensures before any writer runs.
span body(const uint8_t *d) { return span{d + 2, d[1]}; }

// Characters of codes and texts, each filtered by xml_put_char.
void chars(FILE *out, const uint8_t *p, int n)
{
    // A zero or negative n writes nothing.
    for (int i = 0; i < n; ++i)
        xml_put_char(out, p[i]);
}

// A field whose text is n characters (language and country codes).
void char_field(FILE *out, int depth, const char *name, const uint8_t *p, int n, const char *prefix = "",
                const char *eol = CRLF)
{
    // Open tag, prefix, the n characters and the close tag all go on one line; callers always pass
    // 3 for language and country codes.
    tabs(out, depth);
    fprintf(out, "<%s>%s", name, prefix);
    chars(out, p, n);
    fprintf(out, "</%s>%s", name, eol);
}

// <name hex='..'></name>: a DVB string as hexadecimal (at most 255 bytes), never as text.
void hex_field(FILE *out, int depth, const char *name, const uint8_t *p, int n, char quote = '\'',
               const char *eol = CRLF)
{
    // The length is forced into 0..255 before the copy. A negative length from a caller's
    // end-minus-start subtraction then copies nothing, and an oversized one never overruns the
    // local buffer.
    uint8_t buf[255];
    if (n < 0)
        n = 0;
    if (n > 255)
        n = 255;
    memcpy(buf, p, n);
    tabs(out, depth);
    // The element is always empty and the bytes go in the attribute; quote lets callers choose
    // single or double quotes around it.
    fprintf(out, "<%s hex=%c%s%c></%s>%s", name, quote, get_hex_str(buf, n), quote, name, eol);
}

// A field of bytes as "%02x" each.
void bytes_field(FILE *out, int depth, const char *name, const uint8_t *p, int n)
{
    // The bytes go between the tags through put_hex; an empty run still writes the empty element.
    tabs(out, depth);
    fprintf(out, "<%s>", name);
    put_hex(out, p, n);
    fprintf(out, "</%s>%s", name, CRLF);
}

// Reads b[0..3] without a check, so every caller tests has(0, 4) first. The suffix goes inside the
// element after the eight hex digits; private_data_indicator passes two spaces there.
void four_bytes(FILE *out, const char *name, span b, const char *suffix = "")
{
    PSI_FIELD(out, D, name, "0x%02x%02x%02x%02x%s", b[0], b[1], b[2], b[3], suffix);
}

// Registration and copyright: a 4-byte identifier, then the rest as characters with the
// closing tag after 10 tabs on the same line.
void identifier_and_info(const uint8_t *d, FILE *out, const char *id_name, const char *info_name)
{
    span b = body(d);
    // With fewer than four payload bytes, nothing beyond the common frame is written.
    if (!b.has(0, 4))
        return;
    four_bytes(out, id_name, b);
    // The info element appears only when at least one byte follows the identifier. Its text starts
    // right after the open tag, and the close tag follows D tabs on that same line.
    if (b.size >= 5) {
        tabs(out, D);
        fprintf(out, "<%s>", info_name);
        chars(out, b.data + 4, b.size - 4);
        tabs(out, D);
        fprintf(out, "</%s>%s", info_name, CRLF);
    }
}

// A field holding every payload byte as hexadecimal text.
void whole_hex(const uint8_t *d, FILE *out, const char *name, const char *eol)
{
    span b = body(d);
    // The multilingual name writers also call this, so their language codes and inner lengths
    // appear inside the hex as plain bytes, not as fields.
    hex_field(out, D, name, b.data, b.size, '\'', eol);
}

// Writer for tags whose payload gets no decoded fields. dump_descriptors still writes the tag,
// name, length and raw bytes around it, but no private_data_byte element.
void nothing(const uint8_t *, FILE *) {}

using writer = void (*)(const uint8_t *, FILE *);

// Dispatch table indexed by the tag byte. Because the tag is a uint8_t, every value 0..255 has an
// entry, and no lookup can fall outside it.
struct writer_table {
    writer w[256];
    // k_writers is constexpr, so this constructor runs at compile time. The order of steps
    // matters: every slot first gets the private writer, then the listed tags get nothing, then
    // named writers overwrite their own slots.
    constexpr writer_table() : w{}
    {
        for (auto &e : w)
            e = dump_private_descriptor;
        // These tags show only the frame and the raw text line, with no private_data_byte element.
        // Tags missing from every list fall back to the hex writer.
        for (int t : {0x42, 0x4C, 0x4F, 0x51, 0x53, 0x56, 0x57, 0x5E, 0x60, 0x61, 0x62, 0x63, 0x65, 0x67, 0x68, 0x69,
                      0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x71})
            w[t] = nothing;
        w[0x02] = dump_video_stream_descriptor;
        w[0x03] = dump_audio_stream_descriptor;
        w[0x04] = dump_hierarchy_descriptor;
        w[0x05] = dump_registration_descriptor;
        w[0x06] = dump_data_stream_alignment_descriptor;
        w[0x07] = dump_target_background_grid_descriptor;
        w[0x08] = dump_video_window_descriptor;
        w[0x09] = dump_ca_descriptor;
        w[0x0A] = dump_iso_639_language_descriptor;
        w[0x0B] = dump_system_clock_descriptor;
        w[0x0C] = dump_multiplex_buffer_utilization_descriptor;
        w[0x0D] = dump_copyright_descriptor;
        w[0x0E] = dump_maximum_bitrate_descriptor;
        w[0x0F] = dump_private_data_indicator_descriptor;
        w[0x10] = dump_smoothing_buffer_descriptor;
        w[0x11] = dump_std_descriptor;
        w[0x12] = dump_ibp_descriptor;
        w[0x40] = dump_network_name_descriptor;
        w[0x41] = dump_service_list_descriptor;
        w[0x43] = dump_satellite_delivery_system_descriptor;
        w[0x44] = dump_cable_delivery_system_descriptor;
        w[0x45] = dump_vbi_data_descriptor;
        w[0x46] = dump_vbi_teletext_descriptor;
        w[0x47] = dump_bouquet_name_descriptor;
        w[0x48] = dump_service_descriptor;
        w[0x49] = dump_country_availability_descriptor;
        w[0x4A] = dump_linkage_descriptor;
        w[0x4B] = dump_nvod_reference_descriptor;
        w[0x4D] = dump_short_event_descriptor;
        w[0x4E] = dump_extended_event_descriptor;
        w[0x50] = dump_component_descriptor;
        w[0x52] = dump_stream_identifier_descriptor;
        w[0x54] = dump_content_descriptor;
        w[0x55] = dump_parental_rating_descriptor;
        w[0x58] = dump_local_time_offset_descriptor;
        w[0x59] = dump_subtitling_descriptor;
        w[0x5A] = dump_terrestrial_delivery_system_descriptor;
        w[0x5B] = dump_multilingual_network_name_descriptor;
        w[0x5C] = dump_multilingual_bouquet_name_descriptor;
        w[0x5D] = dump_multilingual_service_name_descriptor;
        w[0x5F] = dump_private_data_specifier_descriptor;
        w[0x64] = dump_data_broadcast_descriptor;
        w[0x66] = dump_data_broadcast_id_descriptor;
        w[0x6F] = dump_application_signalling_descriptor;
        // Tags 0x83, 0x87, 0xA7 and 0xFE get named writers here instead of the hex fallback that
        // the rest of the high range uses.
        w[0x83] = dump_logical_channel_descriptor;
        w[0x87] = dump_logical_channel_v2_descriptor;
        w[0xA7] = dump_rcs_content_descriptor;
        w[0xFE] = dump_opentv_track_tag_descriptor;
    }
};
// The single table read by dump_descriptor_fields. Constant initialisation means it is complete
// before any dynamic initialiser could call into this file.
constexpr writer_table k_writers;

// Walks a descriptor loop: frame(d) for each descriptor that lies wholly inside it.
template <class Frame>
int walk(const uint8_t *loop, int length, Frame frame)
{
    // Counts the descriptors handed to frame and becomes the return value.
    int count = 0;
    // The loop runs while a whole two-byte header fits, so a single trailing byte is never read as
    // a tag.
    for (int pos = 0; length - pos >= 2;) {
        const uint8_t *d = loop + pos;
        // The first descriptor that claims more bytes than remain ends the walk, and nothing after
        // it is read. Example: length 5 with bytes 0x52 0x01 0x07 0x0A 0x05. The first descriptor
        // fits (1 <= 3) and pos becomes 3. The second claims 5 bytes when 0 remain, so walk
        // returns 1.
        if (d[1] > length - pos - 2)
            break;   // runs past the loop: not written, as the codec does not take it
        frame(d);
        ++count;
        // pos grows by at least 2 on each pass, so the loop always ends.
        pos += d[1] + 2;
    }
    return count;
}


// A counted loop of entry_size-byte entries: "<loop num='n'>" at D tabs, each entry
// inside "<index index='i'>" at 11 tabs (entry(e) writes the fields of entry e), the closing tag.
template <class F>
void indexed_loop(FILE *out, span b, int entry_size, const char *loop, F entry)
{
    // Integer division drops a partial trailing entry. Example: a 5-byte payload with 2-byte
    // entries gives num='2', and the fifth byte is not written.
    int n = b.size / entry_size;
    open_eol(out, D, CRLF, "%s num='%d'", loop, n);
    for (int i = 0; i < n; ++i) {
        open_eol(out, 11, CRLF, "index index='%d'", i);
        // Each callback gets a span of exactly entry_size bytes, so entry indexes restart at 0 for
        // every entry.
        entry(span{b.data + entry_size * i, entry_size});
        close(out, 11, "index");
    }
    close(out, D, loop);
}

}  // namespace

int dump_descriptors(const uint8_t *loop, int length, FILE *out)
{
    // A null loop or stream writes nothing and reports 0 descriptors.
    if (!loop || !out)
        return 0;
    // Returns the number of complete descriptors written, as counted by walk.
    return walk(loop, length, [out](const uint8_t *d) {
        // The frame of each descriptor: the tag element at 8 tabs, then name and length at 9.
        // After that comes the payload as space-separated hex in a text element, ahead of the
        // tag's decoded fields.
        open_eol(out, 8, CRLF, "Descriptor tag='0x%02x'", d[0]);
        PSI_FIELD(out, 9, "descriptor_tag_name", "%s", get_descriptor_tag_name(d[0]));
        PSI_FIELD(out, 9, "descriptor_length", "%d", d[1]);
        open(out, 9, "descriptor_data");
        tabs(out, 10);
        fputs("<text>", out);
        for (int i = 0; i < d[1]; ++i)
            fprintf(out, "%02x ", d[2 + i]);
        fprintf(out, "</text>%s", CRLF);
        // Decoded fields land inside descriptor_data, after the raw text line, at D tabs.
        dump_descriptor_fields(d, out);
        close(out, 9, "descriptor_data");
        close(out, 8, "Descriptor");
    });
}

// d[0] indexes the 256-entry table directly. d must point at a descriptor whose d[1] payload bytes
// are readable, because every writer trusts that length.
void dump_descriptor_fields(const uint8_t *d, FILE *out) { k_writers.w[d[0]](d, out); }

void dump_private_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // This writer is also the fallback for all unlisted tags: the whole payload as hex, and an
    // empty element for an empty payload.
    bytes_field(out, D, "private_data_byte", b.data, b.size);
}

void dump_video_stream_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 1))
        return;
    // Byte 0 packs five fields. Bit 7 is the multiple frame rate flag, bits 6..3 the frame rate
    // code, bit 2 MPEG-1 only, bit 1 constrained parameters and bit 0 still picture.
    PSI_FIELD(out, D, "multiple_frame_rate_flag", "%d", b[0] >> 7);
    PSI_FIELD(out, D, "frame_rate_code", "0x%01x", (b[0] >> 3) & 0x0F);
    PSI_FIELD(out, D, "frame_rate_name", "%s", get_frame_rate_name((b[0] >> 3) & 0x0F));
    int mpeg1_only = (b[0] >> 2) & 1;
    PSI_FIELD(out, D, "MPEG_1_only_flag", "%d", mpeg1_only);
    PSI_FIELD(out, D, "constrained_parameter_flag", "%d", (b[0] >> 1) & 1);
    PSI_FIELD(out, D, "still_picture_flag", "%d", b[0] & 1);
    // Example: b[0] = 0x1C gives frame_rate_code 3 and MPEG_1_only 1, so nothing more is written.
    // Otherwise all three bytes must be present for the profile and chroma fields.
    if (mpeg1_only || !b.has(0, 3))
        return;
    PSI_FIELD(out, D, "profile_and_level_indication", "0x%02x", b[1]);
    // The profile is bits 6..4 of byte 1 and the level bits 3..0; bit 7 is not written.
    PSI_FIELD(out, D, "video_profile_indication", "%s", get_video_profile_name((b[1] >> 4) & 7));
    PSI_FIELD(out, D, "video_level_indication", "%s", get_video_level_name(b[1] & 0x0F));
    PSI_FIELD(out, D, "chroma_format", "0x%01x", b[2] >> 6);
    PSI_FIELD(out, D, "chroma_format_name", "%s", get_chroma_format_name(b[2] >> 6));
    PSI_FIELD(out, D, "frame_rate_extension_flag", "%d", (b[2] >> 5) & 1);
}

void dump_audio_stream_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 1))
        return;
    // Byte 0 holds free format in bit 7, ID in bit 6, layer in bits 5..4 and variable rate in bit
    // 3. Its low three bits and any later bytes are not written.
    PSI_FIELD(out, D, "free_format_flag", "0x%x", b[0] >> 7);
    PSI_FIELD(out, D, "ID", "0x%x", (b[0] >> 6) & 1);
    PSI_FIELD(out, D, "layer", "0x%x", (b[0] >> 4) & 3);
    PSI_FIELD(out, D, "variable_rate_audio_indicator", "0x%x", (b[0] >> 3) & 1);
}

void dump_hierarchy_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 4))
        return;
    // Only the low bits of each byte are written: 4 bits of type, then 6 bits each of layer index,
    // embedded layer and priority.
    PSI_FIELD(out, D, "hierarchy_type", "%d", b[0] & 0x0F);
    PSI_FIELD(out, D, "hierarchy_layer_index", "%d", b[1] & 0x3F);
    PSI_FIELD(out, D, "hierarchy_embedded_layer", "%d", b[2] & 0x3F);
    PSI_FIELD(out, D, "hierarchy_priority", "%d", b[3] & 0x3F);
}

void dump_registration_descriptor(const uint8_t *d, FILE *out)
{
    identifier_and_info(d, out, "format_identifier", "additional_identification_info");
}

void dump_data_stream_alignment_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Only byte 0 is written, and any later bytes are ignored.
    if (b.has(0, 1))
        PSI_FIELD(out, D, "alignment_type", "0x%02x", b[0]);
}

namespace {

// The two 14-bit values of the grid and window descriptors, and the low nibble of byte 3.
void two_sizes(const uint8_t *d, FILE *out, const char *h, const char *v)
{
    // Reads b[0..3] unchecked, so both callers test has(0, 4) first.
    span b = body(d);
    // The first value is the top 14 bits of bytes 0..1, and the second takes the low 2 bits of
    // byte 1, all of byte 2 and the high nibble of byte 3. Example: 0x0B 0x40 0x24 0x02 gives
    // 0x0B<<6 | 0x40>>2 = 720, and 0<<12 | 0x24<<4 | 0 = 576.
    PSI_FIELD(out, D, h, "0x%x", b[0] << 6 | b[1] >> 2);
    PSI_FIELD(out, D, v, "0x%x", (b[1] & 3) << 12 | b[2] << 4 | b[3] >> 4);
}

}  // namespace

void dump_target_background_grid_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 4))
        return;
    two_sizes(d, out, "horizontal_size", "vertical_size");
    // The low nibble of byte 3 is written here, while its high nibble already ended the vertical
    // size.
    PSI_FIELD(out, D, "aspect_ratio_information", "0x%01x", b[3] & 0x0F);
    PSI_FIELD(out, D, "aspect_ratio_name", "%s", get_aspect_ratio_name(b[3] & 0x0F));
}

void dump_video_window_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 4))
        return;
    two_sizes(d, out, "horizontal_offset", "vertical_offset");
    PSI_FIELD(out, D, "window_priority", "0x%01x", b[3] & 0x0F);
}

void dump_ca_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 4))
        return;
    // The system id appears twice: its two bytes in hex, then the 16-bit value in decimal.
    PSI_FIELD(out, D, "ca_system_id", "0x%02x%02x(%d)", b[0], b[1], b.u16(0));
    // Only the low 5 bits of byte 2 belong to the 13-bit PID, and its 3 high bits are dropped from
    // both forms.
    PSI_FIELD(out, D, "ca_pid", "0x%02x%02x(%d)", b[2] & 0x1F, b[3], b.u13(2));
    // Any bytes after the fixed four are written as private data.
    if (b.size >= 5)
        bytes_field(out, D, "private_data_byte", b.data + 4, b.size - 4);
}

void dump_iso_639_language_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Entries are 4 bytes: a 3-character code and an audio type. A partial trailing entry is
    // dropped, and indexes start at 1.
    for (int i = 0; i < b.size / 4; ++i) {
        const uint8_t *e = b.data + 4 * i;
        open_eol(out, D, CRLF, "Audio_type index='%d'", i + 1);
        char_field(out, 11, "ISO_639_language_code", e, 3);
        PSI_FIELD(out, 11, "audio_type", "0x%02x", e[3]);
        close(out, D, "Audio_type");
    }
}

void dump_system_clock_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 2))
        return;
    // Bit 6 of byte 0, between the indicator and the 6-bit integer, is not written. The exponent
    // is the top 3 bits of byte 1.
    PSI_FIELD(out, D, "external_clock_reference_indicator", "%d", b[0] >> 7);
    PSI_FIELD(out, D, "clock_accuracy_integer", "%d", b[0] & 0x3F);
    PSI_FIELD(out, D, "clock_accuracy_exponent", "%d", b[1] >> 5);
}

void dump_multiplex_buffer_utilization_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 4))
        return;
    // Each bound is 15 bits: the low 7 bits of one byte and all of the next. The top bit of byte 2
    // is not written.
    PSI_FIELD(out, D, "bound_valid_flag", "%d", b[0] >> 7);
    PSI_FIELD(out, D, "LTW_offset_lower_bound", "%d", (b[0] & 0x7F) << 8 | b[1]);
    PSI_FIELD(out, D, "LTW_offset_upper_bound", "%d", (b[2] & 0x7F) << 8 | b[3]);
}

void dump_copyright_descriptor(const uint8_t *d, FILE *out)
{
    identifier_and_info(d, out, "copyright_identifier", "additional_copyright_info");
}

void dump_maximum_bitrate_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 3))
        return;
    // A 22-bit count times 400. Example: 0x00 0x01 0x2C is 300, written as 0x1d4c0(120000).
    int rate = ((b[0] & 0x3F) << 16 | b[1] << 8 | b[2]) * 400;
    PSI_FIELD(out, D, "maximum_bitrate", "0x%x(%d)", rate, rate);
}

void dump_private_data_indicator_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // The two-space suffix lands inside the element after the hex value.
    if (b.has(0, 4))
        four_bytes(out, "private_data_indicator", b, "  ");
}

void dump_smoothing_buffer_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 6))
        return;
    // The leak rate uses the same 22-bit by 400 scale, then integer division by 1000, which drops
    // any remainder. Example: 300 gives 120000 / 1000 = 120. The size keeps its raw 22-bit value.
    int leak = ((b[0] & 0x3F) << 16 | b[1] << 8 | b[2]) * 400 / 1000;
    int size = (b[3] & 0x3F) << 16 | b[4] << 8 | b[5];
    PSI_FIELD(out, D, "sb_leak_rate", "0x%x(%d)", leak, leak);
    PSI_FIELD(out, D, "sb_size", "0x%x(%d) ", size, size);
}

void dump_std_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Only bit 0 of byte 0 is written.
    if (b.has(0, 1))
        PSI_FIELD(out, D, "leak_valid_flag", "%d", b[0] & 1);
}

void dump_ibp_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 2))
        return;
    PSI_FIELD(out, D, "closed_gop_flag", "%d", b[0] >> 7);
    PSI_FIELD(out, D, "identical_gop_flag", "%d", (b[0] >> 6) & 1);
    // max_gop_length is the low 14 bits of the first two bytes, under the two flags.
    PSI_FIELD(out, D, "max_gop_length", "%d", b.u16(0) & 0x3FFF);
}

// The name is written as hex only, so no character set decoding is needed.
void dump_network_name_descriptor(const uint8_t *d, FILE *out) { whole_hex(d, out, "network_name", CRLF); }

void dump_service_list_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Entries are 3 bytes and a partial one is dropped. Indexes start at 1, and this attribute
    // uses double quotes.
    for (int i = 0; i < b.size / 3; ++i) {
        int at = 3 * i;
        open_eol(out, D, CRLF, "service index=\"%d\"", i + 1);
        PSI_FIELD(out, 11, "service_id", "0x%04x(%d)", b.u16(at), b.u16(at));
        PSI_FIELD(out, 11, "service_type", "0x%02x", b[at + 2]);
        PSI_FIELD(out, 11, "service_type_name", "%s", get_service_type_name(b[at + 2]));
        close(out, D, "service");
    }
}

void dump_satellite_delivery_system_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 11))
        return;   // shorter than the fixed body: the frame alone
    // BCD nibbles go through %x, so each nibble shows as its decimal digit. Example: 0x01 0x17
    // 0x75 0x00 gives 0x011 as "11", then "7", "75" and "00", writing 11.77500. A leading zero
    // nibble vanishes because the first %x has no width.
    PSI_FIELD(out, D, "frequency", "%x.%01x%02x%02x", b[0] << 4 | b[1] >> 4, b[1] & 0x0F, b[2], b[3]);
    // The same trick applies here: 0x01 0x92 writes 19.2.
    PSI_FIELD(out, D, "orbital_position", "%x.%01x", b[4] << 4 | b[5] >> 4, b[5] & 0x0F);
    int we = b[6] >> 7;
    PSI_FIELD(out, D, "west_east_flag", "0x%01x", we);
    PSI_FIELD(out, D, "west_east_flag_name", "%s", we ? "eastern position" : "western position");
    // Polarization is bits 6..5 of byte 6. The modulation field takes the low 5 bits, and the
    // three fields after it read parts of that same byte again.
    PSI_FIELD(out, D, "polarization", "0x%01x(%s)", (b[6] >> 5) & 3, get_polarization_name((b[6] >> 5) & 3));
    PSI_FIELD(out, D, "modulation", "0x%02x(%s)", b[6] & 0x1F, get_sat_modulation_name(b[6] & 0x1F));
    PSI_FIELD(out, D, "roll_off", "0x%02x", (b[6] >> 3) & 3);
    PSI_FIELD(out, D, "modulation_system", "0x%02x", (b[6] >> 2) & 1);
    PSI_FIELD(out, D, "modulation_type", "0x%02x", b[6] & 3);
    // Seven digits come from bytes 7..9 and the high nibble of byte 10, and %3x pads the integer
    // part to width 3. Example: 0x02 0x75 0x00 0x03 writes " 27.5000", and byte 10's low nibble,
    // 3, is FEC_inner.
    PSI_FIELD(out, D, "symbol_rate", "%3x.%01x%02x%01x", b[7] << 4 | b[8] >> 4, b[8] & 0x0F, b[9], b[10] >> 4);
    PSI_FIELD(out, D, "FEC_inner", "0x%01x(%s)", b[10] & 0x0F, get_fec_inner_name(b[10] & 0x0F));
}

void dump_cable_delivery_system_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 11))
        return;
    // The first byte prints as one or two digits. Example: 0x03 0x46 0x00 0x00 writes 346.0000.
    // Byte 4 and the high nibble of byte 5 are not written.
    PSI_FIELD(out, D, "Frequency", "%x%02x.%02x%02x", b[0], b[1], b[2], b[3]);
    PSI_FIELD(out, D, "FEC_outer", "%d(%s)", b[5] & 0x0F, get_fec_outer_name(b[5] & 0x0F));
    PSI_FIELD(out, D, "Modulation", "%d(%s)", b[6], get_cable_modulation_name(b[6]));
    PSI_FIELD(out, D, "symbol_rate", "%x.%01x%02x%01x", b[7] << 4 | b[8] >> 4, b[8] & 0x0F, b[9], b[10] >> 4);
    PSI_FIELD(out, D, "FEC_inner", "%d(%s)", b[10] & 0x0F, get_fec_inner_name(b[10] & 0x0F));
}

void dump_vbi_data_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    for (int pos = 0; b.has(pos, 2);) {
        int id = b[pos], len = b[pos + 1];
        // end is where this service's data stops, bounded by the payload. A service claiming too
        // many bytes therefore stops at the payload end.
        int end = b.clamp(pos + 2, len, b.size);
        // Lines in this writer end in LF, unlike the CRLF used by most writers.
        open_eol(out, D, LF, "data_service_id id= \"%d\"", id);
        PSI_FIELD_LF(out, 11, "data_service_descriptor_length", "%d", len);
        // For these ids each data byte is one line entry. It gets an empty reserved element, then
        // field parity from bit 5 and line offset from bits 4..0.
        if (id == 1 || id == 2 || (id >= 4 && id <= 7)) {
            for (int i = pos + 2; i < end; ++i) {
                tabs(out, 11);
                fprintf(out, "<reserved/>%s", LF);
                PSI_FIELD_LF(out, 11, "field_parity", "%d", (b[i] >> 5) & 1);
                PSI_FIELD_LF(out, 11, "line_offset", "%d", b[i] & 0x1F);
            }
        } else {
            tabs(out, 11);
            fprintf(out, "<reserved/>%s", LF);
        }
        close(out, D, "data_service_id", "");
        // end is at least pos + 2, so the loop advances and stops once fewer than 2 bytes remain.
        pos = end;
    }
}

void dump_vbi_teletext_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Entries are 5 bytes, and a partial trailing one is dropped. No element wraps each entry's
    // fields.
    for (int at = 0; b.has(at, 5); at += 5) {
        char_field(out, D, "ISO_639_language_code", b.data + at, 3, "", LF);
        // The teletext type is the top 5 bits of byte 3, the magazine its low 3 bits, and the page
        // all of byte 4.
        PSI_FIELD_LF(out, 11, "teletext_type", "%d", b[at + 3] >> 3);
        PSI_FIELD_LF(out, 11, "teletext_magazine_number", "%d", b[at + 3] & 7);
        PSI_FIELD_LF(out, 11, "teletext_page_number", "%d", b[at + 4]);
    }
}

void dump_bouquet_name_descriptor(const uint8_t *d, FILE *out) { whole_hex(d, out, "bouquet_name", CRLF); }

void dump_service_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 1))
        return;
    // The type and its name go into attributes. The element is closed even when the type byte is
    // all there is.
    open_eol(out, D, CRLF, "service_type type='0x%02x' name='%s'", b[0], get_service_type_name(b[0]));
    if (b.has(1, 1)) {
        int plen = b[1];
        // The declared length is written as read, but pend bounds the name to the payload. The two
        // can therefore differ on a short descriptor.
        int pend = b.clamp(2, plen, b.size);
        PSI_FIELD(out, 11, "service_provider_name_length", "%d", plen);
        hex_field(out, 11, "service_provider_name", b.data + 2, pend - 2, '"');
        // The service name length byte follows the clipped provider name and is read only when a
        // byte is left there.
        if (b.has(pend, 1)) {
            int nlen = b[pend];
            int nend = b.clamp(pend + 1, nlen, b.size);
            PSI_FIELD(out, 11, "service_name_length", "%d", nlen);
            hex_field(out, 11, "service_name", b.data + pend + 1, nend - pend - 1, '"');
        }
    }
    close(out, D, "service_type");
}

void dump_country_availability_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 1))
        return;
    // These fields sit at 11 tabs, one deeper than most writers use.
    PSI_FIELD_LF(out, 11, "country_availablity_flag", "%d", b[0] >> 7);
    PSI_FIELD_LF(out, 11, "reserved_future_use", "%d", b[0] & 0x7F);
    open(out, 11, "country_type", LF);
    // Country codes are 3 bytes each after the flag byte. One or two trailing bytes that cannot
    // make a code are dropped.
    for (int used = 0; used < b.size - 1 && b.has(1 + used, 3); used += 3)
        char_field(out, 12, "country_code", b.data + 1 + used, 3, "", LF);
    close(out, 11, "country_type", "");
}

void dump_linkage_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Seven fixed bytes: three 16-bit ids and the type.
    if (!b.has(0, 7))
        return;
    PSI_FIELD(out, D, "transport_stream_id", "0x%02x%02x", b[0], b[1]);
    PSI_FIELD(out, D, "original_network_id", "0x%02x%02x", b[2], b[3]);
    PSI_FIELD(out, D, "sdt_service_id", "0x%02x%02x", b[4], b[5]);
    int type = b[6];
    open_eol(out, D, CRLF, "linkage_type type='0x%02x'", type);
    PSI_FIELD(out, 11, "linkage_type_name", "%s", get_linkage_type_name(static_cast<uint8_t>(type)));
    int pos = 7;
    // Only type 8 has the extra hand-over byte, with hand_over in the top nibble and origin in bit
    // 0. Example: byte 7 = 0x10 gives hand_over 1 and origin 0, so network_id and
    // initial_service_id follow and private data starts at byte 12.
    if (type == 8 && b.has(7, 1)) {
        int hand_over = b[7] >> 4, origin = b[7] & 1;
        PSI_FIELD(out, 11, "hand_over_type", "0x%01x", hand_over);
        PSI_FIELD(out, 11, "hand_over_type_name", "%s", get_hand_over_type_name(static_cast<uint8_t>(hand_over)));
        PSI_FIELD(out, 11, "origin_type", "0x%01x", origin);
        PSI_FIELD(out, 11, "origin_type_name", "%s", origin ? "sdt" : "nit");
        pos = 8;
        // Each optional id is written only when both of its bytes remain, and pos moves only past
        // ids actually read.
        if (hand_over >= 1 && hand_over <= 3 && b.has(pos, 2)) {
            PSI_FIELD(out, 11, "network_id", "0x%02x%02x", b[pos], b[pos + 1]);
            pos += 2;
        }
        if (origin == 0 && b.has(pos, 2)) {
            PSI_FIELD(out, 11, "initial_service_id", "0x%02x%02x", b[pos], b[pos + 1]);
            pos += 2;
        }
    }
    // Everything from pos to the end goes here, possibly nothing; for types other than 8 that
    // starts at byte 7.
    bytes_field(out, 11, "private_data_byte", b.data + pos, b.size - pos);
    close(out, D, "linkage_type");
}

void dump_nvod_reference_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Entries are three 16-bit ids, each set in its own id element, and a partial entry is
    // dropped.
    for (int at = 0; b.has(at, 6); at += 6) {
        open(out, D, "id", LF);
        PSI_FIELD_LF(out, 11, "transport_stream_id", "%d", b.u16(at));
        PSI_FIELD_LF(out, 11, "original_network_id", "%d", b.u16(at + 2));
        PSI_FIELD_LF(out, 11, "service_id", "%d", b.u16(at + 4));
        close(out, D, "id", LF);
    }
}

void dump_short_event_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 3))
        return;
    // The language code is written once 3 bytes exist. Each later length is read only if its byte
    // is present.
    char_field(out, D, "ISO_639_language_code", b.data, 3);
    if (!b.has(3, 1))
        return;
    int nlen = b[3];
    // nend bounds the name, and the text length byte is taken right after the clipped name.
    int nend = b.clamp(4, nlen, b.size);
    PSI_FIELD(out, D, "event_name_length", "%d", nlen);
    hex_field(out, D, "event_name", b.data + 4, nend - 4);
    if (!b.has(nend, 1))
        return;
    int tlen = b[nend];
    int tend = b.clamp(nend + 1, tlen, b.size);
    PSI_FIELD(out, D, "text_length", "%d", tlen);
    hex_field(out, D, "text_char", b.data + nend + 1, tend - nend - 1);
}

void dump_extended_event_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Five fixed bytes: the two number nibbles, the language code and length_of_items.
    if (!b.has(0, 5))
        return;
    PSI_FIELD(out, D, "descriptor_number", "0x%01x", b[0] >> 4);
    PSI_FIELD(out, D, "last_descriptor_number", "0x%01x", b[0] & 0x0F);
    char_field(out, D, "ISO_639_language_code", b.data + 1, 3);
    int items_len = b[4];
    PSI_FIELD(out, D, "length_of_items", "0x%02x(%d)", items_len, items_len);
    // items_end limits the item loop to both length_of_items and the payload. text_length is then
    // read from wherever the items stopped.
    int items_end = b.clamp(5, items_len, b.size);
    int pos = 5;
    // Each item is a description length and its characters, then an item length and its
    // characters. Indexes start at 1, and lines go at 12 tabs.
    for (int index = 1; pos < items_end; ++index) {
        int dlen = b[pos];
        int dend = b.clamp(pos + 1, dlen, items_end);
        tabs(out, 12);
        fprintf(out, "<item_description_length index='%d'>%d</item_description_length>%s", index, dlen, LF);
        tabs(out, 12);
        fprintf(out, "<item_description_char index='%d' hex='%s'></item_description_char>%s", index,
                get_hex_str(b.data + pos + 1, dend - pos - 1), LF);
        // When the description reaches the end of the items, no item length exists; pos jumps to
        // items_end so the text follows.
        if (dend >= items_end) {
            pos = items_end;
            break;
        }
        int ilen = b[dend];
        int iend = b.clamp(dend + 1, ilen, items_end);
        tabs(out, 12);
        fprintf(out, "<item_length index='%d'>%d</item_length>%s", index, ilen, LF);
        tabs(out, 12);
        fprintf(out, "<item_char index='%d' hex='%s'></item_char>%s", index,
                get_hex_str(b.data + dend + 1, iend - dend - 1), LF);
        // iend is at least dend + 1, which is past pos, so each pass advances.
        pos = iend;
    }
    if (!b.has(pos, 1))
        return;
    int tlen = b[pos];
    int tend = b.clamp(pos + 1, tlen, b.size);
    PSI_FIELD(out, D, "text_length", "%d", tlen);
    // The text characters sit at 11 tabs while text_length sits at D.
    hex_field(out, 11, "text_char", b.data + pos + 1, tend - pos - 1);
}

void dump_component_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Six fixed bytes come before the optional text.
    if (!b.has(0, 6))
        return;
    // The high nibble of byte 0 is written as reserved and the low nibble as stream_content, each
    // in hex and in decimal.
    PSI_FIELD(out, D, "reserved_future_use", "0x%01x(%d)", b[0] >> 4, b[0] >> 4);
    PSI_FIELD(out, D, "stream_content", "0x%01x(%d)", b[0] & 0x0F, b[0] & 0x0F);
    PSI_FIELD(out, D, "component_type", "0x%02x(%d)", b[1], b[1]);
    PSI_FIELD(out, D, "component_tag", "0x%02x(%d)", b[2], b[2]);
    char_field(out, D, "ISO_639_language_code", b.data + 3, 3);
    // The text is every byte after the sixth, and may be empty.
    hex_field(out, 11, "text_char", b.data + 6, b.size - 6);
}

void dump_stream_identifier_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Only byte 0 is written, with an LF line end.
    if (b.has(0, 1))
        PSI_FIELD_LF(out, D, "component_tag", "%d", b[0]);
}

void dump_content_descriptor(const uint8_t *d, FILE *out)
{
    indexed_loop(out, body(d), 2, "number_of_nibbles", [out](span e) {
        // Entries are 2 bytes, a content byte and a user byte. Both user nibbles are written under
        // the same element name.
        uint8_t c = e[0], u = e[1];
        PSI_FIELD(out, 12, "content_nibble_level_1", "0x%01x", c >> 4);
        // get_content_nibble_name gets the whole content byte, with 1 for the level-1 name and 0
        // for level 2.
        PSI_FIELD(out, 12, "content_nibble_level_1_name", "%s", get_content_nibble_name(c, 1));
        PSI_FIELD(out, 12, "content_nibble_level_2", "0x%01x", c & 0x0F);
        PSI_FIELD(out, 12, "content_nibble_level_2_name", "%s", get_content_nibble_name(c, 0));
        PSI_FIELD(out, 12, "user_nibble", "0x%01x", u >> 4);
        PSI_FIELD(out, 12, "user_nibble", "0x%01x", u & 0x0F);
    });
}

void dump_parental_rating_descriptor(const uint8_t *d, FILE *out)
{
    indexed_loop(out, body(d), 4, "number_of_countries", [out](span e) {
        // The country code goes at D tabs while the rating lines go at 12, inside the index
        // element at 11.
        char_field(out, D, "country_code", e.data, 3);
        PSI_FIELD(out, 12, "rating", "0x%02x", e[3]);
        PSI_FIELD(out, 12, "rating_name", "%s", get_parental_rating_name(e[3]));
    });
}

void dump_local_time_offset_descriptor(const uint8_t *d, FILE *out)
{
    indexed_loop(out, body(d), 13, "country_loop", [out](span e) {
        // Two spaces precede the code inside its element. The region id is the top 6 bits of byte
        // 3 and the polarity bit 0; bit 1 is not written.
        char_field(out, D, "country_code", e.data, 3, "  ");
        PSI_FIELD(out, 12, "country_region_id", "%d", e[3] >> 2);
        PSI_FIELD(out, 12, "local_time_offset_polarity", "%d", e[3] & 1);
        // Bytes go through %02x, so BCD hours and minutes show as digits. Example: 0x01 0x30
        // writes 01:30(hh:mm).
        PSI_FIELD(out, 12, "local_time_offset", "%02x:%02x(hh:mm)", e[4], e[5]);
        // The five bytes appear in hex, followed by the text get_mjd_time_str builds from those
        // same bytes.
        PSI_FIELD(out, 12, "time_of_change", "0x%02x%02x%02x%02x%02x%s", e[6], e[7], e[8], e[9], e[10],
                  get_mjd_time_str(e.data + 6));
        PSI_FIELD(out, 12, "next_time_offset", "%02x:%02x(hh:mm)", e[11], e[12]);
    });
}

void dump_subtitling_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Entries are 8 bytes, with fields at D and LF line ends and no element per entry.
    for (int at = 0; b.has(at, 8); at += 8) {
        char_field(out, D, "ISO_639_language_code", b.data + at, 3, "", LF);
        PSI_FIELD_LF(out, D, "subtitling_type", "%d", b[at + 3]);
        PSI_FIELD_LF(out, D, "composition_page_id", "%d", b.u16(at + 4));
        PSI_FIELD_LF(out, D, "ancillary_page_id", "%d", b.u16(at + 6));
    }
}

void dump_terrestrial_delivery_system_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 11))
        return;   // shorter than the fixed body: the frame alone
    // Casting before the shift keeps b[0] << 24 unsigned. The product uses long long because a
    // 32-bit count times 10 can exceed 32 bits. Example: f = 47400000 writes 474000000.
    uint32_t f = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    PSI_FIELD(out, D, "center_frequency", "%lld", static_cast<long long>(f) * 10);
    // Bandwidth is the top 3 bits of byte 4. Byte 5 splits into constellation (2 bits), hierarchy
    // (3) and HP rate (3), and byte 6 into LP rate (3), guard (2), mode (2) and the
    // other-frequency bit.
    int bw = b[4] >> 5, con = b[5] >> 6, hier = (b[5] >> 3) & 7, hp = b[5] & 7, lp = b[6] >> 5;
    int guard = (b[6] >> 3) & 3, mode = (b[6] >> 1) & 3, other = b[6] & 1;
    PSI_FIELD(out, D, "bandwidth", "0x%1x", bw);
    PSI_FIELD(out, D, "bandwidth_name", "%s", get_bandwidth_name(static_cast<uint8_t>(bw)));
    PSI_FIELD(out, D, "constellation", "0x%1x", con);
    PSI_FIELD(out, D, "constellation_name", "%s", get_constellation_name(static_cast<uint8_t>(con)));
    PSI_FIELD(out, D, "hierarchy_information", "0x%1x(%s)", hier, get_hierarchy_name(static_cast<uint8_t>(hier)));
    PSI_FIELD(out, D, "code_rate-HP_stream", "0x%1x(%s)", hp, get_code_rate_name(static_cast<uint8_t>(hp)));
    PSI_FIELD(out, D, "code_rate-LP_stream", "0x%1x(%s)", lp, get_code_rate_name(static_cast<uint8_t>(lp)));
    PSI_FIELD(out, D, "guard_interval", "0x%1x(%s)", guard, get_guard_interval_name(static_cast<uint8_t>(guard)));
    PSI_FIELD(out, D, "transmission_mode", "0x%1x(%s)", mode,
              get_transmission_mode_name(static_cast<uint8_t>(mode)));
    PSI_FIELD(out, D, "other_frequency_flag", "0x%1x(%s)", other,
              other ? "one or more other frequencies in use" : "no other frequency in use");
    // Bytes 7..10 are written together as one hex value.
    PSI_FIELD(out, D, "reserved_future_use", "0x%02x%02x%02x%02x", b[7], b[8], b[9], b[10]);
}

void dump_multilingual_network_name_descriptor(const uint8_t *d, FILE *out)
{
    // The whole payload as hex, with an LF line end.
    whole_hex(d, out, "network_name", LF);
}

void dump_multilingual_bouquet_name_descriptor(const uint8_t *d, FILE *out)
{
    whole_hex(d, out, "bouquet_name", LF);
}

void dump_multilingual_service_name_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Each entry is a 3-byte code, then the provider length and name, then the service length and
    // name. A new entry starts only while 3 bytes remain.
    for (int pos = 0; b.has(pos, 3);) {
        tabs(out, D);
        // The code appears as six hex digits, two spaces, then its characters.
        fprintf(out, "<iso_639_language_code>0x%02x%02x%02x  ", b[pos], b[pos + 1], b[pos + 2]);
        chars(out, b.data + pos, 3);
        fprintf(out, "</iso_639_language_code>%s", CRLF);
        pos += 3;
        if (!b.has(pos, 1))
            break;
        int plen = b[pos];
        int pend = b.clamp(pos + 1, plen, b.size);
        PSI_FIELD(out, 11, "service_provider_name_length", "%d", plen);
        // A zero-length name writes only its length line.
        if (plen)
            hex_field(out, D, "service_provider_name", b.data + pos + 1, pend - pos - 1);
        // pos moves past the bounded name, so a truncated entry ends the loop at the next check.
        pos = pend;
        if (!b.has(pos, 1))
            break;
        int nlen = b[pos];
        int nend = b.clamp(pos + 1, nlen, b.size);
        PSI_FIELD(out, 11, "service_name_length", "%d", nlen);
        if (nlen)
            hex_field(out, D, "service_name", b.data + pos + 1, nend - pos - 1);
        pos = nend;
    }
}

void dump_private_data_specifier_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Written only when all four bytes are present.
    if (b.has(0, 4))
        four_bytes(out, "private_data_specifier", b);
}

void dump_data_broadcast_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 4))
        return;
    // The id goes into an attribute as 16-bit hex, with the tag and selector length inside the
    // element.
    open_eol(out, D, CRLF, "data_broadcast_id id='0x%02x%02x'", b[0], b[1]);
    PSI_FIELD(out, 11, "component_tag", "0x%02x", b[2]);
    PSI_FIELD(out, 11, "selector_length", "0x%02x", b[3]);
    // send bounds the selector. The language code and text follow only if 4 bytes remain after it.
    int send = b.clamp(4, b[3], b.size);
    bytes_field(out, 11, "selector_byte", b.data + 4, send - 4);
    if (b.has(send, 4)) {
        tabs(out, 11);
        fprintf(out, "<iso_639_language_code>0x%02x%02x%02x  ", b[send], b[send + 1], b[send + 2]);
        chars(out, b.data + send, 3);
        fprintf(out, "</iso_639_language_code>%s", CRLF);
        // The fourth byte after the selector is the text length, and the text is bounded by the
        // payload.
        int tlen = b[send + 3];
        int tend = b.clamp(send + 4, tlen, b.size);
        PSI_FIELD(out, 11, "text_length", "0x%02x", tlen);
        hex_field(out, 11, "text_char", b.data + send + 4, tend - send - 4);
    }
    close(out, D, "data_broadcast_id");
}

void dump_data_broadcast_id_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 2))
        return;
    PSI_FIELD(out, D, "data_broadcast_id", "0x%02x%02x", b[0], b[1]);
    // Every byte after the 2-byte id goes into the selector element, which may be empty.
    bytes_field(out, D, "id_selector_byte", b.data + 2, b.size - 2);
}

void dump_application_signalling_descriptor(const uint8_t *d, FILE *out)
{
    indexed_loop(out, body(d), 3, "loop_number", [out](span e) {
        // Entries are 3 bytes: a 16-bit type with its name, then the version from the low 5 bits
        // of byte 2.
        PSI_FIELD(out, 11, "application_type", "0x%02x%02x  %s", e[0], e[1], get_application_type_name(e.u16(0)));
        PSI_FIELD(out, 11, "ait_version_number", "0x%02x", e[2] & 0x1F);
    });
}

namespace {

// service_id, visible_service_flag and logical_channel_number of a 4-byte entry at 11 tabs;
// the v2 form has the constant reserved field between the last two.
void logical_channel_entry(FILE *out, span b, int at, bool v2)
{
    // The visible flag is the top bit of byte 2. The channel number is 10 bits: the low 2 bits of
    // byte 2 plus byte 3. Example: 0x81 0x2C is visible, channel 300. Bits 6..2 are not written.
    int visible = b[at + 2] >> 7;
    PSI_FIELD(out, 11, "service_id", "0x%04x(%d)", b.u16(at), b.u16(at));
    PSI_FIELD(out, 11, "visible_service_flag", "0x%01x =  %s", visible, visible ? "visible" : "invisible");
    // In the v2 form the reserved field is the fixed text 0x0, not read from the data.
    if (v2)
        PSI_FIELD(out, 11, "reserved_future_use", "%s", "0x0");
    PSI_FIELD(out, 11, "logical_channel_number", "%d", (b[at + 2] & 3) << 8 | b[at + 3]);
}

}  // namespace

void dump_logical_channel_descriptor(const uint8_t *d, FILE *out)
{
    // Entries are 4 bytes, and a partial trailing one is dropped.
    indexed_loop(out, body(d), 4, "number_of_services", [out](span e) { logical_channel_entry(out, e, 0, false); });
}

void dump_logical_channel_v2_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // Each list is an id byte, a name length and name, a 3-byte country code, then a length and
    // 4-byte service entries. List indexes start at 0.
    for (int pos = 0, index = 0; b.has(pos, 2); ++index) {
        open_eol(out, D, CRLF, "channel_list index=\"%d\"", index);
        PSI_FIELD(out, 11, "channel_list_id", "%d", b[pos]);
        int nlen = b[pos + 1];
        int nend = b.clamp(pos + 2, nlen, b.size);
        PSI_FIELD(out, 11, "channel_list_name_length", "%d", nlen);
        tabs(out, 11);
        // The name hex and its close tag share a line, and the close tag comes after D tabs.
        fprintf(out, "<channel_list_name hex='%s'>", get_hex_str(b.data + pos + 2, nend - pos - 2));
        tabs(out, D);
        fprintf(out, "</channel_list_name>%s", CRLF);
        pos = nend;
        if (b.has(pos, 4)) {
            // The three country-code bytes are written as one 24-bit decimal number.
            PSI_FIELD(out, 11, "country_code", "%d", b[pos] << 16 | b[pos + 1] << 8 | b[pos + 2]);
            int slen = b[pos + 3];
            int send = b.clamp(pos + 4, slen, b.size);
            PSI_FIELD(out, 11, "number_of_services_length", "%d", slen);
            // Service entries are written while a whole 4-byte entry fits before send. A partial
            // entry is dropped, and indexes restart at 0 for each list.
            for (int at = pos + 4, i = 0; at + 4 <= send; at += 4, ++i) {
                open_eol(out, 11, CRLF, "number_of_services index='%d'", i);
                logical_channel_entry(out, b, at, true);
                close(out, 11, "number_of_services");
            }
            pos = send;
        } else {
            // With fewer than 4 bytes after the name, the list ends and the outer loop stops.
            pos = b.size;
        }
        close(out, D, "channel_list");
    }
}

void dump_rcs_content_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    // An empty payload writes nothing, not even the element.
    if (b.size == 0)
        return;
    // The attribute holds the byte count, and each byte is written as one table id with its name.
    open_eol(out, D, CRLF, "number_of_table_id id='%d'", b.size);
    for (int i = 0; i < b.size; ++i)
        PSI_FIELD(out, 11, "table_id", "0x%02x  %s", b[i], get_rcs_table_name(b[i]));
    close(out, D, "number_of_table_id");
}

void dump_opentv_track_tag_descriptor(const uint8_t *d, FILE *out)
{
    span b = body(d);
    if (!b.has(0, 4))
        return;
    tabs(out, D);
    // Four bytes appear as hex, then two spaces, then the same bytes as characters.
    fprintf(out, "<opentv_track_tag>0x%02x%02x%02x%02x  ", b[0], b[1], b[2], b[3]);
    chars(out, b.data, 4);
    fprintf(out, "</opentv_track_tag>%s", CRLF);
}

// ---- AIT descriptor loop -------------------------------------------------------------

namespace {

// Same depth as D, inside the AIT descriptor_data element opened at 9 tabs.
constexpr int AD = 10;   // depth of the AIT descriptors' fields

void ait_application(span b, FILE *out)
{
    // An empty payload writes nothing.
    if (!b.has(0, 1))
        return;
    int plen = b[0];
    int pend = b.clamp(1, plen, b.size);
    PSI_FIELD(out, AD, "application_profiles_length", "%d", plen);
    // Profiles are 5 bytes each: a 16-bit profile and three version bytes; a partial one is
    // dropped. Example: plen 10 in a long payload gives pend 11 and 2 profiles, while plen 7 gives
    // 1 profile and 2 unread bytes.
    int profiles = (pend - 1) / 5;
    if (profiles > 0) {
        open_eol(out, AD, CRLF, "application_profiles total='%d'", profiles);
        for (int i = 0; i < profiles; ++i) {
            int at = 1 + 5 * i;
            open_eol(out, AD + 1, CRLF, "index index='%d'", i);
            PSI_FIELD(out, AD + 2, "application_profile", "0x%04x", b.u16(at));
            PSI_FIELD(out, AD + 2, "version_major", "%d", b[at + 2]);
            PSI_FIELD(out, AD + 2, "version_minor", "%d", b[at + 3]);
            PSI_FIELD(out, AD + 2, "version_micro", "%d", b[at + 4]);
            close(out, AD + 1, "index");
        }
        close(out, AD, "application_profiles");
    }
    // The flag bytes are taken after the bounded profile list, so an overstated plen leaves them
    // unread.
    int pos = pend;
    if (!b.has(pos, 2))
        return;
    // service_bound is bit 7 and visibility bits 6..5 of the first byte, and the priority is the
    // whole next byte.
    PSI_FIELD(out, AD, "service_bound_flag", "%d", b[pos] >> 7);
    PSI_FIELD(out, AD, "visibility", "%d", (b[pos] >> 5) & 3);
    PSI_FIELD(out, AD, "application_priority", "%d", b[pos + 1]);
    pos += 2;
    // Each remaining byte is one label, and total counts them; it may be 0.
    open_eol(out, AD, CRLF, "transport_protocols total='%d'", b.size - pos);
    for (; pos < b.size; ++pos)
        PSI_FIELD(out, AD + 1, "transport_protocol_label", "%d", b[pos]);
    close(out, AD, "transport_protocols");
}

void ait_application_name(span b, FILE *out)
{
    open(out, AD, "languages");
    // Each entry is a 3-byte code, a length byte and the name, read while 4 bytes remain. nend is
    // at least pos + 4, so the loop advances.
    for (int pos = 0, i = 0; b.has(pos, 4); ++i) {
        int nlen = b[pos + 3];
        int nend = b.clamp(pos + 4, nlen, b.size);
        open_eol(out, AD + 1, CRLF, "index index='%d'", i);
        char_field(out, AD + 2, "iso_639_language_code", b.data + pos, 3);
        PSI_FIELD(out, AD + 2, "application_name_length", "%d", nlen);
        hex_field(out, AD + 2, "application_name", b.data + pos + 4, nend - pos - 4);
        close(out, AD + 1, "index");
        pos = nend;
    }
    close(out, AD, "languages");
}

void ait_transport_protocol(span b, FILE *out)
{
    if (!b.has(0, 3))
        return;
    // The 16-bit protocol id comes first, then the label byte. The raw selector bytes from byte 3
    // are written before any decoding.
    int protocol = b.u16(0);
    open_eol(out, AD, CRLF, "protocol_id id='0x%04x'", protocol);
    PSI_FIELD(out, AD + 1, "transport_protocol_label", "0x%02x", b[2]);
    tabs(out, AD + 1);
    fputs("<selector_bytes>", out);
    for (int i = 3; i < b.size; ++i)
        fprintf(out, " %02x", b[i]);
    fprintf(out, "</selector_bytes>%s", CRLF);
    int pos = 3;
    // Only protocols 1 and 2 are decoded further; others show only the raw selector.
    if ((protocol == 1 || protocol == 2) && b.has(pos, 1)) {
        int remote = b[pos] >> 7;
        // The remote flag is bit 7. When it is set, 6 more bytes are skipped without being written
        // before the component tag or alignment byte.
        pos += 1 + (remote ? 6 : 0);
        if (protocol == 1) {
            open_eol(out, AD + 1, CRLF, "remote_connection Data='%d'", remote);
            if (b.has(pos, 1))
                PSI_FIELD(out, AD + 2, "component_tag", "0x%02x", b[pos]);
            close(out, AD + 1, "remote_connection");
        } else {
            PSI_FIELD(out, AD + 1, "remote_connection", "%d", remote);
            if (b.has(pos, 1)) {
                // The alignment indicator is bit 7, and a list of length-prefixed URLs follows it.
                PSI_FIELD(out, AD + 1, "alignment_indicator", "%d", b[pos] >> 7);
                ++pos;
                open(out, AD + 1, "urls");
                for (int i = 0; b.has(pos, 1); ++i) {
                    int ulen = b[pos];
                    int uend = b.clamp(pos + 1, ulen, b.size);
                    open_eol(out, AD + 2, CRLF, "index index='%d'", i);
                    PSI_FIELD(out, AD + 3, "url_length", "%d", ulen);
                    // ulen is at most 255 and is bounded by the payload, so n is at most 255 and
                    // the terminator always fits. The URL bytes are written as hex, then the
                    // terminated copy goes to xml_put_dvb_string.
                    char url[256];
                    int n = uend - pos - 1;
                    memcpy(url, b.data + pos + 1, n);
                    url[n] = '\0';
                    tabs(out, AD + 3);
                    fputs("<url_byte>", out);
                    for (int k = 0; k < n; ++k)
                        fprintf(out, " %02x", b[pos + 1 + k]);
                    fputs(" = ", out);
                    xml_put_dvb_string(out, url);
                    fprintf(out, "</url_byte>%s", CRLF);
                    close(out, AD + 2, "index");
                    // uend is at least pos + 1, so each URL advances the loop.
                    pos = uend;
                }
                close(out, AD + 1, "urls");
            }
        }
    }
    close(out, AD, "protocol_id");
}

}  // namespace

int dump_ait_descriptors(const uint8_t *loop, int length, FILE *out)
{
    // A null loop or stream writes nothing and reports 0 descriptors.
    if (!loop || !out)
        return 0;
    return walk(loop, length, [out](const uint8_t *d) {
        span b = body(d);
        // This frame differs from dump_descriptors. The element is descriptor_tag, names come from
        // the AIT list, and the raw bytes follow the descriptor_data open tag directly, with no
        // text element.
        open_eol(out, 8, CRLF, "descriptor_tag tag='0x%02x'", d[0]);
        PSI_FIELD(out, 9, "descriptor_tag_name", "%s", get_ait_descriptor_name(d[0]));
        PSI_FIELD(out, 9, "descriptor_length", "%d", d[1]);
        tabs(out, 9);
        fputs("<descriptor_data>", out);
        put_hex(out, b.data, b.size);
        fputs(CRLF, out);
        // Only tags 0x00, 0x01, 0x02 and 0x5F are decoded; any other tag shows only its raw bytes.
        switch (d[0]) {
        case 0x00:
            ait_application(b, out);
            break;
        case 0x01:
            ait_application_name(b, out);
            break;
        case 0x02:
            ait_transport_protocol(b, out);
            break;
        case 0x5F:
            // The specifier is read as 32 bits, most significant byte first, and written as
            // unsigned decimal. The cast keeps the byte 0 << 24 shift out of signed int.
            if (b.has(0, 4))
                PSI_FIELD_LF(out, AD, "private_data_specifier", "%u",
                             static_cast<unsigned>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
            break;
        default:
            break;
        }
        close(out, 9, "descriptor_data");
        close(out, 8, "descriptor_tag");
    });
}
