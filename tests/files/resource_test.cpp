/*
 * Checks reading members from a ZIP resource archive at three levels: the flat functions that take
 * an archive or member pointer, the choice between a data file beside the program and the program
 * itself, and the process-wide calls that use this program's own archive. Most cases run their
 * body through InChild with the environment built by Lang, because the language, the opened
 * archive and the loaded texts last as long as the process. A fresh child therefore gives a case
 * its own first use. Expectations about logged assertions are checked in the parent, on the stderr
 * text that InChild returns. Damaged archives are made in memory by flipping one bit of a fixture.
 */
#include "files/resource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/language.h"
#include "disk_file.h"
#include "fakes.h"
#include "files/resource_member.h"
#include "files/zip_archive.h"
#include "support/run_in_child.h"

// This test program carries the resource archive (tests/data/resource/archive with a German
// catalogue) in its own ".zip" section, added after linking; the ZIP fixtures of the reader's
// tests serve the other cases.
#ifndef RESOURCE_ARCHIVE_PATH
#error RESOURCE_ARCHIVE_PATH must name the resource archive added to this program
#endif
#ifndef ZIP_FIXTURE_DIR
#error ZIP_FIXTURE_DIR must name the directory of the generated ZIP fixtures
#endif
#ifndef SCRATCH_DIR
#error SCRATCH_DIR must name a directory the tests may write in
#endif

