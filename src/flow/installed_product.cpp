#include "flow/installed_product.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/text_conversion.h"
#include "flow/installer.h"
#include "packages/package_rpm.h"
#include "packages/uninstall_xml.h"
#include "setup/install_paths.h"
#include "setup/setup_log.h"

namespace {

std::string UninstallDirOf(const Installer& installer) {
    std::u16string directory;
    installer.GetUninstallDir(directory);
    return Common::ConvertToUtf8(directory);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// True when the directory holds an entry other than the named one.
bool HoldsOtherThan(const std::string& directory, const char* kept) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return false;
    bool other = false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != kept) {
            other = true;
            break;
        }
    }
    ::closedir(listing);
    return other;
}

// Whether another product of the maker is installed: its uninstall directory is there.
bool OtherProductInstalled(const std::string& own) {
    std::vector<std::string> directories;
    CollectUninstallDirs(directories);
    return std::any_of(directories.begin(), directories.end(),
                       [&](const std::string& directory) { return directory != own; });
}

Processor::String Text(const std::string& text) {
    return Processor::String::FromNarrow(text.c_str());
}

std::unique_ptr<PackageDescr> Describe(const InstalledRpm& package) {
    DependencyList dependencies;
    for (const std::string& name : package.required)
        dependencies.push_back(std::make_unique<NameDependency>(Text(name)));
    return std::make_unique<PackageDescr>(Text(package.name), Text(package.version),
                                          Text(package.release), std::move(dependencies));
}

}  // namespace

std::set<std::string> ProductPackageNames(const Installer& installer) {
    std::set<std::string> names = installer.featureNames;
    const UninstallXml record = ReadUninstallXml(UninstallDirOf(installer));
    if (record.state == UninstallXml::State::Loaded)
        for (const std::unique_ptr<xml_tag>& child : record.root->Children)
            if (child && child->Name == "package") names.insert(child->GetAttributeA("name"));
    return names;
}

std::optional<std::vector<InstalledRpm>> FindInstalledProductPackages(const Installer& installer) {
    return ListInstalledRpms(ProductPackageNames(installer));
}

InstalledProduct FindInstalledProduct(const Installer& installer) {
    InstalledProduct product;
    if (std::optional<std::vector<InstalledRpm>> packages = FindInstalledProductPackages(installer))
        product.packages = std::move(*packages);
    const std::string uninstallDir = UninstallDirOf(installer);
    const std::string brand = GetBrandName();
    std::vector<std::string> candidates = {uninstallDir, GetProductDir()};
    if (!brand.empty()) candidates.push_back("/etc/" + brand);
    if (!OtherProductInstalled(uninstallDir)) {
        // The maker's shared directories are this product's when no other product claims them.
        if (!brand.empty()) {
            candidates.push_back(GetBrandDir());
            // The run's own temporary directory lies below it: only what else it holds counts.
            const std::string varLib = "/var/lib/" + brand;
            if (HoldsOtherThan(varLib, "Temp")) product.paths.push_back(varLib);
        }
        candidates.push_back("/opt/veltrano");
        candidates.push_back("/var/log/veltrano");
    }
    for (const std::string& path : candidates)
        if (!path.empty() && Exists(path) &&
            std::find(product.paths.begin(), product.paths.end(), path) == product.paths.end())
            product.paths.push_back(path);
    return product;
}

std::vector<PackageImpl*> ResolveInstalledVersions(const PackageList& list,
                                                   const std::vector<InstalledRpm>& installed,
                                                   PackageManager& owner) {
    std::vector<PackageImpl*> resolved;
    for (PackageImpl* package : list.packages) {
        // Removed by an earlier pass, or already resolved (a package may stand twice).
        if (package->processed) continue;
        const std::string name = Common::NarrowBytes(package->GetName().ToUString());
        const std::string version = Common::NarrowBytes(package->GetVersion().ToUString());
        const std::string release = Common::NarrowBytes(package->GetRelease().ToUString());
        bool found = false;
        bool itself = false;
        for (const InstalledRpm& rpm : installed) {
            if (rpm.name != name) continue;
            found = true;
            if (rpm.version == version && rpm.release == release) {
                itself = true;
                resolved.push_back(package);
                continue;
            }
            std::unique_ptr<PackageDescr> description = Describe(rpm);
            resolved.push_back(description.get());
            owner.packages.push_back(description.release());
        }
        if (!found) SetupLog::Info("Package %s is not installed, skipped.", name.c_str());
        // The removal marks the package itself; otherwise it is done with here.
        if (!itself) package->processed = true;
    }
    return resolved;
}
