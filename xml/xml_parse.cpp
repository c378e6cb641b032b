// Slices, the node pool and the parser.
#include "xml/xml_parse.h"

#include <cstring>

#include "common/xmalloc.h"

namespace {

// Only these four ASCII characters count as whitespace anywhere in the parser.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims from both ends. An all-whitespace range gives an empty view with begin equal to end, which
// is not the same as an absent slice.
inline xml_slice_t trim(const char *b, const char *e)
{
    while (b < e && is_ws(*b))
        ++b;
    while (e > b && is_ws(e[-1]))
        --e;
    return {b, e};
}

inline const char *find_char(const char *b, const char *e, char c)
{
    // The b < e guard keeps memchr from being given a negative length as a huge size_t.
    return b < e ? static_cast<const char *>(memchr(b, c, static_cast<size_t>(e - b))) : nullptr;
}

// The first occurrence of the n bytes of t in [b, e).
inline const char *find_text(const char *b, const char *e, const char *t, size_t n)
{
    // Returns null without searching when the range is shorter than the pattern.
    return e - b >= static_cast<ptrdiff_t>(n)
               ? static_cast<const char *>(memmem(b, static_cast<size_t>(e - b), t, n))
               : nullptr;
}

inline bool starts_with(const char *b, const char *e, const char *t, size_t n)
{
    return e - b >= static_cast<ptrdiff_t>(n) && memcmp(b, t, n) == 0;
}

// Behind what a "<!", "<?" or "<[" at p - 1 opens, or null when it does not end:
// "<!--" ends at "-->", "<?" at "?>", "<![CDATA[" at "]]>", the rest at '>'.
const char *skip_end(const char *p, const char *e)
{
    struct form {
        const char *open, *close;
    };
    // The forms are tried in order. Anything else, such as "<!DOCTYPE ...>" or "<[", ends at the
    // first '>', with no regard for quotes.
    static const form forms[] = {{"!--", "-->"}, {"?", "?>"}, {"![CDATA[", "]]>"}};
    for (const form &f : forms) {
        size_t on = strlen(f.open), cn = strlen(f.close);
        if (starts_with(p, e, f.open, on)) {
            // From p: "<!-->" and "<?>" close themselves, as they did at '>'.
            const char *c = find_text(p, e, f.close, cn);
            return c ? c + cn : nullptr;
        }
    }
    const char *gt = find_char(p, e, '>');
    return gt ? gt + 1 : nullptr;
}

// Ten characters back from a point, never before the start of the text.
inline const char *back10(const xml_doc_t *doc, const char *p)
{
    // Gives the start of an error excerpt that shows a little of the text before the point.
    return p - doc->text > 10 ? p - 10 : doc->text;
}

// Both macros pass the caller's line and file to the report along with the function name.
#define parse_error_in(fun) print_error_at(__LINE__, fun, __FILE__)
#define parse_alarm_in(fun) print_alarm_at(__LINE__, fun, __FILE__)

}  // namespace

// An absent slice has length 0, an owned one is measured with strlen, and a view by pointer
// difference.
size_t xml_slice_len(const xml_slice_t *s)
{
    if (!s->begin)
        return 0;
    if (!s->end)
        return strlen(s->begin);
    return static_cast<size_t>(s->end - s->begin);
}

// Only equality means anything here: every mismatch returns 1, never an ordering. An absent slice
// and an empty one compare equal, since both have length 0.
int xml_slice_cmp(const xml_slice_t *a, const xml_slice_t *b)
{
    size_t n = xml_slice_len(a);
    if (n != xml_slice_len(b))
        return 1;
    return n ? memcmp(a->begin, b->begin, n) : 0;
}

int xml_str_slice_cmp(const char *str, const xml_slice_t *s)
{
    // A null string is treated as empty, so it equals an absent or empty slice.
    size_t n = str ? strlen(str) : 0;
    if (n != xml_slice_len(s))
        return 1;
    return n ? memcmp(str, s->begin, n) : 0;
}

