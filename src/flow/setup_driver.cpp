#include "flow/setup_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/language.h"
#include "core/library_loader.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/resource.h"
#include "files/resource_temp_dir.h"
#include "flow/feature_availability.h"
#include "flow/final_screen.h"
#include "flow/install_flow.h"
#include "flow/installer.h"
#include "flow/startup_procedures.h"
#include "flow/uninstall_flow.h"
#include "kmod/kernel_build_checks.h"
#include "kmod/kernel_module_installer.h"
#include "kmod/kernel_module_utils.h"
#include "kmod/secure_boot_signing.h"
#include "packages/install_method.h"
#include "packages/install_transaction.h"
#include "registration/enhanced_security_api.h"
#include "registration/register_helper.h"
#include "registry/settings.h"
#include "registry/stored_language.h"
#include "setup/command_line_options.h"
#include "flow/compatibility_checks.h"
#include "setup/compliance_screen.h"
#include "setup/distro_detection.h"
#include "setup/file_report.h"
#include "setup/http_proxy_settings.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/newt_functions.h"
#include "setup/product_discovery.h"
#include "setup/registration_choices.h"
#include "setup/resource_extraction.h"
#include "setup/run_directories.h"
#include "setup/service_control.h"
#include "setup/setup_log.h"
#include "setup/signal_exit.h"
#include "setup/startup_files.h"
#include "setup/system_helpers.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"
#include "setup/trusted_path.h"
#include "text/ref_object.h"
#include "text/string.h"

std::string ProgramPath;

namespace {

constexpr char kInstallLockFile[] = "/tmp/mirrobel_inst.lock";
// In a directory only root writes.
constexpr char kRunLockFile[] = "/var/run/agentsetup.lock";
constexpr char kRpmGpgKeyDir[] = "/etc/pki/rpm-gpg";
constexpr char kAutoUpdateInstallerName[] = "linux_agent.inst";
constexpr char kDefaultTmpDir[] = "/var/tmp";
constexpr char kKestbdBusyDescription[] =
    "Kestbd kernel module was busy during update, please, reboot computer in suitable time";

// The file-name part of argv[0] as invoked, before ".inst" is cut.
std::string g_invokedName;
bool g_useInstalledFiles = false;
ExtractedFiles g_extractedFiles;

const char* Local(Common::MessageId message, int32_t width = 0) {
    return UStringToLocal(Common::GetMessageText(message), width);
}

[[noreturn]] void ThrowFatal(Common::MessageId message) {
    FatalError error;
    error.Format("%s", Local(message));
    throw error;
}

void PrintVersion() {
    std::printf("%i.%i.%i\n", kSetupVersionMajor, kSetupVersionMinor, kSetupVersionBuild);
}

void PrintProductInformation() { std::puts(PrintProductInfo(GetProductInfo()).c_str()); }

// Leaving the guarded steps, however they end, stops the settings library once it runs and
// removes the libraries extracted for loading, before any handler shows the outcome.
class GuardedRegion {
  public:
    GuardedRegion() = default;
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;
    ~GuardedRegion() {
        if (settingsStarted_) Settings::Deinitialize();
        UnlinkFile(g_extractedFiles);
    }
    void SettingsStarted() { settingsStarted_ = true; }

