// Section writers and the frame of the PSI/SI XML document. Fields are read most
// significant byte first; a part of a section whose bytes are not there is not written,
// loops take only entries whose fixed head lies before the CRC_32, and each entry's inner
// loop ends at the enclosing loop's end.
#include "pelvo/dump_section.h"

#include <cstring>

#include "pelvo/dump_descriptors.h"
#include "pelvo/psi_names.h"
#include "pelvo/xml_out.h"
#include "psi/psi_section.h"

using namespace psi_xml;

namespace {

// The section's bytes: section_length + 3 of them, no more than are readable.
span section_span(const uint8_t *s, int size)
{
    // Reads the 12-bit section_length from the low nibble of byte 1 and byte 2, and shortens size
    // only when the section claims fewer bytes than are readable. Example: 200 readable bytes with
    // section_length 0x0B5 (181) gives 184 bytes; 100 readable bytes with the same length stay at
    // 100.
    if (size >= 3) {
        int len = (s[1] & 0x0F) << 8 | s[2];
        if (len + 3 < size)
            size = len + 3;
    }
    // A negative size becomes an empty span, so every later has() check fails and nothing is read.
    return span{s, size < 0 ? 0 : size};
}

// Where the entries of a long-form section end: before the CRC_32.
int payload_end(span s) { return s.size >= 4 ? s.size - 4 : 0; }

// An empty or inverted range writes nothing, so callers can pass a clamped end without checking it
// first.
void descriptors(span s, int pos, int end, FILE *out)
{
    if (end > pos)
        dump_descriptors(s.data + pos, end - pos, out);
}

// The first five header rows; false when the section has not even them.
bool short_header(span s, int depth, const char *flag_name, FILE *out)
{
    // Bytes 0 to 2 hold table_id, the flags and section_length; without all three no row is
    // written and the caller stops.
    if (!s.has(0, 3))
        return false;
    PSI_FIELD(out, depth, "table_id", "0x%02x", s[0]);
    PSI_FIELD(out, depth, "section_syntax_indicator", "0x%02x", s[1] >> 7);
    PSI_FIELD(out, depth, flag_name, "0x%01x", (s[1] >> 6) & 1);
    PSI_FIELD(out, depth, "reserved_1", "0x%01x", (s[1] >> 4) & 3);
    // section_length is written twice, in hexadecimal and in decimal, so the format takes the same
    // value two times.
    PSI_FIELD(out, depth, "section_length", "0x%02x(%d)", s.u12(1), s.u12(1));
    return true;
}

// Reads bytes 5 to 7 without checking them, so callers must first have checked bytes 3 to 7 with
// has(3, 5).
void version_rows(span s, int depth, FILE *out)
{
    PSI_FIELD(out, depth, "version_number", "0x%02x", (s[5] >> 1) & 0x1F);
    PSI_FIELD(out, depth, "current_next_indicator", "0x%01x", s[5] & 1);
    PSI_FIELD(out, depth, "section_number", "0x%02x(%d)", s[6], s[6]);
    PSI_FIELD(out, depth, "last_section_number", "0x%02x(%d)", s[7], s[7]);
}

// The eleven rows of a long-form header with the identifier written by id_format; false
// when the section is shorter than the header.
bool long_header(span s, int depth, const char *flag_name, const char *id_name, const char *id_format, FILE *out)
{
    // has(3, 5) covers bytes 3 to 7: the two identifier bytes plus the bytes that reserved_2 and
    // version_rows read.
    if (!short_header(s, depth, flag_name, out) || !s.has(3, 5))
        return false;
    tabs(out, depth);
    fprintf(out, "<%s>", id_name);
    // The identifier is passed twice, so id_format may use one conversion ("0x%04x") or two
    // ("0x%04x(%d)" for the EIT service_id); printf evaluates and ignores an unused extra
    // argument.
    fprintf(out, id_format, s.u16(3), s.u16(3));
    fprintf(out, "</%s>%s", id_name, CRLF);
    PSI_FIELD(out, depth, "reserved_2", "0x%01x", s[5] >> 6);
    version_rows(s, depth, out);
    return true;
}

// The CRC row is written only when all four bytes at pos are readable; a truncated section simply
// ends without it.
void crc_row(span s, int pos, int depth, FILE *out)
{
    if (s.has(pos, 4))
        PSI_FIELD(out, depth, "crc_32", "0x%02x%02x%02x%02x", s[pos], s[pos + 1], s[pos + 2], s[pos + 3]);
}

// A 12-bit length field at pos and the loop it announces: the loop's end, bounded by limit.
int loop_after(span s, int pos, int limit) { return s.clamp(pos + 2, s.u12(pos), limit); }

// The UTC time is the five bytes after the short header, written as hexadecimal and then as the
// text get_mjd_time_str makes from them; it is always at depth 4.
void utc_time_row(span s, FILE *out)
{
    if (!s.has(3, 5))
        return;
    tabs(out, 4);
    fputs("<utc_time>0x", out);
    put_hex(out, s.data + 3, 5);
    fprintf(out, " = %s</utc_time>%s", get_mjd_time_str(s.data + 3), CRLF);
}

}  // namespace

