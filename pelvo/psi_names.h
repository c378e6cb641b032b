// Texts of coded PSI/SI values, the DVB date-and-time text, and the small text functions
// shared by the PSI/SI XML writers. Every lookup returns a constant text; a value without
// an entry gives the table's default, or the empty text where the table has none, so a
// text is never null (get_dvb_charset_name excepted: null means "no selector").
#pragma once

#include <cstdint>
#include <cstdio>

const char *get_descriptor_tag_name(uint8_t tag);
const char *get_stream_type_name(uint8_t stream_type);
const char *get_service_type_name(uint8_t service_type);

const char *get_frame_rate_name(uint8_t frame_rate_code);
const char *get_chroma_format_name(uint8_t chroma_format);
const char *get_video_profile_name(uint8_t profile);
const char *get_video_level_name(uint8_t level);
const char *get_aspect_ratio_name(uint8_t aspect_ratio);
const char *get_audio_type_name(uint8_t audio_type);

const char *get_fec_outer_name(uint8_t fec_outer);
const char *get_fec_inner_name(uint8_t fec_inner);
const char *get_cable_modulation_name(uint8_t modulation);
const char *get_polarization_name(uint8_t polarization);
const char *get_sat_modulation_name(uint8_t modulation);
const char *get_bandwidth_name(uint8_t bandwidth);
const char *get_constellation_name(uint8_t constellation);
const char *get_hierarchy_name(uint8_t hierarchy);
const char *get_code_rate_name(uint8_t code_rate);
const char *get_guard_interval_name(uint8_t guard_interval);
const char *get_transmission_mode_name(uint8_t mode);

const char *get_running_status_name(uint8_t running_status);
const char *get_linkage_type_name(uint8_t linkage_type);
const char *get_hand_over_type_name(uint8_t hand_over_type);
const char *get_parental_rating_name(uint8_t rating);
// byte: first byte of a content entry; level non-zero: level-1 text of the high nibble,
// 0: level-2 text of the low nibble within that genre.
const char *get_content_nibble_name(uint8_t byte, int level);

const char *get_application_type_name(uint16_t application_type);
const char *get_application_control_name(uint16_t application_type, uint8_t control_code);
const char *get_application_id_name(uint16_t application_id);
const char *get_transport_protocol_name(uint16_t protocol_id);
const char *get_ait_descriptor_name(uint8_t tag);

const char *get_rcs_table_name(uint8_t table_id);
const char *get_rcs_descriptor_name(uint8_t tag);

const char *get_table_name(uint8_t table_id);
const char *get_pid_name(uint16_t pid);
// 0x2000 when the table_id has no fixed PID.
uint16_t get_table_pid(uint8_t table_id);

// "%4d/%02d/%02d %02x:%02x:%02x" of a 5-byte DVB UTC time (MJD, then BCD hh mm ss), in one
// static buffer that the next call overwrites.
const char *get_mjd_time_str(const uint8_t *time);

// "%02x " per byte of the first count bytes (at most 1024), in one static buffer that the
// next call overwrites; the empty text for a count of 0 or less.
const char *get_hex_str(const uint8_t *bytes, int count);
// One character: the five XML special characters as entities, any byte outside 32..126
// as '.', the others as themselves.
void xml_put_char(FILE *out, int c);
// Each byte of the text through xml_put_char; a first byte between 1 and 31 is remembered
// as the DVB character-table selector.
void xml_put_dvb_string(FILE *out, const char *text);
// Remembered selector back to 31 (none); every document starts with it.
void reset_dvb_charset();
// Encoding name of the remembered selector, or null.
const char *get_dvb_charset_name();
