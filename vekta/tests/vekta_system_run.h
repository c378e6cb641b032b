// Running vekta in the sandbox on the FPGA emulator, and reading what the
// emulator captured: units.csv and the per-port TS files (decoded with
// hx_test::tshark_fields).
#pragma once

#include "tests/support/hx_test.h"
#include "tests/support/ts_build.h"
#include "tests/support/vekta_conf.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// A shell word for the scripts the tests run inside the sandbox.
inline std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs `args` in a sandbox with the emulator capturing into cap_dir; `root`
// is copied into /home/httpd first. The capture's parent directory (the
// test's own) is writable inside at the same path. Its output goes to `log`;
// its exit status.
inline int run_on_emu(const std::string &root, const std::string &cap_dir, const std::vector<std::string> &args,
                      const std::string &log, const std::string &emu_extra = "")
{
    std::string out;
    std::string dir = cap_dir.substr(0, cap_dir.find_last_of('/'));
    int st = hx_test::run_in_sandbox({"--root", root, "--bind", dir + ":" + dir, "--emu",
                                      "--capture " + cap_dir + (emu_extra.empty() ? "" : " " + emu_extra)},
                                     args, &out);
    hx_test::write_file(log, out);
    return st;
}

struct unit_row {
    long long t_us;
    int key, port, pid, cc;
};

inline std::vector<unit_row> read_units(const std::string &path)
{
    std::vector<unit_row> rows;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return rows;
    unit_row r;
    while (fscanf(f, "%lld,%d,%d,%d,%d", &r.t_us, &r.key, &r.port, &r.pid, &r.cc) == 5)
        rows.push_back(r);
    fclose(f);
    return rows;
}

inline long long read_ll(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    long long v = -1;
    if (f) {
        if (fscanf(f, "%lld", &v) != 1)
            v = -1;
        fclose(f);
    }
    return v;
}

// The first packet of each of these PIDs of an ffmpeg-made stream: a PAT,
// a PMT (PID 0x1000) and an SDT, each one section in one packet.
inline bool ffmpeg_psi_fixture(const std::string &path, int service_id, const std::string &name)
{
    std::string raw = path + ".ffmpeg.ts";
    if (hx_test::run({"ffmpeg", "-loglevel", "error", "-y", "-nostdin", "-f", "lavfi", "-i",
                      "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "mpeg2video", "-f", "mpegts",
                      "-mpegts_transport_stream_id", "0x0042", "-mpegts_service_id", std::to_string(service_id),
                      "-metadata", "service_name=" + name, "-metadata", "service_provider=Lab", raw}) != 0)
        return false;
    FILE *f = fopen(raw.c_str(), "rb");
    if (!f)
        return false;
    std::map<int, ts_packet> first;
    ts_packet p(188);
    while (fread(p.data(), 1, 188, f) == 188) {
        int pid = ((p[1] & 0x1f) << 8) | p[2];
        if ((pid == 0 || pid == 0x11 || pid == 0x1000) && (p[1] & 0x40) && !first.count(pid))
            first[pid] = p;
    }
    fclose(f);
    remove(raw.c_str());
    if (first.size() != 3)
        return false;
    return ts_write(path, {first[0], first[0x1000], first[0x11]});
}

// Intervals in ms between consecutive units of (port, pid) from units.csv.
inline std::vector<double> intervals_ms(const std::vector<unit_row> &rows, int key, int pid)
{
    std::vector<double> out;
    long long last = -1;
    for (const unit_row &r : rows) {
        if (r.key != key || r.pid != pid)
            continue;
        if (last >= 0)
            out.push_back(static_cast<double>(r.t_us - last) / 1000.0);
        last = r.t_us;
    }
    return out;
}

inline double mean(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}
