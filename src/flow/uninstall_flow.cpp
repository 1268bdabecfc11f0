#include "flow/uninstall_flow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/text_conversion.h"
#include "files/resource_temp_dir.h"
#include "flow/dkms_autoinstaller.h"
#include "flow/final_screen.h"
#include "flow/installed_product.h"
#include "flow/installer.h"
#include "flow/transaction_run.h"
#include "kmod/secure_boot_signing.h"
#include "registration/register_helper.h"
#include "setup/command_line_options.h"
#include "setup/distro_detection.h"
#include "setup/file_report.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/newt_functions.h"
#include "setup/run_directories.h"
#include "setup/service_control.h"
#include "setup/setup_log.h"
#include "setup/system_helpers.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

const std::vector<std::pair<const char*, const char*>> kKeptFiles = {
    {"/opt/veltrano/management_agent/var/vantel/", "reg.yml"},
    {"/var/lib/Veltrano/AccountServer/", "account_server.db"},
};
const char* const kWholeDirectories[] = {"/opt/veltrano", "/var/log/veltrano"};
const char* const kLockFiles[] = {
    "/tmp/veltrano_secenv.lock",
    "/tmp/.SharedMutex_veltrano_tape_db",
    "/tmp/.SharedMutex_Veltrano Scheduler2 LogFlagsSharedMutex",
};
constexpr int kDeactivateAttempts = 5;

// The features whose presence decides the roles and services.
struct Features {
    bool agent = false;
    bool storageNode = false;
    bool managementServer = false;
};

Features FindFeatures(Installer& installer) {
    PackageList& installed = installer.mainTransaction->InstallList();
    Features features;
    features.agent = installed.FindPackage("RestorviaAgent") != nullptr;
    features.storageNode = installed.FindPackage("StorageServer") != nullptr;
    features.managementServer =
        installed.FindPackage("VeltranoCentralizedManagementServer") != nullptr;
    return features;
}

std::string CommandTool() {
    return Common::FindProgram("veltcmd");
}

void DeactivateBootmend() {
    const std::string tool = CommandTool();
    if (tool.empty()) return;
    std::string state;
    if (RunCommand(Common::QuoteShellArgument(tool) + " state qsrm 2>&1", state) != 0 ||
        state.find("Activated") == std::string::npos)
        return;
    const std::string command = Common::QuoteShellArgument(tool) + " deactivate qsrm";
    for (int attempt = 1; attempt <= kDeactivateAttempts; ++attempt) {
        SetupLog::Info("Deactivating QSRM ...");
        std::string output;
        const int status = RunCommand(command, output);
        if (status == 0 || output.find("Veltrano Bootmend deactivated") != std::string::npos) {
            SetupLog::Info("QSRM was successfully deactivated");
            return;
        }
        SetupLog::Info("Failed to deactivate QSRM");
        if (attempt < kDeactivateAttempts) ::sleep(1);
    }
}

void OfferKelzoneDeletion() {
    if (!ListDisks()) return;
    if (!AskDelete(MessageToLocal(Common::Msg::UninstallTitle),
                   MessageToLocal(Common::Msg::UninstallKelzoneDetected), 0, true))
        return;
    const std::string tool = CommandTool();
    if (tool.empty()) return;
    const int status =
        RunShell(Common::QuoteShellArgument(tool) + " --delete qsz > /dev/null 2>&1");
    ShowMessage(MessageToLocal(status == 0 ? Common::Msg::UninstallKelzoneDeleted
                                           : Common::Msg::UninstallKelzoneNotDeleted),
                MessageToLocal(Common::Msg::NewtOkButton));
}

// The interactive confirmation: true to purge. ExitError 0 for any answer but the first.
bool ConfirmUninstall(bool purge) {
    Newt::Component form = Newt::Form(nullptr, nullptr, 0);
    Newt::Component checkbox = nullptr;
    Newt::Grid row = MakeCheckboxRow(MessageToLocal(Common::Msg::UninstallPurgeCheckbox),
                                     GetScreenWidth() * 60 / 80, purge, &checkbox, nullptr);
    const int choice = AskChoice(MessageToLocal(Common::Msg::UninstallTitle),
                                 MessageToLocal(Common::Msg::UninstallConfirmation), "", row,
                                 MessageToLocal(Common::Msg::NewtNextButton),
                                 MessageToLocal(Common::Msg::NewtCancelButton), 0, nullptr, form);
    // The checkbox lives in the form: read before it goes.
    const bool checked = Newt::CheckboxGetValue(checkbox) == '*';
    Newt::FormDestroy(form);
    if (choice != 0) throw ExitError(0);
    return checked;
}

