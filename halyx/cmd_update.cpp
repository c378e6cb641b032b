#include "halyx/cmd_update.h"

#include "common/common.h"
#include "common/fd_owner.h"
#include "halyx/cmd_entry.h"
#include "halyx/conf_stage.h"
#include "halyx/halyx_exec.h"
#include "halyx/halyx_path.h"
#include "halyx/halyx_private.h"
#include "halyx/tar_check.h"
#include "server/halyx_child.h"
#include "server/halyx_io.h"
#include "snmp/SNMP_util.h"
#include "xml/xml_api.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

halyx_cmd s_update;

char s_label_old[BOARD_LABEL_LEN];
char s_label_new[BOARD_LABEL_LEN];

constexpr long long PACKAGE_MEMBER_MAX = 32LL << 20;
constexpr long long PACKAGE_TOTAL_MAX = 64LL << 20;

int any_member(const char *, void *) { return 1; }

// Copies the open upload (at most UPDATE_FILE_MAX bytes, sized by fstat)
// to target by atomic replacement, with its final mode from the start; 0
// or -1.
int install_small_file(int fd, long long size, const char *target)
{
    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    return write_file_atomic_mode(target, data.data(), data.size(), conf_file_mode(target)) == 0 ? 0 : -1;
}

// The board label of a sysname.xml into buf; -1 when the file cannot be read.
int read_label(const char *path, char *buf)
{
    buf[0] = 0;
    xml_doc_t *doc = xml_load_parse_file(path);
    if (!doc) {
        debug_print("Cann't parse file %s\n", path);
        return -1;
    }
    const char *label = xml_get_node_content("data.leftTopLable", doc);
    if (label)
        snprintf(buf, BOARD_LABEL_LEN, "%s", label);
    else
        print_alarm();
    xml_free_doc(doc);
    return 0;
}

// Unpacks the package into a fresh directory that then replaces tar_dir;
// 0, or -1 when the archive was refused (tar_dir is then as it was).
int unpack_package(int fd)
{
    std::string fresh = std::string(HTTPD_RUN_DIR) + "/.tar_dir.XXXXXX";
    if (!mkdtemp(fresh.data()))
        return -1;
    tar_policy policy = {any_member, any_member, nullptr, PACKAGE_MEMBER_MAX, PACKAGE_TOTAL_MAX, 4096, 1,
                         halyx_stop_requested};
    if (tar_check_extract(fd, fresh.c_str(), &policy, nullptr) != 0 || chmod(fresh.c_str(), 0755) != 0 ||
        remove_tree(UPDATE_TAR_DIR) != 0 || rename(fresh.c_str(), UPDATE_TAR_DIR) != 0) {
        remove_tree(fresh.c_str());
        return -1;
    }
    return 0;
}

// Runs the package's script and waits for it, in short sleeps so that a
// termination signal is seen: its exit status, -1 when it could not run or
// ran out of time, STOPPED when the daemon was asked to stop (the script's
// process group is then killed).
constexpr int STOPPED = -2;
int run_script(const char *const argv[], int timeout_ms)
{
    pid_t pid = spawn_argv(argv, -1, -1);
    if (pid < 0)
        return -1;
    int64_t deadline = halyx_monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR)
            return -1;
        bool stop = halyx_stop_requested();
        if (stop || halyx_monotonic_ms() >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return stop ? STOPPED : -1;
        }
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

