/*
 * Decides from the product already on the machine and the one being set up which features may be
 * offered, and whether an upgrade may go ahead at all. InstallContext holds both descriptions and
 * the installed feature names; most answers start from whether an installed product differs from
 * the current one, so a first install, a repeat of the same version and a change of version take
 * separate paths. RunUpgradeTests turns the verdicts into exceptions. The free functions below it
 * in rank add what the system offers (marker files, the virtualization SDK) or what the
 * transaction's install list holds.
 */
#include "flow/feature_availability.h"

#include <unistd.h>

#include <utility>

#include "core/catalogue.h"
#include "flow/compatibility_checks.h"
#include "packages/install_transaction.h"
#include "setup/distro_detection.h"
#include "setup/installer_error.h"
#include "setup/startup_tables.h"

namespace {

constexpr char kAgentFeature[] = "RestorviaAgent";
constexpr char kVirtuozzoFeature[] = "VeruzAzaVUV";
constexpr char kOracleFeature[] = "OracleAgentFeature";
constexpr char kProxmoxFeature[] = "DudorOzeDudarar";

// A path that cannot be reached, such as a dangling symbolic link, reads as absent too.
bool Exists(const char* path) { return access(path, F_OK) == 0; }

// a is older than b, comparing major, then minor, then build.
bool IsOlder(const ProductInfo& a, const ProductInfo& b) {
    // The first differing number decides: 12.4 build 900 is older than 12.5 build 100. Equal
    // versions are not older in either direction.
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.build < b.build;
}

// Later than 12.4.
bool IsAfter124(const ProductInfo& info) {
    return info.major > 12 || (info.major == 12 && info.minor > 4);
}

bool Is120(const ProductInfo& info) { return info.major == 12 && info.minor == 0; }

bool Holds(const std::set<std::string>& names, const std::string& name) {
    return names.count(name) != 0;
}

bool InstallListHolds(InstallTransaction& transaction, const std::string& feature) {
    return transaction.InstallList().FindPackage(feature) != nullptr;
}

// The last rules of the incompatibility list: what the current edition demands of the
// installed one.
bool IsForbiddenByCurrentEdition(const ProductInfo& i, const ProductInfo& c) {
    if (c.edition == AB_QUILLON) {
        // True means forbidden. Advanced 12.5 build 12730 may go on to this edition, build 12729
        // may not, and another installed edition is refused whatever its version.
        const bool recentEnough = i.major > 12 || (i.major == 12 && i.minor > 5) ||
                                  (i.major == 12 && i.minor == 5 && i.build > 12729);
        return !(recentEnough && i.edition == AB_ADVANCED);
    }
    if (c.edition == AB_ADVANCED && c.major > 15) {
        // The minor number plays no part for major 15: Advanced with build 28035 passes, build
        // 28034 is refused.
        if (i.major > 15 || (i.major == 15 && i.build > 28034)) return i.edition != AB_ADVANCED;
        return true;
    }
    return false;
}

}  // namespace

InstallContext::InstallContext(const ProductInfo& installed, std::set<std::string> installedNames,
                               const ProductInfo& current, bool remoteInstall)
    : installed_(installed),
      current_(current),
      remoteInstall_(remoteInstall),
      installedNames_(std::move(installedNames)) {}

bool InstallContext::IsNothingInstalled() const { return installed_.edition == AB_NONE; }

// A difference in either direction counts, so a newer installed product is "other" as well.
// Repeating the install of the same edition, version and build gives false.
bool InstallContext::IsOtherVersionInstalled() const {
    if (IsNothingInstalled()) return false;
    return installed_.edition != current_.edition || installed_.major != current_.major ||
           installed_.minor != current_.minor || installed_.build != current_.build;
}

bool InstallContext::IsUpgradeToQuillon() const {
    return IsOtherVersionInstalled() && current_.edition == AB_QUILLON &&
           installed_.edition != AB_QUILLON;
}

bool InstallContext::IsAutoUpdateUnsupported() const {
    if (!IsOtherVersionInstalled()) return false;
    const ProductInfo& i = installed_;
    // 12.5 build 21669 is still unsupported, build 21670 is supported, and so are 12.6 and 15.
    return i.major < 12 || i.major == 13 || i.major == 14 || (i.major == 12 && i.minor < 5) ||
           (i.major == 12 && i.minor == 5 && i.build <= 21669);
}

