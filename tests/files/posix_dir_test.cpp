/*
 * Drives directory objects against a real Linux file system and compares their answers with what
 * stat, find, ls and readlink print for the same entries. A test builds a scratch tree with the
 * shell, opens it by absolute path, then lists, queries or changes it through the object. Failures
 * are read back from the object that made the call: the code, the function that raised it, its
 * path parameters and the errno kept as its cause. Checks that need their own mounts, environment
 * or working directory run in another process, because those settings are shared by a whole
 * process.
 */
#include "files/posix_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files/posix_file.h"
#include "files/posix_iterator.h"
#include "files/the_identifier.h"
#include "posix_test_support.h"
#include "support/run_in_child.h"

namespace {

using FilesTest::Cause;
using FilesTest::Function;
using FilesTest::Param;
using FilesTest::PosixCode;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;
using FilesTest::U8;
using FilesTest::W;

// Calls such as OpenDir, GetIterator and OpenI hand back raw pointers that the caller has to
// delete. Wrapping them at once matters because a failing ASSERT returns from the test in the
// middle.
template <typename T>
using Owned = std::unique_ptr<T>;

// The path of the result is fixed by the first call in the process, so a chdir made later does not
// move it.
Owned<posix_dir> CurrentDir() {
    return Owned<posix_dir>(OpenCurrentDir());
}

// A directory object on an absolute path.
Owned<rio_dir> Dir(const std::string& path) {
    // The opener is a temporary that dies at the end of this statement, so the returned directory
    // must not depend on it. An absolute name replaces the opener's path altogether, which keeps
    // the result independent of the working directory.
    return Owned<rio_dir>(CurrentDir()->OpenDir(W(path).c_str()));
}

// The result ends in a slash: a directory opened as /x reads /x/, and the root reads /. Expected
// values carry that slash too.
std::string FullPath(i_dir& dir) {
    return U8(dir.GetFullPath());
}

// A final newline adds no empty element: "a\nb\n" gives two lines and empty output gives none, so
// the result can be compared directly with a list of names.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// find's %y letter of an entry kind.
char KindLetter(uint32_t kind) {
    switch (kind) {
        case kEntryRegular:
            return 'f';
        case kEntryCharDevice:
            return 'c';
        case kEntryBlockDevice:
            return 'b';
        case kEntryFifo:
            return 'p';
        case kEntrySocket:
            return 's';
        case kEntrySymLink:
            return 'l';
        case kEntryDirectory:
            return 'd';
        // A kind outside the list, such as the 0 returned after a failed query, gets a letter that
        // matches none of the expected ones, so the comparison fails visibly.
        default:
            return '?';
    }
}

// Runs body in a child process with a private mount namespace (nothing mounted there reaches
// the machine); the child skips itself (exit 77) when the namespace cannot be made.
void InPrivateMounts(const std::function<void()>& body) {
    const auto result = TestSupport::RunInChild([&] {
        // A new namespace copies the mounts together with their propagation, and a shared mount
        // would still pass new mounts back to the machine. Making the whole tree private from the
        // root down cuts that tie, so it has to come before body mounts anything.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 77;
        body();
        return 0;
    });
    // The skip returns from this helper and not from the test that called it, so statements placed
    // after the call would still run. The caller therefore keeps everything that needs the mounts
    // inside body.
    if (result.exitCode == 77) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// ---- listing ---------------------------------------------------------------------------------

TEST(PosixDirListingTest, AShellMadeTreeListsAsTheToolsSeeIt) {
    ScratchDir scratch;
    // The link dangles on purpose and sparse has a length of 1 GiB without data. The dated touch
    // has to follow the write to file, which would otherwise set a newer time; its nanoseconds
    // must come back cut to 123 milliseconds.
    Sh("mkdir tree && cd tree && printf data > file && touch .hidden && mkdir sub && "
       "ln -s ../elsewhere/target rel && mkfifo pipe && truncate -s 1G sparse && "
       "touch -d '@1500000000.123456789' file",
       scratch.Path());
    const std::string tree = scratch / "tree";
    Owned<rio_dir> dir = Dir(tree);
    ASSERT_NE(dir, nullptr);
    Owned<i_dir::iterator> it(dir->GetIterator());
    ASSERT_NE(it, nullptr) << U8(dir->LastError().Text().c_str());
    EXPECT_FALSE(dir->Bad());

    std::vector<std::string> names;
    std::map<std::string, std::string> kinds, stats, targets;
    std::map<std::string, uint64_t> allocated;
    // A new iterator already stands on the first entry, so Bad is tested before the first Next.
    // The end of the listing is itself an error on the iterator, and a failed query would stop the
    // loop in the same way, which is why the body checks Bad again after its queries.
    for (; !it->Bad(); it->Next()) {
        const std::string name = U8(it->GetName());
        names.push_back(name);
        EXPECT_EQ(it->IsHidden(), name[0] == '.') << name;
        kinds[name] = std::string(1, KindLetter(it->GetType()));
        // The order of the fields has to match the stat format string used further down. The mode
        // is written in hexadecimal because %f prints it so, and the stream must go back to
        // decimal before the owner.
        std::ostringstream line;
        line << it->GetSize() << ' ' << it->GetModifyTime() << ' ' << it->GetFileId() << ' '
             << std::hex << it->GetUnixMode() << std::dec << ' ' << it->GetUnixOwner() << ' '
             << it->GetUnixGroup() << ' ' << it->GetLinkCount() << ' ' << it->GetChangeTime() << ' '
             << it->GetAccessTime();
        stats[name] = line.str();
        // Null means that the entry is not a link, so targets collects links alone. Reading the
        // target is also what moves the link's access time.
        const char16_t* target = it->GetLinkTarget();
        if (target) targets[name] = U8(target);
        allocated[name] = it->GetAllocatedSize();
        EXPECT_FALSE(it->Bad()) << name;
    }

    // The listing's end: 0x40002 naming the entry prefix, with a POSIX cause of code 0.
    const Common::Error end = it->LastError();
    EXPECT_EQ(end.Code(), FileErrorCode::EndOfFile);
    EXPECT_EQ(U8(end.Text().c_str()), "The end of the file has been reached.");
    EXPECT_EQ(Param(end, "path"), tree + "/");
    EXPECT_EQ(Function(end), "Next");
    EXPECT_EQ(PosixCode(Cause(end)), 0);
    // Past the end there is no entry to ask, so the getters give fixed answers: null for the byte
    // name and the identifier, an empty wide name that counts as hidden, and a mode with all bits
    // set instead of 0.
    EXPECT_EQ(dynamic_cast<posix_dir::stat_iterator&>(*it).GetSystemName(), nullptr);
    EXPECT_EQ(U8(it->GetName()), "");
    EXPECT_EQ(it->GetIdentifier(), nullptr);
    EXPECT_TRUE(it->IsHidden());
    EXPECT_EQ(it->GetUnixMode(), 0xFFFFFFFFu);

    // Names and their order are those of the directory itself (ls -U does not sort).
    EXPECT_EQ(names, Lines(Sh("ls -AU", tree)));
    // The names made above hold no space, so the first space separates name and letter: "sub d"
    // gives sub and d. The depth limits drop the directory itself and anything below its entries.
    for (const auto& line : Lines(Sh("find . -mindepth 1 -maxdepth 1 -printf '%f %y\\n'", tree))) {
        const std::string name = line.substr(0, line.find(' '));
        EXPECT_EQ(kinds[name], line.substr(line.find(' ') + 1)) << name;
    }
    for (const std::string& name : names) {
        // stat's %.3Y truncates to milliseconds, as the iterator does.
        std::string reference = ShLine(
            "stat -c '%s %.3Y %i %f %u %g %h %.3Z %.3X' " + Common::QuoteShellArgument(name), tree);
        // Reading the link above changed its access time.
        if (kinds[name] == "l") {
            // The access time is the last field of both strings, so cutting at the last space
            // removes it and leaves the other fields comparable.
            reference.resize(reference.rfind(' '));
            stats[name].resize(stats[name].rfind(' '));
        }
        // Removing the dot turns seconds with three decimals into milliseconds: 1500000000.123
        // becomes 1500000000123. The other fields are whole numbers, so nothing else changes.
        std::string expected;
        for (char c : reference)
            if (c != '.') expected.push_back(c);
        EXPECT_EQ(stats[name], expected) << name;
        // %b counts blocks of the size that %B prints, so the product is the space in use in
        // bytes, the unit of GetAllocatedSize.
        EXPECT_EQ(allocated[name], std::stoull(ShLine("stat -c %b " + name, tree)) *
                                       std::stoull(ShLine("stat -c %B " + name, tree)))
            << name;
    }
    // Sixteen characters cover the size 4, a space, the thirteen digits of the time and another
    // space. The fixed value guards against both sides of the comparison above being wrong alike.
    EXPECT_EQ(stats["file"].substr(0, 16), "4 1500000000123 ");
    // The whole map is compared before targets["rel"] is read, because operator[] would insert a
    // missing key and hide its absence.
    EXPECT_EQ(targets, (std::map<std::string, std::string>{{"rel", ShLine("readlink rel", tree)}}));
    EXPECT_EQ(targets["rel"], "../elsewhere/target");
    // The hole takes no blocks, so a getter that returned the length instead of the allocated
    // space would fail here.
    EXPECT_LT(allocated["sparse"], 1u << 30);
}

// Having nothing to list is different from failing to list: the iterator exists and carries the
// end as its own error, while the directory stays without one.
TEST(PosixDirListingTest, AnEmptyDirectoryIsAtItsEndFromTheStart) {
    ScratchDir scratch;
    Owned<rio_dir> dir = Dir(scratch.Path());
    Owned<i_dir::iterator> it(dir->GetIterator());
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(it->LastError().Code(), FileErrorCode::EndOfFile);
    // Next keeps the end.
    it->Next();
    EXPECT_EQ(it->LastError().Code(), FileErrorCode::EndOfFile);
}

// The first query that needs a stat finds the file gone. From then on the error stays on the
// iterator and decides what the other getters and Next do.
TEST(PosixDirListingTest, AVanishedEntryFailsItsQueryAndEndsTheListing) {
    ScratchDir scratch;
    Sh("touch a", scratch.Path());
    Owned<rio_dir> dir = Dir(scratch.Path());
    Owned<i_dir::iterator> it(dir->GetIterator());
    ASSERT_NE(it, nullptr);
    ASSERT_FALSE(it->Bad());
    EXPECT_EQ(it->GetType(), kEntryRegular) << "from the directory entry, no stat";
    Sh("rm a", scratch.Path());
    // The size falls back to 0, which an empty file would give as well, so a caller has to look at
    // the error to tell the two apart.
    EXPECT_EQ(it->GetSize(), 0u);
    EXPECT_EQ(it->LastError().Code(), FileErrorCode::NotFound);
    EXPECT_EQ(Function(it->LastError()), "DoStat");
    EXPECT_EQ(Param(it->LastError(), "path"), scratch / "a");
    EXPECT_EQ(U8(it->GetName()), "a") << "names do not look at the error";
    // The type was regular before the stat failed, but with the error set it is no longer
    // reported. The owner falls back to -1 and the link count to 1.
    EXPECT_EQ(it->GetType(), 0u);
    EXPECT_EQ(it->GetUnixOwner(), -1);
    EXPECT_EQ(it->GetLinkCount(), 1u);
    // Next does not clear the failure or turn it into EndOfFile. A loop that runs until Bad stops
    // here, and the code then tells a broken listing from a complete one.
    it->Next();
    EXPECT_EQ(it->LastError().Code(), FileErrorCode::NotFound);
}

TEST(PosixDirListingTest, TimesDropTheSubMillisecondPart) {
    ScratchDir scratch;
    Sh("touch -d '@2.000999999' a && touch -d '@2.001' b && touch -d '@-1.5' c", scratch.Path());
    Owned<rio_dir> dir = Dir(scratch.Path());
    // The first two cases lie just below and exactly on a millisecond: 2.000999999 must give 2000,
    // not a rounded 2001. The time -1.5 is held as -2 seconds plus 500000000 nanoseconds, so -2000
    // + 500 gives -1500; dropping the fraction's sign or rounding toward zero would show.
    const struct {
        const char16_t* name;
        int64_t ms;
    } cases[] = {{u"a", 2000}, {u"b", 2001}, {u"c", -1500}};
    for (const auto& c : cases) {
        Owned<i_dir::iterator> it(dir->GetIterator(c.name));
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->GetModifyTime(), c.ms) << U8(c.name);
    }
}

// A self iterator describes the directory itself and not its contents. It cannot move, so Next
// answers NotSupported, where a listing iterator would report the end.
TEST(PosixDirListingTest, SelfIteratorsStandOnOneEntry) {
    Owned<rio_dir> root = Dir("/");
    Owned<i_dir::iterator> self(root->GetSelfIterator());
    ASSERT_NE(self, nullptr);
    // The root has no last component to take a name from, so its name is the slash itself;
    // /var/log below gives log without any slash.
    EXPECT_EQ(U8(self->GetName()), "/");
    EXPECT_EQ(self->GetType(), kEntryDirectory);
    self->Next();
    EXPECT_EQ(self->LastError().Code(), FileErrorCode::NotSupported);
    EXPECT_EQ(Function(self->LastError()), "Next");

    Owned<rio_dir> log = Dir("/var/log");
    self.reset(log->GetSelfIterator());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(U8(self->GetName()), "log");
    EXPECT_EQ(self->GetFileId(), std::stoull(ShLine("stat -c %i /var/log")));

    // A missing directory has no self iterator.
    ScratchDir scratch;
    Owned<rio_dir> missing = Dir(scratch / "missing");
    ASSERT_NE(missing, nullptr) << "making a directory object touches nothing";
    // The path is looked up here for the first time. With no iterator to hold the error, it is
    // left on the directory.
    EXPECT_EQ(missing->GetSelfIterator(), nullptr);
    EXPECT_EQ(missing->LastError().Code(), FileErrorCode::NotFound);
}

TEST(PosixDirListingTest, AMissingEntryHasNoIterator) {
    ScratchDir scratch;
    Owned<rio_dir> dir = Dir(scratch.Path());
    // A named entry is looked up while the iterator is being made, so a missing one gives null at
    // once instead of an iterator that is already bad.
    EXPECT_EQ(dir->GetIterator(u"nothing"), nullptr);
    const Common::Error error = dir->LastError();
    EXPECT_EQ(error.Code(), FileErrorCode::NotFound);
    EXPECT_EQ(U8(error.Text().c_str()), "The specified file does not exist.");
    // The path in the record is that of the entry, without the slash that GetFullPath puts after a
    // directory.
    EXPECT_EQ(Param(error, "path"), scratch / "nothing");
    EXPECT_EQ(PosixCode(Cause(error)), ENOENT);
    // A directory that cannot be listed.
    Owned<rio_dir> gone = Dir(scratch / "gone");
    EXPECT_EQ(gone->GetIterator(), nullptr);
    EXPECT_EQ(gone->LastError().Code(), FileErrorCode::NotFound);
    EXPECT_EQ(Function(gone->LastError()), "GetIterator");
}

TEST(PosixDirListingTest, IdentifiersReachTheirEntryByItsBytes) {
    ScratchDir scratch;
    Sh("printf one > one && printf two > two", scratch.Path());
    Owned<rio_dir> dir = Dir(scratch.Path());
    Owned<i_dir::iterator> it(dir->GetIterator());
    ASSERT_NE(it, nullptr);
    std::vector<Owned<file_identifier>> ids;
    // The identifiers are used after the walk has moved on to its end, so they have to hold their
    // entry's name themselves and may not lean on the iterator's position.
    for (; !it->Bad(); it->Next()) ids.emplace_back(it->GetIdentifier());
    ASSERT_EQ(ids.size(), 2u);
    for (const auto& id : ids) {
        // Opening and finding go through the clone, which shows that a copy carries the byte name
        // and compares as equal to its source.
        Owned<file_identifier> copy(id->Clone());
        Owned<i_file> file(dir->OpenI(copy.get(), false));
        ASSERT_NE(file, nullptr);
        // Both files contain their own name, so the text read tells which one was opened. At most
        // three of the four zeroed bytes are filled, which keeps the text terminated.
        char text[4] = {};
        uint64_t count = 0;
        file->Read(text, 3, count);
        Owned<i_dir::iterator> named(dir->GetIterator(copy.get()));
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(U8(named->GetName()), text);
        EXPECT_EQ(dir->CompareIdentifiers(id.get(), copy.get()), 0);
    }
    // The directory may list either file first, so the expected sign is worked out from the two
    // byte names instead of being fixed.
    const int32_t order = dir->CompareIdentifiers(ids[0].get(), ids[1].get());
    EXPECT_NE(order, 0);
    EXPECT_EQ(order < 0, std::string(dynamic_cast<the_identifier&>(*ids[0]).GetSystemName()) <
                             dynamic_cast<the_identifier&>(*ids[1]).GetSystemName());
    // Identifiers without a byte name sort first and name nothing.
    const the_identifier empty(nullptr, nullptr, 0);
    EXPECT_EQ(dir->CompareIdentifiers(&empty, ids[0].get()), -1);
    EXPECT_EQ(dir->CompareIdentifiers(ids[0].get(), &empty), 1);
    // An identifier without a byte name and a null pointer rank as equal, since neither has
    // anything to compare.
    EXPECT_EQ(dir->CompareIdentifiers(&empty, nullptr), 0);
    EXPECT_EQ(dir->OpenI(&empty, false), nullptr);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::OpenFailed);
    EXPECT_EQ(Function(dir->LastError()), "GetPath");
    // The cast picks the identifier overload; a bare nullptr would fit the one that takes a name
    // as well.
    EXPECT_EQ(dir->GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::OpenFailed);
}

