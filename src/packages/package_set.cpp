/*
 * Builds package sets from "feature_def" elements and looks them up by id. Each set borrows its
 * packages from one package manager, which therefore has to outlive the sets and be filled before
 * they are loaded. A set's id is also the name of its main package, which supplies the texts shown
 * for it.
 */
#include "packages/package_set.h"

#include "core/assertion.h"
#include "core/catalogue.h"
#include "setup/distro_detection.h"
#include "setup/installer_error.h"
#include "setup/packages_bundle.h"

PackageSet::PackageSet(PackageManager& source, const xml_tag& element) : PackageList(false) {
    LoadXml(source, element);
    id = element.GetAttributeA("name");
    if (id.empty()) {
        InternalError error(__FILE__, __LINE__);
        error.Format("package-set id not specified");
        throw error;
    }
    display = Processor::String::FromUString(element.GetAttribute("display"));
    // The main package must exist in source even when the children already name other packages.
    PackageImpl* package = source.FindPackage(id);
    if (package == nullptr) ThrowPackageNotFound(id);
    if (display.isEmpty()) display = package->GetSummary();
    level = element.GetAttributeUnsigned("level", kPreselectedLevel);
    basefeature = element.GetAttributeUnsigned("basefeature", 0) != 0;
    text = package->GetDescription();
    // Comes after the packages LoadXml added, and stands in the list twice if a child names it
    // too.
    packages.push_back(package);
    // Only direct children: a "reg-value" under "if" or "else" is not read.
    for (const auto& child : element.Children)
        if (child && child->Name == "reg-value") CreateRegistryEntry(registryEntries, *child);
}

PackageSet::~PackageSet() = default;

PackageSetManager::PackageSetManager(PackageManager& manager) : source(&manager) {}

PackageSetManager::~PackageSetManager() = default;

void PackageSetManager::Load(const xml_tag& root) {
    for (auto i = root.Children.begin(); i != root.Children.end(); ++i) {
        SAFE_ASSERT(*i != 0);
        const xml_tag* child = i->get();
        if (child == nullptr || child->Name != "feature_def") continue;
        // Their ".rpm" members were not loaded either on such systems.
        if (child->GetAttributeA("name").find("dkms") != std::string::npos &&
            HasLinuxFlag(LV_NO_DKMS_CLOUD_LINUX))
            continue;
        // A set that throws ends the load; the sets added before it stay.
        sets.push_back(std::make_unique<PackageSet>(*source, *child));
    }
}

PackageSet* PackageSetManager::FindSet(const std::string& id) const {
    for (const auto& set : sets)
        if (set->Id() == id) return set.get();
    // An unknown id gives null, so callers have to check. A found set still belongs to the
    // manager.
    return nullptr;
}

void PackageSetManager::GetSelectableSetIds(std::vector<std::string>& ids) const {
    ids.clear();
    for (const auto& set : sets)
        if (!set->IsBaseFeature()) ids.push_back(set->Id());
}