// The PAT has a long header and then fixed four-byte entries (program_number, then a 13-bit PID),
// with no descriptor loops.
void dump_pat_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (!long_header(s, 4, "flag_0", "transport_stream_id", "0x%04x", out))
        return;
    // section_length counts from byte 3, and nine of those bytes are the header rest and the
    // CRC_32. A length below 9 gives a count of zero or less, so the loop writes no entry.
    // Example: with section_length 13 and 16 readable bytes, declared is (13 - 9) / 4 = 1 and room
    // is (12 - 8) / 4 = 1, so one program is written and the CRC is read at 12.
    int declared = (s.u12(1) - 9) / 4;
    int room = (payload_end(s) - 8) / 4;
    int count = declared < room ? declared : room;
    open(out, 4, "program");
    int pos = 8;
    for (int i = 0; i < count; ++i, pos += 4) {
        // The PID is the low 13 bits of the two bytes after program_number.
        int number = s.u16(pos), pid = s.u13(pos + 2);
        open_eol(out, 5, CRLF, "program_num program_num='0x%02x%02x(%d)'", s[pos], s[pos + 1], number);
        PSI_FIELD(out, 5, "program_number", "0x%02x%02x(%d)", s[pos], s[pos + 1], number);
        PSI_FIELD(out, 5, "reserved_r1", "0x%01x", s[pos + 2] >> 5);
        PSI_FIELD(out, 6, "pmt_pid", "0x%02x%02x(%d)", s[pos + 2] & 0x1F, s[pos + 3], pid);
        close(out, 5, "program_num");
    }
    close(out, 4, "program");
    // pos has moved past the last entry written, so the CRC row follows directly after the
    // entries.
    crc_row(s, pos, 4, out);
}

// The CAT header has no identifier field: after byte 2 there are 18 reserved bits and then the
// version rows.
void dump_cat_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (!short_header(s, 4, "flag_0", out) || !s.has(3, 5))
        return;
    // Joins all 8 bits of byte 3, all 8 of byte 4 and the top 2 of byte 5 into one 18-bit value.
    PSI_FIELD(out, 4, "reserved_2", "0x%05x", s[3] << 10 | s[4] << 2 | s[5] >> 6);
    version_rows(s, 4, out);
    int end = payload_end(s);
    // A section_length above 9 means that at least one descriptor byte lies between the header and
    // the CRC_32.
    if (s.u12(1) > 9 && end > 8) {
        open(out, 5, "descriptors");
        descriptors(s, 8, end, out);
        close(out, 5, "descriptors");
    }
    // When there is no loop, the CRC is looked for directly after the eight header bytes.
    crc_row(s, end > 8 ? end : 8, 4, out);
}

