// The command tests' daemon (cmd_test_daemon) on the FPGA emulator inside
// tools/sandbox, a TCP client of its ports, and the emulator's control.
#pragma once

#include "device/shm_state.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cmd_test {

namespace fs = std::filesystem;
const std::string H = "/home/httpd";

inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Builds one request frame: the "MUX#" head, the command line, each attribute, every item ended by
// "#\n", then an empty item that closes the frame. For example, req("SCAN a", {"PORT:1"}) gives
// "MUX#\nSCAN a#\nPORT:1#\n#\n".
inline std::string req(const std::string &line, const std::vector<std::string> &attrs = {})
{
    std::string r = "MUX#\n" + line + "#\n";
    for (const std::string &a : attrs)
        r += a + "#\n";
    return r + "#\n";
}

// The exact bytes of a reply without content: reply(501, "x") is "MUX#\n501 x#\n#\n". The tests
// compare whole replies against it byte for byte, so spacing and punctuation in text must match
// the daemon's to the character.
inline std::string reply(int code, const std::string &text)
{
    return "MUX#\n" + std::to_string(code) + " " + text + "#\n#\n";
}

// Creates missing parent directories first, so a test can place files in directories that SetUp
// did not make. The mode is set after writing, for example 0755 for stub programs that the daemon
// runs.
inline void put(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    fs::create_directories(fs::path(path).parent_path());
    hx_test::write_file(path, data);
    chmod(path.c_str(), mode);
}

// One TCP connection to a port of the daemon.
class Conn {
public:
    // Retries up to 300 times at 10 ms, about 3 s, because the daemon may not be listening yet.
    // Each failed socket is closed before the next try. If every try fails, fd_ stays -1: ok() is
    // false, send does nothing and recv returns only what is buffered.
    explicit Conn(int port = 1234)
    {
        for (int i = 0; i < 300 && fd_ < 0; i++) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                int on = 1;
                // TCP_NODELAY sends each small request frame at once instead of holding it back to
                // join later writes.
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                fd_ = s;
            } else {
                ::close(s);
                usleep(10000);
            }
        }
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { close(); }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string &bytes) const
    {
        // Loops because ::send may take only part of the bytes. MSG_NOSIGNAL keeps a peer that has
        // closed from raising SIGPIPE in the test process. Any error or zero return ends the loop
        // silently and leaves the rest unsent.
        size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<size_t>(n);
        }
    }
    // One reply: the head up to its closing item, then CONTENT-LENGTH bytes
    // when the head announces them. What arrived when ms pass without data
    // (possibly nothing).
    std::string recv(int ms = 5000)
    {
        // need stays 0 until the end of the head is found; after that it is the full length of the
        // reply, head plus announced body.
        size_t need = 0;
        for (;;) {
            if (!need) {
                // "#\n#\n" is the last item's end followed by the empty closing item. need = end +
                // 4 covers the head. A head holding "CONTENT-LENGTH:120#\n" adds 120 body bytes to
                // need.
                size_t end = buf_.find("#\n#\n");
                if (end != std::string::npos) {
                    need = end + 4;
                    std::smatch m;
                    std::string head = buf_.substr(0, need);
                    if (std::regex_search(head, m, std::regex("CONTENT-LENGTH:(\\d+)#\n")))
                        need += std::stoul(m[1]);
                }
            }
            // Returns exactly one reply and keeps any bytes after it in buf_, so a second reply
            // that arrived in the same read is handed out by the next recv.
            if (need && buf_.size() >= need) {
                std::string r = buf_.substr(0, need);
                buf_.erase(0, need);
                return r;
            }
            if (!fill(ms))
                break;
        }
        // Reached on a timeout, a closed peer or no connection: whatever is buffered, a partial
        // reply or "", is returned and the buffer is emptied. Tests rely on recv(100) == "" to
        // show that no extra reply came.
        std::string r;
        r.swap(buf_);
        return r;
    }
    std::string ask(const std::string &request, int ms = 5000)
    {
        send(request);
        return recv(ms);
    }
    // Whether the peer closed the connection within ms.
    bool closed(int ms)
    {
        // Data that arrives while waiting is appended to buf_, so a later recv still sees it. It
        // returns true on end of stream or a read error, and false once ms pass with the
        // connection still open.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // Polls in 50 ms steps so the deadline is checked often even when no data comes.
            if (poll(&p, 1, 50) > 0) {
                char c[4096];
                ssize_t n = ::recv(fd_, c, sizeof c, 0);
                if (n <= 0)
                    return true;
                buf_.append(c, static_cast<size_t>(n));
            }
        }
        return false;
    }

private:
    // Waits up to ms for one read. It returns false when not connected, on timeout, on end of
    // stream or on error, and that ends recv's loop.
    bool fill(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&p, 1, ms) <= 0)
            return false;
        char c[65536];
        ssize_t n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0)
            return false;
        buf_.append(c, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string buf_;
};

