// Writer output, edits, refused values, file rewrites; written files go through xmllint.
#include <sys/stat.h>

#include "xml_test_util.h"

using namespace xml_test;

namespace {

// The parse input holds what the writer does not keep as it is: a declaration, a comment,
// two-space indentation and a single-quoted attribute.
const char *kSource =
    "<?xml version=\"1.0\"?>\n<!-- config -->\n"
    "<root a=\"1\">\n  <x>t</x>\n  <e k='v'/>\n  <n>\n    <m>q</m>\n  </n>\n</root>\n";

// The exact writer output for kSource: no declaration or comment, one tab per layer of depth,
// double quotes on every attribute, one element per line and a final newline.
const char *kWritten =
    "<root a=\"1\">\n"
    "\t<x>t</x>\n"
    "\t<e k=\"v\"/>\n"
    "\t<n>\n"
    "\t\t<m>q</m>\n"
    "\t</n>\n"
    "</root>\n";

// Each test starts from a fresh parse of kSource in doc_, freed after the test; dir_ holds the
// file that written() checks.
class XmlEdit : public testing::Test {
protected:
    void SetUp() override { doc_ = parse_string(kSource); ASSERT_NE(doc_, nullptr); }
    void TearDown() override { xml_free_doc(doc_); }

    // Writes the document to a file, checks it with xmllint, returns the text.
    std::string written()
    {
        std::string text = write_to_string(doc_);
        std::string path = dir_.file("w.xml");
        write_file(path, text);
        // A lint error is reported with the text, but the text is still returned, so the caller's
        // exact comparison also runs.
        EXPECT_EQ(xmllint_errors(path), "") << text;
        return text;
    }

    xml_doc_t *doc_ = nullptr;
    TempDir dir_;
};

TEST_F(XmlEdit, WriterText)
{
    EXPECT_EQ(written(), kWritten);
    // A null document or a null stream is refused with -1 instead of being written.
    EXPECT_EQ(xml_write_doc(nullptr, stdout), -1);
    EXPECT_EQ(xml_write_doc(doc_, nullptr), -1);
}

TEST_F(XmlEdit, EmptyTextAndAttributeOnlyElements)
{
    // An empty text is written as an open and close tag pair, not as a self-closed element; '>'
    // and both quotes are accepted in text and in an attribute value and are written as they are.
    ASSERT_EQ(xml_modify_node_content("root.n.m", "", doc_), 0);
    ASSERT_EQ(xml_modify_node_content("root.x", "a > b, it's \"ok\"", doc_), 0);
    ASSERT_EQ(xml_modify_node_attri("root.e", "k", "it's > 2", doc_), 0);
    EXPECT_EQ(written(),
              "<root a=\"1\">\n\t<x>a > b, it's \"ok\"</x>\n\t<e k=\"it's > 2\"/>\n\t<n>\n\t\t<m></m>\n\t</n>\n</root>\n");
    EXPECT_STREQ(xml_get_node_content("root.n.m", doc_), "");
    // Changing an attribute the element lacks, or the text of a path that names no element, fails
    // with -1 instead of adding anything.
    EXPECT_EQ(xml_modify_node_attri("root.e", "nokey", "1", doc_), -1);
    EXPECT_EQ(xml_modify_node_content("root.none", "1", doc_), -1);
}

TEST_F(XmlEdit, AddAndDelete)
{
    // Attributes come as one string in attribute syntax with either quote; null attributes and
    // text give a self-closed element with neither.
    ASSERT_EQ(xml_add_child_to_tail("root", "tail", "p=\"1\" q='2'", "hi", doc_), 0);
    ASSERT_EQ(xml_add_child_to_head("root.n", "head", nullptr, nullptr, doc_), 0);
    ASSERT_EQ(xml_add_node_before("root.x", "before", "z=\"\"", nullptr, doc_), 0);
    ASSERT_EQ(xml_add_node_after("root.n.m", "after", nullptr, "9", doc_), 0);
    ASSERT_EQ(xml_del_node("root.e", doc_), 0);
    EXPECT_EQ(written(),
              "<root a=\"1\">\n"
              "\t<before z=\"\"/>\n"
              "\t<x>t</x>\n"
              "\t<n>\n"
              "\t\t<head/>\n"
              "\t\t<m>q</m>\n"
              "\t\t<after>9</after>\n"
              "\t</n>\n"
              "\t<tail p=\"1\" q=\"2\">hi</tail>\n"
              "</root>\n");
    EXPECT_STREQ(xml_get_node_attri("root.tail.q", doc_), "2");
    EXPECT_STREQ(xml_get_node_content("root.n.after", doc_), "9");
    EXPECT_EQ(xml_get_node_num("root.n.head", doc_), 1);
    // The element deleted above is gone, so the same delete now fails.
    EXPECT_EQ(xml_del_node("root.e", doc_), -1);
    EXPECT_EQ(xml_add_child_to_tail("root.none", "a", nullptr, nullptr, doc_), -1);
}

TEST_F(XmlEdit, ValuesTheWriterCannotKeepAreRefused)
{
    std::string before = write_to_string(doc_);
    // '<', '&' (even as a complete entity), "]]>" and control characters are refused in text; in
    // an attribute '"' is refused too, since the writer encloses values in double quotes.
    for (const char *text : {"a<b", "a&amp;b", "x]]>y", "bell\a", "nul\x01"})
        EXPECT_EQ(xml_modify_node_content("root.x", text, doc_), -1) << text;
    for (const char *value : {"say \"hi\"", "a<b", "a&b", "\x02"})
        EXPECT_EQ(xml_modify_node_attri("root", "a", value, doc_), -1) << value;
    // Names that start with a digit, hold a space or '<', are empty or null; text with '<'; and
    // attribute strings with a bad value, a bad name, an unquoted value or no name: each add must
    // fail.
    struct {
        const char *name, *attri, *text;
    } adds[] = {
        {"1bad", nullptr, nullptr}, {"a b", nullptr, nullptr}, {"", nullptr, nullptr},
        {"a<", nullptr, nullptr},   {nullptr, nullptr, nullptr}, {"ok", nullptr, "x<y"},
        {"ok", "v=\"a<b\"", nullptr}, {"ok", "v='a\"b'", nullptr}, {"ok", "bad name=\"1\"", nullptr},
        {"ok", "v=1", nullptr},      {"ok", "=\"1\"", nullptr},
    };
    for (const auto &a : adds)
        EXPECT_EQ(xml_add_child_to_tail("root", a.name, a.attri, a.text, doc_), -1)
            << (a.name ? a.name : "(null)") << " " << (a.attri ? a.attri : "") << " " << (a.text ? a.text : "");
    // No refused call may have changed the document, partly or wholly.
    EXPECT_EQ(write_to_string(doc_), before);
    // Dots, hyphens and a colon are accepted after a name's first character, and tabs and newlines
    // in values and text; written() then has xmllint check the result.
    EXPECT_EQ(xml_add_child_to_tail("root", "ok_1.x-y:z", "v=\"tab\there\"", "multi\nline\ttext", doc_), 0);
    written();
}

TEST_F(XmlEdit, TenthAttributeNotStored)
{
    // Ten attributes are given, the add still returns 0, but only the first nine are stored, so a9
    // cannot be read back.
    ASSERT_EQ(xml_add_child_to_tail("root", "many",
                                    "a0=\"0\" a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" a7=\"7\" a8=\"8\" a9=\"9\"",
                                    nullptr, doc_),
              0);
    xml_node_t *n = xml_get_node("root.many", doc_);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->attri_num, 9);
    EXPECT_EQ(xml_get_node_attri("root.many.a9", doc_), nullptr);
    EXPECT_STREQ(xml_get_node_attri("root.many.a8", doc_), "8");
}

