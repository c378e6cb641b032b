// Programs started by argument vector: exit status, time limit, inherited
// descriptors, signals by name. Runs inside tools/sandbox (its own PIDs).
#include "halyx/halyx_exec.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

const bool inside_sandbox =
    hx_test::require_sandbox("these tests signal processes by name: run them through tools/sandbox");

TEST(Exec, StatusTimeLimitAndDescriptors)
{
    ASSERT_TRUE(inside_sandbox);
    const char *ok[] = {"true", nullptr};
    const char *three[] = {"sh", "-c", "exit 3", nullptr};
    const char *missing[] = {"/nonexistent/prog", nullptr};
    // The third argument receives the program's standard output, as the ls case below shows. The
    // fourth is a time limit in milliseconds.
    EXPECT_EQ(run_argv_limited(ok, -1, -1, 5000), 0);
    EXPECT_EQ(run_argv_limited(three, -1, -1, 0), 3);
    // 127 is the shell's status for a program that cannot be executed.
    EXPECT_EQ(run_argv_limited(missing, -1, -1, 5000), 127);

    // The limit ends the whole process group, grandchildren included.
    hx_test::TempDir tmp("hx-exec-test");
    std::string mark = tmp.file("late");
    std::string script = "sleep 2; touch " + mark;
    const char *slow[] = {"sh", "-c", script.c_str(), nullptr};
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    // A 200 ms limit against a 2 s sleep must return -1 with errno ETIMEDOUT, well before the
    // sleep would end.
    EXPECT_EQ(run_argv_limited(slow, -1, -1, 200), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Waiting 3 s gives the sleep time to finish. If any part of the group survived, touch would
    // have created the mark file.
    sleep(3);
    EXPECT_FALSE(hx_test::run({"test", "-e", mark}) == 0) << "the script was stopped";

    // Only the standard descriptors reach the program.
    int leak = open("/dev/null", O_RDONLY);
    // open returns the lowest free descriptor, so 3 or more proves one beyond the standard three
    // is open during the call.
    ASSERT_GE(leak, 3);
    std::string out = tmp.file("fds");
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char *ls[] = {"ls", "/proc/self/fd", nullptr};
    // ls's listing goes to o. leak is still open in this process at this point, yet it must not
    // appear in the list.
    EXPECT_EQ(run_argv_limited(ls, -1, o, 5000), 0);
    close(o);
    close(leak);
    EXPECT_EQ(hx_test::read_file(out), "0\n1\n2\n3\n") << "3 is ls's own directory";
}

TEST(Exec, SignalByName)
{
    ASSERT_TRUE(inside_sandbox);
    hx_test::TempDir tmp("hx-exec-test");
    std::string prog = tmp.file("hx_target");
    // The script exits with 7 on SIGUSR1 and otherwise loops forever. Two copies run under the
    // same file name.
    hx_test::write_file(prog, "#!/bin/sh\ntrap 'exit 7' USR1\nwhile :; do sleep 0.05; done\n");
    chmod(prog.c_str(), 0755);
    const char *argv[] = {prog.c_str(), nullptr};
    pid_t a = spawn_argv(argv, -1, -1), b = spawn_argv(argv, -1, -1);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // 300 ms gives both shells time to install the trap before the signal arrives.
    usleep(300000);
    EXPECT_EQ(signal_by_name("hx_targe", SIGUSR1), 0) << "names compare whole";
    // The result counts the processes signalled: both copies here, and none for the
    // one-character-shorter name above.
    EXPECT_EQ(signal_by_name("hx_target", SIGUSR1), 2);
    // wait_argv returns the exit status, which is 7 once the trap has run.
    EXPECT_EQ(wait_argv(a, 5000), 7);
    EXPECT_EQ(wait_argv(b, 5000), 7);
}

} // namespace
