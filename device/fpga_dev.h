// FPGA device and its requests: one wrapper per request. Each wrapper fills
// the process's argument block and hands it to the transport chosen when the
// device was opened (fpga_transport.h): the board's character device, the
// emulator's socket, or a transport installed in-process by tests.
#pragma once

#include <cstdint>

#define FPGA_DEV_PATH "/dev/fpga_dev"
#define FPGA_DEV_MAJOR 69
#define GPMC_MAX_LEN 8192
// Unit of a table request's offset, in bytes.
#define FPGA_TB_OFFSET_UNIT 32
#define HW_PKG_LEN 204
#define TS_PKG_LEN 188

// The argument block: words are pointer-sized so an address fits.
struct fpga_ioctl_arg {
    intptr_t arg_num;
    intptr_t arg[7];
};

enum fpga_ioctl_code : unsigned {
    FPGA_IOC_3001 = 0x3001,
    FPGA_IOC_GET_ASI_IN_LOCK = 0x3002,
    FPGA_IOC_3003 = 0x3003,
    FPGA_IOC_SET_OUT_RATE = 0x3004,
    FPGA_IOC_3005 = 0x3005,
    FPGA_IOC_GET_ASI_OUT_BITRATE = 0x3006,
    FPGA_IOC_GET_LOCK_STATE = 0x3007,
    FPGA_IOC_3008 = 0x3008,
    FPGA_IOC_3009 = 0x3009,
    FPGA_IOC_WRITE_TABLE = 0x300a,
    FPGA_IOC_READ_TABLE = 0x300b,
    FPGA_IOC_READ_PKG = 0x300c,
    FPGA_IOC_SEND_PKG = 0x300d,
    FPGA_IOC_300E = 0x300e,
    FPGA_IOC_CONFIG_LOGIC = 0x300f,
    FPGA_IOC_SET_PID_FILTER = 0x3011,
    FPGA_IOC_3012 = 0x3012,
    FPGA_IOC_3013 = 0x3013,
    FPGA_IOC_3014 = 0x3014,
    FPGA_IOC_SET_SCAN_SOURCE = 0x3020,
    FPGA_IOC_3021 = 0x3021,
    FPGA_IOC_SET_MULTICAST_SRC_IP = 0x3022,
    FPGA_IOC_3023 = 0x3023,
    FPGA_IOC_SET_OUT_MODE = 0x3024,
    FPGA_IOC_3025 = 0x3025,
    FPGA_IOC_3026 = 0x3026,
    FPGA_IOC_3027 = 0x3027,
    FPGA_IOC_GET_HW_INFO = 0x3028,
    FPGA_IOC_3029 = 0x3029,
    FPGA_IOC_SET_SECTION_FILTER = 0x302a,
    FPGA_IOC_CLR_CONTI = 0x302b,
    FPGA_IOC_SET_PCR_COLLECT = 0x302c,
    FPGA_IOC_SET_REG = 0x3033,
    FPGA_IOC_3034 = 0x3034,
    FPGA_IOC_3035 = 0x3035,
    FPGA_IOC_3036 = 0x3036,
    FPGA_IOC_3037 = 0x3037,
    FPGA_IOC_SET_OUT_ASI_GLOBAL_CTRL = 0x3038,
    FPGA_IOC_SET_IP_OUT_TTL = 0x3039,
    FPGA_IOC_SET_ASI_OUT_DIR = 0x303a,
    FPGA_IOC_SET_ASI_OUT_MUX_INDEX = 0x303b,
    FPGA_IOC_303C = 0x303c,
    FPGA_IOC_303D = 0x303d,
    FPGA_IOC_303F = 0x303f,
    FPGA_IOC_READ_BITRATE = 0x3040,
    FPGA_IOC_READ_STATUS = 0x3041,
    FPGA_IOC_SET_CC_CHANNEL = 0x3042,
};

enum fpga_tb_id {
    FPGA_TB_PID_MAP = 10,
    FPGA_TB_PROG_INDEX = 11,
    FPGA_TB_IN_ADDR_INDEX = 12,
    FPGA_TB_IP_OUT_PID = 13,
    FPGA_TB_IP_OUT_MASK = 14,
    FPGA_TB_IP_OUT_ADDR = 15,
    FPGA_TB_PCR_INSERT_PID = 16,
    FPGA_TB_PCR_INSERT_INTERNAL = 17,
    FPGA_TB_IN_PID = 18,
    FPGA_TB_ASI_RCV_FILTER = 19,
    FPGA_TB_PID_MONITOR = 20,
    FPGA_TB_PID_BITRATE = 21,
    FPGA_TB_PCR_COLLECT = 23,
};

// The 204-byte unit: one packet and a trailer of four little-endian words.
struct hw_pkg {
    uint8_t ts[TS_PKG_LEN];
    uint32_t trailer[4];
};
static_assert(sizeof(hw_pkg) == HW_PKG_LEN);

