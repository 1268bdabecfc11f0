/*
 * Checks the Base64 encoder and decoders against fixed cases, caller-supplied tables and the
 * command-line tools. The helpers wrap the pointer-based calls: each sizes a buffer, passes the
 * input range, and cuts the result at the returned end pointer, with null turned into "<fail>".
 * The 16-bit decoder insists on padding, while the 8-bit one takes a table and a strict flag that
 * decides how padding is treated. The last test sends a large random file through both decoders.
 */
#include "core/base64.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Common::kBase64Alphabet;
using Common::kBase64DecodeTable;

// The buffer is sized before the padding choice is known, and the returned end gives the true
// length: one byte without padding yields 2 units where the padded form has 4.
std::u16string Encode(const std::string& bytes, bool pad = true) {
    std::u16string out(Common::Base64EncodedLength(bytes.size()), u'\0');
    auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    char16_t* end =
        Common::Base64EncodeToUtf16(out.data(), data, data + bytes.size(), kBase64Alphabet, pad);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// The decoded bytes, or "<fail>" when the text is not valid Base64.
std::string Decode(const std::u16string& text) {
    // Full groups give 3 bytes per 4 units, and the extra 3 cover a remainder: 7 units make room
    // for 6 bytes. Skipped blanks merely leave space unused.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    auto* data = reinterpret_cast<uint8_t*>(out.data());
    uint8_t* end = Common::Base64DecodeFromUtf16(data, text.data(), text.data() + text.size(),
                                                 kBase64DecodeTable.data());
    // Null alone means failure. Empty text must return the start of the buffer, which gives an
    // empty result instead.
    if (!end) return "<fail>";
    out.resize(static_cast<size_t>(end - data));
    return out;
}

// Widens character by character, which is right for ASCII such as the tools' output; a byte from
// 0x80 up could turn negative and widen to another unit.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Returns the command's stdout, zero bytes included. If no pipe can be opened the text is empty,
// and the caller's comparison has to notice it.
std::string RunAndRead(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // For a pipeline the shell reports the status of the last command, so a failure further left
    // shows only in the output.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// "M" is 01001101: its first six bits are 19, "T", and the other two, filled up with zeros, are
// 16, "Q". The case with a leading zero byte passes its length explicitly, since a plain literal
// would end there. Inputs of whole groups look the same in both forms.
TEST(Base64Test, EncodesFinalGroupsWithAndWithoutPadding) {
    const struct {
        std::string bytes;
        std::u16string padded, unpadded;
    } kCases[] = {
        {"", u"", u""},
        {"M", u"TQ==", u"TQ"},
        {"Ma", u"TWE=", u"TWE"},
        {"Man", u"TWFu", u"TWFu"},
        {std::string("\0\xff\x80", 3), u"AP+A", u"AP+A"},
        {"Many", u"TWFueQ==", u"TWFueQ"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Encode(c.bytes, true), c.padded);
        EXPECT_EQ(Encode(c.bytes, false), c.unpadded);
    }
}

TEST(Base64Test, DecodeAcceptsOnlyWellFormedText) {
    const struct {
        std::u16string text;
        std::string result;
    } kCases[] = {
        {u"TWFu", "Man"},
        {u" TW\r\nFu\t\n", "Man"},
        {u"TQ==", "M"},
        {u"TQ= =", "M"},
        {u"TWE=", "Ma"},
        {u"TWE= \r\n", "Ma"},
        {u"", ""},
        {u"TQ=", "<fail>"},    // the second "=" is missing
        {u"TQ=x", "<fail>"},   // another character instead of it
        {u"TQ", "<fail>"},     // padding is required
        {u"TQ==x", "<fail>"},  // nothing but blanks after the padding
        {u"TQ==TWFu", "<fail>"},
        {u"TWE==", "<fail>"},
        {u"T===", "<fail>"},  // padding after one character
        {u"=", "<fail>"},
        {u"TW-u", "<fail>"},       // not in the alphabet
        {u"TW\u00e9u", "<fail>"},  // a unit above 127
        {u"TW\u0100u", "<fail>"},
    };
    for (const auto& c : kCases) {
        // Narrowing may garble the non-ASCII cases, but this text only labels a failure.
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(Decode(c.text), c.result);
    }
}

TEST(Base64Test, CallerTablesDriveBothDirections) {
    // The URL-safe alphabet of RFC 4648.
    static constexpr char kUrlAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    constexpr auto kUrlTable = Common::MakeBase64DecodeTable(kUrlAlphabet);
    // In groups of six bits these bytes are 62, 63, 62, 63, so they use just the two digits in
    // which the alphabets differ. The buffers fit exactly, which leaves no room for a terminator.
    const uint8_t bytes[] = {0xfb, 0xff, 0xbf};
    char16_t text[4];
    ASSERT_EQ(Common::Base64EncodeToUtf16(text, bytes, bytes + 3, kUrlAlphabet, true), text + 4);
    EXPECT_EQ(std::u16string(text, 4), u"-_-_");
    uint8_t back[3];
    ASSERT_EQ(Common::Base64DecodeFromUtf16(back, text, text + 4, kUrlTable.data()), back + 3);
    EXPECT_EQ(std::string(back, back + 3), std::string(bytes, bytes + 3));
    // The standard table must refuse the same text, which proves that the decoder follows the
    // table it is given.
    EXPECT_EQ(Common::Base64DecodeFromUtf16(back, text, text + 4, kBase64DecodeTable.data()),
              nullptr);
}

// The 8-bit decoder's result, or "<fail>"; the output buffer is as small as it may be.
std::string DecodeNarrow(const std::string& text, const uint8_t* table, bool strict) {
    // Rounds down to slightly more than the result needs: 4 digits give room for 4 bytes and
    // decode to 3, and empty text still gets 1.
    std::string out((3 * text.size() + 6) / 4, '\0');
    auto* data = reinterpret_cast<uint8_t*>(out.data());
    uint8_t* end =
        Common::Base64DecodeWithTable(data, text.data(), text.data() + text.size(), table, strict);
    if (!end) return "<fail>";
    out.resize(static_cast<size_t>(end - data));
    return out;
}

// Strict mode demands complete padding. Lenient mode takes two digits with no "=" or one, but not
// two. In "QQ" the digits hold 12 bits, 8 for "A" and 4 left over; a single digit has too few bits
// for a byte and fails in both modes. The tables disagree only on the last two alphabet digits.
TEST(Base64Test, NarrowDecoderStrictAndLenientWithBothTables) {
    const struct {
        std::string text;
        std::string standardStrict, standardLenient, urlStrict, urlLenient;
    } kCases[] = {
        {"", "", "", "", ""},
        {"QQ==", "A", "<fail>", "A", "<fail>"},  // lenient: "=" after two digits ends them
        {"QQ=", "<fail>", "A", "<fail>", "A"},
        {"QQ", "<fail>", "A", "<fail>", "A"},
        {"QUI", "<fail>", "AB", "<fail>", "AB"},
        {"QUI=", "AB", "AB", "AB", "AB"},
        {"QUJD", "ABC", "ABC", "ABC", "ABC"},
        {" QU\r\nJD\t", "ABC", "ABC", "ABC", "ABC"},
        {"QQ= \n", "<fail>", "A", "<fail>", "A"},
        {"QQ= =", "A", "<fail>", "A", "<fail>"},
        {"Q", "<fail>", "<fail>", "<fail>", "<fail>"},
        {"Q===", "<fail>", "<fail>", "<fail>", "<fail>"},
        {"QUJD=", "<fail>", "<fail>", "<fail>", "<fail>"},
        {"QQ=x", "<fail>", "<fail>", "<fail>", "<fail>"},
        {"Q.Q", "<fail>", "<fail>", "<fail>", "<fail>"},
        {"QU\xc3\xa9", "<fail>", "<fail>", "<fail>", "<fail>"},  // bytes from 0x80 up
        {"-_-_", "<fail>", "<fail>", "\xfb\xff\xbf", "\xfb\xff\xbf"},
        {"+/+/", "\xfb\xff\xbf", "\xfb\xff\xbf", "<fail>", "<fail>"},
        {"d2w9MQ", "<fail>", "wl=1", "<fail>", "wl=1"},
    };
    const uint8_t* standard = kBase64DecodeTable.data();
    const uint8_t* url = Common::kBase64UrlDecodeTable.data();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DecodeNarrow(c.text, standard, true), c.standardStrict);
        EXPECT_EQ(DecodeNarrow(c.text, standard, false), c.standardLenient);
        EXPECT_EQ(DecodeNarrow(c.text, url, true), c.urlStrict);
        EXPECT_EQ(DecodeNarrow(c.text, url, false), c.urlLenient);
    }
}

