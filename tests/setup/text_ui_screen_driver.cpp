// Runs one text-interface scenario on the terminal it is started in, with newt started as the
// driver starts it: newt_screen_driver <result file> <scenario>. Between the steps of a
// scenario it waits for a key, so that the test can read the screen. When the scenario ends it
// writes its results (one a line) to the result file; the file's first line is the pid,
// written at start. The enhanced-security interface is an in-program one that appends its
// calls to the result file and takes its answers from the environment.

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/error_location.h"
#include "core/library_loader.h"
#include "core/text_conversion.h"
#include "newt_start.h"
#include "setup/compliance_screen.h"
#include "setup/file_report.h"
#include "setup/enhanced_security.h"
#include "setup/progress.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

constinit const Common::LazyFunction<void()> NewtWaitForKey{"newtWaitForKey"};
constinit const Common::LazyFunction<char(Newt::Component)> NewtCheckboxGetValue{
    "newtCheckboxGetValue"};

FILE* g_results = nullptr;

void Result(const char* name, long long value) {
    std::fprintf(g_results, "%s %lld\n", name, value);
    std::fflush(g_results);
}

void Record(const std::string& line) {
    std::fprintf(g_results, "%s\n", line.c_str());
    std::fflush(g_results);
}

bool EnvIs(const char* name, const char* value) {
    const char* set = std::getenv(name);
    return set != nullptr && std::strcmp(set, value) == 0;
}

std::string Utf8(const std::u16string& text) {
    std::string utf8;
    Common::Utf16ToUtf8(utf8, text.c_str(), text.size());
    return utf8;
}

// Answers from ES_VALID ("0": refuses the first password it is asked about) and ES_THROW
// ("validate" or "set": that call throws an error whose text holds the password).
class RecordingApi : public EnhancedSecurity::EnhancedSecurityApi {
  public:
    ~RecordingApi() override { Record("released"); }
    bool IsEnhancedSecurityEnabled() override { return true; }
    EnhancedSecurity::PasswordValidation ValidatePassword(const std::u16string& password) override {
        Record("validate " + Utf8(password));
        if (EnvIs("ES_THROW", "validate")) Throw(password);
        EnhancedSecurity::PasswordValidation result;
        result.isValid = !(EnvIs("ES_VALID", "0") && refusals_++ == 0);
        return result;
    }
    void SetPassword(const std::u16string& password) override {
        Record("set " + Utf8(password));
        if (EnvIs("ES_THROW", "set")) Throw(password);
    }

  private:
    [[noreturn]] static void Throw(const std::u16string& password) {
        // The reply echoes the request as the client writes it, and the value as it is.
        const std::string text = "Connection failed. response=" +
                                 EnhancedSecurity::PasswordRequestBody(password) +
                                 " raw=" + Utf8(password);
        throw Common::Error(0x2E70002, text.c_str(), ERROR_LOCATION());
    }
    int refusals_ = 0;
};

// Wider than any screen: a title shortened to the screen width.
const char16_t kLongTitle[] =
    u"A title that is much too long for one line of the screen, so that the dialog has to cut "
    u"it short with three dots";