// The PMT is written one level deeper than the other tables (depth 5); it needs bytes 8 to 11 for
// the PCR PID and program_info_length.
void dump_pmt_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (!long_header(s, 5, "flag_0", "program_number", "0x%04x", out) || !s.has(8, 4))
        return;
    int end = payload_end(s);
    int info_len = s.u12(10);
    PSI_FIELD(out, 5, "reserved_3", "0x%01x", s[8] >> 5);
    PSI_FIELD(out, 5, "pcr_pid", "0x%04x(%d)", s.u13(8), s.u13(8));
    PSI_FIELD(out, 5, "reserved_4", "0x%01x", s[10] >> 4);
    PSI_FIELD(out, 5, "program_info_length", "0x%04x (%d)", info_len, info_len);
    // The program info loop ends at 12 + info_len, but never past the CRC_32; the component loop
    // starts there.
    int pos = s.clamp(12, info_len, end);
    // The wrapper element follows the declared length, so a nonzero length whose bytes are missing
    // gives an empty element.
    if (info_len) {
        open(out, 5, "program_info_descriptors");
        descriptors(s, 12, pos, out);
        close(out, 5, "program_info_descriptors");
    }
    open(out, 5, "components");
    // Each component needs its five fixed bytes (stream_type, PID, es_info_length) before the
    // CRC_32.
    while (pos + 5 <= end) {
        int es_len = s.u12(pos + 3);
        open_eol(out, 6, CRLF, "stream_type type='0x%02x'", s[pos]);
        PSI_FIELD(out, 7, "stream_name", "%s", get_stream_type_name(s[pos]));
        PSI_FIELD(out, 7, "reserved_r1", "0x%01x", s[pos + 1] >> 5);
        PSI_FIELD(out, 7, "elementary_pid", "0x%04x(%d)", s.u13(pos + 1), s.u13(pos + 1));
        PSI_FIELD(out, 7, "reserved_r2", "0x%01x", s[pos + 3] >> 4);
        PSI_FIELD(out, 7, "es_info_length", "0x%02x", es_len);
        int es_end = s.clamp(pos + 5, es_len, end);
        if (es_len) {
            open(out, 7, "es_descriptors");
            descriptors(s, pos + 5, es_end, out);
            close(out, 7, "es_descriptors");
        }
        close(out, 6, "stream_type");
        // The next component starts where this one's descriptors end, and that point is bounded by
        // end.
        pos = es_end;
    }
    close(out, 5, "components");
    // For a well-formed section, pos now sits on the CRC_32.
    crc_row(s, pos, 5, out);
}

