// Installs and removes the product the way the setup program does:
// uninstall_flow_driver <result file> <scenario>. The test gives the program its archive
// (install.xml, resource.xml) as a ".zip" section of a copy, and its inputs through the
// environment: PROBE_BUNDLE (--packages-bundle), PROBE_TMP (--tmp-dir), PROBE_IDS (the features
// to install), PROBE_NEWT=1 (run under newt on the terminal), PROBE_NO_PURGE=1 (--no-purge),
// PROBE_DMS=1 (--dms), SETUP_LOG (the setup log's path).
// Scenarios: install, uninstall. The result file gets one fact a line and "result <n>" last:
// 0 done, 1 an error (its description on an "error" line); "exit <code>" for an ExitError.

#include <signal.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/library_loader.h"
#include "flow/installer.h"
#include "flow/transaction_run.h"
#include "flow/uninstall_flow.h"
#include "packages/install_method.h"
#include "setup/command_line_options.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

constinit const Common::LazyFunction<int()> NewtInit{"newtInit"};
constinit const Common::LazyFunction<int()> NewtFinished{"newtFinished"};
constinit const Common::LazyFunction<void()> NewtCls{"newtCls"};

FILE* g_results = nullptr;

void Fact(const std::string& line) {
    std::fprintf(g_results, "%s\n", line.c_str());
    std::fflush(g_results);
}

const char* Env(const char* name) {
    return std::getenv(name);
}
bool Flag(const char* name) {
    return Env(name) != nullptr && std::strcmp(Env(name), "1") == 0;
}

int Install() {
    Installer& installer = Installer::Instance(false);
    installer.ParseComponentIds(Env("PROBE_IDS") ? Env("PROBE_IDS") : "");
    installer.AddSelectedFeatureSets(true);
    RemoveSuperfluousPackages(installer);
    return 0;
}

// As the setup program's driver does for --uninstall.
int Uninstall() {
    Options::Uninstall = 1;
    Options::NoPurge = Flag("PROBE_NO_PURGE") ? 1 : 0;
    Options::Dms = Flag("PROBE_DMS") ? 1 : 0;
    Installer& installer = Installer::Instance(true);
    installer.mainTransaction->SortByDependencies();
    RunUninstall(installer);
    return 0;
}

int Run(const std::string& scenario) {
    try {
        if (scenario == "install") return Install();
        if (scenario == "uninstall") return Uninstall();
    } catch (const TransactionError& error) {
        Fact("transaction-error");
        if (error.Stream()) std::fclose(error.Stream());
        return 1;
    } catch (const ExitError& error) {
        Fact("exit " + std::to_string(error.Code()));
        return 0;
    } catch (const Error& error) {
        Fact(std::string("error ") + error.Description());
        return 1;
    } catch (const Common::Error& error) {
        Fact("common-error " + ErrorToString(error));
        return 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    signal(SIGHUP, SIG_IGN);
    std::setlocale(LC_CTYPE, "");
    g_results = std::fopen(argv[1], "w");
    if (g_results == nullptr) return 3;
    if (const char* log = Env("SETUP_LOG")) SetupLog::SetUnbuffered(std::fopen(log, "a"));
    Options::PackagesBundle = Env("PROBE_BUNDLE");
    SetTempRoot(Env("PROBE_TMP"));
    const bool newt = Flag("PROBE_NEWT");
    if (newt) {
        if (!Common::try_load("libnewt.so.0.52")) return 4;
        NewtInit();
        NewtCls();
        NewtActive = 1;
    }
    const int result = Run(argv[2]);
    if (newt) NewtFinished();
    std::fprintf(g_results, "result %d\n", result);
    std::fclose(g_results);
    return 0;
}
