// The shared device-state block: one SysV segment of fixed layout through
// which halyx, vekta, pelvo and the sibling scrambler programs exchange port
// counts, one-shot command words, results and file paths.
//
// Accessors, by field (p port, i input, o IP output, c channel):
//   get_and_clear_F(idx...) -> word, cleared atomically; set_F(idx..., v) -> 0/-1
//   get_F(idx...) -> word (read-only status and count fields)
//   get_F(idx) -> text in the segment; set_F(idx, text) -> 0/-1 (bounded copy)
// Not attached: getters give the defaults, setters -1. An index outside the
// field's count is refused the same way (getters default, setters -1).
#pragma once

#include <cstddef>
#include <cstdint>

#define SHM_ID_FILE "/home/httpd/run/shm_id"

enum { SHM_PORTS = 64, SHM_INPUTS = 17, SHM_CHANNELS = 4, SHM_IP_OUTPUTS = 512, SHM_PATH_LEN = 100,
       SHM_SCAN_PATH_LEN = 120, SHM_RESERVED_BLOCK = 320, SHM_DEVICE_ID = 28 };

enum { HALYX2SCAN_CMD_SCAN = 1 };
enum scan_result_code { SCAN_RESULT_NONE = 0, SCAN_RESULT_OK = 1, SCAN_RESULT_FAIL = 2 };
enum { HALYX2VEKTA_CMD_APPLY = 1 };
enum ip_out_ts_code { IP_OUT_TS_LOAD = 1, IP_OUT_TS_DROP = 2 };
enum { FEATURE_SCR = 0x100000, FEATURE_EIT_PF = 0x40000 };

struct shm_state {
    int32_t mux_apply_flag[SHM_PORTS];
    int32_t mux_prog_conf_flag[SHM_PORTS];
    int32_t global_ctrl_flag;
    int32_t halyx2scan_cmd[SHM_INPUTS];
    int32_t sdt_eit_scan_flag[SHM_INPUTS];
    int32_t psi_ts_flag[SHM_PORTS];
    int32_t eit_ts_flag[SHM_PORTS];
    char vekta_conf_path[SHM_PORTS][SHM_PATH_LEN];
    int32_t ip_out_ts_cmd[SHM_IP_OUTPUTS];
    int32_t init_done_flag;
    char mux_prog_conf_path[SHM_PORTS][SHM_PATH_LEN];
    char psi_ts_path[SHM_PORTS + 1][SHM_PATH_LEN];
    char eit_ts_path[SHM_PORTS + 1][SHM_PATH_LEN];
    char scan_xml_path[SHM_INPUTS][SHM_SCAN_PATH_LEN];
    int32_t ECMG_state[SHM_PORTS][SHM_CHANNELS];
    int32_t scr_active[SHM_PORTS];
    int32_t reserved_port_word[SHM_PORTS];
    int32_t reserved_port_flag[SHM_PORTS];
    uint8_t reserved_port_block[SHM_PORTS][SHM_RESERVED_BLOCK];
    int32_t EMMG_state[SHM_PORTS][SHM_CHANNELS];
    int32_t EMMG_connected[SHM_PORTS];
    int32_t EMM_bitrate[SHM_PORTS][SHM_CHANNELS];
    int32_t scan_result[SHM_INPUTS];
    int32_t sdt_eit_scan_result[SHM_INPUTS];
    int32_t mux_changed_flag[SHM_PORTS + 1];
    char mux_conf_path[SHM_PORTS + 1][SHM_PATH_LEN];
    int32_t scr_apply_flag[SHM_PORTS];
    int32_t halyx2vekta_cmd[SHM_PORTS];
    char prt_path[SHM_PORTS][SHM_PATH_LEN];
    int32_t vekta_apply_ack[SHM_PORTS];
    int32_t scr_prog_num[SHM_PORTS];
    int32_t scr_conf_prog_num[SHM_PORTS];
    int32_t scr_channel_open[SHM_PORTS][SHM_CHANNELS];
    int32_t scramble_mode[SHM_PORTS];
    int32_t feature_flags;
    int32_t asi_in_num;
    int32_t asi_out_num;
    int32_t mux_port_num;
    int32_t asi_out_mux_index[SHM_PORTS];
    int32_t ip_in_num;
    int32_t ui_connected;
    char scan_ip_addr[20];
    int32_t scan_net_port;
    int32_t crc_error_chk;
    int32_t crc_error_found;
    int32_t reserved_flag[4];
    uint8_t device_id[SHM_DEVICE_ID];
};

