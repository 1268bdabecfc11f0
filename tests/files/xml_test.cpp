/*
 * Builds small element trees, edits them and checks the result, mostly through the one-line Dump,
 * which also marks a wrong Parent link or a run count other than children plus one. The document
 * tests save trees with flag values 0, 3 and 8 into a StringOutput that counts writes and flushes
 * and can run out of room. Tag makes elements whose ownership passes to the tree, so a raw pointer
 * kept from AddChild is good only while the tree, or the pointer RemoveChild hands back, still
 * owns that element.
 */
#include "files/xml.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "xml_test_support.h"

namespace {

using XmlTest::Dump;

std::unique_ptr<xml_tag> Tag(const char* name) {
    return std::make_unique<xml_tag>(name);
}

TEST(XmlTagTest, NewElementHasOneEmptyRun) {
    xml_tag tag("a");
    EXPECT_EQ(Dump(tag), "a{''}");
    EXPECT_EQ(tag.Parent, nullptr);
    tag.AddChild(tag.Text.size(), Tag("b"));
    EXPECT_EQ(Dump(tag), "a{'' b{''} ''}");
}

TEST(XmlTagTest, AddChildPositions) {
    xml_tag tag("a");
    tag.Text[0] = u"t";
    tag.AddChild(0, Tag("first"));  // before the old Text[0]
    EXPECT_EQ(Dump(tag), "a{'' first{''} 't'}");

    xml_tag other("a");
    other.Text[0] = u"t";
    xml_tag* b = other.AddChild(1, Tag("b"));  // after it
    EXPECT_EQ(b->Parent, &other);
    EXPECT_EQ(Dump(other), "a{'t' b{''} ''}");
    other.Text[1] = u"u";
    // Position 1 means right after Text[0]: c goes between 't' and b, and a new empty run parts
    // the two children, so 'u' moves from Text[1] to Text[2].
    other.AddChild(1, Tag("c"));
    EXPECT_EQ(Dump(other), "a{'t' c{''} '' b{''} 'u'}");
    other.AddChild(99, Tag("end"));  // past the end appends
    EXPECT_EQ(Dump(other), "a{'t' c{''} '' b{''} 'u' end{''} ''}");
}

TEST(XmlTagTest, InsertChildAt) {
    xml_tag tag("a");
    tag.Text[0] = u"x";
    tag.AddChild(1, Tag("b"));
    tag.Text[1] = u"y";
    tag.InsertChildAt(0, Tag("c"));
    EXPECT_EQ(Dump(tag), "a{'' c{''} 'x' b{''} 'y'}");
    // The index here counts children: d becomes child 2, a new empty run takes Text[2] before it,
    // and 'y', which stood there, now follows d.
    tag.InsertChildAt(2, Tag("d"));
    EXPECT_EQ(Dump(tag), "a{'' c{''} 'x' b{''} '' d{''} 'y'}");
}

TEST(XmlTagTest, RemoveChildJoinsRuns) {
    struct Case {
        std::u16string before, after, joined;
        bool last;  // the child is the last one
    };
    // Two spaces meeting at the join become one: "a " and " b" give "a b". A joined run that ends
    // the element loses its trailing space, and one that starts it loses its leading space.
    const std::vector<Case> cases = {
        {u"a ", u" b", u"a b", true}, {u"a ", u"", u"a", true},   {u"", u" b", u"b", true},
        {u"a ", u"b", u"a b", true},  {u"a ", u"", u"a ", false}, {u"a", u" b", u"a b", true},
        {u"", u"", u"", true},
    };
    for (const Case& c : cases) {
        xml_tag tag("p");
        xml_tag* child = tag.AddChild(1, Tag("c"));
        tag.Text[0] = c.before;
        tag.Text[1] = c.after;
        // With another child behind it the joined run is no longer the last, so "a " keeps its
        // space.
        if (!c.last) tag.AddChild(2, Tag("next"));
        auto removed = tag.RemoveChild(child);
        ASSERT_EQ(removed.get(), child);
        EXPECT_EQ(removed->Parent, &tag);  // left as it was
        EXPECT_EQ(tag.Text[0], c.joined) << XmlTest::Quote(c.before) << XmlTest::Quote(c.after);
        EXPECT_EQ(tag.Text.size(), tag.Children.size() + 1);
    }
    // Between two children the leading space of the run after is dropped only at the start.
    xml_tag tag("p");
    tag.AddChild(1, Tag("x"));
    xml_tag* middle = tag.AddChild(2, Tag("m"));
    tag.Text[1] = u"";
    tag.Text[2] = u" b";
    tag.RemoveChild(middle);
    EXPECT_EQ(Dump(tag), "p{'' x{''} ' b'}");
}

TEST(XmlTagTest, RemoveChildOfAnotherElementChangesNothing) {
    xml_tag tag("a");
    tag.Text[0] = u"x ";
    xml_tag stranger("s");
    EXPECT_EQ(tag.RemoveChild(&stranger), nullptr);
    tag.AddChild(1, Tag("b"));
    tag.Text[1] = u" y";
    // Runs joined by mistake would read 'x y', so the spaces on both sides of b make a wrong join
    // visible in the Dump.
    EXPECT_EQ(tag.RemoveChild(&stranger), nullptr);
    EXPECT_EQ(Dump(tag), "a{'x ' b{''} ' y'}");
}

TEST(XmlTagTest, Attributes) {
    xml_tag tag("a");
    tag.SetAttribute("z", u"1");
    tag.SetAttribute("a", u"2");
    tag.SetAttribute("B", u"3");
    tag.SetAttribute("ab", u"4");
    tag.SetAttribute("a", u"5");
    std::vector<std::string> names;
    for (const auto& entry : tag.Attributes) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "z"}));
    EXPECT_EQ(tag.GetAttribute("a"), u"5");
    EXPECT_EQ(tag.GetAttribute("missing", u"def"), u"def");

    // Unsigned bytes order after ASCII.
    tag.SetAttribute("\xC3\xA9", u"");
    // As a signed char 0xC3 is negative, and a signed comparison would put this name first instead
    // of last.
    EXPECT_EQ(tag.Attributes.rbegin()->first, "\xC3\xA9");
}

