// Name tables of coded PSI/SI values and the text functions of the XML writers. The
// wording (misspellings included) is what documents carry and must stay as it is.
#include "pelvo/psi_names.h"

#include <array>
#include <cstring>
#include <utility>

namespace {

// A sparse table: value -> text, with a default for values it does not list.
template <size_t N>
struct name_table {
    // Entries are searched in order and the first with the value wins, so a repeated value takes
    // its earliest text.
    std::array<std::pair<int, const char *>, N> entries;
    const char *fallback;

    // Example with k_video_levels: 8 gives "main level", while 7 gives the fallback "reserved
    // level".
    constexpr const char *operator()(int value) const
    {
        for (const auto &e : entries)
            if (e.first == value)
                return e.second;
        return fallback;
    }
};
// Builds a name_table sized by the number of entries, usable in constant expressions.
template <class... P>
constexpr auto names(const char *fallback, P... entries)
{
    return name_table<sizeof...(P)>{{std::pair<int, const char *>(entries)...}, fallback};
}

// Texts of consecutive values from 0.
template <size_t N>
const char *indexed(const char *const (&texts)[N], unsigned value, const char *fallback)
{
    // Values from N up get the fallback. value is unsigned, so no negative index can occur.
    return value < N ? texts[value] : fallback;
}

using E = std::pair<int, const char *>;

// Tag 0xFF gives an empty text, while unlisted tags such as 0x00, 0x13-0x3F and 0x72-0x82 give
// reserved_descriptor.
constexpr auto k_tag_names = names(
    "reserved_descriptor", E{0x01, "reserved_descriptor"}, E{0x02, "video_stream_descriptor"},
    E{0x03, "audio_stream_descriptor"}, E{0x04, "hierarchy_descriptor"}, E{0x05, "registration_descriptor"},
    E{0x06, "data_stream_alignment_descriptor"}, E{0x07, "target_background_grid_descriptor"},
    E{0x08, "video_window_descriptor"}, E{0x09, "ca_descriptor"}, E{0x0A, "iso_639_language_descriptor"},
    E{0x0B, "system_clock_descriptor"}, E{0x0C, "multiplex_buffer_utilization_descriptor"},
    E{0x0D, "copyright_descriptor"}, E{0x0E, "maximum_bitrate_descriptor"},
    E{0x0F, "private_data_indicator_descriptor"}, E{0x10, "smoothing_buffer_descriptor"},
    E{0x11, "std_descritpor"}, E{0x12, "ibp_descriptor"}, E{0x40, "network_name_descriptor"},
    E{0x41, "service_list_descriptor"}, E{0x42, "stuffing_descriptor"},
    E{0x43, "satellite_delivery_system_descriptor"}, E{0x44, "cable_delivery_system_descriptor"},
    E{0x45, "vbi_data_descriptor"}, E{0x46, "vbi_teletext_descriptor"}, E{0x47, "bouquet_name_descriptor"},
    E{0x48, "service_descriptor"}, E{0x49, "country_availability_descriptor"}, E{0x4A, "linkage_descriptor"},
    E{0x4B, "nvod_reference_descriptor"}, E{0x4C, "time_shifted_service_descriptor"},
    E{0x4D, "short_event_descriptor"}, E{0x4E, "extended_event_descriptor"},
    E{0x4F, "time_shifted_event_descriptor"}, E{0x50, "component_descriptor"}, E{0x51, "mosaic_descriptor"},
    E{0x52, "stream_identifier_descriptor"}, E{0x53, "ca_identifier_descriptor"}, E{0x54, "content_descriptor"},
    E{0x55, "parental_rating_descriptor"}, E{0x56, "teletext_descriptor"}, E{0x57, "telephone_descriptor"},
    E{0x58, "local_time_offset_descriptor"}, E{0x59, "subtitling_descriptor"},
    E{0x5A, "terrestrial_delivery_system_descriptor"}, E{0x5B, "multilingual_network_name_descriptor"},
    E{0x5C, "multilingual_bouquet_name_descriptor"}, E{0x5D, "multilingual_service_name_descriptor"},
    E{0x5E, "multilingual_component_descriptor"}, E{0x5F, "private_data_specifier_descriptor"},
    E{0x60, "service_move_descriptor"}, E{0x61, "short_smoothing_buffer_descriptor"},
    E{0x62, "frequency_list_descriptor"}, E{0x63, "partial_transport_stream_descriptor"},
    E{0x64, "data_broadcast_descriptor"}, E{0x65, "ca_system_descriptor"}, E{0x66, "data_broadcast_id_descriptor"},
    E{0x67, "transport_stream_descriptor"}, E{0x68, "dsng_descriptor"}, E{0x69, "pdc_descriptor"},
    E{0x6A, "ac-3_descriptor"}, E{0x6B, "ancillary_data_descriptor"}, E{0x6C, "cell_list_descriptor"},
    E{0x6D, "cell_frequency_link_descriptor"}, E{0x6E, "announcement_support_descriptor"},
    E{0x6F, "application_signalling_descriptor"}, E{0x71, "service_identifier_descriptor"},
    E{0x83, "logical_channel_descriptor(draft)"}, E{0x90, "opentv_module_track_descriptor"},
    E{0xA7, "rcs_content_descriptor"}, E{0xFE, "opentv_track_tag_descriptor"}, E{0xFF, ""});

// Indexed by stream_type 0x00 to 0x1E (31 texts); get_stream_type_name handles the rest.
const char *const k_stream_types[] = {
    "iso/iec reserved",
    "iso/iec 11172 video",
    "iso/iec 13818-2 video",
    "iso/iec 11172 audio",
    "iso/iec 13818-3 audio",
    "iso/iec 13818-1 private section",
    "iso/iec 13818-1 pes private",
    "iso/iec 13522 mheg",
    "iso/iec 13818-1 dsm cc",
    "itu-t rec h.222.1",
    "iso/iec 13818-6 type a",
    "iso/iec 13818-6 type b",
    "iso/iec 13818-6 type c",
    "iso/iec 13818-6 type d",
    "iso/iec 13818-1 auxiliary",
    "iso/iec 13818-7 Audio",
    "iso/iec 14496-2 Visual",
    "iso/iec 14496-3 Audio",
    "ISO/IEC 14496-1 SL-packetized stream",
    "iso/iec 14496-1 SL-packetized stream",
    "iso/iec 13818-6 Synchronized Download",
    "Metadata in PES packets",
    "Metadata in metadata_sections",
    "Metadata in iso/iec 13818-6 Data Carousel",
    "Metadata in iso/iec 13818-6 Object",
    "Metadata in iso/iec 13818-6",
    "IPMP stream",
    "AVC video stream",
    "iso/iec 14496-3 Audio",
    "iso/iec 14496-17 Text",
    "Auxiliary video stream",
};

// Service types 0x00 to 0x10; higher values get the getter's fallback.
const char *const k_service_types[] = {
    "reserved",
    "digital television service",
    "digital radio sound service",
    "teletext service",
    "nvod reference service",
    "nvod time-shifted service",
    "mosaic service",
    "pal coded signal",
    "secam coded signal",
    "d/d2-mac",
    "FM radio",
    "ntsc coded signal",
    "data broadcast service",
    "reserved for common interface usage",
    "rcs map",
    "rcs fls",
    "dvb mhp service",
};

// Frame-rate codes 0 to 8; the getter masks to the low nibble, so 9 to 15 give reserved.
const char *const k_frame_rates[] = {"forbidden", "23.976 fps", "24 fps",   "25 fps",  "29.97 fps",
                                     "30 fps",    "50 fps",     "59.94 fps", "60 fps"};
// Four texts cover every value of a 2-bit field, and the getter masks with 3, so no fallback is
// needed.
const char *const k_chroma_formats[] = {"forbidden", "4:2:0", "4:2:2", "4:4:4"};
const char *const k_video_profiles[] = {"reserved profile", "high profile", "spatially scalable profile",
                                        "snr scalable profile", "main profile", "simple profile"};
constexpr auto k_video_levels =
    names("reserved level", E{4, "high level"}, E{6, "high 1440 level"}, E{8, "main level"}, E{10, "low level"});
const char *const k_aspect_ratios[] = {"forbidden", "sample aspect ratio(SAR) 1.0", "display aspect ration(DAR) 3:4",
                                       "display aspect ration(DAR) 9:16", "display aspect ration(DAR) 1:2.21"};
const char *const k_audio_types[] = {"reserved", "clean effects", "hearing impaired", "visual_impaired_commentary"};

const char *const k_fec_outer[] = {"not defined", "no outer fec coding", "rs(204/188)"};
constexpr auto k_fec_inner =
    names("reserved", E{0, "not defined"}, E{1, "1/2 conv. code rate"}, E{2, "2/3 conv. code rate"},
          E{3, "3/4 conv. code rate"}, E{4, "5/6 conv. code rate"}, E{5, "7/8 conv. code rate"},
          E{15, "no conv. coding"});
const char *const k_cable_modulations[] = {"not defined", "16 QAM", "32 QAM", "64 QAM", "128 QAM", "256 QAM"};
const char *const k_polarizations[] = {"linear-horizontal", "linear-vertical", "circular-left", "circular-right"};
const char *const k_sat_modulations[] = {"not defined", "QPSK"};
const char *const k_bandwidths[] = {"8mhz", "7mhz", "6mhz"};
const char *const k_constellations[] = {"QPSK", "16-QAM", "64-QAM"};
const char *const k_hierarchies[] = {"non-hierarchy", "alpha=1", "alpha=2", "alpha=4"};
const char *const k_code_rates[] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
const char *const k_guard_intervals[] = {"1/32", "1/16", "1/8", "1/4"};
const char *const k_transmission_modes[] = {"2k mode", "8k mode"};
// The shared fallback text, also used as hand-over type 0.
constexpr const char *k_reserved_future = "reserved for future use";

// Running status 0 to 4; 5 and higher give reserved.
const char *const k_running_status[] = {"undefined", "not running", "starts in a few seconds", "pausing", "running"};
const char *const k_linkage_types[] = {"reserved for future use",
                                       "information service",
                                       "epg service",
                                       "ca replacement service",
                                       "ts containing complete network/bouquet si",
                                       "service replacement service",
                                       "data broadcast service",
                                       "rcs map",
                                       "mobile hand-over"};
const char *const k_hand_over_types[] = {k_reserved_future,
                                         "dvb hand-over to an identical service in a neighbouring country",
                                         "dvb hand-over to an local variation of the same service",
                                         "dvb hand-over to an associated service"};
// Ratings 0 to 15: index r names minimum age r + 3, so 0x09 gives minimum age 12. Higher values
// are defined by the broadcaster.
const char *const k_parental_ratings[] = {
    "undefined",         "minimum age 4",  "minimum age 5",  "minimum age 6",  "minimum age 7",  "minimum age 8",
    "minimum age 9",     "minimum age 10", "minimum age 11", "minimum age 12", "minimum age 13", "minimum age 14",
    "minimum age 15",    "minimum age 16", "minimum age 17", "minimum age 18"};

// One level-1 content genre: its own text and the texts of its level-2 nibbles 0 to 11.
struct genre {
    const char *level1;
    std::array<const char *, 12> level2;   // unlisted entries are null
};
// Eleven genres, for level-1 nibbles 1 to 11, at index nibble - 1.
const genre k_genres[] = {
    {"movie/drama",
     {"movie/drama (general)", "detective/thriller", "adventure/western/war", "science fiction/fantasy/horror",
      "comedy", "soap/melodrama/folkloric", "romance", "serious/classical/religious/historical movie/drama",
      "adult movie/drama"}},
    {"news/current affairs",
     {"news/current affairs (general)", "news/weather report", "news magazine", "documentary",
      "discussion/interview/debate"}},
    {"show/game show", {"show/game show (general)", "game show/quiz/contest", "variety show", "talk show"}},
    {"sports",
     {"sports (general)", "special events (olympic games, world cup, etc)", "sports magazine", "football/soccer",
      "tennis/squash", "team sports (exculding football)", "athletics", "motor sport", "water sport",
      "winter sports", "equestrain", "martial sports"}},
    {"children's/younth programmes",
     {"childrens/youth programmes (general)", "pre-school childrens programmes",
      "entertainment programmes for 6 to 14", "entertainment programmes for 10 to 16",
      "informational/educational/school programmes", "cartoons/puppets"}},
    {"music/ballet/dance",
     {"music/ballet/dance (general)", "rock/pop", "serious music/classical music", "folk/traditional music", "jazz",
      "musical/opera", "ballet"}},
    {"arts/culture (without music)",
     {"arts/culture (without music, general)", "performing arts", "fine arts", "religion",
      "popular culture/traditional arts", "literature", "film/cinema", "experimental file/video",
      "broadcasting/press", "new media", "arts/culture magazine", "fashion"}},
    {"social/political issues/economics",
     {"social/political issues/economics (general)", "magazines/reports/documentary", "economics/social advisory",
      "remarkable people"}},
    {"children's/youth programmes: educational/science/factual topics",
     {"educational/science/factual topics (general)", "nature/animals/environment", "technology/natural sciences",
      "medicine/physiology/psychology", "foreign countries/expeditions", "social/spiritual sciences",
      "further education", "languages"}},
    {"leisure hobbies",
     {"leisure hobbies (general)", "tourism/travel", "handicraft", "motoring", "fitness/health", "cooking",
      "advertisement/shopping", "gardening"}},
    {"special characteristics", {"original language", "black and white", "unpublished", "live broadcast"}},
};

const char *const k_application_types[] = {"reserved", "dvb-j application", "dvb-html application"};
// Control codes 0 to 6, chosen by application type 1 (DVB-J) or 2 (DVB-HTML).
const char *const k_dvbj_controls[] = {"dvb-j: reserved", "dvb-j: autostart", "dvb-j: present", "dvb-j: destroy",
                                       "dvb-j: kill",     "dvb-j: reserved",  "dvb-j: remote"};
const char *const k_html_controls[] = {"dvb-html: reserved", "dvb-html: autostart", "dvb-html: present",
                                       "dvb-html: destroy",  "dvb-html: kill",      "dvb-html: prefetch",
                                       "dvb-html: remote"};
const char *const k_transport_protocols[] = {"reserved", "mhp object carousel",
                                             "ip via dvb multiprotocol encapsulation",
                                             "transport via http over the interaction channel"};
// The empty fallback marks an unlisted tag, so get_ait_descriptor_name can name it by bit 7.
constexpr auto k_ait_descriptors = names(
    "", E{0x00, "application_descriptor"}, E{0x01, "application_name_descriptor"},
    E{0x02, "transport_protocol_descriptor"}, E{0x03, "dvb_j_application_descriptor"},
    E{0x04, "dvb_j_application_location_descriptor"}, E{0x05, "external_application_authorization_descriptor"},
    E{0x06, "ipv4_routing_descriptor"}, E{0x07, "ipv6_routing_descriptor"},
    E{0x08, "dvb_html_application_descriptor"}, E{0x09, "dvb_html_application_location_descriptor"},
    E{0x0A, "dvb_html_application_boundary_descriptor"}, E{0x0B, "application_icons_descriptor"},
    E{0x0C, "prefetch_descriptor"}, E{0x0D, "dll_location_descriptor"}, E{0x0E, "delegated_application_descriptor"},
    E{0x0F, "plug_in_descriptor"}, E{0x5F, "private_data_specifier_descriptor"});

constexpr auto k_rcs_tables =
    names("", E{0x41, "rcs maptable"}, E{0xA0, "superframe composition table"}, E{0xA1, "frame composition table"},
          E{0xA2, "time-slot composition table"}, E{0xA3, "satellite position table"},
          E{0xA4, "correction message table"}, E{0xA5, "terminal burst time plan"}, E{0xA6, "pcr packet payload"},
          E{0xB0, "terminal information msg"});
constexpr auto k_rcs_descriptors =
    names(k_reserved_future, E{0xA0, "network_layer_info_descriptor"}, E{0xA1, "correction_message_descriptor"},
          E{0xA2, "logon_initialize_descriptor"}, E{0xA3, "acq_assign_descriptor"}, E{0xA4, "sync_assign_descriptor"},
          E{0xA5, "encrypted_logon_id_descriptor"}, E{0xA6, "echo_value_descriptor"},
          E{0xA8, "satellite_forward_link_descriptor"}, E{0xA9, "satellite_return_link_descriptor"},
          E{0xAA, "table_update_descriptor"}, E{0xAB, "contention_control_descriptor"},
          E{0xAC, "correction_control_descriptor"});

// 0x50 and 0x60 are the only schedule table_ids named; 0x51-0x5F and 0x61-0x6F give an empty text,
// as does any other unlisted id.
constexpr auto k_table_names =
    names("", E{0x00, "pat table"}, E{0x01, "cat table"}, E{0x02, "pmt table"}, E{0x40, "nit actual table"},
          E{0x41, "nit other table"}, E{0x42, "sdt actual table"}, E{0x46, "sdt other table"}, E{0x4A, "bat table"},
          E{0x4E, "eit actual table"}, E{0x4F, "eit other table"}, E{0x50, "eit actual schedule table"},
          E{0x60, "eit other schedule table"}, E{0x70, "tdt table"}, E{0x71, "rst table"},
          E{0x72, "stuffing table"}, E{0x73, "tot table"}, E{0x74, "ait table"});
// Any PID not listed gives an empty text.
constexpr auto k_pid_names = names("", E{0x0000, "PAT"}, E{0x0001, "CAT"}, E{0x0010, "NIT"}, E{0x0011, "SDT/BAT"},
                                   E{0x0012, "EIT"}, E{0x0013, "RST"}, E{0x0014, "TDT/TOT"}, E{0x001F, "SIT"},
                                   E{0x1FFF, "NULL"});

// The remembered DVB character-table selector; 31 means none.
int g_dvb_charset = 31;

}  // namespace

