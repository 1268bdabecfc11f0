/*
 * Checks the reading of CA certificates from a PEM file and from the system, with the openssl and
 * grep commands as independent sources of the expected bytes and counts. Files are put together
 * from the shared TLS fixtures in a scratch directory, read back through Enum and compared as raw
 * DER. Failures are checked on two levels: the outer error with its code and path, and the cause
 * linked behind it.
 */
#include "registration/ca_certificates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/text_conversion.h"
#include "support/http_servers.h"
#include "support/scratch_dir.h"
#include "support/shell.h"
#include "support/thrown.h"

namespace {

using TestSupport::ShellOutput;
using TestSupport::TestTls;

// The size is passed explicitly because DER is binary and may contain zero bytes, at which a plain
// C string would end.
std::string Bytes(const Http::DerCertificate& certificate) {
    return std::string(reinterpret_cast<const char*>(certificate.data.get()), certificate.size);
}

Http::DerCertificateList Enum(const std::string& path) {
    return Http::EnumCACertificatesInFile(Common::MakeUString(path.c_str()));
}

TEST(CaCertificatesTest, PemFileGivesTheDerOfEachCertificateInOrder) {
    TestSupport::ScratchDir dir("ca-file");
    const TestSupport::TlsFiles& tls = TestTls();
    const std::string file =
        dir.Write("three.pem",
                  TestSupport::ReadAll(tls.ca) + TestSupport::ReadAll(tls.server) +
                      TestSupport::ReadAll(tls.ca2) + "and some trailing text\n",
                  0644);
    const Http::DerCertificateList list = Enum(file);
    // An ASSERT, since the loop below indexes three entries. A count of 3 also shows that the text
    // after the last certificate neither adds an entry nor fails the read.
    ASSERT_EQ(list.size(), 3u);
    const std::string sources[] = {tls.ca, tls.server, tls.ca2};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Bytes(list[i]), ShellOutput("openssl x509 -in '" + sources[i] + "' -outform DER"))
            << i;
        EXPECT_EQ(list[i].size, Bytes(list[i]).size());
    }

    // The same certificate twice is no error.
    const std::string twice =
        dir.Write("twice.pem", TestSupport::ReadAll(tls.ca) + TestSupport::ReadAll(tls.ca), 0644);
    const Http::DerCertificateList both = Enum(twice);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(Bytes(both[0]), Bytes(both[1]));
}

TEST(CaCertificatesTest, UnusableFilesNameThePathOverTheirCause) {
    TestSupport::ScratchDir dir("ca-file");
    std::string damaged = TestSupport::ReadAll(TestTls().ca);
    // '*' is not in the base64 alphabet, so the body can no longer be decoded while the file still
    // looks like PEM.
    damaged[damaged.size() / 2] = '*';
    damaged[damaged.size() / 2 + 1] = '*';
    struct Case {
        const char* name;
        std::string path;
        const char* causeText;  // the start of the cause's text
    };
    const Case cases[] = {
        {"empty", dir.Write("empty.pem", "", 0644), "SSL: "},
        {"text only", dir.Write("readme.pem", "no certificate here\n", 0644), "SSL: "},
        {"damaged", dir.Write("damaged.pem", damaged, 0644), "SSL: "},
        {"missing", dir.Path() + "/missing.pem", "Cannot open file."},
    };
    for (const Case& c : cases) {
        const Common::Error error = TestSupport::Thrown([&] { Enum(c.path); });
        EXPECT_EQ(error.Code(), Http::kCaCertificatesErrorCode) << c.name;
        EXPECT_EQ(Common::Utf16PtrToUtf8(error.Text().c_str()),
                  "Can't load CA certificates from file: '" + c.path + "'")
            << c.name;
        // The cause is the second record of the chain, so it must exist before it is read below.
        ASSERT_TRUE(error.Record() && error.Record()->next) << c.name;
        const Common::Error cause = Common::Error::FromRecord(error.Record()->next);
        // rfind with position 0 finds the text only at the very start, so this is a prefix test;
        // the rest of an SSL message is left open.
        EXPECT_EQ(Common::Utf16PtrToUtf8(cause.Text().c_str()).rfind(c.causeText, 0), 0u)
            << c.name << ": " << Common::Utf16PtrToUtf8(cause.Text().c_str());
    }
}

TEST(CaCertificatesTest, SystemCertificatesAreTheDistributionBundle) {
    // There is one such line per certificate, so the line count of grep is the certificate count.
    // The machine must have this bundle: without it grep prints no number and stoul throws.
    const size_t expected =
        std::stoul(ShellOutput("grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt"));
    EXPECT_EQ(Http::EnumSystemCACertificates().size(), expected);
}

}  // namespace
