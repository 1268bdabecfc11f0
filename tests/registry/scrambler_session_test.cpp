/*
 * Follows sessions from start to end: OpenSession turns a key record into an id and a key text,
 * the id selects the key for encrypting and decrypting, and CloseSession ends it. Expected
 * layouts, sizes and errors are spelled out, and the key derivation is repeated with the openssl
 * tool, so the data format is checked independently. The cases share one core and its id counter,
 * so ids are compared with each other and not with fixed numbers. Refusals arrive as exceptions;
 * Thrown returns the error, or a success when nothing was thrown.
 */
#include "registry/scrambler_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/library_loader.h"
#include "registry/encrypted_blob.h"
#include "registry/scrambler_encrypt.h"
#include "registry/security_core.h"
#include "registry/security_error.h"
#include "registry/sessional_storage.h"
#include "session_test_support.h"
#include "support/scratch_dir.h"
#include "support/thrown.h"

namespace {

using namespace SessionTest;
using TestSupport::Thrown;

// The core is initialised once for the whole program (each case may also run alone).
class ScramblerSessionTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Common::try_load("libcrypto.so.3"));
        // InitializeCore throws when the process already has a core, so the call is guarded.
        if (!Security::IsCoreInitialized()) Security::InitializeCore(ERROR_LOCATION().site);
    }

    // A new session on the record of the key bytes; fails the test when it does not open.
    static uint32_t Open(const Bytes& keyBytes) {
        const SharedBuffer record = KeyRecord(keyBytes);
        uint32_t id = 0;
        std::u16string key;
        Security::OpenSession(record.Data(), record.Size(), id, key);
        EXPECT_EQ(U8(key), "MOK");
        return id;
    }

    static SharedBuffer Encrypt(uint32_t id, const Bytes& data) {
        return Security::EncryptSessionData(id, data.data(), data.size());
    }
    static Bytes Decrypt(uint32_t id, const SharedBuffer& blob) {
        return ToBytes(Security::DecryptSessionData(id, blob.Data(), blob.Size()));
    }

    const Bytes keyBytes_ = Pattern(128, 1);
};

// Reads a little-endian field. The top byte is cast before its shift because a uint8_t is promoted
// to int, and 0xFF << 24, as in the marker 0xFFABCDEF, would reach the sign bit.
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A blob is a 20-byte header, 64 bytes of Base64 meta text and the ciphertext, which therefore
// starts at offset 84. The header has five 32-bit fields: marker, header size, meta size,
// ciphertext size and crypt method 3.
TEST_F(ScramblerSessionTest, CiphertextAndBlobSizes) {
    const uint32_t id = Open(keyBytes_);
    struct Case {
        size_t plain;
        uint32_t ciphertext;
    };
    // A 16-byte length block precedes the plain bytes and 1 to 16 bytes of padding follow them. So
    // 15 bytes give 16 + 15 + 1 = 32, while 16 bytes need a full block of padding and give 16 + 16
    // + 16 = 48.
    for (const Case c : {Case{0, 32}, Case{1, 32}, Case{15, 32}, Case{16, 48}, Case{17, 48},
                         Case{100, 128}, Case{1048575, 1048592}, Case{1048576, 1048608}}) {
        SCOPED_TRACE(c.plain);
        const Bytes plain = Pattern(c.plain, 7);
        const SharedBuffer blob = Encrypt(id, plain);
        ASSERT_EQ(blob.Size(), 20u + 64u + c.ciphertext);
        EXPECT_EQ(Le32(blob.Data()), 0xFFABCDEFu);
        EXPECT_EQ(Le32(blob.Data() + 4), 20u);
        EXPECT_EQ(Le32(blob.Data() + 8), 64u);
        EXPECT_EQ(Le32(blob.Data() + 12), c.ciphertext);
        EXPECT_EQ(Le32(blob.Data() + 16), 3u);
        // The meta text is the digest of the ciphertext.
        const std::string meta(blob.Data() + 20, blob.Data() + 84);
        EXPECT_EQ(meta, Base64("{\"MD5\":\"" + Md5GuidText(Ciphertext(blob)) + "\"}"));
        EXPECT_EQ(Decrypt(id, blob), plain);
    }
    EXPECT_EQ(Encrypt(id, {}).Size(), 116u);
    EXPECT_EQ(Encrypt(id, Pattern(100, 3)).Size(), 212u);
}

