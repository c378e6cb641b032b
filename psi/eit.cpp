// EIT: record, sub-table decoder with per-section delivery, and generator.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/xmalloc.h"
#include "psi/psi_internal.h"
#include "psi/psi_tables.h"

using namespace psi_detail;

// Per-decoder state: the assembly holds sections in slots by section number until eit_complete
// finds the sub-table whole, and then each section is delivered to the callback as its own table.
struct eit_decoder {
    eit_callback callback;
    void *user_data;
    assembly as;
    // This is the number of the section that opened the current build. eit_sections_gather tests
    // for completion only when an arriving section can close the cycle that started here.
    uint8_t first_received_section_number;
    // When eit_decoder_detach runs from inside the callback, it must not free the decoder while
    // eit_sections_gather is still walking the chain, so this flag makes it defer.
    uint8_t delivering;   // inside the delivery of a complete sub-table
    uint8_t detached;     // detached meanwhile: freed when the delivery ends
};

namespace {

// The three message slots are null because eit_sections_gather makes and reports its own id,
// version and last_section_number checks.
const assembly_text eit_text = {
    "EIT decoder", nullptr, nullptr, nullptr, 6, false,
};

// Callers must make sure no delivery is running, because the delivery loop in eit_sections_gather
// still reads the decoder.
void eit_free_decoder(eit_decoder *d)
{
    assembly_clear(&d->as);
    checking_free(d);
}

// Clearing current_valid stops the next section with the version just delivered from being skipped
// as a repeat.
void eit_reinit(eit_decoder *d)
{
    d->as.current_valid = 0;
    assembly_clear(&d->as);
}

// Payload byte 4 is segment_last_section_number, the same byte that eit_init stores under that
// name.
uint8_t segment_last(const psi_section *s) { return s->payload_start[4]; }

// Every slot up to last is filled, except the ones after a segment's last section up to
// the next segment boundary (segments are 8 sections).
bool eit_complete(const eit_decoder *d)
{
    // Every slot that gets read is non-null: slot 0 is checked below, and each later i was checked
    // as next before the step to it.
    psi_section *const *slot = d->as.slots;
    int last = d->as.last_section_number;
    if (!slot[0])
        return false;
    // Each step goes to i + 1. At a segment's last section it instead jumps to the next multiple
    // of 8, clamped to last, so unused numbers in a short segment are never required.
    for (int i = 0; i < last;) {
        int next = i + 1;
        if (segment_last(slot[i]) == i) {
            // Take last = 17. If slot 2 says its segment ends at 2, then boundary = (2|7)+1 = 8,
            // slots 3 to 7 are skipped and slot 8 must exist. At i = 16 with segment_last 16,
            // boundary 24 is clamped to 17.
            int boundary = (i | 7) + 1;
            next = boundary < last ? boundary : last;
        }
        if (!slot[next])
            return false;
        i = next;
    }
    return true;
}

// The event loop of a section: from payload byte 6 to the payload's end (none when the
// fixed part is missing).
const uint8_t *events_begin(const psi_section *s)
{
    // A payload shorter than the 6 fixed bytes gives an empty event loop, so events_size returns
    // 0.
    return s->payload_end - s->payload_start >= 6 ? s->payload_start + 6 : s->payload_end;
}

// Bytes that the events of a section take in a block: the event and descriptor records,
// then one copy of the event loop that the descriptors point into.
size_t events_size(const psi_section *s)
{
    const uint8_t *end = s->payload_end;
    size_t size = 0;
    const uint8_t *p = events_begin(s);
    size_t loop_bytes = static_cast<size_t>(end - p);
    // Each event needs a 12-byte header, so a tail shorter than 12 bytes is ignored.
    while (end - p >= 12) {
        // Bytes 10-11 hold the 12-bit descriptor loop length, and loop_end is handed end as well
        // as that length.
        const uint8_t *loop = loop_end(p + 12, get12(p + 10), end);
        size += entry_block_size(sizeof(eit_event), p + 12, loop, false);
        p = loop;
    }
    // With no whole event the result is 0 and callers allocate nothing for events. Otherwise the
    // copy of the whole loop is added, including any ignored tail: an 18-byte loop holding one
    // event with 6 descriptor bytes adds 18 to the record sizes.
    return size ? size + loop_bytes : 0;
}

// Decodes the events of a section into block (size = events_size bytes), appending them.
void fill_events(eit_table *t, const psi_section *s, char *block, size_t size)
{
    // Events are appended after any the table already holds, so sections decoded into one table
    // keep their order.
    eit_event **tail = list_tail(&t->events);
    const uint8_t *end = s->payload_end;
    const uint8_t *first = events_begin(s);
    if (!size)
        return;
    // The loop copy fills the last end - first bytes of the block, which are the loop_bytes that
    // events_size reserved. The descriptors built below point into this copy, not into s, which
    // eit_sections_gather deletes after delivery.
    auto *copy = reinterpret_cast<uint8_t *>(block + size - static_cast<size_t>(end - first));
    memcpy(copy, first, static_cast<size_t>(end - first));
    size_t at = 0;
    for (const uint8_t *p = first; end - p >= 12;) {
        const uint8_t *loop = loop_end(p + 12, get12(p + 10), end);
        auto *e = reinterpret_cast<eit_event *>(block + at);
        // fill_entry_block lays out the record and its descriptors at block + at and returns the
        // bytes it used. The data pointer it gets is the byte of the copy that matches p + 12.
        at += fill_entry_block(block + at, sizeof(eit_event), offsetof(eit_event, descriptors), p + 12, loop, 0,
                               copy + (p + 12 - first));
        // This marks the record as living inside a block, so eit_empty does not free it on its
        // own.
        e->embedded = 1;
        e->event_id = get16(p);
        // start_time is 40 bits taken big-endian from bytes 2 to 6, and duration is 24 bits from
        // bytes 7 to 9.
        e->start_time = static_cast<uint64_t>(p[2]) << 32 | static_cast<uint64_t>(p[3]) << 24 |
                        static_cast<uint64_t>(p[4]) << 16 | static_cast<uint64_t>(p[5]) << 8 | p[6];
        e->duration = static_cast<uint32_t>(p[7]) << 16 | static_cast<uint32_t>(p[8]) << 8 | p[9];
        // Byte 10 carries running_status in its top 3 bits and free_CA_mode in bit 4, and its low
        // 4 bits start the loop length read by get12.
        e->running_status = p[10] >> 5;
        e->free_CA_mode = (p[10] >> 4) & 1;
        *tail = e;
        tail = &e->next;
        p = loop;
    }
}

// The events of a section go into one block, chained on the table.
void decode_events(eit_table *t, const psi_section *s)
{
    size_t size = events_size(s);
    if (!size)
        return;
    // Each block starts with the previous t->blocks pointer, making a chain that eit_empty walks
    // and frees. fill_events only writes past this link.
    constexpr size_t head = 8;   // the link to the table's next block
    auto *block = static_cast<char *>(checking_malloc(static_cast<int>(head + size)));
    memcpy(block, &t->blocks, sizeof(void *));
    t->blocks = block;
    fill_events(t, s, block + head, size);
}

}  // namespace

