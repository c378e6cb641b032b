// The FPGA model behind the emulator's socket and the in-process transport:
// every table at its size, the setting words with their history, capability,
// lock, status and bitrate words, the output capture and the scan inputs.
#pragma once

#include "device/fpga_transport.h"

#include <cstdint>
#include <string>
#include <vector>

struct emu_model;

// Capability word used unless --hw-info or set-word says otherwise: 8 ASI
// inputs, 2 multiplexer ports, 2 outputs, TS and TS over IP in and out, scrambler.
#define EMU_DEFAULT_HW_INFO 0x1311f100u
#define EMU_DEFAULT_RATE 38000000ull
#define EMU_ASI_INPUTS 16
#define EMU_IP_INPUTS 16
#define EMU_SCAN_CHANNELS 17
#define EMU_FIFO_UNITS 1024

emu_model *emu_model_new();
void emu_model_free(emu_model *m);
void emu_model_set_hw_info(emu_model *m, uint32_t info);
// source "FILE[:loop][:rate=BITS_PER_S]"; rate 0 feeds as fast as read. 0 or -1 (message in *err).
int emu_model_add_input(emu_model *m, bool ip, int n, const char *source, std::string *err);
// Creates DIR/units.csv; port and IP-output files appear with their first unit.
int emu_model_set_capture(emu_model *m, const char *dir, std::string *err);

// One request with its scalar words and its buffers (valid during the call).
// *wrote_out tells whether the output buffers were filled.
int emu_model_request(emu_model *m, const char *prog, unsigned code, bool no_block, int arg_num,
                      const int64_t arg[7], const fpga_req_buf *bufs, int nbuf, bool *wrote_out);

// A control command (fpga_emu_ctl): text for the caller, 0 or 1.
int emu_model_ctl(emu_model *m, const std::vector<std::string> &argv, std::string *out);

int64_t emu_now_us();
