/*
 * Builds the output multiplex configuration from an XML file whose root is output_config.
 * analyze_mux_config reads the top-level keys, then uses conf_subtree to move the search root into
 * each programinfo element, into PSI_SI_VEKTA and into pid_bypass. The node readers use keys
 * relative to that element, so they must be called only while it is entered. The heap parts are
 * the program array and the PID bypass array, both freed by free_mux_config.
 */
#include "config/parse_mux_config.h"

#include <cstring>

#include "common/xmalloc.h"
#include "config/conf_read.h"

mux_conf_t *new_mux_config() { return checking_new<mux_conf_t>(); }

void free_mux_config(mux_conf_t *conf)
{
    if (!conf)
        return;
    // The program and bypass entries hold no heap members, so each array is freed whole.
    conf_free(conf->programs);
    conf_free(conf->pid_conf);
    conf_free(conf);
}

// A program's list of PID pairs with pass flags, cut to MUX_PROG_MAX_PID with an Alarm line.
static int32_t read_pid_pairs(xml_doc_t *doc, const char *list, const char *ori_key, const char *map_key,
                              uint16_t *ori, uint16_t *map, uint16_t *pass)
{
    // The list name is passed through "%s" so that it is never taken as a format. Entries past
    // MUX_PROG_MAX_PID print an Alarm line and are not read, which keeps the three parallel arrays
    // from being overrun.
    int32_t n = conf_count(doc, "%s", list);
    if (n > MUX_PROG_MAX_PID) {
        conf_alarm(CONF_HERE);
        n = MUX_PROG_MAX_PID;
    }
    for (int k = 0; k < n; k++) {
        // PIDs land in the uint16_t fields by their low bits; pass takes 1 for YES and 0 for NO.
        conf_num(doc, CONF_HERE, CONF_ALARM, &ori[k], "%s[%d].%s", list, k, ori_key);
        conf_num(doc, CONF_HERE, CONF_ALARM, &map[k], "%s[%d].%s", list, k, map_key);
        conf_yesno(doc, CONF_HERE, CONF_ALARM, &pass[k], "%s[%d].pass", list, k);
    }
    return n;
}

// Keys are relative to the programinfo element that the caller has entered.
void analyze_node_program_info(xml_doc_t *doc, mux_prog_info_t *g)
{
    conf_fixed(doc, CONF_HERE, CONF_ALARM, g->Multicast_ip, sizeof g->Multicast_ip, "Multicast_ip");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &g->b_multicast, "Multicast");
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->ip_port, "net_port");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &g->sub_sfp, "sub_sfp");
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->sub_channel, "sub_channel");
    // The file counts channels from 1; this makes the value 0-based, saturating at INT32_MIN
    // rather than wrapping. It runs whether or not sub_channel was found.
    g->sub_channel = conf_sat_add(g->sub_channel, -1);
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->i_in_port, "from_port");
    // ip_in_bypass is read only for multicast programs, so this read depends on the Multicast read
    // above.
    if (g->b_multicast == 1)
        conf_yesno(doc, CONF_HERE, CONF_ALARM, &g->ip_in_bypass, "ip_in_bypass");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &g->scramble, "scramble");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &g->insert_pcr, "insert_pcr");
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->ori_service_id, "service_id.ori_service_id");
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->map_service_id, "service_id.map_service_id");
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->ori_pmt_pid, "pmt_pid.ori_pmt_pid");
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->map_pmt_pid, "pmt_pid.map_pmt_pid");
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->ori_pcr_pid, "pcr_pid.ori_pcr_pid");
    conf_num(doc, CONF_HERE, CONF_ALARM, &g->map_pcr_pid, "pcr_pid.map_pcr_pid");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &g->pcr_pass, "pcr_pid.pass");

    g->i_element_num = read_pid_pairs(doc, "elementary_pid", "ori_elementary_pid", "map_elementary_pid",
                                      g->ori_elementary_pid, g->map_elementary_pid, g->elementary_pid_PASS);
    g->ecm_num = read_pid_pairs(doc, "Ecm_pid", "ori_Ecm_pid", "map_Ecm_pid", g->ori_Ecm_pid, g->map_Ecm_pid,
                                g->Ecm_pass);
}

