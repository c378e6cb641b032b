/*
 * Describes, per request code, which words of a request block are buffer addresses and how long
 * each buffer is, and moves whole messages over a stream socket. fpga_marshal_resolve looks a code
 * up in the marshalling table and turns the block's words into address and length pairs, each
 * checked against the entry's max_len, for a backend that must carry the buffers itself.
 * fpga_code_name gives printable names for logs. The wire helpers loop until every byte is sent or
 * read, so a caller can treat a message as one unit that either fully succeeds (0) or fails (-1).
 */
#include "device/fpga_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Each row holds code, no_block, nbuf, the buffer rules {word, dir, len_word, len_word2, fixed}
// and max_len. For READ_TABLE the length is word 2 times word 5, with each factor and the product
// at most GPMC_MAX_LEN. For GET_LOCK_STATE it is a fixed 4 bytes at the address in word 1.
constexpr fpga_marshal k_marshal[] = {
    {FPGA_IOC_3001, 1, 0, {}, 0},
    {FPGA_IOC_3009, 1, 0, {}, 0},
    {FPGA_IOC_GET_ASI_IN_LOCK, 0, 1, {{1, FPGA_BUF_FROM_DEV, -1, -1, 4}}, 4},
    {FPGA_IOC_GET_ASI_OUT_BITRATE, 0, 1, {{1, FPGA_BUF_FROM_DEV, -1, -1, 4}}, 4},
    {FPGA_IOC_GET_LOCK_STATE, 0, 1, {{1, FPGA_BUF_FROM_DEV, -1, -1, 4}}, 4},
    {FPGA_IOC_WRITE_TABLE, 0, 1, {{4, FPGA_BUF_TO_DEV, 2, 5, 0}}, GPMC_MAX_LEN},
    {FPGA_IOC_READ_TABLE, 0, 1, {{4, FPGA_BUF_FROM_DEV, 2, 5, 0}}, GPMC_MAX_LEN},
    {FPGA_IOC_READ_PKG, 0, 1, {{1, FPGA_BUF_FROM_DEV, 2, -1, 0}}, HW_PKG_LEN},
    {FPGA_IOC_SEND_PKG, 0, 1, {{1, FPGA_BUF_TO_DEV, 2, -1, 0}}, HW_PKG_LEN},
    {FPGA_IOC_CONFIG_LOGIC, 0, 1, {{0, FPGA_BUF_TO_DEV, 2, -1, 0}}, 65536},
    {FPGA_IOC_GET_HW_INFO, 0, 1, {{0, FPGA_BUF_FROM_DEV, -1, -1, 4}}, 4},
    {FPGA_IOC_READ_BITRATE, 0, 1, {{0, FPGA_BUF_FROM_DEV, 1, -1, 0}}, 512},
    {FPGA_IOC_READ_STATUS, 0, 1, {{0, FPGA_BUF_FROM_DEV, 1, -1, 0}}, 64},
};

struct code_name {
    unsigned code;
    const char *name;
};
// Used for logging only; a code missing here is printed in hex by fpga_code_name instead.
constexpr code_name k_names[] = {
    {FPGA_IOC_GET_ASI_IN_LOCK, "GET_ASI_IN_LOCK"},
    {FPGA_IOC_SET_OUT_RATE, "SET_OUT_RATE"},
    {FPGA_IOC_GET_ASI_OUT_BITRATE, "GET_ASI_OUT_BITRATE"},
    {FPGA_IOC_GET_LOCK_STATE, "GET_LOCK_STATE"},
    {FPGA_IOC_WRITE_TABLE, "WRITE_TABLE"},
    {FPGA_IOC_READ_TABLE, "READ_TABLE"},
    {FPGA_IOC_READ_PKG, "READ_PKG"},
    {FPGA_IOC_SEND_PKG, "SEND_PKG"},
    {FPGA_IOC_CONFIG_LOGIC, "CONFIG_LOGIC"},
    {FPGA_IOC_SET_PID_FILTER, "SET_PID_FILTER"},
    {FPGA_IOC_SET_SCAN_SOURCE, "SET_SCAN_SOURCE"},
    {FPGA_IOC_SET_MULTICAST_SRC_IP, "SET_MULTICAST_SRC_IP"},
    {FPGA_IOC_SET_OUT_MODE, "SET_OUT_MODE"},
    {FPGA_IOC_GET_HW_INFO, "GET_HW_INFO"},
    {FPGA_IOC_SET_SECTION_FILTER, "SET_SECTION_FILTER"},
    {FPGA_IOC_CLR_CONTI, "CLR_CONTI"},
    {FPGA_IOC_SET_PCR_COLLECT, "SET_PCR_COLLECT"},
    {FPGA_IOC_SET_REG, "SET_REG"},
    {FPGA_IOC_SET_OUT_ASI_GLOBAL_CTRL, "SET_OUT_ASI_GLOBAL_CTRL"},
    {FPGA_IOC_SET_IP_OUT_TTL, "SET_IP_OUT_TTL"},
    {FPGA_IOC_SET_ASI_OUT_DIR, "SET_ASI_OUT_DIR"},
    {FPGA_IOC_SET_ASI_OUT_MUX_INDEX, "SET_ASI_OUT_MUX_INDEX"},
    {FPGA_IOC_READ_BITRATE, "READ_BITRATE"},
    {FPGA_IOC_READ_STATUS, "READ_STATUS"},
    {FPGA_IOC_SET_CC_CHANNEL, "SET_CC_CHANNEL"},
};

} // namespace

