/*
 * Checks how errno values become file-layer errors, at first by passing chosen values to the error
 * makers and then by making the kernel return them to directory calls. A mapped error has the code
 * and text of its meaning, the paths involved and the original errno as its cause. The second half
 * provokes the failures with reduced privileges, an immutable flag, special mounts and a system
 * call filter. What cannot be undone in a running process is done in a child, which asks for a
 * skip when the set-up is refused.
 */
#include "files/posix_error.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "core/catalogue.h"
#include "core/syscall_filter.h"
#include "files/posix_dir.h"
#include "posix_test_support.h"
#include "support/run_in_child.h"

namespace {

using FilesTest::Cause;
using FilesTest::Function;
using FilesTest::Param;
using FilesTest::PosixCode;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::U8;
using FilesTest::W;

// These are the codes of the operation that failed. They are the fallback when errno has no
// meaning of its own, and the lock code also holds against some values that would otherwise be
// mapped.
constexpr uint32_t kOpen = 0x40007;
constexpr uint32_t kLock = 0x40017;

TEST(PosixErrorMappingTest, ErrnoValuesBecomeFileLayerCodes) {
    // Both inputs decide the result: EACCES gives 0x40014 for an open but stays 0x40017 for a
    // lock, while ENOMEM gives 0x40006 for either. EIO and 0 have no mapping and keep the caller's
    // code.
    const struct {
        int errnum;
        uint32_t callerCode;
        uint32_t code;
        const char* text;
    } cases[] = {
        {EPERM, kOpen, 0x40014, "Access to the file is denied."},
        {EACCES, kOpen, 0x40014, "Access to the file is denied."},
        {ETXTBSY, kOpen, 0x40014, "Access to the file is denied."},
        {ENOENT, kOpen, 0x40011, "The specified file does not exist."},
        {ENOMEM, kOpen, 0x40006, "Not enough memory to complete the operation."},
        {EBUSY, kOpen, 0x4000B, "The drive is not ready."},
        {ENODEV, kOpen, 0x4000B, "The drive is not ready."},
        {ENOMEDIUM, kOpen, 0x4000B, "The drive is not ready."},
        {EEXIST, kOpen, 0x40013, "The file (folder) already exists."},
        {ENOSPC, kOpen, 0x40004, "The disk is full."},
        {EROFS, kOpen, 0x4000C, "The file is read-only."},
        {EOPNOTSUPP, kOpen, 0x4000E, "The operation is not supported."},
        {EIO, kOpen, kOpen, "Error occurred while opening the file."},
        {0, kOpen, kOpen, "Error occurred while opening the file."},
        // A lock failure keeps its own code for the answers of a conflict.
        {EACCES, kLock, kLock, "Failed to lock the file."},
        {EPERM, kLock, kLock, "Failed to lock the file."},
        {ETXTBSY, kLock, kLock, "Failed to lock the file."},
        {EAGAIN, kLock, kLock, "Failed to lock the file."},
        {ENOMEM, kLock, 0x40006, "Not enough memory to complete the operation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.errnum) + " for " + std::to_string(c.callerCode));
        // The text passed in belongs to the caller's code. When errno is mapped, the error must
        // show the text of the new code instead, so ENOENT during an open reads as a missing file.
        const Common::MessageId text =
            FileErrorRaisedText(static_cast<FileErrorCode>(c.callerCode));
        const Common::Error error =
            MakePosixFileError(c.callerCode, text, "/p", nullptr, c.errnum, ERROR_LOCATION());
        EXPECT_EQ(error.Code(), c.code);
        EXPECT_EQ(U8(error.Text().c_str()), c.text);
        EXPECT_EQ(Param(error, "path"), "/p");
        // The raw errno stays in the cause whatever the code became, even when it is 0, so values
        // that share a code can still be told apart.
        EXPECT_EQ(PosixCode(Cause(error)), c.errnum);
    }
}

TEST(PosixErrorMappingTest, RecordKindsFollowTheNumberOfPaths) {
    // The overloads without an errno argument read the global one. It is set once and has to last
    // through the three calls below, since the last of them still expects EROFS as its cause.
    errno = EROFS;
    Common::Error none =
        MakePosixFileError(FileErrorCode::WriteFailed, nullptr, nullptr, ERROR_LOCATION());
    EXPECT_EQ(none.Code(), 0x4000Cu) << "errno as it stands";
    EXPECT_EQ(Param(none, "path"), "<none>");
    // TestBody is the method in which the TEST macro places this code.
    EXPECT_EQ(Function(none), "TestBody");

    const Common::Error one =
        MakePosixFileError(FileErrorCode::DeleteFailed, "/a", nullptr, ERROR_LOCATION());
    EXPECT_STREQ(one.FieldNames(), "path,$module");
    EXPECT_STREQ(one.StringParam("$module"), Common::kModuleTag);

    const Common::Error two =
        MakePosixFileError(FileErrorCode::RenameFailed, "/a", "/b", ERROR_LOCATION());
    EXPECT_STREQ(two.FieldNames(), "path1,path2,$module");
    EXPECT_EQ(Param(two, "path1"), "/a");
    EXPECT_EQ(Param(two, "path2"), "/b");
    EXPECT_EQ(PosixCode(Cause(two)), EROFS);

    // The pair record made without errno has no cause; the copy of a path travels with it.
    std::string path = "/made/here";
    const Common::Error pair = MakePathPairError(0x4000E, Common::Msg::FileHardLinksNotSupported,
                                                 path.c_str(), "/t", ERROR_LOCATION());
    // This overwrites the text that was passed in, so an error that had kept just the pointer
    // would no longer show /made/here.
    path.assign("/overwritten");
    EXPECT_EQ(Param(pair, "path1"), "/made/here");
    EXPECT_TRUE(Cause(pair).IsSuccess());
    EXPECT_EQ(U8(pair.Text().c_str()), "Hard links are not supported by the file system.");
}

// ---- the mapping as the system makes it ------------------------------------------------------

template <typename T>
using Owned = std::unique_ptr<T>;

Owned<rio_dir> Dir(const std::string& path) {
    // The opener is deleted when this function returns, so the directory handed out has to stand
    // on its own.
    Owned<posix_dir> current(OpenCurrentDir());
    return Owned<rio_dir>(current->OpenDir(W(path).c_str()));
}

// Runs body in a child; 77 from it skips the test.
void InChild(const std::function<int()>& body) {
    const auto result = TestSupport::RunInChild(body);
    // The skip leaves this helper but not the calling test, so the tests make InChild their last
    // step.
    if (result.exitCode == 77) GTEST_SKIP() << "the system refused the set-up";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Looks at both ends of the mapping, because several errno values lead to the same code and the
// code alone would not show which one occurred.
void ExpectMapped(const Common::Error& error, uint32_t code, int errnum) {
    EXPECT_EQ(error.Code(), code);
    EXPECT_EQ(PosixCode(Cause(error)), errnum);
}

TEST(PosixErrorSystemTest, EnoentAndEexist) {
    ScratchDir scratch;
    Owned<rio_dir> dir = Dir(scratch.Path());
    Owned<i_file> file(dir->OpenI(u"missing", false));
    ExpectMapped(dir->LastError(), 0x40011, ENOENT);
    // The first call makes the directory, so that the second finds the name taken.
    dir->CreateDir(u"d", nullptr);
    dir->CreateDir(u"d", nullptr);
    ExpectMapped(dir->LastError(), 0x40013, EEXIST);
    EXPECT_EQ(Function(dir->LastError()), "CreateDir");
}

TEST(PosixErrorSystemTest, EaccesForAnUnprivilegedUser) {
    ScratchDir scratch;
    // Other users must be able to pass through the directory, or the open would fail there and not
    // at f, which just its owner may read.
    Sh("chmod 755 . && printf secret > f && chmod 600 f", scratch.Path());
    InChild([&] {
        // The order matters: once the user id is no longer root's, the process may not change its
        // groups, and leftover groups could still grant access.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
        Owned<rio_dir> dir = Dir(scratch.Path());
        Owned<i_file> file(dir->OpenI(u"f", false));
        EXPECT_EQ(file, nullptr);
        ExpectMapped(dir->LastError(), 0x40014, EACCES);
        EXPECT_EQ(Param(dir->LastError(), "path"), scratch / "f");
        // Mode 755 gives this user no right to write in the directory, so creating an entry fails
        // with the same errno as the open.
        dir->CreateDir(u"d", nullptr);
        ExpectMapped(dir->LastError(), 0x40014, EACCES);
        return 0;
    });
}

TEST(PosixErrorSystemTest, EpermForAnImmutableFile) {
    ScratchDir scratch;
    Sh("printf keep > f", scratch.Path());
    // The immutable flag stops even root, and with EPERM, where missing rights give EACCES; both
    // end in 0x40014. Not all file systems have the flag, hence the skip.
    if (::system(("chattr +i " + (scratch / "f") + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no immutable flag here";
    Owned<rio_dir> dir = Dir(scratch.Path());
    Owned<ro_file> file(dir->OpenO(u"f", false));
    EXPECT_EQ(file, nullptr);
    ExpectMapped(dir->LastError(), 0x40014, EPERM);
    dir->Remove(u"f");
    ExpectMapped(dir->LastError(), 0x40014, EPERM);
    // An immutable file cannot be deleted, so the flag must go before the scratch directory does.
    // The content read afterwards shows that the refused open did not truncate the file.
    Sh("chattr -i f", scratch.Path());
    EXPECT_EQ(Sh("cat f", scratch.Path()), "keep");
}

TEST(PosixErrorSystemTest, ErofsOnAReadOnlyBindMount) {
    ScratchDir scratch;
    Sh("mkdir ro && printf r > ro/f", scratch.Path());
    const std::string ro = scratch / "ro";
    InChild([&] {
        // The directory is bound onto itself to become a mount of its own. Making it read-only
        // takes a second call, because the first bind ignores that flag; the private setting comes
        // before both so that neither reaches the machine.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return 77;
        Owned<rio_dir> dir = Dir(ro);
        dir->CreateDir(u"x", nullptr);
        ExpectMapped(dir->LastError(), 0x4000C, EROFS);
        EXPECT_EQ(U8(dir->LastError().Text().c_str()), "The file is read-only.");
        // Opening for reading and writing fails already at the open, before anything is written.
        Owned<rio_file> file(dir->OpenIO(u"f", false));
        EXPECT_EQ(file, nullptr);
        ExpectMapped(dir->LastError(), 0x4000C, EROFS);
        // Reading stays possible.
        Owned<i_file> reader(dir->OpenI(u"f", false));
        EXPECT_NE(reader, nullptr);
        return 0;
    });
}

TEST(PosixErrorSystemTest, EnospcOnAFullTmpfs) {
    ScratchDir scratch;
    InChild([&] {
        // With two inodes, the root of the new file system takes one and the first file the other.
        // The second file then fails with ENOSPC although there is still space for data.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", scratch.Path().c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") != 0)
            return 77;
        Owned<rio_dir> dir = Dir(scratch.Path());
        Owned<rio_file> first(dir->Create(u"first", false, nullptr));
        Owned<rio_file> second(dir->Create(u"second", false, nullptr));
        EXPECT_EQ(second, nullptr);
        ExpectMapped(dir->LastError(), 0x40004, ENOSPC);
        return 0;
    });
}

TEST(PosixErrorSystemTest, EopnotsuppThroughASystemCallFilter) {
    ScratchDir scratch;
    Sh("touch target", scratch.Path());
    InChild([&] {
        // Both forms of each call are denied, because the C library may use either one. A filter
        // stays in force for the rest of the process.
        if (!TestSupport::DenySystemCalls({{SYS_link, EOPNOTSUPP},
                                           {SYS_linkat, EOPNOTSUPP},
                                           {SYS_symlink, EOPNOTSUPP},
                                           {SYS_symlinkat, EOPNOTSUPP},
                                           {SYS_mkdir, EOPNOTSUPP},
                                           {SYS_mkdirat, EOPNOTSUPP}}))
            return 77;
        Owned<rio_dir> dir = Dir(scratch.Path());
        dir->CreateHardLink(u"hard", u"target");
        Common::Error error = dir->LastError();
        EXPECT_EQ(error.Code(), 0x4000Eu);
        EXPECT_EQ(U8(error.Text().c_str()), "Hard links are not supported by the file system.");
        EXPECT_EQ(Param(error, "path1"), scratch / "hard");
        EXPECT_EQ(Param(error, "path2"), scratch / "target");
        // For links this errno gets a text of its own, in a record for two paths that carries no
        // POSIX cause, so the cause reads as success.
        EXPECT_TRUE(Cause(error).IsSuccess());
        EXPECT_EQ(Function(error), "CreateHardLink");

        dir->CreateSymLink(u"soft", u"../x");
        error = dir->LastError();
        EXPECT_EQ(error.Code(), 0x4000Eu);
        EXPECT_EQ(U8(error.Text().c_str()), "Symbolic links are not supported by the file system.");
        EXPECT_EQ(Param(error, "path1"), scratch / "soft");
        // The second path is the link's text as it was given, not joined with the directory,
        // whereas the hard link above reports the full path of its target.
        EXPECT_EQ(Param(error, "path2"), "../x");

        // Elsewhere EOPNOTSUPP goes through the mapping, with its POSIX cause.
        dir->CreateDir(u"d", nullptr);
        ExpectMapped(dir->LastError(), 0x4000E, EOPNOTSUPP);
        EXPECT_EQ(U8(dir->LastError().Text().c_str()), "The operation is not supported.");
        return 0;
    });
}

}  // namespace
