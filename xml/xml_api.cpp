// Path operations for reading and for moving the relative root.
#include "xml/xml_api.h"

#include "xml/xml_internal.h"

using xml_detail::grow_buf;

namespace {

// Holds the formatted path for every reader and root mover; each call overwrites it.
grow_buf g_path;

// Formats and parses a path; null (after an Error line naming the operation) when the
// path is malformed or empty.
xml_argv_t *format_path(const char *op, int line, const char *fmt, va_list ap)
{
    // A null format or an empty result (n of 0) skips parsing, so the path is refused.
    int n = fmt ? g_path.vformat(fmt, ap) : -1;
    xml_argv_t *argv = n > 0 ? xml_parse_argv(g_path.data, n) : nullptr;
    // A path that parses into no parts is refused too, with the same Error line naming op.
    if (!argv || argv->argc == 0) {
        print_error_at(line, op, __FILE__);
        return nullptr;
    }
    return argv;
}

// Needs the enclosing function's format parameter to be fmt and its last named parameter to be
// doc. It defines argv in the caller's scope.
#define FORMAT_PATH(op) \
    va_list ap; \
    va_start(ap, doc); \
    xml_argv_t *argv = format_path(op, __LINE__, fmt, ap); \
    va_end(ap)

}  // namespace

const char *xml_get_node_content(const char *fmt, xml_doc_t *doc, ...)
{
    FORMAT_PATH("xml_get_node_content");
    if (!argv || !doc)
        return nullptr;
    return xml_node_content_str(xml_search_node(argv, doc->relative_root, doc));
}

const char *xml_get_node_attri(const char *fmt, xml_doc_t *doc, ...)
{
    FORMAT_PATH("xml_get_node_attri");
    // For example, "root" has one part, which leaves no element to search once the name is taken
    // off.
    if (argv && argv->argc < 2) {
        print_error_at(__LINE__, "xml_get_node_attri", __FILE__);
        return nullptr;
    }
    if (!argv || !doc)
        return nullptr;
    // The last part is taken as the attribute name and dropped from argv, so the search sees only
    // element parts. For example, "root.item[1].id" searches root.item[1] and reads id.
    const char *name = argv->argv[--argv->argc];
    argv->argv[argv->argc] = nullptr;
    return xml_node_attri_str(xml_search_node(argv, doc->relative_root, doc), name);
}

int xml_get_node_num(const char *fmt, xml_doc_t *doc, ...)
{
    FORMAT_PATH("xml_get_node_num");
    if (!argv || !doc)
        return 0;
    xml_node_t *node = xml_search_node(argv, doc->relative_root, doc);
    // Counting starts at the found node, which for an indexed part is the indexed sibling.
    return node ? xml_statistic_same_name_node_num(node) : 0;
}

xml_node_t *xml_get_node(const char *fmt, xml_doc_t *doc, ...)
{
    FORMAT_PATH("xml_get_node");
    if (!argv || !doc)
        return nullptr;
    return xml_search_node(argv, doc->relative_root, doc);
}

int xml_set_relative_root(const char *fmt, xml_doc_t *doc, ...)
{
    FORMAT_PATH("xml_set_relative_root");
    if (!argv || !doc)
        return -1;
    // Searched from the current relative root, so successive calls descend further.
    xml_node_t *node = xml_search_node(argv, doc->relative_root, doc);
    if (!node)
        return -1;
    doc->relative_root = node;
    return 0;
}

int xml_set_static_root(const char *fmt, xml_doc_t *doc, ...)
{
    FORMAT_PATH("xml_set_static_root");
    if (!argv || !doc)
        return -1;
    // The relative root points at the pseudo-root during the search, so anything the search reads
    // from doc also starts at the top. On failure the old root is put back.
    xml_node_t *old = doc->relative_root;
    doc->relative_root = &doc->root;
    xml_node_t *node = xml_search_node(argv, &doc->root, doc);
    doc->relative_root = node ? node : old;
    return node ? 0 : -1;
}

xml_node_t *xml_get_relative_root(xml_doc_t *doc)
{
    return doc ? doc->relative_root : nullptr;
}

void xml_put_relative_root(xml_doc_t *doc, xml_node_t *node)
{
    // A null node is ignored, leaving the relative root unchanged.
    if (doc && node)
        doc->relative_root = node;
}
