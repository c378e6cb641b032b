// The daemon context, its extension lists and the event loop.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "common/common.h"
#include "common/xmalloc.h"
#include "server/halyx_child.h"
#include "server/halyx_cmd.h"
#include "server/halyx_io.h"
#include "server/halyx_sock.h"

halyx_handler *halyx_handler_new()
{
    halyx_handler *ctx = checking_new<halyx_handler>();
    list_init(&ctx->children);
    list_init(&ctx->cmds);
    list_init(&ctx->works);
    list_init(&ctx->fd_watches);
    list_init(&ctx->restarts);
    ctx->dis_pipe[0] = ctx->dis_pipe[1] = -1;
    halyx_cmd_head_reset(ctx);
    return ctx;
}

void halyx_equip_conf_ports(const equip_conf_t *conf, int *cmd_port, int *status_port, int *disp_port)
{
    // The record begins with cmd_port, status_port and disp_port, each a
    // signed 32-bit word; its bytes are read without needing its definition.
    int32_t ports[3];
    memcpy(ports, conf, sizeof ports);
    *cmd_port = ports[0];
    *status_port = ports[1];
    *disp_port = ports[2];
}

int halyx_handler_init(halyx_handler *ctx, const equip_conf_t *conf)
{
    int cmd_port = 0, status_port = 0, disp_port = 0;
    if (conf)
        halyx_equip_conf_ports(conf, &cmd_port, &status_port, &disp_port);
    return halyx_handler_init_ports(ctx, cmd_port, status_port, disp_port);
}

// A close-on-exec copy above the standard descriptors, or 0 when fd is not open.
static int save_fd(int fd)
{
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copy < 0 ? 0 : copy;
}

int halyx_handler_init_ports(halyx_handler *ctx, int cmd_port, int status_port, int disp_port)
{
    halyx_sock_setup(ctx, cmd_port, status_port, disp_port);
    ctx->saved_stdout = save_fd(1);
    ctx->saved_stderr = save_fd(2);
    if (ctx->no_console) {
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            ctx->null_fd = fd;
            fflush(stdout);
            fflush(stderr);
            dup2(fd, 1);
            dup2(fd, 2);
        }
    }
    ignore_pipe_signal();
    return 0;
}

void free_halyx_handler(halyx_handler *ctx)
{
    if (!ctx)
        return;
    debug_print("--halyx free halyx_handler.\n");
    ctx->restart_children = 0;
    signal_all_children(ctx, SIGTERM);
    close_all_clients(ctx);
    for (int i = 0; i < ctx->sock_num; i++)
        close_server_port(ctx->socks[i]);
    fflush(stdout);
    fflush(stderr);
    if (ctx->saved_stdout > 0) {
        dup2(ctx->saved_stdout, 1);
        close(ctx->saved_stdout);
    }
    if (ctx->saved_stderr > 0) {
        dup2(ctx->saved_stderr, 2);
        close(ctx->saved_stderr);
    }
    if (ctx->no_console && ctx->null_fd > 0)
        close(ctx->null_fd);
    if (ctx->dis_pipe[0] >= 0) {
        close(ctx->dis_pipe[0]);
        close(ctx->dis_pipe[1]);
    }
    halyx_cmd_unregister_all(ctx);
    halyx_work_unregister_all(ctx);
    halyx_fd_watch_unregister_all(ctx);
    // The children had SIGTERM: give them a moment so that the exit log
    // records how they really ended, then release every record left.
    for (int i = 0; i < 50 && !list_empty(&ctx->children); i++) {
        reap_exited_children(ctx);
        if (!list_empty(&ctx->children))
            poll(nullptr, 0, 10);
    }
    while (!list_empty(&ctx->children))
        reap_first_child(ctx);
    start_due_children(ctx);  // restarts are off: releases the waiting records
    checking_free(ctx);
}

int set_verbose_protocol(halyx_handler *ctx, int value)
{
    ctx->verbose_protocol = value;
    return 0;
}

int set_show_status_msg(halyx_handler *ctx, int value)
{
    ctx->show_status_msg = value;
    return 0;
}

int set_redirect_output(halyx_handler *ctx, int value)
{
    ctx->redirect_stdout = value;
    ctx->redirect_stderr = value;
    return 0;
}

int set_debug_mode(halyx_handler *ctx, int value)
{
    ctx->debug_mode = value;
    return 0;
}

int set_no_console(halyx_handler *ctx, int value)
{
    ctx->no_console = value;
    return 0;
}

int set_status_timeout(halyx_handler *ctx, int on, int seconds)
{
    if (on && seconds) {
        ctx->status_timeout_on = 1;
        ctx->status_timeout = seconds;
    } else {
        ctx->status_timeout_on = 0;
    }
    return 0;
}

int set_remote_ip_file(halyx_handler *ctx, const char *path)
{
    snprintf(ctx->remote_ip_file, 99, "%s", path ? path : "");
    return 0;
}

int clear_remote_ip_file(halyx_handler *ctx)
{
    ctx->remote_ip_file[0] = '\0';
    return 0;
}

