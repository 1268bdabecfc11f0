/*
 * Checks the helpers that create and remove directory trees, copy and hash streams, and read inode
 * flags. Most tests work on real files in a scratch directory and compare the outcome with what
 * shell tools report; fakes and wrappers supply short reads, failures and races that a real disk
 * rarely gives. The helpers return their error to the caller and leave the objects they were given
 * without one, so many tests check Bad() after a failure.
 */
#include "files/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/fakes.h"
#include "files/posix_dir.h"
#include "files/posix_test_support.h"
#include "support/run_in_child.h"

namespace FileUtils {
namespace {

using FilesTest::Cause;
using FilesTest::Param;
using FilesTest::PosixCode;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;
using FilesTest::W;

// The directory object outlives the current-directory object it was opened from. Opening does not
// need the path to exist: a test below gets an object for a/b/c while only a is there, and nothing
// is created by this call.
std::unique_ptr<rio_dir> Dir(const std::string& path) {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    return std::unique_ptr<rio_dir>(current->OpenDir(W(path).c_str()));
}

// lstat does not follow links, so a link to a directory does not count as one.
bool IsDirectory(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A dangling link exists too, as lstat looks at the link itself.
bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Writes the high half of each byte first in lower case, the form md5sum prints: 0xAB gives "ab".
std::string Hex(const unsigned char digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// Passes reads on to another stream, giving at most `most` bytes a call, and notes each count.
class ReadRecorder : public i_file {
  public:
    // Only a reference is kept, so the inner stream must outlive the recorder. The default limit
    // leaves requests as they are.
    explicit ReadRecorder(i_file& inner, uint64_t most = UINT64_MAX) : inner_(inner), most_(most) {}
    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        inner_.Read(buffer, std::min(size, most_), count);
        // The final read of zero bytes is noted too, so a test can see that the reader went on to
        // the real end.
        counts.push_back(count);
        // The error moves outward: the inner stream is clean again and the caller finds the error
        // on the object it reads from.
        if (inner_.Bad()) SetError(inner_.TakeError());
        // Counting starts at 1. The failing read has already filled the buffer and set its count,
        // so a caller that ignores the error would use those bytes.
        if (failAfter && counts.size() == failAfter)
            SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
    }
    std::vector<uint64_t> counts;
    size_t failAfter = 0;  // the read that fails (0: none)

  private:
    i_file& inner_;
    uint64_t most_;
};

// A directory whose own creation is won by a concurrent creator.
class RacedDir : public posix_dir {
  public:
    using posix_dir::posix_dir;
    // The directory appears just before the real attempt, which then meets an existing one. The
    // creator has to accept that as success.
    void CreateDir(const char16_t* name, const AccessRights* rights) override {
        ::mkdir(GetSystemPath().c_str(), 0755);
        posix_dir::CreateDir(name, rights);
    }
};

TEST(CreateDirRecursiveTest, CreatesMissingParentsAndAcceptsExistingOnes) {
    ScratchDir scratch;
    Sh("mkdir a", scratch.Path());
    {
        SCOPED_TRACE("existing directory");
        // Modification time and inode together show that the directory was neither touched nor
        // replaced.
        const std::string before = ShLine("stat -c %Y.%i a", scratch.Path());
        EXPECT_TRUE(CreateDirRecursive(Dir(scratch / "a").get(), nullptr).IsSuccess());
        EXPECT_EQ(ShLine("stat -c %Y.%i a", scratch.Path()), before);
    }
    {
        SCOPED_TRACE("a/b/c with a only");
        const auto dir = Dir(scratch / "a/b/c");
        // The rights must reach every directory that is created, so both a/b and a/b/c are
        // expected to have mode 700.
        const AccessRights rights{0, 0700};
        EXPECT_TRUE(CreateDirRecursive(dir.get(), &rights).IsSuccess());
        EXPECT_FALSE(dir->Bad());
        EXPECT_TRUE(IsDirectory(scratch / "a/b/c"));
        EXPECT_EQ(ShLine("stat -c %a a/b a/b/c", scratch.Path()), "700\n700");
    }
    {
        SCOPED_TRACE("a concurrent creator wins");
        RacedDir raced(scratch / "raced");
        EXPECT_TRUE(CreateDirRecursive(&raced, nullptr).IsSuccess());
        EXPECT_TRUE(IsDirectory(scratch / "raced"));
    }
    {
        SCOPED_TRACE("a file in the way");
        // A regular file cannot have children, so the missing parent cannot be made and the error
        // has to come back instead of endless retries.
        Sh("touch plain", scratch.Path());
        const Common::Error error = CreateDirRecursive(Dir(scratch / "plain/sub").get(), nullptr);
        EXPECT_FALSE(error.IsSuccess());
        EXPECT_FALSE(Exists(scratch / "plain/sub"));
    }
}

TEST(CreateDirRecursiveTest, UnwritableAncestorGivesTheLastAttemptsError) {
    ScratchDir scratch;
    // The child may run as another user, who needs search permission on the scratch directory to
    // reach "locked" at all.
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
    // Mode 0555 can be entered but not written to, so the failure comes from creating x and not
    // from walking the path.
    Sh("mkdir -m 0555 locked", scratch.Path());
    const std::string target = scratch / "locked/x/y";
    // Giving up root cannot be undone, so it happens in a child. The group is changed first
    // because that is no longer allowed once the user has changed.
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        // Root writes anywhere: the creator runs as nobody.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
        const Common::Error error = CreateDirRecursive(Dir(target).get(), nullptr);
        EXPECT_EQ(error.Code(), FileErrorValue(FileErrorCode::AccessDenied));
        // The target is x/y, but y cannot be made before x, so the error that counts is the one
        // for the parent x.
        EXPECT_EQ(Param(error, "path"), scratch / "locked/x");
        EXPECT_EQ(PosixCode(Cause(error)), EACCES);
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_FALSE(Exists(scratch / "locked/x"));
}

// A tree of every entry kind, with links that lead out of it.
void MakeTree(const ScratchDir& scratch) {
    // The links are relative, absolute and dangling, and two of them lead to the "outside" entries
    // whose content shows whether a link was followed. The socket's node stays on disk after
    // python exits. Binding it by a relative path keeps the name within the short limit for socket
    // addresses.
    Sh("mkdir -p outside/deep tree/a/b/c tree/.hidden tree/empty && "
       "echo keep > outside/file && echo keep > outside/deep/file && "
       "echo 1 > tree/file && echo 2 > tree/a/file && echo 3 > tree/a/b/c/file && "
       "touch tree/.hidden/.dot && mkfifo tree/a/fifo && "
       "ln -s ../outside tree/dirlink && ln -s \"$PWD/outside/file\" tree/a/filelink && "
       "ln -s missing tree/dangling && "
       "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"tree/a/b/sock\")'",
       scratch.Path());
}

TEST(RemoveDirTreeTest, RemovesEverythingBelowAndLeavesLinkTargetsAlone) {
    // A new tree is built for each round, as removal uses it up.
    for (const bool keepRoot : {true, false}) {
        SCOPED_TRACE(keepRoot ? "root kept" : "root removed");
        ScratchDir scratch;
        MakeTree(scratch);
        const auto root = Dir(scratch / "tree");
        EXPECT_TRUE(RemoveDirTree(root.get(), keepRoot).IsSuccess());
        if (keepRoot) {
            EXPECT_TRUE(IsDirectory(scratch / "tree"));
            // The -A option lists names that begin with a dot, so a forgotten hidden entry would
            // be counted.
            EXPECT_EQ(ShLine("ls -A tree | wc -l", scratch.Path()), "0");
        } else {
            EXPECT_FALSE(Exists(scratch / "tree"));
        }
        EXPECT_EQ(ShLine("cat outside/file outside/deep/file", scratch.Path()), "keep\nkeep");
        EXPECT_FALSE(root->Bad());
    }
}

TEST(RemoveDirTreeTest, RootThatIsALinkIsNotEntered) {
    ScratchDir scratch;
    MakeTree(scratch);
    Sh("ln -s outside rootlink", scratch.Path());
    // Following the link would empty "outside". The call has to fail and leave both the link and
    // its target in place.
    const Common::Error error = RemoveDirTree(Dir(scratch / "rootlink").get(), false);
    EXPECT_EQ(error.Code(), FileErrorValue(FileErrorCode::OpenFailed));
    EXPECT_EQ(Param(error, "path"), scratch / "rootlink");
    // O_NOFOLLOW with O_DIRECTORY: ENOTDIR on Linux, ELOOP by POSIX.
    const int64_t cause = PosixCode(Cause(error));
    EXPECT_TRUE(cause == ENOTDIR || cause == ELOOP) << cause;
    EXPECT_EQ(ShLine("cat outside/file outside/deep/file", scratch.Path()), "keep\nkeep");
    EXPECT_TRUE(Exists(scratch / "rootlink"));
}

TEST(RemoveDirTreeTest, FirstErrorWinsAndTheRestIsStillRemoved) {
    ScratchDir scratch;
    MakeTree(scratch);
    std::string output;
    // The immutable flag stops even root from deleting the file, unlike permissions. Setting it
    // needs privileges and a file system that supports it, so the test is skipped elsewhere.
    if (Common::RunAndReadOutput(
            output,
            "chattr +i " + Common::QuoteShellArgument(scratch / "tree/a/b/c/file") + " 2>&1") != 0)
        GTEST_SKIP() << "no immutable files here: " << output;
    const Common::Error error = RemoveDirTree(Dir(scratch / "tree").get(), false);
    // The flag is cleared before any check, so that the scratch directory can be deleted whatever
    // the checks find.
    Sh("chattr -i tree/a/b/c/file", scratch.Path());
    // The file's own error; its parents then fail too, which does not replace it.
    EXPECT_EQ(error.Code(), FileErrorValue(FileErrorCode::AccessDenied));
    EXPECT_EQ(Param(error, "path"), scratch / "tree/a/b/c/file");
    EXPECT_EQ(PosixCode(Cause(error)), EPERM);
    EXPECT_EQ(FilesTest::Function(error), "Remove");
    // Everything beside the path to the stuck file is gone; its parents remain only because they
    // are not empty.
    EXPECT_EQ(ShLine("find tree | sort", scratch.Path()),
              "tree\ntree/a\ntree/a/b\ntree/a/b/c\ntree/a/b/c/file");
}

TEST(RemoveDirTreeTest, OnlyLocalDirectoriesAreWalked) {
    // A directory that is not a local one is refused, and a null pointer gets the same answer.
    FilesTest::FakeDir fake;
    EXPECT_EQ(RemoveDirTree(&fake, false).Code(), FileErrorValue(FileErrorCode::NotSupported));
    EXPECT_EQ(RemoveDirTree(nullptr, true).Code(), FileErrorValue(FileErrorCode::NotSupported));
}

TEST(SimpleCopyFileTest, CopiesToTheEndInBlocks) {
    ScratchDir scratch;
    Sh("head -c 100000 /dev/urandom > in", scratch.Path());
    const auto dir = Dir(scratch.Path());
    struct Case {
        uint64_t block;
        uint64_t most;  // bytes the input gives per read
        std::vector<uint64_t> reads;
    };
    // The read counts follow from the 100000 bytes: a block of 65536 leaves 34464, and one more
    // read returns 0. Only that zero ends the copy. With the input limited to 30000 a read, each
    // count is below the block size, yet the copy goes on through 30000, 30000, 30000 and 10000.
    const Case cases[] = {
        {65536, UINT64_MAX, {65536, 34464, 0}},
        {50000, UINT64_MAX, {50000, 50000, 0}},
        {200000, UINT64_MAX, {100000, 0}},
        {65536, 30000, {30000, 30000, 30000, 10000, 0}},  // short reads are not the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        std::unique_ptr<i_file> in(dir->OpenI(u"in", false));
        ASSERT_NE(in, nullptr);
        ReadRecorder recorder(*in, c.most);
        std::unique_ptr<o_file> out(dir->Create(u"out", false, nullptr));
        ASSERT_NE(out, nullptr);
        uint64_t copied = 0;
        EXPECT_TRUE(SimpleCopyFile(&recorder, out.get(), copied, c.block).IsSuccess());
        // The output is closed before cmp reads it from another process.
        out.reset();
        EXPECT_EQ(copied, 100000u);
        EXPECT_EQ(recorder.counts, c.reads);
        EXPECT_EQ(ShLine("cmp in out && echo same", scratch.Path()), "same");
    }
}

TEST(SimpleCopyFileTest, FailuresAreTakenFromTheObjects) {
    {
        SCOPED_TRACE("null output");
        FilesTest::FakeFile in("data");
        // Starts at 7 so that the reset to 0 can be seen even though nothing is copied.
        uint64_t copied = 7;
        const Common::Error error = SimpleCopyFile(&in, nullptr, copied, 4096);
        EXPECT_EQ(error.Code(), FileErrorValue(FileErrorCode::WriteFailed));
        EXPECT_EQ(Common::Utf16PtrToUtf8(error.Text().c_str()),
                  "Error occurred while writing to the file.");
        EXPECT_EQ(FilesTest::Function(error), "SimpleCopyFile");
        EXPECT_EQ(copied, 0u);
    }
    {
        SCOPED_TRACE("null input");
        FilesTest::FakeFile out;
        // This form has no byte count to return.
        const Common::Error error = SimpleCopyFile(nullptr, &out, 4096);
        EXPECT_EQ(error.Code(), FileErrorValue(FileErrorCode::ReadFailed));
        EXPECT_EQ(Common::Utf16PtrToUtf8(error.Text().c_str()),
                  "Error occurred while reading the file.");
    }
    {
        SCOPED_TRACE("read error after the first block");
        FilesTest::FakeFile source(std::string(10000, 'x'));
        ReadRecorder in(source);
        // The first block of 4096 is copied. The second read delivers data together with an error,
        // and that data must not be written or counted.
        in.failAfter = 2;
        FilesTest::FakeFile out;
        uint64_t copied = 0;
        EXPECT_EQ(SimpleCopyFile(&in, &out, copied, 4096).Code(),
                  FileErrorValue(FileErrorCode::ReadFailed));
        EXPECT_FALSE(in.Bad());  // the error was taken out
        EXPECT_EQ(copied, 4096u);
    }
    {
        SCOPED_TRACE("short write");
        FilesTest::FakeFile in(std::string(10000, 'x'));
        FilesTest::FakeFile out;
        // Only 1000 bytes of the first 4096 fit. The count grows by whole written blocks, so it
        // stays 0 although part of the data reached the output.
        out.writeRoom = 1000;
        uint64_t copied = 0;
        EXPECT_EQ(SimpleCopyFile(&in, &out, copied, 4096).Code(),
                  FileErrorValue(FileErrorCode::DiskFull));
        EXPECT_FALSE(out.Bad());
        EXPECT_EQ(copied, 0u);
    }
}

TEST(CalcMD5FileTest, DigestsEqualMd5sum) {
    ScratchDir scratch;
    const auto dir = Dir(scratch.Path());
    // The sizes cover an empty file, a single byte, exactly one MD5 block of 64, less than one
    // buffer, and eight buffers of 131072 plus 3 bytes.
    for (const int size : {0, 1, 64, 100000, 1048579}) {
        SCOPED_TRACE(size);
        Sh("head -c " + std::to_string(size) + " /dev/urandom > f", scratch.Path());
        const std::string expected = ShLine("md5sum f | cut -d' ' -f1", scratch.Path());
        // Pieces of 1000 bytes are not a multiple of 64, so the digest has to carry an unfinished
        // block from one read to the next.
        for (const uint64_t most : {UINT64_MAX, uint64_t{1000}}) {
            std::unique_ptr<i_file> file(dir->OpenI(u"f", false));
            ReadRecorder in(*file, most);
            unsigned char digest[16] = {};
            EXPECT_TRUE(CalcMD5File(&in, digest, 131072).IsSuccess());
            EXPECT_EQ(Hex(digest), expected);
        }
    }
}

TEST(CalcMD5FileTest, FailuresLeaveTheDigestAlone) {
    unsigned char digest[16] = {};
    // A known pattern shows whether the digest is written. The failure comes on the second read,
    // when 4096 bytes have already been hashed, and a partial result must not get out.
    std::memset(digest, 0xAB, sizeof digest);
    FilesTest::FakeFile source(std::string(10000, 'x'));
    ReadRecorder in(source);
    in.failAfter = 2;
    EXPECT_EQ(CalcMD5File(&in, digest, 4096).Code(), FileErrorValue(FileErrorCode::ReadFailed));
    EXPECT_EQ(Hex(digest), "abababababababababababababababab");
    const Common::Error error = CalcMD5File(nullptr, digest, 4096);
    EXPECT_EQ(error.Code(), FileErrorValue(FileErrorCode::ReadFailed));
    EXPECT_EQ(FilesTest::Function(error), "CalcMD5File");
}

TEST(FileIoctlTest, InodeFlagsAndTheRequestsNoLocalObjectKnows) {
    ScratchDir scratch;
    Sh("touch plain flagged", scratch.Path());
    const auto dir = Dir(scratch.Path());
    // 77 stands for an old value, so each call has to overwrite it.
    uint32_t value = 77;
    EXPECT_TRUE(GetFileFlagsByName(dir.get(), u"plain", value).IsSuccess());
    // A file system may set flags of its own on new files, so the untouched file serves as the
    // base for the comparison.
    const uint32_t plain = value;
    std::string output;
    // Not every file system accepts the flag; if chattr fails, this part is left out and the rest
    // still runs.
    if (Common::RunAndReadOutput(
            output, "chattr +A " + Common::QuoteShellArgument(scratch / "flagged") + " 2>&1") ==
        0) {
        EXPECT_TRUE(GetFileFlagsByName(dir.get(), u"flagged", value).IsSuccess());
        EXPECT_EQ(value, plain | 0x80u);  // FS_NOATIME_FL, as lsattr shows "A"
        EXPECT_NE(ShLine("lsattr -d flagged", scratch.Path()).find('A'), std::string::npos);
    }
    value = 77;
    EXPECT_EQ(GetFileFlagsByName(dir.get(), u"missing", value).Code(),
              FileErrorValue(FileErrorCode::NotFound));
    // A failed query sets the value to 0, so a caller that overlooks the error does not go on with
    // the old flags.
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(dir->Bad());

    const uint32_t notSupported = FileErrorValue(FileErrorCode::NotSupported);
    // Local directories and files do not know these requests. The error is returned, and the
    // checks at the end show that neither object keeps it.
    EXPECT_EQ(DirIoctlSet(dir.get(), u"plain", 5).Code(), notSupported);
    value = 77;
    EXPECT_EQ(DirIoctlGet(dir.get(), u"plain", value).Code(), notSupported);
    EXPECT_EQ(value, 0u);
    std::unique_ptr<i_file> file(dir->OpenI(u"plain", true));
    EXPECT_EQ(FileIoctlSet(file.get(), 5).Code(), notSupported);
    EXPECT_FALSE(file->Bad());
    EXPECT_FALSE(dir->Bad());
}

}  // namespace
}  // namespace FileUtils
