#include "packages/yum_install_method.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/placeholders.h"
#include "packages/package.h"
#include "packages/tool_consent.h"
#include "setup/os_release.h"
#include "setup/progress.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

YumError::~YumError() = default;
InstallMethodYUM::~InstallMethodYUM() = default;

namespace {

// -1 not asked yet, 0 refused, 1 given; independent of APT's answer.
int yumConsent = -1;

constexpr int kProgressScale = 100000;
// How long a stopped yum may take to end after SIGTERM before its group gets SIGKILL.
constexpr int kStopPolls = 50;
constexpr useconds_t kPollInterval = 100000;
// The longest piece of a line handled at once.
constexpr size_t kLinePiece = 4095;

using ToolConsent::WithName;

[[noreturn]] void ThrowYumError(const std::string& name) {
    YumError error;
    error.FormatText(Common::GetMessageText(Common::Msg::YumPackageFailed), name.c_str());
    throw error;
}

// True once the child has ended; it stays unreaped (WNOWAIT), so its process group id cannot
// be taken by another process while we may still signal the group.
bool HasEnded(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

// Ends yum and everything it started, and only that: its own process group gets SIGTERM, and
// SIGKILL once yum has ended or the bounded wait is over.
void StopProcessGroup(pid_t pid) {
    kill(-pid, SIGTERM);
    for (int i = 0; i < kStopPolls && !HasEnded(pid); ++i) usleep(kPollInterval);
    kill(-pid, SIGKILL);
}

// The next pseudo progress: 2500 more while far from the end, then a twentieth of the rest.
int AdvanceProgress(int done) {
    return kProgressScale / done > 1 ? done + 2500 : done + (kProgressScale - done) / 20;
}

// The host of a repository address in the line ("scheme://host/..."); false when there is none.
bool RepositoryHost(const char* line, std::string& host) {
    const char* scheme = std::strstr(line, "://");
    if (scheme == nullptr || scheme[3] == '\0' || scheme[3] == '\n') return false;
    const char* start = scheme + 3;
    const char* slash = std::strchr(start, '/');
    if (slash == nullptr) return false;
    host.assign(start, static_cast<size_t>(slash - start));
    return true;
}

// Whether the run goes on after yum could not reach a mirror; unattended it never does.
bool AskMirrorContinue(const std::string& host) {
    const std::string text = WithName(Common::Msg::YumRepositoryFailed, host);
    if (NewtActive)
        return AskQuestion(MessageToLocal(Common::Msg::NewtMessageTitle), text.c_str(),
                           MessageToLocal(Common::Msg::YumMirrorContinue), nullptr,
                           MessageToLocal(Common::Msg::ContinueButton), MessageToLocal(Common::Msg::SkipButton),
                           1) == 0;
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
}

}  // namespace

std::string FormatWithTwoArguments(const std::string& pattern, const std::string& first,
                                   const std::string& second) {
    return Common::SubstitutePlaceholders(pattern, {first, second});
}

bool AskYumConsent(const char* name) {
    return ToolConsent::Ask(yumConsent, name,
                            {Common::Msg::YumContinueOne, Common::Msg::YumContinueMany,
                             Common::Msg::YumTrying});
}

bool YumConsentGiven() {
    return yumConsent > 0;
}

bool InstallRequiredPackageYUM(const std::string& name) {
    const std::string quoted = Common::QuoteShellArgument(name);
    if (Common::RunAndWait("LANG=C rpm -q " + quoted + " >/dev/null 2>&1") == 0) {
        SetupLog::Info("%s package detected", name.c_str());
        return true;
    }
    if (!AskYumConsent(name.c_str())) {
        SetupLog::Warning("Canceled by user installing %s package using YUM", name.c_str());
        return false;
    }
    const std::string command = "LANG=C yum -y install " + quoted + " 2>&1";
    SetupLog::Info("Installing %s package using YUM, trying to run command: %s", name.c_str(),
                   command.c_str());
    std::string output;
    const int status = Common::RunAndReadOutput(output, command);
    if (status != 0) {
        SetupLog::Error("Error after executing %s while installing %s using YUM:\n%sReturn value: %d",
                        command.c_str(), name.c_str(), output.c_str(), status);
        return false;
    }
    SetupLog::Info("ret: %d\nout: %s", 0, output.c_str());
    return true;
}

int RunYumCommand(const std::string& commandLine, rpmProgress* progress) {
    SetupLog::Info("Running '%s':", commandLine.c_str());
    // The shell, and so yum, leads a process group of its own, as every child of the program
    // does (core/child_groups.h), so the group can be stopped as a whole.
    const std::string line = "exec /bin/bash -c " + Common::QuoteShellArgument(commandLine + " 2>&1");
    const char* const environment[] = {"LANG=C", nullptr};
    int32_t output = STDOUT_FILENO;
    const pid_t pid = Common::StartProcess(line.c_str(), true, nullptr, &output, environment);
    if (pid < 0) {
        SetupLog::Error("Error running %s", commandLine.c_str());
        return 1;
    }
    int done = 1;
    bool cancelled = false;
    std::string host;
    auto onLine = [&](const std::string& text) {
        done = AdvanceProgress(done);
        if (progress != nullptr)
            progress->ReportProgress(static_cast<uint64_t>(done), kProgressScale);
        if (text.find("Trying other mirror") != std::string::npos) {
            if (!AskMirrorContinue(host)) {
                SetupLog::Info("YUM transaction cancelled by user, killing.");
                StopProcessGroup(pid);
                cancelled = true;
            }
            return;
        }
        RepositoryHost(text.c_str(), host);
    };
    // Lines as yum writes them, a very long one in pieces of kLinePiece bytes. The output is read
    // until yum has ended, and only a short while longer when something it started keeps it open.
    std::string pending;
    const int status = Common::ReadOutputOf(pid, output, [&](std::string_view data) {
        pending.append(data);
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            onLine(pending.substr(start, end + 1 - start));
        pending.erase(0, start);
        while (pending.size() >= kLinePiece) {
            onLine(pending.substr(0, kLinePiece));
            pending.erase(0, kLinePiece);
        }
        return true;
    });
    if (!pending.empty()) onLine(pending);
    if (cancelled || status < 0) return 1;
    if (status == 0 && progress != nullptr) progress->ReportProgress(100, 100);
    return status;
}

bool InstallMethodYUM::IsInstalled(const std::string& name) {
    const std::string command = "rpm -q " + Common::QuoteShellArgument(name) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void InstallMethodYUM::Install(Package* package, rpmProgress* progress, bool*) {
    if (package == nullptr || package->IsRpmFile()) {
        InternalError error(__FILE__, __LINE__);
        error.Format("%s", MessageToLocal(Common::Msg::YumRpmPackage));
        throw error;
    }
    const char* target = package->GetInstallTarget();
    const std::string name = target != nullptr ? target : "";
    if (IsInstalled(name)) {
        SetupLog::Warning(
            "InstallMethodYUM: installation of already installed package %s was requested, "
            "skipping.",
            name.c_str());
        return;
    }
    SetupLog::Warning("InstallMethodYUM: installing package %s.", name.c_str());
    if (!AskYumConsent(nullptr)) {
        SetupLog::Warning("Canceled by user installing required YUM package %s", name.c_str());
        ThrowYumError(name);
    }
    if (RunYumCommand("yum -y install " + Common::QuoteShellArgument(name), progress) == 0)
        return;

    std::string release;
    const std::string text =
        OsRelease::IsAlmaLinux9Early(&release)
            ? FormatWithTwoArguments(MessageToLocal(Common::Msg::YumInstallFailedAlma), name, release)
            : WithName(Common::Msg::YumInstallFailed, name);
    if (ToolConsent::AskExit(text)) throw ExitError(1);
    ThrowYumError(name);
}

void InstallMethodYUM::Remove(Package*) {}

void InstallMethodYUM::PrepareDatabase() {}
