// Section splitting and numbering of the generators; every generated section stays
// inside its buffer.
#include <gtest/gtest.h>

#include <string>

#include "common/xmalloc.h"
#include "psi/psi.h"
#include "psi/tests/psi_test_support.h"

using namespace psitest;

namespace {

bytes body(int n)
{
    bytes b(n);
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

// Checks the frame of every section and returns (section_number, last, length) triples.
struct shape {
    std::vector<int> numbers, lasts, lengths;
};

shape shape_of(psi_section *first)
{
    shape s;
    for (psi_section *p = first; p; p = p->next) {
        EXPECT_LE(p->section_length + 3, p->capacity);
        EXPECT_EQ(psi_crc32(p->data, p->section_length + 3), 0u);
        s.numbers.push_back(p->section_number);
        s.lasts.push_back(p->last_section_number);
        s.lengths.push_back(p->section_length + 3);
    }
    return s;
}

// Received form of a generated section (payload without the CRC_32).
psi_section *as_received(psi_section *s)
{
    for (psi_section *p = s; p; p = p->next) {
        p->payload_start = p->data + 8;
        p->payload_end = p->data + p->section_length + 3 - 4;
    }
    return s;
}

// The tables decoded back from generated sections, in canonical form.
std::string pmt_decoded(psi_section *s)
{
    pmt_table t;
    pmt_init(&t, 1, 0, 1, 0x100);
    pmt_sections_decode(&t, as_received(s));
    std::string d = dump(&t);
    pmt_empty(&t);
    return d;
}

std::string sdt_decoded(psi_section *s, uint8_t table_id)
{
    sdt_table t;
    sdt_init(&t, 1, 0, 1, 2);
    sdt_sections_decode(&t, as_received(s));
    std::string d = dump(&t, table_id);
    sdt_empty(&t);
    return d;
}

std::string bat_decoded(psi_section *s)
{
    bat_table t;
    bat_init(&t, 1, 0, 1);
    bat_sections_decode(&t, as_received(s));
    std::string d = dump(&t);
    bat_empty(&t);
    return d;
}

std::string nit_decoded(psi_section *s, uint8_t table_id)
{
    nit_table t;
    nit_init(&t, 1, 0, 1);
    nit_sections_decode(&t, as_received(s));
    std::string d = dump(&t, table_id);
    nit_empty(&t);
    return d;
}

}  // namespace

TEST(Generator, PatProgramsPerSection)
{
    pat_table pat;
    pat_init(&pat, 1, 0, 1);
    psi_section *s = pat_sections_generate(&pat, 253);
    EXPECT_EQ(shape_of(s).lengths, std::vector<int>{12});   // no programs: one empty section
    psi_sections_delete(s);
    for (int i = 0; i < 254; ++i)
        pat_add_program(&pat, static_cast<uint16_t>(i), 0x100);
    for (int n : {253, 0, 300}) {
        s = pat_sections_generate(&pat, n);
        shape sh = shape_of(s);
        EXPECT_EQ(sh.lengths, (std::vector<int>{12 + 253 * 4, 16})) << n;
        EXPECT_EQ(sh.lasts, (std::vector<int>{1, 1}));
        psi_sections_delete(s);
    }
    pat_empty(&pat);
    pat_add_program(&pat, 1, 0x100);
    pat_add_program(&pat, 2, 0x200);
    s = pat_sections_generate(&pat, 1);
    EXPECT_EQ(shape_of(s).numbers, (std::vector<int>{0, 1}));
    psi_sections_delete(s);
    pat_empty(&pat);
}

TEST(Generator, PmtPlacement)
{
    pmt_table pmt;
    pmt_init(&pmt, 1, 0, 1, 0x100);
    for (int i = 0; i < 5; ++i)
        pmt_add_descriptor(&pmt, 0x05, 218, body(218).data());   // 1100 bytes
    psi_section *s = pmt_sections_generate(&pmt);
    shape sh = shape_of(s);
    ASSERT_EQ(sh.numbers.size(), 2u);
    for (psi_section *p = s; p; p = p->next)
        EXPECT_EQ(p->data[8] << 8 | p->data[9], 0xE100);   // PCR_PID in both
    EXPECT_EQ(pmt_decoded(s), dump(&pmt));
    psi_sections_delete(s);
    pmt_empty(&pmt);

    // A stream that does not fit behind 900 bytes of streams opens section 1 with an
    // empty program_info_length.
    pmt_init(&pmt, 1, 0, 1, 0x100);
    for (int i = 0; i < 9; ++i)
        pmt_es_add_descriptor(pmt_add_es(&pmt, 2, static_cast<uint16_t>(0x200 + i)), 0x05, 98, body(98).data());
    pmt_es_add_descriptor(pmt_add_es(&pmt, 2, 0x300), 0x05, 200, body(200).data());
    s = pmt_sections_generate(&pmt);
    ASSERT_EQ(shape_of(s).numbers, (std::vector<int>{0, 1}));
    EXPECT_EQ(s->next->data[10], 0xF0);
    EXPECT_EQ(s->next->data[11], 0x00);
    EXPECT_EQ(s->next->data[12], 2);
    psi_sections_delete(s);
    pmt_empty(&pmt);

    // A single stream with 1200 bytes of descriptors stays in section 0, cut at the limit.
    pmt_init(&pmt, 1, 0, 1, 0x100);
    pmt_es *e = pmt_add_es(&pmt, 2, 0x200);
    for (int i = 0; i < 6; ++i)
        pmt_es_add_descriptor(e, 0x05, 198, body(198).data());
    stderr_capture err;
    s = pmt_sections_generate(&pmt);
    EXPECT_EQ(err.text(), "psi error (PMT generator): unable to carry all the ES descriptors\n");
    EXPECT_EQ(shape_of(s).lengths, (std::vector<int>{12 + 5 + 5 * 200 + 4}));
    psi_sections_delete(s);
    pmt_empty(&pmt);
}

// Entries without descriptors are placed by the same bound as the others: sections
// fill up to their last byte and never beyond.
TEST(Generator, EntriesWithoutDescriptorsStayInside)
{
    pmt_table pmt;
    pmt_init(&pmt, 1, 0, 1, 0x100);
    pmt_add_descriptor(&pmt, 0x05, 3, body(3).data());
    for (int i = 0; i < 400; ++i)
        pmt_add_es(&pmt, 2, static_cast<uint16_t>(i));
    psi_section *s = pmt_sections_generate(&pmt);
    shape sh = shape_of(s);
    EXPECT_EQ(sh.lengths[0], 12 + 5 + 200 * 5 + 4);   // the 201st stream would pass 1024
    EXPECT_EQ(pmt_decoded(s), dump(&pmt));
    psi_sections_delete(s);
    pmt_empty(&pmt);

    sdt_table sdt;
    sdt_init(&sdt, 1, 0, 1, 2);
    for (int i = 0; i < 450; ++i)
        sdt_add_service(&sdt, static_cast<uint16_t>(i), 1, 1, 4, 0);
    s = sdt_sections_generate(&sdt, 0x46);
    sh = shape_of(s);
    EXPECT_EQ(sh.lengths[0], 11 + 201 * 5 + 4);
    for (psi_section *p = s; p; p = p->next)
        EXPECT_EQ(p->data[0], 0x46);
    EXPECT_EQ(sdt_decoded(s, 0x46), dump(&sdt, 0x46));
    psi_sections_delete(s);
    sdt_empty(&sdt);

    bat_table bat;
    bat_init(&bat, 1, 0, 1);
    for (int i = 0; i < 400; ++i)
        bat_add_ts(&bat, static_cast<uint16_t>(i), 2);
    s = bat_sections_generate(&bat);
    EXPECT_EQ(shape_of(s).lengths[0], 12 + 168 * 6 + 4);
    EXPECT_EQ(bat_decoded(s), dump(&bat));
    psi_sections_delete(s);
    bat_empty(&bat);
}

TEST(Generator, SdtAndBatLimits)
{
    sdt_table sdt;
    sdt_init(&sdt, 1, 0, 1, 2);
    sdt_service *v = sdt_add_service(&sdt, 1, 1, 1, 4, 0);
    for (int i = 0; i < 5; ++i)
        sdt_service_add_descriptor(v, 0x48, 218, body(218).data());
    stderr_capture err;
    psi_section *s = sdt_sections_generate(&sdt, 0x42);
    EXPECT_EQ(err.text(), "psi error (SDT generator): unable to carry all the descriptors\n");
    EXPECT_EQ(shape_of(s).lengths, (std::vector<int>{11 + 5 + 4 * 220 + 4}));
    psi_sections_delete(s);
    sdt_empty(&sdt);

    // 1100 bytes of bouquet descriptors: section 0 ends with an empty transport-stream
    // loop, section 1 carries the rest of them and the transport streams.
    bat_table bat;
    bat_init(&bat, 1, 0, 1);
    for (int i = 0; i < 5; ++i)
        bat_add_descriptor(&bat, 0x47, 218, body(218).data());
    bat_ts_add_descriptor(bat_add_ts(&bat, 7, 8), 0x41, 3, body(3).data());
    s = bat_sections_generate(&bat);
    shape sh = shape_of(s);
    ASSERT_EQ(sh.numbers.size(), 2u);
    const uint8_t *end0 = s->data + s->section_length + 3 - 4;
    EXPECT_EQ(end0[-2], 0xF0);
    EXPECT_EQ(end0[-1], 0x00);
    EXPECT_EQ(sh.lengths[0], 10 + 4 * 220 + 2 + 4);
    EXPECT_EQ(bat_decoded(s), dump(&bat));
    psi_sections_delete(s);
    bat_empty(&bat);
}

TEST(Generator, NitNumbering)
{
    testing::internal::CaptureStdout();
    nit_table nit;
    nit_init(&nit, 1, 0, 1);
    // Three sections by index; section 1 has only network descriptors.
    nit_add_descriptor(&nit, 0x40, 3, body(3).data(), 0);
    nit_add_descriptor(&nit, 0x4A, 7, body(7).data(), 1);
    nit_ts_add_descriptor(nit_add_ts(&nit, 1, 2, 0), 0x41, 3, body(3).data());
    nit_add_ts(&nit, 3, 2, 2);
    psi_section *s = nit_sections_generate_by_index(&nit, 0x40, 0);
    shape sh = shape_of(s);
    EXPECT_EQ(sh.numbers, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sh.lasts, (std::vector<int>{2, 2, 2}));
    const uint8_t *end1 = s->next->data + s->next->section_length + 3 - 4;
    EXPECT_EQ(end1[-2], 0xF0);
    EXPECT_EQ(end1[-1], 0x00);
    EXPECT_EQ(nit_decoded(s, 0x40), dump(&nit, 0x40));
    psi_sections_delete(s);

    // Explicit numbering: one section numbered with the table's section_number, its
    // last_section_number kept; what does not fit is left out with a message (the
    // numbers that follow belong to the tables of the next SECTION elements).
    nit.section_number = 2;
    nit.last_section_number = 4;
    s = nit_sections_generate_by_index(&nit, 0x41, 1);
    sh = shape_of(s);
    EXPECT_EQ(sh.numbers, std::vector<int>{2});
    EXPECT_EQ(sh.lasts, std::vector<int>{4});
    EXPECT_EQ(s->data[0], 0x41);
    psi_sections_delete(s);
    struct overflow {
        const char *what;
        int network_descriptors;   // of 200 bytes each, added before the entry
        const char *message;
    } rows[] = {
        {"network descriptors", 8, "no section number left, descriptors left out"},
        {"transport streams", 4, "no section number left, transport streams left out"},
    };
    for (const auto &r : rows) {
        nit_table big;
        nit_init(&big, 1, 0, 1);
        big.section_number = 2;
        big.last_section_number = 4;
        for (int i = 0; i < r.network_descriptors; ++i)
            nit_add_descriptor(&big, 0x40, 200, body(200).data(), 0);
        nit_ts_add_descriptor(nit_add_ts(&big, 9, 2, 0), 0x41, 250, body(250).data());
        stderr_capture err;
        s = nit_sections_generate(&big, 0x40, 1);
        EXPECT_NE(err.text().find(r.message), std::string::npos) << r.what << ": " << err.text();
        sh = shape_of(s);
        EXPECT_EQ(sh.numbers, std::vector<int>{2}) << r.what;
        EXPECT_EQ(sh.lasts, std::vector<int>{4}) << r.what;
        EXPECT_LE(sh.lengths[0] + 3, 1024) << r.what;
        psi_sections_delete(s);
        nit_empty(&big);
    }
    nit_empty(&nit);
    EXPECT_EQ(nit_sections_generate_by_index(&nit, 0x40, 0), nullptr);

    // By index with lists out of order: the generator ends, carrying every item.
    nit_add_ts(&nit, 1, 2, 3);
    nit_add_ts(&nit, 2, 2, 1);
    nit_add_ts(&nit, 3, 2, 900);
    s = nit_sections_generate_by_index(&nit, 0x40, 0);
    EXPECT_EQ(chain_length(s), 256);
    nit_table back;
    nit_init(&back, 1, 0, 1);
    nit_sections_decode(&back, as_received(s));
    int n = 0;
    for (nit_ts *e = back.ts; e; e = e->next)
        ++n;
    EXPECT_EQ(n, 3);
    nit_empty(&back);
    psi_sections_delete(s);
    nit_empty(&nit);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("gen nit section number:2 last section number:4\n"), std::string::npos);
}

