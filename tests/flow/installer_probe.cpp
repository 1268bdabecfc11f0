// Makes the installer state the way the setup program does and reports it:
// installer_probe <result file> <scenario>. The test gives the program its archive (install.xml,
// def_config) as a ".zip" section of a copy, and its inputs through the environment:
//   PROBE_BUNDLE (--packages-bundle), PROBE_TMP (--tmp-dir), PROBE_UNINSTALL=1, PROBE_NEWT=1
//   (run under newt on the terminal), PROBE_IDS, PROBE_UD, PROBE_EXPLICIT=1, PROBE_PLAN (names
//   joined by ","), PROBE_SPOIL=1 (the instance scenario's replacement made without rpm),
//   PROBE_NO_PURGE=1 and PROBE_DMS=1 (--no-purge, --dms), PROBE_CUSTOM (<dir>/<member>: the
//   install scenario's transaction also writes that member of the archive there), SETUP_LOG (the
//   setup log's path).
// Scenarios: init, ids, plan, instance, dialog, upgrade, install, uninstall. The result file gets
// one fact a line and "result <n>" last: 0 done, 1 an installer error (its description on an
// "error" line); "exit <code>" when the flow ends with an ExitError.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/error_text.h"
#include "core/split_string.h"
#include "core/text_conversion.h"
#include "flow/feature_availability.h"
#include "flow/feature_dialog.h"
#include "flow/installer.h"
#include "flow/transaction_run.h"
#include "flow/uninstall_flow.h"
#include "flow/upgrade_tool_control.h"
#include "newt_start.h"
#include "packages/apt_install_method.h"
#include "packages/custom_file.h"
#include "packages/yum_install_method.h"
#include "setup/command_line_options.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

