// Programs run by the daemon's commands: started by argument vector
// (spawn_argv, wait_argv, run_argv_limited in common/common.h), and signals
// to other processes found by their name.
#pragma once

#include "common/common.h"

// Sends sig to every process whose name (/proc/PID/comm) is name, except
// this process; returns how many were signalled.
int signal_by_name(const char *name, int sig);
