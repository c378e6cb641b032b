/*
 * Drives the FPGA through one process-wide argument block and a transport chosen at open time.
 * open_fpga_dev picks ioctl for a character device, creating the node if the path is missing, or a
 * wire protocol for a Unix socket. fpga_dev_use_transport installs a caller's transport and opens
 * /dev/null only so the device counts as open. Each request wrapper goes through fpga_call, which
 * refuses while nothing is open, fills g_arg and passes it to the transport. The file also decodes
 * the capability word and loads a logic file into the device chunk by chunk.
 */
#include "device/fpga_dev.h"

#include "common/xmalloc.h"
#include "device/fpga_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// -1 means not open. Every request checks it, both open functions return early when it is set, and
// close_fpga_dev resets it.
int g_fpga_fd = -1;
fpga_transport g_transport = {};
// A single block for the whole process, cleared and refilled by every request;
// fpga_set_phy_cpu_enable hands out its address.
fpga_ioctl_arg g_arg;
// Caps the "not opened" message at ten prints, however many requests fail.
int g_not_open_count = 0;
// Written only by config_fpga_logic: 1 after the last chunk is accepted, 0 when the device refuses
// a chunk.
int g_configured = 0;

// Board: the driver takes the block itself.
int ioctl_request(void *ctx, unsigned code, fpga_ioctl_arg *arg)
{
    // The context is the file descriptor itself, stored as an integer cast to a pointer by
    // open_fpga_dev.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
    return ioctl(fd, code, arg);
}

void fd_close(void *ctx) { close(static_cast<int>(reinterpret_cast<intptr_t>(ctx))); }

// Emulator: header and the buffers going to the device, then the reply and
// the buffers coming back, in block order.
int socket_request(void *ctx, unsigned code, fpga_ioctl_arg *arg)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
    fpga_req_buf bufs[2];
    // bufs has room for two entries; a negative count fails the request before anything is sent.
    int nbuf = fpga_marshal_resolve(code, arg, bufs);
    if (nbuf < 0)
        return -1;
    fpga_wire_req req = {};
    req.magic = FPGA_WIRE_REQ_MAGIC;
    req.code = code;
    // A request with no argument block, as from fpga_call_no_block, sends an empty header marked
    // no_block.
    req.no_block = arg == nullptr;
    if (arg) {
        req.arg_num = static_cast<int32_t>(arg->arg_num);
        for (int i = 0; i < 7; i++)
            req.arg[i] = arg->arg[i];
    }
    for (int i = 0; i < nbuf; i++) {
        // The buffer's address word is sent as 0; its bytes follow the header instead, and the
        // lengths are totalled per direction.
        req.arg[bufs[i].word] = 0;
        if (bufs[i].dir == FPGA_BUF_TO_DEV)
            req.in_len += static_cast<uint32_t>(bufs[i].len);
        else
            req.out_len += static_cast<uint32_t>(bufs[i].len);
    }
    // The sender's short program name is recorded, truncated to fit prog.
    snprintf(req.prog, sizeof req.prog, "%s", program_invocation_short_name);
    // Three slots: the header plus at most two outbound buffers. Empty buffers are skipped.
    iovec iov[3] = {{&req, sizeof req}};
    int niov = 1;
    for (int i = 0; i < nbuf; i++)
        if (bufs[i].dir == FPGA_BUF_TO_DEV && bufs[i].len)
            iov[niov++] = {bufs[i].ptr, bufs[i].len};
    if (fpga_wire_writev(fd, iov, niov) != 0)
        return -1;
    fpga_wire_rep rep;
    // A short read or a wrong magic on the reply header fails the request.
    if (fpga_wire_read(fd, &rep, sizeof rep) != 0 || rep.magic != FPGA_WIRE_REP_MAGIC)
        return -1;
    // A reply carries either every output buffer or none (a refused request).
    if (rep.out_len != 0 && rep.out_len != req.out_len)
        return -1;
    // Inbound buffers are read in block order, each exactly its own length, straight into the
    // caller's memory.
    if (rep.out_len)
        for (int i = 0; i < nbuf; i++)
            if (bufs[i].dir == FPGA_BUF_FROM_DEV && fpga_wire_read(fd, bufs[i].ptr, bufs[i].len) != 0)
                return -1;
    // The peer's result is returned as the request's result.
    return rep.result;
}