TEST_F(XmlEdit, DupAndReplace)
{
    xml_node_t *n = xml_get_node("root.n", doc_);
    xml_node_t *x = xml_get_node("root.x", doc_);
    ASSERT_TRUE(n && x);
    // The copy of n and its subtree is taken before m is changed, so it keeps the text q.
    xml_node_t *copy = xml_node_dup(n, doc_);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(xml_modify_node_content("root.n.m", "changed", doc_), 0);
    // The copy, moved one level down in place of m, keeps the old text.
    xml_node_t *m = xml_get_node("root.n.m", doc_);
    // Replacing x puts the copy where x was, first under root, and x no longer appears in the
    // written text.
    ASSERT_EQ(xml_node_replace(copy, x), 0);
    EXPECT_EQ(written(),
              "<root a=\"1\">\n\t<n>\n\t\t<m>q</m>\n\t</n>\n\t<e k=\"v\"/>\n\t<n>\n\t\t<m>changed</m>\n\t</n>\n</root>\n");
    // A second copy, taken after the change, replaces m inside the original n; its layer becomes 2
    // and its child's 3, so layers follow the new place, not the copied one.
    xml_node_t *sub = xml_node_dup(n, doc_);
    ASSERT_EQ(xml_node_replace(sub, m), 0);
    EXPECT_EQ(sub->layer, 2);
    EXPECT_EQ(list_entry(sub->child.next, xml_node_t, sibling)->layer, 3);
    // root.n[1] is the original n, since the copy now stands first; its inner n holds m with the
    // changed text.
    EXPECT_STREQ(xml_get_node_content("root.n[1].n.m", doc_), "changed");
    written();
    EXPECT_EQ(xml_node_replace(nullptr, x), -1);
    // A node cannot replace one of its own descendants; the call is refused with -1.
    EXPECT_EQ(xml_node_replace(n, list_entry(n->child.next, xml_node_t, sibling)), -1);   // own descendant
    EXPECT_EQ(xml_node_dup(nullptr, doc_), nullptr);
}