void RunPostMountScript() {
    const std::string script = GetProductDir() + "/post_mount.py";
    if (::access(script.c_str(), X_OK) == 0)
        RunShell(Common::QuoteShellArgument(script) + " --purge > /dev/null 2>&1");
}

// A registration left on the management server shows a machine that is gone: a warning. Without
// the tool there is nothing this run can do, and nothing it tried.
void UnregisterRole(const char* role) {
    if (UnregisterAgent(role)) return;
    if (::access(RegisterAgentPath().c_str(), X_OK) != 0) {
        SetupLog::Info("No registration tool: the %s registration is not removed", role);
        return;
    }
    FileReport::Instance().AddWarning(Common::Msg::UnregistrationFailed, {role});
}

void Unregister(const Features& features) {
    if (features.agent) UnregisterRole("vad");
    if (features.storageNode) UnregisterRole("qsn");
}

// The services that were stopped, in the order they were: "veltrano_rsm" first when it was
// (it is started again at the end).
std::vector<const char*> StopServices(const Features& features) {
    std::vector<const char*> names;
    if (features.storageNode || features.agent) names.push_back("veltrano_rsm");
    if (features.storageNode) names.push_back("veltrano_storageserver");
    if (features.managementServer) {
        for (const char* name :
             {"veltrano_monitoring_service", "veltrano_web_service", "veltrano_zmqgw",
              "veltrano_qms", "veltrano_qsm", "management_vantel"})
            names.push_back(name);
    }
    if (features.agent) {
        names.push_back("veltrano_vad");
        if (!HasLinuxFlag(LV_NO_VANTEL)) {
            names.push_back("vantel");
            names.push_back("active-protection");
        }
        names.push_back("emergency-updater");
        names.push_back("veltrano_schedule");
    }
    for (const char* name : names) StopService(name);
    return names;
}

// A removal that fails leaves the product (or what is left of it) running as it was; a service
// whose package already went is passed over by StartService.
void RestartStoppedServices(const std::vector<const char*>& names) {
    SetupLog::Info("The uninstall ends early; starting the stopped services again.");
    for (const char* name : names) StartService(name);
}

void DeleteDmsRoleFile() {
    const std::string path = GetDmsRoleFilePath();
    if (path.empty() || ::access(path.c_str(), R_OK) != 0) return;
    if (::unlink(path.c_str()) != 0)
        SetupLog::Warning("Failed to delete '%s': %s", path.c_str(), std::strerror(errno));
}

// True when path lies in (or is) directory.
bool IsInside(const std::string& path, const std::string& directory) {
    if (path.compare(0, directory.size(), directory) != 0) return false;
    return path.size() == directory.size() || path[directory.size()] == '/' ||
           directory.back() == '/';
}

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The uninstall directories of the vendor's other products. The product's own never counts,
// whatever it still holds: without records the run does not know its custom files, and its
// uninstaller left in place is no product of anyone else's.
std::vector<std::string> OtherProductsUninstallDirs(const Installer& installer) {
    std::u16string own;
    installer.GetUninstallDir(own);
    const std::string ownDirectory = Common::ConvertToUtf8(own);
    std::vector<std::string> directories;
    CollectUninstallDirs(directories);
    std::erase(directories, ownDirectory);
    return directories;
}

// A path the uninstall meant to remove and could not: a warning of the run.
void WarnKept(const std::string& path, const std::string& reason) {
    FileReport::Instance().AddWarning(Common::Msg::UninstallPathKept, {path, reason});
}

