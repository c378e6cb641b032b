// Table records, decoders and generators of PAT, CAT, PMT, SDT, BAT, EIT and NIT.
// Lists are singly linked through next, in section order then entry order. A decoded
// table belongs to the user callback, which frees it with the table's empty operation
// and then the record (checking_free). Generators return a chain of built sections
// owned by the caller (psi_sections_delete).
#pragma once

#include <cstdint>

#include "psi/psi_demux.h"
#include "psi/psi_section.h"

// ---- PAT ------------------------------------------------------------------------------

struct pat_program {
    // In MPEG-2 systems, program_number 0 is special: its PID names the network PID (where the NIT
    // is carried), not a program's PMT.
    uint16_t program_number;
    // This is a 13-bit PID, so only values up to 0x1FFF can be carried.
    uint16_t PID;
    pat_program *next;
};

// In the PAT, transport_stream_id travels as the section header's table_id_extension.
struct pat_table {
    uint16_t transport_stream_id;
    // In the section header, version_number is a 5-bit field and current_next_indicator a single
    // bit.
    uint8_t version_number;
    uint8_t current_next_indicator;
    pat_program *programs;
};

typedef void (*pat_callback)(void *user_data, pat_table *table);

// This attach creates and returns a handle of its own. In contrast, the SDT, BAT, EIT and NIT
// attach operations register on an existing handle under a table_id and an extension, and return
// an int.
psi_decoder *pat_decoder_attach(pat_callback callback, void *user_data);
void pat_decoder_detach(psi_decoder *handle);
void pat_init(pat_table *table, uint16_t transport_stream_id, uint8_t version_number, uint8_t current_next_indicator);
void pat_empty(pat_table *table);
pat_program *pat_add_program(pat_table *table, uint16_t program_number, uint16_t PID);
void pat_sections_decode(pat_table *table, psi_section *first);
void pat_sections_gather(psi_decoder *handle, psi_section *section);
psi_section *pat_sections_generate(pat_table *table, int programs_per_section);

// ---- CAT ------------------------------------------------------------------------------

struct cat_table {
    uint8_t version_number;
    uint8_t current_next_indicator;
    descriptor *descriptors;
};

typedef void (*cat_callback)(void *user_data, cat_table *table);

psi_decoder *cat_decoder_attach(cat_callback callback, void *user_data);
void cat_decoder_detach(psi_decoder *handle);
void cat_init(cat_table *table, uint8_t version_number, uint8_t current_next_indicator);
void cat_empty(cat_table *table);
// Each add operation appends at the tail of its list, so the order of the calls becomes the order
// in the generated sections. The descriptor keeps its own copy of the length bytes of data.
descriptor *cat_add_descriptor(cat_table *table, uint8_t tag, uint8_t length, const uint8_t *data);
void cat_sections_decode(cat_table *table, psi_section *first);
void cat_sections_gather(psi_decoder *handle, psi_section *section);
psi_section *cat_sections_generate(cat_table *table);

// ---- PMT ------------------------------------------------------------------------------

struct pmt_es {
    // The elementary_PID is 13 bits. The descriptors form the elementary stream's own loop, apart
    // from the program-level loop in pmt_table.
    uint8_t stream_type;
    uint16_t elementary_PID;
    descriptor *descriptors;
    pmt_es *next;
};

struct pmt_table {
    // In the PMT, program_number is carried as the table_id_extension.
    uint16_t program_number;
    uint8_t version_number;
    uint8_t current_next_indicator;
    // Under MPEG-2 systems, a PCR_PID of 0x1FFF means the program has no PCR.
    uint16_t PCR_PID;
    // These are the program-level descriptors, written before the elementary stream loop.
    descriptor *descriptors;
    pmt_es *es;
};

typedef void (*pmt_callback)(void *user_data, pmt_table *table);

psi_decoder *pmt_decoder_attach(uint16_t program_number, pmt_callback callback, void *user_data);
void pmt_decoder_detach(psi_decoder *handle);
void pmt_init(pmt_table *table, uint16_t program_number, uint8_t version_number, uint8_t current_next_indicator,
              uint16_t PCR_PID);
void pmt_empty(pmt_table *table);
descriptor *pmt_add_descriptor(pmt_table *table, uint8_t tag, uint8_t length, const uint8_t *data);
pmt_es *pmt_add_es(pmt_table *table, uint8_t stream_type, uint16_t elementary_PID);
descriptor *pmt_es_add_descriptor(pmt_es *es, uint8_t tag, uint8_t length, const uint8_t *data);
void pmt_sections_decode(pmt_table *table, psi_section *first);
void pmt_sections_gather(psi_decoder *handle, psi_section *section);
psi_section *pmt_sections_generate(pmt_table *table);