const char *get_descriptor_tag_name(uint8_t tag) { return k_tag_names(tag); }

const char *get_stream_type_name(uint8_t t)
{
    // 0x7F is tested first because it lies past the table. 0x1F to 0x7E give iso/iec reserved, and
    // 0x80 and up give user private. Example: 0x1B gives AVC video stream.
    if (t == 0x7F)
        return "IPMP stream";
    if (t < std::size(k_stream_types))
        return k_stream_types[t];
    return t & 0x80 ? "user private" : "iso/iec reserved";
}

const char *get_service_type_name(uint8_t t) { return indexed(k_service_types, t, "reserved or user defined"); }

// Only the low nibble is used, so 0x13 reads as 3, giving 25 fps.
const char *get_frame_rate_name(uint8_t v) { return indexed(k_frame_rates, v & 0x0F, "reserved"); }
const char *get_chroma_format_name(uint8_t v) { return k_chroma_formats[v & 3]; }
const char *get_video_profile_name(uint8_t v) { return indexed(k_video_profiles, v, ""); }
const char *get_video_level_name(uint8_t v) { return k_video_levels(v); }
const char *get_aspect_ratio_name(uint8_t v) { return indexed(k_aspect_ratios, v, "reserved"); }
const char *get_audio_type_name(uint8_t v) { return indexed(k_audio_types, v, "reserved"); }

