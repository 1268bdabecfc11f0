// Runs the consent questions of the APT and YUM methods with newt started, on the terminal it is
// started in: consent_screen_driver <result file> <scenario>. Writes its answers (one a line)
// and "result 0" to the result file when the scenario ends.

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "newt_start.h"
#include "packages/apt_install_method.h"
#include "packages/yum_install_method.h"
#include "setup/terminal_text.h"

namespace {

FILE* g_results = nullptr;

void Record(const char* name, bool value) {
    std::fprintf(g_results, "%s %d\n", name, value ? 1 : 0);
    std::fflush(g_results);
}

// The user is asked about YUM (and answers it), then about APT; later requests of either tool
// reuse those answers without asking.
void ConsentScenario() {
    Record("yum", AskYumConsent("agenttest-x"));
    Record("yum-given", YumConsentGiven());
    Record("yum-again", AskYumConsent(nullptr));
    Record("apt", AskAptConsent(nullptr));
    Record("apt-given", AptConsentGiven());
    Record("apt-required", InstallRequiredPackageAPT("agenttest-x"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ScreenTest::EndSoonAfterHangUp();
    std::setlocale(LC_CTYPE, "");
    g_results = std::fopen(argv[1], "w");
    if (g_results == nullptr) return 3;
    if (!ScreenTest::StartNewt()) return 4;
    if (std::strcmp(argv[2], "consent") == 0) ConsentScenario();
    std::fprintf(g_results, "result 0\n");
    std::fflush(g_results);
    ScreenTest::NewtFinished();
    return 0;
}
