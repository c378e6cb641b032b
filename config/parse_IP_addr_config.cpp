/*
 * Builds the in-memory IP address configuration from an XML file whose root is IP_config, and also
 * frees and prints it. analyze_IP_addr_conf counts the address elements, allocates one
 * ip_addr_item_t for each and has read_address fill it. read_address calls read_programs, which
 * uses read_pid_list for each program's PID lists. The document lives only for the analyze call,
 * so every text is copied into the entry, into fixed buffers or heap names, before it returns.
 * free_IP_addr_conf releases the heap parts: the program names, the program arrays, the address
 * array and the block itself.
 */
#include "config/parse_IP_addr_config.h"

#include "common/common.h"
#include "config/conf_read.h"

ip_addr_conf_t *new_IP_addr_conf() { return checking_new<ip_addr_conf_t>(); }

// Null is tolerated at each level: a null block, a null address array, or an entry without
// programs.
void free_IP_addr_conf(ip_addr_conf_t *conf)
{
    if (!conf)
        return;
    for (int i = 0; conf->addr && i < conf->addr_num; i++) {
        ip_addr_item_t *a = &conf->addr[i];
        if (!a->progs)
            continue;
        for (int j = 0; j < a->prog_num; j++)
            conf_free(a->progs[j].name);
        conf_free(a->progs);
    }
    conf_free(conf->addr);
    conf_free(conf);
}

// A PID list below one program, cut to its limit with an Alarm line.
static int32_t read_pid_list(xml_doc_t *doc, int32_t *pids, int limit, const char *list, int a, int p)
{
    // The count is of the list's pid elements. Anything past limit is not read, so pids, a fixed
    // array of limit entries, is never overrun. Example: 70 elementary_pid entries against the
    // limit of 64 give an Alarm line and 64 reads.
    int32_t n = conf_count(doc, "address[%d].program[%d].%s.pid", a, p, list);
    if (n > limit) {
        conf_alarm(CONF_HERE);
        n = limit;
    }
    for (int k = 0; k < n; k++)
        conf_num(doc, CONF_HERE, CONF_ALARM, &pids[k], "address[%d].program[%d].%s.pid[%d]", a, p, list, k);
    return n;
}

static void read_programs(xml_doc_t *doc, ip_addr_item_t *e, int a)
{
    // Programs are counted per address. With none, progs is left as it was and no array is
    // allocated.
    e->prog_num = conf_count(doc, "address[%d].program", a);
    if (e->prog_num <= 0)
        return;
    e->progs = checking_new<ip_prog_item_t>(e->prog_num);
    for (int p = 0; p < e->prog_num; p++) {
        ip_prog_item_t *g = &e->progs[p];
        conf_num(doc, CONF_HERE, CONF_ALARM, &g->service_id, "address[%d].program[%d].service_id", a, p);
        conf_num(doc, CONF_HERE, CONF_ALARM, &g->pmt_pid, "address[%d].program[%d].pmt_pid", a, p);
        conf_num(doc, CONF_HERE, CONF_ALARM, &g->pcr_pid, "address[%d].program[%d].pcr_pid", a, p);
        conf_heap(doc, CONF_HERE, CONF_ALARM, &g->name, "address[%d].program[%d].name", a, p);
        // The returned counts are already cut to the array sizes, and show_IP_addr_conf relies on
        // them.
        g->es_num = read_pid_list(doc, g->es_pid, IP_PROG_MAX_ES, "elementary_pid", a, p);
        g->ecm_num = read_pid_list(doc, g->ecm_pid, IP_PROG_MAX_ECM, "ECM_pid", a, p);
    }
}

