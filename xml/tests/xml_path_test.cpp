// Paths: syntax, search, counts, texts, attributes and the relative root.
#include "xml_test_util.h"

using namespace xml_test;

namespace {

// Three items with ids 0 to 2, each with a name, of which only item 1 holds sub.leaf. There is
// also a self-closing empty element, and blank holds only spaces.
const char *kDoc =
    "<root>\n"
    "  <item id=\"0\"><name>first</name></item>\n"
    "  <item id=\"1\"><name>second</name><sub><leaf>deep</leaf></sub></item>\n"
    "  <item id=\"2\"><name>third</name></item>\n"
    "  <empty/>\n"
    "  <blank>   </blank>\n"
    "</root>\n";

class XmlPath : public testing::Test {
protected:
    // Each test gets a fresh document, so relative-root moves never carry over between tests.
    void SetUp() override { doc_ = parse_string(kDoc); ASSERT_NE(doc_, nullptr); }
    void TearDown() override { xml_free_doc(doc_); }
    xml_doc_t *doc_ = nullptr;
};

TEST_F(XmlPath, CountsFromTheNamedElement)
{
    EXPECT_EQ(xml_get_node_num("root.item", doc_), 3);
    // A count starts at the indexed element: item[1] counts items 1 and 2. item[3] lies past the
    // last one and gives 0, as does a negative index.
    EXPECT_EQ(xml_get_node_num("root.item[1]", doc_), 2);
    EXPECT_EQ(xml_get_node_num("root.item[2]", doc_), 1);
    EXPECT_EQ(xml_get_node_num("root.item[3]", doc_), 0);
    EXPECT_EQ(xml_get_node_num("root.item[-1]", doc_), 0);
    EXPECT_EQ(xml_get_node_num("root", doc_), 1);
    // Index 3 names no item, so the lookup fails rather than clamping.
    EXPECT_EQ(xml_get_node_content("root.item[3].name", doc_), nullptr);
}

TEST_F(XmlPath, TextsAndAttributes)
{
    // Expected results: blank holds only spaces and reads as "", and an element with children
    // reads as "". "item.name" fails because lookup starts at the pseudo-root, so the first part
    // must be the top-level element. A part below a leaf fails, blanks inside brackets are
    // accepted, and characters after ']' are ignored.
    struct {
        const char *path;
        const char *content;   // null: missing
    } cases[] = {
        {"root.item.name", "first"},
        {"root.item[1].name", "second"},
        {"root.item[ 2 ].name", "third"},
        {"root.item[1].sub.leaf", "deep"},
        {"root.empty", ""},
        {"root.blank", ""},
        {"root.item", ""},
        {"root.missing", nullptr},
        {"item.name", nullptr},
        {"root.item.name.x", nullptr},
        {"root.item[1]trailing.name", "second"},
    };
    for (const auto &c : cases) {
        // The path goes in through "%s", so it is never read as a format.
        const char *got = xml_get_node_content("%s", doc_, c.path);
        if (!c.content) {
            EXPECT_EQ(got, nullptr) << c.path;
        } else {
            EXPECT_STREQ(got, c.content) << c.path;
        }
    }
    EXPECT_STREQ(xml_get_node_content("root.item[%d].name", doc_, 2), "third");
    EXPECT_STREQ(xml_get_node_attri("root.item[%d].id", doc_, 1), "1");
    EXPECT_EQ(xml_get_node_attri("root.item.nope", doc_), nullptr);
    EXPECT_EQ(xml_get_node_attri("root.nope.id", doc_), nullptr);
    // An attribute path needs an element part and a name part.
    EXPECT_EQ(xml_get_node_attri("root", doc_), nullptr);   // one part: refused
    EXPECT_NE(xml_get_node("root.item[1].sub", doc_), nullptr);
    EXPECT_EQ(xml_get_node("root.item[1].nosub", doc_), nullptr);
}

TEST_F(XmlPath, UnclosedBracketTakesIndexZero)
{
    // "item[1.name" never closes its bracket, so index 0 applies and the first item's name comes
    // back.
    EXPECT_STREQ(xml_get_node_content("root.item[1.name", doc_), "first");
    // The length 7 covers the whole string. The parts are "a", "b" and "c", and argv ends with a
    // null entry.
    const xml_argv_t *a = xml_parse_argv("a.b[7.c", 7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->argc, 3);
    EXPECT_STREQ(a->argv[1], "b");
    EXPECT_EQ(a->index[1], 0);
    EXPECT_STREQ(a->argv[2], "c");
    EXPECT_EQ(a->argv[3], nullptr);
}

TEST(XmlPathSyntax, Errors)
{
    verbose_on();
    // Three malformed paths, each refused with an Error line: a ']' with no '[', a '[' inside an
    // open '[', and a ']' starting a part.
    for (const char *bad : {"a.b]", "a[1[2]]", "a.]x"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(xml_parse_argv(bad, static_cast<int>(strlen(bad))), nullptr) << bad;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Error in Line"), std::string::npos) << bad;
    }
    // A zero length gives no parts and is refused.
    EXPECT_EQ(xml_parse_argv("a", 0), nullptr);
    testing::internal::CaptureStdout();
    DocPtr doc(parse_string("<a/>"));
    // A malformed path given to a reader produces error output that names the reader.
    EXPECT_EQ(xml_get_node_content("a]", doc.get()), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Fun: xml_get_node_content"), std::string::npos) << out;
    verbose_off();
}

TEST(XmlPathSyntax, EighteenDotsKeepTheRestUnsplit)
{
    std::string path;
    // Parts p0 to p18 joined by eighteen dots; then ".p19[3]" adds a nineteenth dot.
    for (int i = 0; i < 19; ++i)
        path += (i ? "." : "") + std::string("p") + std::to_string(i);
    path += ".p19[3]";
    verbose_on();
    testing::internal::CaptureStdout();
    const xml_argv_t *a = xml_parse_argv(path.c_str(), static_cast<int>(path.size()));
    std::string out = testing::internal::GetCapturedStdout();
    verbose_off();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(out.find("Alarm in Line"), std::string::npos);
    EXPECT_EQ(a->argc, 19);
    EXPECT_STREQ(a->argv[17], "p17");
    // At most nineteen parts are kept. The first eighteen are split, and the rest stays one
    // unsplit part with its bracket unread and index 0. An Alarm line is printed.
    EXPECT_STREQ(a->argv[18], "p18.p19[3]");
    EXPECT_EQ(a->index[18], 0);
    EXPECT_EQ(a->argv[19], nullptr);

    // Seventeen dots: eighteen clean parts, no alarm.
    const xml_argv_t *b = xml_parse_argv("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r[2]", 38);
    ASSERT_NE(b, nullptr);
    // 38 is the full length: eighteen letters, seventeen dots and "[2]".
    EXPECT_EQ(b->argc, 18);
    EXPECT_STREQ(b->argv[17], "r");
    EXPECT_EQ(b->index[17], 2);
}

TEST(XmlPathSearch, FirstMatchIsFinal)
{
    DocPtr doc(parse_string("<r><s><x/></s><s><x/><y>found</y></s></r>"));
    // The search takes the first s and does not backtrack, so the y in the second s is found only
    // through index 1.
    EXPECT_EQ(xml_get_node_content("r.s.y", doc.get()), nullptr);
    EXPECT_STREQ(xml_get_node_content("r.s[1].y", doc.get()), "found");
}

// Texts and values come back whole, however long (hex descriptor texts).
TEST(XmlPathSearch, LongTextsComeBackWhole)
{
    // 4000 entries of "xx " make 12000 characters, or 11999 once the last blank is removed; the
    // element name is 700 bytes.
    std::string hex;
    for (int i = 0; i < 4000; ++i) {
        char b[4];
        snprintf(b, sizeof b, "%02x ", i & 0xff);
        hex += b;
    }
    hex.pop_back();
    std::string path(700, 'n');
    DocPtr doc(parse_string("<d v=\"" + hex + "\"><" + path + ">" + hex + "</" + path + "></d>"));
    ASSERT_NE(doc.get(), nullptr);
    EXPECT_EQ(xml_get_node_content("d.%s", doc.get(), path.c_str()), hex);
    EXPECT_EQ(xml_get_node_attri("d.v", doc.get()), hex);
    // Replaces the text with a 9000-character prefix and reads it back whole.
    EXPECT_EQ(xml_modify_node_content("d.%s", hex.substr(0, 9000).c_str(), doc.get(), path.c_str()), 0);
    EXPECT_EQ(std::string(xml_get_node_content("d.%s", doc.get(), path.c_str())), hex.substr(0, 9000));
}

TEST(XmlPathRoots, ReaderPattern)
{
    DocPtr doc(parse_string(
        "<cfg><ports><port><n>a</n></port><port><n>b</n><opt k='v'/></port></ports><x>1</x></cfg>"));
    xml_doc_t *d = doc.get();
    // From here on, paths are relative to cfg.
    ASSERT_EQ(xml_set_static_root("cfg", d), 0);
    EXPECT_STREQ(xml_get_node_content("x", d), "1");
    int n = xml_get_node_num("ports.port", d);
    ASSERT_EQ(n, 2);
    std::string names;
    for (int i = 0; i < n; ++i) {
        // The reader loop saves the relative root, moves it to the i-th port, reads relative to
        // it, then restores it. Restoring is needed because set_relative_root searches from the
        // current relative root.
        xml_node_t *saved = xml_get_relative_root(d);
        ASSERT_EQ(xml_set_relative_root("ports.port[%d]", d, i), 0);
        names += xml_get_node_content("n", d);
        if (i == 1) {
            EXPECT_STREQ(xml_get_node_attri("opt.k", d), "v");
        }
        xml_put_relative_root(d, saved);
    }
    EXPECT_EQ(names, "ab");

    xml_node_t *before = xml_get_relative_root(d);
    // Failed moves leave the relative root where it was.
    EXPECT_EQ(xml_set_static_root("nothing.here", d), -1);
    EXPECT_EQ(xml_get_relative_root(d), before);
    EXPECT_EQ(xml_set_relative_root("ports.none", d), -1);
    EXPECT_EQ(xml_get_relative_root(d), before);
    // A static root is found from the top whatever the relative root.
    ASSERT_EQ(xml_set_relative_root("ports.port[1]", d), 0);
    // ports.port[1] is the relative root here, yet "cfg.ports" is found, because the static root
    // search starts at the pseudo-root.
    ASSERT_EQ(xml_set_static_root("cfg.ports", d), 0);
    EXPECT_EQ(xml_get_node_num("port", d), 2);
}

TEST(XmlPathWalk, VisitsInOrderAndStops)
{
    DocPtr doc(parse_string("<a><b><c/></b><d/></a><e/>"));
    struct Acc {
        std::string seen;
        std::string stop_at;
    } acc;
    // Records each name and returns -1 at stop_at to end the walk.
    auto cb = [](xml_node_t *n, void *arg) {
        auto *a = static_cast<Acc *>(arg);
        a->seen += slice(n->name);
        return slice(n->name) == a->stop_at ? -1 : 0;
    };
    EXPECT_EQ(xml_walk_doc(doc.get(), cb, &acc), 0);
    // Depth-first with parents before children, across every top-level element including e.
    EXPECT_EQ(acc.seen, "abcde");
    acc = {"", "c"};
    // The walk stops at c, skipping d and e, and returns the callback's -1.
    EXPECT_EQ(xml_walk_doc(doc.get(), cb, &acc), -1);
    EXPECT_EQ(acc.seen, "abc");
    acc = {"", ""};
    ASSERT_EQ(xml_set_static_root("a", doc.get()), 0);
    // Only the relative root's descendants are visited, not a itself.
    EXPECT_EQ(xml_walk_relative(doc.get(), cb, &acc), 0);
    EXPECT_EQ(acc.seen, "bcd");
}

}  // namespace
