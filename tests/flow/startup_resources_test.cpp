// The uninstaller's files as custom files of the main transaction, the start-up libraries of
// setup and uninstall runs, the runtime-library version and the product group. The archive is
// a zip made by the test; what makes the run's private directory, writes the uninstall
// directory or adds a group runs in the sandbox, each case in a child (the archive and the
// private directory are the process's own).
#include "flow/startup_resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "packages/packages_test_support.h"
#include "setup/resource_extraction.h"
#include "setup/startup_files.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using PackagesTest::MakeArchive;
using PackagesTest::Sh;
using PackagesTest::ShLine;
using PackagesTest::UseArchive;

// The vendor and product parts match what the sandbox archives set up: product_short_name
// Restorvia, with no brand_name, so the vendor part keeps its default.
const std::string kUninstallDir = "/usr/lib/Veltrano/Restorvia/uninstall";

// An empty argument gives a resource element without strings, which the cases below use to get the
// default names.
std::string ResourceXml(const std::string& strings) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource>" + strings + "</resource>\n";
}

// The uninstaller's files in their order: kind, member or source, name in the directory.
const std::vector<std::string> kUninstallerFiles = {
    "resource rpmrc rpmrc",
    "resource macros macros",
    "resource def_config def_config",
    "resource libpopt.so libpopt.so",
    "resource libslang.so libslang.so",
    "resource libnewt.so libnewt.so",
    "resource libcrypto.so.3 libcrypto.so.3",
    "resource libssl.so.3 libssl.so.3",
    "resource fips.so fips.so",
    "resource openssl_nofips.cnf openssl_nofips.cnf",
    "resource openssl_fips.cnf openssl_fips.cnf",
    "resource fipsmodule.cnf fipsmodule.cnf",
    "exec uninstall-bin uninstall-bin",
    "exec openssl openssl",
    "plain uninstall uninstall",
    "plain uninstall.xml uninstall.xml",
};

// The target name is printed twice because the member isn't read here. A resource entry with the
// wrong member would therefore pass the list comparison and show only when file contents are
// checked after Execute.
std::string Describe(const CustomFile& file) {
    std::string kind = "plain";
    if (dynamic_cast<const CustomFileResource*>(&file)) kind = "resource";
    if (dynamic_cast<const CustomFileExec*>(&file)) kind = "exec";
    // The member of a resource entry is its own name when the target is empty.
    return kind + " " + file.GetName().ToNarrow() + " " + file.GetName().ToNarrow();
}

class StartupResourcesTest : public testing::Test {
  protected:
    TestSupport::ScratchDir scratch_{"startup"};
};

TEST_F(StartupResourcesTest, InstalledLibrariesComeFromTheUninstallDirectory) {
    EXPECT_EQ(GetRuntimeLibsVersion(), "8.2.1");
    // Each missing string falls back on its own. With no strings the path has Veltrano and
    // RestorviaAgent; a brand_name of Kestrelo replaces only the first, a product_short_name of
    // Restorvia only the second.
    const struct Case {
        std::string strings;
        std::string path;
    } cases[] = {
        {"<string name=\"product_short_name\">Restorvia</string>",
         "/usr/lib/Veltrano/Restorvia/uninstall/libnewt.so"},
        {"", "/usr/lib/Veltrano/RestorviaAgent/uninstall/libnewt.so"},
        {"<string name=\"brand_name\">Kestrelo</string>",
         "/usr/lib/Kestrelo/RestorviaAgent/uninstall/libnewt.so"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string archive = MakeArchive(scratch_.Path() + "/a" + std::to_string(index++),
                                                {{"resource.xml", ResourceXml(c.strings)}});
        TestSupport::ExpectCleanChild([&] {
            UseArchive(archive);
            // The member name does not matter: nothing is extracted.
            EXPECT_EQ(GetInstallSO("libnewt.so", true, "elsewhere"), c.path);
            EXPECT_EQ(GetInstalledStartupDir() + "/libnewt.so", c.path);
            TestSupport::AssertReports reports;
            // A null library name must return an empty path and raise exactly one assertion
            // report, the one on lib.
            EXPECT_EQ(GetInstallSO(nullptr, true, nullptr), "");
            EXPECT_TRUE(reports.Are({"lib"}));
        });
    }
}

TEST_F(StartupResourcesTest, GroupCreationFailingOnALockedGroupFileGivesTheToolsOutput) {
    // The symlink gives the recording tool the name groupadd, so the code under test runs it as if
    // it were the system program.
    const std::string bin = scratch_.Path() + "/bin";
    Sh("mkdir -p " + bin + " && ln -s " FAKES_DIR "/recording_tool " + bin + "/groupadd");
    const std::string message =
        "groupadd: existing lock file /etc/group.lock without a PID\n"
        "groupadd: cannot lock /etc/group; try again later.\n";
    // The answer is shell text. The message holds no single quote, so it can stand inside quotes,
    // and printf '%s' adds no newline of its own. Writing to stderr with status 10 shows that
    // error output reaches the caller.
    RegistryTest::WriteFile(scratch_.Path() + "/groupadd.answer",
                            "printf '%s' '" + message + "' >&2\nexit 10\n");
    TestSupport::ChildOptions options;
    // The fake's directory must come first in PATH, or a real groupadd would be found before it.
    options.env = {{"PATH", bin + ":" + std::getenv("PATH")}, {"FAKE_TOOL_DIR", scratch_.Path()}};
    TestSupport::ExpectCleanChild(
        [&] {
            // A non-empty start value shows that CreateGroup replaces the string instead of
            // appending to it.
            std::string output = "stale";
            EXPECT_FALSE(CreateGroup(output));
            EXPECT_EQ(output, message);
        },
        options);
    // Comparing the whole log also proves that groupadd ran once: a retry after the failure would
    // add a second line.
    EXPECT_EQ(RegistryTest::ReadFile(scratch_.Path() + "/calls.log"), "groupadd -f veltrano\n");
}

// ---- in the sandbox ------------------------------------------------------------------------------

class StartupResourcesSandboxTest : public StartupResourcesTest {
  protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp before the rm below and makes gtest skip the test
        // body, so nothing on a machine outside the sandbox is deleted or written.
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /usr/lib, /var/lib and /etc/group: run it in the sandbox";
        Sh("rm -rf /usr/lib/Veltrano");
    }
};

