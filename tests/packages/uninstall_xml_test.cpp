// The one writer of "uninstall.xml" and its reader: rename over the old document, mode and owner
// kept, an unparsable document set aside; the full file system and foreign owners are made in
// the sandbox.
#include "packages/uninstall_xml.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "packages_test_support.h"
#include "registry/registry_test_support.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "transaction_fakes.h"

namespace PackagesTest {
namespace {

// Each test gets an empty directory of its own, so a listing of it shows exactly what the writer
// left behind.
class UninstallXmlWriterTest : public testing::Test {
  protected:
    std::string Dir() const { return scratch_.Path(); }
    std::string Doc() const { return UninstallXmlPath(Dir()); }
    static struct stat StatOf(const std::string& path) { return RegistryTest::Status(path); }

    TestSupport::ScratchDir scratch_{"uninstall-xml"};
};

TEST_F(UninstallXmlWriterTest, NewDocumentIsWrittenWithMode0644AndReadsBack) {
    // Under this mask a file created with 0644 would end up as 0600. The mode check below
    // therefore shows that the writer sets the mode itself. The mask belongs to the whole process
    // and is put back before anything else is checked.
    const mode_t mask = ::umask(077);
    Fixture f;
    FillRecordedTransaction(f);
    WriteUninstallXml(Dir(), f.transaction.ToXml());
    ::umask(mask);
    EXPECT_EQ(RegistryTest::ReadFile(Doc()), Golden("before_execute.xml"));
    EXPECT_EQ(StatOf(Doc()).st_mode & 07777, 0644u);
    // With -A the listing includes names that begin with a dot, so a hidden temporary file would
    // show too.
    EXPECT_EQ(ShLine("ls -A " + Dir()), "uninstall.xml") << "no temporary file stays";

    const UninstallXml read = ReadUninstallXml(Dir());
    ASSERT_EQ(read.state, UninstallXml::State::Loaded);
    EXPECT_EQ(Saved(read.root, kXmlSystemFlags), Golden("before_execute.xml"));
    // A directory without the document is Missing, a state apart from Unparsable: there is nothing
    // to set aside.
    EXPECT_EQ(ReadUninstallXml(Dir() + "/none").state, UninstallXml::State::Missing);
}

TEST_F(UninstallXmlWriterTest, ReplacingRenamesOverTheOldFileAndKeepsItsMode) {
    RegistryTest::WriteFile(Doc(), "<install-transaction><package name=\"old\"/></install-transaction>");
    // 0600 differs from the 0644 of a new document, so finding it afterwards proves that the mode
    // was carried over.
    ASSERT_EQ(::chmod(Doc().c_str(), 0600), 0);
    // A rename puts another inode under the name, while writing into the old file would keep the
    // number. The old file still exists when the new one is made, so its number cannot be reused
    // by chance.
    const ino_t before = StatOf(Doc()).st_ino;
    WriteUninstallXml(Dir(), ParseXml("<install-transaction><package name=\"new\"/></install-transaction>"));
    EXPECT_NE(StatOf(Doc()).st_ino, before);
    EXPECT_EQ(StatOf(Doc()).st_mode & 07777, 0600u);
    const UninstallXml read = ReadUninstallXml(Dir());
    ASSERT_EQ(read.state, UninstallXml::State::Loaded);
    EXPECT_EQ(read.root->Children.at(0)->GetAttributeA("name"), "new");
    EXPECT_EQ(ShLine("ls -A " + Dir()), "uninstall.xml");
}

TEST_F(UninstallXmlWriterTest, UnparsableDocumentIsKeptAsBackupAndLoggedAsError) {
    const std::string broken = "<install-transaction><package name=\"kept\">";
    RegistryTest::WriteFile(Doc(), broken);
    const UninstallXml read = ReadUninstallXml(Dir());
    EXPECT_EQ(read.state, UninstallXml::State::Unparsable);
    EXPECT_EQ(read.root, nullptr);
    EXPECT_EQ(read.line, 1);
    TestSupport::ExpectCleanChild([&] {
        // Only lines of the error level reach the log.
        SetupTest::LogCapture log(SetupLog::kError);
        WriteUninstallXml(Dir(), ParseXml("<install-transaction/>"));
        const std::string text = log.Text();
        EXPECT_NE(text.find(Doc() + " does not parse"), std::string::npos) << text;
        EXPECT_NE(text.find("kept as " + Dir() + "/uninstall.xml.bak"), std::string::npos) << text;
    });
    EXPECT_EQ(RegistryTest::ReadFile(Dir() + "/uninstall.xml.bak"), broken);
    EXPECT_EQ(ReadUninstallXml(Dir()).state, UninstallXml::State::Loaded);
    // tr turns the newline after the last name into a space too, hence the one at the end of the
    // expected text.
    EXPECT_EQ(ShLine("ls -A " + Dir() + " | sort | tr '\\n' ' '"), "uninstall.xml uninstall.xml.bak ");
}

// A directory in the document's place (with something in it) is no records and no stop: it is
// read as unparsable, set aside whatever older backup is there, and the new document is written.
TEST_F(UninstallXmlWriterTest, ADirectoryInTheDocumentsPlaceIsSetAside) {
    // The kinds of older backup matter because rename(2) treats them differently: a directory can
    // replace an empty directory but not a file.
    for (const char* older : {"", "file", "empty directory"}) {
        SCOPED_TRACE(older);
        // Clears what the previous round left, then makes the directory non-empty so that a plain
        // rmdir could not get rid of it.
        Sh("rm -rf uninstall.xml uninstall.xml.bak && mkdir -p uninstall.xml/inside", Dir());
        if (std::string(older) == "file") RegistryTest::WriteFile(Dir() + "/uninstall.xml.bak", "old");
        if (std::string(older) == "empty directory") Sh("mkdir uninstall.xml.bak", Dir());
        EXPECT_EQ(ReadUninstallXml(Dir()).state, UninstallXml::State::Unparsable);
        TestSupport::ExpectCleanChild([&] {
            SetupTest::LogCapture log(SetupLog::kError);
            WriteUninstallXml(Dir(), ParseXml("<install-transaction/>"));
            EXPECT_NE(log.Text().find(Doc() + " is a directory, not the records; kept as " + Dir() +
                                      "/uninstall.xml.bak"),
                      std::string::npos)
                << log.Text();
        });
        EXPECT_EQ(ReadUninstallXml(Dir()).state, UninstallXml::State::Loaded);
        // The old directory itself has become the backup. Had it been moved into the older one,
        // "inside" would lie a level deeper, under uninstall.xml.bak/uninstall.xml.
        EXPECT_TRUE(S_ISDIR(StatOf(Dir() + "/uninstall.xml.bak/inside").st_mode));
    }
}

// ---- in the sandbox ------------------------------------------------------------------------------

class UninstallXmlSandboxTest : public testing::Test {
  protected:
    // Stops the mount and chown tests before their first command when the sandbox variable is not
    // set.
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "mounts and chowns: run it in the sandbox";
    }
};

TEST_F(UninstallXmlSandboxTest, WriterOnAFullFileSystemLeavesTheOldDocument) {
    const std::string full = "/root/records-full";
    Sh("mkdir -p " + full);
    // The small tmpfs has room for the old document but not for the new one. Each of the 400
    // packages takes at least 53 bytes, 35 for the name and 18 for the markup around it, which
    // makes 21200 bytes against 16384.
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k"), 0);
    const std::string old = "<install-transaction><package name=\"old\"/></install-transaction>";
    RegistryTest::WriteFile(full + "/uninstall.xml", old);
    auto root = std::make_unique<xml_tag>("install-transaction");
    for (int i = 0; i < 400; ++i) {
        auto package = std::make_unique<xml_tag>("package");
        package->SetAttribute("name", u"a-package-with-a-rather-long-name-" + std::u16string(1, u'a' + i % 26));
        root->AddChild(root->Text.size(), std::move(package));
    }
    // The writer has to fail before the rename: the old document must be intact, and the
    // half-written temporary file must be gone as well, or it would go on filling the disk.
    EXPECT_THROW(WriteUninstallXml(full, root), Common::Error);
    EXPECT_EQ(RegistryTest::ReadFile(full + "/uninstall.xml"), old);
    EXPECT_EQ(ShLine("ls -A " + full), "uninstall.xml");
    // The checks after the mount are EXPECTs, which go on after a failure, so the file system is
    // unmounted even when one of them fails.
    umount(full.c_str());
}

TEST_F(UninstallXmlSandboxTest, WriterKeepsTheOwnerOfTheReplacedDocument) {
    const std::string dir = "/var/tmp/records-owner";
    Sh("rm -rf " + dir + " && mkdir -p " + dir);
    RegistryTest::WriteFile(dir + "/uninstall.xml", "<install-transaction/>");
    // A file the writer creates belongs to the user running the test, so these ids survive a
    // replacement only when the writer sets them on the new file. Giving a file to another user
    // takes root, hence the sandbox.
    ASSERT_EQ(::chown((dir + "/uninstall.xml").c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chmod((dir + "/uninstall.xml").c_str(), 0640), 0);
    WriteUninstallXml(dir, ParseXml("<install-transaction><package name=\"n\"/></install-transaction>"));
    const struct stat now = RegistryTest::Status(dir + "/uninstall.xml");
    EXPECT_EQ(now.st_uid, 12345u);
    EXPECT_EQ(now.st_gid, 23456u);
    // 0640 is not the mode of a new document, so it must come from the replaced one.
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    Sh("rm -rf " + dir);
}

}  // namespace
}  // namespace PackagesTest
