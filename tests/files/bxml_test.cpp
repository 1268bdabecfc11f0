#include "files/bxml.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files/memory_file.h"
#include "support/memory_limit.h"
#include "support/run_in_child.h"
#include "xml_test_support.h"

namespace {

using XmlTest::Dump;

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

std::unique_ptr<xml_tag> Tag(const char* name) {
    return std::make_unique<xml_tag>(name);
}

std::string SaveBinary(const std::unique_ptr<xml_tag>& document) {
    return XmlTest::SaveString(document, kXmlBinary | kXmlIndent | kXmlByteOrderMark);
}

// LoadXml over the bytes; also returns the file's last error code.
struct BinaryLoad {
    std::unique_ptr<xml_tag> document;
    bool ok = false;
    uint32_t fileError = 0;
    int32_t line = 0, column = 0;
};
BinaryLoad LoadBinary(const std::string& bytes, size_t piece = SIZE_MAX) {
    XmlTest::StringInput input(bytes, piece);
    BinaryLoad result;
    result.ok = LoadXml(result.document, input, result.line, result.column);
    result.fileError = input.LastError().Code();
    return result;
}

// The handler's output of a body run in a child with the assertion log on stderr.
std::string AssertionsOf(const std::function<void()>& body) {
    TestSupport::ChildOptions options;
    options.env = {{"VELTRANO_SAFE_ASSERT", "log"}, {"VELTRANO_SAFE_ASSERT_LOGFILE", "stderr"}};
    const auto result = TestSupport::RunInChild(
        [&body] {
            body();
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
    return result.err;
}

const std::string kMagic = "BXML";

TEST(BxmlTest, SingleRoot) {
    const std::string expected =
        Bytes({0x42, 0x58, 0x4D, 0x4C, 0x01, 0x01, 0x00, 0x01, 0x72, 0x00, 0x01, 0x00});
    EXPECT_EQ(SaveBinary(Tag("r")), expected);
    const auto loaded = LoadBinary(expected);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(Dump(loaded.document), "r{''}");
    EXPECT_EQ(loaded.line, 1);
    EXPECT_EQ(loaded.column, 1);
}

TEST(BxmlTest, NamesAreWrittenOnce) {
    auto root = Tag("r");
    root->SetAttribute("id", u"7");
    root->AddChild(1, Tag("r"));
    const std::string expected =
        Bytes({0x42, 0x58, 0x4D, 0x4C, 0x01, 0x01,  // magic, version, second byte
               0x00, 0x01, 0x72,                    // name 0 "r"
               0x01,                                // one attribute
               0x01, 0x02, 0x69, 0x64, 0x01, 0x37,  // name 1 "id", value "7"
               0x02, 0x00,                          // two runs, the first empty
               0x00, 0x00, 0x01, 0x00,              // child: name 0, no attributes, one empty run
               0x00});                              // the run after the child
    EXPECT_EQ(SaveBinary(root), expected);
    EXPECT_EQ(Dump(LoadBinary(expected).document), "r(id='7'){'' r{''} ''}");

    // Element and attribute names share one table.
    auto shared = Tag("a");
    shared->SetAttribute("a", u"x");
    EXPECT_EQ(SaveBinary(shared),
              kMagic + Bytes({0x01, 0x01, 0x00, 0x01, 0x61, 0x01, 0x00, 0x01, 0x78, 0x01, 0x00}));
}

TEST(BxmlTest, Numbers) {
    struct Case {
        uint32_t value;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {0, Bytes({0x00})},
        {127, Bytes({0x7F})},
        {128, Bytes({0x80, 0x01})},
        {300, Bytes({0xAC, 0x02})},
        {0xFFFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
    };
    for (const Case& c : cases) {
        XmlTest::StringOutput output;
        WriteBinaryNumber(output, c.value);
        EXPECT_EQ(output.bytes, c.bytes) << c.value;
    }
    // A text of 300 bytes has its length in two bytes.
    auto root = Tag("t");
    root->Text[0] = std::u16string(300, u'x');
    const std::string saved = SaveBinary(root);
    EXPECT_EQ(saved.substr(11, 2), Bytes({0xAC, 0x02}));
    EXPECT_EQ(LoadBinary(saved).document->Text[0], root->Text[0]);

    // Groups past 32 bits are read and ignored: name index 0 written in seven bytes.
    const std::string overlong = kMagic + Bytes({0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                 0x00, 0x01, 0x72, 0x00, 0x01, 0x00});
    EXPECT_EQ(Dump(LoadBinary(overlong).document), "r{''}");
}

TEST(BxmlTest, Texts) {
    auto root = Tag("\xC3\xA9t");
    root->SetAttribute("v", u"\u00E9\U0001F600");
    root->Text[0] = std::u16string(u"a\0b", 3);  // stops at U+0000
    const auto loaded = LoadBinary(SaveBinary(root));
    EXPECT_EQ(Dump(loaded.document), "\xC3\xA9t(v='\\u00E9\\uD83D\\uDE00'){'a'}");

    // Malformed UTF-8 becomes U+FFFD; a NUL ends the text.
    const std::string bytes = kMagic + Bytes({0x01, 0x01, 0x00, 0x01, 0x72, 0x00, 0x01, 0x05, 0xC3,
                                              0x28, 0x78, 0x00, 0x79});
    EXPECT_EQ(Dump(LoadBinary(bytes).document), "r{'\\uFFFD(x'}");
}

TEST(BxmlTest, FirstAttributeValueWins) {
    const std::string bytes = kMagic + Bytes({0x01, 0x01, 0x00, 0x01, 0x72, 0x02, 0x01, 0x01, 0x6B,
                                              0x01, 0x31, 0x01, 0x01, 0x32, 0x01, 0x00});
    const auto loaded = LoadBinary(bytes);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(Dump(loaded.document), "r(k='1'){''}");
}

TEST(BxmlTest, VersionTwo) {
    const std::string bytes =
        kMagic + Bytes({0x02, 0x00, 0x01, 0x01, 0x72,        // name 1 "r"
                        0x02, 0x02, 0x69, 0x64, 0x02, 0x37,  // id="7"
                        0x00,                                // end of attributes
                        0x04, 0x68, 0x69,                    // text "hi"
                        0x01, 0x00, 0x00, 0x00,              // child r, empty, no children
                        0x05, 0x78, 0x78,                    // data item: the run stays empty
                        0x03, 0x01, 0x78, 0x00, 0x00, 0x00,  // child x: no attributes, text "", end
                        0x02, 0x74,                          // text "t"
                        0x00});                              // end of children
    for (size_t piece : {SIZE_MAX, size_t{1}}) {
        const auto loaded = LoadBinary(bytes, piece);
        EXPECT_TRUE(loaded.ok);
        EXPECT_EQ(Dump(loaded.document), "r(id='7'){'hi' r{''} '' x{''} 't'}");
    }
    // Index 0 where the root would stand: an empty document, loaded with success.
    const auto empty = LoadBinary(kMagic + Bytes({0x02, 0x00, 0x00}));
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.document, nullptr);
}

TEST(BxmlTest, VersionTwoOddAttributeLengthIsReported) {
    const std::string bytes = kMagic + Bytes({0x02, 0x00, 0x01, 0x01, 0x72, 0x02, 0x01, 0x6B, 0x03,
                                              0x7A, 0x00, 0x00, 0x00});
    const std::string log = AssertionsOf([&bytes] {
        const auto loaded = LoadBinary(bytes);
        EXPECT_TRUE(loaded.ok);
        EXPECT_EQ(Dump(loaded.document), "r(k='z'){''}");
    });
    EXPECT_NE(log.find("Assertion failed: (textLength & 1) == 0"), std::string::npos) << log;
}

TEST(BxmlTest, RunCountZeroIsReportedAndFails) {
    const std::string bytes = kMagic + Bytes({0x01, 0x01, 0x00, 0x01, 0x72, 0x00, 0x00, 0x00});
    const std::string log = AssertionsOf([&bytes] {
        const auto loaded = LoadBinary(bytes);
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.fileError, FileErrorCode::EndOfFile);
    });
    EXPECT_NE(log.find("Assertion failed: textCount"), std::string::npos) << log;
}

TEST(BxmlTest, UnknownVersionFails) {
    for (int version : {0, 3, 255}) {
        const auto loaded =
            LoadBinary(kMagic + Bytes({version, 0x01, 0x00, 0x01, 0x72, 0x00, 0x01, 0x00}));
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.fileError, 0u);
    }
}

// Every cut of a document fails with 0x40002 on the file, whatever the pieces the file reads in.
TEST(BxmlTest, TruncatedFilesFailWithEndOfFile) {
    auto root = Tag("root");
    root->SetAttribute("name", u"value");
    xml_tag* child = root->AddChild(1, Tag("child"));
    child->Text[0] = u"text";
    root->Text[1] = u"tail";
    const std::vector<std::string> documents = {
        SaveBinary(root),
        kMagic + Bytes({0x02, 0x00, 0x01, 0x01, 0x72, 0x02, 0x01, 0x6B, 0x02, 0x7A, 0x00, 0x02,
                        0x74, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}),
    };
    for (const std::string& whole : documents) {
        ASSERT_TRUE(LoadBinary(whole).ok);
        for (size_t length = 4; length < whole.size(); ++length) {
            for (size_t piece : {SIZE_MAX, size_t{1}}) {
                const auto loaded = LoadBinary(whole.substr(0, length), piece);
                EXPECT_FALSE(loaded.ok) << length;
                EXPECT_EQ(loaded.fileError, FileErrorCode::EndOfFile) << length;
            }
        }
    }
}

// A length that claims more than the file holds fails at the end of the file without taking
// memory for the claim.
TEST(BxmlTest, HugeLengthFailsAtTheEnd) {
    const auto loaded =
        LoadBinary(kMagic + Bytes({0x01, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x72}));
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.fileError, FileErrorCode::EndOfFile);
    // Under a cap on the address space far below the claim, the claim is never allocated.
    const auto capped = TestSupport::RunInChild([] {
        TestSupport::LimitAddressSpace(size_t{1} << 30);
        const auto again =
            LoadBinary(kMagic + Bytes({0x01, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x72}));
        return !again.ok && again.fileError == FileErrorCode::EndOfFile ? 0 : 1;
    });
    EXPECT_EQ(capped.exitCode, 0) << capped.err;
}

