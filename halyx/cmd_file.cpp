#include "halyx/cmd_file.h"

#include "common/common.h"
#include "common/fd_owner.h"
#include "halyx/cmd_entry.h"
#include "halyx/conf_stage.h"
#include "halyx/halyx_exec.h"
#include "halyx/halyx_path.h"
#include "halyx/halyx_private.h"
#include "halyx/tar_check.h"
#include "server/halyx_io.h"
#include "server/halyx_sock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

halyx_cmd s_read, s_write, s_save_as, s_load_from;

// The saved configuration's groups that a backup holds, in archive order.
const char *const backup_groups[] = {"in_", "out_", "demux_", "SNMP_", "global_"};
constexpr int TAR_TIMEOUT_MS = 60000;
constexpr long long BACKUP_MEMBER_MAX = 4LL << 20;
constexpr long long BACKUP_TOTAL_MAX = 32LL << 20;

bool in_backup_group(const char *name)
{
    for (const char *g : backup_groups)
        if (strncmp(name, g, strlen(g)) == 0 && name[strlen(g)])
            return true;
    return false;
}

// What LOAD_FROM removes before it installs: the groups, but of global_*
// only the global control file.
bool replaced_by_load(const char *name)
{
    for (const char *g : {"in_", "out_", "demux_", "SNMP_"})
        if (strncmp(name, g, strlen(g)) == 0)
            return true;
    return strcmp(name, "global_ctrl_config.xml") == 0;
}

constexpr const char *backup_prefix = "home/httpd/saved_conf";

int backup_allow_dir(const char *name, void *)
{
    return !strcmp(name, "home") || !strcmp(name, "home/httpd") || !strcmp(name, backup_prefix);
}

int backup_allow_file(const char *name, void *)
{
    size_t n = strlen(backup_prefix);
    if (strncmp(name, backup_prefix, n) != 0 || name[n] != '/')
        return 0;
    const char *base = name + n + 1;
    return !strchr(base, '/') && in_backup_group(base) &&
           ui_file_allowed((std::string(HTTPD_SAVED_CONF_DIR) + "/" + base).c_str(), CONFINE_WRITE) == 0;
}

