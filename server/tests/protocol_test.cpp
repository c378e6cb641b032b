// The command server end to end: the test daemon on its fixed ports (inside
// the sandbox) and a real TCP client (tests/support/tcp_client.py).
#include <gtest/gtest.h>

#include "tests/support/hx_net.h"
#include "tests/support/hx_test.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using hx_test::hex;
using hx_test::read_file;
using hx_test::unhex;

struct Received {
    std::string conn;
    std::string data;
    bool eof;
};

// A client script: steps run in order by one Python process.
class Client {
public:
    Client &connect(const std::string &name, int port) { return step("c " + name + " " + std::to_string(port)); }
    Client &send(const std::string &name, const std::string &bytes) { return step("s " + name + " " + hex(bytes)); }
    Client &pause(int ms) { return step("p " + std::to_string(ms)); }
    // Until the data ends with `until`, the stream ends, or ms pass.
    Client &recv(const std::string &name, const std::string &until, int ms = 5000)
    {
        return step("u " + name + " " + std::to_string(ms) + (until.empty() ? "" : " " + hex(until)));
    }
    // Whatever arrives before ms of silence.
    Client &recv_idle(const std::string &name, int ms) { return step("u " + name + " " + std::to_string(ms)); }
    Client &close(const std::string &name) { return step("x " + name); }

    std::vector<Received> run() const { return run_steps(steps_, nullptr); }

    // Runs the steps, then `check` while the connections are still open.
    std::vector<Received> run_and_keep(const std::function<void()> &check) const
    {
        std::vector<std::string> steps = steps_;
        steps.push_back("p 3000");
        return run_steps(steps, &check);
    }

private:
    std::vector<Received> run_steps(const std::vector<std::string> &steps, const std::function<void()> *check) const
    {
        std::string cmd = "/usr/bin/python3 " + hx_test::source_dir() + "/tests/support/tcp_client.py";
        size_t receives = 0;
        for (const std::string &s : steps) {
            cmd += " '" + s + "'";
            receives += s[0] == 'u';
        }
        std::vector<Received> out;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return out;
        std::string text;
        char line[1 << 16];
        while (fgets(line, sizeof line, p)) {
            text += line;
            std::istringstream in(line);
            std::string tag, conn, data;
            int eof = 0;
            if (in >> tag >> conn >> data >> eof)
                out.push_back({conn, unhex(data), eof != 0});
            if (check && out.size() == receives)
                (*check)();
        }
        int status = pclose(p);
        EXPECT_EQ(status, 0) << "client failed: " << text;
        return out;
    }

    Client &step(const std::string &s)
    {
        steps_.push_back(s);
        return *this;
    }
    std::vector<std::string> steps_;
};

std::string req(const std::string &line, const std::vector<std::string> &attrs = {})
{
    std::string r = "MUX#\n" + line + "#\n";
    for (const std::string &a : attrs)
        r += a + "#\n";
    return r + "#\n";
}

std::string reply(int code, const std::string &text) { return "MUX#\n" + std::to_string(code) + " " + text + "#\n#\n"; }

const std::string policy_request = "<policy-file-request/>";
const std::string policy_answer =
    std::string("<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>") +
    std::string(1, '\0');

std::string replaced_text(const std::string &port_name, int port)
{
    return "##################COMMUNICATION ERROR!!!!######################\n"
           " #####IP 127.0.0.1  connect to the " +
           port_name + ":" + std::to_string(port) + " ,I will close current connection!####\n";
}

class ServerDaemon : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &opts = {})
    {
        ASSERT_FALSE(dir_.empty());
        out_path_ = dir_ + "/daemon.out";
        std::string bin = hx_test::build_dir() + "/tests/server_test_daemon";
        std::vector<std::string> args{bin};
        args.insert(args.end(), opts.begin(), opts.end());
        // The daemon starts with nothing but its standard descriptors.
        pid_ = hx_test::start_logged(args, out_path_, O_TRUNC);
        ASSERT_GE(pid_, 0);
        // Ready once the ports listen (the status port is opened after the
        // command port; probing it leaves no connect report).
        hx_test::wait_for_port(1235, 500, 20000);
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "daemon status " << status << "\n" << read_file(out_path_);
        }
    }

    pid_t pid_ = -1;
    hx_test::TempDir tmp_{"hx-server-test"};
    std::string dir_ = tmp_.path(), out_path_;
};