void analyze_node_PSI_SI_VEKTA(xml_doc_t *doc, vekta_conf_t *v)
{
    // One row per table: the element name, member pointers to its pass and period fields, the
    // enable default and the period default.
    struct table_row {
        const char *element;
        int32_t vekta_conf_t::*pass;
        int enabled;             // when enable is missing or unrecognised
        int32_t vekta_conf_t::*period;
        int32_t default_period;
    };
    static constexpr table_row rows[] = {
        {"VEKTA_PAT", &vekta_conf_t::pat_pass, 0, &vekta_conf_t::pat_period, 0},
        {"VEKTA_CAT", &vekta_conf_t::cat_pass, 0, &vekta_conf_t::cat_period, 0},
        {"VEKTA_PMT", &vekta_conf_t::pmt_pass, 0, &vekta_conf_t::pmt_period, 0},
        {"VEKTA_SDT", &vekta_conf_t::sdt_pass, 0, &vekta_conf_t::sdt_period, 0},
        {"VEKTA_NIT", &vekta_conf_t::nit_pass, 1, &vekta_conf_t::nit_period, 5000},
        {"VEKTA_EIT", &vekta_conf_t::eit_pass, 1, &vekta_conf_t::eit_period, 10000},
        {"VEKTA_BAT", &vekta_conf_t::bat_pass, 0, &vekta_conf_t::bat_period, 1000},
    };
    for (const auto &r : rows) {
        // The default is taken first, so a missing or unrecognised enable keeps it; pass is the
        // inverse of enabled. Example: with VEKTA_NIT.enable missing, enabled stays 1, nit_pass
        // becomes 0 and nit_period starts at 5000.
        int enabled = r.enabled;
        conf_yesno(doc, CONF_HERE, CONF_ALARM, &enabled, "%s.enable", r.element);
        v->*r.pass = !enabled;
        // The period is reset to its default before the read, so a missing period gives that
        // default rather than an older value.
        v->*r.period = r.default_period;
        conf_num(doc, CONF_HERE, CONF_ALARM, &(v->*r.period), "%s.period", r.element);
    }
    // eit_add_pass is not read from the file and is always cleared.
    v->eit_add_pass = 0;
}

// Expects the pid_bypass element to be entered and pid_conf to hold pid_conf_num entries.
void analyze_node_pid_bypass(xml_doc_t *doc, mux_conf_t *c)
{
    for (int i = 0; i < c->pid_conf_num; i++) {
        pid_bypass_item_t *p = &c->pid_conf[i];
        conf_yesno(doc, CONF_HERE, CONF_ALARM, &p->sub_sfp, "pid_conf[%d].sub_sfp", i);
        conf_num(doc, CONF_HERE, CONF_ALARM, &p->sub_channel, "pid_conf[%d].sub_channel", i);
        // Makes the 1-based channel from the file 0-based, saturating rather than wrapping; this
        // also runs when the key is missing.
        p->sub_channel = conf_sat_add(p->sub_channel, -1);
        conf_num(doc, CONF_HERE, CONF_ALARM, &p->from_port, "pid_conf[%d].from_port", i);
        conf_num(doc, CONF_HERE, CONF_ALARM, &p->ori_pid, "pid_conf[%d].ori_pid", i);
        conf_num(doc, CONF_HERE, CONF_ALARM, &p->map_pid, "pid_conf[%d].map_pid", i);
        conf_yesno(doc, CONF_HERE, CONF_ALARM, &p->scramble, "pid_conf[%d].scramble", i);
        conf_yesno(doc, CONF_HERE, CONF_ALARM, &p->Multicast, "pid_conf[%d].Multicast", i);
        conf_fixed(doc, CONF_HERE, CONF_ALARM, p->Multicast_ip, sizeof p->Multicast_ip, "pid_conf[%d].Multicast_ip", i);
        conf_num(doc, CONF_HERE, CONF_ALARM, &p->net_port, "pid_conf[%d].net_port", i);
    }
}

static void read_bypass_all(xml_doc_t *doc, mux_conf_t *c)
{
    // The text of from picks the source. The port and IP attributes are read from that same
    // element with CONF_ATTR, which still prints an Alarm line when they are missing.
    const char *from = conf_text(doc, CONF_HERE, CONF_ALARM, "bypass_all.from");
    if (!from)
        return;
    if (strcmp(from, "ASI") == 0) {
        c->bypass_from_ASI = 1;
        conf_num(doc, CONF_HERE, CONF_ATTR, &c->bypass_ASI_port, "bypass_all.from.port");
    } else if (strcmp(from, "SUB") == 0) {
        c->bypass_from_SUB = 1;
        conf_num(doc, CONF_HERE, CONF_ATTR, &c->bypass_SUB_code, "bypass_all.from.port");
        // SUB codes are counted from 1 in the file and stored 0-based.
        c->bypass_SUB_code = conf_sat_add(c->bypass_SUB_code, -1);
    } else {
        // Any text other than ASI or SUB takes this branch, which clears bypass_from_ASI and reads
        // a port and an IP.
        c->bypass_from_ASI = 0;
        conf_num(doc, CONF_HERE, CONF_ATTR, &c->bypass_IP_port, "bypass_all.from.port");
        conf_fixed(doc, CONF_HERE, CONF_ATTR, c->bypass_IP, sizeof c->bypass_IP, "bypass_all.from.IP");
    }
}

