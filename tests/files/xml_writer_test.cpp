/*
 * Checks the exact bytes the writer produces for small trees, then that the reader turns such
 * bytes back into the same tree. Tag and WithRuns build the input, Body strips the frame so that
 * the cases show only the root element, and Dump compares trees after a load. The byte tests fix
 * the choice between plain text, character references, CDATA and line breaks; the random test then
 * mixes the same kinds of pieces in nested trees. One loss is accepted and modelled: a first run
 * of a single space before a child comes back empty.
 */
#include "files/xml_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "xml_test_support.h"

namespace {

using XmlTest::Dump;
using XmlTest::LoadString;
using XmlTest::SaveString;

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

std::unique_ptr<xml_tag> Tag(const char* name, std::u16string text = {}) {
    auto tag = std::make_unique<xml_tag>(name);
    tag->Text[0] = std::move(text);
    return tag;
}

// The root element a with its runs and children named c0, c1, ...: runs.size() - 1 children.
std::unique_ptr<xml_tag> WithRuns(const std::vector<std::u16string>& runs) {
    // A new element already has one run, so runs[0] fills it and runs must not be empty. Each
    // later text first appends a child, which adds an empty last run, and then fills that run:
    // three runs give c0 and c1.
    auto root = Tag("a", runs[0]);
    for (size_t i = 1; i < runs.size(); ++i) {
        root->AddChild(root->Text.size(), Tag(("c" + std::to_string(i - 1)).c_str()));
        root->Text.back() = runs[i];
    }
    return root;
}

// The text form of the root alone: no byte-order mark, no declaration, no final CR LF.
std::string Body(const std::unique_ptr<xml_tag>& root, bool indent = false) {
    std::string text = SaveString(root, kXmlNoDeclaration | (indent ? kXmlIndent : 0));
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    return text.substr(0, text.size() - 2);
}

// The expected strings show the flag bits apart: 1 indents and puts a space before "/>", 2 adds
// the byte-order mark, 4 leaves out the declaration. So 7 gives the mark and the indented body
// without a declaration.
TEST(XmlWriterTest, DocumentFrame) {
    auto root = Tag("a");
    root->AddChild(1, Tag("b"));
    EXPECT_EQ(SaveString(root, 3), std::string(kBom) + kDeclaration + "<a>\r\n\t<b />\r\n</a>\r\n");
    EXPECT_EQ(SaveString(root, 0), std::string(kDeclaration) + "<a><b/></a>\r\n");
    EXPECT_EQ(SaveString(root, 2), std::string(kBom) + kDeclaration + "<a><b/></a>\r\n");
    EXPECT_EQ(SaveString(root, 4), "<a><b/></a>\r\n");
    EXPECT_EQ(SaveString(root, 7), std::string(kBom) + "<a>\r\n\t<b />\r\n</a>\r\n");
    // sizeof counts the terminating zero, hence the minus one; the final CR LF is part of the 41
    // bytes.
    EXPECT_EQ(sizeof kDeclaration - 1, 41u);
}

// Spaces a reader would trim or fold are written so that they survive. At the edge of the element,
// or after another space, a space becomes &#32;, so " a  b " turns into "&#32;a &#32;b&#32;". A
// single space next to a child becomes a CR LF instead, as in "x\r\n<c0/>".
TEST(XmlWriterTest, ByteExactForms) {
    struct Case {
        std::vector<std::u16string> runs;
        bool indent;
        std::string body;
    };
    // A line feed puts the whole run into CDATA, where it is written as CR LF. That form is given
    // up for references when the run also holds a carriage return, "]]>" or U+FFFE: "p\r\nq"
    // becomes "p&#13;&#10;q".
    const std::vector<Case> cases = {
        {{u"x"}, true, "<a>\r\n\tx\r\n</a>"},
        {{u"x"}, false, "<a>x</a>"},
        {{u""}, true, "<a>\r\n</a>"},
        {{u""}, false, "<a/>"},
        {{u" a  b "}, false, "<a>&#32;a &#32;b&#32;</a>"},
        {{u"x", u""}, false, "<a>x<c0/></a>"},
        {{u"x ", u""}, false, "<a>x\r\n<c0/></a>"},
        {{u"", u" y"}, false, "<a><c0/>\r\ny</a>"},
        {{u"", u" "}, false, "<a><c0/>&#32;</a>"},
        {{u" ", u""}, false, "<a>\r\n<c0/></a>"},
        {{u"  ", u""}, false, "<a>&#32;\r\n<c0/></a>"},
        {{u"", u" ", u""}, false, "<a><c0/>\r\n<c1/></a>"},
        {{u"p\nq"}, false, "<a><![CDATA[p\r\nq]]></a>"},
        {{u"p\r\nq"}, false, "<a>p&#13;&#10;q</a>"},
        {{u"p\n]]>q"}, false, "<a>p&#10;]]&gt;q</a>"},
        {{u"p\n\uFFFE"}, false, "<a>p&#10;&#65534;</a>"},
        {{u"say \"hi\" > <&"}, false, "<a>say \"hi\" > &lt;&amp;</a>"},
        {{u"\xD800"}, false, "<a>&#55296;</a>"},
        {{std::u16string(1, u'\0')}, false, "<a>&#0;</a>"},
        {{u"\t\u00E9\u20AC\U0001F600"}, false, "<a>&#9;\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>"},
        // Indented: text of an element with children stands on lines of its own.
        {{u"x", u"y"}, true, "<a>\r\n\tx\r\n\t<c0 />\r\n\ty\r\n</a>"},
        {{u"x ", u" y"}, true, "<a>\r\n\tx\r\n\t<c0 />\r\n\ty\r\n</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XmlTest::Quote(c.runs[0]));
        EXPECT_EQ(Body(WithRuns(c.runs), c.indent), c.body);
    }
}

TEST(XmlWriterTest, ReadBackOfTheExamples) {
    EXPECT_EQ(Dump(LoadString(SaveString(WithRuns({u" a  b "}), 0)).document), "a{' a  b '}");
    EXPECT_EQ(Dump(LoadString(SaveString(WithRuns({u" ", u""}), 0)).document),
              "a{'' c0{''} ''}");  // the one run that does not come back
    // The first space is written as a reference and the second as the line break before c0, so
    // both come back; a line break alone before the first child is dropped.
    EXPECT_EQ(Dump(LoadString(SaveString(WithRuns({u"  ", u""}), 0)).document),
              "a{'  ' c0{''} ''}");
}

TEST(XmlWriterTest, NestedIndentedLayout) {
    auto root = Tag("a");
    xml_tag* b = root->AddChild(1, Tag("b"));
    b->AddChild(1, Tag("c"));
    b->AddChild(2, Tag("d", u"t"));
    root->AddChild(2, Tag("e"));
    // Below the root an element with text only stays on one line, as d does, and an empty one is
    // closed in its tag. The root itself is opened and closed on separate lines even when it is
    // empty.
    EXPECT_EQ(Body(root, true),
              "<a>\r\n\t<b>\r\n\t\t<c />\r\n\t\t<d>t</d>\r\n\t</b>\r\n\t<e />\r\n</a>");
    EXPECT_EQ(Body(root), "<a><b><c/><d>t</d></b><e/></a>");
}

TEST(XmlWriterTest, Attributes) {
    auto root = Tag("a");
    root->SetAttribute("z", u"1");
    root->SetAttribute("a", u"say \"hi\" <&> p\nq\r\t ' ");
    // Quotes, line breaks and tabs become references, since a parser would end the value at a
    // quote and turn the others into spaces. ">" and "'" stay plain, and of the spaces only the
    // last one is written as &#32;.
    EXPECT_EQ(Body(root),
              "<a a=\"say &quot;hi&quot; &lt;&amp;> p&#10;q&#13;&#9; '&#32;\" z=\"1\"/>");
    EXPECT_EQ(Body(root, true),
              "<a a=\"say &quot;hi&quot; &lt;&amp;> p&#10;q&#13;&#9; '&#32;\" z=\"1\">\r\n</a>");
}

TEST(XmlWriterTest, Comments) {
    const auto comment = [](std::u16string text) {
        auto root = Tag("a");
        root->AddChild(1, Tag("!--", std::move(text)));
        return Body(root);
    };
    // XML forbids "--" inside a comment and knows no references there, so a zero-width space (E2
    // 80 8B) is put between two hyphens. A hyphen at the end needs none, because a space precedes
    // "-->".
    EXPECT_EQ(comment(u"a--b"), "<a><!-- a-\xE2\x80\x8B-b --></a>");
    EXPECT_EQ(comment(u"x-"), "<a><!-- x- --></a>");
    EXPECT_EQ(comment(u"---"), "<a><!-- -\xE2\x80\x8B-\xE2\x80\x8B- --></a>");
    // Without references a lone surrogate and U+FFFF cannot be kept: both become U+FFFD (EF BF
    // BD), while 0x01 goes out as it is.
    EXPECT_EQ(comment(u"l1\nl2\x01\xD800\uFFFF"),
              "<a><!-- l1\r\nl2\x01\xEF\xBF\xBD\xEF\xBF\xBD --></a>");
    // Attributes, children and other runs of a comment are not written.
    auto root = Tag("a");
    xml_tag* c = root->AddChild(1, Tag("!--", u"c"));
    c->SetAttribute("k", u"v");
    c->AddChild(1, Tag("x"));
    EXPECT_EQ(Body(root), "<a><!-- c --></a>");
    // The reader drops them again.
    EXPECT_EQ(Dump(LoadString(SaveString(root, 3)).document), "a{''}");
}

TEST(XmlWriterTest, AppendEscapedModes) {
    // The calls append to the same string, so the expected value is the three results in a row:
    // the quote stays plain in text and is escaped in an attribute.
    std::string out;
    AppendEscapedXml(out, u"\"", XmlEscapeMode::Text);
    AppendEscapedXml(out, u"\"", XmlEscapeMode::Attribute);
    AppendEscapedXml(out, u"a\nb", XmlEscapeMode::Attribute);
    EXPECT_EQ(out, "\"&quot;a&#10;b");
}

TEST(XmlWriterTest, CDataEndInTextIsEscapedAndReadsBack) {
    for (const std::u16string text : {u"a]]>b", u"]]>", u"x\n]]]>\ny", u"a > b ]> ]]"}) {
        auto root = WithRuns({text});
        std::string written = Body(root);
        // This also rules out a CDATA section, whose own end is "]]>": the run with line feeds has
        // to fall back to references.
        EXPECT_EQ(written.find("]]>"), std::string::npos) << written;
        EXPECT_EQ(Dump(LoadString(written).document), Dump(root));
    }
}

// Random trees of hostile runs and values, written without indentation, read back unchanged; the
// one exception is a first run of a single space before a child, which reads back empty.
TEST(XmlWriterTest, HostileRunsRoundTrip) {
    // The fixed seed repeats the same trees on each run of a build, so a failing round can be
    // reproduced.
    std::mt19937 random(20240611);
    // Pieces are chosen to do harm when joined as well as alone: "]]" and ">" form a CDATA end,
    // and 0xD800 before 0xDC00 forms a valid pair out of two lone halves. The zero unit needs the
    // counted constructor, since a literal would end at it.
    static const std::vector<std::u16string> kPieces = {
        u" ",          u"  ",
        u"\t",         u"\n",
        u"\r",         u"\r\n",
        u"]]>",        u"]]",
        u"<",          u"&",
        u"\"",         u"'",
        u">",          u"x",
        u"yz",         u"-",
        u"--",         u"&#32;",
        u"\xD800",     u"\xDC00",
        u"\uFFFE",     u"\uFFFF",
        u"\uFFFD",     u"\u00E9",
        u"\U0001F600", std::u16string(1, u'\0'),
        u"\x01",       u"\x1F",
        u"\x7F",       u"<![CDATA[",
        u"]",          u"?>",
    };
    const auto randomText = [&](int maxPieces) {
        std::u16string text;
        const int count = static_cast<int>(random() % static_cast<unsigned>(maxPieces + 1));
        for (int i = 0; i < count; ++i) text += kPieces[random() % kPieces.size()];
        return text;
    };
    // Expected tree after a read-back: the documented exception applied.
    const auto expected = [](xml_tag& tag, const auto& self) -> void {
        // Applied to the original tree in place, at each level. A lambda cannot name itself, so it
        // is passed along as self.
        if (!tag.Children.empty() && tag.Text[0] == u" ") tag.Text[0].clear();
        for (auto& child : tag.Children) self(*child, self);
    };
    const auto build = [&](int depth, const auto& self) -> std::unique_ptr<xml_tag> {
        auto tag = std::make_unique<xml_tag>("e" + std::to_string(random() % 3));
        const int attributes = static_cast<int>(random() % 3);
        // A name drawn twice overwrites the earlier value, so an element may end up with fewer
        // attributes than drawn.
        for (int i = 0; i < attributes; ++i)
            tag->SetAttribute("k" + std::to_string(random() % 4), randomText(4));
        tag->Text[0] = randomText(4);
        // Depth 0 makes a leaf, so build(3, build) gives at most four levels with up to three
        // children each.
        const int children = depth > 0 ? static_cast<int>(random() % 4) : 0;
        for (int i = 0; i < children; ++i) {
            tag->AddChild(tag->Text.size(), self(depth - 1, self));
            tag->Text.back() = randomText(4);
        }
        return tag;
    };
    for (int round = 0; round < 3000; ++round) {
        auto document = build(3, build);
        // Must come before expected() below, which clears runs in the document; otherwise the lost
        // space would never be written at all.
        const std::string text = SaveString(document, round % 2 ? 0 : kXmlByteOrderMark);
        const auto loaded = LoadString(text);
        ASSERT_TRUE(loaded.ok) << text << " at " << loaded.line << ":" << loaded.column;
        expected(*document, expected);
        ASSERT_EQ(Dump(loaded.document), Dump(document)) << text;
    }
}

// The indented form of hostile trees is not an exact copy, but it always reads back.
TEST(XmlWriterTest, IndentedHostileTreesLoad) {
    auto root = Tag("a", u" \n]]>\x01 ");
    root->SetAttribute("v", u"\xDFFF\n");
    root->AddChild(1, Tag("b", u"\r\n"));
    root->Text[1] = u"  \uFFFF  ";
    const auto loaded = LoadString(SaveString(root, kXmlSystemFlags));
    EXPECT_TRUE(loaded.ok);
    // Indentation may change the runs but not attribute values, so the lone surrogate and the line
    // feed must come back exactly.
    EXPECT_EQ(loaded.document->GetAttribute("v"), u"\xDFFF\n");
}

}  // namespace