const std::string marker = req("ECHO end");
const std::string marker_reply = reply(501, "argc=2 [ECHO] [end]");

struct RequestCase {
    const char *name;
    std::string request;
    std::string expected;  // exact bytes before the marker's reply
    int valid, invalid, bad_head;
};

std::vector<RequestCase> request_cases()
{
    std::vector<std::string> thirteen, words;
    std::string nine;
    for (int i = 0; i < 13; i++) {
        thirteen.push_back("A" + std::to_string(i) + ":" + std::to_string(i));
        if (i < 9)
            nine += " A" + std::to_string(i) + "=" + std::to_string(i);
    }
    std::string line25 = "ECHO", nineteen = "argc=19 [ECHO]";
    for (int i = 1; i < 25; i++) {
        line25 += " w" + std::to_string(i);
        if (i < 19)
            nineteen += " [w" + std::to_string(i) + "]";
    }
    const std::string long_name(4080, 'Z');
    return {
        {"head text and command only", req("ECHO"), reply(501, "argc=1 [ECHO]"), 1, 0, 0},
        {"words split at runs of blanks and tabs", req("ECHO  a\tb "), reply(501, "argc=3 [ECHO] [a] [b]"), 1, 0, 0},
        {"attributes split at the first colon", req("ECHO", {"PORT:1", "PATH:/a:b"}),
         reply(501, "argc=1 [ECHO] PORT=1 PATH=/a:b"), 1, 0, 0},
        {"attribute without colon skipped", req("ECHO", {"PORT", "PORT:2"}), reply(501, "argc=1 [ECHO] PORT=2"), 1, 0,
         0},
        {"thirteen attributes keep nine", req("ECHO", thirteen), reply(501, "argc=1 [ECHO]" + nine), 1, 0, 0},
        {"twenty-five words keep nineteen", req(line25), reply(501, nineteen), 1, 0, 0},
        {"lower-case name is unknown", req("apply"), reply(602, "UNKNOWN COMMAND apply !"), 1, 0, 0},
        {"long unknown name is cut, reply stays whole", req(long_name),
         "MUX#\n602 UNKNOWN COMMAND " + std::string(4065, 'Z') + "#\n#\n", 1, 0, 0},
        {"wrong head text", "MUXX#\nECHO#\n#\n", "", 0, 0, 1},
        {"head text alone", "MUX#\n#\n", "", 0, 0, 1},
        {"numeric command line", req("123"), "", 0, 1, 0},
        {"registered without handler", req("NOREPLY"), "", 1, 0, 0},
        {"handler result -1", req("FAIL"), "", 0, 1, 0},
        {"policy request", policy_request, policy_answer, 0, 0, 0},
        {"policy request with its zero byte", policy_request + std::string(1, '\0'), policy_answer, 0, 0, 0},
        {"body behind the head is the handler's", req("BODY") + "hello", reply(501, "body 5:hello"), 1, 0, 0},
        {"the handler's part of the body", req("BODY", {"LEN:2"}) + "hi", reply(501, "body 2:hi"), 1, 0, 0},
    };
}

