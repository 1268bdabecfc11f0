// Runs the registration helper of a command line on the terminal it is started in, as the
// installer driver does: register_dialog_driver <result file> register. The command line comes
// from the file named by $DRIVER_ARGS (one argument a line). The helper is created, its
// parameters collected and the role "vad" registered; the results (one a line) go to the result
// file, whose first line is the pid: "exit <code>" for an ExitError, "error <description>" for
// an installer error, "registered <0|1>", then "result <n>" (1 registered, 0 not, -1 ended).

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/library_loader.h"
#include "newt_start.h"
#include "registration/register_helper.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "setup/registration_choices.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

namespace {

FILE* g_results = nullptr;

void Record(const std::string& line) {
    std::fprintf(g_results, "%s\n", line.c_str());
    std::fflush(g_results);
}

std::vector<std::string> DriverArguments() {
    std::vector<std::string> args = {"agentsetup"};
    const char* path = std::getenv("DRIVER_ARGS");
    if (path == nullptr) return args;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
}

int Register() {
    std::vector<std::string> args = DriverArguments();
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    BuildPoptContext(static_cast<int>(args.size()), argv.data());
    SetRegistrationSleeper([](unsigned) {});
    try {
        ApplyRegistrationChoices();
        const std::shared_ptr<RegisterHelper> helper = CreateRegisterHelper();
        helper->CollectParameters();
        const bool registered = helper->Register("vad", "Registering the agent");
        Record(std::string("registered ") + (registered ? "1" : "0"));
        return registered ? 1 : 0;
    } catch (const ExitError& exit) {
        Record("exit " + std::to_string(exit.Code()));
    } catch (const OAuth2Error& error) {
        Record("oauth2 " + std::to_string(error.Status()) + " " + error.Description());
    } catch (const Error& error) {
        Record(std::string("error ") + error.Description());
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
    Record("pid " + std::to_string(getpid()));
    if (const char* log = std::getenv("SETUP_LOG")) SetupLog::SetUnbuffered(std::fopen(log, "a"));
    if (!Common::try_load("libpopt.so.0") || !ScreenTest::StartNewt()) return 4;
    const int result = std::string(argv[2]) == "register" ? Register() : -100;
    Record("result " + std::to_string(result));
    ScreenTest::NewtFinished();
    return 0;
}
