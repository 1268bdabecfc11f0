/*
 * Checks the error codes of the file classes and the way a file object carries an error. An object
 * keeps its error until TakeError moves it out, and operations that find one pending are expected
 * to leave it alone. The tests drive FakeFile, which can be told to fail or to run out of room,
 * through the base class defaults and the free Read and Write helpers. They then look at the code,
 * the text and the function recorded in the error.
 */
#include "files/file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/catalogue.h"
#include "fakes.h"

namespace {

using FilesTest::FakeFile;

std::u16string NotSupportedText() {
    return u"The operation is not supported.";
}

// The function the error's first record was raised in, or "" for success.
std::string Function(const Common::Error& error) {
    // Success has no record, and a std::string must not be built from a null function name, so
    // both are tested first.
    return error.Record() && error.Record()->location.function ? error.Record()->location.function
                                                               : "";
}

// Each call makes a new record, so comparing record pointers tells whether this very error was
// kept or replaced by another with the same code.
Common::Error Pending() {
    return MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION());
}

TEST(FileErrorTest, CodesAndRaisedTexts) {
    // The numbers are written out instead of being taken from the enum, so a reordered enumerator
    // is caught. They run on from 0x40001, except that the table has no row for 0x40018.
    const struct {
        FileErrorCode code;
        uint32_t value;
        const char16_t* text;
    } cases[] = {
        {FileErrorCode::ReadFailed, 0x40001, u"Error occurred while reading the file."},
        {FileErrorCode::EndOfFile, 0x40002, u"The end of the file has been reached."},
        {FileErrorCode::WriteFailed, 0x40003, u"Error occurred while writing to the file."},
        {FileErrorCode::DiskFull, 0x40004, u"The disk is full."},
        {FileErrorCode::SeekFailed, 0x40005, u"Error occurred while searching in the file."},
        {FileErrorCode::NoMemory, 0x40006, u"Not enough memory to complete the operation."},
        {FileErrorCode::OpenFailed, 0x40007, u"Error occurred while opening the file."},
        {FileErrorCode::DeleteFailed, 0x40008, u"Error occurred while deleting the file."},
        {FileErrorCode::RenameFailed, 0x40009, u"Error occurred while renaming the file."},
        {FileErrorCode::CreateFailed, 0x4000A, u"Error occurred while creating the file."},
        {FileErrorCode::NotReady, 0x4000B, u"The drive is not ready."},
        {FileErrorCode::ReadOnly, 0x4000C, u"The file is read-only."},
        {FileErrorCode::Corrupted, 0x4000D, u"The file is corrupted."},
        {FileErrorCode::NotSupported, 0x4000E, u"The operation is not supported."},
        {FileErrorCode::Canceled, 0x4000F, u"Canceled."},
        {FileErrorCode::Busy, 0x40010, u"Device is busy."},
        {FileErrorCode::NotFound, 0x40011, u"The specified file does not exist."},
        {FileErrorCode::NotLastVolume, 0x40012,
         u"This is not the last volume of the backup archive."},
        {FileErrorCode::AlreadyExists, 0x40013, u"The file (folder) already exists."},
        {FileErrorCode::AccessDenied, 0x40014, u"Access to the file is denied."},
        {FileErrorCode::NetworkDisconnected, 0x40015, u"Network disconnected."},
        {FileErrorCode::NetworkTimeout, 0x40016, u"Network disconnected by timeout."},
        {FileErrorCode::LockFailed, 0x40017, u"Failed to lock the file."},
        {FileErrorCode::BackupFailed, 0x40019, u"Failed to back up the file (folder)."},
        {FileErrorCode::RecoverFailed, 0x4001A, u"Error occurred while recovering."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // ERROR_LOCATION is expanded here, and gtest puts a test's code in a method called
        // TestBody, which is the function name expected below.
        const Common::Error error = MakeFileError(c.code, ERROR_LOCATION());
        EXPECT_EQ(error.Code(), c.value);
        // Comparison with the enumerator is a separate operator from the numeric check above.
        EXPECT_TRUE(error.Code() == c.code);
        EXPECT_EQ(error.Text(), c.text);
        // The text is the catalogue's, so it follows the user-interface language.
        EXPECT_EQ(error.Record()->TextPointer(),
                  static_cast<const void*>(Common::GetMessageText(FileErrorRaisedText(c.code))));
        EXPECT_EQ(Function(error), "TestBody");
    }
}

TEST(FileObjectTest, BadTakeErrorAndCopies) {
    FakeFile file;
    EXPECT_FALSE(file.Bad());
    // A record with code 0 is success, so it never makes an object bad.
    file.SetError(Common::Error(0, ERROR_LOCATION()));
    EXPECT_FALSE(file.Bad());

    file.SetError(Pending());
    EXPECT_TRUE(file.Bad());
    // A copy shares the error's record but holds its own reference to it, as the end of this test
    // shows.
    FakeFile copy = file;
    EXPECT_EQ(copy.LastError().Record(), file.LastError().Record());

    // Taking the error hands it to the caller and leaves the object in the success state. Only
    // this object is cleared; the copy made earlier stays bad.
    const Common::Error taken = file.TakeError();
    EXPECT_TRUE(taken.Code() == FileErrorCode::ReadFailed);
    EXPECT_FALSE(file.Bad());
    EXPECT_TRUE(file.LastError().IsSuccess());
    EXPECT_TRUE(copy.Bad());
}

TEST(FileObjectTest, IoctlCodeSpellsTheTagInMemory) {
    // The first letter goes into the lowest byte, so on a little-endian machine the tag reads in
    // order in memory. For "BKUP" the letters are 42, 4B, 55 and 50, which gives 0x50554B42.
    const uint64_t code = IoctlCode("GSEC");
    char bytes[8];
    std::memcpy(bytes, &code, 8);
    EXPECT_EQ(std::string(bytes, 4), "GSEC");
    // Four letters fill the lower half, and the upper half must be zero.
    EXPECT_EQ(code >> 32, 0u);
    EXPECT_EQ(IoctlCode("BKUP"), 0x50554B42u);
}

// The defaults of the file classes store 0x4000E only when no error is pending.
TEST(FileObjectTest, UnsupportedDefaultsKeepAPendingError) {
    // Each call goes through rio_file&. The name beside it is the function that the stored error
    // has to report.
    const struct {
        const char* function;
        std::function<void(rio_file&)> call;
    } cases[] = {
        {"IOCTL",
         [](rio_file& f) {
             IoctlRequest request{IoctlCode("XXXX")};
             f.IOCTL(request);
         }},
        {"Unlock", [](rio_file& f) { f.Unlock(0, 10); }},
        {"LockShared", [](rio_file& f) { f.LockShared(0, 10, false); }},
        {"LockExclusive", [](rio_file& f) { f.LockExclusive(0, 0, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // With no error pending, the default must store its own.
        FakeFile clean;
        c.call(clean);
        EXPECT_TRUE(clean.LastError().Code() == FileErrorCode::NotSupported);
        EXPECT_EQ(clean.LastError().Text(), NotSupportedText());
        EXPECT_EQ(Function(clean.LastError()), c.function);

        FakeFile bad;
        const Common::Error pending = Pending();
        bad.SetError(pending);
        c.call(bad);
        // The pointers are compared, not the codes: an equal error raised anew would hide where
        // the first failure happened.
        EXPECT_EQ(bad.LastError().Record(), pending.Record());
    }
}

TEST(FileObjectTest, RandomAccessDefaults) {
    FakeFile file("0123456789");
    // A position other than the start or the end, so a size measured by seeking without going back
    // would be noticed.
    file.Seek(4);
    EXPECT_EQ(file.Size(), 10);
    EXPECT_EQ(file.Position(), 4);  // the size is measured without moving
    file.Rewind();
    EXPECT_EQ(file.Position(), 0);
    file.Flush();  // nothing to push; no error either
    EXPECT_FALSE(file.Bad());
}

// The exact-read and exact-write helpers: a short transfer without an error of the file is
// recorded as end of file or full disk; a failure of the file itself is kept as it is.
TEST(FileObjectTest, ExactReadAndWrite) {
    // 32 bytes hold the largest request, 22. The content is not checked, so the cases can share
    // it.
    char buffer[32] = {};
    // Asking for 22 of 10 bytes ends short with no error from the file, so the helper adds end of
    // file. Asking for exactly 10, or for 0, is a success even though nothing is left to read
    // afterwards.
    const struct {
        const char* name;
        std::function<void(FakeFile&)> call;
        uint32_t code;  // 0: no error
        const char* function;
    } cases[] = {
        {"read 22 of 10", [&](FakeFile& f) { Read(f, buffer, 22); }, 0x40002, "Read"},
        {"read 10 of 10", [&](FakeFile& f) { Read(f, buffer, 10); }, 0, ""},
        {"read 0", [&](FakeFile& f) { Read(f, buffer, 0); }, 0, ""},
        {"read fails",
         [&](FakeFile& f) {
             // The file reports its own failure here, so the result must be 0x40001 and not the
             // end-of-file code that a short count alone would give.
             f.failNext = true;
             Read(f, buffer, 22);
         },
         0x40001, "Read"},
        {"write cut short",
         [&](FakeFile& f) {
             // Room for three of the six bytes makes the write short without an error from the
             // file, which the helper reports as a full disk.
             f.writeRoom = 3;
             Write(f, "abcdef", 6);
         },
         0x40004, "Write"},
        {"write whole", [&](FakeFile& f) { Write(f, "abcdef", 6); }, 0, ""},
        {"write fails",
         [&](FakeFile& f) {
             // The file's own write error must not be turned into a full disk, although the
             // transfer is short as well.
             f.failNext = true;
             Write(f, "abcdef", 6);
         },
         0x40003, "Write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file for every case, since a pending error or a used-up limit would change the
        // next one.
        FakeFile file("0123456789");
        c.call(file);
        EXPECT_EQ(file.LastError().Code(), c.code);
        EXPECT_EQ(Function(file.LastError()), c.function);
        // The texts are checked for the two codes that the helpers raise themselves.
        if (c.code == 0x40002) {
            EXPECT_EQ(file.LastError().Text(), u"The end of the file has been reached.");
        }
        if (c.code == 0x40004) {
            EXPECT_EQ(file.LastError().Text(), u"The disk is full.");
        }
    }
}

}  // namespace
