// SNMPv1 messages for the codec's and the agent's tests: bytes from hex
// text, GetRequests built from dotted names, and answers and traps taken
// apart into plain records.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "snmp/BER_tree.h"

namespace snmp_test {

using bytes = std::vector<uint8_t>;

// Each pair of hex digits becomes one byte and spaces between pairs are skipped, so hex("30 0a")
// gives {0x30, 0x0a}.
inline bytes hex(const std::string &text)
{
    bytes out;
    unsigned v;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        sscanf(text.c_str() + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
        i += 2;
    }
    return out;
}

inline bytes oid_bytes(const std::string &dotted)
{
    int arcs[40];
    // The dotted name goes through analyze_oid_str into an array of at most 40 arcs, then
    // build_BER_oid writes the encoded OID into a 200-byte buffer, and its returned length bounds
    // the bytes copied out.
    int n = analyze_oid_str(dotted.c_str(), arcs, 40);
    uint8_t buf[200];
    int len = build_BER_oid(arcs, n, buf, sizeof buf);
    return bytes(buf, buf + len);
}

// A request of identifier pdu (GetRequest by default) for the names.
inline bytes request(const std::string &community, const std::vector<std::string> &names, uint8_t pdu = BER_GET_REQUEST,
                     int request_id = 0x1234)
{
    // The tree is released by free_BER_tree when t leaves scope, on every return path.
    std::unique_ptr<BER_tree_head, void (*)(BER_tree_head *)> t(new_BER_tree(), free_BER_tree);
    std::vector<bytes> oids;
    for (const auto &n : names)
        oids.push_back(oid_bytes(n));
    // Splits the identifier octet into class (top two bits), constructed flag (bit 5) and tag (low
    // five bits), so 0x30 gives class 0, constructed 1, tag 16; each node is appended as the last
    // child, so call order is encoding order.
    auto node = [&](list_head *parent, uint8_t id, int value, const void *data, int len) {
        BER_node *n = new_BER_node(t.get());
        set_BER_node(n, id >> 6, (id >> 5) & 1, id & 0x1f, value, data, len);
        list_add_tail(&n->sibling, parent);
        return n;
    };
    // The message is SEQUENCE{version 0, community, PDU{request-id, error-status 0, error-index 0,
    // SEQUENCE of bindings}}, and each binding pairs an OID with a NULL value.
    BER_node *msg = node(&t->children, BER_SEQUENCE, 0, nullptr, 0);
    node(&msg->children, BER_INTEGER, 0, nullptr, 0);
    node(&msg->children, BER_OCTET_STRING, 0, community.data(), static_cast<int>(community.size()));
    BER_node *p = node(&msg->children, pdu, 0, nullptr, 0);
    node(&p->children, BER_INTEGER, request_id, nullptr, 0);
    node(&p->children, BER_INTEGER, 0, nullptr, 0);
    node(&p->children, BER_INTEGER, 0, nullptr, 0);
    BER_node *list = node(&p->children, BER_SEQUENCE, 0, nullptr, 0);
    for (const auto &o : oids) {
        BER_node *vb = node(&list->children, BER_SEQUENCE, 0, nullptr, 0);
        node(&vb->children, BER_OID, 0, o.data(), static_cast<int>(o.size()));
        node(&vb->children, BER_NULL, 0, nullptr, 0);
    }
    uint8_t out[1600];
    int n = build_BER_tree(t.get(), out, sizeof out);
    // A negative result from build_BER_tree yields an empty vector.
    return bytes(out, out + (n > 0 ? n : 0));
}

struct binding {
    bytes name;
    // The identifier octet of the value node as it came from the tree.
    uint8_t type = 0;
    int value = 0;
    bytes data;
};

// A GetResponse or a Trap-PDU, taken apart.
struct message {
    // Set only after the top sequence had three children and every binding had two.
    bool ok = false;
    int version = -1;
    std::string community;
    uint8_t pdu = 0;
    std::vector<binding> fields; // the PDU's children before the bindings
    std::vector<binding> bindings;
};

inline binding take(const BER_node *n)
{
    binding b;
    b.type = n->identifier;
    b.value = n->value;
    if (n->data)
        b.data.assign(n->data, n->data + n->length);
    // TimeTicks and IpAddress as numbers.
    if (b.type == BER_TIMETICKS || b.type == BER_IPADDRESS) {
        // The content bytes read big-endian, so {0x0a, 0x00, 0x00, 0x01} gives 0x0a000001.
        uint32_t v = 0;
        for (uint8_t c : b.data)
            v = (v << 8) | c;
        b.value = static_cast<int>(v);
    }
    return b;
}

inline message parse(const bytes &msg)
{
    message m;
    std::unique_ptr<BER_tree_head, void (*)(BER_tree_head *)> t(
        analyze_BER_tree(msg.data(), static_cast<int>(msg.size())), free_BER_tree);
    if (!t)
        return m;
    BER_node *top = BER_child(&t->children, 0);
    // Version, community and PDU are expected in that order; any other count leaves ok false.
    if (BER_child_count(&top->children) != 3)
        return m;
    m.version = BER_child(&top->children, 0)->value;
    BER_node *c = BER_child(&top->children, 1);
    m.community.assign(reinterpret_cast<const char *>(c->data), static_cast<size_t>(c->length));
    BER_node *pdu = BER_child(&top->children, 2);
    m.pdu = pdu->identifier;
    int count = BER_child_count(&pdu->children);
    // Every child except the last is kept as a field, since the last one is taken as the binding
    // list.
    for (int i = 0; i + 1 < count; i++)
        m.fields.push_back(take(BER_child(&pdu->children, i)));
    BER_node *list = BER_last_child(&pdu->children);
    if (!list)
        return m;
    list_for_each(pos, &list->children) {
        BER_node *vb = list_entry(pos, BER_node, sibling);
        // A malformed binding stops parsing with ok still false, keeping the bindings taken before
        // it.
        if (BER_child_count(&vb->children) != 2)
            return m;
        // The value node is taken first and the name's OID bytes are then added into the same
        // record.
        binding b = take(BER_child(&vb->children, 1));
        BER_node *name = BER_child(&vb->children, 0);
        b.name.assign(name->data, name->data + name->length);
        m.bindings.push_back(b);
    }
    m.ok = true;
    return m;
}

// Turns an OCTET STRING's bytes into a string for comparing.
inline std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

} // namespace snmp_test