TEST(BxmlTest, NestingLimit) {
    const auto nested = [](uint32_t depth) {
        std::string bytes = kMagic + Bytes({0x01, 0x01, 0x00, 0x01, 0x65, 0x00, 0x02, 0x00});
        for (uint32_t i = 1; i < depth; ++i) bytes += Bytes({0x00, 0x00, 0x02, 0x00});
        bytes.resize(bytes.size() - 2);  // the innermost element has one run
        bytes += Bytes({0x01, 0x00});
        for (uint32_t i = 1; i < depth; ++i) bytes.push_back(0x00);
        return bytes;
    };
    const auto deepest = LoadBinary(nested(kMaxXmlDepth));
    EXPECT_TRUE(deepest.ok);
    size_t depth = 0;
    for (const xml_tag* tag = deepest.document.get(); tag;
         tag = tag->Children.empty() ? nullptr : tag->Children[0].get())
        ++depth;
    EXPECT_EQ(depth, kMaxXmlDepth);

    const auto tooDeep = LoadBinary(nested(kMaxXmlDepth + 1));
    EXPECT_FALSE(tooDeep.ok);
    EXPECT_EQ(tooDeep.fileError, FileErrorCode::Corrupted);
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(LoadBinary(nested(200000)).fileError, FileErrorCode::Corrupted);
}

