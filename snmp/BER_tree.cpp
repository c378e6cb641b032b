/*
 * Holds BER messages as trees of BER_node linked by list_head, with nodes taken from chained pool
 * blocks and extra byte buffers, all released together by free_BER_tree. analyze_BER_tree copies
 * the message, then analyze_level walks it recursively, splitting each element into identifier,
 * length and content and decoding INTEGER content into value. build_BER_tree encodes the first
 * top-level element into a stack work buffer from its end backwards: children are written last to
 * first, so each constructed length is known before its header goes just in front. OID text is
 * split into arcs and packed into base-128 groups, and show_* prints a tree while verbose_flag is
 * set.
 */
#include "snmp/BER_tree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"
#include "common/xmalloc.h"

// ------------------------------------------------------------ tree and pool

// Only the header is set: a node is cleared when it is taken, so a message
// of a few dozen elements does not pay for clearing all 200.
static BER_node_block *new_BER_node_block()
{
    BER_node_block *b = static_cast<BER_node_block *>(checking_malloc(static_cast<int>(sizeof(BER_node_block))));
    b->next = nullptr;
    b->capacity = BER_POOL_SIZE;
    b->free_count = BER_POOL_SIZE;
    // Only the first block's current is ever read, through tree->pool.
    b->current = b;
    return b;
}

BER_tree_head *new_BER_tree()
{
    BER_tree_head *t = checking_new<BER_tree_head>();
    list_init(&t->children);
    t->pool = new_BER_node_block();
    return t;
}

BER_node *new_BER_node(BER_tree_head *tree)
{
    BER_node_block *cur = tree->pool->current;
    // A full block gets a new one linked right after it and made current; tree->pool stays the
    // first block, so free_BER_tree still reaches every block.
    if (cur->free_count == 0) {
        BER_node_block *b = new_BER_node_block();
        b->next = cur->next;
        cur->next = b;
        tree->pool->current = b;
        cur = b;
    }
    // Nodes are handed out from the end of the array downwards: the first node taken from a block
    // is nodes[199].
    BER_node *n = &cur->nodes[--cur->free_count];
    memset(n, 0, sizeof *n);
    list_init(&n->sibling);
    list_init(&n->children);
    return n;
}

void free_BER_tree(BER_tree_head *tree)
{
    if (!tree)
        return;
    for (BER_node_block *b = tree->pool; b;) {
        BER_node_block *next = b->next;
        checking_free(b);
        b = next;
    }
    for (BER_tree_buf *b = tree->bufs; b;) {
        BER_tree_buf *next = b->next;
        checking_free(b);
        b = next;
    }
    if (tree->data)
        checking_free(tree->data);
    checking_free(tree);
}

uint8_t *BER_tree_alloc(BER_tree_head *tree, int size)
{
    if (size < 0)
        return nullptr;
    // Header and the size bytes come from one zeroed allocation, pushed on the front of bufs.
    BER_tree_buf *b = static_cast<BER_tree_buf *>(checking_malloc0(static_cast<int>(sizeof(BER_tree_buf)) + size));
    b->next = tree->bufs;
    tree->bufs = b;
    return b->bytes;
}

int set_BER_node(BER_node *node, int ber_class, int constructed, int tag, int value, const void *data, int length)
{
    // Example: class 2, constructed 1, tag 0 gives 0x80 | 0x20 | 0 = 0xA0; out-of-range arguments
    // are masked, not rejected.
    node->identifier = static_cast<uint8_t>(((ber_class & 3) << 6) | ((constructed & 1) << 5) | (tag & 0x1f));
    node->value = value;
    node->data = static_cast<const uint8_t *>(data);
    node->length = length;
    return 0;
}

int get_BER_tag(const BER_node *node) { return node->identifier; }