namespace {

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

std::string Utf8(const Processor::String& text) {
    return Common::ConvertToUtf8(text.ToUString());
}

void ListPackages(const char* label, const PackageList& list) {
    for (PackageImpl* package : list.packages)
        Fact(std::string(label) + " " + Utf8(package->GetName()));
}

const char* MethodName(const std::shared_ptr<InstallMethod>& method) {
    if (!method) return "none";
    if (dynamic_cast<InstallMethodAPT*>(method.get())) return "apt";
    if (dynamic_cast<InstallMethodYUM*>(method.get())) return "yum";
    return "other";
}

void Report(Installer& installer) {
    ListPackages("package", *installer.packageManager);
    for (const auto& set : installer.packageSets->Sets())
        Fact("set " + set->Id() + " " + Utf8(set->Display()));
    for (const auto& [key, value] : installer.productInfo)
        Fact("item " + std::to_string(key) + " " + Utf8(value));
    std::u16string directory;
    installer.GetUninstallDir(directory);
    Fact("uninstalldir " + Common::ConvertToUtf8(directory));
    Fact(std::string("pdb ") + (installer.pdb ? "1" : "0"));
    Fact(std::string("second ") + MethodName(installer.secondMethod));
    Fact(std::string("distro ") + (installer.distroPackageManager ? "1" : "0") +
         (installer.distroTransaction ? "1" : "0"));
    std::string names;
    for (const std::string& name : installer.installContext->InstalledNames()) names += name + " ";
    Fact("installed <" + names + ">");
    ListPackages("install", installer.mainTransaction->InstallList());
    ListPackages("remove", installer.mainTransaction->RemovalList());
}

Installer& Make() {
    return Installer::Instance(Flag("PROBE_UNINSTALL"));
}

int Init() {
    Report(Make());
    return 0;
}

int Ids() {
    Installer& installer = Make();
    try {
        installer.ParseComponentIds(Env("PROBE_IDS") ? Env("PROBE_IDS") : "");
        installer.ParseUninstallComponentIds(Env("PROBE_UD"));
        installer.AddSelectedFeatureSets(Flag("PROBE_EXPLICIT"));
        installer.CheckRemovalsNotInstalled();
    } catch (const Error& error) {
        Fact(std::string("error ") + error.Description());
    }
    for (const PackageSet* set : installer.selectedSets) Fact("selected " + set->Id());
    ListPackages("install", installer.mainTransaction->InstallList());
    ListPackages("remove", installer.mainTransaction->RemovalList());
    return 0;
}

int Plan() {
    Installer& installer = Make();
    std::vector<std::string> names;
    if (Env("PROBE_PLAN") && *Env("PROBE_PLAN")) Common::SplitString(Env("PROBE_PLAN"), ',', names);
    installer.PlanRequiredSystemPackages(names);
    if (installer.distroTransaction)
        ListPackages("planned", installer.distroTransaction->InstallList());
    return 0;
}

bool Exists(const std::string& path) {
    return !path.empty() && std::ifstream(path).good();
}

// The same object twice; a failed replacement keeps the old one whole; a successful one
// destroys the old one (its extracted packages go with it).
int Instance() {
    Installer& first = Installer::Instance(false);
    Fact(std::string("same ") + (&Installer::Instance(false) == &first ? "1" : "0"));
    const std::string extracted = first.packageManager->packages.empty()
                                      ? ""
                                      : first.packageManager->packages.front()->GetInstallTarget();
    if (Env("PROBE_SPOIL")) {
        // Without rpm to be found the replacement fails while it is made.
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", "/nonexistent", 1);
        try {
            Installer::Instance(true);
            Fact("replaced-without-rpm");
        } catch (const FatalError& error) {
            Fact(std::string("error ") + error.Description());
        }
        setenv("PATH", path.c_str(), 1);
        Fact(std::string("kept ") + (&Installer::Instance(false) == &first ? "1" : "0"));
        Fact(std::string("old-packages ") + (Exists(extracted) ? "1" : "0"));
    }
    Installer& second = Installer::Instance(true);
    Fact(std::string("uninstall ") + (second.uninstall ? "1" : "0"));
    Fact(std::string("old-packages ") + (Exists(extracted) ? "1" : "0"));
    return 0;
}

int Dialog() {
    Installer& installer = Make();
    FeatureDialogContext context;
    MakeFeatureDialogContext(context, installer);
    const int chosen = SelectComponents(context);
    Fact("selected " + std::to_string(chosen));
    ListPackages("install", installer.mainTransaction->InstallList());
    ListPackages("remove", installer.mainTransaction->RemovalList());
    return 0;
}

// The upgrade tool's after-start runs over the state, delayed as with --skip-svc-start: the
// command lines show the roles and the previous version the state gave.
int Upgrade() {
    Installer& installer = Make();
    if (Env("PROBE_IDS")) {
        installer.ParseComponentIds(Env("PROBE_IDS"));
        installer.AddSelectedFeatureSets(true);
    }
    Options::SkipSvcStart = 1;
    UpgradeToolCommands commands;
    CallUpgradeTool(installer, true, commands);
    for (const std::string& command : commands) Fact("command " + command);
    return 0;
}

// Runs a step of the package transaction: 0 when it ends, 1 with a "transaction-error" or
// "common-error <code>" fact when it throws one.
template <typename Step>
int RunTransactionStep(Step step) {
    try {
        step();
    } catch (const TransactionError& error) {
        Fact("transaction-error");
        if (error.Stream()) std::fclose(error.Stream());
        return 1;
    } catch (const Common::Error& error) {
        Fact("common-error " + std::to_string(error.Code()));
        const std::string place = Common::ErrorPlaceAndReason(error);
        if (!place.empty()) Fact("common-error-place " + place);
        return 1;
    }
    return 0;
}

// The transaction run of an unattended install of the PROBE_IDS sets (explicit), with the
// distribution packages of PROBE_PLAN; on uninstall (PROBE_UNINSTALL) the removal.
int Install() {
    Installer& installer = Make();
    if (!installer.uninstall) {
        installer.ParseComponentIds(Env("PROBE_IDS") ? Env("PROBE_IDS") : "");
        installer.ParseUninstallComponentIds(Env("PROBE_UD"));
        installer.AddSelectedFeatureSets(true);
        std::vector<std::string> names;
        if (Env("PROBE_PLAN") && *Env("PROBE_PLAN"))
            Common::SplitString(Env("PROBE_PLAN"), ',', names);
        installer.PlanRequiredSystemPackages(names);
        if (const char* custom = Env("PROBE_CUSTOM")) {
            const std::string path = custom;
            const size_t slash = path.rfind('/');
            installer.mainTransaction->AddCustomFile(std::make_unique<CustomFileResource>(
                Processor::String::FromNarrow(path.substr(0, slash).c_str()),
                Processor::String::FromNarrow(path.substr(slash + 1).c_str()),
                Processor::String()));
        }
    }
    return RunTransactionStep([&] { RemoveSuperfluousPackages(installer); });
}

// The uninstall flow as the setup program runs it for --uninstall.
int Uninstall() {
    Options::Uninstall = 1;
    Options::NoPurge = Flag("PROBE_NO_PURGE") ? 1 : 0;
    Options::Dms = Flag("PROBE_DMS") ? 1 : 0;
    Installer& installer = Installer::Instance(true);
    installer.mainTransaction->SortByDependencies();
    return RunTransactionStep([&] {
        try {
            RunUninstall(installer);
        } catch (const ExitError& error) {
            Fact("exit " + std::to_string(error.Code()));
        }
    });
}

int Run(const std::string& scenario) {
    try {
        if (scenario == "init") return Init();
        if (scenario == "ids") return Ids();
        if (scenario == "plan") return Plan();
        if (scenario == "instance") return Instance();
        if (scenario == "dialog") return Dialog();
        if (scenario == "upgrade") return Upgrade();
        if (scenario == "install") return Install();
        if (scenario == "uninstall") return Uninstall();
    } catch (const Error& error) {
        Fact(std::string("error ") + error.Description());
        return 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ScreenTest::EndSoonAfterHangUp();
    std::setlocale(LC_CTYPE, "");
    g_results = std::fopen(argv[1], "w");
    if (g_results == nullptr) return 3;
    if (const char* log = Env("SETUP_LOG")) SetupLog::SetUnbuffered(std::fopen(log, "a"));
    Options::PackagesBundle = Env("PROBE_BUNDLE");
    SetTempRoot(Env("PROBE_TMP"));
    const bool newt = Flag("PROBE_NEWT");
    if (newt) {
        if (!ScreenTest::StartNewt()) return 4;
    }
    const int result = Run(argv[2]);
    if (newt) ScreenTest::NewtFinished();
    std::fprintf(g_results, "result %d\n", result);
    std::fclose(g_results);
    return 0;
}