std::string real_dir(const char *path)
{
    char buf[PATH_MAX];
    return realpath(path, buf) ? std::string(buf) : std::string();
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Waits up to ms for the client's data in short slices, so that a
// termination signal ends a stalled transfer within one of them: 1 readable,
// 0 time-out, -1 error or stop.
int wait_transfer_data(int ms, int sock)
{
    constexpr int SLICE_MS = 100;
    int64_t end = halyx_monotonic_ms() + ms;
    for (;;) {
        if (halyx_stop_requested())
            return -1;
        int64_t left = end - halyx_monotonic_ms();
        if (left <= 0)
            return 0;
        int r = sel_ms_sleep_rd_fd(static_cast<int>(std::min<int64_t>(left, SLICE_MS)), sock);
        if (r != 0)
            return r;
    }
}

// Reads exactly n bytes of the transfer (one piece); 1, 0 when the client
// closed or failed or the daemon is stopping, -1 on the third time-out or
// at the transfer's deadline (a monotonic time). A wait window of wait_ms
// that does not complete the piece counts as a time-out, whether it
// brought nothing or only part of it, so a client that trickles holds the
// loop no longer than one that stalls; the deadline bounds one that paces
// whole pieces.
int recv_piece(int sock, char *buf, size_t n, int wait_ms, int64_t deadline, int *timeouts)
{
    int64_t window_end = halyx_monotonic_ms() + wait_ms;
    while (n > 0) {
        if (wait_ms > 0) {
            int64_t now = halyx_monotonic_ms();
            if (now >= deadline)
                return -1;
            int64_t left = std::min(window_end, deadline) - now;
            int r = left > 0 ? wait_transfer_data(static_cast<int>(left), sock) : 0;
            if (r < 0) {
                if (!halyx_stop_requested())
                    perror("sel_ms_sleep_wr_fd ()");
                return 0;
            }
            if (r == 0) {
                if (++*timeouts >= 3)
                    return -1;
                window_end = halyx_monotonic_ms() + wait_ms;
                continue;
            }
        }
        ssize_t got = read(sock, buf, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return 1;
}

void dump_piece(halyx_handler *ctx, const char *open_text, const char *data, size_t len, const char *close_fmt)
{
    if (!ctx->verbose_protocol || !verbose_flag)
        return;
    fputs(open_text, stdout);
    fwrite(data, 1, len, stdout);
    printf(close_fmt, static_cast<int>(len));
    fflush(stdout);
}

} // namespace

int write_path_allowed(const char *path)
{
    if (ui_file_allowed(path, CONFINE_WRITE) != 0)
        return -1;
    struct stat st;
    if (lstat(path, &st) == 0 && (st.st_mode & 0111)) {
        errno = EPERM;
        return -1;
    }
    // Never into the directory the daemon's programs are started from.
    std::string parent = real_dir(parent_of(path).c_str());
    std::string cwd = real_dir(".");
    std::string exe = parent_of(real_dir("/proc/self/exe"));
    if (parent.empty() || parent == cwd || parent == exe) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

long send_fd_bytes(int sock, int fd, long long len, int timeout_ms)
{
    if (sock < 0 || fd < 0 || timeout_ms < 0)
        return -1;
    char buf[FILE_PIECE];
    long long total = 0;
    int wait_ms = timeout_ms / 3;
    while (len < 0 || total < len) {
        size_t want = sizeof buf;
        if (len >= 0 && len - total < static_cast<long long>(want))
            want = static_cast<size_t>(len - total);
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (timeout_ms <= 0) {
            if (halyx_write_all(sock, buf, static_cast<size_t>(n), 2000) != n) {
                debug_print("Cann't write buf to fd.\n");
                return -1;
            }
            total += n;
            continue;
        }
        // The time-outs count in a row: every byte the client takes starts
        // the count again, and the third wait in a row that finds no room
        // ends it. The socket is tried in short slices, since poll reports
        // room only once much of the send buffer is free.
        int timeouts = 0;
        size_t at = 0;
        int64_t window_end = halyx_monotonic_ms() + wait_ms;
        while (at < static_cast<size_t>(n)) {
            ssize_t w = send(sock, buf + at, static_cast<size_t>(n) - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && errno == ENOTSOCK)
                w = sel_ms_sleep_wr_fd(wait_ms, sock) > 0 ? write(sock, buf + at, static_cast<size_t>(n) - at) : 0;
            if (w > 0) {
                at += static_cast<size_t>(w);
                timeouts = 0;
                window_end = halyx_monotonic_ms() + wait_ms;
                continue;
            }
            if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                debug_print("Cann't write buf to fd.\n");
                return -1;
            }
            int64_t left = window_end - halyx_monotonic_ms();
            if (left <= 0) {
                if (++timeouts >= 3) {
                    debug_print("Timeout!.\n");
                    return -1;
                }
                window_end = halyx_monotonic_ms() + wait_ms;
                continue;
            }
            if (sel_ms_sleep_wr_fd(static_cast<int>(std::min<int64_t>(left, 10)), sock) < 0) {
                perror("sel_ms_sleep_wr_fd ()");
                return -1;
            }
        }
        total += n;
    }
    return static_cast<long>(total);
}

int send_file_to_fd(int sock, const char *path, int timeout_ms)
{
    if (sock < 0 || !path || timeout_ms < 0)
        return -1;
    fd_owner f(open(path, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        debug_print("Cann't open file %s!\n", path);
        return -1;
    }
    return static_cast<int>(send_fd_bytes(sock, f.fd, -1, timeout_ms));
}

int cmd_read_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    if (fd < 0 || argc <= 1 || !argv)
        return -1;
    const char *path = argv[1];
    struct stat st;
    fd_owner f(req && req->line_cut ? -1 : open_confined(path, HTTPD_DIR, HTTPD_PATH_MAX, &st));
    if (f.fd < 0) {
        fprintf(stderr, "stat() file:%s  error.\n", path);
        halyx_cmd_reply(ctx, fd, 605, "file %s is not existed.", path);
        return 0;
    }
    // The length announced is the size of the file as opened; exactly that
    // many bytes follow, never more.
    long long size = static_cast<long long>(st.st_size);
    halyx_cmd_head_reset(ctx);
    halyx_cmd_head_pritnf(ctx, "%s#\n", ctx->cmd_head);
    halyx_cmd_head_pritnf(ctx, "501 file %s is ready now.#\n", path);
    halyx_cmd_head_pritnf(ctx, "CONTENT-LENGTH:%lld#\n", size);
    halyx_cmd_head_pritnf(ctx, "#\n");
    if (halyx_cmd_head_flush_buf(ctx, fd, READ_TIMEOUT_MS) <= 0)
        return -1;
    if (send_fd_bytes(fd, f.fd, size, READ_TIMEOUT_MS) != size) {
        // A body that cannot be sent whole ends the connection: the client
        // sees its end, never a short file taken for a whole one.
        shutdown(fd, SHUT_RDWR);
        return -1;
    }
    return 0;
}

namespace {

// The body of a WRITE: length bytes, the saved body first, then the socket,
// all of it within timeout_ms of the call. Read whole even when the path
// is refused (allowed false), so that the next request starts right behind
// it; then written as the new file with its final mode.
int recv_body(int sock, const char *path, bool allowed, int timeout_ms, int length, halyx_handler *ctx)
{
    int64_t deadline = halyx_monotonic_ms() + timeout_ms;
    std::string data;
    data.resize(static_cast<size_t>(length));
    int saved = std::min(get_saved_body_len(ctx), length);
    memcpy(data.data(), get_saved_body(ctx), static_cast<size_t>(saved));
    use_saved_body(ctx, saved);
    dump_piece(ctx, "\n########saved buf: ----######################\n", data.data(), static_cast<size_t>(saved),
               "\n###########---len:%d---#########\n");
    int rest = length - saved;
    if (ctx->verbose_protocol)
        debug_print("continue : %d\n", rest);
    int timeouts = 0;
    int wait_ms = timeout_ms > 0 ? timeout_ms / 3 : 0;
    size_t at = static_cast<size_t>(saved);
    while (rest > 0) {
        size_t n = std::min(rest, static_cast<int>(FILE_PIECE));
        int r = recv_piece(sock, data.data() + at, n, wait_ms, deadline, &timeouts);
        if (r < 0) {
            halyx_cmd_reply(ctx, sock, 604, "Write Timeout!");
            debug_print("Timeout!.\n");
            return -1;
        }
        if (r == 0) {
            debug_print("can't read bytes from fd!\n");
            return -1;
        }
        dump_piece(ctx, "\n$$$$$$$$$$$$$continued buf: $$$$$$$$$$$\n", data.data() + at, n,
                   "\n#$$$$$$$$$$$---len:%d--$$$$$$$$$$$\n");
        at += n;
        rest -= static_cast<int>(n);
    }
    if (!allowed) {
        debug_print("Cann't open file %s!\n", path);
        halyx_cmd_reply(ctx, sock, 601, "Cann't open file %s!", path);
        return -1;
    }
    if (write_file_atomic_mode(path, data.data(), data.size(), conf_file_mode(path)) != 0) {
        fprintf(stderr, "can't write bytes to file_fd!\n");
        return -1;
    }
    if (ctx->verbose_protocol)
        debug_print("total_size:%d\n", length);
    return length;
}

} // namespace

int recv_file_from_fd(int sock, const char *path, int timeout_ms, int length, halyx_handler *ctx)
{
    if (sock < 0 || !path || length < 0 || !ctx)
        return -1;
    return recv_body(sock, path, write_path_allowed(path) == 0, timeout_ms, length, ctx);
}

int cmd_write_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    if (fd < 0 || argc <= 1 || !argv)
        return -1;
    int i = find_cmd_attr(req, "CONTENT-LENGTH");
    if (i < 0) {
        halyx_cmd_reply(ctx, fd, 603, "parameter error!lack of attribution:CONTENT-LENGTH.");
        return -1;
    }
    // Decimal digits only: no sign, blank or other base.
    const char *text = req->attr_value[i];
    size_t digits = strspn(text, "0123456789");
    if (digits == 0 || text[digits] != 0) {
        halyx_cmd_reply(ctx, fd, 603, "parameter error!lack of attribution:CONTENT-LENGTH.");
        return -1;
    }
    // Judged by value: leading zeros do not make a length large.
    long long value = 0;
    for (const char *d = text; *d && value <= WRITE_MAX_LEN; d++)
        value = value * 10 + (*d - '0');
    if (value > WRITE_MAX_LEN) {
        halyx_cmd_reply(ctx, fd, 607, "CONTENT_LENGTH:%s is too large!", text);
        return -1;
    }
    int length = static_cast<int>(value);
    // A path cut short by a NUL, CR or LF names another file than the one
    // asked for: refused like a path that may not be written.
    bool allowed = !req->line_cut && write_path_allowed(argv[1]) == 0;
    if (recv_body(fd, argv[1], allowed, WRITE_TIMEOUT_MS, length, ctx) < 0)
        return -1;
    halyx_cmd_reply(ctx, fd, 501, "write %s OK!", argv[1]);
    return 0;
}

int cmd_save_as_handler(int fd, int, char **, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    // The groups' regular files, named as tar stores absolute names
    // (without the leading '/').
    const std::string stored_dir = std::string(HTTPD_SAVED_CONF_DIR).substr(1);
    std::vector<std::string> names[std::size(backup_groups)];
    if (DIR *d = opendir(HTTPD_SAVED_CONF_DIR)) {
        while (struct dirent *e = readdir(d)) {
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            for (size_t g = 0; g < std::size(backup_groups); g++)
                if (strncmp(e->d_name, backup_groups[g], strlen(backup_groups[g])) == 0)
                    names[g].push_back(stored_dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::vector<const char *> argv = {"tar", "-zcvf", nullptr, "-C", "/", "--"};
    for (auto &group : names) {
        std::sort(group.begin(), group.end());
        for (const std::string &n : group)
            argv.push_back(n.c_str());
    }
    argv.push_back(nullptr);
    // Written under a hidden name beside the backup with mode 0600 (it
    // holds the keys), synced, and put in place only when tar succeeded;
    // the reply follows the sync of run/.
    std::string tmp = std::string(HTTPD_RUN_DIR) + "/." + get_base_name(CONFIG_BACKUP_FILE) + ".XXXXXX";
    int t = mkostemp(tmp.data(), O_CLOEXEC);
    int status = -1;
    if (t >= 0) {
        fchmod(t, conf_file_mode(CONFIG_BACKUP_FILE));
        close(t);
        argv[2] = tmp.c_str();
        status = run_argv_limited(argv.data(), -1, -1, TAR_TIMEOUT_MS);
        // tar wrote the file by its name: the sync goes through that name.
        fd_owner done(status == 0 ? open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
        if (status != 0 || done.fd < 0 || fsync(done.fd) != 0 || rename(tmp.c_str(), CONFIG_BACKUP_FILE) != 0 ||
            sync_dir(HTTPD_RUN_DIR) != 0) {
            unlink(tmp.c_str());
            status = status ? status : -1;
        }
    }
    if (status == 0)
        halyx_cmd_reply(ctx, fd, 501, "SAVE AS OK!");
    else
        halyx_cmd_reply(ctx, fd, 601, "SAVE AS Fail!");
    return 0;
}

int cmd_load_from_handler(int fd, int, char **, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    bool ok = false;
    std::string fresh = std::string(HTTPD_RUN_DIR) + "/.load_from.XXXXXX";
    fd_owner archive(open_confined(CONFIG_BACKUP_FILE, HTTPD_RUN_DIR, HTTPD_PATH_MAX, nullptr));
    if (archive.fd >= 0 && mkdtemp(fresh.data())) {
        tar_policy policy = {backup_allow_file, backup_allow_dir, nullptr, BACKUP_MEMBER_MAX, BACKUP_TOTAL_MAX,
                             1024, 0, halyx_stop_requested};
        std::string unpacked = fresh + "/" + backup_prefix;
        conf_stage st;
        conf_stage_init(&st, HTTPD_SAVED_CONF_DIR);
        if (tar_check_extract(archive.fd, fresh.c_str(), &policy, nullptr) == 0 && dir_exist(unpacked.c_str())) {
            // A package without a single configuration file would only
            // remove the saved groups.
            if (conf_stage_add_dir(&st, unpacked.c_str(), nullptr) == 0 && !st.files.empty()) {
                ok = conf_stage_commit(&st, replaced_by_load) == 0;
            } else {
                conf_stage_abort(&st);
            }
        }
        remove_tree(fresh.c_str());
    }
    if (!ok) {
        halyx_cmd_reply(ctx, fd, 601, "LOAD FROM Fail,it is not a valid configuration package!");
        return 0;
    }
    unlink(CONFIG_BACKUP_FILE);
    halyx_cmd_reply(ctx, fd, 501, "LOAD FROM OK!");
    return 0;
}

int cmd_read_register(halyx_handler *ctx) { return cmd_entry_register(ctx, &s_read, "READ", cmd_read_handler); }
int cmd_read_unregister(halyx_handler *) { return cmd_entry_unregister(&s_read); }
int cmd_write_register(halyx_handler *ctx) { return cmd_entry_register(ctx, &s_write, "WRITE", cmd_write_handler); }
int cmd_write_unregister(halyx_handler *) { return cmd_entry_unregister(&s_write); }
int cmd_save_as_register(halyx_handler *ctx)
{
    return cmd_entry_register(ctx, &s_save_as, "SAVE_AS", cmd_save_as_handler);
}
int cmd_save_as_unregister(halyx_handler *) { return cmd_entry_unregister(&s_save_as); }
int cmd_load_from_register(halyx_handler *ctx)
{
    return cmd_entry_register(ctx, &s_load_from, "LOAD_FROM", cmd_load_from_handler);
}
int cmd_load_from_unregister(halyx_handler *) { return cmd_entry_unregister(&s_load_from); }
