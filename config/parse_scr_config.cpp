/*
 * Reads the scrambler part of an output_config file into one heap record, prints it with the
 * secrets hidden, and frees it. The reader first roots the search at output_config.scramble_config
 * for the mode, the BISS texts and the channels, then at output_config.programs_out for the
 * programs. That order matters because the program step walks Channel_num and sizes each channel's
 * progs array. Every program is stored once per channel, at the same index, with its own copy of
 * the elementary PID list. The free function releases the inner arrays before the arrays that hold
 * them and wipes the three BISS texts.
 */
#include "config/parse_scr_config.h"

#include <cstring>

#include "common/xmalloc.h"
#include "config/conf_read.h"

scramble_conf_t *new_scramble_config() { return checking_new<scramble_conf_t>(); }

// Each entry's private_data is released before the array itself. n must not exceed the entries
// allocated; the readers ensure this by storing the count that read_descriptor_list returned.
static void free_descriptors(ca_descriptor_t *d, int n)
{
    if (!d)
        return;
    for (int i = 0; i < n; i++)
        conf_free(d[i].private_data);
    conf_free(d);
}

void free_scramble_config(scramble_conf_t *conf)
{
    if (!conf)
        return;
    // Each loop below tests its array pointer first. A record the reader left without Channel or
    // progs arrays, because a count was zero or a section was missing, therefore passes through
    // without indexing a null array.
    conf_wipe_free(conf->esw);
    conf_wipe_free(conf->key);
    conf_wipe_free(conf->sw);
    for (int c = 0; conf->Channel && c < conf->Channel_num; c++) {
        scr_channel_t *ch = &conf->Channel[c];
        free_descriptors(ch->cat_desc, ch->cat_desc_num);
        for (int i = 0; ch->progs && i < ch->prog_num; i++) {
            scr_prog_item_t *p = &ch->progs[i];
            free_descriptors(p->pmt_desc, p->pmt_desc_num);
            conf_free(p->AC_data);
            conf_free(p->es);
        }
        conf_free(ch->progs);
    }
    conf_free(conf->Channel);
    conf_free(conf);
}

// A heap text whose length goes into a narrow field: a longer text is cut to what the
// field can count (Alarm line), so the text and its length always agree.
template <class L>
static void read_counted_text(xml_doc_t *doc, conf_site site, unsigned flags, char **field, L *len_field, int max,
                              const char *path)
{
    // A negative result leaves both the text pointer handling and the length field to conf_heap's
    // outcome; the length field is not touched.
    int len = conf_heap(doc, site, flags, field, "%s", path);
    if (len < 0)
        return;
    // Example: a 300-character private_data with max 255 gets bytes 255..299 zeroed, so the text
    // now ends at index 255 and the stored length is 255. Without the cut, the cast to the uint8_t
    // field would keep only 300 mod 256 = 44.
    if (len > max) {
        conf_alarm(site);
        explicit_bzero(*field + max, static_cast<size_t>(len - max));
        len = max;
    }
    *len_field = static_cast<L>(len);
}

// One CA descriptor, relative to its element.
static void read_descriptor(xml_doc_t *doc, ca_descriptor_t *d)
{
    conf_num(doc, CONF_HERE, CONF_ALARM, &d->descriptor_tag, "descriptor_tag");
    conf_num(doc, CONF_HERE, CONF_ALARM, &d->ca_system_id, "ca_system_id");
    conf_num(doc, CONF_HERE, CONF_ALARM, &d->ca_pid, "ca_pid");
    read_counted_text(doc, CONF_HERE, CONF_ALARM, &d->private_data, &d->private_data_len, CA_PRIVATE_DATA_MAX,
                      "private_data");
}

// The list of descriptors below the current root: count, array, each entry read inside it.
static int32_t read_descriptor_list(xml_doc_t *doc, const char *list, ca_descriptor_t **out)
{
    // A count of zero or less returns at once and leaves *out untouched. The caller stores that
    // count as the list length, so the show and free loops bounded by it do nothing.
    int32_t n = conf_count(doc, "%s", list);
    if (n <= 0)
        return n;
    *out = checking_new<ca_descriptor_t>(n);
    for (int i = 0; i < n; i++) {
        conf_subtree entry(doc, "%s[%d]", list, i);
        // An entry that cannot be entered is reported and left as allocated. Later entries still
        // land at their own index.
        if (!entry.entered) {
            conf_error(CONF_HERE);
            continue;
        }
        read_descriptor(doc, &(*out)[i]);
    }
    return n;
}

