// Parser cases, plain and compressed loading.
#include <zlib.h>

#include "xml_test_util.h"

using namespace xml_test;

namespace {

// Wraps inner in depth nested elements named e0, e1, ... and closes them in reverse order. For
// example, nested(2, "x") gives "<e0><e1>x</e1></e0>".
std::string nested(int depth, const std::string &inner)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<e" + std::to_string(i) + ">";
    s += inner;
    for (int i = depth - 1; i >= 0; --i)
        s += "</e" + std::to_string(i) + ">";
    return s;
}

// Builds the dump() that nested() should yield: one line per level, indented two spaces per depth,
// with leaf appended to the deepest line only. For example, nested_dump(2, "|x") gives "e0\n
// e1|x\n".
std::string nested_dump(int depth, const std::string &leaf)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += std::string(static_cast<size_t>(i) * 2, ' ') + "e" + std::to_string(i) +
             (i == depth - 1 ? leaf : "") + "\n";
    return s;
}

// One row of the parser table. The input is parsed from memory and its dump() must equal tree;
// message, when set, must appear somewhere in the captured stdout.
struct ParseCase {
    const char *name;
    std::string input;
    std::string tree;        // expected dump; "(null)" for a refused document
    const char *message;     // expected in the verbose output, or null
};

std::vector<ParseCase> parse_cases()
{
    const std::string ten_attrs = "<a n0='0' n1='1' n2='2' n3='3' n4='4' n5='5' n6='6' n7='7' n8='8' n9='9'/>";
    // Nineteen levels holding text parse and twenty are refused. An empty element inside nineteen
    // levels is still accepted at depth 19, hence the 38 spaces (19 times 2) before "z". Rows with
    // a null message check only the tree, whatever a refused document prints.
    return {
        {"attributes in both quotes, trimmed text",
         "<root><empty a='1' b=\"two\"/><t>  hello world \n</t></root>",
         "root\n  empty a=1 b=two\n  t|hello world\n", nullptr},
        {"declaration and comment skipped", "<?xml version=\"1.0\"?>\n<!-- note -->\n<a>x</a>", "a|x\n", nullptr},
        {"two empty top-level elements", "<a/><b/>", "a\nb\n", nullptr},
        {"text then child is mix mode", "<a>text<b/></a>", "(null)", "we don't support mix mode"},
        {"child then text: text ignored", "<a><b/>text</a>", "a\n  b\n", nullptr},
        {"tag mismatch", "<a><b>x</c></a>", "(null)", "Error!!!Tag mismatch"},
        {"end tag at top level", "<a/></a>", "(null)", "xml->layer should not be zero"},
        {"nineteen nested elements parse", nested(19, "x"), nested_dump(19, "|x"), nullptr},
        {"twenty nested elements fail", nested(20, "x"), "(null)", "Please enlarge you MAX_XML_LAYER"},
        {"empty element at layer 19", nested(19, "<z/>"), nested_dump(19, "") + std::string(38, ' ') + "z\n",
         nullptr},
        {"'>' inside a quoted value", "<a v=\"x>y\" w='p\"q'/>", "a v=x>y w=p\"q\n", nullptr},
        {"ten attributes keep nine", ten_attrs, "a n0=0 n1=1 n2=2 n3=3 n4=4 n5=5 n6=6 n7=7 n8=8\n", nullptr},
        {"empty text", "", "(null)", nullptr},
        {"no element", "just text, no tags\n", "(null)", nullptr},
        {"only a comment", "<!-- nothing -->", "(null)", nullptr},
        {"unterminated comment", "<!-- nothing", "(null)", "expect '>'"},
        {"comment holding an element", "<a><!-- old: <x>2</x> --><b>1</b></a>", "a\n  b|1\n", nullptr},
        {"comment holding '>' and dashes", "<!-- a -> b -- c > -->\n<a/>", "a\n", nullptr},
        {"comment unterminated after a '>'", "<!-- x > <a/>", "(null)", "expect '>'"},
        {"instruction holding '>'", "<?pi a > b ?><a>x</a>", "a|x\n", nullptr},
        {"CDATA holding markup", "<a><b/><![CDATA[ x > <y> ]]></a>", "a\n  b\n", nullptr},
        {"declaration still ends at '>'", "<!DOCTYPE a><a/>", "a\n", nullptr},
        {"NUL bytes become blanks", std::string("<a>x\0y</a>", 10), "a|x y\n", nullptr},
        {"open at end after an empty element", "<a><b/>", "a\n  b\n", nullptr},
        {"open at end after an end tag", "<a><b>x</b>", "a\n  b|x\n", nullptr},
        {"only whitespace after the last start tag", "<a><b>  \n", "(null)", "expect </..> before meeting"},
        {"text runs to the end", "<a><b>xyz", "(null)", nullptr},
        {"start tag without '>'", "<a><b", "(null)", nullptr},
        {"start tag without a name", "<a>< >x</></a>", "(null)", "expect a tag name"},
        {"entities stay as written", "<a v=\"&amp;\">&lt;&#65;</a>", "a v=&amp;|&lt;&#65;\n", nullptr},
        {"whitespace inside tags", "<a\n\tk = \"v\"\n>\n\t<b\t/>\n</a\n>", "a k=v\n  b\n", nullptr},
        {"end tag name trimmed", "<a>x</ a >", "a|x\n", nullptr},
        {"malformed attribute keeps the name", "<a k=v/>", "a\n", nullptr},
    };
}

