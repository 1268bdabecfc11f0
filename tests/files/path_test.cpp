/*
 * Runs the path helpers and the directory walk on real entries in a scratch directory. The order
 * in which a directory lists its entries cannot be written down in advance, so the expected walks
 * come from find, ls and readlink run on the same tree. Walk collects what the callback receives
 * and Pairs brings the shell's output into the same form, so that one comparison covers names,
 * paths and order. Failures are expected as exceptions with the helper's own code outside and the
 * underlying error as the cause. Denied access is tried in a child process that gives up its
 * privileges.
 */
#include "files/path.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files/file_error.h"
#include "files/file_utils_error.h"
#include "posix_test_support.h"
#include "support/run_in_child.h"

namespace {

using FilesTest::Cause;
using FilesTest::Function;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::U8;
using FilesTest::W;

using Walked = std::vector<std::pair<std::string, std::string>>;

// The files a walk reports, in order, as (name, path).
Walked Walk(const std::string& dir, bool recurse, bool followLinks, bool* stopped = nullptr,
            const std::string& stopAt = {}) {
    Walked walked;
    const bool result = FileUtils::EnumerateFilesInDirectory(
        W(dir),
        [&](const std::u16string& name, const std::u16string& path) {
            walked.emplace_back(U8(name.c_str()), U8(path.c_str()));
            // True ends the walk. The entry is stored before the test, so the file that stops the
            // walk is the last one in the list.
            return walked.back().first == stopAt;
        },
        recurse, followLinks);
    // The walk returns true when the callback stopped it and false when it ran to the end.
    if (stopped) *stopped = result;
    return walked;
}

// The (name, path) pairs of shell output lines "name path".
Walked Pairs(const std::string& lines) {
    Walked pairs;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t end = lines.find('\n', at);
        // On a last line without a newline, end is npos and end - at is still larger than what is
        // left, so substr takes the rest.
        const std::string line = lines.substr(at, end - at);
        at = end == std::string::npos ? lines.size() : end + 1;
        const size_t space = line.find(' ');
        // The first space divides the line, so a path may contain spaces but a file name may not.
        // A line without a space is dropped.
        if (space != std::string::npos)
            pairs.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return pairs;
}

// A missing parameter becomes a visible marker, so a comparison fails with readable text and U8 is
// not handed a null pointer.
const char16_t* WideParam(const Common::Error& error, const char* name) {
    const char16_t* value = error.WideParam(name);
    return value ? value : u"<none>";
}

TEST(PathHelpersTest, JoinParentAndNativePaths) {
    // One slash is put between the parts unless the first already ends in one. An empty first part
    // therefore gives a path from the root, an empty second part leaves a trailing slash, and
    // existing double slashes are kept.
    const struct {
        const char16_t* first;
        const char16_t* second;
        const char16_t* joined;
    } joins[] = {{u"/a", u"b", u"/a/b"}, {u"/a/", u"b", u"/a/b"}, {u"", u"b", u"/b"},
                 {u"a", u"", u"a/"},     {u"/", u"etc", u"/etc"}, {u"a//", u"b", u"a//b"}};
    for (const auto& j : joins)
        EXPECT_EQ(FileUtils::JoinPath(j.first, j.second), j.joined) << U8(j.first);

    // The path is cut at its last slash. A name without a slash comes back whole, "/etc" gives an
    // empty parent and not "/", and a trailing slash is all that "a/b/" loses.
    const struct {
        const char16_t* path;
        const char16_t* parent;
    } parents[] = {{u"/etc/ssl/certs", u"/etc/ssl"},
                   {u"/etc", u""},
                   {u"name", u"name"},
                   {u"/", u""},
                   {u"a/b/", u"a/b"},
                   {u"", u""}};
    for (const auto& p : parents)
        EXPECT_EQ(FileUtils::GetParentPath(p.path), p.parent) << U8(p.path);

    // Nothing is converted or folded: on POSIX a backslash is an ordinary character in a file
    // name, and ".." is left for the kernel to resolve.
    EXPECT_EQ(FileUtils::MakeNativePath(u"/a\\b/../c"), u"/a\\b/../c");
}

TEST(PathHelpersTest, StatFileGivesThePathsOfAnEntry) {
    ScratchDir scratch;
    Sh("mkdir d && touch d/f", scratch.Path());
    // The doubled slash and the "." disappear from the results. The directory path keeps its
    // trailing slash, so directory and name put together give the full path.
    const FileUtils::PathStatus status = FileUtils::StatFile(W(scratch / "d//./f"));
    EXPECT_EQ(U8(status.directoryPath.c_str()), scratch / "d/");
    EXPECT_EQ(U8(status.name.c_str()), "f");
    EXPECT_EQ(U8(status.fullPath.c_str()), scratch / "d/f");

    // A missing file and a missing parent directory give the same error, and its "path" field
    // holds the path as the caller passed it.
    for (const std::string& missing : {scratch / "d/none", scratch / "none/f"}) {
        try {
            FileUtils::StatFile(W(missing));
            ADD_FAILURE() << "no error for " << missing;
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.Code(), FileUtils::kCannotStatFileCode);
            EXPECT_EQ(U8(error.Text().c_str()), "Cannot stat file.");
            EXPECT_EQ(U8(WideParam(error, "path")), missing);
            EXPECT_STREQ(error.FieldNames(), "path,$module");
            EXPECT_EQ(Function(error), "StatFile");
            EXPECT_EQ(Cause(error).Code(), FileErrorCode::NotFound);
        }
    }
}

