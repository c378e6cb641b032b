// The scanner's transport-stream reader: delivers the 188-byte packets of one PID (and,
// with the section filter, of the wanted sections only) to a packet callback, from the
// FPGA's scan channel or from a bound transport-stream file, until the callback reports
// completion, the read is aborted, or a time-out passes. Time-outs run on the monotonic
// clock.
//
// A collector's use of one handle:
//   tsio_handle *h = tsio_new("tsio_sdt_handler");
//   tsio_set_section_filter(h, 0x42, 0, 1, 0);
//   tsio_register_callback(h, push_packet, decoder);   // reads tsio_packet(h), may change it
//   tsio_set_user_data(h, state);
//   if (file) tsio_bind_file(h, file);
//   int r = tsio_read(h, input, 0x11, timeout_ms);      // 0 done, 1 aborted/file end, 2 time-out
//   tsio_unbind_file(h); tsio_unregister_callback(h); tsio_delete(h);
#pragma once

#include <cstdint>

#include "device/fpga_dev.h"

struct tsio_handle;

// Packet callback: 2 done (read ends with 0), 1 abort (read ends with 1), 0 go on with the
// next unit at once; any other value goes on after the rest of the FPGA reader's pass
// (loop callback, poll sleep).
typedef int (*tsio_callback)(tsio_handle *handle, void *data);
// Process-wide loop callback, called between FPGA reads: 1 aborts the read.
typedef int (*tsio_loop_callback)(tsio_handle *handle, void *arg);

enum { TSIO_DONE = 0, TSIO_ABORT = 1, TSIO_TIMEOUT = 2 };

struct tsio_handle {
    char *name;                 // own copy, for messages; null when created without one
    int pid;                    // PID of the current read
    tsio_callback callback;
    void *callback_data;
    int read_channel;           // channel of the last FPGA read request
    int last_read;              // result of the last read: 0 when no unit was available
    hw_pkg unit;                // the unit last read (a file read fills the packet only)
    void *user_data;            // the collector's state
    char *bound_file;           // own copy, or null: read from the FPGA
    int channel;                // FPGA scan channel (input index) of the current read
    uint8_t filter_table_id;
    uint16_t filter_table_id_extension;
    uint8_t table_id_enable;
    uint8_t extension_enable;
    int sleep_ms;               // wait after a poll that found no unit
};

tsio_handle *tsio_new(const char *name);
void tsio_delete(tsio_handle *h);
// 0, or -1 (with a message) when a callback is registered already.
int tsio_register_callback(tsio_handle *h, tsio_callback callback, void *data);
void tsio_unregister_callback(tsio_handle *h);
void tsio_set_user_data(tsio_handle *h, void *user_data);
// Takes effect at the next read.
void tsio_set_section_filter(tsio_handle *h, uint8_t table_id, uint16_t table_id_extension, int table_id_enable,
                             int extension_enable);
void tsio_set_sleep_ms(tsio_handle *h, int ms);
// Binds a copy of the path (replacing one bound before, with a message); a null path binds
// nothing and gives -1.
int tsio_bind_file(tsio_handle *h, const char *path);
void tsio_unbind_file(tsio_handle *h);

// The packet of the unit last read (188 bytes, writable).
inline uint8_t *tsio_packet(tsio_handle *h) { return h->unit.ts; }

// FPGA filters of the scan channel.
int tsio_open_pid(int channel, int pid);
int tsio_close_pid(int channel);   // closes the filters of every channel; -1 always
// The section-filter word: bits 0-7 table_id, 8-23 table_id_extension, 24 and 25 the
// two enables.
uint32_t tsio_section_filter_word(const tsio_handle *h);
int tsio_set_hw_section_filter(tsio_handle *h);
int tsio_clear_hw_section_filter(tsio_handle *h);

// Reads from the bound file when there is one, else from the FPGA. A time-out of 0 sets
// no limit. TSIO_DONE, TSIO_ABORT (callback or loop callback abort, end of file, file not
// opened) or TSIO_TIMEOUT.
int tsio_read(tsio_handle *h, int channel, int pid, int timeout_ms);
int tsio_read_file(tsio_handle *h, int channel, int pid, int timeout_ms);
int tsio_read_hardware(tsio_handle *h, int channel, int pid, int timeout_ms);

int tsio_register_loop_callback(tsio_loop_callback callback, void *arg);
int tsio_unregister_loop_callback();