TEST(XmlTagTest, NarrowAndNumericAttributes) {
    xml_tag tag("a");
    tag.SetAttribute("e", u"\u00E9");
    tag.SetAttribute("l", u"\u0141");
    EXPECT_EQ(tag.GetAttributeA("e"), "\xE9");
    // Narrowing keeps the low byte of the unit: U+0141 becomes 0x41.
    EXPECT_EQ(tag.GetAttributeA("l"), "\x41");
    EXPECT_EQ(tag.GetAttributeA("missing", "dflt"), "dflt");

    // Parsing skips leading blanks, takes a sign and stops at the first character that is no
    // digit. The result wraps modulo 2^32: 4294967296 gives 0 and -4294967295 gives 1. Text
    // without digits gives 0, not the default 77, which serves only a missing attribute.
    const std::vector<std::pair<std::u16string, uint32_t>> numbers = {
        {u"12abc", 12}, {u"", 0},    {u"-1", 4294967295u}, {u"  +42", 42},       {u"4294967296", 0},
        {u"x1", 0},     {u"007", 7}, {u"\t9", 9},          {u"-4294967295", 1u},
    };
    for (const auto& [text, value] : numbers) {
        tag.SetAttribute("n", text);
        EXPECT_EQ(tag.GetAttributeUnsigned("n", 77), value) << XmlTest::Quote(text);
    }
    EXPECT_EQ(tag.GetAttributeUnsigned("missing", 77), 77u);
}

TEST(XmlTagTest, CopyIsDeep) {
    xml_tag tag("a");
    tag.SetAttribute("k", u"v");
    tag.Text[0] = u"x";
    xml_tag* b = tag.AddChild(1, Tag("b"));
    b->AddChild(1, Tag("c"));
    xml_tag parent("p");
    // Set by hand so that the null Parent of the copy shows that this link is not taken over.
    tag.Parent = &parent;

    xml_tag copy(tag);
    EXPECT_EQ(Dump(copy), Dump(tag));
    EXPECT_EQ(copy.Parent, nullptr);
    EXPECT_NE(copy.Children[0].get(), b);
    EXPECT_EQ(copy.Children[0]->Parent, &copy);
    EXPECT_EQ(copy.Children[0]->Children[0]->Parent, copy.Children[0].get());
    b->Name = "changed";
    EXPECT_EQ(copy.Children[0]->Name, "b");
}

TEST(XmlDocumentTest, EmptyDocumentWritesNothing) {
    XmlTest::StringOutput output;
    std::unique_ptr<xml_tag> none;
    for (uint32_t flags : {0u, 3u, 8u}) SaveXml(none, output, flags);
    EXPECT_EQ(output.writes, 0);
    EXPECT_EQ(output.flushes, 0);
}

TEST(XmlDocumentTest, SaveFlushesOnce) {
    for (uint32_t flags : {0u, 3u, 8u}) {
        XmlTest::StringOutput output;
        SaveXml(std::make_unique<xml_tag>("a"), output, flags);
        EXPECT_EQ(output.flushes, 1);
    }
}

// A short write records 0x40004 once; writing goes on, and the first error stays.
TEST(XmlDocumentTest, ShortWriteRecordsDiskFull) {
    auto document = std::make_unique<xml_tag>("a");
    document->AddChild(1, Tag("b"));
    for (uint32_t flags : {0u, 3u, 8u}) {
        // room stops one short of the full size, so at least one byte is refused in each round;
        // the output must still be filled up to room and flushed once.
        for (size_t room = 0; room < XmlTest::SaveString(document, flags).size(); ++room) {
            XmlTest::StringOutput output(room);
            SaveXml(document, output, flags);
            EXPECT_EQ(output.LastError().Code(), FileErrorCode::DiskFull)
                << "flags " << flags << ", room " << room;
            EXPECT_EQ(output.bytes.size(), room);
            EXPECT_EQ(output.flushes, 1);
        }
    }
}

}  // namespace
