// Path parsing, search, text and attribute conversion, and walks.
#include "xml/xml_search.h"

#include <cstdlib>

#include "xml/xml_internal.h"

using xml_detail::grow_buf;

namespace {

// Single record that xml_parse_argv clears and refills on every call, so a returned pointer is
// only valid until the next parse.
xml_argv_t g_argv;
// Holds the copy of the path that xml_parse_argv splits in place; each argv entry points into it.
grow_buf g_split;
grow_buf g_text;
grow_buf g_value;

// Converts with strtol and clamps to the int32_t range; text with no leading digits yields 0.
int32_t read_index(const char *s)
{
    long v = strtol(s, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

xml_argv_t *xml_parse_argv(const char *path, int len)
{
    if (!path || len <= 0)
        return nullptr;
    // Copies at most len bytes, or fewer if a nul comes first, so the caller's path is never
    // modified.
    char *buf = const_cast<char *>(g_split.assign(path, strnlen(path, static_cast<size_t>(len))));
    xml_argv_t *a = &g_argv;
    memset(a, 0, sizeof(*a));
    // The first part always begins at the start of the copy. For example,
    // "PAT.SECTION[2].Descriptor" gives argv {"PAT","SECTION","Descriptor"}, index {0,2,0} and
    // argc 3.
    a->argc = 1;
    a->argv[0] = buf;
    char *open = nullptr;     // after a '[' of the current part
    bool closed = false;      // after the ']' of the current part: ignore up to '.'
    for (char *c = buf; *c; ++c) {
        if (*c == '.') {
            *c = '\0';
            open = nullptr;
            closed = false;
            // After this part is added, argc is XML_MAX_ARGV-1, which leaves a slot for the
            // closing null. The rest of the path stays in the last part, dots included.
            if (a->argc == XML_MAX_ARGV - 2) {
                print_alarm_at(__LINE__, "xml_parse_argv", __FILE__);
                a->argv[a->argc++] = c + 1;
                break;
            }
            a->argv[a->argc++] = c + 1;
            continue;
        }
        if (closed)
            continue;
        if (*c == '[') {
            if (open) {
                print_error_at(__LINE__, "xml_parse_argv", __FILE__);
                return nullptr;
            }
            *c = '\0';
            open = c + 1;
        } else if (*c == ']') {
            if (!open) {
                print_error_at(__LINE__, "xml_parse_argv", __FILE__);
                return nullptr;
            }
            *c = '\0';
            // Parts with no brackets keep index 0 from the memset. An unclosed '[' also leaves 0
            // there.
            a->index[a->argc - 1] = read_index(open);
            open = nullptr;
            closed = true;
        }
    }
    a->argv[a->argc] = nullptr;
    return a;
}

xml_node_t *xml_search_node(const xml_argv_t *argv, xml_node_t *start, xml_doc_t *doc)
{
    if (!argv || !start || !doc) {
        print_error_at(__LINE__, "xml_search_node", __FILE__);
        return nullptr;
    }
    // Turns each child's absolute layer into a 1-based depth, so argv[d-1] names the part for that
    // depth. With no relative root, layer 0 maps to d 1.
    int base = doc->relative_root ? doc->relative_root->layer : -1;
    int count = 0;
    list_for_each(pos, &start->child) {
        xml_node_t *c = list_entry(pos, xml_node_t, sibling);
        int d = c->layer - base;
        if (d < 1 || d > argv->argc || !argv->argv[d - 1])
            continue;
        if (xml_str_slice_cmp(argv->argv[d - 1], &c->name) != 0)
            continue;
        // Only name matches are counted, so index n picks the (n+1)th sibling with that name.
        if (count++ != argv->index[d - 1])
            continue;
        if (d == argv->argc)
            return c;
        if (list_empty(&c->child))
            return nullptr;
        // Descends only into the first match; a miss below it is not retried on later siblings.
        return xml_search_node(argv, c, doc);
    }
    return nullptr;
}

int xml_statistic_same_name_node_num(const xml_node_t *node)
{
    if (!node || !node->parent) {
        print_alarm_at(__LINE__, "xml_statistic_same_name_node_num", __FILE__);
        return 0;
    }
    // Counts the node itself plus the siblings after it with the same name; earlier siblings are
    // not counted.
    int n = 1;
    const list_head *head = &node->parent->child;
    for (const list_head *p = node->sibling.next; p && p != head; p = p->next) {
        const xml_node_t *s = list_entry(const_cast<list_head *>(p), xml_node_t, sibling);
        if (xml_slice_cmp(&s->name, &node->name) == 0)
            ++n;
    }
    return n;
}

const char *xml_node_content_str(const xml_node_t *node)
{
    if (!node)
        return nullptr;
    return xml_detail::slice_str(&node->text, &g_text);
}

const char *xml_node_attri_str(const xml_node_t *node, const char *name)
{
    if (!node || !name)
        return nullptr;
    int i = xml_find_attri_index(node, name);
    if (i < 0)
        return nullptr;
    return xml_detail::slice_str(&node->attri_value[i], &g_value);
}

int xml_walk_tree(xml_node_t *node, xml_walk_fn fn, void *arg)
{
    if (!node || !fn)
        return 0;
    // The next link is saved before the callback runs, so the callback may unlink the current
    // child without breaking iteration. The starting node itself is never passed to fn.
    list_for_each_safe(pos, tmp, &node->child) {
        xml_node_t *c = list_entry(pos, xml_node_t, sibling);
        if (fn(c, arg) == -1)
            return -1;
        if (!list_empty(&c->child) && xml_walk_tree(c, fn, arg) == -1)
            return -1;
    }
    return 0;
}

int xml_walk_doc(xml_doc_t *doc, xml_walk_fn fn, void *arg)
{
    return doc ? xml_walk_tree(&doc->root, fn, arg) : 0;
}

int xml_walk_relative(xml_doc_t *doc, xml_walk_fn fn, void *arg)
{
    // A null relative_root reaches xml_walk_tree's null check and returns 0.
    return doc ? xml_walk_tree(doc->relative_root, fn, arg) : 0;
}

int xml_node_layer_add(xml_node_t *node, void *arg)
{
    node->layer += *static_cast<const int *>(arg);
    // Always returns 0, so a walk with this callback shifts the layer of every descendant by the
    // delta.
    return 0;
}
