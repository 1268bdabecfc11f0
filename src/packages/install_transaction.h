#pragma once

// One run of package work over the packages of one package manager with one install method:
// the packages to install (in the order they are handed to the method), the packages to
// remove, the feature registry values to write and the custom files to place. The transaction
// completes its install list with what the packages require from the manager, orders it
// dependents first, and installs each package after the listed packages it requires.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "packages/custom_file.h"
#include "packages/install_method.h"
#include "packages/package_list.h"
#include "packages/registry_entry.h"

class PackageSet;
class rpmProgress;

// The custom files of a transaction, owned.
using CustomFileList = std::vector<std::unique_ptr<CustomFile>>;

class InstallTransaction {
  public:
    InstallTransaction(std::shared_ptr<PackageManager> packageManager,
                       std::shared_ptr<InstallMethod> installMethod);
    InstallTransaction(const InstallTransaction&) = delete;
    InstallTransaction& operator=(const InstallTransaction&) = delete;
    ~InstallTransaction();

    // Appends the package (not taken over) to the install list.
    void AddPackage(PackageImpl* package);
    // Appends the set's packages to the install list and copies its registry entries.
    void AddPackageSet(const PackageSet& set);
    // Appends the set's packages to the removal list; its registry entries are not taken.
    void AddPackageSetForRemoval(const PackageSet& set);
    // Appends, transitively, the manager's first package satisfying each requirement that no
    // listed package satisfies; each added package also goes to added when it is given.
    // Requirements nobody satisfies, and shared packages the system has of its own, are left
    // to the install pass. Never throws.
    void CheckDependencies(PackageList* added);
    // Puts every package in front of the listed packages it requires by name, so the list
    // reads dependents first; a cycle is reported as an assertion after n*n steps and the list
    // stays as it stands.
    void SortByDependencies();
    // Drops from the install list, when the packages go through the rpm method, the shared
    // packages whose system copy belongs to the system's package manager (SystemOwnsSharedPackage):
    // they are neither installed over the system's nor recorded for the uninstall. Never throws.
    void ExcludeSystemOwnedPackages();
    // Excludes the system's own shared packages, applies and drops the registry entries,
    // installs every listed package after its
    // requirements, then processes the custom files. Throws what the registry, the install
    // method (TransactionError ...) and the custom files (FileError) throw, and FatalError for
    // a requirement that neither the list nor the system satisfies (a shared package the system
    // has of its own, SystemOwnsSharedPackage, satisfies it, rpm then runs with --nodeps).
    // BETWEENPACKAGESANDFILES, when given, runs once the packages are in.
    void Execute(const std::function<void()>& betweenPackagesAndFiles = {});
    // The sum of the listed packages' sizes, a package counted as often as it is listed.
    uint64_t GetTotalSize() const;
    // Destroys the custom files.
    void ClearCustomFiles();

    // The transaction as recorded in "uninstall.xml": a new "install-transaction" element with
    // the install list's "package" elements, then the "reg-value" and "custom-file" elements.
    std::unique_ptr<xml_tag> ToXml() const;
    // Adds what the element's children record: a "package" by its name when the manager holds
    // it (unknown names are skipped), a "reg-value" entry, a plain "custom-file"; other
    // children are ignored. Throws the Common::Error of a malformed "reg-value"; what was added
    // before it stays.
    void LoadFromXml(const xml_tag& element);
    // Drops from the install list the packages that the uninstall records of other installed
    // products of the brand name; unreadable records count as none. Never throws.
    void ExcludeRecordedPackages();
    // The names the install list's packages obsolete, in byte order without repeats.
    std::set<std::string> CollectObsoletedNames() const;
    // Drops from the install list what the other transaction's install list holds (by exact
    // name) or obsoletes; the rest keeps its order.
    void ExcludePackagesOf(const InstallTransaction& other);

    // Removes the list's packages (this transaction's install or removal list) in order, then
    // deletes the custom files and, deepest first, the directories that held them once they
    // are empty. "dkms" is passed over on systems flagged LV_NO_DKMS_CLOUD_LINUX, and a shared
    // package the system has of its own (SystemOwnsSharedPackage) everywhere; a shared
    // package whose removal fails is logged and passed over. Throws the first other failure
    // (the install method's TransactionError ...): later packages and the files stay.
    void RemovePackages(PackageList& list);
    // RemovePackages of the install list (the uninstall run's removal of the recorded packages).
    void RemoveInstallListPackages();
    // Removes the removal list's packages like RemovePackages, but never the custom files: in an
    // install run they are this install's uninstaller and records, still needed.
    void RemoveRemovalListPackages();
    // Removes the package unless it was processed, marks it processed and deletes the agent
    // registry key whose "DisplayName" holds its summary. Throws the install method's error.
    void RemovePackage(PackageImpl* package);

    // Attaches the observer (not taken over; null: none).
    void SetProgress(rpmProgress* observer) { progress = observer; }
    rpmProgress* GetProgress() const { return progress; }
    // Takes over a custom file, processed by Execute after the packages.
    void AddCustomFile(std::unique_ptr<CustomFile> file) { customFiles.push_back(std::move(file)); }

    PackageList& InstallList() { return installList; }
    PackageList& RemovalList() { return removalList; }
    RegistryEntryList& RegistryEntries() { return registryEntries; }
    CustomFileList& CustomFiles() { return customFiles; }
    const std::shared_ptr<PackageManager>& GetPackageManager() const { return packageManager; }
    const std::shared_ptr<InstallMethod>& GetInstallMethod() const { return installMethod; }

  private:
    // Whether the install method is the rpm method of the product's own packages.
    bool UsesRpmMethod() const;
    // Step one of RemovePackages: the packages alone.
    void RemoveListedPackages(PackageList& list);
    // The custom files and their emptied directories.
    void RemoveCustomFiles();

    friend void ProcessWithDepsForInstall(InstallTransaction& transaction, PackageImpl* package);

    std::shared_ptr<PackageManager> packageManager;
    std::shared_ptr<InstallMethod> installMethod;
    rpmProgress* progress = nullptr;
    PackageList installList;
    PackageList removalList;
    RegistryEntryList registryEntries;
    CustomFileList customFiles;
    // Packages whose installation has begun: a requirement cycle leads back to them.
    std::vector<const PackageImpl*> begun;
};

// Installs the package after the packages of the install list that it requires (recursively);
// a package already processed, or whose processing has begun, is passed over.
void ProcessWithDepsForInstall(InstallTransaction& transaction, PackageImpl* package);

// The install list's "blinkio26_modules" package, or null.
PackageImpl* GetBlinkioModuleSet(InstallTransaction& transaction);
// The install list's "fsguard" package, or null.
PackageImpl* GetFsguardModuleSet(InstallTransaction& transaction);
