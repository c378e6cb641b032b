// Timing for the benchmarks (the best of several runs of a step, in ms),
// and the run inside tools/sandbox.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// The source tree the benchmark was built from (a compile definition).
#ifndef HX_SOURCE_ROOT
#define HX_SOURCE_ROOT "."
#endif

namespace bench {

inline double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The shortest of `runs` timed calls of f (which returns false on failure);
// -1 when a call failed.
template <class F>
double best_of(int runs, F f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        double t0 = now_ms();
        if (!f())
            return -1;
        double t = now_ms() - t0;
        if (t < best)
            best = t;
    }
    return best;
}

// A TCP connection to 127.0.0.1:port with Nagle off, retried for about
// `tries` × 10 ms while the server comes up; exits the benchmark when it fails.
inline int connect_loopback(int port, int tries = 300)
{
    for (int i = 0; i < tries; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        usleep(10000);
    }
    fprintf(stderr, "cannot connect to port %d\n", port);
    exit(1);
}

inline bool in_sandbox()
{
    const char *s = getenv("HX_SANDBOX");
    return s && strcmp(s, "1") == 0;
}

// Runs this program again inside tools/sandbox ($HX_SOURCE_DIR, else the
// tree it was built from) with these sandbox options; returns 1 only when
// that fails.
inline int exec_in_sandbox(int argc, char **argv, std::initializer_list<const char *> options)
{
    const char *src = getenv("HX_SOURCE_DIR");
    std::string sandbox = std::string(src && *src ? src : HX_SOURCE_ROOT) + "/tools/sandbox";
    std::vector<char *> args{sandbox.data()};
    for (const char *o : options)
        args.push_back(const_cast<char *>(o));
    args.push_back(const_cast<char *>("--"));
    for (int i = 0; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(sandbox.c_str(), args.data());
    perror(sandbox.c_str());
    return 1;
}

} // namespace bench
