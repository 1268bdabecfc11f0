/*
 * Signs with generated RSA keys and has the openssl command line and a Python library supply the
 * expected results, so nothing is checked against itself. The suite makes one key pair in a
 * scratch directory, and the tests load it from there or compare their output with its files byte
 * for byte. Empty keys, a missing directory and a damaged number must end in exceptions.
 */
#include "agentcore/rsa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agentcore/codec.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using namespace Tav;

// An unreadable file gives an empty string, not a failure, so callers must check the size where
// that matters.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RsaTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TestSupport::ScratchDir("rsa");
        TestSupport::ShellOutput("cd " + dir_->Path() +
                                 " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                                 "-out shared.prv 2>/dev/null && openssl pkey -in shared.prv -pubout "
                                 "-out shared.pub");
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string Dir() { return dir_->Path(); }
    static TestSupport::ScratchDir* dir_;
};

TestSupport::ScratchDir* RsaTest::dir_;

TEST_F(RsaTest, AssertionVerifiesWithOpenssl) {
    std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> pair(LoadSharedKeyPair(Dir()), &FreeRsaKeyPair);
    for (const std::string unit : {"unit-x", ""}) {
        for (int round = 0; round < 2; ++round) {
            const std::string assertion = MakeKeyPairAssertion(*pair, unit);
            // The assertion is base64 text, a dot and a base64 signature; standard base64 has no
            // dot, so the first one is the separator.
            const size_t dot = assertion.find('.');
            ASSERT_NE(dot, std::string::npos);
            const std::string file = Dir() + "/assertion";
            // The temporary stream closes at the end of the statement, so the shell command below
            // reads a complete file.
            std::ofstream(file) << assertion.substr(0, dot);
            const std::string text = TestSupport::ShellOutput("base64 -d " + file);
            ASSERT_EQ(text.rfind(unit + ":", 0), 0u) << text;
            // Skips the unit and the colon: for "unit-x:123" that is 6 + 1 = 7 characters, for an
            // empty unit 1.
            const int nonce = std::stoi(text.substr(unit.size() + 1));
            EXPECT_GE(nonce, 1);
            EXPECT_LE(nonce, 65535);
            std::ofstream(Dir() + "/text", std::ios::binary) << text;
            std::ofstream(Dir() + "/sig.b64") << assertion.substr(dot + 1);
            EXPECT_EQ(TestSupport::ShellOutput("cd " + Dir() + " && base64 -d sig.b64 > sig && "
                                               "openssl dgst -sha256 -verify shared.pub "
                                               "-signature sig text"),
                      "Verified OK\n");
        }
    }
    std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> copy(CopyRsaKeyPair(*pair), &FreeRsaKeyPair);
    // The first call passes no buffer and only learns the length; the second fills a string of
    // that size.
    auto bytes = [](const PemBuffer& buffer) {
        size_t length = 0;
        CopyBioContents(buffer.Get(), nullptr, 0, &length);
        std::string text(length, '\0');
        CopyBioContents(buffer.Get(), text.data(), text.size(), &length);
        return text;
    };
    const std::string privatePem = ReadFile(Dir() + "/shared.prv");
    // Rules out a comparison of two empty strings.
    EXPECT_GT(privatePem.size(), 1024u);
    EXPECT_EQ(bytes(copy->privateKey), privatePem);
    EXPECT_EQ(bytes(copy->publicKey), ReadFile(Dir() + "/shared.pub"));
    EXPECT_EQ(bytes(pair->privateKey), privatePem);
}

TEST_F(RsaTest, EmptyKeysFailAtSigning) {
    // Empty keys are accepted here; the error comes only when a signature needs them.
    std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> pair(MakeRsaKeyPair("", 0, "", 0),
                                                          &FreeRsaKeyPair);
    try {
        SignSha256(*pair, "text");
        FAIL();
    } catch (const RsaException& error) {
        EXPECT_NE(std::string(error.what()).find("error:"), std::string::npos) << error.what();
    }
    std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> missing(LoadSharedKeyPair(Dir() + "/none"),
                                                             &FreeRsaKeyPair);
    EXPECT_THROW(MakeKeyPairAssertion(*missing, "u"), RsaException);
    FreeRsaKeyPair(nullptr);
}

TEST_F(RsaTest, PublicKeyFromJsonWebKeyNumbers) {
    const std::string numbers = TestSupport::ShellOutput(
        "/usr/bin/python3 -c 'import sys,base64; from cryptography.hazmat.primitives import "
        "serialization as s; k=s.load_pem_public_key(open(sys.argv[1],\"rb\").read()).public_numbers();"
        " b=lambda v: base64.urlsafe_b64encode(v.to_bytes((v.bit_length()+7)//8,\"big\")).rstrip(b\"=\").decode();"
        " print(b(k.n), b(k.e))' " + Dir() + "/shared.pub");
    const size_t blank = numbers.find(' ');
    const std::string n = numbers.substr(0, blank);
    // The output is "n e" and a newline: with 342 characters of n and 4 of e, 348 - 342 - 2 = 4
    // leaves the newline out.
    const std::string e = numbers.substr(blank + 1, numbers.size() - blank - 2);
    EXPECT_EQ(e, "AQAB");
    EXPECT_EQ(RsaPublicKeyFromJwk(n, e), ReadFile(Dir() + "/shared.pub"));
    EXPECT_THROW(RsaPublicKeyFromJwk(n.substr(0, 10) + "*" + n.substr(11), e), Base64Error);
    // The length is given because the zero byte in the middle would end the literal early.
    EXPECT_EQ(Base64UrlDecode("AQAB"), std::string("\x01\x00\x01", 3));
    EXPECT_EQ(Base64Encode(":"), "Og==");
}

}  // namespace
