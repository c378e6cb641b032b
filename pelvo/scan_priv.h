// The scan job that both modes of the scanner run, the handling of sections with a bad
// CRC_32, and the program's entry.
#pragma once

#include <cstdio>

#include "pelvo/scan_psi.h"

struct scramble_conf_t;
struct scan_priv;
typedef void (*scan_addi_work)(scan_priv *job, void *arg);

// One scan job: the bound file names, an optional work run after the scan, and the context that
// scan_priv_run drives.
struct scan_priv {
    // An empty string means unbound; binding again fails until the field is unbound.
    char scr_conf_file[100];
    char output_ts_file[100];
    // Open only while scan_priv_run is running, and only if output_ts_file is bound.
    FILE *output_ts;
    scan_addi_work scan_pri_addi_work;
    void *addi_arg;
    scramble_conf_t *scr_conf;
    scan_ctx *ctx;
    int input;
    // 0 after each SDT, 1 after each EIT delivery.
    int eit_stored;
    // At most 18 characters plus the terminator.
    char ip[20];
    int port;
};

extern int crc_check_off;
extern int crc_reported;

scan_priv *new_scan_priv();
void free_scan_priv(scan_priv *job);
int scan_priv_bind_output_ts_file(scan_priv *job, const char *path);
void scan_priv_unbind_output_ts_file(scan_priv *job);
int scan_priv_bind_scr_conf_file(scan_priv *job, const char *path);
void scan_priv_unbind_scr_conf_file(scan_priv *job);
int scan_priv_bind_ip_and_port(scan_priv *job, const char *ip, int port);
void scan_priv_unbind_ip_and_port(scan_priv *job);
int scan_priv_register_addi_work(scan_priv *job, scan_addi_work work);
void scan_priv_unregister_addi_work(scan_priv *job);
int scan_priv_run(int input, int sdt_timeout_ms, scan_priv *job);

void reset_crc_alarm();
int scan_crc_error_hook(psi_section *section);

void print_pelvo_usage();
int pelvo_main(int argc, char *argv[]);
