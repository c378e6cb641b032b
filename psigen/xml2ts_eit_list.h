// The EIT present/following list: every event of the output PSI/SI documents, per port
// and service, from which each output port's EIT file is rewritten as events end.
//
// Event times are UTC (EN 300 468 MJD + BCD) converted to seconds since the epoch; the
// list's time offset (first line of run/system.time) is subtracted from each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "device/list.h"

constexpr int EIT_PF_PATH_LEN = 256;
constexpr int64_t EIT_PF_TIME_MAX = 0x7FFFFFFF;
constexpr int64_t EIT_TIME_INVALID = INT64_MIN;   // undefined (all ones) or bad BCD

struct eit_pf_section {
    uint8_t table_id;              // 0x4E or 0x4F
    uint16_t service_id;
    uint16_t original_network_id;
    uint16_t transport_stream_id;
    int port;
    uint16_t event_id;
    int64_t start;                 // seconds, device clock
    int64_t end;
    list_head service_link;        // in its service's entry list (real entries)
    list_head port_link;           // in its port's p/f list while chosen
    int section_length;            // section_length field; the section has length + 3 bytes
    uint8_t *section;              // owned
    int empty;                     // 1: header-only placeholder owned by the port
};

struct eit_pf_service {
    list_head entries;             // eit_pf_section.service_link, by start time
    list_head link;                // in eit_pf_list.services
    uint16_t transport_stream_id;
    uint16_t service_id;
    uint16_t original_network_id;
    uint8_t table_id;
    int port;
    char ts_path[EIT_PF_PATH_LEN];
};

struct eit_pf_port {
    char ts_path[EIT_PF_PATH_LEN];
    int port;
    list_head link;                // in eit_pf_list.ports
    list_head pf_list;             // eit_pf_section.port_link: per service present, following
    int changed;                   // the p/f list was rebuilt and the file is due
    unsigned cc;                   // continuity counter of the port's EIT packets
    unsigned version;              // low 5 bits: version_number of the p/f sections
    int out_enable;
    int new_data;
};

struct eit_pf_list {
    list_head services;
    list_head ports;
    int busy;
    int64_t next_start;
    int64_t next_end;
    int64_t time_diff;
};

typedef int (*eit_ts_callback)(const char *path, int port);
typedef time_t (*eit_clock_fn)();

// Process-wide settings: the directory that holds run/ and temp_conf/ (default
// "/home/httpd"), and the clock ("now"; default time()). Null restores the default.
void xml2ts_set_base_dir(const char *dir);
const char *xml2ts_base_dir();
void xml2ts_eit_set_clock(eit_clock_fn clock);
time_t xml2ts_eit_now();

// Lifecycle and periodic entry.
void xml2ts_eit_list_init(int flag);
void xml2ts_eit_list_exit();
eit_pf_list *eit_pf_list_get();
void xml2ts_set_eit_ts_callback(eit_ts_callback cb);
int xml2ts_eit_poll();
int xml2ts_output_eit_ts();

// Port number of a port's prepared TS path (<base>/run/new_ts%d.ts), or -1 for any other.
int xml2ts_ts_path_port(const char *ts_path);

// Time base.
int64_t get_system_time_diff();
void eit_pf_list_load_time_diff(eit_pf_list *list);
int64_t mjd_utc_to_time(uint64_t start_time);
int64_t eit_event_end_time(uint64_t start_time, uint32_t duration);
int ymd_to_mjd(int year, int month, int day);   // years since 1900, month 0-11
int write_system_time();

// Filing and clearing.
int xml2ts_eit_add_section(eit_pf_list *list, eit_pf_section *entry, const char *ts_path);
eit_pf_port *eit_pf_add_port(eit_pf_list *list, int port, const char *ts_path);
int xml2ts_eit_section_insert(eit_pf_service *service, eit_pf_section *entry);
int xml2ts_eit_remove_port_ts(int port);
void xml2ts_eit_clear_port(eit_pf_list *list, const char *ts_path);
void xml2ts_eit_clear_all(eit_pf_list *list);
void xml2ts_check_eit_psi(eit_pf_list *list);
eit_pf_section *eit_pf_section_new();
void eit_pf_section_free(eit_pf_section *entry);

// Choosing present and following.
void xml2ts_eit_update_present_following(eit_pf_list *list);
void eit_pf_port_drop_expired(eit_pf_list *list, eit_pf_port *port);
void xml2ts_eit_select_present_following(eit_pf_list *list, eit_pf_service *service);
void eit_pf_port_add_pair(eit_pf_list *list, eit_pf_service *service, eit_pf_section *present,
                          eit_pf_section *following);
eit_pf_section *gen_empty_eit_section(uint8_t table_id, uint16_t original_network_id,
                                      uint16_t transport_stream_id, uint16_t service_id);
int xml2ts_eit_check_update(eit_pf_list *list);
void eit_pf_list_set_next_times(eit_pf_list *list);
int eit_pf_list_time_reached(const eit_pf_list *list);

// Writing.
int xml2ts_eit_write_pf_ts(eit_pf_port *port, FILE *out);
void set_eit_pf_section_header(uint8_t *section, uint8_t table_id, unsigned version, int section_number);
void set_eit_event_running_status(uint8_t *section, int running_status);
void set_section_crc32(uint8_t *section, int len);

// Dumps on standard output.
void show_eit_section_list(const eit_pf_list *list);
void show_eit_pf_list(const eit_pf_list *list);
