/*
 * Checks how file names pass between the bytes on disk and UTF-16 text. A byte that the locale's
 * encoding cannot decode becomes the unit 0xF800 plus the byte, and that unit turns back into the
 * same byte on the way out. The parent process only makes files from raw bytes; a child with a
 * chosen LANG then converts names directly or lists and opens the files through the directory
 * classes. Since the first conversion that needs a converter fixes its encoding for the whole
 * process, the order of calls inside a child matters.
 */
#include "files/file_name_codepage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/posix_dir.h"
#include "posix_test_support.h"
#include "support/run_in_child.h"

// The converter is process-wide and opened once, from the locale of the first conversion that
// needs it: every case runs in a child with its own locale, and this process converts nothing.

namespace {

using FilesTest::ScratchDir;

template <typename T>
using Owned = std::unique_ptr<T>;

// Runs body in a child whose locale environment names only LANG.
void InLocale(const char* lang, const std::function<void()>& body) {
    TestSupport::ChildOptions options;
    // LC_ALL and LC_CTYPE take precedence over LANG, so values inherited from the tester's shell
    // would otherwise decide the encoding.
    options.env = {{"LANG", lang}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}};
    const auto result = TestSupport::RunInChild(
        [&] {
            body();
            return 0;
        },
        options);
    // The child's own output is attached, since a failed check inside it shows here only as an
    // exit code.
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Every byte gives two digits and a space, the last one too, so "f\xFFo" becomes "66 FF 6F " and
// an empty string stays empty.
std::string Hex(const std::string& bytes) {
    std::string out;
    char piece[4];
    // With a signed char, 0xFF would be sign-extended to FFFFFFFF and be cut off by the four-byte
    // buffer.
    for (unsigned char c : bytes) {
        std::snprintf(piece, sizeof piece, "%02X ", c);
        out += piece;
    }
    return out;
}

// Prints code units, not characters: a character above U+FFFF shows as its two surrogates.
std::string Units(const std::u16string& text) {
    std::string out;
    char piece[8];
    for (char16_t c : text) {
        std::snprintf(piece, sizeof piece, "%04X ", static_cast<unsigned>(c));
        out += piece;
    }
    return out;
}

// Makes a file with exactly these name bytes and content.
void MakeFile(const std::string& dir, const std::string& name, const std::string& content) {
    // The path is joined and opened as plain bytes, so the parent can make names that no encoding
    // accepts without starting a converter.
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// The names a listing of dir gives, and the content read back through each name.
void ListAndOpen(const std::string& dir, std::vector<std::u16string>& names,
                 std::vector<std::string>& contents) {
    Owned<posix_dir> current(OpenCurrentDir());
    Owned<rio_dir> directory(current->OpenDir(PathFromSystemBytes(dir.c_str()).c_str()));
    ASSERT_NE(directory, nullptr);
    Owned<i_dir::iterator> it(directory->GetIterator());
    ASSERT_NE(it, nullptr);
    // The listing is finished before the first open, and the names are kept exactly as the
    // iterator gave them.
    for (; !it->Bad(); it->Next()) names.emplace_back(it->GetName());
    for (const auto& name : names) {
        // Opening by the listed name proves the round trip: the text has to turn back into the
        // very bytes on disk.
        Owned<i_file> file(directory->OpenI(name.c_str(), false));
        // Content beyond 64 bytes would be cut, which is enough for the short texts used here.
        std::string content(64, 0);
        uint64_t count = 0;
        if (file) file->Read(content.data(), content.size(), count);
        content.resize(count);
        // A failed open still adds an entry, so contents[i] belongs to names[i].
        contents.push_back(file ? content : "<not opened>");
    }
}

// 0xFF never occurs in valid UTF-8, so it has to become F8FF while its ASCII neighbours stay as
// they are.
TEST(FileNameCodePageTest, AnInvalidByteOfAUtf8NameTravelsAsItsEscape) {
    ScratchDir scratch;
    MakeFile(scratch.Path(), "f\xFFo", "invalid byte");
    InLocale("C.UTF-8", [&] {
        std::vector<std::u16string> names;
        std::vector<std::string> contents;
        ListAndOpen(scratch.Path(), names, contents);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(Units(names[0]), "0066 F8FF 006F ");
        EXPECT_EQ(contents[0], "invalid byte");
        EXPECT_EQ(Hex(PathToSystemBytes(names[0].c_str())), "66 FF 6F ");
        EXPECT_EQ(detail::PathCodePageName(), "UTF-8");
    });
}

TEST(FileNameCodePageTest, Utf8LocaleConversions) {
    InLocale("C.UTF-8", [] {
        // Only the bytes that fail are escaped, and decoding resumes right after them: in C3 28
        // the lead byte becomes F8C3 and 28 is still read as "(". The genuine U+F8FF decodes to
        // the same unit as an escaped FF, so that one name does not survive a round trip.
        const struct {
            std::string bytes;
            std::string units;
        } decode[] = {
            {"caf\xC3\xA9", "0063 0061 0066 00E9 "},
            {"\xF0\x9F\x98\x80", "D83D DE00 "},
            {"a\xE9", "0061 F8E9 "},     // a sequence cut short by the end
            {"\xC3\x28", "F8C3 0028 "},  // a lead byte without its follower
            {"\xEF\xA3\xBF", "F8FF "},   // a real U+F8FF on the disk
            {"", ""},
        };
        for (const auto& c : decode)
            EXPECT_EQ(Units(PathFromSystemBytes(c.bytes.c_str())), c.units) << Hex(c.bytes);

        // Escapes and real characters may be mixed: in a, F8E9, é, b the escape gives the single
        // byte E9 and é gives C3 A9. One unit that cannot be written empties the whole result, so
        // "x" before a lone surrogate is lost too.
        const struct {
            std::u16string text;
            std::string bytes;
        } encode[] = {
            {u"caf\u00E9", "63 61 66 C3 A9 "},
            // An escape is its byte, whatever character it stands for on the disk.
            {u"\uF8FF", "FF "},
            {u"a\uF8E9\u00E9b", "61 E9 C3 A9 62 "},
            {u"\U0001F600", "F0 9F 98 80 "},
            {u"", ""},
            // An unpaired surrogate cannot be written.
            {std::u16string(u"x") + char16_t(0xD800), ""},
        };
        for (const auto& c : encode)
            EXPECT_EQ(Hex(PathToSystemBytes(c.text.c_str())), c.bytes) << Units(c.text);
        // Null counts as an empty name in both directions.
        EXPECT_EQ(PathToSystemBytes(nullptr), "");
        EXPECT_EQ(PathFromSystemBytes(nullptr), u"");
    });
}

// ASCII has no bytes from 0x80 up, so even a valid UTF-8 pair such as C3 A9 is escaped byte by
// byte to F8C3 F8A9, and the file still opens.
TEST(FileNameCodePageTest, AsciiLocaleEscapesEveryHighByte) {
    ScratchDir scratch;
    MakeFile(scratch.Path(), "f\xFFo", "ff");
    MakeFile(scratch.Path(), "caf\xC3\xA9", "utf8 bytes");
    InLocale("C", [&] {
        EXPECT_EQ(Units(PathFromSystemBytes("\xE9")), "F8E9 ");
        EXPECT_EQ(Hex(PathToSystemBytes(u"\u00E9")), "") << "no ASCII for it";
        EXPECT_EQ(Hex(PathToSystemBytes(u"\uF8E9x")), "E9 78 ");
        EXPECT_EQ(detail::PathCodePageName(), "US-ASCII");

        std::vector<std::u16string> names;
        std::vector<std::string> contents;
        ListAndOpen(scratch.Path(), names, contents);
        ASSERT_EQ(names.size(), 2u);
        // Directory order is not fixed, so the content tells which file an entry is.
        for (size_t i = 0; i < names.size(); ++i) {
            if (contents[i] == "ff")
                EXPECT_EQ(Units(names[i]), "0066 F8FF 006F ");
            else
                EXPECT_EQ(Units(names[i]), "0063 0061 0066 F8C3 F8A9 ");
            EXPECT_NE(contents[i], "<not opened>");
        }
    });
}

TEST(FileNameCodePageTest, ANameThatCannotBeConvertedNeverNamesTheDirectoryItself) {
    ScratchDir scratch;
    MakeFile(scratch.Path(), "keep", "k");
    InLocale("C", [&] {
        Owned<posix_dir> current(OpenCurrentDir());
        Owned<rio_dir> dir(current->OpenDir(PathFromSystemBytes(scratch.Path().c_str()).c_str()));
        ASSERT_NE(dir, nullptr);
        // In the "C" locale this name converts to an empty string. Joined to the directory's path,
        // an empty name would mean the directory itself, so each operation has to fail before it
        // reaches the system.
        const char16_t* name = u"caf\u00E9";
        const struct {
            const char* operation;
            std::function<bool()> call;  // true when something was returned
            uint32_t code;
        } cases[] = {
            {"OpenI", [&] { return Owned<i_file>(dir->OpenI(name, false)) != nullptr; }, 0x40007},
            {"OpenIO", [&] { return Owned<rio_file>(dir->OpenIO(name, false)) != nullptr; },
             0x40007},
            {"Create",
             [&] { return Owned<rio_file>(dir->Create(name, false, nullptr)) != nullptr; },
             0x4000A},
            {"OpenDir", [&] { return Owned<rio_dir>(dir->OpenDir(name)) != nullptr; }, 0x40007},
            {"GetIterator",
             [&] { return Owned<i_dir::iterator>(dir->GetIterator(name)) != nullptr; }, 0x40007},
            {"Remove",
             [&] {
                 dir->Remove(name);
                 return false;
             },
             0x40008},
            {"RemoveDir",
             [&] {
                 dir->RemoveDir(name);
                 return false;
             },
             0x40008},
            {"CreateDir",
             [&] {
                 dir->CreateDir(name, nullptr);
                 return false;
             },
             0x4000A},
            {"Rename",
             [&] {
                 // The old name is valid and only the new one fails, so "keep" must survive.
                 dir->Rename(u"keep", name);
                 return false;
             },
             0x40009},
            {"SetUnixPermissions",
             [&] {
                 // Mode 0 would show on the directory if the empty name got through.
                 dir->SetUnixPermissions(name, 0);
                 return false;
             },
             0x40007},
            {"SetUnixOwner",
             [&] {
                 dir->SetUnixOwner(name, 1, 1);
                 return false;
             },
             0x40007},
            {"CreateSymLink",
             [&] {
                 dir->CreateSymLink(u"l", name);
                 return false;
             },
             0x4000A},
        };
        for (const auto& c : cases) {
            EXPECT_FALSE(c.call()) << c.operation;
            // All cases share one directory object, so the code is read before the next call can
            // replace it.
            EXPECT_EQ(dir->LastError().Code(), c.code) << c.operation;
        }
        // Mode 700 shows that the directory's permissions were not touched, and the single entry
        // shows that nothing was created, renamed or removed.
        EXPECT_EQ(FilesTest::Sh("stat -c '%a' . && ls -A", scratch.Path()), "700\nkeep\n");
    });
}

TEST(FileNameCodePageTest, PlainNamesNeedNoConverterUntilOneIsOpen) {
    InLocale("C.UTF-8", [] {
        // ASCII and escapes are translated without a converter, which is why the name is still
        // empty on the next line. This must stay the first conversion in the child.
        EXPECT_EQ(Hex(PathToSystemBytes(u"plain/\uF8FF")), "70 6C 61 69 6E 2F FF ");
        EXPECT_EQ(detail::PathCodePageName(), "") << "nothing opened yet";
        // The first character that needs real encoding opens the converter.
        EXPECT_EQ(Hex(PathToSystemBytes(u"\u00E9")), "C3 A9 ");
        EXPECT_EQ(detail::PathCodePageName(), "UTF-8");
        EXPECT_EQ(Hex(PathToSystemBytes(u"plain")), "70 6C 61 69 6E ");
    });
}

TEST(FileNameCodePageTest, ThreadsShareTheConverter) {
    InLocale("C.UTF-8", [] {
        std::vector<std::thread> threads;
        // Each thread counts in its own slot, so no lock is needed.
        std::vector<int> failures(8, 0);
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t, &failures] {
                for (int i = 0; i < 2000; ++i) {
                    // The é forces use of the converter, and the final letter differs by thread,
                    // so a result mixed up between threads is noticed. For t = 2 the bytes are 6E
                    // C3 A9 A0 63, where A0 is a stray byte that decodes to F8A0 again.
                    const std::u16string text = u"n\u00E9\uF8A0" + std::u16string(1, u'a' + t);
                    const std::string bytes = PathToSystemBytes(text.c_str());
                    if (bytes != std::string("n\xC3\xA9\xA0") + static_cast<char>('a' + t) ||
                        PathFromSystemBytes(bytes.c_str()) !=
                            u"n\u00E9\uF8A0" + std::u16string(1, u'a' + t))
                        ++failures[t];
                }
            });
        }
        // The counts may be read only after every thread has ended.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures, std::vector<int>(8, 0));
    });
}

}  // namespace
