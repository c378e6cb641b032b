// Programs run by the daemon's commands: argument vectors only (no shell),
// no descriptor inherited beyond the three standard ones, an optional time
// limit, and signals to other processes found by their name.
#pragma once

#include <sys/types.h>

// Starts argv[0] (searched in PATH) with argv in its own process group;
// in_fd and out_fd become its standard input and output (-1: the daemon's
// own), every other descriptor above 2 is closed. The pid, or -1.
pid_t spawn_argv(const char *const argv[], int in_fd, int out_fd);

// Waits for the process started by spawn_argv: its exit status (128 +
// signal when killed, 127 when it could not be executed). When timeout_ms
// (> 0) passes first, its whole process group is killed and reaped and the
// result is -1 with errno ETIMEDOUT.
int wait_argv(pid_t pid, int timeout_ms);

// spawn_argv and wait_argv in one; -1 when it could not be started.
int run_argv_limited(const char *const argv[], int in_fd, int out_fd, int timeout_ms);

// Sends sig to every process whose name (/proc/PID/comm) is name, except
// this process; returns how many were signalled.
int signal_by_name(const char *name, int sig);
