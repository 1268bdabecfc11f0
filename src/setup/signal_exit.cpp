#include "setup/signal_exit.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/catalogue.h"
#include "core/child_groups.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/run_directories.h"
#include "setup/setup_log.h"

namespace {

struct SignalTexts {
    int number;
    const char* name;
    char description[512];
    char logLine[640];
};
SignalTexts g_texts[] = {{SIGTERM, "SIGTERM", {}, {}},
                         {SIGHUP, "SIGHUP", {}, {}},
                         {SIGINT, "SIGINT", {}, {}},
                         {SIGQUIT, "SIGQUIT", {}, {}}};
FileReport* g_report = nullptr;
// The report of an install run ended before it opened its report (empty: none).
char g_earlyReport[4096] = {};
pid_t g_armedPid = -1;
// The repairs of an end by a signal (SetSignalRestartCommands, SetSignalRemovedFile).
constexpr size_t kRestartSlots = 16;
constexpr size_t kRestartLineSize = 512;
char g_restartLines[kRestartSlots][kRestartLineSize] = {};
size_t g_restartCount = 0;
char g_removedFile[4096] = {};
// How long one restart command may take before its group is killed.
constexpr int64_t kRestartMilliseconds = 60000;

// What a child's process group gets after the signal is passed on, before SIGKILL, and how long
// it then has to go: rpm finishes or rolls back its element and its scriptlet within the first.
constexpr std::chrono::milliseconds kChildGrace{20000};
constexpr std::chrono::milliseconds kChildKillWait{5000};

void Copy(char* target, size_t size, const std::string& text) {
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

int64_t NowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs one prepared command line from the handler and waits for it within the bound; what is
// left of its group then is killed. System calls only.
void RunFromSignal(const char* line) {
    char shell[] = "/bin/bash";
    char option[] = "-c";
    char* argv[] = {shell, option, const_cast<char*>(line), nullptr};
    const pid_t pid = _Fork();
    if (pid < 0) return;
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(shell, argv, environ);
        _exit(127);
    }
    setpgid(pid, pid);
    const int64_t deadline = NowMilliseconds() + kRestartMilliseconds;
    int status = 0;
    for (;;) {
        const pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR)) return;
        if (NowMilliseconds() >= deadline) break;
        timespec pause{0, 20000000L};
        nanosleep(&pause, nullptr);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Blocks the handled signals while a prepared text changes; the destructor restores the mask.
class HandledSignalsHeld {
  public:
    HandledSignalsHeld() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const SignalTexts& entry : g_texts) sigaddset(&blocked, entry.number);
        sigprocmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~HandledSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    HandledSignalsHeld(const HandledSignalsHeld&) = delete;
    HandledSignalsHeld& operator=(const HandledSignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

void OnSignal(int number) {
    // A forked child that has not replaced itself yet dies of the signal as it would have.
    if (::getpid() != g_armedPid) {
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    const SignalTexts* texts = nullptr;
    for (const SignalTexts& entry : g_texts)
        if (entry.number == number) texts = &entry;
    if (texts != nullptr) {
        // What the run started ends before the run does, while it still holds its run lock:
        // the next run finds no transaction of this one at work.
        Common::EndChildGroups(number, kChildGrace, kChildKillWait);
        if (g_removedFile[0] != '\0') ::unlink(g_removedFile);
        if (g_restartCount > 0) {
            // As a failed run does: the services it stopped run again before it ends.
            SetupLog::WriteLineFromSignal(
                "The run is ended by a signal after it stopped the services; starting them again.");
            for (size_t i = 0; i < g_restartCount; ++i) RunFromSignal(g_restartLines[i]);
        }
        SetupLog::WriteLineFromSignal(texts->logLine);
        const uint32_t code = static_cast<uint32_t>(128 + number);
        if (g_report != nullptr)
            g_report->FinishFromSignal(code, texts->description);
        else if (g_earlyReport[0] != '\0')
            FileReport::AppendSignalResult(g_earlyReport, FileReport::kInitialize, code,
                                           texts->description);
    }
    RemoveRunDirectoriesNow();
    ::_exit(128 + number);
}

}  // namespace

void ArmSignalExit(FileReport* report) { ArmSignalExit(report, Options::Uninstall != 0); }

void ArmSignalExit(FileReport* report, bool uninstall) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const SignalTexts& entry : g_texts) sigaddset(&blocked, entry.number);
    sigset_t previous;
    // The texts change while no handler can read them.
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    g_report = report;
    // Uninstall runs report nothing.
    Copy(g_earlyReport, sizeof g_earlyReport,
         report == nullptr && !uninstall ? FileReport::ChoosePath() : "");
    g_armedPid = ::getpid();
    for (SignalTexts& entry : g_texts) {
        // UTF-8 from the catalogue: the handler is armed before the terminal's text converter.
        const std::string description = Common::SubstitutePlaceholders(
            Common::ConvertToUtf8(Common::GetMessageText(Common::Msg::RunEndedBySignal)),
            {entry.name});
        Copy(entry.description, sizeof entry.description, description);
        Copy(entry.logLine, sizeof entry.logLine,
             std::string("Ended by ") + entry.name + ": " + description +
                 " The run's extracted files are removed.");
        // A terminal's keys (SIGINT, SIGQUIT) that the program's caller ignores stay ignored,
        // as a run started in the background expects.
        struct sigaction current {};
        if ((entry.number == SIGINT || entry.number == SIGQUIT) &&
            sigaction(entry.number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = OnSignal;
        action.sa_mask = blocked;
        sigaction(entry.number, &action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void HoldSignalsForExit() {
    sigset_t held;
    sigemptyset(&held);
    for (const SignalTexts& entry : g_texts) sigaddset(&held, entry.number);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

void SetSignalRestartCommands(const std::vector<std::string>& commandLines) {
    HandledSignalsHeld held;
    g_restartCount = 0;
    for (const std::string& line : commandLines) {
        if (g_restartCount == kRestartSlots || line.size() >= kRestartLineSize) continue;
        Copy(g_restartLines[g_restartCount], kRestartLineSize, line);
        ++g_restartCount;
    }
}

void SetSignalRemovedFile(const std::string& path) {
    HandledSignalsHeld held;
    Copy(g_removedFile, sizeof g_removedFile, path.size() < sizeof g_removedFile ? path : "");
}
