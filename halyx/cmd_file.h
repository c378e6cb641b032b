// File transfer over the command connection (READ, WRITE) and the
// configuration backup (SAVE_AS, LOAD_FROM).
//
// READ takes paths confined beneath /home/httpd, WRITE only the files that
// peers may put there (ui_file_allowed, halyx_path.h).
// WRITE receives the whole body before anything is written, never writes
// over a program, and replaces the file atomically (mode from
// conf_file_mode): a failed WRITE leaves the old file as it was.
#pragma once

#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"

#define CONFIG_BACKUP_FILE "/home/httpd/run/config_backup.tar.gz"

enum { FILE_PIECE = 4096, WRITE_MAX_LEN = 16777216, READ_TIMEOUT_MS = 300, WRITE_TIMEOUT_MS = 20000 };

int cmd_read_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data, halyx_handler *ctx);
int cmd_write_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data, halyx_handler *ctx);
int cmd_save_as_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data, halyx_handler *ctx);
int cmd_load_from_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data,
                          halyx_handler *ctx);

int cmd_read_register(halyx_handler *ctx);
int cmd_read_unregister(halyx_handler *ctx);
int cmd_write_register(halyx_handler *ctx);
int cmd_write_unregister(halyx_handler *ctx);
int cmd_save_as_register(halyx_handler *ctx);
int cmd_save_as_unregister(halyx_handler *ctx);
int cmd_load_from_register(halyx_handler *ctx);
int cmd_load_from_unregister(halyx_handler *ctx);

// Sends the file's bytes in pieces of at most 4096, waiting up to
// timeout_ms / 3 for room before each write (the third wait in a row that
// finds no room ends it); the bytes sent, or -1.
int send_file_to_fd(int sock, const char *path, int timeout_ms);
// The same for exactly len bytes of an open file.
long send_fd_bytes(int sock, int fd, long long len, int timeout_ms);

// Receives length bytes for path (the saved body first, then the socket)
// and writes them as the new file; the bytes written or -1. Replies 601
// when path may not be written, 604 when the whole body has not arrived
// within timeout_ms or on the third time-out: a wait of timeout_ms / 3 that
// does not bring a whole piece (4096 bytes, or what remains when less)
// counts as one. A refused path is answered after its body, within the
// same bound.
int recv_file_from_fd(int sock, const char *path, int timeout_ms, int length, halyx_handler *ctx);

// 0 when path may be written by WRITE: one of the files of ui_file_allowed
// (halyx_path.h), a regular file or none, not executable, not in the
// daemon's program directory.
int write_path_allowed(const char *path);
