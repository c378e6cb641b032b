/*
 * Utility routines shared by the daemons: timeval arithmetic and descriptor polling, string and
 * path helpers, small int16 slot arrays with -1 as the free mark, splitting a line into argv, and
 * file reading. Writes go through replace_file, which fills a temporary file in the same
 * directory, fsyncs it, renames it over the target and then syncs the directory. Child processes
 * are started with posix_spawnp in their own process group so wait_argv can kill the whole group
 * on timeout. SysV semaphore wrappers and a getopt-based option parser complete it.
 */
#include "common/common.h"

#include "common/fd_owner.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// ------------------------------------------------------------------- time

int sel_ms_sleep(int ms)
{
    // select with no descriptors serves as a sleep: 1500 ms becomes 1 s and 500000 us; it returns
    // 0, or -1 when a signal cuts the sleep short, and is not restarted.
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return select(0, nullptr, nullptr, nullptr, &tv);
}

int64_t get_time_ms()
{
    // Wall-clock based, so the value jumps when the system time is set.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Unsigned arithmetic, then the low 32 bits read as signed: the wrap
    // of a 32-bit clock without its undefined behaviour.
    uint32_t ms = static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec / 1000);
    return static_cast<int32_t>(ms);
}

// Result is a minus b in milliseconds. Example: a = {5, 200000}, b = {3, 900000} gives sec 2, usec
// -700000, so 2000 - 700 = 1300.
int timeval_diff_ms(const struct timeval *a, const struct timeval *b)
{
    // Clamping seconds to this bound keeps sec * 1000 near 1.05e9, inside int.
    constexpr int64_t limit = 1048575;
    int64_t sec;
    if (__builtin_sub_overflow(static_cast<int64_t>(a->tv_sec), static_cast<int64_t>(b->tv_sec), &sec))
        sec = a->tv_sec > b->tv_sec ? limit : -limit;
    if (sec > limit)
        sec = limit;
    if (sec < -limit)
        sec = -limit;
    int64_t usec = static_cast<int64_t>(a->tv_usec) - b->tv_usec;
    return static_cast<int>(sec * 1000 + usec / 1000);
}

void timeval_copy(struct timeval *dst, const struct timeval *src) { *dst = *src; }

void timeval_add_ms_to(struct timeval *dst, const struct timeval *src, int ms)
{
    // Works on a copy, so dst and src may be the same timeval, as timeval_add_ms relies on.
    struct timeval r = *src;
    r.tv_sec += ms / 1000;
    r.tv_usec += (ms % 1000) * 1000;
    // One carry or borrow is enough as long as src's usec is within 0 to 999999: {1, 900000} plus
    // 250 ms gives usec 1150000, normalised to {2, 150000}; {1, 100000} minus 250 gives -150000,
    // normalised to {0, 850000}.
    if (r.tv_usec >= 1000000) {
        r.tv_usec -= 1000000;
        r.tv_sec++;
    } else if (r.tv_usec < 0) {
        r.tv_usec += 1000000;
        r.tv_sec--;
    }
    *dst = r;
}

void timeval_add_ms(struct timeval *tv, int ms) { timeval_add_ms_to(tv, tv, ms); }

void timeval_set_ms(struct timeval *tv, int ms)
{
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
}

// Returns 1 when ready, 0 on timeout, -1 with errno set. After EINTR the poll restarts with the
// full timeout, so the total wait can exceed ms.
static int poll_one(int fd, short events, int ms)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd p = {fd, events, 0};
    int n;
    do
        n = poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    // poll reports a closed descriptor in revents rather than as an error, so POLLNVAL is turned
    // into EBADF here.
    if (n > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return n;
}

int sel_ms_readable(int ms, int fd) { return poll_one(fd, POLLIN, ms); }

// 0 only for a negative or unopened descriptor; any other poll result counts as valid.
int fd_valid_rd(int fd) { return poll_one(fd, POLLIN, 0) < 0 && errno == EBADF ? 0 : 1; }

