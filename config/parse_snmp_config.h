// SNMP configuration: the identifiers the agent reports, the trap manager's address,
// which device events raise a trap, and the agent's community string.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int SNMP_EVENT_NUM = 26;
constexpr const char *SNMP_DEFAULT_COMMUNITY = "gantry";

struct snmp_event_conf_t {
    int32_t enabled;
    int32_t severity;    // 1 info, 2 warn, 4 critical
    int32_t id;
    int32_t value;       // INTEGER events
    char *info;
};

struct snmp_conf_t {
    char root_oid[100];
    char device_oid[100];
    char enterprise_oid[100];
    char remote_IP[20];
    snmp_event_conf_t event[SNMP_EVENT_NUM];
    // Optional key "community" (silent when missing); never shown in the clear, wiped
    // when the record is freed.
    char *community;
    int32_t community_len;
};

enum {
    SNMP_EVENT_BOOLEAN = 0,
    SNMP_EVENT_INTEGER = 1,
    SNMP_EVENT_STRING = 2,
};

struct xml_doc_t;

snmp_conf_t *new_snmp_config();
snmp_conf_t *analyze_snmp_config(const char *path);
void free_snmp_config(snmp_conf_t *conf);
void show_snmp_config(const snmp_conf_t *conf, FILE *fp);

// Fills the slot that the outcome element `name` (relative to the search root) names;
// 0, or -1 when it names no valid slot.
int analyze_event_conf(snmp_conf_t *conf, int kind, const char *name, xml_doc_t *doc, int32_t value);
