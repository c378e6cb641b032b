// The EIT store: the EIT collected from the inputs kept as TS files under
// /home/httpd/run, one per input (or SUB/IP source), service and table_id, each holding
// one sub-table's sections as received; and the merge of those files into the EIT files
// of the output ports, rewritten to each program's output service_id, transport_stream_id
// and original_network_id.
#pragma once

#include <cstdint>
#include <cstdio>

struct sdt_table;
struct eit_table;
struct mux_conf_t;
struct sub_addr_conf_t;

constexpr int EIT_TB_COUNT = 34;   // table_ids 0x4E to 0x6F
constexpr int STORE_FIXED_INPUTS = 17;

struct service_tbs {
    uint32_t stored_count;
    uint16_t service_id;
    uint8_t version[EIT_TB_COUNT];
    uint8_t stored[EIT_TB_COUNT];
};

// A service of another transport stream (from an SDT other), whose EIT is table_id 0x4F
// and 0x60 to 0x6F.
struct other_service_tbs {
    int original_network_id;
    int transport_stream_id;
    int sdt_version;   // version_number of the SDT other it came from
    service_tbs s;
};

struct input_port_tbs {
    char ip[20];   // dotted-quad IPv4 text, or empty (an ASI input)
    int port;
    int input;
    int transport_stream_id;
    int original_network_id;
    int version;
    int service_count;
    service_tbs *services;
    int other_count;
    other_service_tbs *others;
    // Taken up from the files a previous scanner stored: the services are in no order
    // and the ids are those of the stored sections, until the record's first SDT check.
    int recovered;
};

// EIT of other transport streams (present/following 0x4F, schedule 0x60 to 0x6F).
inline bool eit_of_other_ts(int table_id) { return table_id == 0x4F || (table_id >= 0x60 && table_id <= 0x6F); }

#define STORE_EIT_DIR "/home/httpd/run"

// 1 when text is a dotted-quad IPv4 address (four decimal numbers 0..255).
int is_dotted_quad(const char *text);

input_port_tbs *get_input_port_tbs(int input, const char *ip, int port);
input_port_tbs *get_or_new_input_port_tbs(int input, const char *ip, int port);
input_port_tbs *find_ip_port_tbs(const char *ip, int port);
void Init_input_port_tbs(const sdt_table *sdt, input_port_tbs *rec);
void prune_ip_port_tbs(const sub_addr_conf_t *conf);
// 1 when the record matches the SDT, else 0 after re-initialising it. A recovered record
// matches an SDT of its ids: it takes the SDT's services in order, keeping what is stored
// for those, and removes the files of the others.
int check_input_port_tbs(int input, const sdt_table *sdt, const char *ip, int port);
int get_service_tbs_index(input_port_tbs *rec, int service_id);
// The services of an SDT other's transport stream in the record: 1 when they are there
// already from this SDT version, else 0 after replacing them (their stored files removed).
int check_input_port_other_tbs(int input, const sdt_table *sdt, const char *ip, int port);
int get_other_service_tbs_index(const input_port_tbs *rec, int original_network_id, int transport_stream_id,
                                int service_id);
int check_eit_section_stored(const uint8_t *section, int input, const char *ip, int port);
// Stores one delivered section (the bytes as received, size of them readable).
void eit_gen_input_sub_ts(const eit_table *record, const uint8_t *section, int size, int table_id, int input,
                          const char *ip, int port);
// The stored file's name into buf; 0, or -1 (no valid name).
int store_eit_file_name(char *buf, size_t room, const input_port_tbs *rec, int table_id, int service_id);
// The same for a service of another transport stream: the name carries its
// original_network_id and transport_stream_id too.
int store_eit_other_file_name(char *buf, size_t room, const input_port_tbs *rec, const other_service_tbs *o,
                              int table_id);
int map_eit_section_to_file(FILE *out, const char *path, int service_id, int transport_stream_id,
                            int original_network_id);
// Writes "%s_%d.ts" (base, port), replacing it atomically. 0, or -1 (nothing written).
int gen_eit_output_ts(int port, const mux_conf_t *conf, int low_table_id, int high_table_id, const char *base,
                      const char *pf_base);
// Rebuilds the records from the stored files under STORE_EIT_DIR, as a restarted scanner
// finds them: each file that holds one whole sub-table of the service and table_id of
// its name is stored again in its version; any other stored file is removed. Records
// in memory are dropped first, their files kept. Files of other transport streams are
// left to be stored anew.
void store_eit_recover();
// Drops every record and its files (tests).
void store_eit_reset();
