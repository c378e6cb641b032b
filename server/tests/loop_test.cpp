// The context without ports: work items, watchers, the exit flag, the
// descriptor waits, bounded writes, head splitting and the registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"
#include "server/halyx_io.h"

#if __has_include("config/parse_equip_config.h")
#include <cstddef>

#include "config/parse_equip_config.h"
// halyx_equip_conf_ports reads these three words without the definition.
static_assert(offsetof(equip_conf_t, cmd_port) == 0 && offsetof(equip_conf_t, status_port) == 4 &&
              offsetof(equip_conf_t, disp_port) == 8);
// Defined only when the configuration header exists, so the port test below is compiled only then.
#define HAVE_EQUIP_CONF 1
#endif

namespace {

// Owns both ends of a pipe and closes the ends still open when it goes out of scope.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

// A work item that ends the loop after a number of passes.
struct Stopper {
    halyx_work work{};
    int passes = 0;
    int limit;
    explicit Stopper(int n) : limit(n)
    {
        work.callback = [](halyx_handler *ctx, void *self) {
            Stopper *s = static_cast<Stopper *>(self);
            // Setting the flag does not cut the pass short: items registered after this one still
            // run in it.
            if (++s->passes >= s->limit)
                set_exit_flag(ctx, 1);
            return 0;
        };
        work.name = "stopper";
        work.user_data = this;
    }
};

// Appends its tag to a shared trace, so the order of calls across items shows. It returns a chosen
// result: a positive result removes the item after that call, while zero and negative keep it.
struct Counted {
    halyx_work work{};
    int calls = 0;
    int result;
    std::string *trace;
    char tag;
    Counted(int r, char t, std::string *tr) : result(r), trace(tr), tag(t)
    {
        work.callback = [](halyx_handler *, void *self) {
            Counted *c = static_cast<Counted *>(self);
            c->calls++;
            *c->trace += c->tag;
            return c->result;
        };
        work.name = "counted";
        work.user_data = this;
    }
};

TEST(HalyxLoop, WorkItemsRunOncePerPassInOrderUntilExit)
{
    halyx_handler *ctx = halyx_handler_new();
    std::string trace;
    Counted once(1, 'o', &trace), again(-1, 'a', &trace), zero(0, 'z', &trace), after(0, 't', &trace);
    Stopper stop(3);
    halyx_work_register(ctx, &once.work);
    halyx_work_register(ctx, &again.work);
    halyx_work_register(ctx, &again.work);  // a second registration adds nothing
    halyx_work_register(ctx, &zero.work);
    halyx_work_register(ctx, &stop.work);
    halyx_work_register(ctx, &after.work);  // still runs in the pass that sets the exit flag

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(halyx_main_loop(ctx), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();

    // Three passes, with stop setting the flag in the third. Pass 1 runs o a z t, and passes 2 and
    // 3 run a z t. The stopper adds no letter, and again runs once per pass despite its two
    // registrations.
    EXPECT_EQ(trace, "oaztazt" "azt");
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(again.calls, 3);
    EXPECT_EQ(after.calls, 3);
    // Idle passes wait for their 300 ms (bounded generously).
    EXPECT_GE(ms, 450);

    // Removed by its result, the item keeps its count: registering alone
    // does nothing until it is unregistered first.
    EXPECT_EQ(once.work.reg_count, 1);
    // The item is still counted as registered, so this call adds nothing and once is not run
    // again.
    halyx_work_register(ctx, &once.work);
    // Returns the flag the last run set and clears it, so the next loop does not end before its
    // first pass.
    EXPECT_EQ(get_and_clear_exit_flag(ctx), 1);
    stop.passes = 0;
    stop.limit = 1;
    halyx_main_loop(ctx);
    EXPECT_EQ(once.calls, 1);
    halyx_work_unregister(ctx, &once.work);
    // After unregistering, registering puts the item back into the passes.
    halyx_work_register(ctx, &once.work);
    set_exit_flag(ctx, 0);
    stop.passes = 0;
    halyx_main_loop(ctx);
    EXPECT_EQ(once.calls, 2);
    free_halyx_handler(ctx);
    // Freeing the handler unregisters every item still registered.
    EXPECT_EQ(again.work.reg_count, 0);
}

// Counts its calls and may run an action inside the callback, to register or unregister watchers
// in the middle of a pass.
struct Watcher {
    halyx_fd_watch watch{};
    int calls = 0;
    std::function<void(halyx_handler *)> action;
    Watcher(int fd, std::function<void(halyx_handler *)> a = nullptr) : action(std::move(a))
    {
        watch.fd = fd;
        watch.name = "watcher";
        watch.user_data = this;
        watch.callback = [](halyx_handler *ctx, halyx_fd_watch *w) {
            Watcher *self = static_cast<Watcher *>(w->user_data);
            self->calls++;
            if (self->action)
                self->action(ctx);
            return 0;
        };
    }
};

TEST(HalyxLoop, ReadyWatchersAreCalledOncePerPass)
{
    halyx_handler *ctx = halyx_handler_new();
    Pipe ready, idle;
    ASSERT_EQ(write(ready.fd[1], "x", 1), 1);  // never read: ready in every pass

    // late and removed watch the same always-ready descriptor, so whether they are called depends
    // only on registration.
    Watcher late(ready.fd[0]), removed(ready.fd[0]);
    Watcher adder(ready.fd[0], [&](halyx_handler *c) { halyx_fd_watch_register(c, &late.watch); });
    Watcher remover(ready.fd[0], [&](halyx_handler *c) { halyx_fd_watch_unregister(c, &removed.watch); });
    Watcher quiet(idle.fd[0]);
    // This watcher is ready in every pass but has no callback. The run still reaching its third
    // pass shows the loop passes it by.
    halyx_fd_watch no_callback{};
    no_callback.fd = ready.fd[0];

    halyx_fd_watch_register(ctx, &adder.watch);
    halyx_fd_watch_register(ctx, &remover.watch);
    halyx_fd_watch_register(ctx, &removed.watch);
    halyx_fd_watch_register(ctx, &quiet.watch);
    halyx_fd_watch_register(ctx, &no_callback);
    Stopper stop(3);
    halyx_work_register(ctx, &stop.work);
    halyx_main_loop(ctx);

    EXPECT_EQ(adder.calls, 3);
    EXPECT_EQ(remover.calls, 3);
    EXPECT_EQ(removed.calls, 0);  // removed by an earlier callback of the first pass
    EXPECT_EQ(late.calls, 2);     // registered during the first pass: from the second on
    EXPECT_EQ(quiet.calls, 0);
    free_halyx_handler(ctx);
    // Freeing the handler unregisters watchers too.
    EXPECT_EQ(adder.watch.reg_count, 0);
}

// 1500 lies beyond the 1024 descriptors that a standard fd_set holds. Both the waits and the loop
// must still serve it.
TEST(HalyxLoop, WatcherOnDescriptorAbove1024)
{
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The soft limit cannot exceed the hard one, and descriptor 1500 needs a limit of 2048.
    if (lim.rlim_max < 2048)
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    rlim_t old = lim.rlim_cur;
    lim.rlim_cur = 2048;
    // Raises only the soft limit, which is restored at the end.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    Pipe p;
    const int high = 1500;
    ASSERT_EQ(dup2(p.fd[0], high), high);

    // The pipe is empty, so this returns 0 after the 10 ms wait. Once a byte is written, the same
    // wait returns 1.
    EXPECT_EQ(sel_ms_sleep_rd_fd(10, high), 0);
    ASSERT_EQ(write(p.fd[1], "y", 1), 1);
    EXPECT_EQ(sel_ms_sleep_rd_fd(10, high), 1);

    halyx_handler *ctx = halyx_handler_new();
    Watcher w(high);
    halyx_fd_watch_register(ctx, &w.watch);
    Stopper stop(2);
    halyx_work_register(ctx, &stop.work);
    halyx_main_loop(ctx);
    EXPECT_EQ(w.calls, 2);
    free_halyx_handler(ctx);
    // Pipe closes its own two ends; the duplicate at 1500 is closed here.
    close(high);
    lim.rlim_cur = old;
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(HalyxLoop, BrokenPortDescriptorsAreClosed)
{
    halyx_handler *ctx = halyx_handler_new();
    Pipe quiet;
    // A number just closed names no open descriptor as long as nothing opens another.
    int gone = dup(quiet.fd[0]);
    close(gone);
    // Command port: its listening descriptor is not open. Status port: a
    // sound listening descriptor with a client whose descriptor is gone.
    ctx->cmd_sock.listen_fd = gone;
    ctx->cmd_sock.listen_valid = 1;
    ctx->status_sock.listen_fd = quiet.fd[0];
    ctx->status_sock.listen_valid = 1;
    ctx->status_sock.client_fd = gone;
    ctx->status_sock.client_valid = 1;
    // The ports are put into socks by hand, since the loop serves the ports it finds there.
    ctx->socks[0] = &ctx->cmd_sock;
    ctx->socks[1] = &ctx->status_sock;
    ctx->sock_num = 2;
    Stopper stop(1);
    halyx_work_register(ctx, &stop.work);
    halyx_main_loop(ctx);
    // The listening descriptor that is not open is marked invalid. The client whose descriptor is
    // gone is dropped, while its port's open listening descriptor stays.
    EXPECT_EQ(ctx->cmd_sock.listen_valid, 0);
    EXPECT_EQ(ctx->status_sock.client_valid, 0);
    EXPECT_EQ(ctx->status_sock.listen_valid, 1);
    // Marked invalid so that freeing the handler leaves this pipe end for Pipe's destructor to
    // close.
    ctx->status_sock.listen_valid = 0;  // the pipe is closed by its owner
    free_halyx_handler(ctx);
}

#ifdef HAVE_EQUIP_CONF
TEST(HalyxHandler, PortsOfTheEquipmentConfiguration)
{
    equip_conf_t conf{};
    conf.cmd_port = 4321;
    conf.status_port = 4322;
    conf.disp_port = 4323;
    conf.ip_num = 7;
    int c = 0, s = 0, d = 0;
    // Copies the three port numbers out of the configuration.
    halyx_equip_conf_ports(&conf, &c, &s, &d);
    EXPECT_EQ(c, 4321);
    EXPECT_EQ(s, 4322);
    EXPECT_EQ(d, 4323);
}
#endif

TEST(HalyxIo, WaitsReportReadyTimeoutAndBadDescriptor)
{
    Pipe p;
    // An empty pipe's read end times out with 0, while its write end is ready at once with 1.
    EXPECT_EQ(sel_ms_sleep_rd_fd(20, p.fd[0]), 0);
    EXPECT_EQ(sel_ms_sleep_wr_fd(20, p.fd[1]), 1);
    ASSERT_EQ(write(p.fd[1], "z", 1), 1);
    EXPECT_EQ(sel_ms_sleep_rd_fd(20, p.fd[0]), 1);
    int closed = dup(p.fd[0]);
    close(closed);
    errno = 0;
    // A closed descriptor fails with -1 and EBADF instead of waiting out the timeout.
    EXPECT_EQ(sel_ms_sleep_rd_fd(20, closed), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(HalyxIo, WriteAllLoopsUntilSentOrDeadline)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // 3 MiB exceeds the socket buffer. The reader also sleeps 200 µs after each read of up to 64
    // KiB, so the writer blocks and resumes many times.
    const std::string data(3 << 20, 'd');
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < data.size()) {
            ssize_t n = read(sv[1], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            usleep(200);
        }
    });
    // The full length is returned once everything has gone out within the 20 s deadline.
    EXPECT_EQ(halyx_write_all(sv[0], data.data(), data.size(), 20000), static_cast<long>(data.size()));
    reader.join();
    EXPECT_EQ(got.size(), data.size());

    // Nobody reads: the deadline cuts the data short, which is a failure.
    errno = 0;
    // After the join nothing reads sv[1]. The write fills the buffer, and then its 50 ms deadline
    // passes.
    EXPECT_EQ(halyx_write_all(sv[0], data.data(), data.size(), 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Nothing fits at all: nothing was sent.
    EXPECT_EQ(halyx_write_all(sv[0], data.data(), data.size(), 50), 0);
    close(sv[0]);
    close(sv[1]);
}

struct ParseCase {
    const char *name;
    std::string head;
    int len;  // 0: the text's own length
    bool parsed;
    // items includes the head item MUX. argc counts the words of the command line. For the line
    // "123 x", is_cmd is 0, number is 123 and argc is 0.
    int items, argc, attrs, is_cmd, number;
};

TEST(HalyxCmdParse, SplitsItemsWordsAndAttributes)
{
    // MUX, X and K0 to K12 make fifteen items before the closing one.
    std::string many = "MUX#\nX#\n";
    for (int i = 0; i < 13; i++)
        many += "K" + std::to_string(i) + ":v#\n";
    many += "#\n";
    static const char nul_text[] = "MUX#\nA B#\nK:v\0w#\n#\n";
    // sizeof - 1 drops the array's own terminator, while the string keeps the inner zero byte.
    const std::string with_nul(nul_text, sizeof nul_text - 1);
    // In the "attribute" case, the items are MUX, "APPLY MUX 1" (three words) and PORT:1 (one
    // attribute). Length 10 covers exactly "MUX#\nA#\n#\n" (5 + 3 + 2 bytes), so the second
    // request is ignored. The fifteen-item case keeps MUX, X and K0 to K8, which makes nine
    // attributes.
    const ParseCase cases[] = {
        {"two items", "MUX#\nCHK_STATUS#\n#\n", 0, true, 2, 1, 0, 1, 0},
        {"attribute", "MUX#\nAPPLY MUX 1#\nPORT:1#\n#\n", 0, true, 3, 3, 1, 1, 0},
        {"numeric line", "MUX#\n123 x#\n#\n", 0, true, 2, 0, 0, 0, 123},
        {"eleven items kept of fifteen", many, 0, true, 11, 1, 9, 1, 0},
        {"zero byte inside an item", with_nul, static_cast<int>(with_nul.size()), true, 3, 2, 1, 1, 0},
        {"length shorter than the text", "MUX#\nA#\n#\nMUX#\nB#\n#\n", 10, true, 2, 1, 0, 1, 0},
        {"no closing item", "MUX#\nA#\n", 0, false, 0, 0, 0, 0, 0},
        {"only the head text", "MUX#\n#\n", 0, false, 0, 0, 0, 0, 0},
        {"other head text", "MUY#\nA#\n#\n", 0, false, 0, 0, 0, 0, 0},
        {"no terminator at all", "MUX A", 0, false, 0, 0, 0, 0, 0},
    };
    halyx_handler *ctx = halyx_handler_new();
    // Every request must start with this head text, so "MUY" is rejected.
    set_cmd_head(ctx, "MUX");
    for (const ParseCase &c : cases) {
        // len 0 makes the parser use the text's own length. The zero-byte case passes its length
        // because its text ends early as a C string.
        halyx_cmd_request *r = halyx_cmd_parse_head(ctx, 7, c.head.c_str(), c.len);
        ASSERT_EQ(r != nullptr, c.parsed) << c.name;
        if (!r)
            continue;
        EXPECT_EQ(r->fd, 7) << c.name;
        EXPECT_EQ(r->item_num, c.items) << c.name;
        EXPECT_EQ(r->argc, c.argc) << c.name;
        // argv ends with a null pointer after its argc words.
        EXPECT_EQ(r->argv[r->argc], nullptr) << c.name;
        EXPECT_EQ(r->attr_num, c.attrs) << c.name;
        EXPECT_EQ(r->is_cmd, c.is_cmd) << c.name;
        EXPECT_EQ(r->number, c.number) << c.name;
        halyx_cmd_request_free(r);
    }
    halyx_cmd_request *r = halyx_cmd_parse_head(ctx, 1, "MUX#\nAPPLY#\nPATH:/a:b#\nPORT:2#\n#\n", 0);
    ASSERT_NE(r, nullptr);
    // An attribute is split at its first colon, so PATH keeps "/a:b".
    EXPECT_STREQ(r->attr_value[find_cmd_attr(r, "PATH")], "/a:b");
    EXPECT_EQ(find_cmd_attr(r, "PORT"), 1);
    // Attribute names are matched case-sensitively, and an absent name gives -1.
    EXPECT_EQ(find_cmd_attr(r, "port"), -1);
    halyx_cmd_request_free(r);
    // The terminator starts at offset 3, so searching from 5 finds none. A null buffer gives -1.
    EXPECT_EQ(find_str_in_buf("abc#\n#\nd", "#\n#\n", 0), 3);
    EXPECT_EQ(find_str_in_buf("abc#\n#\nd", "#\n#\n", 5), -1);
    EXPECT_EQ(find_str_in_buf(nullptr, "x", 0), -1);
    free_halyx_handler(ctx);
}

// A NUL, CR or LF in the command line ends its words there: the request
// says so, since its last word may be cut short ("/a" of "/a\0b").
TEST(HalyxCmdParse, MarksACutCommandLine)
{
    using namespace std::string_literals;
    const struct {
        const char *name;
        std::string head;
        int line_cut;
    } cases[] = {
        {"plain", "MUX#\nWRITE /a b#\n#\n"s, 0},
        {"NUL in the path", "MUX#\nWRITE /a\0b#\n#\n"s, 1},
        {"CR at the end", "MUX#\nWRITE /a\r#\n#\n"s, 1},
        {"LF in the path", "MUX#\nWRITE /a\nb#\n#\n"s, 1},
        {"NUL in an attribute only", "MUX#\nWRITE /a#\nK:v\0w#\n#\n"s, 0},
    };
    halyx_handler *ctx = halyx_handler_new();
    set_cmd_head(ctx, "MUX");
    for (const auto &c : cases) {
        halyx_cmd_request *r = halyx_cmd_parse_head(ctx, 7, c.head.data(), static_cast<int>(c.head.size()));
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->line_cut, c.line_cut) << c.name;
        ASSERT_GE(r->argc, 2) << c.name;
        // argv[1] is "/a" in every case: a NUL, CR or LF in the command line ends the word there.
        // In the last case the zero byte lies in an attribute, which leaves line_cut at 0.
        EXPECT_STREQ(r->argv[1], "/a") << c.name;
        halyx_cmd_request_free(r);
    }
    free_halyx_handler(ctx);
}

TEST(HalyxCmdReply, HeadStaysWithinItsBuffer)
{
    halyx_handler *ctx = halyx_handler_new();
    const std::string big(5000, 'b');
    halyx_cmd_head_reset(ctx);
    // The head is capped at HALYX_HEAD_MAX - 1 bytes. The call returns what it added, so once the
    // head is full, a further call returns 0.
    EXPECT_EQ(halyx_cmd_head_pritnf(ctx, "%s", big.c_str()), HALYX_HEAD_MAX - 1);
    EXPECT_EQ(ctx->head_len, HALYX_HEAD_MAX - 1);
    EXPECT_EQ(halyx_cmd_head_pritnf(ctx, "more"), 0);
    EXPECT_EQ(ctx->head_len, HALYX_HEAD_MAX - 1);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    set_cmd_head(ctx, "MUX");
    // The reply is cut to the same size but still ends with the terminator "#\n#\n"; it is the
    // message that loses its tail.
    EXPECT_EQ(halyx_cmd_reply(ctx, sv[0], 601, "Cann't open file %s!", big.c_str()), HALYX_HEAD_MAX - 1);
    char buf[8192];
    ssize_t n = read(sv[1], buf, sizeof buf);
    ASSERT_EQ(n, HALYX_HEAD_MAX - 1);
    std::string reply(buf, static_cast<size_t>(n));
    EXPECT_EQ(reply.substr(0, 25), "MUX#\n601 Cann't open file");
    EXPECT_EQ(reply.substr(reply.size() - 5), "b#\n#\n");
    // A descriptor of -1 fails with -1.
    EXPECT_EQ(halyx_cmd_head_flush_buf(ctx, -1, 10), -1);
    close(sv[0]);
    close(sv[1]);
    free_halyx_handler(ctx);
}

TEST(HalyxCmdRegistry, RegistersOnceAndDispatchesByExactName)
{
    halyx_handler *ctx = halyx_handler_new();
    set_cmd_head(ctx, "MUX");
    static int calls;
    calls = 0;
    // The handler counts its calls and returns -1, which dispatch passes back.
    halyx_cmd apply{{}, [](int, int, char **, halyx_cmd_request *, void *, halyx_handler *) { return ++calls, -1; },
                    "APPLY", nullptr, 0};
    // A command without a callback: dispatching it returns 0.
    halyx_cmd silent{{}, nullptr, "SILENT", nullptr, 0};
    halyx_cmd_register(ctx, &apply);
    halyx_cmd_register(ctx, &apply);
    halyx_cmd_register(ctx, &silent);
    int entries = 0;
    list_for_each(pos, &ctx->cmds) entries++;
    // Registering apply twice added only one entry.
    EXPECT_EQ(entries, 2);

    halyx_cmd_request *r = halyx_cmd_parse_head(ctx, -1, "MUX#\nAPPLY#\n#\n", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(halyx_cmd_dispatch("APPLY", r, ctx), -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(halyx_cmd_dispatch("SILENT", r, ctx), 0);
    // A null name or a null request is refused with -1.
    EXPECT_EQ(halyx_cmd_dispatch(nullptr, r, ctx), -1);
    EXPECT_EQ(halyx_cmd_dispatch("APPLY", nullptr, ctx), -1);
    halyx_cmd_unregister(&apply);
    EXPECT_EQ(apply.reg_count, 0);
    EXPECT_EQ(halyx_cmd_dispatch("APPLY", r, ctx), 0);  // unknown now: counted as valid
    EXPECT_EQ(calls, 1);
    halyx_cmd_request_free(r);
    free_halyx_handler(ctx);
    // Freeing the handler unregisters the commands still registered.
    EXPECT_EQ(silent.reg_count, 0);
}

}  // namespace
