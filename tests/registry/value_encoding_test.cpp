// The data of registry values in their elements: every alternative through SetValue, the hive
// file and GetValue of a new instance; the stored text of each; the reading of stored texts with
// the forms that fail, each leaving the caller's variant as it was; Base64 against the base64
// tool; deleted values.
#include "registry/value_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "files/posix_test_support.h"
#include "registry/value_variant.h"
#include "registry_test_support.h"

namespace RegistryTest {
namespace {

using Common::Error;
using Common::RegistryValueVariant;
using Common::TBinaryValue;
using Common::Tdword;
using Common::TMultiString;
using Common::Tqword;
using Common::TString;
using Common::TTypedBinaryValue;
using FilesTest::ScratchDir;

// The tests expect this code for a stored text that cannot be read as its type, and also for
// SetValue and GetValue on a deleted value. Where that difference matters, they check the function
// name in the error record as well.
constexpr uint32_t kValueReadFailed = 0xBE0062;
// This code concerns the type attribute alone: TDWORD with the readable text 1 still gives it.
constexpr uint32_t kInvalidValueType = 0xBE0063;

// A readable form of a variant for failure messages and comparisons.
std::string Show(const RegistryValueVariant& value) {
    // A dot follows each byte, so {1, 2} shows as "1.2." and cannot be mistaken for {12}, which
    // shows as "12.".
    auto bytes = [](const std::vector<uint8_t>& data) {
        std::string out;
        for (uint8_t byte : data) out += std::to_string(byte) + ".";
        return out;
    };
    // The leading letter names the alternative, so equal numbers of different types stay apart:
    // Tdword(1) shows as D1 and Tqword(1) as Q1.
    switch (value.index()) {
        case Common::kTStringIndex:
            return "S[" + U8(std::get<TString>(value)) + "]";
        // The brackets keep the number of strings visible: an empty list shows as M, a list of one
        // empty string as M[].
        case Common::kTMultiStringIndex: {
            std::string out = "M";
            for (const auto& text : std::get<TMultiString>(value)) out += "[" + U8(text) + "]";
            return out;
        }
        case Common::kTdwordIndex:
            return "D" + std::to_string(std::get<Tdword>(value));
        case Common::kTqwordIndex:
            return "Q" + std::to_string(std::get<Tqword>(value));
        case Common::kTBinaryValueIndex:
            return "B" + bytes(std::get<TBinaryValue>(value));
        // Only the typed binary alternative may arrive here. With another one, std::get would
        // throw std::bad_variant_access, so an alternative added to the variant needs a case of
        // its own above.
        default: {
            const auto& typed = std::get<TTypedBinaryValue>(value);
            return "T" + std::to_string(typed.type) + ":" + bytes(typed.bytes);
        }
    }
}

// Each case writes its value into a hive, lets the instance go, and reads it back through a
// new one, so the text goes through the XML writer and reader too.
class ValueEncodingTest : public ::testing::Test {
  protected:
    // The caller owns the instance. Write, WriteRaw and Read each hold theirs in a local, so it is
    // gone before the next helper opens the same file again.
    std::unique_ptr<RegKey> Instance() { return OpenHive(dir_.Path(), "Values.config", "Values"); }

    // Writes value under name through a fresh instance; the stored "type:text".
    std::string Write(const std::string& name, const RegistryValueVariant& value) {
        auto key = Instance();
        std::unique_ptr<RegValue> handle;
        // EXPECT is used because the ASSERT macros need a function returning void, and this one
        // returns the stored form.
        EXPECT_TRUE(key->CreateValue(W(name).c_str(), handle).IsSuccess());
        EXPECT_TRUE(handle->SetValue(value, false).IsSuccess()) << name;
        // The result is built while handle and key are still alive. They are destroyed afterwards,
        // handle first, being declared later.
        return Stored(*handle);
    }