#define SHM_STATE_SIZE 71844
static_assert(sizeof(shm_state) == SHM_STATE_SIZE);
static_assert(offsetof(shm_state, mux_apply_flag) == 0);
static_assert(offsetof(shm_state, mux_prog_conf_flag) == 256);
static_assert(offsetof(shm_state, global_ctrl_flag) == 512);
static_assert(offsetof(shm_state, halyx2scan_cmd) == 516);
static_assert(offsetof(shm_state, sdt_eit_scan_flag) == 584);
static_assert(offsetof(shm_state, psi_ts_flag) == 652);
static_assert(offsetof(shm_state, eit_ts_flag) == 908);
static_assert(offsetof(shm_state, vekta_conf_path) == 1164);
static_assert(offsetof(shm_state, ip_out_ts_cmd) == 7564);
static_assert(offsetof(shm_state, init_done_flag) == 9612);
static_assert(offsetof(shm_state, mux_prog_conf_path) == 9616);
static_assert(offsetof(shm_state, psi_ts_path) == 16016);
static_assert(offsetof(shm_state, eit_ts_path) == 22516);
static_assert(offsetof(shm_state, scan_xml_path) == 29016);
static_assert(offsetof(shm_state, ECMG_state) == 31056);
static_assert(offsetof(shm_state, scr_active) == 32080);
static_assert(offsetof(shm_state, reserved_port_word) == 32336);
static_assert(offsetof(shm_state, reserved_port_flag) == 32592);
static_assert(offsetof(shm_state, reserved_port_block) == 32848);
static_assert(offsetof(shm_state, EMMG_state) == 53328);
static_assert(offsetof(shm_state, EMMG_connected) == 54352);
static_assert(offsetof(shm_state, EMM_bitrate) == 54608);
static_assert(offsetof(shm_state, scan_result) == 55632);
static_assert(offsetof(shm_state, sdt_eit_scan_result) == 55700);
static_assert(offsetof(shm_state, mux_changed_flag) == 55768);
static_assert(offsetof(shm_state, mux_conf_path) == 56028);
static_assert(offsetof(shm_state, scr_apply_flag) == 62528);
static_assert(offsetof(shm_state, halyx2vekta_cmd) == 62784);
static_assert(offsetof(shm_state, prt_path) == 63040);
static_assert(offsetof(shm_state, vekta_apply_ack) == 69440);
static_assert(offsetof(shm_state, scr_prog_num) == 69696);
static_assert(offsetof(shm_state, scr_conf_prog_num) == 69952);
static_assert(offsetof(shm_state, scr_channel_open) == 70208);
static_assert(offsetof(shm_state, scramble_mode) == 71232);
static_assert(offsetof(shm_state, feature_flags) == 71488);
static_assert(offsetof(shm_state, asi_in_num) == 71492);
static_assert(offsetof(shm_state, asi_out_num) == 71496);
static_assert(offsetof(shm_state, mux_port_num) == 71500);
static_assert(offsetof(shm_state, asi_out_mux_index) == 71504);
static_assert(offsetof(shm_state, ip_in_num) == 71760);
static_assert(offsetof(shm_state, ui_connected) == 71764);
static_assert(offsetof(shm_state, scan_ip_addr) == 71768);
static_assert(offsetof(shm_state, scan_net_port) == 71788);
static_assert(offsetof(shm_state, crc_error_chk) == 71792);
static_assert(offsetof(shm_state, crc_error_found) == 71796);
static_assert(offsetof(shm_state, reserved_flag) == 71800);
static_assert(offsetof(shm_state, device_id) == 71816);

// Lifecycle.
int create_shm();
int attach_shm();
int shm_is_attached();
int detach_shm();
int delete_shm();
// Removes the state-block segment that the identifier file names when it
// still exists and has the block's size: the block of a daemon that ended
// without its shutdown. 1 when one was removed, 0 when there was none, -1
// when it could not be removed.
int delete_stale_shm(const char *id_file);

