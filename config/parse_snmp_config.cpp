/*
 * Reads the SNMP configuration file, whose root must be snmp_conf, into a heap record, and prints
 * and frees that record. The record starts with the default community, which a community key in
 * the file replaces. Each event element whose trap flag is yes is entered and read according to
 * its type. Each outcome element of that event then chooses one of the SNMP_EVENT_NUM slots
 * through its own event_index, and fills and enables it. The record is released with
 * free_snmp_config, which wipes the community.
 */
#include "config/parse_snmp_config.h"

#include <cstring>

#include "common/xmalloc.h"
#include "config/conf_read.h"

snmp_conf_t *new_snmp_config()
{
    snmp_conf_t *c = checking_new<snmp_conf_t>();
    // The length is computed first because conf_set_str copies exactly that many characters. A
    // file without a community key is then still left with the default one.
    c->community_len = static_cast<int32_t>(strlen(SNMP_DEFAULT_COMMUNITY));
    c->community = conf_set_str(nullptr, SNMP_DEFAULT_COMMUNITY, c->community_len);
    return c;
}

void free_snmp_config(snmp_conf_t *conf)
{
    if (!conf)
        return;
    // Every one of the fixed slots has its info released, whether enabled or not.
    for (auto &e : conf->event)
        conf_free(e.info);
    conf_wipe_free(conf->community);
    conf_free(conf);
}

int analyze_event_conf(snmp_conf_t *c, int kind, const char *name, xml_doc_t *doc, int32_t value)
{
    int trap = 0;
    // An outcome whose trap flag is missing or not yes returns 0 and touches no slot.
    if (!conf_yesno(doc, CONF_HERE, CONF_ATTR, &trap, "%s.trap", name) || trap != 1) {
        return 0;
    }
    int32_t index = -1;
    // event_index must lie in 0..SNMP_EVENT_NUM-1. A missing or out-of-range index raises an
    // Alarm, returns -1 and changes no slot. For example, index 26 fails with 26 slots.
    if (!conf_num(doc, CONF_HERE, CONF_ATTR | CONF_SILENT, &index, "%s.event_index", name) || index < 0 ||
        index >= SNMP_EVENT_NUM) {
        conf_alarm(CONF_HERE);
        return -1;
    }
    snmp_event_conf_t *slot = &c->event[index];
    slot->enabled = 1;
    conf_num(doc, CONF_HERE, CONF_ATTR, &slot->id, "%s.id", name);
    const char *sev = conf_text(doc, CONF_HERE, CONF_ATTR, "%s.severity", name);
    // The severity words map to 1, 2 and 4. An unknown word raises an Alarm and leaves the slot's
    // earlier severity.
    if (sev) {
        if (strcmp(sev, "info") == 0)
            slot->severity = 1;
        else if (strcmp(sev, "warn") == 0)
            slot->severity = 2;
        else if (strcmp(sev, "critical") == 0)
            slot->severity = 4;
        else
            conf_alarm(CONF_HERE);
    }
    // Only INTEGER outcomes copy the event's value; the text of the outcome element itself becomes
    // info.
    if (kind == SNMP_EVENT_INTEGER)
        slot->value = value;
    conf_heap(doc, CONF_HERE, CONF_ALARM, &slot->info, "%s", name);
    return 0;
}

// One enabled event, relative to its element; -1 when it has no type.
static int read_event(xml_doc_t *doc, snmp_conf_t *c)
{
    // The type is read silently because its absence is reported as an error here. That is the only
    // case returning -1, and it makes the caller discard the whole record.
    const char *type = conf_text(doc, CONF_HERE, CONF_SILENT, "type");
    if (!type) {
        conf_error(CONF_HERE);
        return -1;
    }
    if (strcmp(type, "BOOLEAN") == 0) {
        analyze_event_conf(c, SNMP_EVENT_BOOLEAN, "true_info", doc, 0);
        analyze_event_conf(c, SNMP_EVENT_BOOLEAN, "false_info", doc, 0);
    } else if (strcmp(type, "PrintableString") == 0) {
        // A PrintableString event may have any number of info outcomes, each filling its own slot.
        // The "info[%d]" name fits the 32-byte buffer for any int index.
        int n = conf_count(doc, "info");
        for (int j = 0; j < n; j++) {
            char name[32];
            snprintf(name, sizeof name, "info[%d]", j);
            analyze_event_conf(c, SNMP_EVENT_STRING, name, doc, 0);
        }
    } else if (strcmp(type, "INTEGER") == 0) {
        // Both outcomes of an INTEGER event carry the same value, read from the event's value
        // element.
        int32_t value = 0;
        conf_num(doc, CONF_HERE, CONF_ALARM, &value, "value");
        analyze_event_conf(c, SNMP_EVENT_INTEGER, "true_info", doc, value);
        analyze_event_conf(c, SNMP_EVENT_INTEGER, "false_info", doc, value);
    } else {
        conf_alarm(CONF_HERE);
    }
    return 0;
}

snmp_conf_t *analyze_snmp_config(const char *path)
{
    conf_doc file(path, "snmp_conf", "Cann't snmp_conf as xml root!\n");
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    snmp_conf_t *c = new_snmp_config();
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->root_oid, sizeof c->root_oid, "root_oid");
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->remote_IP, sizeof c->remote_IP, "remote_IP");
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->device_oid, sizeof c->device_oid, "device_oid");
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->enterprise_oid, sizeof c->enterprise_oid, "enterprise_oid");

    // The default community is wiped before the file's text replaces it, and the new length is
    // stored with it.
    const char *community = conf_text(doc, CONF_HERE, CONF_SILENT, "community");
    if (community) {
        size_t len = strlen(community);
        conf_wipe_free(c->community);
        c->community = conf_set_str(nullptr, community, static_cast<int>(len));
        c->community_len = static_cast<int32_t>(len);
    }

    int n = conf_count(doc, "event");
    for (int k = 0; k < n; k++) {
        int trap = 0;
        // The trap flag is checked before entering the event subtree, so events without trap yes
        // are never entered.
        conf_yesno(doc, CONF_HERE, CONF_ATTR, &trap, "event[%d].trap", k);
        if (trap != 1)
            continue;
        conf_subtree event(doc, "event[%d]", k);
        if (!event.entered) {
            conf_alarm(CONF_HERE);
            continue;
        }
        // A typeless event aborts the whole read: the partly filled record is freed and null is
        // returned.
        if (read_event(doc, c) != 0) {
            free_snmp_config(c);
            return nullptr;
        }
    }
    return c;
}

void show_snmp_config(const snmp_conf_t *c, FILE *fp)
{
    if (!c || !fp)
        return;
    fprintf(fp, "remote_IP:%s\nroot_oid:%s\ndevice_oid:%s\nenterprise_oid:%s\n", c->remote_IP, c->root_oid,
            c->device_oid, c->enterprise_oid);
    // The community appears only as its length, and only enabled slots are listed.
    fprintf(fp, "community: <%d characters, hidden>\n", c->community_len);
    for (int i = 0; i < SNMP_EVENT_NUM; i++) {
        const snmp_event_conf_t *e = &c->event[i];
        if (e->enabled)
            fprintf(fp, "event %d: info:%s severity:%d id:%d value:%d\n", i, e->info ? e->info : "", e->severity,
                    e->id, e->value);
    }
}
