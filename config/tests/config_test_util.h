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
#include "tests/support/hx_test.h"

namespace conf_test {

using hx_test::capture_stdout;
using hx_test::read_file;
using hx_test::run;
using hx_test::TempDir;

inline std::string fixture_path(const std::string &name)
{
    return hx_test::source_dir() + "/config/tests/fixtures/" + name;
}

inline std::string fixture(const std::string &name)
{
    std::string s = read_file(fixture_path(name));
    EXPECT_FALSE(s.empty()) << "fixture " << name;
    return s;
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

}  // namespace conf_test
