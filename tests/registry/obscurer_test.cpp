/*
 * Checks that obscured strings and byte vectors turn back into the originals, and pins the stored
 * form of each. A string gets an 11-unit marker in front, is scrambled as UTF-16LE bytes and
 * written as Base64, while binary data is scrambled alone and keeps its length. The fixture loads
 * libcrypto once, before the first test, and gives each test its own obscurer. Some tests also
 * call FileUtils::ScrambleBuffer directly, with 1 to scramble and 0 to reverse it, to compare the
 * form or to build malformed input by hand.
 */
#include "registry/obscurer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/library_loader.h"
#include "files/scramble.h"
#include "registry/protected_storage_settings.h"
#include "session_test_support.h"

namespace {

using namespace SessionTest;
using Serialization::Obscurer;

class ObscurerTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Common::try_load("libcrypto.so.3")); }

    // Widens char by char without decoding, so the input must be ASCII; a UTF-8 sequence would
    // become several wrong units.
    static std::u16string W(const std::string& ascii) {
        return std::u16string(ascii.begin(), ascii.end());
    }
    static std::string Narrow(const std::u16string& text) {
        std::string ascii;
        for (const char16_t unit : text) {
            // A non-fatal check, because gtest's ASSERT macros can't be used in a function that
            // returns a value.
            EXPECT_LT(unit, 128) << "not Base64";
            ascii.push_back(static_cast<char>(unit));
        }
        return ascii;
    }

    const std::unique_ptr<Obscurer> obscurer_ = Serialization::CreateBlowfishObscurer();
};

// Random texts of every length up to 200 units: ASCII, Latin-1, other BMP characters and
// surrogate pairs of characters outside the BMP.
std::vector<std::u16string> RandomTexts() {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(20);
    std::vector<std::u16string> texts;
    for (size_t length = 0; length <= 200; ++length) {
        std::u16string text;
        while (text.size() < length) {
            switch (random() % 4) {
                case 0:
                    text.push_back(static_cast<char16_t>(0x20 + random() % 0x5F));
                    break;
                case 1:
                    text.push_back(static_cast<char16_t>(0xA0 + random() % 0x60));
                    break;
                case 2:
                    // The highest value is 0xD7FF, just below the surrogates, so no unpaired
                    // surrogate gets in.
                    text.push_back(static_cast<char16_t>(0x100 + random() % 0xD700));
                    break;
                default: {
                    // A pair needs two units; with room for one, this leaves the switch and the
                    // loop draws again, so the text ends at exactly the wanted length.
                    if (text.size() + 2 > length) break;
                    const uint32_t code = 0x10000 + random() % 0x100000;
                    // For example, U+1F511 leaves 0xF511, whose upper bits 0x3D and lower ten bits
                    // 0x111 give the pair D83D DD11.
                    text.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
                    text.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
                }
            }
        }
        texts.push_back(text);
    }
    texts.push_back(u"p\u00e4\u00df w\u00f6rd \u20ac \U0001F511\U00010348");
    return texts;
}

TEST_F(ObscurerTest, TextsComeBackWithTheLengthOfTheirBase64) {
    for (const std::u16string& text : RandomTexts()) {
        SCOPED_TRACE(U8(text));
        const std::u16string obscured = obscurer_->ObscureString(text);
        // The marker takes 22 bytes and each unit 2, rounded up to groups of 3 bytes. One unit
        // makes 24 bytes and 32 characters, two make 26 bytes and 36 characters.
        EXPECT_EQ(obscured.size(), 4 * ((22 + 2 * text.size() + 2) / 3));
        EXPECT_EQ(obscurer_->UnobscureString(obscured), text);
    }
    EXPECT_EQ(obscurer_->ObscureString(u"").size(), 32u);
    EXPECT_EQ(obscurer_->UnobscureString(obscurer_->ObscureString(u"")), u"");
}

// The obscured text as the base64 tool decodes it is the scrambled UTF-16LE bytes of the
// marker and the text.
TEST_F(ObscurerTest, TheFormIsBase64OfTheScrambledMarkerAndText) {
    const std::u16string text = u"Administrator \u00e9\U0001F600";
    const std::string obscured = Narrow(obscurer_->ObscureString(text));
    std::string decoded;
    // printf %s adds no newline to the input. The decoded bytes may include zeros, so the code
    // below goes by decoded.size().
    ASSERT_EQ(Common::RunAndReadOutput(
                  decoded, "printf %s " + Common::QuoteShellArgument(obscured) + " | base64 -d"),
              0);
    const SharedBuffer plain = FileUtils::ScrambleBuffer(decoded.data(), decoded.size(), 0);
    std::u16string units;
    for (size_t i = 0; i + 1 < plain.Size(); i += 2)
        units.push_back(static_cast<char16_t>(plain.Data()[i] | plain.Data()[i + 1] << 8));
    EXPECT_EQ(units, std::u16string(Serialization::detail::kObscurerMarker, 11) + text);
}