BER_node *BER_child(const list_head *children, int n)
{
    // Walks the list on each call, so it costs n steps; a negative n or one past the end gives
    // null.
    int i = 0;
    list_for_each(pos, children) {
        if (i++ == n)
            return list_entry(pos, BER_node, sibling);
    }
    return nullptr;
}

BER_node *BER_last_child(const list_head *children)
{
    return list_empty(children) ? nullptr : list_entry(children->prev, BER_node, sibling);
}

int BER_child_count(const list_head *children)
{
    int n = 0;
    list_for_each(pos, children)
        n++;
    return n;
}

// ------------------------------------------------------------------ parsing

int distill_BER_indentifier(BER_node *node, const uint8_t *bytes, int remaining)
{
    // Only single-byte identifiers: tag bits 11111 mark the multi-byte form, which is refused.
    if (remaining < 1 || (bytes[0] & 0x1f) == 0x1f)
        return -1;
    node->identifier = bytes[0];
    return 1;
}

// The length is unsigned and never more than the bytes behind its field.
int distill_BER_length(BER_node *node, const uint8_t *bytes, int remaining)
{
    if (remaining < 1)
        return -1;
    if (bytes[0] < 0x80) {
        if (bytes[0] > remaining - 1)
            return -1;
        node->length = bytes[0];
        return 1;
    }
    // Long form: the low 7 bits count the length bytes, 1 to 4, and at least one byte must follow
    // them.
    int n = bytes[0] & 0x7f;
    if (n < 1 || n > 4 || n >= remaining - 1)
        return -1;
    uint32_t len = 0;
    for (int i = 1; i <= n; i++)
        len = (len << 8) | bytes[i];
    // The decoded length must fit in the bytes after the field, e.g. 0x82 0x01 0x00 needs 256
    // content bytes remaining.
    if (len > static_cast<uint32_t>(remaining - 1 - n))
        return -1;
    node->length = static_cast<int>(len);
    return 1 + n;
}

static int analyze_level(BER_tree_head *tree, list_head *parent, const uint8_t *bytes, int length, int depth)
{
    int pos = 0;
    while (pos < length) {
        // Depth starts at 1 for top-level elements; the check only runs when a level has content.
        if (depth > BER_MAX_DEPTH) {
            print_error();
            return -1;
        }
        // The node is taken before the checks; on failure it stays unlinked in the pool and is
        // freed with the tree.
        BER_node *node = new_BER_node(tree);
        int r = distill_BER_indentifier(node, bytes + pos, length - pos);
        if (r < 0) {
            print_error();
            return -1;
        }
        pos += r;
        r = distill_BER_length(node, bytes + pos, length - pos);
        if (r < 0) {
            print_alarm();
            return -1;
        }
        pos += r;
        // Content points into the bytes being parsed; for analyze_BER_tree that is the tree's own
        // copy.
        node->data = bytes + pos;
        if (BER_is_constructed(node)) {
            if (analyze_level(tree, &node->children, node->data, node->length, depth + 1) < 0)
                return -1;
        } else if (BER_tag_number(node) == 2) {
            // At most 4 content bytes fit in the int value.
            if (node->length > 4) {
                print_alarm();
                return -1;
            }
            // Two's complement, as X.690 encodes it.
            uint32_t v = (node->length > 0 && (node->data[0] & 0x80)) ? 0xffffffffu : 0;
            // Example: 0xFF 0x38 starts from all ones and gives 0xFFFFFF38, that is -200; 0x00
            // 0xC8 gives 200.
            for (int i = 0; i < node->length; i++)
                v = (v << 8) | node->data[i];
            node->value = static_cast<int>(v);
        }
        list_add_tail(&node->sibling, parent);
        // Skipping the content moves to the next sibling; the length check keeps pos within
        // length.
        pos += node->length;
    }
    return 0;
}

int analyze_BER_node(BER_tree_head *tree, list_head *parent, const uint8_t *bytes, int length)
{
    return analyze_level(tree, parent, bytes, length, 1);
}

