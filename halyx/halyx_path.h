// Confinement of the paths that network commands name. A confined path is
// absolute, lies beneath the allowed directory, has no empty, "." or ".."
// component, passes no symbolic link, is at most max_len characters long
// (longer is refused, never cut), and names a regular file (or, for a
// write, a file that does not exist yet in an existing directory).
// One check for every command: READ, WRITE, UPDATE beneath /home/httpd;
// CHANGE_IP and APPLY under temp_conf or saved_conf; SCAN under temp_conf.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#define HTTPD_DIR "/home/httpd"
#define HTTPD_TEMP_CONF_DIR "/home/httpd/temp_conf"
#define HTTPD_SAVED_CONF_DIR "/home/httpd/saved_conf"
#define HTTPD_DEFAULT_CONF_DIR "/home/httpd/default_conf"
#define HTTPD_RUN_DIR "/home/httpd/run"

// Field limits: configuration paths travel in 100-byte fields (98
// characters), file-transfer paths in reply texts.
enum { CONF_PATH_MAX = 98, HTTPD_PATH_MAX = 255 };

enum confine_kind {
    CONFINE_READ = 0,  // an existing regular file
    CONFINE_WRITE = 1, // a regular file or no file; every directory on the way exists
};

// 0 when path is confined beneath dir as kind asks, else -1 with errno:
// EINVAL (form, "." or ".."), ENAMETOOLONG, EACCES (outside dir), ELOOP (a
// symbolic link), ENOENT, ENOTDIR, EISDIR or EPERM (not a regular file).
int confine_path(const char *path, const char *dir, int kind, size_t max_len);

// The same check against temp_conf, then saved_conf.
int confine_conf_path(const char *path, int kind);

// Opens a confined existing regular file read-only without following any
// link and without blocking (a FIFO is refused, never opened for long);
// the descriptor (close-on-exec) with *st filled, or -1 with errno as above.
int open_confined(const char *path, const char *dir, size_t max_len, struct stat *st);

// Removes a directory tree without following links; 0, or -1 when some
// entry could not be removed. A missing path is success.
int remove_tree(const char *path);
