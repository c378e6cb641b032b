// IP outputs: the address table (FPGA table 15, 64 items of 16 bytes), the
// PID table (table 13, 1024 items of 12 bytes, valid items by key, default
// item in slot 1023) and the mask table (table 14, 64 slots of two words,
// bit n = IP output n) rebuilt from out_IP_addr_config.xml; the two
// whole-input source registers; the IP inputs' marks for the IP outputs;
// the ASI receive filters; and the PSI/SI packet file of every demux output
// ("/home/httpd/run/ip_out_%d.ts") for the table server.
#pragma once

#include <cstdint>

struct ip_addr_conf_t;

#define IP_OUT_NUM 64
#define IP_OUT_PID_ITEMS 1024
#define IP_OUT_PID_MAX 1023 // items in use; slot 1023 holds the default item
#define IP_OUT_MASK_SLOTS 64
#define IP_OUT_PID_BYTES 12
#define IP_OUT_ADDR_BYTES 16
#define IP_OUT_TYPE_ASI 0
#define IP_OUT_TYPE_PSI 1
#define IP_OUT_TYPE_IP 3
#define IP_OUT_TYPE_MUX 5

#define OUT_IP_ADDR_CONFIG_SAVED "/home/httpd/saved_conf/out_IP_addr_config.xml"
#define OUT_IP_ADDR_CONFIG_TEMP "/home/httpd/temp_conf/out_IP_addr_config.xml"

struct ip_out_addr_item {
    uint8_t b[IP_OUT_ADDR_BYTES];
};
struct ip_out_pid_item {
    uint8_t b[IP_OUT_PID_BYTES];
};
static_assert(sizeof(ip_out_addr_item) == 16 && sizeof(ip_out_pid_item) == 12);

// PID item fields: word 0 pid 0-12, id 13-21, type 22-24; byte 4 pcr_index;
// byte 5 program_index; byte 6 bit 0 pcr_flag, bit 1 to_ip_valid; byte 10
// bit 0 b_short_index, bit 1 val, bit 2 def.
ip_out_pid_item make_ip_out_pid_item(int pid, int id, int type, int program_index, int pcr_flag);
int ip_out_pid_item_pid(const ip_out_pid_item *it);
int ip_out_pid_item_id(const ip_out_pid_item *it);
int ip_out_pid_item_type(const ip_out_pid_item *it);
int ip_out_pid_item_pcr_flag(const ip_out_pid_item *it);
int ip_out_pid_item_valid(const ip_out_pid_item *it);

// saved non-zero: saved_conf, else temp_conf. 1 after a full apply; 0, with
// nothing changed (tables, registers, marks, PSI/SI files and commands),
// when the file cannot be read, an entry within the first 64 has no dotted
// IPv4 address, a port outside 0..65535 or FEC rows or columns outside
// 0..15, or a device write failed (what was written is put back then). The
// PSI/SI of the outputs is dropped and regenerated only once the device
// holds the new tables.
int apply_ip_out_addr_conf(int saved);

// Number of the valid address entry with that address and port; -1 when
// none, or when the address is 0.0.0.0 or 255.255.255.255.
int get_ip_out_index(const char *addr, int port);
// Dotted address (static buffer) and *port of a valid entry; null otherwise.
const char *get_ip_out_addr(int index, int *port);

// Steps on the live tables.
int get_free_ip_out_mask();
int add_ip_out_pid(const ip_out_pid_item *item);
int insert_ip_out_pid_item(const ip_out_pid_item *item);
uint32_t get_ip_out_pid_key(const ip_out_pid_item *item);
int gen_ip_out_ts(int saved, int output, const char *addr, int port);
void del_removed_ip_out_psi(const ip_addr_conf_t *conf);

// Views of the live tables (dumps and tests).
const ip_out_addr_item *ip_out_addr_table();
const ip_out_pid_item *ip_out_pid_table();
const uint32_t *ip_out_mask_table(); // 64 slots of two words

void print_ip_addr_out_tabl();
void print_ip_out_pid_table();
void print_ip_out_mask_table();

// Start-up state: tables empty, no PSI/SI records (tests).
void reset_ip_out_tables();
