// The component operations of the installer state: the --id and --ud lists turned into feature
// sets, the chosen sets added to the main transaction, and the distribution packages the
// kernel modules need planned into the distribution transaction.

#include <memory>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/split_string.h"
#include "flow/feature_availability.h"
#include "flow/installer.h"
#include "packages/apt_package.h"
#include "packages/yum_package.h"
#include "setup/distro_detection.h"
#include "setup/installer_error.h"

namespace {

// The pieces of a component list: every "," separates, nothing is trimmed, so empty pieces and
// pieces with spaces stay ids of their own.
std::vector<std::string> SplitComponentList(const std::string& list) {
    std::vector<std::string> ids;
    return Common::SplitString(list, ',', ids);
}

// The agent's feature: every install of the product puts it in, so no run can take it out.
constexpr char kAgentFeature[] = "RestorviaAgent";

[[noreturn]] void ThrowNamingId(Common::MessageId message, const std::string& id) {
    FatalError error;
    error.FormatText(Common::GetMessageText(message), id.c_str());
    throw error;
}

}  // namespace

void Installer::ParseComponentIds(const std::string& list) {
    for (const std::string& id : SplitComponentList(list)) {
        PackageSet* set = packageSets->FindSet(id);
        if (set == nullptr) ThrowNamingId(Common::Msg::UnknownComponentId, id);
        selectedSets.push_back(set);
    }
}

void Installer::ParseUninstallComponentIds(const char* list) {
    if (list == nullptr) return;
    for (const std::string& id : SplitComponentList(list)) {
        PackageSet* set = packageSets->FindSet(id);
        if (set == nullptr) ThrowNamingId(Common::Msg::UnknownUninstallComponentId, id);
        if (id == kAgentFeature) ThrowNamingId(Common::Msg::UninstallIdIsAgent, id);
        mainTransaction->AddPackageSetForRemoval(*set);
    }
}

void Installer::AddSelectedFeatureSets(bool explicitIds) {
    size_t selectable = 0;
    for (const PackageSet* set : selectedSets)
        if (!set->IsBaseFeature()) ++selectable;
    for (PackageSet* set : selectedSets) {
        if (explicitIds || selectable == 1 || IsFeatureAvailable(set->Id(), *installContext))
            mainTransaction->AddPackageSet(*set);
    }
}

void Installer::CheckRemovalsNotInstalled() const {
    const PackageList& install = mainTransaction->InstallList();
    for (PackageImpl* package : mainTransaction->RemovalList().packages) {
        const std::string name = package->GetName().ToNarrow();
        if (install.FindPackage(name) != nullptr)
            ThrowNamingId(Common::Msg::UninstallIdInstalled, name);
    }
}

void Installer::PlanRequiredSystemPackages(const std::vector<std::string>& names) {
    if (!secondMethod || !distroTransaction) return;
    for (const std::string& name : names) {
        if (secondMethod->IsInstalled(name)) continue;
        std::unique_ptr<PackageImpl> package;
        if (HasLinuxFlag(LV_USE_APT_INSTALL))
            package = CreatePackageAPT(name, kAptSpecName);
        else if (HasLinuxFlag(LV_USE_YUM_INSTALL))
            package = CreatePackageYUM(name, kYumSpecName);
        if (!package) continue;
        // The distribution package manager owns what its transaction lists.
        distroPackageManager->packages.push_back(package.get());
        distroTransaction->AddPackage(package.release());
    }
}
