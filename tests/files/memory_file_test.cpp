/*
 * Checks a file held in memory by driving it through writes, seeks, reads and truncations and then
 * comparing its whole content. The member Read and Write report how many bytes they moved, while
 * the free Read and Write demand the full count and leave an error when it is not met. Errors are
 * kept in the file and not thrown, so the tests look at Bad and LastError, and call TakeError
 * before they expect further work to succeed. Position and length are separate state, which many
 * cases rely on.
 */
#include "files/memory_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Common::MemoryFile;

std::unique_ptr<MemoryFile> NewFile() {
    auto file = MemoryFile::Create();
    EXPECT_NE(file, nullptr);
    return file;
}

// Goes through GetData and Size, so the position a test has set up stays put. The length is passed
// explicitly to keep zero bytes, and the null data of an empty file becomes an empty string.
std::string Content(MemoryFile& file) {
    const uint8_t* data = file.GetData();
    return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(file.Size()))
                : std::string();
}

// Gives the function named in the error's location. A missing record or name becomes "", because a
// std::string must not be built from null.
std::string Function(const Common::Error& error) {
    return error.Record() && error.Record()->location.function ? error.Record()->location.function
                                                               : "";
}

TEST(MemoryFileTest, NewFileIsEmpty) {
    auto file = NewFile();
    EXPECT_EQ(file->Size(), 0);
    EXPECT_EQ(file->GetData(), nullptr);
    char buffer[4];
    // Starts at a value Read cannot leave here, so the 0 below proves that Read sets the count.
    uint64_t count = 99;
    file->Read(buffer, sizeof buffer, count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->Bad());
}

TEST(MemoryFileTest, WriteReadAndOverwrite) {
    auto file = NewFile();
    Write(*file, "hello world", 11);
    EXPECT_EQ(file->SeekCur(0), 11);
    file->Seek(6);
    // Thirteen bytes from position 6 end at 19: five replace "world" and eight extend the file.
    Write(*file, "there, friend", 13);  // overwrites and runs past the end
    EXPECT_EQ(Content(*file), "hello there, friend");
    EXPECT_EQ(file->Size(), 19);

    file->Rewind();
    char buffer[32] = {};
    uint64_t count = 0;
    file->Read(buffer, 5, count);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    file->Read(buffer, sizeof buffer, count);  // the rest; the end is no error
    EXPECT_EQ(count, 14u);
    EXPECT_EQ(std::string(buffer, 14), " there, friend");
    file->Read(buffer, sizeof buffer, count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->Bad());
    // 19 - 6 = 13, the offset where "friend" starts.
    EXPECT_EQ(file->SeekEnd(-6), 13);
    Read(*file, buffer, 6);
    EXPECT_EQ(std::string(buffer, 6), "friend");
    EXPECT_FALSE(file->Bad());
    Read(*file, buffer, 1);  // exact read past the end
    EXPECT_TRUE(file->LastError().Code() == FileErrorCode::EndOfFile);
}

TEST(MemoryFileTest, WritePastTheEndFillsTheGapWithZeros) {
    auto file = NewFile();
    // Seeking past the end only moves the position. It is the write that grows the file, to 10 + 3
    // = 13 bytes.
    EXPECT_EQ(file->Seek(10), 10);
    Write(*file, "abc", 3);
    EXPECT_EQ(file->Size(), 13);
    EXPECT_EQ(Content(*file), std::string(10, '\0') + "abc");
    EXPECT_EQ(file->SeekCur(0), 13);

    // Size is the content length, not the position.
    file->Seek(100);
    EXPECT_EQ(file->Size(), 13);
    char buffer[4];
    uint64_t count = 7;
    file->Read(buffer, sizeof buffer, count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->Bad());
}