namespace {

namespace fs = std::filesystem;
using FilesTest::DiskFile;
using FilesTest::FakeFile;
using TestSupport::ChildOptions;
using TestSupport::RunInChild;

// Keeps the low byte of each unit, so the result is right for ASCII texts; Utf8 below serves the
// others. A null pointer gives "", which lets a failed lookup show up as a mismatch instead of a
// crash.
std::string Narrow(const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
    return out;
}

// Encodes each 16-bit unit by itself in one, two or three bytes, and takes null as empty. For
// example U+00F6 is below 0x800, so it becomes 0xC0 | 3 = 0xC3 followed by 0x80 | 0x36 = 0xB6.
std::string Utf8(const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) {
        const char16_t c = *s;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A file that cannot be opened gives an empty string, not an error, so a missing fixture shows up
// later as a failed expectation.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the content is on disk before the caller changes the mode or owner or opens the file.
void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The name of the function recorded as the origin of the error, or "" when the error has no record
// or the record has no function. Comparing it shows that an error kept its origin on the way
// through an interface.
std::string Function(const Common::Error& error) {
    return error.Record() && error.Record()->location.function ? error.Record()->location.function
                                                               : "";
}

// Builds the child's environment: the given LANG, and assertions that are logged to stderr. The
// tests that provoke an assertion rely on this, since they search the child's stderr for its
// message.
ChildOptions Lang(std::optional<std::string> lang) {
    ChildOptions options;
    options.env = {{"LANG", std::move(lang)},
                   {"VELTRANO_SAFE_ASSERT", "log"},
                   {"VELTRANO_SAFE_ASSERT_LOGFILE", "stderr"}};
    return options;
}

// Runs body in a child (the archive, the language and the loaded resources are process-wide)
// and expects it to succeed; returns what the child wrote to stderr.
std::string InChild(const std::function<void()>& body, const ChildOptions& options) {
    const TestSupport::ChildResult result = RunInChild(
        [&] {
            body();
            return 0;
        },
        options);
    // The child's stderr goes into the failure message, as its output would otherwise not be seen
    // in the parent.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.err;
}

// Opens the archive from its file, apart from the copy in this program's section, so a test can
// pass it to the flat functions without touching the process-wide archive. The file object is
// released into OpenZipArchive and the caller owns the returned archive.
std::unique_ptr<i_dir> OpenResourceFixture() {
    return std::unique_ptr<i_dir>(OpenZipArchive(DiskFile::Open(RESOURCE_ARCHIVE_PATH).release()));
}

// The whole member through the flat interface, or "<null>".
std::string ReadFlat(i_dir* archive, const char* name, const char* language) {
    uint32_t length = 0;
    // The block comes back as a bare array, so it is put under delete[] at once. Its length
    // arrives separately, and the string is built from that length, not from a terminator.
    std::unique_ptr<unsigned char[]> block(ReadResourceMember(archive, name, language, &length));
    if (!block) return "<null>";
    return std::string(reinterpret_cast<const char*>(block.get()), length);
}

// Which copy of "both.txt" and which language OpenLocalizedMember reports, for a buffer size.
std::pair<std::string, std::string> Localized(i_dir* archive, const char* name, int size) {
    char buffer[16];
    // The filler makes a missing terminator visible: strnlen below looks at no more than size
    // bytes, so an unterminated result would come back with its full size. With size 3 the
    // expected "zh" needs its zero at index 2; an unterminated "zh_" would be returned as three
    // characters and fail the comparison.
    std::memset(buffer, 'x', sizeof buffer);
    std::unique_ptr<si_file> member(OpenLocalizedMember(archive, name, buffer, size));
    std::string content = "<null>";
    if (member) {
        // The string is sized from the member first, because Read writes straight into its
        // storage.
        content.assign(static_cast<size_t>(member->Size()), '\0');
        Read(*member, content.data(), content.size());
    }
    return {content, std::string(buffer, strnlen(buffer, static_cast<size_t>(size)))};
}

// The small sizes check that the language is cut to size - 1 characters without changing the
// lookup: size 3 reports "zh" but still delivers the "zh_TW" copy, and size 2 turns "en" into "e".
// A member found at the top level, and one found nowhere, both report "en".
TEST(ResourceMemberTest, LookupTriesTheLanguagesThenTheTopLevel) {
    const struct {
        const char* lang;
        const char* name;
        int size;
        const char* content;
        const char* language;
    } cases[] = {
        {"de_DE.UTF-8", "both.txt", 16, "de\n", "de"},
        {"de_DE.UTF-8", "only-top.txt", 16, "only top\n", "en"},
        {"de_DE.UTF-8", "missing.txt", 16, "<null>", "en"},
        {"zh_TW.UTF-8", "both.txt", 16, "zh_TW\n", "zh_TW"},
        {"zh_TW.UTF-8", "both.txt", 3, "zh_TW\n", "zh"},
        {"zh_HK.UTF-8", "only-top.txt", 2, "only top\n", "e"},
        {"C", "both.txt", 16, "top\n", "en"},
        {"fr_FR.UTF-8", "both.txt", 16, "top\n", "en"},
        // A name beyond ASCII, as zip stored it.
        {"de_DE.UTF-8", "\xC3\xBCmlaut.txt", 16, "de \xC3\xBC\n", "de"},
        {"C", "\xC3\xBCmlaut.txt", 16, "top \xC3\xBC\n", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " " + c.name + " " + std::to_string(c.size));
        InChild(
            [&] {
                // Opened inside the child, where LANG already has the value of this case.
                std::unique_ptr<i_dir> archive = OpenResourceFixture();
                ASSERT_TRUE(archive);
                const auto got = Localized(archive.get(), c.name, c.size);
                EXPECT_EQ(got.first, c.content);
                EXPECT_EQ(got.second, c.language);
                // Asking for the language alone must agree with what opening the member reported,
                // including the cut at the buffer size.
                char buffer[16] = {};
                FindResourceMemberLanguage(archive.get(), c.name, buffer, c.size);
                EXPECT_EQ(std::string(buffer), c.language);
                // A null language asks for the same search through the current languages that
                // Localized used, so the content must match too.
                EXPECT_EQ(ReadFlat(archive.get(), c.name, nullptr), c.content);
            },
            Lang(c.lang));
    }
}

TEST(ResourceMemberTest, AnExplicitLanguageOpensOnlyItsOwnCopy) {
    // In a child: any error made here loads the message catalogue, and with it the archive.
    InChild(
        [] {
            std::unique_ptr<i_dir> archive = OpenResourceFixture();
            ASSERT_TRUE(archive);
            EXPECT_EQ(ReadFlat(archive.get(), "both.txt", "de"), "de\n");
            // "en" stands for the top level of the archive: it finds the copy outside any language
            // directory. "de" and "fr" below get no such fallback.
            EXPECT_EQ(ReadFlat(archive.get(), "both.txt", "en"), "top\n");
            EXPECT_EQ(ReadFlat(archive.get(), "only-top.txt", "de"), "<null>");
            EXPECT_EQ(ReadFlat(archive.get(), "both.txt", "fr"), "<null>");
            EXPECT_EQ(ReadFlat(archive.get(), "both.txt", ""), "<null>");
            EXPECT_EQ(ReadFlat(archive.get(), "BOTH.TXT", "DE"),
                      "de\n");  // the archive ignores case
            // An empty member reads like a missing one; so does one that fails its check.
            EXPECT_EQ(ReadFlat(archive.get(), "empty.txt", "en"), "<null>");
            EXPECT_EQ(ReadFlat(nullptr, "both.txt", "en"), "<null>");
            EXPECT_FALSE(OpenResourceMember(nullptr, "both.txt", nullptr));
            // "abc" and its terminator fill all four bytes, so the comparison shows that a null
            // archive leaves the caller's buffer untouched.
            char buffer[4] = "abc";
            FindResourceMemberLanguage(nullptr, "both.txt", buffer, sizeof buffer);
            EXPECT_STREQ(buffer, "abc");

            std::string damaged = ReadWholeFile(std::string(ZIP_FIXTURE_DIR) + "/plain.zip");
            // Searching from the first local header signature finds the member's name in its local
            // header, which precedes the central directory in a ZIP file. The name has 10
            // characters, so offset 100 lies 90 bytes past its end, in the stored data.
            const size_t data = damaged.find("stored.bin", damaged.find("PK\3\4")) + 100;
            // One flipped bit keeps every length and header as it was. The archive still opens,
            // and the damage shows when the checksum of this member is compared.
            damaged[data] ^= 1;
            std::unique_ptr<i_dir> bad(OpenZipArchive(new FakeFile(damaged)));
            ASSERT_TRUE(bad);
            EXPECT_EQ(ReadFlat(bad.get(), "stored.bin", "en"), "<null>");
            // The damage stays with the one member; its neighbour in the same archive still reads.
            EXPECT_NE(ReadFlat(bad.get(), "deflated.txt", "en"), "<null>");
        },
        Lang("C"));
}

TEST(ResourceMemberTest, MemberOperationsReportFailureAndHandTheErrorOver) {
    // In a child, as the other cases: errors made here load the catalogue.
    InChild(
        [] {
            std::unique_ptr<i_dir> archive = OpenResourceFixture();
            ASSERT_TRUE(archive);
            // Held as a bare pointer because the flat interface has its own close function, called
            // further down. The content is "zh_TW\n", hence the size of 6.
            si_file* member = OpenResourceMember(archive.get(), "both.txt", "zh_TW");
            ASSERT_TRUE(member);
            uint64_t size = 0;
            EXPECT_EQ(GetResourceMemberSize(member, &size), 1);
            EXPECT_EQ(size, 6u);
            char buffer[8] = {};
            uint32_t read = 0;
            // Reading 4 of the 6 bytes leaves "W\n" for the check after the failed rewind.
            EXPECT_EQ(ReadResourceMemberChunk(member, buffer, 4, &read), 1);
            EXPECT_EQ(read, 4u);
            EXPECT_EQ(std::string(buffer, 4), "zh_T");
            uint32_t length = 0;
            EXPECT_FALSE(TakeResourceMemberError(member, &length));  // nothing to hand over

            // Archive members are read once: the rewind fails, and every operation then reports 0.
            EXPECT_EQ(RewindResourceMember(member), 0);
            // The error stays with the member and blocks even the size query, which worked before
            // the rewind, until it is taken out.
            EXPECT_EQ(GetResourceMemberSize(member, &size), 0);
            EXPECT_EQ(ReadResourceMemberChunk(member, buffer, 4, &read), 0);
            // Taking the error hands over a serialized copy that the caller must free, and clears
            // it from the member. Rebuilding it from the bytes checks that code, function and text
            // all survive.
            std::unique_ptr<unsigned char[]> block(TakeResourceMemberError(member, &length));
            ASSERT_TRUE(block);
            const Common::Error error = Common::DeserializeError(block.get(), length);
            EXPECT_EQ(error.Code(), 0x4000Eu);
            EXPECT_EQ(Function(error), "Rewind");
            EXPECT_EQ(error.Text(), u"The operation is not supported.");
            // Taken out, the member works again.
            EXPECT_EQ(ReadResourceMemberChunk(member, buffer, 8, &read), 1);
            // Neither the failed rewind nor the refused read moved the position: the remaining two
            // of six bytes arrive, although 8 were asked for.
            EXPECT_EQ(std::string(buffer, read), "W\n");
            CloseResourceMember(member);

            // Null handles are accepted throughout: the operations report 0, no error is handed
            // over, and closing does nothing.
            EXPECT_EQ(GetResourceMemberSize(nullptr, &size), 0);
            EXPECT_EQ(RewindResourceMember(nullptr), 0);
            EXPECT_EQ(ReadResourceMemberChunk(nullptr, buffer, 1, &read), 0);
            EXPECT_FALSE(TakeResourceMemberError(nullptr, &length));
            CloseResourceMember(nullptr);
            CloseResourceArchive(nullptr);
        },
        Lang("C"));
}

TEST(ResourceMemberTest, DynamicResourceFollowsTheLanguageAndKeepsOldTexts) {
    const std::string err = InChild(
        [] {
            std::unique_ptr<i_dir> archive = OpenResourceFixture();
            ASSERT_TRUE(archive);
            EXPECT_FALSE(CreateDynamicResource(archive.get(), "missing.xml"));
            EXPECT_FALSE(CreateDynamicResource(archive.get(), "both.txt"));  // not XML
            EXPECT_FALSE(FindResourceString(nullptr, "greeting"));

            DynamicResource* resource = CreateDynamicResource(archive.get(), "resource.xml");
            ASSERT_TRUE(resource);
            // The pointer is kept across the language changes below to check that a text once
            // returned stays readable while its resource exists.
            const char16_t* hello = FindResourceString(resource, "greeting");
            EXPECT_EQ(Narrow(hello), "Hello");
            EXPECT_EQ(Narrow(FindResourceString(resource, "brand_name")), "Veltrano");
            // Only "string" elements count.
            EXPECT_FALSE(FindResourceString(resource, "brand"));

            // The resource is not told about the change; the next lookup has to notice it and
            // parse the copy for the new language.
            ASSERT_TRUE(Common::SetLanguage("de_DE.UTF-8"));
            const char16_t* hallo = FindResourceString(resource, "greeting");
            EXPECT_EQ(Narrow(hallo), "Hallo");
            // The text must still be read from the old document, so loading the German one may not
            // free it.
            EXPECT_EQ(Narrow(hello), "Hello");  // still the old document's text
            // The German copy has no "brand_name".
            EXPECT_FALSE(FindResourceString(resource, "brand_name"));
            // An element with a child is reported, and its first run returned.
            EXPECT_EQ(Narrow(FindResourceString(resource, "nested")), "vor");

            // A second resource, and a change back: both parse the top level again.
            DynamicResource* second = CreateDynamicResource(archive.get(), "resource.xml");
            ASSERT_TRUE(second);
            EXPECT_EQ(Narrow(FindResourceString(second, "greeting")), "Hallo");
            ASSERT_TRUE(Common::SetLanguage("en"));
            EXPECT_EQ(Narrow(FindResourceString(resource, "greeting")), "Hello");
            EXPECT_EQ(Narrow(FindResourceString(second, "greeting")), "Hello");
            // By now the resource has moved on from German to the top level, and the German text
            // must have outlived that as well. Both resources are destroyed after the last use of
            // their texts.
            EXPECT_EQ(Narrow(hallo), "Hallo");
            DestroyDynamicResource(second);
            DestroyDynamicResource(resource);
            DestroyDynamicResource(nullptr);
        },
        Lang("C"));
    // The failed assertions did not end the child, which ran on to exit code 0; they show up as
    // lines in its stderr. The second message comes from the "nested" element, whose text is split
    // by its child.
    EXPECT_NE(err.find("Assertion failed: false"), std::string::npos) << err;
    EXPECT_NE(err.find("Assertion failed: (*iter)->Text.size() == 1"), std::string::npos) << err;
}

// Which archive OpenResourceArchive opened for the program path: "dat" (the resource archive,
// the only one with "locales"), "program" or "<null>".
std::string WhichArchive(const fs::path& programPath) {
    // Each char is widened to one 16-bit unit, which suits the ASCII paths used here.
    const std::string path = programPath.string();
    std::unique_ptr<i_dir> archive(
        OpenResourceArchive(std::u16string(path.begin(), path.end()).c_str()));
    if (!archive) return "<null>";
    // An iterator for "locales" is enough to tell the archives apart; no member has to be read.
    std::unique_ptr<i_dir::iterator> it(archive->GetIterator(u"locales"));
    return it ? "dat" : "program";
}

TEST(ResourceArchiveTest, DataFileBesideTheProgramIsUsedOnlyWhenTrustworthy) {
    // In a child, as the other cases: errors made here load the catalogue.
    InChild(
        [] {
            const fs::path dir = fs::path(SCRATCH_DIR) / "archive_file";
            fs::remove_all(dir);
            fs::create_directories(dir / "x.y");
            const std::string program =
                ReadWholeFile(std::string(ZIP_FIXTURE_DIR) + "/elf-program");
            // The program carries plain.zip; the data file is the resource archive.
            const std::string dat = ReadWholeFile(RESOURCE_ARCHIVE_PATH);
            // Giving a file to another user needs root, so the ownership cases are skipped for
            // other users and the remaining cases still run.
            const bool root = ::geteuid() == 0;

            const struct {
                const char* what;
                const char* program;  // relative to dir
                const char* dat;      // relative to dir, null: none
                mode_t mode;
                bool otherOwner;    // the data file owned by nobody (root only)
                bool programOther;  // the program owned by nobody too
                bool symlink;       // the data file a link to a trustworthy file
                const char* expected;
            } cases[] = {
                {"extension replaced", "setup.bin", "setup.dat", 0644, false, false, false, "dat"},
                {"extension added", "setup", "setup.dat", 0600, false, false, false, "dat"},
                {"dot of a directory", "x.y/setup", "x.y/setup.dat", 0644, false, false, false,
                 "dat"},
                {"dot of a directory not used", "x.y/setup", "x.dat", 0644, false, false, false,
                 "program"},
                {"no data file", "setup.bin", nullptr, 0644, false, false, false, "program"},
                {"group-writable", "setup.bin", "setup.dat", 0664, false, false, false, "program"},
                {"writable by others", "setup.bin", "setup.dat", 0646, false, false, false,
                 "program"},
                {"a symbolic link", "setup.bin", "setup.dat", 0644, false, false, true, "program"},
                {"owned by another user", "setup.bin", "setup.dat", 0644, true, false, false,
                 "program"},
                {"owned by the program's owner", "setup.bin", "setup.dat", 0644, true, true, false,
                 "dat"},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                if ((c.otherOwner || c.programOther) && !root) continue;  // chown needs root
                // Each case starts from an empty directory. Otherwise "no data file" would find
                // the setup.dat that an earlier case left behind.
                fs::remove_all(dir);
                fs::create_directories(dir / "x.y");
                WriteFile(dir / c.program, program);
                if (c.dat) {
                    if (c.symlink) {
                        // The link points to a complete copy of the resource archive, so the
                        // expected "program" can come from the link itself and not from unusable
                        // content.
                        WriteFile(dir / "real.dat", dat);
                        fs::create_symlink(dir / "real.dat", dir / c.dat);
                    } else {
                        WriteFile(dir / c.dat, dat);
                        // Set explicitly because the mode of a newly created file depends on the
                        // umask; the case needs exactly these bits.
                        ASSERT_EQ(::chmod((dir / c.dat).c_str(), c.mode), 0);
                    }
                    if (c.otherOwner) {
                        ASSERT_EQ(::chown((dir / c.dat).c_str(), 65534, 65534), 0);
                    }
                    if (c.programOther) {
                        // With both files given to the same user, the data file counts again.
                        // Together with the case before it, this shows that the owner is compared
                        // with the program's owner and not just with the current user.
                        ASSERT_EQ(::chown((dir / c.program).c_str(), 65534, 65534), 0);
                    }
                }
                EXPECT_EQ(WhichArchive(dir / c.program), c.expected);
            }

            // A data file that is no archive is not passed over for the program.
            WriteFile(dir / "setup.bin", program);
            // The file passes the checks of name, mode and owner, so it is chosen and then fails
            // to open. The result is null even though the program beside it holds a usable
            // archive.
            WriteFile(dir / "setup.dat", "not an archive");
            ::chmod((dir / "setup.dat").c_str(), 0644);
            EXPECT_EQ(WhichArchive(dir / "setup.bin"), "<null>");
            fs::remove_all(dir);

            EXPECT_FALSE(OpenResourceArchive(nullptr));
            EXPECT_FALSE(OpenResourceArchive(u""));
        },
        Lang("C"));
}

TEST(ResourceArchiveTest, RelativeNameStartingWithItsOnlyDotKeepsIt) {
    const fs::path dir = fs::path(SCRATCH_DIR) / "hidden";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The dot at the start must not count as the start of an extension: replacing from there would
    // give ".dat", while the expected name is ".hidden.dat".
    WriteFile(dir / ".hidden", ReadWholeFile(std::string(ZIP_FIXTURE_DIR) + "/elf-program"));
    WriteFile(dir / ".hidden.dat", ReadWholeFile(RESOURCE_ARCHIVE_PATH));
    ::chmod((dir / ".hidden.dat").c_str(), 0644);
    // The working directory is taken at the first use of the file system: change it first.
    InChild(
        [&] {
            // Changed in the child, so the working directory of the test program stays as it was
            // for the cases that follow.
            ASSERT_EQ(::chdir(dir.c_str()), 0);
            EXPECT_EQ(WhichArchive(".hidden"), "dat");
        },
        {});
    fs::remove_all(dir);
}

// The cases below use this program's own archive.

TEST(ResourceTest, GermanFromLangSelectsTheGermanCatalogueAndMembers) {
    InChild(
        [] {
            EXPECT_EQ(GetCatalogueLanguage(), "de");
            EXPECT_EQ(Utf8(Common::GetMessageText(Common::Msg::FileOpenFailed)),
                      "Fehler beim Öffnen der Datei.");
            // "en" is listed although the archive keeps the English members at its top level.
            EXPECT_EQ(GetResourceLocales(), (std::vector<std::string>{"en", "de", "zh_TW"}));

            std::unique_ptr<si_file> both(OpenResource("both.txt"));
            ASSERT_TRUE(both);
            EXPECT_EQ(both->Size(), 3);
            char buffer[16] = {};
            uint64_t count = 0;
            // The buffer is larger than the member, so count reports the 3 bytes there are.
            // Reaching the end this way is not an error, as Bad() confirms.
            both->Read(buffer, sizeof buffer, count);
            EXPECT_EQ(std::string(buffer, count), "de\n");
            EXPECT_FALSE(both->Bad());
            // The member's own error comes through the flat interface whole.
            both->Rewind();
            EXPECT_EQ(both->LastError().Code(), 0x4000Eu);
            EXPECT_EQ(Function(both->LastError()), "Rewind");
            // Size has no other way to report failure, so a member with an error gives 0 where it
            // gave 3 before.
            EXPECT_EQ(both->Size(), 0);  // Bad() now

            // Units above 0xFF are cut to their low byte: U+0162 becomes 'b'.
            std::unique_ptr<si_file> cut(OpenResourceW(u"\u0162oth.txt"));
            ASSERT_TRUE(cut);
            // 0x0162 & 0xFF is 0x62, the letter 'b', so the name becomes "both.txt" and the German
            // copy with its 3 bytes is found.
            EXPECT_EQ(cut->Size(), 3);
            EXPECT_FALSE(OpenResourceW(nullptr));
            EXPECT_FALSE(OpenResource("missing.txt"));

            uint32_t length = 0;
            // The German directory has no such member, so the lookup falls through to the top
            // level. The caller frees the returned block.
            std::unique_ptr<unsigned char[]> top(ReadResource("only-top.txt", &length));
            ASSERT_TRUE(top);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(top.get()), length), "only top\n");
            EXPECT_FALSE(ReadResource("empty.txt", &length));
        },
        Lang("de_DE.UTF-8"));
}