// Nothing random goes into a blob: key and IV both follow from the key bytes. The threaded case
// depends on this when it compares its results with one expected blob.
TEST_F(ScramblerSessionTest, DeterministicForSessionsOfOneRecord) {
    const uint32_t first = Open(keyBytes_);
    const uint32_t second = Open(keyBytes_);
    const uint32_t other = Open(Pattern(128, 2));
    EXPECT_NE(first, second);
    const Bytes plain = Pattern(77, 5);
    const Bytes blob = ToBytes(Encrypt(first, plain));
    EXPECT_EQ(ToBytes(Encrypt(first, plain)), blob);
    EXPECT_EQ(ToBytes(Encrypt(second, plain)), blob);
    EXPECT_NE(ToBytes(Encrypt(other, plain)), blob);
    // Each session reads what the others wrote only when they share the key bytes.
    EXPECT_EQ(Decrypt(second, Buffer(blob)), plain);
    // Under other key bytes the length block is noise: almost always refused, never the data.
    const Common::Error wrongKey = Thrown([&] { EXPECT_NE(Decrypt(other, Buffer(blob)), plain); });
    EXPECT_TRUE(wrongKey.IsSuccess() || wrongKey.Code() == Security::kBufferSizeNotSupportedCode)
        << std::hex << wrongKey.Code();
}

TEST_F(ScramblerSessionTest, AlteredCiphertextIsRefusedBeforeDecryption) {
    const uint32_t id = Open(keyBytes_);
    const SharedBuffer blob = Encrypt(id, Pattern(40, 9));
    // 40 bytes give a 64-byte ciphertext at offsets 84 to 147. The offsets pick its first byte,
    // the start of its second block and its last byte.
    for (const size_t offset : {size_t{84}, size_t{100}, blob.Size() - 1}) {
        SCOPED_TRACE(offset);
        Bytes altered = ToBytes(blob);
        altered[offset] ^= 0x01;
        const Common::Error error = Thrown([&] { Decrypt(id, Buffer(altered)); });
        EXPECT_EQ(error.Code(), Security::kMetaMalformedCode);
        EXPECT_EQ(Function(error), "VerifySessionalData");
    }
}

// The limit of 1048576 bytes applies to the plain data. Its ciphertext is 32 bytes longer and must
// still be accepted for decryption.
TEST_F(ScramblerSessionTest, TheSizeLimitHoldsForEncryption) {
    const uint32_t id = Open(keyBytes_);
    const Bytes largest = Pattern(1048576, 4);
    EXPECT_EQ(Decrypt(id, Encrypt(id, largest)), largest);

    const Bytes tooLarge = Pattern(1048577, 4);
    const Common::Error error = Thrown([&] { Encrypt(id, tooLarge); });
    EXPECT_EQ(error.Code(), Security::kBufferSizeNotSupportedCode);
    EXPECT_EQ(U8(error.Text()),
              "Buffer of size '1048577' is not supported by raw data encrypt/decrypt operations.");
    EXPECT_EQ(Function(error), "EncryptDataImpl");
}

// The key and IV as the openssl tool derives them from the plain key bytes and the built-in
// block: MD5 and SHA-256 over both, AES-256-ECB of the MD5 digest, AES-256-CBC of the SHA-256
// digest.
struct CliKey {
    // Both are hex digits for the tool's -K and -iv options: 64 for the key and 32 for the IV,
    // which is the second half of the key.
    std::string key;
    std::string iv;
};

std::string RunIn(const TestSupport::ScratchDir& dir, const std::string& line) {
    std::string output;
    const std::string full = "cd " + Common::QuoteShellArgument(dir.Path()) + " && " + line;
    EXPECT_EQ(Common::RunAndReadOutput(output, full + " 2>&1"), 0) << full << "\n" << output;
    return output;
}