// Every reference to a known name index copies the name: a small file that names one long name
// many times is refused once the names handed out pass kMaxXmlNameBytes, as a too deep one is.
TEST(BxmlTest, NameBytesHaveABudget) {
    constexpr uint32_t kNameLength = 1u << 20;
    const auto repeated = [](uint32_t children) {
        // The root names index 0 with a 1 MiB name; each child refers to it.
        std::string bytes = kMagic + Bytes({0x01, 0x01, 0x00, 0x80, 0x80, 0x40});
        bytes.append(kNameLength, 'n');
        bytes += Bytes({0x00});
        for (uint32_t left = children + 1; left != 0; left >>= 7)
            bytes.push_back(static_cast<char>((left & 0x7F) | (left >= 0x80 ? 0x80 : 0)));
        bytes += Bytes({0x00});
        for (uint32_t i = 0; i < children; ++i) bytes += Bytes({0x00, 0x00, 0x01, 0x00, 0x00});
        return bytes;
    };
    const struct {
        uint32_t children;
        bool ok;
    } cases[] = {{20, true}, {static_cast<uint32_t>(kMaxXmlNameBytes / kNameLength) + 8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.children);
        const auto loaded = LoadBinary(repeated(c.children));
        EXPECT_EQ(loaded.ok, c.ok);
        if (c.ok) {
            ASSERT_TRUE(loaded.document);
            EXPECT_EQ(loaded.document->Children.size(), c.children);
            EXPECT_EQ(loaded.document->Children.back()->Name.size(), kNameLength);
        } else {
            EXPECT_EQ(loaded.fileError, FileErrorCode::Corrupted);
        }
    }
}

