// Supervised children: argv start, output relay, exit log and restart.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/xmalloc.h"
#include "server/halyx_child.h"
#include "server/halyx_io.h"

// RELAY_CHUNK is the size of one read from a child's output pipe. DRAIN_MAX bounds the final drain
// of an exited child, so output that keeps arriving cannot hold the reaper in its loop.
enum { RELAY_CHUNK = 2000, DRAIN_MAX = 65536 };

// Frees the argument copies up to the first null, then the record itself. It closes no descriptor,
// so callers close the pipe ends first.
static void free_child(halyx_child *child)
{
    for (int i = 0; i < HALYX_CHILD_ARGS && child->argv[i]; i++)
        checking_free(child->argv[i]);
    checking_free(child);
}

static void close_pair(int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

// Between fork and exec: only async-signal-safe calls.
static void child_fd(int from, int to)
{
    // dup2 onto the same number does nothing and would leave O_CLOEXEC set, so that case clears
    // the flag instead. In the other case, the dup2 copy is created without the flag and survives
    // the exec.
    if (from == to)
        fcntl(to, F_SETFD, 0);
    else
        dup2(from, to);
}

// Descriptor 2 is the output pipe by the time this runs. The result is discarded: the child has
// nowhere else to report.
static void child_write(const char *text) { (void)!write(2, text, strlen(text)); }

pid_t start_child(halyx_handler *ctx, char *const argv[], halyx_child_exit_cb exit_cb, void *user_data)
{
    // Refused before anything is allocated.
    if (!ctx || !argv || !argv[0])
        return -1;
    halyx_child *child = checking_new<halyx_child>();
    // At most 31 words are copied, so slot 31 always holds the null that execvp needs. With 40
    // words, n stops at 31 and the rest are dropped.
    int n = 0;
    for (; n < HALYX_CHILD_ARGS - 1 && argv[n]; n++)
        child->argv[n] = checking_strdup(argv[n]);
    child->argv[n] = nullptr;

    // c2f carries the child's output and error to the daemon, and f2c feeds its input. Both are
    // close-on-exec, so no other exec'd program inherits them; child_fd makes the copies the child
    // needs.
    if (pipe2(child->c2f_fds, O_CLOEXEC) < 0) {
        fprintf(stderr, "Pipe failed\n");
        free_child(child);
        return -1;
    }
    if (pipe2(child->f2c_fds, O_CLOEXEC) < 0) {
        fprintf(stderr, "Pipe failed\n");
        close_pair(child->c2f_fds);
        free_child(child);
        return -1;
    }
    // Prepared before the fork, written by the child when exec fails.
    char fail_msg[300];
    // Formatted before the fork, because snprintf is not async-signal-safe. A long program name is
    // cut to fit the 300 bytes.
    snprintf(fail_msg, sizeof fail_msg, "execve %s failed!\n", child->argv[0]);

    // Read before the fork, so the child can tell whether its parent changed before the death
    // signal was set.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Ends with the daemon, so that a daemon killed hard leaves no
        // child behind; one that ended already would never send it.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            _exit(127);
        // Input from the read end of f2c. Output and error both go to the write end of c2f.
        child_fd(child->f2c_fds[0], 0);
        child_fd(child->c2f_fds[1], 1);
        child_fd(child->c2f_fds[1], 2);
        close_fds_above(2);
        // Returns only on failure. errno is saved at once, because the writes below may change it.
        execvp(child->argv[0], child->argv);
        int e = errno;
        child_write(fail_msg);
        child_write("execv: ");
        // Null for an unknown number, which is why a fallback text is written.
        const char *why = strerrordesc_np(e);
        child_write(why ? why : "unknown error");
        child_write("\n");
        // _exit skips the stdio flushing and exit handlers the child inherited from the daemon.
        // 127 is the status the exit log then shows.
        _exit(127);
    }
    // Fork failed: errno is kept across the closes and frees, so the caller sees the fork's own
    // error.
    if (pid < 0) {
        int e = errno;
        close_pair(child->c2f_fds);
        close_pair(child->f2c_fds);
        free_child(child);
        errno = e;
        return -1;
    }
    // The parent drops the ends the child uses. The -1 marks show they are closed, for
    // show_children and for the closes in reap_halyx_child.
    close(child->f2c_fds[0]);
    close(child->c2f_fds[1]);
    child->f2c_fds[0] = -1;
    child->c2f_fds[1] = -1;
    // Read only when the loop saw data; a stale readiness must not block.
    fcntl(child->c2f_fds[0], F_SETFL, fcntl(child->c2f_fds[0], F_GETFL) | O_NONBLOCK);
    child->pid = pid;
    // The restart gap is measured from this time.
    child->start_ms = halyx_monotonic_ms();
    child->exit_cb = exit_cb;
    child->user_data = user_data;
    list_add(&child->link, &ctx->children);
    return pid;
}

