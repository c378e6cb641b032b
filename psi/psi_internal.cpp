// Descriptor loops, sub-table assembly and the generator frame.
#include "psi/psi_internal.h"

#include <cstring>

#include "common/xmalloc.h"

namespace psi_detail {

// Each descriptor is linked at **tail and *tail then moves to its next field, so later calls keep
// extending the same list. With min_remaining 2 and 5 bytes left as tag, 3, body, one descriptor
// is taken and the loop stops at 0 bytes.
void read_descriptor_loop(const uint8_t *pos, const uint8_t *end, descriptor ***tail, uint32_t section_index,
                          int min_remaining)
{
    while (end - pos >= min_remaining && end - pos >= 2) {
        uint8_t tag = pos[0];
        uint8_t length = pos[1];
        // The length is checked against the bytes after the 2-byte head: a length of 4 with 5
        // bytes left (3 of body) ends the loop.
        if (length > end - pos - 2) {
            fprintf(stderr, "psi error (misc PSI): descriptor (tag 0x%02x) runs past its loop\n", tag);
            return;
        }
        descriptor *d = descriptor_new(tag, length, pos + 2);
        d->section_index = section_index;
        **tail = d;
        *tail = &d->next;
        pos += 2 + length;
    }
}

namespace {

// Rounds up to a multiple of 8, 13 to 16 and 16 to 16, so each descriptor record in a block stays
// 8-byte aligned.
size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

}  // namespace

// Must count exactly what fill_entry_block lays out: the same stop at the first overrunning
// descriptor, and the same per-descriptor slot. Otherwise the fill writes past the block. With
// own_bodies false only the records are counted.
size_t entry_block_size(size_t entry_size, const uint8_t *pos, const uint8_t *end, bool own_bodies)
{
    size_t size = align8(entry_size);
    for (const uint8_t *p = pos; end - p >= 2 && p[1] <= end - p - 2; p += 2 + p[1])
        size += align8(sizeof(descriptor) + (own_bodies ? p[1] : 0));
    return size;
}

size_t fill_entry_block(char *block, size_t entry_size, size_t list_offset, const uint8_t *pos, const uint8_t *end,
                        uint32_t section_index, uint8_t *bodies)
{
    // Zeroing the record leaves its other fields zero and the descriptor list at list_offset null
    // until the loop links into it.
    memset(block, 0, entry_size);
    auto **tail = reinterpret_cast<descriptor **>(block + list_offset);
    size_t at = align8(entry_size);
    for (const uint8_t *p = pos; end - p >= 2; p += 2 + p[1]) {
        if (p[1] > end - p - 2) {
            fprintf(stderr, "psi error (misc PSI): descriptor (tag 0x%02x) runs past its loop\n", p[0]);
            break;
        }
        auto *d = reinterpret_cast<descriptor *>(block + at);
        d->tag = p[0];
        d->length = p[1];
        d->embedded = 1;
        d->section_index = section_index;
        if (bodies) {
            // bodies is a copy starting at pos, so p + 2 - pos is this descriptor's body within
            // it.
            d->data = bodies + (p + 2 - pos);
            at += align8(sizeof(descriptor));
        } else {
            // The body sits right after the record, inside the aligned slot that entry_block_size
            // counted.
            d->data = reinterpret_cast<uint8_t *>(d + 1);
            memcpy(d->data, p + 2, p[1]);
            at += align8(sizeof(descriptor) + p[1]);
        }
        d->next = nullptr;
        d->decoded = nullptr;
        *tail = d;
        tail = &d->next;
    }
    return at;
}

void *new_entry_block(size_t entry_size, size_t list_offset, const uint8_t *pos, const uint8_t *end,
                      uint32_t section_index)
{
    auto *block = static_cast<char *>(checking_malloc(static_cast<int>(entry_block_size(entry_size, pos, end))));
    fill_entry_block(block, entry_size, list_offset, pos, end, section_index);
    return block;
}

// Takes ownership of s on rejection: after false the caller must not use s.
bool assembly_section_ok(psi_section *s, const assembly_text &t)
{
    if (!s->section_syntax_indicator) {
        fprintf(stderr, "psi error (%s): invalid section (section_syntax_indicator == 0)\n", t.name);
    } else if (s->payload_end - s->payload_start < t.min_payload) {
        fprintf(stderr, "psi error (%s): invalid section (too short)\n", t.name);
    } else if (s->section_number > s->last_section_number) {
        fprintf(stderr, "psi error (%s): invalid section (section_number > last_section_number)\n", t.name);
    } else {
        return true;
    }
    psi_sections_delete(s);
    return false;
}

void assembly_clear(assembly *a)
{
    for (auto &slot : a->slots) {
        psi_sections_delete(slot);
        slot = nullptr;
    }
    a->building = 0;
}

// A discontinuity always restarts the assembly. While building, a changed extension (when
// compared), version or last_section_number restarts it too. When idle, a section of the version
// already delivered is a repeat and is dropped; under bat_rule the current_next_indicator is not
// compared, and a repeat with it set marks the kept table current.
psi_section *assembly_add(assembly *a, psi_decoder *h, psi_section *s, const assembly_text &t, bool *opened)
{
    *opened = false;
    bool reinit = false;
    if (h->discontinuity) {
        h->discontinuity = 0;
        reinit = true;
    } else if (a->building) {
        const char *msg = nullptr;
        if (t.id_differs && a->build_id != s->table_id_extension)
            msg = t.id_differs;
        else if (a->build_version != s->version_number)
            msg = t.version_differs;
        else if (a->last_section_number != s->last_section_number)
            msg = t.last_differs;
        if (msg) {
            fputs(msg, stderr);
            reinit = true;
        }
    } else if (a->current_valid && a->kept_version == s->version_number &&
               (t.bat_rule || a->kept_current_next == s->current_next_indicator)) {
        if (t.bat_rule && s->current_next_indicator)
            a->kept_current_next = 1;
        psi_sections_delete(s);
        return nullptr;
    }
    if (reinit) {
        // Clearing current_valid lets the same version be delivered again once it is rebuilt.
        a->current_valid = 0;
        assembly_clear(a);
    }
    if (!a->building) {
        a->building = 1;
        a->build_id = s->table_id_extension;
        a->build_version = s->version_number;
        a->build_current_next = s->current_next_indicator;
        a->last_section_number = s->last_section_number;
        *opened = true;
    }
    // A repeated section_number replaces the stored copy. assembly_section_ok keeps section_number
    // at or below the section's last_section_number, and while building that value matches the
    // stored one.
    psi_sections_delete(a->slots[s->section_number]);
    a->slots[s->section_number] = s;
    // The sub-table is complete only when slots 0 through last are all filled: with last 2 and
    // slots 0 and 2 filled, it waits for section 1.
    for (int i = 0; i <= a->last_section_number; ++i)
        if (!a->slots[i])
            return nullptr;

    // Complete: the assembly forgets the sub-table before anyone sees it.
    a->current_valid = 1;
    a->kept_id = a->build_id;
    a->kept_version = a->build_version;
    a->kept_current_next = a->build_current_next;
    a->building = 0;
    psi_section *chain = a->slots[0];
    // The slots are linked in order and then emptied, so a later assembly_clear never frees
    // sections already handed out.
    for (int i = 0; i <= a->last_section_number; ++i) {
        a->slots[i]->next = i < a->last_section_number ? a->slots[i + 1] : nullptr;
        a->slots[i] = nullptr;
    }
    return chain;
}

// ---- Generator frame --------------------------------------------------------------

bool gen_frame::open()
{
    // The 8 header bytes are only skipped here; psi_section_build writes them in finish.
    if (number > max_number)
        return false;
    psi_section *s = psi_section_new(capacity);
    s->table_id = table_id;
    s->section_syntax_indicator = 1;
    s->private_indicator = private_indicator;
    s->table_id_extension = extension;
    s->version_number = version;
    s->current_next_indicator = current_next;
    s->section_number = static_cast<uint8_t>(number++);
    s->payload_start = s->data + 8;
    s->payload_end = s->data + 8;
    if (cur)
        cur->next = s;
    else
        first = s;
    cur = s;
    return true;
}

void gen_frame::put(const uint8_t *bytes, int n)
{
    if (n > 0)
        memcpy(cur->payload_end, bytes, n);
    cur->payload_end += n;
}

void gen_frame::put_descriptor(const descriptor *d)
{
    put8(d->tag);
    put8(d->length);
    put(d->data, d->length);
}

// The descriptor that does not fit and every one after it are left out. fits counts the 4 CRC_32
// bytes and reserve against capacity.
int gen_frame::put_descriptors(const descriptor *d, const char *overflow)
{
    int bytes = 0;
    for (; d; d = d->next) {
        if (!fits(2 + d->length)) {
            fputs(overflow, stderr);
            break;
        }
        put_descriptor(d);
        bytes += 2 + d->length;
    }
    return bytes;
}

psi_section *gen_frame::finish(int last_section_number)
{
    int last = 0;
    for (psi_section *s = first; s; s = s->next)
        last = s->section_number;
    if (last_section_number >= 0)
        last = last_section_number;
    for (psi_section *s = first; s; s = s->next) {
        // section_length counts from after the 3-byte header through the CRC_32: with 8 header
        // bytes and 10 payload bytes, 18 - 3 + 4 = 19.
        s->section_length = static_cast<uint16_t>(s->payload_end - s->data - 3 + 4);
        s->last_section_number = static_cast<uint8_t>(last);
        psi_section_build(s);
    }
    return first;
}

int descriptors_size(const descriptor *d)
{
    int n = 0;
    for (; d; d = d->next)
        n += 2 + d->length;
    return n;
}

}  // namespace psi_detail
