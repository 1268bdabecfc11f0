// The system CA locations and the CurlOptions settings are fixed paths: these cases run only in a
// throwaway copy of the machine (tests/support/sandbox).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/text_conversion.h"
#include "registration/ca_certificates.h"
#include "registration/curl_ssl_options.h"
#include "registration/http_test_support.h"
#include "registry/helpers.h"
#include "support/http_servers.h"
#include "support/thrown.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::TestTls;

// Creates missing parent directories, which ClearLocations may just have removed, and replaces a
// file that already exists. The temporary stream is closed at the end of its statement, so the
// content is complete when Put returns.
void Put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string Utf8(const std::u16string& text) {
    return Common::Utf16PtrToUtf8(text.c_str());
}

// Every system CA location gone.
void ClearLocations() {
    // Neither call minds a path that does not exist, so this can run before each case whatever
    // layout the last one left.
    for (const char* file : Http::kSystemCaFiles) fs::remove(file);
    for (const char* dir : Http::kSystemCaDirectories) fs::remove_all(dir);
}

// Each case starts with no location present, makes its own layout and expects either a number of
// certificates or an error. The sources in a case hold different numbers of certificates where it
// matters, so the count tells which of them was read.
TEST(SystemCaSourcesTest, LayoutsOfTheSystemLocations) {
    const std::string ca = TestSupport::ReadAll(TestTls().ca);
    const std::string ca2 = TestSupport::ReadAll(TestTls().ca2);
    struct Case {
        const char* name;
        std::function<void()> make;
        size_t count;            // certificates expected, when no error
        const char* errorStart;  // the start of the error's text, or null
        const char* causeStart;  // the start of its cause's text, or null
    };
    // A vector rather than an array, because the loop further down appends one case per bundle
    // file.
    std::vector<Case> cases = {
        {"the first file in the table wins",
         [&] {
             // Two certificates here against one in the bundle that comes earlier in the table: a
             // count of 1 means the earlier file was read alone. Merging both would give 3.
             Put("/etc/ssl/certs/ca-certificates.crt", ca + ca2);
             Put("/etc/pki/tls/certs/ca-bundle.crt", ca);
         },
         1, nullptr, nullptr},
        {"a later file when the earlier ones are missing",
         [&] { Put("/etc/ssl/certs/ca-certificates.crt", ca + ca2 + "trailer\n"); }, 2, nullptr,
         nullptr},
        {"only the first directory",
         [&] {
             // One certificate in the first directory against two in a later one. Reading only the
             // later one would give 2, reading both 3.
             Put("/etc/pki/tls/certs/one.pem", ca);
             Put("/etc/ssl/certs/one.pem", ca);
             Put("/etc/ssl/certs/two.pem", ca2);
         },
         1, nullptr, nullptr},
        {"a README and a dangling link are skipped",
         [&] {
             // The expected 2 are one.pem and the link 5ed36f99.0 that leads to it: the same
             // certificate reached by two names counts twice. The README and the link without a
             // target add nothing and do not spoil the result.
             Put("/etc/ssl/certs/one.pem", ca);
             Put("/etc/ssl/certs/README", "not a certificate\n");
             fs::create_symlink("/nowhere/at/all.pem", "/etc/ssl/certs/ab12cd34.0");
             // The relative target resolves against the directory of the link, so it means the
             // one.pem next to it.
             fs::create_symlink("one.pem", "/etc/ssl/certs/5ed36f99.0");
         },
         2, nullptr, nullptr},
        {"a directory without certificates fails",
         [&] { Put("/etc/openssl/certs/README", "not a certificate\n"); }, 0,
         "No CA certificates found in directory: '/etc/openssl/certs'",
         "Can't load CA certificates from file: '/etc/openssl/certs/README'"},
        {"nothing at all", [] {}, 0,
         "Can't find CA certificates location. Tried:\n"
         "  file: /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem\n"
         "  file: /etc/pki/tls/certs/ca-bundle.crt\n"
         "  file: /etc/ssl/certs/ca-certificates.crt\n"
         "  file: /etc/ssl/ca-bundle.pem\n"
         "  file: /etc/pki/tls/cacert.pem\n"
         "  dir:  /etc/pki/tls/certs\n"
         "  dir:  /etc/ssl/certs\n"
         "  dir:  /etc/openssl/certs\n"
         "  dir:  /usr/local/share/certs",
         nullptr},
    };
    // Each bundle file alone, named as the case: it is read before any directory, even one that
    // holds certificates of its own.
    for (const char* file : Http::kSystemCaFiles) {
        // file is captured by value because the lambda runs after this loop, when the loop
        // variable is gone. ca and ca2 live to the end of the test, so a reference is enough for
        // them.
        cases.push_back({file,
                         [&, file] {
                             // Two certificates in the bundle and one in each directory, so the
                             // expected 2 leaves no room for any that came from a directory as
                             // well.
                             Put(file, ca + ca2);
                             for (const char* dir : Http::kSystemCaDirectories)
                                 Put(std::string(dir) + "/extra.pem", ca);
                         },
                         2, nullptr, nullptr});
    }
    for (const Case& c : cases) {
        ClearLocations();
        c.make();
        Http::DerCertificateList list;
        // Thrown gives back an error that counts as success when nothing was thrown, which is what
        // the branch below relies on. The list is filled through the captured reference.
        const Common::Error error =
            TestSupport::Thrown([&] { list = Http::EnumSystemCACertificates(); });
        if (!c.errorStart) {
            EXPECT_TRUE(error.IsSuccess()) << c.name << ": " << Utf8(error.Text());
            EXPECT_EQ(list.size(), c.count) << c.name;
            continue;
        }
        EXPECT_EQ(error.Code(), Http::kCaCertificatesErrorCode) << c.name;
        const std::string text = Utf8(error.Text());
        // The whole text is compared, including the order of the locations in the "Tried:" list,
        // so a change to the tables or to the wording has to be made here too.
        EXPECT_EQ(text, c.errorStart) << c.name;
        if (c.causeStart) {
            // A null causeStart leaves the chain unchecked. Where a cause is named, the second
            // record must exist before it is read.
            ASSERT_TRUE(error.Record()->next) << c.name;
            EXPECT_EQ(Utf8(Common::Error::FromRecord(error.Record()->next).Text()), c.causeStart)
                << c.name;
        }
    }
}