int open_socket(const char *path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path and its terminator must fit sun_path; a longer path is refused rather than cut.
    if (strlen(path) >= sizeof addr.sun_path)
        return -1;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool fpga_not_open()
{
    if (g_fpga_fd != -1)
        return false;
    // Once the limit is reached the request still fails, only silently.
    if (g_not_open_count < 10) {
        g_not_open_count++;
        fprintf_flush(stdout, "###Error,DVB device is not opened yet!#####\n");
    }
    return true;
}

template <class... A>
int fpga_call(unsigned code, A... a)
{
    if (fpga_not_open())
        return -1;
    // The leading 0 keeps the array non-empty when there are no arguments; the real words start at
    // index 1.
    intptr_t words[] = {0, static_cast<intptr_t>(a)...};
    memset(&g_arg, 0, sizeof g_arg);
    // arg holds seven words, so seven arguments is the most a wrapper can pass, as fpga_ioctl_3023
    // does.
    g_arg.arg_num = sizeof...(a);
    for (size_t i = 0; i < sizeof...(a); i++)
        g_arg.arg[i] = words[i + 1];
    return g_transport.request(g_transport.ctx, code, &g_arg);
}

inline intptr_t addr(const void *p) { return reinterpret_cast<intptr_t>(p); }

// Passes no block at all; the socket transport then sets no_block.
int fpga_call_no_block(unsigned code)
{
    if (fpga_not_open())
        return -1;
    return g_transport.request(g_transport.ctx, code, nullptr);
}

void check_table_len(int item_num, int word_num)
{
    // The product is taken in long long so large ints cannot overflow before the test; for example
    // 100 items of 100 bytes gives 10000, which is over 8192 and exits.
    long long n = static_cast<long long>(item_num) * word_num;
    if (n > GPMC_MAX_LEN) {
        fprintf_flush(stdout, "###Error,(word_num * item_num) > GPMC_MAX_LEN:%lld:%d!#####\n", n, GPMC_MAX_LEN);
        exit(1);
    }
}

int decode_count(uint32_t info, int shift, int limit, const char *what)
{
    // A 4-bit field f encodes a count of 2^f, and 0 means none. For example f=3 gives 8, while f=7
    // gives 128, which the output-port limit of 64 clamps with a message.
    int f = (info >> shift) & 0xf;
    int n = f ? 1 << f : 0;
    if (n > limit) {
        fprintf_flush(stdout, "fpga hw info: %d %s, only %d are supported\n", n, what, limit);
        n = limit;
    }
    return n;
}

} // namespace

void fpga_hw_info_decode(uint32_t info, fpga_hw_caps *c)
{
    // Bits 0-7 minor, 8-11 major, 12-18 flags; bit 19 is not read; the port counts are nibbles at
    // bits 20, 24 and 28.
    c->id_minor = info & 0xff;
    c->id_major = (info >> 8) & 0xf;
    c->ts_ip_out = (info >> 12) & 1;
    c->ts_ip_in = (info >> 13) & 1;
    c->ts_out = (info >> 14) & 1;
    c->ts_in = (info >> 15) & 1;
    c->scr_single = (info >> 16) & 1;
    c->scr_multi = (info >> 17) & 1;
    c->fec = (info >> 18) & 1;
    c->out_ports = decode_count(info, 20, FPGA_MAX_PORTS, "output ports");
    c->in_ports = decode_count(info, 24, FPGA_MAX_ASI_IN, "input ports");
    c->mux_ports = decode_count(info, 28, FPGA_MAX_PORTS, "multiplexer ports");
}

