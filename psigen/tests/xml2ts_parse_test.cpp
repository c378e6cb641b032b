// PSI/SI XML to prepared TS file, checked by tshark against the document (check_ts.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "psigen/section_packer.h"
#include "psigen/tests/psigen_test_util.h"
#include "psigen/xml2ts_eit_list.h"
#include "psigen/xml2ts_parse.h"

namespace {

// Runs check_ts.py on the document and the TS, plus the EIT file when given. It returns "" on
// success, otherwise the script's output or a fixed message, so a failed EXPECT_EQ prints the
// reason.
std::string check(const std::string &doc, const std::string &ts, const std::string &eit = "")
{
    std::vector<std::string> args = {"/usr/bin/python3", source_dir() + "/psigen/tests/check_ts.py", doc, ts};
    if (!eit.empty())
        args.push_back(eit);
    std::string out;
    int rc = hx_test::run(args, &out);
    return rc == 0 ? "" : out.empty() ? "check_ts.py failed" : out;
}

// A document of the scanner's format around the given table elements.
std::string doc_text(const std::string &tables)
{
    // Wraps the tables in TS_INFO and PSI_SI after 93 leading spaces, the layout the fixtures use.
    return std::string(93, ' ') + "\n<TS_INFO>\n\t<PSI_SI>\n" + tables + "\t</PSI_SI>\n</TS_INFO>\n";
}

// One SDT section with a single service. The table_id and service_id are parameters so tests can
// mix table_ids across SECTIONs.
std::string sdt_section(int tid, int sid)
{
    char buf[512];
    snprintf(buf, sizeof buf,
             "<SECTION index='1'><table_id>0x%02x</table_id><transport_stream_id>0x0001</transport_stream_id>"
             "<version_number>0x01</version_number><current_next_indicator>0x1</current_next_indicator>"
             "<original_network_id>0x0002</original_network_id><services><service_id id='0x%04x(%d)'>"
             "<eit_schedule_flag>0x0</eit_schedule_flag><eit_present_following_flag>0x1</eit_present_following_flag>"
             "<running_status>0x4</running_status><free_CA_mode>0x0</free_CA_mode></service_id></services>"
             "</SECTION>\n",
             tid, sid, sid);
    return buf;
}

class Xml2Ts : public ::testing::Test {
protected:
    temp_tree tree;
    void SetUp() override
    {
        xml2ts_set_base_dir(tree.dir.c_str());
        // A previous test may leave a p/f list behind; clearing it means no EIT step runs unless a
        // test calls xml2ts_eit_list_init.
        xml2ts_eit_list_exit();   // no p/f list unless a test makes one
    }
    void TearDown() override
    {
        xml2ts_eit_list_exit();
        xml2ts_set_base_dir(nullptr);
    }
};

}  // namespace

TEST_F(Xml2Ts, FullDocumentDecodesToTheDocumentsTables)
{
    std::string ts = tree.path("run/new_ts0.ts");
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts.c_str()), 0);
    EXPECT_EQ(check(fixture("full.xml"), ts), "");
    EXPECT_FALSE(file_exists(ts + ".eit")) << "no p/f list: no EIT step";
}

TEST_F(Xml2Ts, ScheduleFileHoldsOnlyScheduleSections)
{
    xml2ts_eit_list_init(1);
    std::string ts = tree.path("run/new_ts0.ts");
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts.c_str()), 0);
    // The third argument makes check_ts.py compare the .eit file against the document too.
    EXPECT_EQ(check(fixture("full.xml"), ts, ts + ".eit"), "");
}

TEST_F(Xml2Ts, BadDocumentKeepsThePreparedFile)
{
    std::string ts = tree.path("run/new_ts0.ts");
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts.c_str()), 0);
    std::string good = read_file(ts);
    ASSERT_FALSE(good.empty());
    std::string garbage = tree.path("garbage.xml");
    hx_test::write_file(garbage, "<TS_INFO><PSI_SI><PAT>");
    // Covers three failures: no PSI_SI element, a missing file and truncated XML. Each returns -1
    // and leaves the previous file's bytes in place.
    for (std::string doc : {fixture("no_psi_si.xml"), tree.path("missing.xml"), garbage}) {
        EXPECT_EQ(xml2ts_parse(doc.c_str(), ts.c_str()), -1) << doc;
        EXPECT_TRUE(read_file(ts) == good) << doc;
    }
    // A file that cannot be written fails the call.
    EXPECT_EQ(xml2ts_parse(fixture("full.xml").c_str(), tree.path("nodir/new_ts0.ts").c_str()), -1);
}

