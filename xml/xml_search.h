// Dotted paths with indices ("PAT.SECTION[2].Descriptor"), their search, and tree walks.
#pragma once

#include "xml/xml_parse.h"

constexpr int XML_MAX_ARGV = 20;

struct xml_argv_t {
    int32_t argc;
    char *argv[XML_MAX_ARGV];    // null after the last part
    int32_t index[XML_MAX_ARGV];
};

// Parses into one static record that the next parse overwrites; null on a bad path.
xml_argv_t *xml_parse_argv(const char *path, int len);
xml_node_t *xml_search_node(const xml_argv_t *argv, xml_node_t *start, xml_doc_t *doc);
int xml_statistic_same_name_node_num(const xml_node_t *node);
// Whole text / attribute value; a view is copied into a static buffer valid until the
// next call of the same kind.
const char *xml_node_content_str(const xml_node_t *node);
const char *xml_node_attri_str(const xml_node_t *node, const char *name);

// Depth-first walks; the callback returns -1 to stop the walk.
typedef int (*xml_walk_fn)(xml_node_t *node, void *arg);
int xml_walk_tree(xml_node_t *node, xml_walk_fn fn, void *arg);
int xml_walk_doc(xml_doc_t *doc, xml_walk_fn fn, void *arg);
int xml_walk_relative(xml_doc_t *doc, xml_walk_fn fn, void *arg);
int xml_node_layer_add(xml_node_t *node, void *arg);   // arg: const int * delta