// With s the key bytes and c the built-in block, d16 = MD5(s, c) and d32 = SHA-256(s, c, d16).
// Then iv0 is d16 encrypted under d32, and the key k is d32 encrypted under itself with iv0 as the
// IV. The input is the plain key bytes, although a session's seeds are those bytes in scrambled
// form.
CliKey DeriveWithOpenSsl(const TestSupport::ScratchDir& dir, const Bytes& keyBytes) {
    const SharedBuffer block = Scrambler::SessionScramblerTraits().GetHashConstant();
    EXPECT_EQ(block.Size(), 128u);
    WriteFileBytes(dir.Path() + "/s", keyBytes.data(), keyBytes.size());
    WriteFileBytes(dir.Path() + "/c", block.Data(), block.Size());
    RunIn(dir, "cat s c | openssl dgst -md5 -binary > d16");
    RunIn(dir, "cat s c d16 | openssl dgst -sha256 -binary > d32");
    const std::string d32 = Hex(ToBytes(Buffer(ReadFileBytes(dir.Path() + "/d32"))));
    // -nopad keeps the 16-byte digest at one block; with padding the output would be 32 bytes, too
    // long for the -iv option below.
    RunIn(dir, "openssl enc -aes-256-ecb -nopad -K " + d32 + " -in d16 -out iv0");
    const std::string iv0 = Hex(ToBytes(Buffer(ReadFileBytes(dir.Path() + "/iv0"))));
    RunIn(dir, "openssl enc -aes-256-cbc -nopad -K " + d32 + " -iv " + iv0 + " -in d32 -out k");
    const std::string k = Hex(ToBytes(Buffer(ReadFileBytes(dir.Path() + "/k"))));
    EXPECT_EQ(k.size(), 64u);
    return {k, k.substr(32)};
}

TEST_F(ScramblerSessionTest, TheOpenSslToolDecryptsWithTheDerivedKey) {
    TestSupport::ScratchDir dir("scrambler-cli");
    const CliKey cli = DeriveWithOpenSsl(dir, keyBytes_);
    const uint32_t id = Open(keyBytes_);
    for (const size_t size : {size_t{0}, size_t{16}, size_t{100}, size_t{4099}}) {
        SCOPED_TRACE(size);
        const Bytes plain = Pattern(size, 11);
        const Bytes ciphertext = Ciphertext(Encrypt(id, plain));
        WriteFileBytes(dir.Path() + "/ct", ciphertext.data(), ciphertext.size());
        // -nopad leaves the padding in the output, so the comparison covers it as well as the
        // length block.
        RunIn(dir, "openssl enc -d -aes-256-cbc -nopad -K " + cli.key + " -iv " + cli.iv +
                       " -in ct -out pt");
        const std::string decrypted = ReadFileBytes(dir.Path() + "/pt");
        // The length block, the plain bytes and the PKCS#7 padding.
        std::string expected(16, '\0');
        // The length is little-endian in the first four bytes and the other twelve stay zero. For
        // 4099, which is 0x1003, the block starts 03 10 00 00.
        for (int i = 0; i < 4; ++i) expected[i] = static_cast<char>(size >> (8 * i));
        expected.append(plain.begin(), plain.end());
        // Between 1 and 16. The length block is a whole block and does not shift the result: 4099
        // % 16 is 3, so 13 bytes of value 13 follow.
        const size_t pad = 16 - size % 16;
        expected.append(pad, static_cast<char>(pad));
        EXPECT_EQ(Hex(ToBytes(Buffer(decrypted))), Hex(ToBytes(Buffer(expected))));
    }
}

TEST_F(ScramblerSessionTest, TheSizeLimitHoldsForDecryptionOfToolMadeData) {
    TestSupport::ScratchDir dir("scrambler-cli");
    const CliKey cli = DeriveWithOpenSsl(dir, keyBytes_);
    const uint32_t id = Open(keyBytes_);
    // Data the openssl tool encrypts with the derived key, its length block saying `length`.
    const auto toolBlob = [&](uint32_t length, const Bytes& plain) {
        std::string input(16, '\0');
        for (int i = 0; i < 4; ++i) input[i] = static_cast<char>(length >> (8 * i));
        input.append(plain.begin(), plain.end());
        WriteFileBytes(dir.Path() + "/in", input.data(), input.size());
        RunIn(dir, "openssl enc -aes-256-cbc -K " + cli.key + " -iv " + cli.iv + " -in in -out ct");
        // The blob needs a matching digest, otherwise verification would refuse it before its
        // length is looked at.
        return DataBlob(ToBytes(Buffer(ReadFileBytes(dir.Path() + "/ct"))));
    };
    const Bytes small = Pattern(5, 12);
    EXPECT_EQ(Decrypt(id, toolBlob(5, small)), small);
    const Bytes largest = Pattern(1048576, 13);
    EXPECT_EQ(Decrypt(id, toolBlob(1048576, largest)), largest);

    // 1048577 bytes pad to a ciphertext of 1048608, the same size as for 1048576, so the length
    // block itself has to be checked. 0xFFFFFFFF + 16 would wrap to 15 in 32-bit arithmetic and
    // seem to fit. With no plain bytes, 16 bytes follow the length block: 17 is the first length
    // too large, and 33 exceeds the whole ciphertext.
    struct Case {
        uint32_t length;
        size_t plain;
    };
    // Above 1 MiB, and above what the ciphertext holds.
    for (const Case c : {Case{1048577, 1048577}, Case{0xFFFFFFFF, 64}, Case{17, 0}, Case{33, 0}}) {
        SCOPED_TRACE(c.length);
        const SharedBuffer blob = toolBlob(c.length, Pattern(c.plain, 14));
        const Common::Error error = Thrown([&] { Decrypt(id, blob); });
        EXPECT_EQ(error.Code(), Security::kBufferSizeNotSupportedCode);
        EXPECT_EQ(U8(error.Text()), "Buffer of size '" + std::to_string(c.length) +
                                        "' is not supported by raw data encrypt/decrypt "
                                        "operations.");
        EXPECT_EQ(Function(error), "DecryptDataImpl");
    }
}

