// Generated documents parsed by us and by Python's xml.etree must give the same trees,
// both as generated and after our writer has written them back.
#include <random>

#include "xml_test_util.h"

using namespace xml_test;

namespace {

// Builds random well-formed documents from a seeded mt19937, so a given seed with the same
// standard library gives the same documents on every run.
class DocGen {
public:
    explicit DocGen(unsigned seed) : rng_(seed) {}

    // An optional declaration and comment, one root element, then trailing white space.
    std::string document()
    {
        std::string s;
        if (pick(2))
            s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (pick(2))
            s += "<!-- generated " + std::to_string(pick(1000)) + " -->\n";
        element(&s, 0);
        s += ws();
        return s;
    }

private:
    // A number from 0 to n-1; n must be at least 1.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

    std::string ws()
    {
        static const char *const forms[] = {"", " ", "\n", "\n\t", "  \n  ", "\t"};
        return forms[pick(6)];
    }

    std::string name()
    {
        static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
        static const char rest[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789.-";
        // The sizeof minus 1 leaves out the terminating NUL; the name is one to nine characters
        // long.
        std::string n(1, first[pick(sizeof first - 1)]);
        for (unsigned i = pick(9); i > 0; --i)
            n += rest[pick(sizeof rest - 1)];
        return n;
    }

    // Printable text with '>' and both quotes, some UTF-8; never '<', '&' or "]]>".
    std::string chars(unsigned max, const char *exclude, bool layout)
    {
        std::string s;
        // Up to max characters: about one in twenty is a two-byte UTF-8 sequence and, when layout
        // is set, another one in twenty a newline or tab.
        for (unsigned i = pick(max + 1); i > 0; --i) {
            unsigned k = pick(20);
            if (k == 0) {
                s += "\xc3\xa9";
            } else if (k == 1 && layout) {
                s += pick(2) ? "\n" : "\t";
            } else {
                // Space plus 0..94 spans printable ASCII; '<', '&', ']' and the excluded quote
                // become '>', and with no ']' at all "]]>" cannot form.
                char c = static_cast<char>(' ' + pick(95));
                if (c == '<' || c == '&' || c == ']' || strchr(exclude, c))
                    c = '>';
                s += c;
            }
        }
        return s;
    }

    void element(std::string *s, int depth)
    {
        std::string n = name();
        *s += "<" + n;
        // Three times in four 0 to 4 attributes, otherwise 0 to 9, which the loop caps at nine.
        unsigned attrs = pick(4) ? pick(5) : pick(10);
        for (unsigned i = 0; i < attrs && i < 9; ++i) {
            // The "k" plus index prefix keeps attribute names unique within an element; the value
            // excludes the quote that encloses it.
            char q = pick(2) ? '"' : '\'';
            std::string exclude(1, q);
            *s += (pick(4) ? " " : "\n\t") + std::string("k") + std::to_string(i) + name() +
                  (pick(3) ? "=" : " = ") + q + chars(12, exclude.c_str(), false) + q;
        }
        *s += ws();
        // From depth 7 only self-closed, empty or text elements can be chosen, so nesting goes no
        // deeper than 7.
        unsigned kind = depth >= 7 ? pick(3) : pick(5);
        if (kind == 0) {
            *s += "/>";
        } else if (kind == 1) {
            *s += ">" + ws() + "</" + n + (pick(3) ? ">" : "\n>");
        } else if (kind == 2) {
            *s += ">" + ws() + chars(40, "", true) + "x" + ws() + "</" + n + ">";
        } else {
            *s += ">";
            for (unsigned i = 1 + pick(5); i > 0; --i) {
                *s += ws();
                if (pick(8) == 0)
                    *s += "<!-- c" + std::to_string(i) + " -->" + ws();
                element(s, depth + 1);
                // Text after a child element, which etree keeps as that child's tail.
                if (pick(10) == 0)
                    *s += "tail text";
            }
            *s += ws() + "</" + n + ">";
        }
    }

    std::mt19937 rng_;
};

// Python's dumps of the files, in order.
std::vector<std::string> etree_dumps(const std::vector<std::string> &files)
{
    // Runs the script once on all files and splits its output at each "=====\n" marker, skipping
    // the marker's six characters; output after the last marker is dropped, and the callers' size
    // check catches a short result.
    std::string script = hx_test::source_dir() + "/xml/tests/etree_dump.py";
    std::vector<std::string> args = {"/usr/bin/python3", script};
    args.insert(args.end(), files.begin(), files.end());
    // Makes Python write its dumps as UTF-8 whatever the locale.
    setenv("PYTHONIOENCODING", "utf-8", 1);
    std::string out;
    EXPECT_EQ(run(args, &out), 0) << out;
    std::vector<std::string> dumps;
    size_t pos = 0, mark;
    while ((mark = out.find("=====\n", pos)) != std::string::npos) {
        dumps.push_back(out.substr(pos, mark - pos));
        pos = mark + 6;
    }
    return dumps;
}

TEST(XmlOracle, SameTreesAsEtree)
{
    TempDir dir;
    std::vector<std::string> files, ours;
    // A fixed seed keeps the 80 documents the same from run to run, so a failure can be repeated.
    DocGen gen(20261215);
    for (int i = 0; i < 80; ++i) {
        std::string text = gen.document();
        std::string src = dir.file("g" + std::to_string(i) + ".xml");
        write_file(src, text);
        DocPtr doc(xml_load_parse_file(src.c_str()));
        ASSERT_NE(doc.get(), nullptr) << text;
        std::string out = dir.file("w" + std::to_string(i) + ".xml");
        write_file(out, write_to_string(doc.get()));
        files.push_back(src);
        files.push_back(out);
        ours.push_back(dump(doc.get()));
    }
    std::vector<std::string> lint = {"/usr/bin/xmllint", "--noout"};
    // Odd indexes are the files our writer produced; only these are passed to xmllint.
    for (size_t i = 1; i < files.size(); i += 2)
        lint.push_back(files[i]);
    std::string lint_out;
    EXPECT_EQ(run(lint, &lint_out), 0) << lint_out;
    std::vector<std::string> theirs = etree_dumps(files);
    ASSERT_EQ(theirs.size(), files.size());
    // files alternates source and written file, so theirs[2*i] and theirs[2*i+1] are etree's trees
    // of document i before and after our writer; both must match ours.
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i], theirs[2 * i]) << read_file(files[2 * i]);
        EXPECT_EQ(ours[i], theirs[2 * i + 1]) << read_file(files[2 * i + 1]);
    }
}