int fpga_dev_use_transport(const fpga_transport *t)
{
    // An already open device keeps its transport, and the call still reports success.
    if (g_fpga_fd != -1)
        return 0;
    // Only the descriptor matters: it makes fpga_not_open pass, and close_fpga_dev closes it.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    g_fpga_fd = fd;
    g_transport = *t;
    return 0;
}

int open_fpga_dev(const char *path)
{
    if (g_fpga_fd != -1)
        return 0;
    if (!path)
        path = FPGA_DEV_PATH;
    struct stat st;
    // A missing path gets a character node with major FPGA_DEV_MAJOR, minor 0. A failure is only
    // printed; the open below then reports it.
    if (stat(path, &st) != 0) {
        if (mknod(path, S_IFCHR | 0600, makedev(FPGA_DEV_MAJOR, 0)) != 0)
            perror("mknod");
    }
    int fd = -1;
    // The second stat sees the node just created; only a socket takes the socket transport.
    bool sock = stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
    if (sock)
        fd = open_socket(path);
    else
        fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf_flush(stdout, "Error!Cann't open device '%s',please check you path!\n", path);
        return -1;
    }
    g_fpga_fd = fd;
    // ctx equals g_fpga_fd here, which close_fpga_dev relies on.
    void *ctx = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
    if (sock)
        g_transport = {"socket", socket_request, fd_close, ctx};
    else
        g_transport = {"ioctl", ioctl_request, fd_close, ctx};
    return 0;
}

int open_default_fpga_dev() { return open_fpga_dev(nullptr); }
int fpga_dev_is_open() { return g_fpga_fd != -1; }
int check_fpga_dev_open() { return g_fpga_fd != -1; }

void close_fpga_dev()
{
    if (g_fpga_fd == -1)
        return;
    // The transport's close runs only when its context is not g_fpga_fd, so the device or socket
    // descriptor is not closed twice. An installed transport's context differs, so its close runs
    // before the /dev/null descriptor is closed.
    if (g_transport.close && g_transport.ctx != reinterpret_cast<void *>(static_cast<intptr_t>(g_fpga_fd)))
        g_transport.close(g_transport.ctx);
    close(g_fpga_fd);
    g_fpga_fd = -1;
    g_transport = {};
}

int fpga_get_asi_in_lock(int asi_in, int *lock) { return fpga_call(FPGA_IOC_GET_ASI_IN_LOCK, asi_in, addr(lock)); }
int fpga_set_out_rate(int port, int rate) { return fpga_call(FPGA_IOC_SET_OUT_RATE, port, rate); }
int fpga_get_asi_out_bitrate(int port, int *rate) { return fpga_call(FPGA_IOC_GET_ASI_OUT_BITRATE, port, addr(rate)); }
int fpga_get_lock_state(int input, int *lock) { return fpga_call(FPGA_IOC_GET_LOCK_STATE, input, addr(lock)); }

int fpga_write_table(int port, int offset, int item_num, int tb_id, void *buf, int word_num)
{
    // Checked before the device is touched: an oversize request ends the program instead of
    // returning -1.
    check_table_len(item_num, word_num);
    return fpga_call(FPGA_IOC_WRITE_TABLE, port, offset, item_num, tb_id, addr(buf), word_num);
}

int fpga_read_table(int port, int offset, int item_num, int tb_id, void *buf, int word_num)
{
    check_table_len(item_num, word_num);
    return fpga_call(FPGA_IOC_READ_TABLE, port, offset, item_num, tb_id, addr(buf), word_num);
}

