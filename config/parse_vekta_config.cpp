/*
 * Reads a VEKTA_CONF file into a heap record of eight pass flags and seven table periods, prints
 * the record, and turns a record back into file text. The writer first builds the whole text with
 * format_vekta_config, then hands it in one piece to write_file_atomic, which replaces the file at
 * path. Every field is read with CONF_ALARM.
 */
#include "config/parse_vekta_config.h"

#include "common/common.h"
#include "config/conf_read.h"

vekta_conf_t *new_vekta_config() { return checking_new<vekta_conf_t>(); }

void free_vekta_config(vekta_conf_t *conf) { conf_free(conf); }

vekta_conf_t *analyze_vekta_config(const char *path)
{
    conf_doc file(path, "VEKTA_CONF", "Cann't set VEKTA_CONF as xml root!\n");
    // Returns null when the file cannot be opened with VEKTA_CONF as its root element.
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    vekta_conf_t *c = new_vekta_config();
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->pat_pass, "PAT_PASS_ENABLE");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->cat_pass, "CAT_PASS_ENABLE");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->pmt_pass, "PMT_PASS_ENABLE");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->sdt_pass, "SDT_PASS_ENABLE");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->eit_pass, "EIT_PASS_ENABLE");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->eit_add_pass, "EIT_ADD_PASS_ENABLE");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->nit_pass, "NIT_PASS_ENABLE");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->bat_pass, "BAT_PASS_ENABLE");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->pat_period, "PAT_PERIOD");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->cat_period, "CAT_PERIOD");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->pmt_period, "PMT_PERIOD");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->sdt_period, "SDT_PERIOD");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->nit_period, "NIT_PERIOD");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->eit_period, "EIT_PERIOD");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->bat_period, "BAT_PERIOD");
    return c;
}

void show_vekta_config(const vekta_conf_t *c, FILE *fp)
{
    if (!c || !fp)
        return;
    fprintf(fp, "pat_pass:%d\n", c->pat_pass);
    fprintf(fp, "cat_pass:%d\n", c->cat_pass);
    fprintf(fp, "pmt_pass:%d\n", c->pmt_pass);
    fprintf(fp, "sdt_pass:%d\n", c->sdt_pass);
    fprintf(fp, "eit_pass:%d\n", c->eit_pass);
    fprintf(fp, "add_eit_pass:%d\n", c->eit_add_pass);
    fprintf(fp, "nit_pass:%d\n", c->nit_pass);
    fprintf(fp, "pat_period:%d\n", c->pat_period);
    fprintf(fp, "cat_period:%d\n", c->cat_period);
    fprintf(fp, "pmt_period:%d\n", c->pmt_period);
    fprintf(fp, "sdt_period:%d\n", c->sdt_period);
    fprintf(fp, "eit_period:%d\n", c->eit_period);
    fprintf(fp, "nit_period:%d\n", c->nit_period);
}

std::string format_vekta_config(const vekta_conf_t *c, int bypass_all)
{
    struct pass_line {
        const char *tag;
        // Both tables hold pointers to members, so one loop body serves all the flags and another
        // all the periods. The emitted order is that of the tables, not of the struct.
        int32_t vekta_conf_t::*flag;
    };
    static constexpr pass_line passes[] = {
        {"PAT_PASS_ENABLE", &vekta_conf_t::pat_pass},         {"PMT_PASS_ENABLE", &vekta_conf_t::pmt_pass},
        {"SDT_PASS_ENABLE", &vekta_conf_t::sdt_pass},         {"CAT_PASS_ENABLE", &vekta_conf_t::cat_pass},
        {"NIT_PASS_ENABLE", &vekta_conf_t::nit_pass},         {"EIT_PASS_ENABLE", &vekta_conf_t::eit_pass},
        {"EIT_ADD_PASS_ENABLE", &vekta_conf_t::eit_add_pass}, {"BAT_PASS_ENABLE", &vekta_conf_t::bat_pass},
    };
    static constexpr pass_line periods[] = {
        {"PAT_PERIOD", &vekta_conf_t::pat_period}, {"PMT_PERIOD", &vekta_conf_t::pmt_period},
        {"SDT_PERIOD", &vekta_conf_t::sdt_period}, {"CAT_PERIOD", &vekta_conf_t::cat_period},
        {"NIT_PERIOD", &vekta_conf_t::nit_period}, {"EIT_PERIOD", &vekta_conf_t::eit_period},
        {"BAT_PERIOD", &vekta_conf_t::bat_period},
    };
    std::string out = "<VEKTA_CONF>\n";
    for (const auto &p : passes) {
        // bypass_all forces only the pass flags to YES; the periods are written as stored either
        // way. Example: with bypass_all 0, pat_pass 1 and pat_period 100, the text gets
        // <PAT_PASS_ENABLE>YES</PAT_PASS_ENABLE> and <PAT_PERIOD>100</PAT_PERIOD>, each on its own
        // tab-indented line.
        const char *v = (bypass_all || c->*p.flag) ? "YES" : "NO";
        out += std::string("\t<") + p.tag + ">" + v + "</" + p.tag + ">\n";
    }
    for (const auto &p : periods)
        out += std::string("\t<") + p.tag + ">" + std::to_string(c->*p.flag) + "</" + p.tag + ">\n";
    out += "</VEKTA_CONF>\n";
    return out;
}

int write_vekta_config(const char *path, const vekta_conf_t *conf, int bypass_all)
{
    // format_vekta_config dereferences conf without a check, so the null test has to come before
    // it.
    if (!path || !conf)
        return -1;
    std::string text = format_vekta_config(conf, bypass_all);
    // Any non-zero result from write_file_atomic becomes -1, the same value a null path or record
    // gives.
    return write_file_atomic(path, text.data(), text.size()) == 0 ? 0 : -1;
}