TEST(ResourceTest, ResourceStringsFollowTheLanguageChange) {
    const std::string err = InChild(
        [] {
            EXPECT_EQ(GetCatalogueLanguage(), "en");  // the top-level catalogue is empty
            // Read again after the language change below, to check that the process-wide resource
            // also keeps the texts it has handed out.
            const char16_t* hello = GetResourceText("greeting");
            EXPECT_EQ(Narrow(hello), "Hello");
            EXPECT_EQ(GetStringResource("brand_name"), u"Veltrano");

            ASSERT_TRUE(Common::SetLanguage("de"));
            EXPECT_EQ(GetCatalogueLanguage(), "de");
            EXPECT_EQ(GetStringResource("greeting"), u"Hallo");
            EXPECT_EQ(Narrow(hello), "Hello");

            // The two lookups differ in how they report a missing name: this one returns null,
            // while GetStringResource throws an error that carries the name in its "token"
            // parameter.
            EXPECT_FALSE(GetResourceText("no_such_string"));
            try {
                GetStringResource("no_such_string");
                ADD_FAILURE() << "no error thrown";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.Code(), 25u);
                EXPECT_STREQ(error.StringParam("token"), "no_such_string");
                EXPECT_EQ(Function(error), "GetStringResource");
                // The language was changed to German before the error was made, so its text comes
                // from the German catalogue although the child started with LANG "C".
                EXPECT_EQ(Utf8(error.Text().c_str()),
                          "Die Zeichenfolgenressource wurde nicht gefunden.");
            }
        },
        Lang("C"));
    EXPECT_NE(err.find("Assertion failed: false"), std::string::npos) << err;
}

