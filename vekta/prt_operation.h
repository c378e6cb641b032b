// Writes the FPGA tables that the multiplexer apply left as files: the
// port's PID map and the program index and PCR insertion tables shared by
// all ports.
#pragma once

#include "engine/map_table.h"

#include <cstdint>

#define PRT_TABLES 4
#define PRT_PAUSE_MS 5       // before each table write
#define PRT_END_PAUSE_MS 50  // after the last one

// The four table images of one reload, in the order they are written.
struct prt_tables {
    int port;
    uint8_t pid_map[TS_PID_MAP_TB_SIZE];
    uint8_t pcr_insert_pid[PCR_INSERT_PID_TB_SIZE];
    uint8_t pcr_insert_internal[PCR_INSERT_INTERNAL_TB_SIZE];
    uint8_t prog_index[TS_PROG_INDEX_TB_SIZE];
};

// Reads all four files (present, exact size) into t, so that the FPGA never
// holds a mix of two applies. For an unscrambled port the scramble bit of
// every PID map item is cleared (in memory only). 0, or -1 with an Error
// line when a file is missing or of the wrong size.
int prt_load(const char *prt_path, int port, int scrambled, prt_tables *t);
// Writes table i (0 ... PRT_TABLES - 1) of t into the FPGA.
void prt_write_table(prt_tables *t, int i);

// The whole sequence at once, pauses slept: prt_load, then each write after
// PRT_PAUSE_MS, then PRT_END_PAUSE_MS. 0, or -1 (nothing written).
int prt_operation(const char *prt_path, int port, int scrambled);