char *xml_slice_dup(const xml_slice_t *s)
{
    size_t n = xml_slice_len(s);
    // The allocator takes an int, so lengths of INT32_MAX or more abort through xmalloc_failed.
    if (n >= INT32_MAX)
        xmalloc_failed("xml_slice_dup", static_cast<long>(n));
    char *p = static_cast<char *>(checking_malloc(static_cast<int>(n)));
    if (n)
        memcpy(p, s->begin, n);
    p[n] = '\0';
    return p;
}

void xml_slice_free(xml_slice_t *s)
{
    // Views are left alone because they point into the document text, which the document frees.
    if (s->begin && !s->end)
        checking_free(const_cast<char *>(s->begin));
    s->begin = nullptr;
    s->end = nullptr;
}

void xml_slice_set_str(xml_slice_t *s, const char *str)
{
    // The copy is made before the old string is freed, so str may be the slice's own current owned
    // string.
    char *copy = str ? checking_strdup(str) : nullptr;
    xml_slice_free(s);
    s->begin = copy;
    s->end = nullptr;
}

void xml_node_free_slices(xml_node_t *node)
{
    xml_slice_free(&node->name);
    xml_slice_free(&node->text);
    // Walks every slot, not just the first attri_num, so the unused slots must hold absent slices.
    for (int i = 0; i < MAX_XML_ATTRI; ++i) {
        xml_slice_free(&node->attri_name[i]);
        xml_slice_free(&node->attri_value[i]);
    }
}

int xml_find_attri_index(const xml_node_t *node, const char *name)
{
    // Returns the first matching slot; both bounds keep a bad attri_num from reading past the
    // arrays.
    for (int i = 0; i < node->attri_num && i < MAX_XML_ATTRI; ++i)
        if (xml_str_slice_cmp(name, &node->attri_name[i]) == 0)
            return i;
    return -1;
}

void xml_print_slice(FILE *fp, const xml_slice_t *s)
{
    if (!s->begin)
        return;
    if (!s->end)
        fprintf(fp, "%s", s->begin);
    else
        fwrite(s->begin, 1, static_cast<size_t>(s->end - s->begin), fp);
}

void xml_println_slice(FILE *fp, const xml_slice_t *s)
{
    xml_print_slice(fp, s);
    fputc('\n', fp);
}

void xml_node_init(xml_node_t *node)
{
    list_init(&node->sibling);
    list_init(&node->child);
}

xml_node_pool_t *xml_pool_new_block()
{
    auto *b = checking_new<xml_node_pool_t>();
    // A fresh block is its own current block; only the first block's current is ever read.
    b->current = b;
    b->capacity = XML_POOL_BLOCK_NODES;
    b->free_num = XML_POOL_BLOCK_NODES;
    return b;
}

xml_node_t *xml_pool_get_node(xml_node_pool_t *pool)
{
    xml_node_pool_t *b = pool->current;
    // A full current block gets a new block linked behind it, and that new block becomes current,
    // so blocks are never revisited.
    if (b->free_num <= 0) {
        xml_node_pool_t *nb = xml_pool_new_block();
        b->next = nb;
        pool->current = nb;
        b = nb;
    }
    // Nodes are handed out from the top: a fresh block gives nodes[199] first. Only the lists are
    // reset, and the other fields keep whatever the block memory held.
    xml_node_t *node = &b->nodes[--b->free_num];
    xml_node_init(node);
    return node;
}

void xml_pool_free_block(xml_node_pool_t *block)
{
    // Only handed-out nodes, indexes free_num up to capacity, have their slices freed.
    for (int i = block->free_num; i < block->capacity; ++i)
        xml_node_free_slices(&block->nodes[i]);
    checking_free(block);
}

void xml_pool_free(xml_node_pool_t *pool)
{
    while (pool) {
        xml_node_pool_t *next = pool->next;
        xml_pool_free_block(pool);
        pool = next;
    }
}

int xml_count_lines(const xml_doc_t *doc, const char *pos)
{
    int lines = 1;
    const char *p = doc->text;
    const char *stop = pos < doc->end ? pos + 1 : doc->end;
    while ((p = find_char(p, stop, '\n'))) {
        ++lines;
        ++p;
    }
    return lines;
}

