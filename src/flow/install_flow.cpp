/*
 * Takes an install from the choice of features to the final status bits. RunInstall settles
 * features and dependencies and unloads the old block-device module, RunInstallSteps checks the
 * registration inputs and stops the services, and InstallWithServicesStopped does the work that
 * needs them down and starts them again. Registration and its updates follow after that. The
 * Installer carries the main transaction, InstallStatus collects one bit per checked result for
 * the final screen, and the catch blocks undo the module and service changes of a failed run.
 * Inputs are checked early, so a refused run has changed little.
 */
#include "flow/install_flow.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/error_text.h"
#include "core/placeholders.h"
#include "core/split_string.h"
#include "core/text_conversion.h"
#include "files/whole_file.h"
#include "flow/dkms_autoinstaller.h"
#include "flow/feature_availability.h"
#include "flow/feature_dialog.h"
#include "flow/final_screen.h"
#include "flow/installer.h"
#include "flow/java_whitelabel.h"
#include "flow/startup_resources.h"
#include "flow/transaction_run.h"
#include "flow/upgrade_tool_control.h"
#include "kmod/kernel_build_checks.h"
#include "kmod/kernel_module_installer.h"
#include "kmod/kernel_module_utils.h"
#include "packages/apt_install_method.h"
#include "packages/install_method.h"
#include "packages/install_transaction.h"
#include "packages/package_set.h"
#include "packages/registry_entry.h"
#include "packages/yum_install_method.h"
#include "registration/register_helper.h"
#include "setup/agent_settings.h"
#include "setup/command_line_options.h"
#include "setup/distro_detection.h"
#include "setup/file_report.h"
#include "setup/fips_mode.h"
#include "setup/http_proxy_settings.h"
#include "setup/injected_data.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/progress.h"
#include "setup/registration_choices.h"
#include "setup/service_control.h"
#include "setup/setup_log.h"
#include "setup/startup_files.h"
#include "setup/system_helpers.h"
#include "setup/temp_files.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

constexpr char kApplianceDir[] = "/var/lib/Veltrano/Appliance";
constexpr char kGroupLock[] = "/etc/group.lock";
constexpr char kResolvLibrary[] = "/lib64/libresolv.so.2";
constexpr char kPaxScript[] = "/usr/lib/Veltrano/VeltPrepPax.sh";
constexpr char kR1SoftConfig[] = "/usr/sbin/r1soft/conf/agent_config";

// The id list an unattended run without --id builds; Options::Id points into it until the
// process ends.
std::string g_chosenIds;

const char* Local(Common::MessageId id) {
    return UStringToLocal(Common::GetMessageText(id), 0);
}

bool Readable(const char* path) {
    return access(path, R_OK) == 0;
}

// Null and the empty text both count as not given, so an option passed as "" behaves like a
// missing one.
bool Given(const char* value) {
    return value != nullptr && *value != '\0';
}

bool InstallListHolds(Installer& installer, const char* name) {
    return installer.mainTransaction->InstallList().FindPackage(name) != nullptr;
}

// The install passes rising values, from 10 after the dependency check to 95 once the
// registrations are done; a new step has to fit between its neighbours.
void Report(uint64_t progress) {
    FileReport::Instance().SetStage(FileReport::kInstall, progress);
}

// A set bit means good, a clear one a problem: from 0xFFFFFFFF a failed step with bit 0x4 leaves
// 0xFFFFFFFB. The final screen congratulates only while every bit is set, so a step that does not
// apply has to leave its bit set.
void SetStatusBit(uint32_t bit, bool good) {
    if (good)
        InstallStatus |= bit;
    else
        InstallStatus &= ~bit;
}

void ChooseFeaturesInDialog(Installer& installer) {
    std::vector<const PackageSet*> selectable;
    std::vector<const PackageSet*> base;
    for (const auto& set : installer.packageSets->Sets())
        (set->IsBaseFeature() ? base : selectable).push_back(set.get());
    // With one selectable feature there is nothing to ask: it is taken together with the base
    // features, and no window opens.
    if (selectable.size() == 1) {
        installer.mainTransaction->AddPackageSet(*selectable.front());
        for (const PackageSet* set : base) installer.mainTransaction->AddPackageSet(*set);
        return;
    }
    FeatureDialogContext context;
    MakeFeatureDialogContext(context, installer);
    if (SelectComponents(context) != 0) throw ExitError(0);
}

