// Supervised children: started with an argument vector (no shell), their
// standard output and error relayed by the loop, every exit appended to
// the exit log, and restarted while their program file exists, at most once
// per 300 ms: a child that ends sooner after its start waits for the rest
// of that time. The exit log is rotated once it reaches 64 KiB (the
// previous one is kept beside it with ".1").
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "device/list.h"
#include "server/halyx_handler.h"

#define HALYX_CHILD_LOG "/home/httpd/run/dead_children.log"
#define HALYX_CHILD_LOG_OLD HALYX_CHILD_LOG ".1"

enum { HALYX_CHILD_ARGS = 32, HALYX_CHILD_LOG_MAX = 64 * 1024, HALYX_RESTART_GAP_MS = 300 };

typedef void (*halyx_child_exit_cb)(halyx_handler *ctx, void *user_data);

struct halyx_child {
    list_head link;
    pid_t pid;
    char *argv[HALYX_CHILD_ARGS];
    int f2c_fds[2];
    int c2f_fds[2];
    halyx_child_exit_cb exit_cb;
    void *user_data;
    int no_restart;
    int64_t start_ms;  // monotonic time of the start
    uint64_t dropped;  // output bytes that descriptor 1 had no room for
};

// Starts argv (its first 31 words); returns the pid or -1. A program that
// cannot be executed ends with status 127. The child gets SIGTERM when the
// daemon ends, however it ends, and does not run at all when the daemon
// ended before its set-up.
pid_t start_child(halyx_handler *ctx, char *const argv[], halyx_child_exit_cb exit_cb, void *user_data);
// Reaps every exited child, then starts the restarts that are due. A
// reaped process whose pid a watched slot holds sets that slot to -1.
int reap_exited_children(halyx_handler *ctx);
// Watches *slot, the pid of a process started without a child record: once
// the reaper has collected it, the pid may be reused and must not be
// signalled. 0, or -1 when every watch slot is taken.
int watch_child_pid(halyx_handler *ctx, pid_t *slot);
// Starts the waiting restarts whose time has come (all of them are dropped
// while restarts are off); returns how many were started.
int start_due_children(halyx_handler *ctx);
// Milliseconds until the next waiting restart is due (0: now), -1 for none.
int child_restart_due_ms(halyx_handler *ctx);
int reap_halyx_child(halyx_handler *ctx, pid_t pid, int status);
int reap_first_child(halyx_handler *ctx);
int kill_child_by_name(halyx_handler *ctx, const char *name, int sig);
int kill_child_by_pid(halyx_handler *ctx, pid_t pid, int sig);
int signal_all_children(halyx_handler *ctx, int sig);
int kill_all_children(halyx_handler *ctx);
int enable_child_restart(halyx_handler *ctx);
int disable_child_restart(halyx_handler *ctx);
// Copies at most max pids in list order; returns how many.
int get_child_pids(halyx_handler *ctx, pid_t *pids, int max);
void show_children(halyx_handler *ctx);
// Relays at most 2000 bytes of the child's output to descriptor 1 without
// waiting for room (what does not fit is dropped and counted in `dropped`);
// returns the bytes read, 0 when none are there now, -1 at the end of its
// output (the pipe is then closed and no longer watched) or on an error.
int relay_child_output(halyx_child *child);
