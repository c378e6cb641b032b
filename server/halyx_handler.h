// The control daemon's one context record and its single-threaded event
// loop: four command-server ports, the command registry, supervised
// children, periodic work items and descriptor watchers.
//
// One pass of halyx_main_loop: wait up to 300 ms (poll) for the ports, the
// children's output pipes and the watchers' descriptors; accept and serve
// ports in table order, at most one request head per client; relay child
// output; call ready watchers; run every work item; stop when the exit flag
// is set; reap exited children. The wait is skipped while a client has a
// complete head buffered, and shortened for a child restart that is due.
// Everything runs inside a pass: a callback that blocks, blocks the daemon.
#pragma once

#include <cstdint>
#include <sys/time.h>
#include <sys/types.h>

#include "device/list.h"

// Written by the configuration reader; only its three leading port words are
// read here (halyx_equip_conf_ports).
struct equip_conf_t;

struct halyx_handler;

enum halyx_sock_id { HALYX_CMD_SOCK = 0, HALYX_STATUS_SOCK = 1, HALYX_DIS_SOCK = 2, HALYX_DBG_SOCK = 3 };
enum { HALYX_DEFAULT_CMD_PORT = 1234, HALYX_DEFAULT_STATUS_PORT = 1235, HALYX_DEFAULT_DISP_PORT = 1237,
       HALYX_DBG_PORT = 1210 };
enum { HALYX_BUF_SIZE = 4096, HALYX_HEAD_MAX = 4095, HALYX_PASS_MS = 300 };

// One server port; serves one client at a time, a new connection replaces it.
struct halyx_sock {
    int32_t id;
    const char *name;
    int32_t port;
    int32_t listen_fd;
    int32_t listen_valid;
    int32_t client_fd;
    char client_ip[16];
    int32_t client_port;
    int32_t cur_fd;
    int32_t client_valid;
    int32_t valid_cmd_num;
    int32_t invalid_cmd_num;
    int32_t invalid_head_num;
    int32_t connect_num;
    struct timeval create_time;
    struct timeval client_time;
    struct timeval last_cmd_time;
    struct timeval select_time;
    // Bytes received from the current client and not yet taken as a head:
    // a head may arrive in any number of segments, and pipelined requests
    // wait here for their turn.
    char pending[HALYX_BUF_SIZE];
    int32_t pending_len;
    // Bumped whenever the listening socket or the client changes, so that a
    // readiness seen before a change is not applied to its successor.
    uint32_t generation;
    // Set when a write to the current client missed its deadline or failed;
    // the loop then closes the client.
    int32_t write_failed;
};

// A periodic work item, called once per pass; the result 1 removes it.
struct halyx_work {
    list_head link;
    int (*callback)(halyx_handler *ctx, void *user_data);
    const char *name;
    void *user_data;
    int reg_count;
};

// A descriptor watcher, called once per pass in which its descriptor is
// readable.
struct halyx_fd_watch {
    list_head link;
    int (*callback)(halyx_handler *ctx, halyx_fd_watch *watch);
    const char *name;
    void *user_data;
    int reg_count;
    int fd;
    int pending;
};

typedef int (*halyx_connect_cb)(const char *client_ip, int disconnected);

struct halyx_handler {
    halyx_sock cmd_sock;
    halyx_sock status_sock;
    halyx_sock dis_sock;
    halyx_sock dbg_sock;
    halyx_sock *socks[4];
    int32_t sock_num;
    int32_t saved_stdout;
    int32_t saved_stderr;
    int32_t null_fd;
    int32_t verbose_protocol;
    int32_t redirect_stdout;
    int32_t redirect_stderr;
    int32_t show_status_msg;
    int32_t status_timeout_on;
    int32_t debug_mode;
    int32_t status_timeout;
    int32_t no_console;
    char remote_ip_file[100];
    char cmd_head[200];
    char equip_conf_path[100];
    list_head children;
    list_head cmds;
    list_head fd_watches;
    int32_t exit_flag;
    list_head works;
    char head_buf[HALYX_BUF_SIZE];
    int32_t head_len;
    int32_t head_size;
    char saved_body[HALYX_BUF_SIZE];
    int32_t saved_body_len;
    char rcv_buf[HALYX_BUF_SIZE];
    halyx_connect_cb client_connect_cb;
    int32_t restart_children;
    // Bytes of the saved body that the handler took as its data; they are
    // not parsed as the next request.
    int32_t saved_body_used;
    // While the display client receives standard output or error, they are
    // the non-blocking write end of this pipe; the loop moves its content
    // to the client without waiting. -1 when there is none.
    int32_t dis_pipe[2];
    // Bytes of output that did not fit towards the display client.
    uint64_t dis_dropped;
    // Children that exited too soon after their start, waiting for their
    // restart (halyx_child records without a process).
    list_head restarts;
    // Pids of processes started outside the child records (by argument
    // vector) that the reaper clears to -1 when it reaps them.
    pid_t *watched_pids[4];
};

// Construction. halyx_handler_init opens the ports (numbers from the
// equipment configuration, or the defaults for a null one), saves
// descriptors 1 and 2, applies no_console and ignores SIGPIPE.
halyx_handler *halyx_handler_new();
int halyx_handler_init(halyx_handler *ctx, const equip_conf_t *conf);
// The same with plain port numbers; a number outside 1..65535 takes the default.
int halyx_handler_init_ports(halyx_handler *ctx, int cmd_port, int status_port, int disp_port);
void free_halyx_handler(halyx_handler *ctx);
// Copies the command, status and display ports of an equipment configuration
// (its first three 32-bit fields, in that order).
void halyx_equip_conf_ports(const equip_conf_t *conf, int *cmd_port, int *status_port, int *disp_port);

// Options of the command line.
int set_verbose_protocol(halyx_handler *ctx, int value);
int set_show_status_msg(halyx_handler *ctx, int value);
int set_redirect_output(halyx_handler *ctx, int value);
int set_debug_mode(halyx_handler *ctx, int value);
int set_no_console(halyx_handler *ctx, int value);
int set_status_timeout(halyx_handler *ctx, int on, int seconds);
int set_remote_ip_file(halyx_handler *ctx, const char *path);
int clear_remote_ip_file(halyx_handler *ctx);
int set_cmd_head(halyx_handler *ctx, const char *head);
int set_client_connect_cb(halyx_handler *ctx, halyx_connect_cb cb);
int clear_client_connect_cb(halyx_handler *ctx);
int set_exit_flag(halyx_handler *ctx, int value);
int get_and_clear_exit_flag(halyx_handler *ctx);

// Work items and watchers run in registration order; registering a
// registered record does nothing.
int halyx_work_register(halyx_handler *ctx, halyx_work *work);
int halyx_work_unregister(halyx_handler *ctx, halyx_work *work);
int halyx_work_unregister_all(halyx_handler *ctx);
int halyx_fd_watch_register(halyx_handler *ctx, halyx_fd_watch *watch);
int halyx_fd_watch_unregister(halyx_handler *ctx, halyx_fd_watch *watch);
int halyx_fd_watch_unregister_all(halyx_handler *ctx);

// Runs passes until the exit flag is set; returns -1.
int halyx_main_loop(halyx_handler *ctx);
// After a failed wait: closes the clients (or listening sockets) whose
// descriptor is broken; returns how many ports were treated.
int check_bad_sockets(halyx_handler *ctx);
