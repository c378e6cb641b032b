// Test support: temporary device trees, fixtures and tshark decoding of EIT files.
#pragma once

#include <string>
#include <vector>

#include "tests/support/hx_test.h"

using hx_test::read_file;   // "" when missing
using hx_test::source_dir;  // the repository (HX_SOURCE_DIR)

// A fresh directory with run/ and temp_conf/, removed by the destructor.
struct temp_tree {
    hx_test::TempDir tmp{"psigen_test"};
    std::string dir = tmp.path();
    temp_tree();
    std::string path(const std::string &rel) const { return tmp.file(rel); }
};

std::string fixture(const std::string &name);      // psigen/tests/fixtures/<name>
bool file_exists(const std::string &path);
// The port's table-server configuration with EIT_ADD_PASS_ENABLE as given.
void write_vekta_conf(const std::string &path, bool eit_add_pass);

// One EIT section as tshark decodes it.
struct eit_row {
    int tid, sid, sec, last, version;
    int event;     // -1 for a section without events
    int running;   // running_status of the first event, -1 without events
    int tsid;
    bool crc_ok;
};
// Sections of an EIT file in file order; *cc_ok is false when tshark reports a
// continuity error.
std::vector<eit_row> decode_eit(const std::string &path, bool *cc_ok);
