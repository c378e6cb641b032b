// APPLY: makes the device take up a configuration file of the working
// directory: "APPLY -t KIND ARGUMENT" with the attribute PORT (counted from
// 1). One reply per request; device events for the kinds that have one.
//
// PORT is read strictly: a plain decimal number from 1 to mux_port_num
// (for SET_CHANNEL, whose PORT is the channel code itself, any positive
// number); anything else is answered 607 before anything is applied.
// Argument paths that name a file (MUX, PSI, SNMP) must be regular files
// beneath temp_conf or saved_conf, at most 98 characters long; other paths
// are answered as a failed apply and nothing is read.
#pragma once

#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"

#define TELNETD_PROGRAM "telnetd"

int cmd_apply_register(halyx_handler *ctx);
int cmd_apply_unregister(halyx_handler *ctx);
int cmd_apply_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data, halyx_handler *ctx);
// The kind dispatch; port is the 0-based port index (PORT - 1).
int cmd_apply_type(int fd, int argc, char **argv, halyx_handler *ctx, int port);

// The PORT attribute as a plain decimal number from 1 to max; 0 when its
// value is zero, PORT_NOT_IN_RANGE when it is anything else (empty, signed,
// text, trailing characters, above max); -1 when the request has none.
// Shared with SCAN.
enum { PORT_NOT_IN_RANGE = -2 };
int cmd_port_attr(const halyx_cmd_request *req, int max);
// The 607 reply for a PORT that cmd_port_attr refused (0 or
// PORT_NOT_IN_RANGE); the text names the allowed range.
void reply_port_refused(halyx_handler *ctx, int fd, int port, int max);

// Tells the scanner that the SUB and IP sources may have changed: raises
// mux_changed_flag at index mux_port_num, and pelvo rebuilds its source list.
void announce_source_list_change();
// Whether the multiplexer configuration at path takes programs (or the whole
// stream) from a SUB or IP source; false when it does not read.
bool mux_conf_takes_sub_or_ip(const char *path);
