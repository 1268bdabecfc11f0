/*
 * Checks how CopyFile moves data from an input to an output in blocks, and what it tells its error
 * sink, progress sink and cancel token on the way. Recording wrappers sit between CopyFile and
 * memory files: they pass the data on, note the sizes requested and delivered, and can inject a
 * failure at a chosen point. The sinks store what they receive, so a test can compare the whole
 * sequence of calls afterwards. The last test copies a real binary between files on disk and
 * compares the two with an external command.
 */
#include "files/file_copy.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/command.h"
#include "core/text_conversion.h"
#include "files/memory_file.h"
#include "files/posix_dir.h"
#include "files/posix_test_support.h"
#include "text/text_test_support.h"

namespace {

using TextTest::Utf8;

// The seed is fixed, so each run gets the same bytes and a failure can be reproduced. The cast
// keeps the low 8 bits of each generated number.
std::vector<unsigned char> RandomBytes(size_t count) {
    std::mt19937 random(105);
    std::vector<unsigned char> bytes(count);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    return bytes;
}

std::unique_ptr<Common::MemoryFile> MemoryFileWith(const std::vector<unsigned char>& bytes) {
    auto file = Common::MemoryFile::Create();
    uint64_t written = 0;
    // Skipped for an empty vector; written then stays 0, which still equals the size checked
    // below.
    if (!bytes.empty()) file->Write(bytes.data(), bytes.size(), written);
    EXPECT_EQ(written, bytes.size());
    // Writing leaves the position at the end, where a copy would find nothing to read.
    file->Rewind();
    return file;
}

std::vector<unsigned char> Content(Common::MemoryFile& file) {
    const auto size = static_cast<size_t>(file.Size());
    const uint8_t* data = file.GetData();
    // A file without a buffer gives an empty vector instead of a range built on a null pointer.
    return data != nullptr ? std::vector<unsigned char>(data, data + size)
                           : std::vector<unsigned char>();
}

// An input over a memory file that records the counts it delivers; the read numbered failOn
// (1-based) stores a read error instead.
class RecordingInput : public i_file {
  public:
    // The source is held by reference and must outlive this object. With failOn at 0 no read
    // fails, because asked already has an entry when the comparison is made.
    RecordingInput(i_file& source, int failOn = 0) : source_(source), failOn_(failOn) {}

    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        // Noted before the failure check, while counts grows after a read has been passed on. A
        // failing read therefore appears in asked but not in counts.
        asked.push_back(size);
        if (static_cast<int>(asked.size()) == failOn_) {
            count = 0;
            SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
            return;
        }
        source_.Read(buffer, size, count);
        counts.push_back(count);
    }

    std::vector<uint64_t> asked;
    std::vector<uint64_t> counts;

  private:
    i_file& source_;
    int failOn_;
};

// An output over a memory file that records what it is asked to write; it can write one byte
// short without an error, or store an error after writing everything.
class RecordingOutput : public o_file {
  public:
    // The two faults differ in what the caller can see: kShortWrite shows in the written count
    // alone, kStoreError in the stored error alone.
    enum Fault { kNone, kShortWrite, kStoreError };
    explicit RecordingOutput(o_file& target, Fault fault = kNone)
        : target_(target), fault_(fault) {}

    void Write(const void* data, uint64_t size, uint64_t& written) override {
        sizes.push_back(size);
        // The short write needs a size of at least 1, since size - 1 would wrap around at 0.
        target_.Write(data, fault_ == kShortWrite ? size - 1 : size, written);
        if (fault_ == kStoreError)
            SetError(MakeFileError(FileErrorCode::DiskFull, ERROR_LOCATION()));
    }

    std::vector<uint64_t> sizes;

  private:
    o_file& target_;
    Fault fault_;
};

struct ProgressCall {
    uint32_t flags;
    int32_t percentage;
    std::string title;
    std::string detail;
};