TEST_F(ServerDaemon, RequestCasesOnCommandPort)
{
    start();
    Client c;
    c.connect("a", 1234);
    auto cases = request_cases();
    int valid = 0, invalid = 0, bad_head = 0;
    for (const RequestCase &k : cases) {
        // (apart, so that the body of BODY is only its own bytes)
        c.send("a", k.request).pause(40).send("a", marker).recv("a", marker_reply);
        valid += k.valid + 1;
        invalid += k.invalid;
        bad_head += k.bad_head;
    }
    c.send("a", req("COUNTS", {"PORT:0"})).recv("a", "#\n#\n");
    auto got = c.run();
    ASSERT_EQ(got.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(got[i].data, cases[i].expected + marker_reply) << cases[i].name;
    EXPECT_EQ(got.back().data, reply(501, "valid=" + std::to_string(valid) + " invalid=" + std::to_string(invalid) +
                                               " head=" + std::to_string(bad_head) + " connect=1"));
}

TEST_F(ServerDaemon, HeadsInSegmentsAndPipelinedRequests)
{
    start();
    const std::string three = req("ECHO 1") + req("ECHO 2") + req("ECHO 3");
    const std::string three_replies =
        reply(501, "argc=2 [ECHO] [1]") + reply(501, "argc=2 [ECHO] [2]") + reply(501, "argc=2 [ECHO] [3]");
    auto got = Client()
                   .connect("a", 1234)
                   // four segments, the terminator itself divided
                   .send("a", "MUX#\nEC").pause(60).send("a", "HO seg").pause(60).send("a", "#\n#").pause(60)
                   .send("a", "\n").recv("a", reply(501, "argc=2 [ECHO] [seg]"))
                   // the policy request divided: answered once whole
                   .send("a", "<policy-fi").pause(60).send("a", "le-request/>").recv("a", policy_answer)
                   // three requests in one segment
                   .send("a", three).recv("a", three_replies)
                   // three requests cut across two segments
                   .send("a", three.substr(0, 20)).pause(60).send("a", three.substr(20)).recv("a", three_replies)
                   // a policy request and a request in one segment
                   .send("a", policy_request + req("ECHO p")).recv("a", reply(501, "argc=2 [ECHO] [p]"))
                   // a body of announced length, then the next request
                   .send("a", req("BODY", {"LEN:2"}) + "hi" + req("ECHO q")).recv("a", reply(501, "argc=2 [ECHO] [q]"))
                   .run();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].data, reply(501, "argc=2 [ECHO] [seg]"));
    EXPECT_EQ(got[1].data, policy_answer);
    EXPECT_EQ(got[2].data, three_replies);
    EXPECT_EQ(got[3].data, three_replies);
    EXPECT_EQ(got[4].data, policy_answer + reply(501, "argc=2 [ECHO] [p]"));
    EXPECT_EQ(got[5].data, reply(501, "body 2:hi") + reply(501, "argc=2 [ECHO] [q]"));
}

TEST_F(ServerDaemon, OversizedHeadClosesOnlyItsConnection)
{
    start();
    // A head of exactly 4095 bytes is still a head.
    std::string pad_attr = "X:";
    std::string full = req("ECHO", {pad_attr});
    pad_attr += std::string(4095 - full.size(), 'y');
    full = req("ECHO", {pad_attr});
    ASSERT_EQ(full.size(), 4095u);

    auto got = Client()
                   .connect("a", 1234)
                   .connect("b", 1235)
                   .send("b", req("ECHO b")).recv("b", reply(501, "argc=2 [ECHO] [b]"))
                   .send("b", std::string(3000, 'q')).pause(60).send("b", std::string(1200, 'q'))
                   .recv("b", "", 3000)
                   .send("a", req("ECHO a")).recv("a", reply(501, "argc=2 [ECHO] [a]"))
                   .send("a", full).recv("a", "#\n#\n")
                   .send("a", req("COUNTS", {"PORT:1"})).recv("a", "#\n#\n")
                   .run();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].data, reply(501, "argc=2 [ECHO] [b]"));
    EXPECT_EQ(got[1].data, "");
    EXPECT_TRUE(got[1].eof);
    EXPECT_EQ(got[2].data, reply(501, "argc=2 [ECHO] [a]"));
    EXPECT_EQ(got[3].data.substr(0, 30), "MUX#\n501 argc=1 [ECHO] X=yyyyy");
    EXPECT_EQ(got[3].data.size(), 4094u);
    EXPECT_EQ(got[3].data.substr(got[3].data.size() - 4), "#\n#\n");
    EXPECT_EQ(got[4].data, reply(501, "valid=1 invalid=0 head=1 connect=2"));  // the readiness probe, then b
}

TEST_F(ServerDaemon, NewClientReplacesOldOnEveryPort)
{
    start({"-d"});
    struct PortCase {
        const char *name;
        int port;
        std::string answer;  // to an ECHO
    } ports[] = {
        {"cmd_sock", 1234, reply(501, "argc=1 [ECHO]")},
        {"status_sock", 1235, reply(501, "argc=1 [ECHO]")},
        {"dis_sock", 1237, reply(602, "Error!Display port:1237 should not receive command:ECHO\n")},
        {"dbg_sock", 1210, reply(501, "argc=1 [ECHO]")},
    };
    for (const PortCase &p : ports) {
        auto got = Client()
                       .connect("a", p.port)
                       .send("a", req("ECHO")).recv("a", p.answer)
                       .connect("b", p.port)
                       .recv("a", "", 3000)
                       .send("b", req("ECHO")).recv("b", p.answer)
                       .run();
        ASSERT_EQ(got.size(), 3u) << p.name;
        EXPECT_EQ(got[0].data, p.answer) << p.name;
        EXPECT_EQ(got[1].data, replaced_text(p.name, p.port)) << p.name;
        EXPECT_TRUE(got[1].eof) << p.name;
        EXPECT_EQ(got[2].data, p.answer) << p.name;
    }
    // Connect reports come from the command port only: a, b, b leaving, c;
    // the replaced client a is not reported leaving.
    auto log = Client().connect("c", 1234).send("c", req("CONNLOG")).recv("c", "#\n#\n").run();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].data, reply(501, "log=0:127.0.0.1,0:127.0.0.1,1:127.0.0.1,0:127.0.0.1"));
}