    // Stores a raw element form under name through a fresh instance.
    void WriteRaw(const std::string& name, const std::string& type, const std::u16string& text) {
        // Going around SetValue lets a test store types and texts that it would not write, such as
        // an unknown type name or broken Base64.
        auto key = Instance();
        std::unique_ptr<RegValue> handle;
        ASSERT_TRUE(key->CreateValue(W(name).c_str(), handle).IsSuccess());
        // As the last local declared, props is destroyed first, so the lock goes before the handle
        // and the instance it was taken through.
        auto props = Common::Registry::LockProps(NodeOf(*handle));
        ASSERT_TRUE(props);
        (*props)->SetAttribute(u"type", W(type));
        (*props)->SetText(text);
    }

    // Reads name through a fresh instance into value; the error.
    Error Read(const std::string& name, RegistryValueVariant& value) {
        // An error of OpenValue is returned as it is, and value is not touched on that path. A
        // caller that must know the failure came from reading the text has to look at the error
        // record.
        auto key = Instance();
        std::unique_ptr<RegValue> handle;
        Error error = key->OpenValue(W(name).c_str(), handle);
        if (!error.IsSuccess()) return error;
        return handle->GetValue(value, false);
    }

    // GoogleTest builds a new fixture object for each test, so each has its own ScratchDir and
    // names such as v0 can be used again in another test.
    ScratchDir dir_;
};

// Taking int lets a list hold numbers and characters alike, as in {0xff} and {'h', 'i'}. The cast
// keeps the low eight bits, so values belong in 0 to 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int value : values) bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

TEST_F(ValueEncodingTest, EveryAlternativeComesBackThroughTheHiveFile) {
    // Two kinds of multi-string are left out because they do not come back equal. An empty list is
    // stored as two quotes, which read as one empty string; {a, ""} is stored as a and a line
    // feed, and a final line feed adds no string. The text with a carriage return is here because
    // an XML reader turns a bare one into a line feed, so the writer must escape it.
    const std::vector<RegistryValueVariant> values = {
        TString(),
        TString(u"de"),
        TString(u"say \"hi\" & <bye> ]]> \r\t end"),
        TString(u"\u00e9\u4e2d\U0001F600"),
        TString(u"\"\""),
        TMultiString{u"a", u"b", u"c"},
        TMultiString{u"a", u"", u"b"},
        TMultiString{u"one"},
        TMultiString{u"", u"x"},
        TMultiString{u"cr\r", u"\"q\""},
        Tdword(0),
        Tdword(1),
        Tdword(4294967295u),
        Tqword(0),
        Tqword(18446744073709551615ull),
        TBinaryValue(),
        TBinaryValue(Bytes({0})),
        TBinaryValue(Bytes({0xff, 0xfe})),
        TBinaryValue(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})),
        TTypedBinaryValue{10, {}},
        TTypedBinaryValue{0xFFFFFFFFu, Bytes({0x80, 0x00, 0x7f})},
        TTypedBinaryValue{0, Bytes({1})},
    };
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string name = "v" + std::to_string(i);
        Write(name, values[i]);
        // No case holds this text, so a Read that reports success without filling the variant is
        // caught below.
        RegistryValueVariant read = TString(u"sentinel");
        ASSERT_TRUE(Read(name, read).IsSuccess()) << Show(values[i]);
        EXPECT_EQ(read.index(), values[i].index()) << Show(values[i]);
        EXPECT_EQ(Show(read), Show(values[i]));
        // The variant's own equality has the last word; the comparison of the Show forms is there
        // to print both sides when they differ.
        EXPECT_TRUE(read == values[i]) << Show(values[i]);
    }
}