static void read_channel(xml_doc_t *doc, scr_channel_t *ch)
{
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &ch->open, "open");
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &ch->ignore_emmg, "ignore_emmg");
    conf_num(doc, CONF_HERE, CONF_ALARM, &ch->Super_CAS_id, "Super_CAS_id");
    conf_fixed(doc, CONF_HERE, CONF_ALARM, ch->ECMG_IP, sizeof ch->ECMG_IP, "ECM_information.ECMG_IP");
    conf_num(doc, CONF_HERE, CONF_ALARM, &ch->ECMG_port, "ECM_information.ECMG_port");
    conf_num(doc, CONF_HERE, CONF_ALARM, &ch->ECM_channel_id, "ECM_information.ECM_channel_id");
    conf_fixed(doc, CONF_HERE, CONF_ALARM, ch->EMMG_IP, sizeof ch->EMMG_IP, "EMM_information.EMMG_IP");
    conf_num(doc, CONF_HERE, CONF_ALARM, &ch->EMMG_tcp_port, "EMM_information.EMMG_port");
    conf_num(doc, CONF_HERE, CONF_ALARM, &ch->EMMG_udp_port, "EMM_information.EMMG_port");
    conf_num(doc, CONF_HERE, CONF_ALARM, &ch->EMM_pid, "EMM_information.EMM_pid");

    conf_num(doc, CONF_HERE, CONF_ALARM, &ch->EMMG_mode, "EMM_information.EMMG_mode");
    // A mode read as zero is looked up again as text: TCP gives 2, UDP gives 1, and any other word
    // raises an Alarm and falls back to 2. A numeric 1 or 2 is kept without consulting the text.
    if (ch->EMMG_mode == 0) {
        const char *mode = conf_text(doc, CONF_HERE, CONF_ALARM, "EMM_information.EMMG_mode");
        if (mode) {
            if (strcmp(mode, "TCP") == 0) {
                ch->EMMG_mode = 2;
            } else if (strcmp(mode, "UDP") == 0) {
                ch->EMMG_mode = 1;
            } else {
                conf_alarm(CONF_HERE);
                ch->EMMG_mode = 2;
            }
        }
    }

    ch->cat_desc_num = read_descriptor_list(doc, "CAT_descriptor.descriptor", &ch->cat_desc);
}

void analyze_channel_config(xml_doc_t *doc, scramble_conf_t *c)
{
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->key_period, "key_period");

    // Only the BISS modes read texts, as attributes of scramble_mode: BISS-1 reads sw, and BISS-E
    // reads esw and key. Each text is cut at UINT16_MAX to fit its 16-bit length. An unknown mode
    // raises an Alarm and leaves scramble_mode as it was.
    const char *mode = conf_text(doc, CONF_HERE, CONF_ALARM, "scramble_mode");
    if (mode) {
        if (strcmp(mode, "Simulcrypt") == 0) {
            c->scramble_mode = SCR_MODE_SIMULCRYPT;
        } else if (strcmp(mode, "BISS-1") == 0) {
            c->scramble_mode = SCR_MODE_BISS1;
            read_counted_text(doc, CONF_HERE, CONF_ATTR, &c->sw, &c->sw_len, UINT16_MAX, "scramble_mode.sw");
        } else if (strcmp(mode, "BISS-E") == 0) {
            c->scramble_mode = SCR_MODE_BISSE;
            read_counted_text(doc, CONF_HERE, CONF_ATTR, &c->esw, &c->esw_len, UINT16_MAX, "scramble_mode.esw");
            read_counted_text(doc, CONF_HERE, CONF_ATTR, &c->key, &c->key_len, UINT16_MAX, "scramble_mode.key");
        } else {
            conf_alarm(CONF_HERE);
        }
    }

    // With no Channel elements the function returns with Channel never allocated. The program
    // step, show and free all test Channel before walking it.
    c->Channel_num = conf_count(doc, "Channel");
    if (c->Channel_num <= 0)
        return;
    c->Channel = checking_new<scr_channel_t>(c->Channel_num);
    for (int i = 0; i < c->Channel_num; i++) {
        conf_subtree channel(doc, "Channel[%d]", i);
        if (!channel.entered) {
            conf_error(CONF_HERE);
            continue;
        }
        read_channel(doc, &c->Channel[i]);
    }
}

