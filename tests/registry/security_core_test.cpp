/*
 * Tests the throwing core beneath the client calls: one-time initialisation, the objects that
 * exist afterwards, random bytes and the capture of OpenSSL failures. Until InitializeCore
 * succeeds, the accessors for the shared context and the session storage return null and RandBytes
 * refuses to work; a failed attempt leaves that state as it was. Later cases follow an OpenSSL
 * failure from the error queue into a Common::Error, then through copying and serialization to a
 * rebuilt error. One of them compares a probe program with the openssl tool running under the same
 * faulty configuration.
 */
#include "registry/security_core.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "core/command.h"
#include "core/error_text.h"
#include "core/library_loader.h"
#include "core/text_conversion.h"
#include "registry/openssl_error.h"
#include "registry/security_error.h"
#include "registry/sessional_storage.h"
#include "support/run_in_child.h"
#include "support/thrown.h"

namespace {

std::string U8(const std::u16string& text) {
    return Common::ConvertToUtf8(text);
}

// An error without a record, such as a success, and a record without a function name both give an
// empty string, since std::string cannot be built from a null pointer.
std::string Function(const Common::Error& error) {
    const Common::ErrorRecord* record = error.Record();
    return record && record->location.function ? record->location.function : "";
}

// Records form a chain through next, and the returned error starts at the second one. Without a
// cause the result is a success.
Common::Error Cause(const Common::Error& error) {
    const Common::ErrorRecord* record = error.Record();
    return record && record->next ? Common::Error::FromRecord(record->next) : Common::Error();
}

using TestSupport::Thrown;

// The core keeps process-wide one-shot state: each case runs in a child of its own.
class SecurityCoreTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Common::try_load("libcrypto.so.3")); }

    static void InChild(const std::function<void()>& body) { TestSupport::ExpectCleanChild(body); }
};

TEST_F(SecurityCoreTest, InitialisesOnceWithTheProcessUser) {
    InChild([] {
        EXPECT_FALSE(Security::IsCoreInitialized());
        EXPECT_EQ(Security::LockSessionalStorage(), nullptr);
        EXPECT_EQ(Security::Detail::GetSharedContext(), nullptr);
        // The tag is kept: a second attempt reports it as the initialisation tag beside its own.
        Security::InitializeCore(0x1234abcd);
        EXPECT_TRUE(Security::IsCoreInitialized());
        const auto context = Security::Detail::GetSharedContext();
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->UserId(), ::getuid());
        EXPECT_EQ(context->GroupId(), ::getgid());
        EXPECT_EQ(U8(context->UserName()), ::getpwuid(::getuid())->pw_name);
        EXPECT_EQ(U8(context->ContextName()), "security-posix-uid-" + std::to_string(::getuid()));
        const auto storage = Security::LockSessionalStorage();
        ASSERT_NE(storage, nullptr);
        // lastId is the id handed out last, so 0 makes the first session number 1.
        EXPECT_EQ(storage->lastId, 0u);
        EXPECT_TRUE(storage->sessions.empty());

        const Common::Error again = Thrown([] { Security::InitializeCore(0xfeed); });
        EXPECT_EQ(again.Code(), Security::kAlreadyInitializedCode);
        EXPECT_EQ(U8(again.Text()),
                  "Security subsystem is already intialized, query tag: '0xfeed', ititialization "
                  "tag: '0x1234abcd'.");
        EXPECT_EQ(Function(again), "InitializeCore");
        // The first initialisation stands.
        EXPECT_EQ(Security::LockSessionalStorage(), storage);
        // Same pointers as before: the refused call did not rebuild either object.
        EXPECT_EQ(Security::Detail::GetSharedContext(), context);
    });
}

TEST_F(SecurityCoreTest, AsRootTheContextIsUidZero) {
    if (::getuid() != 0) GTEST_SKIP() << "not root";
    InChild([] {
        Security::InitializeCore(1);
        EXPECT_EQ(U8(Security::Detail::GetSharedContext()->ContextName()), "security-posix-uid-0");
        EXPECT_EQ(U8(Security::Detail::GetSharedContext()->UserName()), "root");
    });
}

