// SDT and BAT: records, sub-table decoders and generators.
#include "common/xmalloc.h"
#include "psi/psi_internal.h"
#include "psi/psi_tables.h"

using namespace psi_detail;

namespace {

// This is the per-sub-table state that subdecoder_attach allocates and passes back to the gather
// function as priv. assembly_add collects the sections in `as` until a complete table can be
// returned.
struct sdt_decoder {
    sdt_callback callback;
    void *user_data;
    // This value is needed because original_network_id sits in the payload rather than the generic
    // header. Later sections of the same table carrying a different value do not change it.
    uint16_t original_network_id;   // of the section that opened the table being built
    assembly as;
};

// No extra field is needed, because bouquet_id is the header's table_id_extension, which assembly
// already tracks.
struct bat_decoder {
    bat_callback callback;
    void *user_data;
    assembly as;
};

// assembly_section_ok and assembly_add print these messages when a section's header disagrees with
// the table being built while no discontinuity was flagged.
const assembly_text sdt_text = {
    "SDT decoder",
    "psi error (SDT decoder): 'transport_stream_id' differs whereas no TS discontinuity has occured\n",
    "psi error (SDT decoder): 'version_number' differs whereas no discontinuity has occured\n",
    "psi error (SDT decoder): 'last_section_number' differs whereas no discontinuity has occured\n",
    3,
    false,
};

const assembly_text bat_text = {
    "BAT decoder",
    "psi error (BAT decoder): 'bouquet_id' differs whereas no TS discontinuity has occured\n",
    "psi error (BAT decoder): 'version_number' differs whereas no discontinuity has occured\n",
    "psi error (BAT decoder): 'last_section_number' differs whereas no discontinuity has occured\n",
    4,
    true,
};

// put_two_loops prints these messages when the sections run out for bouquet descriptors or
// transport stream entries, or when a TS entry's descriptors cannot all be carried.
const two_loop_text bat_loops_text = {
    "psi error (BAT generator): too many sections, descriptors left out\n",
    "psi error (BAT generator): too many sections, transport streams left out\n",
    "psi error (BAT generator): unable to carry all the TS descriptors\n",
};

}  // namespace

// ---- SDT ------------------------------------------------------------------------------

int sdt_decoder_attach(psi_decoder *h, uint8_t table_id, uint16_t transport_stream_id, sdt_callback callback,
                       void *user_data)
{
    // This turns subdecoder_attach's true into 0 and false into 1. The detach function is passed
    // in so that the sub-decoder can be removed by the same key.
    return subdecoder_attach<sdt_decoder>(h, table_id, transport_stream_id, callback, user_data, sdt_sections_gather,
                                          sdt_decoder_detach, "SDT")
               ? 0
               : 1;
}

void sdt_decoder_detach(psi_demux *dm, uint8_t table_id, uint16_t transport_stream_id)
{
    subdecoder_detach<sdt_decoder>(dm, table_id, transport_stream_id, "SDT");
}

// The services pointer is set to nullptr without freeing anything, so this is for a fresh record;
// sdt_empty releases a filled one.
void sdt_init(sdt_table *t, uint16_t transport_stream_id, uint8_t version_number, uint8_t current_next_indicator,
              uint16_t original_network_id)
{
    t->transport_stream_id = transport_stream_id;
    t->version_number = version_number;
    t->current_next_indicator = current_next_indicator;
    t->original_network_id = original_network_id;
    t->services = nullptr;
}

void sdt_empty(sdt_table *t)
{
    entries_delete(&t->services);
}

sdt_service *sdt_add_service(sdt_table *t, uint16_t service_id, uint8_t EIT_schedule_flag,
                             uint8_t EIT_present_following_flag, uint8_t running_status, uint8_t free_CA_mode)
{
    sdt_service *s = checking_new<sdt_service>();
    s->service_id = service_id;
    s->EIT_schedule_flag = EIT_schedule_flag;
    s->EIT_present_following_flag = EIT_present_following_flag;
    s->running_status = running_status;
    s->free_CA_mode = free_CA_mode;
    // The service goes to the tail of the list, and the entry is returned so the caller can add
    // descriptors to it.
    return append(&t->services, s);
}

