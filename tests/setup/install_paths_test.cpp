/*
 * Checks the directories the installer computes and the changes it makes in them: lines added to a
 * config file, links to a library and the search for uninstallers. A build with
 * PATHS_WITHOUT_ARCHIVE has the bare test only; otherwise the fixture's tests run against real
 * files. These prepare the tree in the parent or the child, call the functions in a child process
 * and then compare the files, the captured log and the warning flag of FileReport. That flag
 * belongs to a process-wide instance, which is why a test that expects no warning needs a child
 * that has not raised one.
 */
#include "setup/install_paths.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "setup/file_report.h"
#include "support/run_in_child.h"

// The sandboxed variant carries the setup tests' archive, whose "resource.xml" names the brand
// "Kestrelo" and the product family "Ovante", and writes below /usr/lib; the bare variant has
// no archive and only computes paths.

namespace {

namespace fs = std::filesystem;
using SetupTest::LogCapture;
using TestSupport::ExpectCleanChild;

#ifdef PATHS_WITHOUT_ARCHIVE

// Without resource strings the names fall back to Veltrano and Restorvia. The layout stays the
// same: Common and the role file lie below the product, while system_libs lies beside it, directly
// below the brand.
TEST(InstallPathsBareTest, MissingResourceStringsGiveTheBuiltInNames) {
    ExpectCleanChild([] {
        EXPECT_EQ(GetBrandDir(), "/usr/lib/Veltrano");
        EXPECT_EQ(GetProductDir(), "/usr/lib/Veltrano/Restorvia");
        EXPECT_EQ(GetCommonDir(), "/usr/lib/Veltrano/Restorvia/Common");
        EXPECT_EQ(GetSystemLibsDir(), "/usr/lib/Veltrano/system_libs");
        EXPECT_EQ(GetEnvConfigPath(), "/usr/lib/Veltrano/system_libs/config");
        EXPECT_EQ(GetDmsRoleFilePath(), "/usr/lib/Veltrano/Restorvia/role_is_dms");
        EXPECT_EQ(GetTempRoot(), "/var/tmp");
        SetTempRoot("/srv/tmp");
        // Only the root is put in front; the X pattern comes back unfilled.
        EXPECT_EQ(MakeTempPath("RPMS.XXXXXX"), "/srv/tmp/RPMS.XXXXXX");
        // An empty root means the default again, not paths that start at "/".
        SetTempRoot("");
        EXPECT_EQ(GetTempRoot(), "/var/tmp");
    });
}

#else

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates the parent directories and replaces the content of an existing file.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    // Set separately because the umask limits the mode of a new file and an existing file would
    // keep its old one. The temporary stream above is already closed here, so the text has been
    // written.
    chmod(path.c_str(), mode);
}

class InstallPathsTest : public testing::Test {
  protected:
    // A fatal failure here leaves SetUp before anything is deleted, and gtest then skips the test
    // body, so outside the sandbox /usr/lib is not touched.
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /usr/lib: run it through tests/support/sandbox";
        // There is no TearDown, so this clears what the previous test left behind.
        fs::remove_all("/usr/lib/Kestrelo");
    }
};

TEST_F(InstallPathsTest, EveryPathFollowsTheResourceStrings) {
    ExpectCleanChild([] {
        EXPECT_EQ(GetBrandDir(), "/usr/lib/Kestrelo");
        EXPECT_EQ(GetProductDir(), "/usr/lib/Kestrelo/Ovante");
        EXPECT_EQ(GetCommonDir(), "/usr/lib/Kestrelo/Ovante/Common");
        EXPECT_EQ(GetSystemLibsDir(), "/usr/lib/Kestrelo/system_libs");
        EXPECT_EQ(GetEnvConfigPath(), "/usr/lib/Kestrelo/system_libs/config");
        EXPECT_EQ(GetDmsRoleFilePath(), "/usr/lib/Kestrelo/Ovante/role_is_dms");
    });
}