TEST(PathHelpersTest, WhatExists) {
    ScratchDir scratch;
    Sh("mkdir d && touch f && ln -s d linkdir && ln -s f linkfile && ln -s nowhere dangling && "
       "mkfifo pipe",
       scratch.Path());
    // FileExist is true for anything that has an entry, including directories, the pipe and a link
    // whose target is missing. DirectoryExist follows links, so linkdir counts as a directory. A
    // missing parent, as in "missing/f", means false and not an error.
    const struct {
        const char* name;
        bool directory;
        bool file;
    } cases[] = {
        {"d", true, true},         {"f", false, true},          {"linkdir", true, true},
        {"linkfile", false, true}, {"dangling", false, true},   {"pipe", false, true},
        {"missing", false, false}, {"missing/f", false, false}, {"d/", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileUtils::DirectoryExist(W(scratch / c.name)), c.directory) << c.name;
        EXPECT_EQ(FileUtils::FileExist(W(scratch / c.name)), c.file) << c.name;
    }
    // A path through a file is no missing entry (ENOTDIR is not among the missing codes).
    EXPECT_THROW(FileUtils::FileExist(W(scratch / "f/inside")), Common::Error);
    EXPECT_THROW(FileUtils::DirectoryExist(W(scratch / "f/inside")), Common::Error);
}

