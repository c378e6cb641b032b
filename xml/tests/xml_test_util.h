// Helpers for the XML library tests: temp dirs, tree dumps, running tools.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/xmalloc.h"
#include "xml/xml_api.h"

extern char **environ;

namespace xml_test {

inline std::string slice(const xml_slice_t &s)
{
    return s.begin ? std::string(s.begin, xml_slice_len(&s)) : std::string();
}

// One line per element, depth first: indent, name, attributes, "|text" for leaf text.
inline void dump_node(const xml_node_t *n, int depth, std::string *out)
{
    out->append(static_cast<size_t>(depth) * 2, ' ');
    *out += slice(n->name);
    for (int i = 0; i < n->attri_num; ++i)
        *out += " " + slice(n->attri_name[i]) + "=" + slice(n->attri_value[i]);
    if (list_empty(&n->child) && n->text.begin && xml_slice_len(&n->text))
        *out += "|" + slice(n->text);
    *out += "\n";
    list_for_each(pos, &n->child)
        dump_node(list_entry(pos, xml_node_t, sibling), depth + 1, out);
}

inline std::string dump(const xml_doc_t *doc)
{
    std::string out;
    if (!doc)
        return "(null)";
    list_for_each(pos, &doc->root.child)
        dump_node(list_entry(pos, xml_node_t, sibling), 0, &out);
    return out;
}

inline std::string write_to_string(const xml_doc_t *doc)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    EXPECT_EQ(xml_write_doc(doc, fp), 0);
    fclose(fp);
    std::string s(buf, len);
    free(buf);
    return s;
}

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good()) << path;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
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
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (output)
        *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// xmllint's verdict on a file: empty when well-formed, else its complaint.
inline std::string xmllint_errors(const std::string &path)
{
    std::string out;
    int rc = run({"/usr/bin/xmllint", "--noout", path}, &out);
    return rc == 0 ? std::string() : (out.empty() ? "xmllint failed" : out);
}

// A fresh directory removed with its files at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/xml_test.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { run({"/bin/rm", "-rf", path_}); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

struct DocPtr {
    xml_doc_t *doc;
    explicit DocPtr(xml_doc_t *d) : doc(d) {}
    ~DocPtr() { xml_free_doc(doc); }
    DocPtr(const DocPtr &) = delete;
    DocPtr &operator=(const DocPtr &) = delete;
    xml_doc_t *get() const { return doc; }
};

inline xml_doc_t *parse_string(const std::string &text)
{
    return xml_load_parse_buf(text.data(), text.size());
}

}  // namespace xml_test
