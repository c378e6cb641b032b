// Writes the FPGA tables that the multiplexer apply left as files: the
// port's PID map and the program index and PCR insertion tables shared by
// all ports.
#pragma once

// All four files are checked (present, exact size) before the first write,
// so the FPGA never holds a mix of two applies. For an unscrambled port the
// scramble bit of every PID map item is cleared (in memory only).
// 0, or -1 when a file is missing or of the wrong size (nothing written).
int prt_operation(const char *prt_path, int port, int scrambled);