TEST(PosixDirListingTest, IteratorsOpenTheirEntryAndOnlyPosixOnesCount) {
    ScratchDir scratch;
    Sh("mkdir d && printf inside > d/f", scratch.Path());
    Owned<rio_dir> dir = Dir(scratch.Path());
    // The scratch directory holds the single entry d, so the new iterator stands on it without a
    // search, and one Next reaches the end.
    Owned<i_dir::iterator> it(dir->GetIterator());
    ASSERT_NE(it, nullptr);
    Owned<i_dir> sub(dir->OpenDir(it.get()));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(FullPath(*sub), scratch / "d/");
    Owned<i_file> file(sub->OpenI(u"f", false));
    ASSERT_NE(file, nullptr);
    // Past the end the iterator names nothing.
    it->Next();
    EXPECT_EQ(dir->OpenDir(it.get()), nullptr);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::OpenFailed);
    // A null iterator is refused while the path is being built, before any file is touched, and
    // GetPath is named as the function that raised the error.
    EXPECT_EQ(dir->OpenI(static_cast<i_dir::iterator*>(nullptr), false), nullptr);
    EXPECT_EQ(Function(dir->LastError()), "GetPath");
}

// ---- paths -----------------------------------------------------------------------------------

TEST(PosixDirPathTest, NamesBecomePathsComponentByComponent) {
    // Resolution works on the text alone, so none of these paths has to exist. A leading slash
    // discards the directory, empty and "." components disappear, and ".." takes away the
    // component before it: for a/../b below /x, a is added, removed again, and b leaves /x/b/. At
    // the root ".." has nothing to remove and stays there.
    const struct {
        const char* dir;
        const char16_t* name;
        const char* path;
    } cases[] = {
        {"/x", u"b", "/x/b/"},
        {"/x", u"a/../b", "/x/b/"},
        {"/", u"..", "/"},
        {"/x/y", u"../..", "/"},
        {"/x", u"/etc//./ssl/", "/etc/ssl/"},
        {"/x", u".", "/x/"},
        {"/x", u"", "/x/"},
        {"/", u"etc", "/etc/"},
        {"/x", u"a/./b//c", "/x/a/b/c/"},
    };
    for (const auto& c : cases) {
        Owned<rio_dir> dir = Dir(c.dir);
        Owned<rio_dir> result(dir->OpenDir(c.name));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(FullPath(*result), c.path) << c.dir << " + " << U8(c.name);
    }
}