void ChooseFeaturesFromOptions(Installer& installer) {
    // Taken before Options::Id is filled in below, as afterwards a built list could not be told
    // from one the user gave. AddSelectedFeatureSets is told the difference.
    const bool explicitIds = Options::Id != nullptr;
    if (!explicitIds) {
        // Every selectable feature but those the run is asked to remove.
        std::vector<std::string> ids;
        installer.packageSets->GetSelectableSetIds(ids);
        std::vector<std::string> removed;
        if (Options::Ud != nullptr) Common::SplitString(Options::Ud, ',', removed);
        g_chosenIds.clear();
        // Features a, b and c with b to be removed give "a,c"; when every id is to be removed, the
        // list is the empty text, not null.
        for (const std::string& id : ids)
            if (std::find(removed.begin(), removed.end(), id) == removed.end())
                g_chosenIds += (g_chosenIds.empty() ? "" : ",") + id;
        Options::Id = g_chosenIds.c_str();
    }
    installer.ParseComponentIds(Options::Id);
    installer.ParseUninstallComponentIds(Options::Ud);
    installer.AddSelectedFeatureSets(explicitIds);
}

void ChooseFeatures(Installer& installer) {
    if (NewtActive)
        ChooseFeaturesInDialog(installer);
    else
        ChooseFeaturesFromOptions(installer);
}

// The selectable features that the dependency completion added, told to the user.
void CompleteDependencies(Installer& installer) {
    PackageList added;
    installer.mainTransaction->CheckDependencies(&added);
    std::string text;
    for (PackageImpl* package : added.packages) {
        const std::string name = Common::ConvertToUtf8(package->GetName().ToUString());
        const PackageSet* set = installer.packageSets->FindSet(name);
        // Packages that are no feature of their own and base features are added silently; the user
        // could not have chosen them.
        if (set == nullptr || set->IsBaseFeature()) continue;
        const std::unique_ptr<char[]> display(ConvertToLocal(set->Display()));
        text += std::string(display ? display.get() : "") + "\n";
    }
    if (text.empty()) return;
    const std::string message =
        Common::FormatText1(Local(Common::Msg::InstallComponentsAlsoRequired), text);
    ShowMessage(message.c_str(), Local(Common::Msg::ContinueButton));
}

constexpr char kOldBlockDeviceModule[] = "kestbd26";

// Sets kStatusBlockModuleUnloaded unless an old module stays in memory. True when this run took
// a loaded module out of the kernel.
bool UnloadOldBlockDeviceModule(Installer& installer) {
    const bool skip = Options::SkipKestbdUnload != 0;
    if (skip)
        SetupLog::Info(
            "--skip-kestbd-unload option is specified - old version of kestbd kernel "
            "module may remain in memory.");
    bool remains = false;
    bool takenOut = false;
    if (GetBlinkioModuleSet(*installer.mainTransaction) != nullptr) {
        // Asked before the unload, because afterwards a module that was taken out looks the same
        // as one that was never loaded. Loaded before and not remaining now means this run removed
        // it; with the unload skipped and the module reported as remaining, the result is false.
        const bool loaded = GetModuleInfo(kOldBlockDeviceModule);
        if (!UnloadKestbdModule(skip, remains)) {
            FatalError error;
            error.FormatText(Common::GetMessageText(Common::Msg::KmodKestbdUnloadFailed));
            throw error;
        }
        takenOut = loaded && !remains;
    }
    // Also reached without a block-device module set in the transaction: nothing is unloaded then
    // and the bit is set as good.
    SetStatusBit(kStatusBlockModuleUnloaded, !remains);
    return takenOut;
}

// An install that fails before its packages are in leaves the old product as it was, so the
// old module it took out goes back in for the old product's services. Once the packages are in,
// the module tree is the new product's and nothing is loaded again.
void ReloadOldBlockDeviceModule(bool& takenOut) {
    if (!takenOut) return;
    // Cleared before the reload, so the second call for the same failure, from RunInstall after
    // RunInstallSteps, does nothing.
    takenOut = false;
    ReloadModule(kOldBlockDeviceModule);
}

bool RegistrationWanted() {
    return Given(Options::Token) || UseDeviceFlow != 0 || Options::RegisterWithCredentials != 0;
}

