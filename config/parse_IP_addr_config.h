// IP input and IP output address configurations: one entry per UDP stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/common.h"

constexpr int IP_PROG_MAX_ES = 64;
constexpr int IP_PROG_MAX_ECM = 64;
constexpr int IP_MAX_SOURCE = MCAST_SRC_MAX;

struct ip_prog_item_t {
    int32_t service_id;
    int32_t pmt_pid;
    int32_t pcr_pid;
    int32_t es_num;
    int32_t es_pid[IP_PROG_MAX_ES];
    int32_t ecm_num;
    int32_t ecm_pid[IP_PROG_MAX_ECM];
    char *name;
};

struct ip_addr_item_t {
    char ip[20];
    int32_t port;
    int32_t UDP_mode;
    int32_t fec_enable;
    int32_t drop_empty_pack;
    int32_t form_ASI;
    int32_t form_IP;
    int32_t ASI_demux;
    int32_t IP_demux;
    char form_ip_addr[20];
    int32_t form_ip_port;
    int32_t form_MUX;
    int32_t form_port;          // counted from 1
    int32_t fec_row_number;
    int32_t fec_col_number;
    int32_t fec_row_enable;
    int32_t fec_col_enable;
    int32_t out_nibble;
    uint8_t MAC[6];
    uint8_t net_port;
    // The source-address block handed to the multicast membership as it is:
    // sources.source_num, then sources.source_addr.
    mcast_src_list sources;
    int32_t prog_num;
    ip_prog_item_t *progs;
};

struct ip_addr_conf_t {
    int32_t addr_num;
    ip_addr_item_t *addr;
};

ip_addr_conf_t *new_IP_addr_conf();
ip_addr_conf_t *analyze_IP_addr_conf(const char *path);
void free_IP_addr_conf(ip_addr_conf_t *conf);
void show_IP_addr_conf(const ip_addr_conf_t *conf, FILE *fp);
