// Helpers of the configuration reader tests: fixtures, temp files, captured output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/xmalloc.h"

namespace conf_test {

inline std::string fixture_path(const std::string &name)
{
    const char *src = getenv("HX_SOURCE_DIR");
    return std::string(src ? src : ".") + "/config/tests/fixtures/" + name;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string fixture(const std::string &name)
{
    std::string s = read_file(fixture_path(name));
    EXPECT_FALSE(s.empty()) << "fixture " << name;
    return s;
}

// A fresh directory, removed with its files at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/config_test.XXXXXX";
        char *p = mkdtemp(tmpl);
        path_ = p ? p : "/tmp";
    }
    ~TempDir()
    {
        for (const auto &f : files_)
            unlink(f.c_str());
        rmdir(path_.c_str());
    }
    std::string file(const std::string &name)
    {
        std::string p = path_ + "/" + name;
        files_.push_back(p);
        return p;
    }
    std::string write(const std::string &name, const std::string &data)
    {
        std::string p = file(name);
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << data;
        EXPECT_TRUE(f.good()) << p;
        return p;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Standard output written while fn runs (the verbose flag as given).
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

inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        n++;
    return n;
}

inline int alarms(const std::string &out) { return count_of(out, "Alarm in Line"); }
inline int errors(const std::string &out) { return count_of(out, "Error in Line"); }

// text with the one occurrence of from replaced by to (the test fails when from is not
// there exactly once).
inline std::string replace_once(const std::string &text, const std::string &from, const std::string &to)
{
    EXPECT_EQ(count_of(text, from), 1) << "fragment not unique: " << from;
    size_t pos = text.find(from);
    if (pos == std::string::npos)
        return text;
    return text.substr(0, pos) + to + text.substr(pos + from.size());
}

// What a stream receives from fn.
inline std::string stream_text(const std::function<void(FILE *)> &fn)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    fn(fp);
    fclose(fp);
    std::string s(buf ? buf : "", len);
    free(buf);
    return s;
}

}  // namespace conf_test

#include <spawn.h>
#include <sys/wait.h>

#include <memory>

extern char **environ;

namespace conf_test {

template <class R>
using Owned = std::unique_ptr<R, void (*)(R *)>;

// Reads text as a configuration file with the given reader; *out gets what it printed.
template <class R>
Owned<R> read_conf(R *(*analyze)(const char *), void (*release)(R *), const std::string &text,
                   std::string *out = nullptr, bool verbose = true)
{
    TempDir dir;
    std::string path = dir.write("conf.xml", text);
    R *rec = nullptr;
    std::string printed = capture_stdout([&] { rec = analyze(path.c_str()); }, verbose);
    if (out)
        *out = printed;
    return Owned<R>(rec, release);
}

// Runs a program (no shell); its exit status, with stdout+stderr in *output.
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
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace conf_test
