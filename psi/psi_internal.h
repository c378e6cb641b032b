// Helpers shared by the table decoders and generators (not for users of the codec).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/xmalloc.h"
#include "psi/psi_demux.h"
#include "psi/psi_section.h"

namespace psi_detail {

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint16_t get12(const uint8_t *p) { return static_cast<uint16_t>((p[0] & 0x0F) << 8 | p[1]); }
inline uint16_t get13(const uint8_t *p) { return static_cast<uint16_t>((p[0] & 0x1F) << 8 | p[1]); }

// The null next-pointer that ends the list starting at *head.
template <class T>
inline T **list_tail(T **head)
{
    while (*head)
        head = &(*head)->next;
    return head;
}

// Appends item to the list starting at *head; returns item.
template <class T>
inline T *append(T **head, T *item)
{
    *list_tail(head) = item;
    return item;
}

// Frees the entry records of the list at *head, each with its descriptor loop, and
// empties the list.
template <class T>
inline void entries_delete(T **head)
{
    for (T *e = *head; e;) {
        T *next = e->next;
        if constexpr (requires { e->descriptors; })
            descriptors_delete(e->descriptors);
        checking_free(e);
        e = next;
    }
    *head = nullptr;
}

// Reads the descriptor loop [pos, end) into *tail (advanced), each descriptor tagged with
// section_index. A descriptor that runs past the loop end is not taken and ends the loop.
// The caller bounds end by the enclosing loop or payload; the loop always ends at end.
void read_descriptor_loop(const uint8_t *pos, const uint8_t *end, descriptor ***tail, uint32_t section_index,
                          int min_remaining = 2);

// A decoded entry record allocated in one block with the descriptors of its loop
// [pos, end) (taken as read_descriptor_loop takes them). The descriptors are marked
// embedded: descriptors_delete leaves them to checking_free of the entry. With bodies
// given (a copy of the bytes from pos on that lives as long as the block), the
// descriptors point into it and the block holds no bodies of its own.
size_t entry_block_size(size_t entry_size, const uint8_t *pos, const uint8_t *end, bool own_bodies = true);
size_t fill_entry_block(char *block, size_t entry_size, size_t list_offset, const uint8_t *pos, const uint8_t *end,
                        uint32_t section_index, uint8_t *bodies = nullptr);
void *new_entry_block(size_t entry_size, size_t list_offset, const uint8_t *pos, const uint8_t *end,
                      uint32_t section_index);

template <class T>
inline T *new_entry(const uint8_t *pos, const uint8_t *end, uint32_t section_index = 0)
{
    return static_cast<T *>(new_entry_block(sizeof(T), offsetof(T, descriptors), pos, end, section_index));
}

// The end of a loop of length bytes from pos, bounded by limit.
inline const uint8_t *loop_end(const uint8_t *pos, int length, const uint8_t *limit)
{
    return length < limit - pos ? pos + length : limit;
}

// Decodes the sections of a table made of a descriptor loop and a transport-stream loop
// (NIT, BAT), appending to both lists. Descriptors and entries carry the index of their
// section when the entry record E has a section_index, otherwise 0. Returns the number
// of sections.
template <class E>
uint32_t decode_two_loops(psi_section *first, descriptor **descriptors, E **ts)
{
    constexpr bool indexed = requires(E e) { e.section_index; };
    descriptor **dtail = list_tail(descriptors);
    E **etail = list_tail(ts);
    uint32_t count = 0;
    for (psi_section *s = first; s; s = s->next, ++count) {
        uint32_t index = indexed ? count : 0;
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
            E *e = new_entry<E>(p + 6, e_end, index);
            e->transport_stream_id = get16(p);
            e->original_network_id = get16(p + 2);
            if constexpr (indexed)
                e->section_index = index;
            *etail = e;
            etail = &e->next;
            p = e_end;
        }
    }
    return count;
}

// ---- Sub-table assembly -----------------------------------------------------------

struct assembly_text {
    const char *name;            // "PAT decoder"
    const char *id_differs;      // none: the identifier is not compared
    const char *version_differs;
    const char *last_differs;
    int min_payload;             // fixed payload bytes the table needs
    bool bat_rule;               // a delivered version is dropped whatever its current_next_indicator
};

struct assembly {
    uint8_t current_valid;
    uint16_t kept_id;
    uint8_t kept_version;
    uint8_t kept_current_next;
    uint8_t building;
    uint16_t build_id;
    uint8_t build_version;
    uint8_t build_current_next;
    uint8_t last_section_number;
    psi_section *slots[256];
};

// Drops a syntax-less section or one that is too short or numbered past its last
// section (with a message); true when the section may go on.
bool assembly_section_ok(psi_section *s, const assembly_text &t);

// Steps of the sub-table assembly after the table's own acceptance. *opened is set when
// this section opened a new table (it then sits in its slot). Returns the complete
// sub-table as a chain in section order (the assembly then holds nothing) or none.
psi_section *assembly_add(assembly *a, psi_decoder *h, psi_section *s, const assembly_text &t, bool *opened);

// Frees every stored section and forgets the table being built.
void assembly_clear(assembly *a);

// ---- Sub-decoders on a demux ------------------------------------------------------

// Adds a sub-decoder record D (callback and user_data set, the rest zero) for
// (table_id, ext); none when the demux already has one (with a message).
template <class D, class Callback>
D *subdecoder_attach(psi_decoder *h, uint8_t table_id, uint16_t ext, Callback callback, void *user_data,
                     psi_subdecoder_gather_callback gather, psi_subdecoder_detach_callback detach, const char *name)
{
    auto *dm = static_cast<psi_demux *>(h->private_decoder);
    if (psi_demux_get_subdecoder(dm, table_id, ext)) {
        fprintf(stderr, "psi error (%s decoder): Already a decoder for (table_id == 0x%02x,extension == 0x%02x)\n",
                name, table_id, ext);
        return nullptr;
    }
    D *d = checking_new<D>();
    d->callback = callback;
    d->user_data = user_data;
    psi_demux_add_subdecoder(dm, table_id, ext, gather, d, detach);
    return d;
}