namespace {

// The NIT and BAT: first loop, then the transport-stream loop. The two tables differ in
// names, number texts and depths, given by the layout.
struct two_loop_layout {
    // The element name and the identifier's tag for the header.
    const char *id_name;
    // The first loop: the tag of its length row, that row's format, and the element that wraps its
    // descriptors.
    const char *first_length, *first_length_fmt, *first_info;
    // Format of the transport_stream_loop_length row.
    const char *ts_length_fmt;
    int loop_depth;          // transport_stream_loop_info
    bool loop_always;        // written also for an empty loop
    bool ts_attribute;       // transport_stream id='...'
    // Depth of each entry's transport_stream_id row.
    int tsid_depth;
    // Tag and depth of the reserved nibble in each transport-stream entry.
    const char *ts_reserved;
    int ts_reserved_depth;
};

// NIT: the loop element at depth 3, written even when empty, and each entry opened with its
// identifier as an attribute.
constexpr two_loop_layout k_nit = {"network_id", "network_descriptors_length", "0x%02x", "network_descriptor_info",
                                   "0x%04x", 3, true, true, 6, "reserved_future_use_r1", 6};
// BAT: the loop element at depth 4 and left out when the loop length is zero, with plain
// transport_stream elements.
constexpr two_loop_layout k_bat = {"bouquet_id", "bouquet_descriptors_length", "0x%02x (%d)",
                                   "bouquet_descriptors_info", "0x%02x (%d)", 4, false, false, 5,
                                   "reserved_future_use_1", 4};

// Writes the header, then the first descriptor loop, then the transport-stream loop with one
// element and one descriptor loop per entry. Each stage is bounded by the end of the one before
// it.
void two_loop_section(const uint8_t *section, int size, const two_loop_layout &l, FILE *out)
{
    span s = section_span(section, size);
    // Bytes 8 and 9 hold the first loop's 12-bit length.
    if (!long_header(s, 4, "reserved_future_use_1", l.id_name, "0x%04x", out) || !s.has(8, 2))
        return;
    int end = payload_end(s);
    int first_len = s.u12(8);
    PSI_FIELD(out, 4, "reserved_future_use_2", "0x%01x", s[8] >> 4);
    PSI_FIELD(out, 4, l.first_length, l.first_length_fmt, first_len, first_len);
    // pos becomes the end of the first loop, no later than the CRC_32.
    int pos = s.clamp(10, first_len, end);
    if (first_len) {
        open(out, 4, l.first_info);
        descriptors(s, 10, pos, out);
        close(out, 4, l.first_info);
    }
    // When no two-byte loop length is left before the CRC_32, only the CRC row follows.
    if (!s.has(pos, 2) || pos + 2 > end) {
        crc_row(s, pos, 4, out);
        return;
    }
    int loop_len = s.u12(pos);
    PSI_FIELD(out, 4, "reserved_future_use_3", "0x%01x", s[pos] >> 4);
    PSI_FIELD(out, 4, "transport_stream_loop_length", l.ts_length_fmt, loop_len, loop_len);
    // The entries lie between the two length bytes and 2 + loop_len after them, but no later than
    // the CRC_32.
    int loop_end = loop_after(s, pos, end);
    pos += 2;
    // The same flag both opens and closes the element, so the output stays balanced for either
    // table.
    bool opened = l.loop_always || loop_len != 0;
    if (opened)
        open(out, l.loop_depth, "transport_stream_loop_info");
    // An entry needs its six fixed bytes: transport_stream_id, original_network_id and the 12-bit
    // descriptor length.
    while (pos + 6 <= loop_end) {
        int desc_len = s.u12(pos + 4);
        if (l.ts_attribute)
            open_eol(out, 5, CRLF, "transport_stream id='0x%04x'", s.u16(pos));
        else
            open(out, 5, "transport_stream");
        PSI_FIELD(out, l.tsid_depth, "transport_stream_id", "0x%04x", s.u16(pos));
        PSI_FIELD(out, 6, "original_network_id", "0x%04x", s.u16(pos + 2));
        PSI_FIELD(out, l.ts_reserved_depth, l.ts_reserved, "0x%01x", s[pos + 4] >> 4);
        PSI_FIELD(out, 6, "transport_descriptors_length", "0x%02x", desc_len);
        // The entry's descriptors may not run past the transport-stream loop, even when the entry
        // declares more.
        int entry_end = s.clamp(pos + 6, desc_len, loop_end);
        if (desc_len) {
            open(out, 6, "transport_descriptors_info");
            descriptors(s, pos + 6, entry_end, out);
            close(out, 6, "transport_descriptors_info");
        }
        close(out, 5, "transport_stream");
        pos = entry_end;
    }
    if (opened)
        close(out, l.loop_depth, "transport_stream_loop_info");
    crc_row(s, pos, 4, out);
}

}  // namespace

// NIT actual (0x40) and NIT other (0x41) share this layout.
void dump_nit_section(const uint8_t *section, int size, FILE *out) { two_loop_section(section, size, k_nit, out); }
void dump_bat_section(const uint8_t *section, int size, FILE *out) { two_loop_section(section, size, k_bat, out); }

// The SDT header takes bytes 8 to 10 (original_network_id and a reserved byte) before the service
// loop starts at 11.
void dump_sdt_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (!long_header(s, 4, "reserved_future_use_1", "transport_stream_id", "0x%04x", out) || !s.has(8, 3))
        return;
    int end = payload_end(s);
    PSI_FIELD(out, 4, "original_network_id", "0x%04x", s.u16(8));
    PSI_FIELD(out, 4, "reserved_future_use_2", "0x%02x", s[10]);
    int pos = 11;
    // section_length counts bytes 3 to 10 (8) plus the CRC (4); a value above 12 means the service
    // loop has at least one byte.
    if (s.u12(1) > 12) {
        open(out, 4, "services");
        // Each service has a five-byte head: service_id, a flag byte, and then the running status,
        // free_CA_mode and the 12-bit loop length.
        while (pos + 5 <= end) {
            int id = s.u16(pos), desc_len = s.u12(pos + 3);
            open_eol(out, 5, CRLF, "service_id id='0x%04x(%d)'", id, id);
            PSI_FIELD(out, 6, "reserved_future_use_r1", "0x%02x", s[pos + 2] >> 2);
            PSI_FIELD(out, 6, "eit_schedule_flag", "0x%01x", (s[pos + 2] >> 1) & 1);
            PSI_FIELD(out, 6, "eit_present_following_flag", "0x%01x", s[pos + 2] & 1);
            PSI_FIELD(out, 6, "running_status", "0x%01x", s[pos + 3] >> 5);
            PSI_FIELD(out, 6, "free_CA_mode", "0x%01x", (s[pos + 3] >> 4) & 1);
            PSI_FIELD(out, 6, "descriptors_loop_length", "0x%02x", desc_len);
            int entry_end = s.clamp(pos + 5, desc_len, end);
            // The service's descriptors go straight into service_id, without a wrapper element.
            descriptors(s, pos + 5, entry_end, out);
            close(out, 5, "service_id");
            pos = entry_end;
        }
        close(out, 4, "services");
    }
    crc_row(s, pos, 4, out);
}

