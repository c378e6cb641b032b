// XML document model: slices, elements, the node pool, and the parser that
// builds an element tree of views into the loaded text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "device/list.h"

constexpr int MAX_XML_LAYER = 20;      // open elements while parsing
constexpr int MAX_XML_ATTRI = 9;       // attribute slots per element
constexpr int XML_POOL_BLOCK_NODES = 200;

// The string of the library.
//  view:   end != nullptr, bytes [begin, end) inside the document text, not NUL-terminated;
//  owned:  end == nullptr, begin is a NUL-terminated heap string owned by the element;
//  absent: begin == nullptr.
struct xml_slice_t {
    const char *begin;
    const char *end;
};

struct xml_node_t {
    list_head sibling;           // place in the parent's child list
    list_head child;             // child list head; empty for a leaf
    xml_node_t *parent;          // the pseudo-root for a top-level element
    xml_slice_t name;
    xml_slice_t text;            // only leaves carry text
    int32_t attri_num;           // 0 .. MAX_XML_ATTRI
    int32_t layer;               // 0 for top-level elements, -1 for the pseudo-root
    xml_slice_t attri_name[MAX_XML_ATTRI];
    xml_slice_t attri_value[MAX_XML_ATTRI];
};

// One block of the node store; the first block is the pool itself.
struct xml_node_pool_t {
    xml_node_pool_t *next;       // next block of the chain
    xml_node_pool_t *current;    // block handing out nodes (first block only)
    int32_t capacity;            // always XML_POOL_BLOCK_NODES
    int32_t free_num;            // nodes still free; handed out from index free_num-1 down
    xml_node_t nodes[XML_POOL_BLOCK_NODES];
};

struct xml_doc_t {
    char *text;                  // whole text, heap, NUL-terminated
    char *cursor;                // parse position
    char *end;                   // text + length
    int32_t layer;               // nesting depth while parsing
    xml_slice_t tag_stack[MAX_XML_LAYER];
    xml_node_t root;             // pseudo-root: no name, layer -1
    xml_node_t *relative_root;   // where path searches start
    xml_node_pool_t *pool;
};

// Slices.
size_t xml_slice_len(const xml_slice_t *s);
int xml_slice_cmp(const xml_slice_t *a, const xml_slice_t *b);     // 0 when equal
int xml_str_slice_cmp(const char *str, const xml_slice_t *s);      // 0 when equal
char *xml_slice_dup(const xml_slice_t *s);                         // heap copy, caller frees
void xml_slice_free(xml_slice_t *s);                               // owned string only
void xml_slice_set_str(xml_slice_t *s, const char *str);           // becomes an owned copy
void xml_node_free_slices(xml_node_t *node);
int xml_find_attri_index(const xml_node_t *node, const char *name); // -1 when absent
void xml_print_slice(FILE *fp, const xml_slice_t *s);
void xml_println_slice(FILE *fp, const xml_slice_t *s);

// Node pool.
void xml_node_init(xml_node_t *node);
xml_node_pool_t *xml_pool_new_block();
xml_node_t *xml_pool_get_node(xml_node_pool_t *pool);
void xml_pool_free_block(xml_node_pool_t *block);
void xml_pool_free(xml_node_pool_t *pool);

// Parser. xml_parse returns 0 on success, -1 on failure (after printing why).
int xml_parse(xml_doc_t *doc, xml_node_t *parent);
void parse_text(const char *begin, const char *end, xml_node_t *node);
// Bytes consumed through the closing quote, 0 when only whitespace remains, -1 when malformed.
ptrdiff_t text_distill_attri(const char *begin, const char *end, xml_slice_t *name, xml_slice_t *value);
const char *xml_strchr_unquoted(const char *begin, const char *end, char c);
void xml_parse_error(const xml_doc_t *doc, const char *pos, const char *msg);
int xml_count_lines(const xml_doc_t *doc, const char *pos);