TEST(PosixDirPathTest, AbsoluteAndRelativeNamesOpenTheRightFile) {
    ScratchDir scratch;
    Sh("mkdir x && printf b > x/b", scratch.Path());
    Owned<rio_dir> x = Dir(scratch / "x");
    // Passed on unchanged, this path would fail with ENOENT, because the kernel looks up a before
    // it follows "..".
    Owned<i_file> b(x->OpenI(u"a/../b", false));
    EXPECT_NE(b, nullptr) << "a need not exist: the path is normalised as text";
    Owned<i_file> hosts(x->OpenI(u"/etc/hosts", false));
    EXPECT_NE(hosts, nullptr);
    // A null name is an error, unlike the empty name, which stands for the directory itself.
    EXPECT_EQ(x->OpenI(static_cast<const char16_t*>(nullptr), false), nullptr);
    EXPECT_EQ(x->LastError().Code(), FileErrorCode::OpenFailed);
}

TEST(PosixDirPathTest, ParentDirectoriesAndTheCurrentOne) {
    ScratchDir scratch;
    Owned<rio_dir> dir = Dir(scratch.Path());
    // The parent is everything up to the last slash and the rest is what follows it. A path
    // without a slash has this directory as its parent, and one that ends in a slash leaves an
    // empty rest.
    const struct {
        const char16_t* path;
        const char* parent;
        const char* rest;
    } cases[] = {
        {u"a/b/c", "a/b/", "c"},   {u"c", "", "c"},   {u"/etc/hosts", "/etc/", "hosts"},
        {u"/hosts", "/", "hosts"}, {u"a/", "a/", ""},
    };
    for (const auto& c : cases) {
        // OpenParentDir moves the pointer it is given, so it gets a copy and c.path stays whole
        // for the messages. For a/b/c it opens a/b/ and leaves path pointing at c.
        const char16_t* path = c.path;
        Owned<rio_dir> parent(dir->OpenParentDir(path));
        ASSERT_NE(parent, nullptr);
        // An absolute parent stands as it is, while the others lie below the scratch directory:
        // the empty parent of "c" gives the scratch path plus a slash.
        const std::string expected =
            c.parent[0] == '/' ? std::string(c.parent) : scratch.Path() + "/" + c.parent;
        EXPECT_EQ(FullPath(*parent), expected) << U8(c.path);
        EXPECT_EQ(U8(path), c.rest);
    }
    Owned<i_dir> self(dir->OpenSelf());
    EXPECT_EQ(FullPath(*self), scratch.Path() + "/");
}

