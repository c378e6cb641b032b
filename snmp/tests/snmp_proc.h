// A program run beside a test with pipes to its standard input and output:
// line-wise conversation, reads with a deadline, termination by signal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace snmp_test {

class Proc {
public:
    // Standard error goes to /dev/null unless keep_stderr.
    explicit Proc(const std::vector<std::string> &args, bool keep_stderr = false)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (!keep_stderr)
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Proc() { stop(SIGTERM); }
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;

    bool running() const { return pid_ > 0; }

    bool write_line(const std::string &line)
    {
        std::string l = line + "\n";
        return to_ >= 0 && write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }

    // The next line of its output; false at the deadline or at its end.
    bool read_line(std::string *line, int timeout_ms = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0 || from_ < 0)
                return false;
            struct pollfd p = {from_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return false;
            char b[4096];
            ssize_t n = read(from_, b, sizeof b);
            if (n <= 0)
                return false;
            buf_.append(b, static_cast<size_t>(n));
        }
    }

    // Lines up to (without) the one equal to `end`.
    bool read_until(const std::string &end, std::vector<std::string> *lines, int timeout_ms = 5000)
    {
        lines->clear();
        std::string l;
        while (read_line(&l, timeout_ms)) {
            if (l == end)
                return true;
            lines->push_back(l);
        }
        return false;
    }

    // Its status after the signal (-1 when it did not exit normally).
    int stop(int sig)
    {
        if (pid_ <= 0)
            return -1;
        if (to_ >= 0)
            close(to_);
        to_ = -1;
        if (sig)
            kill(pid_, sig);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        if (from_ >= 0)
            close(from_);
        from_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

} // namespace snmp_test