int set_cmd_head(halyx_handler *ctx, const char *head)
{
    snprintf(ctx->cmd_head, 199, "%s", head ? head : "");
    return 0;
}

int set_client_connect_cb(halyx_handler *ctx, halyx_connect_cb cb)
{
    ctx->client_connect_cb = cb;
    return 0;
}

int clear_client_connect_cb(halyx_handler *ctx)
{
    ctx->client_connect_cb = nullptr;
    return 0;
}

int set_exit_flag(halyx_handler *ctx, int value)
{
    ctx->exit_flag = value;
    return 0;
}

int get_and_clear_exit_flag(halyx_handler *ctx)
{
    int v = ctx->exit_flag;
    ctx->exit_flag = 0;
    return v;
}

int halyx_work_register(halyx_handler *ctx, halyx_work *work)
{
    if (work->reg_count == 0) {
        list_add_tail(&work->link, &ctx->works);
        work->reg_count = 1;
    }
    return 0;
}

int halyx_work_unregister(halyx_handler *, halyx_work *work)
{
    if (work->reg_count) {
        list_del_init(&work->link);
        work->reg_count--;
    }
    return 0;
}

int halyx_work_unregister_all(halyx_handler *ctx)
{
    list_for_each_safe(pos, tmp, &ctx->works) {
        halyx_work *w = list_entry(pos, halyx_work, link);
        list_del_init(&w->link);
        w->reg_count--;
    }
    return 0;
}

int halyx_fd_watch_register(halyx_handler *ctx, halyx_fd_watch *watch)
{
    if (watch->reg_count == 0) {
        watch->pending = 0;
        list_add_tail(&watch->link, &ctx->fd_watches);
        watch->reg_count = 1;
    }
    return 0;
}

int halyx_fd_watch_unregister(halyx_handler *, halyx_fd_watch *watch)
{
    if (watch->reg_count) {
        list_del_init(&watch->link);
        watch->reg_count--;
    }
    return 0;
}

int halyx_fd_watch_unregister_all(halyx_handler *ctx)
{
    list_for_each_safe(pos, tmp, &ctx->fd_watches) {
        halyx_fd_watch *w = list_entry(pos, halyx_fd_watch, link);
        list_del_init(&w->link);
        w->reg_count--;
    }
    return 0;
}

int check_bad_sockets(halyx_handler *ctx)
{
    int n = 0;
    for (int i = 0; i < ctx->sock_num; i++) {
        halyx_sock *s = ctx->socks[i];
        if (!s->listen_valid)
            continue;
        s->cur_fd = s->client_valid ? s->client_fd : s->listen_fd;
        if (sel_ms_sleep_rd_fd(HALYX_PASS_MS, s->cur_fd) != -1)
            continue;
        int e = errno;
        if (ctx->verbose_protocol)
            debug_print("errno:%d :%s\n", e, strerror(e));
        if (e != EINTR) {
            if (s->client_valid)
                close_client_sock(s, ctx);
            else
                close_server_port(s);
        }
        n++;
    }
    return n;
}

namespace {

// The descriptors of one pass and where each group starts in the poll set.
struct pass_set {
    std::vector<struct pollfd> fds;
    struct port_slot {
        int listen_idx = -1;
        int client_idx = -1;
        uint32_t generation = 0;
        bool buffered = false;  // a complete head (or policy request) waits
    } ports[4];
    size_t child_begin = 0, watch_begin = 0;
    bool any_buffered = false;

    int add(int fd)
    {
        fds.push_back({fd, POLLIN, 0});
        return static_cast<int>(fds.size() - 1);
    }
    bool ready(int idx) const
    {
        return idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) && !(fds[idx].revents & POLLNVAL);
    }
    bool invalid(int idx) const { return idx >= 0 && (fds[idx].revents & POLLNVAL); }
    // Readiness by descriptor within [begin, end): the records may have
    // changed since the set was built.
    bool fd_ready(int fd, size_t begin, size_t end) const
    {
        for (size_t i = begin; i < end; i++)
            if (fds[i].fd == fd && ready(static_cast<int>(i)))
                return true;
        return false;
    }
};

void build_poll_set(halyx_handler *ctx, pass_set *set)
{
    set->fds.clear();
    set->any_buffered = false;
    for (int i = 0; i < ctx->sock_num; i++) {
        halyx_sock *s = ctx->socks[i];
        pass_set::port_slot &slot = set->ports[i];
        slot = pass_set::port_slot();
        gettimeofday(&s->select_time, nullptr);
        if (!s->listen_valid)
            continue;
        s->cur_fd = s->client_valid ? s->client_fd : s->listen_fd;
        slot.generation = s->generation;
        if (s->client_valid) {
            slot.client_idx = set->add(s->client_fd);
            slot.buffered = halyx_sock_has_head(s);
            set->any_buffered |= slot.buffered;
        }
        slot.listen_idx = set->add(s->listen_fd);
    }
    set->child_begin = set->fds.size();
    list_for_each(pos, &ctx->children) {
        int fd = list_entry(pos, halyx_child, link)->c2f_fds[0];
        if (fd >= 0)
            set->add(fd);
    }
    if (ctx->dis_pipe[0] >= 0)
        set->add(ctx->dis_pipe[0]);
    set->watch_begin = set->fds.size();
    list_for_each(pos, &ctx->fd_watches)
        set->add(list_entry(pos, halyx_fd_watch, link)->fd);
}

