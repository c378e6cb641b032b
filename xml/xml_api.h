// The XML library as its users see it: load a document, read it by paths, edit, write.
//
// Path operations take the printf format of the path first, then the document, then the
// format's arguments. Returned texts and values live in static buffers until the next
// call of the same kind.
#pragma once

#include "xml/xml_edit.h"
#include "xml/xml_load.h"
#include "xml/xml_parse.h"
#include "xml/xml_search.h"

// Element text ("" for an element without text), or null when the element is missing.
const char *xml_get_node_content(const char *fmt, xml_doc_t *doc, ...) __attribute__((format(printf, 1, 3)));
// The last part names the attribute; null when the element or attribute is missing.
const char *xml_get_node_attri(const char *fmt, xml_doc_t *doc, ...) __attribute__((format(printf, 1, 3)));
// The named element plus its later same-named siblings; 0 when missing.
int xml_get_node_num(const char *fmt, xml_doc_t *doc, ...) __attribute__((format(printf, 1, 3)));
xml_node_t *xml_get_node(const char *fmt, xml_doc_t *doc, ...) __attribute__((format(printf, 1, 3)));
// Moves the relative root, searching from the relative root / from the pseudo-root; 0 / -1.
int xml_set_relative_root(const char *fmt, xml_doc_t *doc, ...) __attribute__((format(printf, 1, 3)));
int xml_set_static_root(const char *fmt, xml_doc_t *doc, ...) __attribute__((format(printf, 1, 3)));
xml_node_t *xml_get_relative_root(xml_doc_t *doc);
void xml_put_relative_root(xml_doc_t *doc, xml_node_t *node);
