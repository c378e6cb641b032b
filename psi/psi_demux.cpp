// Sub-table demultiplexer.
#include "psi/psi_demux.h"

#include "common/xmalloc.h"

namespace {

// Called through the handle's destroy pointer by psi_decoder_release. next is saved before each
// step because both paths free the link: a sub-decoder with a detach callback unlinks and frees
// itself through it, and any other is unlinked and freed here. The id splits back into table_id
// (bits 16 to 23) and extension (low 16 bits).
void demux_destroy(psi_decoder *h)
{
    auto *dm = static_cast<psi_demux *>(h->private_decoder);
    psi_subdecoder *sd = dm->first_subdecoder;
    while (sd) {
        psi_subdecoder *next = sd->next;
        uint8_t table_id = static_cast<uint8_t>(sd->id >> 16);
        uint16_t ext = static_cast<uint16_t>(sd->id & 0xFFFF);
        if (sd->detach) {
            sd->detach(dm, table_id, ext);
        } else {
            psi_demux_unlink_subdecoder(dm, table_id, ext);
            checking_free(sd);
        }
        sd = next;
    }
    checking_free(dm);
}

}  // namespace

psi_decoder *psi_demux_attach(psi_demux_new_callback new_subtable, void *user_data)
{
    psi_demux *dm = checking_new<psi_demux>();
    dm->new_subtable = new_subtable;
    dm->user_data = user_data;
    // Sections reaching this handle go to psi_demux_gather, with sections of up to 4096 bytes
    // accepted; dm and h point at each other.
    psi_decoder *h = psi_decoder_new(psi_demux_gather, dm, 4096, demux_destroy);
    dm->handle = h;
    return h;
}

void psi_demux_detach(psi_decoder *handle)
{
    psi_decoder_release(handle);
}

psi_subdecoder *psi_demux_get_subdecoder(psi_demux *dm, uint8_t table_id, uint16_t ext)
{
    uint32_t id = psi_subdecoder_id(table_id, ext);
    for (psi_subdecoder *sd = dm->first_subdecoder; sd; sd = sd->next)
        if (sd->id == id)
            return sd;
    return nullptr;
}

// Takes ownership of s: it is freed here or passed on to a sub-decoder. busy is raised around each
// callback so that a psi_decoder_release inside it only sets detach_pending; the release then
// happens here, or in an outer caller such as psi_push_packet that still holds busy.
void psi_demux_gather(psi_decoder *h, psi_section *s)
{
    auto *dm = static_cast<psi_demux *>(h->private_decoder);
    psi_subdecoder *sd = psi_demux_get_subdecoder(dm, s->table_id, s->table_id_extension);
    if (!sd) {
        if (dm->new_subtable) {
            ++h->busy;
            // The callback may attach a sub-decoder for this pair, which is why the lookup is
            // repeated below, or it may release the handle.
            dm->new_subtable(dm->user_data, h, s->table_id, s->table_id_extension);
            --h->busy;
            if (h->detach_pending) {
                psi_sections_delete(s);
                if (!h->busy) {
                    h->detach_pending = 0;
                    psi_decoder_release(h);
                }
                return;
            }
            sd = psi_demux_get_subdecoder(dm, s->table_id, s->table_id_extension);
        }
        // Still no sub-decoder: nobody takes the section, so it is freed.
        if (!sd) {
            psi_sections_delete(s);
            return;
        }
    }
    ++h->busy;
    sd->gather(h, sd->private_decoder, s);
    --h->busy;
    if (h->detach_pending && !h->busy) {
        h->detach_pending = 0;
        psi_decoder_release(h);
    }
}

// Pushes at the head without searching for the id; subdecoder_attach does that search before
// calling.
psi_subdecoder *psi_demux_add_subdecoder(psi_demux *dm, uint8_t table_id, uint16_t ext,
                                         psi_subdecoder_gather_callback gather, void *private_decoder,
                                         psi_subdecoder_detach_callback detach)
{
    psi_subdecoder *sd = checking_new<psi_subdecoder>();
    sd->id = psi_subdecoder_id(table_id, ext);
    sd->gather = gather;
    sd->private_decoder = private_decoder;
    sd->detach = detach;
    sd->next = dm->first_subdecoder;
    dm->first_subdecoder = sd;
    return sd;
}

psi_subdecoder *psi_demux_unlink_subdecoder(psi_demux *dm, uint8_t table_id, uint16_t ext)
{
    uint32_t id = psi_subdecoder_id(table_id, ext);
    // Walking by pointer-to-pointer unlinks the head and inner links alike; only the first match
    // is removed, and the caller frees it.
    for (psi_subdecoder **pp = &dm->first_subdecoder; *pp; pp = &(*pp)->next) {
        if ((*pp)->id == id) {
            psi_subdecoder *sd = *pp;
            *pp = sd->next;
            sd->next = nullptr;
            return sd;
        }
    }
    return nullptr;
}
