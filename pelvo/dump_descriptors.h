// Descriptor writers of the PSI/SI XML document: one `Descriptor` element per descriptor
// of a loop (tag, name, length, the payload as hexadecimal text that the table generation
// reads back), with the decoded fields inside. Reads are bounded by the loop and by each
// descriptor's own length; a descriptor that runs past its loop ends the loop.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes the descriptors of the loop [loop, loop + length); the number written.
int dump_descriptors(const uint8_t *loop, int length, FILE *out);
// The loop of an AIT section (application descriptors); the number written.
int dump_ait_descriptors(const uint8_t *loop, int length, FILE *out);

// The decoded field lines of one descriptor inside its descriptor_data. d points to the
// tag; the d[1] payload bytes that follow must be readable.
void dump_descriptor_fields(const uint8_t *d, FILE *out);

// The per-tag writers behind dump_descriptor_fields (same arguments).
void dump_private_descriptor(const uint8_t *d, FILE *out);
void dump_video_stream_descriptor(const uint8_t *d, FILE *out);
void dump_audio_stream_descriptor(const uint8_t *d, FILE *out);
void dump_hierarchy_descriptor(const uint8_t *d, FILE *out);
void dump_registration_descriptor(const uint8_t *d, FILE *out);
void dump_data_stream_alignment_descriptor(const uint8_t *d, FILE *out);
void dump_target_background_grid_descriptor(const uint8_t *d, FILE *out);
void dump_video_window_descriptor(const uint8_t *d, FILE *out);
void dump_ca_descriptor(const uint8_t *d, FILE *out);
void dump_iso_639_language_descriptor(const uint8_t *d, FILE *out);
void dump_system_clock_descriptor(const uint8_t *d, FILE *out);
void dump_multiplex_buffer_utilization_descriptor(const uint8_t *d, FILE *out);
void dump_copyright_descriptor(const uint8_t *d, FILE *out);
void dump_maximum_bitrate_descriptor(const uint8_t *d, FILE *out);
void dump_private_data_indicator_descriptor(const uint8_t *d, FILE *out);
void dump_smoothing_buffer_descriptor(const uint8_t *d, FILE *out);
void dump_std_descriptor(const uint8_t *d, FILE *out);
void dump_ibp_descriptor(const uint8_t *d, FILE *out);
void dump_network_name_descriptor(const uint8_t *d, FILE *out);
void dump_service_list_descriptor(const uint8_t *d, FILE *out);
void dump_satellite_delivery_system_descriptor(const uint8_t *d, FILE *out);
void dump_cable_delivery_system_descriptor(const uint8_t *d, FILE *out);
void dump_vbi_data_descriptor(const uint8_t *d, FILE *out);
void dump_vbi_teletext_descriptor(const uint8_t *d, FILE *out);
void dump_bouquet_name_descriptor(const uint8_t *d, FILE *out);
void dump_service_descriptor(const uint8_t *d, FILE *out);
void dump_country_availability_descriptor(const uint8_t *d, FILE *out);
void dump_linkage_descriptor(const uint8_t *d, FILE *out);
void dump_nvod_reference_descriptor(const uint8_t *d, FILE *out);
void dump_short_event_descriptor(const uint8_t *d, FILE *out);
void dump_extended_event_descriptor(const uint8_t *d, FILE *out);
void dump_component_descriptor(const uint8_t *d, FILE *out);
void dump_stream_identifier_descriptor(const uint8_t *d, FILE *out);
void dump_content_descriptor(const uint8_t *d, FILE *out);
void dump_parental_rating_descriptor(const uint8_t *d, FILE *out);
void dump_local_time_offset_descriptor(const uint8_t *d, FILE *out);
void dump_subtitling_descriptor(const uint8_t *d, FILE *out);
void dump_terrestrial_delivery_system_descriptor(const uint8_t *d, FILE *out);
void dump_multilingual_network_name_descriptor(const uint8_t *d, FILE *out);
void dump_multilingual_bouquet_name_descriptor(const uint8_t *d, FILE *out);
void dump_multilingual_service_name_descriptor(const uint8_t *d, FILE *out);
void dump_private_data_specifier_descriptor(const uint8_t *d, FILE *out);
void dump_data_broadcast_descriptor(const uint8_t *d, FILE *out);
void dump_data_broadcast_id_descriptor(const uint8_t *d, FILE *out);
void dump_application_signalling_descriptor(const uint8_t *d, FILE *out);
void dump_logical_channel_descriptor(const uint8_t *d, FILE *out);
void dump_logical_channel_v2_descriptor(const uint8_t *d, FILE *out);
void dump_rcs_content_descriptor(const uint8_t *d, FILE *out);
void dump_opentv_track_tag_descriptor(const uint8_t *d, FILE *out);