// The registration address of the bundle's injected data, when the command line has none.
std::string g_injectedServer;

void TakeServerFromInjectedData() {
    if (!RegistrationWanted() || Given(Options::Sorvane)) return;
    SetupLog::Info("Trying to determine registration server address from environment");
    const std::string server = Base64UrlDecode(GetInjectedParameter(0));
    if (server.empty()) return;
    SetupLog::Info("Using registration server address from injected data: <%s>", server.c_str());
    // Options::Sorvane is a bare pointer, so the text is kept in a global that lasts until the
    // process ends.
    g_injectedServer = server;
    Options::Sorvane = g_injectedServer.c_str();
}

void ProcessInjectedParameters() {
    SetupLog::Info("Processing additional injected parameters");
    // Parameter 0 is the server address, so the others start at 1. The first empty one ends the
    // list: with 1 and 3 set and 2 empty, 3 is never read. A text other than wl=1 and wl=0 is
    // logged and otherwise ignored.
    for (uint32_t index = 1;; ++index) {
        const std::string raw = GetInjectedParameter(index);
        if (raw.empty()) break;
        const std::string decoded = Base64UrlDecode(raw);
        SetupLog::Info("Got param: <%s> (%s)", decoded.c_str(), raw.c_str());
        if (decoded == "wl=1") {
            SetupLog::Info("Installer is explicitly marked as whitelabel");
            SetWhiteLabelingChoice(1);
        } else if (decoded == "wl=0") {
            SetupLog::Info("Installer is explicitly marked as not whitelabel");
            SetWhiteLabelingChoice(0);
        }
    }
    SetupLog::Info("Finished processing additional injected parameters");
}

std::vector<RegistrationRole> RolesToRegister(Installer& installer) {
    std::vector<RegistrationRole> roles;
    // The roles are moved out of the temporary list, which lives until the loop ends. A feature
    // the installed product already had is left out here; UpdateRegistrations looks after it.
    for (RegistrationRole& role : CollectRegistrationRoles())
        if (IsFeatureNewlyInstalled(role.feature, *installer.installContext,
                                    *installer.mainTransaction))
            roles.push_back(std::move(role));
    return roles;
}

[[noreturn]] void ThrowFatal(Common::MessageId message) {
    FatalError error;
    error.FormatText(Common::GetMessageText(message));
    throw error;
}

void CheckRegistrationInputs(const std::vector<RegistrationRole>& roles) {
    // Nothing is required when no role is new or registration is skipped. With a token the server
    // address must be there in any run; without one, only a run with Options::Auto set has to
    // bring both login and password.
    if (roles.empty() || Options::SkipRegistration) return;
    if (!Given(Options::Token)) {
        if (Options::Auto && (!Given(Options::Login) || !Given(Options::Password)))
            ThrowFatal(Common::Msg::InstallAccountRequired);
    } else if (!Given(Options::Sorvane)) {
        ThrowFatal(Common::Msg::InstallServiceUrlRequired);
    }
}

// The services an install stops before its transaction, in the order it stops them.
std::vector<const char*> StoppedServiceNames() {
    // The same list serves stopping, restarting after a failure and the restart on a signal, so a
    // service added here is covered by all three.
    std::vector<const char*> names = {"veltrano_storageserver", "veltrano_agent", "veltrano_rsm",
                                      "veltrano_vad", "veltrano_schedule"};
    if (!HasLinuxFlag(LV_NO_VANTEL)) {
        names.push_back("vantel");
        names.push_back("active-protection");
    }
    names.push_back("emergency-updater");
    return names;
}

// True when the services were stopped (they are not with --skip-svc-start or for a pdb).
bool StopProductServices(Installer& installer) {
    // False tells the caller that there is nothing to start again if the run fails.
    if (Options::SkipSvcStart || installer.pdb) return false;
    ShowInfoWindow(50, 5, nullptr, "%s", Local(Common::Msg::InstallStoppingServices));
    for (const char* name : StoppedServiceNames()) StopService(name);
    CloseInfoWindow();
    SetupLog::Info("Services stopped.");
    return true;
}

// A run that fails after it stopped the services leaves them running as it found them; a
// service that does not exist (any more) is passed over by StartService.
void RestartStoppedServices() {
    SetupLog::Info("The install ends early; starting the stopped services again.");
    for (const char* name : StoppedServiceNames()) StartService(name);
}