const char *get_fec_outer_name(uint8_t v) { return indexed(k_fec_outer, v, "reserved"); }
// Sparse: 0 to 5 and 15 are named, and 6 to 14 give reserved.
const char *get_fec_inner_name(uint8_t v) { return k_fec_inner(v); }
const char *get_cable_modulation_name(uint8_t v) { return indexed(k_cable_modulations, v, "reserved"); }
const char *get_polarization_name(uint8_t v) { return indexed(k_polarizations, v, ""); }
const char *get_sat_modulation_name(uint8_t v) { return indexed(k_sat_modulations, v, "reserved"); }
const char *get_bandwidth_name(uint8_t v) { return indexed(k_bandwidths, v, k_reserved_future); }
const char *get_constellation_name(uint8_t v) { return indexed(k_constellations, v, k_reserved_future); }
const char *get_hierarchy_name(uint8_t v) { return indexed(k_hierarchies, v, k_reserved_future); }
const char *get_code_rate_name(uint8_t v) { return indexed(k_code_rates, v, k_reserved_future); }
const char *get_guard_interval_name(uint8_t v) { return indexed(k_guard_intervals, v, ""); }
const char *get_transmission_mode_name(uint8_t v) { return indexed(k_transmission_modes, v, k_reserved_future); }

const char *get_running_status_name(uint8_t v) { return indexed(k_running_status, v, "reserved"); }

