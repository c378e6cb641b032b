// Global control configuration (user-interface settings, IGMP version, IP output TTL,
// scanner switches) and the FPGA network configuration (addresses of its two ports).
#pragma once

#include <cstdint>
#include <cstdio>

struct global_ctrl_conf_t {
    char encode[20];
    char language[20];
    char ui_style[20];
    int32_t IGMP_version;
    int32_t compress_config;
    int32_t remux_EIT;
    int32_t scanNIT;
    int32_t scanCAT;
    int32_t IP_out_TTL;      // -1: leave the FPGA's value
    int32_t phy_cpu_enable;
    int32_t hls_output_enable;
};

global_ctrl_conf_t *new_global_ctrl_conf();
global_ctrl_conf_t *analyze_global_ctrl_conf(const char *path);
void free_global_ctrl_conf(global_ctrl_conf_t *conf);
void show_global_ctrl_conf(const global_ctrl_conf_t *conf, FILE *fp);

constexpr int FPGA_NET_MAX = 2;

struct fpga_net_conf_t {
    int32_t fpga_net_num;           // at most FPGA_NET_MAX
    uint32_t ip[FPGA_NET_MAX];      // host byte order
    uint8_t mac[FPGA_NET_MAX][6];
};

fpga_net_conf_t *fpga_mac_conf_init();
// Never fails: a missing file, root or entry list gives the two built-in entries.
fpga_net_conf_t *analyze_fpga_mac_conf(const char *path);
void free_fpga_mac_conf(fpga_net_conf_t *conf);