TEST_F(StartupResourcesSandboxTest, TheTransactionWritesTheUninstallerFiles) {
    std::map<std::string, std::string> members = {
        {"resource.xml", ResourceXml("<string name=\"product_short_name\">Restorvia</string>")}};
    for (const std::string& entry : kUninstallerFiles)
        if (entry.starts_with("resource ")) {
            // Takes the text after the last space: "resource libssl.so.3 libssl.so.3" gives
            // "libssl.so.3". Exec and plain entries get no archive member.
            const std::string name = entry.substr(entry.rfind(' ') + 1);
            // The content carries the name, so two files written under each other's names would be
            // noticed.
            members[name] = "content of " + name + "\n";
        }
    const std::string archive = MakeArchive(scratch_.Path() + "/archive", members);
    TestSupport::ExpectCleanChild([&] {
        UseArchive(archive);
        // The openssl program as the setup run extracted it into its private directory.
        Sh("cp /usr/bin/openssl " + GetHomeDir() + "/openssl");
        auto manager = std::make_shared<PackageManager>();
        InstallTransaction transaction(manager, nullptr);
        ExtractStartupResources(transaction, kUninstallDir);
        std::vector<std::string> described;
        for (const auto& file : transaction.CustomFiles()) {
            EXPECT_EQ(file->GetDir().ToNarrow(), kUninstallDir);
            described.push_back(Describe(*file));
        }
        // Vectors compare element by element, so the order of the files is checked as well as the
        // set.
        EXPECT_EQ(described, kUninstallerFiles);
        // An inode number of 0 stands for a file that does not exist. The check shows that
        // ExtractStartupResources only registers files and leaves the writing to Execute.
        EXPECT_EQ(RegistryTest::Status(kUninstallDir).st_ino, 0u) << "nothing written yet";

        transaction.Execute();
        for (const auto& [name, content] : members) {
            if (name == "resource.xml") continue;
            EXPECT_EQ(RegistryTest::ReadFile(kUninstallDir + "/" + name), content) << name;
        }
        EXPECT_EQ(RegistryTest::Status(kUninstallDir + "/uninstall-bin").st_mode & 07777, 0755u);
        // The installed uninstall-bin is a copy of the running program, here this test binary, so
        // it can list this very test.
        EXPECT_NE(ShLine(kUninstallDir + "/uninstall-bin --gtest_list_tests")
                      .find("TheTransactionWritesTheUninstallerFiles"),
                  std::string::npos);
        EXPECT_EQ(ShLine(kUninstallDir + "/openssl version").rfind("OpenSSL 3", 0), 0u);
        // The wrapper and the records are written by others: only recorded here.
        EXPECT_EQ(RegistryTest::Status(kUninstallDir + "/uninstall").st_ino, 0u);
        EXPECT_EQ(RegistryTest::Status(kUninstallDir + "/uninstall.xml").st_ino, 0u);
        size_t recorded = 0;
        const std::unique_ptr<xml_tag> records = transaction.ToXml();
        for (const auto& child : records->Children)
            recorded += child->Name == "custom-file" ? 1 : 0;
        // The count is 16: 12 resource, 2 exec and 2 plain entries. The plain ones are recorded
        // although the transaction did not write them.
        EXPECT_EQ(recorded, kUninstallerFiles.size());
    });
}

