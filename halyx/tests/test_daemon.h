// What the two test daemons (halyx_test_daemon, cmd_test_daemon) share:
// the event log ($HX_EVENT_LOG, default /home/httpd/run/events.log) and the
// run of the loop with the children started.
#pragma once

#include "server/halyx_child.h"
#include "server/halyx_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_daemon {

inline std::string &log_path()
{
    static std::string path = [] {
        const char *l = getenv("HX_EVENT_LOG");
        return std::string(l ? l : "/home/httpd/run/events.log");
    }();
    return path;
}

// Appends one line to the event log.
inline void append(const std::string &line)
{
    int fd = open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t r = write(fd, l.data(), l.size());
    (void)r;
    close(fd);
}

// The device-event notifier: "EVENT TEXT CODE" lines.
inline int record_event(int event, const char *text, int code)
{
    append(std::to_string(event) + " " + (text ? text : "") + " " + std::to_string(code));
    return 0;
}

// Starts each child (restarted when it ends), reports "main start" and runs
// the loop until its exit flag.
inline void run(halyx_handler *ctx, std::vector<std::string> &children)
{
    enable_child_restart(ctx);
    for (std::string &c : children) {
        char *cargv[] = {c.data(), nullptr};
        start_child(ctx, cargv, nullptr, nullptr);
    }
    puts("main start \r");
    fflush(stdout);
    halyx_main_loop(ctx);
}

} // namespace test_daemon
