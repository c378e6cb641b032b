// IP inputs: the IP input address index (which IPv4 address and UDP port has
// which 9-bit input index; FPGA table 12 in its 256 x 8-byte layout), the
// multicast memberships (one receive socket per input, with the entry's
// source filter) and the consumers that take an input whole (bypass).
//
// Index item (8 bytes): address (first octet in bits 24-31), UDP port at
// byte 4, index (= slot) in bits 0-8 of the half-word at byte 6; byte 7: bit
// 1 bypass, bit 4 FEC, bit 5 set in every entry, bit 6 val, bit 7 def. Image:
// valid entries by port, then address, zero items, the terminator (byte 7 =
// 0xC0) in slot 255. At most 255 inputs.
//
// Bypass consumers are multiplexer ports 0-63 and the IP outputs as one
// (ENGINE_IP_OUT_CONSUMER). The state lives as long as the process.
#pragma once

#include "common/common.h"
#include "engine/engine_counts.h"
#include "engine/map_table.h"

#include <cstdint>

// One index item (see above).
struct ip_in_addr_item {
    uint8_t b[8];
};
static_assert(sizeof(ip_in_addr_item) == 8);

#define IP_IN_ADDR_SLOTS 256
#define IP_IN_ADDR_MAX 255  // entries in use (slots 0-254)
#define IP_IN_ADDR_FULL 256 // insert_ip_in_addr_index: no slot free
#define IP_IN_FEC_KEEP 255  // insert_ip_in_addr_index: leave the FEC bit

#define IN_IP_ADDR_CONFIG_SAVED "/home/httpd/saved_conf/in_IP_addr_config.xml"
#define IN_IP_ADDR_CONFIG_TEMP "/home/httpd/temp_conf/in_IP_addr_config.xml"

// Applies in_IP_addr_config.xml (saved_conf when saved is non-zero, else
// temp_conf): inputs no longer listed are dropped (membership left, bypass
// marks and scanned PSI/SI files removed), then the listed ones entered or
// updated (FEC, source filter: a changed filter rejoins), table 12 written.
// -1 when the file is missing or does not parse, an entry has no valid
// address or port, or the inputs do not fit (nothing changed then); else 0.
int apply_ip_in_addr_conf(int saved);

// Index of the input with that address text and port; -1 when none.
int get_ip_in_addr_index(const char *addr, int port);
// Dotted address (static buffer) and *port of the input at that index; null
// when there is none.
const char *get_ip_in_addr_by_index(int index, int *port);
// The slot of (address, port), entered and joined when missing (table 12 is
// rewritten then). fec: the FEC bit, or IP_IN_FEC_KEEP; sources: a new
// source filter (a changed one rejoins), or null to keep the entry's.
// IP_IN_ADDR_FULL when no slot is free.
int insert_ip_in_addr_index(uint32_t addr, int port, int fec, const mcast_src_list *sources);

// Marks the input as taken whole by the consumer, entering and joining it
// when missing (without a source filter), and rewrites table 12. 0, or -1
// for a bad consumer, address or port, or a full index (nothing changed).
int set_ip_in_bypass_mask(const char *addr, int port, int consumer);
// Whether set_ip_in_bypass_mask would succeed now; 0 or -1, no change.
int check_ip_in_bypass_mask(const char *addr, int port);
// Removes the consumer from every bypass mark; table 12 is rewritten when any
// mark was set. 0, or -1 for a bad consumer.
int clear_ip_in_bypass_mask(int consumer);

// The index with its marks and the last table-12 image, for a caller that
// must put them back after a later step of its own failed. restore closes
// the sockets of inputs entered since (leaving their groups), puts the
// index in place, rewrites table 12 when its image differs, and frees the
// snapshot; 0 or -1 (the table write failed). Inputs kept keep their
// sockets: the snapshot covers marking, not source-filter changes.
struct ip_in_snapshot;
ip_in_snapshot *save_ip_in_tables();
int restore_ip_in_tables(ip_in_snapshot *snap);
void free_ip_in_snapshot(ip_in_snapshot *snap);

// The IP input PID list (FPGA table 18 in its IP layout: 1024 items of 8
// bytes, valid items by key, the default item in slot 1023): every IP PID a
// multiplexer port 0-6 takes, with the ports in bits 7-13 of the half-word
// at byte 6 of the item, and the PCR index of (input, PCR PID) with a port
// mask. Nothing in the daemon builds it; the SUB twin is the one in use.
#define IP_PID_LIST_ITEMS 1024
#define IP_PID_LIST_MAX 1023 // items in use; slot 1023 holds the default item
#define IP_PCR_INDEX_MAX 255 // entries; also "none"
#define IP_PID_PORTS 7       // ports with a bit in the item

// Rebuilds the port's share of the list from its multiplexer record:
// programs with Multicast and at least one elementary PID, and the
// pid_bypass entries whose Multicast_ip is not 255.255.255.255. Inputs the
// port uses are entered (and joined) when missing. When any program or
// entry was considered, writes table 18 once, checks it by reading back and
// raises the source-list word (mux_changed_flag[mux_port_num]). 0; -1 for a
// bad record or port (0-6 within the ports), a full index or a full list
// (reported; nothing changed), or a failed table write.
struct mux_conf_t;
int set_ip_in_pid_table(const mux_conf_t *conf, int port);
// Helpers on the live list; they write no table.
// Removes the port from the PCR index and the list; returns 1023.
int clear_ip_in_port_items(int port);
// The PCR index entry of (address, UDP port, PCR PID) with the port added;
// 255 when full.
int insert_ip_in_pcr_index(uint32_t addr, int udp_port, int pid, int port);
uint32_t get_ip_in_pid_item_key(const map_tb_item *item);
// Adds the port to the item of the same key (0), or inserts the item in key
// order with just the port (its slot); -1 when the list is full.
int insert_ip_in_pid_item(const map_tb_item *item, int port);
// The list as the last set_ip_in_pid_table left it (1024 items).
const map_tb_item *ip_in_pid_list();

// Debug dumps (verbose only).
void print_ip_in_pid_table();
void print_ip_mask_table();

// The table-12 image of the index (256 items of 8 bytes).
void build_ip_in_addr_hw_table(ip_in_addr_item image[IP_IN_ADDR_SLOTS]);

// Memberships. join_multicast_group opens a receive socket joined to the
// group on the multicast interface's address (with the source filter when
// given): the socket, or a negative result.
int join_multicast_group(const char *group, const mcast_src_list *sources);
void reset_multicast_sockets();
void close_multicast_socket(int index);
// Rejoins every input with a socket whose keep flag is 0.
void rejoin_multicast_groups(const uint8_t keep[IP_IN_ADDR_SLOTS]);
// The input's receive socket, -1 when none.
int get_ip_in_socket(int index);

void print_ip_in_table();

// Start-up state: memberships left, index empty (tests).
void reset_ip_in_tables();
