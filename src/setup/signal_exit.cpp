#include "setup/signal_exit.h"

#include <signal.h>
#include <unistd.h>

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
SignalTexts g_texts[] = {{SIGTERM, "SIGTERM", {}, {}}, {SIGHUP, "SIGHUP", {}, {}}};
FileReport* g_report = nullptr;
// The report of an install run ended before it opened its report (empty: none).
char g_earlyReport[4096] = {};
pid_t g_armedPid = -1;
// What a child's process group gets after the signal is passed on, before SIGKILL, and how long
// it then has to go: rpm finishes or rolls back its element and its scriptlet within the first.
constexpr std::chrono::milliseconds kChildGrace{20000};
constexpr std::chrono::milliseconds kChildKillWait{5000};

void Copy(char* target, size_t size, const std::string& text) {
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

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

// SIGINT and SIGQUIT (a terminal's keys) end the program as they always did; the children, in
// groups of their own, get them too, as they did in the terminal's group.
void OnPassedSignal(int number) {
    if (::getpid() == g_armedPid) Common::SignalChildGroups(number);
    ::signal(number, SIG_DFL);
    ::raise(number);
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
        struct sigaction action {};
        action.sa_handler = OnSignal;
        action.sa_mask = blocked;
        sigaction(entry.number, &action, nullptr);
    }
    for (int number : {SIGINT, SIGQUIT}) {
        struct sigaction current {};
        // One the program's caller ignores stays ignored.
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = OnPassedSignal;
        sigaction(number, &action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void HoldSignalsForExit() {
    sigset_t held;
    sigemptyset(&held);
    for (const SignalTexts& entry : g_texts) sigaddset(&held, entry.number);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}
