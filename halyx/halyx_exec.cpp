#include "halyx/halyx_exec.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int status_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

pid_t spawn_argv(const char *const argv[], int in_fd, int out_fd)
{
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    fflush(nullptr);
    int err = posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

int wait_argv(pid_t pid, int timeout_ms)
{
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    int64_t deadline = mono_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, timeout_ms > 0 ? WNOHANG : 0);
        if (r == pid)
            return status_code(status);
        if (r < 0 && errno != EINTR)
            return -1;
        if (timeout_ms > 0 && mono_ms() >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            errno = ETIMEDOUT;
            return -1;
        }
        if (timeout_ms > 0) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
}

int run_argv_limited(const char *const argv[], int in_fd, int out_fd, int timeout_ms)
{
    pid_t pid = spawn_argv(argv, in_fd, out_fd);
    if (pid < 0) {
        int e = errno;
        return e == ENOENT || e == EACCES || e == ENOEXEC || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG ? 127
                                                                                                            : -1;
    }
    return wait_argv(pid, timeout_ms);
}

int signal_by_name(const char *name, int sig)
{
    if (!name || !*name)
        return 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    int count = 0;
    pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end || pid == self)
            continue;
        std::string path = std::string("/proc/") + e->d_name + "/comm";
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            continue;
        char comm[64] = "";
        bool got = fgets(comm, sizeof comm, f) != nullptr;
        fclose(f);
        if (!got)
            continue;
        comm[strcspn(comm, "\n")] = 0;
        if (strcmp(comm, name) == 0 && kill(static_cast<pid_t>(pid), sig) == 0)
            count++;
    }
    closedir(d);
    return count;
}
