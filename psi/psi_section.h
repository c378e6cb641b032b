// PSI/SI sections: the section record, the decoder handle that reassembles sections from
// the 188-byte packets of one PID, descriptors, the CRC_32 and the section header writer.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PSI_TS_PACKET_SIZE = 188;

struct psi_section {
    uint8_t table_id;
    uint8_t section_syntax_indicator;
    uint8_t private_indicator;
    uint16_t section_length;        // bytes after the length field, CRC_32 included
    uint16_t table_id_extension;
    uint8_t version_number;
    uint8_t current_next_indicator;
    uint8_t section_number;
    uint8_t last_section_number;
    uint8_t *data;                  // the section from table_id on; owned, capacity bytes
    uint8_t *payload_start;
    uint8_t *payload_end;           // received: before the CRC_32; generated: write position
    uint32_t crc;
    int capacity;
    psi_section *next;
    uint8_t pooled;                 // the block is of the recycled size class
};

struct psi_decoder;
typedef void (*psi_gather_callback)(psi_decoder *handle, psi_section *section);

// Decoder handle of one PID. The reassembly fields are the decoder's own; users set
// table_id_filter (-1: every table_id) and read discontinuity.
struct psi_decoder {
    psi_gather_callback gather;     // gets every complete accepted section, owns it
    void *private_decoder;
    int max_section_size;           // whole section, header and CRC_32 included
    uint8_t continuity_counter;
    uint8_t discontinuity;
    psi_section *current_section;   // body in reassembly
    int need;                       // bytes still missing of the header or of the body
    uint8_t header_complete;
    int table_id_filter;

    // Reassembly state beside the section: the header bytes gathered so far and the
    // bytes still to skip of a section that is not wanted.
    uint8_t header[3];
    uint8_t header_have;
    int skip;
    // Detaching from inside a callback is deferred until the packet is done.
    int busy;
    uint8_t detach_pending;
    void (*destroy)(psi_decoder *handle);
};

struct descriptor {
    uint8_t tag;
    uint8_t length;
    uint8_t embedded;               // allocated with its entry (decoders): freed with it
    uint32_t section_index;         // NIT section that carried it; 0 elsewhere
    uint8_t *data;                  // length bytes, owned (allocated with the record)
    descriptor *next;
    void *decoded;                  // decoded form (checking_malloc), freed with the descriptor
};

// CRC_32 of MPEG-2 systems (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection,
// no final inversion). Over a whole section including its CRC_32 the result is 0.
uint32_t psi_crc32(const uint8_t *data, size_t length);
uint32_t psi_crc32_update(uint32_t crc, const uint8_t *data, size_t length);

psi_section *psi_section_new(int capacity);
void psi_sections_delete(psi_section *section);
psi_section *psi_section_build(psi_section *section);
int psi_section_check_crc(psi_section *section);

typedef int (*psi_crc_error_hook)(psi_section *section);
int psi_set_crc_error_hook(psi_crc_error_hook hook);

void psi_push_packet(psi_decoder *handle, const uint8_t *packet);

descriptor *descriptor_new(uint8_t tag, uint8_t length, const uint8_t *data);
void descriptors_delete(descriptor *list);

// The largest section_length the table allows: 1021 for PAT, CAT, PMT, NIT, SDT and
// BAT, 4093 for the others (EIT among them). A longer section is dropped as too long,
// whatever the handle's buffer.
int psi_section_length_limit(int table_id);

// Common handle creation and release for the table decoders (internal use by the
// attach and detach operations).
psi_decoder *psi_decoder_new(psi_gather_callback gather, void *private_decoder, int max_section_size,
                             void (*destroy)(psi_decoder *));
void psi_decoder_release(psi_decoder *handle);
