// PAT and CAT: records, decoders and generators.
#include <cstring>

#include "common/xmalloc.h"
#include "psi/psi_internal.h"
#include "psi/psi_tables.h"

using namespace psi_detail;

namespace {

// One layout serves both PAT and CAT. The Table parameter does not appear in any member; it only
// keeps the two types distinct.
template <class Table, class Callback>
struct table_decoder {
    Callback callback;
    void *user_data;
    assembly as;
};

using pat_decoder = table_decoder<pat_table, pat_callback>;
using cat_decoder = table_decoder<cat_table, cat_callback>;

// Passed to psi_decoder_new as the destroy routine. It frees the held sections and then the
// decoder.
template <class D>
void decoder_destroy(psi_decoder *h)
{
    auto *d = static_cast<D *>(h->private_decoder);
    assembly_clear(&d->as);
    checking_free(d);
}

const assembly_text pat_text = {
    "PAT decoder",
    "psi error (PAT decoder): 'transport_stream_id' differs whereas no TS discontinuity has occured\n",
    "psi error (PAT decoder): 'version_number' differs whereas no discontinuity has occured\n",
    "psi error (PAT decoder): 'last_section_number' differs whereas no discontinuity has occured\n",
    0,
    false,
};

const assembly_text cat_text = {
    "CAT decoder",
    nullptr,
    "psi error (CAT decoder): 'version_number' differs whereas no discontinuity has occured\n",
    "psi error (CAT decoder): 'last_section_number' differs whereas no discontinuity has occured\n",
    0,
    false,
};

}  // namespace

// ---- PAT ------------------------------------------------------------------------------

psi_decoder *pat_decoder_attach(pat_callback callback, void *user_data)
{
    // The returned handle carries d as its private decoder, and pat_decoder_detach releases both.
    auto *d = checking_new<pat_decoder>();
    d->callback = callback;
    d->user_data = user_data;
    return psi_decoder_new(pat_sections_gather, d, 1024, decoder_destroy<pat_decoder>);
}

void pat_decoder_detach(psi_decoder *handle)
{
    psi_decoder_release(handle);
}

void pat_init(pat_table *t, uint16_t transport_stream_id, uint8_t version_number, uint8_t current_next_indicator)
{
    t->transport_stream_id = transport_stream_id;
    t->version_number = version_number;
    t->current_next_indicator = current_next_indicator;
    t->programs = nullptr;
}

void pat_empty(pat_table *t)
{
    entries_delete(&t->programs);
}

pat_program *pat_add_program(pat_table *t, uint16_t program_number, uint16_t PID)
{
    pat_program *p = checking_new<pat_program>();
    p->program_number = program_number;
    p->PID = PID;
    return append(&t->programs, p);
}

void pat_sections_decode(pat_table *t, psi_section *first)
{
    // Entries from every section are appended to one list in section order.
    pat_program **tail = list_tail(&t->programs);
    for (psi_section *s = first; s; s = s->next) {
        // Each entry is 4 bytes: a 16-bit program_number and then the PID through get13. A
        // remainder shorter than 4 bytes is ignored.
        for (const uint8_t *p = s->payload_start; s->payload_end - p >= 4; p += 4) {
            pat_program *e = checking_new<pat_program>();
            e->program_number = get16(p);
            e->PID = get13(p + 2);
            *tail = e;
            tail = &e->next;
        }
    }
}

void pat_sections_gather(psi_decoder *h, psi_section *s)
{
    auto *d = static_cast<pat_decoder *>(h->private_decoder);
    if (s->table_id != 0x00) {
        fprintf(stderr, "psi error (PAT decoder): invalid section (table_id == 0x%02x)\n", s->table_id);
        psi_sections_delete(s);
        return;
    }
    if (!assembly_section_ok(s, pat_text))
        return;
    bool opened;
    // assembly_add returns the chain only once every section of the table is held.
    psi_section *chain = assembly_add(&d->as, h, s, pat_text, &opened);
    if (!chain)
        return;
    pat_table *t = checking_new<pat_table>();
    // The PAT's table_id_extension is its transport_stream_id.
    pat_init(t, chain->table_id_extension, chain->version_number, chain->current_next_indicator);
    pat_sections_decode(t, chain);
    psi_sections_delete(chain);
    d->callback(d->user_data, t);
}