// The working directory is captured by the first call, whatever comes later: checked in a
// fresh run of this program (in this one the first call has long been made).
TEST(PosixDirPathTest, TheFirstCallCapturesTheWorkingDirectory) {
    // The variable marks the inner run, which does the real check. There the first CurrentDir has
    // to come before the chdir, and getcwd before both, so that the captured path can be told from
    // the new one.
    if (std::getenv("POSIX_DIR_CAPTURE_CHECK")) {
        char cwd[4096] = {};
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        Owned<posix_dir> first = CurrentDir();
        ASSERT_EQ(::chdir("/"), 0);
        Owned<posix_dir> second = CurrentDir();
        EXPECT_EQ(FullPath(*first), std::string(cwd) + "/");
        EXPECT_EQ(FullPath(*second), std::string(cwd) + "/");
        return;
    }
    ScratchDir scratch;
    char self[4096] = {};
    // readlink writes no terminator. The buffer is zeroed and one byte is held back, so self ends
    // properly even if the path fills the rest.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string output =
        Sh("POSIX_DIR_CAPTURE_CHECK=1 " + Common::QuoteShellArgument(self) +
               " --gtest_filter=PosixDirPathTest.TheFirstCallCapturesTheWorkingDirectory",
           scratch.Path());
    // A filter that matches nothing reports no failure either, so the output has to show that one
    // test really ran and passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(PosixDirPathTest, CompareDirAndSeparators) {
    Owned<rio_dir> a = Dir("/a");
    // The answer is 0 for the same directory, 1 when the other lies at any depth below this one,
    // and 2 otherwise, which includes the parent. /ab must give 2 although its text begins with
    // /a: with the closing slashes, /ab/ does not begin with /a/.
    const struct {
        const char* other;
        uint8_t expected;
    } cases[] = {{"/ab", 2}, {"/a/b", 1}, {"/a", 0}, {"/", 2}, {"/a/b/c", 1}, {"/b", 2}};
    for (const auto& c : cases) {
        Owned<rio_dir> other = Dir(c.other);
        EXPECT_EQ(a->CompareDir(other.get()), c.expected) << c.other;
    }
    Owned<rio_dir> root = Dir("/");
    Owned<rio_dir> x = Dir("/x");
    EXPECT_EQ(root->CompareDir(x.get()), 1);
    EXPECT_EQ(a->CompareDir(a.get()), 0);
    // Null is not an error here; it counts as an unrelated directory.
    EXPECT_EQ(a->CompareDir(nullptr), 2);
    EXPECT_TRUE(a->IsSeparator(u'/'));
    EXPECT_FALSE(a->IsSeparator(u'\\'));
    EXPECT_EQ(a->GetSeparator(), u'/');
    EXPECT_TRUE(a->IsCaseSensitive());
    EXPECT_EQ(a->GetCapabilityFlags(), 131u);
}