bool InstallContext::IsIncompatibleInstalled() const {
    const ProductInfo& i = installed_;
    const ProductInfo& c = current_;
    if (!IsOtherVersionInstalled()) return false;
    // An installed product without a vendor passes this rule, but an installed Orlenta product
    // accepts no other vendor value.
    if ((i.vendor == VENDOR_ORLENTA && c.vendor != VENDOR_ORLENTA) ||
        (i.vendor != VENDOR_NONE && i.vendor != VENDOR_ORLENTA && c.vendor == VENDOR_ORLENTA))
        return true;
    if (i.edition == AB_UNKNOWN) return true;
    // Returning here keeps the cloud edition out of the major-step rules below: cloud 11 to cloud
    // 23 is not refused for its distance.
    if (i.edition == AB_CLOUD) {
        if (c.edition == AB_CLOUD && IsOlder(c, i)) return true;
        return IsForbiddenByCurrentEdition(i, c);
    }
    // Major steps: 12 to 15 and 12 or 15 to 23 and later are allowed jumps; otherwise at most
    // one major step, and 11 to 12 only from 11.5.
    const bool allowedJump =
        (i.major == 12 && c.major == 15) || ((i.major == 12 || i.major == 15) && c.major > 22);
    // 12 to 14 is refused because 14 > 12 + 1, while 12 to 15 skips this block. 11.4 to 12 is
    // refused and 11.5 to 12 passes.
    if (!allowedJump) {
        if (c.major > i.major + 1) return true;
        if (i.major == 11 && c.major == 12 && i.minor <= 4) return true;
    }
    if (i.edition == c.edition && IsOlder(c, i)) return true;
    if (i.edition == AB_ADVANCED && c.edition != AB_ADVANCED && c.edition != AB_QUILLON)
        return true;
    // Must come before the last rule, which accepts just the advanced edition as the source for
    // this one and would refuse its update to itself.
    if (i.edition == AB_QUILLON) return c.edition != AB_QUILLON;
    return IsForbiddenByCurrentEdition(i, c);
}

// Tells whether an update finds the feature already in place. Repeating the same version gives
// false even for a recorded name, as does an incompatible installed product.
bool InstallContext::IsFeatureInstalled(const std::string& feature) const {
    const ProductInfo& i = installed_;
    const ProductInfo& c = current_;
    if (!IsOtherVersionInstalled() || IsIncompatibleInstalled() || c.edition == AB_UNKNOWN ||
        !Holds(installedNames_, feature))
        return false;
    if (c.edition == AB_STANDALONE) {
        if (i.edition == AB_STANDALONE) return !(c.major == 12 && i.major <= 11);
        return remoteInstall_;
    }
    if (c.edition == AB_ADVANCED) {
        if (i.edition != AB_ADVANCED) return false;
        if (c.major == 12 && i.major <= 11) return false;
        // From 12.0 to 12.4 a recorded feature still counts as installed; from 12.0 to 12.5 or 15
        // it does not.
        return !(Is120(i) && IsAfter124(c));
    }
    return i.edition == c.edition || (c.edition == AB_QUILLON && i.edition == AB_ADVANCED);
}

// The second test looks at neither the recorded names nor compatibility: standalone 12.0 under
// advanced 12.5 counts as having the agent, though IsFeatureInstalled says no.
bool InstallContext::IsAgentInstalled() const {
    if (IsFeatureInstalled(kAgentFeature)) return true;
    // A 12.0 agent of these editions was recorded under other names.
    return IsAfter124(current_) && current_.edition == AB_ADVANCED && Is120(installed_) &&
           (installed_.edition == AB_STANDALONE || installed_.edition == AB_ADVANCED);
}

// These features are refused on a first install and stay allowed where their name is already
// recorded.
bool IsKeepOnlyFeature(const std::string& feature) {
    return feature == "AtpScanService" || feature == "MySQLAgentFeature" ||
           feature == "StorageServer";
}

