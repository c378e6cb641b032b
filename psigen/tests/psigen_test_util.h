// Test support: temporary device trees, file helpers and tshark decoding of EIT files.
#pragma once

#include <string>
#include <vector>

// A fresh directory with run/ and temp_conf/, removed by the destructor.
struct temp_tree {
    std::string dir;
    temp_tree();
    ~temp_tree();
    std::string path(const std::string &rel) const { return dir + "/" + rel; }
};

std::string source_dir();                          // the repository (HX_SOURCE_DIR)
std::string fixture(const std::string &name);      // psigen/tests/fixtures/<name>
std::string read_file(const std::string &path);    // "" when missing
bool file_exists(const std::string &path);
void write_text(const std::string &path, const std::string &text);
// Runs a command line; its exit status (stdout of the command in *out when given).
int run_command(const std::string &cmd, std::string *out = nullptr);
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
