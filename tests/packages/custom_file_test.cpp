// Custom files: archive members written into a directory (the archive is a zip that stands in
// for the program's own, installed in a child process), copies of a gcc-built program without
// its excluded sections, removal, and the "custom-file" element. The full file system is a
// tmpfs mounted in the sandbox.
#include "packages/custom_file.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "packages_test_support.h"
#include "support/run_in_child.h"
#include "support/sync_order.h"

namespace PackagesTest {
namespace {

Processor::String S(const std::string& text) {
    return Processor::String::FromNarrow(text.c_str());
}

mode_t Mode(const std::string& path) {
    return RegistryTest::Status(path).st_mode & 07777;
}

// The description of the FileError that call throws, or "<none>".
template <typename Call>
std::string FileErrorOf(Call call) {
    try {
        call();
    } catch (const FileError& error) {
        return error.Description();
    }
    return "<none>";
}

class CustomFileTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir();
        const std::string dir = scratch_->Path();
        std::string big;
        for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>('a' + (i * 7) % 26));
        archive_ = new std::string(MakeArchive(
            dir + "/archive", {{"big.bin", big}, {"empty.bin", ""}, {"lib/x.so", "x"}}));
        RegistryTest::WriteFile(
            dir + "/program.c",
            "#include <stdio.h>\nint main(void) { puts(\"copy runs\"); return 0; }\n");
        RegistryTest::WriteFile(dir + "/drop.bin", std::string(500, 'd'));
        Sh("gcc -s -O1 -o program program.c && objcopy --add-section .drop=drop.bin"
           " --set-section-flags .drop=exclude,contents program excluding",
           dir);
    }
    static void TearDownTestSuite() {
        delete archive_;
        delete scratch_;
    }

    static std::string Path(const std::string& name) { return *scratch_ / name; }

    static ScratchDir* scratch_;
    static std::string* archive_;
};

ScratchDir* CustomFileTest::scratch_ = nullptr;
std::string* CustomFileTest::archive_ = nullptr;

TEST_F(CustomFileTest, MembersAreWrittenWholeUnderTheirNames) {
    const std::string out = Path("out/deeper");
    TestSupport::ExpectCleanChild([&] {
        UseArchive(*archive_);
        CustomFileResource big(S(out), S("big.bin"), S(""));
        big.Process();
        EXPECT_EQ(Sh("cmp " + Common::QuoteShellArgument(out + "/big.bin") +
                         " members/big.bin && echo same",
                     Path("archive")),
                  "same\n");
        EXPECT_EQ(Mode(out + "/big.bin"), 0644u);
        EXPECT_EQ(big.GetName(), S("big.bin"));

        CustomFileResource renamed(S(out), S("empty.bin"), S("target"));
        renamed.Process();
        EXPECT_EQ(RegistryTest::ReadFile(out + "/target"), "");
        EXPECT_EQ(renamed.GetName(), S("target"));
        // Processing again rewrites the file.
        RegistryTest::WriteFile(out + "/target", "stale");
        renamed.Process();
        EXPECT_EQ(RegistryTest::ReadFile(out + "/target"), "");

        // A missing member: the directory is made all the same.
        CustomFileResource missing(S(Path("made")), S("x"), S(""));
        EXPECT_EQ(FileErrorOf([&] { missing.Process(); }), "Data file x not found");
        EXPECT_TRUE(S_ISDIR(RegistryTest::Status(Path("made")).st_mode));

        // A directory that cannot be made shows when the file is created in it.
        Sh("touch " + Common::QuoteShellArgument(Path("plain")));
        CustomFileResource blocked(S(Path("plain/sub")), S("big.bin"), S(""));
        EXPECT_EQ(FileErrorOf([&] { blocked.Process(); }),
                  "Cannot write the file " + Path("plain/sub") + "/big.bin: Not a directory");
    });
}

// Members as large as the product's libraries are copied in the extraction's large blocks, not
// a page at a time.
TEST_F(CustomFileTest, AMemberIsCopiedInLargeBlocks) {
    const std::string out = Path("pieces");
    const std::string trace = Path("trace");
    Common::RunAndWait("strace -f -y -e trace=write -o " + Common::QuoteShellArgument(trace) + " " +
                       Common::QuoteShellArgument(CUSTOM_FILE_PROBE) + " " +
                       Common::QuoteShellArgument(*archive_) + " " +
                       Common::QuoteShellArgument(out) + " big.bin");
    const std::string writes = Sh("grep -F " + Common::QuoteShellArgument(out + "/big.bin.new>") + " " +
                                  Common::QuoteShellArgument(trace) + " | sed 's/.*= //'");
    EXPECT_EQ(writes, "10000\n");
}

// A member's copy, and a program's, is on the disk before it takes the target's place: a crash
// right after the rename leaves the old file or the whole new one, never an empty one under the
// target's name.
TEST_F(CustomFileTest, ACopyIsSyncedBeforeItIsRenamedOverTheTarget) {
    const std::string out = Path("synced");
    const std::string trace = Path("sync-trace");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(Common::RunAndWait(TestSupport::SyncTraceCommand(trace) +
                                     Common::QuoteShellArgument(CUSTOM_FILE_PROBE) + " " +
                                     Common::QuoteShellArgument(*archive_) + " " +
                                     Common::QuoteShellArgument(out) + " big.bin"),
                  0);
        EXPECT_EQ(TestSupport::SyncedBeforeRename(trace, out + "/big.bin"), "");
        // So is a program's copy.
        EXPECT_EQ(Common::RunAndWait(TestSupport::SyncTraceCommand(trace) +
                                     Common::QuoteShellArgument(CUSTOM_FILE_PROBE) + " --exec " +
                                     Common::QuoteShellArgument(Path("excluding")) + " " +
                                     Common::QuoteShellArgument(out) + " copied"),
                  0);
        EXPECT_EQ(Sh(Common::QuoteShellArgument(out + "/copied")), "copy runs\n");
        EXPECT_EQ(TestSupport::SyncedBeforeRename(trace, out + "/copied"), "");
    }
}

