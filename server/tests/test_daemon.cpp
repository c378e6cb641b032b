// A small daemon built on the server library for the protocol tests: the
// real ports, a few commands that show what the server handed them, and
// the connection reports. Options: -d debug port, -o redirect output to
// the display client, -n no console. Ends on SIGTERM or the EXIT command.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "server/halyx_child.h"
#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"
#include "server/halyx_sock.h"

// Runs a test server on the halyx library: it registers a fixed table of commands under the MUX
// head, one work item and a connect callback, then stays in halyx_main_loop until the exit flag is
// set. Each command replies through halyx_cmd_reply with something the server parsed or kept:
// words, attributes, saved body, per-port counters, dropped output or the connect log. SIGTERM
// only sets term_caught, and watch_signal, run by the loop as registered work, turns it into
// set_exit_flag. main applies the options before halyx_handler_init and registers everything after
// it.
static volatile sig_atomic_t term_caught = 0;
static std::string connect_log;

// Only stores the sig_atomic_t flag; the loop reads it later through watch_signal.
static void on_term(int) { term_caught = 1; }

static int watch_signal(halyx_handler *ctx, void *)
{
    if (term_caught)
        set_exit_flag(ctx, 1);
    return 0;
}

static int on_connect(const char *ip, int disconnected)
{
    if (!connect_log.empty())
        connect_log += ",";
    connect_log += std::to_string(disconnected) + ":" + ip;
    return 0;
}

// "argc=N [w0] [w1] ... name=value ..."
static int cmd_echo(int fd, int argc, char **argv, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    // Example: argc 2 with words X and Y and one attribute K=v gives "argc=2 [X] [Y] K=v".
    std::string text = "argc=" + std::to_string(argc);
    for (int i = 0; i < argc; i++)
        text += std::string(" [") + argv[i] + "]";
    for (int i = 0; i < req->attr_num; i++)
        text += std::string(" ") + req->attr_name[i] + "=" + req->attr_value[i];
    halyx_cmd_reply(ctx, fd, 501, "%s", text.c_str());
    return 0;
}

// Returns -1 without replying, so the test sees how the server handles a failing command.
static int cmd_fail(int, int, char **, halyx_cmd_request *, void *, halyx_handler *) { return -1; }

// The saved body, all of it or the LEN:n first bytes.
static int cmd_body(int fd, int, char **, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    int len = get_saved_body_len(ctx);
    const char *data = get_saved_body(ctx);
    // Without LEN the whole saved body is echoed; with it, the return of use_saved_body becomes
    // the length, and data is fetched before that call.
    int i = find_cmd_attr(req, "LEN");
    if (i >= 0)
        len = use_saved_body(ctx, atoi(req->attr_value[i]));
    // Built with an explicit length so bytes up to len are kept, but the %s reply still stops at
    // the first NUL.
    std::string body(data, static_cast<size_t>(len));
    halyx_cmd_reply(ctx, fd, 501, "body %d:%s", len, body.c_str());
    return 0;
}

static int cmd_print(int fd, int argc, char **argv, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    // Starts at index 1, skipping argv[0]; words are space-separated and the last one ends the
    // line, so argc 1 prints nothing.
    for (int i = 1; i < argc; i++)
        printf("%s%s", argv[i], i + 1 < argc ? " " : "\n");
    // Flushed so the printed text is written out before the reply is sent.
    fflush(stdout);
    halyx_cmd_reply(ctx, fd, 501, "printed");
    return 0;
}

static int cmd_counts(int fd, int, char **, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    int i = find_cmd_attr(req, "PORT");
    // A missing PORT selects socket 0; a negative or out-of-range number gets the 603 reply
    // instead of indexing socks.
    int n = i < 0 ? 0 : atoi(req->attr_value[i]);
    if (n < 0 || n >= ctx->sock_num) {
        halyx_cmd_reply(ctx, fd, 603, "parameter error!lack of attribution:PORT.");
        return 0;
    }
    const halyx_sock *s = ctx->socks[n];
    halyx_cmd_reply(ctx, fd, 501, "valid=%d invalid=%d head=%d connect=%d", s->valid_cmd_num, s->invalid_cmd_num,
                    s->invalid_head_num, s->connect_num);
    return 0;
}

