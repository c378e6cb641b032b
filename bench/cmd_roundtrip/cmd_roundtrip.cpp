// Request round trips on one connection: 10,000 requests in a row to a
// registered command that only replies, against the floor of a bare TCP
// echo of the same bytes measured in the same run.
//
// The server binds its fixed ports, so the benchmark runs itself inside
// tools/sandbox (a network namespace of its own) when it is not there yet.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_util.h"
#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"

namespace {

constexpr int requests = 10000;
constexpr int warmup = 200;
// Fixed port of the echo floor; the command server is reached on 1234 in main, so the two
// listeners must not share a port.
constexpr int echo_port = 1300;
// expected_reply must match the reply that the server builds from set_cmd_head's "MUX" and
// cmd_noop's 501 "NOOP OK!". Any change to either side fails the memcmp in measure, and the
// benchmark exits.
const std::string request = "MUX#\nNOOP#\n#\n";
const std::string expected_reply = "MUX#\n501 NOOP OK!#\n#\n";

// Written by main and read by watch_stop on the server thread, hence atomic.
std::atomic<bool> stop{false};

int cmd_noop(int fd, int, char **, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    halyx_cmd_reply(ctx, fd, 501, "NOOP OK!");
    return 0;
}

// Registered as a work item so the server loop can see stop. Main sets stop only after its last
// reply has been read, then joins the server thread.
int watch_stop(halyx_handler *ctx, void *)
{
    if (stop)
        set_exit_flag(ctx, 1);
    return 0;
}

void run_server()
{
    // Static, so the registered records live for the whole program rather than only for this
    // call's frame.
    static halyx_cmd noop = {{}, cmd_noop, "NOOP", nullptr, 0};
    static halyx_work stopper = {{}, watch_stop, "stop", nullptr, 0};
    halyx_handler *ctx = halyx_handler_new();
    halyx_handler_init_ports(ctx, 0, 0, 0);
    set_cmd_head(ctx, "MUX");
    halyx_cmd_register(ctx, &noop);
    halyx_work_register(ctx, &stopper);
    halyx_main_loop(ctx);
    free_halyx_handler(ctx);
}

// Echoes whatever one client sends until it leaves.
void run_echo(int listen_fd)
{
    // Accepts a single client, the one echo connection main opens. When main closes it, read
    // returns 0, the loop ends, and echo.join() can return.
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0)
        return;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        if (write(fd, buf, static_cast<size_t>(n)) != n)
            break;
    close(fd);
}

int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // SO_REUSEADDR, so rebinding the fixed port soon after an earlier run is not refused; a
    // failure to bind or listen ends the benchmark.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        perror("echo listen");
        exit(1);
    }
    return fd;
}


struct figures {
    double per_second;
    double p50_us, p99_us;
};

// Sends the request, waits for the whole expected answer, `count` times.
figures measure(int fd, const std::string &answer, int count)
{
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(count));
    char buf[4096];
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            perror("write");
            exit(1);
        }
        size_t got = 0;
        // Reads until at least the whole answer has arrived. Any extra bytes make got exceed
        // answer.size(), and the check below rejects them.
        while (got < answer.size()) {
            ssize_t n = read(fd, buf + got, sizeof buf - got);
            if (n <= 0) {
                fprintf(stderr, "connection lost after %d requests\n", i);
                exit(1);
            }
            got += static_cast<size_t>(n);
        }
        if (got != answer.size() || memcmp(buf, answer.data(), got) != 0) {
            fprintf(stderr, "unexpected answer: %.*s\n", static_cast<int>(got), buf);
            exit(1);
        }
        // Each latency covers the write and every read of one request, in microseconds.
        lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::sort(lat.begin(), lat.end());
    // Percentiles are taken by index into the sorted latencies. For 10,000 requests, p50 is
    // lat[5000] and p99 is lat[9900]; for the 200 warm-up requests, they are lat[100] and
    // lat[198].
    return {count / total, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char **argv)
{
    // execv replaces this process, so control returns here only when the exec failed.
    if (!bench::in_sandbox())
        return bench::exec_in_sandbox(argc, argv, {});

    int echo_listen = listen_on(echo_port);
    std::thread echo(run_echo, echo_listen);
    std::thread server(run_server);

    int efd = bench::connect_loopback(echo_port);
    // The warm-up figures are discarded; only the second call on each connection is reported.
    measure(efd, request, warmup);
    figures floor = measure(efd, request, requests);
    close(efd);
    echo.join();
    close(echo_listen);

    int cfd = bench::connect_loopback(1234);
    measure(cfd, expected_reply, warmup);
    figures cmd = measure(cfd, expected_reply, requests);
    close(cfd);
    // Set only after the command connection is closed, so the server does not stop during the
    // measured requests.
    stop = true;
    server.join();

    printf("cmd_roundtrip: %d requests on one connection\n", requests);
    printf("  command server: %.0f requests/s, p50 %.1f us, p99 %.1f us\n", cmd.per_second, cmd.p50_us, cmd.p99_us);
    printf("  bare TCP echo:  %.0f round trips/s, p50 %.1f us, p99 %.1f us\n", floor.per_second, floor.p50_us,
           floor.p99_us);
    printf("  ratio to the echo floor: %.2f of its rate, p99 %.2fx\n", cmd.per_second / floor.per_second,
           cmd.p99_us / floor.p99_us);
    // The target is absolute, and the ratios above are only printed. The exit status is 0 whether
    // it is met or missed.
    bool met = cmd.per_second >= 5000 && cmd.p99_us < 2000;
    printf("  target (>= 5000 requests/s, p99 < 2 ms): %s\n", met ? "met" : "MISSED");
    return 0;
}
