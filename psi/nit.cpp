// NIT: record, sub-table decoder that records section indices, and generators.
#include <cstdio>

#include "common/xmalloc.h"
#include "psi/psi_internal.h"
#include "psi/psi_tables.h"

using namespace psi_detail;

namespace {

// network_id filters the incoming sections: nit_sections_gather drops any whose table_id_extension
// is different.
struct nit_decoder {
    uint16_t network_id;
    nit_callback callback;
    void *user_data;
    assembly as;
};

// The id message is null because sections with another network_id are dropped before assembly_add.
const assembly_text nit_text = {
    "NIT decoder",
    nullptr,
    "psi error (NIT decoder): 'version_number' differs whereas no discontinuity has occured\n",
    "psi error (NIT decoder): 'last_section_number' differs whereas no discontinuity has occured\n",
    4,
    false,
};

const two_loop_text nit_loops_text = {
    "psi error (NIT generator): no section number left, descriptors left out\n",
    "psi error (NIT generator): no section number left, transport streams left out\n",
    "psi error (NIT generator): unable to carry all the TS descriptors\n",
};

// Only the header fields come from t. Numbering stays as two_loop_writer sets it unless the caller
// overrides it.
two_loop_writer nit_writer(const nit_table *t, uint8_t table_id)
{
    two_loop_writer w;
    w.g.table_id = table_id;
    w.g.extension = t->network_id;
    w.g.version = t->version_number;
    w.g.current_next = t->current_next_indicator;
    return w;
}

// last is passed straight to finish, so it is either the explicit t->last_section_number or -1.
// The printf lists every generated section on stdout.
psi_section *nit_finish(two_loop_writer &w, int last)
{
    psi_section *first = w.g.finish(last);
    for (psi_section *s = first; s; s = s->next)
        printf("gen nit section number:%d last section number:%d\n", s->section_number, s->last_section_number);
    return first;
}

}  // namespace

int nit_decoder_attach(psi_decoder *h, uint8_t table_id, uint16_t network_id, nit_callback callback, void *user_data)
{
    nit_decoder *d = subdecoder_attach<nit_decoder>(h, table_id, network_id, callback, user_data, nit_sections_gather,
                                                    nit_decoder_detach, "NIT");
    if (!d)
        return 1;
    // network_id is stored only after the attach succeeded, because nit_sections_gather compares
    // it with every section.
    d->network_id = network_id;
    return 0;
}

void nit_decoder_detach(psi_demux *dm, uint8_t table_id, uint16_t network_id)
{
    subdecoder_detach<nit_decoder>(dm, table_id, network_id, "NIT");
}

void nit_init(nit_table *t, uint16_t network_id, uint8_t version_number, uint8_t current_next_indicator)
{
    t->network_id = network_id;
    t->version_number = version_number;
    t->current_next_indicator = current_next_indicator;
    t->section_number = 0;
    t->last_section_number = 0;
    t->descriptors = nullptr;
    t->ts = nullptr;
}

void nit_empty(nit_table *t)
{
    descriptors_delete(t->descriptors);
    t->descriptors = nullptr;
    entries_delete(&t->ts);
}

descriptor *nit_add_descriptor(nit_table *t, uint8_t tag, uint8_t length, const uint8_t *data, uint32_t section_index)
{
    descriptor *d = descriptor_new(tag, length, data);
    // section_index records which section an item belongs in, and nit_sections_generate_by_index
    // groups items by this index.
    d->section_index = section_index;
    return append(&t->descriptors, d);
}

nit_ts *nit_add_ts(nit_table *t, uint16_t transport_stream_id, uint16_t original_network_id, uint32_t section_index)
{
    nit_ts *e = checking_new<nit_ts>();
    e->transport_stream_id = transport_stream_id;
    e->original_network_id = original_network_id;
    e->section_index = section_index;
    return append(&t->ts, e);
}

descriptor *nit_ts_add_descriptor(nit_ts *e, uint8_t tag, uint8_t length, const uint8_t *data)
{
    return append(&e->descriptors, descriptor_new(tag, length, data));
}

void nit_sections_decode(nit_table *t, psi_section *first)
{
    // A nonzero count n gives last_section_number n - 1, so 3 gives 2. A count of 0 leaves the
    // value from nit_init.
    uint32_t sections = decode_two_loops(first, &t->descriptors, &t->ts);
    if (sections)
        t->last_section_number = static_cast<uint8_t>(sections - 1);
}