void PrepareKernelModules(Installer& installer) {
    KernelModuleInstaller& modules = KernelModuleInstaller::Instance();
    modules.Init(*installer.mainTransaction);
    // The signing step installs the kernel's headers package through the install methods.
    SetRequiredPackageInstallers(
        {InstallRequiredPackageYUM, YumConsentGiven, InstallRequiredPackageAPT, AptConsentGiven});
    SetupLog::Info("Kernel module installer inited.");
    if (Options::SkipPrereqCheck) return;
    std::vector<std::string> packages;
    modules.GetRequiredPackages(packages);
    installer.PlanRequiredSystemPackages(packages);
    SetupLog::Info("Required packages inited.");
}

// The transaction under its progress window; a failed package is shown and ends the run.
void RunTransaction(Installer& installer) {
    InstallTransaction& transaction = *installer.mainTransaction;
    try {
        RemoveUnwantedFeatures(installer);
        std::unique_ptr<realRpmProgress> progress = CreateRpmProgress(
            Local(Common::Msg::InstallAgentPackagesTitle), transaction.GetTotalSize());
        transaction.SetProgress(progress.get());
        // The window goes before the observer does, whichever way the block is left.
        struct Detach {
            InstallTransaction& transaction;
            ~Detach() { transaction.SetProgress(nullptr); }
        } detach{transaction};
        if (Given(Options::PackagesBundle) && Options::AutoUpdate)
            RunOnPath("rm -f ", Options::PackagesBundle);
        RemoveSuperfluousPackages(installer);
    } catch (const TransactionError& error) {
        // The error brings its messages in a stream, which may be null: it is shown first and then
        // closed here. The run goes on as ExitError 1, which passes the catch blocks further up,
        // so stopped services and a removed module are restored.
        ShowErrorObject(error.Stream());
        if (error.Stream() != nullptr) std::fclose(error.Stream());
        throw ExitError(1);
    }
}

void RunPaxPreparation() {
    if (std::getenv("PAX_KERNEL_EXTENSION_DETECTED") == nullptr || !Readable(kPaxScript)) return;
    SetupLog::Info("Trying to update attr for PAX module");
    RunShell(kPaxScript);
}

void CreateUninstallWrapper(Installer& installer) {
    SetupLog::Info("Creating uninstall wrapper...");
    std::u16string directory;
    installer.GetUninstallDir(directory);
    WriteUninstallWrapper(Common::ConvertToUtf8(directory));
}

void CreateDmsRoleFile() {
    const std::string path = GetDmsRoleFilePath();
    if (path.empty()) {
        SetupLog::Warning("Can get dms role file name.");
        return;
    }
    // An existing file is kept with its content; a new one is created empty and only for its
    // owner, mode 0600. Failures are warnings in the log and do not end the install.
    if (Readable(path.c_str())) return;
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        SetupLog::Warning("Can not create %s.", path.c_str());
        return;
    }
    close(descriptor);
}

void WriteEnvironmentFile() {
    const std::string path = GetEnvConfigPath();
    if (HasLinuxFlag(LV_NO_VANTEL)) {
        AppendLine("export VTL_SERVERLESS=1\n");
        SetupLog::Info("TAV_SERVERLESS is added to %s", path.c_str());
    }
    if (HasLinuxFlag(LV_BROKEN_GLIBC_RESOLVE)) {
        // The library path is written only when the file is there, whereas RTLD_DEEPBIND=0 goes in
        // for every system with this flag.
        if (Readable(kResolvLibrary)) {
            AppendLine(std::string("export TCMALLOC_SUPPORT_LIB=") + kResolvLibrary + "\n");
            SetupLog::Info("TCMALLOC_SUPPORT_LIB is added to %s", path.c_str());
        }
        AppendLine("export RTLD_DEEPBIND=0\n");
        SetupLog::Info("RTLD_DEEPBIND=0 is added to %s", path.c_str());
    }
}

