// Runs the pre-install questions with newt started, on the terminal it is started in:
// compatibility_screen_driver <result file> <scenario>. "issues" shows the findings of this
// system under the distribution flags of the bundle named by $AGENT_BUNDLE (temporary root
// $AGENT_TMP); "upgrade" asks about an installed 24.10.38801 product and writes "answer <0|1>".
// "java" asks the Java 8 question (the java fake of $PATH answering) and writes "missing <0|1>",
// or "exit <code>" when the run is to end.
// Writes "result 0" to the result file when the scenario ends; the setup log goes to
// $SETUP_LOG.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flow/compatibility_checks.h"
#include "flow/java_whitelabel.h"
#include "newt_start.h"
#include "setup/command_line_options.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ScreenTest::EndSoonAfterHangUp();
    std::setlocale(LC_CTYPE, "");
    FILE* results = std::fopen(argv[1], "w");
    if (results == nullptr) return 3;
    if (const char* log = std::getenv("SETUP_LOG")) SetupLog::SetUnbuffered(std::fopen(log, "a"));
    if (const char* bundle = std::getenv("AGENT_BUNDLE")) Options::PackagesBundle = bundle;
    if (const char* tmp = std::getenv("AGENT_TMP")) SetTempRoot(tmp);
    if (!ScreenTest::StartNewt()) return 4;
    if (std::strcmp(argv[2], "issues") == 0) ShowSystemIssues();
    if (std::strcmp(argv[2], "upgrade") == 0) {
        const bool answer =
            WarnUpgradeOfOlderSoftware({AB_CLOUD, 24, 10, 38801, VENDOR_VELTRANO});
        std::fprintf(results, "answer %d\n", answer ? 1 : 0);
    }
    if (std::strcmp(argv[2], "java") == 0) {
        try {
            EnsureJava8();
            std::fprintf(results, "missing %d\n", IsJava8Missing() ? 1 : 0);
        } catch (const ExitError& exit) {
            std::fprintf(results, "exit %d\n", exit.Code());
        }
    }
    std::fprintf(results, "result 0\n");
    std::fflush(results);
    ScreenTest::NewtFinished();
    return 0;
}
