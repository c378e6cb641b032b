// The equipment configuration applied to the network interfaces: eth0's
// MAC and addresses (aliases eth0:0 ...), the second device vnet0, the
// default route; the start-up multicast step; two editors of the file.
#pragma once

#include "config/parse_equip_config.h"
#include "server/halyx_handler.h"

// Every step is tried even when an earlier one failed; failures go to the
// status messages' error slot. Addresses, masks and the gateway must be
// dotted IPv4 texts: anything else is refused before it reaches an
// interface. The route is added by an interface request (no program is
// run). The result is that of the last MAC setting (0 when none failed).
int apply_equip_conf(const equip_conf_t *conf, const char *path);

// 1 when the configuration can be applied as a whole: ports 0..65535, and
// every address, mask and gateway it would set (an empty gateway: none) a
// dotted IPv4 text. The MAC is checked by apply_equip_conf itself.
int equip_conf_valid(const equip_conf_t *conf);

// The rule of distinct ports: 1 when the configuration's command, status
// and display ports (a number outside 1..65535 taking the one of fallback,
// in that order) are not all distinct, one of them is its web server's
// port, or, in debug mode, the debug port; else 0.
int equip_conf_ports_collide(const equip_conf_t *conf, const int fallback[3], int debug_mode);

// Adds the default route through gateway (dotted IPv4); 0 or -1.
int add_default_route(const char *gateway);

// The multicast interface set-up (conf_multicast_eth_dev) from the -c
// file; nothing without -c.
int check_and_conf_multicast_eth_dev(halyx_handler *ctx);

// Editors of an equipment file, not used by the daemon. The file is
// replaced atomically (an element that cannot be changed leaves it as it was).
void modify_mac_in_equipment_config(const char *path, const char *mac);
int modify_ip_conf(const char *path, const char *ip);
