#pragma once

// The features of "install.xml": every "feature_def" element becomes a PackageSet holding the
// product package that carries the feature and the packages the element names (directly or
// under version conditions), the title and text of the feature dialog, a preselection level,
// whether it is a base feature that is never offered, and the registry values it writes.
// Failures throw the installer's FatalError and InternalError.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/xml.h"
#include "packages/package_list.h"
#include "packages/registry_entry.h"
#include "text/string.h"

// The level up to which the feature dialog preselects a set.
inline constexpr uint32_t kPreselectedLevel = 100;

class PackageSet : public PackageList {
  public:
    // The set of a "feature_def": the packages its children name, then the package named by
    // "name" from source; display from "display" or else that package's summary, text its
    // description, "level" (100 when absent), "basefeature" (not 0: a base feature) and one
    // registry entry per direct "reg-value" child. Throws what PackageList::LoadXml throws,
    // InternalError "package-set id not specified", FatalError "Cannot find package %s." and
    // the Common::Error of a malformed "reg-value".
    PackageSet(PackageManager& source, const xml_tag& element);
    ~PackageSet() override;

    const std::string& Id() const { return id; }
    const Processor::String& Display() const { return display; }
    const Processor::String& Text() const { return text; }
    uint32_t Level() const { return level; }
    bool IsBaseFeature() const { return basefeature; }
    const RegistryEntryList& RegistryEntries() const { return registryEntries; }

  private:
    std::string id;
    Processor::String display;
    Processor::String text;
    uint32_t level = kPreselectedLevel;
    RegistryEntryList registryEntries;
    bool basefeature = false;
};

class PackageSetManager {
  public:
    // No sets yet; the sets point into source's packages, which must outlive them.
    explicit PackageSetManager(PackageManager& source);
    ~PackageSetManager();
    PackageSetManager(const PackageSetManager&) = delete;
    PackageSetManager& operator=(const PackageSetManager&) = delete;

    // A set for every "feature_def" child of install.xml's root, in document order ("dkms"
    // features are passed over on systems flagged LV_NO_DKMS_CLOUD_LINUX). The first error of
    // a set passes on; the sets made before it stay.
    void Load(const xml_tag& root);
    // The first set whose id equals the id, or null.
    PackageSet* FindSet(const std::string& id) const;
    // Replaces ids by the ids of the sets that are not base features, in set order.
    void GetSelectableSetIds(std::vector<std::string>& ids) const;

    const std::vector<std::unique_ptr<PackageSet>>& Sets() const { return sets; }

  private:
    PackageManager* source;
    std::vector<std::unique_ptr<PackageSet>> sets;
};
