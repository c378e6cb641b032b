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
#include "tests/support/hx_test.h"
#include "xml/xml_api.h"

extern char **environ;

namespace xml_test {

using hx_test::read_file;
using hx_test::run;
using hx_test::TempDir;
using hx_test::write_file;
using hx_test::xmllint_errors;

// An unset slice (null begin) gives an empty string.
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
    // Text is shown only for elements without children, and only when non-empty, so empty text
    // prints no '|'.
    if (list_empty(&n->child) && n->text.begin && xml_slice_len(&n->text))
        *out += "|" + slice(n->text);
    *out += "\n";
    list_for_each(pos, &n->child)
        dump_node(list_entry(pos, xml_node_t, sibling), depth + 1, out);
}

// Returns "(null)" for a null document, the marker the test tables use for refused input. The
// pseudo-root itself is not printed; its children start at depth 0.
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
    // open_memstream grows buf as the writer writes. buf and len are valid after fclose, and the
    // caller frees buf.
    FILE *fp = open_memstream(&buf, &len);
    EXPECT_EQ(xml_write_doc(doc, fp), 0);
    fclose(fp);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Owns a document and frees it on scope exit. Copying is deleted so one document is never freed
// twice.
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
    // Passes the size explicitly, so embedded NUL bytes reach the parser.
    return xml_load_parse_buf(text.data(), text.size());
}

}  // namespace xml_test