void CallUpgradeToolLogged(Installer& installer, bool afterStart, UpgradeToolCommands& commands) {
    // The second call starts from an empty list, so what LeaveDelayedUpgradeToolCommands finds
    // later stems from the call after the service start alone.
    if (afterStart) {
        commands.clear();
        SetupLog::Info(
            "Before CallUpgradeTool(true): UpgradeToolCommands delayed commands count %d",
            static_cast<int>(commands.size()));
    }
    CallUpgradeTool(installer, afterStart, commands);
    SetupLog::Info("After CallUpgradeTool(%s): UpgradeToolCommands delayed commands count %d",
                   afterStart ? "true" : "false", static_cast<int>(commands.size()));
}

// The first packet filter found: iptables for IPv4 or IPv6, firewalld, ufw.
bool ProbeFirewall() {
    if (IsIptablesActive(false) || IsIptablesActive(true)) return true;
    std::string output;
    // LANG=C keeps the status text in English, as the match is on the words themselves; a missing
    // tool gives a non-zero result and counts as no firewall.
    if (RunCommand("LANG=C systemctl status firewalld.service 2>/dev/null", output) == 0 &&
        output.find("active (running)") != std::string::npos)
        return true;
    output.clear();
    return RunCommand("LANG=C ufw status 2>/dev/null", output) == 0 &&
           output.find("Status: active") != std::string::npos;
}

void StartProductServices() {
    ShowInfoWindow(50, 5, nullptr, "%s", Local(Common::Msg::InstallStartingServices));
    const bool vantel = !HasLinuxFlag(LV_NO_VANTEL);
    // On systems without vantel the bit is left untouched rather than cleared, because the final
    // screen tells a clear bit as a failed start.
    if (vantel) SetStatusBit(kStatusVantelStarted, StartService("vantel"));
    SetStatusBit(kStatusScheduleStarted, StartService("veltrano_schedule"));
    const bool agent = StartService("veltrano_agent");
    SetStatusBit(kStatusAgentStarted, agent);
    // Probed only when the agent runs, since the final screen mentions the firewall in that case
    // alone.
    if (agent) FirewallDetected = ProbeFirewall();
    SetStatusBit(kStatusStorageServerStarted, StartService("veltrano_storageserver"));
    const bool vad = StartService("veltrano_vad");
    SetStatusBit(kStatusVadStarted, vad);
    if (vad) {
        R1SoftDetected = Readable(kR1SoftConfig);
        if (R1SoftDetected) SetupLog::Info("R1Soft agent detected.");
    }
    SetStatusBit(kStatusRsmStarted, StartService("veltrano_rsm"));
    SetStatusBit(kStatusEmergencyUpdaterStarted, StartService("emergency-updater"));
    // This service has no status bit; a failed start is told in the log only.
    if (vantel && !StartService("active-protection"))
        SetupLog::Warning("Cannot start active-protection service.");
    CloseInfoWindow();
}

void RegisterRoles(const std::vector<RegistrationRole>& roles, RegisterHelper* helper) {
    for (const RegistrationRole& role : roles) {
        SetupLog::Info("%s registration", role.code.c_str());
        // Nothing is registered with --skip-svc-start or without a helper, yet the bits are set: a
        // registration that was not attempted must not show up as failed.
        if (Options::SkipSvcStart || helper == nullptr)
            SetStatusBit(role.statusBit, true);
        else
            SetStatusBit(role.statusBit, helper->Register(role.code, role.progressText));
    }
    if (!Options::SkipSvcStart && helper != nullptr && Options::Dms) helper->InitDmsRole();
}

void UpdateRegistrations(Installer& installer) {
    for (const RegistrationRole& role : CollectRegistrationRoles()) {
        if (!IsRegistrationUpdateNeeded(role.feature, *installer.installContext,
                                        *installer.mainTransaction))
            continue;
        SetupLog::Info("Need to update %s registration", role.code.c_str());
        if (!Options::SkipSvcStart) {
            SetupLog::Info("Doing %s registration update", role.code.c_str());
            SetStatusBit(role.statusBit, UpdateRegistration(role.code));
        } else {
            SetupLog::Info("Marking %s registration update as pending", role.code.c_str());
            // The update happens only when the appliance finds the marker.
            SetStatusBit(role.statusBit, WritePendingMarker("/.accomplish_update", "", false));
        }
    }
}