int fpga_read_pkg(int channel, void *pkg, int len) { return fpga_call(FPGA_IOC_READ_PKG, channel, addr(pkg), len); }
int fpga_send_pkg(int key, void *pkg, int len) { return fpga_call(FPGA_IOC_SEND_PKG, key, addr(pkg), len); }
int fpga_config_logic_chunk(void *buf, int offset, int len, int total)
{
    return fpga_call(FPGA_IOC_CONFIG_LOGIC, addr(buf), offset, len, total);
}
int fpga_set_pid_filter(int channel, int pid, int enable) { return fpga_call(FPGA_IOC_SET_PID_FILTER, channel, pid, enable); }
int fpga_set_scan_source(int zero, uint32_t ip, int port) { return fpga_call(FPGA_IOC_SET_SCAN_SOURCE, zero, ip, port); }
int fpga_set_multicast_src_ip(uint32_t ip) { return fpga_call(FPGA_IOC_SET_MULTICAST_SRC_IP, ip); }
int fpga_ioctl_3023(int a0, int a1, int a2, int a3, int a4, int a5, int a6)
{
    return fpga_call(FPGA_IOC_3023, a0, a1, a2, a3, a4, a5, a6);
}
int fpga_set_out_mode(int port, int mode) { return fpga_call(FPGA_IOC_SET_OUT_MODE, port, mode); }
int fpga_ioctl_3025(int a0, int a1) { return fpga_call(FPGA_IOC_3025, a0, a1); }
int fpga_ioctl_3026(int a0, int a1) { return fpga_call(FPGA_IOC_3026, a0, a1); }
int fpga_get_hw_info(uint32_t *info) { return fpga_call(FPGA_IOC_GET_HW_INFO, addr(info)); }
int fpga_set_section_filter(int channel, uint32_t filter) { return fpga_call(FPGA_IOC_SET_SECTION_FILTER, channel, filter); }
int fpga_clr_conti(int selector, int type, int id, int one) { return fpga_call(FPGA_IOC_CLR_CONTI, selector, type, id, one); }
int fpga_set_pcr_collect(int id, int pid, int type, int one) { return fpga_call(FPGA_IOC_SET_PCR_COLLECT, id, pid, type, one); }
int fpga_set_reg(int group, int index, int value) { return fpga_call(FPGA_IOC_SET_REG, group, index, value); }
int fpga_ioctl_3036(int a0) { return fpga_call(FPGA_IOC_3036, a0); }
int fpga_set_out_asi_global_ctrl(int enable, int port) { return fpga_call(FPGA_IOC_SET_OUT_ASI_GLOBAL_CTRL, enable, port); }
int fpga_set_ip_out_ttl(int ttl) { return fpga_call(FPGA_IOC_SET_IP_OUT_TTL, ttl); }
int fpga_set_asi_out_dir(int asi_out, int direct) { return fpga_call(FPGA_IOC_SET_ASI_OUT_DIR, asi_out, direct); }
int fpga_set_asi_out_mux_index(int asi_out, int port) { return fpga_call(FPGA_IOC_SET_ASI_OUT_MUX_INDEX, asi_out, port); }
int fpga_read_bitrate(void *buf, int len) { return fpga_call(FPGA_IOC_READ_BITRATE, addr(buf), len); }
int fpga_read_status(void *buf, int len) { return fpga_call(FPGA_IOC_READ_STATUS, addr(buf), len); }

int fpga_set_cc_channel(int code)
{
    // The code is printed in hex before the request is issued.
    fprintf_flush(stdout, "set cc channel :%08x \r\n", static_cast<unsigned>(code));
    return fpga_call(FPGA_IOC_SET_CC_CHANNEL, code);
}

intptr_t fpga_set_phy_cpu_enable(int value)
{
    // Issues nothing: it only stores value as the block's single word and returns the block's
    // address. The next request overwrites the block.
    if (fpga_not_open())
        return -1;
    memset(&g_arg, 0, sizeof g_arg);
    g_arg.arg_num = 1;
    g_arg.arg[0] = value;
    return addr(&g_arg);
}