TEST(PathHelpersTest, OtherFailuresAreThrown) {
    ScratchDir scratch;
    // The scratch directory is opened to others so that the child gets as far as "closed". Mode
    // 700 then stops it there, which makes the entries inside impossible to examine.
    Sh("chmod 755 . && mkdir -m 700 closed && mkdir closed/d && touch closed/f", scratch.Path());
    const auto result = TestSupport::RunInChild([&] {
        // The order matters: once the user ID is given up, the process may no longer change its
        // groups. The change cannot be undone, hence the child process. Exit code 77 tells the
        // parent that the privileges could not be dropped.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
        const struct {
            const char* what;
            std::function<void()> call;
            uint32_t code;
            const char* function;
        } cases[] = {
            {"DirectoryExist", [&] { FileUtils::DirectoryExist(W(scratch / "closed/d")); },
             FileUtils::kCannotStatDirectoryCode, "DirectoryExist"},
            {"FileExist", [&] { FileUtils::FileExist(W(scratch / "closed/f")); },
             FileUtils::kCannotStatFileCode, "FileExist"},
            {"Enumerate", [&] { Walk(scratch / "closed", false, false); },
             FileUtils::kCannotEnumerateDirectoryCode, "EnumerateFilesInDirectory"},
        };
        for (const auto& c : cases) {
            try {
                c.call();
                ADD_FAILURE() << "no error from " << c.what;
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.Code(), c.code) << c.what;
                // The error names the library function that failed, so the walk's error carries
                // EnumerateFilesInDirectory and not the local helper Walk.
                EXPECT_EQ(Function(error), c.function);
                EXPECT_TRUE(Cause(error).HasCode(0x40014)) << c.what;
            }
        }
        return 0;
    });
    // Comes before the check for 0, which would otherwise report the skipped case as a failure.
    if (result.exitCode == 77) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// A tree with files at two depths, links of every kind and entries the walk leaves out.
void MakeTree(const std::string& root) {
    // A relative link target counts from the link's own directory, so sub/lnk leads to the a.txt
    // at the top. Of the top-level links, link_rel and link_abs lead to files, linkdir to a
    // directory and dangling to nothing.
    Sh("touch a.txt b.txt .hidden && mkdir -p sub/deeper empty && touch sub/c.txt "
       "sub/deeper/d.txt && ln -s ../a.txt sub/lnk && ln -s sub/c.txt link_rel && "
       "ln -s \"$PWD/b.txt\" link_abs && ln -s nowhere dangling && ln -s sub linkdir && "
       "mkfifo fifo",
       root);
}

TEST(PathWalkTest, TheWalkFollowsTheDirectoryOrder) {
    ScratchDir scratch;
    MakeTree(scratch.Path());
    const std::string root = scratch.Path();
    // find reads directories in their own order too, and descends where it meets a directory.
    EXPECT_EQ(Walk(root, false, false),
              Pairs(Sh("find \"$PWD\" -mindepth 1 -maxdepth 1 -type f -printf '%f %p\\n'", root)));
    // find's "-type f" passes over links and the pipe, just as the walk does when it is not asked
    // to follow links. Hidden files are included on both sides.
    EXPECT_EQ(Walk(root, true, false),
              Pairs(Sh("find \"$PWD\" -mindepth 1 -type f -printf '%f %p\\n'", root)));
    // Followed links come under their target's name and path, where the link stands.
    const std::string followed =
        Sh("for n in $(ls -AU); do if [ -L \"$n\" ]; then t=$(readlink -f \"$n\"); "
           "if [ -f \"$t\" ]; then echo \"$(basename \"$t\") $t\"; fi; "
           "elif [ -f \"$n\" ]; then echo \"$n $PWD/$n\"; fi; done",
           root);
    // b.txt is reported twice here, once for itself and once through link_abs, since the walk does
    // not remove duplicates. linkdir and dangling give no entry because they do not lead to a
    // regular file.
    const Walked links = Walk(root, false, true);
    EXPECT_EQ(links, Pairs(followed));
    EXPECT_NE(std::find(links.begin(), links.end(),
                        std::make_pair(std::string("c.txt"), scratch / "sub/c.txt")),
              links.end());
    // Inside subdirectories links are not followed, even when asked.
    const Walked deep = Walk(root, true, true);
    // The one a.txt is the file itself. A second would have come through sub/lnk.
    EXPECT_EQ(std::count(deep.begin(), deep.end(),
                         std::make_pair(std::string("a.txt"), scratch / "a.txt")),
              1)
        << "sub/lnk followed";
    EXPECT_TRUE(Walk(scratch / "empty", true, true).empty());
}