descriptor *sdt_service_add_descriptor(sdt_service *s, uint8_t tag, uint8_t length, const uint8_t *data)
{
    return append(&s->descriptors, descriptor_new(tag, length, data));
}

void sdt_sections_decode(sdt_table *t, psi_section *first)
{
    // Decoding begins at the current tail, so services already in t are kept and the new ones
    // follow them.
    sdt_service **tail = list_tail(&t->services);
    for (psi_section *s = first; s; s = s->next) {
        const uint8_t *end = s->payload_end;
        // The first 3 payload bytes are original_network_id and a reserved byte; a payload shorter
        // than that holds no services.
        if (end - s->payload_start < 3)
            continue;
        // Each service entry has a 5-byte head: service_id (2 bytes), the flags byte, then
        // running_status, free_CA_mode and the 12-bit loop length in bytes 3 and 4.
        for (const uint8_t *p = s->payload_start + 3; end - p >= 5;) {
            int length = get12(p + 3);
            // For example, with 12 bytes left and a loop length of 10: 10 > 12 − 5, so the service
            // is kept with an empty descriptor range and the loop stops.
            bool past = length > end - p - 5;   // no descriptors, and the section ends
            sdt_service *v = new_entry<sdt_service>(p + 5, past ? p + 5 : p + 5 + length);
            v->service_id = get16(p);
            // For example, p[2] = 0xFD gives schedule flag 0 and present/following flag 1, and
            // p[3] = 0x80 gives running_status 4 and free_CA_mode 0.
            v->EIT_schedule_flag = (p[2] >> 1) & 1;
            v->EIT_present_following_flag = p[2] & 1;
            v->running_status = p[3] >> 5;
            v->free_CA_mode = (p[3] >> 4) & 1;
            *tail = v;
            tail = &v->next;
            if (past)
                break;
            p += 5 + length;
        }
    }
}

// A section that passes the checks goes to assembly_add. Once a complete chain comes back, it is
// decoded into a new table, the chain is freed, and the table is handed to the callback.
void sdt_sections_gather(psi_decoder *h, void *priv, psi_section *s)
{
    auto *d = static_cast<sdt_decoder *>(priv);
    if (!assembly_section_ok(s, sdt_text))
        return;
    // The value is read from every section, but only kept when assembly_add reports that this
    // section opened a new table.
    uint16_t onid = get16(s->payload_start);
    bool opened;
    psi_section *chain = assembly_add(&d->as, h, s, sdt_text, &opened);
    if (opened)
        d->original_network_id = onid;
    if (!chain)
        return;
    sdt_table *t = checking_new<sdt_table>();
    sdt_init(t, chain->table_id_extension, chain->version_number, chain->current_next_indicator,
             d->original_network_id);
    sdt_sections_decode(t, chain);
    // The chain is freed before the callback runs, so the callback sees only the decoded table.
    psi_sections_delete(chain);
    d->callback(d->user_data, t);
}

psi_section *sdt_sections_generate(sdt_table *t, uint8_t table_id)
{
    // 11 bytes is the 8-byte header up to last_section_number, plus original_network_id and the
    // reserved byte. Once used() is larger than that, the section already holds at least one
    // service.
    constexpr int fixed = 11;
    gen_frame g;
    g.table_id = table_id;
    g.private_indicator = 1;
    g.extension = t->transport_stream_id;
    g.version = t->version_number;
    g.current_next = t->current_next_indicator;
    // Every section repeats the original_network_id and reserved prefix, so each opened section
    // starts with it.
    auto open = [&]() {
        if (!g.open())
            return false;
        g.put16(t->original_network_id);
        g.put8(0xFF);
        return true;
    };
    open();
    for (sdt_service *v = t->services; v; v = v->next) {
        // A new section is opened only if the entry does not fit and the current section already
        // holds a service. A service too large even for an empty section goes into the current
        // one, and put_descriptors then reports the descriptors it could not carry.
        if (!g.fits(5 + descriptors_size(v->descriptors)) && g.used() > fixed && !open()) {
            fprintf(stderr, "psi error (SDT generator): too many sections, services left out\n");
            break;
        }
        g.put16(v->service_id);
        // 0xFC sets the six reserved bits above the two EIT flags.
        g.put8(static_cast<uint8_t>(0xFC | (v->EIT_schedule_flag & 1) << 1 | (v->EIT_present_following_flag & 1)));
        // This placeholder is patched after the descriptors are written, since only then is the
        // loop length known.
        uint8_t *loop_at = g.put16(0);
        int bytes =
            g.put_descriptors(v->descriptors, "psi error (SDT generator): unable to carry all the descriptors\n");
        // For example, running_status 4, free_CA_mode 1 and 0x123 bytes give 0x80 | 0x10 | 0x01 =
        // 0x91 here, and 0x23 in the next byte.
        loop_at[0] = static_cast<uint8_t>((v->running_status & 7) << 5 | (v->free_CA_mode & 1) << 4 | (bytes >> 8));
        loop_at[1] = static_cast<uint8_t>(bytes);
    }
    return g.finish(-1);
}

