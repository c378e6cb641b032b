// Splitting request heads and building reply heads.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/xmalloc.h"
#include "server/halyx_cmd.h"
#include "server/halyx_io.h"
#include "server/halyx_sock.h"

halyx_cmd_request *halyx_cmd_request_new() { return checking_new<halyx_cmd_request>(); }

// The items, words and attributes all point into head, so they become invalid here.
void halyx_cmd_request_free(halyx_cmd_request *req)
{
    if (!req)
        return;
    if (req->head)
        checking_free(req->head);
    checking_free(req);
}

// Cuts the copy into items at each "#\n"; the count stops at 12. Returns the
// number of terminated items.
static int split_items(halyx_cmd_request *req)
{
    // Each "#\n" becomes a NUL. Example: "MUX#\nAPPLY MUX 1#\nPORT:1#\n#\n" gives "MUX", "APPLY
    // MUX 1", "PORT:1" and "", so count is 4. items[4] points at the NUL after the copy.
    char *p = req->head;
    int remain = req->head_len;
    int count = 0;
    req->items[0] = p;
    while (remain > 0) {
        char *t = static_cast<char *>(memmem(p, static_cast<size_t>(remain), "#\n", 2));
        if (!t)
            break;
        *t = '\0';
        count++;
        // At 12 the loop stops before items[12], which lies past the array. Text after the last
        // "#\n" is never counted.
        if (count >= HALYX_REQ_ITEMS)
            break;
        remain -= static_cast<int>(t - p) + 2;
        p = t + 2;
        req->items[count] = p;
    }
    return count;
}

