// Loading documents: whole-file read, the compressed file form, document set-up.
#include "xml/xml_load.h"

#include <climits>
#include <cstring>

#include <zlib.h>

#include "common/common.h"
#include "common/xmalloc.h"

namespace {

#define load_alarm_in(fun) print_alarm_at(__LINE__, fun, __FILE__)

// Reads four bytes as an unsigned big-endian value; p must point at four readable bytes.
inline uint32_t be32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Takes a file image (size + 1 bytes, NUL-terminated) and returns the document text:
// the image itself, or its expansion when it is in the compressed form; null when a
// compressed image is refused or does not expand to exactly its stated length.
char *expand_image(char *buf, size_t size, int *len, const char *name)
{
    const auto *u = reinterpret_cast<const unsigned char *>(buf);
    // Anything without a complete compressed header passes through as plain text: 12 bytes or
    // fewer, another first word, or a data offset at or past the end. The sum is done in 64 bits,
    // so an offset near 2^32 cannot wrap. For example, size 100 with offset 20 puts the data at
    // byte 32 and is expanded, while offset 95 gives 107 and stays plain.
    if (size <= 12 || be32(u) != XML_COMPRESS_MAGIC || uint64_t{12} + be32(u + 8) >= size) {
        if (len)
            *len = static_cast<int>(size);
        return buf;
    }
    uint32_t ulen = be32(u + 4);
    uint64_t start = uint64_t{12} + be32(u + 8);
    // The input buffer is freed on every refusal below, so a caller must not free it after a null
    // result.
    if (ulen > XML_COMPRESS_MAX_LEN) {
        debug_print("Error,load_xml_file(),uncompress file %s len:%u is too large.\n", name, ulen);
        checking_free(buf);
        return nullptr;
    }
    // The ten zeroed spare bytes leave room for the terminator written at out[ulen].
    auto *out = static_cast<char *>(checking_calloc(static_cast<int>(ulen) + 10, 1));
    int got = inflate_buf(u + start, size - start, reinterpret_cast<unsigned char *>(out), ulen);
    checking_free(buf);
    if (got < 0 || static_cast<uint32_t>(got) != ulen) {
        load_alarm_in("load_xml_file");
        debug_print("uncompress file %s: stream gives %d bytes, header says %u\n", name, got, ulen);
        checking_free(out);
        return nullptr;
    }
    out[ulen] = '\0';
    if (len)
        *len = static_cast<int>(ulen);
    return out;
}

xml_doc_t *new_doc(char *text, int len)
{
    auto *doc = checking_new<xml_doc_t>();
    // Each NUL inside the text becomes a space, so the terminator at text[len] is the only NUL
    // left.
    for (char *p = text, *e = text + len; (p = static_cast<char *>(memchr(p, '\0', static_cast<size_t>(e - p))));)
        *p++ = ' ';
    doc->text = text;
    doc->cursor = text;
    doc->end = text + len;
    doc->pool = xml_pool_new_block();
    xml_node_init(&doc->root);
    // The pseudo-root sits at layer -1 so that top-level elements come out at layer 0.
    doc->root.layer = -1;
    doc->relative_root = &doc->root;
    return doc;
}

xml_doc_t *parse_new_doc(xml_doc_t *doc)
{
    if (!doc)
        return nullptr;
    // A text that parses but holds no element, such as one made only of a comment, is refused too.
    // The document is freed on both refusals.
    if (xml_parse(doc, &doc->root) < 0 || list_empty(&doc->root.child)) {
        xml_free_doc(doc);
        return nullptr;
    }
    return doc;
}

}  // namespace

int inflate_buf(const unsigned char *in, size_t in_len, unsigned char *out, size_t out_size)
{
    // zlib counts in uInt, so longer inputs or outputs are refused rather than cut short.
    if (in_len > UINT_MAX || out_size > UINT_MAX)
        return -1;
    z_stream strm{};
    strm.next_in = const_cast<Bytef *>(in);
    strm.avail_in = static_cast<uInt>(in_len);
    int ret = inflateInit_(&strm, "1.2.3.4", static_cast<int>(sizeof(z_stream)));
    if (ret != Z_OK) {
        fprintf(stderr, "%s error: %d\n", "inflateInit", ret);
        return -1;
    }
    // zlib keeps next_out/avail_out between calls, so each call continues behind the
    // output already produced. Z_OK means progress; anything else but the end stops.
    strm.next_out = out;
    strm.avail_out = static_cast<uInt>(out_size);
    // If the output fills before the stream ends, inflate returns something other than Z_OK, and
    // that leads to -1 below.
    do
        ret = inflate(&strm, Z_NO_FLUSH);
    while (ret == Z_OK);
    size_t produced = strm.total_out;
    // inflateEnd runs before either result is checked, so zlib's state is released on every path.
    int end_ret = inflateEnd(&strm);
    if (ret != Z_STREAM_END) {
        fprintf(stderr, "%s error: %d\n", "large inflate", ret);
        return -1;
    }
    if (end_ret != Z_OK) {
        fprintf(stderr, "%s error: %d\n", "inflateEnd", end_ret);
        return -1;
    }
    return static_cast<int>(produced);
}

char *load_xml_file(const char *path, int *len)
{
    int size = 0;
    char *buf = file_get_content(path, &size);
    if (!buf)
        return nullptr;
    // On a null result expand_image has already freed buf.
    return expand_image(buf, static_cast<size_t>(size), len, path);
}

xml_doc_t *xml_new_doc_from_file(const char *path)
{
    if (!path)
        return nullptr;
    // This check only exists so that a missing file gets its own message.
    if (!file_exist(path)) {
        debug_print("XML file %s is not existed!\n", path);
        return nullptr;
    }
    int len = 0;
    char *text = load_xml_file(path, &len);
    if (!text)
        return nullptr;
    return new_doc(text, len);
}

xml_doc_t *xml_new_doc_from_buf(const void *data, size_t len)
{
    if (!data || len >= INT32_MAX)
        return nullptr;
    // The caller's bytes are copied because new_doc rewrites NULs in place and the document later
    // frees its text.
    auto *buf = static_cast<char *>(checking_malloc(static_cast<int>(len)));
    if (len)
        memcpy(buf, data, len);
    buf[len] = '\0';
    int text_len = 0;
    char *text = expand_image(buf, len, &text_len, "(memory)");
    if (!text)
        return nullptr;
    return new_doc(text, text_len);
}

xml_doc_t *xml_load_parse_file(const char *path)
{
    return parse_new_doc(xml_new_doc_from_file(path));
}

xml_doc_t *xml_load_parse_buf(const void *data, size_t len)
{
    return parse_new_doc(xml_new_doc_from_buf(data, len));
}

void xml_free_doc(xml_doc_t *doc)
{
    if (!doc)
        return;
    // The text can go first because xml_slice_free releases only owned strings and never reads
    // view slices.
    checking_free(doc->text);
    xml_node_free_slices(&doc->root);
    xml_pool_free(doc->pool);
    checking_free(doc);
}