// The uninstaller is the program that runs, whatever became of its file meanwhile (a newer
// download moved over it, or the file deleted): this test's program, copied aside, runs this
// case again as the install, and replaces or deletes itself before the transaction.
TEST_F(StartupResourcesSandboxTest, TheUninstallerIsTheRunningProgramWhateverBecameOfItsFile) {
    const char* const kMode = "STARTUP_RESOURCES_SELF";
    const char* const kArchive = "STARTUP_RESOURCES_ARCHIVE";
    // The variable is set only for the copy started further down, so the first half of this test
    // is the inner run and the rest is the outer one.
    if (const char* mode = std::getenv(kMode)) {
        UseArchive(std::getenv(kArchive));
        // The link has to be read before the file goes, because Linux afterwards adds " (deleted)"
        // to the path it shows.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        if (std::string(mode) == "replaced") {
            fs::copy_file("/bin/true", self + ".download");
            // A rename swaps the directory entry while the running program keeps its old inode.
            // Writing into the file of a running program would fail with "text file busy".
            fs::rename(self + ".download", self);
        } else {
            fs::remove(self);
        }
        auto manager = std::make_shared<PackageManager>();
        InstallTransaction transaction(manager, nullptr);
        ExtractStartupResources(transaction, kUninstallDir);
        transaction.Execute();
        // Returning here keeps the inner run from starting further copies of itself.
        return;
    }
    std::map<std::string, std::string> members = {
        {"resource.xml", ResourceXml("<string name=\"product_short_name\">Restorvia</string>")}};
    for (const std::string& entry : kUninstallerFiles)
        if (entry.starts_with("resource ")) members[entry.substr(entry.rfind(' ') + 1)] = "x\n";
    const std::string archive = MakeArchive(scratch_.Path() + "/archive", members);
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const char* mode : {"replaced", "deleted"}) {
        SCOPED_TRACE(mode);
        // Without this, a copy that failed to start in the second mode could pass the last check
        // on files left by the first.
        Sh("rm -rf /usr/lib/Veltrano");
        const std::string copy = scratch_.Path() + "/setup-copy";
        // Overwriting is needed because the "replaced" pass leaves its copy of /bin/true at this
        // path.
        fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing);
        // The command's own output is thrown away, so the only line left to read is the exit
        // status from echo.
        const std::string run = std::string(kMode) + "=" + mode + " " + kArchive + "=" +
                                Common::QuoteShellArgument(archive) + " " +
                                Common::QuoteShellArgument(copy) +
                                " --gtest_filter=StartupResourcesSandboxTest." + name +
                                " >/dev/null 2>&1; echo $?";
        EXPECT_EQ(ShLine(run), "0");
        // Had the replacement been installed, /bin/true would print no test names and the search
        // would fail.
        EXPECT_NE(ShLine(kUninstallDir + "/uninstall-bin --gtest_list_tests").find(name),
                  std::string::npos);
    }
}

TEST_F(StartupResourcesSandboxTest, SetupRunLibrariesAreExtractedIntoARootOnlyDirectory) {
    const std::string home = scratch_.Path() + "/home";
    // HOME belongs to an ordinary user, which makes it a place the root-only directory must not be
    // created in.
    Sh("mkdir -p " + home + " && chown 1000:1000 " + home);
    const std::string archive = MakeArchive(
        scratch_.Path() + "/archive",
        {{"resource.xml", ResourceXml("")}, {"libnewt.so", "newt\n"}, {"libssl-3.so", "ssl\n"}});
    TestSupport::ChildOptions options;
    options.env = {{"HOME", home}};
    TestSupport::ExpectCleanChild(
        [&] {
            UseArchive(archive);
            const std::string newt = GetInstallSO("libnewt.so", false, nullptr);
            // The member libssl-3.so is written out as libssl.so.3: the third argument picks the
            // member, the first names the file. With null, as above, the library's name serves for
            // both.
            const std::string ssl = GetInstallSO("libssl.so.3", false, "libssl-3.so");
            for (const std::string& path : {newt, ssl}) {
                // rfind with position 0 matches only at the start, so this says the path does not
                // lie under HOME.
                EXPECT_NE(path.rfind(home, 0), 0u) << path;
                const std::string dir = path.substr(0, path.rfind('/'));
                EXPECT_EQ(dir, GetHomeDir());
                const struct stat info = RegistryTest::Status(dir);
                EXPECT_EQ(info.st_uid, 0u);
                EXPECT_EQ(info.st_mode & 07777, 0700u);
            }
            EXPECT_EQ(newt, GetHomeDir() + "/libnewt.so");
            EXPECT_EQ(ssl, GetHomeDir() + "/libssl.so.3");
            EXPECT_EQ(RegistryTest::ReadFile(newt), "newt\n");
            EXPECT_EQ(RegistryTest::ReadFile(ssl), "ssl\n");
        },
        options);
    // The -A option also lists dot files, so a hidden directory left in HOME would be found.
    EXPECT_EQ(ShLine("ls -A " + home), "");
}

TEST_F(StartupResourcesSandboxTest, GroupIsCreatedWithTheRealGroupadd) {
    TestSupport::ExpectCleanChild([] {
        std::string output = "stale";
        EXPECT_TRUE(CreateGroup(output));
        EXPECT_EQ(output, "");
        // Already there: -f makes it a success again.
        EXPECT_TRUE(CreateGroup(output));
    });
    // Two successful calls must still leave a single group line.
    EXPECT_EQ(ShLine("grep -c '^veltrano:' /etc/group"), "1");
}

}  // namespace