static int decimal_value(const char *text)
{
    errno = 0;
    // Only leading digits count: "501 Successfully!" gives 501. Values beyond int are clamped:
    // "99999999999" gives INT_MAX.
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

halyx_cmd_request *halyx_cmd_parse_head(halyx_handler *ctx, int fd, const char *head, int len)
{
    if (!ctx || !head)
        return nullptr;
    if (len <= 0)
        len = static_cast<int>(strnlen(head, INT_MAX - 1));
    halyx_cmd_request *req = halyx_cmd_request_new();
    // The extra byte holds a NUL, so the copy can be cut into strings in place.
    req->head = static_cast<char *>(checking_malloc(len + 1));
    memcpy(req->head, head, static_cast<size_t>(len));
    req->head[len] = '\0';
    req->head_len = len;
    req->fd = fd;

    int count = split_items(req);
    // The command line's bytes up to its "#\n", behind which item 2 begins.
    if (count >= 2)
        for (const char *c = req->items[1]; c < req->items[2] - 2 && !req->line_cut; c++)
            req->line_cut = *c == '\0' || *c == '\r' || *c == '\n';
    // The closing empty item is not kept.
    if (count > 1)
        count--;
    req->item_num = count;
    for (int i = count; i < HALYX_REQ_ITEMS; i++)
        req->items[i] = nullptr;
    // The shortest accepted head is "H#\nCMD#\n#\n": 3 items, kept as 2.
    if (count < 2) {
        debug_print("Error,there must be at least two items in command head.\n");
        halyx_cmd_request_free(req);
        return nullptr;
    }
    if (strcmp(req->items[0], ctx->cmd_head) != 0) {
        debug_print("Error,first item:%s error,cmd head should be %s.\n", req->items[0], ctx->cmd_head);
        halyx_cmd_request_free(req);
        return nullptr;
    }

    char *line = req->items[1];
    // A line starting with a digit is taken as a number, not a command, and gets no argv.
    if (isdigit(static_cast<unsigned char>(line[0]))) {
        req->is_cmd = 0;
        req->number = decimal_value(line);
    } else {
        req->is_cmd = 1;
        // At most 19 words are kept, so the null at argv[argc] fits in the 20 slots.
        req->argc = line_to_argv(line, HALYX_REQ_WORDS - 1, req->argv);
        req->argv[req->argc] = nullptr;
    }

    for (int i = 2; i < count; i++) {
        // Split at the first colon: "PORT:1" gives name "PORT" and value "1". Later colons stay in
        // the value. Items beyond 20 attributes are ignored.
        char *colon = strchr(req->items[i], ':');
        if (!colon) {
            fprintf(stderr, "Error attribution item :%s\n", req->items[i]);
            continue;
        }
        if (req->attr_num >= HALYX_REQ_ATTRS)
            break;
        *colon = '\0';
        req->attr_name[req->attr_num] = req->items[i];
        req->attr_value[req->attr_num] = colon + 1;
        req->attr_num++;
    }
    return req;
}

int find_cmd_attr(const halyx_cmd_request *req, const char *name)
{
    if (!req || !name)
        return -1;
    for (int i = 0; i < req->attr_num; i++)
        if (strcmp(req->attr_name[i], name) == 0)
            return i;
    return -1;
}

int find_str_in_buf(const char *data, const char *text, int len)
{
    if (!data || !text)
        return -1;
    // len 0 or less searches the whole string. The result is the offset of the first match.
    if (len <= 0)
        len = static_cast<int>(strlen(data));
    const void *hit = memmem(data, static_cast<size_t>(len), text, strlen(text));
    return hit ? static_cast<int>(static_cast<const char *>(hit) - data) : -1;
}

void halyx_cmd_head_reset(halyx_handler *ctx)
{
    ctx->head_len = 0;
    // halyx_cmd_reply lowers head_size for a while; the reset gives the full buffer back.
    ctx->head_size = HALYX_HEAD_MAX;
    ctx->head_buf[0] = '\0';
}

int halyx_cmd_head_vpritnf(halyx_handler *ctx, const char *fmt, va_list ap)
{
    int size = ctx->head_size;
    if (size > HALYX_HEAD_MAX)
        size = HALYX_HEAD_MAX;
    // A full buffer or a corrupt length writes nothing.
    if (ctx->head_len < 0 || ctx->head_len >= size) {
        debug_print("Command buffer head overflow.\n");
        return -1;
    }
    int room = size - ctx->head_len;  // including the terminating zero
    int n = vsnprintf(ctx->head_buf + ctx->head_len, static_cast<size_t>(room), fmt, ap);
    if (n < 0) {
        perror("halyx_cmd_head_pritnf(),vsnprintf()\n");
        return -1;
    }
    // Only what fit is counted: a cut text leaves a valid, shorter head.
    int added = n < room ? n : room - 1;
    if (added < n)
        debug_print("Command buffer head overflow.\n");
    ctx->head_len += added;
    return added;
}

int halyx_cmd_head_pritnf(halyx_handler *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = halyx_cmd_head_vpritnf(ctx, fmt, ap);
    va_end(ap);
    return n;
}

int halyx_cmd_head_flush_buf(halyx_handler *ctx, int fd, int timeout_ms)
{
    if (fd < 0)
        return -1;
    if (ctx->head_len < 0 || ctx->head_len > HALYX_HEAD_MAX - 1) {
        debug_print("Invalid head length len:%d\n", ctx->head_len);
        return -1;
    }
    // An empty head sends nothing and is not a failure.
    if (ctx->head_len == 0)
        return 0;
    long n = halyx_write_all(fd, ctx->head_buf, static_cast<size_t>(ctx->head_len), timeout_ms);
    // Both a timeout (0) and an error mark the client as failed. The return then tells which of
    // the two it was.
    if (n <= 0)
        halyx_client_write_failed(ctx, fd);
    if (n == 0) {
        debug_print("halyx_cmd_head_flush_buf(),timeout.\n");
        return 0;
    }
    if (n < 0) {
        perror("halyx_cmd_head_flush_buf(),write().\n");
        return -1;
    }
    return static_cast<int>(n);
}

long halyx_cmd_write_data(halyx_handler *ctx, int fd, const void *data, size_t len, int timeout_ms)
{
    long n = halyx_write_all(fd, data, len, timeout_ms);
    // Any short count, including a timeout, marks the client as failed.
    if (n != static_cast<long>(len))
        halyx_client_write_failed(ctx, fd);
    return n;
}

// The closing "#\n#\n" always fits: the text is cut before it would not.
static const int reply_tail_len = 4;

// The reply is "<head>#\n<code> <text>#\n#\n". With the size lowered by 4, the text stops one byte
// past 4 short of the end. Restored, the two "#\n" then fill exactly to the last byte before the
// NUL.
int halyx_cmd_reply(halyx_handler *ctx, int fd, int code, const char *fmt, ...)
{
    halyx_cmd_head_reset(ctx);
    halyx_cmd_head_pritnf(ctx, "%s#\n", ctx->cmd_head);
    halyx_cmd_head_pritnf(ctx, "%d ", code);
    ctx->head_size -= reply_tail_len;
    va_list ap;
    va_start(ap, fmt);
    halyx_cmd_head_vpritnf(ctx, fmt, ap);
    va_end(ap);
    ctx->head_size += reply_tail_len;
    halyx_cmd_head_pritnf(ctx, "#\n");
    halyx_cmd_head_pritnf(ctx, "#\n");
    return halyx_cmd_head_flush_buf(ctx, fd, HALYX_PASS_MS);
}

// Only code 501 has a text.
const char *get_reply_code_text(int code) { return code == 501 ? "Successfully!" : "Unknown code!"; }
