// Global controls (IGMP version, IP output TTL, CPU-port switch), the
// output-ASI copy mode, the ASI outputs' multiplexer ports, and the network
// interface that carries multicast with its address and the FPGA's
// multicast source address.
#pragma once

#include <cstdint>

struct equip_conf_t;

#define GLOBAL_CTRL_CONFIG_SAVED "/home/httpd/saved_conf/global_ctrl_config.xml"
#define GLOBAL_CTRL_CONFIG_TEMP "/home/httpd/temp_conf/global_ctrl_config.xml"
#define OUT_ASI_GLOBAL_CTRL_CONFIG_SAVED "/home/httpd/saved_conf/out_ASI_global_ctrl_config.xml"
#define OUT_ASI_GLOBAL_CTRL_CONFIG_TEMP "/home/httpd/temp_conf/out_ASI_global_ctrl_config.xml"
#define GLOBAL_ASI_OUTPUT_CONFIG_SAVED "/home/httpd/saved_conf/global_asi_output_config.xml"
#define GLOBAL_ASI_OUTPUT_CONFIG_TEMP "/home/httpd/temp_conf/global_asi_output_config.xml"
#define MULTI_DEV_IP_PATH "/home/httpd/temp_conf/multi_dev_ip"
#define FORCE_IGMP_VERSION_PATH "/proc/sys/net/ipv4/conf/all/force_igmp_version"

// "eth1" when that interface has a MAC address, else "eth0"; decided on the
// first call.
const char *get_multicast_eth_dev();

// With static addresses: the multicast source is the second device's address
// when it is enabled, else the first address; on "eth1" without a second
// device the interface gets the first address with its first octet + 1
// (mod 255) and the first mask, and that is the source, provided it is a
// unicast address (first octet 1-223, not 127; else an Alarm and nothing
// more). The source goes to the FPGA and, as text, to multi_dev_ip. The path
// is the configuration's file (the CHANGE_IP hook's second argument).
void conf_multicast_eth_dev(const equip_conf_t *conf, const char *path);

// global_ctrl_config.xml (saved_conf when saved is non-zero, else temp_conf):
// IGMP version (0-3) into its proc file, IP output TTL (0-255; -1 leaves the
// FPGA's), CPU-port switch. No file: TTL 1 and IGMP version 2. -1, nothing
// applied, when the file does not parse or holds a value out of range, or
// when a write fails; else 0.
int apply_global_ctrl(int saved);

// out_ASI_global_ctrl_config.xml: copy mode and source port (from, 1-based)
// to the FPGA, remembered for get_out_ASI_global_ctrl_port. No file: 0,
// nothing done; -1 when it does not parse or the port is not a multiplexer
// port (nothing sent).
int apply_out_ASI_global_ctrl(int saved);
// The remembered source port while copying is on, else the argument.
int get_out_ASI_global_ctrl_port(int port);

// global_asi_output_config.xml: per ASI output "data.asi[i].asi_dir_output"
// (YES: the output carries a multiplexer port directly) and
// "data.asi[i].mux_index" (1-based port; missing or outside the ports: an
// Alarm and port i). No file: every output i on port i, not direct. -1 when
// the file does not parse (nothing changed); else 0.
int apply_output(int saved);

// Start-up state (tests): interface undecided, nothing remembered.
void reset_multicast_eth_dev();
void reset_out_ASI_global_ctrl();
