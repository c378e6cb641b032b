// The output: every sent unit checked, counted per port and IP output, and
// captured as one TS file each plus a time-stamped line in units.csv.
#include "emu/emu_model_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Returns the cached descriptor for a file name; the first use creates or truncates the file under
// capture_dir. A failed open is cached as -1 as well, so that name is not retried and write_all
// drops its data.
int capture_open(emu_model *m, const std::string &name)
{
    auto it = m->capture_files.find(name);
    if (it != m->capture_files.end())
        return it->second->fd;
    auto f = std::make_unique<emu_fd_owner>();
    std::string path = m->capture_dir + "/" + name;
    f->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int fd = f->fd;
    m->capture_files[name] = std::move(f);
    return fd;
}

void write_all(int fd, const void *p, size_t n)
{
    if (fd < 0)
        return;
    const char *c = static_cast<const char *>(p);
    // Loops until all n bytes are written and retries after a signal interruption; any other
    // error, or a write of zero bytes, drops the rest without a report.
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        c += w;
        n -= static_cast<size_t>(w);
    }
}

// The reason a unit is refused, or null.
const char *check_unit(const emu_model *m, const uint8_t *u, size_t len, int64_t arg_len)
{
    // Both the buffer length and the length the request itself named must equal HW_PKG_LEN.
    if (len != HW_PKG_LEN || arg_len != HW_PKG_LEN)
        return "length";
    if (u[0] != 0x47)
        return "sync";
    uint32_t t[4];
    // Four 32-bit words follow the TS packet, read in host byte order; only the second, the route
    // word, may be non-zero.
    memcpy(t, u + TS_PKG_LEN, sizeof t);
    if (t[0] || t[2] || t[3])
        return "trailer";
    uint32_t route = t[1];
    // Besides the route type, every bit from bit 25 up must be clear.
    if (hw_pkg_route_type(route) != HW_PKG_ROUTE_TYPE || (route >> 25))
        return "route-type";
    uint32_t port = hw_pkg_route_port(route);
    // The 13-bit PID comes from bytes 1 and 2: u[1] = 0x41 and u[2] = 0x00 give 0x100, which is
    // 256.
    int pid = ((u[1] & 0x1f) << 8) | u[2];
    // For the IP port, the route's pid field is an IP output number below 512 and is not compared
    // with the packet's PID.
    if (port == HW_PKG_ROUTE_IP_PORT)
        return hw_pkg_route_pid(route) < 512 ? nullptr : "route-ip-output";
    if (port >= static_cast<uint32_t>(emu_mux_ports(m)))
        return "route-port";
    if (hw_pkg_route_pid(route) != static_cast<uint32_t>(pid))
        return "route-pid";
    return nullptr;
}

} // namespace

int emu_send_pkg(emu_model *m, int64_t key, const uint8_t *u, size_t len, int64_t arg_len, std::string *note)
{
    if (const char *why = check_unit(m, u, len, arg_len)) {
        m->rejected_units++;
        *note = std::string(" bad ") + why;
        return -1;
    }
    uint32_t route;
    // The same word as t[1] in check_unit, which has already accepted it.
    memcpy(&route, u + TS_PKG_LEN + 4, 4);
    uint32_t port = hw_pkg_route_port(route);
    int pid = ((u[1] & 0x1f) << 8) | u[2];
    std::string file;
    if (port == HW_PKG_ROUTE_IP_PORT) {
        int o = static_cast<int>(hw_pkg_route_pid(route));
        m->ip_out_units[o]++;
        file = "ip_out_" + std::to_string(o) + ".ts";
    } else {
        m->port_units[static_cast<int>(port)]++;
        file = "port_" + std::to_string(port) + ".ts";
    }
    if (!m->capture_dir.empty()) {
        // Only the TS_PKG_LEN bytes of the packet are captured, without the trailer. The CSV line
        // holds microseconds, key, port, PID and the low four bits of byte 3, the continuity
        // counter.
        write_all(capture_open(m, file), u, TS_PKG_LEN);
        char line[96];
        int n = snprintf(line, sizeof line, "%lld,%lld,%u,%d,%d\n", static_cast<long long>(emu_now_us()),
                         static_cast<long long>(key), port, pid, u[3] & 0xf);
        write_all(m->units_csv ? m->units_csv->fd : -1, line, static_cast<size_t>(n));
    }
    return 0;
}

int emu_model_set_capture(emu_model *m, const char *dir, std::string *err)
{
    struct stat st;
    // A path that is missing or is not a directory goes to mkdir; an existing non-directory there
    // makes mkdir fail and ends the call.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (mkdir(dir, 0755) != 0) {
            *err = std::string("cannot create capture directory ") + dir;
            return -1;
        }
    }
    m->capture_dir = dir;
    // Dropping the cached descriptors makes later units open their TS files under the new
    // directory.
    m->capture_files.clear();
    m->units_csv = std::make_unique<emu_fd_owner>();
    std::string path = m->capture_dir + "/units.csv";
    m->units_csv->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // When this open fails, capture_dir stays set and units_csv holds -1, so TS files are still
    // written but write_all skips each CSV line.
    if (m->units_csv->fd < 0) {
        *err = "cannot create " + path;
        return -1;
    }
    return 0;
}
