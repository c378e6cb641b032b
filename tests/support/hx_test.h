// Support shared by the unit and system tests: temp directories, files,
// programs run without a shell, captured standard output, tree paths.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs a program (no shell); its exit status (-1 when it could not run or
// was killed), with standard output and error in *output.
inline int run(const std::vector<std::string> &args, std::string *output = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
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

// xmllint's verdict on a file: empty when well-formed, else its complaint.
inline std::string xmllint_errors(const std::string &path)
{
    std::string out;
    int rc = run({"xmllint", "--noout", path}, &out);
    return rc == 0 ? std::string() : (out.empty() ? "xmllint failed" : out);
}

// A fresh directory, removed with everything in it at the end of the test.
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
        if (!path_.empty()) {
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

private:
    std::string path_;
};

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
