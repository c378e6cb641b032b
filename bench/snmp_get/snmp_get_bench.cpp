// GetRequests answered per second by the SNMP agent on the daemon's event
// loop, against a bare UDP echo watched by the same loop in the same run:
// one request in flight, the same request bytes to both (sysUpTime.0 and
// the device-information object). The judged figure has the client and
// the loop on one CPU; the same rounds with them on two CPUs are shown.
//
// The agent binds port 161 and reads /home/httpd, so the benchmark runs
// itself inside tools/sandbox when it is not there yet.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_util.h"
#include "server/halyx_handler.h"
#include "snmp/BER_tree.h"
#include "snmp/SNMP_agent.h"

namespace {

constexpr int warmup = 500;
constexpr int echo_port = 1301;
const char *conf_path = "/home/httpd/saved_conf/SNMP_conf.xml";

std::atomic<bool> stop{false};

int watch_stop(halyx_handler *ctx, void *)
{
    if (stop)
        set_exit_flag(ctx, 1);
    return 0;
}

int echo_once(halyx_handler *, halyx_fd_watch *w)
{
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(w->fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n > 0)
        sendto(w->fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
    return 0;
}

int udp_bound(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("bind");
        exit(1);
    }
    return fd;
}

// The GetRequest: sysUpTime.0 and 1.3.6.1.4.1.40001.1.2.
std::vector<uint8_t> get_request()
{
    static const uint8_t msg[] = {0x30, 0x37, 0x02, 0x01, 0x00, 0x04, 0x06, 'g', 'a', 'n', 't', 'r', 'y', 0xa0,
                                  0x2a, 0x02, 0x02, 0x12, 0x34, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x1e,
                                  0x30, 0x0c, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00, 0x05,
                                  0x00, 0x30, 0x0e, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xb8, 0x41,
                                  0x01, 0x02, 0x05, 0x00};
    return std::vector<uint8_t>(msg, msg + sizeof msg);
}

// Round trips per second to port; each answer must be at least min_len bytes.
double measure(int fd, int port, const std::vector<uint8_t> &req, int count, size_t min_len)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t buf[1500];
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            perror("sendto");
            exit(1);
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) {
            fprintf(stderr, "no answer from port %d after %d requests\n", port, i);
            exit(1);
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < static_cast<ssize_t>(min_len)) {
            fprintf(stderr, "short answer (%zd bytes) from port %d\n", n, port);
            exit(1);
        }
    }
    return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void pin(pthread_t thread, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    int r = pthread_setaffinity_np(thread, sizeof set, &set);
    if (r != 0) {
        fprintf(stderr, "pthread_setaffinity_np(cpu %d): %s\n", cpu, strerror(r));
        exit(1);
    }
}

struct phase_result {
    double agent, echo;          // median rates of the rounds
    double ratio, low, high;     // median, least and greatest ratio of a round pair
};

// The client (this thread) on client_cpu and the loop on loop_cpu; rounds
// of echo and agent back to back, in alternating order, so that a slow
// moment of the machine hits both of a pair.
phase_result run_phase(pthread_t loop, int loop_cpu, int client_cpu, int client, const std::vector<uint8_t> &req,
                       size_t answer_min, int rounds, int per_round)
{
    pin(loop, loop_cpu);
    pin(pthread_self(), client_cpu);
    measure(client, echo_port, req, warmup, req.size());
    measure(client, SNMP_AGENT_PORT, req, warmup, answer_min);
    std::vector<double> echo, agent, ratio;
    for (int round = 0; round < rounds; round++) {
        double e, a;
        if (round % 2 == 0) {
            e = measure(client, echo_port, req, per_round, req.size());
            a = measure(client, SNMP_AGENT_PORT, req, per_round, answer_min);
        } else {
            a = measure(client, SNMP_AGENT_PORT, req, per_round, answer_min);
            e = measure(client, echo_port, req, per_round, req.size());
        }
        echo.push_back(e);
        agent.push_back(a);
        ratio.push_back(a / e);
    }
    return {median(agent), median(echo), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
            *std::max_element(ratio.begin(), ratio.end())};
}

