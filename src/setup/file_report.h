#pragma once

// The bootstrap report: the text file through which a remote installation follows the run. One
// line per new stage or progress value and, when the process exits, the closing line of the
// last stage and one result line. The file is only appended to; when it cannot be opened (an
// ordinary local run) every call does nothing.
//
//     [Install] [Progress] 45
//     [Result] Failed [Code] 1 [Description] Transaction Error

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/message_id.h"

// The report's directories: the first when the report file exists there, else the second.
inline constexpr char kReportPreferredDir[] = "/opt/veltrano/Ruvarari2/";
inline constexpr char kReportFallbackDir[] = "/var/log/VeltranoRemoteInstall/";
inline constexpr char kReportFileName[] = "ruvarari2_bootstrap.out";

class FileReport : public std::ofstream {
  public:
    // Stages, in the order a run passes them.
    static constexpr uint32_t kInitialize = 0;
    static constexpr uint32_t kDownload = 1;
    static constexpr uint32_t kInstallPrerequisites = 2;
    static constexpr uint32_t kInstall = 3;
    // Result indexes.
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kFailed = 1;
    static constexpr int32_t kReboot = 2;
    static constexpr int32_t kCanceled = 3;
    static constexpr int32_t kTerminated = 4;
    static constexpr int32_t kCorrupted = 5;
    static constexpr int32_t kRebootPrerequisites = 6;
    static constexpr int32_t kUnknown = 7;

    // The process-wide report, opened by the first caller; Finish runs at process exit.
    static FileReport& Instance();

    // Writes the line of the stage with the progress; leaving a stage first closes it at 100.
    // Stages outside 0..3 are ignored.
    void SetStage(uint32_t stage, uint64_t progress);
    // Keeps the result for the closing line (a later call replaces it; line breaks become
    // spaces there, so the result stays one line); indexes outside 0..7 are ignored.
    void SetResult(int32_t result, uint32_t code, const std::string& description);
    // Writes the warning to the setup log and keeps it for the result line: a result without a
    // description closes with "Warning: <text>" (several joined by "; "). For what the run could
    // not do that does not fail it (a setting it could not save).
    void AddWarning(const std::string& text);
    // AddWarning with the message of the list, each "{N}" replaced by argument N (UTF-8).
    void AddWarning(Common::MessageId message, const std::vector<std::string>& arguments);
    // A warning that the setup log is not whole, once, when openFailed or a log write failed.
    void NoteSetupLogLoss(bool openFailed);
    // True once AddWarning was called: a --strict run makes the warnings a failure.
    bool HasWarnings() const { return !warnings_.empty(); }
    // The warnings in the order they were added, also when reporting is off (the final text
    // of an uninstall says them).
    const std::vector<std::string>& Warnings() const { return warnings_; }
    // True once a line could not be written whole; the first failure, and a report file that
    // exists or may be created but does not open, is said on standard error ("Cannot write
    // the report <path>: <system text>").
    bool WriteFailed() const { return writeFailed_; }

    // Stops all reporting for the rest of the run, the closing lines included (uninstall runs).
    void SetReportingOff() { reportingOff_ = true; }

    // The closing lines (the current stage at 100, then the result) and the end of the file.
    void Finish();
    // The closing lines of Finish with a failed result of the code and description, written
    // through system calls alone (for a signal handler; the description must be prepared).
    void FinishFromSignal(uint32_t code, const char* description);
    // The path a report opened now would take (the preferred directory's file when it exists).
    static std::string ChoosePath();
    // Appends the closing lines of a failed run at the stage to the file at path, creating it in
    // its directory when it is missing; system calls alone (for a run ended by a signal before
    // its report was opened).
    static void AppendSignalResult(const char* path, uint32_t stage, uint32_t code,
                                   const char* description);

    // True when the report file could not be opened.
    bool SkipReporting() const { return skipReporting_; }
    // The path the report was opened on (or tried).
    const std::string& Path() const { return path_; }

    FileReport(const FileReport&) = delete;
    FileReport& operator=(const FileReport&) = delete;
    ~FileReport() override;

  private:
    FileReport();

    void WriteStageLine(uint32_t stage, const std::string& progress);
    void CheckWritten(int error);
    bool Silent() const { return skipReporting_ || reportingOff_; }

    std::string path_;
    bool skipReporting_ = true;
    uint32_t stage_ = kInitialize;
    // Until the driver sets a result, a run that ends is reported as Unknown, not Success.
    int32_t result_ = kUnknown;
    uint32_t code_ = 0;
    std::string description_;
    bool reportingOff_ = false;
    bool finished_ = false;
    bool writeFailed_ = false;
    std::vector<std::string> warnings_;
    bool logLossNoted_ = false;
};