psi_section *pat_sections_generate(pat_table *t, int n)
{
    // n caps the number of programs per section, and any value out of range becomes 253. For 600
    // programs with n = 253, the sections carry 253, 253 and 94 programs, unless fits(4) splits
    // them sooner.
    if (n < 1 || n > 253)
        n = 253;
    gen_frame g;
    g.table_id = 0x00;
    g.extension = t->transport_stream_id;
    g.version = t->version_number;
    g.current_next = t->current_next_indicator;
    // One section is always opened, so a PAT with no programs still produces a section.
    g.open();
    int count = 0;
    for (pat_program *p = t->programs; p; p = p->next) {
        if (count == n || !g.fits(4)) {
            if (!g.open()) {
                fprintf(stderr, "psi error (PAT generator): too many sections, programs left out\n");
                break;
            }
            count = 0;
        }
        g.put16(p->program_number);
        // The 3 bits above the 13-bit PID are written as ones.
        g.put16(static_cast<uint16_t>(0xE000 | (p->PID & 0x1FFF)));
        ++count;
    }
    return g.finish(-1);
}

// ---- CAT ------------------------------------------------------------------------------

psi_decoder *cat_decoder_attach(cat_callback callback, void *user_data)
{
    auto *d = checking_new<cat_decoder>();
    d->callback = callback;
    d->user_data = user_data;
    return psi_decoder_new(cat_sections_gather, d, 1024, decoder_destroy<cat_decoder>);
}

void cat_decoder_detach(psi_decoder *handle)
{
    psi_decoder_release(handle);
}

void cat_init(cat_table *t, uint8_t version_number, uint8_t current_next_indicator)
{
    t->version_number = version_number;
    t->current_next_indicator = current_next_indicator;
    t->descriptors = nullptr;
}

void cat_empty(cat_table *t)
{
    descriptors_delete(t->descriptors);
    t->descriptors = nullptr;
}

descriptor *cat_add_descriptor(cat_table *t, uint8_t tag, uint8_t length, const uint8_t *data)
{
    return append(&t->descriptors, descriptor_new(tag, length, data));
}

void cat_sections_decode(cat_table *t, psi_section *first)
{
    descriptor **tail = list_tail(&t->descriptors);
    // The descriptors of all sections are gathered into one list in section order.
    for (psi_section *s = first; s; s = s->next)
        read_descriptor_loop(s->payload_start, s->payload_end, &tail, 0, 5);
}

void cat_sections_gather(psi_decoder *h, psi_section *s)
{
    auto *d = static_cast<cat_decoder *>(h->private_decoder);
    if (s->table_id != 0x01) {
        fprintf(stderr, "psi error (CAT decoder): invalid section (table_id == 0x%02x)\n", s->table_id);
        psi_sections_delete(s);
        return;
    }
    if (!assembly_section_ok(s, cat_text))
        return;
    bool opened;
    psi_section *chain = assembly_add(&d->as, h, s, cat_text, &opened);
    if (!chain)
        return;
    cat_table *t = checking_new<cat_table>();
    // A CAT record has no id field, so the extension of the chain is not stored.
    cat_init(t, chain->version_number, chain->current_next_indicator);
    cat_sections_decode(t, chain);
    psi_sections_delete(chain);
    d->callback(d->user_data, t);
}

psi_section *cat_sections_generate(cat_table *t)
{
    gen_frame g;
    g.table_id = 0x01;
    g.version = t->version_number;
    g.current_next = t->current_next_indicator;
    g.open();
    for (descriptor *d = t->descriptors; d; d = d->next) {
        // A descriptor moves to a new section only after the current one holds more than 8 used
        // bytes. A descriptor too big for a section with nothing in it is still written there.
        if (!g.fits(2 + d->length) && g.used() > 8 && !g.open()) {
            fprintf(stderr, "psi error (CAT generator): too many sections, descriptors left out\n");
            break;
        }
        g.put_descriptor(d);
    }
    return g.finish(-1);
}