// Returns 0 on success and 1 when subdecoder_attach fails.
int eit_decoder_attach(psi_decoder *h, uint8_t table_id, uint16_t service_id, eit_callback callback, void *user_data)
{
    return subdecoder_attach<eit_decoder>(h, table_id, service_id, callback, user_data, eit_sections_gather,
                                          eit_decoder_detach, "EIT")
               ? 0
               : 1;
}

void eit_decoder_detach(psi_demux *dm, uint8_t table_id, uint16_t service_id)
{
    eit_decoder *d = subdecoder_unlink<eit_decoder>(dm, table_id, service_id, "EIT");
    if (!d)
        return;
    // A detach from within the callback only sets the flag. The delivery loop then stops and frees
    // the decoder once it ends.
    if (d->delivering)
        d->detached = 1;
    else
        eit_free_decoder(d);
}

// Events and blocks are reset without being freed, so a table being reused needs eit_empty first.
void eit_init(eit_table *t, uint16_t service_id, uint8_t version_number, uint8_t current_next_indicator,
              uint16_t transport_stream_id, uint16_t original_network_id, uint8_t segment_last_section_number,
              uint8_t last_table_id, uint8_t table_id, uint8_t section_number, uint8_t last_section_number)
{
    t->service_id = service_id;
    t->version_number = version_number;
    t->current_next_indicator = current_next_indicator;
    t->transport_stream_id = transport_stream_id;
    t->original_network_id = original_network_id;
    t->segment_last_section_number = segment_last_section_number;
    t->last_table_id = last_table_id;
    t->table_id = table_id;
    t->section_number = section_number;
    t->last_section_number = last_section_number;
    t->events = nullptr;
    t->blocks = nullptr;
}

