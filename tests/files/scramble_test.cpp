/*
 * Checks the scrambling primitive and the Base64 encoder against independent implementations.
 * Random inputs from fixed seeds are scrambled and compared with OpenSSL's low-level Blowfish
 * routines, then unscrambled again. Other tests show that calls share no state, that a separate
 * probe process gets the same bytes, and that a missing legacy provider yields a clear error. The
 * scrambling tests need libcrypto loaded first, which their fixture does; the Base64 test stands
 * apart and compares with the command line tools.
 */
#include "files/scramble.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/command.h"
#include "core/library_loader.h"
#include "files/scrambling_key.h"
#include "posix_test_support.h"

namespace {

using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;

using Bytes = std::vector<uint8_t>;

class ScrambleTest : public testing::Test {
  protected:
    // The primitive reaches libcrypto through the run-time loader, as the setup program does.
    void SetUp() override { ASSERT_TRUE(Common::try_load("libcrypto.so.3")); }
};

// The generator is passed by reference and advances, so each call gives new bytes, while the fixed
// seeds keep a failing input reproducible. Only the low 8 bits of each number are kept.
Bytes RandomBytes(std::mt19937& random, size_t size) {
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

Bytes ToBytes(const FileUtils::SharedBuffer& buffer) {
    return Bytes(buffer.Data(), buffer.Data() + buffer.Size());
}

// OpenSSL's own Blowfish CFB-64 (the low-level routines, which need no provider) with the
// build's key setting: the last 16 characters and their zero the key, the first 8 the IV.
Bytes ReferenceCfb64(const Bytes& input, bool encrypt) {
    // The 17 key bytes start at offset 8 and include the terminating zero, so the setting must
    // have 24 characters: 8 + 17 = 25 bytes with the zero.
    const char* setting = FileUtils::detail::kScramblingKeySetting;
    BF_KEY key;
    BF_set_key(&key, 17, reinterpret_cast<const unsigned char*>(setting + 8));
    unsigned char iv[8];
    // The cipher call advances the IV and num in place, so it works on a copy, and num starts at 0
    // for the beginning of a block.
    std::memcpy(iv, setting, 8);
    int num = 0;
    Bytes output(input.size());
    BF_cfb64_encrypt(input.data(), output.data(), static_cast<long>(input.size()), &key, iv, &num,
                     encrypt ? BF_ENCRYPT : BF_DECRYPT);
    return output;
}

TEST_F(ScrambleTest, EqualsOpenSslBlowfishCfb64AndRoundTrips) {
    std::mt19937 random(19);
    // The fixed lengths sit around the cipher's 8-byte block and the 4096 mark, where a partial
    // block or a buffer edge would go wrong. CFB pads nothing, so the output is as long as the
    // input, even at 0.
    std::vector<size_t> lengths = {0, 1, 7, 8, 9, 15, 16, 17, 4095, 4096};
    for (int i = 0; i < 100; ++i) lengths.push_back(random() % 4097);
    for (const size_t length : lengths) {
        const Bytes plain = RandomBytes(random, length);
        const FileUtils::SharedBuffer scrambled =
            FileUtils::ScrambleBuffer(plain.data(), plain.size(), 1);
        ASSERT_EQ(scrambled.Size(), length);
        EXPECT_EQ(scrambled.Empty(), length == 0);
        EXPECT_EQ(ToBytes(scrambled), ReferenceCfb64(plain, true)) << length;
        const FileUtils::SharedBuffer back =
            FileUtils::ScrambleBuffer(scrambled.Data(), scrambled.Size(), 0);
        EXPECT_EQ(ToBytes(back), plain) << length;
        // Unscrambling is OpenSSL's decryption, also of bytes that were never scrambled.
        EXPECT_EQ(ToBytes(FileUtils::ScrambleBuffer(plain.data(), plain.size(), 0)),
                  ReferenceCfb64(plain, false))
            << length;
    }
}

TEST_F(ScrambleTest, EveryCallStartsFromTheSameState) {
    const std::string text = "the same input, scrambled twice";
    const Bytes first = ToBytes(FileUtils::ScrambleBuffer(text.data(), text.size(), 1));
    // Any nonzero direction is meant to scramble, so -5 has to give the same bytes as 1; 0
    // unscrambles.
    const Bytes second = ToBytes(FileUtils::ScrambleBuffer(text.data(), text.size(), -5));
    EXPECT_EQ(first, second);
    // A prefix scrambles to the prefix of the whole: the state never carries over.
    const Bytes prefix = ToBytes(FileUtils::ScrambleBuffer(text.data(), 11, 1));
    // In CFB a byte depends only on the input up to it. 11 is no multiple of 8, so the cut falls
    // inside the second block.
    EXPECT_EQ(prefix, Bytes(first.begin(), first.begin() + 11));
}

TEST_F(ScrambleTest, AnotherProgramOfTheBuildScramblesAlike) {
    const std::string text = "shared by every program of one build";
    const Bytes ours = ToBytes(FileUtils::ScrambleBuffer(text.data(), text.size(), 1));
    std::string hex;
    // Two digits per byte with leading zeros, the same format the probe prints, so the strings can
    // be compared directly.
    for (uint8_t byte : ours) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    EXPECT_EQ(ShLine(std::string(SCRAMBLE_PROBE) + " " + Common::QuoteShellArgument(text)),
              "ok " + hex);
}

TEST_F(ScrambleTest, WithoutTheLegacyProviderItFailsClearly) {
    ScratchDir scratch;
    // The variable points OpenSSL's module search at an empty directory, so the legacy provider is
    // not found. It is set for the probe's process alone and leaves this one as it was.
    const std::string output =
        ShLine("OPENSSL_MODULES=" + Common::QuoteShellArgument(scratch.Path()) + " " +
               SCRAMBLE_PROBE + " abc");
    EXPECT_EQ(output,
              "error 0x25E0014 The scrambling cipher (Blowfish) is not available: OpenSSL's "
              "legacy provider cannot be loaded.");
}

TEST(EncodeBase64Test, EqualsTheBase64Tool) {
    ScratchDir scratch;
    std::mt19937 random(211);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 9; ++n) lengths.push_back(n);
    for (int i = 0; i < 6; ++i) lengths.push_back(random() % 3000);
    // 769 is 3 * 256 + 1, so the last group holds a single byte and the padded text ends in two
    // "=".
    lengths.push_back(769);  // more than one piece of the internal buffer, plus one byte
    const std::string urlAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (const size_t length : lengths) {
        const Bytes data = RandomBytes(random, length);
        const std::string file = scratch / "data";
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector may hand out a null pointer, so nothing is written and the file stays
        // empty.
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);

        // Room for the padded form, the longest one: 769 bytes give (769 + 2) / 3 * 4 = 1028
        // characters. The encoder returns the end of what it wrote, which sets the length of the
        // shorter unpadded result.
        std::string out((length + 2) / 3 * 4, '\0');
        auto encode = [&](const char* alphabet, bool pad) {
            char* end = FileUtils::EncodeBase64(out.data(), data.data(), data.data() + data.size(),
                                                alphabet, pad);
            return std::string(out.data(), end);
        };
        // -w0 turns off the tool's line breaks, which the encoder does not produce.
        const std::string expected = Sh("base64 -w0 data", scratch.Path());
        EXPECT_EQ(encode(Common::kBase64Alphabet, true), expected) << length;
        std::string unpadded = expected;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(encode(Common::kBase64Alphabet, false), unpadded) << length;
        EXPECT_EQ(encode(urlAlphabet.c_str(), true),
                  Sh("basenc --base64url -w0 data", scratch.Path()))
            << length;
    }
}

}  // namespace