// One-shot words: taken (read and cleared in one atomic exchange) and set.
int get_and_clear_mux_apply_flag(int p);
int set_mux_apply_flag(int p, int value);
int get_and_clear_mux_prog_conf_flag(int p);
int set_mux_prog_conf_flag(int p, int value);
int get_and_clear_halyx2scan_cmd(int i);
int set_halyx2scan_cmd(int i, int value);
int get_and_clear_sdt_eit_scan_flag(int i);
int set_sdt_eit_scan_flag(int i, int value);
int get_and_clear_psi_ts_flag(int p);
int set_psi_ts_flag(int p, int value);
int get_and_clear_eit_ts_flag(int p);
int set_eit_ts_flag(int p, int value);
int get_and_clear_ip_out_ts_cmd(int o);
int set_ip_out_ts_cmd(int o, int value);
int get_and_clear_scr_apply_flag(int p);
int set_scr_apply_flag(int p, int value);
int get_and_clear_scan_result(int i);
int set_scan_result(int i, int value);
int get_and_clear_sdt_eit_scan_result(int i);
int set_sdt_eit_scan_result(int i, int value);
int get_and_clear_mux_changed_flag(int p);
int set_mux_changed_flag(int p, int value);
int get_and_clear_halyx2vekta_cmd(int p);
int set_halyx2vekta_cmd(int p, int value);
int get_and_clear_vekta_apply_ack(int p);
int set_vekta_apply_ack(int p, int value);
int get_and_clear_reserved_port_flag(int p);
int set_reserved_port_flag(int p, int value);
int get_and_clear_reserved_flag(int n);
int set_reserved_flag(int n, int value);

int get_and_clear_global_ctrl_flag();
int set_global_ctrl_flag(int value);
int get_and_clear_init_done_flag();
int set_init_done_flag(int value);
int get_and_clear_crc_error_chk();
int set_crc_error_chk();
int get_and_clear_crc_error_found();
int set_crc_error_found();
int get_and_clear_scan_net_port();
int set_scan_net_port(int value);

// Paths: the getter points into the segment (a static empty text when not
// attached or out of range); the setter copies at most 98 characters
// (scan_xml_path 118).
const char *get_vekta_conf_path(int p); // copied into a static buffer
int set_vekta_conf_path(int p, const char *path);
const char *get_mux_prog_conf_path(int p);
int set_mux_prog_conf_path(int p, const char *path);
const char *get_psi_ts_path(int p);
int set_psi_ts_path(int p, const char *path);
const char *get_eit_ts_path(int p);
int set_eit_ts_path(int p, const char *path);
const char *get_scan_xml_path(int i);
int set_scan_xml_path(int i, const char *path);
const char *get_mux_conf_path(int p);
int set_mux_conf_path(int p, const char *path);
const char *get_prt_path(int p);
int set_prt_path(int p, const char *path);

// Taken text: copied (at most 18 characters) into a static buffer, field zeroed.
const char *get_and_clear_scan_ip_addr();
int set_scan_ip_addr(const char *addr);

// Per port and Simulcrypt channel.
int get_ECMG_state(int p, int c);
int set_ECMG_state(int p, int c, int value);
int get_EMMG_state(int p, int c);
int set_EMMG_state(int p, int c, int value);
int get_EMM_bitrate(int p, int c);
int set_EMM_bitrate(int p, int c, int value);
int get_scr_channel_open(int p, int c);
int set_scr_channel_open(int p, int c, int value);

// Plain words per port (asi_out_mux_index: per ASI output).
int get_scr_active(int p);
int set_scr_active(int p, int value);
int get_EMMG_connected(int p);
int set_EMMG_connected(int p, int value);
int get_reserved_port_word(int p);
int set_reserved_port_word(int p, int value);
int get_scr_prog_num(int p);
int set_scr_prog_num(int p, int value);
int get_scr_conf_prog_num(int p);
int set_scr_conf_prog_num(int p, int value);
int get_scramble_mode(int p);
int set_scramble_mode(int p, int value);
int get_asi_out_mux_index(int n);
int set_asi_out_mux_index(int n, int value);

// Scalars (defaults when not attached: 8 ASI inputs, 2 ASI outputs, 2 ports, 1 IP input).
int get_feature_flags();
int set_feature_flags(int value);
int get_asi_in_num();
int set_asi_in_num(int value);
int get_asi_out_num();
int set_asi_out_num(int value);
int get_mux_port_num();
int set_mux_port_num(int value);
int get_ip_in_num();
int set_ip_in_num(int value);
int get_ui_connected();
int set_ui_connected(int value);

// Blocks copied whole.
unsigned char *get_reserved_port_block(int p); // null when not attached or out of range
int set_reserved_port_block(int p, const void *data);
const unsigned char *get_device_id(); // a static zero block when not attached
int set_device_id(const void *data);
