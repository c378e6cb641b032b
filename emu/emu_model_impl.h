// The model's state and what its files share: tables, words and the request
// dispatch (emu_model.cpp), the scan inputs (emu_scan.cpp), the output
// capture (emu_capture.cpp) and the control commands (emu_ctl.cpp).
#pragma once

#include "emu/emu_model.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// fail_reg of a fault on every register setting request.
constexpr int64_t EMU_REG_ANY = 256;

enum emu_table_scope { EMU_TB_SHARED, EMU_TB_PER_PORT, EMU_TB_PER_ASI_IN };

struct emu_table_def {
    int id;
    int items;
    int bytes;
    emu_table_scope scope;
};

// A TS file held in memory: whole 188-byte packets, each with its sync byte.
struct emu_source {
    std::string path;
    std::vector<uint8_t> data;
    size_t npkt = 0;
    bool loop = false;
    uint64_t rate = EMU_DEFAULT_RATE;
    int64_t t0 = 0;
    uint64_t cursor = 0; // next packet of an unpaced source
    bool present() const { return npkt != 0; }
};

struct emu_channel {
    std::bitset<8192> pids;
    std::bitset<8192> in_wanted;
    uint32_t section_filter = 0;
    std::deque<hw_pkg> fifo;
    uint32_t pending_drops = 0;
    uint64_t next_k = 0;
};

struct emu_fd_owner {
    int fd = -1;
    emu_fd_owner() = default;
    emu_fd_owner(const emu_fd_owner &) = delete;
    emu_fd_owner &operator=(const emu_fd_owner &) = delete;
    ~emu_fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct emu_model {
    uint32_t hw_info_start = EMU_DEFAULT_HW_INFO;
    uint32_t hw_info = EMU_DEFAULT_HW_INFO;
    std::map<int, std::vector<std::vector<uint8_t>>> tables;
    std::map<std::string, std::deque<std::string>> settings;
    std::deque<std::string> log;
    int32_t lock[EMU_SCAN_CHANNELS] = {};
    bool lock_set[EMU_SCAN_CHANNELS] = {};
    int32_t out_bitrate[FPGA_MAX_PORTS] = {};
    uint32_t bitrate[128] = {};
    uint32_t status[16] = {};
    // Logic load in progress.
    int64_t logic_total = -1, logic_received = 0;
    int logic_loaded = 0;

    emu_source asi[EMU_ASI_INPUTS];
    emu_source ip[EMU_IP_INPUTS];
    std::map<std::pair<uint32_t, int>, int> ip_map;
    int scan_src = -1; // ASI n, or EMU_ASI_INPUTS + IP n
    emu_channel chan[EMU_SCAN_CHANNELS];

    // Faults to inject on the scan path.
    int inject_bad_sync = 0;
    int inject_drop = 0;
    std::bitset<8192> silent;
    // Refused table writes: of table fail_table, `fail_after` more pass,
    // then `fail_left` are refused.
    int64_t fail_table = -1;
    int fail_after = 0, fail_left = 0;
    uint64_t refused_table_writes = 0;
    // Refused register writes, the same way: of register group fail_reg
    // (EMU_REG_ANY: every register setting request).
    int64_t fail_reg = -1;
    int fail_reg_after = 0, fail_reg_left = 0;
    uint64_t refused_reg_writes = 0;

    // Output.
    std::string capture_dir;
    std::map<std::string, std::unique_ptr<emu_fd_owner>> capture_files;
    std::unique_ptr<emu_fd_owner> units_csv;
    std::map<int, uint64_t> port_units, ip_out_units;
    uint64_t rejected_units = 0;
};

// --- emu_model.cpp: tables, words, requests ----------------------------------

// The image of table `id` for `port` (or input), null when there is none.
std::vector<uint8_t> *emu_table_image(emu_model *m, int64_t id, int64_t port);
void emu_reset_tables(emu_model *m);
void emu_record_setting(emu_model *m, const std::string &name, const std::string &value);
// Words first..n-1, comma-separated.
std::string emu_join_words(const int64_t *arg, int n, int first = 0);
int emu_mux_ports(const emu_model *m);
int emu_asi_inputs(const emu_model *m);
inline bool emu_valid_index(int64_t v, int64_t n) { return v >= 0 && v < n; }
// A whole decimal, hexadecimal or octal number.
bool emu_parse_int(const std::string &s, int64_t *v);

// --- emu_scan.cpp: inputs and the scan path ----------------------------------

void emu_channel_reset(emu_model *m, emu_channel &c);
void emu_reset_all_channels(emu_model *m);
int emu_read_pkg(emu_model *m, int64_t ch, uint8_t *out, size_t len, bool *wrote);
int emu_scan_source_request(emu_model *m, const int64_t *a);
int32_t emu_lock_word(const emu_model *m, int64_t i);
// Input N as the scan source numbers them: the ASI inputs, then the IP inputs.
emu_source *emu_input_by_number(emu_model *m, int64_t n, bool *ip, int *index);
// Stops an input: it reads as unfed and unlocked.
void emu_input_stop(emu_model *m, emu_source *s);

// --- emu_capture.cpp: output units ------------------------------------------

int emu_send_pkg(emu_model *m, int64_t key, const uint8_t *u, size_t len, int64_t arg_len, std::string *note);