mux_conf_t *analyze_mux_config(const char *path)
{
    // On failure nullptr is returned. Otherwise the document is freed when the function returns,
    // after the pid_bypass subtree has been left, because locals are destroyed in reverse order of
    // construction.
    conf_doc file(path, "output_config", "Cann't set output_config as xml root!\n");
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    mux_conf_t *c = new_mux_config();
    // Optional switch; bypass_all is read only when it is exactly YES.
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->bypass_all_enable, "bypass_all_enable");
    if (c->bypass_all_enable == 1)
        read_bypass_all(doc, c);

    conf_num(doc, CONF_HERE, CONF_ALARM, &c->i_out_port, "outport");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->i_bitrate_kbps, "bitrate");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->pcr_insert_period_ms, "pcr_insert_period_ms");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->pack_204B, "pack_204B");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->Original_Network_ID, "Original_Network_ID");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->network_id, "network_id");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->ts_id, "ts_id");
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->pcr_debug, "pcr_debug");
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->burst, "burst");

    c->i_programs_out_num = conf_count(doc, "programs_out.programinfo");
    // With no programs, an Alarm line is printed and no program array is allocated.
    if (c->i_programs_out_num < 1) {
        conf_alarm(CONF_HERE);
    } else {
        c->programs = checking_new<mux_prog_info_t>(c->i_programs_out_num);
        for (int i = 0; i < c->i_programs_out_num; i++) {
            // Each iteration enters one programinfo element and leaves it at the end of the loop
            // body, so the next index is again resolved from the file's root. An entry that cannot
            // be entered is skipped with an Alarm line and keeps its allocated contents.
            conf_subtree prog(doc, "programs_out.programinfo[%d]", i);
            if (!prog.entered) {
                conf_alarm(CONF_HERE);
                continue;
            }
            analyze_node_program_info(doc, &c->programs[i]);
        }
    }

    // scramble_config is only checked for presence; nothing in it is read here.
    if (!xml_get_node("scramble_config", doc))
        conf_alarm(CONF_HERE);

    {
        // Scoped so that the root is restored before pid_bypass is looked up from the file's root.
        conf_subtree vekta(doc, "PSI_SI_VEKTA");
        if (vekta.entered)
            analyze_node_PSI_SI_VEKTA(doc, &c->vekta_conf);
        else
            conf_alarm(CONF_HERE);
    }

    conf_subtree bypass(doc, "pid_bypass");
    if (bypass.entered) {
        // Counted relative to pid_bypass; the entries are then read while it is still entered.
        c->pid_conf_num = conf_count(doc, "pid_conf");
        if (c->pid_conf_num > 0) {
            c->pid_conf = checking_new<pid_bypass_item_t>(c->pid_conf_num);
            analyze_node_pid_bypass(doc, c);
        }
    }
    return c;
}

void show_mux_config(const mux_conf_t *c, FILE *fp)
{
    if (!c || !fp)
        return;
    fprintf(fp, "out_port:%d bitrate:%d kbps programs:%d\n", c->i_out_port, c->i_bitrate_kbps,
            c->i_programs_out_num);
    // The source text follows a fixed precedence: multicast first, then SUB, then ASI.
    for (int i = 0; c->programs && i < c->i_programs_out_num; i++) {
        const mux_prog_info_t *g = &c->programs[i];
        if (g->b_multicast)
            fprintf(fp, "program %d: from IP %s:%d", i, g->Multicast_ip, g->ip_port);
        else if (g->sub_sfp)
            fprintf(fp, "program %d: from SUB code %d", i, g->sub_channel);
        else
            fprintf(fp, "program %d: from ASI %d", i, g->i_in_port);
        fprintf(fp, " service 0x%x->0x%x pmt 0x%x->0x%x pcr 0x%x->0x%x\n", g->ori_service_id, g->map_service_id,
                g->ori_pmt_pid, g->map_pmt_pid, g->ori_pcr_pid, g->map_pcr_pid);
        // Capped again at MUX_PROG_MAX_PID so that the parallel arrays are never overrun.
        for (int k = 0; k < g->i_element_num && k < MUX_PROG_MAX_PID; k++)
            fprintf(fp, "    es 0x%x->0x%x pass:%d\n", g->ori_elementary_pid[k], g->map_elementary_pid[k],
                    g->elementary_pid_PASS[k]);
    }
    for (int i = 0; c->pid_conf && i < c->pid_conf_num; i++) {
        const pid_bypass_item_t *p = &c->pid_conf[i];
        fprintf(fp, "pid 0x%x->0x%x from_port:%d multicast:%s\n", p->ori_pid, p->map_pid, p->from_port,
                p->Multicast_ip);
    }
    show_vekta_config(&c->vekta_conf, fp);
}