int fpga_ioctl_3001() { return fpga_call_no_block(FPGA_IOC_3001); }
int fpga_ioctl_3003(int a0, int a1) { return fpga_call(FPGA_IOC_3003, a0, a1); }
int fpga_ioctl_3005(int a0, int a1) { return fpga_call(FPGA_IOC_3005, a0, a1); }
int fpga_ioctl_3008(int a0, int a1) { return fpga_call(FPGA_IOC_3008, a0, a1); }
int fpga_ioctl_3009() { return fpga_call_no_block(FPGA_IOC_3009); }
int fpga_ioctl_300e(int a0) { return fpga_call(FPGA_IOC_300E, a0); }
int fpga_ioctl_3012(int a0) { return fpga_call(FPGA_IOC_3012, a0); }
int fpga_ioctl_3013(int a0) { return fpga_call(FPGA_IOC_3013, a0); }
int fpga_ioctl_3014(int a0) { return fpga_call(FPGA_IOC_3014, a0); }
int fpga_ioctl_3021(int a0, int a1) { return fpga_call(FPGA_IOC_3021, a0, a1); }
int fpga_ioctl_3027(int a0) { return fpga_call(FPGA_IOC_3027, a0); }
int fpga_ioctl_3029(int a0) { return fpga_call(FPGA_IOC_3029, a0); }
int fpga_ioctl_3034(int a0) { return fpga_call(FPGA_IOC_3034, a0); }
int fpga_ioctl_3035(int a0, int a1) { return fpga_call(FPGA_IOC_3035, a0, a1); }
int fpga_ioctl_3037(int a0, int a1) { return fpga_call(FPGA_IOC_3037, a0, a1); }
int fpga_ioctl_303c(int a0) { return fpga_call(FPGA_IOC_303C, a0); }
int fpga_ioctl_303d(int a0, int a1, int a2) { return fpga_call(FPGA_IOC_303D, a0, a1, a2); }
int fpga_ioctl_303f(int a0) { return fpga_call(FPGA_IOC_303F, a0); }

int open_fpga_logic_file(const char *path, long *size)
{
    struct stat st;
    // The size comes from stat before the file is opened.
    if (!path || stat(path, &st) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    *size = static_cast<long>(st.st_size);
    return fd;
}

void close_fpga_logic_file(int fd)
{
    if (fd != -1)
        close(fd);
}

int config_fpga_logic(const char *path)
{
    long size = 0;
    int fd = open_fpga_logic_file(path, &size);
    if (fd < 0) {
        fprintf_flush(stdout, "Cann't load file %s\n", path ? path : "(null)");
        return -1;
    }
    // An empty file carries no logic: refused rather than reported as loaded.
    if (size <= 0 || size > 0x7fffffffL) {
        fprintf_flush(stdout, "Cann't load file %s\n", path);
        close_fpga_logic_file(fd);
        return -1;
    }
    long loaded = 0;
    int result = -1;
    while (loaded < size) {
        // 64 KiB chunks. For example, 150000 bytes goes as 65536, 65536 and 18928 at offsets 0,
        // 65536 and 131072, each with total 150000.
        int chunk = static_cast<int>(size - loaded < 65536 ? size - loaded : 65536);
        char *buf = static_cast<char *>(checking_calloc(chunk, 1));
        ssize_t got = 0;
        // Retries on EINTR and stops at end of file or on an error; a short chunk fails the whole
        // load.
        while (got < chunk) {
            ssize_t n = read(fd, buf + got, static_cast<size_t>(chunk - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        // A short read leaves g_configured as it was.
        if (got < chunk) {
            fprintf_flush(stdout, "Cann't read %d byte buffer from file %s\n", chunk, path);
            checking_free(buf);
            result = -1;
            break;
        }
        if (fpga_config_logic_chunk(buf, static_cast<int>(loaded), chunk, static_cast<int>(size)) == -1) {
            fprintf_flush(stdout, "config fpga Fail.\n");
            g_configured = 0;
            checking_free(buf);
            result = -1;
            break;
        }
        checking_free(buf);
        loaded += chunk;
        // Success is reported only when the last chunk lands; an earlier break leaves result at
        // -1.
        if (loaded == size) {
            g_configured = 1;
            fprintf_flush(stdout, "config fpga OK!\n");
            result = 0;
        }
    }
    close_fpga_logic_file(fd);
    return result;
}

int get_fpga_configured() { return g_configured; }
