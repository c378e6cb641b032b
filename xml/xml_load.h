// Loading XML files, plain or in the compressed file form, into documents.
#pragma once

#include <cstddef>

#include "xml/xml_parse.h"

constexpr unsigned XML_COMPRESS_MAGIC = 0xFEA4B5CCu;
constexpr unsigned XML_COMPRESS_MAX_LEN = 16000000u;

// The entry point of every reader: a parsed document with at least one element, or null.
xml_doc_t *xml_load_parse_file(const char *path);
// The same from bytes in memory (plain or compressed form); used by the fuzz target.
xml_doc_t *xml_load_parse_buf(const void *data, size_t len);

xml_doc_t *xml_new_doc_from_file(const char *path);
xml_doc_t *xml_new_doc_from_buf(const void *data, size_t len);
// Whole file text (expanded when compressed), NUL-terminated; null on any failure.
char *load_xml_file(const char *path, int *len);
// Bytes produced (the stream ended within out_size), or -1.
int inflate_buf(const unsigned char *in, size_t in_len, unsigned char *out, size_t out_size);
void xml_free_doc(xml_doc_t *doc);
