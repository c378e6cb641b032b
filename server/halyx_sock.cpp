// Server ports, connections and the reception of request heads.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/common.h"
#include "common/xmalloc.h"
#include "server/halyx_cmd.h"
#include "server/halyx_io.h"
#include "server/halyx_sock.h"

// The request is matched on its 22 characters without the zero byte; the answer is sent with its
// terminating zero byte, 89 bytes in all.
const char halyx_policy_request[] = "<policy-file-request/>";
const char halyx_policy_answer[] =
    "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>";
static constexpr int policy_request_len = sizeof(halyx_policy_request) - 1;
static_assert(policy_request_len == 22);
static_assert(sizeof(halyx_policy_answer) == 89, "88 characters and the zero byte are sent");

static int valid_port(int port) { return port > 0 && port <= 65535; }

static void sock_init(halyx_sock *s, int id, const char *name, int port)
{
    // The generation survives the memset and is then raised, so a readiness recorded for this port
    // before setup no longer matches it.
    uint32_t generation = s->generation;
    memset(s, 0, sizeof *s);
    s->id = id;
    s->name = name;
    s->port = port;
    s->listen_fd = -1;
    s->client_fd = -1;
    s->cur_fd = -1;
    s->generation = generation + 1;
}

static void open_ports(halyx_handler *ctx)
{
    for (int i = 0; i < ctx->sock_num; i++) {
        halyx_sock *s = ctx->socks[i];
        if (open_server_port(s) < 0)
            debug_print("Cann't create server port %d for %s\n", s->port, s->name);
    }
}

int halyx_sock_setup(halyx_handler *ctx, int cmd_port, int status_port, int disp_port)
{
    // A port outside 1..65535 takes its default. The debug port has a fixed number and enters the
    // table only when debug_mode is already set at this call, which makes sock_num 4 instead of 3.
    sock_init(&ctx->cmd_sock, HALYX_CMD_SOCK, "cmd_sock", valid_port(cmd_port) ? cmd_port : HALYX_DEFAULT_CMD_PORT);
    sock_init(&ctx->status_sock, HALYX_STATUS_SOCK, "status_sock",
              valid_port(status_port) ? status_port : HALYX_DEFAULT_STATUS_PORT);
    sock_init(&ctx->dis_sock, HALYX_DIS_SOCK, "dis_sock", valid_port(disp_port) ? disp_port : HALYX_DEFAULT_DISP_PORT);
    sock_init(&ctx->dbg_sock, HALYX_DBG_SOCK, "dbg_sock", HALYX_DBG_PORT);
    ctx->socks[0] = &ctx->cmd_sock;
    ctx->socks[1] = &ctx->status_sock;
    ctx->socks[2] = &ctx->dis_sock;
    ctx->socks[3] = ctx->debug_mode ? &ctx->dbg_sock : nullptr;
    ctx->sock_num = ctx->debug_mode ? 4 : 3;
    open_ports(ctx);
    return 0;
}

