// The status-message block: the last error, warning, information and CRC-error
// text, passed between processes through a small SysV segment that each
// process attaches on its first put or get. Taking a text clears it.
#pragma once

#define STATUS_MSG_SHM_ID_FILE "/home/httpd/run/status_msg_shm_id"
#define STATUS_MSG_SHM_SIZE 1280
#define STATUS_MSG_LEN 256
#define FILE_SET_XML "/home/httpd/saved_conf/file_set.xml"

struct status_msg_shm {
    char error_msg[STATUS_MSG_LEN];
    char warn_msg[STATUS_MSG_LEN];
    char info_msg[STATUS_MSG_LEN];
    char CRC_msg[STATUS_MSG_LEN];
    char unused[STATUS_MSG_LEN];
};
static_assert(sizeof(status_msg_shm) == STATUS_MSG_SHM_SIZE);

int create_status_msg_shm();
int attach_status_msg_shm();

// printf-style; at most 254 characters are kept. The formatter's result.
int put_error_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int put_warn_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int put_info_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int put_CRC_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The text (in a static buffer per function) once, then null until the next put.
const char *get_error_msg();
const char *get_warn_msg();
const char *get_info_msg();
const char *get_CRC_msg();

int write_file_set_xml();