int fd_valid_wr(int fd) { return poll_one(fd, POLLOUT, 0) < 0 && errno == EBADF ? 0 : 1; }

int delay_count_down(int n)
{
    // volatile stops the compiler from removing the empty loop; its duration depends on CPU speed
    // alone.
    volatile int c = n;
    while (c > 0)
        c = c - 1;
    return n;
}

int delay_loop(int n)
{
    volatile long i = 0;
    while (i < static_cast<long>(n) * 8)
        i = i + 1;
    return n;
}

void delay_ms_loop(int n)
{
    // Each step is 8000 loop passes; no clock is consulted, so n is not a measured count of
    // milliseconds.
    for (int i = 0; i < n; i++)
        delay_loop(1000);
}

// ------------------------------------------------------ paths and strings

char *xstrchr(const char *text, int c, int flag)
{
    // A nonzero flag searches for the last occurrence, zero for the first.
    if (!text || c == 0) {
        print_alarm();
        return nullptr;
    }
    return const_cast<char *>(flag ? strrchr(text, c) : strchr(text, c));
}

// Returns a heap copy of everything before the last slash, owned by the caller: for "a/b/c" the
// three bytes "a/b"; null when there is no slash.
char *get_dir_name(const char *path)
{
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    if (!slash)
        return nullptr;
    int len = static_cast<int>(slash - path);
    char *dir = static_cast<char *>(checking_malloc0(len));
    memcpy(dir, path, static_cast<size_t>(len));
    return dir;
}

const char *get_base_name(const char *path)
{
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    // Points into path, no copy is made.
    return slash ? slash + 1 : path;
}

char *get_base_name(char *path) { return const_cast<char *>(get_base_name(static_cast<const char *>(path))); }

const char *get_file_ext(const char *name)
{
    if (!name)
        return nullptr;
    const char *dot = strrchr(name, '.');
    // Without a dot the result is the empty string at path's end, not null; the search covers the
    // whole text, so "dir.d/file" gives "d/file".
    return dot ? dot + 1 : name + strlen(name);
}

char *get_file_ext(char *name) { return const_cast<char *>(get_file_ext(static_cast<const char *>(name))); }