bool IsDirectoryItself(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether PATH is the directory where runs make their libraries' private directories, or one
// above it: a run may make one there at any moment, also while the purge is under way.
bool LeadsToRunDirectories(const std::string& path) {
    static const std::string base = [] {
        try {
            std::string directory = Common::ConvertToUtf8(EnterpriseInstaller::GetDefaultTempDirPath());
            while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
            return directory;
        } catch (const Common::Error&) {
            return std::string();
        }
    }();
    return !base.empty() && IsInside(base, path) && IsDirectoryItself(path);
}

// "rm -rf" of the path, but the private directories of a run that lives (an install that waits
// for this uninstall to end) and the kept files stay, with the directories that lead to them.
// A kept file never leaves its place, so an uninstall killed half-way loses none: the next one
// removes the rest around it.
void RemoveKeeping(const std::string& path, const std::vector<std::string>& kept, int depth) {
    const bool holdsKept = std::any_of(kept.begin(), kept.end(), [&](const std::string& file) {
        return IsInside(file, path);
    });
    if (!holdsKept) {
        // A run's own directory goes under its lock, so a run that takes it meanwhile keeps it;
        // another run's live one (a second uninstall waiting for this one) is that run's to
        // remove, not something this one leaves behind.
        switch (RemoveDeadRunDirectory(path)) {
            case RunDirectoryState::kLive:
                SetupLog::Info("'%s' is the directory of a live run, which stays", path.c_str());
                return;
            case RunDirectoryState::kRemoved:
                return;
            case RunDirectoryState::kOwn:
            case RunDirectoryState::kNone:
                break;
        }
    }
    // Where a run may make its directory, the levels go entry by entry and then by rmdir: an
    // "rm -rf" of one would take a run's directory made after the look for live ones with it.
    const bool entryByEntry = LeadsToRunDirectories(path);
    if (!holdsKept && !entryByEntry && !HoldsLiveRunDirectory(path)) {
        RunOnPath("rm -rf ", path);
        struct stat left {};
        if (::lstat(path.c_str(), &left) == 0) WarnKept(path, "rm -rf left it");
        return;
    }
    if (std::find(kept.begin(), kept.end(), path) != kept.end()) return;
    if (!holdsKept && !entryByEntry) {
        SetupLog::Info("'%s' holds the directory of a live run, which stays", path.c_str());
        if (depth > 2) {
            WarnKept(path, "it holds the files of a setup program that is running");
            return;
        }
    }
    // Never through a link: what it leads to is not the product's to sort, and a link that leads
    // to a kept file stays with all behind it (the purge takes the link alone).
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            SetupLog::Info("'%s' is a link; it stays with what it leads to", path.c_str());
        return;
    }
    std::vector<std::string> entries;
    if (DIR* listing = ::fdopendir(fd)) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") entries.push_back(path + "/" + name);
        }
        ::closedir(listing);
    } else {
        Common::SafeClose(fd);
    }
    for (const std::string& entry : entries) RemoveKeeping(entry, kept, depth + 1);
    if (!entryByEntry || ::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    // What stays in it was said as it stayed (a kept file, a live run's directory), or came
    // meanwhile: a run's new directory.
    if (errno == ENOTEMPTY || errno == EEXIST) {
        if (!holdsKept && HoldsLiveRunDirectory(path))
            SetupLog::Info("'%s' holds the directory of a live run, which stays", path.c_str());
        return;
    }
    WarnKept(path, std::strerror(errno));
}

// Removes the product's directories around the kept files, and its lock files.
void RemoveProductFiles(const std::string& brand, const std::vector<std::string>& prefixes,
                        const std::vector<std::string>& kept) {
    if (!brand.empty())
        for (const std::string& prefix : prefixes) RemoveKeeping(prefix + brand, kept, 0);
    for (const char* directory : kWholeDirectories) RemoveKeeping(directory, kept, 0);
    for (const char* lock : kLockFiles) {
        if (::unlink(lock) != 0 && errno != ENOENT)
            SetupLog::Warning("Failed to delete '%s': %s", lock, std::strerror(errno));
    }
}

// The purge takes the product's module-signing key with it; the administrator is told how to
// take the key out of the firmware too, which the program cannot do for them.
void PurgeSigningKey() {
    // A private key left behind can still sign modules this machine's firmware accepts.
    if (!SecureBootUtils::RemoveSigningKey())
        FileReport::Instance().AddWarning(
            "The product's module-signing key could not be removed completely (see the setup "
            "log)");
    const std::string text = SecureBootUtils::EnrolledKeyRemovalText();
    if (text.empty()) return;
    SetupLog::Info("%s", text.c_str());
    const std::unique_ptr<char[]> local(
        ConvertToLocal(Processor::String::FromUString(Common::ConvertFromUtf8(text))));
    ShowMessage(local != nullptr ? local.get() : text.c_str(),
                MessageToLocal(Common::Msg::NewtOkButton));
}

// The end of a removal: success only when nothing stayed that the run meant to remove.
void ShowOutcome() {
    FileReport& report = FileReport::Instance();
    report.NoteSetupLogLoss(false);
    if (!report.HasWarnings()) {
        ShowMessage(MessageToLocal(Common::Msg::UninstallDone),
                    MessageToLocal(Common::Msg::NewtOkButton));
        return;
    }
    const std::string text = std::string(MessageToLocal(Common::Msg::UninstallDoneWithWarnings)) +
                             WarningLines(report.Warnings());
    ShowMessage(text.c_str(), MessageToLocal(Common::Msg::NewtOkButton));
}

}  // namespace