TEST(PosixDirPathTest, SpecialDirectories) {
    Owned<posix_dir> dir = CurrentDir();
    const char* savedHome = std::getenv("HOME");
    // The text is copied before the loop because setenv and unsetenv may invalidate what getenv
    // returned. After that savedHome serves just to tell whether HOME was set at all.
    const std::string home = savedHome ? savedHome : "";
    // In these cases 144 and 145 follow HOME, and the other directories that open do not. A home
    // with or without a closing slash gives the same path, and a relative home is refused just
    // like a missing one.
    const struct {
        uint32_t id;
        const char* home;  // null: unset
        const char* path;  // null: no directory
        uint32_t code;
    } cases[] = {
        {143, "/h", "/var/lib/", 0},      {149, "/h", "/tmp/", 0},
        {156, "/h", "/var/log/", 0},      {144, "/home/u", "/home/u/", 0},
        {145, "/home/u/", "/home/u/", 0}, {144, "relative/home", nullptr, 0x40007},
        {144, nullptr, nullptr, 0x40007}, {150, "/h", nullptr, 0x4000E},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.home)
            ::setenv("HOME", c.home, 1);
        else
            ::unsetenv("HOME");
        // Success leaves an older error in place.
        dir->SetError(MakeFileError(FileErrorCode::Busy, ERROR_LOCATION()));
        Owned<rio_dir> special(dir->OpenSpecialDir(c.id));
        if (c.path) {
            ASSERT_NE(special, nullptr);
            EXPECT_EQ(FullPath(*special), c.path);
            EXPECT_EQ(dir->LastError().Code(), FileErrorCode::Busy);
        } else {
            EXPECT_EQ(special, nullptr);
            // The failure must replace the Busy error planted above, so a stale error cannot pass
            // for the new one.
            EXPECT_EQ(dir->LastError().Code(), c.code);
            EXPECT_EQ(Function(dir->LastError()), "OpenSpecialDir");
        }
    }
    // Later tests in this process see the same environment, so HOME returns to its former state,
    // where unset is not the same as empty.
    if (savedHome)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// ---- changing entries ------------------------------------------------------------------------

