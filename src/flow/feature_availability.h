#pragma once

// What is installed against what this setup program brings: whether an upgrade is allowed at
// all, which features may be offered, and which chosen features are new. InstallContext holds
// both product records and the feature ids recorded for the installed product; the free
// functions add the conditions of the system (marker files, Oracle, Virtuozzo) and of the
// main transaction's install list. Nothing here throws.

#include <cstdint>
#include <set>
#include <string>

#include "setup/product_discovery.h"

class InstallTransaction;

// Built once by the installer state and only read afterwards.
class InstallContext {
  public:
    // installed: the installed product (edition AB_NONE when nothing is installed);
    // installedNames: the package names of the installed products' uninstall records, which
    // are the feature ids of install.xml; current: this program (GetProductInfo);
    // remoteInstall: --remote-install was given.
    InstallContext(const ProductInfo& installed, std::set<std::string> installedNames,
                   const ProductInfo& current, bool remoteInstall);

    const ProductInfo& Installed() const { return installed_; }
    const ProductInfo& Current() const { return current_; }
    const std::set<std::string>& InstalledNames() const { return installedNames_; }
    bool RemoteInstall() const { return remoteInstall_; }

    // The installed edition is AB_NONE.
    bool IsNothingInstalled() const;
    // A product is installed whose edition, major, minor or build differ from this program's
    // (the vendor is not compared): false when the very same version is reinstalled.
    bool IsOtherVersionInstalled() const;
    // Another version is installed, this program is AB_QUILLON and the installed one is not.
    bool IsUpgradeToQuillon() const;
    // Installing over the installed product is forbidden (vendor, edition, version steps).
    bool IsIncompatibleInstalled() const;
    // The installed version is older than 12.5.21670 (or a 13 or 14): no automatic update.
    bool IsAutoUpdateUnsupported() const;
    // The feature was installed by a compatible other version and stays installed.
    bool IsFeatureInstalled(const std::string& feature) const;
    // The agent ("RestorviaAgent") counts as installed.
    bool IsAgentInstalled() const;

  private:
    ProductInfo installed_;
    ProductInfo current_;
    bool remoteInstall_;
    std::set<std::string> installedNames_;
};

// "AtpScanService", "MySQLAgentFeature" and "StorageServer": never offered for a new
// installation, kept on an upgrade only when already installed.
bool IsKeepOnlyFeature(const std::string& feature);

// The fixed marker files of the optional features (they do not follow the brand).
inline constexpr char kVirtuozzoFeatureMarker[] = "/usr/lib/Veltrano/VeruzAzaVUV.reg";
inline constexpr char kOracleFeatureMarker[] = "/usr/lib/Veltrano/OracleAgentFeature.reg";
inline constexpr char kProxmoxFeatureMarker[] = "/usr/lib/Veltrano/ProxmoxAgentFeature.reg";
inline constexpr char kOracleTabPath[] = "/etc/oratab";

// The feature may be offered in the context (keep-only features, recorded names and the
// features a successor replaces).
bool IsFeatureAllowed(const std::string& feature, const InstallContext& context);
// Allowed, and on a fresh install or reinstall also available on this system: "VeruzAzaVUV"
// on Virtuozzo with a current SDK or with its marker, "OracleAgentFeature" with "/etc/oratab"
// or its marker, "DudorOzeDudarar" with its marker.
bool IsFeatureAvailable(const std::string& feature, const InstallContext& context);
// The same for an 8-bit C text; null counts as the empty id.
bool IsFeatureAvailable(const char* feature, const InstallContext& context);

// The transaction's install list holds a package of the feature's name and the context does
// not count the feature as installed.
bool IsFeatureNewlyInstalled(const std::string& feature, const InstallContext& context,
                             InstallTransaction& transaction);
// Something is installed and the transaction's install list holds the feature.
bool IsRegistrationUpdateNeeded(const std::string& feature, const InstallContext& context,
                                InstallTransaction& transaction);
// The install list holds "VeruzAzaVUV" and the system is not Virtuozzo.
bool NeedsVirtualizationSdkNotice(InstallTransaction& transaction);
// The install list holds "VeruzAzaVUV" and the virtualization SDK is outdated.
bool IsVirtualizationSdkOutdated(InstallTransaction& transaction);
// None of: the distribution flag LV_NO_VANTEL, an uninstall run, another version installed.
bool ShouldAskEnhancedSecurity(const InstallContext& context, bool uninstall);

// The upgrade tests of an install run, in this order: an incompatible installed product and an
// installed version without automatic updates throw FatalError with their messages; an upgrade
// to the hardened edition asks WarnUpgradeOfOlderSoftware and throws ExitError 0 when the user
// chooses "Exit".
void RunUpgradeTests(const InstallContext& context);
