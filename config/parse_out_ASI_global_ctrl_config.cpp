/*
 * Reads the output-ASI global control file into a newly allocated record and prints that record.
 * The reader opens the file with out_ASI_global_ctrl_conf as its required root and returns null
 * when that fails. Otherwise it reads copy_image_enable and the source port from "from", both with
 * CONF_ALARM, and returns the record. The caller releases it with free_out_ASI_global_ctrl_conf.
 */
#include "config/parse_out_ASI_global_ctrl_config.h"

#include "common/xmalloc.h"
#include "config/conf_read.h"

out_ASI_global_ctrl_conf_t *new_out_ASI_global_ctrl_conf() { return checking_new<out_ASI_global_ctrl_conf_t>(); }

void free_out_ASI_global_ctrl_conf(out_ASI_global_ctrl_conf_t *conf) { conf_free(conf); }

out_ASI_global_ctrl_conf_t *analyze_out_ASI_global_ctrl_conf(const char *path)
{
    conf_doc file(path, "out_ASI_global_ctrl_conf", "Cann't set out_ASI_global_ctrl_conf as xml root!\n");
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    out_ASI_global_ctrl_conf_t *c = new_out_ASI_global_ctrl_conf();
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->copy_image_enable, "copy_image_enable");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->copy_image_from, "from");
    return c;
}

void show_out_ASI_global_ctrl_conf(const out_ASI_global_ctrl_conf_t *c, FILE *fp)
{
    if (!c || !fp)
        return;
    fprintf(fp, "--------------------show_out_ASI_global_ctrl_conf-------------------------------------\n");
    fprintf(fp, "\t b_copy_image_enable:%s  copy_image_from:%d\n", c->copy_image_enable ? "YES" : "NO",
            c->copy_image_from);
}
