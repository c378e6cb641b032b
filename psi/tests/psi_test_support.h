// Test support for the section codec: packetiser, temporary files, commands, and the
// canonical text form of tables that tshark_dump.py prints from tshark's decoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psi/psi.h"
#include "tests/support/hx_test.h"

namespace psitest {

using bytes = std::vector<uint8_t>;

std::string source_dir();   // the repository
std::string tests_dir();    // psi/tests

// Programs run without a shell, and temporary directories.
using hx_test::run;
using temp_dir = hx_test::TempDir;

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);

// TS packets for the given section bytes on pid; each section starts a packet unless
// pack is set (sections follow each other). cc is advanced per packet.
bytes packetize(int pid, const std::vector<bytes> &sections, uint8_t *cc, bool pack = false);
bytes section_bytes(const psi_section *s);
std::vector<bytes> chain_bytes(const psi_section *first);
int chain_length(const psi_section *first);

// Feeds every packet of a stream whose PID is pid (or every packet when pid is -1).
void push_stream(psi_decoder *h, const bytes &ts, int pid = -1);

// Canonical forms (see tshark_dump.py).
std::string dump(const pat_table *t);
std::string dump(const cat_table *t);
std::string dump(const pmt_table *t);
std::string dump(const sdt_table *t, uint8_t table_id);
std::string dump(const bat_table *t);
std::string dump(const nit_table *t, uint8_t table_id);
// One EIT sub-table from its delivered sections, in order.
std::string dump(const std::vector<const eit_table *> &sections);

std::string tshark_tables(const std::string &ts_path);
std::string tshark_sections(const std::string &ts_path);
std::string join_sorted(std::vector<std::string> blocks);

// Collects what a code block writes on standard error (or on the descriptor given).
struct stderr_capture {
    explicit stderr_capture(int which = 2);
    ~stderr_capture();
    std::string text();   // ends the capture
    int fd = -1;
    int saved = -1;
    int which = 2;
    std::string path;
    bool done = false;
};

}  // namespace psitest