// Item i of one channel, relative to the program's ca_channel element.
static void read_prog_item(xml_doc_t *doc, scr_prog_item_t *p, const scr_es_t *es, int es_num, int all, int any)
{
    // Each channel gets its own copy of the program's elementary PID list. This lets the caller
    // free its temporary list, and free_scramble_config releases one copy per item.
    p->es_num = static_cast<int16_t>(es_num);
    p->es = checking_new<scr_es_t>(es_num);
    memcpy(p->es, es, sizeof(scr_es_t) * static_cast<size_t>(es_num));
    p->all_scramble_flag = static_cast<int16_t>(all);
    p->scramble_flag = static_cast<int16_t>(any);
    read_counted_text(doc, CONF_HERE, CONF_ALARM, &p->AC_data, &p->AC_data_len, UINT16_MAX, "AC_data");
    conf_num(doc, CONF_HERE, CONF_ALARM, &p->ECM_pid, "ECM_pid");
    p->pmt_desc_num = read_descriptor_list(doc, "PMT_descriptor.descriptor", &p->pmt_desc);
}

void analyze_scr_node_program_info(xml_doc_t *doc, scramble_conf_t *c)
{
    // A file with no programinfo raises an Alarm, and no channel gets a progs array.
    int32_t programs = conf_count(doc, "programinfo");
    if (programs <= 0) {
        conf_alarm(CONF_HERE);
        return;
    }
    // Every channel gets an array sized for all programs before any program is read, so program i
    // always goes to progs[i]. A program skipped below, because it was not entered or has no
    // elementary PIDs, keeps its slot as allocated.
    for (int ch = 0; c->Channel && ch < c->Channel_num; ch++) {
        c->Channel[ch].prog_num = programs;
        c->Channel[ch].progs = checking_new<scr_prog_item_t>(programs);
    }

    int running = 0;    // kept across elementary PIDs and programs
    for (int i = 0; i < programs; i++) {
        conf_subtree prog(doc, "programinfo[%d]", i);
        if (!prog.entered) {
            conf_alarm(CONF_HERE);
            continue;
        }
        // all starts at 1 and any at 0; each PID's flag either clears all or sets any. Example:
        // flags 1, 0, 1 give all 0 and any 1; flags 1, 1 give all 1 and any 1; flags 0, 0 give all
        // 0 and any 0.
        int all = 1, any = 0;
        int32_t es_num = conf_count(doc, "elementary_pid");
        if (es_num <= 0) {
            debug_print("no elem pid \r\n");
            continue;
        }
        scr_es_t *es = checking_new<scr_es_t>(es_num);
        for (int e = 0; e < es_num; e++) {
            conf_num(doc, CONF_HERE, CONF_ALARM, &es[e].map_elementary_pid, "elementary_pid[%d].map_elementary_pid", e);
            conf_yesno(doc, CONF_HERE, CONF_ALARM, &running, "elementary_pid[%d].scramble_flag", e);
            es[e].scramble_flag = running ? 1 : 0;
            if (running)
                any = 1;
            else
                all = 0;
        }
        // The program's ca_channel entries are matched to channels by position:
        // scramble_control.ca_channel[ch] fills Channel[ch].progs[i].
        for (int ch = 0; c->Channel && ch < c->Channel_num; ch++) {
            conf_subtree ca(doc, "scramble_control.ca_channel[%d]", ch);
            if (!ca.entered) {
                conf_error(CONF_HERE);
                continue;
            }
            read_prog_item(doc, &c->Channel[ch].progs[i], es, es_num, all, any);
        }
        // es can be freed here because each read_prog_item call took its own copy of it.
        conf_free(es);
    }
}