void LeaveDelayedUpgradeToolCommands(const UpgradeToolCommands& commands) {
    if (!Options::SkipSvcStart) return;
    SetupLog::Info(
        "Before CreateUpgradeToolScriptForAIOA: UpgradeToolCommands delayed commands "
        "count %d",
        static_cast<int>(commands.size()));
    if (commands.empty()) {
        SetupLog::Info(
            "CreateUpgradeToolScriptForAIOA: commands list is empty, skipping marker creation");
        return;
    }
    std::string content;
    // One command per line, each with its line feed: two commands x and y give "x\ny\n".
    for (const std::string& command : commands) content += command + "\n";
    WritePendingMarker("/.accomplish_upgrade_tool", content, true);
}

// Has to run after StartProductServices, because the second bit depends on whether the
// veltrano_vad service was started.
void SetLastStatusBits(Installer& installer) {
    SetStatusBit(kStatusVirtuozzoSdkCurrent,
                 !IsVirtualizationSdkOutdated(*installer.mainTransaction));
    if ((InstallStatus & kStatusVadStarted) != 0 && IsBlinkIOMatchesKernel()) {
        SetupLog::Info("blinkio was built for another kernel. Disk-level operations will not work");
        SetStatusBit(kStatusSnapshotModuleForThisKernel, false);
    } else {
        SetStatusBit(kStatusSnapshotModuleForThisKernel, true);
    }
}

