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

struct client {
    int fd = -1;
    std::vector<uint8_t> in;
    ~client()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool peer_is_own_user(int fd)
{
    ucred cred;
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// One FPGA request out of the buffer: 1 handled, 0 incomplete, -1 broken.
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
        nbuf = fpga_marshal_resolve(req.code, &probe, bufs);
        if (nbuf < 0)
            return -1;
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
    if (fpga_wire_write(c.fd, &rep, sizeof rep) != 0)
        return -1;
    if (wrote && fpga_wire_write(c.fd, data.data() + req.in_len, req.out_len) != 0)
        return -1;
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
    if (fpga_wire_write(c.fd, &rep, sizeof rep) != 0 || fpga_wire_write(c.fd, out.data(), out.size()) != 0)
        return -1;
    return 1;
}

// Handles every complete message of the client; false when it must go.
bool serve_client(emu_model *m, client &c)
{
    uint8_t buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    if (n > 0)
        c.in.insert(c.in.end(), buf, buf + n);
    for (;;) {
        if (c.in.size() < 4)
            return true;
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
            return true;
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
        for (auto &c : clients)
            pfd.push_back({c->fd, POLLIN, 0});
        int n = poll(pfd.data(), pfd.size(), 200);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        for (size_t i = pfd.size(); i-- > 1;) {
            if (!pfd[i].revents)
                continue;
            if (!serve_client(m, *clients[i - 1]))
                clients.erase(clients.begin() + static_cast<long>(i - 1));
        }
        if (pfd[0].revents & POLLIN) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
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
