/*
 * Takes the product's kernel module sets through installing, loading and signing, and reports how
 * far each one got. Init builds the holders from the packages of the transaction and has to run
 * first, because the other methods work on that map. InstallSet raises a holder's three flags in
 * order, each only after the one before it. The package list, the list of sets not installed and
 * the status text are all derived from the same holders, so the last two are meaningful once
 * InstallModules has run.
 */
#include "kmod/kernel_module_installer.h"

#include <algorithm>
#include <mutex>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/text_conversion.h"
#include "kmod/dkms_build.h"
#include "kmod/kernel_build_checks.h"
#include "kmod/kernel_module_utils.h"
#include "kmod/secure_boot_signing.h"
#include "kmod/system_facts.h"
#include "kmod/uefi_secure_boot.h"
#include "kmod/weak_modules.h"
#include "packages/install_transaction.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

namespace {

// One object for the process, so that both sets go through the same answer instead of each
// starting anew.
OnceAnswer& PrerequisitesAnswer() {
    static OnceAnswer answer;
    return answer;
}

OnceAnswer& WeakModulesAnswer() {
    static OnceAnswer answer;
    return answer;
}

bool IsListedKernel(const char* list) {
    std::vector<std::string> lines;
    ReadResourceLines(lines, list);
    const std::string release = Kmod::KernelRelease();
    // The whole line must equal the release: an entry for "5.14.0-70" does not cover
    // "5.14.0-70.1".
    return std::find(lines.begin(), lines.end(), release) != lines.end();
}

// A catalogue paragraph in the terminal's code page.
std::string Paragraph(Common::MessageId message, const std::string& address) {
    return LocalMessage(message, {address});
}

// A property of a package as UTF-8.
std::string PropertyOf(PackageImpl& package, PackageProperty property) {
    Processor::String value;
    package.GetProperty(property, value);
    const std::u16string wide = value.ToUString();
    std::string text;
    Common::Utf16ToUtf8(text, wide.c_str(), wide.size());
    return text;
}

// Closes the quote that TEXT leaves open around the key. Being noreturn, it lets the callers use
// their iterator right after the test.
[[noreturn]] void RaiseUnknownSet(const char* text, const std::string& key,
                                  Common::ErrorLocation location) {
    const std::string message = std::string(text) + key + "' not found";
    throw Common::Error(kKernelModuleError, message.c_str(), location);
}

}  // namespace

// A precompiled set overrides the forced weak install: with both arguments true,
// IsForceWeakInstall is false and InstallSet goes to dkms.
KernelModuleHolder::KernelModuleHolder(std::string name, std::string version,
                                       std::vector<std::string> moduleNames,
                                       bool isForceWeakInstall, bool isBinary, bool isInstalled)
    : Name(std::move(name)),
      Version(std::move(version)),
      modules(std::move(moduleNames)),
      IsForceWeakInstall(isForceWeakInstall && !isBinary),
      IsBinary(isBinary),
      IsInstalled(isInstalled) {
    SetupLog::Info(
        "KernelModuleHolder: Name=<%s> Version=<%s> IsForceWeakInstall=%d IsBinary=%d "
        "IsInstalled=%d IsChecked=%d IsSigned=%d",
        Name.c_str(), Version.c_str(), IsForceWeakInstall ? 1 : 0, IsBinary ? 1 : 0,
        IsInstalled ? 1 : 0, IsChecked ? 1 : 0, IsSigned ? 1 : 0);
    for (size_t i = 0; i < modules.size(); ++i)
        SetupLog::Info("KernelModuleHolder: %s modules[%i]=<%s>", Name.c_str(),
                       static_cast<int>(i), modules[i].c_str());
}

KernelModuleInstaller& KernelModuleInstaller::Instance() {
    // Built on the first call, once even with concurrent callers, and kept until the process ends.
    static const std::shared_ptr<KernelModuleInstallerImpl> instance =
        std::make_shared<KernelModuleInstallerImpl>();
    return *instance;
}

