// Helpers shared by the table decoders and generators (not for users of the codec).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "psi/psi_section.h"

namespace psi_detail {

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint16_t get12(const uint8_t *p) { return static_cast<uint16_t>((p[0] & 0x0F) << 8 | p[1]); }
inline uint16_t get13(const uint8_t *p) { return static_cast<uint16_t>((p[0] & 0x1F) << 8 | p[1]); }

// Appends d to the list whose last next-pointer is *tail; returns d.
template <class T>
inline T *append(T **head, T *item)
{
    T **pp = head;
    while (*pp)
        pp = &(*pp)->next;
    *pp = item;
    return item;
}

// Reads the descriptor loop [pos, end) into *tail (advanced), each descriptor tagged with
// section_index. A descriptor that runs past the loop end is not taken and ends the loop.
// The caller bounds end by the enclosing loop or payload; the loop always ends at end.
void read_descriptor_loop(const uint8_t *pos, const uint8_t *end, descriptor ***tail, uint32_t section_index,
                          int min_remaining = 2);

// A decoded entry record allocated in one block with the descriptors of its loop
// [pos, end) (taken as read_descriptor_loop takes them). The descriptors are marked
// embedded: descriptors_delete leaves them to checking_free of the entry.
size_t entry_block_size(size_t entry_size, const uint8_t *pos, const uint8_t *end);
size_t fill_entry_block(char *block, size_t entry_size, size_t list_offset, const uint8_t *pos, const uint8_t *end,
                        uint32_t section_index);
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

}  // namespace psi_detail
