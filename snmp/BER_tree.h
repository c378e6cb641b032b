// BER encoder and decoder for what SNMPv1 messages need: single-byte
// identifiers, definite lengths of up to 4 length bytes, INTEGER-valued
// types, OBJECT IDENTIFIERs and octet strings.
//
// A parsed message is a tree of nodes over the tree's own copy of the bytes;
// a built message is a tree whose primitive nodes point at memory the user
// keeps alive. Nodes come from pools of 200 and are freed with the tree.
// Encoding runs backwards from the last byte, so constructed lengths are
// known when their headers are written.
#pragma once

#include <cstdint>

#include "device/list.h"

enum { BER_POOL_SIZE = 200, BER_MAX_DEPTH = 32, BER_WORK_SIZE = 1600 };

// Identifiers in use.
enum {
    BER_INTEGER = 0x02,
    BER_OCTET_STRING = 0x04,
    BER_NULL = 0x05,
    BER_OID = 0x06,
    BER_SEQUENCE = 0x30,
    BER_IPADDRESS = 0x40,
    BER_TIMETICKS = 0x43,
    BER_GET_REQUEST = 0xA0,
    BER_GET_NEXT_REQUEST = 0xA1,
    BER_GET_RESPONSE = 0xA2,
    BER_SET_REQUEST = 0xA3,
    BER_TRAP = 0xA4,
};
enum { BER_CLASS_UNIVERSAL = 0, BER_CLASS_APPLICATION = 1, BER_CLASS_CONTEXT = 2 };

struct BER_node {
    list_head sibling;     // in the parent's children
    list_head children;    // of a constructed element
    int length;            // content bytes; for an encoded constructed element, its children's total
    const uint8_t *data;   // content bytes
    int value;             // of an INTEGER-valued element
    uint8_t identifier;    // class bits 7-6, constructed bit 5, tag number bits 4-0
};

struct BER_node_block {
    BER_node_block *next;
    BER_node_block *current; // kept in the first block: the block nodes are taken from
    int capacity;
    int free_count;
    BER_node nodes[BER_POOL_SIZE];
};

// Memory owned by a tree (value storage of answered bindings).
struct BER_tree_buf {
    BER_tree_buf *next;
    uint8_t bytes[];
};

struct BER_tree_head {
    list_head children;    // top-level elements
    int data_length;
    uint8_t *data;         // the parsed message's copy; null for a built tree
    BER_node_block *pool;
    BER_tree_buf *bufs;
};

BER_tree_head *new_BER_tree();
BER_node *new_BER_node(BER_tree_head *tree);
void free_BER_tree(BER_tree_head *tree);
// size zeroed bytes that live as long as the tree.
uint8_t *BER_tree_alloc(BER_tree_head *tree, int size);

int set_BER_node(BER_node *node, int ber_class, int constructed, int tag, int value, const void *data, int length);
int get_BER_tag(const BER_node *node);
inline int BER_tag_number(const BER_node *node) { return node->identifier & 0x1f; }
inline bool BER_is_constructed(const BER_node *node) { return node->identifier & 0x20; }

// Parsing: a tree holding a copy of the message, or null when any element
// fails (nothing partial is kept).
BER_tree_head *analyze_BER_tree(const uint8_t *bytes, int length);
// 0 when the bytes parse completely into children of parent, -1 otherwise.
int analyze_BER_node(BER_tree_head *tree, list_head *parent, const uint8_t *bytes, int length);
int distill_BER_indentifier(BER_node *node, const uint8_t *bytes, int remaining);
int distill_BER_length(BER_node *node, const uint8_t *bytes, int remaining);

// Encoding of the first top-level element. INTEGERs are written from
// `value`, and so are TimeTicks and IpAddress without `data`; every other
// primitive copies `length` bytes of `data`. Bytes written, 0 when an
// element fails to encode, -1 when the tree is empty or the result exceeds
// capacity.
int build_BER_tree(BER_tree_head *tree, uint8_t *out, int capacity);
// Writes the node at the end of buf[0..space); bytes written or -1.
int build_BER_node(int depth, BER_node *node, uint8_t *buf, int space);
int build_BER_length(const BER_node *node, uint8_t *buf, int space);
int get_BER_length_len(int length);

// Object identifiers. analyze_oid_str stores the arcs of a dotted text
// (decimal, 0x hexadecimal, leading-0 octal) and returns their number; a
// text with an empty, malformed, negative or too large arc gives 0.
int analyze_oid_str(const char *text, int *arcs, int capacity);
int get_BER_oid_len(const int *arcs, int count);
// Content bytes written, 0 on failure (fewer than 3 arcs, a first byte that
// is not 40 x arc0 + arc1 within one byte, a negative arc, no room).
int build_BER_oid(const int *arcs, int count, uint8_t *buf, int capacity);

// Debug dump on standard output, only while the verbose flag is set.
void show_BER_tree(const BER_tree_head *tree);
void show_BER_node(int depth, const BER_node *node);
void show_BER_octets(const BER_node *node);
void show_BER_oid(const BER_node *node);
void show_BER_integer(const BER_node *node);
void BER_indent(int depth);

// The n-th child (0-based) of a constructed node, its last child, and the
// number of children; null / 0 when absent.
BER_node *BER_child(const list_head *children, int n);
BER_node *BER_last_child(const list_head *children);
int BER_child_count(const list_head *children);