// Routing word (trailer word 1) of a unit sent for output.
#define HW_PKG_ROUTE_TYPE 1u
#define HW_PKG_ROUTE_IP_PORT 255u
inline uint32_t hw_pkg_route(uint32_t pid_or_index, uint32_t port)
{
    return (pid_or_index & 0x1fff) | ((port & 0x1ff) << 13) | (HW_PKG_ROUTE_TYPE << 22);
}
inline uint32_t hw_pkg_route_pid(uint32_t route) { return route & 0x1fff; }
inline uint32_t hw_pkg_route_port(uint32_t route) { return (route >> 13) & 0x1ff; }
inline uint32_t hw_pkg_route_type(uint32_t route) { return (route >> 22) & 7; }

// Capability word, decoded. Counts are clamped to what the state block holds.
enum { FPGA_MAX_ASI_IN = 16, FPGA_MAX_PORTS = 64 };
struct fpga_hw_caps {
    int id_major, id_minor;
    int ts_ip_out, ts_ip_in, ts_out, ts_in;
    int scr_single, scr_multi, fec;
    int out_ports, in_ports, mux_ports;
};
void fpga_hw_info_decode(uint32_t info, fpga_hw_caps *caps);

// Device.
int open_fpga_dev(const char *path);
int open_default_fpga_dev();
int fpga_dev_is_open();
int check_fpga_dev_open();
void close_fpga_dev();

// Requests: -1 when the device is not open or the request failed.
int fpga_get_asi_in_lock(int asi_in, int *lock);
int fpga_set_out_rate(int port, int rate);
int fpga_get_asi_out_bitrate(int port, int *rate_kbps);
int fpga_get_lock_state(int input, int *lock);
// item_num items of word_num bytes at `offset` (units of FPGA_TB_OFFSET_UNIT
// bytes); more than GPMC_MAX_LEN bytes in one request ends the program.
int fpga_write_table(int port, int offset, int item_num, int tb_id, void *buf, int word_num);
int fpga_read_table(int port, int offset, int item_num, int tb_id, void *buf, int word_num);
int fpga_read_pkg(int channel, void *pkg, int len);
int fpga_send_pkg(int key, void *pkg, int len);
int fpga_config_logic_chunk(void *buf, int offset, int len, int total);
int fpga_set_pid_filter(int channel, int pid, int enable);
int fpga_set_scan_source(int zero, uint32_t ip, int port);
int fpga_set_multicast_src_ip(uint32_t ip);
int fpga_ioctl_3023(int a0, int a1, int a2, int a3, int a4, int a5, int a6);
int fpga_set_out_mode(int port, int mode);
int fpga_ioctl_3025(int a0, int a1);
int fpga_ioctl_3026(int a0, int a1);
int fpga_get_hw_info(uint32_t *info);
int fpga_set_section_filter(int channel, uint32_t filter);
int fpga_clr_conti(int selector, int type, int id, int one);
int fpga_set_pcr_collect(int id, int pid, int type, int one);
int fpga_set_reg(int group, int index, int value);
int fpga_ioctl_3036(int a0);
int fpga_set_out_asi_global_ctrl(int copy_image_enable, int port);
int fpga_set_ip_out_ttl(int ttl);
int fpga_set_asi_out_dir(int asi_out, int direct);
int fpga_set_asi_out_mux_index(int asi_out, int port);
int fpga_read_bitrate(void *buf, int len);
int fpga_read_status(void *buf, int len);
int fpga_set_cc_channel(int code);
// Records the value in the block and issues nothing: the block's address, or -1.
intptr_t fpga_set_phy_cpu_enable(int value);

// Requests no program issues.
int fpga_ioctl_3001();
int fpga_ioctl_3003(int a0, int a1);
int fpga_ioctl_3005(int a0, int a1);
int fpga_ioctl_3008(int a0, int a1);
int fpga_ioctl_3009();
int fpga_ioctl_300e(int a0);
int fpga_ioctl_3012(int a0);
int fpga_ioctl_3013(int a0);
int fpga_ioctl_3014(int a0);
int fpga_ioctl_3021(int a0, int a1);
int fpga_ioctl_3027(int a0);
int fpga_ioctl_3029(int a0);
int fpga_ioctl_3034(int a0);
int fpga_ioctl_3035(int a0, int a1);
int fpga_ioctl_3037(int a0, int a1);
int fpga_ioctl_303c(int a0);
int fpga_ioctl_303d(int a0, int a1, int a2);
int fpga_ioctl_303f(int a0);

// Logic load.
int open_fpga_logic_file(const char *path, long *size);
void close_fpga_logic_file(int fd);
int config_fpga_logic(const char *path);
int get_fpga_configured();