// Records every progress call; cancels the token after cancelAfter calls (0: never).
class RecordingProgress : public Processor::CopyProgressSink {
  public:
    void OnProgress(Processor::CopyProgress& progress) override {
        // The texts are converted and copied, so the record stays valid after the progress object
        // is gone.
        calls.push_back(
            {progress.flags, progress.percentage, Utf8(progress.title), Utf8(progress.detail)});
        // The call has just been added, so cancelAfter = 3 sets the token during the third call,
        // before control returns to CopyFile.
        if (cancelAfter != 0 && calls.size() == cancelAfter && token != nullptr) token->SetState(1);
    }

    std::vector<ProgressCall> calls;
    size_t cancelAfter = 0;
    Processor::CopyCancelState* token = nullptr;
};

class RecordingErrors : public Processor::CopyErrorSink {
  public:
    // Stores a copy, so the report can be examined after CopyFile has returned.
    void OnError(Processor::CopyErrorReport& report) override { reports.push_back(report); }
    std::vector<Processor::CopyErrorReport> reports;
};

// The size is no multiple of the 102400-byte block: 250000 = 102400 + 102400 + 45200, so copies
// also meet a short last block. RandomBytes is defined above and needs no other global, so this
// can be filled at static initialisation.
const std::vector<unsigned char> kData = RandomBytes(250000);

TEST(CopyFileTest, CopiesInBlocksWithAProgressCallPerBlock) {
    auto source = MemoryFileWith(kData);
    RecordingInput input(*source);
    auto target = Common::MemoryFile::Create();
    RecordingOutput output(*target);
    RecordingProgress progress;
    RecordingErrors errors;

    EXPECT_TRUE(Processor::CopyFile(output, input, 0, &errors, &progress, nullptr));
    // Full blocks are requested even near the end. The short third read does not stop the copy;
    // the fourth, which delivers 0 bytes, does, and it causes no write.
    EXPECT_EQ(input.asked, (std::vector<uint64_t>{102400, 102400, 102400, 102400}));
    EXPECT_EQ(input.counts, (std::vector<uint64_t>{102400, 102400, 45200, 0}));
    EXPECT_EQ(output.sizes, (std::vector<uint64_t>{102400, 102400, 45200}));
    EXPECT_EQ(Content(*target), kData);
    // One call comes before the first block and one after each of the three blocks. The total of 0
    // given above means an unknown size, hence the flag without a percentage.
    ASSERT_EQ(progress.calls.size(), 4u);
    for (const ProgressCall& call : progress.calls) {
        EXPECT_EQ(call.flags, Processor::kCopyProgressNoPercentage);
        EXPECT_EQ(call.title, "File copying...");
        EXPECT_EQ(call.detail, "");
    }
    EXPECT_TRUE(errors.reports.empty());
}

TEST(CopyFileTest, PercentagesAgainstAKnownTotal) {
    auto source = MemoryFileWith(kData);
    auto target = Common::MemoryFile::Create();
    RecordingProgress progress;
    // Must exist before the copies, as it counts the assertion messages raised while they run.
    TestSupport::AssertionRecorder recorder;
    EXPECT_TRUE(Processor::CopyFile(*target, *source, 250000, nullptr, &progress, nullptr));
    std::vector<int32_t> percentages;
    for (const ProgressCall& call : progress.calls) {
        EXPECT_EQ(call.flags, Processor::kCopyProgressWithPercentage);
        percentages.push_back(call.percentage);
    }
    // Percentages are cut, not rounded: 102400 of 250000 is 40.96 and gives 40, 204800 is 81.92
    // and gives 81.
    EXPECT_EQ(percentages, (std::vector<int32_t>{0, 40, 81, 100}));
    EXPECT_EQ(recorder.Count("Assertion failed"), 0u);

    // A total below what the input holds is reported once per block past it.
    source->Rewind();
    auto second = Common::MemoryFile::Create();
    EXPECT_TRUE(Processor::CopyFile(*second, *source, 150000, nullptr, nullptr, nullptr));
    // With a total of 150000 the first block (102400) is within it, while 204800 and 250000 exceed
    // it, which makes two reports. The assertion does not end the copy, and the check happens
    // without a progress sink too.
    EXPECT_EQ(recorder.Count("currentSize<=totalSize"), 2u);
    EXPECT_EQ(Content(*second), kData);
}