BER_tree_head *analyze_BER_tree(const uint8_t *bytes, int length)
{
    if (!bytes || length <= 0) {
        print_error();
        return nullptr;
    }
    BER_tree_head *t = new_BER_tree();
    // The tree owns its copy, so node data stay valid after the caller's buffer is gone.
    t->data = static_cast<uint8_t *>(checking_malloc(length));
    memcpy(t->data, bytes, static_cast<size_t>(length));
    t->data_length = length;
    if (analyze_BER_node(t, &t->children, t->data, length) < 0) {
        free_BER_tree(t);
        return nullptr;
    }
    return t;
}

// ----------------------------------------------------------------- encoding

int get_BER_length_len(int length)
{
    // 126 or less uses the short form; from 127 on the long form is used.
    if (length <= 126)
        return 1;
    uint32_t u = static_cast<uint32_t>(length);
    int n = 1;
    // Counts the bytes needed: for 300, 300 >> 8 is 1 and 300 >> 16 is 0, so n is 2 and the field
    // takes 3 bytes.
    while (n < 4 && (u >> (8 * n)) != 0)
        n++;
    return 1 + n;
}

int build_BER_length(const BER_node *node, uint8_t *buf, int space)
{
    int n = get_BER_length_len(node->length);
    if (node->length < 0 || n > space)
        return -1;
    // The field is written right-aligned at the end of space, matching the backwards encoding.
    uint8_t *p = buf + space - n;
    if (n == 1) {
        p[0] = static_cast<uint8_t>(node->length);
        return 1;
    }
    p[0] = static_cast<uint8_t>(0x80 | (n - 1));
    uint32_t u = static_cast<uint32_t>(node->length);
    // Lowest byte is stored last: 300 gives 0x82 0x01 0x2C.
    for (int i = n - 1; i >= 1; i--, u >>= 8)
        p[i] = static_cast<uint8_t>(u);
    return n;
}

// Content of the elements that carry `value`: into out (at most 5 bytes),
// its length; 0 for every other element. TimeTicks and IpAddress that were
// parsed keep their received content (the parser reads no `value` for them).
static int value_content(const BER_node *node, uint8_t out[5])
{
    uint32_t u = static_cast<uint32_t>(node->value);
    int n;
    int lead = 0;
    // Leading zero bytes are dropped but one is kept: 200 gives n 1 and, being above 127, a
    // leading zero, so 0x00 0xC8; negative values keep all 4 bytes.
    if (node->identifier == BER_INTEGER) {
        n = 4;
        while (n > 1 && ((u >> (8 * (n - 1))) & 0xff) == 0)
            n--;
        if (node->value > 127 && n < 4)
            lead = 1;
    } else if (node->data) {
        return 0;
    } else if (node->identifier == BER_TIMETICKS) {
        // Unsigned: a set top bit needs a leading zero byte to stay positive.
        n = 4;
        lead = (u & 0x80000000u) ? 1 : 0;
    } else if (node->identifier == BER_IPADDRESS) {
        n = 4;
    } else {
        return 0;
    }
    int k = 0;
    if (lead)
        out[k++] = 0;
    for (int i = n - 1; i >= 0; i--)
        out[k++] = static_cast<uint8_t>(u >> (8 * i));
    return k;
}

