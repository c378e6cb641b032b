// Editing operations, the writer and the debug dump.
#include "xml/xml_edit.h"

#include "common/common.h"
#include "xml/xml_internal.h"
#include "xml/xml_load.h"
#include "xml/xml_search.h"

using xml_detail::grow_buf;

namespace {

// The path buffer for the edit operations, separate from the readers' buffer; each edit call
// overwrites it.
grow_buf g_edit_path;

// Control bytes below 0x20 other than tab, newline and carriage return.
inline bool is_ctl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// What the writer can put out as well-formed XML that reads back the same.
bool text_writable(const char *s)
{
    // Refuses '<', '&', control bytes and the sequence "]]>", the bytes that would not read back
    // as the same text. For example, "a]]>b" fails at index 1.
    for (const char *p = s; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '<' || c == '&' || is_ctl(c) || (c == ']' && p[1] == ']' && p[2] == '>'))
            return false;
    }
    return true;
}

bool value_writable(const char *s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Like text_writable, but also refuses '"' and does not look for "]]>". It reads exactly n
        // bytes, so s need not be NUL-terminated.
        if (c == '"' || c == '<' || c == '&' || is_ctl(c))
            return false;
    }
    return true;
}

inline bool name_start(unsigned char c)
{
    // Accepts ASCII letters, '_', ':' and any byte from 0x80 up, so bytes of multi-byte UTF-8
    // names pass.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

inline bool name_char(unsigned char c)
{
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool name_writable(const char *s, size_t n)
{
    // An empty name, or one starting with a digit, '-' or '.', is refused: "a-1" passes and "1a"
    // does not.
    if (n == 0 || !name_start(static_cast<unsigned char>(s[0])))
        return false;
    for (size_t i = 1; i < n; ++i)
        if (!name_char(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// Formats and searches the way the readers do, from the relative root. bad is true only for a
// malformed path or a null doc; a well-formed path naming no element returns null with bad false.
xml_node_t *edit_target(const char *op, int line, const char *fmt, va_list ap, xml_doc_t *doc, bool *bad)
{
    int n = fmt ? g_edit_path.vformat(fmt, ap) : -1;
    xml_argv_t *argv = n > 0 ? xml_parse_argv(g_edit_path.data, n) : nullptr;
    if (!argv || argv->argc == 0 || !doc) {
        print_error_at(line, op, __FILE__);
        *bad = true;
        return nullptr;
    }
    *bad = false;
    return xml_search_node(argv, doc->relative_root, doc);
}

enum class place { before, after, head, tail };

// Checks in this order: the target exists, the name is a writable name, the text is writable, the
// attributes parse. Only then is the node linked. name is required, while attri and text may be
// null.
int add_node(const char *op, int line, place where, const char *fmt, va_list ap, const char *name,
             const char *attri, const char *text, xml_doc_t *doc)
{
    bool bad;
    xml_node_t *target = edit_target(op, line, fmt, ap, doc, &bad);
    if (!target)
        return -1;
    if (!name || !name_writable(name, strlen(name)) || (text && !text_writable(text))) {
        print_error_at(line, op, __FILE__);
        return -1;
    }
    // The new node comes from the document's pool.
    xml_node_t *node = xml_pool_get_node(doc->pool);
    xml_slice_set_str(&node->name, name);
    if (text)
        xml_slice_set_str(&node->text, text);
    // A refused attribute text leaves the new element unlinked (the pool keeps it).
    if (attri && xml_put_attri_to_node(node, attri) < 0)
        return -1;
    // With the usual list semantics, list_add links right after the given head and list_add_tail
    // right before it. So before and after place the node next to target among its siblings, while
    // head and tail make it the first or last child.
    switch (where) {
    case place::before:
        list_add_tail(&node->sibling, &target->sibling);
        break;
    case place::after:
        list_add(&node->sibling, &target->sibling);
        break;
    case place::head:
        list_add(&node->sibling, &target->child);
        break;
    case place::tail:
        list_add_tail(&node->sibling, &target->child);
        break;
    }
    // A sibling shares target's layer and parent; a child is one layer deeper with target as its
    // parent.
    if (where == place::before || where == place::after) {
        node->layer = target->layer;
        node->parent = target->parent;
    } else {
        node->layer = target->layer + 1;
        node->parent = target;
    }
    return 0;
}

// Output of the writer: a stream, or a growing memory buffer.
struct sink {
    // Exactly one of fp and mem is set. len counts the bytes written to mem, whose buffer holds no
    // terminating NUL.
    FILE *fp = nullptr;
    grow_buf *mem = nullptr;
    size_t len = 0;

    void put(const char *p, size_t n)
    {
        // Zero-length writes are skipped before either output is touched.
        if (!n)
            return;
        if (fp) {
            fwrite(p, 1, n, fp);
            return;
        }
        // Grows mem to hold len + n bytes before copying.
        mem->reserve(len + n);
        memcpy(mem->data + len, p, n);
        len += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put(char c) { put(&c, 1); }
    void put(const xml_slice_t *s)
    {
        if (s->begin)
            put(s->begin, xml_slice_len(s));
    }
    void tabs(int n)
    {
        for (int i = 0; i < n; ++i)
            put('\t');
    }
};

// Writes a node and its subtree with one tab per layer. An element with text goes on one line,
// "\t<b>x</b>\n" at layer 1. One with children opens a line, writes them, then closes at its own
// indent; one with neither becomes "<b/>". A node with no name writes only its content.
void write_node(sink *out, const xml_node_t *node)
{
    bool named = node->name.begin != nullptr;
    bool has_children = !list_empty(&node->child);
    bool has_text = node->text.begin != nullptr;
    out->tabs(node->layer);
    if (named) {
        out->put('<');
        out->put(&node->name);
        for (int i = 0; i < node->attri_num && i < MAX_XML_ATTRI; ++i) {
            const xml_slice_t *v = &node->attri_value[i];
            // A parsed single-quoted value may hold '"'; keep it well-formed.
            char q = memchr(v->begin ? v->begin : "", '"', xml_slice_len(v)) ? '\'' : '"';
            out->put(' ');
            out->put(&node->attri_name[i]);
            out->put('=');
            out->put(q);
            out->put(v);
            out->put(q);
        }
        // has_text only asks whether text is set, so an element whose text is set but empty is
        // written "<a></a>".
        if (!has_text && !has_children)
            out->put('/');
        out->put('>');
    }
    if (has_children) {
        out->put('\n');
        list_for_each(pos, &node->child)
            write_node(out, list_entry(pos, xml_node_t, sibling));
        out->tabs(node->layer);
    } else if (has_text) {
        out->put(&node->text);
    } else {
        // A self-closing or nameless empty node gets no end tag.
        out->put('\n');
        return;
    }
    if (named) {
        out->put("</");
        out->put(&node->name);
        out->put(">\n");
    }
}

void write_doc(sink *out, const xml_doc_t *doc)
{
    // The pseudo-root itself writes nothing; its children start at their own layers.
    list_for_each(pos, &doc->root.child)
        write_node(out, list_entry(pos, xml_node_t, sibling));
}

void show_tabs(FILE *fp, int n)
{
    for (int i = 0; i < n; ++i)
        fputc('\t', fp);
}

// Returns 0 so the walk never stops.
int show_cb(xml_node_t *node, void *arg)
{
    xml_show_node(node, static_cast<FILE *>(arg));
    return 0;
}

bool is_ancestor(const xml_node_t *a, const xml_node_t *n)
{
    // Walks up the parent chain starting from n itself, so a node counts as its own ancestor.
    for (; n; n = n->parent)
        if (n == a)
            return true;
    return false;
}

}  // namespace

int xml_modify_node_content(const char *fmt, const char *text, xml_doc_t *doc, ...)
{
    va_list ap;
    va_start(ap, doc);
    bool bad;
    xml_node_t *node = edit_target("xml_modify_node_content", __LINE__, fmt, ap, doc, &bad);
    va_end(ap);
    // A malformed path, a path naming no element and null text all return -1. The text is checked
    // only after the target is found.
    if (!node || !text)
        return -1;
    if (!text_writable(text)) {
        print_error_at(__LINE__, "xml_modify_node_content", __FILE__);
        return -1;
    }
    xml_slice_set_str(&node->text, text);
    return 0;
}

int xml_modify_node_attri(const char *fmt, const char *name, const char *value, xml_doc_t *doc, ...)
{
    va_list ap;
    va_start(ap, doc);
    bool bad;
    xml_node_t *node = edit_target("xml_modify_node_attri", __LINE__, fmt, ap, doc, &bad);
    va_end(ap);
    if (!node || !name || !value)
        return -1;
    // Only an existing attribute is changed; an unknown name returns -1 and adds nothing.
    int i = xml_find_attri_index(node, name);
    if (i < 0)
        return -1;
    if (!value_writable(value, strlen(value))) {
        print_error_at(__LINE__, "xml_modify_node_attri", __FILE__);
        return -1;
    }
    xml_slice_set_str(&node->attri_value[i], value);
    return 0;
}

// Generates the four public add functions, each passing its own name and line to add_node for
// error lines.
#define ADD_NODE_OP(fun, where) \
    int fun(const char *fmt, const char *name, const char *attri, const char *text, xml_doc_t *doc, ...) \
    { \
        va_list ap; \
        va_start(ap, doc); \
        int r = add_node(#fun, __LINE__, where, fmt, ap, name, attri, text, doc); \
        va_end(ap); \
        return r; \
    }

ADD_NODE_OP(xml_add_node_before, place::before)
ADD_NODE_OP(xml_add_node_after, place::after)
ADD_NODE_OP(xml_add_child_to_head, place::head)
ADD_NODE_OP(xml_add_child_to_tail, place::tail)

int xml_del_node(const char *fmt, xml_doc_t *doc, ...)
{
    va_list ap;
    va_start(ap, doc);
    bool bad;
    xml_node_t *node = edit_target("xml_del_node", __LINE__, fmt, ap, doc, &bad);
    va_end(ap);
    if (!node)
        return -1;
    // Unlinks the element, and with it its subtree, from the tree; no memory is released here.
    list_del(&node->sibling);
    return 0;
}

int xml_put_attri_to_node(xml_node_t *node, const char *attri)
{
    // Returns 0 on success. Pairs stored before a failing pair stay on the node.
    if (!node || !attri)
        return -1;
    const char *cur = attri;
    const char *end = attri + strlen(attri);
    for (;;) {
        xml_slice_t name{}, value{};
        // text_distill_attri reports the bytes consumed for one name=value pair: 0 at the end of
        // the text, negative when malformed.
        ptrdiff_t used = text_distill_attri(cur, end, &name, &value);
        if (used == 0)
            return 0;
        // Pairs beyond MAX_XML_ATTRI are dropped with an Alarm line, and the call still returns 0.
        if (used > 0 && node->attri_num >= MAX_XML_ATTRI) {
            print_alarm_at(__LINE__, "xml_put_attri_to_node", __FILE__);
            return 0;
        }
        // Names and values pass the writer's checks, so stored attributes can be written back.
        if (used < 0 || !name_writable(name.begin, xml_slice_len(&name)) ||
            !value_writable(value.begin, xml_slice_len(&value))) {
            print_error_at(__LINE__, "xml_put_attri_to_node", __FILE__);
            return -1;
        }
        int i = node->attri_num++;
        // Any previous contents of the slot are released before copies of the parsed slices are
        // stored; the slices themselves would point into attri.
        xml_slice_free(&node->attri_name[i]);
        xml_slice_free(&node->attri_value[i]);
        node->attri_name[i] = {xml_slice_dup(&name), nullptr};
        node->attri_value[i] = {xml_slice_dup(&value), nullptr};
        cur += used;
    }
}

int xml_node_replace(xml_node_t *node, xml_node_t *replaced)
{
    // replaced must be linked into a list. node must not be replaced itself or an ancestor of it,
    // since putting it in place of its own descendant would put the subtree inside itself.
    if (!node || !replaced || !replaced->sibling.next || is_ancestor(node, replaced)) {
        print_error_at(__LINE__, "xml_node_replace", __FILE__);
        return -1;
    }
    // A linked node is unlinked first; a node whose next is null or points to itself is in no
    // list.
    if (node->sibling.next && node->sibling.next != &node->sibling)
        list_del(&node->sibling);
    // Linking node right after replaced and then unlinking replaced leaves node in replaced's
    // position.
    list_add(&node->sibling, &replaced->sibling);
    list_del(&replaced->sibling);
    // delta carries the layer difference to xml_node_layer_add over the subtree, and node's own
    // layer is then set directly. For example, node at layer 3 replacing one at layer 1 gives -2,
    // so a child at layer 4 becomes 2.
    int delta = replaced->layer - node->layer;
    xml_walk_tree(node, xml_node_layer_add, &delta);
    node->layer = replaced->layer;
    node->parent = replaced->parent;
    return 0;
}

xml_node_t *xml_node_dup(const xml_node_t *node, xml_doc_t *doc)
{
    if (!node || !doc) {
        print_alarm_at(__LINE__, "xml_node_dup", __FILE__);
        return nullptr;
    }
    // The copy and each copied descendant come from doc's pool. The copy is not linked, and it
    // keeps the source's layer and parent until placed.
    xml_node_t *copy = xml_pool_get_node(doc->pool);
    auto dup = [](const xml_slice_t *s) {
        // Strings are duplicated so the copy no longer points into the source's text; unset slices
        // stay unset.
        return s->begin ? xml_slice_t{xml_slice_dup(s), nullptr} : xml_slice_t{};
    };
    copy->layer = node->layer;
    copy->parent = node->parent;
    copy->name = dup(&node->name);
    copy->text = dup(&node->text);
    copy->attri_num = node->attri_num;
    for (int i = 0; i < node->attri_num && i < MAX_XML_ATTRI; ++i) {
        copy->attri_name[i] = dup(&node->attri_name[i]);
        copy->attri_value[i] = dup(&node->attri_value[i]);
    }
    list_for_each(pos, &node->child) {
        xml_node_t *c = xml_node_dup(list_entry(pos, xml_node_t, sibling), doc);
        // Children get the copy as parent and keep their order.
        c->parent = copy;
        list_add_tail(&c->sibling, &copy->child);
    }
    return copy;
}

int xml_write_doc(const xml_doc_t *doc, FILE *fp)
{
    if (!doc || !fp)
        return -1;
    sink out;
    out.fp = fp;
    write_doc(&out, doc);
    // Returns 0 only when the flush succeeds and the stream has no error flag set, so write errors
    // from earlier puts are caught through ferror.
    return fflush(fp) == 0 && !ferror(fp) ? 0 : -1;
}

int modify_xml_file_node(const char *file, const char *node_path, const char *text)
{
    if (!file || !text || !node_path) {
        print_alarm_at(__LINE__, "modify_xml_file_node", __FILE__);
        return -1;
    }
    // The text is checked before the file is loaded, so unwritable text leaves the file untouched.
    if (!text_writable(text)) {
        print_error_at(__LINE__, "modify_xml_file_node", __FILE__);
        return -1;
    }
    xml_doc_t *doc = xml_load_parse_file(file);
    if (!doc) {
        print_alarm_at(__LINE__, "modify_xml_file_node", __FILE__);
        return -1;
    }
    // The file is rewritten even when the path names no element; that still reports -1.
    int r = xml_modify_node_content("%s", text, doc, node_path);
    // The document is written to memory first, so the file is replaced only through
    // write_file_atomic.
    grow_buf mem;
    sink out;
    out.mem = &mem;
    write_doc(&out, doc);
    xml_free_doc(doc);
    // An empty document leaves mem.data null, so "" with length 0 is passed instead.
    int w = write_file_atomic(file, mem.data ? mem.data : "", out.len);
    checking_free(mem.data);
    if (w < 0) {
        print_alarm_at(__LINE__, "modify_xml_file_node", __FILE__);
        return -1;
    }
    // Returns the edit's own result once the rewrite succeeds.
    return r;
}

void xml_show_node(const xml_node_t *node, FILE *fp)
{
    if (!node || !fp)
        return;
    // The pseudo-root's layer -1 is clamped to no indentation, while the printed layer stays -1.
    int layer = node->layer > 0 ? node->layer : 0;
    show_tabs(fp, layer);
    fprintf(fp, "=====layer:%d   node name:", node->layer);
    xml_println_slice(fp, &node->name);
    if (node->attri_num > 0) {
        show_tabs(fp, layer);
        for (int i = 0; i < node->attri_num && i < MAX_XML_ATTRI; ++i) {
            fprintf(fp, "attri %d:", i + 1);
            xml_print_slice(fp, &node->attri_name[i]);
            fputc('=', fp);
            xml_print_slice(fp, &node->attri_value[i]);
            fputs("   ", fp);
        }
        fputc('\n', fp);
    }
    // Text is shown only for a node without children.
    if (list_empty(&node->child)) {
        show_tabs(fp, layer);
        fputs("text: ", fp);
        xml_println_slice(fp, &node->text);
    }
}

void xml_show_doc(xml_doc_t *doc, FILE *fp)
{
    // Prints every element of the document in walk order, each in show_node's layout.
    xml_walk_doc(doc, show_cb, fp);
}

void xml_show_subtree(xml_node_t *node, FILE *fp)
{
    if (!node)
        return;
    xml_show_node(node, fp);
    xml_walk_tree(node, show_cb, fp);
}