TEST_F(ScramblerSessionTest, CiphertextSizesThatCannotBeDecrypted) {
    const uint32_t id = Open(keyBytes_);
    // Each size is zero or not a multiple of 16, so none can be a padded CBC ciphertext. The
    // message names the ciphertext size here, not a length read from inside it.
    for (const size_t size : {size_t{0}, size_t{8}, size_t{15}, size_t{24}, size_t{33}}) {
        SCOPED_TRACE(size);
        const Common::Error error = Thrown([&] { Decrypt(id, DataBlob(Pattern(size, 1))); });
        EXPECT_EQ(error.Code(), Security::kBufferSizeNotSupportedCode);
        EXPECT_EQ(U8(error.Text()), "Buffer of size '" + std::to_string(size) +
                                        "' is not supported by raw data encrypt/decrypt "
                                        "operations.");
    }
}

TEST_F(ScramblerSessionTest, RecordsThatDoNotOpen) {
    const std::string md5 = Md5GuidText(keyBytes_);
    const uint32_t someId = Open(keyBytes_);
    const SharedBuffer dataBlob = Encrypt(someId, Pattern(10, 1));
    struct Case {
        const char* what;
        SharedBuffer record;
        uint32_t code;
        std::string text;
        std::string function;
    };
    // The function in a row shows how far its record gets: ParseEncryptedData rejects an empty
    // record or the wrong kind of blob, LoadSessionKey a missing or empty key text,
    // VerifySessionalData a digest of other bytes, and CreateSession 7 key bytes, one fewer than
    // the 8 that open at the end.
    const Case cases[] = {
        {"7 key bytes", KeyRecord(Pattern(7, 1)), Security::kBufferSizeNotSupportedCode,
         "Buffer of size '7' is not supported by raw data encrypt/decrypt operations.",
         "CreateSession"},
        {"empty record", SharedBuffer(), Security::kInternalErrorCode, "", "ParseEncryptedData"},
        {"session data", dataBlob, Security::kMetaNotLinkedCode,
         "Meta information is not linked with given encrypted data.", "ParseEncryptedData"},
        {"not scrambled", KeyRecord(keyBytes_, "MOK", false), Security::kMetaNotLinkedCode,
         "Meta information is not linked with given encrypted data.", "ParseEncryptedData"},
        {"no key text", KeyRecordWithJson("{\"MD5\":\"" + md5 + "\"}", keyBytes_),
         Security::kMetaMalformedCode,
         "Malformed meta information is linked with given encrypted data.", "LoadSessionKey"},
        {"empty key text", KeyRecord(keyBytes_, ""), Security::kMetaMalformedCode,
         "Malformed meta information is linked with given encrypted data.", "LoadSessionKey"},
        {"other digest",
         KeyRecordWithJson("{\"MD5\":\"" + Md5GuidText(Pattern(128, 9)) + "\",\"Key\":\"MOK\"}",
                           keyBytes_),
         Security::kMetaMalformedCode,
         "Malformed meta information is linked with given encrypted data.", "VerifySessionalData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t id = 4242;
        std::u16string key = u"kept";
        const Common::Error error =
            Thrown([&] { Security::OpenSession(c.record.Data(), c.record.Size(), id, key); });
        EXPECT_EQ(error.Code(), c.code);
        EXPECT_EQ(U8(error.Text()), c.text);
        EXPECT_EQ(Function(error), c.function);
        EXPECT_EQ(id, 4242u);
        EXPECT_EQ(key, u"kept");
    }
    // The failures took no id.
    EXPECT_EQ(Open(Pattern(8, 1)), someId + 1);
    EXPECT_EQ(Security::LockSessionalStorage()->lastId, someId + 1);
}

// The unscrambled record carries method 0, while session data carries 3. The opposite mix-up is
// reported differently: opening session data as a record gives kMetaNotLinkedCode.
TEST_F(ScramblerSessionTest, AKeyRecordIsNotSessionData) {
    const uint32_t id = Open(keyBytes_);
    const SharedBuffer record = KeyRecord(keyBytes_, "MOK", false);
    const Common::Error error = Thrown([&] { Decrypt(id, record); });
    EXPECT_EQ(error.Code(), Security::kUnexpectedCryptMethodCode);
    EXPECT_EQ(U8(error.Text()),
              "Unexpected crypt method is linked with given encrypted data, linked method: '0', "
              "expected method: '3'.");
}

TEST_F(ScramblerSessionTest, AClosedSessionIsNotFound) {
    const uint32_t id = Open(keyBytes_);
    const SharedBuffer blob = Encrypt(id, Pattern(3, 3));
    Security::CloseSession(id);
    // Closing twice, or closing an id that was not handed out, does nothing and throws nothing.
    Security::CloseSession(id);
    Security::CloseSession(0xFFFFFFF0);
    const Common::Error encryptError = Thrown([&] { Encrypt(id, {1, 2}); });
    const Common::Error decryptError = Thrown([&] { Decrypt(id, blob); });
    for (const Common::Error& error : {encryptError, decryptError}) {
        EXPECT_EQ(error.Code(), Security::kSessionNotFoundCode);
        EXPECT_EQ(U8(error.Text()), "Scrambler session '" + std::to_string(id) + "' not found.");
        EXPECT_EQ(Function(error), "GetSession");
    }
    // Ids are not handed out again.
    EXPECT_GT(Open(keyBytes_), id);
}

// GetSeed(n) returns the first n scrambled bytes, for n from 1 to the 128 the session holds.
TEST_F(ScramblerSessionTest, SeedsAreTheScrambledKeyBytes) {
    const uint32_t id = Open(keyBytes_);
    const auto storage = Security::LockSessionalStorage();
    const auto session = storage->sessions.at(id);
    const Bytes scrambled =
        ToBytes(FileUtils::ScrambleBuffer(keyBytes_.data(), keyBytes_.size(), 1));
    EXPECT_NE(scrambled, keyBytes_);
    EXPECT_EQ(ToBytes(session->GetSeed(128)), scrambled);
    EXPECT_EQ(ToBytes(session->GetSeed(1)), Bytes(scrambled.begin(), scrambled.begin() + 1));
    for (const uint64_t size : {uint64_t{0}, uint64_t{129}}) {
        const Common::Error error = Thrown([&] { session->GetSeed(size); });
        EXPECT_EQ(error.Code(), Security::kBufferSizeNotSupportedCode);
        EXPECT_EQ(U8(error.Text()), "Buffer of size '" + std::to_string(size) +
                                        "' is not supported by raw data encrypt/decrypt "
                                        "operations.");
        EXPECT_EQ(Function(error), "GetSeed");
    }
}

// Four threads make 40 rounds each while a fifth closes the session. A round either gets the right
// bytes or ends with the not-found error. Timing decides how many rounds find the session gone,
// from none to all 160, so that number is not checked.
TEST_F(ScramblerSessionTest, ThreadsShareASessionWhileItIsClosed) {
    const uint32_t id = Open(keyBytes_);
    const Bytes plain = Pattern(300, 8);
    const Bytes expected = ToBytes(Encrypt(id, plain));
    std::atomic<int> mismatches{0};
    std::atomic<int> notFound{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                // Caught inside the thread, because an exception leaving a thread function ends
                // the program.
                try {
                    if (ToBytes(Encrypt(id, plain)) != expected) ++mismatches;
                    if (Decrypt(id, Buffer(expected)) != plain) ++mismatches;
                } catch (const Common::Error& error) {
                    if (error.Code() == Security::kSessionNotFoundCode)
                        ++notFound;
                    else
                        ++mismatches;
                }
            }
        });
    }
    threads.emplace_back([&] { Security::CloseSession(id); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(Security::LockSessionalStorage()->sessions.count(id), 0u);
}

}  // namespace