// ---- BAT ------------------------------------------------------------------------------

int bat_decoder_attach(psi_decoder *h, uint8_t table_id, uint16_t bouquet_id, bat_callback callback, void *user_data)
{
    return subdecoder_attach<bat_decoder>(h, table_id, bouquet_id, callback, user_data, bat_sections_gather,
                                          bat_decoder_detach, "BAT")
               ? 0
               : 1;
}

void bat_decoder_detach(psi_demux *dm, uint8_t table_id, uint16_t bouquet_id)
{
    subdecoder_detach<bat_decoder>(dm, table_id, bouquet_id, "BAT");
}

void bat_init(bat_table *t, uint16_t bouquet_id, uint8_t version_number, uint8_t current_next_indicator)
{
    t->bouquet_id = bouquet_id;
    t->version_number = version_number;
    t->current_next_indicator = current_next_indicator;
    t->descriptors = nullptr;
    t->ts = nullptr;
}

// descriptors_delete takes the list by value, so the field is cleared here; entries_delete is
// given the field's address instead.
void bat_empty(bat_table *t)
{
    descriptors_delete(t->descriptors);
    t->descriptors = nullptr;
    entries_delete(&t->ts);
}

bat_ts *bat_add_ts(bat_table *t, uint16_t transport_stream_id, uint16_t original_network_id)
{
    bat_ts *e = checking_new<bat_ts>();
    e->transport_stream_id = transport_stream_id;
    e->original_network_id = original_network_id;
    return append(&t->ts, e);
}

descriptor *bat_add_descriptor(bat_table *t, uint8_t tag, uint8_t length, const uint8_t *data)
{
    return append(&t->descriptors, descriptor_new(tag, length, data));
}

descriptor *bat_ts_add_descriptor(bat_ts *e, uint8_t tag, uint8_t length, const uint8_t *data)
{
    return append(&e->descriptors, descriptor_new(tag, length, data));
}

void bat_sections_decode(bat_table *t, psi_section *first)
{
    // The BAT payload has two loops: the bouquet descriptors first, then the transport stream
    // entries, each with its own descriptors.
    decode_two_loops(first, &t->descriptors, &t->ts);
}

void bat_sections_gather(psi_decoder *h, void *priv, psi_section *s)
{
    auto *d = static_cast<bat_decoder *>(priv);
    if (!assembly_section_ok(s, bat_text))
        return;
    bool opened;
    psi_section *chain = assembly_add(&d->as, h, s, bat_text, &opened);
    if (!chain)
        return;
    bat_table *t = checking_new<bat_table>();
    // In the BAT, the record's fields all come from the section header; nothing is read from the
    // payload before assembly.
    bat_init(t, chain->table_id_extension, chain->version_number, chain->current_next_indicator);
    bat_sections_decode(t, chain);
    psi_sections_delete(chain);
    d->callback(d->user_data, t);
}

psi_section *bat_sections_generate(bat_table *t)
{
    two_loop_writer w;
    // 0x4A is the DVB table_id of the BAT, and private_indicator is set as in the SDT generator.
    w.g.table_id = 0x4A;
    w.g.private_indicator = 1;
    w.g.extension = t->bouquet_id;
    w.g.version = t->version_number;
    w.g.current_next = t->current_next_indicator;
    put_two_loops(w, t->descriptors, t->ts, bat_loops_text);
    return w.g.finish(-1);
}
