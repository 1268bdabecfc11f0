/*
 * Works out what of the product is on the machine, as packages and as paths, and turns the
 * installed packages into descriptions that a removal can work through. Package names come from
 * the installer's features and the uninstall record; the RPM listing is filtered by them, and
 * shared packages of another vendor are dropped. The path search adds the uninstall, product,
 * settings and brand directories that qualify. For a removal, unrecorded packages join the
 * transaction's list first, because the version matching walks only that list. Descriptions
 * created on the way are handed to the PackageManager passed in.
 */
#include "flow/installed_product.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/text_conversion.h"
#include "flow/installer.h"
#include "packages/package_removal.h"
#include "packages/package_rpm.h"
#include "packages/uninstall_xml.h"
#include "setup/install_paths.h"
#include "setup/setup_log.h"
#include "setup/startup_tables.h"

namespace {

std::string UninstallDirOf(const Installer& installer) {
    std::u16string directory;
    installer.GetUninstallDir(directory);
    return Common::ConvertToUtf8(directory);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// True when a regular file lies in the directory or, up to depth levels, below it.
bool HoldsFile(const std::string& directory, int depth) {
    // A directory that is missing or cannot be opened counts as holding no file, so the caller
    // needs no check of its own.
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return false;
    std::vector<std::string> below;
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        const std::string path = directory + "/" + name;
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            below.push_back(path);
        } else {
            // Whatever is not a directory ends the search. A symbolic link counts here too, even
            // one to a directory, because lstat does not follow it; the descent therefore cannot
            // loop through links.
            found = true;
            break;
        }
    }
    ::closedir(listing);
    // Subdirectories are searched only after this listing is closed, so one handle is open at a
    // time. With depth 3, "a/b/c/file" below the start is found, but "a/b/c/d/file" is not.
    if (found || depth == 0) return found;
    return std::any_of(below.begin(), below.end(),
                       [&](const std::string& path) { return HoldsFile(path, depth - 1); });
}

// Whether another product of the maker is installed: its uninstall directory is there.
bool OtherProductInstalled(const std::string& own) {
    std::vector<std::string> directories;
    CollectUninstallDirs(directories);
    // Paths are compared as text, so both sides must spell a directory alike. An empty list means
    // no other product.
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
    // Without a loaded record the feature names alone are returned. The set merges a name that
    // both sources give.
    if (record.state == UninstallXml::State::Loaded)
        for (const std::unique_ptr<xml_tag>& child : record.root->Children)
            if (child && child->Name == kUninstallPackageTag)
                names.insert(ReadRecordedPackage(*child).name);
    return names;
}

std::optional<std::vector<InstalledRpm>> FindInstalledProductPackages(const Installer& installer) {
    return FindInstalledProductPackages(installer, ProductPackageNames(installer));
}

std::optional<std::vector<InstalledRpm>> FindInstalledProductPackages(
    const Installer& installer, const std::set<std::string>& names) {
    // An empty optional is passed on as it is, which keeps a listing without a result apart from
    // one that found no packages.
    std::optional<std::vector<InstalledRpm>> packages = ListInstalledRpms(names);
    if (!packages) return packages;
    // A package other products share ("dkms") is the product's only when the product made it:
    // the distribution's own in the system's database stays.
    const auto maker = installer.productInfo.find(kProductManufacturer);
    const std::string vendor =
        maker != installer.productInfo.end() ? maker->second.ToNarrow() : std::string();
    // Packages whose names are not shared stay whatever their vendor. If the manufacturer is not
    // in productInfo, the vendor compared is empty, and a shared package stays only if its own
    // vendor is empty too.
    std::erase_if(*packages, [&](const InstalledRpm& package) {
        return IsSharedPackageName(package.name) && package.vendor != vendor;
    });
    return packages;
}

InstalledProduct FindInstalledProduct(const Installer& installer) {
    InstalledProduct product;
    // When the listing gives no result, the packages stay empty and the search for paths still
    // goes on.
    if (std::optional<std::vector<InstalledRpm>> packages = FindInstalledProductPackages(installer))
        product.packages = std::move(*packages);
    const std::string uninstallDir = UninstallDirOf(installer);
    const std::string brand = GetBrandName();
    std::vector<std::string> candidates = {uninstallDir, GetProductDir()};
    if (!brand.empty()) {
        // The run's own start opens the settings, which makes their directory: only a settings
        // file counts.
        const std::string settings = "/etc/" + brand;
        if (HoldsFile(settings, 3)) product.paths.push_back(settings);
        // The maker's directory of the packages' files is this product's when no other product
        // claims it.
        if (!OtherProductInstalled(uninstallDir)) candidates.push_back(GetBrandDir());
    }
    // Empty entries and repeated paths are dropped, so two candidates naming the same directory
    // yield one entry.
    for (const std::string& path : candidates)
        if (!path.empty() && Exists(path) &&
            std::find(product.paths.begin(), product.paths.end(), path) == product.paths.end())
            product.paths.push_back(path);
    return product;
}

void AddUnrecordedPackages(InstallTransaction& transaction, PackageManager& owner,
                           const std::vector<InstalledRpm>& installed) {
    PackageList& list = transaction.InstallList();
    for (const InstalledRpm& rpm : installed) {
        // The match is by name alone; a listed package with a different version is left for
        // ResolveInstalledVersions to settle.
        if (list.FindPackage(rpm.name) != nullptr) continue;
        SetupLog::Info(
            "Package %s is installed but uninstall.xml does not name it; it is removed "
            "too.",
            rpm.FullName().c_str());
        std::unique_ptr<PackageDescr> description = Describe(rpm);
        // The list gets a plain pointer while release() hands the object to the owner, so the
        // owner must outlive the list's use of it.
        list.packages.push_back(description.get());
        owner.packages.push_back(description.release());
    }
}

// Replaces each listed package by the versions really installed under its name. If the list has
// 1.0-1 and the system has 1.0-1 and 1.1-2, the result holds the listed package and a new
// description of 1.1-2. If only 1.1-2 is installed, the result holds just the new description, and
// the listed package is marked processed.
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
            // The new description goes to the result and the owner but not into list.packages,
            // since growing that container could invalidate the loop over it.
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