void nit_sections_gather(psi_decoder *h, void *priv, psi_section *s)
{
    auto *d = static_cast<nit_decoder *>(priv);
    // 0x40 and 0x41 are the two NIT table ids, for the actual network and for other networks.
    if (s->table_id != 0x40 && s->table_id != 0x41) {
        fprintf(stderr, "psi error (NIT decoder): invalid section (table_id == 0x%02x)\n", s->table_id);
        psi_sections_delete(s);
        return;
    }
    if (!assembly_section_ok(s, nit_text))
        return;
    if (s->table_id_extension != d->network_id) {
        psi_sections_delete(s);
        return;
    }
    bool opened;
    // assembly_add hands back the whole chain only once the sub-table is complete, and otherwise
    // returns null.
    psi_section *chain = assembly_add(&d->as, h, s, nit_text, &opened);
    if (!chain)
        return;
    nit_table *t = checking_new<nit_table>();
    nit_init(t, d->network_id, chain->version_number, chain->current_next_indicator);
    nit_sections_decode(t, chain);
    psi_sections_delete(chain);
    // The callback receives a new table and is responsible for it.
    d->callback(d->user_data, t);
}

psi_section *nit_sections_generate(nit_table *t, uint8_t table_id, int explicit_numbering)
{
    two_loop_writer w = nit_writer(t, table_id);
    if (explicit_numbering) {
        // One section of the given number: the numbers after it belong to other tables
        // of the same sub-table, so what does not fit is left out.
        w.g.number = t->section_number;
        w.g.max_number = t->section_number;
    }
    put_two_loops(w, t->descriptors, t->ts, nit_loops_text);
    return nit_finish(w, explicit_numbering ? t->last_section_number : -1);
}

psi_section *nit_sections_generate_by_index(nit_table *t, uint8_t table_id, int explicit_numbering)
{
    // With explicit numbering each item's section_index is ignored.
    if (explicit_numbering)
        return nit_sections_generate(t, table_id, 1);
    if (!t->descriptors && !t->ts)
        return nullptr;
    // One section per index up to the highest (at most 256); items whose index is below
    // the current one (lists out of order) go into the current section, and the last
    // section takes whatever remains.
    uint32_t highest = 0;
    for (descriptor *d = t->descriptors; d; d = d->next)
        highest = d->section_index > highest ? d->section_index : highest;
    for (nit_ts *e = t->ts; e; e = e->next)
        highest = e->section_index > highest ? e->section_index : highest;
    // Any index above 255 is clamped here, so an item with index 300 ends up in section 255.
    if (highest > 255)
        highest = 255;

    two_loop_writer w = nit_writer(t, table_id);
    gen_frame &g = w.g;
    const char *too_long = "psi error (NIT generator): NIT section is too longer\n";
    descriptor *d = t->descriptors;
    nit_ts *e = t->ts;
    // d and e carry over between passes, so each list is used up in order. With descriptor indices
    // 0, 2, 1, section 0 takes the first one, section 1 takes none because the next index is 2,
    // and section 2 takes both of the rest.
    for (uint32_t i = 0; i <= highest; ++i) {
        bool last = i == highest;
        w.open();
        for (; d && (d->section_index <= i || last); d = d->next) {
            // An item that does not fit is reported and skipped, not moved on to a later section.
            if (g.fits(2 + d->length))
                w.put_descriptor(d);
            else
                fputs(too_long, stderr);
        }
        // The network descriptor loop has to be closed before any transport stream entry is
        // written.
        w.close_first();
        for (; e && (e->section_index <= i || last); e = e->next) {
            // 6 is the fixed part of a transport stream entry: transport_stream_id,
            // original_network_id and the descriptor loop length.
            if (!g.fits(6)) {
                fputs(too_long, stderr);
                continue;
            }
            uint8_t *len_at = w.open_ts(e->transport_stream_id, e->original_network_id);
            int bytes = 0;
            for (descriptor *x = e->descriptors; x; x = x->next) {
                if (g.fits(2 + x->length)) {
                    g.put_descriptor(x);
                    bytes += 2 + x->length;
                } else {
                    fputs(too_long, stderr);
                }
            }
            // Only the descriptors that were actually written count toward the entry's loop
            // length.
            w.close_ts(len_at, bytes);
        }
        w.close_loop();
    }
    return nit_finish(w, -1);
}
