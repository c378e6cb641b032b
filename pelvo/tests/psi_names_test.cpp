// Name tables, the date text and the text functions of the PSI/SI XML writers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pelvo/psi_names.h"

namespace {

// Captures what put writes for c. fclose flushes the memory stream and sets buf and len, and the
// copy into s comes before buf is freed.
std::string written(void (*put)(FILE *, int), int c)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    put(f, c);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

}  // namespace

// Each got is evaluated when the array is built, so every lookup runs before the first check.
TEST(Names, LookupsAndTheirDefaults)
{
    struct {
        const char *got, *want;
    } cases[] = {
        {get_parental_rating_name(0), "undefined"},
        {get_parental_rating_name(15), "minimum age 18"},
        {get_parental_rating_name(0x10), "defined by the broadcaster"},
        {get_stream_type_name(0x80), "user private"},
        {get_stream_type_name(0x7E), "iso/iec reserved"},
        {get_stream_type_name(0x7F), "IPMP stream"},
        {get_stream_type_name(0x1B), "AVC video stream"},
        {get_linkage_type_name(0xFF), "reserved for future use"},
        {get_linkage_type_name(0x80), "user defined"},
        {get_linkage_type_name(8), "mobile hand-over"},
        {get_content_nibble_name(0x19, 0), "reserved for future use"},
        {get_content_nibble_name(0x1F, 0), "user defined"},
        {get_content_nibble_name(0xC3, 0), "reserved for future use"},
        {get_content_nibble_name(0xC3, 1), "reserved for future use"},
        {get_content_nibble_name(0x4B, 0), "martial sports"},
        {get_content_nibble_name(0x52, 1), "children's/younth programmes"},
        {get_content_nibble_name(0x03, 0), "undefined content"},
        {get_service_type_name(0x11), "reserved or user defined"},
        {get_descriptor_tag_name(0x87), "reserved_descriptor"},
        {get_descriptor_tag_name(0x11), "std_descritpor"},
        {get_application_control_name(1, 5), "dvb-j: reserved"},
        {get_application_control_name(2, 200), "dvb-html: reserved for future use"},
        {get_application_control_name(3, 1), "unknown application type"},
        {get_application_id_name(0x4000), "signed application"},
        {get_transport_protocol_name(300), "subject to registration in ETR 162"},
        {get_ait_descriptor_name(0x85), "user_defined_descriptor"},
        {get_ait_descriptor_name(0x10), "reserved_for_future_use_descriptor"},
        {get_fec_inner_name(15), "no conv. coding"},
        {get_fec_inner_name(6), "reserved"},
        {get_video_level_name(6), "high 1440 level"},
        {get_rcs_table_name(0xA3), "satellite position table"},
        // Values without a text give the empty text, never null.
        {get_descriptor_tag_name(0xFF), ""},
        {get_video_profile_name(6), ""},
        {get_video_profile_name(7), ""},
        {get_pid_name(0x100), ""},
        {get_rcs_table_name(0x00), ""},
    };
    for (const auto &c : cases) {
        // ASSERT stops at the first null text, before EXPECT_STREQ would read it.
        ASSERT_NE(c.got, nullptr) << c.want;
        EXPECT_STREQ(c.got, c.want);
    }
    EXPECT_EQ(get_table_pid(0x6F), 0x12);
    EXPECT_EQ(get_table_pid(0x73), 0x14);
    EXPECT_EQ(get_table_pid(0x72), 0x2000);
}

// Every text that can stand in the document is plain ASCII without markup characters
// (apostrophes only in element content, never in the attribute-bound service types).
TEST(Names, TextsAreSafeInTheDocument)
{
    // Rejects control and non-ASCII bytes and <, & and >. In attribute mode it also rejects both
    // quote characters.
    auto safe = [](const char *t, bool attribute) {
        for (const char *p = t; *p; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 32 || c > 126 || c == '<' || c == '&' || c == '>' || (attribute && (c == '\'' || c == '"')))
                return false;
        }
        return true;
    };
    // All 256 byte values. Masked arguments cover only their field width, so b & 7 checks values
    // 0..7, each hit 32 times.
    for (int v = 0; v < 256; ++v) {
        auto b = static_cast<uint8_t>(v);
        EXPECT_TRUE(safe(get_service_type_name(b), true)) << v;
        for (const char *t :
             {get_descriptor_tag_name(b), get_stream_type_name(b), get_content_nibble_name(b, 0),
              get_content_nibble_name(b, 1), get_linkage_type_name(b), get_parental_rating_name(b),
              get_rcs_table_name(b), get_ait_descriptor_name(b), get_running_status_name(b & 7),
              get_polarization_name(b & 3), get_guard_interval_name(b & 3), get_video_profile_name(b & 7),
              get_sat_modulation_name(b & 0x1F), get_fec_inner_name(b & 15), get_fec_outer_name(b & 15),
              get_cable_modulation_name(b), get_application_type_name(b), get_application_control_name(1, b),
              get_application_control_name(2, b)})
            EXPECT_TRUE(safe(t, false)) << v;
    }
}