const char *get_linkage_type_name(uint8_t v)
{
    // 0x80 to 0xFE are user defined before the table is tried. 0 to 8 are named, and 9 to 0x7F and
    // 0xFF give reserved for future use.
    if (v >= 0x80 && v <= 0xFE)
        return "user defined";
    return indexed(k_linkage_types, v, k_reserved_future);
}

const char *get_hand_over_type_name(uint8_t v) { return indexed(k_hand_over_types, v, k_reserved_future); }
const char *get_parental_rating_name(uint8_t v) { return indexed(k_parental_ratings, v, "defined by the broadcaster"); }

// A nonzero level asks for the genre of the high nibble; level 0 asks for the sub-genre of the low
// nibble within it. High 0, 15 and 12 to 14 are answered before the lookup, which keeps high - 1
// inside the eleven genres. Example: 0x23 gives documentary at level 0 and news/current affairs at
// level 1.
const char *get_content_nibble_name(uint8_t byte, int level)
{
    unsigned high = byte >> 4, low = byte & 0x0F;
    if (high == 0)
        return "undefined content";
    if (high == 15)
        return "user defined";
    if (high >= 12)
        return k_reserved_future;
    const genre &g = k_genres[high - 1];
    if (level)
        return g.level1;
    if (low == 15)
        return "user defined";
    // Low nibbles 12 to 14 lie past the 12 slots, and unlisted slots are null; both give reserved
    // for future use. Example: 0x29 hits a null slot.
    const char *t = low < g.level2.size() ? g.level2[low] : nullptr;
    return t ? t : k_reserved_future;
}

