#pragma once

// Copying everything a readable file object yields into a writable one, in fixed blocks, with
// optional progress reports, cancellation and a ready-made failure report for the user. The
// file objects keep their own last errors for the caller either way.

#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "files/file.h"
#include "text/string.h"

namespace Processor {

// The bytes CopyBlocks moves per read.
inline constexpr uint64_t kCopyBlockSize = 102400;

// CopyProgress flags: no percentage known, and the percentage field valid.
inline constexpr uint32_t kCopyProgressNoPercentage = 1;
inline constexpr uint32_t kCopyProgressWithPercentage = 0x43;

// The flags every failure report carries.
inline constexpr uint32_t kCopyErrorReportFlags = 0x80000031;

// Codes of the failure reports.
inline constexpr uint32_t kCopyReadFailedCode = 0x1006F;
inline constexpr uint32_t kCopyWriteFailedCode = 0x10070;

// Results of CopyBlocks.
enum CopyResult : int32_t {
    kCopyDone = 0,          // the input was copied to its end
    kCopyCancelled = 1,     // the cancel object said so
    kCopyInputFailed = 2,   // the input stored an error
    kCopyOutputFailed = 3,  // the output stored an error or wrote short
};

// What a progress sink is shown after each block.
struct CopyProgress {
    uint32_t flags = kCopyProgressNoPercentage;
    int32_t percentage = 0;  // copied * 100 / total, valid with kCopyProgressWithPercentage
    String detail;           // empty
    String title;            // "File copying..."
};

// What an error sink is handed when the input or the output fails.
struct CopyErrorReport {
    int32_t result = 0;
    Common::Error error;  // 0x1006F or 0x10070; not the file object's own error
    String message;       // the short text
    String details;       // the long text
    uint32_t flags = kCopyErrorReportFlags;
    String extra1;
    String extra2;
    std::map<std::string, String> values;
};

class CopyProgressSink {
  public:
    virtual ~CopyProgressSink();
    // Called once before any data moves and once after each block written.
    virtual void OnProgress(CopyProgress& progress) = 0;
};

class CopyCancelToken {
  public:
    virtual ~CopyCancelToken();
    // True when the copy should stop before its next block.
    virtual bool IsCancelled() = 0;
};

// The plain cancel object: cancelled while its state word is 1.
class CopyCancelState : public CopyCancelToken {
  public:
    // True when the state is 1.
    bool IsCancelled() override { return state_ == 1; }
    // Sets the state word (1 cancels).
    void SetState(uint32_t state) noexcept { state_ = state; }
    // The state word.
    uint32_t State() const noexcept { return state_; }

  private:
    uint32_t state_ = 0;
};

class CopyErrorSink {
  public:
    virtual ~CopyErrorSink();
    // Called once when the input or the output fails.
    virtual void OnError(CopyErrorReport& report) = 0;
};

// The state of one copy.
struct CopyContext {
    CopyProgressSink* progressSink = nullptr;
    int64_t copiedBytes = 0;
    int64_t totalBytes = 0;  // 0: unknown, every progress report has no percentage
    CopyProgress progress;
    CopyCancelToken* cancel = nullptr;
};

// Copies the input to its end into the output in blocks of kCopyBlockSize bytes. totalBytes,
// when not 0, is the size the progress percentage counts against. Returns true when the input
// was copied to its end; false when cancelled or when a file object failed (an error sink then
// gets the read- or write-failure report; the file objects keep their own errors). The sinks and
// the cancel object may be null.
bool CopyFile(o_file& output, i_file& input, int64_t totalBytes, CopyErrorSink* errorSink,
              CopyProgressSink* progressSink, CopyCancelToken* cancel);

// The block loop of CopyFile; returns its CopyResult. Throws std::bad_alloc when the block
// buffer cannot be had.
int32_t CopyBlocks(o_file& output, i_file& input, CopyContext& context);

}  // namespace Processor
