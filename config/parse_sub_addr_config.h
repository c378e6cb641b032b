// SUB input addresses: the file's address/channel lists as one flat list of SUB codes,
// code = address index * 256 + channel - 1; channels outside 1..256 are skipped
// with an Alarm.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int SUB_MAX_CODES = 512;
constexpr int SUB_MAX_ADDR = 16;
constexpr int SUB_MAX_CHANNEL = 256;

struct sub_addr_conf_t {
    int32_t sub_num;
    int32_t code[SUB_MAX_CODES];
};

sub_addr_conf_t *new_sub_addr_conf();
sub_addr_conf_t *analyze_sub_addr_conf(const char *path);
void free_sub_addr_conf(sub_addr_conf_t *conf);
void show_sub_addr_conf(const sub_addr_conf_t *conf);
