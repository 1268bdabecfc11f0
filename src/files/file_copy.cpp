/*
 * Runs one copy as a loop of read, write and progress report, then turns a failed result into a
 * message for the user. CopyFile fills a CopyContext, sends the opening progress report and hands
 * the context to CopyBlocks, which keeps the byte count there and returns a result code. Failure
 * reports are built only after the loop has ended, from catalogue texts.
 */
#include "files/file_copy.h"

#include <memory>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "text/message_format.h"
#include "text/variant.h"

namespace Processor {

CopyProgressSink::~CopyProgressSink() = default;
CopyCancelToken::~CopyCancelToken() = default;
CopyErrorSink::~CopyErrorSink() = default;

namespace {

String CatalogueText(Common::MessageId id) {
    const char16_t* text = Common::GetMessageText(id);
    // A null catalogue entry becomes an empty string, so callers need no check of their own.
    return text != nullptr ? String(text) : String();
}

// The catalogue pattern filled with the one argument the failure texts take.
String FormatReportMessage(Common::MessageId id) {
    std::unique_ptr<MessageFormat> format = CreateMessageFormat();
    const Variant argument(int32_t{0});
    String text;
    format->Format(text, CatalogueText(id), &argument, 1);
    return text;
}

void RefreshProgress(CopyContext& context) {
    // A zero total would divide by zero below, so it selects the flag without a percentage.
    // Multiplying before dividing keeps the fraction: 102400 bytes of 204800 give 10240000 /
    // 204800 = 50.
    if (context.totalBytes != 0) {
        context.progress.flags = kCopyProgressWithPercentage;
        context.progress.percentage =
            static_cast<int32_t>(context.copiedBytes * 100 / context.totalBytes);
    } else {
        context.progress.flags = kCopyProgressNoPercentage;
    }
}

void ReportFailure(CopyErrorSink& sink, const Common::Error& error, Common::MessageId message,
                   Common::MessageId details) {
    // The report is local to this call, so a sink must copy what it wants to keep after OnError
    // returns.
    CopyErrorReport report;
    report.error = error;
    report.message = FormatReportMessage(message);
    report.details = CatalogueText(details);
    sink.OnError(report);
}

}  // namespace

int32_t CopyBlocks(o_file& output, i_file& input, CopyContext& context) {
    const auto buffer = std::make_unique<unsigned char[]>(kCopyBlockSize);
    for (;;) {
        // Polled before each read, so blocks already written stay in the output. A cancel that
        // arrives after the last data block still yields kCopyCancelled, because the empty read
        // that means done has not happened yet.
        if (context.cancel != nullptr && context.cancel->IsCancelled()) return kCopyCancelled;
        uint64_t count = 0;
        input.Read(buffer.get(), kCopyBlockSize, count);
        // Tested before the count, so that a failed read of zero bytes is not taken for the end of
        // the input.
        if (input.Bad()) return kCopyInputFailed;
        // Only an empty read ends the input: a short one may be a pipe or a member between
        // blocks.
        if (count == 0) return kCopyDone;
        uint64_t written = 0;
        output.Write(buffer.get(), count, written);
        // A short write is a failure even when the output stored no error; its bytes are neither
        // counted nor reported.
        if (written != count || output.Bad()) return kCopyOutputFailed;
        if (context.totalBytes != 0) {
            context.copiedBytes += static_cast<int64_t>(written);
            if (context.copiedBytes > context.totalBytes)
                Common::AssertionFailed("currentSize<=totalSize", __FILE__, __LINE__);
        }
        if (context.progressSink != nullptr) {
            RefreshProgress(context);
            context.progressSink->OnProgress(context.progress);
        }
    }
}

bool CopyFile(o_file& output, i_file& input, int64_t totalBytes, CopyErrorSink* errorSink,
              CopyProgressSink* progressSink, CopyCancelToken* cancel) {
    CopyContext context;
    context.progressSink = progressSink;
    context.totalBytes = totalBytes;
    context.cancel = cancel;
    // Set once, since RefreshProgress rewrites only the flags and the percentage between reports.
    context.progress.title = CatalogueText(Common::Msg::CopyProgressTitle);
    if (progressSink != nullptr) {
        RefreshProgress(context);
        progressSink->OnProgress(context.progress);
    }
    const int32_t result = CopyBlocks(output, input, context);
    // Cancellation matches neither branch: the caller gets false and the error sink hears nothing.
    if (errorSink != nullptr) {
        if (result == kCopyInputFailed) {
            ReportFailure(*errorSink,
                          Common::Error(kCopyReadFailedCode, Common::Msg::CopyReadFailedDetails,
                                        ERROR_LOCATION()),
                          Common::Msg::CopyReadFailed, Common::Msg::CopyReadFailedDetails);
        } else if (result == kCopyOutputFailed) {
            ReportFailure(*errorSink,
                          Common::Error(kCopyWriteFailedCode, Common::Msg::CopyWriteFailedDetails,
                                        ERROR_LOCATION()),
                          Common::Msg::CopyWriteFailed, Common::Msg::CopyWriteFailedDetails);
        }
    }
    return result == kCopyDone;
}

}  // namespace Processor