int str2int(const char *text)
{
    if (!text)
        return 0;
    // Base 0 accepts "0x1f" as 31 and "010" as 8; trailing text is ignored and text without digits
    // gives 0.
    long v = strtol(text, nullptr, 0);
    // Saturate as a 32-bit long does.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int text_to_int_checked(const char *text, int *out)
{
    if (!text || !out)
        return 0;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 0);
    // Text after the digits is accepted ("12abc" gives 12); on failure *out is left untouched and
    // 0 returned.
    if (end == text || errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return 0;
    *out = static_cast<int>(v);
    return 1;
}

// Copies count bytes in reverse order, e.g. to swap byte order; the areas must not overlap.
// Returns the end of the written bytes for chained calls.
unsigned char *copy_reversed(void *dst, const void *src, int count)
{
    if (!dst)
        return nullptr;
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    for (int i = 0; i < count; i++)
        d[i] = s[count - 1 - i];
    return d + (count > 0 ? count : 0);
}

int hex_char_to_int(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any non-hex character counts as digit 0.
    return 0;
}

// Two hex digits per byte, blanks skipped, stopping at CR, LF, the end of text or after len bytes:
// "0a 1B" gives 0x0a, 0x1b and returns 2. A final unpaired digit is dropped.
int hex_str_to_bytes(const char *text, unsigned char *buf, int len)
{
    if (!text || !buf)
        return 0;
    int n = 0;
    int half = -1; // high digit waiting for its pair
    for (const char *p = text; *p && *p != '\r' && *p != '\n' && n < len; p++) {
        if (*p == ' ' || *p == '\t')
            continue;
        int v = hex_char_to_int(static_cast<unsigned char>(*p));
        if (half < 0) {
            half = v;
        } else {
            buf[n++] = static_cast<unsigned char>(half << 4 | v);
            half = -1;
        }
    }
    return n;
}

int get_stdin_line(char *buf, int size)
{
    if (!buf || size <= 0 || !fgets(buf, size, stdin))
        return -1;
    // The length includes the newline when fgets read one.
    return static_cast<int>(strlen(buf));
}

// -1 marks a free slot, so a value of -1 is never searched for.
int short_array_find(const int16_t *value, const int16_t *array, int count)
{
    if (!value || !array || *value == -1)
        return -1;
    for (int i = 0; i < count; i++)
        if (array[i] == *value)
            return i;
    return -1;
}

int short_array_add(const int16_t *value, int16_t *array, int count)
{
    if (!value || !array)
        return -1;
    // A value already present returns its index, so no value is stored twice; -1 when no slot is
    // free.
    int i = short_array_find(value, array, count);
    if (i >= 0)
        return i;
    for (i = 0; i < count; i++) {
        if (array[i] == -1) {
            array[i] = *value;
            return i;
        }
    }
    return -1;
}

int short_array_remove(const int16_t *value, int16_t *array, int count)
{
    if (!value || !array)
        return -1;
    // Removing the free mark is a no-op that reports 0.
    if (*value == -1)
        return 0;
    int i = short_array_find(value, array, count);
    if (i >= 0)
        array[i] = -1;
    return i;
}

// ------------------------------------------------------------ command lines

int line_to_argv(char *line, int max, char *argv[])
{
    if (!line || !argv)
        return 0;
    if (max <= 0) {
        argv[0] = nullptr;
        return 0;
    }
    auto stop = [](char c) { return c == '\n' || c == '\r' || c == '\0'; };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    int count = 0;
    char *word = line;
    char *cur = line;
    while (!stop(*cur) && count < max) {
        if (blank(*cur)) {
            argv[count++] = word;
            *cur++ = '\0';
            while (blank(*cur))
                cur++;
            word = cur;
        } else {
            cur++;
        }
    }
    if (stop(*cur))
        *cur = '\0';
    // The last word: text after the last run of blanks, if any is left.
    if (cur != word && count < max)
        argv[count++] = word;
    argv[count] = nullptr;
    return count;
}

// ------------------------------------------------------------------- files

int file_exist(const char *path)
{
    struct stat st;
    // stat follows symlinks and accepts any file type.
    return path && stat(path, &st) == 0 ? 1 : 0;
}

int dir_exist(const char *path)
{
    if (!path)
        return 0;
    // opendir is used as the test, so a directory that cannot be opened counts as absent.
    DIR *d = opendir(path);
    if (!d)
        return 0;
    closedir(d);
    return 1;
}

long get_file_size(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}

// Returns a caller-owned buffer with a zero byte after the content so text can be used as a
// string. *size is set before reading, even if the read then fails; a file that shrinks after stat
// fails the exact read.
char *file_get_content(const char *path, int *size)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || st.st_size < 0 || st.st_size >= INT_MAX)
        return nullptr;
    fd_owner fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return nullptr;
    int want = static_cast<int>(st.st_size);
    if (size)
        *size = want;
    char *buf = static_cast<char *>(checking_calloc(want + 1, 1));
    if (!read_exact(fd.fd, buf, static_cast<size_t>(want))) {
        checking_free(buf);
        return nullptr;
    }
    return buf;
}

char *file_get_first_line(const char *path)
{
    if (!path)
        return nullptr;
    FILE *f = fopen(path, "r");
    if (!f)
        return nullptr;
    // At most 99 characters, the newline included; the buffer belongs to the caller.
    char *buf = static_cast<char *>(checking_malloc(100));
    char *line = fgets(buf, 100, f);
    fclose(f);
    if (!line) {
        perror("file_get_first_line()\n");
        debug_print("Error:file_get_first_line:%s\n", path);
        checking_free(buf);
        return nullptr;
    }
    return buf;
}

