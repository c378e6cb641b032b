// The daemon's SNMPv1 agent: answers GetRequests on UDP port 161 for
// sysUpTime.0 and the configured device-information object, and sends a
// trap to the configured manager for each enabled device event.
//
// It runs in the daemon's one thread: its socket is a descriptor watcher of
// the event loop, the daemon's periodic job calls SNMP_agent_check_events,
// and every reporter passes its events through SNMP_event_notify.
//
//   start-up:  SNMP_agent_init(ctx); SNMP_agent_load_config(SNMP_CONF_PATH);
//   APPLY:     SNMP_agent_load_config(path)   (at any time)
//   periodic:  SNMP_agent_check_events()      (every 10 s or more)
//   events:    SNMP_event_notify(STATUS_EVENT_..., text, code or -1)
//   shutdown:  SNMP_agent_close()             (after the loop has ended)
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "snmp/BER_tree.h"
#include "snmp/SNMP_util.h"

struct halyx_handler;
struct halyx_fd_watch;
struct snmp_conf_t;

#define SNMP_CONF_PATH "/home/httpd/saved_conf/SNMP_conf.xml"
#define SNMP_SYSNAME_PATH "/home/httpd/sysname.xml"

enum { SNMP_AGENT_PORT = 161, SNMP_TRAP_PORT = 162, SNMP_MSG_MAX = 1500, SNMP_OID_MAX_ARCS = 30,
       SNMP_OID_MAX_LEN = 100, SNMP_SYSNAME_MAX = 199 };
enum { SNMP_ERR_TOO_BIG = 1, SNMP_ERR_NO_SUCH_NAME = 2 };

struct s_SNMP_agent_t {
    int server_sock_fd;               // bound to port 161; -1 when closed or failed
    int client_sock_fd;               // sends the traps; -1 when closed or failed
    struct sockaddr_in requester_addr;
    struct sockaddr_in manager_addr;  // remote_IP, port 162
    int manager_valid;                // remote_IP parsed as an IPv4 address
    SNMP_trap_template *trap_template;
    snmp_conf_t *conf;
    int64_t start_ms;                 // monotonic clock at SNMP_agent_init
};

extern s_SNMP_agent_t s_SNMP_agent;

// 0, or -1 when the agent already runs or port 161 cannot be bound (traps
// work all the same). ctx may be null: no watcher is registered.
int SNMP_agent_init(halyx_handler *ctx);
// Replaces the configuration, manager address, community, device OID and
// trap enterprise; a file that does not load leaves the agent without
// configuration (no traps; the earlier device OID and community stay). 0.
int SNMP_agent_load_config(const char *path);
void SNMP_agent_close();

// The watcher's callback: receives and answers one datagram; 0, or -1 when
// nothing was answered.
int snmp_rcv_interface(halyx_handler *ctx, halyx_fd_watch *watch);
// Decodes, answers and sends to the requester; 0.
int SNMP_agent_answer(s_SNMP_agent_t *agent, const uint8_t *bytes, int length);
// The answer to one message into out: its length, or -1 when the message
// gets no answer (unparsable, not an SNMPv1 GetRequest, foreign community).
// An answer longer than SNMP_MSG_MAX or capacity is the tooBig answer.
int SNMP_agent_build_answer(s_SNMP_agent_t *agent, const uint8_t *bytes, int length, uint8_t *out, int capacity);

// Per binding: 0 answered or skipped, -1 a name not served (or no device
// OID), -2 a private variable.
int SNMP_agent_get_responder(BER_tree_head *tree, BER_node *name, BER_node *value);
typedef int (*SNMP_varbind_fn)(BER_tree_head *tree, BER_node *name, BER_node *value);
// The last result of fn over the bindings in order (stopping at the first
// negative one); -1 for a message without PDU fields or binding list.
int SNMP_traversal_get(BER_tree_head *tree, SNMP_varbind_fn fn);
// Tag number of the PDU, -1 when the message has none.
int SNMP_get_pdu_type(BER_tree_head *tree);
int SNMP_set_pdu_type(BER_tree_head *tree, int tag);
int SNMP_set_error_status(BER_tree_head *tree, int status, int index);

// The system name (read once per process from SNMP_SYSNAME_PATH, "???"
// when missing or empty) and, when model_code is given, the model code.
const char *get_system_name(int *model_code);
int get_model_code();
// The device-information record into buf (at least 35 + 199 bytes); its length.
int SNMP_device_info(uint8_t *buf, int capacity);

// Where the system name and the interface's addresses are read (tests and
// fuzzing; SNMP_SYSNAME_PATH and "eth0" by default, "" for none). The name
// is read at the first use after the call.
void SNMP_agent_set_sources(const char *sysname_path, const char *ifname);

// An optional hook of the agent, called with the address of an int holding -1.
typedef int (*SNMP_agent_notify_fn)(int *status);
int SNMP_agent_set_notify(SNMP_agent_notify_fn fn);
int SNMP_agent_clear_notify();
int SNMP_agent_call_notify();

// Traps: the notifier the agent installs; 0, or -1 for an event code outside 0 to 25.
int SNMP_agent_event_notifier(int event, const char *text, int code);
// The status checks (input lock, output bitrate, scrambler connections),
// reporting only changes; 0, or -1 without configuration or template.
int SNMP_agent_check_events();
// Forgets the states the status checks remember (tests).
void SNMP_agent_reset_event_states();