TEST(XmlParse, Cases)
{
    // Verbose output is on so the parser's error lines reach stdout and the message column can be
    // checked.
    verbose_on();
    for (const auto &c : parse_cases()) {
        // The capture spans one parse only, so each message is looked for only in that case's
        // output.
        testing::internal::CaptureStdout();
        xml_doc_t *doc = parse_string(c.input);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dump(doc), c.tree) << c.name;
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
        }
        // A successful parse must leave the relative root at the pseudo-root, so path lookups
        // start from the top.
        if (doc) {
            EXPECT_EQ(doc->relative_root, &doc->root) << c.name;
        }
        // This is also called for refused documents; MissingFiles shows that xml_free_doc accepts
        // null.
        xml_free_doc(doc);
    }
    verbose_off();
}

// Runs without verbose_on, yet expects both tag names on stdout, each on its own line.
TEST(XmlParse, MismatchNamesBothTags)
{
    testing::internal::CaptureStdout();
    DocPtr doc(parse_string("<abc>x</abd>"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(doc.get(), nullptr);
    EXPECT_NE(out.find("expect end tag:abc\nactual end tag:abd\n"), std::string::npos) << out;
}

TEST(XmlParse, ErrorExcerptAndLine)
{
    verbose_on();
    testing::internal::CaptureStdout();
    DocPtr doc(parse_string("<a>\n<b>\n</c>\n" + std::string(80, 'z')));
    std::string out = testing::internal::GetCapturedStdout();
    verbose_off();
    EXPECT_EQ(doc.get(), nullptr);
    EXPECT_NE(out.find("    in line 3 :\n\t</c>\n" + std::string(45, 'z') + "\n"), std::string::npos) << out;
}

TEST(XmlParse, ViewsPointIntoTheText)
{
    DocPtr doc(parse_string("<a k=\"v\">text</a>"));
    ASSERT_NE(doc.get(), nullptr);
    xml_node_t *a = list_entry(doc.get()->root.child.next, xml_node_t, sibling);
    // The element name is a view into doc->text starting just past the '<' at offset 0, not a
    // copy.
    EXPECT_EQ(a->name.begin, doc.get()->text + 1);
    EXPECT_NE(a->text.end, nullptr);
    EXPECT_EQ(a->layer, 0);
    EXPECT_EQ(a->parent, &doc.get()->root);
    // The pseudo-root sits one layer above the top-level elements, which are layer 0.
    EXPECT_EQ(doc.get()->root.layer, -1);
}

TEST(XmlParse, PoolSpansBlocks)
{
    // One <r> holding 1000 <i> elements; element i has attribute n=i and text i*7.
    std::string s = "<r>";
    for (int i = 0; i < 1000; ++i)
        s += "<i n=\"" + std::to_string(i) + "\">" + std::to_string(i * 7) + "</i>";
    s += "</r>";
    DocPtr doc(parse_string(s));
    ASSERT_NE(doc.get(), nullptr);
    // Counting from the first <i> takes it and all 999 later siblings named i.
    EXPECT_EQ(xml_get_node_num("r.i", doc.get()), 1000);
    // Index 999 is the last element, whose text is 999 * 7 = 6993.
    EXPECT_STREQ(xml_get_node_content("r.i[999]", doc.get()), "6993");
    EXPECT_STREQ(xml_get_node_attri("r.i[400].n", doc.get()), "400");
    int blocks = 0;
    for (xml_node_pool_t *b = doc.get()->pool; b; b = b->next)
        ++blocks;
    EXPECT_EQ(blocks, 6);   // 1001 nodes in blocks of 200
}

// ---- compressed file form ----

std::string be32(uint32_t v)
{
    // Big-endian order, most significant byte first: be32(0x01020304) yields the bytes 01 02 03
    // 04.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string zcompress(const std::string &data)
{
    // compressBound gives the largest size compress() can need. compress() then stores the real
    // size in n, which resize() keeps.
    uLongf n = compressBound(data.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(data.data()),
                       data.size()),
              Z_OK);
    out.resize(n);
    return out;
}

std::string compressed_file(uint32_t ulen, const std::string &skipped, const std::string &stream)
{
    // The layout read by the loaders: the magic value, the expanded length, the count of bytes to
    // skip, those bytes, then the zlib stream.
    return be32(0xFEA4B5CC) + be32(ulen) + be32(static_cast<uint32_t>(skipped.size())) + skipped + stream;
}

const std::string kDoc = "<cfg><name>unit 1</name><port id=\"3\" mode='on'/></cfg>\n";
// kTree is dump(kDoc); the newline after </cfg> adds no element.
const std::string kTree = "cfg\n  name|unit 1\n  port id=3 mode=on\n";

struct LoadCase {
    const char *name;
    std::string file;
    std::string tree;
    const char *message;
};

TEST(XmlLoad, CompressedForms)
{
    std::string z = zcompress(kDoc);
    uint32_t u = static_cast<uint32_t>(kDoc.size());
    // Ten bytes: "\000" is one NUL between '1' and '2'. So the header length is 10, and the NUL is
    // expected to read back as a blank.
    std::string with_nul("<a>1\0002</a>", 10);
    // Twelve header bytes with a zero skip count and no stream after them.
    std::string header_only = be32(0xFEA4B5CC) + be32(u) + be32(0);
    // In the length rows the header is one off from the real expanded size in either direction, or
    // the stream is cut or damaged; each is refused with an Alarm line. In the last group the file
    // is 12 header bytes plus "<a/>". A skip count of 4 puts the stream start at byte 16, the
    // file's end, and 7 puts it three bytes past the end; the whole file is then parsed as plain
    // text.
    std::vector<LoadCase> cases = {
        {"valid", compressed_file(u, "", z), kTree, nullptr},
        {"valid behind skipped bytes", compressed_file(u, "skip me", z), kTree, nullptr},
        {"NUL in the expanded text", compressed_file(10, "", zcompress(with_nul)),
         "a|1 2\n", nullptr},
        {"size over the limit", compressed_file(16000001, "", z), "(null)", "len:16000001 is too large"},
        {"stream shorter than the header says", compressed_file(u + 1, "", z), "(null)", "Alarm"},
        {"stream longer than the header says", compressed_file(u - 1, "", z), "(null)", "Alarm"},
        {"truncated stream", compressed_file(u, "", z.substr(0, z.size() / 2)), "(null)", "Alarm"},
        {"corrupt stream", compressed_file(u, "", z.substr(0, 2) + std::string(z.size() - 2, 'x')), "(null)",
         "Alarm"},
        {"checksum damaged", compressed_file(u, "", z.substr(0, z.size() - 1) + "\x01"), "(null)", "Alarm"},
        // Header fields that do not describe a stream inside the file: read as plain text.
        {"stream would start at the end", be32(0xFEA4B5CC) + be32(u) + be32(4) + "<a/>", "a\n", nullptr},
        {"offset points past the end", be32(0xFEA4B5CC) + be32(u) + be32(0xFFFFFFF0) + "<a/>", "a\n", nullptr},
        {"offset 3 bytes past the end", be32(0xFEA4B5CC) + be32(u) + be32(7) + "<a/>", "a\n", nullptr},
        {"exactly 12 bytes", header_only, "(null)", nullptr},
    };
    // One temporary directory; c.xml is rewritten for every case.
    TempDir dir;
    verbose_on();
    for (const auto &c : cases) {
        std::string path = dir.file("c.xml");
        write_file(path, c.file);
        testing::internal::CaptureStdout();
        // stderr is captured too, though not checked, so inflate diagnostics printed there stay
        // out of the test log.
        testing::internal::CaptureStderr();
        xml_doc_t *doc = xml_load_parse_file(path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dump(doc), c.tree) << c.name;
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
        }
        xml_free_doc(doc);
        // The same bytes loaded from memory must give the same tree; messages are checked only on
        // the file path.
        xml_doc_t *mem = xml_load_parse_buf(c.file.data(), c.file.size());
        EXPECT_EQ(dump(mem), c.tree) << c.name << " (from memory)";
        xml_free_doc(mem);
    }
    verbose_off();
}

TEST(XmlLoad, LoadXmlFileLength)
{
    TempDir dir;
    std::string path = dir.file("z.xml");
    write_file(path, compressed_file(static_cast<uint32_t>(kDoc.size()), "", zcompress(kDoc)));
    int len = -1;
    // The compressed file expands to exactly kDoc. len receives its byte count, and the text is
    // NUL-terminated, since std::string(text) must equal kDoc.
    char *text = load_xml_file(path.c_str(), &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(len, static_cast<int>(kDoc.size()));
    EXPECT_EQ(std::string(text), kDoc);
    checking_free(text);

    write_file(path, kDoc);
    // A plain file is loaded as it is, and a null length pointer is accepted.
    text = load_xml_file(path.c_str(), nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), kDoc);
    checking_free(text);
}

// A large, varied document expands byte for byte (output continues across inflate calls).
TEST(XmlLoad, LargeCompressedDocumentExact)
{
    // Builds over 3,000,000 bytes of pseudo-random hex lines, far more output than one small
    // buffer would hold.
    std::string big = "<r>\n";
    uint32_t x = 12345;
    while (big.size() < 3000000) {
        // A linear congruential step. uint32_t arithmetic wraps modulo 2^32, so the sequence is
        // the same on every run.
        x = x * 1103515245u + 12345u;
        big += "\t<d tag=\"0x" + std::to_string(x % 256) + "\">";
        for (int i = 0; i < 40; ++i) {
            x = x * 1103515245u + 12345u;
            char hex[4];
            // Bits 16 to 23 of x as two hex digits and a blank; those three characters plus the
            // NUL fill hex exactly.
            snprintf(hex, sizeof hex, "%02x ", (x >> 16) & 0xff);
            big += hex;
        }
        big += "</d>\n";
    }
    big += "</r>\n";
    std::string z = zcompress(big);
    // The output buffer is exactly the expected size, so inflate_buf must report every byte and no
    // more.
    std::vector<unsigned char> out(big.size());
    EXPECT_EQ(inflate_buf(reinterpret_cast<const unsigned char *>(z.data()), z.size(), out.data(), out.size()),
              static_cast<int>(big.size()));
    EXPECT_EQ(std::string(out.begin(), out.end()), big);

    TempDir dir;
    std::string path = dir.file("big.xml");
    write_file(path, compressed_file(static_cast<uint32_t>(big.size()), "", z));
    DocPtr doc(xml_load_parse_file(path.c_str()));
    // The same text parsed directly is the reference, and the compressed load must give an
    // identical dump.
    DocPtr plain(parse_string(big));
    ASSERT_NE(doc.get(), nullptr);
    EXPECT_EQ(dump(doc.get()), dump(plain.get()));
}

TEST(XmlLoad, InflateBufFailures)
{
    std::string z = zcompress(kDoc);
    std::vector<unsigned char> out(kDoc.size());
    const auto *in = reinterpret_cast<const unsigned char *>(z.data());
    testing::internal::CaptureStderr();
    // Three inputs, each of which must return -1: output one byte too small, input missing the
    // 4-byte Adler-32 trailer that compress() appends, and bytes that are not a zlib stream.
    EXPECT_EQ(inflate_buf(in, z.size(), out.data(), out.size() - 1), -1);
    EXPECT_EQ(inflate_buf(in, z.size() - 4, out.data(), out.size()), -1);
    EXPECT_EQ(inflate_buf(reinterpret_cast<const unsigned char *>("garbage!"), 8, out.data(), out.size()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // Only the common prefix of the stderr message is checked.
    EXPECT_NE(err.find("large inflate error: "), std::string::npos) << err;
}

TEST(XmlLoad, MissingFiles)
{
    verbose_on();
    testing::internal::CaptureStdout();
    // A path in a directory that does not exist; with verbose output on, the loader names the file
    // on stdout.
    EXPECT_EQ(xml_load_parse_file("/nonexistent/dir/file.xml"), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    verbose_off();
    EXPECT_NE(out.find("XML file /nonexistent/dir/file.xml is not existed!\n"), std::string::npos);
    // Both loaders refuse a null path, and xml_free_doc accepts a null document.
    EXPECT_EQ(xml_load_parse_file(nullptr), nullptr);
    EXPECT_EQ(xml_new_doc_from_file(nullptr), nullptr);
    xml_free_doc(nullptr);
}

}  // namespace
