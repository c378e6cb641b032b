// SCAN: asks the scanner for one input's PSI/SI document. The request goes
// into the device-state block; a work item polls for the scanner's result
// and then answers the connection that asked (nothing when it has gone).
// One scan is followed at a time: a new request abandons the old one.
#pragma once

#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"

#include <cstdint>

// Document paths: beneath temp_conf, at most this long (the state block's
// field holds 119 characters; longer paths are refused, never cut).
enum { SCAN_XML_PATH_MAX = 118 };

struct s_check_scan_t {
    int status;
    int fd;
    int port; // input index: 0 .. asi_in_num - 1 ASI, asi_in_num the IP input
    // The connection that asked: its port record and that record's
    // generation at the time of the request.
    halyx_sock *sock;
    uint32_t generation;
};

int cmd_scan_register(halyx_handler *ctx);
int cmd_scan_unregister(halyx_handler *ctx);
int cmd_scan_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data, halyx_handler *ctx);
// The work item "check_scan": 0 while waiting, 1 when the result was handled.
int check_scan(halyx_handler *ctx, void *user_data);
int is_scan_running();