const char *get_application_type_name(uint16_t v)
{
    return indexed(k_application_types, v, "subject to registration with dvb");
}

const char *get_application_control_name(uint16_t type, uint8_t code)
{
    // Only types 1 and 2 have control codes. A code past the table gives that type's reserved
    // text.
    if (type == 1)
        return indexed(k_dvbj_controls, code, "dvb-j: reserved for future use");
    if (type == 2)
        return indexed(k_html_controls, code, "dvb-html: reserved for future use");
    return "unknown application type";
}

const char *get_application_id_name(uint16_t v)
{
    // Ranges of the 16-bit id: 0 to 0x3FFF unsigned, 0x4000 to 0x7FFF signed, 0x8000 to 0xFFFD
    // reserved, then the two wildcard values.
    if (v <= 0x3FFF)
        return "unsigned application";
    if (v <= 0x7FFF)
        return "signed application";
    if (v <= 0xFFFD)
        return "reserved for future use by dvb";
    if (v == 0xFFFE)
        return "special wildcard value for signed application of an organization";
    return "special wildcard value for all application of an organization";
}

const char *get_transport_protocol_name(uint16_t v)
{
    // 0 to 3 are named, 4 to 255 are reserved for DVB, and from 256 up they are subject to
    // registration.
    if (v < std::size(k_transport_protocols))
        return k_transport_protocols[v];
    return v <= 255 ? "reserved for use by dvb" : "subject to registration in ETR 162";
}

