// The install transaction's records in "uninstall.xml" and the thinning of its install list by
// what other products record and what another transaction installs or obsoletes.
#include <algorithm>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "files/resource.h"
#include "packages/install_transaction.h"
#include "packages/uninstall_xml.h"
#include "setup/install_paths.h"

namespace {

// The package's name with the low byte of each unit kept, as records hold names.
std::string RecordedName(PackageImpl& package) {
    return Common::NarrowBytes(package.GetName().ToUString());
}

// Removes the packages for which drop is true and keeps the order of the rest. The list holds
// plain pointers, so a dropped package leaves the list but is not destroyed.
template <typename Drop>
void DropPackages(PackageList& list, Drop drop) {
    std::vector<PackageImpl*>& packages = list.packages;
    packages.erase(std::remove_if(packages.begin(), packages.end(), drop), packages.end());
}

}  // namespace

std::unique_ptr<xml_tag> InstallTransaction::ToXml() const {
    auto root = std::make_unique<xml_tag>("install-transaction");
    for (PackageImpl* package : installList.packages)
        root->AddChild(root->Text.size(), package->ToXml());
    for (size_t i = 0; i < registryEntries.Size(); ++i)
        root->AddChild(root->Text.size(), registryEntries[i].ToXml());
    // LoadFromXml stores what CreateCustomFile returns without testing it, so null entries are
    // passed over here.
    for (const std::unique_ptr<CustomFile>& file : customFiles)
        if (file) root->AddChild(root->Text.size(), file->ToXml());
    return root;
}

// Appends to the lists without clearing them, so loading into a transaction that already has
// entries adds to those. Children with other names are ignored.
void InstallTransaction::LoadFromXml(const xml_tag& element) {
    for (const std::unique_ptr<xml_tag>& child : element.Children) {
        if (child == nullptr) continue;
        if (child->Name == "package") {
            // A record of a package this manager does not hold has nothing to act on.
            if (PackageImpl* package = packageManager->FindPackage(child->GetAttributeA("name")))
                installList.packages.push_back(package);
        } else if (child->Name == "reg-value") {
            CreateRegistryEntry(registryEntries, *child);
        } else if (child->Name == "custom-file") {
            customFiles.push_back(CreateCustomFile(*child));
        }
    }
}

void InstallTransaction::ExcludeRecordedPackages() {
    std::vector<std::string> directories;
    CollectUninstallDirs(directories);
    const char16_t* shortName = GetResourceText("product_short_name");
    // The slash ends the name: with the short name "abc", "/opt/abc/uninstall" is skipped as the
    // product's own, while "/opt/abcd/uninstall" is still read.
    const std::string own = Common::NarrowBytes(shortName ? shortName : u"") + "/";
    std::vector<std::string> recorded;
    for (const std::string& directory : directories) {
        if (directory.find(own) != std::string::npos) continue;
        const UninstallXml records = ReadUninstallXml(directory);
        // A missing or unparsable document adds no names; the remaining directories are still
        // read.
        if (records.state != UninstallXml::State::Loaded) continue;
        for (const std::unique_ptr<xml_tag>& child : records.root->Children)
            if (child && child->Name == "package") recorded.push_back(child->GetAttributeA("name"));
    }
    if (recorded.empty()) return;
    // Records are compared in their narrowed form, unlike the obsoleted names in
    // ExcludePackagesOf, which are compared as UTF-8.
    DropPackages(installList, [&](PackageImpl* package) {
        return std::find(recorded.begin(), recorded.end(), RecordedName(*package)) !=
               recorded.end();
    });
}

std::set<std::string> InstallTransaction::CollectObsoletedNames() const {
    std::set<std::string> names;
    for (PackageImpl* package : installList.packages) {
        std::vector<std::string> obsoletes;
        package->GetObsoletes(obsoletes);
        names.insert(obsoletes.begin(), obsoletes.end());
    }
    return names;
}

// Thins this list in two passes and leaves the other transaction as it is: first the packages the
// other one installs under the same name, then those its packages obsolete. If the other installs
// "b", which obsoletes "a", a list of "a", "b" and "c" loses "b" in the first pass and "a" in the
// second, and keeps "c".
void InstallTransaction::ExcludePackagesOf(const InstallTransaction& other) {
    DropPackages(installList, [&](PackageImpl* package) {
        return other.installList.FindPackageW(package->GetName().ToUString()) != nullptr;
    });
    const std::set<std::string> obsoleted = other.CollectObsoletedNames();
    if (obsoleted.empty()) return;
    DropPackages(installList, [&](PackageImpl* package) {
        return obsoleted.count(Common::ConvertToUtf8(package->GetName().ToUString())) != 0;
    });
}
