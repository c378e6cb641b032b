// Running vekta in the sandbox on the FPGA emulator, and reading what the
// emulator captured: units.csv and the per-port TS files decoded by tshark.
#pragma once

#include "vekta/tests/vekta_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

inline std::string build_dir()
{
    const char *b = getenv("HX_BUILD_DIR");
    return b ? b : "build";
}

inline std::string source_dir()
{
    const char *s = getenv("HX_SOURCE_DIR");
    return s ? s : ".";
}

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

// Output of a shell command line built by the test itself.
inline std::string capture_output(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Runs `script` (bash) in a sandbox with the emulator capturing into cap_dir;
// `root` is copied into /home/httpd first. The script's exit status.
inline int run_in_sandbox(const std::string &root, const std::string &cap_dir, const std::string &script,
                          const std::string &log, const std::string &emu_extra = "")
{
    std::string cmd = shell_quote(source_dir() + "/tools/sandbox") + " --root " + shell_quote(root) + " --emu " +
                      shell_quote("--capture " + cap_dir + (emu_extra.empty() ? "" : " " + emu_extra)) +
                      " -- /bin/bash -c " + shell_quote(script) + " >" + shell_quote(log) + " 2>&1";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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

// tshark fields, one vector per packet (frame) of the TS file.
inline std::vector<std::vector<std::string>> tshark_rows(const std::string &ts, const std::vector<std::string> &fields,
                                                         const std::string &filter = "")
{
    std::string cmd = "tshark -r " + shell_quote(ts) + " -o mpeg_sect.verify_crc:TRUE -T fields -E separator=/t";
    for (const std::string &f : fields)
        cmd += " -e " + f;
    if (!filter.empty())
        cmd += " -Y " + shell_quote(filter);
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(capture_output(cmd));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::string col;
        std::istringstream ls(line);
        while (std::getline(ls, col, '\t'))
            cols.push_back(col);
        cols.resize(fields.size());
        rows.push_back(cols);
    }
    return rows;
}

inline int tshark_count(const std::string &ts, const std::string &filter)
{
    return static_cast<int>(tshark_rows(ts, {"frame.number"}, filter).size());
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
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v mpeg2video "
                      "-f mpegts -mpegts_transport_stream_id 0x0042 -mpegts_service_id " +
                      std::to_string(service_id) + " -metadata service_name=" + shell_quote(name) +
                      " -metadata service_provider=Lab " + shell_quote(raw) + " </dev/null";
    if (system(cmd.c_str()) != 0)
        return false;
    FILE *f = fopen(raw.c_str(), "rb");
    if (!f)
        return false;
    std::map<int, ts_pkt> first;
    ts_pkt p(188);
    while (fread(p.data(), 1, 188, f) == 188) {
        int pid = ((p[1] & 0x1f) << 8) | p[2];
        if ((pid == 0 || pid == 0x11 || pid == 0x1000) && (p[1] & 0x40) && !first.count(pid))
            first[pid] = p;
    }
    fclose(f);
    remove(raw.c_str());
    if (first.size() != 3)
        return false;
    return write_ts(path, {first[0], first[0x1000], first[0x11]});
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
