// The PSI/SI XML document: its frame, the table elements, and the writers that turn one
// section into its `SECTION` element. The document is what the table generation reads
// back (psigen/xml2ts_parse.h). Every writer reads the section with bounds: at most
// section_length + 3 bytes and never more than the caller says are there, so any bytes
// give a well-formed element.
//
// One document, as the scan sequence writes it:
//   psi_xml_begin(out);
//   psi_xml_table(out, 0x00, pat_sections, 1);              <PAT>
//   psi_xml_pmts_begin(out);                                 <PMTs>
//     psi_xml_program(out, number, pmt_pid, pmt_sections);   <program ...>
//   psi_xml_pmts_end(out);
//   psi_xml_table(out, 0x01 / 0x42 / 0x4A / 0x46 / 0x40 / 0x41, sections, 1);
//   psi_xml_table(out, eit_table_id, eit_section, section_index);  (EIT, when written)
//   psi_xml_end(out);
#pragma once

#include <cstdint>
#include <cstdio>

struct psi_section;

// Table kinds of dump_section besides the table_ids it takes as kinds.
enum psi_dump_kind : uint8_t { PSI_DUMP_PAT = 0, PSI_DUMP_CAT = 1, PSI_DUMP_PMT = 2 };

// One SECTION element for the section at `section` of which `size` bytes are readable:
// kind 0 PAT, 1 CAT, 2 PMT, otherwise the table_id (0x40/0x41 NIT, 0x42/0x46 SDT, 0x4A BAT,
// 0x4E-0x6F EIT, 0x70 TDT, 0x71 RST, 0x73 TOT; other kinds an empty element). A null
// section, a null stream or kind 0x74 writes nothing.
void dump_section(const uint8_t *section, int size, uint8_t kind, int index, FILE *out);

// The content of one SECTION per table (the same bounds; no SECTION lines).
void dump_pat_section(const uint8_t *section, int size, FILE *out);
void dump_cat_section(const uint8_t *section, int size, FILE *out);
void dump_pmt_section(const uint8_t *section, int size, FILE *out);
void dump_nit_section(const uint8_t *section, int size, FILE *out);
void dump_bat_section(const uint8_t *section, int size, FILE *out);
void dump_sdt_section(const uint8_t *section, int size, FILE *out);
void dump_eit_section(const uint8_t *section, int size, FILE *out);
void dump_tdt_section(const uint8_t *section, int size, FILE *out);
void dump_tot_section(const uint8_t *section, int size, FILE *out);
void dump_rst_section(const uint8_t *section, int size, FILE *out);
void dump_ait_section(const uint8_t *section, int size, FILE *out);

// ---- The document frame ----------------------------------------------------------

// Resets the DVB character-table selector, then writes the blank first line (room for
// the declaration), "<TS_INFO>" and "\t<PSI_SI>".
void psi_xml_begin(FILE *out);
// "\t</PSI_SI>" and "</TS_INFO>"; when a selector was recorded, the declaration with its
// encoding over the start of the first line (out must then be seekable). 0, or -1 when a
// write failed (ferror).
int psi_xml_end(FILE *out);

// The element opening and closing lines of a table element by the table_id of its
// sections (0x00 PAT, 0x01 CAT, 0x42 SDT_ACTUAL, 0x46 SDT_OTHERS, 0x4A BAT_ACTUAL,
// 0x40/0x41 NIT, 0x4E-0x6F EIT); null for other table_ids.
const char *psi_xml_table_open(uint8_t table_id);
const char *psi_xml_table_close(uint8_t table_id);
// Sections of one table as one element: the opening line, one SECTION per section of the
// chain with the index counting up from first_index, the closing line. The dump kind is
// 0 / 1 for the PAT and CAT, 0x42 for both SDTs, else the section's table_id.
void psi_xml_table(FILE *out, uint8_t table_id, const psi_section *sections, int first_index);
void psi_xml_pmts_begin(FILE *out);
void psi_xml_pmts_end(FILE *out);
// One PMT: the program element around its SECTION elements (indexes from 1).
void psi_xml_program(FILE *out, uint16_t program_number, uint16_t pmt_pid, const psi_section *sections);