// The PID written in the lock file, 0 when it holds none.
pid_t LockHolder(const char* path) {
    std::ifstream file(path);
    long pid = 0;
    // "1234" gives 1234; an empty or missing file, a text such as "abc" and "-5" give 0.
    if (!(file >> pid) || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// A lock whose writer no longer runs (or that names none) can be taken away; one that a
// running process holds means another tool is changing /etc/group right now.
bool IsStaleLock(const char* path) {
    const pid_t pid = LockHolder(path);
    if (pid == 0) return true;
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means it is
    // gone; a refusal for lack of rights comes from a living process, so the lock counts as held.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// A failure whose output does not name the lock file has another cause, which waiting or removing
// the lock would not cure.
bool NamesGroupLock(const std::string& output) {
    return output.find(kGroupLock) != std::string::npos;
}

}  // namespace

// RolesToRegister and UpdateRegistrations both draw on this table; each role ties its code to the
// feature that brings it and to the status bit that records its outcome.
std::vector<RegistrationRole> CollectRegistrationRoles() {
    return {
        {"vad", "RestorviaAgent", Local(Common::Msg::InstallRegisteringAgent),
         kStatusVadRegistered},
        {"qsn", "StorageServer", Local(Common::Msg::InstallRegisteringStorageNode),
         kStatusQsnRegistered},
    };
}

bool WritePendingMarker(const char* name, const std::string& content, bool upgradeTool) {
    const std::string path = std::string(kApplianceDir) + name;
    struct stat status {};
    // The directory marks an appliance. Without it there is nobody to read the marker, which
    // counts as success, so UpdateRegistrations does not report a failure; stat follows a link to
    // a directory.
    if (stat(kApplianceDir, &status) != 0 || !S_ISDIR(status.st_mode)) {
        if (upgradeTool)
            SetupLog::Info(
                "Directory %s does not exist -> not creating Appliance Upgrade Tool "
                "pending marker",
                kApplianceDir);
        else
            SetupLog::Info(
                "Directory %s does not exist -> not creating Appliance registration "
                "pending marker",
                kApplianceDir);
        return true;
    }
    if (upgradeTool)
        SetupLog::Info("Directory %s exists -> creating Appliance UpgradeTool pending marker %s",
                       kApplianceDir, path.c_str());
    else
        SetupLog::Info("Directory %s exists -> creating Appliance registration pending marker %s",
                       kApplianceDir, path.c_str());
    // Whole or not at all: the appliance runs the command list it finds, so a full disk must
    // not leave half of one, and a link at the name is replaced, never written through.
    try {
        FileUtils::WriteBinaryFile(Common::ConvertFromUtf8(path), content.data(), content.size(),
                                   0644);
    } catch (const Common::Error& error) {
        SetupLog::Error("Cannot write %s: %s", path.c_str(),
                        Common::ConvertToUtf8(Common::ErrorToText(error)).c_str());
        FileReport::Instance().AddWarning(Common::Msg::PendingMarkerNotWritten,
                                          {path, Common::ConvertToUtf8(error.Text())});
        return false;
    }
    // The umask may have narrowed the mode; the appliance expects 0644.
    chmod(path.c_str(), 0644);
    SetupLog::Info("Created %s successfully", path.c_str());
    return true;
}

namespace {

// Without its wrapper the product cannot be uninstalled the usual way: a warning of the report,
// which --strict fails on.
void WrapperFailed(int code) {
    SetupLog::Error("Failed to create uninstall wrapper with error: %d (%s)", code,
                    std::strerror(code));
    FileReport::Instance().AddWarning(std::string("The uninstall wrapper could not be written: ") +
                                      std::strerror(code));
}

}  // namespace

// Writes a small script that sets up the library path and hands over to the real program. For the
// directory /opt/u the script is /opt/u/uninstall and runs /opt/u/uninstall-bin -u followed by the
// caller's own arguments. A failure leaves a warning in the report and returns false; the install
// goes on.
bool WriteUninstallWrapper(const std::string& directory) {
    MakeDirectories(directory.c_str(), 0755);
    const std::string path = directory + "/uninstall";
    SetupLog::Info("Wrapper path: '%s'", path.c_str());
    FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) {
        WrapperFailed(errno);
        return false;
    }
    // Every path one shell word and the arguments passed on as given: "$@", never $*, which
    // would split them again and expand globs.
    const std::string libraries =
        GetSystemLibsDir() + "/" + GetRuntimeLibsVersion() + ":" + GetProductDir() + "/Common";
    const std::string text =
        "#!/bin/bash\n"
        "export LD_LIBRARY_PATH=" +
        Common::QuoteShellArgument(libraries) +
        "\n"
        "export VELTRANO_UNINSTALLER=1\n" +
        Common::QuoteShellArgument(directory + "/uninstall-bin") + " -u \"$@\"\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The order of the two tests matters: fclose runs even after a short write, so the file is
    // never left open. It also flushes the buffer, so a full disk may show only here.
    if (std::fclose(file) != 0 || !written) {
        WrapperFailed(errno);
        return false;
    }
    chmod(path.c_str(), 0750);
    SetupLog::Info("Uninstall wrapper created");
    return true;
}

void CreateProductGroup() {
    std::string output;
    // Up to three tries are made. The first and second end the matter on success or on a failure
    // that has nothing to do with the lock.
    if (CreateGroup(output) || !NamesGroupLock(output)) return;
    sleep(1);
    SetupLog::Info("Creating veltrano group conflict on %s - reattempt", kGroupLock);
    if (CreateGroup(output) || !NamesGroupLock(output)) return;
    // Only a lock without a living owner is removed, since taking it from a running tool could let
    // two writers change /etc/group at once.
    if (!IsStaleLock(kGroupLock)) {
        SetupLog::Warning(
            "Creating veltrano group conflict on %s - the lock is held by a running "
            "process, the group is not created",
            kGroupLock);
        return;
    }
    SetupLog::Info("Creating veltrano group conflict on %s - removing lock file", kGroupLock);
    unlink(kGroupLock);
    CreateGroup(output);
}

namespace {

// The steps between stopping the services and starting them again; false when the install
// ends after its transaction (a pdb installer starts no services). OLDMODULEOUT is cleared once
// the transaction has put the packages in.
bool InstallWithServicesStopped(Installer& installer, UpgradeToolCommands& commands,
                                bool& oldModuleOut) {
    Report(45);
    WriteAgentSettings();
    // Comes ahead of the transaction, as it plans the system packages the modules need.
    PrepareKernelModules(installer);

    SetupLog::Info("Starting install transaction.");
    LogAvailableSpace();
    RunTransaction(installer);
    // From here on a failure restarts the services but no longer loads the old module.
    oldModuleOut = false;
    Report(50);
    SetupLog::Info("Install transaction finished OK.");
    LogAvailableSpace();

    RunPaxPreparation();
    if (InstallListHolds(installer, "VeruzAzaVUV"))
        for (const char* version : {"4", "5", "6", "7", "8"}) CreatePcsSymlinks(version);
    CreateUninstallWrapper(installer);
    // A pdb installer ends here, with the wrapper written but no kernel modules installed and no
    // service started. StopProductServices stopped nothing for it, so nothing has to be started
    // again.
    if (installer.pdb) return false;

    SwitchOffDkmsAutoinstaller();
    Report(55);
    KernelModuleInstaller::Instance().InstallModules();
    Report(70);
    Report(75);

    SaveHttpProxySettings(Options::Sorvane, false, InstallListHolds(installer, "RestorviaAgent"),
                          InstallListHolds(installer, "VeltranoCentralizedManagementServer"));
    if (Options::Dms) CreateDmsRoleFile();
    WriteEnvironmentFile();
    Report(80);
    ApplyWhiteLabeling();
    CreateProductGroup();

    // The first of two calls, made before StartProductServices; RunInstallSteps makes the second
    // one after it.
    CallUpgradeToolLogged(installer, false, commands);
    Report(85);
    EnableFipsMode(ChosenFipsMode());
    StartProductServices();
    Report(90);
    return true;
}

// Everything of the install after the old block-device module is out.
void RunInstallSteps(Installer& installer, bool& oldModuleOut) {
    if (NeedsVirtualizationSdkNotice(*installer.mainTransaction))
        ShowMessage(Local(Common::Msg::InstallVirtuozzoSdkNotice),
                    Local(Common::Msg::ContinueButton));
    Report(20);
    Report(25);

    // The injected address has to be taken before CheckRegistrationInputs, which otherwise would
    // refuse a token without a server.
    TakeServerFromInjectedData();
    ProcessInjectedParameters();
    const std::vector<RegistrationRole> roles = RolesToRegister(installer);
    CheckRegistrationInputs(roles);
    Report(30);

    std::shared_ptr<RegisterHelper> helper;
    // Without new roles or with registration skipped the helper stays null, and RegisterRoles then
    // contacts nobody.
    if (!Options::SkipRegistration && !roles.empty()) {
        helper = CreateRegisterHelper();
        // Collected before StopProductServices, so a failure here ends the run without any service
        // having been stopped.
        helper->CollectParameters();
    }
    Report(35);

    if (!Options::SkipPrereqCheck &&
        InstallListHolds(installer, "VeltranoCentralizedManagementServer"))
        EnsureJava8();
    Report(40);

    std::u16string uninstallDir;
    installer.GetUninstallDir(uninstallDir);
    ExtractStartupResources(*installer.mainTransaction, Common::ConvertToUtf8(uninstallDir));
    SetupLog::Info("cp_agentsetup finished OK.");
    const bool stopped = StopProductServices(installer);
    // A signal from here on starts them again too.
    if (stopped) RestartOnSignal(StoppedServiceNames());
    UpgradeToolCommands commands;
    try {
        const bool started = InstallWithServicesStopped(installer, commands, oldModuleOut);
        RestartOnSignal({});
        if (!started) return;
    } catch (...) {
        // The module goes back before the services that use it start. The signal restart is
        // switched off last, so a signal during the recovery still brings the services back.
        ReloadOldBlockDeviceModule(oldModuleOut);
        if (stopped) RestartStoppedServices();
        RestartOnSignal({});
        throw;
    }
    // Outside the try block: the services have been started by now, so a failure from here on has
    // nothing to restart.
    CallUpgradeToolLogged(installer, true, commands);

    RegisterRoles(roles, helper.get());
    UpdateRegistrations(installer);
    LeaveDelayedUpgradeToolCommands(commands);
    Report(95);
    SetLastStatusBits(installer);
    commands.clear();
    helper.reset();
}

}  // namespace

void RunInstall(Installer& installer) {
    RegisterCommonAppDataFolderPlaceholder();
    ChooseFeatures(installer);
    SetupLog::Info("prepare_transaction finished OK.");
    LogAvailableSpace();

    CompleteDependencies(installer);
    // Refused while nothing has changed: erasing a package the same run puts back.
    if (!NewtActive) installer.CheckRemovalsNotInstalled();
    SetupLog::Info("Dependencies check finished OK.");
    Report(10);

    // Outside the try block: a failed unload throws before oldModuleOut has a value, so nothing is
    // recorded that could be put back.
    bool oldModuleOut = UnloadOldBlockDeviceModule(installer);
    Report(15);
    try {
        // Failures before the services are stopped, such as missing account data, are caught only
        // here; for later ones the inner handler has already reloaded the module and cleared the
        // flag.
        RunInstallSteps(installer, oldModuleOut);
    } catch (...) {
        ReloadOldBlockDeviceModule(oldModuleOut);
        throw;
    }
}