// A line counts as present when the given text, line end included, occurs in the file. The text
// may therefore be only part of a line, while a last line without its line end does not match a
// text that has one.
TEST_F(InstallPathsTest, AppendLineAddsAMissingLineOnce) {
    const std::string config = "/usr/lib/Kestrelo/system_libs/config";
    ExpectCleanChild([&] {
        AppendLine("export RTLD_DEEPBIND=0\n");  // no directory: left alone
        EXPECT_FALSE(fs::exists(config));
        fs::create_directories("/usr/lib/Kestrelo/system_libs");
        AppendLine("export RTLD_DEEPBIND=0\n");
        AppendLine("export RTLD_DEEPBIND=0\n");
        AppendLine("export VTL_SERVERLESS=1\n");
        EXPECT_EQ(ReadFile(config), "export RTLD_DEEPBIND=0\nexport VTL_SERVERLESS=1\n");
        WriteFile(config, "# agent\nexport NOSMBFS=1");
        AppendLine("export NOSMBFS=1\n");  // not the same line: the file's has no line end
        AppendLine("NOSMBFS=1");           // held by a line
        // A line end was put in first, as the old text had none; otherwise the two exports would
        // have run together on one line. The second call found its text and added nothing.
        EXPECT_EQ(ReadFile(config), "# agent\nexport NOSMBFS=1\nexport NOSMBFS=1\n");
        WriteFile(config, "export PATH_EXTRA=/opt/x");  // its only line has no line end
        AppendLine("export NOSMBFS=1\n");
        // By now the file holds the line with its line end, so this call changes nothing.
        AppendLine("export NOSMBFS=1\n");
        EXPECT_EQ(ReadFile(config), "export PATH_EXTRA=/opt/x\nexport NOSMBFS=1\n");
        // An empty file has no unfinished line, so no line end goes in front of the first one.
        WriteFile(config, "");
        AppendLine("export A=1\n");
        EXPECT_EQ(ReadFile(config), "export A=1\n");
        fs::remove(config);
        fs::create_directory(config);  // cannot be opened as a file
        LogCapture log;
        AppendLine("export A=1\n");
        EXPECT_TRUE(fs::is_directory(config));
        EXPECT_TRUE(FileReport::Instance().HasWarnings());
        // The message quotes the line without its line end and closes with the system's error
        // text.
        EXPECT_NE(log.Text().find("Failed to add 'export A=1' to " + config + ": Is a directory"),
                  std::string::npos)
            << log.Text();
    });
}