// A listening socket on port as the server keeps it: backlog 2,
// close-on-exec (children never inherit it) and non-blocking (a readiness
// that went stale when the port was reopened must not block the daemon in
// accept()); -1 when it cannot be bound.
static int listen_socket(int port)
{
    int fd = tcp_server_socket(static_cast<uint16_t>(port));
    if (fd < 0)
        return -1;
    listen(fd, 2);
    set_fd_cloexec(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int open_server_port(halyx_sock *sock)
{
    if (!sock)
        return -1;
    int fd = listen_socket(sock->port);
    if (fd < 0)
        return -1;
    gettimeofday(&sock->create_time, nullptr);
    sock->listen_fd = fd;
    sock->listen_valid = 1;
    sock->generation++;
    return 0;
}

void close_server_port(halyx_sock *sock)
{
    if (!sock || !sock->listen_valid)
        return;
    close(sock->listen_fd);
    sock->listen_fd = -1;
    sock->listen_valid = 0;
    sock->generation++;
}

// Prepares listening sockets for new port numbers without touching the installed ones, so the
// caller can still install or drop the whole set. Slot i asks for want[i], or keeps its current
// number when that is invalid; want[3] is 0, so the debug port keeps its own. Example: swapping
// 1234 and 1235 reuses the two existing sockets crosswise and binds nothing. Returns -1 when any
// new bind failed, and that slot's fd is then -1.
int halyx_sock_bind_set(const halyx_handler *ctx, int cmd_port, int status_port, int disp_port, halyx_sock_set *set)
{
    const int want[4] = {cmd_port, status_port, disp_port, 0};
    bool taken[4] = {false, false, false, false};
    int r = 0;
    set->num = ctx->sock_num;
    for (int i = 0; i < set->num; i++) {
        const halyx_sock *s = ctx->socks[i];
        set->port[i] = valid_port(want[i]) ? want[i] : s->port;
        set->fd[i] = -1;
        set->from[i] = -1;
        // A number one of the ports already listens on keeps that socket:
        // binding it again would fail.
        for (int j = 0; j < ctx->sock_num && set->from[i] < 0; j++) {
            const halyx_sock *o = ctx->socks[j];
            // taken keeps two slots from sharing one socket: a second slot asking for the same
            // number binds on its own.
            if (!taken[j] && o->listen_valid && o->port == set->port[i]) {
                taken[j] = true;
                set->from[i] = j;
                set->fd[i] = o->listen_fd;
                set->create_time[i] = o->create_time;
            }
        }
        if (set->from[i] >= 0)
            continue;
        set->fd[i] = listen_socket(set->port[i]);
        if (set->fd[i] < 0) {
            debug_print("Cann't create server port %d for %s\n", set->port[i], s->name);
            r = -1;
        } else {
            gettimeofday(&set->create_time[i], nullptr);
        }
    }
    return r;
}

void halyx_sock_drop_set(halyx_sock_set *set)
{
    // Only sockets created here (from < 0) are closed; reused ones still belong to their ports.
    for (int i = 0; i < set->num; i++) {
        if (set->from[i] < 0 && set->fd[i] >= 0)
            close(set->fd[i]);
        set->fd[i] = -1;
    }
    set->num = 0;
}

void halyx_sock_install_set(halyx_handler *ctx, halyx_sock_set *set)
{
    debug_print("--halyx reinit halyx sock.\n");
    // Every client is closed first, including clients on ports whose listening socket is carried
    // over.
    close_all_clients(ctx);
    // A port's socket is closed only when no slot takes it over; a socket taken by another slot
    // moves there below without being closed.
    for (int j = 0; j < ctx->sock_num; j++) {
        bool kept = false;
        for (int i = 0; i < set->num; i++)
            kept = kept || set->from[i] == j;
        if (!kept)
            close_server_port(ctx->socks[j]);
    }
    for (int i = 0; i < set->num; i++) {
        halyx_sock *s = ctx->socks[i];
        s->port = set->port[i];
        s->listen_fd = set->fd[i];
        s->listen_valid = set->fd[i] >= 0;
        if (s->listen_valid)
            s->create_time = set->create_time[i];
        s->generation++;
    }
    // Emptying the set makes a later halyx_sock_drop_set on it close nothing, since its
    // descriptors now belong to the ports.
    set->num = 0;
}

int reinit_halyx_sock_ports(halyx_handler *ctx, int cmd_port, int status_port, int disp_port)
{
    halyx_sock_set set;
    // The set is installed even when some bind failed: the ports that could be bound still change,
    // the failed ones stop listening, and the -1 tells the caller.
    int r = halyx_sock_bind_set(ctx, cmd_port, status_port, disp_port, &set);
    halyx_sock_install_set(ctx, &set);
    return r;
}

int reinit_halyx_sock(halyx_handler *ctx, const equip_conf_t *conf)
{
    // With a null configuration all three numbers are 0, which halyx_sock_bind_set treats as
    // invalid, so every port keeps its current number rather than its default.
    int cmd_port = 0, status_port = 0, disp_port = 0;
    if (conf)
        halyx_equip_conf_ports(conf, &cmd_port, &status_port, &disp_port);
    return reinit_halyx_sock_ports(ctx, cmd_port, status_port, disp_port);
}

int close_all_clients(halyx_handler *ctx)
{
    int n = 0;
    for (int i = 0; i < ctx->sock_num; i++) {
        halyx_sock *s = ctx->socks[i];
        if (s->listen_valid && s->client_valid) {
            close_client_sock(s, ctx);
            n++;
        }
    }
    return n;
}

static void restore_fd(int saved, int target)
{
    if (saved > 0)
        dup2(saved, target);
}

// Room for what a busy pass prints; the loop empties the pipe every pass.
enum { DIS_PIPE_SIZE = 1 << 20, DIS_CHUNK = 16384 };

// Standard output and error (as the options say) into the display pipe.
static void display_redirect_on(halyx_handler *ctx)
{
    // Does nothing unless an output is redirected. The pipe is created once and reused when a new
    // display client replaces the old one, because accept_client then leaves the redirect on. Both
    // ends are non-blocking, so a print into a full pipe fails instead of stopping the daemon.
    if (!ctx->redirect_stdout && !ctx->redirect_stderr)
        return;
    if (ctx->dis_pipe[0] < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) {
            perror("display pipe");
            return;
        }
        fcntl(fds[1], F_SETPIPE_SZ, DIS_PIPE_SIZE);  // the default size stays when refused
        ctx->dis_pipe[0] = fds[0];
        ctx->dis_pipe[1] = fds[1];
    }
    // Flushing before dup2 sends text buffered so far to the old destination, not to the new
    // client.
    fflush(stdout);
    fflush(stderr);
    if (ctx->redirect_stdout)
        dup2(ctx->dis_pipe[1], 1);
    if (ctx->redirect_stderr)
        dup2(ctx->dis_pipe[1], 2);
}

// Back to the console (or /dev/null); what the pipe still holds is lost
// with the client.
static void display_redirect_off(halyx_handler *ctx)
{
    if (ctx->dis_pipe[0] < 0)
        return;
    fflush(stdout);
    fflush(stderr);
    if (ctx->redirect_stdout)
        restore_fd(ctx->no_console ? ctx->null_fd : ctx->saved_stdout, 1);
    if (ctx->redirect_stderr)
        restore_fd(ctx->no_console ? ctx->null_fd : ctx->saved_stderr, 2);
    close(ctx->dis_pipe[0]);
    close(ctx->dis_pipe[1]);
    ctx->dis_pipe[0] = ctx->dis_pipe[1] = -1;
}

// Drains the pipe in 16 KiB reads until it is empty or about 1 MiB has been read, which bounds one
// pass. Bytes the client cannot take now are added to dis_dropped and never retried: of a
// 16384-byte read that takes 10000, 6384 are dropped. With no client, or after a failed write,
// everything read is dropped, which keeps the pipe draining. Returns the bytes read.
long halyx_display_relay(halyx_handler *ctx)
{
    if (ctx->dis_pipe[0] < 0)
        return 0;
    halyx_sock *d = &ctx->dis_sock;
    char buf[DIS_CHUNK];
    long total = 0;
    while (total < DIS_PIPE_SIZE) {
        ssize_t n = read(ctx->dis_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
        long sent = 0;
        if (d->client_valid && !d->write_failed) {
            sent = halyx_write_nonblock(d->client_fd, buf, static_cast<size_t>(n));
            if (sent < 0) {
                d->write_failed = 1;  // the client is gone
                sent = 0;
            }
        }
        ctx->dis_dropped += static_cast<uint64_t>(n - sent);
    }
    return total;
}

void close_client_sock(halyx_sock *sock, halyx_handler *ctx)
{
    debug_print("Close client socket of %s.\n", sock->name);
    if (!sock->client_valid)
        return;
    close(sock->client_fd);
    sock->client_fd = -1;
    sock->client_valid = 0;
    // Clearing pending and raising the generation keep serve_client from consuming body bytes
    // after a handler closed this client.
    sock->pending_len = 0;
    sock->write_failed = 0;
    sock->generation++;
    if (sock->id == HALYX_DIS_SOCK)
        display_redirect_off(ctx);
    if (sock->id == HALYX_CMD_SOCK && ctx->client_connect_cb)
        ctx->client_connect_cb(sock->client_ip, 1);
}

// Returns the new descriptor, or -1 when accept4 fails. A current client is replaced, not refused:
// its descriptor is closed directly, so no disconnect callback runs and a display redirect stays
// on for the newcomer. The counters, the pending buffer and the generation are then reset for the
// new client, and the command port reports the connection.
int accept_client(halyx_sock *sock, halyx_handler *ctx)
{
    struct sockaddr_in addr;
    socklen_t alen = sizeof addr;
    memset(&addr, 0, sizeof addr);
    int fd = accept4(sock->listen_fd, reinterpret_cast<struct sockaddr *>(&addr), &alen, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    char ip[16] = "";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    if (sock->client_valid) {
        // The replaced client is told why; it gets no disconnect report.
        char msg[299];
        snprintf(msg, sizeof msg,
                 "##################COMMUNICATION ERROR!!!!######################\n"
                 " #####IP %s  connect to the %s:%d ,I will close current connection!####\n",
                 ip, sock->name, sock->port);
        // Told as far as its buffer takes it: it is closed anyway.
        halyx_write_nonblock(sock->client_fd, msg, strlen(msg));
        close(sock->client_fd);
    }
    sock->client_fd = fd;
    sock->client_valid = 1;
    sock->write_failed = 0;
    sock->connect_num++;
    sock->pending_len = 0;
    sock->generation++;
    gettimeofday(&sock->client_time, nullptr);
    sock->last_cmd_time = sock->client_time;
    memcpy(sock->client_ip, ip, sizeof ip);
    sock->client_port = ntohs(addr.sin_port);
    if (sock->id == HALYX_CMD_SOCK && ctx->client_connect_cb)
        ctx->client_connect_cb(sock->client_ip, 0);
    return fd;
}

// Classifies the start of the buffered bytes and sets used to the count to consume. A run of zero
// bytes is skipped whole. The policy request is recognised, and any shorter prefix of it waits for
// more. Otherwise a head ends with "#\n#\n" inclusive: "GET x\n#\n#\nBODY" (14 bytes) finds the
// marker at offset 6 and gives HEAD with used 10.
halyx_rcv_kind halyx_rcv_scan(const char *data, int len, int *used)
{
    *used = 0;
    if (len <= 0)
        return HALYX_RCV_MORE;
    if (data[0] == '\0') {
        int n = 0;
        while (n < len && data[n] == '\0')
            n++;
        *used = n;
        return HALYX_RCV_SKIP;
    }
    if (len >= policy_request_len) {
        if (memcmp(data, halyx_policy_request, policy_request_len) == 0) {
            *used = policy_request_len;
            return HALYX_RCV_POLICY;
        }
    } else if (memcmp(data, halyx_policy_request, static_cast<size_t>(len)) == 0) {
        return HALYX_RCV_MORE;
    }
    const char *end = static_cast<const char *>(memmem(data, static_cast<size_t>(len), "#\n#\n", 4));
    if (end) {
        *used = static_cast<int>(end - data) + 4;
        return HALYX_RCV_HEAD;
    }
    // Reception never fills pending beyond HALYX_HEAD_MAX bytes, so a full buffer without the
    // marker could never complete and is reported as overflow.
    return len >= HALYX_HEAD_MAX ? HALYX_RCV_OVERFLOW : HALYX_RCV_MORE;
}

static void pending_consume(halyx_sock *s, int n)
{
    if (n > s->pending_len)
        n = s->pending_len;
    memmove(s->pending, s->pending + n, static_cast<size_t>(s->pending_len - n));
    s->pending_len -= n;
}

static halyx_sock *client_port_of(halyx_handler *ctx, int fd)
{
    for (int i = 0; i < ctx->sock_num; i++)
        if (ctx->socks[i]->client_valid && ctx->socks[i]->client_fd == fd)
            return ctx->socks[i];
    return nullptr;
}

// Returns 1 with *head pointing into rcv_buf, 0 when no complete head is there yet, or -1 on an
// error, a closed peer (errno 0) or an overflow (EMSGSIZE). Buffered bytes are scanned first, and
// only when they hold no complete item is one recv() made before a second scan. saved_body_len is
// cleared first, so a call without a head leaves no stale body.
int halyx_cmd_recv_head(int fd, int timeout_ms, int *head_len, halyx_handler *ctx, char **head)
{
    ctx->saved_body_len = 0;
    halyx_sock *s = client_port_of(ctx, fd);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    bool did_read = false;
    for (;;) {
        int used = 0;
        switch (halyx_rcv_scan(s->pending, s->pending_len, &used)) {
        case HALYX_RCV_SKIP:
            pending_consume(s, used);
            continue;
        case HALYX_RCV_POLICY:
            pending_consume(s, used);
            if (halyx_write_all(fd, halyx_policy_answer, sizeof halyx_policy_answer, HALYX_PASS_MS) !=
                static_cast<long>(sizeof halyx_policy_answer))
                return -1;
            continue;
        case HALYX_RCV_HEAD:
            memcpy(ctx->rcv_buf, s->pending, static_cast<size_t>(used));
            ctx->rcv_buf[used] = '\0';
            pending_consume(s, used);
            // The bytes after the head are copied to saved_body but also stay in pending;
            // serve_client later removes only saved_body_used of them, so a body the handler did
            // not take is parsed as the next request.
            memcpy(ctx->saved_body, s->pending, static_cast<size_t>(s->pending_len));
            ctx->saved_body_len = s->pending_len;
            ctx->saved_body_used = 0;
            if (head_len)
                *head_len = used;
            *head = ctx->rcv_buf;
            return 1;
        case HALYX_RCV_OVERFLOW:
            s->pending_len = 0;
            errno = EMSGSIZE;
            return -1;
        case HALYX_RCV_MORE:
            break;
        }
        if (did_read)
            return 0;
        did_read = true;
        // With a positive timeout only half of it is waited, once; serve_client passes 0, so it
        // never waits here.
        if (timeout_ms > 0 && sel_ms_sleep_rd_fd(timeout_ms / 2, fd) != 1)
            return 0;
        ssize_t n = recv(fd, s->pending + s->pending_len, static_cast<size_t>(HALYX_HEAD_MAX - s->pending_len),
                         MSG_DONTWAIT);
        if (n == 0) {
            errno = 0;
            return -1;
        }
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        s->pending_len += static_cast<int>(n);
    }
}

int get_saved_body_len(halyx_handler *ctx) { return ctx->saved_body_len; }

char *get_saved_body(halyx_handler *ctx)
{
    // Taking the buffer marks the whole body used, so none of it is parsed as the next request.
    ctx->saved_body_used = ctx->saved_body_len;
    return ctx->saved_body;
}

int use_saved_body(halyx_handler *ctx, int n)
{
    // Clamped to 0..saved_body_len. Example: a 100-byte body of which 40 are used leaves 60 bytes
    // pending for the next head.
    ctx->saved_body_used = n < 0 ? 0 : (n > ctx->saved_body_len ? ctx->saved_body_len : n);
    return ctx->saved_body_used;
}

static void dump_request(const halyx_cmd_request *req)
{
    for (int i = 0; i < req->item_num; i++)
        debug_print("item %d:%s\n", i, req->items[i] ? req->items[i] : "");
    for (int i = 0; i < req->argc; i++)
        debug_print("argc:%d :%s\n", i, req->argv[i]);
    for (int i = 0; i < req->attr_num; i++)
        debug_print("attr: %s = val: %s\n", req->attr_name[i], req->attr_value[i]);
}

// At most one head per call, so that one client cannot hold the pass; a
// head left buffered is served in the next pass, which then does not wait.
// The loop calls this only when the descriptor is readable or a head is
// buffered: reception does not wait.
static int serve_client(halyx_sock *s, halyx_handler *ctx)
{
    const bool dump = ctx->verbose_protocol && (s->id != HALYX_STATUS_SOCK || ctx->show_status_msg);
    // After dispatch, a changed generation shows that this client was closed or replaced
    // meanwhile; its body bytes are then not consumed from a buffer that no longer holds them.
    const uint32_t generation = s->generation;
    char *head = nullptr;
    int len = 0;
    int r = halyx_cmd_recv_head(s->client_fd, 0, &len, ctx, &head);
    if (r < 0) {
        if (errno == EMSGSIZE)
            s->invalid_head_num++;
        return -1;
    }
    if (r == 0)
        return 0;
    if (dump)
        debug_print("%s", head);
    halyx_cmd_request *req = halyx_cmd_parse_head(ctx, s->client_fd, head, len);
    // An unparsable head is counted, but the client stays connected; reception already consumed
    // its bytes.
    if (!req) {
        s->invalid_head_num++;
        return 0;
    }
    if (dump)
        dump_request(req);
    halyx_cmd_head_reset(ctx);
    int rc = halyx_cmd_dispatch(req->argv[0], req, ctx);
    halyx_cmd_request_free(req);
    if (s->client_valid && s->generation == generation)
        pending_consume(s, ctx->saved_body_used);
    // Only -1 from the dispatcher counts as an invalid command; any other value counts as valid
    // and refreshes last_cmd_time.
    if (rc == -1) {
        s->invalid_cmd_num++;
    } else {
        s->valid_cmd_num++;
        gettimeofday(&s->last_cmd_time, nullptr);
    }
    if (dump)
        debug_print("%.*s", ctx->head_len, ctx->head_buf);
    return 0;
}

bool halyx_sock_has_head(const halyx_sock *sock)
{
    int used = 0;
    // Anything except MORE counts, including zero bytes, a policy request or an overflow, so the
    // loop serves those too without waiting for the descriptor.
    return sock->client_valid && halyx_rcv_scan(sock->pending, sock->pending_len, &used) != HALYX_RCV_MORE;
}

void halyx_client_write_failed(halyx_handler *ctx, int fd)
{
    // Only marks the port, and the descriptor stays open until close_failed_clients runs. A
    // negative fd, or one that belongs to no current client, is ignored.
    if (halyx_sock *s = fd >= 0 ? client_port_of(ctx, fd) : nullptr)
        s->write_failed = 1;
}

int close_failed_clients(halyx_handler *ctx)
{
    int n = 0;
    for (int i = 0; i < ctx->sock_num; i++) {
        halyx_sock *s = ctx->socks[i];
        if (s->client_valid && s->write_failed) {
            debug_print("%s: client %s does not take its replies.\n", s->name, s->client_ip);
            close_client_sock(s, ctx);
            n++;
        }
    }
    return n;
}

// With accept_flag a new client is taken. On the display port, output is then redirected to that
// client and its IP is written to remote_ip_file when one is set. This path returns 0 even when
// accept fails. Otherwise at most one head is served, and any failure except EINTR closes the
// client and returns -1, including a closed peer (errno 0).
int handle_server_port(halyx_sock *sock, halyx_handler *ctx, int accept_flag)
{
    if (accept_flag) {
        int fd = accept_client(sock, ctx);
        if (fd < 0) {
            if (ctx->verbose_protocol)
                debug_print("%s failed to receive connection!\n", sock->name);
            return 0;
        }
        debug_print("%s receive connection from %s with port %d!\n", sock->name, sock->client_ip, sock->client_port);
        if (sock->id == HALYX_DIS_SOCK) {
            display_redirect_on(ctx);
            if (ctx->remote_ip_file[0])
                file_put_first_line(sock->client_ip, ctx->remote_ip_file);
        }
        return 0;
    }
    if (!sock->client_valid)
        return 0;
    if (serve_client(sock, ctx) == 0)
        return 0;
    int e = errno;
    if (ctx->verbose_protocol)
        debug_print("errno:%d :%s \n", e, strerror(e));
    if (e != EINTR)
        close_client_sock(sock, ctx);
    return -1;
}

static void show_time(const char *what, const struct timeval *tv)
{
    char text[32] = "";
    time_t t = tv->tv_sec;
    struct tm tm;
    if (t && localtime_r(&t, &tm))
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    debug_print("\t\t %s:%s\n", what, text);
}

void show_server_ports(halyx_handler *ctx)
{
    for (int i = 0; i < ctx->sock_num; i++) {
        const halyx_sock *s = ctx->socks[i];
        debug_print("\t %s port:%d listening:%s\n", s->name, s->port, s->listen_valid ? "YES" : "NO");
        show_time("create time", &s->create_time);
        debug_print("\t\t client valid:%d ip:%s port:%d\n", s->client_valid, s->client_ip, s->client_port);
        show_time("connect time", &s->client_time);
        debug_print("\t\t valid command :%d     invalid command:%d  invalid head:%d\n", s->valid_cmd_num,
                    s->invalid_cmd_num, s->invalid_head_num);
    }
}
