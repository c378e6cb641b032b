// Section writers and the document: the format rows and their edge cases, the frame, the
// independent XML checks, and the round trip through the table generation: a document
// written from sections is read back into the same sections.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pelvo/dump_section.h"
#include "pelvo/psi_names.h"
#include "pelvo/tsio.h"
#include "pelvo/tests/pelvo_test_util.h"
#include "psi/psi.h"
#include "psigen/xml2ts_parse.h"

using namespace pelvo_test;

namespace {

// Writes one section of the given kind at the given index and returns what reached the FILE.
std::string dump(const bytes &s, uint8_t kind, int index = 1)
{
    return written([&](FILE *f) { dump_section(s.data(), static_cast<int>(s.size()), kind, index, f); });
}

// A short-form section of the given body (no CRC_32).
bytes short_section(uint8_t table_id, const bytes &body)
{
    // The second byte keeps the section_syntax_indicator clear, sets bits 6-4, and takes the
    // length's high bits from body.size() >> 8. A 5-byte TDT body gives 0x70 0x70 0x05. No CRC_32
    // is added, so a case that wants one writes it into the body.
    bytes s = {table_id, static_cast<uint8_t>(0x70 | (body.size() >> 8)), static_cast<uint8_t>(body.size())};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// One section written under one kind. The case holds substrings the output must contain and
// substrings it must not contain.
struct section_case {
    const char *name;
    bytes section;
    uint8_t kind;
    std::vector<std::string> want;
    // Substrings whose presence would mean a loop ran past its bytes or a trailer was read from
    // too short a section.
    std::vector<std::string> absent;
};

// Indentation of the section's child rows at depths four, five and six. Matching these shows that
// a row sits at the right nesting.
const std::string T4(4, '\t'), T5(5, '\t'), T6(6, '\t');

std::vector<section_case> section_cases()
{
    // Two programs: 0 on PID 0x0010 and 1 on PID 0x0100, with three reserved bits set above each
    // PID. The expected section_length 0x11 (17) is 5 header bytes, 8 program bytes and 4 CRC_32
    // bytes.
    bytes pat = long_section(0x00, 0x0001, {0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xE1, 0x00});
    bytes cat_ca = long_section(0x01, 0xFFFF, {0x09, 0x04, 0x0B, 0x00, 0xE1, 0x23});
    // PCR PID 0x0100 and program_info_length 0. Then a type 0x02 stream on PID 0x0100 with a
    // 3-byte stream identifier descriptor, and a type 0x1B stream on PID 0x0101 with none.
    bytes pmt = long_section(0x02, 0x0001,
                             {0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x00, 0xF0, 0x03, 0x52, 0x01, 0x07, 0x1B, 0xE1,
                              0x01, 0xF0, 0x00});
    // One event, id 7, starts at 0xC079124500 and lasts 0x013000. Then 0x80 0x00 gives running
    // status 4 (top three bits 100), free CA 0 and an empty descriptor loop.
    bytes eit = long_section(0x4E, 0x0101,
                             {0x00, 0x02, 0x00, 0x03, 0x00, 0x4E, 0x00, 0x07, 0xC0, 0x79, 0x12, 0x45, 0x00, 0x01,
                              0x30, 0x00, 0x80, 0x00});
    // Other worked bytes include the following. In the SDT-other service, 0xFF 0x90 0x03 gives
    // reserved 0x3f, both EIT flags 1, running status 0x90 >> 5 = 4, free CA 1 and a loop length
    // of 3. The RST's ninth byte 0xFC gives running status 4 in its low three bits. A
    // section_length of 5 is below the 9 that header and CRC need, so neither programs nor crc_32
    // are read.
    return {
        {"PAT",
         pat,
         0,
         {"\t\t\t<SECTION index='1'>\r\n", T4 + "<table_id>0x00</table_id>\r\n", "<section_syntax_indicator>0x01</",
          "<flag_0>0x0</flag_0>", "<reserved_1>0x3</", "<section_length>0x11(17)</",
          "<transport_stream_id>0x0001</", "<reserved_2>0x3</", "<version_number>0x00</",
          "<current_next_indicator>0x1</", "<section_number>0x00(0)</", "<last_section_number>0x00(0)</",
          T4 + "<program>\r\n", T5 + "<program_num program_num='0x0000(0)'>\r\n", T5 + "<program_number>0x0000(0)</",
          T5 + "<reserved_r1>0x7</", T6 + "<pmt_pid>0x0010(16)</pmt_pid>\r\n", "<pmt_pid>0x0100(256)</",
          T4 + "</program>\r\n", T4 + "<crc_32>0x", "\t\t\t</SECTION>\r\n"},
         {}},
        {"PAT without programs", long_section(0x00, 1, {}), 0, {T4 + "<program>\r\n" + T4 + "</program>\r\n"},
         {"program_num"}},
        {"PAT with a section_length below 9", {0x00, 0xB0, 0x05, 0x00, 0x01, 0xC1, 0x00, 0x00}, 0,
         {"<section_length>0x05(5)</"}, {"program_num", "crc_32"}},
        {"CAT without descriptors", long_section(0x01, 0xFFFF, {}), 1,
         {"<reserved_2>0x3ffff</reserved_2>", "<crc_32>"}, {"descriptors"}},
        {"CAT with a CA descriptor", cat_ca, 1,
         {T5 + "<descriptors>\r\n" + std::string(8, '\t') + "<Descriptor tag='0x09'>", "<ca_pid>0x0123(291)</"}, {}},
        {"PMT",
         pmt,
         2,
         {T5 + "<table_id>0x02</", T5 + "<program_number>0x0001</", "<reserved_3>0x7</", "<pcr_pid>0x0100(256)</",
          "<program_info_length>0x0000 (0)</", T5 + "<components>\r\n", T6 + "<stream_type type='0x02'>\r\n",
          "\t\t\t\t\t\t\t<stream_name>iso/iec 13818-2 video</", "<elementary_pid>0x0100(256)</",
          "<es_info_length>0x03</", "\t\t\t\t\t\t\t<es_descriptors>\r\n", "<stream_type type='0x1b'>",
          "<stream_name>AVC video stream</", "<es_info_length>0x00</", T5 + "<crc_32>"},
         {"program_info_descriptors"}},
        {"NIT with an empty transport-stream loop",
         long_section(0x40, 0x0001, {0xF0, 0x00, 0xF0, 0x00}),
         0x40,
         {"<reserved_future_use_1>0x0</", "<network_id>0x0001</", "<network_descriptors_length>0x00</",
          "<transport_stream_loop_length>0x0000</",
          "\t\t\t<transport_stream_loop_info>\r\n\t\t\t</transport_stream_loop_info>\r\n"},
         {"network_descriptor_info"}},
        {"NIT entry",
         long_section(0x41, 0x0002, {0xF0, 0x00, 0xF0, 0x06, 0x00, 0x05, 0x00, 0x07, 0xF0, 0x00}),
         0x41,
         {T5 + "<transport_stream id='0x0005'>\r\n", T6 + "<transport_stream_id>0x0005</",
          T6 + "<original_network_id>0x0007</", T6 + "<reserved_future_use_r1>0xf</",
          T6 + "<transport_descriptors_length>0x00</"},
         {"transport_descriptors_info"}},
        {"BAT with an empty loop", long_section(0x4A, 0x0003, {0xF0, 0x00, 0xF0, 0x00}), 0x4A,
         {"<bouquet_id>0x0003</", "<bouquet_descriptors_length>0x00 (0)</", "<transport_stream_loop_length>0x00 (0)</"},
         {"transport_stream_loop_info"}},
        {"BAT entry",
         long_section(0x4A, 0x0003, {0xF0, 0x00, 0xF0, 0x06, 0x00, 0x05, 0x00, 0x07, 0xF0, 0x00}),
         0x4A,
         {T4 + "<transport_stream_loop_info>\r\n", T5 + "<transport_stream>\r\n", T5 + "<transport_stream_id>0x0005</",
          T4 + "<reserved_future_use_1>0xf</"},
         {}},
        {"SDT of section_length 12", long_section(0x42, 0x0001, {0x00, 0x07, 0xFF}), 0x42,
         {"<original_network_id>0x0007</", "<reserved_future_use_2>0xff</"}, {"services"}},
        {"SDT other handed over as kind 0x42",
         long_section(0x46, 0x0002, {0x00, 0x07, 0xFF, 0x00, 0x09, 0xFF, 0x90, 0x03, 0x52, 0x01, 0x07}),
         0x42,
         {T4 + "<table_id>0x46</", T4 + "<services>\r\n", T5 + "<service_id id='0x0009(9)'>\r\n",
          "<reserved_future_use_r1>0x3f</", "<eit_schedule_flag>0x1</", "<eit_present_following_flag>0x1</",
          "<running_status>0x4</", "<free_CA_mode>0x1</", "<descriptors_loop_length>0x03</",
          "\t\t\t\t\t\t<descriptors_loop_length>0x03</descriptors_loop_length>\r\n\t\t\t\t\t\t\t\t<Descriptor tag='0x52'>"},
         {}},
        {"EIT of section_length 15", long_section(0x4E, 0x0101, {0x00, 0x02, 0x00, 0x03, 0x00, 0x4E}), 0x4E,
         {"<service_id>0x0101(257)</", "<segment_last_section_number>0x00(0)</", "<last_table_id>0x4e</"},
         {"event_information_loop_info"}},
        {"EIT event with an empty descriptor loop",
         eit,
         0x4E,
         {T5 + "<event_info index = '7'>\r\n", "<event_id>0x0007</", "<start_time>0xc079124500</",
          "<duration>0x013000</", "<running_status>0x4</", "<descriptors_loop_length>0x00</",
          "\t\t\t\t\t\t\t<descriptors_loop_info>\r\n\t\t\t\t\t\t\t</descriptors_loop_info>\r\n"},
         {}},
        {"TDT", short_section(0x70, {0xC0, 0x79, 0x12, 0x45, 0x00}), 0x70,
         {"<reserved_future_use_1>0x1</", T4 + "<utc_time>0xc079124500 = 1993/10/13 12:45:00</utc_time>\r\n"},
         {"crc_32"}},
        {"TOT",
         [] {
             // The TOT body is UTC time, then 0xF0 0x03 (reserved 0xf, loop length 3), a stream
             // identifier descriptor, and four bytes the writer shows as crc_32 0x01020304.
             bytes s = short_section(0x73, {0xC0, 0x79, 0x12, 0x45, 0x00, 0xF0, 0x03, 0x52, 0x01, 0x07, 1, 2, 3, 4});
             return s;
         }(),
         0x73,
         {"<section_syntax_indicato>0x00</section_syntax_indicato>", "<utc_time>0xc079124500 = ",
          "<reserved_2>0xf</", "<descriptors_loop_length>0x03(3)</",
          "</descriptors_loop_length>\r\n\t\t\t\t\t\t\t\t<Descriptor tag='0x52'>", "<crc_32>0x01020304</"},
         {}},
        {"RST shorter than one entry", short_section(0x71, {1, 2, 3, 4, 5, 6, 7, 8}), 0x71, {"<section_length>0x08(8)</"},
         {"events", "crc_32"}},
        {"RST",
         short_section(0x71, {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0xFC, 9}),
         0x71,
         {T4 + "<events>\r\n", T5 + "<index index='0'>\r\n", "<service_id_r1>0x0003</",
          "<running_status>0x4 = running</"},
         {"<index index='1'>"}},
        {"a kind without a writer", long_section(0x72, 1, {}), 0x72,
         {"\t\t\t<SECTION index='1'>\r\n\t\t\t</SECTION>\r\n"}, {"table_id"}},
        {"a section cut short after its header", bytes(pat.begin(), pat.begin() + 11), 0,
         {"<last_section_number>", "<program>", "</program>", "</SECTION>"}, {"program_num", "crc_32"}},
    };
}

// section_length does not count the first three bytes, so a full section is section_length + 3
// bytes from data.
bytes chain_section(const psi_section *s) { return bytes(s->data, s->data + s->section_length + 3); }

// Sections of a TS file by PID, in file order.
std::map<int, std::vector<bytes>> ts_sections(const std::string &ts)
{
    // The whole file is read at once and cut into 188-byte packets. A trailing partial packet is
    // ignored.
    std::string data = hx_test::read_file(ts);
    std::map<int, std::vector<bytes>> out;
    // One partial section per PID, carried from packet to packet until it is complete.
    std::map<int, bytes> open;
    for (size_t at = 0; at + 188 <= data.size(); at += 188) {
        const auto *p = reinterpret_cast<const uint8_t *>(data.data() + at);
        // The PID is the low 5 bits of byte 1 and all of byte 2.
        int pid = (p[1] & 0x1F) << 8 | p[2];
        // The payload is taken from byte 4 on, with no adaptation field read.
        const uint8_t *pay = p + 4, *end = p + 188;
        bytes &cur = open[pid];
        // On payload_unit_start any partial section is dropped. The pointer field and the bytes it
        // skips are then passed over, so the payload resumes at a section start.
        if (p[1] & 0x40) {
            cur.clear();
            pay += 1 + pay[0];
        }
        cur.insert(cur.end(), pay, end);
        // Complete sections are cut off the front while they fit. An 0xFF table id marks stuffing,
        // so the loop stops there.
        while (cur.size() >= 3 && cur[0] != 0xFF) {
            // The 12-bit section_length from bytes 1 and 2, plus 3 header bytes. For example, 0xB0
            // 0x11 gives 17 + 3 = 20.
            size_t len = ((cur[1] & 0x0F) << 8 | cur[2]) + 3u;
            if (cur.size() < len)
                break;
            out[pid].push_back(bytes(cur.begin(), cur.begin() + static_cast<long>(len)));
            cur.erase(cur.begin(), cur.begin() + static_cast<long>(len));
        }
        // Stuffing fills the rest of a packet, so the remainder is discarded rather than read as a
        // section.
        if (!cur.empty() && cur[0] == 0xFF)
            cur.clear();
    }
    return out;
}

}  // namespace

// Every table case is written at index 1 and checked by substring. The whole run must then be
// printable and balanced XML.
TEST(DumpSection, RowsOfEachTable)
{
    std::string all;
    for (const section_case &c : section_cases()) {
        std::string out = dump(c.section, c.kind);
        all += out;
        for (const std::string &w : c.want)
            EXPECT_NE(out.find(w), std::string::npos) << c.name << ": missing " << w << "\n" << out;
        for (const std::string &a : c.absent)
            EXPECT_EQ(out.find(a), std::string::npos) << c.name << ": unexpected " << a << "\n" << out;
    }
    EXPECT_TRUE(plain_ascii(all));
    EXPECT_EQ(xml_errors(all, true), "");
}

// Kind 0x74 writes nothing at all, while a kind like 0x72 still writes an empty SECTION frame.
// Null data also writes nothing.
TEST(DumpSection, KindsIndexesAndNothing)
{
    bytes pat = long_section(0x00, 1, {});
    EXPECT_EQ(dump(pat, 0x74), "");
    EXPECT_EQ(written([&](FILE *f) { dump_section(nullptr, 10, 0, 1, f); }), "");
    // The index is an int: the 256th section of a table shows 256.
    EXPECT_EQ(dump(pat, 0, 256).find("\t\t\t<SECTION index='256'>\r\n"), 0u);
    // A single byte gives only the frame: there is no header to read.
    EXPECT_EQ(dump(bytes{0x00}, 0), "\t\t\t<SECTION index='1'>\r\n\t\t\t</SECTION>\r\n");
}

TEST(DumpSection, DocumentFrameAndDeclaration)
{
    // The document functions write to a real file opened w+, which a later psi_xml_end can
    // rewrite, so a temporary directory holds it.
    hx_test::TempDir dir("pelvo-doc");
    std::string path = dir.file("doc.xml");
    FILE *f = fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    psi_xml_begin(f);
    EXPECT_EQ(psi_xml_end(f), 0);
    fclose(f);
    // psi_xml_begin reserves a first line of 93 blanks and a newline. With no selector recorded,
    // psi_xml_end leaves those blanks, closes PSI_SI and TS_INFO, and returns 0.
    EXPECT_EQ(hx_test::read_file(path), std::string(93, ' ') + "\n<TS_INFO>\n\t<PSI_SI>\n\t</PSI_SI>\n</TS_INFO>\n");

    // A recorded selector puts the declaration over the blanks of the first line.
    f = fopen(path.c_str(), "w+");
    psi_xml_begin(f);
    // The string goes to /dev/null because only its side effect is wanted. A first byte of 0x13
    // records a selector that psi_xml_end later turns into the GB2312 declaration.
    FILE *null = fopen("/dev/null", "w");
    xml_put_dvb_string(null, "\x13text");
    fclose(null);
    EXPECT_EQ(psi_xml_end(f), 0);
    fclose(f);
    std::string doc = hx_test::read_file(path);
    std::string decl = "<?xml version='1.0' encoding='GB2312'?>";
    EXPECT_EQ(doc.substr(0, decl.size()), decl);
    // The declaration replaces the start of the blanks and the remainder stays blank, so the first
    // line is still 94 bytes.
    EXPECT_EQ(doc.substr(decl.size(), 94 - decl.size()), std::string(93 - decl.size(), ' ') + "\n");
    // 94 bytes of first line, then the four closing lines: TS_INFO open (10), PSI_SI open (10),
    // PSI_SI close (11) and TS_INFO close (11).
    EXPECT_EQ(doc.size(), 94u + 10 + 10 + 11 + 11);
    // A new document starts without a selector.
    f = fopen(path.c_str(), "w+");
    psi_xml_begin(f);
    psi_xml_end(f);
    fclose(f);
    // The first byte is a blank again, so psi_xml_begin clears the selector recorded for the
    // previous document.
    EXPECT_EQ(hx_test::read_file(path)[0], ' ');

    // A kind without an element gives null. 0x5F and 0x6F (0x70 - 1) both open an EIT element, as
    // actual and others schedule.
    EXPECT_EQ(psi_xml_table_open(0x72), nullptr);
    EXPECT_STREQ(psi_xml_table_open(0x5F), "\t\t<EIT type=\"EIT_ACTUAL_SCHEDULE\">\n");
    EXPECT_STREQ(psi_xml_table_open(0x70 - 1), "\t\t<EIT type=\"EIT_OTHERS_SCHEDULE\">\n");
}

// Tables made by the codec's generators, written as a document, read back by the table
// generation: the sections it makes are the sections the document was written from.
TEST(DumpSection, DocumentRoundTripsThroughTheTableGeneration)
{
    // 0x05 is the name's first byte, followed by '&', '<' and '>'. The document must carry them as
    // hex attributes, not as markup.
    const bytes service_name = {0x05, 'N', 'e', 'w', 's', ' ', '&', ' ', '<', 'W', '>'};
    pat_table pat;
    pat_init(&pat, 0x0021, 3, 1);
    pat_add_program(&pat, 0, 0x0010);
    pat_add_program(&pat, 1, 0x0100);
    pat_add_program(&pat, 2, 0x0200);
    psi_section *pat_s = pat_sections_generate(&pat, 253);

    cat_table cat;
    cat_init(&cat, 2, 1);
    const bytes ca = {0x0B, 0x00, 0xE1, 0x23, 0x01};
    cat_add_descriptor(&cat, 0x09, static_cast<uint8_t>(ca.size()), ca.data());
    psi_section *cat_s = cat_sections_generate(&cat);

    pmt_table pmt;
    pmt_init(&pmt, 1, 4, 1, 0x0101);
    const bytes lang = {'e', 'n', 'g', 0x00}, reg = {'A', 'C', '-', '3'};
    pmt_add_descriptor(&pmt, 0x05, 4, reg.data());
    pmt_es *v = pmt_add_es(&pmt, 0x1B, 0x0101);
    const bytes tag = {0x01};
    pmt_es_add_descriptor(v, 0x52, 1, tag.data());
    pmt_es *a = pmt_add_es(&pmt, 0x04, 0x0102);
    pmt_es_add_descriptor(a, 0x0A, 4, lang.data());
    pmt_add_es(&pmt, 0x06, 0x0103);
    psi_section *pmt_s = pmt_sections_generate(&pmt);

    // Enough services for two SDT sections.
    sdt_table sdt;
    sdt_init(&sdt, 0x0021, 5, 1, 0x0007);
    // Each service carries a 20-byte service descriptor on a 5-byte entry header, 25 bytes in all.
    // Sixty of them make 1500 bytes, too many for one section, and the next line confirms a second
    // section.
    for (int i = 0; i < 60; ++i) {
        sdt_service *s = sdt_add_service(&sdt, static_cast<uint16_t>(0x100 + i), i & 1, 1, 4, 0);
        bytes d = {0x01, 4, 'P', 'r', 'v', static_cast<uint8_t>(i)};
        d.push_back(static_cast<uint8_t>(service_name.size()));
        d.insert(d.end(), service_name.begin(), service_name.end());
        sdt_service_add_descriptor(s, 0x48, static_cast<uint8_t>(d.size()), d.data());
    }
    psi_section *sdt_s = sdt_sections_generate(&sdt, 0x42);
    ASSERT_NE(sdt_s->next, nullptr);

    sdt_table other;
    sdt_init(&other, 0x0022, 1, 1, 0x0007);
    sdt_add_service(&other, 0x300, 0, 0, 1, 1);
    psi_section *other_s = sdt_sections_generate(&other, 0x46);

    bat_table bat;
    bat_init(&bat, 0x0033, 6, 1);
    const bytes bname = {'B', 'q'};
    bat_add_descriptor(&bat, 0x47, 2, bname.data());
    bat_ts *bts = bat_add_ts(&bat, 0x0021, 0x0007);
    const bytes list = {0x01, 0x00, 0x01, 0x01, 0x01, 0x02};
    bat_ts_add_descriptor(bts, 0x41, static_cast<uint8_t>(list.size()), list.data());
    psi_section *bat_s = bat_sections_generate(&bat);

    nit_table nit;
    nit_init(&nit, 0x0044, 7, 1);
    const bytes nname = {'N', 0x0A, 'e', 't'};
    nit_add_descriptor(&nit, 0x40, static_cast<uint8_t>(nname.size()), nname.data(), 0);
    const bytes cable = {0x03, 0x46, 0x00, 0x00, 0xFF, 0xF2, 0x03, 0x02, 0x75, 0x00, 0x0F};
    const bytes terr = {0x02, 0xFA, 0xF0, 0x80, 0x1F, 0x9A, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF};
    nit_ts *nts = nit_add_ts(&nit, 0x0021, 0x0007, 0);
    nit_ts_add_descriptor(nts, 0x44, static_cast<uint8_t>(cable.size()), cable.data());
    nit_ts_add_descriptor(nts, 0x5A, static_cast<uint8_t>(terr.size()), terr.data());
    nit_ts *nts2 = nit_add_ts(&nit, 0x0022, 0x0007, 0);
    const bytes lcn = {0x01, 0x00, 0x80, 0x05};
    nit_ts_add_descriptor(nts2, 0x83, 4, lcn.data());
    nit.section_number = 0;
    nit.last_section_number = 0;
    psi_section *nit_s = nit_sections_generate_by_index(&nit, 0x40, 1);

    hx_test::TempDir dir("pelvo-rt");
    std::string doc = dir.file("psi.xml"), ts = dir.file("psi.ts");
    FILE *f = fopen(doc.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    psi_xml_begin(f);
    // Every table goes into one document. PMTs sit inside their own begin/end pair, each keyed by
    // program number 1 and PID 0x0100.
    psi_xml_table(f, 0x00, pat_s, 1);
    psi_xml_pmts_begin(f);
    psi_xml_program(f, 1, 0x0100, pmt_s);
    psi_xml_pmts_end(f);
    psi_xml_table(f, 0x01, cat_s, 1);
    psi_xml_table(f, 0x42, sdt_s, 1);
    psi_xml_table(f, 0x4A, bat_s, 1);
    psi_xml_table(f, 0x46, other_s, 1);
    psi_xml_table(f, 0x40, nit_s, 1);
    ASSERT_EQ(psi_xml_end(f), 0);
    fclose(f);

    std::string text = hx_test::read_file(doc);
    EXPECT_TRUE(plain_ascii(text));
    EXPECT_EQ(xml_errors(text, false), "");
    // The service name appears in hex, "26 20 3c 57 3e" for "& <W>", so the special characters
    // never reach the markup.
    EXPECT_NE(text.find("<service_name hex=\"05 4e 65 77 73 20 26 20 3c 57 3e \"></service_name>"), std::string::npos);

    // The table generation reads the document and writes a TS. A nonzero result stops the test, as
    // there would be no file to compare.
    ASSERT_EQ(xml2ts_parse(doc.c_str(), ts.c_str()), 0);
    // Expected sections per PID are the generated chains in order. On PID 0x11 the order is SDT
    // actual, SDT other, then BAT, which is not the order the tables were written in.
    std::map<int, std::vector<bytes>> want;
    auto add = [&](int pid, const psi_section *chain) {
        for (const psi_section *s = chain; s; s = s->next)
            want[pid].push_back(chain_section(s));
    };
    add(0x0000, pat_s);
    add(0x0001, cat_s);
    add(0x0100, pmt_s);
    add(0x0011, sdt_s);
    add(0x0011, other_s);
    add(0x0011, bat_s);
    add(0x0010, nit_s);
    // Sections are compared byte for byte, CRC_32 included, so any field the document loses or
    // changes shows here.
    EXPECT_EQ(ts_sections(ts), want);

    // The section chains and the tables' own contents are released separately. The tables live on
    // the stack, so they are only emptied.
    for (psi_section *s : {pat_s, cat_s, pmt_s, sdt_s, other_s, bat_s, nit_s})
        psi_sections_delete(s);
    pat_empty(&pat);
    cat_empty(&cat);
    pmt_empty(&pmt);
    sdt_empty(&sdt);
    sdt_empty(&other);
    bat_empty(&bat);
    nit_empty(&nit);
}

namespace {

// What one read collects: the decoder behind the reader and the table it delivered.
template <class T>
struct scan_state {
    // The decoder fed by push; it is attached and detached around each read_table call.
    psi_decoder *decoder = nullptr;
    // The first table delivered, owned by this state once kept. push reports done as soon as it is
    // set.
    T *table = nullptr;
    uint8_t table_id = 0;
    // The next continuity counter written when restamp is on. Only its low nibble reaches the
    // packet.
    uint8_t cc = 0;
    bool restamp = false;   // the filter leaves gaps in the counters: number the packets
};

// Overloads that let keep_table empty any of the four table types through one name.
void empty(pat_table *t) { pat_empty(t); }
void empty(pmt_table *t) { pmt_empty(t); }
void empty(sdt_table *t) { sdt_empty(t); }
void empty(nit_table *t) { nit_empty(t); }

template <class T>
void keep_table(void *user, T *table)
{
    auto *st = static_cast<scan_state<T> *>(user);
    if (st->table) {   // a repetition: the first one counts
        // A table that arrives after one is already held is emptied and freed here, since nothing
        // else keeps it.
        empty(table);
        checking_free(table);
        return;
    }
    st->table = table;
}

template <class T>
int push(tsio_handle *h, void *data)
{
    auto *st = static_cast<scan_state<T> *>(data);
    uint8_t *p = tsio_packet(h);
    // The low nibble of byte 3 is the continuity counter. It is replaced with consecutive values,
    // so every packet the reader hands over reaches the decoder in sequence.
    if (st->restamp)
        p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (st->cc++ & 0x0F));
    psi_push_packet(st->decoder, p);
    // Returns 2 once a table is held and 0 before.
    return st->table ? 2 : 0;
}

template <class T>
int read_table(const std::string &ts, int pid, scan_state<T> *st, bool filter)
{
    // Each read uses a new reader bound to the file and deleted afterwards, so no state carries
    // from one table's read to the next.
    tsio_handle *h = tsio_new("tsio_round_trip");
    // With a filter only sections of the state's table id are passed on, which is why those reads
    // restamp the counters.
    if (filter)
        tsio_set_section_filter(h, st->table_id, 0, 1, 0);
    tsio_register_callback(h, push<T>, st);
    tsio_bind_file(h, ts.c_str());
    int r = tsio_read(h, 0, pid, 5000);
    tsio_delete(h);
    return r;
}

}  // namespace

// A TS file read as the scanner reads it (reader, then the codec's decoders), regenerated,
// written as a document and turned back into sections by the table generation: the
// sections are the input file's.
TEST(DumpSection, ScannedFileRoundTrips)
{
    pat_table pat;
    pat_init(&pat, 0x0021, 1, 1);
    pat_add_program(&pat, 0, 0x0010);
    pat_add_program(&pat, 1, 0x0100);
    psi_section *pat_in = pat_sections_generate(&pat, 253);
    pmt_table pmt;
    pmt_init(&pmt, 1, 2, 1, 0x0101);
    const bytes lang = {'d', 'e', 'u', 0x03};
    pmt_es_add_descriptor(pmt_add_es(&pmt, 0x03, 0x0102), 0x0A, 4, lang.data());
    pmt_add_es(&pmt, 0x02, 0x0101);
    psi_section *pmt_in = pmt_sections_generate(&pmt);
    sdt_table sdt;
    sdt_init(&sdt, 0x0021, 3, 1, 0x0007);
    for (int i = 0; i < 60; ++i) {
        bytes d = {0x01, 2, 'P', static_cast<uint8_t>(0x80 + i), 12, 0x15};
        d.insert(d.end(), {'C', 'h', 'a', 'n', 'n', 'e', 'l', ' ', '\'', '"', '>'});
        sdt_service_add_descriptor(sdt_add_service(&sdt, static_cast<uint16_t>(i + 1), 1, 1, 4, i & 1), 0x48,
                                   static_cast<uint8_t>(d.size()), d.data());
    }
    psi_section *sdt_in = sdt_sections_generate(&sdt, 0x42);
    ASSERT_NE(sdt_in->next, nullptr);
    nit_table nit;
    nit_init(&nit, 0x0044, 4, 1);
    const bytes sat = {0x01, 0x17, 0x50, 0x00, 0x01, 0x92, 0xA1, 0x02, 0x75, 0x00, 0x03};
    nit_ts_add_descriptor(nit_add_ts(&nit, 0x0021, 0x0007, 0), 0x43, static_cast<uint8_t>(sat.size()), sat.data());
    psi_section *nit_in = nit_sections_generate_by_index(&nit, 0x40, 0);

    hx_test::TempDir dir("pelvo-scan");
    std::string in = dir.file("in.ts"), doc = dir.file("psi.xml"), out = dir.file("out.ts");
    std::vector<ts_packet> packets;
    uint8_t cc[4] = {};
    // The file holds every chain twice, so the second copy of each table reaches keep_table as a
    // repetition. cc keeps one continuity counter per PID across both rounds.
    for (int round = 0; round < 2; ++round) {
        int n = 0;
        for (auto [pid, chain] : {std::pair{0x0000, pat_in}, {0x0100, pmt_in}, {0x0011, sdt_in}, {0x0010, nit_in}}) {
            for (const psi_section *s = chain; s; s = s->next)
                ts_append(packets, ts_packets(pid, chain_section(s), cc[n]));
            ++n;
        }
    }
    ASSERT_TRUE(ts_write(in, packets));

    scan_state<pat_table> pat_st;
    pat_st.decoder = pat_decoder_attach(keep_table<pat_table>, &pat_st);
    // PAT and PMT are read unfiltered, with their decoders attached directly. Each read must end
    // with TSIO_DONE.
    EXPECT_EQ(read_table(in, 0x0000, &pat_st, false), TSIO_DONE);
    pat_decoder_detach(pat_st.decoder);
    scan_state<pmt_table> pmt_st;
    pmt_st.decoder = pmt_decoder_attach(1, keep_table<pmt_table>, &pmt_st);
    EXPECT_EQ(read_table(in, 0x0100, &pmt_st, false), TSIO_DONE);
    pmt_decoder_detach(pmt_st.decoder);
    scan_state<sdt_table> sdt_st;
    sdt_st.table_id = 0x42;
    sdt_st.restamp = true;
    // The demux callback gets a table id and extension and attaches an SDT decoder only for id
    // 0x42.
    sdt_st.decoder = psi_demux_attach(
        [](void *user, psi_decoder *h, uint8_t tid, uint16_t ext) {
            if (tid == 0x42)
                sdt_decoder_attach(h, tid, ext, keep_table<sdt_table>, user);
        },
        &sdt_st);
    EXPECT_EQ(read_table(in, 0x0011, &sdt_st, true), TSIO_DONE);
    psi_demux_detach(sdt_st.decoder);
    scan_state<nit_table> nit_st;
    nit_st.table_id = 0x40;
    nit_st.restamp = true;
    // The same pattern for the NIT: only table id 0x40 gets a decoder.
    nit_st.decoder = psi_demux_attach(
        [](void *user, psi_decoder *h, uint8_t tid, uint16_t ext) {
            if (tid == 0x40)
                nit_decoder_attach(h, tid, ext, keep_table<nit_table>, user);
        },
        &nit_st);
    EXPECT_EQ(read_table(in, 0x0010, &nit_st, true), TSIO_DONE);
    psi_demux_detach(nit_st.decoder);
    // All four tables must be held before anything is regenerated from them.
    ASSERT_TRUE(pat_st.table && pmt_st.table && sdt_st.table && nit_st.table);

    // The sections are generated again from the tables the decoders built, with the same arguments
    // as the input sections.
    psi_section *pat_s = pat_sections_generate(pat_st.table, 253);
    psi_section *pmt_s = pmt_sections_generate(pmt_st.table);
    psi_section *sdt_s = sdt_sections_generate(sdt_st.table, 0x42);
    psi_section *nit_s = nit_sections_generate_by_index(nit_st.table, 0x40, 0);
    FILE *f = fopen(doc.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    psi_xml_begin(f);
    psi_xml_table(f, 0x00, pat_s, 1);
    psi_xml_pmts_begin(f);
    psi_xml_program(f, 1, 0x0100, pmt_s);
    psi_xml_pmts_end(f);
    psi_xml_table(f, 0x42, sdt_s, 1);
    psi_xml_table(f, 0x40, nit_s, 1);
    ASSERT_EQ(psi_xml_end(f), 0);
    fclose(f);
    EXPECT_EQ(xml_errors(hx_test::read_file(doc), false), "");

    ASSERT_EQ(xml2ts_parse(doc.c_str(), out.c_str()), 0);
    std::map<int, std::vector<bytes>> want;
    // The expected sections are the input file's own. Decoding, regenerating, writing the document
    // and parsing it back must give them byte for byte.
    for (auto [pid, chain] : {std::pair{0x0000, pat_in}, {0x0100, pmt_in}, {0x0011, sdt_in}, {0x0010, nit_in}})
        for (const psi_section *s = chain; s; s = s->next)
            want[pid].push_back(chain_section(s));
    EXPECT_EQ(ts_sections(out), want);

    for (psi_section *s : {pat_in, pmt_in, sdt_in, nit_in, pat_s, pmt_s, sdt_s, nit_s})
        psi_sections_delete(s);
    // Decoded tables came from the decoders, so each is emptied and then freed with checking_free.
    // The local tables are only emptied.
    pat_empty(pat_st.table);
    checking_free(pat_st.table);
    pmt_empty(pmt_st.table);
    checking_free(pmt_st.table);
    sdt_empty(sdt_st.table);
    checking_free(sdt_st.table);
    nit_empty(nit_st.table);
    checking_free(nit_st.table);
    pat_empty(&pat);
    pmt_empty(&pmt);
    sdt_empty(&sdt);
    nit_empty(&nit);
}
