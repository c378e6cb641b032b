// NIT: record, sub-table decoder that records section indices, and generators.
#include <cstdio>

#include "common/xmalloc.h"
#include "psi/psi_internal.h"
#include "psi/psi_tables.h"

using namespace psi_detail;

namespace {

struct nit_decoder {
    uint16_t network_id;
    nit_callback callback;
    void *user_data;
    assembly as;
};

const assembly_text nit_text = {
    "NIT decoder",
    nullptr,
    "psi error (NIT decoder): 'version_number' differs whereas no discontinuity has occured\n",
    "psi error (NIT decoder): 'last_section_number' differs whereas no discontinuity has occured\n",
    4,
    false,
};

// Writes the sections of a NIT: the network descriptor loop, then the transport-stream
// loop. The length field of the transport-stream loop is held back while network
// descriptors are written.
struct nit_writer {
    gen_frame g;
    const nit_table *t;
    uint8_t *first_at = nullptr;
    uint8_t *loop_at = nullptr;
    int first_bytes = 0;
    int loop_bytes = 0;

    nit_writer(const nit_table *table, uint8_t table_id) : t(table)
    {
        g.table_id = table_id;
        g.extension = table->network_id;
        g.version = table->version_number;
        g.current_next = table->current_next_indicator;
    }
    bool open()
    {
        if (!g.open())
            return false;
        first_at = g.put16(0xF000);
        first_bytes = 0;
        loop_at = nullptr;
        g.reserve = 2;
        return true;
    }
    void close_first()
    {
        put_length12(first_at, first_bytes);
        g.reserve = 0;
        loop_at = g.put16(0xF000);
        loop_bytes = 0;
    }
    void close_loop()
    {
        if (loop_at)
            put_length12(loop_at, loop_bytes);
    }
    void put_descriptor(const descriptor *d)
    {
        g.put_descriptor(d);
        first_bytes += 2 + d->length;
    }
    psi_section *finish(int last)
    {
        psi_section *first = g.finish(last);
        for (psi_section *s = first; s; s = s->next)
            printf("gen nit section number:%d last section number:%d\n", s->section_number, s->last_section_number);
        return first;
    }
};

}  // namespace

int nit_decoder_attach(psi_decoder *h, uint8_t table_id, uint16_t network_id, nit_callback callback, void *user_data)
{
    auto *dm = static_cast<psi_demux *>(h->private_decoder);
    if (psi_demux_get_subdecoder(dm, table_id, network_id)) {
        fprintf(stderr, "psi error (NIT decoder): Already a decoder for (table_id == 0x%02x,extension == 0x%02x)\n",
                table_id, network_id);
        return 1;
    }
    nit_decoder *d = checking_new<nit_decoder>();
    d->network_id = network_id;
    d->callback = callback;
    d->user_data = user_data;
    psi_demux_add_subdecoder(dm, table_id, network_id, nit_sections_gather, d, nit_decoder_detach);
    return 0;
}

void nit_decoder_detach(psi_demux *dm, uint8_t table_id, uint16_t network_id)
{
    psi_subdecoder *sd = psi_demux_unlink_subdecoder(dm, table_id, network_id);
    if (!sd) {
        fprintf(stderr, "psi error (NIT Decoder): No such NIT decoder (table_id == 0x%02x,extension == 0x%02x)\n",
                table_id, network_id);
        return;
    }
    auto *d = static_cast<nit_decoder *>(sd->private_decoder);
    assembly_clear(&d->as);
    checking_free(d);
    checking_free(sd);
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
    nit_ts *e = t->ts;
    while (e) {
        nit_ts *next = e->next;
        descriptors_delete(e->descriptors);
        checking_free(e);
        e = next;
    }
    t->ts = nullptr;
}

descriptor *nit_add_descriptor(nit_table *t, uint8_t tag, uint8_t length, const uint8_t *data, uint32_t section_index)
{
    descriptor *d = descriptor_new(tag, length, data);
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
    descriptor **dtail = &t->descriptors;
    while (*dtail)
        dtail = &(*dtail)->next;
    nit_ts **etail = &t->ts;
    while (*etail)
        etail = &(*etail)->next;
    uint32_t index = 0;
    for (psi_section *s = first; s; s = s->next, ++index) {
        t->last_section_number = static_cast<uint8_t>(index);
        const uint8_t *p = s->payload_start;
        const uint8_t *end = s->payload_end;
        if (end - p < 2)
            continue;
        const uint8_t *loop = loop_end(p + 2, get12(p), end);
        read_descriptor_loop(p + 2, loop, &dtail, index);
        if (end - loop < 2)
            continue;   // no room for transport_stream_loop_length
        const uint8_t *ts_end = loop_end(loop + 2, get12(loop), end);
        for (p = loop + 2; ts_end - p >= 6;) {
            const uint8_t *e_end = loop_end(p + 6, get12(p + 4), ts_end);
            nit_ts *e = new_entry<nit_ts>(p + 6, e_end, index);
            e->transport_stream_id = get16(p);
            e->original_network_id = get16(p + 2);
            e->section_index = index;
            *etail = e;
            etail = &e->next;
            p = e_end;
        }
    }
}

