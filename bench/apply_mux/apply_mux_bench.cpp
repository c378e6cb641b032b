// apply_mux + apply_scr of one port whose configuration routes 255 PIDs (the
// most a PID map holds), on the FPGA emulator.
//
// The floor, in the same run: what any apply of that file has to do at
// least: load and parse the same file with the multiplexer and scrambler
// readers, write the four table files' bytes (PID map, program index, the
// two PCR insertion tables: 10 KiB) through the same FPGA transport, and
// write the files the apply writes (vekta_1.xml, the PID map file twice,
// the three shared table files) with the same bytes, durably.
//
// Judged with /home/httpd on a directory of the build tree's disk, where
// every durable write costs its fsyncs; the same run on the sandbox's tmpfs
// /home/httpd is printed beside it, unjudged.
//
// Outside the sandbox the program runs itself inside `tools/sandbox --emu`
// once per file system and prints the figures of both.
#include "bench/bench_util.h"
#include "common/common.h"
#include "common/xmalloc.h"
#include "config/parse_mux_config.h"
#include "config/parse_scr_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "engine/apply_mux.h"
#include "engine/apply_scr.h"
#include "tests/support/hx_test.h"
#include "engine/map_table.h"
#include "engine/tests/mux_conf_build.h"

#include <sys/statfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// The files the apply writes, in its order (the PID map file by both
// applies), with the content it gave them.
struct written_file {
    std::string path;
    std::string content;
};
std::vector<written_file> g_written;

bool take_written_files()
{
    char prt[MAP_TB_PATH_MAX];
    if (ts_pid_map_tb_path(0, prt, sizeof prt) != 0)
        return false;
    for (const char *path : {"/home/httpd/temp_conf/vekta_1.xml", static_cast<const char *>(prt), TS_PROG_INDEX_TB_PATH,
                             PCR_INSERT_PID_TB_PATH, PCR_INSERT_INTERNAL_TB_PATH, static_cast<const char *>(prt)}) {
        int size = 0;
        char *buf = file_get_content(path, &size);
        if (!buf)
            return false;
        g_written.push_back({path, std::string(buf, static_cast<size_t>(size))});
        checking_free(buf);
    }
    return true;
}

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
    for (const written_file &f : g_written)
        ok = ok && write_file_atomic(f.path.c_str(), f.content.data(), f.content.size()) == 0;
    return ok;
}

bool floor_once() { return floor_with(true); }
bool floor_mux_reader_only() { return floor_with(false); }

struct figures {
    double apply_ms, floor_ms, one_reader_ms;
};

const char *fs_name(const char *path)
{
    static char other[32];
    struct statfs st;
    if (statfs(path, &st) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext2/3/4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlay";
    default:
        snprintf(other, sizeof other, "0x%lx", static_cast<unsigned long>(st.f_type));
        return other;
    }
}

// Inside the sandbox: the figures on whatever /home/httpd is, as one line
// "FIGURES <file system> <apply> <floor> <one reader>" on standard output.
int measure()
{
    if (create_shm() < 0 || attach_shm() != 0 || create_status_msg_shm() < 0 || open_default_fpga_dev() != 0) {
        fprintf(stderr, "apply_mux: no state block or FPGA emulator\n");
        return 1;
    }
    set_mux_port_num(2);
    set_asi_in_num(8);
    set_feature_flags(FEATURE_SCR);
    if (!write_conf() || !apply_once() || !take_written_files() || !floor_once()) {
        fprintf(stderr, "apply_mux: the apply or the floor failed\n");
        return 1;
    }
    // Interleaved rounds, best of each, so that a slow moment hits both.
    figures best = {1e30, 1e30, 1e30};
    for (int round = 0; round < 3; round++) {
        double a = bench::best_of(k_runs, apply_once);
        double f = bench::best_of(k_runs, floor_once);
        double o = bench::best_of(k_runs, floor_mux_reader_only);
        if (a < 0 || f < 0 || o < 0) {
            fprintf(stderr, "apply_mux: a run failed\n");
            return 1;
        }
        best.apply_ms = a < best.apply_ms ? a : best.apply_ms;
        best.floor_ms = f < best.floor_ms ? f : best.floor_ms;
        best.one_reader_ms = o < best.one_reader_ms ? o : best.one_reader_ms;
    }
    printf("FIGURES %s %.6f %.6f %.6f\n", fs_name("/home/httpd/run"), best.apply_ms, best.floor_ms,
           best.one_reader_ms);
    close_fpga_dev();
    delete_shm();
    return 0;
}