int update_package(int fd, int sock, halyx_handler *ctx)
{
    if (unpack_package(fd) != 0) {
        halyx_cmd_reply(ctx, sock, 601, "UPDATE Fail!It is not a valid update package!");
        return -1;
    }
    struct stat st;
    if (lstat(UPDATE_TAR_DIR "/update.sh", &st) != 0 || !S_ISREG(st.st_mode)) {
        halyx_cmd_reply(ctx, sock, 601, "UPDATE Fail!It is not a valid update package!");
        return -1;
    }
    if (check_board_type() == 0) {
        halyx_cmd_reply(ctx, sock, 601, "UPDATE Fail!Plase check your updata package type! old:%s update:%s",
                        s_label_old, s_label_new);
        return -1;
    }
    signal_all_children(ctx, SIGTERM);
    const char *argv[] = {"sh", UPDATE_TAR_DIR "/update.sh", nullptr};
    int status = run_script(argv, UPDATE_SCRIPT_TIMEOUT_MS);
    if (status == STOPPED) {
        // The daemon goes on with its shutdown; the update did not happen.
        debug_print("--cmd_update: update.sh stopped by the daemon's shutdown\n");
        return -1;
    }
    // What the script installed is on the disk before the reply says so.
    sync();
    if (status != 0) {
        debug_print("--cmd_update: update.sh ended with %d\n", status);
        halyx_cmd_reply(ctx, sock, 601, "UPDATE Fail!update.sh failed!");
        return -1;
    }
    halyx_cmd_reply(ctx, sock, 501, "UPDATE OK!");
    return 0;
}

} // namespace

int check_board_type()
{
    s_label_old[0] = s_label_new[0] = 0;
    if (read_label(SYSNAME_XML, s_label_old) != 0)
        return 1;
    if (read_label(UPDATE_TAR_DIR "/sysname.xml", s_label_new) != 0)
        return 0;
    debug_print("\r\n old :%s new:%s \r\n", s_label_old, s_label_new);
    if (strncmp(s_label_new, s_label_old, strlen(s_label_old)) == 0)
        return 1;
    debug_print("board type different\r\n");
    return 0;
}

int cmd_update_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    if (fd < 0 || !argv)
        return -1;
    if (argc <= 1) {
        halyx_cmd_reply(ctx, fd, 610, "%s lack of parameter", argv[0]);
        return -1;
    }
    const char *path = argv[1];
    const char *base = get_base_name(path);
    int result = 0;
    struct stat st;
    // Only an upload is installed (the files that WRITE may put in place),
    // named by a path that a NUL, CR or LF did not cut short.
    bool upload = base && *base && !(req && req->line_cut) && ui_file_allowed(path, CONFINE_READ) == 0;
    fd_owner f(upload ? open_confined(path, HTTPD_DIR, HTTPD_PATH_MAX, &st) : -1);
    if (f.fd < 0) {
        halyx_cmd_reply(ctx, fd, 601, "UPDATE Fail!path is error!");
    } else if (is_logo_name(base)) {
        if (st.st_size > UPDATE_FILE_MAX) {
            halyx_cmd_reply(ctx, fd, 601, "UPDATE Fail!LOGO should not be more than 100K byte!");
            result = -1;
        } else if (install_small_file(f.fd, st.st_size, (std::string(HTTPD_DIR) + "/" + base).c_str()) != 0) {
            halyx_cmd_reply(ctx, fd, 601, "UPDATE Fail!path is error!");
            result = -1;
        } else {
            modify_xml_file_node(SYSNAME_XML, "data.logo", base);
            halyx_cmd_reply(ctx, fd, 501, "UPDATE LOGO OK!");
        }
    } else if (strcmp(base, "sysname.xml") == 0) {
        if (st.st_size > UPDATE_FILE_MAX) {
            halyx_cmd_reply(ctx, fd, 601, "UPDATE Fail!sysname.xml should not be more than 100K byte!");
            result = -1;
        } else if (install_small_file(f.fd, st.st_size, SYSNAME_XML) != 0) {
            halyx_cmd_reply(ctx, fd, 601, "UPDATE Fail!path is error!");
            result = -1;
        } else {
            halyx_cmd_reply(ctx, fd, 501, "UPDATE sysname OK!");
        }
    } else {
        result = update_package(f.fd, fd, ctx);
    }
    SNMP_event_notify(STATUS_EVENT_APPLY_UPDATE, "User apply update", -1);
    return result;
}

int cmd_update_register(halyx_handler *ctx) { return cmd_entry_register(ctx, &s_update, "UPDATE", cmd_update_handler); }
int cmd_update_unregister(halyx_handler *) { return cmd_entry_unregister(&s_update); }
