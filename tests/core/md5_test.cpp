/*
 * Checks the MD5 functions against fixed digests and against what the md5sum tool prints for the
 * same bytes. The usual path is Md5Init, one or more Md5Update calls, then Md5Final, with the
 * digest turned into hex so that a mismatch can be read. Because the context carries a partial
 * block from one update to the next, the tests vary split points, chunk sizes and buffer offsets.
 * The fixture supplies the files md5sum reads, and the pseudo-random fill their contents.
 */
#include "core/md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace Common {
namespace {

// High nibble first, in lowercase as md5sum prints it: the byte 0xd4 gives index 13, then 4, so
// "d4".
std::string Hex(const unsigned char digest[16]) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

std::string Md5Hex(const void* data, size_t length) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data, length);
    unsigned char digest[16];
    Md5Final(context, digest);
    return Hex(digest);
}

// The length comes from the string, so a NUL inside it would be hashed like other bytes.
std::string Md5Hex(const std::string& text) {
    return Md5Hex(text.data(), text.size());
}

// Deterministic bytes (splitmix64), so that a failure can be reproduced.
void FillPseudoRandom(unsigned char* out, size_t length, uint64_t seed) {
    uint64_t x = seed;
    for (size_t i = 0; i < length; i += 8) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        // The last round copies only what is left: a length of 11 takes 8 bytes, then 3. The bytes
        // of z go out in host order, which does no harm because expected digests are computed from
        // the same buffer.
        memcpy(out + i, &z, length - i < 8 ? length - i : 8);
    }
}

// A scratch directory removed with its contents when the test ends.
class Md5FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "md5_test.XXXXXX";
        // mkdtemp replaces the six X in place, so it needs a writable string. dir_ is set only
        // after it succeeds; otherwise TearDown finds it empty and removes nothing.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The digests md5sum prints for FILES, in order.
    static std::vector<std::string> Md5sum(const std::vector<std::string>& files) {
        std::string command = "md5sum";
        // One command covers the whole list, so the output lines follow the order of the
        // arguments. The quotes keep the shell from splitting a path at blanks; a path must not
        // hold a single quote itself.
        for (const auto& file : files) command += " '" + file + "'";
        std::vector<std::string> digests;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return digests;
        char line[4096];
        while (fgets(line, sizeof line, pipe) != nullptr) digests.emplace_back(line, 32);
        // pclose waits for md5sum and returns its status, which is not 0 if a file could not be
        // read.
        EXPECT_EQ(pclose(pipe), 0) << command;
        return digests;
    }

    std::string dir_;
};

// The 62-character text matters for padding: 62 bytes, the 0x80 byte and the 8-byte length make
// 71, so a second block is needed.
TEST(Md5Test, Rfc1321Suite) {
    const struct {
        const char* text;
        const char* digest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : kCases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5Test, SplitFeedingGivesTheSameDigest) {
    // 80 bytes: the split points cover the padding boundaries 55, 56, 63 and 64.
    const std::string text =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    const std::string expected = "57edf4a22be3c955ac49da2e2107b67a";
    // Both ends are included, so the first or the second update gets a length of 0.
    for (size_t split = 0; split <= text.size(); ++split) {
        Md5Context context;
        Md5Init(context);
        Md5Update(context, text.data(), split);
        Md5Update(context, text.data() + split, text.size() - split);
        unsigned char digest[16];
        Md5Final(context, digest);
        EXPECT_EQ(Hex(digest), expected) << "split at " << split;
    }

    // Three pieces of a longer text, so that a pending partial block meets a run of whole blocks.
    std::vector<unsigned char> data(200);
    FillPseudoRandom(data.data(), data.size(), 7);
    const std::string whole = Md5Hex(data.data(), data.size());
    for (size_t first = 0; first <= data.size(); ++first) {
        // With first 10 and second 80, 10 bytes wait, the next 70 complete a block and leave 16,
        // and the last 120 bring two more whole blocks. The step of 7 keeps the number of pairs
        // below three thousand.
        for (size_t second = first; second <= data.size(); second += 7) {
            Md5Context context;
            Md5Init(context);
            Md5Update(context, data.data(), first);
            Md5Update(context, data.data() + first, second - first);
            Md5Update(context, data.data() + second, data.size() - second);
            unsigned char digest[16];
            Md5Final(context, digest);
            ASSERT_EQ(Hex(digest), whole) << "pieces at " << first << ", " << second;
        }
    }
}

TEST(Md5Test, FinalClearsTheContext) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, "some secret text", 16);
    unsigned char digest[16];
    Md5Final(context, digest);

    const Md5Context zero{};
    // Comparing raw bytes covers the whole object, whatever its members are.
    EXPECT_EQ(memcmp(&context, &zero, sizeof context), 0);
}