TEST_F(ServerDaemon, DisplayPortGetsOutputAndRefusesCommands)
{
    start({"-o"});
    auto got = Client()
                   .connect("d", 1237)
                   .send("d", req("ECHO")).recv("d", "#\n#\n")
                   .connect("a", 1234)
                   .send("a", req("PRINT hello display")).recv("a", reply(501, "printed"))
                   .recv("d", "hello display\n")
                   // child output follows descriptor 1; the child inherits
                   // nothing but its three standard descriptors
                   .send("a", req("START /bin/ls /proc/self/fd")).recv("a", "#\n#\n")
                   .recv("d", "0\n1\n2\n3\n")
                   .send("a", req("COUNTS", {"PORT:2"})).recv("a", "#\n#\n")
                   .close("d")
                   .pause(100)
                   .send("a", req("PRINT back on the console")).recv("a", reply(501, "printed"))
                   .run();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].data, reply(602, "Error!Display port:1237 should not receive command:ECHO\n"));
    EXPECT_EQ(got[2].data, "hello display\n");
    EXPECT_EQ(got[3].data.substr(0, 13), "MUX#\n501 pid ");
    EXPECT_EQ(got[4].data, "0\n1\n2\n3\n");
    EXPECT_EQ(got[5].data, reply(501, "valid=0 invalid=1 head=0 connect=1"));
    EXPECT_EQ(read_file("/home/httpd/temp_conf/remote_ip"), "127.0.0.1");
    std::string console = read_file(out_path_);
    EXPECT_NE(console.find("back on the console\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("hello display"), std::string::npos) << console;
}

// Relayed child output that a display client does not read is dropped;
// the daemon goes on serving.
TEST_F(ServerDaemon, StalledDisplayClientDoesNotStallTheDaemon)
{
    start({"-o"});
    Client c;
    c.connect("d", 1237)
        .connect("a", 1234)
        .send("a", req("START /usr/bin/head -c 20000000 /dev/zero")).recv("a", "#\n#\n")
        .pause(1500);  // until the display connection's buffers are full
    // A daemon that waited for room would answer some of these late (its
    // client sockets give up writing after 2 s); each is due at once.
    for (int i = 0; i < 8; i++)
        c.send("a", req("ECHO " + std::to_string(i))).recv("a", "#\n#\n", 400);
    auto got = c.run();
    ASSERT_EQ(got.size(), 9u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(got[1 + i].data, reply(501, "argc=2 [ECHO] [" + std::to_string(i) + "]"));
}

// Nothing the daemon holds leaks into what it starts: listening and client
// sockets, the saved standard descriptors, /dev/null, the child pipes.
TEST_F(ServerDaemon, EveryDescriptorAboveTwoIsCloseOnExec)
{
    start({"-n", "-d"});
    auto got = Client()
                   .connect("a", 1234)
                   .connect("s", 1235)
                   .send("s", req("ECHO")).recv("s", "#\n#\n")
                   .send("a", req("START /bin/sleep 5")).recv("a", "#\n#\n")
                   .run_and_keep([&] {
                       std::string fds = "/proc/" + std::to_string(pid_) + "/fdinfo/";
                       int checked = 0;
                       for (int fd = 3; fd < 256; fd++) {
                           std::ifstream in(fds + std::to_string(fd));
                           if (!in)
                               continue;
                           std::string key, flags;
                           while (in >> key >> flags && key != "flags:") {
                           }
                           EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "descriptor " << fd;
                           checked++;
                       }
                       // 4 listening, 2 clients, 3 saved or null, 2 pipe ends
                       EXPECT_GE(checked, 11);
                   });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data.substr(0, 13), "MUX#\n501 pid ");
}

TEST_F(ServerDaemon, ReinitDisconnectsAndReopens)
{
    start({"-d"});
    auto got = Client()
                   .connect("a", 1234)
                   .connect("g", 1210)
                   .send("g", req("ECHO")).recv("g", "#\n#\n")
                   .send("a", req("REINIT")).recv("a", "", 3000)
                   .recv("g", "", 3000)
                   .pause(200)  // the clients are closed a moment before the ports reopen
                   .connect("b", 1234)
                   .send("b", req("ECHO")).recv("b", "#\n#\n")
                   .connect("h", 1210)
                   .send("h", req("ECHO")).recv("h", "#\n#\n")
                   .run();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].data, reply(501, "reinit"));
    EXPECT_TRUE(got[1].eof);
    EXPECT_TRUE(got[2].eof);
    EXPECT_EQ(got[3].data, reply(501, "argc=1 [ECHO]"));
    EXPECT_EQ(got[4].data, reply(501, "argc=1 [ECHO]"));
}