// The EIT header continues to byte 13 with transport_stream_id, original_network_id,
// segment_last_section_number and last_table_id.
void dump_eit_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (!long_header(s, 4, "reserved_future_use_1", "service_id", "0x%04x(%d)", out) || !s.has(8, 6))
        return;
    int end = payload_end(s);
    PSI_FIELD(out, 4, "transport_stream_id", "0x%04x", s.u16(8));
    PSI_FIELD(out, 4, "original_network_id", "0x%04x", s.u16(10));
    PSI_FIELD(out, 4, "segment_last_section_number", "0x%02x(%d)", s[12], s[12]);
    PSI_FIELD(out, 4, "last_table_id", "0x%02x", s[13]);
    int pos = 14;
    // Bytes 3 to 13 (11) plus the CRC (4) make 15, so a larger section_length means that there are
    // event bytes.
    if (s.u12(1) > 15) {
        open(out, 4, "event_information_loop_info");
        // Each event has a 12-byte head: event_id (2), start_time (5), duration (3), then the
        // status bits and the 12-bit descriptor length (2).
        while (pos + 12 <= end) {
            const uint8_t *e = s.data + pos;
            int desc_len = s.u12(pos + 10);
            // The attribute shows event_id in decimal, and the row below shows it in hexadecimal.
            open_eol(out, 5, CRLF, "event_info index = '%d'", s.u16(pos));
            PSI_FIELD(out, 6, "event_id", "0x%04x", s.u16(pos));
            // start_time and duration are written as their raw bytes in hexadecimal, without
            // decoding.
            PSI_FIELD(out, 6, "start_time", "0x%02x%02x%02x%02x%02x", e[2], e[3], e[4], e[5], e[6]);
            PSI_FIELD(out, 6, "duration", "0x%02x%02x%02x", e[7], e[8], e[9]);
            PSI_FIELD(out, 6, "running_status", "0x%01x", e[10] >> 5);
            PSI_FIELD(out, 6, "free_CA_mode", "0x%01x", (e[10] >> 4) & 1);
            PSI_FIELD(out, 6, "descriptors_loop_length", "0x%02x", desc_len);
            int entry_end = s.clamp(pos + 12, desc_len, end);
            // Unlike the PMT and the transport-stream loops, this wrapper is written even when the
            // event has no descriptors.
            open(out, 7, "descriptors_loop_info");
            descriptors(s, pos + 12, entry_end, out);
            close(out, 7, "descriptors_loop_info");
            close(out, 5, "event_info");
            pos = entry_end;
        }
        close(out, 4, "event_information_loop_info");
    }
    crc_row(s, pos, 4, out);
}

// The TDT is the short header followed by the five UTC bytes, with no CRC row.
void dump_tdt_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (short_header(s, 4, "reserved_future_use_1", out))
        utc_time_row(s, out);
}

// Writes its five header rows itself, so the UTC time still follows when the rest of the section
// is missing.
void dump_tot_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (!s.has(0, 3))
        return;
    PSI_FIELD(out, 4, "table_id", "0x%02x", s[0]);
    PSI_FIELD(out, 4, "section_syntax_indicato", "0x%02x", s[1] >> 7);
    PSI_FIELD(out, 4, "reserved_future_use_1", "0x%01x", (s[1] >> 6) & 1);
    PSI_FIELD(out, 4, "reserved_1", "0x%01x", (s[1] >> 4) & 3);
    PSI_FIELD(out, 4, "section_length", "0x%02x(%d)", s.u12(1), s.u12(1));
    utc_time_row(s, out);
    // The descriptor loop length sits at bytes 8 and 9, directly after the UTC time.
    if (!s.has(8, 2))
        return;
    int len = s.u12(8);
    PSI_FIELD(out, 4, "reserved_2", "0x%01x", s[8] >> 4);
    PSI_FIELD(out, 4, "descriptors_loop_length", "0x%02x(%d)", len, len);
    // The loop ends at 10 + len, but no later than the CRC_32.
    int end = s.clamp(10, len, payload_end(s));
    descriptors(s, 10, end, out);
    // With an empty loop the CRC is looked for at byte 10.
    crc_row(s, end > 10 ? end : 10, 4, out);
}

