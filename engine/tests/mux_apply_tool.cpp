// Plays the daemon's part of a multiplexer apply for the end-to-end test,
// inside the sandbox with the emulator at /dev/fpga_dev:
//   mux_apply_tool CONF PSI_XML
// creates the device-state block, turns the port's PSI/SI document into its
// prepared TS file, then applies CONF to port 0 (multiplexer, then
// scrambler) and leaves the block for vekta.
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "engine/apply_mux.h"
#include "engine/apply_scr.h"
#include "psigen/xml2ts_parse.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: mux_apply_tool CONF PSI_XML\n");
        return 2;
    }
    if (create_shm() < 0 || attach_shm() != 0 || create_status_msg_shm() < 0 || open_default_fpga_dev() != 0) {
        fprintf(stderr, "mux_apply_tool: no state block or FPGA device\n");
        return 1;
    }
    set_mux_port_num(2);
    set_asi_in_num(8);
    set_feature_flags(FEATURE_SCR);
    set_scr_active(0, 1);
    const char *ts = "/home/httpd/run/new_ts0.ts";
    if (xml2ts_parse(argv[2], ts) != 0)
        return 1;
    set_psi_ts_path(0, ts);
    set_psi_ts_flag(0, 1);
    int mux = apply_mux(argv[1], 0);
    int scr = mux == 0 ? apply_scr(argv[1], 0) : -1;
    printf("apply_mux %d apply_scr %d\n", mux, scr);
    close_fpga_dev();
    detach_shm();
    return mux == 0 && scr == 0 ? 0 : 1;
}
