/*
 * Checks how a chain of error records is rendered as text and how it is written to bytes and
 * rebuilt. The helpers build sample chains from hand-made kinds, then serialize them, read them
 * back and compare old and new records field by field through their kinds. The text tests hold the
 * rendered form against fixed strings. The byte tests cut, change or hand-write blocks and expect
 * the records before the damage to survive, with an unreadable first record giving an error of its
 * own. Record pointers are borrowed, so the errors that own them must stay alive during a
 * comparison.
 */
#include "core/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/text_conversion.h"

namespace {

using Common::Error;
using Common::ErrorRecord;

// Hands over a pointer without a length, so the text counts only up to its first zero unit.
std::string Narrow(const std::u16string& text) {
    std::string out;
    Common::Utf16ToUtf8(out, text.c_str());
    return out;
}

// A kind with one parameter of each type: "name" (narrow), "wide" (UTF-16) and "count".
const char16_t kWideValue[] = u"wide \u00fc\u20ac \U0001F600\nsecond line";
// The number, narrow and wide getters each answer just for their own names, so a parameter that
// comes back with another type is noticed. The wide value mixes two- and three-byte UTF-8
// characters, one outside the 16-bit range and a line feed, to exercise both conversion and line
// prefixes.
const Common::ErrorKind kParamKind = {
    Common::ErrorKind::PlainFree,
    Common::ErrorKind::PlainClone,
    [](const ErrorRecord*, std::u16string& out) { out = u"three kinds of parameter"; },
    [](const ErrorRecord*, const char* name) -> uint64_t {
        // An unknown name gives 0, so a caller cannot tell a missing number from a stored zero.
        // The value fills all eight bytes with different digits, which exposes a lost or swapped
        // byte.
        return std::strcmp(name, "count") == 0 ? 0x123456789abcdef0ull : 0;
    },
    [](const ErrorRecord* record, const char* name) -> const char* {
        if (std::strcmp(name, "name") == 0) return "narrow value";
        // Names other than "name" are passed on, which is how "$module" from the field list gets
        // its value.
        return Common::ErrorKind::ModuleParam(record, name);
    },
    [](const ErrorRecord*, const char* name) -> const char16_t* {
        return std::strcmp(name, "wide") == 0 ? kWideValue : nullptr;
    },
    [](const ErrorRecord*) { return "name,wide,count,$module"; }};

// A kind whose one parameter is an empty UTF-16 text: empty, not missing.
const Common::ErrorKind kEmptyWideKind = {
    Common::ErrorKind::PlainFree,
    Common::ErrorKind::PlainClone,
    [](const ErrorRecord*, std::u16string& out) { out = u"empty"; },
    Common::ErrorKind::NoNumberParam,
    Common::ErrorKind::ModuleParam,
    [](const ErrorRecord*, const char* name) -> const char16_t* {
        // Null means there is no such parameter, while a pointer to an empty text means it exists
        // and is blank. Both forms must survive rendering and the byte form.
        return std::strcmp(name, "blank") == 0 ? u"" : nullptr;
    },
    [](const ErrorRecord*) { return "blank"; }};

// The location comes from the caller, so the text table can use a fixed site id and expect an
// exact string. This kind does not list "$module", so its text ends with the blank parameter.
Error EmptyWideError(const Common::ErrorLocation& location) {
    return Error::FromRecord(
        Common::AllocateErrorRecord(sizeof(ErrorRecord), 0x260098, &kEmptyWideKind, location));
}

Error ParamError() {
    return Error::FromRecord(
        Common::AllocateErrorRecord(sizeof(ErrorRecord), 0x260099, &kParamKind, ERROR_LOCATION()));
}

// plain -> POSIX (ENOENT) -> the kind with A, W and N parameters.
Error ThreeRecordChain() {
    // AddPosixError on an empty error makes its record the first one; on an error that already has
    // a record, as in OpenFailedError, the new one follows as the cause. The chain is built from
    // the inside out, because setting a cause on a shared record clones it and the other holder
    // would not see the change.
    Error posix;
    Common::AddPosixError(posix, ENOENT);
    posix.SetCause(ParamError());
    Error plain(0x10001, ERROR_LOCATION());
    plain.SetCause(posix);
    return plain;
}

// An error that takes over the one reference a fresh clone comes with.
Error Adopt(ErrorRecord* record) {
    // FromRecord takes a reference of its own, so the one from the clone has to be given back, or
    // the record would never be freed.
    Error error = Error::FromRecord(record);
    Common::ReleaseErrorChain(record);
    return error;
}

// The pointers stay valid only as long as the error does. Callers keep the error in a variable, or
// use nothing but the size of the result.
std::vector<const ErrorRecord*> Records(const Error& error) {
    std::vector<const ErrorRecord*> records;
    for (const ErrorRecord* r = error.Record(); r; r = r->next) records.push_back(r);
    return records;
}

// Null equals only null, so a missing text and an empty one count as different.
bool SameText(const char* a, const char* b) {
    return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

// Everything a record shows of itself is the same in both.
void ExpectSameRecord(const ErrorRecord* actual, const ErrorRecord* expected) {
    // The kind and the next pointer are left out on purpose: a rebuilt record has another kind
    // than its original, and a clone may have another cause.
    EXPECT_EQ(actual->code, expected->code);
    EXPECT_EQ(actual->location.site, expected->location.site);
    EXPECT_TRUE(SameText(actual->location.file, expected->location.file));
    EXPECT_TRUE(SameText(actual->location.function, expected->location.function));
    EXPECT_EQ(actual->location.line, expected->location.line);
    std::u16string a, e;
    actual->kind->Text(actual, a);
    expected->kind->Text(expected, e);
    EXPECT_EQ(a, e);
    const char* names = expected->kind->FieldNames(expected);
    EXPECT_STREQ(actual->kind->FieldNames(actual), names);
    // Walks the comma-separated names: for "name,wide" the first comma is at 4, so the next name
    // starts at 5; at the last name the end of the list stands in for the comma and start moves
    // past it. An empty list runs once and its empty name is skipped.
    std::string list = names;
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = list.substr(start, comma - start);
        start = comma + 1;
        if (name.empty()) continue;
        SCOPED_TRACE(name);
        // Each name is asked for through all three getters, whatever its type. "wide" must
        // therefore also give 0 as a number and null as a narrow text on both sides.
        EXPECT_EQ(actual->kind->NumberParam(actual, name.c_str()),
                  expected->kind->NumberParam(expected, name.c_str()));
        EXPECT_TRUE(SameText(actual->kind->StringParam(actual, name.c_str()),
                             expected->kind->StringParam(expected, name.c_str())));
        const char16_t* aw = actual->kind->WideParam(actual, name.c_str());
        const char16_t* ew = expected->kind->WideParam(expected, name.c_str());
        // Null is compared first, because a string must not be built from a null pointer.
        EXPECT_EQ(aw == nullptr, ew == nullptr);
        if (aw && ew) {
            EXPECT_EQ(std::u16string(aw), std::u16string(ew));
        }
    }
}

std::vector<unsigned char> Serialize(const Error& error) {
    uint32_t length = 0;
    // The caller owns the returned block and frees it as an array. The length is filled in by the
    // same call, so it may be read only afterwards.
    std::unique_ptr<unsigned char[]> block(Common::SerializeError(error, &length));
    return std::vector<unsigned char>(block.get(), block.get() + length);
}

// Deserializes exactly `length` bytes from a block of that size, so reading past it is caught.
Error DeserializeExactly(const unsigned char* bytes, size_t length) {
    // The copy is freed on return, so a rebuilt record that still pointed into the block would
    // show up in the later comparisons.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[length ? length : 1]);
    if (length) std::memcpy(copy.get(), bytes, length);
    // An empty input is passed as null with length 0, not as a pointer to the spare byte.
    return Common::DeserializeError(length ? copy.get() : nullptr, static_cast<uint32_t>(length));
}

Error DeserializeExactly(const std::vector<unsigned char>& bytes) {
    return DeserializeExactly(bytes.data(), bytes.size());
}

// Masks what depends on other files: site ids and the line of error.cpp.
std::string Mask(const std::string& text) {
    // The first record's site id hidden here is still checked, since the golden test also looks
    // for it in the unmasked text.
    std::string masked = std::regex_replace(text, std::regex("line: 0x[0-9a-f]+"), "line: SITE");
    return std::regex_replace(masked, std::regex("src/core/error\\.cpp:[0-9]+"),
                              "src/core/error.cpp:N");
}

// Set when OpenFailedError runs, so the call must come before the expected text is put together.
uint32_t g_openFailedLine;
Error OpenFailedError() {
    // The offset of 1 holds only while the line with ERROR_LOCATION() directly follows. The
    // function's name is part of the golden text too, so renaming it means changing both.
    g_openFailedLine = __LINE__ + 1;
    Error error(0x40007, Common::Msg::FileOpenFailed, ERROR_LOCATION());
    return Common::AddPosixError(error, ENOENT);
}

TEST(ErrorTextTest, GoldenTextOfAnOpenFailureCausedByENOENT) {
    const Error error = OpenFailedError();
    // The module tag is spelled out here, while the other tests take it from kModuleTag, so a
    // change of the tag shows up in this test. Between two records stands a lone "|", and later
    // records start with a lower-case "error".
    const std::string golden =
        "Error 0x40007: Error occurred while opening the file.\n"
        "| line: SITE\n"
        "| file: tests/core/error_text_test.cpp:" +
        std::to_string(g_openFailedLine) +
        "\n"
        "| function: OpenFailedError\n"
        "| $module: agentsetup_Fleetmark_lxa64_40077\n"
        "|\n"
        "| error 0xfff1: No such file or directory\n"
        "| line: SITE\n"
        "| file: src/core/error.cpp:N\n"
        "| function: AddPosixError\n"
        "| code: 0x2\n"
        "| $module: agentsetup_Fleetmark_lxa64_40077";
    const std::string text = Narrow(Common::ErrorToText(error));
    EXPECT_EQ(Mask(text), golden);
    char site[64];
    // The cast makes the argument match %llx whatever type the 64-bit site id has on the platform.
    snprintf(site, sizeof site, "| line: 0x%llx\n",
             static_cast<unsigned long long>(error.Record()->location.site));
    EXPECT_NE(text.find(site), std::string::npos) << text;
}

TEST(ErrorTextTest, SuccessAndRecordsOfCodeZero) {
    EXPECT_EQ(Common::ErrorToText(Error()), u"Success");
    EXPECT_EQ(Common::ErrorToText(Error::Success()), u"Success");

    // A record of code 0 ends the chain's text; as the first record it reads as success.
    static const Common::ErrorKind kZeroKind = {
        Common::ErrorKind::PlainFree,
        Common::ErrorKind::PlainClone,
        [](const ErrorRecord*, std::u16string& out) { out.clear(); },
        Common::ErrorKind::NoNumberParam,
        Common::ErrorKind::ModuleParam,
        Common::ErrorKind::NoWideParam,
        [](const ErrorRecord*) { return ""; }};
    const Error zero =
        Error::FromRecord(Common::AllocateErrorRecord(sizeof(ErrorRecord), 0, &kZeroKind, {}));
    // The copy shares its record with zero, so setting a cause clones it and zero itself stays
    // without one.
    Error withZero = zero;
    // The cause has a text of its own, so a renderer that walked past the code 0 record would give
    // itself away.
    withZero.SetCause(Error(0x5, u"hidden", ERROR_LOCATION()));
    EXPECT_EQ(Common::ErrorToText(withZero), u"Success");

    Error outer(0x7, u"outer", Common::ErrorLocation{0x10, nullptr, nullptr, 0});
    outer.SetCause(withZero);
    // The text stops right after the first record's module line: neither the code 0 record, nor
    // its cause, nor a separator for them is written.
    EXPECT_EQ(Narrow(Common::ErrorToText(outer)),
              "Error 0x7: outer\n| line: 0x10\n| $module: " + std::string(Common::kModuleTag));
}

TEST(ErrorTextTest, RecordTextTable) {
    const Common::ErrorLocation bare{0xabc, nullptr, nullptr, 0};
    const Common::ErrorLocation full{0x1f, "dir/file.cpp", "Function", 42};
    const std::string module = "\n| $module: " + std::string(Common::kModuleTag);
    // The rows fix the order of the lines: trace level, channel, site, file, function, then
    // parameters. Levels 1 to 5 have names and others, such as 0 and 200, are printed in decimal.
    // A null or empty channel gives no line. A line feed inside a value is followed by "| ", so
    // "one\ntwo\n" ends in an empty prefixed line.
    const struct {
        const char* name;
        Error error;
        bool first;
        uint8_t level;
        const char* channel;
        std::string text;
    } kCases[] = {
        {"empty", Error(), true, Common::kNoTraceLevel, nullptr, "Error 0x0\n| line: 0x0"},
        {"empty, later", Error(), false, Common::kNoTraceLevel, nullptr,
         "\n| error 0x0\n| line: 0x0"},
        {"no location names", Error(0x40001, bare), true, Common::kNoTraceLevel, nullptr,
         "Error 0x40001\n| line: 0xabc" + module},
        {"full location", Error(0xABCDEF01u, u"text", full), true, Common::kNoTraceLevel, nullptr,
         "Error 0xabcdef01: text\n| line: 0x1f\n| file: dir/file.cpp:42\n| function: Function" +
             module},
        {"line feeds", Error(0x2, u"one\ntwo\n", bare), false, Common::kNoTraceLevel, nullptr,
         "\n| error 0x2: one\n| two\n| \n| line: 0xabc" + module},
        {"debug", Error(0x2, bare), true, 1, nullptr,
         "Error 0x2\n| trace level: debug\n| line: 0xabc" + module},
        {"information", Error(0x2, bare), true, 2, "",
         "Error 0x2\n| trace level: information\n| line: 0xabc" + module},
        {"warning", Error(0x2, bare), true, 3, nullptr,
         "Error 0x2\n| trace level: warning\n| line: 0xabc" + module},
        {"error", Error(0x2, bare), true, 4, nullptr,
         "Error 0x2\n| trace level: error\n| line: 0xabc" + module},
        {"critical", Error(0x2, bare), true, 5, nullptr,
         "Error 0x2\n| trace level: critical error\n| line: 0xabc" + module},
        {"unnamed level", Error(0x2, bare), true, 0, nullptr,
         "Error 0x2\n| trace level: 0\n| line: 0xabc" + module},
        {"level 200", Error(0x2, bare), true, 200, nullptr,
         "Error 0x2\n| trace level: 200\n| line: 0xabc" + module},
        {"channel", Error(0x2, bare), true, Common::kNoTraceLevel, "curl\xe9",
         "Error 0x2\n| channel: curl\xc3\xa9\n| line: 0xabc" + module},
        {"token", Common::MakeTokenError(0x19, u"missing", "na\xc3\xafve\nname", bare), true,
         Common::kNoTraceLevel, nullptr,
         "Error 0x19: missing\n| line: 0xabc\n| token: na\xc3\xafve\n| name" + module},
        {"parameters", ParamError(), true, Common::kNoTraceLevel, nullptr, ""},
        {"function without a file", Error(0x2, Common::ErrorLocation{0xabc, nullptr, "Func", 0}),
         true, Common::kNoTraceLevel, nullptr,
         "Error 0x2\n| line: 0xabc\n| function: Func" + module},
        {"empty wide parameter", EmptyWideError(bare), true, Common::kNoTraceLevel, nullptr,
         "Error 0x260098: empty\n| line: 0xabc\n| blank: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            Narrow(Common::ErrorRecordToText(c.error, c.first, c.level, c.channel));
        // Only the "parameters" row has no expected text, because its location comes from
        // ERROR_LOCATION() and changes with the file. There just the parameter lines are searched
        // for, in the order of the kind's field list.
        if (!c.text.empty())
            EXPECT_EQ(text, c.text);
        else
            EXPECT_NE(text.find("\n| name: narrow value\n| wide: wide \xc3\xbc\xe2\x82\xac "
                                "\xf0\x9f\x98\x80\n| second line\n| count: 0x123456789abcdef0" +
                                module),
                      std::string::npos)
                << text;
    }
}

TEST(ErrorTextTest, ThreeRecordChainRoundTrips) {
    const Error original = ThreeRecordChain();
    const std::vector<unsigned char> bytes = Serialize(original);
    ASSERT_EQ(bytes[0], 0x01);
    const Error rebuilt = DeserializeExactly(bytes);
    const auto expected = Records(original);
    const auto actual = Records(rebuilt);
    // Stops the test here on a wrong count, since the loop and the check of actual[1] index into
    // the list.
    ASSERT_EQ(actual.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Rebuilt records share one kind, whatever kind the originals had, so code that compares
        // kinds cannot recognise them after the trip.
        EXPECT_EQ(actual[i]->kind, Common::RebuiltErrorKind());
        ExpectSameRecord(actual[i], expected[i]);
    }
    EXPECT_EQ(rebuilt.StringParam("$module"), std::string(Common::kModuleTag));
    EXPECT_EQ(Common::ErrorToText(rebuilt), Common::ErrorToText(original));
    // The rebuilt chain writes the same bytes again.
    EXPECT_EQ(Serialize(rebuilt), bytes);
    EXPECT_EQ(actual[1]->kind->NumberParam(actual[1], "code"), uint64_t{ENOENT});
}

TEST(ErrorTextTest, RebuiltRecordsCloneWhole) {
    const Error rebuilt = DeserializeExactly(Serialize(ParamError()));
    Error copy = rebuilt;
    copy.SetCause(Error(0x3, ERROR_LOCATION()));  // shared: the first record is cloned
    ASSERT_NE(copy.Record(), rebuilt.Record());
    // The cause went to the clone alone; the record that rebuilt still holds is unchanged.
    EXPECT_EQ(rebuilt.Record()->next, nullptr);
    ExpectSameRecord(copy.Record(), rebuilt.Record());
    EXPECT_EQ(std::u16string(copy.WideParam("wide")), kWideValue);
    // Asking with the wrong type finds nothing: a wide parameter read as a number gives 0, and a
    // number read as narrow text gives null.
    EXPECT_EQ(copy.NumberParam("wide"), 0u);
    EXPECT_EQ(copy.StringParam("count"), nullptr);
    EXPECT_EQ(copy.WideParam("absent"), nullptr);
}

TEST(ErrorTextTest, EveryTruncationGivesTheCompleteRecords) {
    const Error original = ThreeRecordChain();
    const std::vector<unsigned char> bytes = Serialize(original);
    const auto expected = Records(original);
    // Where each record's bytes end: the byte form of a record alone, less its tag.
    std::vector<size_t> ends;
    // Starts at 1 for the tag, which a chain has once. A record that takes n bytes when serialized
    // alone adds n - 1.
    size_t end = 1;
    for (const ErrorRecord* record : expected) {
        const Error alone = Adopt(record->kind->Clone(record));
        end += Serialize(alone).size() - 1;
        ends.push_back(end);
    }
    // Shows that a chain is just the tag and its records one after another, with no count or
    // trailer; the boundaries used below rest on this.
    ASSERT_EQ(ends.back(), bytes.size());
    for (size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        const Error error = DeserializeExactly(bytes.data(), length);
        const auto actual = Records(error);
        size_t complete = 0;
        while (complete < ends.size() && ends[complete] <= length) ++complete;
        // Lengths 0 and 1 are left to the size check below, where they must give no records at
        // all. From 2 bytes on, something was there and could not be read, so one damaged record
        // is expected.
        if (complete == 0 && length > 1) {
            // Not even the first record: damaged, never success.
            ASSERT_EQ(actual.size(), 1u);
            EXPECT_EQ(error.Code(), Common::kDamagedErrorCode);
            continue;
        }
        ASSERT_EQ(actual.size(), complete);
        for (size_t i = 0; i < complete; ++i) ExpectSameRecord(actual[i], expected[i]);
    }
}

TEST(ErrorTextTest, EveryByteFlipKeepsTheRecordsBeforeIt) {
    const Error original = ThreeRecordChain();
    const std::vector<unsigned char> bytes = Serialize(original);
    const auto expected = Records(original);
    std::vector<size_t> ends;
    size_t end = 1;
    for (const ErrorRecord* record : expected) {
        end += Serialize(Adopt(record->kind->Clone(record))).size() - 1;
        ends.push_back(end);
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        // Counts the records that end at or before the changed byte. Since ends[i] is one past the
        // last byte of record i, a change at exactly ends[i] belongs to the next record.
        size_t intact = 0;
        while (intact < ends.size() && ends[intact] <= at) ++intact;
        // Each bit flipped alone, the byte inverted, and the byte made 0.
        std::vector<unsigned> values = {bytes[at] ^ 0xFFu, 0};
        for (unsigned bit = 0; bit < 8; ++bit) values.push_back(bytes[at] ^ (1u << bit));
        for (const unsigned value : values) {
            // Skips the zero, or the flip that yields the same value, when it would leave the
            // block unchanged.
            if (value == bytes[at]) continue;
            std::vector<unsigned char> changed = bytes;
            changed[at] = static_cast<unsigned char>(value);
            const Error error = DeserializeExactly(changed);
            const auto actual = Records(error);
            // With a wrong tag nothing after it is read, so the whole block counts as damaged.
            if (at == 0) {
                ASSERT_EQ(error.Code(), Common::kDamagedErrorCode) << "tag " << value;
                continue;
            }
            ASSERT_FALSE(error.IsSuccess()) << "byte " << at << " = " << value;
            // Only a lower bound can be asked for: a changed byte may still form a readable
            // record, so the chain can go on past the change.
            ASSERT_GE(actual.size(), intact) << "byte " << at << " = " << value;
            for (size_t i = 0; i < intact; ++i) ExpectSameRecord(actual[i], expected[i]);
            // Whatever was read renders and writes again.
            (void)Common::ErrorToText(error);
            ASSERT_EQ(Records(DeserializeExactly(Serialize(error))).size(), actual.size());
            // The checks in ExpectSameRecord do not leave the loops by themselves; stopping at the
            // first bad value keeps one fault from being reported for each remaining byte.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A byte form written by hand: the tag, then records of (code, site, text, entries).
class Bytes {
  public:
    // Calls are chained as Record, then its entries, then End. Nothing checks this order or the
    // values, so that a test can also write malformed blocks.
    Bytes() { bytes_.push_back(0x01); }
    Bytes& Record(uint32_t code, uint64_t site, const char* text) {
        // Numbers go out lowest byte first: code 0x40007 becomes 07 00 04 00. Code and site
        // together make a fixed head of 12 bytes before the text.
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(code >> (8 * i)));
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<unsigned char>(site >> (8 * i)));
        return String(text);
    }
    // An entry is a zero-terminated name, one type byte and the value. The type is written as
    // given, which lets a test use an unknown one such as 'X'.
    Bytes& Text(const char* name, char type, const char* value) {
        String(name);
        bytes_.push_back(static_cast<unsigned char>(type));
        return String(value);
    }
    Bytes& Number(const char* name, uint64_t value) {
        String(name);
        bytes_.push_back('N');
        // The eight bytes have no terminator, so zero bytes inside the number do not end it.
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }
    Bytes& End() {
        // The zero stands where the next entry's name would begin, so it reads as an empty name
        // and closes the record.
        bytes_.push_back(0);
        return *this;
    }
    // The reference ends with the builder, which is mostly a temporary here; callers copy the
    // bytes or use them within the same expression.
    const std::vector<unsigned char>& Get() const { return bytes_; }

  private:
    Bytes& String(const char* text) {
        // The + 1 takes the terminating zero along.
        bytes_.insert(bytes_.end(), text, text + std::strlen(text) + 1);
        return *this;
    }
    std::vector<unsigned char> bytes_;
};

TEST(ErrorTextTest, ByteFormEdgeCases) {
    // An empty error is the tag alone and reads back empty.
    EXPECT_EQ(Serialize(Error()), std::vector<unsigned char>{0x01});
    EXPECT_TRUE(DeserializeExactly(Serialize(Error())).IsSuccess());

    // Without a line there is no "$line" entry, and the line reads back as 0.
    const Error noLine(0x9, u"x", Common::ErrorLocation{0x77, "f.cpp", "F", 0});
    const std::vector<unsigned char> noLineBytes = Serialize(noLine);
    // The string is built from the whole range, so the search does not stop at the zeros between
    // the fields.
    EXPECT_EQ(std::string(noLineBytes.begin(), noLineBytes.end()).find("$line"), std::string::npos);
    const Error noLineBack = DeserializeExactly(noLineBytes);
    ASSERT_FALSE(noLineBack.IsSuccess());
    EXPECT_EQ(noLineBack.Record()->location.line, 0u);
    EXPECT_STREQ(noLineBack.Record()->location.file, "f.cpp");

    // A function without a file, and an empty wide parameter, come back as they were.
    for (const Error& original :
         {Error(0x9, u"x", Common::ErrorLocation{0x77, nullptr, "OnlyFunction", 5}),
          EmptyWideError(Common::ErrorLocation{0x78, nullptr, nullptr, 0})}) {
        const Error back = DeserializeExactly(Serialize(original));
        ASSERT_EQ(Records(back).size(), 1u);
        ExpectSameRecord(back.Record(), original.Record());
    }

    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        size_t records;  // a damaged block gives one record of its own
    } kCases[] = {
        {"one record", Bytes().Record(1, 2, "t").End().Get(), 1},
        {"wrong tag",
         [] {
             auto b = Bytes().Record(1, 2, "t").End().Get();
             b[0] = 0x02;
             return b;
         }(),
         1},
        {"first code 0", Bytes().Record(0, 2, "t").End().Record(1, 2, "t").End().Get(), 1},
        {"later code 0", Bytes().Record(1, 2, "t").End().Record(0, 2, "t").End().Get(), 1},
        {"type X", Bytes().Record(1, 2, "").End().Record(3, 4, "").Text("p", 'X', "v").End().Get(),
         1},
        {"malformed UTF-8 text", Bytes().Record(1, 2, "").End().Record(3, 4, "\xc3(").End().Get(),
         1},
        {"malformed UTF-8 W value",
         Bytes().Record(1, 2, "").End().Record(3, 4, "").Text("w", 'W', "\xff").End().Get(), 1},
        {"name with a comma",
         Bytes().Record(1, 2, "").End().Record(3, 4, "").Text("a,b", 'A', "v").End().Get(), 1},
        {"short N",
         [] {
             auto b = Bytes().Record(1, 2, "").End().Record(3, 4, "").Number("n", 5).End().Get();
             // The block ends with the eight bytes of the number and the end byte, so dropping
             // four leaves five bytes of the value.
             b.resize(b.size() - 4);
             return b;
         }(),
         1},
        // Fewer than 12 bytes after a record end the chain.
        {"trailing bytes",
         [] {
             auto b = Bytes().Record(1, 2, "").End().Get();
             b.insert(b.end(), 11, 0x41);
             return b;
         }(),
         1},
        {"location with other types stays a parameter",
         Bytes().Record(1, 2, "").Number("$file", 9).Text("$line", 'A', "x").End().Get(), 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A count of 1 can mean a good first record or the damaged one, so this table checks only
        // where a chain stops; DamagedBlocksNeverReadAsSuccess checks the codes.
        EXPECT_EQ(Records(DeserializeExactly(c.bytes)).size(), c.records);
    }
    // A first record needs at least the tag and its 12-byte head, 13 bytes, so 2 to 12 are too
    // short. Filling with 0x01 keeps the tag valid and leaves the length as the only fault.
    for (size_t length = 2; length < 13; ++length) {
        std::vector<unsigned char> shortBlock(length, 0x01);
        EXPECT_EQ(DeserializeExactly(shortBlock).Code(), Common::kDamagedErrorCode) << length;
    }

    // Location entries of other types are ordinary parameters.
    const Error odd = DeserializeExactly(
        Bytes().Record(1, 2, "").Number("$file", 9).Text("$line", 'A', "x").End().Get());
    EXPECT_EQ(odd.Record()->location.file, nullptr);
    EXPECT_EQ(odd.Record()->location.line, 0u);
    // The names come back in the order they were written, and no "$module" is added because the
    // block has none.
    EXPECT_STREQ(odd.FieldNames(), "$file,$line");
    EXPECT_EQ(odd.NumberParam("$file"), 9u);
    EXPECT_STREQ(odd.StringParam("$line"), "x");
}

// Bytes that hold no readable record give a record of their own instead of success; nothing
// at all and the tag alone are the only forms of an empty error.
TEST(ErrorTextTest, DamagedBlocksNeverReadAsSuccess) {
    Error chain(0x40007, u"caf\u00e9 closed", ERROR_LOCATION());
    chain.SetCause(ThreeRecordChain());
    const std::vector<unsigned char> whole = Serialize(chain);
    // Keeps the cuts and the index below within the block. The first 20 bytes end inside the text:
    // 13 for tag and head, then seven, up to the "c" of "closed".
    ASSERT_GT(whole.size(), 20u);
    // The tag, the code, the site id and "caf": the first byte of the "é" of the first text.
    const size_t accent = 1 + 12 + 3;
    ASSERT_EQ(whole[accent], 0xc3);
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        uint32_t code;  // of the first record; 0: an empty error
    } kCases[] = {
        {"no bytes", {}, 0},
        {"the tag alone", {0x01}, 0},
        {"the first 20 bytes", {whole.begin(), whole.begin() + 20}, Common::kDamagedErrorCode},
        {"all but the last byte", {whole.begin(), whole.end() - 1}, 0x40007},
        {"a bad UTF-8 byte in the first text",
         [&] {
             auto b = whole;
             // 0xff cannot occur in UTF-8, while the code and the site before it stay readable;
             // the damage lies in the text alone.
             b[accent] = 0xff;
             return b;
         }(),
         Common::kDamagedErrorCode},
        {"another tag",
         [&] {
             auto b = whole;
             b[0] = 0x00;
             return b;
         }(),
         Common::kDamagedErrorCode},
        {"twelve bytes", {whole.begin(), whole.begin() + 12}, Common::kDamagedErrorCode},
        {"a first code 0", Bytes().Record(0, 2, "t").End().Get(), Common::kDamagedErrorCode},
        {"a first record without its end", Bytes().Record(5, 2, "text").Get(),
         Common::kDamagedErrorCode},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Error error = DeserializeExactly(c.bytes);
        EXPECT_EQ(error.Code(), c.code);
        // The remaining checks describe the damaged record and do not fit the empty errors or the
        // chain that lost only its last record.
        if (c.code != Common::kDamagedErrorCode) continue;
        EXPECT_EQ(Records(error).size(), 1u);
        EXPECT_EQ(error.Text(), u"The error information is damaged.");
        EXPECT_STREQ(error.Record()->location.function, "DeserializeError");
        const std::u16string text = Common::ErrorToText(error);
        EXPECT_EQ(text.find(u"Success"), std::u16string::npos);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // beginning of the text.
        EXPECT_EQ(text.rfind(u"Error 0xfff3: The error information is damaged.", 0), 0u)
            << Narrow(text);
        // The record travels on like any other.
        EXPECT_EQ(DeserializeExactly(Serialize(error)).Code(), Common::kDamagedErrorCode);
    }
}

TEST(ErrorTextTest, RebuildingOnSeveralThreadsSharesInternedNames) {
    const std::vector<unsigned char> bytes = Serialize(ThreeRecordChain());
    std::vector<std::thread> threads;
    // Sized before the threads start, so the elements do not move, and each thread writes only its
    // own.
    std::vector<const char*> files(4);
    for (size_t t = 0; t < files.size(); ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const Error error = DeserializeExactly(bytes);
                // The pointer is read after its error is gone, so the name must outlive the
                // records that use it.
                files[t] = error.Record()->location.file;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Compares addresses, not characters: equal names must be stored once for all four threads.
    // The text itself is checked below.
    for (const char* file : files) EXPECT_EQ(file, files[0]);
    EXPECT_STREQ(files[0], "tests/core/error_text_test.cpp");
}

}  // namespace