void xml_parse_error(const xml_doc_t *doc, const char *pos, const char *msg)
{
    // The position is clamped into the text before counting lines and printing up to 50 bytes of
    // excerpt.
    if (pos < doc->text)
        pos = doc->text;
    if (pos > doc->end)
        pos = doc->end;
    debug_print("xml parse error:%s\n", msg);
    debug_print("    in line %d :\n\t", xml_count_lines(doc, pos));
    size_t n = static_cast<size_t>(doc->end - pos);
    fwrite(pos, 1, n < 50 ? n : 50, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

const char *xml_strchr_unquoted(const char *b, const char *e, char c)
{
    char quote = 0;
    for (; b < e; ++b) {
        char ch = *b;
        // Inside a quote only the same quote character closes it, so in a="x>y" the '>' is
        // skipped. An unclosed quote gives null.
        if (quote) {
            if (ch == quote)
                quote = 0;
        } else if (ch == c) {
            return b;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        }
    }
    return nullptr;
}

ptrdiff_t text_distill_attri(const char *b, const char *e, xml_slice_t *name, xml_slice_t *value)
{
    // Takes the first '=' and then the next quote of either kind after it. The name is the trimmed
    // text before '='. The value is the raw bytes between the quotes, as a view with no entity
    // decoding. For " id=\"7\" x='y'" this gives name id, value 7, and returns 7.
    const char *eq = find_char(b, e, '=');
    if (!eq) {
        // Leftover text without '=' is fine only if it is whitespace; a bare word such as checked
        // is an error.
        xml_slice_t rest = trim(b, e);
        if (rest.begin == rest.end)
            return 0;
        parse_error_in("text_distill_attri");
        return -1;
    }
    const char *q = eq + 1;
    while (q < e && *q != '"' && *q != '\'')
        ++q;
    if (q >= e) {
        parse_error_in("text_distill_attri");
        return -1;
    }
    const char *close = find_char(q + 1, e, *q);
    if (!close) {
        parse_error_in("text_distill_attri");
        return -1;
    }
    *name = trim(b, eq);
    *value = {q + 1, close};
    return close + 1 - b;
}

void parse_text(const char *b, const char *e, xml_node_t *node)
{
    while (b < e && is_ws(*b))
        ++b;
    const char *n = b;
    // The name runs to the first whitespace, so attributes must follow a space.
    while (n < e && !is_ws(*n))
        ++n;
    // An empty tag leaves the name absent, and xml_parse refuses the document on that.
    if (n == b) {
        parse_error_in("parse_text");
        return;
    }
    node->name = {b, n};
    const char *cur = n;
    for (;;) {
        // After nine attributes the rest are dropped with an alarm, not an error.
        if (node->attri_num >= MAX_XML_ATTRI) {
            parse_alarm_in("parse_text");
            break;
        }
        xml_slice_t an{}, av{};
        ptrdiff_t used = text_distill_attri(cur, e, &an, &av);
        if (used == 0)
            break;
        // A malformed attribute stops attribute parsing but keeps the element and the attributes
        // taken so far.
        if (used < 0) {
            parse_error_in("parse_text");
            break;
        }
        node->attri_name[node->attri_num] = an;
        node->attri_value[node->attri_num] = av;
        ++node->attri_num;
        cur += used;
    }
}

// One call parses the content of `parent` up to its end tag (or the end of the text).
// Recursion depth is bounded by MAX_XML_LAYER.
int xml_parse(xml_doc_t *doc, xml_node_t *parent)
{
    const char *end = doc->end;
    for (;;) {
        const char *lt = find_char(doc->cursor, end, '<');
        if (!lt) {
            doc->cursor = doc->end;
            // Reaching the end of the text returns 0 at whatever depth the parse is, and it resets
            // the search root.
            doc->relative_root = &doc->root;
            return 0;
        }
        doc->cursor = const_cast<char *>(lt);
        const char *p = lt + 1;
        if (p < end && (*p == '!' || *p == '?' || *p == '[')) {
            // Comments, processing instructions and CDATA end at their own
            // terminators, whatever they hold; anything else at the first '>'.
            const char *stop = skip_end(p, end);
            if (!stop) {
                xml_parse_error(doc, lt, "expect '>'");
                return -1;
            }
            doc->cursor = const_cast<char *>(stop);
            continue;
        }
        if (p < end && *p == '/') {
            // An end tag at layer 0 has no open element to close.
            if (doc->layer == 0) {
                xml_parse_error(doc, lt, "xml->layer should not be zero when meet '/");
                return -1;
            }
            const char *gt = find_char(p, end, '>');
            if (!gt) {
                parse_error_in("xml_parse");
                return -1;
            }
            xml_slice_t name = trim(p + 1, gt);
            doc->cursor = const_cast<char *>(gt + 1);
            // A start tag at layer L stored its name in tag_stack[L] and raised the layer to L+1,
            // so decrementing first gets back to L for the comparison.
            --doc->layer;
            const xml_slice_t *open = &doc->tag_stack[doc->layer];
            if (xml_slice_cmp(&name, open) == 0)
                return 0;
            xml_parse_error(doc, lt, "Error!!!Tag mismatch");
            fputs("expect end tag:", stdout);
            xml_println_slice(stdout, open);
            fputs("actual end tag:", stdout);
            xml_println_slice(stdout, &name);
            fflush(stdout);
            return -1;
        }

        // The quote-aware search lets '>' appear inside attribute values without ending the tag.
        const char *gt = xml_strchr_unquoted(p, end, '>');
        if (!gt) {
            parse_error_in("xml_parse");
            return -1;
        }
        // In "<br/>" the '/' just before '>' marks an empty element and is left out of the trimmed
        // tag.
        bool empty = gt > p && gt[-1] == '/';
        xml_slice_t tag = trim(p, empty ? gt - 1 : gt);
        xml_node_t *node = xml_pool_get_node(doc->pool);
        // The node is linked before its name is checked; on a refusal it stays in the pool and is
        // freed with the document.
        list_add_tail(&node->sibling, &parent->child);
        node->parent = parent;
        node->layer = doc->layer;
        parse_text(tag.begin, tag.end, node);
        if (!node->name.begin) {   // a start tag without a name: the document is refused
            xml_parse_error(doc, lt, "expect a tag name");
            return -1;
        }
        // Empty elements also record their name but never raise the layer, so a sibling later
        // overwrites the entry.
        doc->tag_stack[doc->layer] = node->name;
        doc->cursor = const_cast<char *>(gt + 1);
        if (empty)
            continue;

        const char *c = doc->cursor;
        while (c < end && is_ws(*c))
            ++c;
        doc->cursor = const_cast<char *>(c);
        // This keeps the layer at 19 or below, so tag_stack[layer] stays inside its 20 entries. A
        // non-empty element at depth 19 is refused.
        if (doc->layer >= MAX_XML_LAYER - 1) {
            parse_error_in("xml_parse");
            xml_parse_error(doc, c, "Please enlarge you MAX_XML_LAYER value.\n");
            return -1;
        }
        ++doc->layer;
        if (c == end) {
            xml_parse_error(doc, back10(doc, c), "expect </..> before meeting '");
            return -1;
        }
        // Text content is taken up to the next '<', trimmed and kept as an unescaped view. That
        // '<' must start an end tag, so an element holds either text or children, never both.
        if (*c != '<') {
            const char *lt2 = find_char(c, end, '<');
            if (!lt2) {
                parse_error_in("xml_parse");
                return -1;
            }
            node->text = trim(c, lt2);
            if (lt2 + 1 >= end || lt2[1] != '/') {
                xml_parse_error(doc, back10(doc, lt2), "we don't support mix mode <..>..<..>..</..></..>");
                return -1;
            }
            // The cursor is left on the end tag so that the recursive call below reads it and
            // returns.
            doc->cursor = const_cast<char *>(lt2);
        }
        // The child call consumes the element's children and its end tag, then this loop goes on
        // with the next sibling.
        if (xml_parse(doc, node) < 0)
            return -1;
    }
}
