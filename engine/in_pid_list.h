// What the SUB and IP input PID lists (FPGA table 18 in either layout) have
// in common: the items in key order with the ports that take each, the PCR
// index of (input, PCR PID) with a port mask, the entry of a program's PIDs
// with its reports, the read-back check and the dump. Engine-internal.
#pragma once

#include "engine/map_table.h"

#include <cstdint>

struct mux_prog_info_t;

// A PCR index entry. A SUB input is its code, with udp_port 0.
struct in_pcr_entry {
    uint64_t mask;
    uint32_t addr;
    int32_t udp_port;
    int32_t pid;
    bool used;
};

// One list and its PCR index, as kept by its owner. At most max items are
// in use, valid ones first in key order; items[max] is the default item.
struct in_pid_list {
    map_tb_item *items;
    uint64_t *masks; // the ports of items[n]; null: inside the item (MAP_ITEM_IP_PORTS)
    int max;
    in_pcr_entry *pcr;
    int pcr_max;           // entries; also the index of none
    const char *name;      // in the reports: "SUB", "IP"
    const char *prog_name; // in the PCR report: "SUB", "ipin"
};

// Removes the port from the PCR index and the list; items left without a
// port leave the list.
void clear_in_pid_port(const in_pid_list &l, int port);
// The PCR index entry of (addr, udp_port, pid) with the port added (a
// matching entry in use before a free one); pcr_max after the reports when
// the index is full.
int insert_in_pcr_index(const in_pid_list &l, uint32_t addr, int udp_port, int pid, int port);
// Adds the port to the item of the same key, taking its index and pcr_flag
// (0), or inserts the item in key order with just the port (its slot); -1
// when the list is full.
int insert_in_pid_item(const in_pid_list &l, const map_tb_item &item, int port);

// An IP-type item of the input `id` (valid, pass) with the PCR index.
map_tb_item in_pid_item(int id, int pcr_index);
// One PID as an item like tmpl; a PID beyond 0x1fff is skipped after an
// alarm. false, after the reports, when the list is full.
bool add_in_pid(const in_pid_list &l, map_tb_item tmpl, int pid, int map_pid, int pcr_flag, int port);
// The passed PCR, elementary and ECM PIDs of a program of input `id`, the
// PCR indexed under (addr, udp_port) unless the program takes its own PCR
// (ip_in_bypass); false when the list is full.
bool add_in_prog_pids(const in_pid_list &l, const mux_prog_info_t &g, int id, uint32_t addr, int udp_port, int port);

// Reads back `items` items of table 18 and table 12 (index_slots items of
// index_item_bytes) and reports a difference from what was written; never
// fails.
void check_in_tables_written(const map_tb_item *list, int items, int index_slots, int index_item_bytes);

// Every valid item with its ports, between the two banner lines (verbose only).
void print_in_pid_list(const in_pid_list &l, const char *head, const char *tail);