// N bytes on standard output in lines of 100.
static int cmd_spew(int fd, int argc, char **argv, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    // Only whole 100-byte lines are written: 250 writes two lines, 200 bytes, and the rest is
    // dropped; a missing count writes nothing.
    long n = argc > 1 ? atol(argv[1]) : 0;
    // 99 's' plus a newline make each line exactly 100 bytes; static, so it is built once.
    static const std::string line = std::string(99, 's') + "\n";
    for (; n >= 100; n -= 100)
        fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    halyx_cmd_reply(ctx, fd, 501, "spewed");
    return 0;
}

// Output bytes dropped towards the display client.
static int cmd_dropped(int fd, int, char **, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    halyx_cmd_reply(ctx, fd, 501, "dropped=%llu", static_cast<unsigned long long>(ctx->dis_dropped));
    return 0;
}

static int cmd_connlog(int fd, int, char **, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    halyx_cmd_reply(ctx, fd, 501, "log=%s", connect_log.c_str());
    return 0;
}

static int cmd_start(int fd, int argc, char **argv, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    if (argc < 2) {
        halyx_cmd_reply(ctx, fd, 610, "lack of parameter");
        return 0;
    }
    // Passes the words after argv[0] as the child's argument vector.
    pid_t pid = start_child(ctx, argv + 1, nullptr, nullptr);
    halyx_cmd_reply(ctx, fd, 501, "pid %d", static_cast<int>(pid));
    return 0;
}

static int cmd_reinit(int fd, int, char **, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    // The reply goes out before reinit_halyx_sock is called.
    halyx_cmd_reply(ctx, fd, 501, "reinit");
    reinit_halyx_sock(ctx, nullptr);
    return 0;
}

static int cmd_exit(int fd, int, char **, halyx_cmd_request *, void *, halyx_handler *ctx)
{
    // Replies first; set_exit_flag only marks the handler, and main frees it after halyx_main_loop
    // returns.
    halyx_cmd_reply(ctx, fd, 501, "bye");
    set_exit_flag(ctx, 1);
    return 0;
}

// NOREPLY has no handler function, so it exercises the server's path for a command without one.
// Entries are registered by address, so the array is static and outlives the loop.
static halyx_cmd commands[] = {
    {{}, cmd_echo, "ECHO", nullptr, 0},     {{}, nullptr, "NOREPLY", nullptr, 0},
    {{}, cmd_fail, "FAIL", nullptr, 0},     {{}, cmd_body, "BODY", nullptr, 0},
    {{}, cmd_print, "PRINT", nullptr, 0},   {{}, cmd_counts, "COUNTS", nullptr, 0},
    {{}, cmd_connlog, "CONNLOG", nullptr, 0}, {{}, cmd_start, "START", nullptr, 0},
    {{}, cmd_reinit, "REINIT", nullptr, 0}, {{}, cmd_exit, "EXIT", nullptr, 0},
    {{}, cmd_dropped, "DROPPED", nullptr, 0}, {{}, cmd_spew, "SPEW", nullptr, 0},
};

static halyx_work signal_work = {{}, watch_signal, "watch_signal", nullptr, 0};

int main(int argc, char **argv)
{
    halyx_handler *ctx = halyx_handler_new();
    int opt;
    // Any other option ends the program with status 2 before the handler is initialised.
    while ((opt = getopt(argc, argv, "don")) != -1) {
        switch (opt) {
        case 'd': set_debug_mode(ctx, 1); break;
        case 'o': set_redirect_output(ctx, 1); break;
        case 'n': set_no_console(ctx, 1); break;
        default: return 2;
        }
    }
    signal(SIGTERM, on_term);
    halyx_handler_init(ctx, nullptr);
    set_remote_ip_file(ctx, "/home/httpd/temp_conf/remote_ip");
    set_cmd_head(ctx, "MUX");
    set_client_connect_cb(ctx, on_connect);
    for (halyx_cmd &c : commands)
        halyx_cmd_register(ctx, &c);
    halyx_work_register(ctx, &signal_work);
    halyx_main_loop(ctx);
    free_halyx_handler(ctx);
    return 0;
}