int RunScenario(const std::string& scenario) {
    if (scenario == "question-0" || scenario == "question-1")
        return AskQuestion("Question", "Do you want to go on?", nullptr, nullptr, "Yes", "No",
                           scenario == "question-1");
    if (scenario == "question-twice") {
        Result("first", AskQuestion("Question", "Do you want to go on?", nullptr, nullptr, "Yes",
                                    "No", 0));
        return AskQuestion("Question", "Are you sure?", nullptr, nullptr, "Yes", "No", 0);
    }
    if (scenario == "title-1" || scenario == "title-2") {
        const char* title = UStringToLocal(kLongTitle, scenario == "title-1" ? -1 : -2);
        Record(std::string("title ") + title);
        return AskQuestion(title, "Body", nullptr, nullptr, "Yes", "No", 0);
    }
    if (scenario == "choice") {
        Newt::Component box = nullptr;
        Newt::Grid row =
            MakeCheckboxRow("Keep the settings of the installed agent", 40, true, &box, nullptr);
        const int result =
            AskChoice("Upgrade", "How to go on?", "", row, "Next >", "Cancel", 1, nullptr, nullptr);
        Record(std::string("checkbox ") + NewtCheckboxGetValue(box));
        return result;
    }
    if (scenario == "text-6" || scenario == "text-7") {
        std::string text;
        const int lines = scenario == "text-6" ? 6 : 7;
        for (int i = 1; i <= lines; ++i) text += "Line number " + std::to_string(i) + "\n";
        text.pop_back();
        ShowTextMessage(text.c_str(), "Close", "Notes");
        return 0;
    }
    if (scenario == "error-details") {
        ShowErrorBox("The install failed.", "first\n\n\nsecond\nthird", "Exit");
        return 0;
    }
    if (scenario == "error-object") {
        FILE* stream = std::tmpfile();
        std::fputs("error: one\nwarning: dropped\n  error: two\n", stream);
        ShowErrorObject(stream);
        std::fclose(stream);
        return 0;
    }
    if (scenario.rfind("delete-", 0) == 0) {
        // delete-<d|n>-<focus>
        const bool deleteButtons = scenario[7] == 'd';
        const int focus = scenario[9] - '0';
        return AskDelete("Remove", "Remove the files of the agent?", focus, deleteButtons) ? 1 : 0;
    }
    if (scenario == "info") {
        ShowInfoWindow(40, 4, "Working", "Copying %d files", 12);
        NewtWaitForKey();
        CloseInfoWindow();
        NewtWaitForKey();
        return 0;
    }
    if (scenario == "progress") {
        {
            auto progress = CreateRpmProgress("Installing", 200);
            progress->StartPackage(200, "solo", "The only package");
            progress->ReportProgress(50, 0);
            NewtWaitForKey();
        }
        auto progress = CreateRpmProgress("Installing", 400);
        progress->StartPackage(100, "alpha", "First package");
        progress->ReportProgress(100, 100);
        progress->StartPackage(300, "beta", "Second package");
        NewtWaitForKey();
        progress->ReportProgress(150, 300);
        NewtWaitForKey();
        progress->ReportProgress(500, 300);
        NewtWaitForKey();
        return 0;
    }
    if (scenario == "progress-edges") {
        {
            auto progress = CreateRpmProgress("Zero", 0);
            progress->StartPackage(0, "empty", "Nothing at all");
            progress->ReportProgress(0, 0);
            NewtWaitForKey();
        }
        auto progress = CreateRpmProgress("Under", 100);
        progress->StartPackage(100000000000ULL, "huge", "Announced more than the total");
        progress->ReportProgress(100000000000ULL, 0);
        NewtWaitForKey();
        return 0;
    }
    if (scenario == "progress-window") {
        ProgressWindow* window = OpenProgressWindow("Registration", "Registering the agent");
        UpdateProgressWindow(window, 0);
        UpdateProgressWindow(window, -5);
        NewtWaitForKey();
        UpdateProgressWindow(window, 30);
        NewtWaitForKey();
        UpdateProgressWindow(window, 20);
        NewtWaitForKey();
        UpdateProgressWindow(window, 150);
        NewtWaitForKey();
        CloseProgressWindow(window);
        return 0;
    }
    if (scenario == "compliance") {
        const bool done = AskEnhancedSecurityPassword(std::make_unique<RecordingApi>());
        // The report (below /var/log) is asked only by the failing calls' cases, which run in
        // the sandbox.
        if (std::getenv("ES_THROW"))
            Result("warnings", FileReport::Instance().HasWarnings() ? 1 : 0);
        return done ? 1 : 0;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ScreenTest::EndSoonAfterHangUp();
    std::setlocale(LC_CTYPE, "");
    g_results = std::fopen(argv[1], "w");
    if (g_results == nullptr) return 3;
    Result("pid", getpid());
    if (const char* log = std::getenv("SETUP_LOG")) SetupLog::SetUnbuffered(std::fopen(log, "a"));
    if (!ScreenTest::StartNewt()) return 4;
    const int result = RunScenario(argv[2]);
    // Before newt lets the terminal go: after a hang-up that may end the process.
    Result("result", result);
    ScreenTest::NewtFinished();
    return 0;
}
