#include "files/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/error_text.h"
#include "core/md5.h"
#include "files/file_error.h"
#include "files/posix_dir.h"
#include "posix_test_support.h"
#include "support/lock_holder.h"
#include "support/run_in_child.h"
#include "support/sync_order.h"
#include "support/thrown.h"

namespace {

using FilesTest::Cause;
using FilesTest::Function;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;
using FilesTest::U8;
using FilesTest::W;

std::string PathParam(const Common::Error& error) {
    const char16_t* value = error.WideParam("path");
    return value ? U8(value) : "<none>";
}

std::string Md5Hex(const uint8_t* data, uint64_t size) {
    Common::Md5Context context;
    Common::Md5Init(context);
    if (size) Common::Md5Update(context, data, size);
    unsigned char digest[16];
    Common::Md5Final(context, digest);
    std::string hex;
    for (unsigned char byte : digest) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

// The md5sum of a file as the tool prints it.
std::string Md5Sum(const std::string& path) {
    return ShLine("md5sum < " + Common::QuoteShellArgument(path) + " | cut -d' ' -f1");
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in a directory, sorted, as ls -A lists them.
std::string Listing(const std::string& dir) {
    return Sh("ls -A | sort", dir);
}

using TestSupport::Thrown;

// Holds path open for reading and writing through the file layer, locked as the layer locks
// files opened without explicit locking.
std::unique_ptr<rio_file> HoldLocked(const std::string& path) {
    std::unique_ptr<posix_dir> dir(OpenCurrentDir());
    std::unique_ptr<rio_file> file(dir->OpenIO(W(path).c_str(), false));
    EXPECT_NE(file, nullptr) << path;
    return file;
}

// ---- reading ---------------------------------------------------------------------------------

TEST(ReadBinaryFileTest, ReadsWhatTheToolsWrote) {
    ScratchDir scratch;
    Sh("head -c 300001 /dev/urandom > data && printf 'x' > one && : > empty", scratch.Path());
    const FileUtils::SharedBuffer data = FileUtils::ReadBinaryFile(W(scratch / "data"));
    ASSERT_EQ(data.Size(), 300001u);
    EXPECT_EQ(Md5Hex(data.Data(), data.Size()), Md5Sum(scratch / "data"));
    const FileUtils::SharedBuffer one = FileUtils::ReadBinaryFile(W(scratch / "one"));
    ASSERT_EQ(one.Size(), 1u);
    EXPECT_EQ(one.Data()[0], 'x');
    // An empty file is the empty buffer: no array at all.
    const FileUtils::SharedBuffer empty = FileUtils::ReadBinaryFile(W(scratch / "empty"));
    EXPECT_TRUE(empty.Empty());
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.Size(), 0u);
    // A relative path starts at the working directory.
    const std::string relative = ShLine("realpath --relative-to=. " + scratch / "one");
    EXPECT_EQ(FileUtils::ReadBinaryFile(W(relative)).Size(), 1u);
}

TEST(ReadBinaryFileTest, FailuresCarryTheFullPathAndTheirCause) {
    ScratchDir scratch;
    Sh("mkdir d && truncate -s 2147483648 d/big", scratch.Path());
    const struct {
        std::string path;
        uint32_t code;
        const char* text;
        const char* function;
        uint32_t cause;  // 0: none
    } cases[] = {
        {scratch / "none/f", FileUtils::kCannotOpenFileCode, "Cannot open file.", "OpenFileI",
         FileErrorValue(FileErrorCode::NotFound)},
        {scratch / "d/missing", FileUtils::kCannotOpenFileCode, "Cannot open file.", "OpenFileI",
         FileErrorValue(FileErrorCode::NotFound)},
        {scratch / "d/big", FileUtils::kFileTooLargeCode,
         "File size is too large for in memory operations.", "ReadBinaryFile", 0},
    };
    for (const auto& c : cases) {
        const Common::Error error = Thrown([&] { FileUtils::ReadBinaryFile(W(c.path)); });
        EXPECT_EQ(error.Code(), c.code) << c.path;
        EXPECT_EQ(U8(error.Text().c_str()), c.text);
        EXPECT_EQ(PathParam(error), c.path);
        EXPECT_STREQ(error.FieldNames(), "path,$module");
        EXPECT_EQ(Function(error), c.function);
        if (c.cause)
            EXPECT_TRUE(Cause(error).HasCode(c.cause)) << c.path;
        else
            EXPECT_TRUE(Cause(error).IsSuccess()) << c.path;
    }
    // The full path is the holding directory's path and the name.
    const Common::Error error =
        Thrown([&] { FileUtils::ReadBinaryFile(W(scratch / "d//./missing")); });
    EXPECT_EQ(PathParam(error), scratch / "d/missing");
}

TEST(ReadBinaryFileTest, ATooLargeFileIsRefusedBeforeAnyAllocation) {
    ScratchDir scratch;
    Sh("truncate -s 2147483648 big", scratch.Path());
    const auto result = TestSupport::RunInChild([&] {
        // Room for small allocations only: a 2 GiB buffer would exhaust the data limit.
        std::ifstream status("/proc/self/status");
        std::string line;
        rlim_t data = 0;
        while (std::getline(status, line))
            if (line.rfind("VmData:", 0) == 0) data = std::stoull(line.substr(7)) * 1024;
        EXPECT_GT(data, 0u);
        const rlimit limit = {data + (256u << 20), data + (256u << 20)};
        EXPECT_EQ(::setrlimit(RLIMIT_DATA, &limit), 0);
        const Common::Error error = Thrown([&] { FileUtils::ReadBinaryFile(W(scratch / "big")); });
        EXPECT_EQ(error.Code(), FileUtils::kFileTooLargeCode);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(ReadBinaryFileTest, AFileOfTheLargestSizeIsRead) {
    ScratchDir scratch;
    Sh("truncate -s 2147483647 largest && printf 'end' | dd of=largest bs=1 seek=2147483644 "
       "conv=notrunc status=none",
       scratch.Path());
    const FileUtils::SharedBuffer data = FileUtils::ReadBinaryFile(W(scratch / "largest"));
    ASSERT_EQ(data.Size(), 0x7FFFFFFFu);
    EXPECT_EQ(std::memcmp(data.Data() + 0x7FFFFFFC, "end", 3), 0);
    EXPECT_EQ(data.Data()[0], 0);
}

TEST(ReadBinaryFileTest, AnExclusiveHolderMakesItFailAtOnce) {
    ScratchDir scratch;
    Sh("printf 'held' > f", scratch.Path());
    auto holder = HoldLocked(scratch / "f");
    const Common::Error error = Thrown([&] { FileUtils::ReadBinaryFile(W(scratch / "f")); });
    EXPECT_EQ(error.Code(), FileUtils::kCannotOpenFileCode);
    EXPECT_TRUE(Cause(error).HasCode(FileErrorValue(FileErrorCode::AccessDenied)));
    holder.reset();
    EXPECT_EQ(FileUtils::ReadBinaryFile(W(scratch / "f")).Size(), 4u);
}

TEST(OpenFileITest, GivesAReadableSeekableFileAndItsFullPath) {
    ScratchDir scratch;
    Sh("mkdir d && printf 'abcdef' > d/f", scratch.Path());
    std::u16string fullPath;
    std::unique_ptr<ri_file> file = FileUtils::OpenFileI(W(scratch / "d/./f"), fullPath, 1);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(U8(fullPath.c_str()), scratch / "d/f");
    EXPECT_EQ(file->Size(), 6);
    file->Seek(4);
    char tail[2];
    uint64_t count = 0;
    file->Read(tail, 2, count);
    EXPECT_EQ(std::string(tail, count), "ef");
    // With flag 1 the file takes no lock of its own, so a locked open beside it works.
    auto holder = HoldLocked(scratch / "d/f");
    EXPECT_NE(holder, nullptr);
}

// ---- writing ---------------------------------------------------------------------------------

TEST(WriteBinaryFileTest, WritesANewFileWithTheGivenMode) {
    ScratchDir scratch;
    const auto result = TestSupport::RunInChild([&] {
        // The umask still applies; with none the file has exactly the bits asked for.
        ::umask(0);
        const std::string data(70000, 's');
        FileUtils::WriteBinaryFile(W(scratch / "secret"), data.data(), data.size(), 0600);
        FileUtils::WriteBinaryFile(W(scratch / "public"), "p", 1, 0644);
        EXPECT_EQ(ShLine("stat -c %a secret public", scratch.Path()), "600\n644");
        EXPECT_EQ(ReadText(scratch / "secret"), data);
        EXPECT_EQ(ReadText(scratch / "public"), "p");
        // Nothing else is left in the directory.
        EXPECT_EQ(Listing(scratch.Path()), "public\nsecret\n");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(WriteBinaryFileTest, ReplacesTheFileInsteadOfWritingIntoIt) {
    ScratchDir scratch;
    Sh("printf 'old content' > f && ln f keep && printf 'pointee' > pointee && ln -s pointee link",
       scratch.Path());
    const std::string inode = ShLine("stat -c %i f", scratch.Path());
    FileUtils::WriteBinaryBuffer(W(scratch / "f"), FileUtils::SharedBuffer::Copy("new", 3), 0600);
    EXPECT_EQ(ReadText(scratch / "f"), "new");
    // A truncating write would have changed the other name of the old file too.
    EXPECT_EQ(ReadText(scratch / "keep"), "old content");
    EXPECT_NE(ShLine("stat -c %i f", scratch.Path()), inode);
    // A link is replaced by the file, its target stays as it was.
    FileUtils::WriteBinaryFile(W(scratch / "link"), "through", 7, 0600);
    EXPECT_EQ(ShLine("stat -c %F link", scratch.Path()), "regular file");
    EXPECT_EQ(ReadText(scratch / "pointee"), "pointee");
    // No bytes give an empty file.
    FileUtils::WriteBinaryBuffer(W(scratch / "f"), FileUtils::SharedBuffer(), 0600);
    EXPECT_EQ(ShLine("stat -c %s f", scratch.Path()), "0");
    EXPECT_EQ(Listing(scratch.Path()), "f\nkeep\nlink\npointee\n");
}

// The new file is on the disk before it takes the target's place, for a new target and for one
// that is replaced: a crash right after the rename leaves the old file or the whole new one.
TEST(WriteBinaryFileTest, TheNewFileIsSyncedBeforeItIsRenamedOverTheTarget) {
    ScratchDir scratch;
    const std::string target = scratch / "target";
    const std::string trace = scratch / "trace";
    for (const char* content : {"first", "second"}) {
        SCOPED_TRACE(content);
        EXPECT_EQ(Common::RunAndWait(TestSupport::SyncTraceCommand(trace) +
                                     Common::QuoteShellArgument(WHOLE_FILE_PROBE) + " " +
                                     Common::QuoteShellArgument(target) + " " + content),
                  0);
        EXPECT_EQ(ReadText(target), content);
        EXPECT_EQ(TestSupport::SyncedBeforeRename(trace, target), "");
    }
}

TEST(WriteBinaryFileTest, FailuresLeaveTheOldFileAndNoNewOne) {
    ScratchDir scratch;
    Sh("printf 'old' > f && printf 'held' > held", scratch.Path());
    const std::string before = Listing(scratch.Path());

    // A missing directory: the path is given as it was passed.
    Common::Error error =
        Thrown([&] { FileUtils::WriteBinaryFile(W(scratch / "none/f"), "x", 1, 0600); });
    EXPECT_EQ(error.Code(), FileUtils::kCannotCreateFileCode);
    EXPECT_EQ(U8(error.Text().c_str()), "Cannot create file.");
    EXPECT_EQ(PathParam(error), scratch / "none/f");
    EXPECT_EQ(Function(error), "WriteBinaryFile");
    EXPECT_TRUE(Cause(error).HasCode(FileErrorValue(FileErrorCode::NotFound)));

    // A short write (the file-size limit of the process) is an error without a cause.
    const auto result = TestSupport::RunInChild([&] {
        const rlimit limit = {4096, 4096};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const std::string data(10000, 'n');
        const Common::Error shortWrite = Thrown(
            [&] { FileUtils::WriteBinaryFile(W(scratch / "f"), data.data(), data.size(), 0600); });
        EXPECT_EQ(shortWrite.Code(), FileUtils::kCannotWriteFileCode);
        EXPECT_EQ(U8(shortWrite.Text().c_str()), "Cannot write file.");
        EXPECT_EQ(PathParam(shortWrite), scratch / "f");
        EXPECT_TRUE(Cause(shortWrite).IsSuccess());
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadText(scratch / "f"), "old");
    EXPECT_EQ(Listing(scratch.Path()), before);
}

TEST(WriteBinaryFileTest, AKilledWriterLeavesTheOldFile) {
    ScratchDir scratch;
    Sh("printf 'the old secret' > secret", scratch.Path());
    const std::string target = scratch / "secret";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::vector<char> data(size_t{1} << 29, 'n');
        try {
            FileUtils::WriteBinaryFile(W(target), data.data(), data.size(), 0600);
        } catch (...) {
        }
        ::_exit(0);
    }
    // Wait until the new file is being written, then kill the writer.
    const std::regex newFile(R"(\.secret\.whole-file-new\.[A-Za-z0-9]{12})");
    std::string seen;
    mode_t mode = 0;
    for (int i = 0; i < 1000000 && seen.empty(); ++i) {
        DIR* dir = ::opendir(scratch.Path().c_str());
        ASSERT_NE(dir, nullptr);
        while (const dirent* entry = ::readdir(dir)) {
            struct stat st;
            if (std::regex_match(entry->d_name, newFile) &&
                ::stat((scratch / entry->d_name).c_str(), &st) == 0 && st.st_size > 0) {
                seen = entry->d_name;
                mode = st.st_mode & 07777;
            }
        }
        ::closedir(dir);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(seen.empty()) << "the writer finished before it could be seen";
    ASSERT_TRUE(WIFSIGNALED(status));
    // The secret was never readable by others, not even while it was being written.
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(ReadText(target), "the old secret");

    // The next writer of the file removes what killed writers of it left, and only that: a
    // live writer's new file, another user's, another file's, an admin's copies and rsync's
    // temporary files (which look alike) stay.
    Sh("printf 'part of a sec' > .secret.whole-file-new.Dead00000000 && "
       "printf live > .secret.whole-file-new.Live00000000 && "
       "printf theirs > .secret.whole-file-new.User00000000 && "
       "chown 65534:65534 .secret.whole-file-new.User00000000 && "
       "printf other > .other.whole-file-new.Dead00000000 && "
       "printf long > .secret.whole-file-new.Dead000000000 && "
       "printf mine > .secret.backup && printf mine > .secret.orig01 && "
       "printf rsync > .secret.Ab3dE9",
       scratch.Path());
    {
        auto live = HoldLocked(scratch / ".secret.whole-file-new.Live00000000");
        FileUtils::WriteBinaryFile(W(target), "new", 3, 0600);
    }
    EXPECT_EQ(ReadText(target), "new");
    EXPECT_EQ(Listing(scratch.Path()),
              ".other.whole-file-new.Dead00000000\n.secret.Ab3dE9\n.secret.backup\n"
              ".secret.orig01\n.secret.whole-file-new.Dead000000000\n"
              ".secret.whole-file-new.Live00000000\n.secret.whole-file-new.User00000000\n"
              "secret\n");

    // A target not written yet has its left copies removed by its first write all the same.
    Sh("printf part > .fresh.whole-file-new.Dead00000000", scratch.Path());
    FileUtils::WriteBinaryFile(W(scratch / "fresh"), "1", 1, 0600);
    EXPECT_EQ(ReadText(scratch / "fresh"), "1");
    EXPECT_EQ(Listing(scratch.Path()).find(".fresh."), std::string::npos);
}

// Anyone who can read a 0644 file can lock it: a reader's lock, another user's or this
// process's own, never makes a write of it fail, and the write still replaces it whole while
// the reader keeps what it opened.
TEST(WriteBinaryFileTest, NoReadersLockOnTheTargetStopsTheWrite) {
    ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string target = scratch / "uninstall.xml";
    struct Case {
        uid_t uid;
        TestSupport::LockKind kind;
    };
    using TestSupport::LockKind;
    const Case cases[] = {{65534, LockKind::FcntlRead},
                          {65534, LockKind::FlockShared},
                          {65534, LockKind::FlockExclusive},
                          {0, LockKind::FcntlRead}};
    int round = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(TestSupport::LockKindName(item.kind)) + " by uid " +
                     std::to_string(item.uid));
        const std::string old = "old " + std::to_string(round);
        FileUtils::WriteBinaryFile(W(target), old.data(), old.size(), 0644);
        TestSupport::LockHolder holder(target, item.uid, item.kind);
        ASSERT_TRUE(holder.Held());
        const std::string fresh = "new " + std::to_string(round++);
        // Nor does it stop a reader of this program.
        EXPECT_EQ(Thrown([&] { FileUtils::ReadBinaryFile(W(target)); }).Code(), 0u);
        EXPECT_NO_THROW(FileUtils::WriteBinaryFile(W(target), fresh.data(), fresh.size(), 0644));
        EXPECT_EQ(ReadText(target), fresh);
        EXPECT_EQ(Listing(scratch.Path()), "uninstall.xml\n");
    }
    // This process's own locked hold of the target stops the write no more.
    auto holder = HoldLocked(target);
    EXPECT_NO_THROW(FileUtils::WriteBinaryFile(W(target), "held", 4, 0644));
    EXPECT_EQ(ReadText(target), "held");
}

// Two processes writing one target at once each put a whole file in place, and neither's
// clean-up takes the other's new file: both writes succeed, and nothing is left beside it.
TEST(WriteBinaryFileTest, ConcurrentWritersEachPutAWholeFileInPlace) {
    ScratchDir scratch;
    const std::string target = scratch / "record";
    {
        // The narrowest moment, made to last: a writer whose new file is closed and waits for
        // its rename, held by its mark alone, while another writer's clean-up runs.
        int toProbe[2], fromProbe[2];
        ASSERT_EQ(::pipe(toProbe), 0);
        ASSERT_EQ(::pipe(fromProbe), 0);
        const pid_t probe = ::fork();
        ASSERT_GE(probe, 0);
        if (probe == 0) {
            ::dup2(toProbe[0], STDIN_FILENO);
            ::dup2(fromProbe[1], STDOUT_FILENO);
            for (int fd : {toProbe[0], toProbe[1], fromProbe[0], fromProbe[1]}) ::close(fd);
            ::setenv("WHOLE_FILE_PROBE_PAUSE", "1", 1);
            ::execl(WHOLE_FILE_PROBE, WHOLE_FILE_PROBE, target.c_str(), "paused", nullptr);
            ::_exit(127);
        }
        ::close(toProbe[0]);
        ::close(fromProbe[1]);
        char byte = 0;
        EXPECT_EQ(::read(fromProbe[0], &byte, 1), 1) << "the probe never reached its rename";
        EXPECT_NO_THROW(FileUtils::WriteBinaryFile(W(target), "other", 5, 0644));
        EXPECT_EQ(ReadText(target), "other");
        EXPECT_EQ(::write(toProbe[1], "g", 1), 1);
        ::close(toProbe[1]);
        ::close(fromProbe[0]);
        int status = 0;
        ::waitpid(probe, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(ReadText(target), "paused");
        EXPECT_EQ(Listing(scratch.Path()), "record\n");
        ASSERT_EQ(::unlink(target.c_str()), 0);
    }
    std::vector<pid_t> children;
    for (const char letter : {'a', 'b'}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const std::string data(4096, letter);
            for (int i = 0; i < 200; ++i) {
                const Common::Error error = Thrown(
                    [&] { FileUtils::WriteBinaryFile(W(target), data.data(), data.size(), 0644); });
                if (!error.IsSuccess()) {
                    std::fprintf(stderr, "%s\n", U8(Common::ErrorToText(error).c_str()).c_str());
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (int i = 0; i < 200; ++i) {
        const std::string seen = ReadText(target);
        if (seen.empty()) continue;
        EXPECT_TRUE(seen == std::string(4096, 'a') || seen == std::string(4096, 'b'));
    }
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Listing(scratch.Path()), "record\n");
}

// The system calls of a write, as strace saw them in a child process.
TEST(WriteBinaryFileTest, TheNewFileIsCreatedExclusivelyWithItsMode) {
    ScratchDir scratch;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        try {
            FileUtils::WriteBinaryFile(W(scratch / "key"), "0123456789", 10, 0600);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(go[0]);
    const std::string log = scratch / "strace.log";
    // strace prints its attach notice only once the child is traced.
    std::string output;
    const pid_t tracer = Common::StartProcess(
        ("exec strace -f -qq -e trace=%file,fchmod -o " + Common::QuoteShellArgument(log) + " -p " +
         std::to_string(child) + " 2>&1")
            .c_str(),
        false, nullptr, nullptr, nullptr);
    ASSERT_GT(tracer, 0);
    for (int i = 0; i < 5000; ++i) {
        std::ifstream status("/proc/" + std::to_string(child) + "/status");
        std::string line;
        bool traced = false;
        while (std::getline(status, line))
            if (line.rfind("TracerPid:", 0) == 0) traced = std::stoi(line.substr(10)) != 0;
        if (traced) break;
        ::usleep(1000);
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Common::WaitProcessIfStarted(tracer);
    const std::string calls = ReadText(log);
    const std::regex create(
        R"(open(at)?\(.*\.key\.whole-file-new\.[A-Za-z0-9]{12}", ([A-Z_|]+), 0600\))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(calls, match, create)) << calls;
    for (const char* flag : {"O_CREAT", "O_EXCL", "O_NOFOLLOW"})
        EXPECT_NE(match[2].str().find(flag), std::string::npos) << flag << " in " << match[2];
    EXPECT_EQ(calls.find("chmod"), std::string::npos) << calls;
    EXPECT_NE(calls.find("rename"), std::string::npos) << calls;
    EXPECT_EQ(ShLine("stat -c %a key", scratch.Path()), "600");
}

}  // namespace
