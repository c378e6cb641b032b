// One scan of an input's PSI/SI: the scan context (files, table switches, job callbacks),
// the scan sequence, the table collectors and the service record table of the last SDT
// actual that decides when an EIT table_id is complete.
//
//   scan_ctx *ctx = new_scan_ctx();
//   scan_ctx_bind_psi_file(ctx, "/home/httpd/temp_conf/scan_1.xml");
//   scan_ctx_set_cat(ctx, 1);
//   int r = scan_psi_si(input, 30000, ctx);   // 0, or -1: PAT missing, document not written,
//   free_scan_ctx(ctx);                       // or the scan was interrupted
#pragma once

#include <cstdint>
#include <cstdio>

#include "psi/psi.h"

constexpr int SCAN_FILE_LEN = 100;       // input and output TS paths: at most 98 characters
constexpr int SCAN_XML_PATH_LEN = 120;   // the document path: at most 118 characters

enum scan_switch {
    SCAN_SW_PAT, SCAN_SW_CAT, SCAN_SW_PMT, SCAN_SW_SDT_ACTUAL, SCAN_SW_SDT_OTHER, SCAN_SW_NIT_ACTUAL,
    SCAN_SW_NIT_OTHER, SCAN_SW_EIT_PF_ACTUAL, SCAN_SW_EIT_PF_OTHER, SCAN_SW_EIT_SCH_ACTUAL, SCAN_SW_EIT_SCH_OTHER,
    SCAN_SW_BAT, SCAN_SW_EIT_XML, SCAN_SWITCHES
};

typedef void (*scan_pat_cb)(void *user, pat_table *table);
typedef void (*scan_cat_cb)(void *user, cat_table *table);   // null table: the CAT was not collected
typedef void (*scan_pmt_cb)(uint16_t pmt_pid, void *user, pmt_table *table);
typedef void (*scan_sdt_cb)(void *user, sdt_table *table);
// One delivered EIT section: its record (one section's events) and the section as received.
typedef void (*scan_eit_cb)(void *user, eit_table *record, int section_index, const uint8_t *section, int size);
// 0: skip the section (stored already), any other value: decode it.
typedef int (*scan_eit_check_cb)(const uint8_t *section, int input, void *user);
typedef void (*scan_hook)();
// Non-zero when a scan request interrupted the collections of this scan.
typedef int (*scan_interrupt_fn)();

struct scan_ctx {
    pat_table *kept_pat;
    char xml_path[SCAN_XML_PATH_LEN];
    char input_file[SCAN_FILE_LEN];
    char output_ts[SCAN_FILE_LEN];
    FILE *xml;                   // the document's temporary file during the scan
    char xml_tmp[SCAN_XML_PATH_LEN + 8];
    FILE *out_ts;
    scan_hook pre_hook, post_hook;
    scan_pat_cb pat_cb; void *pat_data;
    scan_cat_cb cat_cb; void *cat_data;
    scan_pmt_cb pmt_cb; void *pmt_data;
    scan_sdt_cb sdt_cb; void *sdt_data;
    scan_eit_cb eit_cb; void *eit_data;
    scan_eit_check_cb eit_check_cb; void *eit_check_data;
    scan_interrupt_fn interrupted;
    uint16_t current_pmt_pid;
    int32_t switches[SCAN_SWITCHES];
    uint16_t current_table_id;
    uint16_t top_schedule_table_id;
    int input;                   // input of the scan under way
};

scan_ctx *new_scan_ctx();
void free_scan_ctx(scan_ctx *ctx);
// 0, or -1 (nothing bound) for a null path or one longer than its field holds.
int scan_ctx_bind_input_ts(scan_ctx *ctx, const char *path);
int scan_ctx_bind_psi_file(scan_ctx *ctx, const char *path);
int scan_ctx_bind_output_ts(scan_ctx *ctx, const char *path);
void scan_ctx_unbind_input_ts(scan_ctx *ctx);
void scan_ctx_unbind_psi_file(scan_ctx *ctx);
void scan_ctx_unbind_output_ts(scan_ctx *ctx);
void scan_ctx_set_pre_hook(scan_ctx *ctx, scan_hook hook);
void scan_ctx_clear_pre_hook(scan_ctx *ctx);
void scan_ctx_set_post_hook(scan_ctx *ctx, scan_hook hook);
void scan_ctx_clear_post_hook(scan_ctx *ctx);
void scan_ctx_set_interrupt_check(scan_ctx *ctx, scan_interrupt_fn fn);

int scan_ctx_register_pat_cb(scan_ctx *ctx, scan_pat_cb cb, void *user);
int scan_ctx_register_cat_cb(scan_ctx *ctx, scan_cat_cb cb, void *user);
int scan_ctx_register_pmt_cb(scan_ctx *ctx, scan_pmt_cb cb, void *user);
int scan_ctx_register_sdt_cb(scan_ctx *ctx, scan_sdt_cb cb, void *user);
int scan_ctx_register_eit_cb(scan_ctx *ctx, scan_eit_cb cb, void *user);
int scan_ctx_register_eit_check_cb(scan_ctx *ctx, scan_eit_check_cb cb, void *user);
void scan_ctx_unregister_pat_cb(scan_ctx *ctx);
void scan_ctx_unregister_cat_cb(scan_ctx *ctx);
void scan_ctx_unregister_pmt_cb(scan_ctx *ctx);
void scan_ctx_unregister_sdt_cb(scan_ctx *ctx);
void scan_ctx_unregister_eit_cb(scan_ctx *ctx);
void scan_ctx_unregister_eit_check_cb(scan_ctx *ctx);

