// Supervised children (inside the sandbox: the exit log is a fixed path):
// stub scripts that exit, crash, print and disappear from disk.
#include <gtest/gtest.h>

#include "tests/support/hx_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/xmalloc.h"
#include "server/halyx_child.h"
#include "server/halyx_handler.h"

namespace {

using hx_test::read_file;

// Splits text at each newline. A final newline adds no empty entry, so one exit record of two
// newline-ended lines gives two entries, and a line holding only "\n" still counts as one.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Builds the second line of an exit record exactly as the log writes it, spacing included. For
// example, status_line(1, 3, 0, 0) is the line of a script that ran exit 3, and status_line(0, 0,
// 1, 9) is that of a child killed by SIGKILL.
std::string status_line(int exited, int code, int signaled, int sig)
{
    return " WIFEXITED(status):" + std::to_string(exited) + " WEXITSTATUS(status):" + std::to_string(code) +
           " WIFSIGNALED(status):" + std::to_string(signaled) + " WTERMSIG(status) :" + std::to_string(sig);
}

// Each test gets a fresh handler and starts with neither the exit log nor its rotated copy, so
// every count of log lines comes from that test alone.
class Children : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        unlink(HALYX_CHILD_LOG);
        unlink(HALYX_CHILD_LOG_OLD);
        ctx_ = halyx_handler_new();
        capture_ = dir_ + "/relayed";
    }

    // While the loop runs, descriptor 1 (where child output is relayed)
    // is a file for the test to read.
    void capture_on()
    {
        // Flushing before each switch keeps stdio data buffered for one descriptor 1 from landing
        // on the other.
        fflush(stdout);
        saved_out_ = dup(1);
        // O_APPEND lets several runs add to one file, which relayed() reads whole.
        int fd = open(capture_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        close(fd);
    }
    void capture_off()
    {
        fflush(stdout);
        dup2(saved_out_, 1);
        close(saved_out_);
    }

    void TearDown() override
    {
        // Restart is turned off before the handler is freed. Freeing stops any remaining children,
        // and whatever it prints is captured like a run's output rather than mixed into the test
        // report.
        disable_child_restart(ctx_);
        capture_on();
        free_halyx_handler(ctx_);
        capture_off();
        verbose_off();
    }

    // Writes a shell script into the test directory. Mode 0644 gives a file that exists but cannot
    // be executed.
    std::string stub(const std::string &name, const std::string &body, mode_t mode = 0755)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), mode);
        return path;
    }

    pid_t start(const std::vector<std::string> &words)
    {
        // argv points into words, which stay alive during the call, and ends with the null pointer
        // that execv needs.
        std::vector<char *> argv;
        for (const std::string &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        return start_child(ctx_, argv.data(), nullptr, nullptr);
    }

    // Runs loop passes until done() holds (checked after each pass's
    // reaping point, from a work item) or a generous pass limit.
    int run_until(std::function<bool()> done, int max_passes = 200)
    {
        // The record lives on this function's stack. Its work item is unregistered before
        // returning, so the loop never keeps a pointer to it.
        struct Until {
            halyx_work work;
            std::function<bool()> done;
            int passes, max;
        } u{{}, std::move(done), 0, max_passes};
        u.work.name = "until";
        u.work.user_data = &u;
        u.work.callback = [](halyx_handler *ctx, void *p) {
            Until *s = static_cast<Until *>(p);
            // The pass limit ends a run whose condition never holds. With the default of 200
            // passes, the test's own checks then fail instead of the test hanging.
            if (++s->passes >= s->max || s->done())
                set_exit_flag(ctx, 1);
            return 0;
        };
        // An earlier run left the exit flag set; without clearing it the loop would end at once.
        set_exit_flag(ctx_, 0);
        halyx_work_register(ctx_, &u.work);
        capture_on();
        halyx_main_loop(ctx_);
        halyx_work_unregister(ctx_, &u.work);
        // The pass that ended the loop did not reap.
        reap_exited_children(ctx_);
        capture_off();
        return u.passes;
    }

    int child_count()
    {
        int n = 0;
        list_for_each(pos, &ctx_->children) n++;
        return n;
    }

    std::string relayed() { return read_file(capture_); }

    halyx_handler *ctx_ = nullptr;
    hx_test::TempDir tmp_{"hx-child-test"};
    // tmp_ is declared before dir_, so the directory exists when dir_ is initialised from it.
    std::string dir_ = tmp_.path(), capture_;
    int saved_out_ = -1;
};