bool IsFeatureAllowed(const std::string& feature, const InstallContext& context) {
    const std::set<std::string>& names = context.InstalledNames();
    if (context.IsNothingInstalled()) return !IsKeepOnlyFeature(feature);
    // Without a version change, or with no names recorded, there is nothing to carry over, so
    // features are allowed freely except the keep-only ones.
    if (!context.IsOtherVersionInstalled() || names.empty())
        return !IsKeepOnlyFeature(feature) || Holds(names, feature);
    const ProductInfo& i = context.Installed();
    // Here the recorded agent stands in for the feature, whose own name need not be recorded.
    if (feature == kVirtuozzoFeature && i.edition == AB_CLOUD && Is120(i) &&
        Holds(names, kAgentFeature))
        return true;
    if (Holds(names, feature)) return true;
    // The table can list several names for one feature; finding one of them installed is enough.
    const auto replaced = FeatureSuccessors().equal_range(feature);
    for (auto it = replaced.first; it != replaced.second; ++it)
        if (Holds(names, it->second)) return true;
    return false;
}

bool IsFeatureAvailable(const std::string& feature, const InstallContext& context) {
    if (!IsFeatureAllowed(feature, context)) return false;
    // On a version change being allowed suffices. The system checks below are skipped, so a
    // missing marker file does not drop a feature that is being carried over.
    if (context.IsOtherVersionInstalled()) return true;
    if (feature == kVirtuozzoFeature) {
        // The SDK is queried just on Virtuozzo. When it counts as outdated, the marker file can
        // still make the feature available.
        if (IsVirtuozzoSystem() && !CheckVirtualizationSdk()) return true;
        return Exists(kVirtuozzoFeatureMarker);
    }
    if (feature == kOracleFeature) return Exists(kOracleTabPath) || Exists(kOracleFeatureMarker);
    if (feature == kProxmoxFeature) return Exists(kProxmoxFeatureMarker);
    return true;
}

bool IsFeatureAvailable(const char* feature, const InstallContext& context) {
    // Building a std::string from a null pointer is undefined, so null becomes an empty id first.
    return IsFeatureAvailable(std::string(feature != nullptr ? feature : ""), context);
}

bool IsFeatureNewlyInstalled(const std::string& feature, const InstallContext& context,
                             InstallTransaction& transaction) {
    // When the same version is installed again, a listed feature counts as new, because
    // IsFeatureInstalled is false without a version change.
    return InstallListHolds(transaction, feature) && !context.IsFeatureInstalled(feature);
}

bool IsRegistrationUpdateNeeded(const std::string& feature, const InstallContext& context,
                                InstallTransaction& transaction) {
    // Unlike the test above, this also holds when the same version is installed again.
    return !context.IsNothingInstalled() && InstallListHolds(transaction, feature);
}

bool NeedsVirtualizationSdkNotice(InstallTransaction& transaction) {
    return InstallListHolds(transaction, kVirtuozzoFeature) && !IsVirtuozzoSystem();
}

bool IsVirtualizationSdkOutdated(InstallTransaction& transaction) {
    // The install list is asked first, so yum is not consulted when the feature is not being
    // installed.
    return InstallListHolds(transaction, kVirtuozzoFeature) && CheckVirtualizationSdk();
}

bool ShouldAskEnhancedSecurity(const InstallContext& context, bool uninstall) {
    // A first install and a repeat of the same version both ask; a version change does not.
    return !HasLinuxFlag(LV_NO_VANTEL) && !uninstall && !context.IsOtherVersionInstalled();
}

// Call before anything is changed on the system, since each failed test leaves by an exception.
// Incompatibility comes first, so its message wins when both tests would fail. Standalone 12.4 to
// standalone 15 of the same vendor is a compatible jump but stops at the second test, which names
// the installed version. The question comes last, so it is put to the user just for an upgrade
// that can proceed; declining throws ExitError, not FatalError.
void RunUpgradeTests(const InstallContext& context) {
    if (context.IsIncompatibleInstalled()) {
        FatalError error;
        error.FormatText(Common::GetMessageText(Common::Msg::IncompatibleProductsInstalled));
        throw error;
    }
    if (context.IsAutoUpdateUnsupported()) {
        const ProductInfo& installed = context.Installed();
        FatalError error;
        error.FormatText(Common::GetMessageText(Common::Msg::AutoUpdateUnsupported),
                         installed.major, installed.minor, installed.build);
        throw error;
    }
    if (context.IsUpgradeToQuillon() && !WarnUpgradeOfOlderSoftware(context.Installed()))
        throw ExitError(0);
}