TEST(PosixDirChangeTest, CreateRemoveRenameAndDirectories) {
    ScratchDir scratch;
    Owned<rio_dir> dir = Dir(scratch.Path());
    Owned<rio_file> made(dir->Create(u"made", false, nullptr));
    ASSERT_NE(made, nullptr);
    Write(*made, "abc", 3);
    // Deleting the object lets go of the file before the shell tools look at the entry.
    made.reset();
    EXPECT_EQ(ShLine("stat -c %a made", scratch.Path()), "644");

    dir->Rename(u"made", u"renamed");
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(Sh("cat renamed", scratch.Path()), "abc");
    // The first rename took the name away, so the source is missing now. The record for two names
    // holds the source as path1 and the destination as path2, both as full paths.
    dir->Rename(u"made", u"again");
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotFound);
    EXPECT_EQ(Param(dir->LastError(), "path1"), scratch / "made");
    EXPECT_EQ(Param(dir->LastError(), "path2"), scratch / "again");
    EXPECT_STREQ(dir->LastError().FieldNames(), "path1,path2,$module");
    EXPECT_EQ(Function(dir->LastError()), "Rename");

    dir->CreateDir(u"sub", nullptr);
    EXPECT_FALSE(dir->Bad());
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Without given rights the process mask applies: 0755 with a mask of 022 stays 0755, and with
    // 077 it becomes 0700. The text is parsed as octal because %a prints octal digits.
    EXPECT_EQ(std::stoi(ShLine("stat -c %a sub", scratch.Path()), nullptr, 8), 0755 & ~mask);
    dir->CreateDir(u"sub", nullptr);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::AlreadyExists);
    const AccessRights rights{0, 0700};
    dir->CreateDir(u"private", &rights);
    EXPECT_EQ(ShLine("stat -c %a private", scratch.Path()), "700");

    dir->Remove(u"sub");
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::DeleteFailed);  // EISDIR stays unmapped
    // A file inside makes RemoveDir fail with ENOTEMPTY, which has no code of its own: the
    // caller's DeleteFailed stays and the errno is found in the cause.
    Sh("touch sub/inside", scratch.Path());
    dir->RemoveDir(u"sub");
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::DeleteFailed);
    EXPECT_EQ(PosixCode(Cause(dir->LastError())), ENOTEMPTY);
    dir->Remove(u"sub/inside");
    dir->RemoveDir(u"sub");
    EXPECT_FALSE(dir->Bad());
    dir->Remove(u"renamed");
    EXPECT_FALSE(dir->Bad());
    // What is left shows that the failed calls made nothing: there is no "again", and private
    // alone was never removed.
    EXPECT_EQ(Sh("ls -A", scratch.Path()), "private\n");

    // A later name operation starts clean.
    dir->Remove(u"renamed");
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotFound);
    dir->CreateDir(u"fresh", nullptr);
    EXPECT_FALSE(dir->Bad());
}