void nit_sections_gather(psi_decoder *h, void *priv, psi_section *s)
{
    auto *d = static_cast<nit_decoder *>(priv);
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
    psi_section *chain = assembly_add(&d->as, h, s, nit_text, &opened);
    if (!chain)
        return;
    nit_table *t = checking_new<nit_table>();
    nit_init(t, d->network_id, chain->version_number, chain->current_next_indicator);
    nit_sections_decode(t, chain);
    psi_sections_delete(chain);
    d->callback(d->user_data, t);
}

psi_section *nit_sections_generate(nit_table *t, uint8_t table_id, int explicit_numbering)
{
    constexpr int fixed = 12;
    nit_writer w(t, table_id);
    gen_frame &g = w.g;
    if (explicit_numbering) {
        g.number = t->section_number;
        g.max_number = t->last_section_number > t->section_number ? t->last_section_number : t->section_number;
    }
    w.open();
    for (descriptor *d = t->descriptors; d; d = d->next) {
        if (!g.fits(2 + d->length)) {
            w.close_first();
            if (!w.open()) {
                fprintf(stderr, "psi error (NIT generator): no section number left, descriptors left out\n");
                return w.finish(explicit_numbering ? t->last_section_number : -1);
            }
        }
        w.put_descriptor(d);
    }
    w.close_first();
    for (nit_ts *e = t->ts; e; e = e->next) {
        if (!g.fits(6 + descriptors_size(e->descriptors)) && g.used() > fixed) {
            w.close_loop();
            if (!w.open()) {
                fprintf(stderr, "psi error (NIT generator): no section number left, transport streams left out\n");
                break;
            }
            w.close_first();
        }
        g.put16(e->transport_stream_id);
        g.put16(e->original_network_id);
        uint8_t *len_at = g.put16(0xF000);
        int bytes = 0;
        for (descriptor *d = e->descriptors; d; d = d->next) {
            if (!g.fits(2 + d->length)) {
                fprintf(stderr, "psi error (NIT generator): unable to carry all the TS descriptors\n");
                break;
            }
            g.put_descriptor(d);
            bytes += 2 + d->length;
        }
        put_length12(len_at, bytes);
        w.loop_bytes += 6 + bytes;
    }
    w.close_loop();
    return w.finish(explicit_numbering ? t->last_section_number : -1);
}

psi_section *nit_sections_generate_by_index(nit_table *t, uint8_t table_id, int explicit_numbering)
{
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
    if (highest > 255)
        highest = 255;

    nit_writer w(t, table_id);
    gen_frame &g = w.g;
    const char *too_long = "psi error (NIT generator): NIT section is too longer\n";
    descriptor *d = t->descriptors;
    nit_ts *e = t->ts;
    for (uint32_t i = 0; i <= highest; ++i) {
        bool last = i == highest;
        w.open();
        for (; d && (d->section_index <= i || last); d = d->next) {
            if (g.fits(2 + d->length))
                w.put_descriptor(d);
            else
                fputs(too_long, stderr);
        }
        w.close_first();
        for (; e && (e->section_index <= i || last); e = e->next) {
            if (!g.fits(6)) {
                fputs(too_long, stderr);
                continue;
            }
            g.put16(e->transport_stream_id);
            g.put16(e->original_network_id);
            uint8_t *len_at = g.put16(0xF000);
            int bytes = 0;
            for (descriptor *x = e->descriptors; x; x = x->next) {
                if (g.fits(2 + x->length)) {
                    g.put_descriptor(x);
                    bytes += 2 + x->length;
                } else {
                    fputs(too_long, stderr);
                }
            }
            put_length12(len_at, bytes);
            w.loop_bytes += 6 + bytes;
        }
        w.close_loop();
    }
    return w.finish(-1);
}