TEST_F(ValueEncodingTest, StoredTypeAndText) {
    struct Case {
        RegistryValueVariant value;
        std::string stored;
    };
    // Quotes inside a text are stored unescaped, which works because the reader takes the span
    // between the first and the last. The Base64 cases cover both paddings and the two characters
    // beyond letters and digits: 0xff gives the six-bit groups 63 and 48, so /w and two equals
    // signs, while fb ff bf gives 62, 63, 62, 63, so +/+/ without padding.
    const std::vector<Case> cases = {
        {TString(u"de"), "TString:\"de\""},
        {TString(u"a\"b"), "TString:\"a\"b\""},
        {TMultiString{}, "TMultiString:\"\""},
        {TMultiString{u"a", u"b"}, "TMultiString:\"a\nb\""},
        {TMultiString{u"a", u""}, "TMultiString:\"a\n\""},
        {Tdword(0), "Tdword:\"0\""},
        {Tdword(4294967295u), "Tdword:\"4294967295\""},
        {Tqword(18446744073709551615ull), "Tqword:\"18446744073709551615\""},
        {TBinaryValue(), "TBinaryValue:\"\""},
        {TBinaryValue(Bytes({0xff})), "TBinaryValue:\"/w==\""},
        {TBinaryValue(Bytes({0xff, 0xff})), "TBinaryValue:\"//8=\""},
        {TBinaryValue(Bytes({0xfb, 0xff, 0xbf})), "TBinaryValue:\"+/+/\""},
        {TTypedBinaryValue{10, {}}, "TTypedBinaryValue:\"0000000A;\""},
        {TTypedBinaryValue{0xABCDEF01u, Bytes({'h', 'i'})}, "TTypedBinaryValue:\"ABCDEF01;aGk=\""},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Write("v" + std::to_string(i), cases[i].value), cases[i].stored)
            << Show(cases[i].value);
}