// A line that cannot be written for a full disk is a warning of the run, not a quiet loss.
TEST_F(InstallPathsTest, AppendLineOnAFullDiskIsAWarning) {
    const std::string directory = "/usr/lib/Kestrelo/system_libs";
    const std::string config = directory + "/config";
    fs::create_directories(directory);
    // Room for two pages of 4096 bytes. Mounting needs the privileges of the sandbox, and the
    // directory has to exist first as the mount point.
    ASSERT_EQ(mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=8k"), 0);
    // One page of the file system for the file, the other for the filler: the added line
    // needs a page there is not.
    const std::string page = "# " + std::string(4093, 'x') + "\n";
    // The text is 2 + 4093 + 1 = 4096 bytes, so the page is exactly full, and since it ends with a
    // line end only the new line itself would have to be added.
    WriteFile(config, page);
    WriteFile(directory + "/filler", std::string(4096, 'f'));
    ExpectCleanChild([&] {
        LogCapture log;
        AppendLine("export NOSMBFS=1\n");
        EXPECT_TRUE(FileReport::Instance().HasWarnings());
        EXPECT_NE(log.Text().find("Failed to add 'export NOSMBFS=1' to " + config +
                                  ": No space left on device"),
                  std::string::npos)
            << log.Text();
    });
    // The failed call must leave the old content whole, with no part of the new line. This has to
    // be read before umount, which takes the file away.
    EXPECT_EQ(ReadFile(config), page);
    // A directory in use as a mount point cannot be removed, so the next SetUp would fail to clear
    // the tree if this stayed mounted.
    umount(directory.c_str());
}

// Only Ovante and Second qualify. Other has no execute bit, .Hidden is skipped for its leading dot
// although its file is executable, Empty has the directory without the file, and plain-file is no
// directory at all.
TEST_F(InstallPathsTest, InstalledProductsAreThoseWithAnExecutableUninstaller) {
    const std::string brand = "/usr/lib/Kestrelo";
    WriteFile(brand + "/Ovante/uninstall/uninstall", "#!/bin/sh\n", 0755);
    WriteFile(brand + "/Other/uninstall/uninstall", "#!/bin/sh\n", 0644);
    WriteFile(brand + "/.Hidden/uninstall/uninstall", "#!/bin/sh\n", 0755);
    WriteFile(brand + "/Second/uninstall/uninstall", "#!/bin/sh\n", 0700);
    fs::create_directories(brand + "/Empty/uninstall");
    WriteFile(brand + "/plain-file", "x");
    ExpectCleanChild([&] {
        // The entry already in the vector must survive: results are appended, not assigned.
        std::vector<std::string> found = {"kept"};
        CollectUninstallDirs(found);
        // Directory entries come in no fixed order, so the found ones are sorted; the first
        // element stays out of it to show that it kept its place.
        std::sort(found.begin() + 1, found.end());
        EXPECT_EQ(found, (std::vector<std::string>{"kept", brand + "/Ovante/uninstall",
                                                   brand + "/Second/uninstall"}));
    });
    // With no brand directory the result is simply empty.
    fs::remove_all(brand);
    ExpectCleanChild([] {
        std::vector<std::string> found;
        CollectUninstallDirs(found);
        EXPECT_TRUE(found.empty());
    });
}

TEST_F(InstallPathsTest, PcsLinksPointAtTheirNeighbour) {
    const std::string common = "/usr/lib/Kestrelo/Ovante/Common";
    // While the library is missing, each call logs one message and makes nothing, not even the
    // Common directory.
    ExpectCleanChild([&] {
        LogCapture log;
        for (const char* version : {"4", "5"}) CreatePcsSymlinks(version);
        EXPECT_EQ(
            log.Messages(),
            (std::vector<std::string>{
                "No " + common + "/libpcs_io.so file, symlink for libprlcommon is not required",
                "No " + common + "/libpcs_io.so file, symlink for libprlcommon is not required"}));
        EXPECT_FALSE(fs::exists(common));
    });
    WriteFile(common + "/libpcs_io.so", "ELF");
    ExpectCleanChild([&] {
        for (const char* version : {"4", "5", "6", "7", "8"}) CreatePcsSymlinks(version);
        for (const char* version : {"4", "5", "6", "7", "8"}) {
            const std::string link = common + "/libpcs_io.so." + version;
            // The target is the bare file name, which resolves in the link's own directory and so
            // does not depend on the path above it.
            EXPECT_EQ(fs::read_symlink(link), "libpcs_io.so");
            EXPECT_EQ(ReadFile(link), "ELF");
        }
        EXPECT_FALSE(FileReport::Instance().HasWarnings());
    });
    // A link that cannot take its place is a warning; the others are still made.
    fs::remove(common + "/libpcs_io.so.5");
    // The inner directory keeps the obstacle from being empty, so a plain rmdir cannot clear it
    // out of the way either.
    fs::create_directories(common + "/libpcs_io.so.5/held");
    ExpectCleanChild([&] {
        LogCapture log;
        // The blocked version goes first, so the call for 6 shows that a failure does not stop
        // later ones.
        for (const char* version : {"5", "6"}) CreatePcsSymlinks(version);
        EXPECT_TRUE(FileReport::Instance().HasWarnings());
        EXPECT_NE(log.Text().find("Failed to create the link " + common + "/libpcs_io.so.5"),
                  std::string::npos)
            << log.Text();
        EXPECT_EQ(fs::read_symlink(common + "/libpcs_io.so.6"), "libpcs_io.so");
    });
}

#endif

}  // namespace