// Returns null only when the file cannot be opened with output_config as root. A missing
// scramble_config or programs_out raises an Alarm, and the record is still returned with that part
// unread.
scramble_conf_t *analyze_scramble_config(const char *path)
{
    conf_doc file(path, "output_config", "Cann't set output_config as xml root!\n");
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    scramble_conf_t *c = new_scramble_config();
    if (xml_set_static_root("output_config.scramble_config", doc) != 0)
        conf_alarm(CONF_HERE);
    else
        analyze_channel_config(doc, c);
    if (xml_set_static_root("output_config.programs_out", doc) != 0)
        conf_alarm(CONF_HERE);
    else
        analyze_scr_node_program_info(doc, c);
    return c;
}

static const char *scr_mode_name(unsigned mode)
{
    // Mode values other than the three known ones print as "?".
    switch (mode) {
    case SCR_MODE_SIMULCRYPT: return "Simulcrypt";
    case SCR_MODE_BISS1: return "BISS-1";
    case SCR_MODE_BISSE: return "BISS-E";
    default: return "?";
    }
}

// Secrets appear only as their length.
static void show_secret(FILE *fp, const char *name, const char *text, unsigned len)
{
    if (text)
        fprintf(fp, "%s: <%u characters, hidden>\n", name, len);
    else
        fprintf(fp, "%s: <none>\n", name);
}

static void show_descriptors(FILE *fp, const char *what, const ca_descriptor_t *d, int n)
{
    for (int i = 0; d && i < n; i++)
        fprintf(fp, "      %s descriptor tag:0x%02x ca_system_id:0x%04x ca_pid:0x%04x private_data:%s\n", what,
                d[i].descriptor_tag, d[i].ca_system_id, d[i].ca_pid, d[i].private_data ? d[i].private_data : "");
}

void show_scramble_config(const scramble_conf_t *c, FILE *fp)
{
    if (!fp)
        return;
    if (!c) {
        fprintf(fp, "No configure to show!\n");
        return;
    }
    // The three BISS texts go through show_secret, so only their lengths reach fp. Descriptor
    // private_data and AC_data, by contrast, are printed as text.
    fprintf(fp, "scramble_mode:%s key_period:%u\n", scr_mode_name(c->scramble_mode), c->key_period);
    show_secret(fp, "sw", c->sw, c->sw_len);
    show_secret(fp, "esw", c->esw, c->esw_len);
    show_secret(fp, "key", c->key, c->key_len);
    for (int ch = 0; c->Channel && ch < c->Channel_num; ch++) {
        const scr_channel_t *h = &c->Channel[ch];
        fprintf(fp, "Channel %d: open:%d Super_CAS_id:0x%08x ECMG %s:%u ECM_channel_id:%u\n", ch, h->open,
                h->Super_CAS_id, h->ECMG_IP, h->ECMG_port, h->ECM_channel_id);
        fprintf(fp, "    EMMG %s tcp:%u udp:%u mode:%u EMM_pid:0x%04x ignore_emmg:%d\n", h->EMMG_IP, h->EMMG_tcp_port,
                h->EMMG_udp_port, h->EMMG_mode, h->EMM_pid, h->ignore_emmg);
        show_descriptors(fp, "CAT", h->cat_desc, h->cat_desc_num);
        for (int i = 0; h->progs && i < h->prog_num; i++) {
            const scr_prog_item_t *p = &h->progs[i];
            fprintf(fp, "    program %d: ECM_pid:0x%04x AC_data:%s all:%d any:%d\n", i, p->ECM_pid,
                    p->AC_data ? p->AC_data : "", p->all_scramble_flag, p->scramble_flag);
            for (int e = 0; p->es && e < p->es_num; e++)
                fprintf(fp, "      es 0x%04x scramble:%u\n", p->es[e].map_elementary_pid, p->es[e].scramble_flag);
            show_descriptors(fp, "PMT", p->pmt_desc, p->pmt_desc_num);
        }
    }
}