TEST(PosixDirChangeTest, LinksKeepTheirTextAndPermissionsRefuseThem) {
    ScratchDir scratch;
    Sh("printf x > target && chmod 600 target", scratch.Path());
    Owned<rio_dir> dir = Dir(scratch.Path());
    // The target text is stored as given. It is neither joined with the directory nor checked, so
    // a link to nothing is created without an error.
    dir->CreateSymLink(u"link", u"../x");
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(ShLine("readlink link", scratch.Path()), "../x");
    // The iterator stands on the link itself; following it would end in NotFound, because ../x is
    // not there.
    Owned<i_dir::iterator> it(dir->GetIterator(u"link"));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->GetType(), kEntrySymLink);
    EXPECT_EQ(U8(it->GetLinkTarget()), "../x");

    dir->CreateSymLink(u"tolink", u"target");
    // A plain chmod follows links, so going ahead would have changed target to 777. The call is
    // refused, and the mode of 600 shows that target was left alone.
    dir->SetUnixPermissions(u"tolink", 0777);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotSupported);
    EXPECT_EQ(ShLine("stat -c %a target", scratch.Path()), "600");
    dir->SetUnixPermissions(u"target", 0640);
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(ShLine("stat -c %a target", scratch.Path()), "640");
    const AccessRights rights{0, 0604};
    dir->SetAccessRights(u"target", &rights);
    EXPECT_EQ(ShLine("stat -c %a target", scratch.Path()), "604");
    dir->SetUnixPermissions(u"nothing", 0600);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotFound);

    // The new name comes first and the existing file second. The error for a second attempt keeps
    // that order in path1 and path2.
    dir->CreateHardLink(u"hard", u"target");
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(ShLine("stat -c %h target", scratch.Path()), "2");
    dir->CreateHardLink(u"hard", u"target");
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::AlreadyExists);
    EXPECT_EQ(Param(dir->LastError(), "path1"), scratch / "hard");
    EXPECT_EQ(Param(dir->LastError(), "path2"), scratch / "target");

    // lchown changes the link itself, not its target.
    dir->SetUnixOwner(u"tolink", 12345, 23456);
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(ShLine("stat -c '%u %g' tolink", scratch.Path()), "12345 23456");
    // The owner 0 0 holds when the test runs as root, which giving the link to other ids needs as
    // well.
    EXPECT_EQ(ShLine("stat -c '%u %g' target", scratch.Path()), "0 0");

    Owned<i_dir::iterator> file(dir->GetIterator(u"target"));
    ASSERT_NE(file, nullptr);
    // A regular file answers with null, not with empty text, so a caller has to check before
    // converting it.
    EXPECT_EQ(file->GetLinkTarget(), nullptr);
}

TEST(PosixDirChangeTest, DeviceNodes) {
    ScratchDir scratch;
    Owned<rio_dir> dir = Dir(scratch.Path());
    // The kinds 0 to 4 choose the type of the entry. Major and minor are passed in every case but
    // have a meaning for the two device kinds alone.
    const struct {
        const char16_t* name;
        uint32_t kind;
        const char* type;
    } cases[] = {{u"regular", 0, "regular empty file"},
                 {u"chr", 1, "character special file"},
                 {u"blk", 2, "block special file"},
                 {u"fifo", 3, "fifo"},
                 {u"sock", 4, "socket"}};
    for (const auto& c : cases) {
        // File-type bits in the mode are replaced by those of the kind.
        dir->CreateDeviceNode(c.name, c.kind, 0x4000 | 0640, 1, 3);
        ASSERT_FALSE(dir->Bad()) << U8(c.name);
        // Were the directory bit 0x4000 merely combined with the fifo's 0x1000, the result 0x5000
        // would be no valid type. It has to be cleared first, while the permissions 640 pass
        // through.
        EXPECT_EQ(ShLine("stat -c '%F %a' " + U8(c.name), scratch.Path()),
                  std::string(c.type) + " 640");
    }
    EXPECT_EQ(ShLine("stat -c '%t %T' chr", scratch.Path()), "1 3");
    Owned<i_dir::iterator> chr(dir->GetIterator(u"chr"));
    EXPECT_EQ(chr->GetDeviceMajor(), 1u);
    EXPECT_EQ(chr->GetDeviceMinor(), 3u);
    EXPECT_EQ(chr->GetType(), kEntryCharDevice);
    // 5 is the first number past the known kinds and gives CreateFailed, whereas a known kind
    // under a name in use gives AlreadyExists.
    dir->CreateDeviceNode(u"bad", 5, 0600, 0, 0);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::CreateFailed);
    dir->CreateDeviceNode(u"fifo", 3, 0600, 0, 0);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::AlreadyExists);
}