TEST(Generator, EitNumberingAndOversizedEvent)
{
    eit_table eit;
    eit_init(&eit, 1, 0, 1, 2, 3, 15, 0x50, 0x50, 8, 15);
    eit_event *e = eit_add_event(&eit, 1, 0xE4F3123000ull, 0x013000, 4, 0);
    for (int i = 0; i < 20; ++i)
        eit_event_add_descriptor(e, 0x4D, 248, body(248).data());   // 5000 bytes
    testing::internal::CaptureStdout();
    stderr_capture err;
    psi_section *s = eit_sections_generate(&eit, 0x50);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.text(), "psi error (EIT generator): unable to carry all the descriptors\n");
    EXPECT_EQ(out, "i_service_length:" + std::to_string(16 * 250) + "\n");
    shape sh = shape_of(s);
    EXPECT_EQ(sh.numbers, std::vector<int>{8});
    EXPECT_EQ(sh.lasts, std::vector<int>{15});
    EXPECT_EQ(sh.lengths, std::vector<int>{14 + 12 + 16 * 250 + 4});
    psi_sections_delete(s);
    eit_empty(&eit);

    // Events needing more than one section: the one section numbered 8 carries the
    // events that fit, the rest are left out (number 9 is the next table's).
    eit_init(&eit, 1, 0, 1, 2, 3, 15, 0x50, 0x50, 8, 15);
    for (int i = 0; i < 20; ++i)
        eit_event_add_descriptor(eit_add_event(&eit, static_cast<uint16_t>(i), 0xE4F3123000ull, 0x013000, 4, 0), 0x4D,
                                 248, body(248).data());   // 262 bytes an event
    stderr_capture err2;
    s = eit_sections_generate(&eit, 0x50);
    EXPECT_EQ(err2.text(), "psi error (EIT generator): no section number left, events left out\n");
    sh = shape_of(s);
    EXPECT_EQ(sh.numbers, std::vector<int>{8});
    EXPECT_EQ(sh.lasts, std::vector<int>{15});
    EXPECT_EQ(sh.lengths, std::vector<int>{14 + 15 * 262 + 4});
    psi_sections_delete(s);
    eit_empty(&eit);
}
