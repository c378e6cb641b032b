// Editing documents and writing them back in the XML text form.
#pragma once

#include <cstdio>

#include "xml/xml_parse.h"

// Edits refuse (-1) names, texts and values that the writer could not put out as
// well-formed XML: '<', '&' or "]]>" in a text; '"', '<' or '&' in an attribute value;
// control characters other than tab, CR and LF in either; element and attribute names
// that are not XML names.
int xml_modify_node_content(const char *fmt, const char *text, xml_doc_t *doc, ...)
    __attribute__((format(printf, 1, 4)));
int xml_modify_node_attri(const char *fmt, const char *name, const char *value, xml_doc_t *doc, ...)
    __attribute__((format(printf, 1, 5)));
// attri: attribute text (name="value" ...) or null; text or null.
int xml_add_node_before(const char *fmt, const char *name, const char *attri, const char *text,
                        xml_doc_t *doc, ...) __attribute__((format(printf, 1, 6)));
int xml_add_node_after(const char *fmt, const char *name, const char *attri, const char *text,
                       xml_doc_t *doc, ...) __attribute__((format(printf, 1, 6)));
int xml_add_child_to_head(const char *fmt, const char *name, const char *attri, const char *text,
                          xml_doc_t *doc, ...) __attribute__((format(printf, 1, 6)));
int xml_add_child_to_tail(const char *fmt, const char *name, const char *attri, const char *text,
                          xml_doc_t *doc, ...) __attribute__((format(printf, 1, 6)));
int xml_del_node(const char *fmt, xml_doc_t *doc, ...) __attribute__((format(printf, 1, 3)));

int xml_put_attri_to_node(xml_node_t *node, const char *attri);
int xml_node_replace(xml_node_t *node, xml_node_t *replaced);
xml_node_t *xml_node_dup(const xml_node_t *node, xml_doc_t *doc);

// 0, or -1 for a null argument or a failed write.
int xml_write_doc(const xml_doc_t *doc, FILE *fp);
// Rewrites one element's text in a file, replacing the file atomically; 0 / -1.
int modify_xml_file_node(const char *file, const char *node_path, const char *text);

void xml_show_node(const xml_node_t *node, FILE *fp);
void xml_show_doc(xml_doc_t *doc, FILE *fp);
void xml_show_subtree(xml_node_t *node, FILE *fp);