TEST(PosixDirChangeTest, AccessRightsMustBeGiven) {
    ScratchDir scratch;
    Sh("touch f && chmod 600 f", scratch.Path());
    TestSupport::ChildOptions options;
    // The assertion is set up through the environment, so the call runs in a child with its own
    // variables. In this mode a failed assertion is written to stderr and the program goes on,
    // which is why the exit code is still 0.
    options.env = {{"VELTRANO_SAFE_ASSERT", "log"}, {"VELTRANO_SAFE_ASSERT_LOGFILE", "stderr"}};
    const auto result = TestSupport::RunInChild(
        [&] {
            Owned<rio_dir> dir = Dir(scratch.Path());
            dir->SetAccessRights(u"f", nullptr);
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("Assertion failed: Access"), std::string::npos) << result.err;
    // After the failed assertion the call must not have changed the mode.
    EXPECT_EQ(ShLine("stat -c %a f", scratch.Path()), "600");
}

// ---- drive and device queries ----------------------------------------------------------------

TEST(PosixDirQueryTest, DriveSizesMatchStatvfsOnAPrivateTmpfs) {
    ScratchDir scratch;
    InPrivateMounts([&] {
        ASSERT_EQ(::mount("tmpfs", scratch.Path().c_str(), "tmpfs", 0, "size=64m"), 0);
        // The filler makes free space differ from the total, so values returned in the wrong order
        // would not match the reference.
        Sh("head -c 1000000 /dev/zero > filler", scratch.Path());
        Owned<rio_dir> dir = Dir(scratch.Path());
        uint64_t total = 0, free = 0, available = 0;
        dir->GetDriveSize(total, free, available);
        ASSERT_FALSE(dir->Bad());
        // The counts are multiplied by f_frsize, the unit in which statvfs gives blocks. The sizes
        // go through the same mount, so the reference has to be taken inside this namespace too.
        const std::string reference =
            Sh("/usr/bin/python3 -c 'import os,sys; s=os.statvfs(sys.argv[1]); "
               "print(s.f_frsize*s.f_blocks, s.f_frsize*s.f_bfree, s.f_frsize*s.f_bavail)' " +
               scratch.Path());
        EXPECT_EQ(std::to_string(total) + " " + std::to_string(free) + " " +
                      std::to_string(available) + "\n",
                  reference);
        // The size=64m of the mount is 64 * 1048576 = 67108864 bytes, a value known without asking
        // any tool.
        EXPECT_EQ(total, 64u << 20);

        FileSystemNameRequest name{};
        // The buffer starts with an x, so a request that left it untouched could not pass.
        char16_t buffer[16] = {u'x'};
        name.code = IoctlCode("GFST");
        name.name = buffer;
        dir->IOCTL(name);
        EXPECT_EQ(U8(buffer), "TMPFS");

        // The device of a missing path is that of its first existing ancestor.
        Owned<rio_dir> deep = Dir(scratch / "missing/deeper/still");
        SystemPathRequest device{};
        device.code = IoctlCode("GSYP");
        deep->IOCTL(device);
        ASSERT_FALSE(deep->Bad());
        EXPECT_EQ(std::to_string(device.major) + ":" + std::to_string(device.minor),
                  ShLine("stat -c '%Hd:%Ld' " + scratch.Path()));
        // The device is taken from the ancestor, but the path returned is still the full one that
        // was asked for.
        EXPECT_EQ(device.path, deep->GetFullPath());
        // The root has to be on another device; otherwise an answer that walked up too far would
        // look right.
        EXPECT_NE(ShLine("stat -c '%Hd:%Ld' /"), ShLine("stat -c '%Hd:%Ld' " + scratch.Path()));
    });
}

TEST(PosixDirQueryTest, DriveSizesOfAMissingPathAreZero) {
    ScratchDir scratch;
    Owned<rio_dir> dir = Dir(scratch / "missing");
    // The values start at 1 so that the zeros must have been written by the failing call.
    uint64_t total = 1, free = 1, available = 1;
    dir->GetDriveSize(total, free, available);
    EXPECT_EQ(total + free + available, 0u);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotFound);
    EXPECT_EQ(Function(dir->LastError()), "GetDriveSize");
    EXPECT_EQ(Param(dir->LastError(), "path"), scratch / "missing");
    // The label is the shared default.
    char16_t label[4] = {u'l', 0};
    // The label starts with text in it, so an empty first character shows that the call cleared it
    // although it is not supported.
    dir->GetVolumeLabel(label, 4);
    EXPECT_EQ(label[0], 0);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotSupported);
}

TEST(PosixDirQueryTest, FileSystemNameOfExt4IsThatOfExt2) {
    ScratchDir scratch;
    // ext2, ext3 and ext4 share one magic number, so the number alone cannot tell them apart and
    // EXT2 stands for all three.
    if (ShLine("stat -f -c %t " + scratch.Path()) != "ef53") GTEST_SKIP() << "not ext2/3/4";
    Owned<rio_dir> dir = Dir(scratch.Path());
    // The planted error shows that a successful request leaves LastError alone, so an old error
    // after such a call says nothing about the call.
    dir->SetError(MakeFileError(FileErrorCode::Busy, ERROR_LOCATION()));
    char16_t buffer[16] = {};
    FileSystemNameRequest name{};
    name.code = IoctlCode("GFST");
    name.name = buffer;
    dir->IOCTL(name);
    EXPECT_EQ(U8(buffer), "EXT2");
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::Busy) << "left as it was";

    // The failure is 0x4000E unless errno maps: ENOENT does.
    Owned<rio_dir> missing = Dir(scratch / "missing");
    missing->IOCTL(name);
    EXPECT_EQ(missing->LastError().Code(), FileErrorCode::NotFound);
    EXPECT_EQ(PosixCode(Cause(missing->LastError())), ENOENT);
}

TEST(PosixDirQueryTest, EntryTimesMatchStatAndLinksAreRefused) {
    ScratchDir scratch;
    Sh("touch f && ln -s f l", scratch.Path());
    Owned<rio_dir> dir = Dir(scratch.Path());
    EntryTimesRequest times{};
    times.code = IoctlCode("STME");
    times.name = u"f";
    // The times are in milliseconds and differ from each other, so swapped fields would show:
    // 1600000000250 becomes second 1600000000 and 250000 microseconds.
    times.modifyTime = 1600000000250;
    times.accessTime = 1300000000999;
    dir->IOCTL(times);
    ASSERT_FALSE(dir->Bad());
    EXPECT_EQ(ShLine("stat -c '%.6Y %.6X' f", scratch.Path()),
              "1600000000.250000 1300000000.999000");
    // The same request is sent again with another name. A link is refused, although its target f
    // exists and has just accepted the times.
    times.name = u"l";
    dir->IOCTL(times);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotSupported);
    times.name = u"missing";
    dir->IOCTL(times);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotFound);
    EXPECT_EQ(Function(dir->LastError()), "IOCTL");

    // A request code that the directory does not handle ends in NotSupported.
    IoctlRequest unknown{IoctlCode("GMFN")};
    dir->IOCTL(unknown);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::NotSupported);
}

}  // namespace
