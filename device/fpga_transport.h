// What stands behind the request wrappers: one request function per backend.
//   ioctl  - the board's character device;
//   socket - the emulator, a Unix stream socket at the device path, with the
//            buffers of each request carried as the marshalling table says;
//   others - installed with fpga_dev_use_transport (the in-process model).
#pragma once

#include "device/fpga_dev.h"

#include <cstddef>
#include <cstdint>

struct fpga_transport {
    const char *name;
    // `arg` is null for the requests that pass no block.
    int (*request)(void *ctx, unsigned code, fpga_ioctl_arg *arg);
    void (*close)(void *ctx);
    void *ctx;
};

// Opens the device with this transport (the descriptor then counts as open).
int fpga_dev_use_transport(const fpga_transport *t);

// Marshalling: which block words are buffers, their direction and length.
enum fpga_buf_dir { FPGA_BUF_TO_DEV = 1, FPGA_BUF_FROM_DEV = 2 };
struct fpga_buf_rule {
    int8_t word;      // block word holding the address
    int8_t dir;       // fpga_buf_dir
    int8_t len_word;  // block word holding the length in bytes, or -1
    int8_t len_word2; // second factor of the length, or -1
    int32_t fixed;    // length when len_word is -1
};
struct fpga_marshal {
    unsigned code;
    int8_t no_block; // the request passes a null argument
    int8_t nbuf;
    fpga_buf_rule buf[2];
    int32_t max_len; // longest buffer accepted
};
// Requests not in the table carry scalar words only.
const fpga_marshal *fpga_marshal_find(unsigned code);
const char *fpga_code_name(unsigned code);

struct fpga_req_buf {
    int word;
    int dir;
    void *ptr;
    size_t len;
};
// Resolves the buffers of a request; -1 when a length is negative or too long.
int fpga_marshal_resolve(unsigned code, const fpga_ioctl_arg *arg, fpga_req_buf out[2]);

// Socket messages (same host: native byte order).
#define FPGA_WIRE_REQ_MAGIC 0x48585251u // request
#define FPGA_WIRE_REP_MAGIC 0x48585250u // reply
#define FPGA_WIRE_MAX_BUF (1 << 17)
struct fpga_wire_req {
    uint32_t magic;
    uint32_t code;
    int32_t no_block;
    int32_t arg_num;
    int64_t arg[7]; // buffer words are sent as 0
    uint32_t in_len;
    uint32_t out_len;
    char prog[32];
};
struct fpga_wire_rep {
    uint32_t magic;
    int32_t result;
    uint32_t out_len;
    int32_t pad;
};

// Full reads and writes on a stream socket; 0 or -1.
int fpga_wire_write(int fd, const void *buf, size_t len);
// Writes the pieces as one message, in order.
int fpga_wire_writev(int fd, struct iovec *iov, int n);
int fpga_wire_read(int fd, void *buf, size_t len);
