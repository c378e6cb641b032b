// Multiplexer part of an output port's configuration: output parameters, the programs
// taken from the inputs, passed PIDs, whole-input bypass and the table-server settings.
#pragma once

#include <cstdint>
#include <cstdio>

#include "config/parse_vekta_config.h"

struct xml_doc_t;

constexpr int MUX_PROG_MAX_PID = 26;

struct mux_prog_info_t {
    int32_t b_multicast;
    char Multicast_ip[20];
    int32_t ip_port;
    int32_t insert_pcr;
    int32_t scramble;
    int32_t sub_sfp;
    int32_t sub_channel;         // the SUB code: the file's value minus 1
    int32_t i_in_port;           // ASI input counted from 1
    uint16_t ori_service_id;
    uint16_t map_service_id;
    uint16_t ori_pmt_pid;
    uint16_t map_pmt_pid;
    uint16_t ori_pcr_pid;
    uint16_t map_pcr_pid;
    int32_t pcr_pass;
    int32_t i_element_num;       // at most MUX_PROG_MAX_PID
    int32_t ecm_num;             // at most MUX_PROG_MAX_PID
    uint16_t ori_elementary_pid[MUX_PROG_MAX_PID];
    uint16_t map_elementary_pid[MUX_PROG_MAX_PID];
    uint16_t elementary_pid_PASS[MUX_PROG_MAX_PID];
    uint16_t ori_Ecm_pid[MUX_PROG_MAX_PID];
    uint16_t map_Ecm_pid[MUX_PROG_MAX_PID];
    uint16_t Ecm_pass[MUX_PROG_MAX_PID];
    int32_t ip_in_bypass;
};

struct pid_bypass_item_t {
    uint16_t ori_pid;
    uint16_t map_pid;
    int32_t scramble;
    int32_t sub_sfp;
    int32_t sub_channel;         // the SUB code: the file's value minus 1
    int32_t from_port;           // ASI input counted from 1
    int32_t Multicast;
    char Multicast_ip[20];
    int32_t net_port;
};

struct mux_conf_t {
    int32_t i_out_port;
    int32_t i_bitrate_kbps;
    int32_t pack_204B;
    int32_t burst;
    int32_t pcr_insert_period_ms;
    int32_t pcr_debug;
    uint16_t Original_Network_ID;
    uint16_t network_id;
    int32_t ts_id;
    int32_t i_programs_out_num;
    mux_prog_info_t *programs;
    vekta_conf_t vekta_conf;
    int32_t pid_conf_num;
    pid_bypass_item_t *pid_conf;
    int32_t bypass_all_enable;
    int32_t bypass_from_ASI;
    int32_t bypass_from_SUB;
    int32_t bypass_SUB_code;
    int32_t bypass_ASI_port;
    char bypass_IP[16];
    int32_t bypass_IP_port;
};

mux_conf_t *new_mux_config();
mux_conf_t *analyze_mux_config(const char *path);
void free_mux_config(mux_conf_t *conf);    // null: nothing
void show_mux_config(const mux_conf_t *conf, FILE *fp);

// Steps of the reader, each relative to the search root its caller set.
void analyze_node_program_info(xml_doc_t *doc, mux_prog_info_t *prog);
void analyze_node_PSI_SI_VEKTA(xml_doc_t *doc, vekta_conf_t *vekta);
void analyze_node_pid_bypass(xml_doc_t *doc, mux_conf_t *conf);