// ---- SDT ------------------------------------------------------------------------------

struct sdt_service {
    // sdt_sections_decode reads each of these flags from the service entry. EIT_schedule_flag is
    // bit 1 of byte 2, EIT_present_following_flag is bit 0 of byte 2, running_status is the top 3
    // bits of byte 3, and free_CA_mode is bit 4 of byte 3. The generator masks each value to that
    // width.
    uint16_t service_id;
    uint8_t EIT_schedule_flag;
    uint8_t EIT_present_following_flag;
    uint8_t running_status;
    uint8_t free_CA_mode;
    descriptor *descriptors;
    sdt_service *next;
};

// The decoder fills transport_stream_id from the table_id_extension. It takes original_network_id
// from the first two payload bytes of the section that opened the table.
struct sdt_table {
    uint16_t transport_stream_id;
    uint8_t version_number;
    uint8_t current_next_indicator;
    uint16_t original_network_id;
    sdt_service *services;
};

// The table is a fresh checking_new record. The callback receives it after its sections have been
// freed, and it belongs to the callback from then on.
typedef void (*sdt_callback)(void *user_data, sdt_table *table);

// Returns 0 when subdecoder_attach succeeds and 1 otherwise. The sub-decoder is keyed by table_id
// and transport_stream_id, and sdt_decoder_detach removes it again under that same pair.
int sdt_decoder_attach(psi_decoder *handle, uint8_t table_id, uint16_t transport_stream_id, sdt_callback callback,
                       void *user_data);
void sdt_decoder_detach(psi_demux *demux, uint8_t table_id, uint16_t transport_stream_id);
void sdt_init(sdt_table *table, uint16_t transport_stream_id, uint8_t version_number, uint8_t current_next_indicator,
              uint16_t original_network_id);
void sdt_empty(sdt_table *table);
sdt_service *sdt_add_service(sdt_table *table, uint16_t service_id, uint8_t EIT_schedule_flag,
                             uint8_t EIT_present_following_flag, uint8_t running_status, uint8_t free_CA_mode);
descriptor *sdt_service_add_descriptor(sdt_service *service, uint8_t tag, uint8_t length, const uint8_t *data);
void sdt_sections_decode(sdt_table *table, psi_section *first);
void sdt_sections_gather(psi_decoder *handle, void *private_decoder, psi_section *section);
// The caller chooses table_id, because an SDT can be sent under more than one table_id. In DVB,
// 0x42 describes the actual TS and 0x46 another TS.
psi_section *sdt_sections_generate(sdt_table *table, uint8_t table_id);

// ---- BAT ------------------------------------------------------------------------------

struct bat_ts {
    uint16_t transport_stream_id;
    uint16_t original_network_id;
    descriptor *descriptors;
    bat_ts *next;
};

struct bat_table {
    // The bouquet_id is the section's table_id_extension, both when decoding and when generating.
    uint16_t bouquet_id;
    uint8_t version_number;
    uint8_t current_next_indicator;
    // These are the bouquet-level descriptors, decoded and written as the first of the two loops.
    descriptor *descriptors;
    bat_ts *ts;
};

typedef void (*bat_callback)(void *user_data, bat_table *table);

// Same return convention as sdt_decoder_attach: 0 on success, 1 on failure. The key is table_id
// together with bouquet_id.
int bat_decoder_attach(psi_decoder *handle, uint8_t table_id, uint16_t bouquet_id, bat_callback callback,
                       void *user_data);
void bat_decoder_detach(psi_demux *demux, uint8_t table_id, uint16_t bouquet_id);
void bat_init(bat_table *table, uint16_t bouquet_id, uint8_t version_number, uint8_t current_next_indicator);
void bat_empty(bat_table *table);
bat_ts *bat_add_ts(bat_table *table, uint16_t transport_stream_id, uint16_t original_network_id);
descriptor *bat_add_descriptor(bat_table *table, uint8_t tag, uint8_t length, const uint8_t *data);
descriptor *bat_ts_add_descriptor(bat_ts *ts, uint8_t tag, uint8_t length, const uint8_t *data);
void bat_sections_decode(bat_table *table, psi_section *first);
void bat_sections_gather(psi_decoder *handle, void *private_decoder, psi_section *section);
// Unlike sdt_sections_generate, this takes no table_id: the BAT generator always writes 0x4A.
psi_section *bat_sections_generate(bat_table *table);

// ---- EIT ------------------------------------------------------------------------------