// The RST has no long header: nine-byte entries follow byte 2 directly, and no CRC row is written.
void dump_rst_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (!short_header(s, 4, "reserved_future_use_1", out))
        return;
    // Counts only whole entries, the smaller of those declared and those readable. Example:
    // section_length 18 with 21 readable bytes gives 2 entries, at bytes 3 and 12.
    int declared = s.u12(1) / 9, room = (s.size - 3) / 9;
    int count = declared < room ? declared : room;
    if (count <= 0)
        return;
    open(out, 4, "events");
    for (int i = 0, pos = 3; i < count; ++i, pos += 9) {
        open_eol(out, 5, CRLF, "index index='%d'", i);
        PSI_FIELD(out, 6, "transport_stream_id", "0x%04x", s.u16(pos));
        PSI_FIELD(out, 6, "original_network_id", "0x%04x", s.u16(pos + 2));
        PSI_FIELD(out, 6, "service_id_r1", "0x%04x", s.u16(pos + 4));
        PSI_FIELD(out, 6, "event_id", "0x%04x", s.u16(pos + 6));
        // Only the low three bits of the entry's ninth byte are the running status.
        int rs = s[pos + 8] & 7;
        PSI_FIELD(out, 6, "running_status", "0x%01x = %s", rs, get_running_status_name(static_cast<uint8_t>(rs)));
        close(out, 5, "index");
    }
    close(out, 4, "events");
}

// The AIT header has the long-form layout, but its identifier is application_type, which is also
// named from the names table.
void dump_ait_section(const uint8_t *section, int size, FILE *out)
{
    span s = section_span(section, size);
    if (!short_header(s, 5, "reserved_future_use_1", out) || !s.has(3, 5))
        return;
    int type = s.u16(3);
    PSI_FIELD(out, 5, "application_type", "0x%04x = %s", type, get_application_type_name(static_cast<uint16_t>(type)));
    PSI_FIELD(out, 5, "reserved_2", "0x%01x", s[5] >> 6);
    version_rows(s, 5, out);
    int end = payload_end(s);
    // The common descriptors' 12-bit length must lie before the CRC_32.
    if (!s.has(8, 2) || 10 > end)
        return;
    int common_len = s.u12(8);
    PSI_FIELD(out, 5, "reserved_3", "0x%01x", s[8] >> 4);
    PSI_FIELD(out, 5, "common_descriptors_length", "0x%03x (%d)", common_len, common_len);
    int pos = s.clamp(10, common_len, end);
    // Unlike the PMT, the wrapper depends on the clamped loop, so a declared length whose bytes
    // are missing writes no element.
    if (pos > 10) {
        open(out, 5, "common_descriptors");
        dump_ait_descriptors(s.data + 10, pos - 10, out);
        close(out, 5, "common_descriptors");
    }
    // The application loop length needs two bytes before the CRC_32; without them only the CRC row
    // is written.
    if (pos + 2 > end) {
        crc_row(s, pos, 5, out);
        return;
    }
    int loop_len = s.u12(pos);
    PSI_FIELD(out, 5, "reserved", "0x%01x", s[pos] >> 4);
    PSI_FIELD(out, 5, "application_loop_length", "0x%03x (%d)", loop_len, loop_len);
    int loop_end = loop_after(s, pos, end);
    pos += 2;
    if (loop_end > pos) {
        open(out, 5, "application_loops");
        // Each application needs a nine-byte head: organization_id (4), application_id (2),
        // control code (1) and the 12-bit descriptor length (2).
        for (int i = 0; pos + 9 <= loop_end; ++i) {
            const uint8_t *a = s.data + pos;
            int app_id = s.u16(pos + 4), code = a[6], desc_len = s.u12(pos + 7);
            open_eol(out, 6, CRLF, "application_loop_index index='%d'", i);
            PSI_FIELD(out, 7, "application_identifier.organization_id", "0x%02x%02x%02x%02x", a[0], a[1], a[2], a[3]);
            PSI_FIELD(out, 7, "application_identifier.application_id", "0x%02x%02x", a[4], a[5]);
            PSI_FIELD(out, 7, "application_identifier.application_name", "%s",
                      get_application_id_name(static_cast<uint16_t>(app_id)));
            PSI_FIELD(out, 7, "application_control_code", "0x%02x", code);
            // The control code's name depends on the section's application_type as well as on the
            // code.
            PSI_FIELD(out, 7, "application_control_name", "%s",
                      get_application_control_name(static_cast<uint16_t>(type), static_cast<uint8_t>(code)));
            PSI_FIELD(out, 5, "reserved_4", "0x%01x", a[7] >> 4);
            PSI_FIELD(out, 7, "application_descriptors_loop_length", "0x%03x (%d)", desc_len, desc_len);
            // An application's descriptors end at its declared length, but no later than the
            // application loop.
            int entry_end = s.clamp(pos + 9, desc_len, loop_end);
            if (entry_end > pos + 9) {
                open(out, 7, "application_descriptors");
                dump_ait_descriptors(s.data + pos + 9, entry_end - pos - 9, out);
                close(out, 7, "application_descriptors");
            }
            close(out, 6, "application_loop_index");
            pos = entry_end;
        }
        close(out, 5, "application_loops");
    }
    crc_row(s, pos, 5, out);
}

