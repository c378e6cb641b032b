// The in-process transport: the request wrappers of this process reach the
// model directly (unit tests).
#pragma once

struct emu_model;

// Opens the FPGA device of this process onto the model; 0 or -1.
int emu_inproc_open(emu_model *m);