TEST_F(ServerDaemon, ExitCommandEndsTheLoop)
{
    start();
    auto got = Client().connect("a", 1234).send("a", req("EXIT")).recv("a", "", 3000).run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, reply(501, "bye"));
    EXPECT_TRUE(got[0].eof);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Peers that misbehave on purpose (flooding, never reading) are sockets of
// the test itself.

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count());
}

struct Peer {
    int fd = -1;
    // rcvbuf > 0: a receive buffer that small, set before connecting.
    explicit Peer(int port, int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Peer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send_all(const std::string &data) const
    {
        for (size_t off = 0; off < data.size();) {
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Until the data ends with `until` (empty: until the stream ends), the
    // stream ends, or ms pass.
    std::string recv_until(const std::string &until, int ms, bool *eof = nullptr) const
    {
        std::string data;
        auto t0 = steady::now();
        if (eof)
            *eof = false;
        char buf[65536];
        while (ms_since(t0) < ms && (until.empty() || data.size() < until.size() ||
                                     data.compare(data.size() - until.size(), until.size(), until) != 0)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                if (eof)
                    *eof = true;
                break;
            }
            data.append(buf, static_cast<size_t>(n));
        }
        return data;
    }
    // One request and the time its whole reply took.
    std::string ask(const std::string &request, long *ms) const
    {
        auto t0 = steady::now();
        std::string got = send_all(request) ? recv_until("#\n#\n", 3000) : "";
        *ms = ms_since(t0);
        return got;
    }
};

// Sends the same requests over and over from a thread, optionally reading
// the replies away in another, until stopped or the connection fails.
class Flood {
public:
    Flood(int fd, const std::string &chunk, bool read_replies)
    {
        sender_ = std::thread([this, fd, chunk] {
            size_t off = 0;
            while (!stop_) {
                ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (n <= 0) {
                    failed_ = true;
                    break;
                }
                off = (off + static_cast<size_t>(n)) % chunk.size();
            }
        });
        if (read_replies)
            reader_ = std::thread([this, fd] {
                char buf[65536];
                while (!stop_) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n < 0 && (errno == EAGAIN || errno == EINTR))
                        continue;
                    if (n <= 0)
                        break;
                    received_ += n;
                }
            });
    }
    ~Flood() { stop(); }
    void stop()
    {
        stop_ = true;
        if (sender_.joinable())
            sender_.join();
        if (reader_.joinable())
            reader_.join();
    }
    long received() const { return received_; }
    bool failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<long> received_{0};
    std::thread sender_, reader_;
};

std::string repeated(const std::string &request, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += request;
    return out;
}

// A pass waits at most 300 ms, then serves one head per client: an answer
// is due within about a pass (bounded generously here), whatever another
// client does.
constexpr long due_ms = 1000;

TEST_F(ServerDaemon, FloodOnCommandPortHoldsNeitherStatusPortNorSignal)
{
    start();
    Peer flood(1234);
    ASSERT_GE(flood.fd, 0);
    Flood pump(flood.fd, repeated(req("ECHO f"), 300), true);
    usleep(300000);
    Peer status(1235);
    for (int i = 0; i < 3; i++) {
        long ms = 0;
        EXPECT_EQ(status.ask(req("ECHO s"), &ms), reply(501, "argc=2 [ECHO] [s]")) << i;
        EXPECT_LT(ms, due_ms) << "status answer " << i;
    }
    EXPECT_GT(pump.received(), 0);  // the flood is served too

    auto t0 = steady::now();
    kill(pid_, SIGTERM);
    int status_code = 0;
    pid_t w = 0;
    while ((w = waitpid(pid_, &status_code, WNOHANG)) == 0 && ms_since(t0) < 3000)
        usleep(5000);
    const long exit_ms = ms_since(t0);
    pump.stop();
    ::close(flood.fd);  // a daemon still serving the flood stops here
    flood.fd = -1;
    if (w == 0)
        waitpid(pid_, &status_code, 0);
    pid_ = -1;
    EXPECT_LT(exit_ms, due_ms) << "exit after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << status_code;
}