// 1048577 is 3 * 349525 + 2, so the text ends in three digits and one "=".
TEST(Base64Test, RandomMebibyteMatchesTheBase64ToolAndDecodesBack) {
    std::string dir = ::testing::TempDir() + "base64_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/random.bin";
    // An odd length, so the final group is padded.
    RunAndRead("head -c 1048577 /dev/urandom > " + file);
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators read raw bytes, whereas formatted reading would skip blanks in the
    // random data.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 1048577u);

    // With -w0 the tool writes neither line breaks nor a final line feed, so the whole output can
    // be compared.
    const std::string expected = RunAndRead("base64 -w0 " + file);
    const std::u16string encoded = Encode(bytes);
    // Comparing inside EXPECT_TRUE keeps a failure from printing over a million characters.
    EXPECT_TRUE(encoded == Widen(expected)) << "differs from base64 -w0";
    EXPECT_TRUE(Decode(encoded) == bytes) << "does not decode back";
    // The tool's wrapped form (76 columns, line feeds) decodes to the same bytes.
    EXPECT_TRUE(Decode(Widen(RunAndRead("base64 " + file))) == bytes);
    EXPECT_TRUE(DecodeNarrow(expected, kBase64DecodeTable.data(), true) == bytes);
    // The tool's URL-safe form without padding, as the lenient URL decoder reads it.
    const std::string url = RunAndRead("basenc --base64url -w0 " + file + " | tr -d =");
    // The three digits left at the end without their "=" need the lenient mode.
    EXPECT_TRUE(DecodeNarrow(url, Common::kBase64UrlDecodeTable.data(), false) == bytes);
    RunAndRead("rm -rf " + dir);
}

}  // namespace