TEST_F(ValueEncodingTest, ReadingStoredTexts) {
    struct Case {
        std::string type;
        std::u16string text;  // the element's text, quotes included where the case has them
        uint32_t code;        // 0: success with `expected`
        // Compared only when code is 0; the failing cases pass none to fill the place.
        RegistryValueVariant expected;
    };
    const RegistryValueVariant none;
    // A minus sign negates modulo the width of the type: -1 as a Tdword is 4294967296 - 1 =
    // 4294967295, and -4294967295 is 1, but the digits themselves must fit, so -4294967296 fails.
    // Leading blanks are accepted, trailing ones are not. The characters U+0F34 and U+0F32 have
    // the low bytes of 4 and 2, so a reader that narrowed them would wrongly return 42. In typed
    // binary, blanks may surround the code but not split it, and the semicolon must follow exactly
    // eight characters.
    const std::vector<Case> cases = {
        // Quotes: the span between the first and the last; fewer than two take the whole text.
        {"TString", u"\"say \"hi\"\"", 0, TString(u"say \"hi\"")},
        {"TString", u"plain", 0, TString(u"plain")},
        {"TString", u"ab\"c", 0, TString(u"ab\"c")},
        {"TString", u"  \" in \"  ", 0, TString(u" in ")},
        {"TString", u"", 0, TString()},
        {"TString", u"\"\"", 0, TString()},
        // Multi-strings split at every line feed; a final one adds nothing.
        {"TMultiString", u"\"a\n\nb\"", 0, TMultiString{u"a", u"", u"b"}},
        {"TMultiString", u"\"a\nb\n\"", 0, TMultiString{u"a", u"b"}},
        {"TMultiString", u"\"\"", 0, TMultiString{u""}},
        {"TMultiString", u"\"\n\"", 0, TMultiString{u""}},
        {"TMultiString", u"\"a\n\n\"", 0, TMultiString{u"a", u""}},
        {"TMultiString", u"\"a\r\nb\"", 0, TMultiString{u"a\r", u"b"}},
        // Decimal numbers.
        {"Tdword", u"\"4294967295\"", 0, Tdword(4294967295u)},
        {"Tdword", u"\"  \t42\"", 0, Tdword(42)},
        {"Tdword", u"\"+7\"", 0, Tdword(7)},
        {"Tdword", u"\"-1\"", 0, Tdword(4294967295u)},
        {"Tdword", u"\"-4294967295\"", 0, Tdword(1)},
        {"Tdword", u"\"007\"", 0, Tdword(7)},
        {"Tdword", u"\"42 \"", kValueReadFailed, none},
        {"Tdword", u"\"0x10\"", kValueReadFailed, none},
        {"Tdword", u"\"4294967296\"", kValueReadFailed, none},
        {"Tdword", u"\"-4294967296\"", kValueReadFailed, none},
        {"Tdword", u"\"\"", kValueReadFailed, none},
        {"Tdword", u"\"-\"", kValueReadFailed, none},
        {"Tdword", u"\"1.5\"", kValueReadFailed, none},
        {"Tdword", u"\"\u0131\"", kValueReadFailed, none},  // low byte '1'
        {"Tdword", u"\"\u0f34\u0f32\"", kValueReadFailed, none},
        {"Tqword", u"\"18446744073709551615\"", 0, Tqword(18446744073709551615ull)},
        {"Tqword", u"\"-1\"", 0, Tqword(18446744073709551615ull)},
        {"Tqword", u"\"4294967296\"", 0, Tqword(4294967296ull)},
        {"Tqword", u"\"18446744073709551616\"", kValueReadFailed, none},
        {"Tqword", u"\"99999999999999999999\"", kValueReadFailed, none},
        // Strict Base64.
        {"TBinaryValue", u"\"/w==\"", 0, TBinaryValue(Bytes({0xff}))},
        {"TBinaryValue", u"\" / w\n=\t= \"", 0, TBinaryValue(Bytes({0xff}))},
        {"TBinaryValue", u"\"//8=\"", 0, TBinaryValue(Bytes({0xff, 0xff}))},
        {"TBinaryValue", u"\"/w== \r\n\"", 0, TBinaryValue(Bytes({0xff}))},
        {"TBinaryValue", u"\"\"", 0, TBinaryValue()},
        {"TBinaryValue", u"\"  \"", 0, TBinaryValue()},
        {"TBinaryValue", u"\"/w\"", kValueReadFailed, none},
        {"TBinaryValue", u"\"/w=\"", kValueReadFailed, none},
        {"TBinaryValue", u"\"/w==x\"", kValueReadFailed, none},
        {"TBinaryValue", u"\"/w===\"", kValueReadFailed, none},
        {"TBinaryValue", u"\"AAAA=\"", kValueReadFailed, none},
        {"TBinaryValue", u"\"A===\"", kValueReadFailed, none},
        {"TBinaryValue", u"\"AA-A\"", kValueReadFailed, none},
        {"TBinaryValue", u"\"AA\u00e9A\"", kValueReadFailed, none},
        // Typed binary: ";" at position 8, hexadecimal code before it.
        {"TTypedBinaryValue", u"\"0000000A;\"", 0, TTypedBinaryValue{10, {}}},
        {"TTypedBinaryValue", u"\"0000000a;\"", 0, TTypedBinaryValue{10, {}}},
        {"TTypedBinaryValue", u"\"   a    ;\"", 0, TTypedBinaryValue{10, {}}},
        {"TTypedBinaryValue", u"\"ffffffff;/w==\"", 0,
         TTypedBinaryValue{0xFFFFFFFFu, Bytes({0xff})}},
        {"TTypedBinaryValue", u"\"a0 0    ;\"", kValueReadFailed, none},
        {"TTypedBinaryValue", u"\"        ;\"", kValueReadFailed, none},
        {"TTypedBinaryValue", u"\"000000A;\"", kValueReadFailed, none},
        {"TTypedBinaryValue", u"\"00000000A;\"", kValueReadFailed, none},
        {"TTypedBinaryValue", u"\"0000000G;\"", kValueReadFailed, none},
        {"TTypedBinaryValue", u"\"0000000A:\"", kValueReadFailed, none},
        {"TTypedBinaryValue", u"\"0000000A;/w\"", kValueReadFailed, none},
        {"TTypedBinaryValue", u"\"\"", kValueReadFailed, none},
        // The type attribute must be one of the six names, letter case included.
        {"tstring", u"\"x\"", kInvalidValueType, none},
        {"TDWORD", u"\"1\"", kInvalidValueType, none},
        {"", u"\"x\"", kInvalidValueType, none},
        {"TString ", u"\"x\"", kInvalidValueType, none},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case has its own name and the earlier elements stay in the hive, so the cases after
        // a failing one also show that an unreadable value does not keep its neighbours from being
        // read.
        const std::string name = "v" + std::to_string(i);
        const std::string label = c.type + " " + U8(c.text);
        WriteRaw(name, c.type, c.text);
        // The caller's variant holds something of its own, which a failure must leave.
        RegistryValueVariant read = TMultiString{u"caller", u"own"};
        const Error error = Read(name, read);
        EXPECT_EQ(error.Code(), c.code) << label;
        if (c.code == 0) {
            EXPECT_TRUE(read == c.expected) << label << " read " << Show(read);
        } else {
            // This is the Show form of the list put into read above, so both its alternative and
            // its strings must have survived.
            EXPECT_EQ(Show(read), "M[caller][own]") << label;
            EXPECT_EQ(U8(error.Text()), c.code == kInvalidValueType
                                            ? "Invalid type of value."
                                            : "Failed to read the registry value.")
                << label;
            // The code alone would not tell where the failure arose, since other operations report
            // it too. The function name ties it to the reading of the text.
            EXPECT_STREQ(error.Record()->location.function, "Deserialize") << label;
        }
    }
}

