// Requests, replies and the command registry of the command server.
//
// A request head is a run of items each ended by "#\n", closed by an empty
// item: "MUX#\nAPPLY MUX 1#\nPORT:1#\n#\n" has the head text, the command
// line and one attribute. A reply has the same form: head text, "code text",
// closing item. Handlers are found by the first word of the command line.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "device/list.h"
#include "server/halyx_handler.h"

enum { HALYX_REQ_ITEMS = 12, HALYX_REQ_WORDS = 20, HALYX_REQ_ATTRS = 20 };

struct halyx_cmd_request {
    char *head;
    int head_len;
    int fd;
    char *items[HALYX_REQ_ITEMS];
    int item_num;
    char *argv[HALYX_REQ_WORDS];
    int argc;
    char *attr_name[HALYX_REQ_ATTRS];
    char *attr_value[HALYX_REQ_ATTRS];
    int attr_num;
    int is_cmd;
    int number;
    // The command line held a NUL, CR or LF: its words end there, and the
    // last one may be cut short.
    int line_cut;
};

// A handler answers the client itself (halyx_cmd_reply or a data reply) and
// returns 0, or -1 to count the request as invalid. The request lives only
// for the call.
typedef int (*halyx_cmd_handler)(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data,
                                 halyx_handler *ctx);

struct halyx_cmd {
    list_head link;
    halyx_cmd_handler handler;
    const char *name;
    void *user_data;
    int reg_count;
};

// Splitting a head (length 0: the text's own length); null when it has fewer
// than two items or the wrong head text.
halyx_cmd_request *halyx_cmd_parse_head(halyx_handler *ctx, int fd, const char *head, int len);
halyx_cmd_request *halyx_cmd_request_new();
void halyx_cmd_request_free(halyx_cmd_request *req);
int find_cmd_attr(const halyx_cmd_request *req, const char *name);
int find_str_in_buf(const char *data, const char *text, int len);

// Reply head in ctx->head_buf. Text that does not fit is cut, never written
// past the buffer.
void halyx_cmd_head_reset(halyx_handler *ctx);
int halyx_cmd_head_pritnf(halyx_handler *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int halyx_cmd_head_vpritnf(halyx_handler *ctx, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// A head that does not go out within the deadline closes the client (the
// loop closes it after the handler).
int halyx_cmd_head_flush_buf(halyx_handler *ctx, int fd, int timeout_ms);
// The data of a data reply, behind its head: all len bytes within the
// deadline (as halyx_write_all), or the client is closed after the handler.
long halyx_cmd_write_data(halyx_handler *ctx, int fd, const void *data, size_t len, int timeout_ms);
int halyx_cmd_reply(halyx_handler *ctx, int fd, int code, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
const char *get_reply_code_text(int code);

// Registry.
int halyx_cmd_register(halyx_handler *ctx, halyx_cmd *cmd);
int halyx_cmd_unregister(halyx_cmd *cmd);
int halyx_cmd_unregister_all(halyx_handler *ctx);
int halyx_cmd_dispatch(const char *name, halyx_cmd_request *req, halyx_handler *ctx);
