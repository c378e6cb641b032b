// Equipment configuration: server ports, IP addresses, gateway, MAC, second device.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int EQUIP_MAX_IP = 8;

// One address and its mask. Each buffer takes at most 15 characters, which fits a dotted quad such
// as 255.255.255.255.
struct equip_ip_t {
    char ip_addr[16];
    char net_mask[16];
};

struct equip_conf_t {
    int32_t cmd_port;
    int32_t status_port;
    int32_t disp_port;
    int32_t ip_num;          // at most EQUIP_MAX_IP
    int32_t static_ip;
    equip_ip_t ip_list[EQUIP_MAX_IP];
    char gate_way[16];
    // Up to 19 characters, enough for a colon-separated six-byte MAC text of 17.
    char mac_addr[20];
    int32_t web_server_port;
    int32_t second_dev_enable;
    char second_dev_ip[16];
    char second_dev_net_mask[16];
    char second_dev_mac[20];
};

equip_conf_t *new_equip_config();
equip_conf_t *analyze_equip_config(const char *path);
void free_equip_config(equip_conf_t *conf);
void show_equip_config(const equip_conf_t *conf, FILE *fp);