void KernelModuleInstallerImpl::Init(InstallTransaction& transaction) {
    ExtendPath();
    // A repeated Init starts over: the flags reached so far are lost, and pointers handed out by
    // Sets() become invalid.
    sets_.clear();
    PackageImpl* blinkio = GetBlinkioModuleSet(transaction);
    PackageImpl* fsguard = GetFsguardModuleSet(transaction);
    if (blinkio != nullptr) {
        const std::string version = PropertyOf(*blinkio, kPropertyVersion);
        const bool binary = IsListedKernel("blinkio26_modules.lst");
        // Such a system counts as having the set already, so InstallSet skips the installation and
        // goes straight to the loading and signing steps.
        const bool installed = Kmod::HasDistroFlag(LV_VIRTUOZZO) &&
                               !Kmod::HasDistroFlag(LV_VIRTUOZZO_LINUX);
        sets_.emplace(kBlinkioSetKey,
                      KernelModuleHolder("blinkio26", version, {"blinkio26", "kestbd26"},
                                         Options::ForceWeakBlinkio != 0, binary, installed));
    }
    if (fsguard != nullptr && IsFsguardBuildAllowed()) {
        // This set's version joins two properties, "1.2" and "34" giving "1.2-34", whereas
        // blinkio26 uses the version alone. The same text is later passed to dkms.
        const std::string version = PropertyOf(*fsguard, kPropertyVersion) + "-" +
                                    PropertyOf(*fsguard, kPropertyRelease);
        sets_.emplace(kFsguardSetKey,
                      KernelModuleHolder("fsguard", version, {"fsguard"},
                                         Options::ForceWeakFsguard != 0,
                                         IsListedKernel("fsguard.lst"), false));
    }
}

// The order is fixed here, fsguard before blinkio26, and does not depend on the map. The pointers
// lead into sets_, so flags changed through them last.
std::vector<KernelModuleHolder*> KernelModuleInstallerImpl::Sets() {
    std::vector<KernelModuleHolder*> ordered;
    for (const char* key : {kFsguardSetKey, kBlinkioSetKey}) {
        const auto found = sets_.find(key);
        if (found != sets_.end()) ordered.push_back(&found->second);
    }
    return ordered;
}

// A set that Init left out raises an error rather than answering false, so callers must know that
// the key is present.
bool KernelModuleInstallerImpl::IsInstalled(const std::string& key) {
    const auto found = sets_.find(key);
    if (found == sets_.end())
        RaiseUnknownSet("Failed to check is kernel module installed: '", key, ERROR_LOCATION());
    return found->second.IsInstalled;
}

bool KernelModuleInstallerImpl::IsChecked(const std::string& key) {
    const auto found = sets_.find(key);
    if (found == sets_.end())
        RaiseUnknownSet("Failed to check is kernel module started: '", key, ERROR_LOCATION());
    return found->second.IsChecked;
}

bool KernelModuleInstallerImpl::IsSigned(const std::string& key) {
    const auto found = sets_.find(key);
    if (found == sets_.end())
        RaiseUnknownSet("Failed to check is kernel module signed: '", key, ERROR_LOCATION());
    return found->second.IsSigned;
}

// Failures are not returned: each early return leaves the flags as far as the set got, and these
// are what the reports read. A signed set is therefore also checked and installed.
void KernelModuleInstallerImpl::InstallSet(KernelModuleHolder& set) {
    const char* name = set.Name.c_str();
    const char* version = set.Version.c_str();
    if (!set.IsInstalled) {
        bool installed = false;
        if (set.IsForceWeakInstall) {
            // A forced weak install that fails ends here, with no attempt through dkms.
            if (!InstallViaWeakModules(set.Name, set.Version)) return;
            installed = true;
        } else {
            // A precompiled module that passes its check needs no compiler, so the prerequisites
            // are not tested for it. If its installation then fails, the build prerequisites are
            // not tried either; the weak-modules fallback comes next.
            if (set.IsBinary && CheckPrecompiledModule(set.Name, set.Version))
                installed = install_kernel_module(name, version);
            else if (PrerequisitesAnswer().Get(CheckKernelBuildPrerequisites))
                installed = install_kernel_module(name, version);
            if (!installed) {
                // The short circuit matters: weak modules are used only after a positive answer.
                if (!WeakModulesAnswer().Get(AskWeakModulesFallback) ||
                    !InstallViaWeakModules(set.Name, set.Version))
                    return;
            }
        }
    }
    set.IsInstalled = true;
    // Every module of the set must pass: if kestbd26 fails, blinkio26 alone does not make the set
    // checked, and signing is not attempted.
    for (const std::string& module : set.modules)
        if (!CheckModuleLoadable(module)) return;
    set.IsChecked = true;
    for (const std::string& module : set.modules)
        if (!SecureBootUtils::sign_kernel_module(module.c_str())) {
            // Under Secure Boot an unsigned set is as good as not installed: never a quiet success.
            if (GetSecureBootState() != kSecureBootOff)
                FileReport::Instance().AddWarning(Common::Msg::KmodSetNotSigned, {set.Name});
            return;
        }
    set.IsSigned = true;
}