  private:
    bool settingsStarted_ = false;
};

// ---- the steps, in the order of a run ---------------------------------------------------------

void SetProgramNames(char* argv0) {
    if (argv0 == nullptr) return;
    char resolved[PATH_MAX];
    ProgramPath = ::realpath(argv0, resolved) != nullptr ? resolved : argv0;
    char* slash = std::strrchr(argv0, '/');
    ProgramName = slash != nullptr ? slash + 1 : argv0;
    g_invokedName = ProgramName;
}

// An uninstall in any spelling seen in the raw arguments, before the parse knows it.
bool g_uninstallSeen = false;

// True when the setup log could not be opened: a run without its log, which --strict fails.
bool g_logOpenFailed = false;

void OpenSetupLog() {
    if (FILE* log = SetupLog::OpenPrivately(kSetupLogPath)) {
        SetupLog::SetUnbuffered(log);
    } else if (getuid() == 0) {
        // Said as a failed write is; a user without root is told to run as root instead.
        std::fprintf(stderr, "Cannot write the setup log %s: %s\n", kSetupLogPath,
                     std::strerror(errno));
        g_logOpenFailed = true;
    }
    SetupLog::TakeAgentCoreLog();
    SetupLog::Info(" ");
    SetupLog::Info("Start %i.%i.%i", kSetupVersionMajor, kSetupVersionMinor, kSetupVersionBuild);
}

// The queries a raw argument answers at once; the uninstall switch seen early.
std::optional<int> ScanRawArguments(int argc, char** argv) {
    if (HasArgument(argc, argv, "--version") || HasArgument(argc, argv, "-v")) {
        PrintVersion();
        return 0;
    }
    if (HasArgument(argc, argv, "--product-info")) {
        PrintProductInformation();
        return 0;
    }
    if (HasParsedOption(argc, argv, "uninstall")) Options::Uninstall = 1;
    if (Options::Uninstall == 0) CollectProductInfos(GetBrandDir());
    return std::nullopt;
}

void AddExtractedFile(const std::string& path) {
    g_extractedFiles.push_back({path, g_useInstalledFiles});
}

// The program whose linking tells whether the system has the crypt library.
constexpr char kCryptUser[] = "/bin/passwd";

// Whether the run loads the installed copies of its libraries rather than extracting its own.
bool UsesInstalledFiles() {
    return !HasResource("libgcc_s.so.1") || std::getenv("VELTRANO_UNINSTALLER") != nullptr;
}

void LoadRuntimeLibraries() {
    g_useInstalledFiles = UsesInstalledFiles();
    SetupLog::Info("use_installed_files=%d", g_useInstalledFiles ? 1 : 0);
    if (g_useInstalledFiles) return;
    for (const char* library : {"libgcc_s.so.1", "libstdc++.so.6", "libssp.so.0"})
        AddExtractedFile(ExtractResource(library, library, true));
    if (FindLinkedLibrary("libcrypt.so.1", kCryptUser).empty())
        AddExtractedFile(ExtractResource("libcrypt.so.1", "libcrypt.so.1", true));
}

// Before the first extraction: the run's private directory, where every extracted library goes,
// is made by root alone, so without root the run could only end in that directory's failure.
void RequireRoot() {
    if (getuid() != 0) ThrowFatal(Common::Msg::RootRequired);
}

// Without root nothing is extracted: the system's parser answers --help, --usage and a bad
// option, and any other run stops at the root check after the parse.
void LoadPopt() {
    static constexpr const char* kNames[] = {"libpopt.so", "libpopt.so.0", nullptr};
    if (getuid() != 0) {
        if (!Common::try_load(kNames[0]) && !Common::try_load(kNames[1])) RequireRoot();
        return;
    }
    const std::string file = GetInstallSO("libpopt.so", g_useInstalledFiles, nullptr);
    std::string reason;
    const bool loaded =
        Common::try_load_system_or_extracted(kNames, file.c_str(), g_useInstalledFiles, reason);
    AddExtractedFile(file);
    if (!loaded) ThrowLibraryLoadFailure("libpopt.so", reason);
}

// The parser's messages name the program without a final ".inst".
void CutInstSuffix(char* argv0) {
    static constexpr char kSuffix[] = ".inst";
    if (argv0 == nullptr) return;
    char* found = std::strstr(argv0, kSuffix);
    if (found != nullptr && found[sizeof kSuffix - 1] == '\0') *found = '\0';
}

std::vector<char*>* ParseArguments(int argc, char** argv) {
    BuildPoptContext(argc, argv);
    std::vector<char*>* fileArguments = nullptr;
    if (Options::OptionsFile != nullptr)
        fileArguments = &ApplyOptionsFile(Options::OptionsFile, argc, argv);
    if (Options::AutoUpdate != 0) Options::Auto = Options::AutoUpdate;
    if (Options::NoPurge != 0 && Options::Uninstall == 0)
        ThrowFatal(Common::Msg::NoPurgeWithoutUninstall);
    return fileArguments;
}

// Secrets become 'X's in both vectors (so process listings show none) as soon as they are
// parsed, before the run waits for anything and before any is logged.
void MaskArguments(int argc, char** argv, std::vector<char*>* fileArguments) {
    for (const char* pattern : {"-password", "-token"}) HideSecretArguments(argc, argv, pattern);
    if (fileArguments != nullptr) {
        const int count = static_cast<int>(fileArguments->size());
        for (const char* pattern : {"-password", "-token"})
            HideSecretArguments(count, fileArguments->data(), pattern);
    }
}

void LogArguments(int argc, char** argv, std::vector<char*>* fileArguments) {
    for (int i = 0; i < argc; ++i) SetupLog::Info("Cmd line opt:'%s'", argv[i] ? argv[i] : "");
    if (fileArguments != nullptr)
        for (const char* argument : *fileArguments)
            SetupLog::Info("File opt:'%s'", argument ? argument : "");
}

void CheckProxyOptions() {
    if (Options::HttpProxyHost == nullptr &&
        (Options::HttpProxyPort != 0 || Options::HttpProxyLogin != nullptr ||
         Options::HttpProxyPassword != nullptr))
        ThrowFatal(Common::Msg::HttpProxyHostMissing);
    CheckUserProxyOptions();
}

void ForceAutoUpdateByName() {
    if (Options::AutoUpdate != 0 || g_invokedName != kAutoUpdateInstallerName) return;
    SetupLog::Warning("Forcing auto-update mode because of installer name \"%s\".",
                      g_invokedName.c_str());
    Options::AutoUpdate = 1;
}

void SetUpOpenSslLibraries() {
    SetUpOpenSsl(GetInstallSO, g_useInstalledFiles, Options::FipsMode != 0, g_extractedFiles);
}

void StartReport() {
    FileReport& report = FileReport::Instance();
    if (Options::Uninstall != 0) report.SetReportingOff();
    report.SetStage(FileReport::kInitialize, 15);
    ArmSignalExit(&report);
}

// Runs on one machine go one after another: an uninstall removes what installs write, and two
// installs would meet in one rpm transaction lock and one set of records. Each holds the run
// lock exclusively; the later run waits for it. True when it waited.
bool HoldRunLock() {
    const int fd = ::open(kRunLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetupLog::Warning("Cannot open the run lock %s: %s", kRunLockFile, std::strerror(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
    SetupLog::Info("Waiting for another run of the setup program to end (%s).", kRunLockFile);
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    SetupLog::Info("The other run ended.");
    // Held until the process ends.
    return true;
}

// What the run read of the machine before it waited was the other run's state, which that run
// may have changed since (an uninstall removes the products and the stored language, an install
// replaces a version): read again.
void ReadMachineStateAgain() {
    Common::ApplyStoredLanguage();
    if (Options::Uninstall == 0) RecollectProductInfos(GetBrandDir());
}

// Leftovers of runs that died without cleaning up (SIGKILL, power loss); a live run's
// directories are locked and stay.
void SweepDeadRuns() {
    SweepOptionsFiles();
    SweepDeadRunDirectories(GetTempRoot(), "RPMS.");
    SweepDeadRunDirectories(GetTempRoot(), "rpmkey.");
    for (const char* prefix : {"def_config.", "blinkio26_modules.lst.", "fsguard.lst."})
        SweepDeadRunDirectories(GetTempRoot(), prefix);
    std::u16string runParent;
    try {
        runParent = EnterpriseInstaller::GetDefaultTempDirPath();
    } catch (const Common::Error&) {
        return;
    }
    SweepDeadRunDirectories(Common::ConvertToUtf8(runParent), "agentsetup.");
}

void PrepareAutoUpdate() {
    if (Options::AutoUpdate == 0) return;
    ValidateFreeSpace();
    // Also forces --skip-kestbd-unload.
    DetachFromCgroup();
}

void ApplyLanguageAndSettings(GuardedRegion& region) {
    FileReport& report = FileReport::Instance();
    if (Options::Language != nullptr) {
        Common::SetLanguage(Options::Language);
        SetupLog::Info("Force language %s.", Options::Language);
    }
    report.SetStage(FileReport::kInitialize, 20);
    CreateTextConverter();
    StartSettings();
    region.SettingsStarted();
    report.SetStage(FileReport::kInitialize, 90);
}

// Root keeps its run's directories below the temporary root and installs what the bundle
// holds: one another user can change (or replace through a directory above it) would let that
// user choose the keys root imports and the packages it installs. Refused before the sweep, the
// first step that changes anything there.
void RequireTrustedPath(const char* option, const char* given, const char* resolved,
                        bool directory) {
    struct stat info {};
    if (::stat(resolved, &info) != 0) {
        // Gone since it was resolved: a bundle fails where it is opened, a directory here.
        if (!directory) return;
        const int error = errno;
        FatalError failure;
        failure.FormatText(Common::GetMessageText(Common::Msg::TmpDirResolveFailed), given,
                           std::strerror(error));
        throw failure;
    }
    const PathTrust trust = CheckTrustedPath(resolved, info, directory);
    if (trust.problem == PathTrust::kTrusted) return;
    FatalError failure;
    failure.Format("%s", UntrustedPathText(option, given, trust).c_str());
    throw failure;
}

void ResolvePaths() {
    if (Options::TmpDir != nullptr) {
        char resolved[PATH_MAX];
        if (::realpath(Options::TmpDir, resolved) == nullptr) {
            const int error = errno;
            FatalError failure;
            failure.FormatText(Common::GetMessageText(Common::Msg::TmpDirResolveFailed),
                               Options::TmpDir, std::strerror(error));
            throw failure;
        }
        RequireTrustedPath("--tmp-dir", Options::TmpDir, resolved, true);
        SetTempRoot(resolved);
    } else {
        SetTempRoot(kDefaultTmpDir);
    }
    if (Options::PackagesBundle != nullptr) {
        static std::string bundle;
        char resolved[PATH_MAX];
        if (::realpath(Options::PackagesBundle, resolved) != nullptr) {
            RequireTrustedPath("--packages-bundle", Options::PackagesBundle, resolved, false);
            bundle = resolved;
            Options::PackagesBundle = bundle.c_str();
        }
    }
}

// The list queries end the run here; the report tells whether the list could be given.
std::optional<int> AnswerListQueries() {
    FileReport& report = FileReport::Instance();
    if (Options::BlinkioList != 0 || Options::FsguardList != 0) {
        std::vector<std::string> lines;
        ReadResourceLines(lines, Options::BlinkioList != 0 ? "blinkio26_modules.lst" : "fsguard.lst");
        for (const std::string& line : lines) std::puts(line.c_str());
        report.SetResult(FileReport::kSuccess, 0, "");
        return 0;
    }
    if (Options::ComponentsList != 0) {
        const int status = PrintComponentsList();
        if (status == 0)
            report.SetResult(FileReport::kSuccess, 0, "");
        else
            report.SetResult(FileReport::kFailed, 1, "");
        return status;
    }
    return std::nullopt;
}

void SetDistributionEnvironment() {
    if (Options::Debug != 0) SetupLog::SetLevel(SetupLog::kDebug);
    if (HasLinuxFlag(LV_NO_VANTEL)) setenv("VTL_SERVERLESS", "1", 1);
}

void FinishNewt() { Newt::Finished(); }

void StartTextInterface() {
    if (Options::Auto != 0) {
        SetupLog::Info("Unattended install mode.");
        return;
    }
    static constexpr const char* kNames[] = {"libnewt.so", "libnewt.so.0.52", nullptr};
    const std::string slang = GetInstallSO("libslang.so", g_useInstalledFiles, nullptr);
    const std::string newt = GetInstallSO("libnewt.so", g_useInstalledFiles, nullptr);
    std::string reason;
    if (!Common::try_load_system_or_extracted_pair(kNames, newt.c_str(), slang.c_str(),
                                                   g_useInstalledFiles, reason))
        ThrowLibraryLoadFailure("libnewt.so", reason);
    Newt::Init();
    std::atexit(FinishNewt);
    Newt::Cls();
    NewtActive = 1;
    Newt::PushHelpLine(Local(Common::Msg::SetupHelpLine, 0));
    Newt::DrawRootText(0, 0, Local(Common::Msg::SetupTitle, -1));
}

void ReportPrerequisitesChecked() {
    FileReport& report = FileReport::Instance();
    report.SetStage(FileReport::kInstallPrerequisites, 50);
    report.SetStage(FileReport::kInstall, 0);
}

Installer& CreateInstallerState() {
    ShowInfoWindow(50, 5, nullptr, "%s", Local(Common::Msg::SetupInitializing));
    Installer& installer = Installer::Instance(Options::Uninstall != 0);
    CloseInfoWindow();
    if (HasLinuxFlag(LV_DKMS_EXPLICIT_MODULES_DIR_KERNEL)) {
        SetupLog::Info("Explicitly setting ADDON_MODULES_DIR=kernel for dkms.");
        setenv("ADDON_MODULES_DIR", "kernel", 1);
    }
    return installer;
}

void RunStartupChecks(const InstallContext& context) {
    RunUpgradeTests(context);
    ShowSystemIssues();
    FileReport& report = FileReport::Instance();
    report.SetStage(FileReport::kInstall, 2);
    LogAvailableSpace();
    report.SetStage(FileReport::kInstall, 3);
    check_kernel_version();
    SetupLog::Info("check_kernel_version finished OK.");
}

void InstallPackagesKey() {
    const std::string name = ResourceStringOr("rpm_gpg_key_name", "RPM-GPG-KEY-Veltrano-2");
    const std::string path = std::string(kRpmGpgKeyDir) + "/" + name;
    if (access(kRpmGpgKeyDir, X_OK) != 0 || access(path.c_str(), R_OK) == 0) return;
    ExtractResource(name.c_str(), path.c_str(), false);
    SetupLog::Info("GPG key installed to %s", path.c_str());
}

void CompleteInstall(Installer& installer) {
    if (installer.installContext->IsOtherVersionInstalled()) RemoveSchedulerSection();
    if (ShouldAskEnhancedSecurity(*installer.installContext, false))
        AskEnhancedSecurityPassword(EnhancedSecurity::CreateEnhancedSecurityApi());
    FileReport::Instance().NoteSetupLogLoss(false);
    ShowFinalScreen(*installer.mainTransaction);
    Common::SetAndStoreLanguage(GetCatalogueLanguage().c_str());
    if (HasLinuxFlag(LV_USE_CIFS_MOUNT)) AppendLine("export NOSMBFS=1\n");
    if (NewtActive != 0) Newt::Finished();
}

// The module sets the install asked for and could not install; a pdb installer installs none.
std::vector<std::string> g_notInstalledModules;

void CollectNotInstalledModules(const Installer& installer) {
    if (!installer.pdb) KernelModuleInstaller::Instance().GetNotInstalledSets(g_notInstalledModules);
}

// The report's description of the failed module sets: the final screen's lines, one sentence each.
std::string NotInstalledModulesText() {
    std::string text;
    for (const std::string& name : g_notInstalledModules) {
        std::string line = LocalMessage(Common::Msg::KmodStatusNotInstalled, {name});
        if (line.starts_with("- ")) line.erase(0, 2);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (!text.empty()) text += ' ';
        text += line;
    }
    return text;
}

// Steps of the guarded region. An ending value is the exit status of a run that ends before
// the install is done (a query, a list, an uninstall); none means the install flow finished.
std::optional<int> RunGuardedSteps(int argc, char** argv) {
    GuardedRegion region;
    OpenSetupLog();
    // As soon as the log is there, and before the first extraction, so a signal never leaves
    // extracted files behind; an uninstall, seen in the raw arguments in any of its spellings,
    // reports nothing.
    if (HasParsedOption(argc, argv, "uninstall")) Options::Uninstall = 1;
    g_uninstallSeen = Options::Uninstall != 0 || HasParsedOption(argc, argv, "purge");
    ArmSignalExit(nullptr, g_uninstallSeen);
    // The linker's answer for the libraries comes while the start goes on.
    QueriesAhead ahead;
    if (getuid() == 0 && !UsesInstalledFiles()) ahead.Start(LinkedLibraryQuery(kCryptUser), true, true);
    LogAvailableSpace();
    if (std::optional<int> answered = ScanRawArguments(argc, argv)) return answered;
    if (getuid() == 0) LoadRuntimeLibraries();
    LoadPopt();
    CutInstSuffix(argv[0]);
    std::vector<char*>* fileArguments = ParseArguments(argc, argv);
    MaskArguments(argc, argv, fileArguments);
    // The parse may have found an uninstall the raw scan did not (an options file's line).
    ArmSignalExit(nullptr);
    RequireRoot();
    if (HoldRunLock()) ReadMachineStateAgain();
    ApplyRegistrationChoices();
    LogArguments(argc, argv, fileArguments);
    CheckProxyOptions();
    CheckRegistrationTransport();
    if (IsKestbdUnloadSwitchSet()) Options::SkipKestbdUnload = 1;

    SetupLog::Info("Fips mode: %d", Options::FipsMode);
    if (Options::Version != 0) {
        PrintVersion();
        return 0;
    }
    if (Options::ProductInfo != 0) {
        PrintProductInformation();
        return 0;
    }
    ForceAutoUpdateByName();
    SetUpOpenSslLibraries();
    StartReport();
    FileReport::Instance().NoteSetupLogLoss(g_logOpenFailed);
    PrepareAutoUpdate();
    ApplyLanguageAndSettings(region);
    ArmSignalExit(&FileReport::Instance());
    ResolvePaths();
    SweepDeadRuns();

    FileReport::Instance().SetStage(FileReport::kInstallPrerequisites, 0);
    LogAvailableSpace();
    if (std::optional<int> listed = AnswerListQueries()) return listed;
    SetDistributionEnvironment();
    StartTextInterface();
    ReportPrerequisitesChecked();
    Installer& installer = CreateInstallerState();

    if (installer.uninstall) {
        installer.mainTransaction->SortByDependencies();
        RunUninstall(installer);
        // No report, but the status says it: what stayed was told in the final text.
        if (Options::Auto != 0 && Options::Strict != 0 && FileReport::Instance().HasWarnings())
            return 1;
        return 0;
    }
    RunStartupChecks(*installer.installContext);
    InstallPackagesKey();
    FileReport::Instance().SetStage(FileReport::kInstall, 5);
    LogAvailableSpace();
    RunInstall(installer);
    CollectNotInstalledModules(installer);
    CompleteInstall(installer);
    return std::nullopt;
}

// The end of a finished install: final log line, the reboot asked for, the report result.
int FinishInstall() {
    unlink(kInstallLockFile);
    SetupLog::Info("Finished %i.%i.%i status=0x%X\n", kSetupVersionMajor, kSetupVersionMinor,
                   kSetupVersionBuild, InstallStatus);
    LogAvailableSpace();
    if (GetSecureBootState() == kSecureBootRestartChosen) {
        SetupLog::Info("Calling reboot");
        Common::RunAndWait("reboot");
    }
    FileReport& report = FileReport::Instance();
    if (Options::Auto != 0 && Options::Strict != 0 && !g_notInstalledModules.empty()) {
        report.SetResult(FileReport::kFailed, kKernelModuleNotInstalledCode,
                         NotInstalledModulesText());
        return 1;
    }
    // A run whose log or report is not whole, or whose report holds warnings, did not do all.
    report.NoteSetupLogLoss(g_logOpenFailed);
    if (Options::Auto != 0 && Options::Strict != 0 &&
        (report.WriteFailed() || report.HasWarnings())) {
        // The warnings are the description; a report that lost lines says so itself.
        report.SetResult(FileReport::kFailed, 1,
                         report.HasWarnings()
                             ? ""
                             : Common::SubstitutePlaceholders(
                                   Common::ConvertToUtf8(
                                       Common::GetMessageText(Common::Msg::ReportIncomplete)),
                                   {report.Path()}));
        return 1;
    }
    if (Options::Auto != 0 && Options::Strict != 0 && InstallStatus != 0xFFFFFFFFu) {
        report.SetResult(FileReport::kFailed, InstallStatus, "");
        return 1;
    }
    const bool kestbdBusy =
        Options::SkipKestbdUnload != 0 && (InstallStatus & kStatusBlockModuleUnloaded) == 0;
    report.SetResult(FileReport::kSuccess, 0, kestbdBusy ? kKestbdBusyDescription : "");
    return 0;
}

// The description an installer error shows; an empty one counts as none.
const char* DescriptionOr(const Error& error, Common::MessageId fallback) {
    return *error.Description() != '\0' ? error.Description() : Local(fallback);
}

int ReportFailure(const char* text) {
    WarningBox("%s", text);
    FileReport::Instance().SetResult(FileReport::kFailed, 1, text);
    return 1;
}

}  // namespace

int EndRunByException() {
    // An uninstall reports nothing, also when it fails before the report was switched off.
    if (Options::Uninstall != 0 || g_uninstallSeen) FileReport::Instance().SetReportingOff();
    try {
        throw;
    } catch (const FatalError& error) {
        return ReportFailure(DescriptionOr(error, Common::Msg::FatalErrorFallback));
    } catch (const TransactionError& error) {
        if (error.Stream() != nullptr) ShowErrorObject(error.Stream());
        FileReport::Instance().SetResult(FileReport::kFailed, 1, "Transaction Error");
        return 1;
    } catch (const QuietExit& exit) {
        return exit.Code();
    } catch (const ExitError& error) {
        FileReport::Instance().SetResult(FileReport::kFailed, static_cast<uint32_t>(error.Code()),
                                         "Exit Error");
        return error.Code();
    } catch (const Error& error) {
        return ReportFailure(DescriptionOr(error, Common::Msg::UnknownErrorFallback));
    } catch (const Common::Error& error) {
        // The chain with its codes and source lines is for the log; the user and the report
        // get the message alone.
        SetupLog::Error("The run ends on: %s",
                        Common::ConvertToUtf8(Common::ErrorToText(error)).c_str());
        // The message alone may not say which file failed, or why (a read-only /etc).
        std::u16string text = Common::ConvertFromUtf8(Common::ErrorUserText(error));
        if (text.empty()) text = Common::GetMessageText(Common::Msg::UnknownErrorFallback);
        char* local = ConvertToLocal(Processor::String::FromUString(text));
        WarningBox("%s", local != nullptr ? local : "");
        delete[] local;
        FileReport::Instance().SetResult(FileReport::kFailed, error.Code(),
                                         Common::ConvertToUtf8(text));
        return 1;
    } catch (const std::exception& error) {
        // Not of the installer's families (memory exhausted, say): still a failed run, never an
        // abort that leaves the report without its result.
        const char* what = error.what();
        return ReportFailure(what != nullptr && *what != '\0'
                                 ? what
                                 : Local(Common::Msg::UnknownErrorFallback));
    } catch (...) {
        return ReportFailure(Local(Common::Msg::UnknownErrorFallback));
    }
}

int SetupMain(int argc, char** argv) {
    Processor::EnsureInitialized();
    // Terminal widths are measured in the user's character type.
    std::setlocale(LC_CTYPE, "");
    SetProgramNames(argc > 0 ? argv[0] : nullptr);
    Common::ApplyStoredLanguage();
    try {
        if (std::optional<int> ended = RunGuardedSteps(argc, argv)) return *ended;
        return FinishInstall();
    } catch (...) {
        return EndRunByException();
    }
}