// fpga_emu_ctl's answer.
inline std::string emu(const std::vector<std::string> &args)
{
    // Runs fpga_emu_ctl against the emulator socket /dev/fpga_dev with the given words appended
    // and returns its standard output.
    std::vector<std::string> argv = {hx_test::build_dir() + "/bin/fpga_emu_ctl", "--socket", "/dev/fpga_dev"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    hx_test::run_stdout(argv, &out);
    return out;
}

// The history of one setting word of the emulator ("" when never set).
inline std::string emu_setting(const std::string &name)
{
    // Finds the line of the "regs" listing that begins with "name = " and returns the text after
    // "[history:", without the line's last character. For "cc_channel = 143 [history: 143]", h + 9
    // skips the 9 characters of "[history:" and the length drops the closing bracket, which leaves
    // " 143" with its leading space.
    std::istringstream in(emu({"regs"}));
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, name.size() + 3, name + " = ") == 0) {
            size_t h = l.find("[history:");
            return h == std::string::npos ? "" : l.substr(h + 9, l.size() - h - 10);
        }
    return "";
}

inline std::string events() { return hx_test::read_file(H + "/run/events.log"); }

// The daemon with its own device-state block, started fresh per test.
class Daemon : public testing::Test {
protected:
    // Only the exact value "1" of HX_SANDBOX counts; unset or any other text fails SetUp.
    static bool in_sandbox()
    {
        const char *s = getenv("HX_SANDBOX");
        return s && strcmp(s, "1") == 0;
    }

    // The order matters. The status-message block id is read before every entry under H is
    // removed, then written back. The standard directories are recreated and the emulator is
    // reset. prepare() places the test's files, and only then is the daemon started, so it finds
    // them at start-up.
    void SetUp() override
    {
        ASSERT_TRUE(in_sandbox()) << "run through tools/sandbox --emu";
        // The status-message block stays the one this process attached.
        std::string msg_id = hx_test::read_file(H + "/run/status_msg_shm_id");
        std::error_code ec;
        for (auto &e : fs::directory_iterator(H, ec))
            fs::remove_all(e.path(), ec);
        for (const char *d : {"run", "temp_conf", "saved_conf", "default_conf", "bin"})
            fs::create_directories(H + "/" + d);
        if (!msg_id.empty())
            hx_test::write_file(H + "/run/status_msg_shm_id", msg_id);
        emu({"reset"});
        prepare();
        start();
    }

    void TearDown() override { stop(); }

    // Files in place before the daemon starts.
    virtual void prepare() {}
    // Each path returned here is passed to the daemon as "-s path".
    virtual std::vector<std::string> children() { return {}; }
    // Words in front of the daemon's command line (a program that runs it).
    virtual std::vector<std::string> launcher() { return {}; }

    // Builds the command line as the launcher words, the daemon binary and one "-s" pair per
    // child. It then waits up to 5 s for port 1235 to accept, and up to 3 s for "main start" in
    // the output. Only after that does it re-attach this process to the daemon's new state block.
    void start()
    {
        out_path_ = tmp_.file("daemon.out");
        std::string bin = hx_test::build_dir() + "/tests/cmd_test_daemon";
        std::vector<std::string> args = launcher();
        args.push_back(bin);
        for (const std::string &c : children()) {
            args.push_back("-s");
            args.push_back(c);
        }
        pid_ = hx_test::start_logged(args, out_path_, O_APPEND, H + "/bin", H + "/bin");
        ASSERT_GE(pid_, 0);
        for (int i = 0; i < 500; i++) {
            // The probe is closed again at the end of each pass; it only shows that the status
            // port accepts.
            Conn probe(1235);
            if (probe.ok())
                break;
            usleep(10000);
        }
        // The daemon's new block; this process reads and plays the other
        // programs' words through it.
        for (int i = 0; i < 300 && !has(hx_test::read_file(out_path_), "main start"); i++)
            usleep(10000);
        detach_shm();
        ASSERT_EQ(attach_shm(), 0);
    }

    // SIGTERM first, then up to 500 non-blocking waitpid polls at 10 ms, about 5 s. A daemon still
    // running is killed with SIGKILL, reaped, and counted as a test failure.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << "the daemon did not end on SIGTERM";
        }
        pid_ = -1;
        // Detaching here keeps later tests from using the block of a daemon that has ended.
        detach_shm();
        // The daemon's output is printed only when the test failed, so passing runs stay quiet.
        if (HasFailure())
            fprintf(stderr, "---- daemon output\n%s\n", hx_test::read_file(out_path_).c_str());
    }

    std::string daemon_output() const { return hx_test::read_file(out_path_); }

    // Per-test temporary directory; daemon.out, slices and table files are written beneath it.
    hx_test::TempDir tmp_{"cmd_test"};
    std::string out_path_;
    pid_t pid_ = -1;
};

} // namespace cmd_test