// Each event's descriptors are released. Records made by eit_add_event are freed one by one, while
// embedded ones go only with their blocks, which are freed last because the embedded records live
// inside them.
void eit_empty(eit_table *t)
{
    eit_event *e = t->events;
    while (e) {
        eit_event *next = e->next;
        descriptors_delete(e->descriptors);
        if (!e->embedded)
            checking_free(e);
        e = next;
    }
    t->events = nullptr;
    while (t->blocks) {
        void *next;
        // The link is read out of the block's first bytes before the block is freed.
        memcpy(&next, t->blocks, sizeof next);
        checking_free(t->blocks);
        t->blocks = next;
    }
}

eit_event *eit_add_event(eit_table *t, uint16_t event_id, uint64_t start_time, uint32_t duration,
                         uint8_t running_status, uint8_t free_CA_mode)
{
    eit_event *e = checking_new<eit_event>();
    e->event_id = event_id;
    e->start_time = start_time;
    e->duration = duration;
    e->running_status = running_status;
    e->free_CA_mode = free_CA_mode;
    // Added events are standalone records placed at the end of the list, after any decoded ones.
    return append(&t->events, e);
}

descriptor *eit_event_add_descriptor(eit_event *e, uint8_t tag, uint8_t length, const uint8_t *data)
{
    return append(&e->descriptors, descriptor_new(tag, length, data));
}

void eit_sections_decode(eit_table *t, psi_section *first)
{
    // Each section gets its own block on t->blocks, and the events pile up in section order.
    for (psi_section *s = first; s; s = s->next)
        decode_events(t, s);
}

// Builds a table from section s alone, with index as its section_number, and gives it to the
// callback. table_size rounds the record up to a multiple of 8, so a 44-byte record makes the
// events start at offset 48.
void eit_section_deliver(eit_decoder *d, psi_section *s, int index)
{
    // The record and its events in one block: the callback's checking_free of the
    // record (after eit_empty) releases the events too.
    constexpr size_t table_size = (sizeof(eit_table) + 7) & ~static_cast<size_t>(7);
    size_t size = events_size(s);
    auto *block = static_cast<char *>(checking_malloc(static_cast<int>(table_size + size)));
    auto *t = reinterpret_cast<eit_table *>(block);
    uint8_t fixed[6] = {};   // the decoder passes only sections that hold them
    const uint8_t *p = s->payload_end - s->payload_start >= 6 ? s->payload_start : fixed;
    // last_section_number is taken from the assembly, which matches every section in the chain
    // because a mismatch resets the build.
    eit_init(t, s->table_id_extension, s->version_number, s->current_next_indicator, get16(p), get16(p + 2), p[4],
             p[5], s->table_id, static_cast<uint8_t>(index), d->as.last_section_number);
    fill_events(t, s, block + table_size, size);
    d->callback(d->user_data, t, index);
}