TEST_F(SecurityCoreTest, AUserWithoutANameLeavesTheCoreUninitialised) {
    if (::getuid() != 0) GTEST_SKIP() << "not root";
    const auto result = TestSupport::RunInChild([] {
        // An id no password database entry has.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) return 77;
        // The user lookup happens during initialisation, and its failure has to leave no
        // half-built core behind.
        const Common::Error error = Thrown([] { Security::InitializeCore(7); });
        EXPECT_EQ(error.Code(), Security::kCannotResolveUserNameCode);
        EXPECT_EQ(U8(error.Text()), "Cannot resolve user name by ID '54321'.");
        EXPECT_EQ(Function(error), "PosixSharedContext");
        EXPECT_FALSE(Security::IsCoreInitialized());
        EXPECT_EQ(Security::LockSessionalStorage(), nullptr);
        return 0;
    });
    if (result.exitCode == 77) GTEST_SKIP() << "cannot change the user";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(SecurityCoreTest, RandomBytes) {
    InChild([] {
        const Common::Error early = Thrown([] { Security::RandBytes(16); });
        EXPECT_EQ(early.Code(), Security::kNotInitializedCode);
        EXPECT_EQ(U8(early.Text()), "Security subsystem is not intialized.");
        Security::InitializeCore(2);
        // 0x80000000 is one more than the largest 32-bit int, the count type of OpenSSL's
        // RAND_bytes, and 1 << 32 would become 0 if cut to 32 bits. Code 0 marks the calls that
        // succeed.
        const struct {
            uint64_t count;
            uint32_t code;
        } cases[] = {{0, Security::kInvalidArgumentCode},
                     {0x80000000, Security::kInvalidArgumentCode},
                     {uint64_t{1} << 32, Security::kInvalidArgumentCode},
                     {1, 0},
                     {4096, 0}};
        for (const auto& c : cases) {
            const Common::Error error = Thrown([&] {
                const FileUtils::SharedBuffer bytes = Security::RandBytes(c.count);
                EXPECT_EQ(bytes.Size(), c.count);
            });
            EXPECT_EQ(error.Code(), c.code) << c.count;
            if (c.code == Security::kInvalidArgumentCode) {
                EXPECT_EQ(U8(error.Text()), "Invalid argument is passed to security API.");
                EXPECT_EQ(Function(error), "RandBytes");
            }
        }
        // Random: 4096 bytes use most byte values, and two draws differ.
        const FileUtils::SharedBuffer a = Security::RandBytes(4096);
        const FileUtils::SharedBuffer b = Security::RandBytes(4096);
        EXPECT_NE(std::memcmp(a.Data(), b.Data(), 4096), 0);
        const std::set<uint8_t> values(a.Data(), a.Data() + 4096);
        // A given byte value is missing from 4096 uniform draws with a chance of about 1 in 10
        // million, so asking for more than 240 of the 256 values leaves wide room.
        EXPECT_GT(values.size(), 240u);
    });
}

// A failing generator: the configuration names a generator OpenSSL does not have. The failure
// carries the oldest entry of OpenSSL's queue, which the openssl tool prints the same way.
TEST_F(SecurityCoreTest, AGeneratorFailureCarriesTheOpenSslRecord) {
    char dir[] = "/tmp/security-core.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/bad_rand.cnf";
    std::ofstream(config) << "openssl_conf = openssl_init\n[openssl_init]\nrandom = rand_section\n"
                             "[rand_section]\nrandom = NO-SUCH-DRBG\n";
    // Set as a prefix, the variable reaches just the command it precedes, so both programs read
    // the faulty configuration while this process keeps its own.
    const std::string env = "OPENSSL_CONF=" + Common::QuoteShellArgument(config) + " ";
    std::string tool;
    // The order of the redirections matters: stderr goes to the pipe first, then stdout is
    // discarded. head keeps the first line, which is the oldest queue entry.
    Common::RunAndReadOutput(tool, env + "openssl rand -hex 4 2>&1 >/dev/null | head -1");
    std::string probe;
    Common::RunAndReadOutput(probe, env + SECURITY_PROBE + " 16");
    // Removed before the assertions, so a failed ASSERT leaves no directory behind.
    Common::RunAndWait("rm -rf " + Common::QuoteShellArgument(dir));

    // <thread>:error:<code>:<library>:<function>:<reason>:<file>:<line>:<data>
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(
        tool, fields,
        std::regex(
            R"([0-9A-F]+:error:([0-9A-F]+):([^:]*):([^:]*):([^:]*):([^:]*):([0-9]+):(.*)\n)")))
        << tool;
    const std::string code = fields[1];
    // The error text has an empty function field between library and reason, so the function from
    // the tool's line is left out here and expected as its own parameter further down.
    const std::string text = "error:" + code + ":" + fields[2].str() + "::" + fields[4].str();
    const std::string expected =
        "0x26A001A Random bytes generation failed. Details: '" + text + "'\n" + "0xFFFFFFFF " +
        text + "\n" + "  OpenSslErrorCode=" + std::to_string(std::stoul(code, nullptr, 16)) + "\n" +
        "  OpenSslErrorCodeData=" + fields[7].str() + "\n" +
        "  OpenSslErrorCodeFile=" + fields[5].str() + "\n" +
        "  OpenSslErrorCodeLine=" + fields[6].str() + "\n" +
        "  OpenSslErrorCodeFunction=" + fields[3].str() + "\n";
    // The flags do not appear in the tool's line, so the known part is compared exactly and the
    // rest just has to be a number.
    ASSERT_EQ(probe.substr(0, expected.size()), expected) << probe;
    EXPECT_TRUE(std::regex_match(probe.substr(expected.size()),
                                 std::regex("  OpenSslErrorCodeFlags=[0-9]+\n")))
        << probe;
}