TEST(Names, MjdTimeText)
{
    // Two bytes of MJD (0xC079 = 49273) and three BCD bytes of time: 0x12 0x45 0x00 reads
    // 12:45:00.
    const uint8_t example[] = {0xC0, 0x79, 0x12, 0x45, 0x00};   // MJD 49273
    EXPECT_STREQ(get_mjd_time_str(example), "1993/10/13 12:45:00");
    const uint8_t leap[] = {0xD3, 0x2F, 0x23, 0x59, 0x59};      // MJD 54063
    EXPECT_STREQ(get_mjd_time_str(leap), "2006/11/24 23:59:59");
    const uint8_t undefined[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Only the time part is checked: BCD bytes of 0xFF come out as "ff".
    std::string t = get_mjd_time_str(undefined);
    EXPECT_EQ(t.substr(t.size() - 8), "ff:ff:ff");
}

TEST(Names, HexTextAndCharacters)
{
    const uint8_t b[] = {0x00, 0x41, 0xFF};
    // Each byte as two lowercase hex digits and a space. A length of zero or below gives the empty
    // text.
    EXPECT_STREQ(get_hex_str(b, 3), "00 41 ff ");
    EXPECT_STREQ(get_hex_str(b, 0), "");
    EXPECT_STREQ(get_hex_str(b, -4), "");
    static uint8_t big[2000];
    // 2000 bytes are cut to 1024, three characters each: 3072.
    EXPECT_EQ(std::string(get_hex_str(big, 2000)).size(), 3072u);   // capped at 1024 bytes

    // Each of the five markup characters becomes its entity.
    EXPECT_EQ(written(xml_put_char, '"'), "&quot;");
    EXPECT_EQ(written(xml_put_char, '&'), "&amp;");
    EXPECT_EQ(written(xml_put_char, '\''), "&apos;");
    EXPECT_EQ(written(xml_put_char, '<'), "&lt;");
    EXPECT_EQ(written(xml_put_char, '>'), "&gt;");
    EXPECT_EQ(written(xml_put_char, 'A'), "A");
    // Control bytes, DEL and bytes above 0x7F each print as one dot.
    for (int c : {0, 0x0A, 0x1F, 0x7F, 0x80, 0xFF})
        EXPECT_EQ(written(xml_put_char, c), ".") << c;
}

TEST(Names, DvbCharacterTableSelector)
{
    // After a reset no character table is selected, and the name is null.
    reset_dvb_charset();
    EXPECT_EQ(get_dvb_charset_name(), nullptr);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // Leading selector 0x15 picks UTF-8 and prints as a dot, and the & after it is still escaped.
    xml_put_dvb_string(f, "\x15http://a&b");
    fclose(f);
    EXPECT_EQ(std::string(buf, len), ".http://a&amp;b");
    free(buf);
    EXPECT_STREQ(get_dvb_charset_name(), "UTF-8");
    struct {
        int selector;
        const char *name;
    } names[] = {{1, "ISO-8859-5"}, {11, "ISO-8859-15"}, {16, "ISO-8859"}, {20, "Big5"}, {12, nullptr}};
    for (const auto &n : names) {
        char text[2] = {static_cast<char>(n.selector), 0};
        FILE *null = fopen("/dev/null", "w");
        xml_put_dvb_string(null, text);
        fclose(null);
        if (n.name)
            EXPECT_STREQ(get_dvb_charset_name(), n.name);
        else
            EXPECT_EQ(get_dvb_charset_name(), nullptr);
    }
    // Reset again so the selection doesn't carry into later tests.
    reset_dvb_charset();
    EXPECT_EQ(get_dvb_charset_name(), nullptr);
}