// Heads already buffered are served in passes that do not wait.
TEST_F(ServerDaemon, BufferedHeadsAreServedWithoutWaiting)
{
    start();
    Peer a(1234);
    ASSERT_GE(a.fd, 0);
    std::string many, replies;
    for (int i = 0; i < 20; i++) {
        many += req("ECHO " + std::to_string(i));
        replies += reply(501, "argc=2 [ECHO] [" + std::to_string(i) + "]");
    }
    auto t0 = steady::now();
    ASSERT_TRUE(a.send_all(many));
    EXPECT_EQ(a.recv_until(replies, 5000), replies);
    EXPECT_LT(ms_since(t0), due_ms);
}

// A pipelining client that never reads: its first reply that cannot be
// written in time closes it, instead of each request stalling the daemon.
TEST_F(ServerDaemon, ClientThatNeverReadsIsClosed)
{
    start();
    Peer hog(1234, 2048);
    ASSERT_GE(hog.fd, 0);
    // Large replies fill the daemon's send buffer (which the kernel lets
    // grow to megabytes) soon.
    Flood pump(hog.fd, req("ECHO " + std::string(3000, 'w')), false);
    Peer status(1235);
    auto t0 = steady::now();
    for (int i = 0; (i < 3 || !pump.failed()) && ms_since(t0) < 10000; i++) {
        long ms = 0;
        EXPECT_EQ(status.ask(req("ECHO s"), &ms), reply(501, "argc=2 [ECHO] [s]")) << i;
        EXPECT_LT(ms, due_ms) << "status answer " << i;
        usleep(50000);
    }
    pump.stop();
    EXPECT_TRUE(pump.failed()) << "the hog's connection is still open";
    bool eof = false;
    hog.recv_until("", 3000, &eof);  // the replies that fitted, then the end
    EXPECT_TRUE(eof);
    long ms = 0;
    EXPECT_EQ(status.ask(req("COUNTS", {"PORT:0"}), &ms).substr(0, 15), "MUX#\n501 valid=");
}

// The daemon's own output towards a display client that never reads (and
// has a tiny receive buffer) is dropped and counted; printing never waits.
TEST_F(ServerDaemon, DisplayClientThatNeverReadsDoesNotBlockOutput)
{
    start({"-o"});
    Peer display(1237, 2048);
    ASSERT_GE(display.fd, 0);
    Peer a(1234);
    ASSERT_GE(a.fd, 0);
    long ms = 0;
    // Once it answers, the display client has been accepted (earlier pass).
    ASSERT_EQ(a.ask(req("ECHO"), &ms), reply(501, "argc=1 [ECHO]"));
    // 8 MB in all: more than the send buffer of the display connection can
    // grow to.
    const int prints = 128, bytes = 65536;
    long worst = 0;
    for (int i = 0; i < prints && worst < due_ms; i++) {
        EXPECT_EQ(a.ask(req("SPEW " + std::to_string(bytes)), &ms), reply(501, "spewed")) << i;
        worst = std::max(worst, ms);
    }
    EXPECT_LT(worst, due_ms);
    std::string dropped = a.ask(req("DROPPED"), &ms);
    ASSERT_EQ(dropped.substr(0, 17), "MUX#\n501 dropped=");
    const unsigned long long n = std::stoull(dropped.substr(17));
    EXPECT_GT(n, 2000000u);
    EXPECT_LE(n, static_cast<unsigned long long>(prints) * bytes);
    // The display client still gets what fitted; the console got nothing.
    bool eof = false;
    EXPECT_EQ(display.recv_until("", 300, &eof).substr(0, 100), std::string(99, 's') + "\n");
    EXPECT_FALSE(eof);
    EXPECT_EQ(read_file(out_path_).find("sss"), std::string::npos);
}

}  // namespace
