/*
 * Calls the client side of the security library, whose functions report failures through a
 * Common::Error out parameter instead of throwing. Initialisation comes first; before it, calls
 * with such a parameter receive a not-initialised error. A failure inside the core reaches the
 * client in serialized form and is rebuilt there with the core's own text and location, and the
 * last case reads that channel directly. The cases also fix what callers may rely on: outputs
 * untouched by a failure, ids that count up from 1 without reuse, and one pending error per
 * thread.
 */
#include "registry/security_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/error_text.h"
#include "core/library_loader.h"
#include "registry/security_error.h"
#include "session_test_support.h"
#include "support/run_in_child.h"

namespace {

using namespace SessionTest;

// The core initialises once per process: every case runs in a child of its own.
class SecurityClientTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Common::try_load("libcrypto.so.3")); }

    static void InChild(const std::function<void()>& body) { TestSupport::ExpectCleanChild(body); }

    // Works once per process: a second call would get the already-initialised error, so a body
    // calls it at its start.
    static void Initialise() { ASSERT_TRUE(Security::Initialize(ERROR_LOCATION()).IsSuccess()); }
};

// Formats a tag as the core prints it: lower-case hex without leading zeros, such as 0xabc. The
// longest result, 0x and 16 digits with the closing zero, takes 19 of the 24 bytes.
std::string TagText(uint64_t tag) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, tag);
    return text;
}

TEST_F(SecurityClientTest, EveryCallFailsBeforeInitialisation) {
    InChild([] {
        const SharedBuffer record = KeyRecord(Pattern(128, 1));
        const Bytes data = Pattern(10, 2);
        const SharedBuffer kept = Buffer(Bytes{1, 2, 3});
        uint32_t id = 77;
        std::u16string key = u"kept";
        // A copy shares the bytes of the buffer, so equal Data() pointers at the end mean that no
        // call replaced it.
        SharedBuffer out = kept;

        Common::Error open, encrypt, decrypt, random;
        SecurityOpenSession(record.Data(), record.Size(), id, key, open);
        SecurityEncryptSessionData(1, data.data(), data.size(), out, encrypt);
        // These bytes are no valid blob, yet the not-initialised error is expected: that check
        // comes before the data is parsed.
        SecurityDecryptSessionData(1, data.data(), data.size(), out, decrypt);
        SecurityRandBytes(16, out, random);
        SecurityCloseSession(1);
        for (const Common::Error* error : {&open, &encrypt, &decrypt, &random}) {
            EXPECT_EQ(error->Code(), Security::kNotInitializedCode);
            EXPECT_EQ(U8(error->Text()), "Security subsystem is not intialized.");
        }
        EXPECT_EQ(Function(open), "OpenSession");
        EXPECT_EQ(Function(encrypt), "EncryptSessionData");
        EXPECT_EQ(Function(decrypt), "DecryptSessionData");
        EXPECT_EQ(Function(random), "RandBytes");
        EXPECT_EQ(id, 77u);
        EXPECT_EQ(key, u"kept");
        EXPECT_EQ(out.Data(), kept.Data());
    });
}

TEST_F(SecurityClientTest, ASecondInitialisationNamesBothTags) {
    InChild([] {
        // Kept in variables because their site values are compared with the message, which gives
        // the tag of the failed call first and that of the successful one second.
        const Common::ErrorLocation first = ERROR_LOCATION();
        const Common::ErrorLocation second = ERROR_LOCATION();
        ASSERT_TRUE(Security::Initialize(first).IsSuccess());
        const Common::Error again = Security::Initialize(second);
        EXPECT_EQ(again.Code(), Security::kAlreadyInitializedCode);
        EXPECT_EQ(U8(again.Text()), "Security subsystem is already intialized, query tag: '" +
                                        TagText(second.site) + "', ititialization tag: '" +
                                        TagText(first.site) + "'.");
        // Rebuilt from the core's serialized form, with the core's location.
        EXPECT_EQ(again.Record()->kind, Common::RebuiltErrorKind());
        EXPECT_EQ(Function(again), "InitializeCore");
        // The first initialisation stands.
        SharedBuffer out;
        Common::Error error;
        SecurityRandBytes(128, out, error);
        EXPECT_TRUE(error.IsSuccess());
        EXPECT_EQ(out.Size(), 128u);
    });
}

