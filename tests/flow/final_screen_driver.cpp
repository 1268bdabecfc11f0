// Shows the final screen on the terminal it is started in, with newt started as the setup
// program starts it: final_screen_driver <result file> <Secure Boot state>. Writes the pid
// first and "result <state after the screen>" when the screen is closed.

#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/library_loader.h"
#include "flow/final_screen.h"
#include "kmod/secure_boot_signing.h"
#include "packages/install_transaction.h"
#include "packages/package_list.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

namespace {

constinit const Common::LazyFunction<int()> NewtInit{"newtInit"};
constinit const Common::LazyFunction<int()> NewtFinished{"newtFinished"};
constinit const Common::LazyFunction<void()> NewtCls{"newtCls"};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    signal(SIGHUP, SIG_IGN);
    std::setlocale(LC_CTYPE, "");
    FILE* results = std::fopen(argv[1], "w");
    if (results == nullptr) return 3;
    std::fprintf(results, "pid %d\n", static_cast<int>(getpid()));
    std::fflush(results);
    if (const char* log = std::getenv("SETUP_LOG")) SetupLog::SetUnbuffered(std::fopen(log, "a"));
    if (!Common::try_load("libnewt.so.0.52")) return 4;
    NewtInit();
    NewtCls();
    NewtActive = 1;
    SetSecureBootState(std::atoi(argv[2]));
    InstallTransaction transaction(std::make_shared<PackageManager>(), nullptr);
    ShowFinalScreen(transaction);
    std::fprintf(results, "result %d\n", GetSecureBootState());
    std::fflush(results);
    NewtFinished();
    return 0;
}
