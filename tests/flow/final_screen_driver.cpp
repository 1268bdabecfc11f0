// Shows the final screen on the terminal it is started in, with newt started as the setup
// program starts it: final_screen_driver <result file> <Secure Boot state>. Writes the pid
// first and "result <state after the screen>" when the screen is closed.

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "flow/final_screen.h"
#include "kmod/secure_boot_signing.h"
#include "newt_start.h"
#include "packages/install_transaction.h"
#include "packages/package_list.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ScreenTest::EndSoonAfterHangUp();
    std::setlocale(LC_CTYPE, "");
    FILE* results = std::fopen(argv[1], "w");
    if (results == nullptr) return 3;
    std::fprintf(results, "pid %d\n", static_cast<int>(getpid()));
    std::fflush(results);
    if (const char* log = std::getenv("SETUP_LOG")) SetupLog::SetUnbuffered(std::fopen(log, "a"));
    if (!ScreenTest::StartNewt()) return 4;
    SetSecureBootState(std::atoi(argv[2]));
    InstallTransaction transaction(std::make_shared<PackageManager>(), nullptr);
    ShowFinalScreen(transaction);
    std::fprintf(results, "result %d\n", GetSecureBootState());
    std::fflush(results);
    ScreenTest::NewtFinished();
    return 0;
}
