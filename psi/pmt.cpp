// PMT: record, decoder and generator.
#include "common/xmalloc.h"
#include "psi/psi_internal.h"
#include "psi/psi_tables.h"

using namespace psi_detail;

namespace {

struct pmt_decoder {
    uint16_t program_number;
    uint16_t pcr_pid;   // of the section that opened the table being built
    pmt_callback callback;
    void *user_data;
    assembly as;
};

// Passed to psi_decoder_new as the destroy routine. It frees the held sections and then the
// decoder.
void pmt_destroy(psi_decoder *h)
{
    auto *d = static_cast<pmt_decoder *>(h->private_decoder);
    assembly_clear(&d->as);
    checking_free(d);
}

const assembly_text pmt_text = {
    "PMT decoder",
    nullptr,
    "psi error (PMT decoder): 'version_number' differs whereas no discontinuity has occured\n",
    "psi error (PMT decoder): 'last_section_number' differs whereas no discontinuity has occured\n",
    4,
    false,
};

}  // namespace

psi_decoder *pmt_decoder_attach(uint16_t program_number, pmt_callback callback, void *user_data)
{
    auto *d = checking_new<pmt_decoder>();
    d->program_number = program_number;
    d->callback = callback;
    d->user_data = user_data;
    return psi_decoder_new(pmt_sections_gather, d, 1024, pmt_destroy);
}

void pmt_decoder_detach(psi_decoder *handle)
{
    psi_decoder_release(handle);
}

void pmt_init(pmt_table *t, uint16_t program_number, uint8_t version_number, uint8_t current_next_indicator,
              uint16_t PCR_PID)
{
    t->program_number = program_number;
    t->version_number = version_number;
    t->current_next_indicator = current_next_indicator;
    t->PCR_PID = PCR_PID;
    t->descriptors = nullptr;
    t->es = nullptr;
}

void pmt_empty(pmt_table *t)
{
    descriptors_delete(t->descriptors);
    t->descriptors = nullptr;
    entries_delete(&t->es);
}

descriptor *pmt_add_descriptor(pmt_table *t, uint8_t tag, uint8_t length, const uint8_t *data)
{
    return append(&t->descriptors, descriptor_new(tag, length, data));
}

pmt_es *pmt_add_es(pmt_table *t, uint8_t stream_type, uint16_t elementary_PID)
{
    pmt_es *e = checking_new<pmt_es>();
    e->stream_type = stream_type;
    e->elementary_PID = elementary_PID;
    return append(&t->es, e);
}

descriptor *pmt_es_add_descriptor(pmt_es *e, uint8_t tag, uint8_t length, const uint8_t *data)
{
    return append(&e->descriptors, descriptor_new(tag, length, data));
}

void pmt_sections_decode(pmt_table *t, psi_section *first)
{
    descriptor **dtail = list_tail(&t->descriptors);
    pmt_es **etail = list_tail(&t->es);
    for (psi_section *s = first; s; s = s->next) {
        const uint8_t *p = s->payload_start;
        const uint8_t *end = s->payload_end;
        // A payload too short for PCR_PID and program_info_length contributes nothing.
        if (end - p < 4)
            continue;
        // The program descriptors take program_info_length bytes after the 4 fixed bytes, and the
        // stream loop follows them.
        const uint8_t *loop = loop_end(p + 4, get12(p + 2), end);
        read_descriptor_loop(p + 4, loop, &dtail, 0);
        // Each stream has a 5-byte header: stream_type, the PID through get13, and the 12-bit
        // ES_info_length. new_entry builds the record from the descriptor bytes that follow.
        for (p = loop; end - p >= 5;) {
            const uint8_t *es_end = loop_end(p + 5, get12(p + 3), end);
            pmt_es *e = new_entry<pmt_es>(p + 5, es_end);
            e->stream_type = p[0];
            e->elementary_PID = get13(p + 1);
            *etail = e;
            etail = &e->next;
            p = es_end;
        }
    }
}

void pmt_sections_gather(psi_decoder *h, psi_section *s)
{
    auto *d = static_cast<pmt_decoder *>(h->private_decoder);
    if (s->table_id != 0x02) {
        fprintf(stderr, "psi error (PMT decoder): invalid section (table_id == 0x%02x)\n", s->table_id);
        psi_sections_delete(s);
        return;
    }
    if (!assembly_section_ok(s, pmt_text))
        return;
    if (s->table_id_extension != d->program_number) {
        psi_sections_delete(s);
        return;
    }
    // PCR_PID is read from s before assembly_add takes it. It is kept only when s opened a new
    // build, so the table reports the PCR_PID of the section that started it.
    uint16_t pcr = get13(s->payload_start);
    bool opened;
    psi_section *chain = assembly_add(&d->as, h, s, pmt_text, &opened);
    if (opened)
        d->pcr_pid = pcr;
    if (!chain)
        return;
    pmt_table *t = checking_new<pmt_table>();
    pmt_init(t, d->program_number, chain->version_number, chain->current_next_indicator, d->pcr_pid);
    pmt_sections_decode(t, chain);
    psi_sections_delete(chain);
    d->callback(d->user_data, t);
}

psi_section *pmt_sections_generate(pmt_table *t)
{
    constexpr int fixed = 12;   // header and PCR_PID, program_info_length
    gen_frame g;
    g.table_id = 0x02;
    g.extension = t->program_number;
    g.version = t->version_number;
    g.current_next = t->current_next_indicator;
    uint8_t *info_at = nullptr;
    int info_bytes = 0;
    // Every section repeats PCR_PID and gets a new program_info_length field. Its value 0xF000
    // sets the high bits and leaves length 0 until put_length12 patches it.
    auto open = [&]() {
        if (!g.open())
            return false;
        g.put16(static_cast<uint16_t>(0xE000 | (t->PCR_PID & 0x1FFF)));
        info_at = g.put16(0xF000);
        info_bytes = 0;
        return true;
    };
    open();
    for (descriptor *d = t->descriptors; d; d = d->next) {
        // When the program descriptors overflow, the current section's length is patched before a
        // new section opens. The stream loop then starts in the last section.
        if (!g.fits(2 + d->length)) {
            put_length12(info_at, info_bytes);
            if (!open()) {
                fprintf(stderr, "psi error (PMT generator): too many sections, descriptors left out\n");
                // Returning here means no streams are written at all.
                return g.finish(-1);
            }
        }
        g.put_descriptor(d);
        info_bytes += 2 + d->length;
    }
    put_length12(info_at, info_bytes);

    for (pmt_es *e = t->es; e; e = e->next) {
        // As in the EIT generator, a stream goes to a new section only once the current one holds
        // more than the fixed 12 bytes.
        if (!g.fits(5 + descriptors_size(e->descriptors)) && g.used() > fixed && !open()) {
            fprintf(stderr, "psi error (PMT generator): too many sections, streams left out\n");
            break;
        }
        g.put8(e->stream_type);
        g.put16(static_cast<uint16_t>(0xE000 | (e->elementary_PID & 0x1FFF)));
        uint8_t *es_info_at = g.put16(0xF000);
        int es_bytes = 0;
        for (descriptor *d = e->descriptors; d; d = d->next) {
            if (!g.fits(2 + d->length)) {
                fprintf(stderr, "psi error (PMT generator): unable to carry all the ES descriptors\n");
                break;
            }
            g.put_descriptor(d);
            es_bytes += 2 + d->length;
        }
        // Only descriptors that fit count toward the length, so ES_info_length matches what was
        // written.
        put_length12(es_info_at, es_bytes);
    }
    return g.finish(-1);
}
