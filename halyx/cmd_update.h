// UPDATE: installs an uploaded logo or sysname.xml for the web pages, or
// checks, unpacks and runs an update package.
//
// The uploaded file is a confined path beneath /home/httpd. A package is
// checked member by member while it is unpacked into a fresh directory
// (tar_check.h), which then replaces /home/httpd/run/tar_dir/; its
// update.sh runs as "sh update.sh" (no shell command line) with a time
// limit, and its exit status decides the reply.
#pragma once

#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"

#define UPDATE_TAR_DIR "/home/httpd/run/tar_dir"
#define SYSNAME_XML "/home/httpd/sysname.xml"

enum { UPDATE_FILE_MAX = 100000, UPDATE_SCRIPT_TIMEOUT_MS = 600000, BOARD_LABEL_LEN = 64 };

int cmd_update_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data, halyx_handler *ctx);
int cmd_update_register(halyx_handler *ctx);
int cmd_update_unregister(halyx_handler *ctx);

// 1 when the unpacked package's board label starts with the installed one
// (or no installed sysname.xml can be read), else 0.
int check_board_type();
