/*
 * Runs apt-get and dpkg through shell commands and turns their output into log lines, progress and
 * exceptions. There are two ways in: InstallRequiredPackageAPT asks dpkg first and answers with a
 * bool, while InstallMethodAPT::Install goes straight to apt-get, reads its output as it arrives
 * and throws when the run fails. Both pass the consent question first, and both share its answer
 * through aptConsent. Package names go through QuoteShellArgument before they enter a command
 * line.
 */
#include "packages/apt_install_method.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/catalogue.h"
#include "core/command.h"
#include "packages/package.h"
#include "packages/tool_consent.h"
#include "setup/progress.h"
#include "setup/setup_log.h"
#include "setup/system_helpers.h"
#include "setup/terminal_text.h"

AptError::~AptError() = default;
InstallMethodAPT::~InstallMethodAPT() = default;

namespace {

// -1 not asked yet, 0 refused, 1 given.
int aptConsent = -1;

constexpr char kDatabaseMarker[] = "Reading database ... ";
// sizeof counts the terminating zero, so one is taken off: the marker is 21 characters long.
constexpr size_t kMarkerLength = sizeof(kDatabaseMarker) - 1;


// A null progress is allowed and reports nothing. The total is fixed at 100, so done is a
// percentage.
void Report(rpmProgress* progress, uint64_t done) {
    if (progress != nullptr) progress->ReportProgress(done, 100);
}

[[noreturn]] void ThrowAptError(const std::string& name) {
    AptError error;
    error.FormatText(Common::GetMessageText(Common::Msg::AptPackageFailed), name.c_str());
    throw error;
}

// Takes what the scan buffer says about dpkg's database reading; keeps the tail in which a
// marker split across reads may begin.
void ScanDatabaseProgress(std::string& scan, rpmProgress* progress) {
    // One read may hold several markers, so each is consumed in turn and the loop ends when none
    // is left. For "Reading database ... 45%" the text up to the marker's end is erased, 45 is
    // parsed and 40 of 100 is reported.
    for (;;) {
        const size_t found = scan.find(kDatabaseMarker);
        if (found == std::string::npos) break;
        scan.erase(0, found + kMarkerLength);
        size_t at = 0;
        while (at < scan.size() && scan[at] == ' ') ++at;
        long percent = 0;
        // The bound of 1000 ends the parse after four digits at most, so a long run of digits
        // cannot overflow percent.
        while (at < scan.size() && scan[at] >= '0' && scan[at] <= '9' && percent < 1000)
            percent = percent * 10 + (scan[at++] - '0');
        // Values from 6 to 99 become 1 to 94. A reading of 100% reports nothing here; the final
        // 100 comes from Install once apt-get has succeeded.
        if (percent >= 6 && percent <= 99) Report(progress, static_cast<uint64_t>(percent - 5));
    }
    // No whole marker is left at this point, so an unfinished one is at most 20 characters long
    // and fits in the 21 kept. This also keeps the buffer from growing with the output.
    if (scan.size() > kMarkerLength) scan.erase(0, scan.size() - kMarkerLength);
}

}  // namespace

bool AskAptConsent(const char* name) {
    return ToolConsent::Ask(aptConsent, name,
                            {Common::Msg::AptContinueOne, Common::Msg::AptContinueMany,
                             Common::Msg::AptTrying});
}

// Both -1 (not asked) and 0 (refused) give false.
bool AptConsentGiven() {
    return aptConsent > 0;
}

namespace {

// dpkg answers 0 also for a package removed but not purged, or one half installed or half
// configured: only its status line of a package installed and sound counts, the rest apt-get
// repairs. (The description may say "installed" too.)
bool DpkgSaysInstalled(const std::string& output) {
    // The newlines put around the output let the status match as a whole line even when it is the
    // first or last one. "Status: deinstall ok config-files", left by a package removed but not
    // purged, matches neither text.
    for (const char* sound : {"\nStatus: install ok installed\n", "\nStatus: hold ok installed\n"})
        if (("\n" + output + "\n").find(sound) != std::string::npos) return true;
    return false;
}

}  // namespace

// True needs both exit status 0 and a sound status line. Either one missing gives false with
// dpkg's output in the log, where 2>&1 brings its error text too.
bool InstallMethodAPT::IsInstalled(const std::string& name) {
    if (name.empty()) {
        SetupLog::Error("Cannot know is package installed by empty name");
        InternalError error(__FILE__, __LINE__);
        error.Format("%s", "");
        throw error;
    }
    const std::string command = "LANG=C dpkg -s " + Common::QuoteShellArgument(name) + " 2>&1";
    std::string output;
    const int status = Common::RunAndReadOutput(output, command);
    if (status != 0) {
        SetupLog::Info(
            "Assume that package %s is not installed due to error after executing %s:\n%sReturn "
            "value: %d",
            name.c_str(), command.c_str(), output.c_str(), status);
        return false;
    }
    if (DpkgSaysInstalled(output)) return true;
    SetupLog::Info("Package %s is not installed soundly, as %s says:\n%s", name.c_str(),
                   command.c_str(), output.c_str());
    return false;
}