// The file is written before the test opens its first instance, so the element is loaded from it.
// Here the attribute is absent, not empty as in one of the cases above, and the code is the same.
TEST_F(ValueEncodingTest, AMissingTypeAttributeIsAnInvalidType) {
    // A value element written by hand without a type.
    WriteFile(dir_ / "Values.config", Hive("Values", "<value name=\"bare\">\"1\"</value>"));
    RegistryValueVariant read = Tdword(5);
    EXPECT_EQ(Read("bare", read).Code(), kInvalidValueType);
    EXPECT_TRUE(read == RegistryValueVariant(Tdword(5)));
}

// The handle is read straight after CreateValue, with no SetValue between. The variant starts as a
// number, so success has to change its alternative too.
TEST_F(ValueEncodingTest, ANewValueReadsAsAnEmptyString) {
    auto key = Instance();
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(key->CreateValue(u"fresh", value).IsSuccess());
    RegistryValueVariant read = Tdword(1);
    ASSERT_TRUE(value->GetValue(read, true).IsSuccess());
    EXPECT_TRUE(read == RegistryValueVariant(TString()));
}

TEST_F(ValueEncodingTest, ADeletedValueFailsBothOperationsAndChangesNothing) {
    // Write uses an instance of its own, so the value opened below has come from the hive file.
    Write("gone", Tdword(7));
    auto key = Instance();
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(key->OpenValue(u"gone", value).IsSuccess());
    // The value is deleted through the key while its handle is still held; the handle must then
    // report errors instead of bringing the value back.
    ASSERT_TRUE(key->DeleteValue(u"gone").IsSuccess());

    const Error set = value->SetValue(TString(u"late"), false);
    EXPECT_EQ(set.Code(), kValueReadFailed);
    EXPECT_STREQ(set.Record()->location.function, "SetValue");
    // Unlike the text given to SetValue above, so the last check can tell the caller's variant
    // from a value that was written late.
    RegistryValueVariant read = TString(u"mine");
    const Error get = value->GetValue(read, false);
    EXPECT_EQ(get.Code(), kValueReadFailed);
    EXPECT_TRUE(read == RegistryValueVariant(TString(u"mine")));

    // The key deleted under the value handle does the same.
    std::unique_ptr<RegKey> sub;
    ASSERT_TRUE(key->CreateSubkey(u"Sub", sub, false).IsSuccess());
    std::unique_ptr<RegValue> inner;
    ASSERT_TRUE(sub->CreateValue(u"inner", inner).IsSuccess());
    // Both sub and inner are still held here, so the value loses its element through its parent
    // and not by a deletion of its own.
    ASSERT_TRUE(key->DeleteSubkey(u"Sub").IsSuccess());
    EXPECT_EQ(inner->SetValue(Tdword(1), false).Code(), kValueReadFailed);
    EXPECT_EQ(inner->GetValue(read, false).Code(), kValueReadFailed);
    // Every handle and key of the test is let go before the dump, so it looks at what the hive
    // holds after they are gone.
    key.reset();
    value.reset();
    inner.reset();
    sub.reset();
    EXPECT_EQ(DumpHive(dir_.Path(), "Values.config", "Values"), "");
}