// The agent's own work per answer, without sockets or loop.
double answer_us(const std::vector<uint8_t> &req)
{
    uint8_t out[SNMP_MSG_MAX];
    constexpr int count = 20000;
    double best = 1e30;
    for (int k = 0; k < 5; k++) {
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < count; i++)
            if (SNMP_agent_build_answer(&s_SNMP_agent, req.data(), static_cast<int>(req.size()), out, sizeof out) <= 0) {
                fprintf(stderr, "the agent does not answer the request\n");
                exit(1);
            }
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / count;
        best = us < best ? us : best;
    }
    return best;
}

void write_file(const char *path, const std::string &text)
{
    FILE *f = fopen(path, "w");
    if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0) {
        perror(path);
        exit(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench::in_sandbox())
        return bench::exec_in_sandbox(argc, argv, {});

    write_file("/home/httpd/sysname.xml", "<data><leftTopLable>bench device</leftTopLable></data>\n");
    write_file(conf_path, "<snmp_conf><root_oid>1.3.6.1.4.1.40001</root_oid><remote_IP>127.0.0.1</remote_IP>"
                          "<device_oid>1.3.6.1.4.1.40001.1.2</device_oid>"
                          "<enterprise_oid>1.3.6.1.4.1.40001.9</enterprise_oid></snmp_conf>\n");

    // The loop and the agent are set up here and then run only in the loop's thread.
    halyx_handler *ctx = halyx_handler_new();
    if (SNMP_agent_init(ctx) != 0) {
        fprintf(stderr, "the agent cannot bind port 161\n");
        return 1;
    }
    SNMP_agent_load_config(conf_path);
    std::vector<uint8_t> req = get_request();
    double work_us = answer_us(req);

    halyx_fd_watch echo = {};
    echo.name = "udp_echo";
    echo.callback = echo_once;
    echo.fd = udp_bound(echo_port);
    halyx_fd_watch_register(ctx, &echo);
    halyx_work stopper = {{}, watch_stop, "stop", nullptr, 0};
    halyx_work_register(ctx, &stopper);

    // One CPU for both, where a round trip costs two context switches; the
    // wake-up of a thread on another CPU of this VM takes 10 to 70 us and
    // varies from run to run, more than the agent's own work.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        perror("sched_getaffinity");
        return 1;
    }
    int cpu_a = sched_getcpu(), cpu_b = -1;
    if (cpu_a < 0 || !CPU_ISSET(cpu_a, &allowed))
        for (cpu_a = 0; !CPU_ISSET(cpu_a, &allowed); cpu_a++) {
        }
    for (int c = 0; c < CPU_SETSIZE && cpu_b < 0; c++)
        if (c != cpu_a && CPU_ISSET(c, &allowed))
            cpu_b = c;

    std::thread loop([ctx] { halyx_main_loop(ctx); });
    int client = udp_bound(0);
    // Two bindings answered: uptime and a 47-byte record, so the answer is longer than the request.
    size_t answer_min = req.size() + 40;
    phase_result one = run_phase(loop.native_handle(), cpu_a, cpu_a, client, req, answer_min, 11, 2000);
    phase_result two{};
    if (cpu_b >= 0)
        two = run_phase(loop.native_handle(), cpu_b, cpu_a, client, req, answer_min, 7, 500);
    stop = true;
    loop.join();
    close(client);
    close(echo.fd);
    SNMP_agent_close();
    free_halyx_handler(ctx);

    printf("snmp_get: GetRequests (sysUpTime.0 and the device record), one in flight, on one event loop;"
           " rounds of agent and echo interleaved, medians\n");
    printf("  client and loop on CPU %d, 11 rounds of 2000 each:\n", cpu_a);
    printf("    SNMP agent:    %.0f requests/s\n", one.agent);
    printf("    bare UDP echo: %.0f round trips/s\n", one.echo);
    printf("    ratio per round pair: median %.2f (%.2f to %.2f)\n", one.ratio, one.low, one.high);
    if (cpu_b >= 0) {
        printf("  client on CPU %d, loop on CPU %d, 7 rounds of 500 (not judged: the cross-CPU wake-up,"
               " slow and noisy here, dominates):\n", cpu_a, cpu_b);
        printf("    SNMP agent %.0f/s, echo %.0f/s, ratio median %.2f (%.2f to %.2f)\n", two.agent, two.echo,
               two.ratio, two.low, two.high);
    }
    printf("  the agent's own work (decode, answer, encode; no socket): %.2f us per request\n", work_us);
    printf("  ratio to the echo on one CPU: %.2f (target >= 0.50): %s\n", one.ratio, one.ratio >= 0.5 ? "met" : "MISSED");
    return 0;
}
