#pragma once

// What of the product is installed, decided in one place for every step that removes something.
// The database in use (the own one or the system's) is the truth about packages; the uninstall
// record is a hint of what to remove and in which order, and the product's directories and
// settings are what an install leaves besides its packages. A step that removes a package asks
// here which versions of it rpm holds, so it never names a version that is not installed.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packages/install_method_rpm.h"
#include "packages/install_transaction.h"
#include "packages/package_list.h"

class Installer;

// Every trace of the product found on the machine.
struct InstalledProduct {
    std::vector<InstalledRpm> packages;  // the product's packages in the database in use
    std::vector<std::string> paths;      // its record, directories and settings that exist

    bool Any() const { return !packages.empty() || !paths.empty(); }
};

// The names of the product's packages: the features of "install.xml" and every package the
// product's uninstall record names.
std::set<std::string> ProductPackageNames(const Installer& installer);

// The product's packages the database in use lists now; nullopt when it cannot be read.
std::optional<std::vector<InstalledRpm>> FindInstalledProductPackages(const Installer& installer);
// The same for the packages of the names (a shared package only when the product made it).
std::optional<std::vector<InstalledRpm>> FindInstalledProductPackages(
    const Installer& installer, const std::set<std::string>& names);

// The packages and every path of the product that exists: the uninstall directory, the
// product's directory, the settings directory when it holds a file, and the maker's directory
// below /usr/lib when no other product of the maker is installed. A database that cannot be read
// counts as no package (and is logged).
InstalledProduct FindInstalledProduct(const Installer& installer);

// Appends to the transaction's install list a description (owned by owner) of each installed
// package whose name the list does not hold, once per name, and logs it: what an interrupted
// install or upgrade left without a record is removed with the rest.
void AddUnrecordedPackages(InstallTransaction& transaction, PackageManager& owner,
                           const std::vector<InstalledRpm>& installed);

// What removing the listed packages means on this machine: for each package of the list, in
// order, every version of its name that installed holds, the package itself for its own version
// and a new description (owned by owner) for any other. A name that is not installed is logged
// and left out. A package already processed is left out; every other listed package that is not
// itself in the answer is marked processed, so the install pass of the same transaction does not
// install it again.
std::vector<PackageImpl*> ResolveInstalledVersions(const PackageList& list,
                                                   const std::vector<InstalledRpm>& installed,
                                                   PackageManager& owner);