TEST_F(ObscurerTest, ObscuringIsDeterministicAndKeepsSharedBeginnings) {
    const std::u16string a = obscurer_->ObscureString(u"password-one");
    EXPECT_EQ(obscurer_->ObscureString(u"password-one"), a);
    const std::u16string b = obscurer_->ObscureString(u"password-two");
    EXPECT_NE(a, b);
    // 22 + 18 shared bytes ("password-") make 13 whole groups of 3: 52 equal characters.
    EXPECT_EQ(a.substr(0, 52), b.substr(0, 52));
    // The 14th group holds the last shared byte and then the first byte of "o" or "t", so the
    // difference must show within these 4 characters.
    EXPECT_NE(a.substr(0, 56), b.substr(0, 56));
}

TEST_F(ObscurerTest, WhiteSpaceInsideTheBase64IsSkipped) {
    const std::string obscured = Narrow(obscurer_->ObscureString(u"user@example"));
    std::string spaced;
    for (size_t i = 0; i < obscured.size(); ++i) {
        spaced += obscured[i];
        // The two intervals differ so that breaks fall at varying places within the groups of 4.
        // One lands after index 61, directly before the "==" of this 64-character form.
        if (i % 7 == 3) spaced += "\r\n";
        if (i % 5 == 1) spaced += " \t";
    }
    EXPECT_EQ(obscurer_->UnobscureString(W(spaced)), u"user@example");
}

// Failure is reported as an empty text, which a caller can't tell from an obscured empty text.
TEST_F(ObscurerTest, MalformedInputGivesTheEmptyText) {
    const std::string obscured = Narrow(obscurer_->ObscureString(u"secret"));
    // A whole obscured form of 11 units or fewer, and of an odd number of bytes.
    const auto base64OfScrambled = [](const std::string& plain) {
        const SharedBuffer scrambled = FileUtils::ScrambleBuffer(plain.data(), plain.size(), 1);
        return Base64(std::string(scrambled.Data(), scrambled.Data() + scrambled.Size()));
    };
    const std::string elevenUnits(22, 'x');
    // Longer than the 22-byte marker, so the input isn't rejected for being too short; the odd
    // byte count is what this case is about.
    const std::string oddBytes(25, 'x');
    struct Case {
        const char* what;
        std::u16string input;
    };
    const Case cases[] = {
        {"empty", u""},
        {"not Base64", W(obscured.substr(0, 8) + "!" + obscured.substr(9))},
        {"padding missing", W(obscured.substr(0, obscured.find('=')))},
        {"one '=' of two", W(obscured.substr(0, obscured.size() - 1))},
        {"text after the padding", W(obscured + "QQ==")},
        {"a unit above 127", W(obscured.substr(0, 4)) + u"\u00c1" + W(obscured.substr(5))},
        {"only the marker", W(base64OfScrambled(elevenUnits))},
        {"less than the marker", W(base64OfScrambled(elevenUnits.substr(0, 10)))},
        {"an odd number of bytes", W(base64OfScrambled(oddBytes))},
        {"decodes to nothing", u"===="},
    };
    // "secret" makes 22 + 12 = 34 bytes, one more than 11 whole groups, hence two '='. The padding
    // cases above depend on it.
    ASSERT_NE(obscured.find("=="), std::string::npos) << "secret must need two '='";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(obscurer_->UnobscureString(c.input), u"");
    }
    // Units narrow to their low byte before decoding: U+0141 stands for 'A'.
    std::u16string wide = W(obscured);
    ASSERT_EQ(wide[0] & 0xFF00, 0);
    // Sets the high byte and leaves the low byte as it was, so the narrowed text equals the valid
    // form.
    wide[0] = static_cast<char16_t>(0x0100 | wide[0]);
    EXPECT_EQ(obscurer_->UnobscureString(wide), u"secret");
}

TEST_F(ObscurerTest, BinaryKeepsItsLength) {
    const std::vector<uint8_t> five = {0x00, 0xFF, 0x10, 0x80, 0x7F};
    const std::vector<uint8_t> obscured = obscurer_->ObscureBinary(five);
    EXPECT_EQ(obscured.size(), 5u);
    EXPECT_NE(obscured, five);
    EXPECT_EQ(obscurer_->UnobscureBinary(obscured), five);
    // Unlike a string, binary data gets neither marker nor Base64: the result is the plain
    // scrambled bytes.
    EXPECT_EQ(ToBytes(FileUtils::ScrambleBuffer(five.data(), five.size(), 1)), obscured);
    EXPECT_TRUE(obscurer_->ObscureBinary({}).empty());
    EXPECT_TRUE(obscurer_->UnobscureBinary({}).empty());
    // These sizes include multiples of 8, Blowfish's block size in bytes, and lengths between
    // them, where a partial block must survive without padding.
    for (size_t size = 1; size < 40; ++size) {
        const Bytes data = Pattern(size, static_cast<uint32_t>(size));
        EXPECT_EQ(obscurer_->UnobscureBinary(obscurer_->ObscureBinary(data)), data);
    }
}

}  // namespace