TEST_F(Xml2Ts, ManyProgramsSplitIntoTwoPatSections)
{
    std::string progs;
    // A PAT section_length of at most 1021, minus 5 header bytes after it and the 4-byte CRC,
    // leaves 1012 bytes, or 253 programs of 4 bytes; the remaining 47 go to a second section.
    for (int i = 1; i <= 300; ++i) {
        char b[256];
        snprintf(b, sizeof b,
                 "<program_num><program_number>0x%04x(%d)</program_number><pmt_pid>0x%04x(%d)</pmt_pid>"
                 "</program_num>",
                 i, i, 0x100 + i, 0x100 + i);
        progs += b;
    }
    std::string doc = tree.path("pat.xml");
    hx_test::write_file(doc, doc_text("<PAT><SECTION index='1'><transport_stream_id>0x0007</transport_stream_id>"
                             "<version_number>0x02</version_number><current_next_indicator>0x1"
                             "</current_next_indicator><program>" +
                             progs + "</program></SECTION></PAT>\n"));
    std::string ts = tree.path("run/new_ts0.ts");
    ASSERT_EQ(xml2ts_parse(doc.c_str(), ts.c_str()), 0);
    EXPECT_EQ(check(doc, ts), "");   // two sections, 253 and 47 programs
    // The file holds whole 188-byte packets only.
    EXPECT_EQ(read_file(ts).size() % 188, 0u);
}

TEST_F(Xml2Ts, SdtTablesPerElementWithTheLastTableId)
{
    std::string doc = tree.path("sdt.xml");
    // The first SDT_ACTUAL element carries 0x42 then 0x46 in its two SECTIONs; the second element
    // is a separate table.
    hx_test::write_file(doc, doc_text("<SDT_ACTUAL>" + sdt_section(0x42, 1) + sdt_section(0x46, 2) + "</SDT_ACTUAL>\n" +
                             "<SDT_ACTUAL>" + sdt_section(0x42, 3) + "</SDT_ACTUAL>\n"));
    std::string ts = tree.path("run/new_ts0.ts");
    ASSERT_EQ(xml2ts_parse(doc.c_str(), ts.c_str()), 0);
    EXPECT_EQ(check(doc, ts), "");   // 0x46 with services 1 and 2, then 0x42 with service 3
}

TEST_F(Xml2Ts, NitCountersRunPerPacketAcrossSections)
{
    // full.xml's NIT has a section of more than one packet followed by another section:
    // a per-section counter would repeat a counter there (check_ts sees the drop).
    section_packer_set_counters(0, 0);
    std::string ts = tree.path("run/new_ts0.ts");
    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), ts.c_str()), 0);
    std::string bytes = read_file(ts);
    int last = -1, seen = 0;
    for (size_t off = 0; off + 188 <= bytes.size(); off += 188) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data() + off);
        // The PID is the low 5 bits of byte 1 and all of byte 2; only PID 0x10 is checked.
        if ((((p[1] & 0x1F) << 8) | p[2]) != 0x10)
            continue;
        int cc = p[3] & 0x0F;
        if (last >= 0) {
            // Each NIT packet must carry the previous counter plus one, mod 16, including where
            // one section ends and the next begins.
            EXPECT_EQ(cc, (last + 1) & 0x0F);
        }
        last = cc;
        ++seen;
    }
    // At least four packets on PID 0x10, so the comparison ran over more than a single section.
    EXPECT_GE(seen, 4);
}