const char *get_ait_descriptor_name(uint8_t tag)
{
    const char *t = k_ait_descriptors(tag);
    // An empty lookup result means unlisted; bit 7 then splits user-defined from reserved tags.
    // Example: 0x80 gives user_defined_descriptor, 0x10 gives reserved_for_future_use_descriptor.
    if (*t)
        return t;
    return tag & 0x80 ? "user_defined_descriptor" : "reserved_for_future_use_descriptor";
}

const char *get_rcs_table_name(uint8_t v) { return k_rcs_tables(v); }
const char *get_rcs_descriptor_name(uint8_t v) { return k_rcs_descriptors(v); }
const char *get_table_name(uint8_t v) { return k_table_names(v); }
const char *get_pid_name(uint16_t v) { return k_pid_names(v); }

// The fixed PID that carries each table_id. The rest get 0x2000, one above the largest 13-bit PID
// 0x1FFF, so it equals no PID. Example: 0x4A gives 0x0011, and 0x55 gives 0x0012.
uint16_t get_table_pid(uint8_t t)
{
    switch (t) {
    case 0x00:
        return 0x0000;
    case 0x01:
        return 0x0001;
    case 0x40:
    case 0x41:
        return 0x0010;
    case 0x42:
    case 0x46:
    case 0x4A:
        return 0x0011;
    case 0x71:
        return 0x0013;
    case 0x70:
    case 0x73:
        return 0x0014;
    default:
        return t >= 0x4E && t <= 0x6F ? 0x0012 : 0x2000;
    }
}