namespace {

enum atomic_result { ATOMIC_OK = 0, ATOMIC_NO_FILE = -1, ATOMIC_WRITE_FAILED = -2 };

// The temporary file keeps the mode of the file it replaces, or gets the
// mode a plain create would give.
mode_t new_file_mode(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    // umask cannot be read without setting it, so it is set and restored at once; with mask 022
    // the mode is 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

atomic_result replace_file(const char *path, const void *data, size_t len, mode_t mode)
{
    if (!path || !*path || (!data && len))
        return ATOMIC_NO_FILE;
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (base.empty())
        return ATOMIC_NO_FILE;
    // The temporary file sits in the same directory, so rename stays on one filesystem and
    // replaces the target in one step; the leading dot hides it from plain listings.
    std::string tmp = dir + "." + base + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return ATOMIC_NO_FILE;
    bool ok = fchmod(fd, mode) == 0 && write_exact(fd, data, len);
    // The data reaches the disk before the name does: after a power cut the path holds
    // the old file or the whole new one, never an empty one.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        // errno is saved around unlink so the caller sees the error of the failed write.
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return ATOMIC_WRITE_FAILED;
    }
    if (rename(tmp.c_str(), path) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return ATOMIC_NO_FILE;
    }
    // Syncing the directory makes the rename itself survive a power cut.
    return sync_dir(dir.empty() ? "." : dir.c_str()) == 0 ? ATOMIC_OK : ATOMIC_WRITE_FAILED;
}

} // namespace

int sync_dir(const char *dir)
{
    fd_owner fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0)
        return -1;
    // EINVAL is accepted for filesystems that cannot fsync a directory.
    return fsync(fd.fd) == 0 || errno == EINVAL ? 0 : -1;
}

int write_file_atomic(const char *path, const void *data, size_t len)
{
    return replace_file(path, data, len, new_file_mode(path)) == ATOMIC_OK ? 0 : -1;
}

int write_file_atomic_mode(const char *path, const void *data, size_t len, mode_t mode)
{
    // File type bits are stripped so only permission bits reach fchmod.
    return replace_file(path, data, len, mode & 07777) == ATOMIC_OK ? 0 : -1;
}

int file_put_first_line(const char *text, const char *path)
{
    if (!text || !path)
        return -1;
    // The text is written as is; no newline is added. Only write failures print a message.
    switch (replace_file(path, text, strlen(text), new_file_mode(path))) {
    case ATOMIC_OK:
        return 0;
    case ATOMIC_WRITE_FAILED:
        perror("file_put_first_line()\n");
        return -1;
    default:
        return -1;
    }
}

int file_put_int(int value, const char *path)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return file_put_first_line(text, path);
}

// 1 on success, 0 on bad arguments or a failed write, -1 when the file could not be created or
// renamed.
int write_buf_to_file(const char *path, const void *buf, int len)
{
    if (len < 0 || (!buf && len > 0))
        return 0;
    switch (replace_file(path, buf, static_cast<size_t>(len), new_file_mode(path))) {
    case ATOMIC_OK:
        return 1;
    case ATOMIC_WRITE_FAILED:
        return 0;
    default:
        return -1;
    }
}

int write_pid_file(const char *path)
{
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (write_file_atomic(path, text, strlen(text)) != 0) {
        fprintf(stderr, "Cann't open file pid file %s\n", path ? path : "(null)");
        return -1;
    }
    return 0;
}

int read_pid_file(const char *path)
{
    char *line = file_get_first_line(path);
    if (!line)
        return -1;
    // atoi gives 0 for text that does not start with a number.
    int pid = atoi(line);
    checking_free(line);
    return pid;
}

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
    // Shell convention: death by SIGKILL (9) gives 137.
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
    // Only stdin, stdout and stderr reach the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Every signal back to its default (SIGPIPE too, which the daemons
    // ignore) and none blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Process group 0 puts the child in a new group whose id is its pid, which wait_argv relies on
    // to kill the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // Flushes the parent's stdio buffers so its earlier output comes before the child's.
    fflush(nullptr);
    // posix_spawnp reports a failed exec as its own error (no child left).
    int err = posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