bool ListDisks() {
    const std::string tool = CommandTool();
    if (tool.empty()) return false;
    std::string output;
    return RunCommand(Common::QuoteShellArgument(tool) + " list disks 2>/dev/null", output) == 0 &&
           output.find("VELTRANO QX") != std::string::npos;
}

void RunUninstall(Installer& installer) {
    // Nothing to remove: said plainly, and nothing is asked, stopped or removed. Any trace of an
    // install counts, so an interrupted install or uninstall is finished by this one.
    const InstalledProduct product = FindInstalledProduct(installer);
    if (!product.Any()) {
        std::u16string uninstallDir;
        installer.GetUninstallDir(uninstallDir);
        SetupLog::Info("Nothing to uninstall: '%s' does not exist",
                       Common::ConvertToUtf8(uninstallDir).c_str());
        // Opening the settings made their directory; empty, it is no settings of the product.
        const std::string brand = GetBrandName();
        if (!brand.empty()) ::rmdir(("/etc/" + brand).c_str());
        ShowMessage(MessageToLocal(Common::Msg::UninstallNotInstalled),
                    MessageToLocal(Common::Msg::NewtOkButton));
        return;
    }
    const char* waitText = MessageToLocal(Common::Msg::UninstallPleaseWait);
    const std::string brand = ResourceStringOr("brand_name", "");
    const char* home = std::getenv("HOME");
    std::vector<std::string> prefixes = {std::string(home ? home : "") + "/.",
                                         "/usr/lib/",
                                         "/var/lib/",
                                         "/var/log/",
                                         "/var/run/",
                                         "/var/cache/"};

    DeactivateBootmend();
    OfferKelzoneDeletion();

    bool purge = Options::NoPurge == 0;
    if (NewtActive != 0) purge = ConfirmUninstall(purge);
    std::vector<std::string> kept;
    if (purge) {
        SetupLog::Info("Purge mode selected, configuration files will be erased");
        prefixes.emplace_back("/etc/");
    } else {
        for (const auto& [directory, name] : kKeptFiles) {
            const std::string path = std::string(directory) + name;
            if (::access(path.c_str(), R_OK) == 0) kept.push_back(path);
        }
    }

    ShowInfoWindow(50, 7, nullptr, "%s", waitText);
    installer.mainTransaction->CheckDependencies(nullptr);
    AddUnrecordedPackages(*installer.mainTransaction, *installer.packageManager, product.packages);
    installer.mainTransaction->ExcludeRecordedPackages();
    const Features features = FindFeatures(installer);
    if (features.agent) RunPostMountScript();
    Unregister(features);
    const std::vector<const char*> stopped = StopServices(features);
    // A signal before the packages are gone starts them again, as a failed removal does.
    RestartOnSignal(stopped);
    const bool rsmStopped =
        !stopped.empty() && std::string_view(stopped.front()) == "veltrano_rsm";
    if (Options::Dms != 0 && features.agent) DeleteDmsRoleFile();
    try {
        RemoveSuperfluousPackages(installer);
    } catch (...) {
        RestartStoppedServices(stopped);
        RestartOnSignal({});
        throw;
    }
    RestartOnSignal({});
    CloseInfoWindow();

    std::vector<std::string> others = OtherProductsUninstallDirs(installer);
    if (others.empty()) {
        // While another product stays, the switch it may rely on stays too, with its record.
        if (!RestoreDkmsAutoinstaller())
            FileReport::Instance().AddWarning(Common::Msg::DkmsAutoinstallerNotRestored, {});
        RemoveProductFiles(brand, prefixes, kept);
        // Another product's modules may be signed by the same key: it stays with them.
        if (purge) PurgeSigningKey();
    } else {
        SetupLog::Info("Other products are installed; the product's directories are kept");
        // What a purge keeps for them is said, so --strict does not take it for a clean purge.
        if (purge)
            for (const std::string& prefix : prefixes)
                if (!brand.empty() && Exists(prefix + brand))
                    WarnKept(prefix + brand, "another product (" + others.front() + ") uses it");
    }

    if (rsmStopped) StartService("veltrano_rsm");
    ShowOutcome();
}