TEST(CopyFileTest, EmptyInput) {
    auto source = Common::MemoryFile::Create();
    RecordingInput input(*source);
    auto target = Common::MemoryFile::Create();
    RecordingOutput output(*target);
    RecordingProgress progress;
    EXPECT_TRUE(Processor::CopyFile(output, input, 0, nullptr, &progress, nullptr));
    // A single read delivers 0 and ends the copy successfully; the one progress call is the one
    // made before reading.
    EXPECT_EQ(input.counts, (std::vector<uint64_t>{0}));
    EXPECT_TRUE(output.sizes.empty());
    EXPECT_EQ(progress.calls.size(), 1u);
    EXPECT_EQ(target->Size(), 0);
}

TEST(CopyFileTest, InputFailingOnItsThirdRead) {
    auto source = MemoryFileWith(kData);
    RecordingInput input(*source, 3);
    auto target = Common::MemoryFile::Create();
    RecordingOutput output(*target);
    RecordingErrors errors;
    EXPECT_FALSE(Processor::CopyFile(output, input, 0, &errors, nullptr, nullptr));
    EXPECT_EQ(output.sizes.size(), 2u);
    // The two blocks written before the failure stay in the target: 2 * 102400 = 204800 bytes.
    EXPECT_EQ(Content(*target), std::vector<unsigned char>(kData.begin(), kData.begin() + 204800));

    ASSERT_EQ(errors.reports.size(), 1u);
    const Processor::CopyErrorReport& report = errors.reports[0];
    // CopyFile reports its own code, not the 0x40001 that the input stored, and its own text.
    EXPECT_EQ(report.error.Code(), 0x1006Fu);
    EXPECT_EQ(Utf8(report.message), "Failed to read the file.");
    const char* details =
        "Failed to read the file. You probably do not have enough permissions to perform this "
        "operation.";
    EXPECT_EQ(Utf8(report.details), details);
    EXPECT_EQ(Common::Utf16PtrToUtf8(report.error.Text().c_str()), details);
    EXPECT_STREQ(report.error.Record()->location.function, "CopyFile");
    // The report's error is a new one: the input keeps its own.
    EXPECT_EQ(report.error.Record()->next, nullptr);
    EXPECT_EQ(input.LastError().Code(), 0x40001u);
    EXPECT_EQ(report.result, 0);
    EXPECT_EQ(report.flags, 0x80000031u);
    EXPECT_TRUE(report.extra1.isEmpty() && report.extra2.isEmpty() && report.values.empty());

    // Without an error sink the failure shows only in the result.
    source->Rewind();
    // A new wrapper is needed, because failOn is matched against all reads made through the object
    // since it was created.
    RecordingInput again(*source, 1);
    auto empty = Common::MemoryFile::Create();
    EXPECT_FALSE(Processor::CopyFile(*empty, again, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(again.Bad());
}

TEST(CopyFileTest, OutputFailures) {
    // CopyFile must notice both a written count below the size and an error stored despite a full
    // count.
    for (const auto fault : {RecordingOutput::kShortWrite, RecordingOutput::kStoreError}) {
        SCOPED_TRACE(fault);
        auto source = MemoryFileWith(kData);
        RecordingInput input(*source);
        auto target = Common::MemoryFile::Create();
        RecordingOutput output(*target, fault);
        RecordingErrors errors;
        EXPECT_FALSE(Processor::CopyFile(output, input, 0, &errors, nullptr, nullptr));
        // The copy stops at the first failing write.
        EXPECT_EQ(input.counts.size(), 1u);
        EXPECT_EQ(output.sizes.size(), 1u);
        ASSERT_EQ(errors.reports.size(), 1u);
        const Processor::CopyErrorReport& report = errors.reports[0];
        EXPECT_EQ(report.error.Code(), 0x10070u);
        EXPECT_EQ(Utf8(report.message), "Failed to write to file.");
        EXPECT_EQ(Utf8(report.details),
                  "Failed to write to the file. You probably do not have enough permissions to "
                  "perform this operation.");
        // After the short write the output holds no error, so the failure was found by comparing
        // counts; the report is the same in both cases.
        EXPECT_EQ(output.Bad(), fault == RecordingOutput::kStoreError);
    }
}

TEST(CopyFileTest, Cancelling) {
    auto source = MemoryFileWith(kData);
    RecordingInput input(*source);
    auto target = Common::MemoryFile::Create();
    RecordingOutput output(*target);
    RecordingErrors errors;
    RecordingProgress progress;
    Processor::CopyCancelState cancel;
    cancel.SetState(1);
    EXPECT_FALSE(Processor::CopyFile(output, input, 0, &errors, &progress, &cancel));
    // With the token set beforehand the initial progress call is still made, but nothing is read.
    // Cancelling gives false like a failure, and the empty error list is what tells them apart.
    EXPECT_TRUE(input.asked.empty());
    EXPECT_TRUE(errors.reports.empty());
    EXPECT_EQ(progress.calls.size(), 1u);

    // Cancelled between blocks: what was copied stays, nothing is reported.
    Processor::CopyCancelState later;
    RecordingProgress cancelling;
    cancelling.cancelAfter = 3;  // the call before the copy, then two blocks
    cancelling.token = &later;
    // The input and target can be used again, because the cancelled first copy neither read nor
    // wrote anything.
    EXPECT_FALSE(Processor::CopyFile(output, input, 0, &errors, &cancelling, &later));
    // The token is set in the progress call after the second block and is seen before a third
    // read, which leaves 2 * 102400 = 204800 bytes.
    EXPECT_EQ(input.counts, (std::vector<uint64_t>{102400, 102400}));
    EXPECT_EQ(target->Size(), 204800);
    EXPECT_TRUE(errors.reports.empty());

    // Only the state 1 cancels.
    Processor::CopyCancelState other;
    other.SetState(2);
    EXPECT_FALSE(other.IsCancelled());
}

TEST(CopyFileTest, BinaryCopiedBetweenPosixFilesIsEqual) {
    FilesTest::ScratchDir scratch;
    const std::string copy = scratch / "bash.copy";
    const std::unique_ptr<posix_dir> dir(OpenCurrentDir());
    ASSERT_NE(dir, nullptr);
    {
        const std::unique_ptr<i_file> input(dir->OpenI(u"/bin/bash", false));
        ASSERT_NE(input, nullptr);
        const std::unique_ptr<rio_file> output(
            dir->Create(Common::MakeUString(copy.c_str()).c_str(), false, nullptr));
        ASSERT_NE(output, nullptr);
        // With -L the size is that of the file a symbolic link leads to, which is what reading the
        // path delivers. It becomes the total, so the last percentage must be 100.
        const std::string size = FilesTest::ShLine("stat -L -c %s /bin/bash");
        RecordingProgress progress;
        EXPECT_TRUE(
            Processor::CopyFile(*output, *input, std::stoll(size), nullptr, &progress, nullptr));
        EXPECT_FALSE(input->Bad());
        EXPECT_FALSE(output->Bad());
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(progress.calls.back().percentage, 100);
    }
    // cmp exits with 0 when the files are identical. The path is quoted because it becomes part of
    // a command line.
    EXPECT_EQ(Common::RunAndWait("cmp /bin/bash " + Common::QuoteShellArgument(copy)), 0);
}

}  // namespace