TEST_F(Children, ExitIsLoggedInTwoLines)
{
    std::string prog = stub("exit3", "exit 3");
    ASSERT_GT(start({prog}), 0);
    run_until([&] { return child_count() == 0; });
    EXPECT_EQ(child_count(), 0);
    auto log = lines_of(read_file(HALYX_CHILD_LOG));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("name:" + prog + "  time:", 0), 0u) << log[0];
    // The time field is ctime text, 24 characters once its newline is gone, so the line is the
    // prefix plus 24.
    EXPECT_EQ(log[0].size(), ("name:" + prog + "  time:").size() + 24) << "ctime text: " << log[0];
    EXPECT_EQ(log[1], status_line(1, 3, 0, 0));
}

TEST_F(Children, KilledChildIsRestartedWhileItsFileExists)
{
    enable_child_restart(ctx_);
    std::string prog = stub("sleeper", "exec sleep 30");
    pid_t first = start({prog});
    ASSERT_GT(first, 0);
    // The child is killed before any pass runs. Reaping then sees a signalled exit, and since
    // restart is on and the script is still on disk, the child is started anew.
    kill(first, SIGKILL);
    pid_t second = 0;
    run_until([&] {
        pid_t pids[4];
        int n = get_child_pids(ctx_, pids, 4);
        // n == 1 requires the killed process to be gone and exactly one replacement to be listed.
        second = n == 1 ? pids[0] : 0;
        return second > 0 && second != first;
    });
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    auto log = lines_of(read_file(HALYX_CHILD_LOG));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], status_line(0, 0, 1, 9));

    // A name no child has: nothing signalled, nothing reaped.
    EXPECT_EQ(kill_child_by_name(ctx_, "./nobody", SIGTERM), 0);
    EXPECT_EQ(child_count(), 1);
    // Stopped by pid: not restarted.
    EXPECT_EQ(kill_child_by_pid(ctx_, second, SIGTERM), 1);
    run_until([&] { return child_count() == 0; });
    EXPECT_EQ(child_count(), 0);
    log = lines_of(read_file(HALYX_CHILD_LOG));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3], status_line(0, 0, 1, 15));
}

TEST_F(Children, ChildWhoseFileIsGoneIsNotRestarted)
{
    // Turns on the reaping message checked below, which goes to the captured descriptor 1.
    verbose_on();
    enable_child_restart(ctx_);
    // sleep 0.2 keeps the child alive until the unlink below has happened.
    std::string prog = stub("vanishing", "sleep 0.2");
    ASSERT_GT(start({prog}), 0);
    ASSERT_EQ(unlink(prog.c_str()), 0);
    run_until([&] { return child_count() == 0; });
    EXPECT_EQ(child_count(), 0);
    EXPECT_EQ(lines_of(read_file(HALYX_CHILD_LOG)).size(), 2u);
    EXPECT_NE(relayed().find("--reap_halyx_child:file '" + prog + "' is not existed!\n"), std::string::npos);
}

