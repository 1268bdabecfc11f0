#include "setup/file_report.h"

#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include "setup/setup_log.h"

namespace {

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
    static const bool registered = [] {
        std::atexit(FinishAtExit);
        return true;
    }();
    (void)registered;
    return report;
}

FileReport::FileReport() {
    path_ = std::string(kReportPreferredDir) + kReportFileName;
    if (access(path_.c_str(), F_OK) != 0) path_ = std::string(kReportFallbackDir) + kReportFileName;
    open(path_, std::ios::out | std::ios::app);
    skipReporting_ = !is_open();
    SetupLog::Info("FileReport: Using %s, SkipReporting=%d", path_.c_str(), skipReporting_ ? 1 : 0);
}

FileReport::~FileReport() = default;

void FileReport::WriteStageLine(uint32_t stage, const std::string& progress) {
    *this << kStageTags[stage] << " [Progress] " << progress << '\n';
    flush();
}

void FileReport::SetStage(uint32_t stage, uint64_t progress) {
    if (Silent() || stage >= std::size(kStageTags)) return;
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
    finished_ = true;
    if (!Silent()) {
        WriteStageLine(stage_, "100");
        *this << "[Result] " << kResultWords[result_] << " [Code] " << code_ << " [Description] "
              << description_ << '\n';
        flush();
    }
    if (is_open()) close();
}