void KernelModuleInstallerImpl::InstallModules() {
    // A set that stops early does not keep the next one from being tried.
    for (KernelModuleHolder* set : Sets()) InstallSet(*set);
}

// Appends one list for all sets: the needs do not depend on which set asks, so the loop returns
// after the first that has any, which also avoids duplicates. Without sets nothing is added.
void KernelModuleInstallerImpl::GetRequiredPackages(std::vector<std::string>& packages) {
    for (KernelModuleHolder* set : Sets()) {
        if (set->IsForceWeakInstall && set->IsBinary) continue;
        if (Kmod::HasDistroFlag(LV_NO_DKMS_CLOUD_LINUX)) {
            packages.push_back("dkms");
            packages.push_back(get_kernel_headers_package());
            return;
        }
        packages.push_back("gcc");
        packages.push_back("make");
        if (Common::FindProgram("perl").empty()) packages.push_back("perl");
        packages.push_back(get_kernel_headers_package());
        // 0x40EFF is 4.14.255, so the package is asked for from 4.15.0 (0x40F00) on.
        if (Kmod::HasDistroFlag(LV_USE_YUM_INSTALL) && Kmod::KernelVersionCode() > 0x40EFF)
            packages.push_back("elfutils-libelf-devel");
        // Secure Boot is queried only when mokutil was not found.
        if (Common::FindProgram("mokutil").empty() && Uefi::IsSecureBootEnabled())
            packages.push_back("mokutil");
        packages.push_back("bzip2");
        return;
    }
}

void KernelModuleInstallerImpl::GetNotInstalledSets(std::vector<std::string>& names) {
    for (KernelModuleHolder* set : Sets())
        if (!set->IsInstalled) names.push_back(set->Name);
}

// Appends to the text. The branches exclude one another, so a set is reported only for the first
// step it missed: one that is not loaded is not also called unsigned.
void KernelModuleInstallerImpl::GetStatusMessage(std::string& text) {
    const SupportAddresses& addresses = GetSupportAddresses();
    for (KernelModuleHolder* set : Sets()) {
        if (!set->IsInstalled) {
            text += LocalMessage(Common::Msg::KmodStatusNotInstalled, {set->Name});
            if (set->Name == "blinkio26") {
                text += Paragraph(Common::Msg::KmodDiskBackupsUnavailable,
                                  addresses.diskBackupsUnavailable);
                // A compiler mismatch found in the build log is the more specific cause, so the
                // hint about a non-standard kernel is given only without it.
                const std::string advice =
                    GetBuildErrorMessage("blinkio26", set->Version.c_str());
                if (!advice.empty())
                    text += advice;
                else if (!IsStandardKernelForOs())
                    text += Paragraph(Common::Msg::KmodNonStandardKernel,
                                      addresses.nonStandardKernel);
            }
        } else if (!set->IsChecked) {
            text += LocalMessage(Common::Msg::KmodStatusNotLoaded, {set->Name});
        } else if (!set->IsSigned && GetSecureBootState() != kSecureBootOff) {
            text += LocalMessage(Common::Msg::KmodStatusNotSigned, {set->Name});
            // The paragraph on own certificates is added to the unsigned message for this state
            // alone.
            if (GetSecureBootState() == kSecureBootOracleUek)
                text += Paragraph(Common::Msg::KmodSignOwnCertificates, addresses.ownCertificates);
        }
    }
}