// A ".." in a link's target leaves the directory the link really is in, as the kernel resolves
// it: through a linked directory, and through a link inside the target, not by folding text.
TEST(PathWalkTest, DotDotInALinksTargetIsResolvedAsTheKernelDoes) {
    ScratchDir scratch;
    // Folding the text would also find existing files, but the wrong ones. view/up is "../x.pem"
    // seen from real/inner, so it means real/x.pem and not the x.pem beside view. view/mid goes
    // through other to far/deep and then up, so it means far/y.pem and not real/inner/y.pem.
    Sh("mkdir -p real/inner far/deep && touch real/x.pem x.pem far/y.pem real/inner/y.pem && "
       "ln -s real/inner view && ln -s ../x.pem real/inner/up && "
       "ln -s \"$PWD/far/deep\" real/inner/other && ln -s other/../y.pem real/inner/mid",
       scratch.Path());
    const Walked walked = Walk(scratch / "view", false, true);
    EXPECT_EQ(walked, Pairs(Sh("for n in $(ls -AU view); do if [ -L \"view/$n\" ]; then "
                               "t=$(readlink -f \"view/$n\"); "
                               "if [ -f \"$t\" ]; then echo \"$(basename \"$t\") $t\"; fi; "
                               "elif [ -f \"view/$n\" ]; then echo \"$n $PWD/view/$n\"; fi; done",
                               scratch.Path())));
    const Walked expected = {{"x.pem", scratch / "real/x.pem"}, {"y.pem", scratch / "far/y.pem"}};
    for (const auto& pair : expected)
        EXPECT_NE(std::find(walked.begin(), walked.end(), pair), walked.end()) << pair.second;
    // Of the four entries in view, "other" leads to a directory and is left out.
    EXPECT_EQ(walked.size(), 3u);  // and view/y.pem itself
}

TEST(PathWalkTest, TheCallbackStopsTheWalkAlsoFromASubdirectory) {
    ScratchDir scratch;
    MakeTree(scratch.Path());
    bool stopped = false;
    // d.txt lies two levels down, so the stop has to pass through sub/deeper and sub to end the
    // whole walk.
    Walked walked = Walk(scratch.Path(), true, false, &stopped, "d.txt");
    EXPECT_TRUE(stopped);
    ASSERT_FALSE(walked.empty());
    EXPECT_EQ(walked.back(), std::make_pair(std::string("d.txt"), scratch / "sub/deeper/d.txt"));
    const Walked all = Walk(scratch.Path(), true, false, &stopped);
    EXPECT_FALSE(stopped);
    // The stopped walk must be the beginning of the full one: same files, same order, with d.txt
    // as its last entry.
    EXPECT_EQ(Walked(all.begin(), all.begin() + static_cast<long>(walked.size())), walked);
    EXPECT_GT(all.size(), walked.size()) << "files after d.txt are not reached";
}

TEST(PathWalkTest, FailuresAreThrownAsEnumerationErrors) {
    ScratchDir scratch;
    try {
        Walk(scratch / "missing", false, false);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), FileUtils::kCannotEnumerateDirectoryCode);
        EXPECT_EQ(U8(error.Text().c_str()), "Cannot enumerate directory.");
        EXPECT_EQ(U8(WideParam(error, "path")), scratch / "missing");
        EXPECT_EQ(Cause(error).Code(), FileErrorCode::NotFound);
    }
    // The walk needs at least one file, or the callback that throws would not be called.
    Sh("touch f", scratch.Path());
    // Made outside the callback so that its record can be compared afterwards with the one found
    // in the cause.
    const Common::Error thrown(0x12345, u"from the callback", ERROR_LOCATION());
    try {
        FileUtils::EnumerateFilesInDirectory(
            W(scratch.Path()),
            [&](const std::u16string&, const std::u16string&) -> bool { throw thrown; }, false,
            false);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), FileUtils::kCannotEnumerateDirectoryCode);
        // An error from the callback does not come out as it is: it is wrapped in the enumeration
        // error, and the same record is kept as the cause.
        EXPECT_EQ(Cause(error).Record(), thrown.Record());
    }
}

}  // namespace
