// Descriptor-heavy section bodies: the input is the payload of one section, decoded as
// every table, regenerated, and the regenerated sections decoded again.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/xmalloc.h"
#include "psi/psi.h"

namespace {

// A received-form section holding the payload (no CRC_32 in the payload range).
psi_section *section_of(const uint8_t *data, size_t size, uint8_t table_id)
{
    // Caps the payload so the whole section fits 4096 bytes: 4084 + 12 = 4096, and section_length
    // is 4093, which with the 3 leading bytes is 4096.
    if (size > 4084)
        size = 4084;
    // The 12 extra bytes are the 8 header bytes before the payload and the 4 CRC_32 bytes;
    // section_length counts 5 header bytes, the payload and the CRC, hence size + 9.
    psi_section *s = psi_section_new(static_cast<int>(size) + 12);
    s->table_id = table_id;
    s->section_syntax_indicator = 1;
    s->section_length = static_cast<uint16_t>(size + 9);
    s->payload_start = s->data + 8;
    memcpy(s->payload_start, data, size);
    s->payload_end = s->payload_start + size;
    psi_section_build(s);
    return s;
}

// Decodes the input chain into t, generates sections from it, checks them, then decodes the
// generated sections into the emptied table and empties it again.
template <class T, class Decode, class Generate, class Empty>
void round(psi_section *s, T *t, Decode decode, Generate generate, Empty empty)
{
    decode(t, s);
    psi_section *again = generate(t);
    for (psi_section *g = again; g; g = g->next) {
        // A generated section must fit its buffer, and its CRC_32 computed over the whole section
        // including the CRC field must come out 0.
        if (g->section_length + 3 > g->capacity || psi_crc32(g->data, g->section_length + 3) != 0)
            __builtin_trap();
        // Ends the payload before the 4 CRC bytes, as in a received section.
        g->payload_end = g->data + g->section_length + 3 - 4;
    }
    empty(t);
    decode(t, again);
    empty(t);
    psi_sections_delete(again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The codec reports on standard error (kept: libFuzzer writes there too) and the
    // generators print on standard output.
    freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    psi_section *s = section_of(data, size, 0x42);
    // A second section carrying the first half of the payload is chained behind the first, so
    // every decoder sees two sections with table_id 0x42 whatever table it decodes.
    psi_section *two = section_of(data, size / 2, 0x42);
    s->next = two;

    pat_table pat;
    pat_init(&pat, 1, 0, 1);
    round(s, &pat, pat_sections_decode, [](pat_table *t) { return pat_sections_generate(t, 7); }, pat_empty);
    cat_table cat;
    cat_init(&cat, 0, 1);
    round(s, &cat, cat_sections_decode, cat_sections_generate, cat_empty);
    pmt_table pmt;
    pmt_init(&pmt, 1, 0, 1, 0x100);
    round(s, &pmt, pmt_sections_decode, pmt_sections_generate, pmt_empty);
    sdt_table sdt;
    sdt_init(&sdt, 1, 0, 1, 2);
    round(s, &sdt, sdt_sections_decode, [](sdt_table *t) { return sdt_sections_generate(t, 0x46); }, sdt_empty);
    bat_table bat;
    bat_init(&bat, 1, 0, 1);
    round(s, &bat, bat_sections_decode, bat_sections_generate, bat_empty);
    nit_table nit;
    nit_init(&nit, 1, 0, 1);
    round(s, &nit, nit_sections_decode,
          [](nit_table *t) { return nit_sections_generate_by_index(t, 0x40, 0); }, nit_empty);
    // The NIT is set up again for a second pass that generates section 2 of 4 with index 1.
    nit_init(&nit, 1, 0, 1);
    round(s, &nit, nit_sections_decode, [](nit_table *t) {
        t->section_number = 2;
        t->last_section_number = 4;
        return nit_sections_generate(t, 0x40, 1);
    }, nit_empty);
    eit_table eit;
    eit_init(&eit, 1, 0, 1, 2, 3, 0, 0x50, 0x50, 0, 7);
    round(s, &eit, eit_sections_decode, [](eit_table *t) { return eit_sections_generate(t, 0x50); }, eit_empty);

    psi_sections_delete(s);
    return 0;
}