TEST(ResourceTest, ConcurrentFirstUseSharesOneArchive) {
    InChild(
        [] {
            // Each thread writes its own element, so the vector needs no lock, and joining all
            // threads before reading makes their writes visible here.
            std::vector<i_dir*> seen(8);
            std::vector<std::thread> threads;
            for (size_t i = 0; i < seen.size(); ++i)
                threads.emplace_back([&seen, i] { seen[i] = GetResourceArchive(); });
            for (std::thread& t : threads) t.join();
            // Checked first because eight null pointers would also be equal to each other.
            ASSERT_TRUE(seen[0]);
            for (i_dir* archive : seen) EXPECT_EQ(archive, seen[0]);
            EXPECT_EQ(GetResourceArchive(), seen[0]);
        },
        Lang("C"));
}

// Stands in for the program file: the ZIP fixture with a flipped byte in "stored.bin".
ri_file* OpenDamagedArchive(const char16_t* /*path*/) {
    // Ignores the path and returns a new file for every call, owned by the caller. The flipped bit
    // is at the same place as in the explicit-language test above: 100 bytes after the start of
    // the name in the local header.
    std::string bytes = ReadWholeFile(std::string(ZIP_FIXTURE_DIR) + "/plain.zip");
    bytes[bytes.find("stored.bin", bytes.find("PK\3\4")) + 100] ^= 1;
    return new FakeFile(bytes);
}

