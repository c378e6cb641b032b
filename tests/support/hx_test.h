// Support shared by the unit and system tests: temp directories, files,
// programs run without a shell (also in the sandbox, and tshark's decoding),
// captured standard output, tree paths, the sandbox guard, lines and hex.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/xmalloc.h"

extern char **environ;

namespace hx_test {

// For a file-scope guard of tests that must run inside tools/sandbox:
// true there; elsewhere prints why (e.g. "these tests change network
// interfaces: run them through tools/sandbox --net") and exits with 2.
inline bool require_sandbox(const char *why)
{
    const char *s = getenv("HX_SANDBOX");
    if (!s || std::string(s) != "1") {
        fprintf(stderr, "%s\n", why);
        _exit(2);
    }
    return true;
}

// The source and build trees (CTest sets both; defaults for a run by hand).
inline std::string source_dir()
{
    const char *s = getenv("HX_SOURCE_DIR");
    return s ? s : ".";
}
inline std::string build_dir()
{
    const char *s = getenv("HX_BUILD_DIR");
    return s ? s : "build";
}

// Whole file, "" when missing.
inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    return f.good();
}

namespace detail {

// Starts args (no shell) with standard output, and standard error too when
// with_stderr, into one pipe; its exit status, -1 when it could not run or
// was killed.
inline int spawn(const std::vector<std::string> &args, std::string *output, bool with_stderr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (with_stderr)
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (output)
        *output = text;
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace detail

// Runs a program (no shell); its exit status (-1 when it could not run or
// was killed), with standard output and error in *output.
inline int run(const std::vector<std::string> &args, std::string *output = nullptr)
{
    return detail::spawn(args, output, true);
}

// The same with standard output alone in *output (standard error stays the
// test's own).
inline int run_stdout(const std::vector<std::string> &args, std::string *output = nullptr)
{
    return detail::spawn(args, output, false);
}

// Standard output of a program such as ip(8) ("" when it could not run).
inline std::string stdout_of(const std::vector<std::string> &args)
{
    std::string out;
    run_stdout(args, &out);
    return out;
}

// Starts a daemon: args[0] (a path) with args, its standard output and
// error into out_path (opened with O_APPEND or O_TRUNC as out_flag says),
// nothing else inherited; in dir and with path_prefix in front of PATH when
// these are given. The pid, or -1.
inline pid_t start_logged(const std::vector<std::string> &args, const std::string &out_path, int out_flag = O_APPEND,
                          const std::string &dir = "", const std::string &path_prefix = "")
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::string path = path_prefix.empty() ? "" : path_prefix + ":" + (getenv("PATH") ? getenv("PATH") : "");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | out_flag, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    for (int i = 3; i < 1024; i++)
        close(i);
    if (!path.empty())
        setenv("PATH", path.c_str(), 1);
    if (!dir.empty() && chdir(dir.c_str()) != 0)
        _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
}

// Runs args in tools/sandbox with these sandbox options (before "--"); as run().
inline int run_in_sandbox(const std::vector<std::string> &options, const std::vector<std::string> &args,
                          std::string *output = nullptr)
{
    std::vector<std::string> all = {source_dir() + "/tools/sandbox"};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back("--");
    all.insert(all.end(), args.begin(), args.end());
    return run(all, output);
}

// Lines of text, without their newlines.
inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// Lower-case hex digits of bytes, and back ("-" and "" are no bytes).
inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
inline std::string unhex(const std::string &text)
{
    std::string out;
    if (text == "-")
        return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Splits text into lines and each line at tabs, `width` columns a row.
inline std::vector<std::vector<std::string>> tab_rows(const std::string &text, size_t width)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::istringstream ls(line);
        std::string col;
        while (std::getline(ls, col, '\t'))
            cols.push_back(col);
        cols.resize(width);
        rows.push_back(cols);
    }
    return rows;
}

// tshark's decoding of a TS file with section CRCs verified: the fields of
// each packet that passes the display filter (all when empty), one row a
// packet; `extra` options go before the fields (e.g. "-E", "occurrence=f").
inline std::vector<std::vector<std::string>> tshark_fields(const std::string &ts, const std::vector<std::string> &fields,
                                                           const std::string &filter = "",
                                                           const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args = {"tshark", "-r", ts, "-o", "mpeg_sect.verify_crc:TRUE", "-T", "fields",
                                     "-E", "separator=/t"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string &f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    if (!filter.empty()) {
        args.push_back("-Y");
        args.push_back(filter);
    }
    std::string out;
    run_stdout(args, &out);
    return tab_rows(out, fields.size());
}

// Packets of a TS file that pass a tshark display filter.
inline int tshark_count(const std::string &ts, const std::string &filter)
{
    return static_cast<int>(tshark_fields(ts, {"frame.number"}, filter).size());
}

// Runs fn in a child process; its exit status (128 when it did not exit).
inline int in_child(const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// Descriptors this process has open.
inline int open_fd_count()
{
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// xmllint's verdict on a file: empty when well-formed, else its complaint.
inline std::string xmllint_errors(const std::string &path)
{
    std::string out;
    int rc = run({"xmllint", "--noout", path}, &out);
    return rc == 0 ? std::string() : (out.empty() ? "xmllint failed" : out);
}

// A fresh directory, removed with everything in it at the end of the test
// (kept for a look when HX_KEEP_TEST_DIRS is set).
class TempDir {
public:
    explicit TempDir(const char *prefix = "hx_test")
    {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char *p = mkdtemp(buf.data());
        path_ = p ? p : "";
    }
    ~TempDir()
    {
        if (!path_.empty() && !getenv("HX_KEEP_TEST_DIRS")) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes a file in the directory; its path.
    std::string write(const std::string &name, const std::string &data) const
    {
        std::string p = file(name);
        write_file(p, data);
        return p;
    }
    const std::string &path() const { return path_; }
    // Removes the directory now; false when that failed.
    bool remove()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        return !ec;
    }

private:
    std::string path_;
};

// The names in a directory, sorted.
inline std::vector<std::string> dir_names(const std::string &path)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Standard output written while fn runs, with the verbose flag as given.
inline std::string capture_stdout(const std::function<void()> &fn, bool verbose = true)
{
    fflush(stdout);
    int saved = dup(1);
    FILE *tmp = tmpfile();
    dup2(fileno(tmp), 1);
    int old_verbose = verbose_flag;
    verbose_flag = verbose ? 1 : 0;
    fn();
    verbose_flag = old_verbose;
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

} // namespace hx_test