// Each NIT and EIT schedule SECTION is one section numbered as in the document, however
// much it holds: what does not fit is left out with a message, never carried in a second
// section whose number belongs to the next SECTION.
TEST_F(Xml2Ts, OverflowingSectionsKeepTheirOwnNumbers)
{
    xml2ts_eit_list_init(1);
    std::string ts = tree.path("run/new_ts0.ts");
    // Captures stderr so the generators' left-out messages can be searched.
    testing::internal::CaptureStderr();
    ASSERT_EQ(xml2ts_parse(fixture("overflow.xml").c_str(), ts.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("psi error (NIT generator): no section number left, descriptors left out"), std::string::npos);
    EXPECT_NE(err.find("psi error (NIT generator): no section number left, transport streams left out"),
              std::string::npos);
    EXPECT_NE(err.find("psi error (EIT generator): no section number left, events left out"), std::string::npos);

    // Ids as tshark prints them ("0x0300,0x0301,..."), with the first and their count.
    struct ids {
        int first = -1, count = 0;
        bool consecutive = true;
    };
    // Walks a comma-separated list. consecutive stays true only while each id equals the first
    // plus its position, so a gap or reordering clears it.
    auto parse_ids = [](const std::string &list) {
        ids r;
        size_t pos = 0;
        while (pos < list.size()) {
            int v = static_cast<int>(strtol(list.c_str() + pos, nullptr, 0));
            if (r.first < 0)
                r.first = v;
            r.consecutive = r.consecutive && v == r.first + r.count;
            ++r.count;
            size_t comma = list.find(',', pos);
            pos = comma == std::string::npos ? list.size() : comma + 1;
        }
        return r;
    };
    // occurrence=a prints every occurrence of a field, joined by commas.
    const std::vector<std::string> all = {"-E", "occurrence=a"};

    // NIT: SECTION 0 keeps its first network descriptors and no transport stream, 1 is
    // whole, 2 keeps a run of its 60 transport streams from the first.
    auto nit = hx_test::tshark_fields(ts, {"dvb_nit.sect_num", "dvb_nit.last_sect_num", "dvb_nit.ts.id",
                                           "mpeg_sect.crc.status", "mpeg_descr.tag"},
                                      "dvb_nit", all);
    ASSERT_EQ(nit.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nit[i][0], std::to_string(i));
        EXPECT_EQ(nit[i][1], "2");
        EXPECT_EQ(nit[i][3], "1") << "CRC of NIT section " << i;
    }
    // An empty field means SECTION 0 carries no transport stream.
    EXPECT_EQ(nit[0][2], "");
    EXPECT_EQ(nit[0][4], "0x40,0x5f,0x5f,0x5f");
    ids s1 = parse_ids(nit[1][2]), s2 = parse_ids(nit[2][2]);
    EXPECT_EQ(s1.first, 0x0200);
    EXPECT_EQ(s1.count, 2);
    EXPECT_EQ(s2.first, 0x0300);
    EXPECT_TRUE(s2.consecutive);
    EXPECT_GT(s2.count, 20);
    // More than 20 and fewer than 60 shows a leading part of the 60 was kept, not all of them and
    // not none.
    EXPECT_LT(s2.count, 60);

    // EIT schedule: section 0 keeps a run of its 30 events from the first, section 1 is
    // whole; each number once.
    auto eit = hx_test::tshark_fields(ts + ".eit", {"dvb_eit.sid", "dvb_eit.sect_num", "dvb_eit.last_sect_num",
                                                     "dvb_eit.evt.id", "mpeg_sect.crc.status"},
                                      "dvb_eit", all);
    ASSERT_EQ(eit.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(strtol(eit[i][0].c_str(), nullptr, 0), 5);
        EXPECT_EQ(eit[i][1], std::to_string(i));
        EXPECT_EQ(eit[i][2], "1");
        EXPECT_EQ(eit[i][4], "1") << "CRC of EIT section " << i;
    }
    ids e0 = parse_ids(eit[0][3]), e1 = parse_ids(eit[1][3]);
    EXPECT_EQ(e0.first, 500);
    EXPECT_TRUE(e0.consecutive);
    EXPECT_GT(e0.count, 10);
    // Likewise only a leading part of the 30 events.
    EXPECT_LT(e0.count, 30);
    EXPECT_EQ(e1.first, 600);
    EXPECT_EQ(e1.count, 2);
}

TEST_F(Xml2Ts, MissingElementsNeverStopTheConversion)
{
    xml2ts_eit_list_init(1);
    std::string doc = tree.path("empty.xml");
    // Every table element is present, but each SECTION is empty or nearly so.
    hx_test::write_file(doc, doc_text("<PAT><SECTION></SECTION></PAT><CAT><SECTION></SECTION></CAT>"
                             "<PMTs><program pmt_pid='0x0100(256)'><SECTION></SECTION></program>"
                             "<program><SECTION></SECTION></program></PMTs>"
                             "<SDT_ACTUAL><SECTION><services><service_id></service_id></services></SECTION></SDT_ACTUAL>"
                             "<SDT_OTHERS><SECTION><services><service_id></service_id></services></SECTION>"
                             "</SDT_OTHERS>"
                             "<NIT><SECTION></SECTION></NIT><BAT_ACTUAL><SECTION></SECTION></BAT_ACTUAL>"
                             "<EIT><SECTION></SECTION></EIT>\n"));
    std::string ts = tree.path("run/new_ts0.ts");
    ASSERT_EQ(xml2ts_parse(doc.c_str(), ts.c_str()), 0);
    std::string out;
    // verify_crc makes tshark fill crc.status. Each section gives one line: PID, table_id and CRC
    // status.
    ASSERT_EQ(hx_test::run_stdout({"tshark", "-r", ts, "-o", "mpeg_sect.verify_crc:TRUE", "-T", "fields", "-E",
                                   "occurrence=f", "-e", "mp2t.pid", "-e", "mpeg_sect.tid", "-e", "mpeg_sect.crc.status"},
                                  &out),
              0);
    // PAT, CAT, the PMT with a PID (the one without is skipped), SDT actual and other with
    // their default table_ids, NIT actual, BAT; every CRC good.
    EXPECT_EQ(out, "0x00000000\t0x00\t1\n0x00000001\t0x01\t1\n0x00000100\t0x02\t1\n0x00000011\t0x42\t1\n"
                   "0x00000011\t0x46\t1\n0x00000010\t0x40\t1\n0x00000011\t0x4a\t1\n");
    EXPECT_EQ(read_file(ts + ".eit"), "") << "no table_id: no schedule";
}