// Nothing is written, not even the SECTION element, for a null section or stream or for kind 0x74.
// A kind without a writer gives an empty SECTION element.
void dump_section(const uint8_t *section, int size, uint8_t kind, int index, FILE *out)
{
    if (!section || !out || kind == 0x74)
        return;
    open_eol(out, 3, CRLF, "SECTION index='%d'", index);
    switch (kind) {
    case PSI_DUMP_PAT:
        dump_pat_section(section, size, out);
        break;
    case PSI_DUMP_CAT:
        dump_cat_section(section, size, out);
        break;
    case PSI_DUMP_PMT:
        dump_pmt_section(section, size, out);
        break;
    case 0x40:
    case 0x41:
        dump_nit_section(section, size, out);
        break;
    case 0x42:
    case 0x46:
        dump_sdt_section(section, size, out);
        break;
    case 0x4A:
        dump_bat_section(section, size, out);
        break;
    case 0x70:
        dump_tdt_section(section, size, out);
        break;
    case 0x71:
        dump_rst_section(section, size, out);
        break;
    case 0x73:
        dump_tot_section(section, size, out);
        break;
    default:
        // Every table_id from 0x4E to 0x6F (present/following and schedule, actual and other) uses
        // the EIT writer.
        if (kind >= 0x4E && kind <= 0x6F)
            dump_eit_section(section, size, out);
        break;
    }
    close(out, 3, "SECTION");
}

// ---- The document frame ----------------------------------------------------------

void psi_xml_begin(FILE *out)
{
    // The charset state is reset before any section is written, so the name read in psi_xml_end
    // covers only this document.
    reset_dvb_charset();
    // Writes a line of 93 spaces that psi_xml_end later overwrites with the XML declaration, once
    // the charset is known.
    fprintf(out, "%93s\n", "");
    fputs("<TS_INFO>\n", out);
    fputs("\t<PSI_SI>\n", out);
}

int psi_xml_end(FILE *out)
{
    fputs("\t</PSI_SI>\n", out);
    fputs("</TS_INFO>\n", out);
    // When no charset name is set, or when the stream cannot seek, the blank first line stays as
    // it is.
    if (const char *name = get_dvb_charset_name()) {
        // The end position is saved so that the stream goes back to the document's end after the
        // declaration is written.
        long end = ftell(out);
        if (fseek(out, 0, SEEK_SET) == 0) {
            fprintf(out, "<?xml version='1.0' encoding='%s'?>", name);
            fseek(out, end, SEEK_SET);
        }
    }
    // Returns 0 only when the flush succeeds and no write error was recorded; otherwise -1.
    return fflush(out) == 0 && !ferror(out) ? 0 : -1;
}

