// Decoders of eight descriptor kinds into records, and their generators. A decoded record
// is kept in the descriptor's `decoded` field and freed with the descriptor; a second
// decode returns it. A refused descriptor (wrong tag, bad length) gets one "psi error"
// line on standard error and no record.
#pragma once

#include <cstdint>

struct descriptor;

struct ca_dr {
    uint16_t CA_system_id;
    uint16_t CA_PID;
    uint8_t private_length;
    uint8_t private_data[251];
};
static_assert(sizeof(ca_dr) == 256);

struct system_clock_dr {
    int32_t external_clock_reference_indicator;
    uint8_t clock_accuracy_integer;
    uint8_t clock_accuracy_exponent;
};

struct max_bitrate_dr {
    uint32_t max_bitrate;   // units of 50 bytes per second
};

struct stuffing_dr {
    uint8_t stuffing_length;
    uint8_t stuffing_byte[255];
};
static_assert(sizeof(stuffing_dr) == 256);

struct sat_delivery_dr {
    uint32_t frequency;          // 8 BCD digits as read
    uint16_t orbital_position;   // 4 BCD digits
    uint8_t west_east_flag;
    uint8_t polarization;
    uint8_t roll_off;
    uint8_t modulation_system;
    uint8_t modulation_type;
    uint32_t symbol_rate;        // 7 BCD digits
    uint8_t FEC_inner;
};

struct stream_identifier_dr {
    uint8_t component_tag;
};

// Room for every entry a descriptor can hold (255 / 8).
constexpr int SUBTITLING_DR_MAX = 31;
struct subtitling_entry {
    char ISO_639_language_code[3];
    uint8_t subtitling_type;
    uint16_t composition_page_id;
    uint16_t ancillary_page_id;
};
struct subtitling_dr {
    uint8_t count;
    subtitling_entry entries[SUBTITLING_DR_MAX];
};

struct terr_delivery_dr {
    uint32_t centre_frequency;   // units of 10 Hz
    uint8_t bandwidth;
    uint8_t priority;
    uint8_t Time_Slicing_indicator;
    uint8_t MPE_FEC_indicator;
    uint8_t constellation;
    uint8_t hierarchy_information;
    uint8_t code_rate_HP_stream;
    uint8_t code_rate_LP_stream;
    uint8_t guard_interval;
    uint8_t transmission_mode;
    uint8_t other_frequency_flag;
};

// Decoders: the record, or null.
ca_dr *ca_descriptor_decode(descriptor *d);
system_clock_dr *system_clock_descriptor_decode(descriptor *d);
max_bitrate_dr *max_bitrate_descriptor_decode(descriptor *d);
stuffing_dr *stuffing_descriptor_decode(descriptor *d);
sat_delivery_dr *sat_delivery_descriptor_decode(descriptor *d);
stream_identifier_dr *stream_identifier_descriptor_decode(descriptor *d);
subtitling_dr *subtitling_descriptor_decode(descriptor *d);
terr_delivery_dr *terr_delivery_descriptor_decode(descriptor *d);

// Generators: a new descriptor (descriptor_new) encoding the record; with keep set its
// `decoded` field gets a copy of the record. Reserved bits are written as 1.
descriptor *ca_descriptor_generate(const ca_dr *r, int keep);
descriptor *system_clock_descriptor_generate(const system_clock_dr *r, int keep);
descriptor *max_bitrate_descriptor_generate(const max_bitrate_dr *r, int keep);
descriptor *stuffing_descriptor_generate(const stuffing_dr *r, int keep);
descriptor *sat_delivery_descriptor_generate(const sat_delivery_dr *r, int keep);
descriptor *stream_identifier_descriptor_generate(const stream_identifier_dr *r, int keep);
descriptor *subtitling_descriptor_generate(const subtitling_dr *r, int keep);
descriptor *terr_delivery_descriptor_generate(const terr_delivery_dr *r, int keep);