TEST(Xml2TsNumbers, GetNumAndGetLlnum)
{
    // The text up to the parenthesis is parsed, so "0x1f(31)" gives 31. A leading 0 reads as
    // octal, so "017" gives 15.
    EXPECT_EQ(xml2ts_get_num("0x1f(31)"), 31);
    EXPECT_EQ(xml2ts_get_num("017"), 15);
    EXPECT_EQ(xml2ts_get_num("42"), 42);
    EXPECT_EQ(xml2ts_get_num(nullptr), 0);
    // Values over 32 bits survive; unparsable text and null both give 0.
    EXPECT_EQ(xml2ts_get_llnum("0xebc2120000"), 0xebc2120000ull);
    EXPECT_EQ(xml2ts_get_llnum("0XFF"), 0xFFull);
    EXPECT_EQ(xml2ts_get_llnum("12345678901"), 12345678901ull);
    EXPECT_EQ(xml2ts_get_llnum("junk"), 0u);
    EXPECT_EQ(xml2ts_get_llnum(nullptr), 0u);
}

TEST(Xml2TsDescriptor, TextToBytes)
{
    // The descriptor text is read as hex pairs, with or without separators, and stops at the first
    // pair that is not hex. descriptor_length does not limit how many bytes are kept.
    struct {
        const char *name;
        const char *text;
        int length;
        std::vector<uint8_t> want;
    } cases[] = {
        {"six bytes as written", "01 02 0a 0b fe ff ", 6, {0x01, 0x02, 0x0a, 0x0b, 0xfe, 0xff}},
        {"length differs: bytes kept", "01 02 0a 0b fe ff ", 5, {0x01, 0x02, 0x0a, 0x0b, 0xfe, 0xff}},
        {"pairs without separators", "0102ab", 1, {0xab}},
        {"trailing line end and blanks", "  10 20\r\n   ", 2, {0x10, 0x20}},
        {"empty text", "", 0, {}},
        {"stops at a non-number", "01 02 zz 03", 2, {0x01, 0x02}},
    };
    for (auto &c : cases) {
        std::string xml = "<Descriptor tag='0x48'><descriptor_tag_name>service_descriptor</descriptor_tag_name>"
                          "<descriptor_length>" +
                          std::to_string(c.length) + "</descriptor_length><descriptor_data><text>" + c.text +
                          "</text></descriptor_data></Descriptor>";
        xml_doc_t *doc = xml_load_parse_buf(xml.data(), xml.size());
        ASSERT_NE(doc, nullptr) << c.name;
        ASSERT_EQ(xml_set_static_root("Descriptor", doc), 0);
        int len = 0;
        const uint8_t *b = xml2ts_parse_descriptor(&len, doc);
        EXPECT_EQ(std::vector<uint8_t>(b, b + len), c.want) << c.name;
        xml_free_doc(doc);
    }
    // More than a length byte can count: the first 255 bytes.
    std::string many;
    // 300 pairs exceed what one length byte can count; the result is capped at 255.
    for (int i = 0; i < 300; ++i)
        many += "aa ";
    std::string xml = "<Descriptor tag='0x4e'><descriptor_length>255</descriptor_length><descriptor_data><text>" +
                      many + "</text></descriptor_data></Descriptor>";
    xml_doc_t *doc = xml_load_parse_buf(xml.data(), xml.size());
    ASSERT_EQ(xml_set_static_root("Descriptor", doc), 0);
    int len = 0;
    xml2ts_parse_descriptor(&len, doc);
    EXPECT_EQ(len, 255);
    xml_free_doc(doc);
}