// Table ids without an opening line (for example PMT or TDT) give nullptr, and psi_xml_table then
// writes nothing for them.
const char *psi_xml_table_open(uint8_t t)
{
    switch (t) {
    case 0x00:
        return "\t\t<PAT>\n";
    case 0x01:
        return "\t\t<CAT>\n";
    case 0x42:
        return "\t\t<SDT_ACTUAL>\n";
    case 0x46:
        return "\t\t<SDT_OTHERS>\n";
    case 0x4A:
        return "\t\t<BAT_ACTUAL type=\"BAT\">\n";
    case 0x40:
        return "\t\t<NIT type=\"NIT_ACTUAL\">\n";
    case 0x41:
        return "\t\t<NIT type=\"NIT_OTHERS\">\n";
    case 0x4E:
        return "\t\t<EIT type=\"EIT_ACTUAL_PRESENT\">\n";
    case 0x4F:
        return "\t\t<EIT type=\"EIT_OTHERS_PRESENT\">\n";
    default:
        if (t >= 0x50 && t <= 0x5F)
            return "\t\t<EIT type=\"EIT_ACTUAL_SCHEDULE\">\n";
        if (t >= 0x60 && t <= 0x6F)
            return "\t\t<EIT type=\"EIT_OTHERS_SCHEDULE\">\n";
        return nullptr;
    }
}

// The ids with a closing line are exactly those with an opening line, so psi_xml_table never
// writes a null close after a non-null open.
const char *psi_xml_table_close(uint8_t t)
{
    switch (t) {
    case 0x00:
        return "\t\t</PAT>\n";
    case 0x01:
        return "\t\t</CAT>\n";
    case 0x42:
        return "\t\t</SDT_ACTUAL>\n";
    case 0x46:
        return "\t\t</SDT_OTHERS>\n";
    case 0x4A:
        return "\t\t</BAT_ACTUAL>\n";
    case 0x40:
    case 0x41:
        return "\t\t</NIT>\n";
    default:
        return t >= 0x4E && t <= 0x6F ? "\t\t</EIT>\n" : nullptr;
    }
}

namespace {

// The section's bytes are section_length + 3, but no more than its buffer holds.
int section_size(const psi_section *s)
{
    int n = s->section_length + 3;
    return n < s->capacity ? n : s->capacity;
}

}  // namespace

// Writes the table's element and then each chained section in order, numbered from first_index.
void psi_xml_table(FILE *out, uint8_t table_id, const psi_section *sections, int first_index)
{
    const char *open_line = psi_xml_table_open(table_id);
    if (!open_line)
        return;
    fputs(open_line, out);
    int index = first_index;
    for (const psi_section *s = sections; s; s = s->next, ++index) {
        // PAT and CAT get their own kinds, SDT other goes through the SDT writer (0x42), and every
        // other table uses the section's own table_id byte, so each EIT schedule section is
        // dispatched by its actual id.
        uint8_t kind = table_id == 0x00 ? PSI_DUMP_PAT
                       : table_id == 0x01 ? PSI_DUMP_CAT
                       : table_id == 0x46 ? 0x42
                                          : s->data[0];
        dump_section(s->data, section_size(s), kind, index, out);
    }
    fputs(psi_xml_table_close(table_id), out);
}

void psi_xml_pmts_begin(FILE *out) { fputs("\t\t<PMTs>\n", out); }
void psi_xml_pmts_end(FILE *out) { fputs("\t\t</PMTs>\n", out); }

// Writes one program element with its program number and PMT PID in hexadecimal and decimal; its
// PMT sections are numbered from 1.
void psi_xml_program(FILE *out, uint16_t program_number, uint16_t pmt_pid, const psi_section *sections)
{
    fprintf(out, "\t\t\t<program program_num='0x%04x(%d)' pmt_pid='0x%04x(%d)'>\n", program_number, program_number,
            pmt_pid, pmt_pid);
    int index = 1;
    for (const psi_section *s = sections; s; s = s->next, ++index)
        dump_section(s->data, section_size(s), PSI_DUMP_PMT, index, out);
    fputs("\t\t\t</program>\n", out);
}
