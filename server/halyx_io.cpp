/*
 * Bounded waits and writes on descriptors, built on poll() and the monotonic clock. wait_fd serves
 * both the exported waits and the waits inside halyx_write_all. write_once tries send() first;
 * once a descriptor proves not to be a socket, it switches the caller's flag so later attempts go
 * straight to poll() and write(). halyx_write_all retries until its deadline, while
 * halyx_write_nonblock makes one attempt and reports a full buffer as zero bytes.
 */
#include "server/halyx_io.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int64_t halyx_monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static int wait_fd(int ms, int fd, short events)
{
    if (ms < 0)
        ms = 0;
    int64_t start = halyx_monotonic_ms();
    int left = ms;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left);
        if (r > 0) {
            // POLLNVAL means fd is not open; POLLERR or POLLHUP count as ready, so the caller's
            // next read or write reports the condition.
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        // The remainder is measured from the first start, so a 300 ms wait interrupted after 120
        // ms polls again for 180 ms.
        left = ms - static_cast<int>(halyx_monotonic_ms() - start);
        if (left <= 0)
            return 0;
    }
}

int sel_ms_sleep_wr_fd(int ms, int fd) { return wait_fd(ms, fd, POLLOUT); }
int sel_ms_sleep_rd_fd(int ms, int fd) { return wait_fd(ms, fd, POLLIN); }

// One attempt that never blocks on a socket; other descriptors (console,
// pipe, file) are written only when poll() reports room.
static long write_once(int fd, const char *p, size_t len, bool *is_socket)
{
    if (*is_socket) {
        ssize_t n = send(fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        // Only ENOTSOCK switches to the write() path; EAGAIN and every other send() error go back
        // to the caller.
        if (n >= 0 || errno != ENOTSOCK)
            return n;
        *is_socket = false;
    }
    struct pollfd q = {fd, POLLOUT, 0};
    int r = poll(&q, 1, 0);
    if (r < 0)
        return -1;
    if (r == 0) {
        errno = EAGAIN;
        return -1;
    }
    return write(fd, p, len);
}

long halyx_write_all(int fd, const void *data, size_t len, int timeout_ms)
{
    if (fd < 0 || (!data && len)) {
        errno = EINVAL;
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    // A timeout of zero or less puts the deadline at now, so a full buffer ends the loop after the
    // first attempt.
    int64_t deadline = halyx_monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    bool is_socket = true;
    size_t sent = 0;
    while (sent < len) {
        long n = write_once(fd, p + sent, len - sent, &is_socket);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int64_t left = deadline - halyx_monotonic_ms();
        if (left <= 0)
            break;
        if (wait_fd(static_cast<int>(left), fd, POLLOUT) < 0)
            return -1;
    }
    if (sent == len)
        return static_cast<long>(len);
    if (sent == 0)
        return 0;
    errno = ETIMEDOUT;
    return -1;
}

long halyx_write_nonblock(int fd, const void *data, size_t len)
{
    bool is_socket = true;
    for (;;) {
        long n = write_once(fd, static_cast<const char *>(data), len, &is_socket);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}