// Linear search where the first row with the code wins; nullptr for any code without a row.
const fpga_marshal *fpga_marshal_find(unsigned code)
{
    for (const fpga_marshal &m : k_marshal)
        if (m.code == code)
            return &m;
    return nullptr;
}

const char *fpga_code_name(unsigned code)
{
    for (const code_name &n : k_names)
        if (n.code == code)
            return n.name;
    // The fallback text lives in one per-thread buffer, so the pointer stays valid only until the
    // same thread formats another unnamed code. 16 bytes fit "IOC_", eight hex digits and the
    // terminator.
    static thread_local char buf[16];
    snprintf(buf, sizeof buf, "IOC_%04x", code);
    return buf;
}

int fpga_marshal_resolve(unsigned code, const fpga_ioctl_arg *arg, fpga_req_buf out[2])
{
    const fpga_marshal *m = fpga_marshal_find(code);
    // Requests with no block, or a null block, have no buffers: the result is 0 and out is left
    // untouched.
    if (!m || m->no_block || !arg)
        return 0;
    for (int i = 0; i < m->nbuf; i++) {
        const fpga_buf_rule &r = m->buf[i];
        // Example: READ_TABLE with word 2 = 16 and word 5 = 8 gives 128 bytes, accepted when
        // GPMC_MAX_LEN is at least 128. GET_HW_INFO takes the fixed 4.
        int64_t len = r.fixed;
        if (r.len_word >= 0) {
            // Each factor is bounded before the product, so no word a caller
            // chooses can overflow it.
            len = static_cast<int64_t>(arg->arg[r.len_word]);
            if (len < 0 || len > m->max_len)
                return -1;
            if (r.len_word2 >= 0) {
                int64_t f = static_cast<int64_t>(arg->arg[r.len_word2]);
                if (f < 0 || f > m->max_len)
                    return -1;
                len *= f;
            }
        }
        // Also checks fixed lengths and the product of two factors that each passed alone. With
        // both words at 1000 and a max_len of 4096, each factor passes but the product 1,000,000
        // fails here.
        if (len < 0 || len > m->max_len)
            return -1;
        void *p = reinterpret_cast<void *>(arg->arg[r.word]);
        // A null address is accepted only for an empty buffer.
        if (!p && len > 0)
            return -1;
        out[i] = {r.word, r.dir, p, static_cast<size_t>(len)};
    }
    // Returns how many entries of out were filled; on -1, earlier entries may already have been
    // written.
    return m->nbuf;
}

// Advances through the caller's iovec array and rewrites its entries in place, so the array cannot
// be reused for a resend. MSG_NOSIGNAL makes a closed peer show up as a failed send rather than
// raising SIGPIPE.
int fpga_wire_writev(int fd, struct iovec *iov, int n)
{
    // One sendmsg for the whole message; a short send resumes where it ended.
    while (n > 0) {
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A send of zero bytes counts as a failure, so the loop cannot spin without progress.
        if (sent <= 0)
            return -1;
        size_t left = static_cast<size_t>(sent);
        // Example: with pieces of 16 and 100 bytes and 50 sent, the first piece is dropped with 34
        // left over, and the second resumes at offset 34 with 66 bytes.
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
        // Drops empty pieces, so the next sendmsg starts on real data and the loop ends once only
        // empty pieces remain.
        while (n > 0 && iov->iov_len == 0) {
            iov++;
            n--;
        }
    }
    return 0;
}

int fpga_wire_write(int fd, const void *buf, size_t len)
{
    iovec iov = {const_cast<void *>(buf), len};
    return fpga_wire_writev(fd, &iov, 1);
}

int fpga_wire_read(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of zero bytes means the peer closed before len bytes arrived; that fails rather
        // than returning a short buffer.
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}
