// Output-ASI global control: whether the ASI outputs copy one multiplexer output.
#pragma once

#include <cstdint>
#include <cstdio>

struct out_ASI_global_ctrl_conf_t {
    int32_t copy_image_enable;
    int32_t copy_image_from;     // multiplexer output port counted from 1, unchecked here
};

out_ASI_global_ctrl_conf_t *new_out_ASI_global_ctrl_conf();
out_ASI_global_ctrl_conf_t *analyze_out_ASI_global_ctrl_conf(const char *path);
void free_out_ASI_global_ctrl_conf(out_ASI_global_ctrl_conf_t *conf);
void show_out_ASI_global_ctrl_conf(const out_ASI_global_ctrl_conf_t *conf, FILE *fp);
