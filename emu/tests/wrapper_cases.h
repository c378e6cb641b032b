// Every request wrapper with the log line the emulator writes for it.
#pragma once

#include "device/fpga_dev.h"

#include <cstring>
#include <functional>
#include <vector>

// Storage the returned lambdas capture by reference; it must outlive every call made through
// wrapper_cases.
struct wrapper_bufs {
    // Single-integer output shared by the lock, bitrate and lock-state queries.
    int word = 0;
    uint32_t info = 0;
    // 512 bytes covers the largest length passed below, the 512 of READ_BITRATE.
    uint8_t buf[512] = {};
    // The packet handed to SEND_PKG; wrapper_cases fills it before any call.
    hw_pkg unit = {};
};

// call returns the wrapper's result; log is the line expected for it: name, request code,
// arguments, then "-> result".
struct wrapper_case {
    std::function<int()> call;
    // Pointer arguments appear as "buf" and an empty argument list as "-".
    const char *log;
};

// Fills b.unit, then returns one case per wrapper; running a case only calls the wrapper, so
// comparing the log is left to the caller.
inline std::vector<wrapper_case> wrapper_cases(wrapper_bufs &b)
{
    // The packet is stuffed with 0xff before its header is set.
    memset(b.unit.ts, 0xff, sizeof b.unit.ts);
    // Header: sync byte 0x47, PID 0x100, payload only with continuity counter 3.
    b.unit.ts[0] = 0x47;
    b.unit.ts[1] = 0x01;
    b.unit.ts[2] = 0x00;
    b.unit.ts[3] = 0x13;
    // The route in the trailer uses the same PID 0x100 as the header.
    b.unit.trailer[1] = hw_pkg_route(0x100, 1);
    // Integer arguments are logged in decimal: 0x11 appears as 17, 0xc0a80001u as 3232235521 and
    // 0x1000142u as 16777538.
    return {
        {[&b] { return fpga_get_asi_in_lock(2, &b.word); }, "GET_ASI_IN_LOCK 0x3002 2,buf -> 0"},
        {[] { return fpga_set_out_rate(1, 38000); }, "SET_OUT_RATE 0x3004 1,38000 -> 0"},
        {[&b] { return fpga_get_asi_out_bitrate(1, &b.word); }, "GET_ASI_OUT_BITRATE 0x3006 1,buf -> 0"},
        {[&b] { return fpga_get_lock_state(8, &b.word); }, "GET_LOCK_STATE 0x3007 8,buf -> 0"},
        {[&b] { return fpga_write_table(0, 0, 64, 14, b.buf, 8); }, "WRITE_TABLE 0x300a 0,0,64,14,buf,8 -> 0"},
        {[&b] { return fpga_read_table(1, 0, 256, 10, b.buf, 2); }, "READ_TABLE 0x300b 1,0,256,10,buf,2 -> 0"},
        {[&b] { return fpga_read_pkg(3, b.buf, 204); }, "READ_PKG 0x300c 3,buf,204 -> 0"},
        {[&b] { return fpga_config_logic_chunk(b.buf, 0, 16, 32); }, "CONFIG_LOGIC 0x300f buf,0,16,32 -> 0"},
        {[] { return fpga_set_pid_filter(3, 0x11, 1); }, "SET_PID_FILTER 0x3011 3,17,1 -> 0"},
        {[] { return fpga_set_scan_source(0, 0xc0a80001u, 1234); }, "SET_SCAN_SOURCE 0x3020 0,3232235521,1234 -> 0"},
        {[] { return fpga_set_multicast_src_ip(0x0a000001u); }, "SET_MULTICAST_SRC_IP 0x3022 167772161 -> 0"},
        {[] { return fpga_ioctl_3023(3, 200, 1, 1, 250, 100, 1); }, "IOC_3023 0x3023 3,200,1,1,250,100,1 -> 0"},
        {[] { return fpga_set_out_mode(1, 3); }, "SET_OUT_MODE 0x3024 1,3 -> 0"},
        {[] { return fpga_ioctl_3025(0, 0); }, "IOC_3025 0x3025 0,0 -> 0"},
        {[] { return fpga_ioctl_3026(8, 8); }, "IOC_3026 0x3026 8,8 -> 0"},
        {[&b] { return fpga_get_hw_info(&b.info); }, "GET_HW_INFO 0x3028 buf -> 0"},
        {[] { return fpga_set_section_filter(3, 0x1000142u); }, "SET_SECTION_FILTER 0x302a 3,16777538 -> 0"},
        {[] { return fpga_clr_conti(0xffff, 0, 0, 1); }, "CLR_CONTI 0x302b 65535,0,0,1 -> 0"},
        {[] { return fpga_set_pcr_collect(2, 0x100, 1, 1); }, "SET_PCR_COLLECT 0x302c 2,256,1,1 -> 0"},
        {[] { return fpga_set_reg(4, 1, 0xff); }, "SET_REG 0x3033 4,1,255 -> 0"},
        {[] { return fpga_ioctl_3036(0); }, "IOC_3036 0x3036 0 -> 0"},
        {[] { return fpga_set_out_asi_global_ctrl(1, 0); }, "SET_OUT_ASI_GLOBAL_CTRL 0x3038 1,0 -> 0"},
        {[] { return fpga_set_ip_out_ttl(16); }, "SET_IP_OUT_TTL 0x3039 16 -> 0"},
        {[] { return fpga_set_asi_out_dir(1, 1); }, "SET_ASI_OUT_DIR 0x303a 1,1 -> 0"},
        {[] { return fpga_set_asi_out_mux_index(1, 0); }, "SET_ASI_OUT_MUX_INDEX 0x303b 1,0 -> 0"},
        {[&b] { return fpga_read_bitrate(b.buf, 512); }, "READ_BITRATE 0x3040 buf,512 -> 0"},
        {[&b] { return fpga_read_status(b.buf, 64); }, "READ_STATUS 0x3041 buf,64 -> 0"},
        {[] { return fpga_ioctl_3001(); }, "IOC_3001 0x3001 - -> 0"},
        {[] { return fpga_ioctl_3009(); }, "IOC_3009 0x3009 - -> 0"},
        {[] { return fpga_ioctl_303d(1, 2, 3); }, "IOC_303d 0x303d 1,2,3 -> 0"},
        {[] { return fpga_ioctl_3035(4, 5); }, "IOC_3035 0x3035 4,5 -> 0"},
        {[&b] { return fpga_send_pkg(1, &b.unit, 204); }, "SEND_PKG 0x300d 1,buf,204 -> 0"},
        {[] { return fpga_ioctl_3003(1, 2); }, "IOC_3003 0x3003 1,2 -> 0"},
        {[] { return fpga_ioctl_3005(1, 2); }, "IOC_3005 0x3005 1,2 -> 0"},
        {[] { return fpga_ioctl_3008(1, 2); }, "IOC_3008 0x3008 1,2 -> 0"},
        {[] { return fpga_ioctl_300e(1); }, "IOC_300e 0x300e 1 -> 0"},
        {[] { return fpga_ioctl_3012(1); }, "IOC_3012 0x3012 1 -> 0"},
        {[] { return fpga_ioctl_3013(1); }, "IOC_3013 0x3013 1 -> 0"},
        {[] { return fpga_ioctl_3014(1); }, "IOC_3014 0x3014 1 -> 0"},
        {[] { return fpga_ioctl_3021(1, 2); }, "IOC_3021 0x3021 1,2 -> 0"},
        {[] { return fpga_ioctl_3027(1); }, "IOC_3027 0x3027 1 -> 0"},
        {[] { return fpga_ioctl_3029(1); }, "IOC_3029 0x3029 1 -> 0"},
        {[] { return fpga_ioctl_3034(1); }, "IOC_3034 0x3034 1 -> 0"},
        {[] { return fpga_ioctl_3037(1, 2); }, "IOC_3037 0x3037 1,2 -> 0"},
        {[] { return fpga_ioctl_303c(1); }, "IOC_303c 0x303c 1 -> 0"},
        {[] { return fpga_ioctl_303f(1); }, "IOC_303f 0x303f 1 -> 0"},
        {[] { return fpga_set_cc_channel(0x80); }, "SET_CC_CHANNEL 0x3042 128 -> 0"},
    };
}
