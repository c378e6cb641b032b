// Device events and the SNMPv1 trap message: the event codes, the one
// process-wide event hook through which every reporter of the daemon passes
// its events, and the trap template that the agent fills for each trap.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/BER_tree.h"

// Each code indexes the slot of the same number in snmp_conf_t::event.
enum status_event {
    STATUS_EVENT_UI_CONNECT = 0,           // "IP %s connect management UI"
    STATUS_EVENT_UI_DISCONNECT = 1,        // "IP %s disconnect management UI"
    STATUS_EVENT_POWER_ON = 2,             // "Device is power on"
    STATUS_EVENT_POWER_OFF = 3,            // "Device is power off"
    STATUS_EVENT_ASI_IN_LOCKED = 4,        // code 202 + 3i
    STATUS_EVENT_ASI_IN_UNLOCKED = 5,      // code 203 + 3i
    STATUS_EVENT_SDRAM_OVERFLOW = 6,       // "Output SDRAM overflow"
    STATUS_EVENT_SDRAM_RESUME = 7,         // "Output SDRAM overflow resume"
    STATUS_EVENT_RATE_HIGH = 8,            // code 302 + 3p
    STATUS_EVENT_RATE_HIGH_RESUME = 9,     // code 301 + 3p
    STATUS_EVENT_RATE_LOW = 10,            // code 303 + 3p
    STATUS_EVENT_RATE_LOW_RESUME = 11,     // code 301 + 3p
    STATUS_EVENT_SCR_CHANNEL_OPEN = 12,    // code 502 + 4p + 3j
    STATUS_EVENT_SCR_CHANNEL_CLOSE = 13,   // code 503 + 4p + 3j
    STATUS_EVENT_ECMG_OK = 14,             // code 614 + 4p
    STATUS_EVENT_ECMG_ABNORMAL = 15,       // code 615 + 4p
    STATUS_EVENT_EMMG_OK = 16,             // code 714 + 4p
    STATUS_EVENT_EMMG_ABNORMAL = 17,       // code 715 + 4p
    STATUS_EVENT_APPLY_IP_OUT = 18,        // "User apply TS/IP"
    STATUS_EVENT_APPLY_REBOOT = 20,        // "User apply reboot"
    STATUS_EVENT_APPLY_FACTORY = 21,       // "User apply factory setting"
    STATUS_EVENT_APPLY_IP_IN = 22,         // "User apply IP/TS"
    STATUS_EVENT_APPLY_UPDATE = 23,        // "User apply update"
    STATUS_EVENT_APPLY_MUX = 24,           // "User apply MUX port %d"
    STATUS_EVENT_NUM = 26,
};

// The event hook: int (event code, text or null, code or -1 for none).
typedef int (*SNMP_event_notifier)(int event, const char *text, int code);
// The installed notifier's result; 0 when none is installed.
int SNMP_event_notify(int event, const char *text, int code);
int SNMP_set_event_notifier(SNMP_event_notifier notifier);
void SNMP_clear_event_notifier();

// The trap message: the tree and its 34 nodes, node[1..34] in build order
// (message, version, community, Trap-PDU, enterprise, agent-addr,
// generic-trap, specific-trap, time-stamp, bindings, then SEQUENCE, name
// and value of each of the eight bindings). Binding k is named
// 1.3.6.1.4.1.51604.2.2.1.k.0: 1 event, 2 system name, 3 address, 4 MAC
// text, 5 code, 6 severity, 7 text, 8 uptime.
enum { TRAP_NODES = 35, TRAP_BINDINGS = 8, TRAP_TEXT_MAX = 1500 };
enum { TRAP_MESSAGE = 1, TRAP_VERSION = 2, TRAP_COMMUNITY = 3, TRAP_PDU = 4, TRAP_ENTERPRISE = 5,
       TRAP_AGENT_ADDR = 6, TRAP_GENERIC = 7, TRAP_SPECIFIC = 8, TRAP_TIME_STAMP = 9, TRAP_BIND_LIST = 10 };
// The value node of binding k (1 to 8).
constexpr int trap_binding_value(int k) { return 10 + 3 * k; }

struct SNMP_trap_template {
    BER_tree_head *tree;
    BER_node *node[TRAP_NODES];
    // Content the nodes point at; lives as long as the template.
    std::string community;
    uint8_t enterprise[100];
    int enterprise_len;
    uint8_t binding_oid[TRAP_BINDINGS + 1][16];
    int binding_oid_len[TRAP_BINDINGS + 1];
    const char *system_name;
    char mac_text[18];
    char text[TRAP_TEXT_MAX];
};

SNMP_trap_template *SNMP_trap_template_new();
// Sets every node (defaults: community `gantry`, the built-in enterprise,
// the system name, "xx:xx:xx:xx:xx:xx", "problem") and links the message.
int SNMP_trap_template_build(SNMP_trap_template *t);
void SNMP_trap_template_free(SNMP_trap_template *t);

// Fillers of the agent's notifier.
void SNMP_trap_set_community(SNMP_trap_template *t, const char *data, int len);
// BER content of an enterprise identifier; a null or empty one puts back
// the built-in enterprise.
void SNMP_trap_set_enterprise(SNMP_trap_template *t, const uint8_t *oid, int len);
// Address bytes in dotted order into agent-addr and binding 3; the MAC as
// text into binding 4.
void SNMP_trap_set_interface(SNMP_trap_template *t, const uint8_t ip[4], const uint8_t mac[6]);
// The event's fields; 0, or -1 when the text does not fit the template.
int SNMP_trap_set_event(SNMP_trap_template *t, int event, int code, int severity, const char *text);
void SNMP_trap_set_uptime(SNMP_trap_template *t, uint32_t ticks);

// Hundredths of a second from start_ms to now_ms (milliseconds of a
// monotonic clock), modulo 2^32.
uint32_t SNMP_uptime_ticks(int64_t start_ms, int64_t now_ms);
int64_t SNMP_monotonic_ms();

// One trap as an XML text in a buffer of the module (valid until the next
// call), or null when type, name or event is null.
const char *gen_trap_xml(const char *type, const char *name, const char *event, int port, const char *ip, int value,
                         const char *info);

int abs_diff(const int *a, const int *b);