int relay_child_output(halyx_child *child)
{
    // -1 once the pipe was closed at the end of the child's output.
    if (child->c2f_fds[0] < 0)
        return -1;
    char buf[RELAY_CHUNK];
    ssize_t n;
    do
        n = read(child->c2f_fds[0], buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    // EAGAIN means the non-blocking pipe is empty now, reported as 0 rather than an error.
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    if (n == 0) {
        // The child closed its output (it may live on): an ended pipe
        // would wake every pass at once, so it is no longer watched.
        close(child->c2f_fds[0]);
        child->c2f_fds[0] = -1;
        return -1;
    }
    // A display client that stopped reading loses output instead of
    // stalling the daemon.
    long sent = halyx_write_nonblock(1, buf, static_cast<size_t>(n));
    child->dropped += static_cast<uint64_t>(n - (sent > 0 ? sent : 0));
    // The bytes read are returned, not the bytes sent.
    return static_cast<int>(n);
}

// Appends the two-line record ("...time:<ctime>" then " WIFEXITED...").
static void write_exit_log(const char *name, int status)
{
    char when[64] = "\n";
    time_t now = time(nullptr);
    ctime_r(&now, when);
    char rec[1024];
    // The name is cut to 800 bytes, so the record fits its 1024-byte buffer.
    int n = snprintf(rec, sizeof rec,
                     "name:%.800s  time:%s WIFEXITED(status):%d WEXITSTATUS(status):%d WIFSIGNALED(status):%d "
                     "WTERMSIG(status) :%d\n",
                     name, when, WIFEXITED(status), WEXITSTATUS(status), WIFSIGNALED(status), WTERMSIG(status));
    if (n <= 0)
        return;
    struct stat st;
    // Once the log reaches 64 KiB it is renamed to ".1", replacing the older copy, and the open
    // below starts a new file. If the rename fails, records are still appended to the large file.
    if (stat(HALYX_CHILD_LOG, &st) == 0 && st.st_size >= HALYX_CHILD_LOG_MAX &&
        rename(HALYX_CHILD_LOG, HALYX_CHILD_LOG_OLD) != 0)
        perror("rename " HALYX_CHILD_LOG);
    int fd = open(HALYX_CHILD_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        debug_print("Cann't open file %s!\n", HALYX_CHILD_LOG);
        return;
    }
    // A short or failed write is reported but not retried.
    if (halyx_write_all(fd, rec, static_cast<size_t>(n), HALYX_PASS_MS) != n)
        perror("write " HALYX_CHILD_LOG);
    close(fd);
}

// Collects every exit first, then handles them: a restarted child that
// fails at once waits for the next pass instead of looping here.
int reap_exited_children(halyx_handler *ctx)
{
    std::vector<std::pair<pid_t, int>> exited;
    int status = 0;
    pid_t pid;
    // waitpid(-1) also collects processes that have no child record, such as watched pids.
    // reap_halyx_child then returns -1 for them.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        exited.emplace_back(pid, status);
        for (pid_t *slot : ctx->watched_pids)
            if (slot && *slot == pid)
                *slot = -1;
    }
    for (const auto &e : exited)
        reap_halyx_child(ctx, e.first, e.second);
    start_due_children(ctx);
    return static_cast<int>(exited.size());
}

int watch_child_pid(halyx_handler *ctx, pid_t *slot)
{
    if (!ctx || !slot)
        return -1;
    // A slot already watched is not taken twice.
    for (pid_t *&w : ctx->watched_pids)
        if (w == slot)
            return 0;
    // The first free entry is taken. -1 when none is free.
    for (pid_t *&w : ctx->watched_pids)
        if (!w) {
            w = slot;
            return 0;
        }
    return -1;
}

// Starts the child again with the record's command line, when its file
// still exists.
static void restart_child(halyx_handler *ctx, const halyx_child *child)
{
    // start_child copies the argument vector, so the caller may free this record afterwards.
    if (file_exist(child->argv[0])) {
        debug_print("--reap_halyx_child:restart child '%s'!\n", child->argv[0]);
        start_child(ctx, child->argv, child->exit_cb, child->user_data);
    } else {
        debug_print("--reap_halyx_child:file '%s' is not existed!\n", child->argv[0]);
    }
}

int start_due_children(halyx_handler *ctx)
{
    const int64_t now = halyx_monotonic_ms();
    int n = 0;
    list_for_each_safe(pos, tmp, &ctx->restarts) {
        halyx_child *c = list_entry(pos, halyx_child, link);
        // While restarts are on, a record younger than the gap stays. When they are off, every
        // record is removed and freed without a start.
        if (ctx->restart_children && now - c->start_ms < HALYX_RESTART_GAP_MS)
            continue;
        list_del(&c->link);
        if (ctx->restart_children) {
            restart_child(ctx, c);
            n++;
        }
        // Freed in both cases: the restarted child has its own new record.
        free_child(c);
    }
    return n;
}

int child_restart_due_ms(halyx_handler *ctx)
{
    const int64_t now = halyx_monotonic_ms();
    int64_t due = -1;
    list_for_each(pos, &ctx->restarts) {
        // Time left is start_ms + 300 − now, clamped at 0. Example: started at 1000 ms, now 1200
        // ms, so 100 is left. The smallest value over all records wins.
        int64_t left = list_entry(pos, halyx_child, link)->start_ms + HALYX_RESTART_GAP_MS - now;
        if (left < 0)
            left = 0;
        if (due < 0 || left < due)
            due = left;
    }
    return static_cast<int>(due);
}