// Unlinks the sub-decoder for (table_id, ext) and returns its record D (the link is
// freed); none when there is no such sub-decoder (with a message).
template <class D>
D *subdecoder_unlink(psi_demux *dm, uint8_t table_id, uint16_t ext, const char *name)
{
    psi_subdecoder *sd = psi_demux_unlink_subdecoder(dm, table_id, ext);
    if (!sd) {
        fprintf(stderr, "psi error (%s Decoder): No such %s decoder (table_id == 0x%02x,extension == 0x%02x)\n", name,
                name, table_id, ext);
        return nullptr;
    }
    auto *d = static_cast<D *>(sd->private_decoder);
    checking_free(sd);
    return d;
}

// Unlinks and frees the sub-decoder for (table_id, ext) with the table it was building.
template <class D>
void subdecoder_detach(psi_demux *dm, uint8_t table_id, uint16_t ext, const char *name)
{
    D *d = subdecoder_unlink<D>(dm, table_id, ext, name);
    if (!d)
        return;
    assembly_clear(&d->as);
    checking_free(d);
}

// ---- Generator frame --------------------------------------------------------------

struct gen_frame {
    int capacity = 1024;
    uint8_t table_id = 0;
    uint8_t private_indicator = 0;
    uint16_t extension = 0;
    uint8_t version = 0;
    uint8_t current_next = 1;
    int number = 0;          // number of the next section opened
    int max_number = 255;    // no section is numbered above this
    int reserve = 0;         // bytes held back beside the CRC_32
    psi_section *first = nullptr;
    psi_section *cur = nullptr;

    // Chains a new section (payload_end after the 8 header bytes); false when the
    // numbering limit is reached.
    bool open();
    int used() const { return static_cast<int>(cur->payload_end - cur->data); }
    int room() const { return capacity - used() - 4 - reserve; }
    bool fits(int bytes) const { return bytes <= room(); }
    uint8_t *put8(uint8_t v) { *cur->payload_end = v; return cur->payload_end++; }
    uint8_t *put16(uint16_t v)
    {
        uint8_t *at = cur->payload_end;
        at[0] = static_cast<uint8_t>(v >> 8);
        at[1] = static_cast<uint8_t>(v);
        cur->payload_end += 2;
        return at;
    }
    void put(const uint8_t *bytes, int n);
    void put_descriptor(const descriptor *d);
    // Writes the descriptors of a list while they fit; at the first that does not, prints
    // overflow and stops. Returns the bytes written.
    int put_descriptors(const descriptor *d, const char *overflow);
    // Sets every section's length and last_section_number (-1: the number of the last
    // section) and builds it; returns the chain.
    psi_section *finish(int last_section_number);
};

// Writes a 12-bit length with the 4 reserved bits set.
inline void put_length12(uint8_t *at, int length)
{
    at[0] = static_cast<uint8_t>(0xF0 | ((length >> 8) & 0x0F));
    at[1] = static_cast<uint8_t>(length);
}

// Bytes of a descriptor list written whole.
int descriptors_size(const descriptor *d);

// Writes the sections of a table made of a descriptor loop and a transport-stream loop
// (NIT, BAT). The length field of the transport-stream loop is held back while the
// descriptors of the first loop are written.
struct two_loop_writer {
    gen_frame g;
    uint8_t *first_at = nullptr;
    uint8_t *loop_at = nullptr;
    int first_bytes = 0;
    int loop_bytes = 0;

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
    // Writes the head of a transport-stream entry and returns where its descriptor loop
    // length goes; close_ts sets it.
    uint8_t *open_ts(uint16_t transport_stream_id, uint16_t original_network_id)
    {
        g.put16(transport_stream_id);
        g.put16(original_network_id);
        return g.put16(0xF000);
    }
    void close_ts(uint8_t *len_at, int bytes)
    {
        put_length12(len_at, bytes);
        loop_bytes += 6 + bytes;
    }
};

struct two_loop_text {
    const char *descriptors_left_out;   // no section left for the first loop
    const char *ts_left_out;            // no section left for the transport-stream loop
    const char *ts_descriptors;         // an entry's descriptors do not fit its section
};

// Fills w with the first loop's descriptors, then the entries E (transport_stream_id,
// original_network_id, descriptors); a section is opened when the next item does not fit.
template <class E>
void put_two_loops(two_loop_writer &w, const descriptor *descriptors, const E *ts, const two_loop_text &text)
{
    constexpr int fixed = 12;   // header, both loop lengths
    gen_frame &g = w.g;
    w.open();
    for (const descriptor *d = descriptors; d; d = d->next) {
        if (!g.fits(2 + d->length)) {
            w.close_first();
            if (!w.open()) {
                fputs(text.descriptors_left_out, stderr);
                if (ts)
                    fputs(text.ts_left_out, stderr);
                return;
            }
        }
        w.put_descriptor(d);
    }
    w.close_first();
    for (const E *e = ts; e; e = e->next) {
        if (!g.fits(6 + descriptors_size(e->descriptors)) && g.used() > fixed) {
            w.close_loop();
            if (!w.open()) {
                fputs(text.ts_left_out, stderr);
                break;
            }
            w.close_first();
        }
        uint8_t *len_at = w.open_ts(e->transport_stream_id, e->original_network_id);
        w.close_ts(len_at, g.put_descriptors(e->descriptors, text.ts_descriptors));
    }
    w.close_loop();
}

}  // namespace psi_detail