// Switching to an arbitrary user id needs root, so other users skip. RunInChild is used directly
// because the child's exit code is needed: 77 stands for a switch that was refused, which is a
// skip and not a failure.
TEST_F(SecurityClientTest, AFailedInitialisationTravelsWithItsLocation) {
    if (::getuid() != 0) GTEST_SKIP() << "not root";
    const auto result = TestSupport::RunInChild([] {
        // An id no password database entry has.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) return 77;
        // The group was changed before the user, because a process that has given up root lacks
        // the right to change its group. The lookup of the new user's name then fails inside the
        // core.
        const Common::Error error = Security::Initialize(ERROR_LOCATION());
        EXPECT_EQ(error.Code(), Security::kCannotResolveUserNameCode);
        EXPECT_EQ(U8(error.Text()), "Cannot resolve user name by ID '54321'.");
        EXPECT_EQ(Function(error), "PosixSharedContext");
        // The core stays uninitialised, so a later attempt may succeed.
        SharedBuffer out;
        Common::Error random;
        SecurityRandBytes(8, out, random);
        EXPECT_EQ(random.Code(), Security::kNotInitializedCode);
        return 0;
    });
    if (result.exitCode == 77) GTEST_SKIP() << "cannot change the user";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Each function succeeding and failing, with an error out parameter that held success or an
// earlier failure: a success leaves the parameter as it was (the very record), a failure
// replaces it and leaves the other out parameters alone.
TEST_F(SecurityClientTest, TheErrorOutParameterContract) {
    InChild([] {
        Initialise();
        const SharedBuffer record = KeyRecord(Pattern(128, 1));
        uint32_t id = 0;
        std::u16string key;
        Common::Error setup;
        SecurityOpenSession(record.Data(), record.Size(), id, key, setup);
        ASSERT_TRUE(setup.IsSuccess());
        const Bytes plain = Pattern(33, 3);
        SharedBuffer blob;
        SecurityEncryptSessionData(id, plain.data(), plain.size(), blob, setup);
        ASSERT_TRUE(setup.IsSuccess());
        const Bytes garbage = Pattern(40, 4);

        // Calls with their out parameters; each returns whether they were left unchanged.
        struct Row {
            const char* what;
            uint32_t failure;  // 0: the call succeeds
            std::function<bool(Common::Error&)> call;
        };
        // Adapts a call that fills a buffer to the form of a Row. The inner lambda holds its own
        // copy of the function, because the parameter is gone once buffers returns. Since kept
        // stays alive during the call, a new buffer cannot land at its address, so comparing
        // Data() pointers is reliable.
        const auto buffers = [](auto function) {
            return [function](Common::Error& error) {
                const SharedBuffer kept = Buffer(Bytes{9, 9});
                SharedBuffer out = kept;
                function(out, error);
                return out.Data() == kept.Data();
            };
        };
        const Row rows[] = {
            {"open", 0,
             [&](Common::Error& error) {
                 // Ids start at 1, so 0 and an empty text mean that nothing was written.
                 uint32_t newId = 0;
                 std::u16string text;
                 SecurityOpenSession(record.Data(), record.Size(), newId, text, error);
                 return newId == 0 && text.empty();
             }},
            {"open a damaged record", Security::kMetaNotLinkedCode,
             [&](Common::Error& error) {
                 uint32_t newId = 5;
                 std::u16string text = u"kept";
                 SecurityOpenSession(garbage.data(), garbage.size(), newId, text, error);
                 return newId == 5 && text == u"kept";
             }},
            {"encrypt", 0, buffers([&](SharedBuffer& out, Common::Error& error) {
                 SecurityEncryptSessionData(id, plain.data(), plain.size(), out, error);
             })},
            {"encrypt under an unknown id", Security::kSessionNotFoundCode,
             buffers([&](SharedBuffer& out, Common::Error& error) {
                 // The setup took id 1 and the open row runs twice, taking 2 and 3, so 1001 is
                 // unknown.
                 SecurityEncryptSessionData(id + 1000, plain.data(), plain.size(), out, error);
             })},
            {"decrypt", 0, buffers([&](SharedBuffer& out, Common::Error& error) {
                 SecurityDecryptSessionData(id, blob.Data(), blob.Size(), out, error);
             })},
            {"decrypt garbage", Security::kMetaNotLinkedCode,
             buffers([&](SharedBuffer& out, Common::Error& error) {
                 SecurityDecryptSessionData(id, garbage.data(), garbage.size(), out, error);
             })},
            {"random bytes", 0, buffers([](SharedBuffer& out, Common::Error& error) {
                 SecurityRandBytes(128, out, error);
             })},
            {"no random bytes", Security::kInvalidArgumentCode,
             buffers([](SharedBuffer& out, Common::Error& error) {
                 SecurityRandBytes(0, out, error);
             })},
        };
        // Copies share the record, which lets a success be recognised below by the same record
        // pointer.
        const Common::Error earlier(0x12340001, "an earlier failure", ERROR_LOCATION());
        for (const Row& row : rows) {
            for (const bool startWithFailure : {false, true}) {
                SCOPED_TRACE(std::string(row.what) + (startWithFailure ? ", earlier failure" : ""));
                Common::Error error = startWithFailure ? earlier : Common::Error();
                const bool unchanged = row.call(error);
                if (row.failure == 0) {
                    EXPECT_FALSE(unchanged);
                    // After a success the error still holds what it held before the call. A caller
                    // who reuses one parameter therefore cannot read IsSuccess() as the result of
                    // the latest call alone.
                    EXPECT_EQ(error.Record(), startWithFailure ? earlier.Record() : nullptr);
                } else {
                    EXPECT_TRUE(unchanged);
                    EXPECT_EQ(error.Code(), row.failure);
                }
            }
        }
    });
}

TEST_F(SecurityClientTest, SessionIdsCountUpAndClosedOnesAreGone) {
    InChild([] {
        Initialise();
        const SharedBuffer record = KeyRecord(Pattern(128, 1), "sb-key");
        // One record opened three times gives three separate sessions, numbered from 1 because the
        // child starts with a fresh core.
        for (const uint32_t expected : {1u, 2u, 3u}) {
            uint32_t id = 0;
            std::u16string key;
            Common::Error error;
            SecurityOpenSession(record.Data(), record.Size(), id, key, error);
            EXPECT_TRUE(error.IsSuccess());
            EXPECT_EQ(id, expected);
            EXPECT_EQ(U8(key), "sb-key");
        }
        const Bytes plain = Pattern(20, 2);
        SharedBuffer blob;
        Common::Error error;
        SecurityEncryptSessionData(2, plain.data(), plain.size(), blob, error);
        ASSERT_TRUE(error.IsSuccess());
        SecurityCloseSession(2);
        SecurityCloseSession(2);
        SecurityCloseSession(99);

        SharedBuffer out;
        Common::Error encrypt, decrypt;
        SecurityEncryptSessionData(2, plain.data(), plain.size(), out, encrypt);
        SecurityDecryptSessionData(2, blob.Data(), blob.Size(), out, decrypt);
        for (const Common::Error* closed : {&encrypt, &decrypt}) {
            EXPECT_EQ(closed->Code(), Security::kSessionNotFoundCode);
            EXPECT_EQ(U8(closed->Text()), "Scrambler session '2' not found.");
        }
        // The sessions beside it still read the data.
        SecurityDecryptSessionData(3, blob.Data(), blob.Size(), out, error);
        // Session 3 was opened from the same record, so it has the same key as the closed session
        // 2 that wrote the blob.
        EXPECT_TRUE(error.IsSuccess());
        EXPECT_EQ(ToBytes(out), plain);
        // Ids go on counting.
        uint32_t id = 0;
        std::u16string key;
        SecurityOpenSession(record.Data(), record.Size(), id, key, error);
        // 4 and not 2: the id of the closed session is not filled again.
        EXPECT_EQ(id, 4u);
    });
}

TEST_F(SecurityClientTest, RandomBytes) {
    InChild([] {
        Initialise();
        SharedBuffer first, second;
        // One error serves both calls: a success does not clear it, so the check below would still
        // see a failure of the first.
        Common::Error error;
        SecurityRandBytes(128, first, error);
        SecurityRandBytes(128, second, error);
        EXPECT_TRUE(error.IsSuccess());
        ASSERT_EQ(first.Size(), 128u);
        ASSERT_EQ(second.Size(), 128u);
        EXPECT_NE(ToBytes(first), ToBytes(second));

        const SharedBuffer kept = first;
        SecurityRandBytes(0, first, error);
        EXPECT_EQ(error.Code(), Security::kInvalidArgumentCode);
        EXPECT_EQ(U8(error.Text()), "Invalid argument is passed to security API.");
        EXPECT_EQ(first.Data(), kept.Data());
    });
}

TEST_F(SecurityClientTest, TheCoresLastErrorIsDeliveredOncePerThread) {
    InChild([] {
        // An address that is compared and not dereferenced. Being non-null, it also tells an
        // untouched parameter from one set to null.
        uint8_t* const untouched = reinterpret_cast<uint8_t*>(0x1);
        uint8_t* block = untouched;
        uint32_t size = 12345;
        // Nothing failed yet.
        SecurityCoreGetLastError(&block, &size);
        EXPECT_EQ(block, untouched);
        EXPECT_EQ(size, 12345u);

        // 0 is success and -1 failure; the details of a failure wait in a slot of the calling
        // thread.
        EXPECT_EQ(SecurityCoreInitialize(0x5), 0);
        EXPECT_EQ(SecurityCoreInitialize(0x6), -1);
        // Replaces the pending error of tag 0x6, which is lost.
        EXPECT_EQ(SecurityCoreInitialize(0xabc), -1);

        // Another thread neither sees this thread's failure nor loses its own.
        std::thread([&] {
            uint8_t* other = untouched;
            uint32_t otherSize = 1;
            SecurityCoreGetLastError(&other, &otherSize);
            EXPECT_EQ(other, untouched);
            // Fails although this thread did not initialise anything: the core belongs to the
            // process, the pending error to the thread.
            EXPECT_EQ(SecurityCoreInitialize(0x7), -1);
            SecurityCoreGetLastError(&other, &otherSize);
            // Fatal, because a block that was not written must not be deserialized or freed.
            ASSERT_NE(other, untouched);
            const Common::Error error = Common::DeserializeError(other, otherSize);
            // The caller owns the block and releases it with free. The error holds copies, so it
            // can be read afterwards.
            std::free(other);
            EXPECT_NE(U8(error.Text()).find("query tag: '0x7'"), std::string::npos);
        }).join();

        // The latest failure of this thread, once.
        SecurityCoreGetLastError(&block, &size);
        ASSERT_NE(block, untouched);
        const Common::Error error = Common::DeserializeError(block, size);
        std::free(block);
        EXPECT_EQ(error.Code(), Security::kAlreadyInitializedCode);
        // The other thread has ended by now, so finding 0xabc and not 0x7 proves that its failure
        // did not overwrite this one.
        EXPECT_EQ(U8(error.Text()),
                  "Security subsystem is already intialized, query tag: '0xabc', ititialization "
                  "tag: '0x5'.");
        EXPECT_EQ(Function(error), "InitializeCore");

        block = untouched;
        size = 12345;
        SecurityCoreGetLastError(&block, &size);
        EXPECT_EQ(block, untouched);
        EXPECT_EQ(size, 12345u);
    });
}

}  // namespace
