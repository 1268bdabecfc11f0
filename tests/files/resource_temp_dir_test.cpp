#include "files/resource_temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guid.h"
#include "core/language.h"
#include "core/text_conversion.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "support/thrown.h"

// This program carries the archive made by make_resource_temp_dir_archive.sh in its own ".zip"
// section; MEMBERS_DIR holds the same members as files.
#ifndef MEMBERS_DIR
#error MEMBERS_DIR must name the directory holding the members of the archive
#endif

namespace {

namespace fs = std::filesystem;
using namespace EnterpriseInstaller;
using Names = std::vector<std::string>;
using TestSupport::RunInChild;
using TestSupport::Thrown;

const fs::path kTempRoot = "/var/lib/Veltrano/Temp";
const fs::path kMembers = MEMBERS_DIR;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string Utf8(const std::u16string& text) {
    return Common::ConvertToUtf8(text);
}

// The names in the directory, sorted; empty when it does not exist.
Names Entries(const fs::path& directory) {
    Names names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The GUID directory that path lies in (or is, with its trailing "/"), checked to be one
// directly below the default temporary path.
fs::path GuidDirectoryOf(const std::string& path) {
    const std::string prefix = kTempRoot.string() + "/";
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    if (path.size() < prefix.size() + 37) {
        ADD_FAILURE() << "too short: " << path;
        return {};
    }
    const std::string name = path.substr(prefix.size(), 36);
    EXPECT_TRUE(Common::IsGuidText(name.c_str())) << name;
    EXPECT_EQ(path[prefix.size() + 36], '/') << path;
    return kTempRoot / name;
}

// Runs body in a child with the user-interface language set to language; the child's failures
// are reported here.
void InLanguage(const char* language, const std::function<void()>& body) {
    SCOPED_TRACE(language);
    auto result = RunInChild([&] {
        EXPECT_TRUE(Common::SetLanguage(language));
        body();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(ResourceTempDirTest, DefaultTempDirPath) {
    EXPECT_EQ(GetDefaultTempDirPath(), u"/var/lib/Veltrano/Temp/");
}

TEST(ResourceTempDirTest, PrepareLocationInAGivenPlace) {
    TestSupport::ScratchDir scratchDir("prepare-location");
    ASSERT_FALSE(scratchDir.Path().empty());
    const fs::path scratch = scratchDir.Path();
    const fs::path location = scratch / "a" / "b";

    // Missing parents are created, then the directory itself.
    std::unique_ptr<rio_dir> made = PrepareLocation(Common::MakeUString(location.c_str()), u"n");
    ASSERT_TRUE(made);
    EXPECT_EQ(Utf8(made->GetFullPath()), (location / "n").string() + "/");
    EXPECT_TRUE(fs::is_directory(location / "n"));
    std::ofstream(location / "n" / "kept") << "x";

    // A directory of that name already there is used as it is.
    made = PrepareLocation(Common::MakeUString(location.c_str()), u"n");
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->Bad());
    EXPECT_EQ(Entries(location / "n"), Names{"kept"});

    // A location below a regular file cannot be made: the file layer's own error.
    const fs::path file = scratch / "file";
    std::ofstream(file) << "x";
    const Common::Error error =
        Thrown([&] { PrepareLocation(Common::MakeUString((file / "below").c_str()), u"n"); });
    EXPECT_FALSE(error.IsSuccess());
    EXPECT_NE(error.Code(), kInternalErrorCode);
}

// Cases that write below /var/lib: run inside the sandbox by CTest (see CMakeLists.txt).
class ResourceTempDirSandboxTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("AGENT_IN_SANDBOX")) GTEST_SKIP() << "needs the sandbox";
        fs::remove_all("/var/lib/Veltrano");
    }
};

TEST_F(ResourceTempDirSandboxTest, DirectoriesComeAndGoBelowTheDefaultPath) {
    // A missing default path is created with its parents.
    fs::path first, second, kept;
    {
        TemporaryResources one(true);
        TemporaryResources two(true);
        TemporaryDirectory stays(false);
        first = GuidDirectoryOf(Utf8(DirectoryPathWithSeparator(one)));
        second = GuidDirectoryOf(Utf8(DirectoryPathWithSeparator(two)));
        kept = GuidDirectoryOf(Utf8(DirectoryPathWithSeparator(stays)));
        EXPECT_NE(first, second);
        EXPECT_TRUE(fs::is_directory(first));
        EXPECT_TRUE(fs::is_directory(second));
        EXPECT_EQ(Entries(kTempRoot).size(), 3u);
        std::ofstream(first / "extracted") << "x";
        fs::create_directories(first / "sub" / "deeper");
        std::ofstream(first / "sub" / "deeper" / "file") << "x";
    }
    // Destruction removes each removable directory with its contents, never the default path.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(Entries(kTempRoot), Names{kept.filename().string()});

    // An existing default path is used as it is: its mode and other entries stay.
    fs::remove_all(kept);
    std::ofstream(kTempRoot / "marker") << "x";
    ASSERT_EQ(chmod(kTempRoot.c_str(), 0711), 0);
    {
        TemporaryResources again(true);
        EXPECT_EQ(Entries(kTempRoot).size(), 2u);
    }
    EXPECT_EQ(Entries(kTempRoot), Names{"marker"});
    struct stat st {};
    ASSERT_EQ(stat(kTempRoot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(ResourceTempDirSandboxTest, ExtractMembers) {
    fs::path directory;
    {
        TemporaryResources resources(true);
        directory = GuidDirectoryOf(Utf8(DirectoryPathWithSeparator(resources)));

        const std::u16string path = ExtractTemporaryResource(resources, u"only-top.txt");
        EXPECT_EQ(Utf8(path), (directory / "only-top.txt").string());
        EXPECT_EQ(ReadFile(directory / "only-top.txt"), ReadFile(kMembers / "only-top.txt"));

        const std::u16string renamed =
            ExtractTemporaryResourceAs(resources, u"first_ca.pem", u"renamed.pem");
        EXPECT_EQ(Utf8(renamed), (directory / "renamed.pem").string());
        EXPECT_EQ(ReadFile(directory / "renamed.pem"), ReadFile(kMembers / "first_ca.pem"));

        // A member in no form: the internal error, and no file of that name.
        const Common::Error missing =
            Thrown([&] { ExtractTemporaryResource(resources, u"no-such-member"); });
        EXPECT_EQ(missing.Code(), kInternalErrorCode);
        EXPECT_EQ(Utf8(missing.Text()), "An internal error.");
        EXPECT_FALSE(fs::exists(directory / "no-such-member"));

        // A target that cannot be created: the directory's error, passed on as it is.
        fs::create_directory(directory / "taken");
        const Common::Error taken =
            Thrown([&] { ExtractTemporaryResourceAs(resources, u"only-top.txt", u"taken"); });
        EXPECT_FALSE(taken.IsSuccess());
        EXPECT_NE(taken.Code(), kInternalErrorCode);

        EXPECT_EQ(Entries(directory), (Names{"only-top.txt", "renamed.pem", "taken"}));
    }
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(fs::is_directory(kTempRoot));
}

TEST_F(ResourceTempDirSandboxTest, TargetsOutsideTheDirectoryAreRefusedBeforeAnythingIsWritten) {
    fs::path directory;
    {
        TemporaryResources resources(true);
        directory = GuidDirectoryOf(Utf8(DirectoryPathWithSeparator(resources)));
        const std::u16string kTargets[] = {u"../escaped.txt", u"../../../../etc/escaped.txt",
                                           u"/etc/escaped.txt", u"sub/../../escaped.txt",
                                           u".."};
        for (const std::u16string& target : kTargets) {
            SCOPED_TRACE(Utf8(target));
            const Common::Error error =
                Thrown([&] { ExtractTemporaryResourceAs(resources, u"only-top.txt", target); });
            EXPECT_EQ(error.Code(), 0x4000Au);
        }
        EXPECT_TRUE(Entries(directory).empty());
    }
    EXPECT_FALSE(fs::exists("/etc/escaped.txt"));
    EXPECT_FALSE(fs::exists(kTempRoot / "escaped.txt"));
}

TEST_F(ResourceTempDirSandboxTest, CertificateBundle) {
    InLanguage("en", [] {
        fs::path directory;
        {
            CertificateResources certificates(0);
            const std::string path = certificates.GetPath();
            directory = GuidDirectoryOf(path);
            EXPECT_EQ(path, (directory / "cert_bundle.pem").string());
            EXPECT_EQ(Entries(directory), Names{"cert_bundle.pem"});
            EXPECT_EQ(ReadFile(path), ReadFile(kMembers / "cert_bundle.pem"));
            // The extracted bundle is one that openssl accepts as the trust store of both CAs.
            for (const char* ca : {"first_ca.pem", "second_ca.pem"}) {
                const std::string command = "openssl verify -CAfile '" + path + "' '" +
                                            (kMembers / ca).string() + "' >/dev/null 2>&1";
                EXPECT_EQ(std::system(command.c_str()), 0) << ca;
            }
        }
        EXPECT_FALSE(fs::exists(directory));
        EXPECT_TRUE(Entries(kTempRoot).empty());
    });
}

TEST_F(ResourceTempDirSandboxTest, SeparateCertificates) {
    const struct {
        const char* language;
        Names files;  // as "resource.xml" of that language names them
    } cases[] = {
        {"en", {"first_ca.pem", "second_ca.pem"}},
        {"de", {}},  // no "number_of_certificates"
        {"fr", {}},  // "number_of_certificates" is 0
    };
    for (const auto& c : cases) {
        InLanguage(c.language, [&c] {
            fs::path directory;
            {
                CertificateResources certificates(1);
                const std::string path = certificates.GetPath();
                directory = GuidDirectoryOf(path);
                EXPECT_EQ(path, directory.string() + "/");
                EXPECT_EQ(Entries(directory), c.files);
                for (const std::string& file : c.files)
                    EXPECT_EQ(ReadFile(directory / file), ReadFile(kMembers / file)) << file;
            }
            EXPECT_FALSE(fs::exists(directory));
            EXPECT_TRUE(fs::is_directory(kTempRoot));
        });
    }
}

TEST_F(ResourceTempDirSandboxTest, FailedExtractionLeavesNoDirectory) {
    const struct {
        const char* language;
        uint32_t code;
    } cases[] = {
        {"it", 25},                  // "certificate_3_name" missing after two extracted
        {"es", kInternalErrorCode},  // the second name names no member
    };
    for (const auto& c : cases) {
        InLanguage(c.language, [&c] {
            const Common::Error error = Thrown([] { CertificateResources certificates(7); });
            EXPECT_EQ(error.Code(), c.code);
            EXPECT_TRUE(fs::is_directory(kTempRoot));
            EXPECT_TRUE(Entries(kTempRoot).empty());
        });
    }
}

TEST_F(ResourceTempDirSandboxTest, LanguageCopyBeforeTopLevel) {
    InLanguage("pt_BR", [] {
        CertificateResources certificates(0);
        EXPECT_EQ(ReadFile(certificates.GetPath()), ReadFile(kMembers / "pt_BR/cert_bundle.pem"));
        TemporaryResources resources(true);
        const std::u16string path = ExtractTemporaryResource(resources, u"only-top.txt");
        EXPECT_EQ(ReadFile(Utf8(path)), ReadFile(kMembers / "only-top.txt"));
    });
}

}  // namespace
