// The scanner's shared-memory mode: the daemon's scan requests, the background SDT/EIT
// scans of the SUB sources in turn, and the EIT files of the output ports.
#pragma once

#include <cstdint>

struct sub_addr_conf_t;
struct mux_conf_t;
struct tsio_handle;

struct sub_src {
    char ip[16];
    int number;
    uint64_t output_mask;   // bit j: output port j takes programs from this source
    int pending;
};

struct sub_src_list {
    sub_src *slots;
    int count;
    int cursor;
    int busy;
};

#define SCAN_DOC_DIR "/home/httpd/temp_conf"
enum { SCAN_DOC_PATH_MAX = 118 };

[[noreturn]] void pelvo_daemon_loop();
// One cycle of the loop (tests); the loop's state persists between calls.
void pelvo_daemon_cycle();
void pelvo_daemon_init();

sub_src_list *new_sub_src_list(const sub_addr_conf_t *conf);
void free_sub_src_list(sub_src_list *list);
const char *sub_src_list_get_ip(const sub_src_list *list);
int sub_src_list_get_port(const sub_src_list *list);
void sub_src_list_next(sub_src_list *list);
void sub_src_list_clear_busy(sub_src_list *list);
void sub_src_list_mark_all(sub_src_list *list);

int scan_abort_check(tsio_handle *h, void *arg);
int get_preempt_port_flag();
void clear_preempt_port_flag();
int read_global_ctrl_for_scan(int *scanCAT, int *remux_EIT, int *scanNIT);
void set_output_input_mask(const mux_conf_t *conf, int port);
int output_uses_input(int input, int port);
// 1 when path is a document path a scan request may write: confined (confine_path) beneath
// SCAN_DOC_DIR for a write, at most SCAN_DOC_PATH_MAX characters.
int scan_doc_path_allowed(const char *path);
