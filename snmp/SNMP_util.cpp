/*
 * Holds the process-wide event hook, the reusable SNMPv1 trap message, the clocks and a few
 * formatting helpers. SNMP_event_notify forwards to whichever notifier SNMP_set_event_notifier
 * installed, and otherwise returns 0. A trap template is created by SNMP_trap_template_new and
 * linked into a fixed BER tree by SNMP_trap_template_build. The setters then only change values on
 * nodes of that tree, so the tree is encoded again for each trap. Setters that take text first
 * copy it into the template's own fields.
 */
#include "snmp/SNMP_util.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/xmalloc.h"
#include "config/parse_snmp_config.h"
#include "snmp/SNMP_agent.h"

// -------------------------------------------------------------- event hook

static SNMP_event_notifier event_notifier = nullptr;

int SNMP_event_notify(int event, const char *text, int code)
{
    // Returns 0 when no notifier is installed.
    return event_notifier ? event_notifier(event, text, code) : 0;
}

int SNMP_set_event_notifier(SNMP_event_notifier notifier)
{
    event_notifier = notifier;
    return 0;
}

void SNMP_clear_event_notifier() { event_notifier = nullptr; }

// ----------------------------------------------------------- trap template

namespace {

// Used by SNMP_trap_set_enterprise whenever it gets no usable enterprise.
const int default_enterprise[] = {1, 3, 6, 1, 4, 1, 51604, 2, 2, 1, 15, 1};
// Binding k is named 1.3.6.1.4.1.51604.2.2.1.k.0.
const int binding_base[] = {1, 3, 6, 1, 4, 1, 51604, 2, 2, 1};
constexpr int base_arcs = sizeof binding_base / sizeof binding_base[0];

// Value identifier of each binding (1 to 8).
constexpr uint8_t binding_type[TRAP_BINDINGS + 1] = {
    0, BER_INTEGER, BER_OCTET_STRING, BER_IPADDRESS, BER_OCTET_STRING, BER_INTEGER, BER_INTEGER, BER_OCTET_STRING,
    BER_TIMETICKS};

// Splits an identifier octet into class (top two bits), constructed bit and tag number (low five
// bits); 0xa4 gives class 2, constructed 1, tag 4.
void set_identifier(BER_node *n, uint8_t identifier, int value, const void *data, int length)
{
    set_BER_node(n, identifier >> 6, (identifier >> 5) & 1, identifier & 0x1f, value, data, length);
}

void set_text(BER_node *n, const char *text)
{
    set_identifier(n, BER_OCTET_STRING, 0, text, static_cast<int>(strlen(text)));
}

} // namespace

SNMP_trap_template *SNMP_trap_template_new()
{
    SNMP_trap_template *t = new SNMP_trap_template();
    t->tree = new_BER_tree();
    // Index 0 is left unset; the table starts at node 1.
    for (int i = 1; i < TRAP_NODES; i++)
        t->node[i] = new_BER_node(t->tree);
    return t;
}

int SNMP_trap_template_build(SNMP_trap_template *t)
{
    BER_node **n = t->node;
    // Links each node under its parent, in table order.
    static constexpr int parent[TRAP_NODES] = {
        0, 0, 1, 1, 1, 4, 4, 4, 4, 4, 4,
        10, 11, 11, 10, 14, 14, 10, 17, 17, 10, 20, 20, 10, 23, 23, 10, 26, 26, 10, 29, 29, 10, 32, 32};
    for (int i = 1; i < TRAP_NODES; i++) {
        // Detaching every node first lets build run again on the same template without linking a
        // node twice.
        list_del_init(&n[i]->sibling);
        list_init(&n[i]->children);
    }
    list_init(&t->tree->children);
    for (int i = 1; i < TRAP_NODES; i++)
        list_add_tail(&n[i]->sibling, parent[i] ? &n[parent[i]]->children : &t->tree->children);

    set_identifier(n[TRAP_MESSAGE], BER_SEQUENCE, 0, nullptr, 0);
    set_identifier(n[TRAP_VERSION], BER_INTEGER, 0, nullptr, 0);
    SNMP_trap_set_community(t, SNMP_DEFAULT_COMMUNITY, static_cast<int>(strlen(SNMP_DEFAULT_COMMUNITY)));
    set_identifier(n[TRAP_PDU], BER_TRAP, 0, nullptr, 0);
    SNMP_trap_set_enterprise(t, nullptr, 0);
    set_identifier(n[TRAP_AGENT_ADDR], BER_IPADDRESS, 0, nullptr, 4);
    // Generic trap 6, enterpriseSpecific; the event code goes in the specific field.
    set_identifier(n[TRAP_GENERIC], BER_INTEGER, 6, nullptr, 0);
    set_identifier(n[TRAP_SPECIFIC], BER_INTEGER, 0, nullptr, 0);
    set_identifier(n[TRAP_TIME_STAMP], BER_TIMETICKS, 0, nullptr, 4);
    set_identifier(n[TRAP_BIND_LIST], BER_SEQUENCE, 0, nullptr, 0);

    int arcs[base_arcs + 2];
    memcpy(arcs, binding_base, sizeof binding_base);
    for (int k = 1; k <= TRAP_BINDINGS; k++) {
        arcs[base_arcs] = k;
        arcs[base_arcs + 1] = 0;
        // Example: k = 3 names 1.3.6.1.4.1.51604.2.2.1.3.0.
        t->binding_oid_len[k] = build_BER_oid(arcs, base_arcs + 2, t->binding_oid[k], sizeof t->binding_oid[k]);
        int seq = trap_binding_value(k) - 2;
        set_identifier(n[seq], BER_SEQUENCE, 0, nullptr, 0);
        set_identifier(n[seq + 1], BER_OID, 0, t->binding_oid[k], t->binding_oid_len[k]);
        set_identifier(n[seq + 2], binding_type[k], 0, nullptr, 0);
    }
    // The pointer into get_system_name's static buffer, read at build time.
    t->system_name = get_system_name(nullptr);
    set_text(n[trap_binding_value(2)], t->system_name);
    snprintf(t->mac_text, sizeof t->mac_text, "xx:xx:xx:xx:xx:xx");
    set_text(n[trap_binding_value(4)], t->mac_text);
    snprintf(t->text, sizeof t->text, "problem");
    set_text(n[trap_binding_value(7)], t->text);
    return 0;
}