void eit_sections_gather(psi_decoder *h, void *priv, psi_section *s)
{
    auto *d = static_cast<eit_decoder *>(priv);
    assembly &a = d->as;
    // Sections that assembly_section_ok rejects go no further.
    if (!assembly_section_ok(s, eit_text))
        return;
    bool reinit = false;
    // A discontinuity drops any partial build, and the flag is cleared so it acts only once.
    if (h->discontinuity) {
        h->discontinuity = 0;
        reinit = true;
    } else if (a.building) {
        const char *msg = nullptr;
        if (a.build_id != s->table_id_extension)
            msg = "psi error (EIT decoder): 'service_id' differs whereas no TS discontinuity has occurred\n";
        else if (a.build_version != s->version_number)
            msg = "psi error (EIT decoder): 'version_number' differs whereas no discontinuity has occurred\n";
        else if (a.last_section_number != s->last_section_number)
            msg = "psi error (EIT decoder): 'last_section_number' differs whereas no discontinuity has occured\n";
        if (msg) {
            fputs(msg, stderr);
            reinit = true;
        }
    } else if (a.current_valid && a.kept_version == s->version_number &&
               a.kept_current_next == s->current_next_indicator) {
        psi_sections_delete(s);
        return;
    }
    if (reinit)
        eit_reinit(d);
    if (!a.building) {
        a.building = 1;
        a.build_id = s->table_id_extension;
        a.build_version = s->version_number;
        a.build_current_next = s->current_next_indicator;
        a.last_section_number = s->last_section_number;
        d->first_received_section_number = s->section_number;
    }
    int number = s->section_number;
    // A second copy of a section number replaces the one held before.
    psi_sections_delete(a.slots[number]);
    a.slots[number] = s;

    int first = d->first_received_section_number;
    // If the first section received was 5, completion is checked only when 5 or 4 arrives. If it
    // was 0, the check waits for last_section_number.
    bool may_complete = first == 0 ? number == a.last_section_number : (number == first || number == first - 1);
    if (!may_complete || !eit_complete(d))
        return;

    // Complete: the decoder forgets the sub-table, then delivers its sections in order.
    a.current_valid = 1;
    // Keeping the version and current_next lets later repeats be skipped at the check above.
    a.kept_id = a.build_id;
    a.kept_version = a.build_version;
    a.kept_current_next = a.build_current_next;
    a.building = 0;
    psi_section *chain = nullptr;
    psi_section **tail = &chain;
    // Slots are moved into one chain in number order and emptied, so the assembly holds nothing of
    // this sub-table afterwards.
    for (int i = 0; i <= a.last_section_number; ++i) {
        if (a.slots[i]) {
            *tail = a.slots[i];
            tail = &a.slots[i]->next;
            a.slots[i] = nullptr;
        }
    }
    *tail = nullptr;
    d->delivering = 1;
    // detached is tested before each section, so no callback runs after a detach.
    for (psi_section *c = chain; c && !d->detached; c = c->next)
        eit_section_deliver(d, c, c->section_number);
    d->delivering = 0;
    // The sections are deleted only after all deliveries, because each delivered table's events
    // point into their own block.
    psi_sections_delete(chain);
    if (d->detached)
        eit_free_decoder(d);
}

psi_section *eit_sections_generate(eit_table *t, uint8_t table_id)
{
    // This is compared with g.used(), so an event moves to a new section only after the current
    // section holds more than 14 used bytes.
    constexpr int fixed = 14;
    gen_frame g;
    g.capacity = 4096;
    g.table_id = table_id;
    g.private_indicator = 1;
    g.extension = t->service_id;
    g.version = t->version_number;
    g.current_next = t->current_next_indicator;
    // One section of the table's number: the numbers after it belong to other tables of
    // the same sub-table, so events that do not fit are left out.
    g.number = t->section_number;
    g.max_number = t->section_number;
    // Every section that opens gets the six fixed EIT fields. The lambda returns false when g.open
    // refuses.
    auto open = [&]() {
        if (!g.open())
            return false;
        g.put16(t->transport_stream_id);
        g.put16(t->original_network_id);
        g.put8(t->segment_last_section_number);
        g.put8(t->last_table_id);
        return true;
    };
    open();
    for (eit_event *e = t->events; e; e = e->next) {
        // When an event does not fit in a section that holds no events yet, it is written there
        // anyway and its descriptors are cut off below.
        if (!g.fits(12 + descriptors_size(e->descriptors)) && g.used() > fixed && !open()) {
            fprintf(stderr, "psi error (EIT generator): no section number left, events left out\n");
            break;
        }
        g.put16(e->event_id);
        uint64_t st = e->start_time;
        for (int shift = 32; shift >= 0; shift -= 8)
            g.put8(static_cast<uint8_t>(st >> shift));
        g.put8(static_cast<uint8_t>(e->duration >> 16));
        g.put16(static_cast<uint16_t>(e->duration));
        // A placeholder for running_status, free_CA_mode and the loop length, patched after the
        // descriptors are counted.
        uint8_t *loop_at = g.put16(0);
        int bytes = 0;
        for (descriptor *d = e->descriptors; d; d = d->next) {
            if (!g.fits(2 + d->length)) {
                fprintf(stderr, "psi error (EIT generator): unable to carry all the descriptors\n");
                printf("i_service_length:%d\n", bytes);
                break;
            }
            g.put_descriptor(d);
            bytes += 2 + d->length;
        }
        // With running_status 4, free_CA_mode 0 and 300 descriptor bytes, byte 0 is 0x80 | 1 =
        // 0x81 and byte 1 is 0x2C.
        loop_at[0] = static_cast<uint8_t>((e->running_status & 7) << 5 | (e->free_CA_mode & 1) << 4 | (bytes >> 8));
        loop_at[1] = static_cast<uint8_t>(bytes);
    }
    return g.finish(t->last_section_number);
}