TEST(BxmlTest, MoreThan255AttributesAreRefused) {
    auto root = Tag("r");
    for (int i = 0; i < 255; ++i) root->SetAttribute("a" + std::to_string(i), u"v");
    XmlTest::StringOutput fits;
    EXPECT_TRUE(WriteBinaryXml(root, fits));
    EXPECT_EQ(Dump(LoadBinary(fits.bytes).document), Dump(root));

    root->SetAttribute("one-more", u"v");
    XmlTest::StringOutput output;
    EXPECT_FALSE(WriteBinaryXml(root, output));
    EXPECT_EQ(output.LastError().Code(), FileErrorCode::NotSupported);
}

// Trees of every shape come back from the binary form unchanged, through a memory file.
TEST(BxmlTest, RoundTripThroughMemoryFile) {
    const auto loaded = XmlTest::LoadString(
        "<reg v=\"1\"><key name=\"a\" x=\"\xC3\xA9\">text <value name=\"b\" type=\"TString\">"
        "s</value> more<key name=\"c\"/></key>\n<key name=\"d\"/></reg>");
    ASSERT_TRUE(loaded.ok);
    auto file = Common::MemoryFile::Create();
    SaveXml(loaded.document, *file, kXmlBinary);
    ASSERT_FALSE(file->Bad());
    file->Rewind();
    std::unique_ptr<xml_tag> copy;
    int32_t line = 0, column = 0;
    ASSERT_TRUE(LoadXml(copy, *file, line, column));
    EXPECT_EQ(Dump(copy), Dump(loaded.document));
}

// The events a reader reports, for a sink that only listens.
TEST(BxmlTest, EventsOfTheReader) {
    struct Recorder : xml_reader_interface {
        std::string events;
        void BeginDocument() override { events += "begin "; }
        void EndDocument() override { events += "end"; }
        void OpenTag(const std::string& name) override { events += "<" + name + "> "; }
        void CloseTag() override { events += "</> "; }
        void OnAttribute(const std::string& name, const std::u16string& value) override {
            events += name + "=" + XmlTest::Quote(value) + " ";
        }
        void OnText(const std::u16string& value) override { events += XmlTest::Quote(value) + " "; }
        void OnData(const std::string& data) override { events += "data:" + data + " "; }
    };
    Recorder recorder;
    XmlTest::StringInput input(Bytes({0x02, 0x00, 0x01, 0x01, 0x72, 0x00, 0x05, 0x78, 0x78, 0x00}));
    EXPECT_TRUE(ReadBinaryXml(recorder, input));
    EXPECT_EQ(recorder.events, "begin <r> data:xx </> end");
}

}  // namespace
