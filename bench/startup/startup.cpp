// Start-up time of halyx: from its start until the command port answers,
// with 2 and with 64 multiplexer ports, against the two sleeps the start-up
// makes (1 s and 100 ms) measured as the floor in the same run.
//
//   startup                 runs each case in its own tools/device
//   startup --inside N      (in the device) restarts halyx there and times it
#include "common/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The median at the end of inside() is the middle of the sorted times, so with 3 runs it is the
// second fastest.
constexpr int RUNS = 3;

// The steady clock's epoch is arbitrary, so only differences of these values mean anything.
double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One request on the command port; true once an answer came back. The
// listening port exists before the start-up, so the connection waits in
// its backlog until the loop serves it.
bool command_port_answers()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1234);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive timeout bounds each read at 30 s, so a loop that accepts but never replies
    // cannot hold the poll forever.
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        // The request counts as answered only when "602" appears anywhere in the reply; sizeof
        // less one leaves out the terminating NUL.
        const char req[] = "MUX#\nDEVICE_READY#\n#\n";
        if (write(s, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
            std::string got;
            char buf[512];
            ssize_t n;
            while ((n = read(s, buf, sizeof buf)) > 0) {
                got.append(buf, static_cast<size_t>(n));
                // Reading ends at the "#\n#\n" terminator, or when the peer closes or the timeout
                // makes read fail.
                if (got.size() >= 4 && got.compare(got.size() - 4, 4, "#\n#\n") == 0)
                    break;
            }
            ok = got.find("602") != std::string::npos;
        }
    }
    close(s);
    return ok;
}

// Polls every 10 ms, ms / 10 times (5000 gives 500 tries); the process counts as gone when its
// stat file is missing or its state is 'Z'. The last ')' is searched because the command name
// inside parentheses may itself contain ')'.
bool wait_gone(pid_t pid, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE *f = fopen(path, "r");
        if (!f)
            return true;
        char buf[512] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        const char *r = strrchr(buf, ')');
        if (n && r && r[1] == ' ' && r[2] == 'Z')
            return true;
        usleep(10000);
    }
    return false;
}

int inside(int ports)
{
    const char *wd = getenv("HX_DEVICE_WD");
    const char *first = getenv("HX_HALYX_PID");
    if (!wd || !first)
        return 2;
    // The first halyx is not this process's child, so it cannot be reaped with waitpid; wait_gone
    // watches /proc instead.
    pid_t old = atoi(first);
    kill(old, SIGTERM);
    if (!wait_gone(old, 5000))
        return 2;

    // The floor: the start-up's own sleeps, here.
    double t0 = now_ms();
    sel_ms_sleep(1000);
    sel_ms_sleep(100);
    double floor_ms = now_ms() - t0;

    std::vector<double> times;
    for (int r = 0; r < RUNS; r++) {
        usleep(300000);
        // The clock starts before fork, so fork and exec count in the start-up time.
        double start = now_ms();
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(wd) != 0)
                _exit(127);
            // halyx's output goes to /dev/null so that only the result line reaches run_case's
            // pipe.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("./halyx", "./halyx", "-c", "/home/httpd/saved_conf/equip_config.xml", static_cast<char *>(nullptr));
            _exit(127);
        }
        bool ok = false;
        while (!ok && now_ms() - start < 30000) {
            ok = command_port_answers();
            if (!ok)
                usleep(2000);
        }
        // The time includes the final successful request, up to 2 ms of polling slack.
        double took = now_ms() - start;
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
        // A run that answered but did not exit with status 0 after SIGTERM, including a death by
        // signal, also fails the case.
        if (!ok || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "startup: halyx with %d ports did not answer or exit cleanly\n", ports);
            return 1;
        }
        times.push_back(took);
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    // This line, ports, median and floor, is what run_case parses with fscanf.
    printf("%d %.1f %.1f\n", ports, median, floor_ms);
    return 0;
}

int run_case(const std::string &src, const std::string &self, int ports, double *ms, double *floor_ms)
{
    // f is the smallest power of two not below ports: 2 gives 1 and 0x1311f100, 64 gives 6 and
    // 0x6311f100.
    int f = 0;
    while ((1 << f) < ports)
        f++;
    char hw[32];
    snprintf(hw, sizeof hw, "0x%x", (f << 28) | 0x0311f100);
    char dir[] = "/tmp/hx-bench-startup.XXXXXX";
    if (!mkdtemp(dir))
        return -1;
    // The rm after ';' runs whether or not make_ports.py or the device run succeeded.
    std::string cmd = "/usr/bin/python3 " + src + "/tests/system/make_ports.py " + std::to_string(ports) + " " + dir +
                      " && " + src + "/tools/device --saved " + dir + " --emu '--hw-info " + hw + "' -- " + self +
                      " --inside " + std::to_string(ports) + " 2>/dev/null; rm -rf " + dir;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    int got_ports = 0;
    int n = fscanf(p, "%d %lf %lf", &got_ports, ms, floor_ms);
    int st = pclose(p);
    // The echoed port count must match, so a line from another case is rejected.
    return n == 3 && got_ports == ports && st == 0 ? 0 : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--inside") == 0)
        return inside(atoi(argv[2]));
    const char *src = getenv("HX_SOURCE_DIR");
    std::string source = src ? src : ".";
    char self[4096];
    // readlink does not terminate its result, hence the explicit NUL after it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    int status = 0;
    for (int ports : {2, 64}) {
        double ms = 0, floor_ms = 0;
        // A failed case sets the exit status but the other case still runs.
        if (run_case(source, self, ports, &ms, &floor_ms) != 0) {
            fprintf(stderr, "startup: the %d-port case failed\n", ports);
            status = 1;
            continue;
        }
        printf("startup %2d ports: %.0f ms until the command port answers (median of %d), floor %.0f ms, ratio %.2f%s\n",
               ports, ms, RUNS, floor_ms, ms / floor_ms, ports == 64 ? " (target <= 1.5)" : "");
    }
    return status;
}
