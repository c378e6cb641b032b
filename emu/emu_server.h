// The emulator's socket: FPGA requests from the programs and control commands
// from fpga_emu_ctl on one Unix stream socket, served by one poll loop that
// never waits on a client: replies are queued and sent as each socket takes
// them, and a client whose replies pile up is not served until it reads.
#pragma once

#include <csignal>
#include <cstdint>

struct emu_model;

#define EMU_CTL_REQ_MAGIC 0x48584351u
#define EMU_CTL_REP_MAGIC 0x48584350u
#define EMU_CTL_MAX_LEN (1u << 22)

// Followed by `len` bytes: the words, each ending with a zero byte.
struct emu_ctl_req {
    uint32_t magic;
    uint32_t len;
};
// Followed by `len` bytes of text.
struct emu_ctl_rep {
    uint32_t magic;
    int32_t status;
    uint32_t len;
    uint32_t pad;
};

// Creates the socket (mode 0600) once it accepts connections, then serves
// until *stop is set; the socket is removed on the way out. 0 or -1.
int emu_server_run(emu_model *m, const char *path, volatile sig_atomic_t *stop);