void scan_ctx_set_pat(scan_ctx *ctx, int on);
void scan_ctx_set_cat(scan_ctx *ctx, int on);
void scan_ctx_set_pmt(scan_ctx *ctx, int on);
void scan_ctx_set_sdt_actual(scan_ctx *ctx, int on);
void scan_ctx_set_sdt_other(scan_ctx *ctx, int on);
void scan_ctx_set_nit_actual(scan_ctx *ctx, int on);
void scan_ctx_set_nit_other(scan_ctx *ctx, int on);
void scan_ctx_set_eit_pf_actual(scan_ctx *ctx, int on);
void scan_ctx_set_eit_pf_other(scan_ctx *ctx, int on);
void scan_ctx_set_eit_sch_actual(scan_ctx *ctx, int on);
void scan_ctx_set_eit_sch_other(scan_ctx *ctx, int on);
void scan_ctx_set_bat(scan_ctx *ctx, int on);
void scan_ctx_set_eit_xml(scan_ctx *ctx, int on);

// Option -v: the collectors print every decoded table.
extern int scan_print_flag;
void set_scan_print();
void clear_scan_print();

int scan_psi_si(int input, int sdt_timeout_ms, scan_ctx *ctx);

// Table-complete handlers; each takes ownership of the table.
void pat_complete(scan_ctx *ctx, pat_table *table);
void cat_complete(scan_ctx *ctx, cat_table *table);
void pmt_complete(scan_ctx *ctx, pmt_table *table);
void sdt_complete(scan_ctx *ctx, sdt_table *table);
void nit_complete(scan_ctx *ctx, nit_table *table);
void bat_complete(scan_ctx *ctx, bat_table *table);
void eit_complete(scan_ctx *ctx, eit_table *record, int section_index, const uint8_t *section, int size);

// ---- Collectors: 0 collected, -1 time-out; on abort -1 for PAT and CAT, 1 otherwise ----

typedef void (*scan_table_handler)(scan_ctx *ctx, void *table);
typedef void (*scan_eit_handler)(scan_ctx *ctx, eit_table *record, int section_index, const uint8_t *section,
                                 int size);

int tsio_pat_handler(int input, int timeout_ms, void (*handler)(scan_ctx *, pat_table *), scan_ctx *ctx,
                     const char *file);
int tsio_pmt_handler(int input, uint16_t pmt_pid, uint16_t program_number, int timeout_ms,
                     void (*handler)(scan_ctx *, pmt_table *), scan_ctx *ctx, const char *file);
int tsio_cat_handler(int input, int timeout_ms, void (*handler)(scan_ctx *, cat_table *), scan_ctx *ctx,
                     const char *file);
int tsio_sdt_handler(int input, uint8_t table_id, int timeout_ms, void (*handler)(scan_ctx *, sdt_table *),
                     scan_ctx *ctx, const char *file);
int tsio_bat_handler(int input, uint8_t table_id, int timeout_ms, void (*handler)(scan_ctx *, bat_table *),
                     scan_ctx *ctx, const char *file);
int tsio_nit_handler(int input, uint16_t nit_pid, uint8_t table_id, int timeout_ms,
                     void (*handler)(scan_ctx *, nit_table *), scan_ctx *ctx, const char *file);
int tsio_eit_handler(int input, uint8_t table_id, int timeout_ms, scan_eit_handler handler, scan_ctx *ctx,
                     const char *file);

// ---- Service record table of the last SDT actual ----------------------------------

constexpr int SCAN_SDT_MAX_SERVICES = 511;

struct sdt_service_rec {
    uint32_t service_id;
    uint8_t schedule_flag;
    uint8_t pf_flag;
    uint8_t pf_done;
    uint8_t schedule_done;
    uint32_t schedule_mask;   // bit k: schedule table_id 0x50 + k received or not expected
};
static_assert(sizeof(sdt_service_rec) == 12);

void scan_sdt_clear_services();
void scan_sdt_add_service(const sdt_service_rec *rec);
int scan_sdt_eit_table_complete(int table_id);
int scan_sdt_no_pf_service();
int scan_sdt_no_schedule_service();
int scan_sdt_has_service(int service_id);
void recalculate_schedule_eit_table_num(int table_id);
void scan_sdt_update_last_table_id(int table_id);
int scan_sdt_get_last_table_id();
void scan_sdt_reset_last_table_id();
void scan_sdt_mark_eit(int service_id, int section_number, int table_id, int last_table_id);
void scan_sdt_reset_eit_done();
void scan_sdt_reset_schedule_mask();
int scan_sdt_service_count();
// The records of the SDT other of the scan, keyed by transport stream as well. While
// scan_sdt_use_other(1) is in force the operations above (counts, marks, masks, look-ups)
// work on them; scan_sdt_use_other(0) returns to those of the SDT actual.
void scan_sdt_clear_other_services();
void scan_sdt_add_other_service(int original_network_id, int transport_stream_id, const sdt_service_rec *rec);
void scan_sdt_use_other(int other);
// A service of the table in use; the SDT actual's records ignore the transport stream.
int scan_sdt_has_ts_service(int original_network_id, int transport_stream_id, int service_id);
void scan_sdt_mark_ts_eit(int original_network_id, int transport_stream_id, int service_id, int section_number,
                          int table_id, int last_table_id);
void show_sdt_service(int index);
void show_sdt_services();

// Console print of the decoded tables (scan_print_flag).
void show_pat(const pat_table *t);
void show_pmt(const pmt_table *t);
void show_cat(const cat_table *t);
void show_sdt(const sdt_table *t);
void show_bat(const bat_table *t);
void show_nit(const nit_table *t);
void show_eit(const eit_table *t);
const char *get_stream_type_text(uint8_t stream_type);