// Base64 of the value texts is exactly the base64 tool's; its wrapped output reads back too.
TEST_F(ValueEncodingTest, BinaryTextsAreTheBase64ToolsOutput) {
    // The fixed seed makes std::mt19937 give the same bytes on each run, so a failing length can
    // be repeated. The codes come from the same generator, so changing the lengths changes the
    // data after them.
    std::mt19937 random(17);
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 12; ++length) lengths.push_back(length);
    // The tool wraps at 76 characters, which is 57 bytes: 57 / 3 * 4 = 76. So 57 just fills a
    // line, 58 and 59 spill into a second one with different padding, and 1000 takes many lines.
    for (size_t length : {57, 58, 59, 1000}) lengths.push_back(length);
    for (size_t length : lengths) {
        TBinaryValue bytes(length);
        for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
        const std::string file = dir_ / ("bytes" + std::to_string(length));
        WriteFile(file, std::string(bytes.begin(), bytes.end()));
        // With -w0 the tool puts out one line without breaks, which can be compared directly with
        // the stored text.
        const std::string tool = FilesTest::Sh("base64 -w0 " + Common::QuoteShellArgument(file));
        const std::string wrapped = FilesTest::Sh("base64 " + Common::QuoteShellArgument(file));

        const std::string name = "b" + std::to_string(length);
        EXPECT_EQ(Write(name, bytes), "TBinaryValue:\"" + tool + "\"") << length;

        const uint32_t code = static_cast<uint32_t>(random());
        // Eight uppercase digits with leading zeros, the same form as the stored code: 10 becomes
        // 0000000A.
        const std::string hex = FilesTest::Sh("printf %08X " + std::to_string(code));
        // Called directly, the serializer returns the text without the surrounding quotes that the
        // stored form has.
        const std::string typed =
            U8(Common::Registry::SerializeValueText(TTypedBinaryValue{code, bytes}));
        EXPECT_EQ(typed, hex + ";" + tool) << length;
        // The integer division rounds up to whole groups of three bytes, and 9 stands for the
        // eight digits and the semicolon. Length 4 gives 6 / 3 * 4 + 9 = 17, length 0 gives 9.
        EXPECT_EQ(typed.size(), (length + 2) / 3 * 4 + 9) << length;

        // The text is stored without quotes, so the reader takes it whole, and the line breaks
        // within it have to be skipped as blanks.
        WriteRaw(name + "w", "TBinaryValue", W(wrapped));
        RegistryValueVariant read;
        ASSERT_TRUE(Read(name + "w", read).IsSuccess()) << length;
        EXPECT_TRUE(read == RegistryValueVariant(bytes)) << length;
    }
}

TEST(GetStringFromRegistryValueTest, OnlyATStringGivesItsText) {
    std::u16string text = u"before";
    EXPECT_TRUE(Common::GetStringFromRegistryValue(TString(u"de"), text));
    EXPECT_EQ(text, u"de");
    // A default variant holds an empty TString, so the call succeeds and must replace the text
    // left by the call before.
    EXPECT_TRUE(Common::GetStringFromRegistryValue(RegistryValueVariant(), text));
    EXPECT_EQ(text, u"");
    // Several of these carry the letters of "de" as strings or bytes, so a conversion by content
    // instead of by alternative would show up.
    const std::vector<RegistryValueVariant> others = {TMultiString{u"de"}, Tdword(1), Tqword(1),
                                                      TBinaryValue(Bytes({'d', 'e'})),
                                                      TTypedBinaryValue{1, Bytes({'d'})}};
    for (const auto& other : others) {
        // Set again on each pass, so that a change made for one alternative is not reported for
        // the next.
        text = u"kept";
        EXPECT_FALSE(Common::GetStringFromRegistryValue(other, text)) << Show(other);
        EXPECT_EQ(text, u"kept");
    }
}

}  // namespace
}  // namespace RegistryTest
