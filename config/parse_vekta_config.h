// Table-server configuration of one output port: which PSI/SI tables the table server
// leaves to the input (pass flags) and the periods of those it sends; its reader and the
// writer of the "vekta_%d.xml" file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct vekta_conf_t {
    int32_t pat_pass;
    int32_t cat_pass;
    int32_t pmt_pass;
    int32_t sdt_pass;
    int32_t nit_pass;
    int32_t eit_pass;
    int32_t eit_add_pass;    // 0: the daemon produces the port's EIT output file
    int32_t bat_pass;
    int32_t pat_period;      // milliseconds
    int32_t cat_period;
    int32_t pmt_period;
    int32_t sdt_period;
    int32_t nit_period;
    int32_t eit_period;
    int32_t bat_period;
};
static_assert(sizeof(vekta_conf_t) == 15 * 4, "fifteen 32-bit fields");

vekta_conf_t *new_vekta_config();
vekta_conf_t *analyze_vekta_config(const char *path);
void free_vekta_config(vekta_conf_t *conf);
void show_vekta_config(const vekta_conf_t *conf, FILE *fp);

// The file text for a port: each pass element "YES" when the whole input is passed
// (bypass_all non-zero) or the table's pass flag is set; the periods as decimal numbers.
std::string format_vekta_config(const vekta_conf_t *conf, int bypass_all);
// Writes that text to path, replacing the file atomically; 0, or -1 (old file kept).
int write_vekta_config(const char *path, const vekta_conf_t *conf, int bypass_all);
