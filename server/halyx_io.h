// Descriptor waits and bounded writes used by the command server, the file
// transfers and the child-output relay. Waits use poll(), so descriptors
// of any number work.
#pragma once

#include <cstddef>
#include <cstdint>

// Wait at most ms milliseconds for fd to become writable (readable): 1 ready
// (an error or hang-up condition counts as ready), 0 timed out, -1 error
// (a descriptor that is not open gives -1 with errno EBADF). A signal
// restarts the wait with the time that remains.
int sel_ms_sleep_wr_fd(int ms, int fd);
int sel_ms_sleep_rd_fd(int ms, int fd);

// Writes all len bytes, waiting for room until timeout_ms have passed.
// Returns len; 0 when the deadline passed before any byte went out; -1 on an
// error or when the deadline cut the data short (errno ETIMEDOUT).
// Never raises SIGPIPE.
long halyx_write_all(int fd, const void *data, size_t len, int timeout_ms);

// Writes what fits now without waiting; returns the bytes written (0 when
// there is no room) or -1 on an error.
long halyx_write_nonblock(int fd, const void *data, size_t len);

// Milliseconds of the monotonic clock.
int64_t halyx_monotonic_ms();
