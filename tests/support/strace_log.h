// Programs run under strace(1) and the system calls it recorded, for tests
// of the order of a program's own calls (a sync before a rename, a mode
// before a sync). Every process writes a trace of its own (strace -ff),
// descriptors are shown with their paths (-y: "fsync(5</a/b>)").
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/hx_test.h"

namespace hx_test {

struct traced_call {
    std::string name;   // "fsync"
    std::string args;   // "5</a/b>", with strings quoted as strace writes them
    std::string result; // "0", "-1 ENOENT (No such file or directory)"
};

// args to run under strace, tracing these calls ("fsync,rename"): each
// process into prefix.PID. LeakSanitizer cannot check a traced process: it
// is off for it, the other sanitizer options stay.
inline std::vector<std::string> strace_argv(const std::string &prefix, const std::string &calls,
                                            const std::vector<std::string> &args)
{
    const char *asan = getenv("ASAN_OPTIONS");
    std::string options = std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    std::vector<std::string> all = {"/usr/bin/strace", "-ff", "-qq", "-y", "-s", "256", "-e", "trace=" + calls,
                                    "-E", "ASAN_OPTIONS=" + options, "-o", prefix};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The calls of one trace file in their order (signal and exit lines left out).
inline std::vector<traced_call> read_trace(const std::string &path)
{
    std::vector<traced_call> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        // "name(args)", blanks that align the results, " = result".
        size_t open = line.find('(');
        size_t eq = line.rfind(" = ");
        size_t close = eq == std::string::npos ? eq : line.find_last_not_of(' ', eq);
        if (line.empty() || line[0] == '-' || line[0] == '+' || open == std::string::npos ||
            close == std::string::npos || close <= open || line[close] != ')')
            continue;
        out.push_back({line.substr(0, open), line.substr(open + 1, close - open - 1), line.substr(eq + 3)});
    }
    return out;
}

// The traces of every process under prefix, by pid.
inline std::map<pid_t, std::vector<traced_call>> read_traces(const std::string &prefix)
{
    std::map<pid_t, std::vector<traced_call>> out;
    size_t slash = prefix.rfind('/');
    std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash);
    std::string stem = prefix.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.compare(0, stem.size(), stem) == 0 && n.size() > stem.size())
                out[static_cast<pid_t>(atoi(n.c_str() + stem.size()))] = read_trace(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

// The quoted strings of a call's arguments ("rename(\"/a\", \"/b\")": /a, /b),
// as strace escaped them.
inline std::vector<std::string> quoted_args(const traced_call &c)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < c.args.size(); i++) {
        if (c.args[i] != '"')
            continue;
        std::string s;
        for (i++; i < c.args.size() && c.args[i] != '"'; i++) {
            if (c.args[i] == '\\' && i + 1 < c.args.size())
                s += c.args[i++];
            s += c.args[i];
        }
        out.push_back(s);
    }
    return out;
}

// The index of the first call at or after from for which match is true, or
// -1.
inline long find_call(const std::vector<traced_call> &calls, long from,
                      const std::function<bool(const traced_call &)> &match)
{
    for (long i = from < 0 ? 0 : from; i < static_cast<long>(calls.size()); i++)
        if (match(calls[static_cast<size_t>(i)]))
            return i;
    return -1;
}

inline bool is_rename(const traced_call &c)
{
    return c.name == "rename" || c.name == "renameat" || c.name == "renameat2";
}
inline bool is_mode_change(const traced_call &c)
{
    return c.name == "fchmod" || c.name == "chmod" || c.name == "fchmodat";
}
inline bool is_sync_of(const traced_call &c, const std::string &path)
{
    return (c.name == "fsync" || c.name == "fdatasync") && c.args.find("<" + path + ">") != std::string::npos;
}

// A call on this path: by its descriptor ("5</a/b>") or by its name.
inline bool on_path(const traced_call &c, const std::string &path)
{
    const std::vector<std::string> q = quoted_args(c);
    return c.args.find("<" + path + ">") != std::string::npos || std::find(q.begin(), q.end(), path) != q.end();
}

// Whether the calls from index from on put target in place as a durable
// replacement: a hidden temporary beside it has mode (its last mode change
// before the rename), is synced after that, renamed over target, and the
// directory is synced after the rename; no mode change touches target
// after the rename. With reply_text, a write or sendto holding it follows
// the directory's sync and no such mode change comes before it; *reply
// gets its index. "" when all holds, else the first fault.
inline std::string durable_replacement(const std::vector<traced_call> &calls, long from, const std::string &target,
                                       mode_t mode, const std::string &reply_text = "", long *reply = nullptr)
{
    const size_t slash = target.rfind('/');
    const std::string dir = target.substr(0, slash);
    long ren = find_call(calls, from, [&](const traced_call &c) {
        return is_rename(c) && quoted_args(c).size() == 2 && quoted_args(c)[1] == target;
    });
    if (ren < 0)
        return "no rename onto " + target;
    const std::string tmp = quoted_args(calls[static_cast<size_t>(ren)])[0];
    if (tmp.rfind(dir + "/.", 0) != 0 || tmp.find('/', dir.size() + 1) != std::string::npos)
        return "the temporary " + tmp + " is not a hidden name beside " + target;
    long last_mode = -1, synced = -1;
    for (long i = from; i < ren; i++) {
        const traced_call &c = calls[static_cast<size_t>(i)];
        if (is_mode_change(c) && on_path(c, tmp))
            last_mode = i;
        if (is_sync_of(c, tmp))
            synced = i;
    }
    char octal[16];
    snprintf(octal, sizeof octal, ", 0%o", static_cast<unsigned>(mode));
    if (last_mode < 0)
        return "no mode set on the temporary " + tmp;
    if (calls[static_cast<size_t>(last_mode)].args.find(octal) == std::string::npos)
        return "the temporary's mode before the rename: " + calls[static_cast<size_t>(last_mode)].args;
    if (synced < last_mode)
        return "the temporary is not synced after its mode is set and before the rename";
    long dir_sync = find_call(calls, ren, [&](const traced_call &c) { return is_sync_of(c, dir); });
    if (dir_sync < 0)
        return "the directory " + dir + " is not synced after the rename";
    long answer = static_cast<long>(calls.size());
    if (!reply_text.empty()) {
        answer = find_call(calls, ren, [&](const traced_call &c) {
            return (c.name == "write" || c.name == "sendto") && c.args.find(reply_text) != std::string::npos;
        });
        if (answer < 0)
            return "no reply " + reply_text + " after the rename";
        if (answer < dir_sync)
            return "the reply comes before the directory's sync";
    }
    long late = find_call(calls, ren, [&](const traced_call &c) { return is_mode_change(c) && on_path(c, target); });
    if (late >= 0 && late < answer)
        return "a mode change after the rename: " + calls[static_cast<size_t>(late)].name + "(" +
               calls[static_cast<size_t>(late)].args + ")";
    if (reply)
        *reply = answer;
    return "";
}

} // namespace hx_test
