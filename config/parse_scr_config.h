// Scrambler part of an output port's configuration: the mode with its BISS texts, the
// Simulcrypt channels with their peers and CAT descriptors, and per program and channel
// the elementary PIDs to scramble, access criteria, ECM PID and PMT descriptors.
//
// The BISS texts (sw, esw, key) are secrets: the dump shows only their lengths, and the
// free function wipes them.
#pragma once

#include <cstdint>
#include <cstdio>

enum : uint16_t {
    SCR_MODE_SIMULCRYPT = 0,
    SCR_MODE_BISS1 = 1,
    SCR_MODE_BISSE = 2,
};

constexpr int CA_PRIVATE_DATA_MAX = 255;   // bytes that private_data_len can count

struct ca_descriptor_t {
    uint8_t descriptor_tag;
    uint8_t private_data_len;
    uint16_t ca_system_id;
    uint16_t ca_pid;
    char *private_data;
};

struct scr_es_t {
    uint16_t map_elementary_pid;
    uint16_t scramble_flag;
};

struct scr_prog_item_t {
    int16_t es_num;
    uint16_t ECM_pid;
    uint16_t AC_data_len;
    char *AC_data;
    int32_t pmt_desc_num;
    ca_descriptor_t *pmt_desc;
    int16_t all_scramble_flag;
    int16_t scramble_flag;
    scr_es_t *es;
};

struct scr_channel_t {
    int32_t open;
    int32_t ignore_emmg;
    int32_t Super_CAS_id;
    char ECMG_IP[16];
    uint16_t ECMG_port;
    uint16_t ECM_channel_id;
    uint16_t EMM_pid;
    char EMMG_IP[16];
    uint16_t EMMG_mode;          // 1 UDP, 2 TCP
    uint16_t EMMG_tcp_port;
    uint16_t EMMG_udp_port;
    int32_t cat_desc_num;
    int32_t prog_num;
    ca_descriptor_t *cat_desc;
    scr_prog_item_t *progs;      // indexed like the programs of the file
};

struct scramble_conf_t {
    uint16_t key_period;
    uint16_t scramble_mode;
    uint16_t sw_len;
    uint16_t key_len;
    uint16_t esw_len;
    int32_t Channel_num;
    char *sw;
    char *esw;
    char *key;
    scr_channel_t *Channel;
};

struct xml_doc_t;

scramble_conf_t *new_scramble_config();
scramble_conf_t *analyze_scramble_config(const char *path);
void free_scramble_config(scramble_conf_t *conf);    // null: nothing
void show_scramble_config(const scramble_conf_t *conf, FILE *fp);

// Steps of the reader, relative to scramble_config and programs_out.
void analyze_channel_config(xml_doc_t *doc, scramble_conf_t *conf);
void analyze_scr_node_program_info(xml_doc_t *doc, scramble_conf_t *conf);
