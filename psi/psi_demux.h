// Sub-table demultiplexer: a decoder handle whose sections go to the sub-decoder
// registered for their (table_id, table_id_extension).
#pragma once

#include <cstdint>

#include "psi/psi_section.h"

struct psi_demux;
typedef void (*psi_demux_new_callback)(void *user_data, psi_decoder *handle, uint8_t table_id,
                                       uint16_t table_id_extension);
typedef void (*psi_subdecoder_gather_callback)(psi_decoder *handle, void *private_decoder, psi_section *section);
typedef void (*psi_subdecoder_detach_callback)(psi_demux *demux, uint8_t table_id, uint16_t table_id_extension);

struct psi_subdecoder {
    uint32_t id;   // table_id << 16 | table_id_extension
    psi_subdecoder_gather_callback gather;
    void *private_decoder;
    psi_subdecoder *next;
    psi_subdecoder_detach_callback detach;
};

struct psi_demux {
    psi_decoder *handle;
    psi_subdecoder *first_subdecoder;
    psi_demux_new_callback new_subtable;
    void *user_data;
};

inline uint32_t psi_subdecoder_id(uint8_t table_id, uint16_t table_id_extension)
{
    return static_cast<uint32_t>(table_id) << 16 | table_id_extension;
}

psi_decoder *psi_demux_attach(psi_demux_new_callback new_subtable, void *user_data);
void psi_demux_detach(psi_decoder *handle);
void psi_demux_gather(psi_decoder *handle, psi_section *section);
psi_subdecoder *psi_demux_get_subdecoder(psi_demux *demux, uint8_t table_id, uint16_t table_id_extension);

// For the sub-decoder attach and detach operations of the tables: links a new
// sub-decoder at the head of the list; unlinks one (returns it, or none).
psi_subdecoder *psi_demux_add_subdecoder(psi_demux *demux, uint8_t table_id, uint16_t table_id_extension,
                                         psi_subdecoder_gather_callback gather, void *private_decoder,
                                         psi_subdecoder_detach_callback detach);
psi_subdecoder *psi_demux_unlink_subdecoder(psi_demux *demux, uint8_t table_id, uint16_t table_id_extension);