TEST(ResourceTest, ReadFailuresOfAMemberArriveWithTheirCode) {
    InChild(
        [] {
            // Set before the first use of a resource in this child, so that the process-wide
            // archive is opened from the damaged bytes.
            SetResourceFileOpener(OpenDamagedArchive);
            std::unique_ptr<si_file> member(OpenResource("stored.bin"));
            ASSERT_TRUE(member);
            // Opening the member and asking for its size succeed, as the headers are intact; the
            // damage is noticed while the data is read.
            std::string content(static_cast<size_t>(member->Size()), '\0');
            uint64_t count = 0;
            member->Read(content.data(), content.size(), count);
            EXPECT_EQ(member->LastError().Code(), 0x4000Du);
            EXPECT_EQ(Function(member->LastError()), "Read");
            // The whole-member call gives null for the same damage, without the code. It also
            // accepts a null length pointer.
            EXPECT_FALSE(ReadResource("stored.bin", nullptr));
        },
        Lang("C"));
}

TEST(ResourceTest, WithoutAnArchiveEverythingIsEmpty) {
    const std::string err = InChild(
        [] {
            // With no opener there is no archive to fall back on. The calls below then give null
            // or empty results, and GetStringResource, which has no empty result, throws.
            SetResourceFileOpener(nullptr);
            EXPECT_FALSE(GetResourceArchive());
            EXPECT_FALSE(OpenResource("both.txt"));
            EXPECT_FALSE(ReadResource("both.txt", nullptr));
            EXPECT_EQ(GetCatalogueLanguage(), "");
            EXPECT_TRUE(GetResourceLocales().empty());
            EXPECT_FALSE(GetResourceText("greeting"));
            EXPECT_THROW(GetStringResource("greeting"), Common::Error);
            // English is built in.
            EXPECT_EQ(Narrow(Common::GetMessageText(Common::Msg::FileOpenFailed)),
                      "Error occurred while opening the file.");
        },
        Lang("de_DE.UTF-8"));
    EXPECT_NE(err.find("Assertion failed: ResourceLoader"), std::string::npos) << err;
}

TEST(ResourceTest, VersionText) {
    EXPECT_EQ(VersionInfo(12, 5, 1234, 0).ToString(), "12.5.1234.0");
    // 4294967295 is the largest 32-bit unsigned value; printed as a signed number it would read
    // -1.
    EXPECT_EQ(VersionInfo(4294967295u, 0, 0, 1).ToString(), "4294967295.0.0.1");
}

}  // namespace
