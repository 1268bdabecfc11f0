// The 1 GiB limit of the memory file. These cases fill a gigabyte, so they run as one CTest
// test labelled "slow" (ctest -LE slow leaves it out).

#include <gtest/gtest.h>

#include "files/memory_file.h"

namespace {

using Common::MemoryFile;

TEST(MemoryFileLimitTest, WritesStopAtOneGibibyte) {
    auto file = MemoryFile::Create();
    ASSERT_NE(file, nullptr);
    file->Seek(MemoryFile::kSizeLimit - 2);
    uint64_t written = 0;
    file->Write("abcde", 5, written);
    EXPECT_EQ(written, 2u);
    EXPECT_FALSE(file->Bad());
    EXPECT_EQ(file->Size(), 0x40000000);
    const uint8_t* data = file->GetData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[MemoryFile::kSizeLimit - 3], 0);
    EXPECT_EQ(data[MemoryFile::kSizeLimit - 2], 'a');
    EXPECT_EQ(data[MemoryFile::kSizeLimit - 1], 'b');

    // At the limit nothing more goes in; the exact write reports a full disk.
    file->Write("c", 1, written);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(file->Bad());
    Write(*file, "c", 1);
    EXPECT_TRUE(file->LastError().Code() == FileErrorCode::DiskFull);
    EXPECT_EQ(file->LastError().Text(), u"The disk is full.");
    EXPECT_EQ(file->Size(), 0x40000000);
}

TEST(MemoryFileLimitTest, TruncateUpToTheLimit) {
    auto file = MemoryFile::Create();
    ASSERT_NE(file, nullptr);
    file->Truncate(0x40000000);
    EXPECT_FALSE(file->Bad());
    EXPECT_EQ(file->Size(), 0x40000000);
    file->Truncate(0x40000001);
    EXPECT_TRUE(file->LastError().Code() == FileErrorCode::WriteFailed);
    EXPECT_EQ(file->Size(), 0x40000000);
}

}  // namespace