// Runs this program inside the sandbox (with the extra sandbox options) and
// reads its figures; false when it failed.
bool run_sandboxed(char *self, const std::vector<std::string> &options, std::string *fs, figures *out)
{
    const char *src = getenv("HX_SOURCE_DIR");
    setenv("HX_SOURCE_DIR", src && *src ? src : HX_SOURCE_ROOT, 1);
    std::vector<std::string> words = {"--emu", ""};
    words.insert(words.end(), options.begin(), options.end());
    std::string text;
    int status = hx_test::run_in_sandbox(words, {self, "--measure"}, &text);
    size_t at = text.find("FIGURES ");
    char name[64];
    if (status != 0 || at == std::string::npos ||
        sscanf(text.c_str() + at, "FIGURES %63s %lf %lf %lf", name, &out->apply_ms, &out->floor_ms,
               &out->one_reader_ms) != 4) {
        fputs(text.c_str(), stderr);
        return false;
    }
    *fs = name;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (bench::in_sandbox())
        return argc > 1 && strcmp(argv[1], "--measure") == 0 ? measure() : 1;
    if (!getenv("HX_BUILD_DIR"))
        setenv("HX_BUILD_DIR", HX_BUILD_ROOT, 1);
    // /home/httpd on the build tree's disk: a directory of its own, emptied
    // before and removed after.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path disk = fs::absolute(getenv("HX_BUILD_DIR"), ec) / "bench-httpd-apply_mux";
    fs::remove_all(disk, ec);
    if (!fs::create_directories(disk, ec)) {
        fprintf(stderr, "apply_mux: cannot create %s\n", disk.c_str());
        return 1;
    }
    figures on_disk{}, on_tmpfs{};
    std::string disk_fs, tmpfs_fs;
    bool ok = run_sandboxed(argv[0], {"--bind", disk.string() + ":/home/httpd"}, &disk_fs, &on_disk);
    fs::remove_all(disk, ec);
    ok = ok && run_sandboxed(argv[0], {}, &tmpfs_fs, &on_tmpfs);
    if (!ok) {
        fprintf(stderr, "apply_mux: a measuring run failed\n");
        return 1;
    }
    double ratio = on_disk.apply_ms / on_disk.floor_ms;
    printf("apply_mux: apply_mux + apply_scr of one port with 255 PID items, FPGA emulator over its socket\n");
    printf("  /home/httpd on the build tree's disk (%s, %s):\n", disk_fs.c_str(), disk.parent_path().c_str());
    printf("  apply:  %.3f ms\n", on_disk.apply_ms);
    printf("  floor:  %.3f ms (both readers on the same file, 10 KiB of table images through the same transport,\n"
           "          the apply's six files written durably with the same bytes)\n",
           on_disk.floor_ms);
    printf("  ratio to the floor: %.2f (target <= 2.00): %s\n", ratio, ratio <= 2.0 ? "met" : "MISSED");
    printf("  (with the multiplexer reader alone the floor is %.3f ms, ratio %.2f)\n", on_disk.one_reader_ms,
           on_disk.apply_ms / on_disk.one_reader_ms);
    printf("  beside it, unjudged, /home/httpd on the sandbox's %s: apply %.3f ms, floor %.3f ms, ratio %.2f\n",
           tmpfs_fs.c_str(), on_tmpfs.apply_ms, on_tmpfs.floor_ms, on_tmpfs.apply_ms / on_tmpfs.floor_ms);
    return 0;
}