int build_BER_node(int depth, BER_node *node, uint8_t *buf, int space)
{
    if (!node || depth > BER_MAX_DEPTH || space < 0)
        return -1;
    int content;
    if (BER_is_constructed(node)) {
        content = 0;
        // Children are encoded last to first, each into the space before the bytes already
        // written, so they end up in list order.
        for (list_head *pos = node->children.prev; pos != &node->children; pos = pos->prev) {
            int r = build_BER_node(depth + 1, list_entry(pos, BER_node, sibling), buf, space - content);
            if (r < 0)
                return -1;
            content += r;
        }
        node->length = content;
    } else {
        uint8_t tmp[5];
        const uint8_t *src = tmp;
        content = value_content(node, tmp);
        // A value encoding replaces length; otherwise length bytes of data are used, and null data
        // is only accepted with length 0.
        if (content > 0) {
            node->length = content;
        } else {
            content = node->length;
            src = node->data;
            if (content < 0 || (content > 0 && !src))
                return -1;
        }
        // Room for content, identifier and length field is checked before the content is moved
        // flush against the end of space.
        if (content + 1 + get_BER_length_len(content) > space)
            return -1;
        if (content > 0)
            memmove(buf + space - content, src, static_cast<size_t>(content));
    }
    // room is everything before the content; the length field and then the identifier go just in
    // front of it. Example: INTEGER 5 in space 10 fills buf[7..9] with 02 01 05 and returns 3.
    int room = space - content;
    int len_len = get_BER_length_len(content);
    if (1 + len_len > room)
        return -1;
    build_BER_length(node, buf, room);
    buf[room - len_len - 1] = node->identifier;
    return content + len_len + 1;
}

int build_BER_tree(BER_tree_head *tree, uint8_t *out, int capacity)
{
    if (!tree || list_empty(&tree->children)) {
        print_error();
        return -1;
    }
    uint8_t work[BER_WORK_SIZE];
    // Only the first top-level element is encoded; any later ones are ignored.
    int n = build_BER_node(0, list_entry(tree->children.next, BER_node, sibling), work, BER_WORK_SIZE);
    if (n < 0) {
        print_error();
        return 0;
    }
    if (n > capacity) {
        print_error();
        return -1;
    }
    // The result sits at the end of work and is copied to the front of out.
    memcpy(out, work + BER_WORK_SIZE - n, static_cast<size_t>(n));
    return n;
}

// -------------------------------------------------------- object identifiers

// One arc: digits only (automatic base), within int range.
static bool parse_arc(const std::string &piece, int *arc)
{
    // A leading digit is required, so signs, blanks and empty pieces fail before strtol; base 0
    // reads "010" as 8 and "0x10" as 16.
    if (piece.empty() || piece[0] < '0' || piece[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(piece.c_str(), &end, 0);
    if (errno == ERANGE || *end != '\0' || v < 0 || v > INT_MAX)
        return false;
    *arc = static_cast<int>(v);
    return true;
}

int analyze_oid_str(const char *text, int *arcs, int capacity)
{
    if (!text || !arcs || capacity <= 0)
        return 0;
    // Leading dots and blanks are skipped, so ".1.3.6" parses as 1.3.6; trailing blanks are
    // dropped below.
    while (*text == '.' || *text == ' ' || *text == '\t')
        text++;
    std::string s(text);
    while (!s.empty() && strchr(" \t\r\n", s.back()))
        s.pop_back();
    if (s.empty())
        return 0;
    int count = 0;
    size_t start = 0;
    for (;;) {
        // On a full buffer the arcs read so far are returned with a debug message, not 0, so the
        // result holds only capacity arcs.
        if (count == capacity) {
            debug_print("Please enlarge your oid buffer:%d \n", capacity);
            return count;
        }
        size_t dot = s.find('.', start);
        // An empty piece, as in "1..3" or after a trailing dot, fails parse_arc and the whole text
        // gives 0.
        if (!parse_arc(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start), &arcs[count]))
            return 0;
        count++;
        if (dot == std::string::npos)
            return count;
        start = dot + 1;
    }
}

// Number of 7-bit groups an arc needs: 127 needs 1, 128 needs 2, 16384 needs 3.
static int arc_groups(int arc)
{
    uint32_t u = static_cast<uint32_t>(arc);
    int n = 1;
    while (u >>= 7)
        n++;
    return n;
}

int get_BER_oid_len(const int *arcs, int count)
{
    if (count <= 0)
        return 0;
    // One byte holds the first two arcs and each later arc adds its group count: 1.3.6.1.4.1.2021
    // takes 1+1+1+1+1+2 = 7 bytes.
    int n = 1;
    for (int i = 2; i < count; i++)
        n += arc_groups(arcs[i]);
    return n;
}

int build_BER_oid(const int *arcs, int count, uint8_t *buf, int capacity)
{
    if (!arcs || count < 3) {
        print_error();
        return 0;
    }
    for (int i = 0; i < count; i++)
        if (arcs[i] < 0) {
            print_error();
            return 0;
        }
    // The first two arcs share one byte; the bound is taken without overflow.
    if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > 255 - 40 * arcs[0]) {
        print_error();
        return 0;
    }
    int len = get_BER_oid_len(arcs, count);
    if (!buf || len > capacity) {
        print_error();
        return 0;
    }
    int k = 0;
    // 1.3 gives 40 * 1 + 3 = 43, that is 0x2B; with arc0 2, arc1 may go up to 175.
    buf[k++] = static_cast<uint8_t>(40 * arcs[0] + arcs[1]);
    for (int i = 2; i < count; i++) {
        int g = arc_groups(arcs[i]);
        // Most significant group first, with the high bit set on every group but the last: 2021
        // becomes 0x8F 0x65.
        for (int j = g - 1; j >= 0; j--) {
            uint8_t b = static_cast<uint8_t>((static_cast<uint32_t>(arcs[i]) >> (7 * j)) & 0x7f);
            buf[k++] = j ? (b | 0x80) : b;
        }
    }
    return k;
}

