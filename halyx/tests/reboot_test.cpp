// REBOOT restarts the board: in a sandbox of its own that ends the whole
// sandbox (its PID namespace), not this test. The daemon, a morlen stand-in
// and the client run inside; what they record lands in a bound folder.
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hx_test::hex;
using hx_test::lines;

// Runs the daemon, the stub copied to /home/httpd/bin/morlen and a client inside a sandbox with
// networking, the host folder results bound at /results, and sends REBOOT on two connections one
// after the other. The checks read what the programs recorded there. The run must end well before
// the script's closing 30 s sleep. Both connections must get the reply and be closed after it.
// Each request must leave its pair of events and one USR1 in the stub log.
TEST(Reboot, TwoRequestsOneRestartThatEndsOnlyTheSandbox)
{
    hx_test::TempDir results("hx-reboot-test");
    const std::string request = hex("MUX#\nREBOOT#\n#\n");
    const std::string client = "/usr/bin/python3 " + hx_test::source_dir() + "/tests/support/tcp_client.py";
    const std::string script =
        "set -e\n"
        "export HX_STUB_LOG=/results/stubs.log HX_EVENT_LOG=/results/events.log\n"
        "mkdir -p /home/httpd/bin\n"
        "cp " + hx_test::source_dir() + "/tests/stubs/sibling-stub /home/httpd/bin/morlen\n"
        "/home/httpd/bin/morlen &\n"
        "cd /home/httpd/bin\n" +
        hx_test::build_dir() + "/tests/halyx_test_daemon > /results/daemon.out 2>&1 &\n"
        "for i in $(seq 100); do grep -q 'main start' /results/daemon.out 2>/dev/null && break; sleep 0.05; done\n"
        "sleep 0.2\n" +
        client + " 'c a 1234' 's a " + request + "' 'r a 3000' 'e a 3000' 'p 300' 'c b 1234' 's b " + request +
        "' 'r b 3000' > /results/client.out\n"
        "echo client done >> /results/client.out\n"
        "sleep 30\n"
        "echo not restarted > /results/late\n";
    auto start = std::chrono::steady_clock::now();
    hx_test::run_in_sandbox({"--net", "--bind", results.path() + ":/results"}, {"bash", "-c", script});
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // Had the restart ended only the daemon or the client, the script would go on through its 30 s
    // sleep and write late. A run under 20 s and an empty late show that the sandbox ended first.
    EXPECT_LT(seconds, 20) << "the restart ended the sandbox";
    EXPECT_EQ(hx_test::read_file(results.file("late")), "");

    const std::string ok = hex("MUX#\n501 Reboot OK!#\n#\n");
    EXPECT_EQ(lines(hx_test::read_file(results.file("client.out"))),
              (std::vector<std::string>{"R a " + ok + " 0", "E a 1", "R b " + ok + " 0", "client done"}))
        << "two replies, each connection closed after its reply\n" << hx_test::read_file(results.file("daemon.out"));
    // Only event lines whose code starts with 2 or 3 are kept, so other events the daemon logs
    // leave the comparison alone; two requests give two pairs.
    std::vector<std::string> reboot_events;
    for (const std::string &e : lines(hx_test::read_file(results.file("events.log"))))
        if (e[0] == '2' || e[0] == '3')
            reboot_events.push_back(e);
    EXPECT_EQ(reboot_events, (std::vector<std::string>{"20 User apply reboot -1", "3 Device is power off -1",
                                                       "20 User apply reboot -1", "3 Device is power off -1"}));
    // The stub log holds one start line and then one USR1 per REBOOT request, two here.
    EXPECT_EQ(lines(hx_test::read_file(results.file("stubs.log"))),
              (std::vector<std::string>{"start morlen ", "USR1 morlen", "USR1 morlen"}))
        << "the front panel learns of each restart request";
}

} // namespace