// Comments and processing instructions that hold markup or '>', as files
// are edited by hand; written back, they are gone and the elements stay.
TEST(XmlOracle, CommentsAndInstructionsHoldingMarkup)
{
    // The cases include "->" and an empty comment inside comments, and markup inside a processing
    // instruction.
    const std::string docs[] = {
        "<?xml version=\"1.0\"?>\n<conf>\n  <!-- old: <x>2</x> -->\n  <x>3</x>\n</conf>\n",
        "<?pi a > b?>\n<conf><!-- <y a='1'/> -> --><y a=\"2\"/><!----></conf>",
        "<conf>\n<!--\n<z>\n  <w>1</w>\n</z>\n-->\n<z><w>2</w><?skip <w>3</w> ?></z>\n</conf>",
    };
    TempDir dir;
    std::vector<std::string> files, ours;
    for (size_t i = 0; i < std::size(docs); ++i) {
        std::string src = dir.file("c" + std::to_string(i) + ".xml");
        write_file(src, docs[i]);
        DocPtr doc(xml_load_parse_file(src.c_str()));
        ASSERT_NE(doc.get(), nullptr) << docs[i];
        std::string out = dir.file("cw" + std::to_string(i) + ".xml");
        write_file(out, write_to_string(doc.get()));
        files.push_back(src);
        files.push_back(out);
        ours.push_back(dump(doc.get()));
    }
    std::vector<std::string> theirs = etree_dumps(files);
    ASSERT_EQ(theirs.size(), files.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i], theirs[2 * i]) << docs[i];
        EXPECT_EQ(ours[i], theirs[2 * i + 1]) << read_file(files[2 * i + 1]);
    }
}

}  // namespace
