/*
 * Appends progress lines to a text file and closes it with a single result line, either from
 * Finish or from a signal handler. Callers share one static object, which remembers the current
 * stage, the result and the warnings until Finish writes them out. Ordinary writes go through the
 * stream base class, while the signal route opens the path again and uses system calls. The
 * finished_ flag settles which of the two routes writes the closing lines, so they are not written
 * twice. Failed writes are noted, not thrown.
 */
#include "setup/file_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "setup/setup_log.h"
#include "setup/signal_exit.h"
#include "setup/signal_safe_line.h"

namespace {

// Indexed by the stage constants, so the order of the tags must follow their values; SetStage
// takes its upper limit from the size of this table.
const char* const kStageTags[] = {"[Initialize]", "[Download]", "[InstallPrerequisites]",
                                  "[Install]"};

const char* const kResultWords[] = {
    "Success", "Failed", "Reboot", "Canceled", "Terminated", "Corrupted", "RebootPrerequisites",
    "Unknown"};

void FinishAtExit() {
    FileReport::Instance().Finish();
}

}  // namespace

FileReport& FileReport::Instance() {
    static FileReport report;
    // Registered after the report is constructed: exit handlers and static destructors run in
    // reverse order, so Finish still finds a living object.
    static const bool registered = [] {
        std::atexit(FinishAtExit);
        return true;
    }();
    (void)registered;
    return report;
}

std::string FileReport::ChoosePath() {
    std::string path = std::string(kReportPreferredDir) + kReportFileName;
    if (access(path.c_str(), F_OK) != 0) path = std::string(kReportFallbackDir) + kReportFileName;
    return path;
}

FileReport::FileReport() {
    path_ = ChoosePath();
    // Created root's alone, as the log is; the stream then appends to it.
    if (FILE* created = SetupLog::OpenPrivately(path_.c_str())) std::fclose(created);
    // Cleared so that the test below sees only an error of this open, not a leftover from the
    // calls before it.
    errno = 0;
    open(path_, std::ios::out | std::ios::app);
    skipReporting_ = !is_open();
    // No report directory is an ordinary local run; any other reason is a report lost.
    if (skipReporting_ && errno != ENOENT && errno != 0) CheckWritten(errno);
    SetupLog::Info("FileReport: Using %s, SkipReporting=%d", path_.c_str(), skipReporting_ ? 1 : 0);
}

FileReport::~FileReport() = default;

void FileReport::CheckWritten(int error) {
    if (writeFailed_) return;
    writeFailed_ = true;
    std::fprintf(stderr, "Cannot write the report %s: %s\n", path_.c_str(), std::strerror(error));
}

void FileReport::WriteStageLine(uint32_t stage, const std::string& progress) {
    errno = 0;
    *this << kStageTags[stage] << " [Progress] " << progress << '\n';
    flush();
    if (fail()) {
        CheckWritten(errno != 0 ? errno : EIO);
        // The stream's error state has to go, or each later insertion would silently do nothing
        // after one failed line.
        clear();
    }
}

void FileReport::AddWarning(const std::string& text) {
    SetupLog::Warning("%s", text.c_str());
    warnings_.push_back(text);
}

void FileReport::AddWarning(Common::MessageId message, const std::vector<std::string>& arguments) {
    AddWarning(Common::SubstitutePlaceholders(
        Common::ConvertToUtf8(Common::GetMessageText(message)), arguments));
}

void FileReport::NoteSetupLogLoss(bool openFailed) {
    if (logLossNoted_ || (!openFailed && !SetupLog::WriteFailed())) return;
    logLossNoted_ = true;
    AddWarning(Common::Msg::SetupLogIncomplete, {kSetupLogPath});
}

void FileReport::SetStage(uint32_t stage, uint64_t progress) {
    if (Silent() || stage >= std::size(kStageTags)) return;
    // With stage 0 current, SetStage(1, 5) writes "[Initialize] [Progress] 100" and then
    // "[Download] [Progress] 5"; stages jumped over get no line.
    if (stage != stage_) {
        WriteStageLine(stage_, "100");
        stage_ = stage;
    }
    WriteStageLine(stage, std::to_string(progress));
}

void FileReport::SetResult(int32_t result, uint32_t code, const std::string& description) {
    if (Silent() || result < 0 || result >= static_cast<int32_t>(std::size(kResultWords))) return;
    result_ = result;
    code_ = code;
    description_ = description;
}

void FileReport::Finish() {
    if (finished_) return;
    // Runs at exit; the static report is destroyed right after. Held before the report counts
    // as finished, so a signal in between still ends it with the signal's result.
    HoldSignalsForExit();
    finished_ = true;
    if (!Silent()) {
        WriteStageLine(stage_, "100");
        std::string description = description_;
        if (description.empty() && !warnings_.empty()) {
            description = "Warning: ";
            for (size_t i = 0; i < warnings_.size(); ++i)
                description += (i == 0 ? "" : "; ") + warnings_[i];
        }
        // One result line, whatever the texts hold.
        for (char& c : description)
            if (c == '\n' || c == '\r') c = ' ';
        errno = 0;
        *this << "[Result] " << kResultWords[result_] << " [Code] " << code_ << " [Description] "
              << description << '\n';
        flush();
        if (fail()) CheckWritten(errno != 0 ? errno : EIO);
    }
    if (is_open()) close();
}

void FileReport::FinishFromSignal(uint32_t code, const char* description) {
    if (finished_ || Silent()) return;
    // Set before writing, so a Finish that runs later at exit returns at once.
    finished_ = true;
    AppendSignalResult(path_.c_str(), stage_, code, description);
}

void FileReport::AppendSignalResult(const char* path, uint32_t stage, uint32_t code,
                                    const char* description) {
    SignalSafeLine<2047> line;
    // An index outside the table falls back to the first tag, so a wrong stage cannot read past
    // the end.
    line.Put(kStageTags[stage < std::size(kStageTags) ? stage : 0]);
    line.Put(" [Progress] 100\n[Result] ");
    line.Put(kResultWords[kFailed]);
    line.Put(" [Code] ");
    line.PutNumber(code);
    line.Put(" [Description] ");
    line.Put(description);
    line.Put("\n");
    // O_APPEND puts the text behind what the stream has already written, and O_NOFOLLOW makes the
    // open fail if the path itself is a symbolic link.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    line.WriteTo(fd);
    ::close(fd);
}
