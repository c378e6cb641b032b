// Console print of the decoded tables (option -v).
#include <cmath>
#include <cstdarg>

#include "common/common.h"
#include "pelvo/dr_decoders.h"
#include "pelvo/scan_psi.h"

namespace {

// The format attribute lets the compiler check each call's arguments against its printf format.
void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints only while verbose_flag is non-zero. It flushes stdout after every call, so each piece of
// console output appears at once.
void out(const char *fmt, ...)
{
    if (!verbose_flag)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Prints n bytes as two-digit lowercase hex, each followed by a space; prints nothing when n is 0
// or less.
void hex_bytes(const uint8_t *p, int n)
{
    for (int i = 0; i < n; ++i)
        out("%02x ", p[i]);
}

// Prints one line per descriptor in the list. Tag 0x48 with at least two bytes is read as a type
// byte followed by two length-prefixed strings, printed with a backslash between them. Every other
// tag, and a shorter 0x48, is dumped in hex.
void show_descriptors_text(const descriptor *d)
{
    for (; d; d = d->next) {
        out("    | tag 0x%02x len %d : ", d->tag, d->length);
        if (d->tag == 0x48 && d->length >= 2) {
            const uint8_t *p = d->data;
            // at starts after the type byte and n bounds every read, so a length byte larger than
            // what remains ends the string at the descriptor's end. Example: data 01 03 41 42 43
            // 02 44 45 prints "type 1 ABC\DE".
            int at = 1, n = d->length;
            int plen = p[at++];
            out("type %d ", p[0]);
            for (int i = 0; i < plen && at < n; ++i)
                out("%c", p[at] >= 32 && p[at] < 127 ? p[at++] : (at++, '.'));
            out("\\");
            // A descriptor that ends before the second length byte gives an empty second string.
            int slen = at < n ? p[at++] : 0;
            for (int i = 0; i < slen && at < n; ++i)
                out("%c", p[at] >= 32 && p[at] < 127 ? p[at++] : (at++, '.'));
        } else {
            hex_bytes(d->data, d->length);
        }
        out("\n");
    }
}

// Tags 0x0B, 0x0E, 0x52 and 0x59 go through their decoders and print their fields. A decoder
// returning null prints nothing more for that descriptor. Any other tag falls through to the hex
// dump at the end.
void show_pmt_descriptors(descriptor *d)
{
    for (; d; d = d->next) {
        out("    | ");
        if (d->tag == 0x0B) {
            // Accuracy is clock_accuracy_integer times ten to the minus clock_accuracy_exponent.
            // Example: integer 3 and exponent 5 print 3.000000E-05.
            if (system_clock_dr *r = system_clock_descriptor_decode(d))
                out("External clock: %s, Accuracy: %E\n", r->external_clock_reference_indicator ? "Yes" : "No",
                    r->clock_accuracy_integer * pow(10.0, -static_cast<double>(r->clock_accuracy_exponent)));
            continue;
        }
        if (d->tag == 0x0E) {
            if (max_bitrate_dr *r = max_bitrate_descriptor_decode(d))
                out("Bitrate: %d\n", static_cast<int>(r->max_bitrate));
            continue;
        }
        if (d->tag == 0x52) {
            if (stream_identifier_dr *r = stream_identifier_descriptor_decode(d))
                out("Component tag: %d\n", r->component_tag);
            continue;
        }
        if (d->tag == 0x59) {
            if (subtitling_dr *r = subtitling_descriptor_decode(d)) {
                out("%d subtitles,\n", r->count);
                // Each entry's three language code bytes are printed as characters, exactly as
                // received.
                for (int i = 0; i < r->count; ++i) {
                    const auto &s = r->entries[i];
                    out("       | %d - lang: %c%c%c, type: %d, cpid: %d, apid: %d\n", i, s.ISO_639_language_code[0],
                        s.ISO_639_language_code[1], s.ISO_639_language_code[2], s.subtitling_type,
                        s.composition_page_id, s.ancillary_page_id);
                }
            }
            continue;
        }
        out("\" Hex:");
        hex_bytes(d->data, d->length);
        out("\n");
    }
}

// Maps a code to its name, or to "reserved" for any value outside 0..count-1. count must not
// exceed the array's size. Example: roll_off 3 hits the array's own "reserved", and FEC_inner 12
// lies outside the ten fec names, so it also gives "reserved".
const char *pick(const char *const *names, int count, int value)
{
    return value >= 0 && value < count ? names[value] : "reserved";
}

// Frequency, orbital position and symbol rate are BCD digits: printed in hexadecimal with
// the decimal point where the descriptor puts it.
void show_sat_delivery_dr(const sat_delivery_dr *r)
{
    static const char *const polarization[] = {"linear - horizontal", "linear - vertical", "circular - left",
                                               "circular - right"};
    static const char *const roll_off[] = {"0.35", "0.25", "0.20", "reserved"};
    static const char *const modulation[] = {"Auto", "QPSK", "8PSK", "16-QAM"};
    static const char *const fec[] = {"not defined", "1/2", "2/3", "3/4", "5/6", "7/8", "8/9", "3/5",
                                      "4/5", "9/10"};
    // The frequency keeps three BCD digits above bit 20 and five below, so 0x01175000 prints
    // 11.75000 GHz. The orbital position splits at bit 4, so 0x0192 prints 19.2. A zero
    // west_east_flag prints West.
    out("    | Satellite delivery: frequency %x.%05x GHz, orbital position %x.%x %s\n", r->frequency >> 20,
        r->frequency & 0xFFFFF, r->orbital_position >> 4, r->orbital_position & 0xF, r->west_east_flag ? "East" : "West");
    out("    |     polarization %d (%s), roll off %d (%s), modulation system %d (%s), modulation %d (%s)\n",
        r->polarization, pick(polarization, 4, r->polarization), r->roll_off, pick(roll_off, 4, r->roll_off),
        r->modulation_system, r->modulation_system ? "DVB-S2" : "DVB-S", r->modulation_type,
        pick(modulation, 4, r->modulation_type));
    // The symbol rate splits at bit 16 with four digits after the point, so 0x0275000 prints
    // 27.5000 Msymbol/s. FEC_inner 15 is tested before pick because it lies beyond the ten names.
    out("    |     symbol rate %x.%04x Msymbol/s, FEC inner %d (%s)\n", r->symbol_rate >> 16, r->symbol_rate & 0xFFFF,
        r->FEC_inner, r->FEC_inner == 15 ? "no conv. coding" : pick(fec, 10, r->FEC_inner));
}

void show_terr_delivery_dr(const terr_delivery_dr *r)
{
    static const char *const bandwidth[] = {"8 MHz", "7 MHz", "6 MHz", "5 MHz"};
    static const char *const constellation[] = {"QPSK", "16-QAM", "64-QAM", "reserved"};
    static const char *const code_rate[] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
    static const char *const guard[] = {"1/32", "1/16", "1/8", "1/4"};
    static const char *const mode[] = {"2k", "8k", "4k", "reserved"};
    // centre_frequency counts in 10 Hz steps; 47400000 prints 474000000 Hz. The multiply is done
    // in unsigned long long, so a field near the 32-bit top does not overflow.
    out("    | Terrestrial delivery: centre frequency %llu Hz, bandwidth %d (%s), priority %d, time slicing %d, "
        "MPE-FEC %d\n",
        static_cast<unsigned long long>(r->centre_frequency) * 10, r->bandwidth, pick(bandwidth, 4, r->bandwidth),
        r->priority, r->Time_Slicing_indicator, r->MPE_FEC_indicator);
    // code_rate holds five names, so codes 5 and above print "reserved".
    out("    |     constellation %d (%s), hierarchy %d, code rate HP %d (%s), code rate LP %d (%s)\n",
        r->constellation, pick(constellation, 4, r->constellation), r->hierarchy_information, r->code_rate_HP_stream,
        pick(code_rate, 5, r->code_rate_HP_stream), r->code_rate_LP_stream, pick(code_rate, 5, r->code_rate_LP_stream));
    out("    |     guard interval %d (%s), transmission mode %d (%s), other frequency %d\n", r->guard_interval,
        pick(guard, 4, r->guard_interval), r->transmission_mode, pick(mode, 4, r->transmission_mode),
        r->other_frequency_flag);
}

// Descriptor bytes as text, bytes outside 32..126 as '.'.
void show_dvb_text(const uint8_t *text, int length)
{
    out("    | Text: \"");
    for (int i = 0; i < length; ++i)
        out("%c", text[i] >= 32 && text[i] < 127 ? text[i] : '.');
    out("\"\n");
}

// Satellite, terrestrial and stuffing descriptors print through their decoders. When the decoder
// returns null, or the tag is any other, control reaches the generic tag, length and hex line
// below.
void show_nit_descriptors(descriptor *d)
{
    for (; d; d = d->next) {
        if (d->tag == 0x43) {
            if (sat_delivery_dr *r = sat_delivery_descriptor_decode(d)) {
                show_sat_delivery_dr(r);
                continue;
            }
        } else if (d->tag == 0x5A) {
            if (terr_delivery_dr *r = terr_delivery_descriptor_decode(d)) {
                show_terr_delivery_dr(r);
                continue;
            }
        } else if (d->tag == 0x42) {
            if (stuffing_dr *r = stuffing_descriptor_decode(d)) {
                show_dvb_text(r->stuffing_byte, r->stuffing_length);
                continue;
            }
        }
        out("    | tag 0x%02x len %d : ", d->tag, d->length);
        hex_bytes(d->data, d->length);
        out("\n");
    }
}

// Counts two bytes per descriptor for tag and length, plus its payload. Example: payloads of 5 and
// 3 bytes give 12; an empty list gives 0.
int descriptors_length(const descriptor *d)
{
    int n = 0;
    for (; d; d = d->next)
        n += 2 + d->length;
    return n;
}

}  // namespace

// Stream types 0x00..0x0E are named from the table. 0x80..0xFF print as User Private, and
// 0x0F..0x7F print as ISO/IEC 13818-1 reserved. Example: 0x1B gives the reserved text and 0x86
// gives User Private.
const char *get_stream_type_text(uint8_t t)
{
    static const char *const names[] = {"Reserved", "ISO/IEC 11172 Video", "ISO/IEC 13818-2 Video",
                                        "ISO/IEC 11172 Audio", "ISO/IEC 13818-3 Audio",
                                        "ISO/IEC 13818-1 Private Section",
                                        "ISO/IEC 13818-1 Private PES data packets", "ISO/IEC 13522 MHEG",
                                        "ISO/IEC 13818-1 Annex A DSM CC", "H222.1", "ISO/IEC 13818-6 type A",
                                        "ISO/IEC 13818-6 type B", "ISO/IEC 13818-6 type C",
                                        "ISO/IEC 13818-6 type D", "ISO/IEC 13818-1 auxillary"};
    if (t < sizeof names / sizeof names[0])
        return names[t];
    return t & 0x80 ? "User Private" : "ISO/IEC 13818-1 reserved";
}

void show_pat(const pat_table *t)
{
    out("\nNew PAT\n");
    out("  transport_stream_id : %d\n", t->transport_stream_id);
    out("  version_number      : %d\n", t->version_number);
    out("    | program_number @ [NIT|PMT]_PID\n");
    // Programs print in list order, each PID shown in both hex and decimal.
    for (const pat_program *p = t->programs; p; p = p->next)
        out("    | %14d @ 0x%x (%d)\n", p->program_number, p->PID, p->PID);
    out("  active              : %d\n", t->current_next_indicator);
}

void show_pmt(const pmt_table *t)
{
    out("\nNew active PMT\n");
    out("  program_number : %d\n", t->program_number);
    out("  version_number : %d\n", t->version_number);
    out("  PCR_PID        : 0x%x (%d)\n", t->PCR_PID, t->PCR_PID);
    // The program-level descriptors print first. Then each elementary stream prints, followed by
    // its own descriptors.
    show_pmt_descriptors(t->descriptors);
    out("    | type @ elementary_PID\n");
    for (const pmt_es *e = t->es; e; e = e->next) {
        out("    | 0x%02x (%s) @ 0x%x (%d)\n", e->stream_type, get_stream_type_text(e->stream_type), e->elementary_PID,
            e->elementary_PID);
        show_pmt_descriptors(e->descriptors);
    }
}

void show_cat(const cat_table *t)
{
    out("\nNew CAT\n");
    out("  current_next : %d\n", t->current_next_indicator);
    out("  version_number      : %d\n", t->version_number);
    for (descriptor *d = t->descriptors; d; d = d->next) {
        // A tag 0x09 descriptor of at least four bytes is split into a 16-bit CA system id and a
        // 13-bit CA PID. The PID comes from the low five bits of byte 2 plus byte 3, and the
        // remaining bytes print as private data. Example: 0B 00 E1 23 gives ca_s_id 0b00 and
        // ca_pid 0123.
        if (d->tag == 0x09 && d->length >= 4) {
            out("ca_s_id:%04x ca_pid:%04x private_data:", d->data[0] << 8 | d->data[1],
                (d->data[2] & 0x1F) << 8 | d->data[3]);
            hex_bytes(d->data + 4, d->length - 4);
        } else {
            hex_bytes(d->data, d->length);
        }
        out("\n");
    }
}

void show_sdt(const sdt_table *t)
{
    out("\nNew active SDT\n");
    out("  ts_id : %d\n", t->transport_stream_id);
    out("  version_number : %d\n", t->version_number);
    out("  network_id        : %d\n", t->original_network_id);
    out("    | service_id \n");
    for (const sdt_service *s = t->services; s; s = s->next) {
        // For each service, the flags print in order: schedule, present/following, running status,
        // free CA mode.
        out("    | :0x%04x  --sch:%d  pre:%d run:%d  ca:%d\n", s->service_id, s->EIT_schedule_flag,
            s->EIT_present_following_flag, s->running_status, s->free_CA_mode);
        show_descriptors_text(s->descriptors);
    }
}

void show_bat(const bat_table *t)
{
    out("\nNew active BAT\n");
    out("  bouquet_id : %d\n", t->bouquet_id);
    out("  version_number : %d\n", t->version_number);
    out("  current_next        : %d\n", t->current_next_indicator);
    show_descriptors_text(t->descriptors);
    for (const bat_ts *e = t->ts; e; e = e->next) {
        out("    | :orig_network_id:%d  --ts_id:%d  \n", e->original_network_id, e->transport_stream_id);
        show_descriptors_text(e->descriptors);
    }
}

void show_nit(const nit_table *t)
{
    out("\nNew active NIT\n");
    out("  Network ID : %d\n", t->network_id);
    out("  version_number : %d\n", t->version_number);
    show_nit_descriptors(t->descriptors);
    for (const nit_ts *e = t->ts; e; e = e->next) {
        out("ts_id:0x%02x \n orig_ts_id:0x%02x \n", e->transport_stream_id, e->original_network_id);
        show_nit_descriptors(e->descriptors);
    }
}

void show_eit(const eit_table *t)
{
    out("\nNew active EIT\n");
    out("  network_id : %d\n  section_number : %d\n  last_section_number : %d\n"
        "  segment_last_section_number : %d\n  service_id : %d\n  transport_stream_id : %d\n"
        "  version_number : %d\n",
        t->original_network_id, t->section_number, t->last_section_number, t->segment_last_section_number,
        t->service_id, t->transport_stream_id, t->version_number);
    for (const eit_event *e = t->events; e; e = e->next) {
        // Duration and start_time print as raw hex of six and ten digits, not as a decoded time.
        // descriptors_length is recomputed from the descriptor list.
        out("    | event_id : %d\n    | free_CA_mode : %d\n    | descriptors_length : %d\n    | duration : %06x\n"
            "    | running_status : %d\n    | start_time : %010llx\n",
            e->event_id, e->free_CA_mode, descriptors_length(e->descriptors), e->duration, e->running_status,
            static_cast<unsigned long long>(e->start_time));
        show_descriptors_text(e->descriptors);
    }
}