static void read_address(xml_doc_t *doc, ip_addr_item_t *e, int i)
{
    // Keys marked silent here are optional and print nothing when missing; all others print an
    // Alarm line. Each reader leaves its field as it was when the key is missing.
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &e->UDP_mode, "address[%d].UDP_mode", i);
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &e->fec_enable, "address[%d].fec_enable", i);
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &e->fec_row_enable, "address[%d].fec_row_enable", i);
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &e->fec_col_enable, "address[%d].fec_col_enable", i);
    // ip holds at most 19 characters; a longer text is refused with an Alarm line and the field is
    // left as it was.
    conf_fixed(doc, CONF_HERE, CONF_ALARM, e->ip, sizeof e->ip, "address[%d].ip", i);
    conf_num(doc, CONF_HERE, CONF_ALARM, &e->port, "address[%d].port", i);
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &e->drop_empty_pack, "address[%d].drop_empty_pack", i);
    conf_num(doc, CONF_HERE, CONF_ALARM, &e->form_port, "address[%d].form_port", i);
    conf_num(doc, CONF_HERE, CONF_SILENT, &e->fec_row_number, "address[%d].fec_row_number", i);
    conf_num(doc, CONF_HERE, CONF_SILENT, &e->fec_col_number, "address[%d].fec_col_number", i);

    // out_nibble is not read from the file: every entry gets 7.
    e->out_nibble = 7;

    // The returned text is valid only until the next XML call, so it is converted into the six MAC
    // bytes at once.
    const char *mac = conf_text(doc, CONF_HERE, CONF_SILENT, "address[%d].MAC", i);
    if (mac)
        mac_str_to_bytes(mac, e->MAC);

    // Preset so that a missing net_port keeps 1. A value that is read lands in the uint8_t field
    // by its low bits; for example, 258 becomes 2.
    e->net_port = 1;
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &e->form_ASI, "address[%d].form_ASI", i);
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &e->form_IP, "address[%d].form_IP", i);
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &e->ASI_demux, "address[%d].ASI_demux", i);
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &e->IP_demux, "address[%d].IP_demux", i);
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &e->form_MUX, "address[%d].form_MUX", i);
    conf_num(doc, CONF_HERE, CONF_ALARM, &e->net_port, "address[%d].net_port", i);

    // This test depends on the YES/NO flags read above, so those reads must stay before it; only
    // an exact 1 counts.
    if (e->IP_demux == 1 || e->form_IP == 1) {
        conf_fixed(doc, CONF_HERE, CONF_ALARM, e->form_ip_addr, sizeof e->form_ip_addr, "address[%d].form_ip_addr", i);
        conf_num(doc, CONF_HERE, CONF_ALARM, &e->form_ip_port, "address[%d].form_ip_port", i);
    }
    // Program lists are read only for demultiplexing entries; other entries keep prog_num and
    // progs as allocated.
    if (e->ASI_demux == 1 || e->IP_demux == 1)
        read_programs(doc, e, i);

    // Sources beyond IP_MAX_SOURCE are dropped with an Alarm line. This keeps source_num within
    // the fixed source_addr array, which is handed on as one block.
    e->sources.source_num = conf_count(doc, "address[%d].source_addr", i);
    if (e->sources.source_num > IP_MAX_SOURCE) {
        conf_alarm(CONF_HERE);
        e->sources.source_num = IP_MAX_SOURCE;
    }
    for (int k = 0; k < e->sources.source_num; k++)
        conf_fixed(doc, CONF_HERE, CONF_ALARM, e->sources.source_addr[k], sizeof e->sources.source_addr[k],
                   "address[%d].source_addr[%d]", i, k);
}

ip_addr_conf_t *analyze_IP_addr_conf(const char *path)
{
    // On failure nullptr is returned after the conf_doc message. The destructor frees the document
    // when the function returns, on every path.
    conf_doc file(path, "IP_config", "Cann't set IP_config as xml root!\n");
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    ip_addr_conf_t *c = new_IP_addr_conf();
    c->addr_num = conf_count(doc, "address");
    // No address elements give an empty configuration rather than null.
    if (c->addr_num <= 0)
        return c;
    c->addr = checking_new<ip_addr_item_t>(c->addr_num);
    for (int i = 0; i < c->addr_num; i++)
        read_address(doc, &c->addr[i], i);
    return c;
}

void show_IP_addr_conf(const ip_addr_conf_t *c, FILE *fp)
{
    if (!c || !fp)
        return;
    fprintf(fp, "addr_num:%d\n", c->addr_num);
    for (int i = 0; c->addr && i < c->addr_num; i++) {
        const ip_addr_item_t *a = &c->addr[i];
        fprintf(fp, "[%d] UDP_mode:%d ip:%s port:%d form_port:%d form_ASI:%d form_IP:%d form_MUX:%d "
                    "ASI_demux:%d IP_demux:%d\n",
                i, a->UDP_mode, a->ip, a->port, a->form_port, a->form_ASI, a->form_IP, a->form_MUX, a->ASI_demux,
                a->IP_demux);
        // The from-address line mirrors the condition under which read_address filled those
        // fields.
        if (a->form_IP || a->IP_demux)
            fprintf(fp, "    from ip:%s port:%d\n", a->form_ip_addr, a->form_ip_port);
        for (int p = 0; a->progs && p < a->prog_num; p++) {
            const ip_prog_item_t *g = &a->progs[p];
            fprintf(fp, "    program %d:", p);
            // PIDs are printed in hex, es before ecm, using the counts already capped at read
            // time.
            for (int k = 0; k < g->es_num; k++)
                fprintf(fp, " es 0x%x", g->es_pid[k]);
            for (int k = 0; k < g->ecm_num; k++)
                fprintf(fp, " ecm 0x%x", g->ecm_pid[k]);
            fprintf(fp, "\n");
        }
    }
}