// Reads 5 bytes: a 16-bit MJD, then hour, minute and second in BCD, printed as hex so the BCD
// digits appear as decimal. k moves months 14 and 15 into the next year. Example: C0 79 12 45 00
// is MJD 49273, with y 93, m 11, d 13 and k 0, giving 1993/10/13 12:45:00. Each call overwrites
// the static buffer.
const char *get_mjd_time_str(const uint8_t *t)
{
    static char buf[48];
    float mjd = static_cast<float>(t[0] << 8 | t[1]);
    int y = static_cast<int>((mjd - 15078.2) / 365.25);
    int m = static_cast<int>((mjd - 14956.1 - static_cast<int>(y * 365.25)) / 30.6001);
    int d = static_cast<int>(mjd - 14956 - static_cast<int>(y * 365.25) - static_cast<int>(m * 30.6001));
    int k = (m == 14 || m == 15) ? 1 : 0;
    snprintf(buf, sizeof buf, "%4d/%02d/%02d %02x:%02x:%02x", y + k + 1900, m - 1 - 12 * k, d, t[2], t[3], t[4]);
    return buf;
}

const char *get_hex_str(const uint8_t *bytes, int count)
{
    // Three characters per byte; count is capped at 1024, so 3072 characters plus the terminator
    // fit. Each call overwrites the buffer. A zero or negative count gives an empty text. Example:
    // 0x47 0x1F gives "47 1f ".
    static char buf[1024 * 3 + 1];
    if (count > 1024)
        count = 1024;
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += snprintf(buf + n, sizeof buf - n, "%02x ", bytes[i]);
    buf[n] = '\0';
    return buf;
}

void xml_put_char(FILE *out, int c)
{
    // Escapes the five XML special characters. Every other byte outside 32 to 126, including
    // control, selector and non-ASCII bytes, is written as a dot.
    switch (c) {
    case '"':
        fputs("&quot;", out);
        break;
    case '&':
        fputs("&amp;", out);
        break;
    case '\'':
        fputs("&apos;", out);
        break;
    case '<':
        fputs("&lt;", out);
        break;
    case '>':
        fputs("&gt;", out);
        break;
    default:
        fputc(c >= 32 && c <= 126 ? c : '.', out);
    }
}

void xml_put_dvb_string(FILE *out, const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    // A first byte of 1 to 31 is remembered as the character-table selector, and the last such
    // string wins until reset_dvb_charset. The byte itself is still written, as a dot. An empty
    // text records nothing.
    if (p[0] >= 1 && p[0] <= 31)
        g_dvb_charset = p[0];
    for (; *p; ++p)
        xml_put_char(out, *p);
}

void reset_dvb_charset() { g_dvb_charset = 31; }

// Returns null for 31 (nothing recorded) and for 12 to 15 and 22 to 30. Example: a recorded 0x05
// gives ISO-8859-9 via k_iso[4], and 0x15 gives UTF-8.
const char *get_dvb_charset_name()
{
    static const char *const k_iso[] = {"ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",
                                        "ISO-8859-9",  "ISO-8859-10", "ISO-8859-11", "ISO-8859-12",
                                        "ISO-8859-13", "ISO-8859-14", "ISO-8859-15"};
    int s = g_dvb_charset;
    if (s >= 1 && s <= 11)
        return k_iso[s - 1];
    switch (s) {
    case 16:
        return "ISO-8859";
    case 17:
        return "ISO-10646";
    case 18:
        return "ISO-KSX1001";
    case 19:
        return "GB2312";
    case 20:
        return "Big5";
    case 21:
        return "UTF-8";
    default:
        return nullptr;
    }
}
