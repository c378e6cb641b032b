#include "emu/emu_server.h"

#include "device/fpga_transport.h"
#include "emu/emu_model.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Replies waiting for a client beyond this and its requests wait too: a
// client that does not read its replies waits alone, the others go on.
constexpr size_t k_out_high = 1 << 20;

struct client {
    int fd = -1;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t out_off = 0;
    ~client()
    {
        if (fd >= 0)
            close(fd);
    }
    size_t pending() const { return out.size() - out_off; }
    bool may_serve() const { return pending() < k_out_high; }
    void queue(const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        out.insert(out.end(), b, b + n);
    }
};

bool peer_is_own_user(int fd)
{
    ucred cred;
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// The words a buffer length is made of, each within the request's longest
// buffer, so that their product cannot overflow.
bool lengths_in_range(const fpga_marshal *mr, const fpga_wire_req &req)
{
    for (int i = 0; i < mr->nbuf; i++) {
        for (int w : {mr->buf[i].len_word, mr->buf[i].len_word2}) {
            if (w >= 0 && (req.arg[w] < 0 || req.arg[w] > mr->max_len))
                return false;
        }
    }
    return true;
}

// One FPGA request out of the buffer, its reply queued: 1 handled, 0
// incomplete, -1 broken.
int serve_fpga(emu_model *m, client &c)
{
    if (c.in.size() < sizeof(fpga_wire_req))
        return 0;
    fpga_wire_req req;
    memcpy(&req, c.in.data(), sizeof req);
    if (req.in_len > FPGA_WIRE_MAX_BUF || req.out_len > FPGA_WIRE_MAX_BUF)
        return -1;
    size_t need = sizeof req + req.in_len;
    if (c.in.size() < need)
        return 0;

    // The buffer words name local buffers of the lengths the table gives.
    fpga_ioctl_arg arg = {};
    arg.arg_num = req.arg_num;
    for (int i = 0; i < 7; i++)
        arg.arg[i] = static_cast<intptr_t>(req.arg[i]);
    fpga_req_buf bufs[2];
    const fpga_marshal *mr = fpga_marshal_find(req.code);
    int nbuf = 0;
    if (mr && !req.no_block) {
        fpga_ioctl_arg probe = arg;
        for (int i = 0; i < mr->nbuf; i++)
            probe.arg[mr->buf[i].word] = 1;
        nbuf = lengths_in_range(mr, req) ? fpga_marshal_resolve(req.code, &probe, bufs) : -1;
    }
    if (nbuf < 0) {
        // A length out of range is refused like the driver refuses it; the
        // connection goes on.
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(need));
        fpga_wire_rep rep = {FPGA_WIRE_REP_MAGIC, -1, 0, 0};
        c.queue(&rep, sizeof rep);
        return 1;
    }
    std::vector<uint8_t> data(req.in_len + req.out_len);
    size_t in_off = 0, out_off = req.in_len;
    for (int i = 0; i < nbuf; i++) {
        size_t &off = bufs[i].dir == FPGA_BUF_TO_DEV ? in_off : out_off;
        bufs[i].ptr = data.data() + off;
        off += bufs[i].len;
    }
    if (in_off != req.in_len || out_off != data.size())
        return -1;
    if (req.in_len)
        memcpy(data.data(), c.in.data() + sizeof req, req.in_len);
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(need));

    char prog[sizeof req.prog + 1] = {};
    memcpy(prog, req.prog, sizeof req.prog);
    bool wrote = false;
    int r = emu_model_request(m, prog, req.code, req.no_block != 0, req.arg_num, req.arg, bufs, nbuf, &wrote);
    fpga_wire_rep rep = {FPGA_WIRE_REP_MAGIC, r, wrote ? req.out_len : 0, 0};
    c.queue(&rep, sizeof rep);
    if (wrote)
        c.queue(data.data() + req.in_len, req.out_len);
    return 1;
}

int serve_ctl(emu_model *m, client &c)
{
    if (c.in.size() < sizeof(emu_ctl_req))
        return 0;
    emu_ctl_req req;
    memcpy(&req, c.in.data(), sizeof req);
    if (req.len > EMU_CTL_MAX_LEN)
        return -1;
    if (c.in.size() < sizeof req + req.len)
        return 0;
    std::vector<std::string> argv;
    const char *p = reinterpret_cast<const char *>(c.in.data() + sizeof req);
    const char *end = p + req.len;
    while (p < end) {
        const char *z = static_cast<const char *>(memchr(p, 0, static_cast<size_t>(end - p)));
        if (!z)
            return -1;
        argv.emplace_back(p, z);
        p = z + 1;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(sizeof req + req.len));
    std::string out;
    int status = emu_model_ctl(m, argv, &out);
    emu_ctl_rep rep = {EMU_CTL_REP_MAGIC, status, static_cast<uint32_t>(out.size()), 0};
    c.queue(&rep, sizeof rep);
    c.queue(out.data(), out.size());
    return 1;
}

