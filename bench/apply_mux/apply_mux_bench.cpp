// apply_mux + apply_scr of one port whose configuration routes 255 PIDs (the
// most a PID map holds), on the FPGA emulator.
//
// The floor, in the same run: what any apply of that file has to do at
// least: load and parse the same file with the multiplexer and scrambler
// readers, and write the four table files' bytes (PID map, program index,
// the two PCR insertion tables: 10 KiB) through the same FPGA transport.
//
// Outside the sandbox the program runs itself inside `tools/sandbox --emu`.
#include "bench/bench_util.h"
#include "config/parse_mux_config.h"
#include "config/parse_scr_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "engine/apply_mux.h"
#include "engine/apply_scr.h"
#include "engine/tests/mux_conf_build.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *k_conf = "/home/httpd/temp_conf/out_MUX_SCR_prog_config_1.xml";
constexpr int k_runs = 30;

bool write_conf()
{
    mux_conf_build::mux_setup s = mux_conf_build::many_items(255);
    s.progs[0].insert_pcr = true;
    s.progs[0].ori_pcr = s.progs[0].es[0].ori;
    s.progs[0].map_pcr = s.progs[0].es[0].map;
    std::string text = mux_conf_build::text(s);
    FILE *f = fopen(k_conf, "w");
    bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f)
        ok = fclose(f) == 0 && ok;
    return ok;
}

bool apply_once() { return apply_mux(k_conf, 0) == 0 && apply_scr(k_conf, 0) == 0; }

bool floor_with(bool scr_reader)
{
    static uint8_t pid_map[2048], prog_index[4096], pcr_pid[2048], pcr_interval[2048];
    mux_conf_t *m = analyze_mux_config(k_conf);
    scramble_conf_t *s = scr_reader ? analyze_scramble_config(k_conf) : nullptr;
    bool ok = m && (s || !scr_reader) && m->i_programs_out_num == 255;
    // Something of the records reaches the images, so the parse is not idle.
    pid_map[0] = static_cast<uint8_t>(m ? m->programs[0].ori_elementary_pid[0] : 0);
    free_mux_config(m);
    free_scramble_config(s);
    ok = ok && fpga_write_table(0, 0, 256, FPGA_TB_PID_MAP, pid_map, 8) == 0 &&
         fpga_write_table(0, 0, 512, FPGA_TB_PROG_INDEX, prog_index, 8) == 0 &&
         fpga_write_table(0, 0, 512, FPGA_TB_PCR_INSERT_PID, pcr_pid, 4) == 0 &&
         fpga_write_table(0, 0, 512, FPGA_TB_PCR_INSERT_INTERNAL, pcr_interval, 4) == 0;
    return ok;
}

bool floor_once() { return floor_with(true); }
bool floor_mux_reader_only() { return floor_with(false); }

} // namespace

int main(int argc, char **argv)
{
    if (!bench::in_sandbox()) {
        if (!getenv("HX_BUILD_DIR"))
            setenv("HX_BUILD_DIR", HX_BUILD_ROOT, 1);
        return bench::exec_in_sandbox(argc, argv, {"--emu", ""});
    }
    if (create_shm() < 0 || attach_shm() != 0 || create_status_msg_shm() < 0 || open_default_fpga_dev() != 0) {
        fprintf(stderr, "apply_mux: no state block or FPGA emulator\n");
        return 1;
    }
    set_mux_port_num(2);
    set_asi_in_num(8);
    set_feature_flags(FEATURE_SCR);
    if (!write_conf() || !apply_once() || !floor_once()) {
        fprintf(stderr, "apply_mux: the apply or the floor failed\n");
        return 1;
    }
    // Interleaved rounds, best of each, so that a slow moment hits both.
    double apply_ms = 1e30, floor_ms = 1e30, one_reader_ms = 1e30;
    for (int round = 0; round < 3; round++) {
        double a = bench::best_of(k_runs, apply_once);
        double f = bench::best_of(k_runs, floor_once);
        double o = bench::best_of(k_runs, floor_mux_reader_only);
        if (a < 0 || f < 0 || o < 0) {
            fprintf(stderr, "apply_mux: a run failed\n");
            return 1;
        }
        apply_ms = a < apply_ms ? a : apply_ms;
        floor_ms = f < floor_ms ? f : floor_ms;
        one_reader_ms = o < one_reader_ms ? o : one_reader_ms;
    }
    double ratio = apply_ms / floor_ms;
    printf("apply_mux: apply_mux + apply_scr of one port with 255 PID items, FPGA emulator over its socket\n");
    printf("  apply:  %.3f ms\n", apply_ms);
    printf("  floor:  %.3f ms (both readers on the same file, 10 KiB of table images through the same transport)\n",
           floor_ms);
    printf("  ratio to the floor: %.2f (target <= 2.00): %s\n", ratio, ratio <= 2.0 ? "met" : "MISSED");
    printf("  (with the multiplexer reader alone the floor is %.3f ms, ratio %.2f)\n", one_reader_ms,
           apply_ms / one_reader_ms);
    close_fpga_dev();
    delete_shm();
    return 0;
}