// A timeout of 0 or less waits without limit in a blocking waitpid; a positive one polls every 10
// ms with WNOHANG.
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
            // Kills the group first, then the child itself, and reaps it so no zombie is left;
            // errno is ETIMEDOUT.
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
        // Errors meaning the program could not be run map to 127, the shell's code for a command
        // that cannot be executed.
        return e == ENOENT || e == EACCES || e == ENOEXEC || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG ? 127
                                                                                                            : -1;
    }
    return wait_argv(pid, timeout_ms);
}

int run_argv(const char *const argv[]) { return run_argv_limited(argv, -1, -1, 0); }

// ------------------------------------------------ descriptors and signals

bool read_exact(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        // End of file before n bytes counts as failure.
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_exact(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void close_fds_above(int n)
{
    // n below -1 closes from descriptor 0; the loop up to _SC_OPEN_MAX runs only when close_range
    // fails.
    unsigned first = n < -1 ? 0u : static_cast<unsigned>(n + 1);
    if (close_range(first, ~0u, 0) == 0)
        return;
    long top = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < top; fd++)
        close(static_cast<int>(fd));
}

int set_fd_cloexec(int fd)
{
    // Reads the flags first so setting FD_CLOEXEC keeps the others.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        perror("close on exec: ");
        return -1;
    }
    return 0;
}

int ignore_pipe_signal()
{
    // Writes to a closed pipe or socket then fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

// ------------------------------------------------------- SysV semaphores

namespace {
// semctl's fourth argument; programs must declare this union themselves.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};
} // namespace

int semaphore_create(key_t key, int *id)
{
    // One semaphore, created if absent; returns the id or -1.
    int sid = semget(key, 1, IPC_CREAT | 0666);
    if (id)
        *id = sid;
    return sid;
}

int semaphore_init(int id)
{
    union semun arg;
    arg.val = 1;
    // Value 1 makes it a mutex. Returns 1 on success and 0 on failure, unlike the -1 convention of
    // semaphore_delete.
    return semctl(id, 0, SETVAL, arg) == -1 ? 0 : 1;
}

int semaphore_delete(int id)
{
    if (semctl(id, 0, IPC_RMID) == -1) {
        fprintf(stderr, "Failed to delete semaphore\n");
        return -1;
    }
    return 0;
}

static int semaphore_op(int id, short delta)
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = delta;
    // SEM_UNDO makes the kernel revert the change if the process exits while holding the
    // semaphore.
    op.sem_flg = SEM_UNDO;
    return semop(id, &op, 1) == -1 ? 0 : 1;
}

int semaphore_p(int id)
{
    // Blocks while the value is 0.
    if (!semaphore_op(id, -1)) {
        fprintf(stderr, "semaphore_p failed\n");
        return 0;
    }
    return 1;
}

int semaphore_v(int id)
{
    if (!semaphore_op(id, 1)) {
        fprintf(stderr, "semaphore_v failed\n");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- options

int get_options(cmd_options_t *opt, int argc, char *argv[])
{
    if (!opt || !argv || argc <= 0 || !argv[0]) {
        print_alarm();
        return -1;
    }
    opterr = 1;
    optind = 0; // full restart of getopt's scan
    // Flags not given stay 0 and texts null; texts point into argv, not copies.
    memset(opt, 0, sizeof *opt);
    int c;
    while ((c = getopt(argc, argv, "vitucfms:p:x:S:C:")) != -1) {
        switch (c) {
        case 'v': opt->v_flag = 1; break;
        case 'i': opt->i_flag = 1; break;
        case 't': opt->t_flag = 1; break;
        case 'u': opt->u_flag = 1; break;
        case 'c': opt->c_flag = 1; break;
        case 'f': opt->f_flag = 1; break;
        case 'm': opt->m_flag = 1; break;
        case 's': opt->s_text = optarg; break;
        case 'p': opt->p_text = optarg; break;
        case 'x': opt->x_text = optarg; break;
        case 'S': opt->S_text = optarg; break;
        case 'C': opt->C_text = optarg; break;
        // opterr is 1, so getopt has already printed its own message; optopt holds the offending
        // character.
        default: debug_print("Unknown option %c \n", optopt); break;
        }
    }
    return 0;
}