// LANG=C asks for untranslated output, because DpkgSaysInstalled compares English text. Error text
// is dropped, so only the record itself is read.
std::string RequiredPackageQuery(const std::string& name) {
    return "LANG=C dpkg -s " + Common::QuoteShellArgument(name) + " 2>/dev/null";
}

// An installed package returns before the consent question, so the user is asked only when apt-get
// really has to run.
bool InstallRequiredPackageAPT(const std::string& name) {
    std::string output;
    const int query = Common::RunAndReadOutput(output, RequiredPackageQuery(name));
    if (query == 0 && DpkgSaysInstalled(output)) {
        SetupLog::Info("%s package detected", name.c_str());
        return true;
    }
    // What was asked ahead about rpm and the rest was asked of a system without the package.
    DropQueriesAhead();
    if (!AskAptConsent(name.c_str())) {
        SetupLog::Warning("Canceled by user installing %s package using APT", name.c_str());
        return false;
    }
    const std::string command = "LANG=C apt-get --assume-yes -qq install " +
                                Common::QuoteShellArgument(name) + " 2>&1";
    SetupLog::Info("Installing %s package using APT, trying to run command: %s", name.c_str(),
                   command.c_str());
    const int status = Common::RunAndReadOutput(output, command, true);
    if (status != 0) {
        SetupLog::Error("Error after executing %s while installing %s using APT:\n%sReturn value: %d",
                        command.c_str(), name.c_str(), output.c_str(), status);
        return false;
    }
    SetupLog::Info("ret: %d\nout: %s", 0, output.c_str());
    return true;
}

void EnsureRpmToolViaApt() {
    if (!InstallRequiredPackageAPT("rpm")) ThrowAptError("rpm");
}

bool AskAptFailureAction(const std::string& name) {
    return ToolConsent::AskExit(ToolConsent::WithName(Common::Msg::AptInstallFailed, name));
}

// A null or RPM package still reports 100 before the exception. A refused consent also reports
// 100, but then returns normally with only a warning in the log.
void InstallMethodAPT::Install(Package* package, rpmProgress* progress, bool*) {
    if (package == nullptr || package->IsRpmFile()) {
        Report(progress, 100);
        InternalError error(__FILE__, __LINE__);
        error.Format("%s", MessageToLocal(Common::Msg::AptRpmPackage));
        throw error;
    }
    const char* target = package->GetInstallTarget();
    const std::string name = target != nullptr ? target : "";
    if (!AskAptConsent(nullptr)) {
        Report(progress, 100);
        SetupLog::Warning("Canceled by user installing required APT package %s", name.c_str());
        return;
    }
    const std::string command =
        "LANG=C apt-get --assume-yes install " + Common::QuoteShellArgument(name) + " 2>&1";
    SetupLog::Info("Running command \"%s\"", command.c_str());

    // Goes in as the child's standard output number; after the start it is the descriptor that the
    // loop reads and that must be closed here.
    int32_t output = STDOUT_FILENO;
    const pid_t pid = Common::StartProcess(command.c_str(), false, nullptr, &output, nullptr);
    if (pid < 0) {
        Report(progress, 100);
        SetupLog::Error("Failed to run %s", command.c_str());
        // Choosing to exit throws ExitError; any other answer falls through to ThrowAptError,
        // which never returns, so the code below runs only with a started process.
        if (AskAptFailureAction(name)) throw ExitError(1);
        ThrowAptError(name);
    }

    // whole is kept for the error log and never grows past kMaxCommandOutput, so the subtraction
    // in the append cannot wrap around. scan is separate because ScanDatabaseProgress eats it from
    // the front.
    std::string whole;
    std::string scan;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(output, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is repeated. Any other read error only ends the loop, and the
            // exit status below still decides the outcome.
            if (errno == EINTR) continue;
            SetupLog::Error("Failed to read out of command %s, something went wrong %s",
                            command.c_str(), std::strerror(errno));
            break;
        }
        // Kept for the error line, up to the bound; the rest is still read to let apt-get end.
        whole.append(chunk, std::min(static_cast<size_t>(n), Common::kMaxCommandOutput - whole.size()));
        scan.append(chunk, static_cast<size_t>(n));
        ScanDatabaseProgress(scan, progress);
    }
    // Closed before the wait: after a read error apt-get may still be writing, and with the read
    // end open it could block on a full pipe and never exit.
    close(output);
    const int status = Common::WaitProcessIfStarted(pid);
    if (status != 0) {
        SetupLog::Error("Error after executing %s while installing %s using APT:\n%s",
                        command.c_str(), name.c_str(), whole.c_str());
        if (AskAptFailureAction(name)) throw ExitError(1);
        ThrowAptError(name);
    }
    Report(progress, 100);
}

void InstallMethodAPT::Remove(Package*) {}

// No "apt-get update" is run here, so Install works from the package lists already on the system.
void InstallMethodAPT::PrepareDatabase() {}
