// Confinement of the paths that peers name (daemon commands, scan
// requests). A confined path is absolute, lies beneath the allowed
// directory, has no empty, "." or ".." component and no control byte
// (below 0x20, or 0x7f), passes no symbolic link,
// is at most max_len characters long (longer is refused, never cut), and
// names a regular file (or, for a write, a file that does not exist yet in
// an existing directory).
#pragma once

#include <cstddef>
#include <sys/stat.h>

enum confine_kind {
    CONFINE_READ = 0,  // an existing regular file
    CONFINE_WRITE = 1, // a regular file or no file; every directory on the way exists
};

// 0 when path is confined beneath dir as kind asks, else -1 with errno:
// EINVAL (form, "." or "..", a control byte), ENAMETOOLONG, EACCES (outside dir), ELOOP (a
// symbolic link), ENOENT, ENOTDIR, EISDIR or EPERM (not a regular file).
int confine_path(const char *path, const char *dir, int kind, size_t max_len);

// Opens a confined existing regular file read-only without following any
// link and without blocking (a FIFO is refused, never opened for long);
// the descriptor (close-on-exec) with *st filled, or -1 with errno as above.
int open_confined(const char *path, const char *dir, size_t max_len, struct stat *st);
