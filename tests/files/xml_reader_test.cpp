/*
 * Feeds XML text held in strings to the loader and compares the resulting tree, or the position
 * where reading stopped, with what is expected. A table covers the grammar case by case; each
 * entry is loaded several times with different read sizes, so that results cannot depend on where
 * a read happens to end. Separate tests cover what a table row cannot express: the state of the
 * document after a failure, the depth limit, very long tokens, an input that reports an error, and
 * loading over an existing document.
 */
#include "files/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_test_support.h"

namespace {

using XmlTest::Dump;
using XmlTest::LoadString;

// One input with its expected outcome. The tree notation is name(attributes){content}, with
// attributes in name order whatever their order in the input. Content alternates texts and child
// elements and both starts and ends with a text, so an element with one child shows two texts even
// if they are empty: <a><b/></a> would be a{'' b{''} ''}.
struct ReaderCase {
    std::string input;
    // The tree on success; empty when the load fails.
    std::string tree;
    // Where reading stopped (for a success the end of the input); 0 when not checked.
    int32_t line = 0;
    // Columns start at 1 and count bytes, not characters: in "<a>\xC3\xA9< </a>" the two-byte
    // letter fills columns 4 and 5, so the bad '<' is at 6. A byte-order mark likewise takes three
    // columns. A tab moves to the next of columns 9, 17, 25 and so on: after "<a>" nine tabs lead
    // from column 4 to 9 and then eight times 8 further, to 73.
    int32_t column = 0;
};

// The string literal suffix is needed for the input with a zero byte: a plain literal would end at
// that byte and the case would test only "<a>".
const std::vector<ReaderCase>& ReaderCases() {
    using namespace std::string_literals;
    // Some rules the rows pin down together: a space written as &#32; is content and survives both
    // trimming and collapsing, while literal white space does not. The xml:space value is judged
    // after its own trimming, so " preserve" still preserves, and a nested "default" does not
    // switch preserving off again. A bad reference is reported at its '&', a duplicate attribute
    // at the second name, and a mismatched end tag at its '<'.
    static const std::vector<ReaderCase> cases = {
        // White space in content: collapsed to one space, dropped at the start and end.
        {"<a>  x   y  </a>", "a{'x y'}"},
        {"<a> x <b/> y </a>", "a{'x ' b{''} ' y'}"},
        {"<r><a>x </a>y</r>", "r{'' a{'x'} 'y'}"},  // the end tag drops the owed space
        {"<a>&#32;x&#32;</a>", "a{' x '}"},
        {"<a>x<!-- c -->y</a>", "a{'xy'}"},
        {"<a>x <!-- c --> y</a>", "a{'x y'}"},
        {"<a>x <?pi?> <!-- c -->\t\ty</a>", "a{'x y'}"},
        {"<a>\r\n\t<b/>\r\n\t<c/>\r\n</a>", "a{'' b{''} ' ' c{''} ''}"},
        // CDATA keeps its spaces, drops CR, and takes the owed space in front.
        {"<a><![CDATA[ p\r\nq ]]></a>", "a{' p\\u000Aq '}"},
        {"<a>x <![CDATA[y]]></a>", "a{'x y'}"},
        {"<a><![CDATA[x]y]]]>]]></a>", "a{'x]y]]]>'}"},
        {"<a><![CDATA[<&\t]]> z</a>", "a{'<&\\u0009 z'}"},
        {"<a><![CDATA[\t\x01]]></a>", "", 1, 17},
        {"<a><![CDATA[x", "", 1, 14},
        // xml:space="preserve" for the element and its descendants, not for what follows.
        {"<a xml:space=\"preserve\"> x\r\n y </a>",
         "a(xml:space='preserve'){' x\\u000D\\u000A y '}"},
        {"<r><a xml:space=\"preserve\"> x </a> <b> y </b></r>",
         "r{'' a(xml:space='preserve'){' x '} ' ' b{'y'} ''}"},
        {"<a xml:space=\"preserve\"><b> y </b> </a>", "a(xml:space='preserve'){'' b{' y '} ' '}"},
        {"<a xml:space=\"preserve\"><b xml:space=\"default\"> y </b></a>",
         "a(xml:space='preserve'){'' b(xml:space='default'){' y '} ''}"},
        {"<a xml:space=\"preserve\"/>\n<!-- c -->  \n", "a(xml:space='preserve'){''}"},
        {"<a xml:space=\"preserve\">x</a>\r\n", "a(xml:space='preserve'){'x'}", 2, 1},
        {"<a xml:space=\" preserve\"> x </a>", "a(xml:space='preserve'){' x '}"},
        // Attribute values.
        {"<a v=\" p   q \"/>", "a(v='p q'){''}"},
        {"<a v='say \"hi\"'/>", "a(v='say \"hi\"'){''}"},
        {"<a v=\" x &amp; y \"/>", "a(v='x & y'){''}"},
        {"<a v=\"&#32;x  &#32;\"/>", "a(v=' x  '){''}"},
        {"<a v=\"\"/>", "a(v=''){''}"},
        {"<a b = \"1\" c=\"2\"d=\"3\"/>", "a(b='1' c='2' d='3'){''}"},
        {"<a\tz='1'\r\n a='2' ></a >", "a(a='2' z='1'){''}"},
        {"<a:b-c.d_1 x:y=\"1\"/>", "a:b-c.d_1(x:y='1'){''}"},
        {"<a v=\"\xC3\xA9\"/>", "a(v='\\u00E9'){''}"},
        {"<a b/>", "", 1, 5},
        {"<a b=c/>", "", 1, 5},
        {"<a b=\"1\" b=\"2\"/>", "", 1, 10},
        {"<a v=\"a<b\"/>", "", 1, 8},
        {"<a v=\"x", "", 1, 8},
        {"<a v=\"x\xED\xA0\x80\"/>", "", 1, 8},
        {"<a / >", "", 1, 4},
        // References.
        {"<a>&#x41;&#66;</a>", "a{'AB'}"},
        {"<a>&amp;&lt;&gt;&quot;&apos;</a>", "a{'&<>\"\\''}"},
        {"<a>&#65536;&#x10FFFF;</a>", "a{'\\uD800\\uDC00\\uDBFF\\uDFFF'}"},
        {"<a>&#0;&#xD800;</a>", "a{'\\u0000\\uD800'}"},
        {"<a>&#X41;</a>", "", 1, 4},
        {"<a>&#x110000;</a>", "", 1, 4},
        {"<a>&nbsp;</a>", "", 1, 4},
        {"<a>&amp</a>", "", 1, 4},
        {"<a>x &#;</a>", "", 1, 6},
        {"<a>&#x;</a>", "", 1, 4},
        // '>' is text, '<' is not.
        {"<a>1 > 0</a>", "a{'1 > 0'}"},
        {"<a>1 < 0</a>", "", 1, 6},
        // Around the root.
        {"<!DOCTYPE a>\n<a/>", "a{''}"},
        {"<!DOCTYPE\ta SYSTEM \"x.dtd\"><a/>", "a{''}"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- c --><a/>", "a{''}"},
        {"\xEF\xBB\xBF<a/>", "a{''}", 1, 8},
        {"<a/> \r\n<!-- c --><?pi x?>\n", "a{''}", 3, 1},
        {"<a>x</a>\n\n", "a{'x'}", 3, 1},
        {"<!DOCTYPE a [ ]>\n<a/>", "", 1, 13},
        {"<!DOCTYPEa><a/>", "", 1, 1},
        {"<a/><b/>", "", 1, 5},
        {"<a/>x", "", 1, 5},
        {"\xEF\xBB\xBF<a/>x", "", 1, 8},
        {"<a/><![CDATA[x]]>", "", 1, 14},
        {"</a>", "", 1, 1},
        {"x<a/>", "", 1, 1},
        {"", "", 1, 1},
        {"\xEF\xBB\xBF \n<!-- c -->\n", "", 3, 1},
        {"<a>x</a><!-- c", "", 1, 15},
        // Comments and processing instructions.
        {"<a><!-- x -- y --></a>", "a{''}"},
        {"<a><!-- \x01 --></a>", "", 1, 9},
        {"<a><?pi ? > ?></a>", "a{''}"},
        // Names and structure.
        {"<\xC3\xA9/>", "", 1, 1},
        {"<a><b></a>", "", 1, 7},
        {"<a><b>", "", 1, 7},
        {"<a>\n</b>", "", 2, 1},
        {"<a></a b>", "", 1, 8},
        {"<a></>", "", 1, 4},
        // Bytes and positions.
        {"<a>\0</a>"s, "", 1, 4},
        {"<a>x\xC3(</a>", "", 1, 5},
        {"<a>\xC3\xA9< </a>", "", 1, 6},
        {"<a>\xEF\xBF\xBE</a>", "", 1, 4},
        {"<a>\xF0\x9F\x98\x80 \xE2\x82\xAC</a>", "a{'\\uD83D\\uDE00 \\u20AC'}"},
        {"<a>\xC0\x80</a>", "", 1, 4},
        {"<a>\n<b/>\n\t<!x</a>", "", 3, 9},
        {"<a>\r\t<!x</a>", "", 1, 9},
        {"<a>\t\t\t\t\t\t\t\t\t<", "", 1, 73},
    };
    return cases;
}

// Every case read whole and in small pieces gives the same tree or the same failing position.
TEST(XmlReaderTest, TableOfCases) {
    for (const ReaderCase& c : ReaderCases()) {
        // SIZE_MAX leaves reads unlimited; a size of 1 splits every multi-byte character,
        // reference and closing mark, and 2, 3 and 7 move the boundaries to other offsets within
        // them.
        for (size_t piece : {SIZE_MAX, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
            SCOPED_TRACE("input '" + c.input + "', reads of " + std::to_string(piece));
            const auto loaded = LoadString(c.input, piece);
            // An empty tree can stand for failure because even the smallest document dumps as
            // something, such as a{''}.
            if (c.tree.empty()) {
                EXPECT_FALSE(loaded.ok) << Dump(loaded.document);
            } else {
                EXPECT_TRUE(loaded.ok);
                EXPECT_EQ(Dump(loaded.document), c.tree);
            }
            // The line decides for both numbers: a row that gives a line must give its column too.
            if (c.line != 0) {
                EXPECT_EQ(loaded.line, c.line);
                EXPECT_EQ(loaded.column, c.column);
            }
        }
    }
}

TEST(XmlReaderTest, EmptyFileLeavesNoDocument) {
    const auto loaded = LoadString("");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.document, nullptr);
}

// Elements still open when the input ends stay in the tree. Here neither a nor c is closed, yet c
// appears with its empty text, and a has the three texts that go with two children: 'text', '' and
// ''.
TEST(XmlReaderTest, FailedLoadKeepsWhatWasBuilt) {
    const auto loaded = LoadString("<a x=\"1\">text<b/><c>");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(Dump(loaded.document), "a(x='1'){'text' b{''} '' c{''} ''}");
}

TEST(XmlReaderTest, NestingLimit) {
    const auto nested = [](uint32_t depth) {
        std::string text;
        for (uint32_t i = 0; i < depth; ++i) text += "<e>";
        for (uint32_t i = 0; i < depth; ++i) text += "</e>";
        return text;
    };
    EXPECT_TRUE(LoadString(nested(kMaxXmlDepth)).ok);
    const auto tooDeep = LoadString(nested(kMaxXmlDepth + 1));
    EXPECT_FALSE(tooDeep.ok);
    EXPECT_EQ(tooDeep.line, 1);
    // Each "<e>" is three bytes on one line, so the first tag beyond the limit starts right after
    // 3 * kMaxXmlDepth columns; with a limit of 2 that would be column 7.
    EXPECT_EQ(tooDeep.column, static_cast<int32_t>(3 * kMaxXmlDepth + 1));
    // Far deeper input fails the same way instead of exhausting the stack.
    std::string deep;
    for (int i = 0; i < 1000000; ++i) deep += "<e>";
    EXPECT_FALSE(LoadString(deep).ok);
}

TEST(XmlReaderTest, LongTokensAndSkippedMarkupAcrossReads) {
    const std::string word(100000, 'w');
    // The first dash is turned into a space, and another space precedes the closing mark, so the
    // long run of dashes is never followed by '>' and cannot end the comment early.
    const std::string comment = "<!--" + std::string(100000, '-').replace(0, 1, " ") + " -->";
    const std::string spaces(100000, ' ');
    const std::string text = "<a v=\"" + word + "\">" + spaces + comment + word + spaces + "x" +
                             "<![CDATA[" + word + "]]></a>";
    for (size_t piece : {SIZE_MAX, size_t{4096}, size_t{1}}) {
        const auto loaded = LoadString(text, piece);
        ASSERT_TRUE(loaded.ok);
        const std::u16string wide(word.begin(), word.end());
        EXPECT_EQ(loaded.document->GetAttribute("v"), wide);
        // All the pieces land in one text: the leading spaces vanish, the comment leaves no trace,
        // the 100000 spaces before x shrink to one, and the CDATA content joins directly.
        EXPECT_EQ(loaded.document->Text[0], wide + u" x" + wide);
    }
}

// A read error ends the input; the load fails and the error stays on the file.
TEST(XmlReaderTest, ReadErrorFailsTheLoad) {
    // Hands out a complete, well-formed document on the first read and an error on the next. Since
    // the same eight bytes would load if the input simply ended, only the error can make the load
    // fail.
    class FailingInput : public i_file {
      public:
        void Read(void* buffer, uint64_t size, uint64_t& count) override {
            // Cleared first so that the failing read reports no bytes along with its error.
            count = 0;
            if (given_) {
                SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
                return;
            }
            static const char kText[] = "<a>x</a>";
            // The size less one leaves out the literal's terminating zero, which the reader would
            // refuse as content.
            count = std::min<uint64_t>(size, sizeof kText - 1);
            std::memcpy(buffer, kText, count);
            given_ += count;
        }

      private:
        uint64_t given_ = 0;
    };
    FailingInput input;
    std::unique_ptr<xml_tag> document;
    int32_t line = 0, column = 0;
    EXPECT_FALSE(LoadXml(document, input, line, column));
    EXPECT_EQ(input.LastError().Code(), FileErrorCode::ReadFailed);
}

// The pointer passed in already owns a tree; after the load it must hold only the new root, with
// nothing of "old" kept or merged.
TEST(XmlReaderTest, LoadReplacesThePreviousDocument) {
    XmlTest::StringInput input("<b/>");
    auto document = std::make_unique<xml_tag>("old");
    int32_t line = 0, column = 0;
    EXPECT_TRUE(LoadXml(document, input, line, column));
    EXPECT_EQ(Dump(document), "b{''}");
}

}  // namespace