// Handles the complete messages in the client's buffer while its replies
// fit; false when it must go.
bool serve_buffered(emu_model *m, client &c)
{
    while (c.may_serve() && c.in.size() >= 4) {
        uint32_t magic;
        memcpy(&magic, c.in.data(), 4);
        int r;
        if (magic == FPGA_WIRE_REQ_MAGIC)
            r = serve_fpga(m, c);
        else if (magic == EMU_CTL_REQ_MAGIC)
            r = serve_ctl(m, c);
        else
            r = -1;
        if (r < 0)
            return false;
        if (r == 0)
            break;
    }
    return true;
}

// Takes what the client sent; false when it must go.
bool read_client(client &c)
{
    uint8_t buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return false;
    if (n > 0)
        c.in.insert(c.in.end(), buf, buf + n);
    return true;
}

// Sends what the socket takes without waiting; false when the client is gone.
bool flush_client(client &c)
{
    while (c.pending()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_off, c.pending(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;
        c.out_off += static_cast<size_t>(n);
    }
    if (!c.pending()) {
        c.out.clear();
        c.out_off = 0;
    } else if (c.out_off >= k_out_high) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<long>(c.out_off));
        c.out_off = 0;
    }
    return true;
}

// Sends replies and serves the buffered requests while their replies fit,
// so that nothing already received waits for the next poll; false when the
// client must go.
bool pump_client(emu_model *m, client &c)
{
    for (;;) {
        if (!flush_client(c))
            return false;
        size_t before = c.in.size();
        if (!c.may_serve() || before == 0)
            return true;
        if (!serve_buffered(m, c))
            return false;
        if (c.in.size() == before)
            return true; // an incomplete message
    }
}

int make_listener(const char *path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string tmp = std::string(path) + "." + std::to_string(getpid()) + ".new";
    if (tmp.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "fpga_emu: socket path too long: %s\n", path);
        return -1;
    }
    strcpy(addr.sun_path, tmp.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(tmp.c_str());
    mode_t old = umask(0177);
    int r = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    // Bound and listening under a temporary name, then renamed: the device
    // path appears only once connections are accepted.
    if (r != 0 || chmod(tmp.c_str(), 0600) != 0 || listen(fd, 64) != 0 || rename(tmp.c_str(), path) != 0) {
        fprintf(stderr, "fpga_emu: cannot serve %s: %s\n", path, strerror(errno));
        unlink(tmp.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int emu_server_run(emu_model *m, const char *path, volatile sig_atomic_t *stop)
{
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "fpga_emu: %s exists and is not a socket\n", path);
            return -1;
        }
        unlink(path);
    }
    int lfd = make_listener(path);
    if (lfd < 0)
        return -1;
    std::vector<std::unique_ptr<client>> clients;
    while (!*stop) {
        std::vector<pollfd> pfd;
        pfd.push_back({lfd, POLLIN, 0});
        for (auto &c : clients) {
            short ev = c->may_serve() ? POLLIN : 0;
            if (c->pending())
                ev |= POLLOUT;
            pfd.push_back({c->fd, ev, 0});
        }
        int n = poll(pfd.data(), pfd.size(), 200);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        for (size_t i = pfd.size(); i-- > 1;) {
            client &c = *clients[i - 1];
            short re = pfd[i].revents;
            bool keep = true;
            if (re & POLLIN)
                keep = read_client(c);
            else if (re & (POLLHUP | POLLERR | POLLNVAL))
                keep = false;
            if (keep)
                keep = pump_client(m, c);
            if (!keep)
                clients.erase(clients.begin() + static_cast<long>(i - 1));
        }
        if (pfd[0].revents & POLLIN) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (peer_is_own_user(fd)) {
                    auto c = std::make_unique<client>();
                    c->fd = fd;
                    clients.push_back(std::move(c));
                } else {
                    close(fd);
                }
            }
        }
    }
    close(lfd);
    unlink(path);
    return 0;
}