TEST_F(Children, ExecFailureEndsWith127)
{
    enable_child_restart(ctx_);
    std::string missing = dir_ + "/missing";
    // start still returns a pid: the fork succeeds, and only the exec inside the child fails.
    ASSERT_GT(start({missing}), 0);
    run_until([&] { return child_count() == 0; });
    auto log = lines_of(read_file(HALYX_CHILD_LOG));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], status_line(1, 127, 0, 0));
    std::string out = relayed();
    EXPECT_NE(out.find("execve " + missing + " failed!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("execv: No such file or directory\n"), std::string::npos) << out;

    // A file that exists but cannot be executed keeps coming back (one
    // process at a time; between two starts it may be waiting).
    std::string plain = stub("not_executable", "exit 0", 0644);
    ASSERT_GT(start({plain}), 0);
    // Eight lines are four exit records, so the non-executable file was started at least four
    // times.
    run_until([&] { return lines_of(read_file(HALYX_CHILD_LOG)).size() >= 8; });
    EXPECT_GE(lines_of(read_file(HALYX_CHILD_LOG)).size(), 8u);
    EXPECT_LE(child_count(), 1);
}

TEST_F(Children, OutputIsRelayedAtMost2000BytesPerPass)
{
    // Prints 5000 bytes at once, then stays alive for 0.5 s, so the loop relays the output over
    // several passes rather than all at exit.
    std::string prog = stub("printer", "head -c 5000 /dev/zero | tr '\\0' x; sleep 0.5");
    ASSERT_GT(start({prog}), 0);
    std::vector<size_t> sizes;
    run_until([&] {
        fflush(stdout);
        sizes.push_back(relayed().size());
        return child_count() == 0;
    });
    EXPECT_EQ(relayed(), std::string(5000, 'x'));
    size_t before = 0;
    int growing = 0;
    for (size_t s : sizes) {
        // The capture file only grows, so s - before is one pass's relayed amount, which may not
        // exceed 2000.
        EXPECT_LE(s - before, 2000u);
        growing += s > before;
        before = s;
    }
    // 5000 bytes at 2000 per pass need at least three growing passes: 2000, 2000 and 1000.
    EXPECT_GE(growing, 3);
}

TEST_F(Children, CommandLineKeeps31Words)
{
    std::vector<std::string> words{"/bin/true"};
    for (int i = 1; i < 40; i++)
        words.push_back("w" + std::to_string(i));
    ASSERT_GT(start(words), 0);
    const halyx_child *c = list_entry(ctx_->children.next, halyx_child, link);
    EXPECT_STREQ(c->argv[30], "w30");
    // argv keeps words 0 to 30 and has a null at index 31; w31 to w39 are dropped.
    EXPECT_EQ(c->argv[31], nullptr);
    run_until([&] { return child_count() == 0; });
}

TEST_F(Children, NotReapedInThePassThatSetsTheExitFlag)
{
    std::string prog = stub("quick", "exit 0");
    pid_t pid = start({prog});
    ASSERT_GT(pid, 0);
    // Wait until it has ended, without reaping it.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so only the loop could reap it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    halyx_work stop{};
    stop.callback = [](halyx_handler *ctx, void *) { return set_exit_flag(ctx, 1), 0; };
    halyx_work_register(ctx_, &stop);
    capture_on();
    halyx_main_loop(ctx_);
    capture_off();
    // The single pass set the exit flag, and that pass does not reap, so the child is still
    // listed.
    EXPECT_EQ(child_count(), 1);
    halyx_work_unregister(ctx_, &stop);
    EXPECT_EQ(reap_exited_children(ctx_), 1);
    EXPECT_EQ(child_count(), 0);
}

TEST_F(Children, FreeStopsAndReleasesEveryChild)
{
    std::string prog = stub("sleeper", "exec sleep 30");
    ASSERT_GT(start({prog}), 0);
    ASSERT_GT(start({prog}), 0);
    pid_t pids[1];
    // Two children are running, but the pid buffer holds one, so only one pid is returned.
    EXPECT_EQ(get_child_pids(ctx_, pids, 1), 1);
    // Restart is on, yet the log below holds exactly two records: freeing does not start children
    // again.
    enable_child_restart(ctx_);
    capture_on();
    free_halyx_handler(ctx_);
    capture_off();
    ctx_ = halyx_handler_new();
    auto log = lines_of(read_file(HALYX_CHILD_LOG));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], status_line(0, 0, 1, 15));
    EXPECT_EQ(log[3], status_line(0, 0, 1, 15));
}