// The wait of a pass: none while a head waits to be served, shortened for
// a child restart that falls due.
int pass_timeout(halyx_handler *ctx, const pass_set &set)
{
    if (set.any_buffered)
        return 0;
    int due = child_restart_due_ms(ctx);
    return due >= 0 && due < HALYX_PASS_MS ? due : HALYX_PASS_MS;
}

// Ports in table order, then child output, then watchers. Returns the
// number of handled events, or -1 once a port's handling failed; *bad is
// set when a port's descriptor was not open.
int handle_ready_fds(halyx_handler *ctx, const pass_set &set, bool *bad)
{
    int count = 0;
    bool failed = false;
    for (int i = 0; i < ctx->sock_num; i++) {
        halyx_sock *s = ctx->socks[i];
        const pass_set::port_slot &slot = set.ports[i];
        if (!s->listen_valid || s->generation != slot.generation)
            continue;
        if (set.invalid(slot.listen_idx) || set.invalid(slot.client_idx))
            *bad = true;
        if (set.ready(slot.listen_idx)) {
            if (handle_server_port(s, ctx, 1) < 0)
                failed = true;
            count++;
        }
        // One head per client and pass; a client with a head buffered is
        // served even though its descriptor has nothing new.
        if (s->client_valid && s->generation == slot.generation && (set.ready(slot.client_idx) || slot.buffered)) {
            if (handle_server_port(s, ctx, 0) < 0)
                failed = true;
            count++;
        }
    }

    const size_t child_end = set.watch_begin;
    list_for_each(pos, &ctx->children) {
        halyx_child *child = list_entry(pos, halyx_child, link);
        if (child->c2f_fds[0] >= 0 && set.fd_ready(child->c2f_fds[0], set.child_begin, child_end))
            relay_child_output(child);
    }
    // What the daemon and the children printed towards the display client.
    halyx_display_relay(ctx);

    // Each ready watcher once, even when callbacks change the list: after
    // every call the walk starts again at the head.
    list_for_each(pos, &ctx->fd_watches)
        list_entry(pos, halyx_fd_watch, link)->pending = 1;
    for (;;) {
        halyx_fd_watch *next = nullptr;
        list_for_each(pos, &ctx->fd_watches) {
            halyx_fd_watch *w = list_entry(pos, halyx_fd_watch, link);
            if (w->pending && w->callback && set.fd_ready(w->fd, set.watch_begin, set.fds.size())) {
                next = w;
                break;
            }
        }
        if (!next)
            break;
        next->pending = 0;
        next->callback(ctx, next);
        count++;
    }
    return failed ? -1 : count;
}

// Idle time of the connected ports against -t; no action is taken on it.
void compare_status_timeout(halyx_handler *ctx)
{
    for (int i = 0; i < ctx->sock_num; i++) {
        const halyx_sock *s = ctx->socks[i];
        if (!s->client_valid || s->id == HALYX_DBG_SOCK)
            continue;
        long idle = static_cast<long>(s->select_time.tv_sec - s->last_cmd_time.tv_sec);
        (void)(idle > ctx->status_timeout);
    }
}

// The items registered when the pass reaches this step, each called once;
// one unregistered by an earlier callback of the same pass is skipped.
void run_works(halyx_handler *ctx, std::vector<halyx_work *> *snapshot)
{
    snapshot->clear();
    list_for_each(pos, &ctx->works)
        snapshot->push_back(list_entry(pos, halyx_work, link));
    for (halyx_work *w : *snapshot) {
        if (w->link.next == &w->link || !w->callback)
            continue;
        if (w->callback(ctx, w->user_data) == 1)
            list_del_init(&w->link);
    }
}

}  // namespace

int halyx_main_loop(halyx_handler *ctx)
{
    pass_set set;
    std::vector<halyx_work *> works;
    for (;;) {
        build_poll_set(ctx, &set);
        int r = poll(set.fds.data(), set.fds.size(), pass_timeout(ctx, set));
        if (r < 0) {
            if (errno != EINTR)
                check_bad_sockets(ctx);
        } else if (r > 0 || set.any_buffered) {
            bool bad = false;
            handle_ready_fds(ctx, set, &bad);
            if (bad) {
                check_bad_sockets(ctx);
            } else {
                // Only descriptors that are not open woke the wait (a watcher
                // or pipe closed behind the loop's back): keep the pace.
                bool any = set.any_buffered;
                for (size_t i = 0; i < set.fds.size() && !any; i++)
                    any = set.ready(static_cast<int>(i));
                if (!any)
                    poll(nullptr, 0, HALYX_PASS_MS);
            }
        }
        close_failed_clients(ctx);
        if (ctx->status_timeout_on)
            compare_status_timeout(ctx);
        run_works(ctx, &works);
        close_failed_clients(ctx);
        if (ctx->exit_flag)
            return -1;
        reap_exited_children(ctx);
    }
}
