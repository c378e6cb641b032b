// Request reception and splitting: the input, cut into segments, goes
// through a socket pair into the command server's reception; every head is
// split into items, words and attributes and dispatched (unknown names are
// answered with their name echoed).
//
// Input: byte 0 selects the segment length (1 + byte 0), the rest is the
// stream a client sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"
#include "server/halyx_sock.h"

namespace {

int noop(int, int, char **, halyx_cmd_request *, void *, halyx_handler *) { return 0; }

halyx_cmd noop_cmd = {{}, noop, "NOOP", nullptr, 0};

struct harness {
    halyx_handler *ctx;
    int sv[2];
};

harness *setup()
{
    static harness h;
    h.ctx = halyx_handler_new();
    set_cmd_head(h.ctx, "MUX");
    halyx_cmd_register(h.ctx, &noop_cmd);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, h.sv) != 0)
        abort();
    halyx_sock *s = &h.ctx->cmd_sock;
    s->id = HALYX_CMD_SOCK;
    s->name = "cmd_sock";
    h.ctx->socks[0] = s;
    h.ctx->sock_num = 1;
    return &h;
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void check_request(const halyx_cmd_request *r)
{
    const char *begin = r->head, *end = r->head + r->head_len;
    check(r->item_num >= 2 && r->item_num <= HALYX_REQ_ITEMS - 1);
    for (int i = 0; i < r->item_num; i++)
        check(r->items[i] >= begin && r->items[i] <= end);
    check(r->argc >= 0 && r->argc <= HALYX_REQ_WORDS - 1 && r->argv[r->argc] == nullptr);
    check(r->attr_num >= 0 && r->attr_num <= HALYX_REQ_ITEMS - 3);
    for (int i = 0; i < r->attr_num; i++)
        check(r->attr_name[i] >= begin && r->attr_value[i] <= end);
}

// Replies and policy answers go to the peer; they are read away.
void drain(int fd)
{
    char buf[8192];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static harness *h = setup();
    if (size < 1)
        return 0;
    halyx_handler *ctx = h->ctx;
    halyx_sock *s = &ctx->cmd_sock;
    s->client_fd = h->sv[0];
    s->client_valid = 1;
    s->pending_len = 0;

    const size_t seg = 1 + data[0];
    for (size_t off = 1; off < size; off += seg) {
        size_t n = size - off < seg ? size - off : seg;
        if (send(h->sv[1], data + off, n, 0) != static_cast<ssize_t>(n))
            abort();
        for (;;) {
            char *head = nullptr;
            int len = 0;
            int r = halyx_cmd_recv_head(s->client_fd, 0, &len, ctx, &head);
            drain(h->sv[1]);
            if (r < 0) {
                // overflow: the connection would be closed; start afresh
                drain(h->sv[0]);
                s->pending_len = 0;
                break;
            }
            if (r == 0)
                break;
            check(len >= 4 && len <= HALYX_HEAD_MAX && memcmp(head + len - 4, "#\n#\n", 4) == 0);
            check(ctx->saved_body_len >= 0 && len + ctx->saved_body_len <= HALYX_HEAD_MAX);
            halyx_cmd_request *req = halyx_cmd_parse_head(ctx, s->client_fd, head, len);
            if (req) {
                check_request(req);
                halyx_cmd_dispatch(req->argv[0], req, ctx);
                halyx_cmd_request_free(req);
                check(ctx->head_len >= 0 && ctx->head_len < HALYX_HEAD_MAX);
                drain(h->sv[1]);
            }
        }
    }
    drain(h->sv[0]);
    return 0;
}