long ms_since(std::chrono::steady_clock::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// However often the loop is woken (here by a watcher that is always
// ready), a child that keeps crashing is started again at most once per
// 300 ms.
TEST_F(Children, CrashingChildIsRestartedAtMostEvery300ms)
{
    // The one byte is never read, so the pipe stays readable and every pass returns at once. That
    // way only the restart spacing can delay the starts.
    int busy[2];
    ASSERT_EQ(pipe(busy), 0);
    ASSERT_EQ(write(busy[1], "x", 1), 1);
    halyx_fd_watch watch{};
    watch.fd = busy[0];
    watch.name = "busy";
    watch.callback = [](halyx_handler *, halyx_fd_watch *) { return 0; };
    halyx_fd_watch_register(ctx_, &watch);
    enable_child_restart(ctx_);
    std::string prog = stub("crasher", "echo crashing; exit 1");
    // Each exit adds two log lines, so half the line count is the number of exits.
    auto exits = [] { return lines_of(read_file(HALYX_CHILD_LOG)).size() / 2; };
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_GT(start({prog}), 0);
    // Ends at five exits or five seconds; 1 << 30 in effect removes the pass limit.
    run_until([&] { return exits() >= 5 || ms_since(t0) >= 5000; }, 1 << 30);
    const long ms = ms_since(t0);
    const size_t n = exits();
    EXPECT_GE(n, 5u);  // still restarted
    // 5 exits: the starts at 0, 300, 600, 900 and 1200 ms at the soonest.
    EXPECT_LE(n, static_cast<size_t>(ms / 300 + 1)) << "in " << ms << " ms";
    EXPECT_LE(child_count(), 1);

    // Once restarts are off, a waiting restart is dropped.
    disable_child_restart(ctx_);
    // 700 ms past the last check is more than one 300 ms spacing, so a restart still waiting would
    // have come due.
    run_until([&] { return ms_since(t0) >= ms + 700; }, 1 << 30);
    EXPECT_EQ(child_count(), 0);
    EXPECT_EQ(child_restart_due_ms(ctx_), -1);
    halyx_fd_watch_unregister(ctx_, &watch);
    close(busy[0]);
    close(busy[1]);
}

// A child that ran for longer is restarted in the pass that reaps it.
TEST_F(Children, LongRunningChildIsRestartedAtOnce)
{
    enable_child_restart(ctx_);
    std::string prog = stub("sleeper", "exec sleep 30");
    pid_t first = start({prog});
    ASSERT_GT(first, 0);
    // 400 ms is past the 300 ms restart spacing, so the restart is not held back.
    usleep(400000);
    kill(first, SIGKILL);
    int passes = run_until([&] {
        pid_t pids[2];
        return get_child_pids(ctx_, pids, 2) == 1 && pids[0] != first;
    });
    EXPECT_LE(passes, 3);
}

TEST_F(Children, ExitLogIsRotatedAtItsLimit)
{
    // MAX - 1 letters plus a newline make the log exactly HALYX_CHILD_LOG_MAX bytes. The next
    // record therefore moves the log to HALYX_CHILD_LOG_OLD and starts a fresh log of two lines.
    const std::string full(HALYX_CHILD_LOG_MAX - 1, 'o');
    ASSERT_TRUE(hx_test::write_file(HALYX_CHILD_LOG, full + "\n"));
    std::string prog = stub("exit2", "exit 2");
    ASSERT_GT(start({prog}), 0);
    run_until([&] { return child_count() == 0; });
    auto log = lines_of(read_file(HALYX_CHILD_LOG));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], status_line(1, 2, 0, 0));
    EXPECT_EQ(read_file(HALYX_CHILD_LOG_OLD), full + "\n");

    // Below the limit the log is appended to; the next rotation replaces
    // the kept one.
    ASSERT_GT(start({prog}), 0);
    run_until([&] { return child_count() == 0; });
    EXPECT_EQ(lines_of(read_file(HALYX_CHILD_LOG)).size(), 4u);
    // One byte over the limit: the log is rotated again, and the kept copy is replaced by this
    // file.
    ASSERT_TRUE(hx_test::write_file(HALYX_CHILD_LOG, full + "\n\n"));
    ASSERT_GT(start({prog}), 0);
    run_until([&] { return child_count() == 0; });
    EXPECT_EQ(lines_of(read_file(HALYX_CHILD_LOG)).size(), 2u);
    EXPECT_EQ(read_file(HALYX_CHILD_LOG_OLD), full + "\n\n");
}

}  // namespace
