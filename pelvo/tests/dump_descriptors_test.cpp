// Descriptor writers: a table of (descriptor bytes, lines of the element), every output
// well-formed, and the decoded values cross-checked with tshark's decoding of the same
// descriptors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelvo/dump_descriptors.h"
#include "pelvo/tests/pelvo_test_util.h"

using namespace pelvo_test;

namespace {

// One expected tshark reading of a descriptor field. The field name becomes a tshark output
// column, and the value is compared with what tshark prints in that column.
struct tshark_value {
    const char *field;
    const char *value;   // numbers compared as numbers, other texts as they are
};

// One row of the writer table. It holds a descriptor, substrings its element must contain,
// substrings it must not contain, and optional tshark readings of the same bytes.
struct descriptor_case {
    const char *name;
    bytes d;                                // from the tag
    std::vector<std::string> want;          // lines (or their heads) of the element
    // Substrings that must not appear, used to show that a field is left out when the body is too
    // short or the loop ends.
    std::vector<std::string> absent;
    std::vector<tshark_value> tshark;       // the same fields as tshark decodes them
};

// Ten tabs, the indentation of a descriptor's child rows. Many expected rows include it so that a
// row at the wrong depth does not match.
const std::string T10(10, '\t');

// The table mixes exact lengths, bodies shorter than the layout, counts that run past the body,
// and special or control bytes. Each must still give a well-formed, printable element.
std::vector<descriptor_case> cases()
{
    // Worked values checked below include the following. Cable frequency 0x03460000 shows as
    // 346.0000 and symbol rate 0x0275000 as 27.5000. Terrestrial 0x02FAF080 (50000000) shows as
    // 500000000 both here and in tshark. "NOR" as a 24-bit number is 5132114. Parental rating 0x0C
    // shows as minimum age 15. The maximum bitrate's raw 30000 (tshark) is shown as 12000000 =
    // 30000 × 400. A 7-byte service list holds two 3-byte entries plus one stray byte.
    return {
        {"tag without a writer, length 0",
         {0x90, 0},
         {"<descriptor_tag_name>opentv_module_track_descriptor</descriptor_tag_name>", "<descriptor_length>0</",
          "<text></text>\r\n", "<private_data_byte></private_data_byte>\r\n"},
         {}, {}},
        {"stuffing of length 0: the frame alone",
         {0x42, 0},
         {"<text></text>\r\n\t\t\t\t\t\t\t\t\t</descriptor_data>\r\n"}, {}, {}},
        {"ca of length 4",
         {0x09, 4, 0x0B, 0x00, 0xE1, 0x23},
         {"<Descriptor tag='0x09'>", "<descriptor_tag_name>ca_descriptor</", "<text>0b 00 e1 23 </text>",
          T10 + "<ca_system_id>0x0b00(2816)</ca_system_id>\r\n", "<ca_pid>0x0123(291)</ca_pid>"},
         {"private_data_byte"},
         {{"mpeg_descr.ca.sys_id", "2816"}, {"mpeg_descr.ca.pid", "291"}}},
        {"ca of length 5", {0x09, 5, 0x0B, 0x00, 0xE1, 0x23, 0xAA}, {"<private_data_byte>aa</private_data_byte>"}, {},
         {}},
        {"registration with special and control bytes",
         {0x05, 7, 'A', 'C', '-', '3', 0x26, 0x0A, 'x'},
         {"<format_identifier>0x41432d33</format_identifier>",
          "<additional_identification_info>&amp;.x" + T10 + "</additional_identification_info>\r\n"},
         {}, {{"mpeg_descr.registration.format_identifier", "0x41432d33"}}},
        {"registration of length 4", {0x05, 4, 'A', 'C', '-', '3'}, {"<format_identifier>"},
         {"additional_identification_info"}, {}},
        {"video stream, MPEG-1 only",
         {0x02, 1, 0x1C},
         {"<frame_rate_code>0x3</frame_rate_code>", "<frame_rate_name>25 fps</frame_rate_name>",
          "<MPEG_1_only_flag>1</MPEG_1_only_flag>", "<still_picture_flag>0</still_picture_flag>"},
         {"profile_and_level_indication"}, {{"mpeg_descr.video_stream.frame_rate_code", "3"}}},
        {"video stream, MPEG-2",
         {0x02, 3, 0x18, 0x48, 0x5F},
         {"<profile_and_level_indication>0x48</", "<video_profile_indication>main profile</",
          "<video_level_indication>main level</", "<chroma_format>0x1</", "<chroma_format_name>4:2:0</",
          "<frame_rate_extension_flag>0</"},
         {}, {{"mpeg_descr.video_stream.profile_level_ind", "0x48"}}},
        {"linkage: mobile hand-over to a local variation, origin NIT",
         {0x4A, 14, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x08, 0x20, 0x00, 0x04, 0x00, 0x05, 0xAA, 0xBB},
         {"<transport_stream_id>0x0001</", "<sdt_service_id>0x0003</", T10 + "<linkage_type type='0x08'>\r\n",
          "<linkage_type_name>mobile hand-over</",
          "<hand_over_type_name>dvb hand-over to an local variation of the same service</",
          "<origin_type_name>nit</", "\t<network_id>0x0004</network_id>", "<initial_service_id>0x0005</",
          "\t<private_data_byte>aabb</private_data_byte>", T10 + "</linkage_type>"},
         {}, {{"mpeg_descr.linkage.type", "8"}, {"mpeg_descr.linkage.hand_over_type", "2"},
              {"mpeg_descr.linkage.network_id", "4"}}},
        {"service list of length 7: two entries",
         {0x41, 7, 0x00, 0x01, 0x01, 0x00, 0x02, 0x02, 0x55},
         {"<service index=\"1\">", "<service index=\"2\">", "\t\t<service_id>0x0002(2)</service_id>",
          "<service_type_name>digital radio sound service</"},
         {"index=\"3\""}, {{"mpeg_descr.svc_list.id", "1"}, {"mpeg_descr.svc_list.type", "1"}}},
        {"extended event whose items are empty",
         {0x4E, 10, 0x10, 'e', 'n', 'g', 4, 0, 0, 0, 0, 0},
         {"<descriptor_number>0x1</", "<length_of_items>0x04(4)</",
          std::string(12, '\t') + "<item_description_length index='1'>0</item_description_length>\n",
          "<item_description_char index='2' hex=''></item_description_char>\n",
          "<item_char index='2' hex=''></item_char>\n", T10 + "<text_length>0</text_length>\r\n",
          "\t\t\t\t\t\t\t\t\t\t\t<text_char hex=''></text_char>\r\n"},
         {"index='3'"}, {{"mpeg_descr.ext_evt.lang_code", "eng"}, {"mpeg_descr.ext_evt.items_len", "4"}}},
        {"vbi data: unknown data_service_id skipped",
         {0x45, 6, 0x03, 0x01, 0xAA, 0x01, 0x01, 0x25},
         {T10 + "<data_service_id id= \"3\">\n", "\t<data_service_descriptor_length>1</data_service_descriptor_length>\n",
          "<reserved/>\n" + T10 + "</data_service_id>" + T10 + "<data_service_id id= \"1\">",
          "<field_parity>1</field_parity>\n", "<line_offset>5</line_offset>\n" + T10 + "</data_service_id>\t"},
         {}, {{"mpeg_descr.vbi_data.svc_id", "3"}}},
        {"cable delivery",
         {0x44, 11, 0x03, 0x46, 0x00, 0x00, 0xFF, 0xF2, 0x03, 0x02, 0x75, 0x00, 0x0F},
         {"<Frequency>346.0000</", "<FEC_outer>2(rs(204/188))</", "<Modulation>3(64 QAM)</",
          "<symbol_rate>27.5000</symbol_rate>", "<FEC_inner>15(no conv. coding)</"},
         {}, {{"mpeg_descr.cable_delivery.modulation", "3"}, {"mpeg_descr.cable_delivery.fec_outer", "2"},
              {"mpeg_descr.cable_delivery.fec_inner", "15"}}},
        {"satellite delivery",
         {0x43, 11, 0x01, 0x17, 0x50, 0x00, 0x01, 0x92, 0xA1, 0x02, 0x75, 0x00, 0x03},
         {"<frequency>11.75000</frequency>", "<orbital_position>19.2</", "<west_east_flag>0x1</",
          "<west_east_flag_name>eastern position</", "<polarization>0x1(linear-vertical)</",
          "<modulation>0x01(QPSK)</", "<roll_off>0x00</", "<modulation_system>0x00</", "<modulation_type>0x01</",
          "<symbol_rate> 27.5000</symbol_rate>", "<FEC_inner>0x3(3/4 conv. code rate)</"},
         {}, {{"mpeg_descr.sat_delivery.west_east_flag", "1"}, {"mpeg_descr.sat_delivery.polarization", "1"},
              {"mpeg_descr.sat_delivery.modulation_type", "1"}, {"mpeg_descr.sat_delivery.fec_inner", "3"}}},
        {"satellite delivery shorter than its body", {0x43, 5, 0x01, 0x17, 0x50, 0x00, 0x01},
         {"<text>01 17 50 00 01 </text>"}, {"frequency", "symbol_rate"}, {}},
        {"terrestrial delivery",
         {0x5A, 11, 0x02, 0xFA, 0xF0, 0x80, 0x1F, 0x9A, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF},
         {"<center_frequency>500000000</", "<bandwidth>0x0</", "<bandwidth_name>8mhz</", "<constellation>0x2</",
          "<constellation_name>64-QAM</", "<hierarchy_information>0x3(alpha=4)</", "<code_rate-HP_stream>0x2(3/4)</",
          "<code_rate-LP_stream>0x2(3/4)</", "<guard_interval>0x1(1/16)</",
          "<transmission_mode>0x3(reserved for future use)</",
          "<other_frequency_flag>0x1(one or more other frequencies in use)</", "<reserved_future_use>0xffffffff</"},
         {}, {{"mpeg_descr.terr_delivery.centre_freq", "500000000"}, {"mpeg_descr.terr_delivery.constellation", "2"},
              {"mpeg_descr.terr_delivery.guard_interval", "1"}, {"mpeg_descr.terr_delivery.code_rate_lp_stream", "2"}}},
        {"terrestrial delivery shorter than its body", {0x5A, 7, 0x02, 0xFA, 0xF0, 0x80, 0x1F, 0x9A, 0x4F}, {},
         {"center_frequency"}, {}},
        {"tag 0x87: logical channel lists",
         {0x87, 12, 0x01, 0x02, 'A', 'B', 'N', 'O', 'R', 0x04, 0x00, 0x10, 0x80, 0x05},
         {"<descriptor_tag_name>reserved_descriptor</", T10 + "<channel_list index=\"0\">\r\n",
          "<channel_list_id>1</", "<channel_list_name hex='41 42 '>" + T10 + "</channel_list_name>",
          "<country_code>5132114</", "<number_of_services_length>4</", "<number_of_services index='0'>",
          "<service_id>0x0010(16)</", "<visible_service_flag>0x1 =  visible</",
          "<reserved_future_use>0x0</reserved_future_use>", "<logical_channel_number>5</"},
         {}, {}},
        {"service descriptor",
         {0x48, 9, 0x01, 3, 'P', 'r', 'v', 3, 'S', 'v', 'c'},
         {T10 + "<service_type type='0x01' name='digital television service'>\r\n",
          "\t<service_provider_name_length>3</", "<service_provider_name hex=\"50 72 76 \"></service_provider_name>",
          "<service_name_length>3</", "<service_name hex=\"53 76 63 \"></service_name>", T10 + "</service_type>"},
         {}, {{"mpeg_descr.svc.type", "1"}, {"mpeg_descr.svc.provider_name_len", "3"},
              {"mpeg_descr.svc.svc_name_len", "3"}}},
        {"service descriptor whose provider name runs past its length",
         {0x48, 4, 0x01, 200, 'a', 'b'},
         {"<service_provider_name_length>200</", "<service_provider_name hex=\"61 62 \">", "</service_type>"},
         {"service_name"}, {}},
        {"content",
         {0x54, 2, 0x41, 0x23},
         {"<number_of_nibbles num='1'>", "\t\t\t\t\t\t\t\t\t\t\t<index index='0'>\r\n",
          "<content_nibble_level_1>0x4</", "<content_nibble_level_1_name>sports</",
          "<content_nibble_level_2_name>special events (olympic games, world cup, etc)</", "<user_nibble>0x2</",
          "<user_nibble>0x3</"},
         {}, {{"mpeg_descr.content.nibble_lvl_1", "4"}, {"mpeg_descr.content.nibble_lvl_2", "1"}}},
        {"parental rating",
         {0x55, 4, 'D', 'E', 'U', 0x0C},
         {"<number_of_countries num='1'>", T10 + "<country_code>DEU</country_code>", "<rating>0x0c</",
          "<rating_name>minimum age 15</"},
         {}, {{"mpeg_descr.parental_rating.country_code", "DEU"}, {"mpeg_descr.parental_rating.rating", "12"}}},
        {"local time offset",
         {0x58, 13, 'D', 'E', 'U', 0x02, 0x01, 0x00, 0xC0, 0x79, 0x12, 0x45, 0x00, 0x02, 0x00},
         {"<country_loop num='1'>", "<country_code>  DEU</", "<country_region_id>0</",
          "<local_time_offset_polarity>0</", "<local_time_offset>01:00(hh:mm)</",
          "<time_of_change>0xc0791245001993/10/13 12:45:00</", "<next_time_offset>02:00(hh:mm)</"},
         {}, {{"mpeg_descr.local_time_offset.country_code", "DEU"}, {"mpeg_descr.local_time_offset.polarity", "0"}}},
        {"subtitling",
         {0x59, 8, 'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x02},
         {T10 + "<ISO_639_language_code>eng</ISO_639_language_code>\n", "<subtitling_type>16</subtitling_type>\n",
          "<composition_page_id>1</composition_page_id>\n", "<ancillary_page_id>2</ancillary_page_id>\n"},
         {}, {{"mpeg_descr.subtitling.lang_code", "eng"}, {"mpeg_descr.subtitling.type", "16"},
              {"mpeg_descr.subtitling.composition_page_id", "1"}, {"mpeg_descr.subtitling.ancillary_page_id", "2"}}},
        {"iso 639 language",
         {0x0A, 4, 'e', 'n', 'g', 0x01},
         {T10 + "<Audio_type index='1'>\r\n", "\t\t\t\t\t\t\t\t\t\t\t<ISO_639_language_code>eng</",
          "<audio_type>0x01</"},
         {}, {{"mpeg_descr.lang.code", "eng"}, {"mpeg_descr.lang.type", "1"}}},
        {"maximum bitrate", {0x0E, 3, 0xC0, 0x75, 0x30}, {"<maximum_bitrate>0xb71b00(12000000)</"}, {},
         {{"mpeg_descr.max_bitrate.rate", "30000"}}},
        {"component",
         {0x50, 8, 0xF1, 0x03, 0x01, 'e', 'n', 'g', 'h', 'i'},
         {"<reserved_future_use>0xf(15)</", "<stream_content>0x1(1)</", "<component_type>0x03(3)</",
          "<component_tag>0x01(1)</", "<ISO_639_language_code>eng</", "<text_char hex='68 69 '></text_char>"},
         {}, {{"mpeg_descr.component.stream_content", "1"}, {"mpeg_descr.component.type", "3"},
              {"mpeg_descr.component.tag", "1"}, {"mpeg_descr.component.lang_code", "eng"}}},
        {"short event",
         {0x4D, 9, 'e', 'n', 'g', 2, 'H', 'i', 2, '<', '&'},
         {"<ISO_639_language_code>eng</", "<event_name_length>2</", "<event_name hex='48 69 '></event_name>",
          "<text_length>2</", "<text_char hex='3c 26 '></text_char>"},
         {}, {{"mpeg_descr.short_evt.lang_code", "eng"}, {"mpeg_descr.short_evt.name_len", "2"}}},
        {"data broadcast id", {0x66, 4, 0x01, 0x23, 0xAB, 0xCD},
         {"<data_broadcast_id>0x0123</", "<id_selector_byte>abcd</"}, {}, {{"mpeg_descr.data_bcast_id.id", "0x0123"}}},
        {"data broadcast",
         {0x64, 11, 0x00, 0x05, 0x01, 2, 0xAA, 0xBB, 'e', 'n', 'g', 1, 'T'},
         {T10 + "<data_broadcast_id id='0x0005'>\r\n", "<component_tag>0x01</", "<selector_length>0x02</",
          "<selector_byte>aabb</", "<iso_639_language_code>0x656e67  eng</", "<text_length>0x01</",
          "<text_char hex='54 '>"},
         {}, {{"mpeg_descr.data_bcast.id", "5"}, {"mpeg_descr.data_bcast.component_tag", "1"}}},
        {"private data specifier", {0x5F, 4, 0, 0, 0, 0x28}, {"<private_data_specifier>0x00000028</"}, {},
         {{"mpeg_descr.private_data_specifier.id", "0x28"}}},
        {"logical channel",
         {0x83, 4, 0x00, 0x10, 0x7C, 0x05},
         {"<number_of_services num='1'>", "<visible_service_flag>0x0 =  invisible</", "<logical_channel_number>5</"},
         {"reserved_future_use"}, {}},
        {"application signalling",
         {0x6F, 3, 0x00, 0x10, 0xC1},
         {"<loop_number num='1'>", "<application_type>0x0010  subject to registration with dvb</",
          "<ait_version_number>0x01</"},
         {}, {{"mpeg_descr.app_sig.app_type", "16"}, {"mpeg_descr.app_sig.ait_ver", "1"}}},
        {"stream identifier", {0x52, 1, 0x07}, {T10 + "<component_tag>7</component_tag>\n"}, {},
         {{"mpeg_descr.stream_id.component_tag", "7"}}},
        {"country availability",
         {0x49, 7, 0x80, 'D', 'E', 'U', 'F', 'R', 'A'},
         {"<country_availablity_flag>1</country_availablity_flag>\n", "<reserved_future_use>0</",
          "\t\t\t\t\t\t\t\t\t\t\t<country_type>\n", "<country_code>DEU</country_code>\n",
          "<country_code>FRA</country_code>\n\t\t\t\t\t\t\t\t\t\t\t</country_type>\t"},
         {}, {{"mpeg_descr.country_avail.avail_flag", "1"}}},
        {"track tag", {0xFE, 4, 'a', 'b', 'c', 0x01}, {"<opentv_track_tag>0x61626301  abc.</"}, {}, {}},
        {"rcs content", {0xA7, 2, 0x41, 0xA0},
         {"<number_of_table_id id='2'>", "<table_id>0x41  rcs maptable</", "<table_id>0xa0  superframe composition table</"},
         {}, {}},
        {"multilingual service name",
         {0x5D, 6, 'e', 'n', 'g', 1, 'P', 0},
         {"<iso_639_language_code>0x656e67  eng</", "<service_provider_name hex='50 '></service_provider_name>",
          "<service_name_length>0</"},
         {"<service_name "}, {}},
        {"smoothing buffer", {0x10, 6, 0xC0, 0x09, 0xC4, 0xC0, 0x10, 0x00},
         {"<sb_leak_rate>0x3e8(1000)</", "<sb_size>0x1000(4096) </sb_size>"}, {},
         {{"mpeg_descr.smoothing_buf.leak_rate", "2500"}, {"mpeg_descr.smoothing_buf.size", "4096"}}},
        {"system clock", {0x0B, 2, 0xC5, 0x7F},
         {"<external_clock_reference_indicator>1</", "<clock_accuracy_integer>5</", "<clock_accuracy_exponent>3</"},
         {}, {{"mpeg_descr.sys_clk.accuracy_integer", "5"}, {"mpeg_descr.sys_clk.accuracy_exponent", "3"}}},
        {"network name", {0x40, 3, 'N', 0x01, '&'}, {"<network_name hex='4e 01 26 '></network_name>\r\n"}, {}, {}},
        {"multilingual network name", {0x5B, 4, 'e', 'n', 'g', 0}, {"<network_name hex='65 6e 67 00 '></network_name>\n"},
         {}, {}},
    };
}

// Writes the whole byte run as one descriptor loop and returns what reached the FILE. The size is
// narrowed to int as dump_descriptors takes it.
std::string dump(const bytes &d)
{
    return written([&](FILE *f) { dump_descriptors(d.data(), static_cast<int>(d.size()), f); });
}

// Reads a number in base 16 when it starts with "0x", else in base 10. This lets "0x0123" from the
// table compare with a decimal or hex reading from tshark.
long number(const std::string &text)
{
    return strtol(text.c_str(), nullptr, text.rfind("0x", 0) == 0 ? 16 : 10);
}

}  // namespace

// Every table case is written on its own and checked by substring. The checks are that it starts
// as a descriptor element, holds its wanted rows, lacks its absent ones, and is printable ASCII.
TEST(DumpDescriptors, ElementsOfEachTag)
{
    std::string all;
    for (const descriptor_case &c : cases()) {
        std::string out = dump(c.d);
        all += out;
        // The element must begin at offset 0 with eight tabs (T10 less two) before the opening
        // tag. Nothing may be printed ahead of it.
        EXPECT_TRUE(out.find(T10.substr(2) + "<Descriptor tag='") == 0) << c.name;
        for (const std::string &w : c.want)
            EXPECT_NE(out.find(w), std::string::npos) << c.name << ": missing " << w << "\n" << out;
        for (const std::string &a : c.absent)
            EXPECT_EQ(out.find(a), std::string::npos) << c.name << ": unexpected " << a << "\n" << out;
        EXPECT_TRUE(plain_ascii(out)) << c.name;
    }
    // xml_errors runs once over all the elements joined. An element left open by one case would
    // unbalance the rest even if its own substrings matched.
    EXPECT_EQ(xml_errors(all, true), "");
}

// The same descriptors in NIT sections, one a packet, as tshark decodes them.
TEST(DumpDescriptors, ValuesAgreeWithTshark)
{
    hx_test::TempDir dir("pelvo-dr");
    std::vector<ts_packet> packets;
    // These point into all, which outlives the loop and is not changed after this, so the pointers
    // stay valid.
    std::vector<const descriptor_case *> checked;
    std::vector<descriptor_case> all = cases();
    // Column 0 is always the tag. Each checked case appends its own field names, so one name may
    // appear more than once in the list.
    std::vector<std::string> fields = {"mpeg_descr.tag"};
    // One counter is handed to every ts_packets call, because all the NIT sections share PID 0x10.
    uint8_t cc = 0;
    for (const descriptor_case &c : all) {
        // Cases with no tshark readings are left out of the file, so rows line up only with the
        // checked cases.
        if (c.tshark.empty())
            continue;
        checked.push_back(&c);
        for (const tshark_value &v : c.tshark)
            fields.push_back(v.field);
        // Each descriptor is wrapped by nit_with and turned into packets on PID 0x10, one NIT
        // section per checked case.
        ts_append(packets, ts_packets(0x10, nit_with(c.d), cc));
    }
    std::string ts = dir.file("descriptors.ts");
    ASSERT_TRUE(ts_write(ts, packets));
    // tshark's -E occurrence=f keeps the first occurrence of a field in a row. For example, the
    // service list yields id 1 and type 1 from its first entry, not both entries.
    auto rows = hx_test::tshark_fields(ts, fields, "", {"-E", "occurrence=f"});
    // One row per checked case is required. A count that does not match would pair every following
    // row with the wrong case, so the test stops here.
    ASSERT_EQ(rows.size(), checked.size());
    for (size_t i = 0; i < checked.size(); ++i) {
        const descriptor_case &c = *checked[i];
        // Rows are paired with cases by position. The tag in column 0 confirms each pairing.
        EXPECT_EQ(number(rows[i][0]), c.d[0]) << c.name;
        for (const tshark_value &v : c.tshark) {
            // The first column carrying this field name is used. A name listed by several cases is
            // always read at its first column.
            size_t col = 0;
            while (fields[col] != v.field)
                ++col;
            const std::string &got = rows[i][col];
            // A reading that starts with a digit or "0x" is compared as a number, so "0x28" and
            // "40" agree. Other readings, such as "eng" or "DEU", must match exactly.
            bool numeric = !got.empty() && (isdigit(static_cast<unsigned char>(got[0])) || got.rfind("0x", 0) == 0);
            if (numeric)
                EXPECT_EQ(number(got), number(v.value)) << c.name << " " << v.field << " = " << got;
            else
                EXPECT_EQ(got, v.value) << c.name << " " << v.field;
        }
    }
}

// The loop walker takes only descriptors that lie wholly in the loop.
TEST(DumpDescriptors, LoopBounds)
{
    // The loop holds a 3-byte stream identifier followed by a CA descriptor that claims 10 bytes
    // but has only 2. Only the first descriptor is written, and the count returned is 1.
    bytes loop = {0x52, 1, 7, 0x09, 10, 1, 2};
    int n = -1;
    std::string out = written([&](FILE *f) { n = dump_descriptors(loop.data(), static_cast<int>(loop.size()), f); });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out.find("tag='0x09'"), std::string::npos);
    // A lone tag byte has no length byte, so nothing is written and the count is 0.
    bytes one = {0x52};
    EXPECT_EQ(written([&](FILE *f) { n = dump_descriptors(one.data(), 1, f); }), "");
    EXPECT_EQ(n, 0);
    // Null data gives a count of 0 whatever length is passed.
    EXPECT_EQ(dump_descriptors(nullptr, 4, stdout), 0);
}

// Every tag at every length writes a well-formed, printable element.
TEST(DumpDescriptors, EveryTagAndLengthIsWellFormed)
{
    // Every tag from 0 to 255 is written at a range of lengths. The body bytes vary, so every
    // writer meets short bodies, exact bodies and stray values.
    std::string all;
    for (int tag = 0; tag < 256; ++tag) {
        // The lengths cover empty bodies, the small sizes around fixed layouts (for example 11 for
        // delivery descriptors, 8 for a subtitling entry), a few longer bodies, and the largest
        // length byte, 255.
        for (int len : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 16, 40, 255}) {
            bytes d = {static_cast<uint8_t>(tag), static_cast<uint8_t>(len)};
            for (int i = 0; i < len; ++i)
                d.push_back(static_cast<uint8_t>((i * 37 + tag) ^ (len << 3)));
            all += dump(d);
        }
    }
    // All 4096 elements together must be printable ASCII and balanced XML.
    EXPECT_TRUE(plain_ascii(all));
    EXPECT_EQ(xml_errors(all, true), "");
}
