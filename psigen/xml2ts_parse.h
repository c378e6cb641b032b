// PSI/SI XML document to prepared TS file: builds the PAT, CAT, PMTs, SDTs, NITs and
// BATs of an output as section-codec tables, generates and packs their sections; the
// EIT schedule goes into "<ts path>.eit" and every event into the EIT p/f list.
#pragma once

#include <cstdint>
#include <cstdio>

#include "xml/xml_api.h"

struct pat_table;
struct cat_table;
struct sdt_table;
struct nit_table;
struct bat_table;
struct eit_table;
struct eit_pf_list;

// 0, or -1 when the document does not load, has no TS_INFO.PSI_SI, or a file could not be
// written whole. The prepared TS file is replaced only on success.
int xml2ts_parse(const char *xml_path, const char *ts_path);

// Table parsers: the relative root is on one SECTION element. The first section of an
// element starts the table (new_table 1), later ones add their entries to it.
int xml2ts_parse_pat(FILE *out, xml_doc_t *doc, pat_table *pat, int new_table);
int xml2ts_parse_cat(FILE *out, xml_doc_t *doc, cat_table *cat, int new_table);
int xml2ts_parse_pmt(FILE *out, xml_doc_t *doc, uint16_t pmt_pid);
int xml2ts_parse_sdt(FILE *out, xml_doc_t *doc, sdt_table *sdt, int new_table);   // table_id
int xml2ts_parse_nit(FILE *out, xml_doc_t *doc, nit_table *nit, int section_index, int last_section_index,
                     int new_table);                                                // table_id
int xml2ts_parse_bat(FILE *out, xml_doc_t *doc, bat_table *bat, int new_table);
// Builds the schedule table into *eit and files every event in the p/f list (when list
// and a port's ts_path are given); the table_id of the SECTION, or -1.
int xml2ts_parse_eit(eit_pf_list *list, const char *ts_path, FILE *out, xml_doc_t *doc, eit_table *eit,
                     int new_table);

// Generators: sections of the table on its PID into out; the table is emptied. 0 or -1
// on a write error.
int xml2ts_pat_gen_ts(pat_table *pat, FILE *out);
int xml2ts_cat_gen_ts(cat_table *cat, FILE *out);
int xml2ts_bat_gen_ts(bat_table *bat, FILE *out);
int xml2ts_sdt_gen_ts(sdt_table *sdt, int table_id, FILE *out);
int xml2ts_nit_gen_ts(nit_table *nit, int table_id, FILE *out);
int xml2ts_eit_gen_ts(eit_table *eit, int table_id, FILE *out);

// The relative root is on a Descriptor element: its bytes (static buffer, valid until the
// next call) and their number in *len.
const uint8_t *xml2ts_parse_descriptor(int *len, xml_doc_t *doc);

int xml2ts_get_num(const char *text);
uint64_t xml2ts_get_llnum(const char *text);

// Debug output.
void show_eit_header(const eit_table *eit);
void dump_hex_bytes(const char *title, const uint8_t *bytes, int count);
void dump_hex_bytes_32(const uint8_t *bytes, int count);
void dump_descriptor_5a(int tag, const uint8_t *bytes, int count);
