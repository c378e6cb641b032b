/*
 * Answers SNMPv1 GetRequests that arrive on the agent's UDP socket, and sends traps for device
 * events to a configured manager. A datagram read by snmp_rcv_interface goes to
 * SNMP_agent_build_answer. That function parses it into a BER tree and checks the version, PDU
 * type and community. SNMP_agent_get_responder then fills each binding's value in place, and the
 * same tree, retagged as a GetResponse, is encoded back. Traps flow the other way:
 * SNMP_agent_check_events and other reporters call SNMP_event_notify, which reaches
 * SNMP_agent_event_notifier once SNMP_agent_init has installed it. The global s_SNMP_agent and the
 * file-scope settings below are shared state that SNMP_agent_load_config updates.
 */
#include "snmp/SNMP_agent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "common/common.h"
#include "common/xmalloc.h"
#include "config/parse_snmp_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "server/halyx_handler.h"
#include "xml/xml_api.h"

// Sockets start at -1 and the template at null; SNMP_agent_init reads a non-null template as
// "already running", and snmp_rcv_interface drops datagrams while it is null.
s_SNMP_agent_t s_SNMP_agent = {-1, -1, {}, {}, 0, nullptr, nullptr, 0};

namespace {

// Settings that outlive a failed configuration load.
std::string community = SNMP_DEFAULT_COMMUNITY;
// BER content of the configured device object; a length of 0 makes SNMP_agent_get_responder refuse
// every binding, so no GET gets values back until a configuration supplies a valid identifier.
uint8_t device_oid[SNMP_OID_MAX_LEN];
int device_oid_len = 0;
// A length of 0 is passed on to SNMP_trap_set_enterprise, which then uses its default enterprise.
uint8_t enterprise_oid[SNMP_OID_MAX_LEN];
int enterprise_oid_len = 0;

// One watcher structure reused across re-initialisations; watch_ctx records which loop it is
// registered with so it can be unregistered there.
halyx_fd_watch rcv_watch;
halyx_handler *watch_ctx = nullptr;

// Time of the last interface read for traps; cleared by SNMP_agent_init so the first trap after it
// reads the interface.
bool interface_read = false;
int64_t interface_read_ms = 0;

SNMP_agent_notify_fn agent_notify = nullptr;

std::string sysname_path = SNMP_SYSNAME_PATH;
std::string ifname = "eth0";
// Cleared by SNMP_agent_set_sources so get_system_name reads the file again at its next call.
bool sysname_loaded = false;

// 1.3.6.1.2.1.1.3.0 and the three private variables 1.3.6.1.4.1.5862.3.1.1.{1,5,13}.0.
constexpr uint8_t sys_uptime_oid[] = {0x2b, 6, 1, 2, 1, 1, 3, 0};
// A GET naming any of these gets result -2 from SNMP_agent_get_responder, which becomes a
// noSuchName answer.
constexpr uint8_t private_oids[3][12] = {
    {0x2b, 6, 1, 4, 1, 0xad, 0x66, 3, 1, 1, 1, 0},
    {0x2b, 6, 1, 4, 1, 0xad, 0x66, 3, 1, 1, 5, 0},
    {0x2b, 6, 1, 4, 1, 0xad, 0x66, 3, 1, 1, 13, 0},
};

// A name's content begins with the given identifier (length first).
bool oid_begins_with(const BER_node *name, const uint8_t *oid, int len)
{
    // A prefix test: a name longer than the identifier still matches when its first len bytes
    // agree, so anything under sysUpTime.0 is answered as sysUpTime.0.
    return name->length >= len && name->data && memcmp(name->data, oid, static_cast<size_t>(len)) == 0;
}

// Hundredths of a second since SNMP_agent_init set start_ms.
uint32_t uptime_ticks() { return SNMP_uptime_ticks(s_SNMP_agent.start_ms, SNMP_monotonic_ms()); }

void put_le32(uint8_t *p, uint32_t v)
{
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The PDU of a parsed message: the last child of the top-level SEQUENCE.
BER_node *message_pdu(BER_tree_head *tree)
{
    if (!tree || list_empty(&tree->children))
        return nullptr;
    // Only the first top-level node is examined; snmp_message separately rejects trees with more
    // than one.
    BER_node *msg = list_entry(tree->children.next, BER_node, sibling);
    if (!BER_is_constructed(msg))
        return nullptr;
    BER_node *pdu = BER_last_child(&msg->children);
    // Null unless the last child is constructed, so a message whose last element is a plain value
    // has no PDU.
    return pdu && BER_is_constructed(pdu) ? pdu : nullptr;
}

BER_node *new_integer(BER_tree_head *tree, int value)
{
    BER_node *n = new_BER_node(tree);
    // Universal class, primitive, tag 2: a BER INTEGER holding value.
    set_BER_node(n, BER_CLASS_UNIVERSAL, 0, 2, value, nullptr, 0);
    return n;
}

// Gives a PDU that lacks fields the four a response needs: the request-id
// (kept when present, else 0), error-status, error-index and the binding
// list (kept when present, else empty). A complete PDU is left as it is.
void complete_pdu(BER_tree_head *tree, BER_node *pdu)
{
    // Example: a PDU holding only the request-id 7 has count 1 and no constructed last child, so
    // it becomes 7, 0, 0 and an empty SEQUENCE.
    int count = BER_child_count(&pdu->children);
    BER_node *first = BER_child(&pdu->children, 0);
    BER_node *last = BER_last_child(&pdu->children);
    BER_node *bindings = last && BER_is_constructed(last) ? last : nullptr;
    if (count >= 4 && bindings)
        return;
    // The first child counts as request-id only when it is an INTEGER and not the binding list
    // itself.
    BER_node *request_id = first && first != bindings && first->identifier == BER_INTEGER ? first : nullptr;
    // Reinitialising the child list detaches every old child; only the request-id and binding list
    // are relinked, so any other children drop out of the encoding.
    list_init(&pdu->children);
    if (!request_id)
        request_id = new_integer(tree, 0);
    if (!bindings) {
        bindings = new_BER_node(tree);
        // Constructed universal tag 0x10: an empty SEQUENCE.
        set_BER_node(bindings, BER_CLASS_UNIVERSAL, 1, 0x10, 0, nullptr, 0);
    }
    list_add_tail(&request_id->sibling, &pdu->children);
    // error-status and error-index both start at 0; callers overwrite them with
    // SNMP_set_error_status.
    list_add_tail(&new_integer(tree, 0)->sibling, &pdu->children);
    list_add_tail(&new_integer(tree, 0)->sibling, &pdu->children);
    list_add_tail(&bindings->sibling, &pdu->children);
}

// An SNMPv1 message and nothing behind it: one SEQUENCE whose version is the
// INTEGER 0, or 1 (what managers send for version 2c).
bool snmp_message(BER_tree_head *tree)
{
    // next differing from prev means two or more top-level nodes, e.g. trailing bytes after the
    // message.
    if (list_empty(&tree->children) || tree->children.next != tree->children.prev)
        return false;
    BER_node *msg = list_entry(tree->children.next, BER_node, sibling);
    BER_node *version = msg->identifier == BER_SEQUENCE ? BER_child(&msg->children, 0) : nullptr;
    return version && version->identifier == BER_INTEGER && (version->value == 0 || version->value == 1);
}

bool community_matches(const BER_node *node)
{
    // The length must equal the community's exactly; an empty community matches an empty string
    // without calling memcmp.
    return node && node->identifier == BER_OCTET_STRING && node->length == static_cast<int>(community.size()) &&
           (node->length == 0 || memcmp(node->data, community.data(), community.size()) == 0);
}

// Strict dotted IPv4 text; the unspecified and broadcast addresses are no manager.
bool parse_manager(const char *text, struct sockaddr_in *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    // The trap port is filled in even when the text is rejected.
    addr->sin_port = htons(SNMP_TRAP_PORT);
    if (!text || inet_pton(AF_INET, text, &addr->sin_addr) != 1)
        return false;
    return addr->sin_addr.s_addr != htonl(INADDR_ANY) && addr->sin_addr.s_addr != htonl(INADDR_BROADCAST);
}

// BER content of a dotted identifier; 0 when it has fewer than 3 arcs, more
// than SNMP_OID_MAX_ARCS or does not encode.
int encode_oid_text(const char *text, uint8_t *out)
{
    // One arc more than allowed, to tell a long identifier from one that fits.
    int arcs[SNMP_OID_MAX_ARCS + 1];
    // Asking for one arc more than allowed lets a too-long identifier be told apart from one that
    // fills the limit exactly.
    int n = analyze_oid_str(text, arcs, SNMP_OID_MAX_ARCS + 1);
    if (n > SNMP_OID_MAX_ARCS) {
        print_error();
        return 0;
    }
    // Example: "1.3.6" has 3 arcs and is encoded, while "1.3" gives 0, which callers store as "no
    // identifier".
    return n >= 3 ? build_BER_oid(arcs, n, out, SNMP_OID_MAX_LEN) : 0;
}

void refresh_interface(SNMP_trap_template *t)
{
    uint8_t ip[4] = {0, 0, 0, 0};
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    get_mac_addr(ifname.c_str(), mac);
    const char *text = get_ip_addr(ifname.c_str());
    struct in_addr a;
    if (text && inet_pton(AF_INET, text, &a) == 1)
        memcpy(ip, &a, 4);
    SNMP_trap_set_interface(t, ip, mac);
}

} // namespace

// ------------------------------------------------------ system name, record

const char *get_system_name(int *model_code)
{
    // Static storage: every caller gets the same pointer, and the text changes only when the file
    // is read again.
    static char name[SNMP_SYSNAME_MAX + 1];
    if (!sysname_loaded) {
        sysname_loaded = true;
        snprintf(name, sizeof name, "???");
        xml_doc_t *doc = sysname_path.empty() ? nullptr : xml_load_parse_file(sysname_path.c_str());
        if (doc) {
            const char *text = xml_get_node_content("data.leftTopLable", doc);
            if (text && *text)
                snprintf(name, sizeof name, "%s", text);
            xml_free_doc(doc);
        }
    }
    if (model_code) {
        int in = get_asi_in_num(), ports = get_mux_port_num();
        *model_code = in == 2 && ports == 2 ? 26 : in == 2 && ports == 8 ? 27 : 25;
    }
    return name;
}

int get_model_code()
{
    int in = get_asi_in_num(), ports = get_mux_port_num();
    // Eight inputs with two ports give 25; combinations not listed below give 28.
    if (in == 8 && ports == 2)
        return 25;
    if (in == 2 && ports == 2)
        return 26;
    if (in == 2 && ports == 8)
        return 27;
    return 28;
}

int SNMP_device_info(uint8_t *buf, int capacity)
{
    int model = 0;
    const char *name = get_system_name(&model);
    int n = static_cast<int>(strlen(name));
    int total = 35 + n;
    if (capacity < total)
        return -1;
    memset(buf, 0, static_cast<size_t>(total));
    // The length word counts the bytes after itself: 35 + n minus 4.
    put_le32(buf, static_cast<uint32_t>(31 + n));
    buf[4] = 4;
    put_le32(buf + 5, static_cast<uint32_t>(model));
    buf[9] = static_cast<uint8_t>(n + 1);
    // The byte after the name stays 0 from the memset and is counted in the name field's length n
    // + 1.
    memcpy(buf + 10, name, static_cast<size_t>(n));
    buf[11 + n] = 7;
    const unsigned char *id = get_device_id();
    for (int i = 0; i < 7; i++)
        buf[12 + n + i] = id[4 * i];
    buf[19 + n] = 6;
    // Read again at most every 8 s, as for the traps: one interface request
    // per GET would cost more than the answer itself.
    static uint8_t mac[6];
    static int64_t mac_read_ms = 0;
    static bool mac_read = false;
    int64_t now = SNMP_monotonic_ms();
    if (!mac_read || now - mac_read_ms > 8000) {
        memset(mac, 0, sizeof mac);
        get_mac_addr(ifname.c_str(), mac);
        mac_read = true;
        mac_read_ms = now;
    }
    memcpy(buf + 20 + n, mac, sizeof mac);
    buf[26 + n] = 8;
    // Only 4 of the 8 bytes announced at 26 + n are written; the last 4 stay zero.
    put_le32(buf + 27 + n, uptime_ticks());
    return total;
}

// ----------------------------------------------------------- PDU helpers

int SNMP_get_pdu_type(BER_tree_head *tree)
{
    BER_node *pdu = message_pdu(tree);
    // Tag number only, without the class and constructed bits.
    return pdu ? BER_tag_number(pdu) : -1;
}

int SNMP_set_pdu_type(BER_tree_head *tree, int tag)
{
    BER_node *pdu = message_pdu(tree);
    if (!pdu)
        return -1;
    // The top three bits (class and constructed) are kept and only the tag number is replaced; a
    // GetRequest 0xa0 set to tag 2 becomes 0xa2, a GetResponse.
    pdu->identifier = static_cast<uint8_t>((pdu->identifier & 0xe0) | (tag & 0x1f));
    return 0;
}

int SNMP_set_error_status(BER_tree_head *tree, int status, int index)
{
    BER_node *pdu = message_pdu(tree);
    int count = pdu ? BER_child_count(&pdu->children) : 0;
    // The fields are counted from the end, so the PDU's last child must already be the binding
    // list; complete_pdu ensures that.
    if (count < 3)
        return -1;
    BER_node *es = BER_child(&pdu->children, count - 3);
    BER_node *ei = BER_child(&pdu->children, count - 2);
    // Both fields are rewritten as INTEGERs, whatever type they had.
    set_BER_node(es, BER_CLASS_UNIVERSAL, 0, 2, status, nullptr, 0);
    set_BER_node(ei, BER_CLASS_UNIVERSAL, 0, 2, index, nullptr, 0);
    return 0;
}

int SNMP_traversal_get(BER_tree_head *tree, SNMP_varbind_fn fn)
{
    BER_node *pdu = message_pdu(tree);
    BER_node *list = pdu ? BER_last_child(&pdu->children) : nullptr;
    // A PDU needs request-id, error-status, error-index and the binding list, so fewer than four
    // children is refused.
    if (!pdu || BER_child_count(&pdu->children) < 4 || !BER_is_constructed(list)) {
        print_error();
        return -1;
    }
    int r = 0;
    list_for_each(pos, &list->children) {
        BER_node *binding = list_entry(pos, BER_node, sibling);
        BER_node *name = BER_child(&binding->children, 0);
        if (!name) {
            print_alarm();
            // A binding without a name is skipped, while one with a name but no value aborts the
            // whole traversal.
            continue;
        }
        BER_node *value = BER_child(&binding->children, 1);
        if (!value) {
            print_alarm();
            return -1;
        }
        r = fn(tree, name, value);
        if (r < 0)
            break;
    }
    // An empty binding list gives 0, so the request is answered unchanged.
    return r;
}

int SNMP_agent_get_responder(BER_tree_head *tree, BER_node *name, BER_node *value)
{
    // Without a device OID every request fails at its first binding.
    if (device_oid_len == 0)
        return -1;
    // Tag 6 is OBJECT IDENTIFIER; other names are skipped and their value is left as sent.
    if (BER_tag_number(name) != 6)
        return 0;
    if (oid_begins_with(name, sys_uptime_oid, sizeof sys_uptime_oid)) {
        // Application class tag 3 is TimeTicks, encoded in 4 bytes.
        set_BER_node(value, BER_CLASS_APPLICATION, 0, 3, static_cast<int>(uptime_ticks()), nullptr, 4);
        return 0;
    }
    for (const auto &oid : private_oids)
        if (oid_begins_with(name, oid, sizeof oid))
            return -2;
    // Unlike the prefix tests above, the device object must match in full length.
    if (name->length == device_oid_len && memcmp(name->data, device_oid, static_cast<size_t>(device_oid_len)) == 0) {
        // Storage of its own: a request may name the device object twice.
        uint8_t *record = BER_tree_alloc(tree, 35 + SNMP_SYSNAME_MAX);
        // Room for the longest name, SNMP_SYSNAME_MAX bytes, so the capacity check in
        // SNMP_device_info cannot fail here.
        int len = SNMP_device_info(record, 35 + SNMP_SYSNAME_MAX);
        set_BER_node(value, BER_CLASS_UNIVERSAL, 0, 4, 0, record, len);
        return 0;
    }
    return -1;
}

// --------------------------------------------------------------- answering

// The request as it came with error-status tooBig and error-index 0, for an
// answer that does not fit; -1 when that does not fit either.
int too_big_answer(const uint8_t *bytes, int length, uint8_t *out, int capacity)
{
    // Parses the original bytes again, because the answered tree already holds the filled-in
    // values that made it too long.
    BER_tree_head *tree = analyze_BER_tree(bytes, length);
    BER_node *pdu = message_pdu(tree);
    if (!pdu) {
        free_BER_tree(tree);
        return -1;
    }
    complete_pdu(tree, pdu);
    // Tag 2 turns the request into a GetResponse.
    SNMP_set_pdu_type(tree, 2);
    SNMP_set_error_status(tree, SNMP_ERR_TOO_BIG, 0);
    int n = build_BER_tree(tree, out, capacity);
    free_BER_tree(tree);
    return n > 0 ? n : -1;
}

int SNMP_agent_build_answer(s_SNMP_agent_t *, const uint8_t *bytes, int length, uint8_t *out, int capacity)
{
    BER_tree_head *tree = analyze_BER_tree(bytes, length);
    if (!tree)
        return -1;
    int n = -1;
    // No answer is built longer than one SNMP_MSG_MAX datagram, whatever buffer the caller offers.
    if (capacity > SNMP_MSG_MAX)
        capacity = SNMP_MSG_MAX;
    BER_node *msg = list_entry(tree->children.next, BER_node, sibling);
    BER_node *pdu = message_pdu(tree);
    // Only a well-formed single message with a GetRequest PDU, at least version, community and
    // PDU, and a matching community is answered; anything else gets -1 and no reply.
    if (snmp_message(tree) && pdu && pdu->identifier == BER_GET_REQUEST && BER_child_count(&msg->children) >= 3 &&
        community_matches(BER_child(&msg->children, 1))) {
        int r = SNMP_traversal_get(tree, SNMP_agent_get_responder);
        // Set before the error path, so error answers are GetResponses too.
        SNMP_set_pdu_type(tree, 2);
        if (r < 0) {
            complete_pdu(tree, pdu);
            // Both -1 and -2 give error-index 1, since -(-1) is 1.
            SNMP_set_error_status(tree, SNMP_ERR_NO_SUCH_NAME, r == -2 ? 1 : -r);
        }
        // A parsed and answered tree fails to encode only by its size.
        n = build_BER_tree(tree, out, capacity);
        if (n <= 0)
            n = too_big_answer(bytes, length, out, capacity);
    }
    free_BER_tree(tree);
    return n;
}

int SNMP_agent_answer(s_SNMP_agent_t *agent, const uint8_t *bytes, int length)
{
    uint8_t out[SNMP_MSG_MAX];
    int n = SNMP_agent_build_answer(agent, bytes, length, out, sizeof out);
    // Non-blocking send to whoever sent the request; a failure is only logged.
    if (n > 0 && sendto(agent->server_sock_fd, out, static_cast<size_t>(n), MSG_DONTWAIT,
                        reinterpret_cast<const struct sockaddr *>(&agent->requester_addr),
                        sizeof agent->requester_addr) < 0)
        debug_print("snmp answer: sendto: %s\n", strerror(errno));
    // Always 0, even when nothing was sent.
    return 0;
}

int snmp_rcv_interface(halyx_handler *, halyx_fd_watch *watch)
{
    s_SNMP_agent_t *agent = static_cast<s_SNMP_agent_t *>(watch->user_data);
    uint8_t buf[SNMP_MSG_MAX];
    socklen_t len = sizeof agent->requester_addr;
    // MSG_TRUNC: the datagram's whole length, so that a longer one is not
    // taken for its first bytes.
    ssize_t n = recvfrom(agent->server_sock_fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<struct sockaddr *>(&agent->requester_addr), &len);
    // With MSG_TRUNC a datagram longer than the buffer reports its full length and is dropped here
    // rather than answered from a truncated copy.
    if (n <= 0 || n > static_cast<ssize_t>(sizeof buf) || !agent->trap_template)
        return -1;
    SNMP_agent_answer(agent, buf, static_cast<int>(n));
    return 0;
}

// --------------------------------------------------------------- lifecycle

int SNMP_agent_init(halyx_handler *ctx)
{
    s_SNMP_agent_t *a = &s_SNMP_agent;
    // A live template marks an agent that is already initialised.
    if (a->trap_template) {
        print_error();
        return -1;
    }
    a->server_sock_fd = -1;
    a->client_sock_fd = -1;
    memset(&a->requester_addr, 0, sizeof a->requester_addr);
    memset(&a->manager_addr, 0, sizeof a->manager_addr);
    a->manager_valid = 0;

    a->server_sock_fd = udp_server_socket(SNMP_AGENT_PORT);
    if (a->server_sock_fd >= 0)
        set_fd_cloexec(a->server_sock_fd);
    a->client_sock_fd = udp_socket();
    if (a->client_sock_fd >= 0)
        set_fd_cloexec(a->client_sock_fd);
    // The template and the notifier are set up before the server socket is checked, so traps work
    // even when port 161 could not be bound.
    a->trap_template = SNMP_trap_template_new();
    SNMP_trap_template_build(a->trap_template);
    // Uses whatever community and enterprise a previous configuration left, or the defaults.
    SNMP_trap_set_community(a->trap_template, community.data(), static_cast<int>(community.size()));
    SNMP_trap_set_enterprise(a->trap_template, enterprise_oid, enterprise_oid_len);
    SNMP_set_event_notifier(SNMP_agent_event_notifier);
    a->start_ms = SNMP_monotonic_ms();
    interface_read = false;

    if (a->server_sock_fd < 0) {
        print_error();
        return -1;
    }
    if (ctx) {
        // Removes any earlier registration before the same watcher structure is filled and
        // registered again.
        if (watch_ctx && rcv_watch.reg_count)
            halyx_fd_watch_unregister(watch_ctx, &rcv_watch);
        rcv_watch.name = "snmp_rcv_interface";
        rcv_watch.callback = snmp_rcv_interface;
        rcv_watch.user_data = a;
        rcv_watch.fd = a->server_sock_fd;
        halyx_fd_watch_register(ctx, &rcv_watch);
        watch_ctx = ctx;
    }
    return 0;
}

int SNMP_agent_load_config(const char *path)
{
    s_SNMP_agent_t *a = &s_SNMP_agent;
    // The old configuration is freed first, so a failed load leaves conf null, and
    // SNMP_agent_event_notifier then sends no traps.
    free_snmp_config(a->conf);
    a->conf = analyze_snmp_config(path);
    if (!a->conf) {
        debug_print("snmp: no configuration from %s\n", path ? path : "(null)");
        return 0;
    }
    a->manager_valid = parse_manager(a->conf->remote_IP, &a->manager_addr) ? 1 : 0;
    // An unusable manager address keeps manager_valid at 0, which stops trap sending but not GET
    // answers.
    if (!a->manager_valid)
        print_error();
    // A bad device OID stores length 0, which disables GET answers; a bad enterprise stores 0,
    // which makes the template use its default.
    device_oid_len = encode_oid_text(a->conf->device_oid, device_oid);
    enterprise_oid_len = encode_oid_text(a->conf->enterprise_oid, enterprise_oid);
    // The community changes only when the configuration gives one, so an earlier one is kept
    // otherwise.
    if (a->conf->community)
        community.assign(a->conf->community, static_cast<size_t>(a->conf->community_len));
    // The template only exists after SNMP_agent_init; before it, init copies these settings when
    // it builds the template.
    if (a->trap_template) {
        SNMP_trap_set_enterprise(a->trap_template, enterprise_oid, enterprise_oid_len);
        SNMP_trap_set_community(a->trap_template, community.data(), static_cast<int>(community.size()));
    }
    return 0;
}

void SNMP_agent_close()
{
    s_SNMP_agent_t *a = &s_SNMP_agent;
    free_snmp_config(a->conf);
    a->conf = nullptr;
    // The descriptor number may be reused: the loop must not watch it.
    if (watch_ctx && rcv_watch.reg_count)
        halyx_fd_watch_unregister(watch_ctx, &rcv_watch);
    watch_ctx = nullptr;
    if (a->server_sock_fd >= 0)
        close(a->server_sock_fd);
    if (a->client_sock_fd >= 0)
        close(a->client_sock_fd);
    a->server_sock_fd = -1;
    a->client_sock_fd = -1;
    SNMP_trap_template_free(a->trap_template);
    a->trap_template = nullptr;
    SNMP_clear_event_notifier();
}

void SNMP_agent_set_sources(const char *sysname, const char *interface)
{
    sysname_path = sysname ? sysname : "";
    ifname = interface ? interface : "";
    sysname_loaded = false;
}

int SNMP_agent_set_notify(SNMP_agent_notify_fn fn)
{
    agent_notify = fn;
    return 0;
}

int SNMP_agent_clear_notify()
{
    agent_notify = nullptr;
    return 0;
}

int SNMP_agent_call_notify()
{
    int status = -1;
    // The hook gets the address of a local set to -1; its result is returned, or 0 when no hook is
    // set.
    return agent_notify ? agent_notify(&status) : 0;
}

// ------------------------------------------------------------------- traps

int SNMP_agent_event_notifier(int event, const char *text, int code)
{
    s_SNMP_agent_t *a = &s_SNMP_agent;
    // Without configuration events are dropped and 0 is returned.
    if (!a->conf)
        return 0;
    if (event < 0 || event >= STATUS_EVENT_NUM) {
        print_alarm();
        return -1;
    }
    // The configured slot decides whether the event is sent, its severity and, when code is
    // negative, the code used.
    const snmp_event_conf_t *slot = &a->conf->event[event];
    SNMP_trap_template *t = a->trap_template;
    if (!slot->enabled || !t)
        return 0;
    if (code < 0)
        code = slot->id;
    if (SNMP_trap_set_event(t, event, code, slot->severity, text) < 0) {
        debug_print("snmp trap: text of %d bytes does not fit\n", static_cast<int>(strlen(text)));
        // A text too long for the template sends no trap, and the template is left unchanged.
        return 0;
    }
    int64_t now = SNMP_monotonic_ms();
    // The interface is read at most every 8 s; traps in between reuse the last IP and MAC.
    if (!interface_read || now - interface_read_ms > 8000) {
        interface_read = true;
        interface_read_ms = now;
        refresh_interface(t);
    }
    SNMP_trap_set_uptime(t, uptime_ticks());
    uint8_t out[SNMP_MSG_MAX];
    int n = build_BER_tree(t->tree, out, sizeof out);
    // No manager, no client socket or a failed encoding sends nothing, and the event still returns
    // 0.
    if (n > 0 && a->client_sock_fd >= 0 && a->manager_valid) {
        if (sendto(a->client_sock_fd, out, static_cast<size_t>(n), MSG_DONTWAIT,
                   reinterpret_cast<const struct sockaddr *>(&a->manager_addr), sizeof a->manager_addr) < 0) {
            print_error();
            perror("sendto");
        }
    } else {
        debug_print("s_SNMP_agent.client_sock_fd = %d \n", a->client_sock_fd);
    }
    return 0;
}

namespace {

// What the status checks remember, per input, port and channel.
struct event_states {
    // All members start false, so the first check after a reset reports only "on" conditions, e.g.
    // locked inputs but not unlocked ones.
    bool locked[FPGA_MAX_ASI_IN];
    bool rate_high[SHM_PORTS];
    bool rate_low[SHM_PORTS];
    bool channel_open[SHM_PORTS][SHM_CHANNELS];
    bool ecmg_good[SHM_PORTS];
    bool emmg_good[SHM_PORTS];
};
event_states states;

// Keeps counts reported by the device within the arrays' bounds: -1 gives 0, and anything above
// max gives max.
int clamp_count(int n, int max) { return n < 0 ? 0 : n > max ? max : n; }

// Reports event `on` or `off` when *state differs from now.
void report_change(bool *state, bool now, int on, int off, int on_code, int off_code, const char *text_on,
                   const char *text_off)
{
    // Nothing is sent while the state is unchanged; the remembered state is updated before
    // notifying.
    if (*state == now)
        return;
    *state = now;
    SNMP_event_notify(now ? on : off, now ? text_on : text_off, now ? on_code : off_code);
}

} // namespace

// Value-initialises every flag back to false.
void SNMP_agent_reset_event_states() { states = event_states(); }

int SNMP_agent_check_events()
{
    const snmp_conf_t *c = s_SNMP_agent.conf;
    // The template check means checks run only between SNMP_agent_init and SNMP_agent_close.
    if (!c || !s_SNMP_agent.trap_template)
        return -1;
    const snmp_event_conf_t *slot = c->event;
    char on[1500], off[1500];
    int inputs = clamp_count(get_asi_in_num(), FPGA_MAX_ASI_IN);
    int ports = clamp_count(get_mux_port_num(), SHM_PORTS);

    if (slot[STATUS_EVENT_ASI_IN_LOCKED].enabled || slot[STATUS_EVENT_ASI_IN_UNLOCKED].enabled) {
        for (int i = 0; i < inputs; i++) {
            int lock = 0;
            // A failed read skips the input and keeps its remembered state.
            if (fpga_get_asi_in_lock(i, &lock) < 0)
                continue;
            snprintf(on, sizeof on, "ASI in port %d is locked", i + 1);
            snprintf(off, sizeof off, "ASI in port %d is unlocked", i + 1);
            report_change(&states.locked[i], lock > 0, STATUS_EVENT_ASI_IN_LOCKED, STATUS_EVENT_ASI_IN_UNLOCKED,
                          202 + 3 * i, 203 + 3 * i, on, off);
        }
    }

    const snmp_event_conf_t &high = slot[STATUS_EVENT_RATE_HIGH], &high_back = slot[STATUS_EVENT_RATE_HIGH_RESUME];
    const snmp_event_conf_t &low = slot[STATUS_EVENT_RATE_LOW], &low_back = slot[STATUS_EVENT_RATE_LOW_RESUME];
    if (high.enabled || low.enabled) {
        for (int p = 0; p < ports; p++) {
            int rate = 0;
            if (fpga_get_asi_out_bitrate(p, &rate) < 0)
                continue;
            if (high.enabled) {
                // The "on" trap is sent only on the step above the limit, but the flag stays set
                // while the rate stays high.
                if (rate > high.value) {
                    snprintf(on, sizeof on, "ASI output port %d bitrate is more than %d kbps", p + 1, high.value);
                    if (!states.rate_high[p])
                        SNMP_event_notify(STATUS_EVENT_RATE_HIGH, on, 302 + 3 * p);
                    states.rate_high[p] = true;
                } else if (high_back.enabled && states.rate_high[p]) {
                    snprintf(off, sizeof off, "ASI output port %d bitrate is not more than %d kbps", p + 1, high.value);
                    SNMP_event_notify(STATUS_EVENT_RATE_HIGH_RESUME, off, 301 + 3 * p);
                    states.rate_high[p] = false;
                }
            }
            if (low.enabled) {
                if (rate < low.value) {
                    snprintf(on, sizeof on, "ASI output port %d bitrate is less than %d kbps", p + 1, low.value);
                    if (!states.rate_low[p])
                        SNMP_event_notify(STATUS_EVENT_RATE_LOW, on, 303 + 3 * p);
                    states.rate_low[p] = true;
                } else if (low_back.enabled && states.rate_low[p]) {
                    snprintf(off, sizeof off, "ASI output port %d bitrate is not less than %d kbps", p + 1,
                             low_back.value);
                    SNMP_event_notify(STATUS_EVENT_RATE_LOW_RESUME, off, 301 + 3 * p);
                    states.rate_low[p] = false;
                }
            }
        }
    }

    if (get_feature_flags() & FEATURE_SCR) {
        for (int p = 0; p < ports; p++) {
            bool any_open = false, ecmg_ok = true;
            // Every channel of the port is examined, not just the configured ones; e.g. port 2 (p
            // = 1), channel 3 (j = 2) uses codes 512 and 513.
            for (int j = 0; j < SHM_CHANNELS; j++) {
                bool open = get_scr_channel_open(p, j) != 0;
                snprintf(on, sizeof on, "ASI output port %d simulcrypt channel %d is enabled", p + 1, j + 1);
                snprintf(off, sizeof off, "ASI output port %d simulcrypt channel %d is disabled", p + 1, j + 1);
                report_change(&states.channel_open[p][j], open, STATUS_EVENT_SCR_CHANNEL_OPEN,
                              STATUS_EVENT_SCR_CHANNEL_CLOSE, 502 + 4 * p + 3 * j, 503 + 4 * p + 3 * j, on, off);
                if (open) {
                    any_open = true;
                    if (get_ECMG_state(p, j) != 1)
                        ecmg_ok = false;
                }
            }
            if (!any_open)
                continue;
            snprintf(on, sizeof on, "ASI output port %d ECMG is connected OK", p + 1);
            snprintf(off, sizeof off, "ASI output port %d ECMG communication is abnormal", p + 1);
            report_change(&states.ecmg_good[p], ecmg_ok, STATUS_EVENT_ECMG_OK, STATUS_EVENT_ECMG_ABNORMAL, 614 + 4 * p,
                          615 + 4 * p, on, off);
            snprintf(on, sizeof on, "ASI output port %d EMMG is connected OK", p + 1);
            snprintf(off, sizeof off, "ASI output port %d EMMG communication is abnormal", p + 1);
            report_change(&states.emmg_good[p], get_EMMG_connected(p) == 1, STATUS_EVENT_EMMG_OK,
                          STATUS_EVENT_EMMG_ABNORMAL, 714 + 4 * p, 715 + 4 * p, on, off);
        }
    }
    return 0;
}