// A server whose certificate (by the test CA) names other hosts only.
TestSupport::FakeHttpsServer::Options WrongHostServer() {
    TestSupport::FakeHttpsServer::Options options;
    options.cert = TestTls().wrongHost;
    options.key = TestTls().wrongHostKey;
    return options;
}

TestSupport::FakeHttpsServer::Options ServerAt(const char* address, const std::string& cert,
                                               const std::string& key) {
    TestSupport::FakeHttpsServer::Options options;
    options.address = address;
    options.cert = cert;
    options.key = key;
    return options;
}

// With a provider, libcurl's built-in bundle file and directory take no part: a system whose
// CA certificates are only a directory verifies through the system provider, and every refusal
// stays.
TEST(SystemCaProviderTest, ASystemWithOnlyACaDirectoryVerifiesItsPeers) {
    TestSupport::FakeHttpsServer good(ServerAt("127.0.0.5", TestTls().server, TestTls().serverKey));
    TestSupport::FakeHttpsServer wrongHost(WrongHostServer());
    TestSupport::FakeHttpsServer expired(
        ServerAt("127.0.0.6", TestTls().expired, TestTls().expiredKey));
    TestSupport::FakeHttpsServer otherCa(
        ServerAt("127.0.0.7", TestTls().server2, TestTls().server2Key));
    // A port of 0 stands for a server that did not start. Without this stop, the later codes would
    // say nothing about verification.
    for (auto* server : {&good, &wrongHost, &expired, &otherCa}) ASSERT_NE(server->Port(), 0);
    ClearLocations();
    // One loose file in a directory and no bundle file. It holds only the first test CA, so the
    // good server can pass only if the provider's certificates reach the handshake.
    Put("/etc/ssl/certs/one.pem", TestSupport::ReadAll(TestTls().ca));
    Http::Curl::GlobalOptions options;
    options.SetCaDataProvider(&Http::EnumSystemCACertificates);
    EXPECT_EQ(HttpTest::RawGet(&options, good.Url("/")).code, CURLE_OK);
    for (auto* refused : {&wrongHost, &expired, &otherCa})
        EXPECT_EQ(HttpTest::RawGet(&options, refused->Url("/")).code,
                  CURLE_PEER_FAILED_VERIFICATION)
            << refused->Url("/");
}

