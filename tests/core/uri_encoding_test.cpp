/*
 * Checks percent-escaping of bytes and its decoding. Escaping is compared with the output of
 * Python's quote over all 256 byte values, then pinned by short examples and by a round trip
 * through the decoder. The error tests follow the chain that DecodeSymbols builds, an outer error
 * with position and symbols over the cause from StringToHexDigit. They also search the text, the
 * byte form and the parameters of the error for parts of the input.
 */
#include "core/uri_encoding.h"

#include <gtest/gtest.h>

#include "support/shell.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/error_text.h"
#include "core/text_conversion.h"

namespace {

using Common::DecodeSymbols;
using Common::UriEscape;

// The counter is an int because an unsigned char would wrap to 0 and never reach 256. The result
// contains a zero byte, so it must be passed on with its length.
std::string AllBytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

std::string RunAndRead(const std::string& command) { return TestSupport::ShellOutput(command); }

// What Python's urllib.parse.quote makes of all 256 bytes with the given safe characters, its
// hexadecimal digits in lower case.
std::string PythonQuote(const std::string& safe) {
    // The safe characters travel in the environment because they include a single quote, which
    // would end the quoted shell argument. The last argument replaces the value left by the
    // previous case.
    setenv("URI_TEST_SAFE", safe.c_str(), 1);
    return RunAndRead(
        "/usr/bin/python3 -c '"
        "import os, re, sys, urllib.parse\n"
        "q = urllib.parse.quote(bytes(range(256)), safe=os.environ[\"URI_TEST_SAFE\"])\n"
        "sys.stdout.write(re.sub(\"%[0-9A-F]{2}\", lambda m: m.group(0).lower(), q))\n'");
}

TEST(UriEncodingTest, EscapeOfAllBytesMatchesPythonQuote) {
    // Beyond letters, digits and "-._~" (which quote always keeps), these stay in every mode.
    const std::string always = "!$'()*,|";
    // The modes are bit flags that add up. The slash flag keeps both "/" and "\", which is how the
    // nine bits of 0x1ff keep ten characters.
    const struct {
        unsigned mode;
        std::string keeps;
    } kCases[] = {
        {0, ""},
        {Common::kUriKeepSlash, "/\\"},
        {Common::kUriKeepAt | Common::kUriKeepColon, "@:"},
        {0x1ff, "/\\?:&=+@%;"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mode);
        const std::string expected = PythonQuote(always + c.keeps);
        // Stops here when Python gave no output, instead of comparing against an empty string.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(UriEscape(AllBytes(), c.mode), expected);
    }
}

TEST(UriEncodingTest, EscapeExamples) {
    EXPECT_EQ(UriEscape("a@b:c/d", 0), "a%40b%3ac%2fd");
    EXPECT_EQ(UriEscape("Az09-._~!*", 0), "Az09-._~!*");
    EXPECT_EQ(UriEscape("\xe9 %", 0), "%e9%20%25");
    EXPECT_EQ(UriEscape("", 0), "");
}

// With "%" kept, literal and escaped text look alike: "%41" would pass through unchanged and then
// decode to "A".
TEST(UriEncodingTest, DecodeIsTheInverseOfEscape) {
    // Every mode but the one that keeps "%" as it is.
    for (unsigned mode : {0u, 0x1ffu & ~unsigned{Common::kUriKeepPercent}})
        EXPECT_EQ(DecodeSymbols(UriEscape(AllBytes(), mode)), AllBytes()) << mode;
    // An escape needs two characters after the "%". A shorter rest at the end of the text is
    // copied as it is, so "%41%4" gives "A%4".
    const struct {
        const char* text;
        const char* decoded;
    } kCases[] = {
        {"a%40b", "a@b"}, {"%2F", "/"},   {"%2f%2F", "//"}, {"a%4", "a%4"},     {"%", "%"},
        {"a%", "a%"},     {"%41%", "A%"}, {"%41%4", "A%4"}, {"plain", "plain"}, {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DecodeSymbols(c.text), c.decoded);
    }
}

// The position is the zero-based offset of the "%" that starts the first bad escape. In
// "ok%41%4x%zz" that is 5, and the later "%zz" is not reached. The byte 0xe9 must arrive as
// U+00E9, not sign-extended; its literal is split so that the following "0" is not read as part of
// the hex escape.
TEST(UriEncodingTest, BadDigitGivesChainedErrors) {
    const struct {
        const char* text;
        char16_t symbol;
        const char* position;
        const char* symbols;
    } kCases[] = {{"a%zz", u'z', "1", "%zz"},
                  {"%4g", u'g', "0", "%4g"},
                  {"x%%41", u'%', "1", "%%4"},
                  {"%\xe9"
                   "0",
                   u'\u00e9', "0", "%\xe9"
                   "0"},
                  {"ok%41%4x%zz", u'x', "5", "%4x"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        try {
            DecodeSymbols(c.text);
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.Code(), Common::kUriDecodeFailedCode);
            EXPECT_EQ(error.Text(), u"Failed to parse URL-encoded string.");
            EXPECT_STREQ(error.StringParam("position"), c.position);
            EXPECT_STREQ(error.StringParam("symbols"), c.symbols);
            // The whole input is not attached to the error under this name.
            EXPECT_EQ(error.StringParam("string"), nullptr);
            EXPECT_STREQ(error.FieldNames(), "position,symbols,$module");
            EXPECT_STREQ(error.StringParam("$module"), Common::kModuleTag);
            EXPECT_STREQ(error.Record()->location.function, "DecodeSymbols");

            const Common::ErrorRecord* cause = error.Record()->next;
            ASSERT_NE(cause, nullptr);
            const Common::Error causeError =
                Common::Error::FromRecord(const_cast<Common::ErrorRecord*>(cause));
            EXPECT_EQ(causeError.Code(), Common::kUriBadSymbolCode);
            EXPECT_EQ(causeError.Text(), u"Incorrect symbol after the percent sign (%) in URI.");
            ASSERT_NE(causeError.WideParam("symbol"), nullptr);
            EXPECT_EQ(std::u16string(causeError.WideParam("symbol")), std::u16string(1, c.symbol));
            EXPECT_STREQ(causeError.FieldNames(), "symbol,$module");
            // The symbol is stored as wide text, so reading it as a number gives 0.
            EXPECT_EQ(causeError.NumberParam("symbol"), 0u);
            EXPECT_STREQ(causeError.Record()->location.function, "StringToHexDigit");
            EXPECT_EQ(cause->next, nullptr);
        }
    }
}

// The decoder's input is a proxy user name or password: no part of it beyond the bad escape
// reaches the error's parameters, its text or its byte form.
TEST(UriEncodingTest, DecodeErrorsKeepTheInputOut) {
    // A null symbols entry marks input that must decode without an error; the loop then moves on
    // to the next case.
    const struct {
        const char* input;
        const char* secret;
        const char* symbols;
    } kCases[] = {
        {"hunter2%zz", "hunter2", "%zz"},
        {"%g0correct horse", "correct horse", "%g0"},
        {"p%40ss%2word%41", "p%40ss", "%2w"},
        {"user%3asecret%", "secret", nullptr},  // a "%" at the end is no escape
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        try {
            const std::string decoded = DecodeSymbols(c.input);
            EXPECT_EQ(c.symbols, nullptr) << decoded;
            continue;
        } catch (const Common::Error& error) {
            ASSERT_NE(c.symbols, nullptr);
            EXPECT_STREQ(error.StringParam("symbols"), c.symbols);
            std::string text;
            Common::Utf16ToUtf8(text, Common::ErrorToText(error).c_str());
            EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
            uint32_t length = 0;
            // The caller owns the returned array. The length is passed on because the bytes may
            // contain zeros, which would cut a plain C string short.
            const std::unique_ptr<unsigned char[]> bytes(Common::SerializeError(error, &length));
            const std::string serialized(reinterpret_cast<const char*>(bytes.get()), length);
            EXPECT_EQ(serialized.find(c.secret), std::string::npos);
            for (const char* name : {"position", "symbols", "string", "$module"}) {
                const char* value = error.StringParam(name);
                if (value) {
                    EXPECT_EQ(std::string(value).find(c.secret), std::string::npos) << name;
                }
            }
        }
    }
}

TEST(UriEncodingTest, HexDigits) {
    const std::string digits = "0123456789abcdefABCDEF";
    // Indexes 0 to 15 are the digit values themselves. The upper-case letters start at index 16,
    // so "A" gives 16 - 6 = 10.
    for (size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(Common::StringToHexDigit(digits[i]), i < 16 ? i : i - 6) << digits[i];
    // These are mostly the direct neighbours of the valid ranges, such as "/" before "0" and "g"
    // after "f". The explicit length 8 keeps the zero byte and the space after it.
    for (char c : std::string("gG/:@`\0 ", 8))
        EXPECT_THROW(Common::StringToHexDigit(c), Common::Error) << int(c);
}

}  // namespace