void SNMP_trap_template_free(SNMP_trap_template *t)
{
    if (!t)
        return;
    free_BER_tree(t->tree);
    delete t;
}

void SNMP_trap_set_community(SNMP_trap_template *t, const char *data, int len)
{
    // A null pointer or a non-positive length gives an empty community.
    t->community.assign(data ? data : "", data && len > 0 ? static_cast<size_t>(len) : 0);
    set_identifier(t->node[TRAP_COMMUNITY], BER_OCTET_STRING, 0, t->community.data(),
                   static_cast<int>(t->community.size()));
}

void SNMP_trap_set_enterprise(SNMP_trap_template *t, const uint8_t *oid, int len)
{
    // An empty identifier or one longer than the template's buffer falls back to the default
    // enterprise.
    if (oid && len > 0 && len <= static_cast<int>(sizeof t->enterprise)) {
        memcpy(t->enterprise, oid, static_cast<size_t>(len));
        t->enterprise_len = len;
    } else {
        t->enterprise_len = build_BER_oid(default_enterprise, sizeof default_enterprise / sizeof(int), t->enterprise,
                                          sizeof t->enterprise);
    }
    set_identifier(t->node[TRAP_ENTERPRISE], BER_OID, 0, t->enterprise, t->enterprise_len);
}

void SNMP_trap_set_interface(SNMP_trap_template *t, const uint8_t ip[4], const uint8_t mac[6])
{
    // Packs the address most significant byte first: {1, 2, 3, 4} gives 0x01020304, stored in both
    // the agent-addr field and binding 3.
    int addr = static_cast<int>((static_cast<uint32_t>(ip[0]) << 24) | (ip[1] << 16) | (ip[2] << 8) | ip[3]);
    t->node[TRAP_AGENT_ADDR]->value = addr;
    t->node[trap_binding_value(3)]->value = addr;
    snprintf(t->mac_text, sizeof t->mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    set_text(t->node[trap_binding_value(4)], t->mac_text);
}

int SNMP_trap_set_event(SNMP_trap_template *t, int event, int code, int severity, const char *text)
{
    if (!text)
        text = "Unknown event";
    size_t len = strlen(text);
    // The text and its terminator must fit; otherwise -1 and nothing is changed.
    if (len >= sizeof t->text)
        return -1;
    memcpy(t->text, text, len + 1);
    // The code goes both into the specific-trap field and into binding 5.
    t->node[TRAP_SPECIFIC]->value = code;
    t->node[trap_binding_value(1)]->value = event;
    t->node[trap_binding_value(5)]->value = code;
    t->node[trap_binding_value(6)]->value = severity;
    set_text(t->node[trap_binding_value(7)], t->text);
    return 0;
}

void SNMP_trap_set_uptime(SNMP_trap_template *t, uint32_t ticks)
{
    t->node[TRAP_TIME_STAMP]->value = static_cast<int>(ticks);
    t->node[trap_binding_value(8)]->value = static_cast<int>(ticks);
}

// --------------------------------------------------------------- time

int64_t SNMP_monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t SNMP_uptime_ticks(int64_t start_ms, int64_t now_ms)
{
    int64_t d = now_ms - start_ms;
    // Hundredths of a second, 0 when now precedes start. Example: 12345 ms gives 1234 ticks. The
    // conversion wraps to 0 after 2^32 ticks, about 497 days.
    return d < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(d / 10));
}

// ------------------------------------------------------------------ misc

const char *gen_trap_xml(const char *type, const char *name, const char *event, int port, const char *ip, int value,
                         const char *info)
{
    // Static buffer: each call overwrites the text returned by the previous one.
    static char buf[1500];
    if (!type || !name || !event)
        return nullptr;
    int n = snprintf(buf, sizeof buf, "<trap type=\"%s\"><name>%s</name><event>%s</event><port>%d</port><info>%s</info>",
                     type, name, event, port, info ? info : "");
    auto append = [&](const char *fmt, auto arg) {
        // Once a write has been truncated, n is at least the buffer size and later appends are
        // skipped.
        if (n >= 0 && n < static_cast<int>(sizeof buf))
            n += snprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, arg);
    };
    // Only IP_IN and IP_OUT traps get an ip element, and only RATE traps get a value element.
    if (strcmp(type, "IP_IN") == 0 || strcmp(type, "IP_OUT") == 0)
        append("<ip>%s</ip>", ip ? ip : "");
    else if (strcmp(type, "RATE") == 0)
        append("<value>%d</value>", value);
    append("%s", "</trap>");
    return buf;
}

int abs_diff(const int *a, const int *b)
{
    // The difference is taken in long before its magnitude; e.g. 3 and 10 give 7.
    long d = static_cast<long>(*a) - *b;
    return static_cast<int>(d < 0 ? -d : d);
}