int reap_halyx_child(halyx_handler *ctx, pid_t pid, int status)
{
    halyx_child *child = nullptr;
    list_for_each(pos, &ctx->children) {
        halyx_child *c = list_entry(pos, halyx_child, link);
        // pid 0 takes the first record in the list, which is how reap_first_child releases
        // records.
        if (pid == 0 || c->pid == pid) {
            child = c;
            break;
        }
    }
    if (!child)
        return -1;
    // Logged before the drain and the callback, using the status waitpid gave.
    write_exit_log(child->argv[0], status);
    debug_print("--reap_halyx_child:child '%s' exit!\n", child->argv[0]);
    // What the child wrote just before it ended is still relayed.
    for (int total = 0; total < DRAIN_MAX && child->c2f_fds[0] >= 0;) {
        int r = relay_child_output(child);
        if (r <= 0)
            break;
        total += r;
    }
    close(child->f2c_fds[1]);
    if (child->c2f_fds[0] >= 0)
        close(child->c2f_fds[0]);
    // Unlinked before the callback, so the callback sees the list without this child.
    list_del(&child->link);
    if (child->exit_cb)
        child->exit_cb(ctx, child->user_data);
    if (ctx->restart_children && !child->no_restart) {
        // Example: started at 5000 ms and ended at 5100 ms, which is within 300 ms. The record
        // then waits in restarts until 5300 ms. A child that lived longer is restarted at once.
        if (file_exist(child->argv[0]) && halyx_monotonic_ms() - child->start_ms < HALYX_RESTART_GAP_MS) {
            // Ended soon after its start: restarted once its time has come
            // (start_due_children), the record waiting without a process.
            child->pid = 0;
            // The descriptors were closed above, so -1 keeps free_child and later walks from
            // touching them.
            child->f2c_fds[1] = child->c2f_fds[0] = -1;
            list_add_tail(&child->link, &ctx->restarts);
            return 0;
        }
        restart_child(ctx, child);
    }
    free_child(child);
    return 0;
}

// Status 0 reads as a normal exit with code 0 in the exit log.
int reap_first_child(halyx_handler *ctx) { return reap_halyx_child(ctx, 0, 0); }

int kill_child_by_name(halyx_handler *ctx, const char *name, int sig)
{
    if (!name)
        return 0;
    int n = 0;
    list_for_each(pos, &ctx->children) {
        halyx_child *c = list_entry(pos, halyx_child, link);
        // Every record whose argv[0] matches exactly is signalled. These records stay eligible for
        // restart, unlike those signalled through kill_child_by_pid.
        if (strcmp(c->argv[0], name) == 0) {
            debug_print("kill pid :%d %s \r\n", c->pid, name);
            kill(c->pid, sig);
            n++;
        }
    }
    // A child that has not ended yet is reaped in a later pass.
    if (n)
        reap_exited_children(ctx);
    return n;
}

int kill_child_by_pid(halyx_handler *ctx, pid_t pid, int sig)
{
    int n = 0;
    list_for_each(pos, &ctx->children) {
        halyx_child *c = list_entry(pos, halyx_child, link);
        if (c->pid == pid) {
            kill(c->pid, sig);
            // Marked so that its exit is not followed by a restart. Only the first matching record
            // is signalled.
            c->no_restart = 1;
            n = 1;
            break;
        }
    }
    if (n)
        reap_exited_children(ctx);
    return n;
}

int signal_all_children(halyx_handler *ctx, int sig)
{
    int n = 0;
    list_for_each(pos, &ctx->children) {
        // Records waiting in restarts have no process and are not on this list. Nothing is reaped
        // here.
        kill(list_entry(pos, halyx_child, link)->pid, sig);
        n++;
    }
    return n;
}

int kill_all_children(halyx_handler *ctx) { return signal_all_children(ctx, SIGKILL); }

int enable_child_restart(halyx_handler *ctx)
{
    ctx->restart_children = 1;
    return 0;
}

int disable_child_restart(halyx_handler *ctx)
{
    // Restarts already waiting are dropped by the next start_due_children.
    ctx->restart_children = 0;
    return 0;
}

int get_child_pids(halyx_handler *ctx, pid_t *pids, int max)
{
    int n = 0;
    list_for_each(pos, &ctx->children) {
        // A max of 0 or less copies nothing.
        if (n >= max)
            break;
        pids[n++] = list_entry(pos, halyx_child, link)->pid;
    }
    return n;
}

void show_children(halyx_handler *ctx)
{
    list_for_each(pos, &ctx->children) {
        const halyx_child *c = list_entry(pos, halyx_child, link);
        debug_print("--flash PID:%d ,f2c_fds[0]:%d,f2c_fd[1]:%d,c2f_fd[0]:%d,c2f_fd[1]:%d\n", c->pid, c->f2c_fds[0],
                    c->f2c_fds[1], c->c2f_fds[0], c->c2f_fds[1]);
    }
}