TEST_F(XmlEdit, WriteErrorsAreReported)
{
    // Every write to /dev/full fails with ENOSPC, so the writer must report the failure rather
    // than return 0.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(xml_write_doc(doc_, full), -1);
    fclose(full);
}

TEST_F(XmlEdit, ShowNode)
{
    char *buf = nullptr;
    size_t len = 0;
    // The memory stream's buffer and length are complete only after fclose.
    FILE *fp = open_memstream(&buf, &len);
    xml_show_subtree(xml_get_node("root.n", doc_), fp);
    xml_show_node(xml_get_node("root.e", doc_), fp);
    fclose(fp);
    // The subtree shows n and then m, each heading indented one tab per layer; the single node e
    // shows its attribute and an empty text line.
    EXPECT_EQ(std::string(buf, len),
              "\t=====layer:1   node name:n\n"
              "\t\t=====layer:2   node name:m\n\t\ttext: q\n"
              "\t=====layer:1   node name:e\n\tattri 1:k=v   \n\ttext: \n");
    free(buf);
}

// Each source is parsed, written and parsed again; both trees must dump the same and the second
// write must repeat the first text, so the written form is stable after one pass.
TEST(XmlWriter, RoundTrips)
{
    const char *docs[] = {
        kSource,
        "<a/><b x='1'/><c>t</c>",
        "<TS_INFO><PSI_SI><PAT><SECTION><table_id>0x00</table_id><Descriptor tag=\"0x48\">"
        "48 0d 01 03 41 42 43</Descriptor></SECTION></PAT></PSI_SI></TS_INFO>",
        "<r><v q='say \"hi\"'/><w q=\"it's\"/></r>",
        "<r>\n<deep><er><still><more>x</more></still></er></deep>\n</r>",
    };
    TempDir dir;
    for (const char *src : docs) {
        DocPtr a(parse_string(src));
        ASSERT_NE(a.get(), nullptr) << src;
        std::string text = write_to_string(a.get());
        DocPtr b(parse_string(text));
        EXPECT_EQ(dump(b.get()), dump(a.get())) << src;
        EXPECT_EQ(write_to_string(b.get()), text) << src;
        // Several top-level elements are a valid document here, not for xmllint.
        if (a.get()->root.child.next == a.get()->root.child.prev) {
            write_file(dir.file("rt.xml"), text);
            EXPECT_EQ(xmllint_errors(dir.file("rt.xml")), "") << text;
        }
    }
}

struct stat stat_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

TEST(XmlFile, ModifyXmlFileNode)
{
    TempDir dir;
    std::string path = dir.file("cfg.xml");
    write_file(path, kSource);
    // The whole file is rewritten in the writer's form, not just the changed text, so the expected
    // bytes are kWritten with m's text replaced.
    ASSERT_EQ(modify_xml_file_node(path.c_str(), "root.n.m", "new text"), 0);
    std::string expect = kWritten;
    expect.replace(expect.find("<m>q</m>"), 8, "<m>new text</m>");
    EXPECT_EQ(read_file(path), expect);
    EXPECT_EQ(xmllint_errors(path), "");

    // A refused text leaves the file as it was (same file, same bytes).
    struct stat st = stat_of(path);
    EXPECT_EQ(modify_xml_file_node(path.c_str(), "root.n.m", "a<b"), -1);
    // An unchanged inode shows the file was not replaced by another one.
    EXPECT_EQ(stat_of(path).st_ino, st.st_ino);
    EXPECT_EQ(read_file(path), expect);

    // A path that names nothing: rewritten in the text form, reported as -1.
    write_file(path, kSource);
    EXPECT_EQ(modify_xml_file_node(path.c_str(), "root.%s.none", "x"), -1);
    EXPECT_EQ(read_file(path), kWritten);
    EXPECT_EQ(xmllint_errors(path), "");

    // A missing file, a null path or null text fail with -1; a file that does not parse fails and
    // keeps its bytes.
    EXPECT_EQ(modify_xml_file_node(dir.file("missing.xml").c_str(), "root.x", "1"), -1);
    EXPECT_EQ(modify_xml_file_node(nullptr, "root.x", "1"), -1);
    EXPECT_EQ(modify_xml_file_node(path.c_str(), "root.x", nullptr), -1);
    write_file(dir.file("broken.xml"), "<a><b></a>");
    EXPECT_EQ(modify_xml_file_node(dir.file("broken.xml").c_str(), "a.b", "1"), -1);
    EXPECT_EQ(read_file(dir.file("broken.xml")), "<a><b></a>");

    // Nothing but the file itself is left in the directory.
    std::string listing;
    // With -A hidden files are listed too, so any temporary file left by a rewrite would break the
    // comparison.
    run({"/bin/ls", "-A", dir.path()}, &listing);
    EXPECT_EQ(listing, "broken.xml\ncfg.xml\n");
}

}  // namespace