TEST(Md5Test, TransformOfOnePaddedBlockIsTheDigest) {
    // "abc" padded by hand into one block: the transform of it from the initial words is the
    // digest of "abc".
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    // Three bytes are 24 bits. The length field takes bytes 56 to 63, and the initializer has
    // already zeroed the rest of it.
    block[56] = 24;  // bit length, little-endian
    Md5Context context;
    Md5Init(context);
    Md5Transform(context.state, block);
    unsigned char digest[16];
    // MD5 writes its state words in little-endian order, so this plain copy equals the digest on a
    // little-endian host.
    memcpy(digest, context.state, sizeof digest);
    EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5FileTest, EveryLengthAroundTheBlockBoundariesMatchesMd5sum) {
    std::vector<unsigned char> data(200);
    FillPseudoRandom(data.data(), data.size(), 11);
    std::vector<std::string> files;
    for (size_t length = 0; length <= data.size(); ++length) {
        const std::string path = dir_ + "/len" + std::to_string(length);
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, length, file), length);
        // fclose flushes the buffered bytes, so its result is checked before md5sum reads the
        // file.
        ASSERT_EQ(fclose(file), 0);
        files.push_back(path);
    }
    const std::vector<std::string> expected = Md5sum(files);
    // Guards the indexing below: file number n holds the first n bytes, so expected[n] belongs to
    // length n.
    ASSERT_EQ(expected.size(), files.size());
    for (size_t length = 0; length <= data.size(); ++length) {
        EXPECT_EQ(Md5Hex(data.data(), length), expected[length]) << "length " << length;
    }
}

TEST_F(Md5FileTest, LargeFileInRandomChunksMatchesMd5sum) {
    constexpr size_t kFileSize = 64 << 20;
    const std::string path = dir_ + "/large.bin";
    {
        std::vector<unsigned char> data(kFileSize);
        FillPseudoRandom(data.data(), data.size(), 42);
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
        ASSERT_EQ(fclose(file), 0);
    }

    // Chunks of random size, most small, some up to 1 MiB, read to random (often unaligned)
    // offsets of the buffer.
    std::mt19937 random(1234);
    // The largest read, 1 MiB at offset 63, ends one byte before the end of this buffer.
    std::vector<unsigned char> buffer((1 << 20) + 64);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Md5Context context;
    Md5Init(context);
    uint64_t total = 0;
    for (;;) {
        const size_t limit = random() % 4 == 0 ? (1u << 20) : 200;
        // At least 1 byte is asked for, so a read that returns 0 means the end of the file.
        const size_t want = 1 + random() % limit;
        const size_t offset = random() % 64;
        const ssize_t n = read(fd, buffer.data() + offset, want);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        // read may return less than was asked for, so n counts here and not want.
        Md5Update(context, buffer.data() + offset, static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    ASSERT_EQ(total, kFileSize);
    unsigned char digest[16];
    Md5Final(context, digest);

    const std::vector<std::string> expected = Md5sum({path});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(Hex(digest), expected[0]);
}

}  // namespace
}  // namespace Common