TEST(MemoryFileTest, NegativePositions) {
    auto file = NewFile();
    Write(*file, "xy", 2);
    // From position 2, -5 gives -3. A seek accepts a position before the start, and the counted
    // Read and Write there move no bytes and store no error.
    EXPECT_EQ(file->SeekCur(-5), -3);
    char buffer[4];
    uint64_t count = 7;
    file->Read(buffer, sizeof buffer, count);
    EXPECT_EQ(count, 0u);
    uint64_t written = 7;
    file->Write("abc", 3, written);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(file->Bad());
    EXPECT_EQ(Content(*file), "xy");
    // Counted from the length, which is still 2 after the refused write: 2 - 10 = -8.
    EXPECT_EQ(file->SeekEnd(-10), -8);
    EXPECT_EQ(file->Seek(-1), -1);
}

TEST(MemoryFileTest, Truncate) {
    auto file = NewFile();
    Write(*file, "0123456789", 10);
    file->Truncate(10);  // the current length: nothing changes
    EXPECT_EQ(Content(*file), "0123456789");

    file->Truncate(4);
    EXPECT_EQ(Content(*file), "0123");
    EXPECT_EQ(file->SeekCur(0), 10);  // the position stays
    file->Truncate(6);
    // The explicit length 6 keeps the two zeros in the expected string. They also show that the
    // cut-off "45" does not come back when the file grows again.
    EXPECT_EQ(Content(*file), std::string("0123\0\0", 6));

    // Truncate to 0, then a write at the old position refills the gap with zeros.
    file->Truncate(0);
    EXPECT_EQ(file->GetData(), nullptr);
    EXPECT_EQ(file->SeekCur(0), 10);
    Write(*file, "z", 1);
    EXPECT_EQ(Content(*file), std::string(10, '\0') + "z");
}

TEST(MemoryFileTest, TruncateBeyondTheLimitFails) {
    // One byte over the 0x40000000 limit, and two negative sizes. Each size gets a fresh file,
    // since a stored error would block the next Truncate.
    for (const int64_t size : {int64_t{0x40000001}, int64_t{-1}, INT64_MIN}) {
        SCOPED_TRACE(size);
        auto file = NewFile();
        Write(*file, "abc", 3);
        file->Truncate(size);
        EXPECT_TRUE(file->LastError().Code() == FileErrorCode::WriteFailed);
        EXPECT_EQ(file->LastError().Text(), u"Error occurred while writing to the file.");
        EXPECT_EQ(Function(file->LastError()), "Truncate");
        EXPECT_EQ(Content(*file), "abc");
    }
}

// Once an error is stored, Read, Write and Truncate do nothing until it is taken out; Seek
// still moves.
TEST(MemoryFileTest, BadFileIsLeftAlone) {
    auto file = NewFile();
    Write(*file, "abcdef", 6);
    file->Truncate(-1);
    ASSERT_TRUE(file->Bad());
    const Common::Error pending = file->LastError();

    // This position is used by the last write of the test: "zz" lands on bytes 1 and 2 and gives
    // "azzdef", so the refused calls in between must not move it.
    EXPECT_EQ(file->Seek(1), 1);
    char buffer[4];
    uint64_t count = 7, written = 7;
    file->Read(buffer, 2, count);
    file->Write("zz", 2, written);
    file->Truncate(2);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(Content(*file), "abcdef");
    // The same record means the refused calls neither replaced the first error nor raised one of
    // their own.
    EXPECT_EQ(file->LastError().Record(), pending.Record());

    file->TakeError();
    file->Write("zz", 2, written);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(Content(*file), "azzdef");
}

TEST(MemoryFileTest, UnsupportedOperationsKeepTheirDefaults) {
    auto file = NewFile();
    IoctlRequest request{IoctlCode("SMUF")};
    file->IOCTL(request);
    EXPECT_TRUE(file->LastError().Code() == FileErrorCode::NotSupported);
    EXPECT_EQ(Function(file->LastError()), "IOCTL");
    file->TakeError();
    file->LockExclusive(0, 1, false);
    EXPECT_EQ(Function(file->LastError()), "LockExclusive");
    // The first error wins: LockShared fails to leave its name because LockExclusive's error has
    // not been taken out yet.
    file->LockShared(0, 1, false);  // the pending error stays
    EXPECT_EQ(Function(file->LastError()), "LockExclusive");
    file->TakeError();
    file->Flush();
    EXPECT_FALSE(file->Bad());
}

}  // namespace