struct eit_event {
    uint16_t event_id;
    uint64_t start_time;   // 40 bits: MJD, then BCD hhmmss
    uint32_t duration;     // 24 bits, BCD hhmmss
    // Under DVB, running_status is a 3-bit field and free_CA_mode a single bit.
    uint8_t running_status;
    uint8_t free_CA_mode;
    uint8_t embedded;      // decoded: lies in its table's block, freed with it
    descriptor *descriptors;
    eit_event *next;
};

struct eit_table {
    uint16_t service_id;
    uint8_t version_number;
    uint8_t current_next_indicator;
    uint16_t transport_stream_id;
    uint16_t original_network_id;
    // In DVB EIT schedule tables, this is the last section number of the current segment. It sits
    // in the section payload, not in the generic header.
    uint8_t segment_last_section_number;
    uint8_t section_number;        // generating: the first section's; delivered: the section's
    uint8_t last_section_number;
    // table_id tells the EIT kinds apart. last_table_id bounds the run of table_ids that together
    // make up the service's schedule.
    uint8_t table_id;
    uint8_t last_table_id;
    eit_event *events;
    void *blocks;          // decoded: the blocks holding the events (eit_empty frees them)
};

// Called once per section of a complete sub-table, in ascending section order; the
// table holds that one section's events, which live in the record's own block: they
// are released with the record (eit_empty, then checking_free) and cannot outlive it.
typedef void (*eit_callback)(void *user_data, eit_table *table, int section_index);

// An opaque per-sub-table state. It is known here only so that eit_section_deliver can take it.
struct eit_decoder;

int eit_decoder_attach(psi_decoder *handle, uint8_t table_id, uint16_t service_id, eit_callback callback,
                       void *user_data);
void eit_decoder_detach(psi_demux *demux, uint8_t table_id, uint16_t service_id);
void eit_init(eit_table *table, uint16_t service_id, uint8_t version_number, uint8_t current_next_indicator,
              uint16_t transport_stream_id, uint16_t original_network_id, uint8_t segment_last_section_number,
              uint8_t last_table_id, uint8_t table_id, uint8_t section_number, uint8_t last_section_number);
void eit_empty(eit_table *table);
eit_event *eit_add_event(eit_table *table, uint16_t event_id, uint64_t start_time, uint32_t duration,
                         uint8_t running_status, uint8_t free_CA_mode);
descriptor *eit_event_add_descriptor(eit_event *event, uint8_t tag, uint8_t length, const uint8_t *data);
void eit_sections_decode(eit_table *table, psi_section *first);
void eit_section_deliver(eit_decoder *decoder, psi_section *section, int section_index);
void eit_sections_gather(psi_decoder *handle, void *private_decoder, psi_section *section);
psi_section *eit_sections_generate(eit_table *table, uint8_t table_id);

// ---- NIT ------------------------------------------------------------------------------

struct nit_ts {
    uint16_t transport_stream_id;
    uint16_t original_network_id;
    // Like descriptor::section_index, this ties the entry to one NIT section.
    uint32_t section_index;
    descriptor *descriptors;
    nit_ts *next;
};

struct nit_table {
    // The network_id is the NIT section's table_id_extension.
    uint16_t network_id;
    uint8_t version_number;
    uint8_t section_number;        // first section under explicit numbering
    uint8_t last_section_number;   // explicit numbering: written into every section;
                                   // decoded: index of the last decoded section
    uint8_t current_next_indicator;
    descriptor *descriptors;
    nit_ts *ts;
};

typedef void (*nit_callback)(void *user_data, nit_table *table);

// Same return convention as the other sub-table attach operations: 0 on success, 1 on failure.
int nit_decoder_attach(psi_decoder *handle, uint8_t table_id, uint16_t network_id, nit_callback callback,
                       void *user_data);
void nit_decoder_detach(psi_demux *demux, uint8_t table_id, uint16_t network_id);
void nit_init(nit_table *table, uint16_t network_id, uint8_t version_number, uint8_t current_next_indicator);
void nit_empty(nit_table *table);
descriptor *nit_add_descriptor(nit_table *table, uint8_t tag, uint8_t length, const uint8_t *data,
                               uint32_t section_index);
nit_ts *nit_add_ts(nit_table *table, uint16_t transport_stream_id, uint16_t original_network_id,
                   uint32_t section_index);
descriptor *nit_ts_add_descriptor(nit_ts *ts, uint8_t tag, uint8_t length, const uint8_t *data);
void nit_sections_decode(nit_table *table, psi_section *first);
void nit_sections_gather(psi_decoder *handle, void *private_decoder, psi_section *section);
// The explicit_numbering flag selects the use of section_number and last_section_number described
// at nit_table.
psi_section *nit_sections_generate(nit_table *table, uint8_t table_id, int explicit_numbering);
psi_section *nit_sections_generate_by_index(nit_table *table, uint8_t table_id, int explicit_numbering);
