// Owner of one file descriptor: closes it when it goes out of scope unless
// released.
#pragma once

#include <unistd.h>

struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() { reset(-1); }
    // Closes the descriptor held and takes f.
    void reset(int f)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};