// --------------------------------------------------------------- debug dump

void BER_indent(int depth)
{
    for (int i = 0; i < depth; i++)
        debug_print("  ");
}

void show_BER_octets(const BER_node *node)
{
    debug_print("length:%d  ", node->length);
    for (int i = 0; i < node->length && node->data; i++)
        debug_print("%c", node->data[i]);
}

void show_BER_oid(const BER_node *node)
{
    if (node->length < 1 || !node->data)
        return;
    debug_print("%d.%d", node->data[0] / 40, node->data[0] % 40);
    uint32_t arc = 0;
    for (int i = 1; i < node->length; i++) {
        // Groups accumulate until a byte without the high bit ends the arc.
        arc = (arc << 7) | (node->data[i] & 0x7f);
        if (!(node->data[i] & 0x80)) {
            debug_print(".%u", arc);
            arc = 0;
        }
    }
}

void show_BER_integer(const BER_node *node)
{
    // Decodes received content of 1 to 4 bytes; otherwise, as for a built node, value is printed.
    if (node->length > 0 && node->length <= 4 && node->data) {
        uint32_t v = (node->data[0] & 0x80) ? 0xffffffffu : 0;
        for (int i = 0; i < node->length; i++)
            v = (v << 8) | node->data[i];
        debug_print("%d", static_cast<int>(v));
    } else {
        debug_print("%d", node->value);
    }
}

void show_BER_node(int depth, const BER_node *node)
{
    if (!verbose_flag)
        return;
    BER_indent(depth);
    debug_print("==== %d  ", depth);
    if (node->identifier == BER_INTEGER)
        show_BER_integer(node);
    else if (node->identifier == BER_OID)
        show_BER_oid(node);
    else if (node->identifier == BER_OCTET_STRING || node->identifier == 0x03)
        show_BER_octets(node);
    else if (node->identifier == BER_TIMETICKS)
        debug_print("%d", node->value);
    else
        debug_print("0x%02x", node->identifier);
    debug_print("\n");
    // Children print one level deeper, in list order.
    list_for_each(pos, &node->children)
        show_BER_node(depth + 1, list_entry(pos, BER_node, sibling));
}

void show_BER_tree(const BER_tree_head *tree)
{
    if (!tree || !verbose_flag)
        return;
    list_for_each(pos, &tree->children)
        show_BER_node(0, list_entry(pos, BER_node, sibling));
}