TEST_F(SecurityCoreTest, TheOpenSslRecordTakesTheOldestQueueEntry) {
    // Earlier entries would be older than the two made here, so the queue is emptied first. The
    // cipher failure is then the oldest and the digest failure the next.
    ERR_clear_error();
    EXPECT_EQ(EVP_CIPHER_fetch(nullptr, "NO-SUCH-CIPHER", nullptr), nullptr);
    EXPECT_EQ(EVP_MD_fetch(nullptr, "NO-SUCH-DIGEST", nullptr), nullptr);
    const char* file = nullptr;
    const char* function = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    // Peeks, so the entry stays in the queue for GetOpenSslError to take.
    const unsigned long code = ERR_peek_error_all(&file, &line, &function, &data, &flags);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // The text belongs to the queue entry, which GetOpenSslError removes, so it is copied before
    // that.
    const std::string oldestData = data;

    const Common::Error error = Security::GetOpenSslError();
    EXPECT_EQ(error.Code(), Security::kOpenSslErrorCode);
    EXPECT_EQ(U8(error.Text()), text);
    EXPECT_EQ(error.NumberParam("OpenSslErrorCode"), code);
    EXPECT_STREQ(error.StringParam("OpenSslErrorCodeFile"), file);
    EXPECT_EQ(error.NumberParam("OpenSslErrorCodeLine"), static_cast<uint64_t>(line));
    EXPECT_STREQ(error.StringParam("OpenSslErrorCodeFunction"), function);
    EXPECT_EQ(error.StringParam("OpenSslErrorCodeData"), oldestData);
    EXPECT_NE(oldestData.find("NO-SUCH-CIPHER"), std::string::npos);
    EXPECT_EQ(error.NumberParam("OpenSslErrorCodeFlags"), static_cast<uint64_t>(flags));
    EXPECT_STREQ(error.FieldNames(),
                 "OpenSslErrorCode,OpenSslErrorCodeData,OpenSslErrorCodeFile,OpenSslErrorCodeLine,"
                 "OpenSslErrorCodeFunction,OpenSslErrorCodeFlags,$module");
    // A narrow string is not converted: asking for it as a wide one gives null.
    EXPECT_EQ(error.WideParam("OpenSslErrorCodeFile"), nullptr);
    EXPECT_STREQ(error.StringParam("$module"), Common::kModuleTag);
    EXPECT_EQ(Function(error), "GetOpenSslError");

    // Taken out of the queue: the next one is the digest's.
    const Common::Error next = Security::GetOpenSslError();
    EXPECT_NE(std::string(next.StringParam("OpenSslErrorCodeData")).find("NO-SUCH-DIGEST"),
              std::string::npos);
    // Both fetches left one entry and both calls took one, so the queue is empty.
    EXPECT_EQ(ERR_peek_error(), 0u);

    // The texts live in the record: copies and the serialized form keep them.
    Common::Error copy = error;
    // Gives the copy a second record, so the round trip below covers a chain as well as the
    // parameters.
    copy.SetCause(next);
    uint32_t length = 0;
    unsigned char* block = Common::SerializeError(copy, &length);
    const Common::Error rebuilt = Common::DeserializeError(block, length);
    // The block from SerializeError is released with delete[], unlike those from
    // SecurityCoreGetLastError, which need free. The rebuilt error is read after this and does not
    // depend on the block.
    delete[] block;
    EXPECT_EQ(U8(Common::ErrorToText(rebuilt)), U8(Common::ErrorToText(copy)));
    EXPECT_EQ(rebuilt.NumberParam("OpenSslErrorCodeLine"), static_cast<uint64_t>(line));
    EXPECT_EQ(Cause(rebuilt).StringParam("OpenSslErrorCodeData"),
              std::string(next.StringParam("OpenSslErrorCodeData")));
}

}  // namespace