// The log callback is a plain function with no state of its own, so its count is kept here. A test
// has to set it to 0 before the reads it wants to count.
int g_locationReadErrors = 0;

// Filters by code, so other errors logged meanwhile do not disturb the count.
void CountLocationErrors(int, const Common::Error& error) {
    if (error.Code() == Http::Curl::kCaLocationReadErrorCode) ++g_locationReadErrors;
}

// The one key under which StoredSettingsApply writes all three values that the readers then have
// to find.
const char16_t kKey[] = u"SOFTWARE\\Veltrano\\Restorvia\\Settings\\CurlOptions";

TEST(CurlRegistryDefaultsTest, MissingSettingsGiveTheDefaultsAndLogEachRead) {
    // Takes away the stored settings, so that the readers below must fall back: an empty location,
    // 2 for the host check and 1 for the peer check.
    fs::remove_all("/etc/Veltrano");
    Common::LogCallbacks callbacks;
    callbacks.error = &CountLocationErrors;
    // Must come before the first read, or its error would be missed. The number identifies the
    // registration, and the same one removes it at the end of this part.
    Common::RegisterLogCallbacks(3800, callbacks);
    g_locationReadErrors = 0;
    EXPECT_EQ(Http::Curl::GetCACertificatesLocation(), "");
    EXPECT_EQ(Http::Curl::GetCACertificatesLocation(), "");
    // Two identical reads give two log entries, so neither a value nor a failure is remembered
    // between calls.
    EXPECT_EQ(g_locationReadErrors, 2);
    EXPECT_EQ(Http::Curl::ReadVerifyHost(), 2);
    EXPECT_EQ(Http::Curl::ReadVerifyPeer(), 1);
    Common::UnregisterLogCallbacks(3800);

    // The defaults verify: the wrong-host certificate is refused even with its CA trusted.
    TestSupport::FakeHttpsServer server(WrongHostServer());
    ASSERT_NE(server.Port(), 0);
    Http::Curl::GlobalOptions options;
    Http::Curl::ApplyRegistryTlsDefaults(options);
    // Set after the defaults, so that the empty location from the settings does not have the last
    // word. With the CA trusted, the refusal below can come only from the host name.
    options.SetCaFile(TestTls().ca);
    EXPECT_EQ(HttpTest::RawGet(&options, server.Url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(CurlRegistryDefaultsTest, StoredSettingsApply) {
    fs::remove_all("/etc/Veltrano");
    const std::u16string caPath = Common::MakeUString(TestTls().ca.c_str());
    ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kKey,
                                           u"CACertificatesLocation", Common::TString(caPath))
                    .IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kKey, u"VerifyHost",
                                           Common::Tdword(0))
                    .IsSuccess());
    // 7 is neither 0 nor 1, so getting it back unchanged shows that the reader passes the stored
    // number on without reducing it to a yes or no.
    ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kKey, u"VerifyPeer",
                                           Common::Tdword(7))
                    .IsSuccess());
    EXPECT_EQ(Http::Curl::GetCACertificatesLocation(), TestTls().ca);
    EXPECT_EQ(Http::Curl::ReadVerifyHost(), 0);
    EXPECT_EQ(Http::Curl::ReadVerifyPeer(), 7);

    // Replaces the 7 before a real transfer is made with the settings.
    ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kKey, u"VerifyPeer",
                                           Common::Tdword(1))
                    .IsSuccess());
    TestSupport::FakeHttpsServer server(WrongHostServer());
    ASSERT_NE(server.Port(), 0);
    Http::Curl::GlobalOptions options;
    Http::Curl::ApplyRegistryTlsDefaults(options);
    // The same server is refused under the defaults. Here the stored location supplies the CA, so
    // the peer check passes, and the stored VerifyHost of 0 lets the foreign host name through.
    EXPECT_EQ(HttpTest::RawGet(&options, server.Url("/")).code, CURLE_OK);

    // A value of another type counts as missing.
    ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kKey, u"VerifyHost",
                                           Common::TString(u"0"))
                    .IsSuccess());
    // Until now the value was the dword 0. The string "0" is not converted, which would give 0
    // again; the reader falls back to its default of 2.
    EXPECT_EQ(Http::Curl::ReadVerifyHost(), 2);
}

}  // namespace