TEST_F(CustomFileTest, ExecutablesAreCopiedWithoutExcludedSections) {
    const std::string source = Path("excluding");
    CustomFileExec copy(S(Path("bin")), S("copied"));
    copy.SetSourcePath(source.c_str());
    copy.Process();
    const std::string target = Path("bin/copied");
    EXPECT_EQ(Mode(target), 0755u);
    EXPECT_EQ(Sh(Common::QuoteShellArgument(target)), "copy runs\n");
    EXPECT_NE(Sh("readelf -S " + Common::QuoteShellArgument(source)).find(".drop"),
              std::string::npos);
    EXPECT_EQ(Sh("readelf -S " + Common::QuoteShellArgument(target)).find(".drop"),
              std::string::npos);

    // A source that is missing writes nothing and is no error; one that is there and is not an
    // ELF file writes nothing either, and the install hears of it with the paths and the cause.
    const std::pair<std::string, std::string> sources[] = {
        {Path("nothing"), "<none>"},
        {Path("program.c"), "Cannot copy the program " + Path("program.c") + " to " +
                                Path("bin2/c") + ": Exec format error"},
    };
    for (const auto& [path, error] : sources) {
        CustomFileExec none(S(Path("bin2")), S("c"));
        none.SetSourcePath(path.c_str());
        EXPECT_EQ(FileErrorOf([&] { none.Process(); }), error);
        EXPECT_EQ(RegistryTest::Status(Path("bin2/c")).st_ino, 0u) << path;
    }
}

TEST_F(CustomFileTest, RemovalIsSilentAboutWhatIsMissing) {
    Sh("mkdir -p rm && touch rm/f", scratch_->Path());
    CustomFile file(S(Path("rm")), S("f"));
    file.Remove();
    EXPECT_EQ(RegistryTest::Status(Path("rm/f")).st_ino, 0u);
    file.Remove();
    CustomFile(S(Path("no/such/dir")), S("f")).Remove();

    // A resource file is removed under the name it was written as.
    Sh("touch rm/target", scratch_->Path());
    CustomFileResource resource(S(Path("rm")), S("member"), S("target"));
    resource.Remove();
    EXPECT_EQ(RegistryTest::Status(Path("rm/target")).st_ino, 0u);

    // A plain custom file only makes sure its directory exists.
    CustomFile(S(Path("plain-made/a")), S("f")).Process();
    EXPECT_TRUE(S_ISDIR(RegistryTest::Status(Path("plain-made/a")).st_mode));
}

TEST_F(CustomFileTest, TheElementRoundTrips) {
    const CustomFileResource resource(S("/usr/lib/Veltrano/uninstall"), S("member"), S("target"));
    const std::unique_ptr<xml_tag> element = resource.ToXml();
    EXPECT_EQ(element->Name, "custom-file");
    EXPECT_EQ(element->Attributes, (xml_tag::AttributeMap{{"dir", u"/usr/lib/Veltrano/uninstall"},
                                                          {"name", u"target"}}));
    EXPECT_TRUE(element->Children.empty());
    const std::unique_ptr<CustomFile> back = CreateCustomFile(*element);
    EXPECT_EQ(back->GetDir(), S("/usr/lib/Veltrano/uninstall"));
    EXPECT_EQ(back->GetName(), S("target"));
    const std::unique_ptr<CustomFile> empty = CreateCustomFile(xml_tag("custom-file"));
    EXPECT_TRUE(empty->GetDir().isEmpty());
    EXPECT_TRUE(empty->GetName().isEmpty());
}

// ---- in the sandbox ---------------------------------------------------------------------------

TEST_F(CustomFileTest, SandboxCopiesOntoAFullFileSystemFail) {
    const std::string full = "/root/custom-file-full";
    Sh("mkdir -p " + full);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0);
    CustomFileExec copy(S(full), S("copy"));
    copy.SetSourcePath("/proc/self/exe");
    EXPECT_EQ(FileErrorOf([&] { copy.Process(); }),
              "Cannot copy the program /proc/self/exe to " + full +
                  "/copy: No space left on device");

    Sh("head -c 70000 /dev/urandom > " + Path("random.bin"));
    const std::string archive = MakeArchive(
        Path("full-archive"), {{"random.bin", RegistryTest::ReadFile(Path("random.bin"))}});
    // The file an earlier install wrote stays whole, and nothing is left beside it.
    RegistryTest::WriteFile(full + "/random.bin", "earlier");
    TestSupport::ExpectCleanChild([&] {
        UseArchive(archive);
        CustomFileResource resource(S(full), S("random.bin"), S(""));
        EXPECT_EQ(FileErrorOf([&] { resource.Process(); }),
                  "Cannot write the file " + full + "/random.bin: No space left on device");
    });
    EXPECT_EQ(RegistryTest::ReadFile(full + "/random.bin"), "earlier");
    EXPECT_EQ(Sh("ls " + full), "random.bin\n");
    umount(full.c_str());
}

}  // namespace
}  // namespace PackagesTest
