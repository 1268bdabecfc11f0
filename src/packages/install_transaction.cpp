/*
 * Gathers packages, registry entries and custom files, then carries out the install in one pass:
 * registry entries, packages, a caller's step, files. CheckDependencies widens the install list
 * with packages the manager offers and SortByDependencies rearranges it; Execute calls neither, so
 * they must run before it to have an effect. For the listed packages Execute enters
 * ProcessWithDepsForInstall, which installs requirements first by recursion and shares the list,
 * the method, the progress and the stack of begun packages through the transaction. A failure
 * leaves by exception, and nothing here undoes what was already installed.
 */
#include "packages/install_transaction.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "packages/install_method_rpm.h"
#include "packages/package_removal.h"
#include "packages/package_set.h"
#include "setup/progress.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

namespace {}  // namespace

InstallTransaction::InstallTransaction(std::shared_ptr<PackageManager> manager,
                                       std::shared_ptr<InstallMethod> method)
    : packageManager(std::move(manager)), installMethod(std::move(method)) {}

InstallTransaction::~InstallTransaction() = default;

void InstallTransaction::AddPackage(PackageImpl* package) {
    installList.packages.push_back(package);
}

void InstallTransaction::AddPackageSet(const PackageSet& set) {
    installList.packages.insert(installList.packages.end(), set.packages.begin(),
                                set.packages.end());
    // The entries are cloned into the transaction's own list, so Execute can apply and clear them
    // while the set keeps its own.
    const RegistryEntryList& entries = set.RegistryEntries();
    for (size_t i = 0; i < entries.Size(); ++i) RegistryEntry::Clone(registryEntries, entries[i]);
}

void InstallTransaction::AddPackageSetForRemoval(const PackageSet& set) {
    removalList.packages.insert(removalList.packages.end(), set.packages.begin(),
                                set.packages.end());
}

// Works to a closure: if app requires lib and lib requires base, a list of app alone grows to app,
// lib, base, and added (may be null) receives lib and base. Packages listed beforehand are not
// reported in added.
void InstallTransaction::CheckDependencies(PackageList* added) {
    SetupLog::Info("Checking dependencies");
    // The size is read again after every element: what is appended is walked too.
    for (size_t i = 0; i < installList.packages.size(); ++i) {
        DependencyList required;
        installList.packages[i]->GetRequires(required);
        for (const auto& dependency : required) {
            // Asked afresh for each requirement, so a package appended a moment ago already counts
            // and is not appended again.
            if (installList.HasSatisfying(*dependency)) continue;
            PackageImpl* found = packageManager->FindSatisfying(*dependency);
            if (found == nullptr) continue;  // left to the install pass, which asks the system
            if (UsesRpmMethod() && SystemOwnsSharedPackage(*found)) {
                SetupLog::Info("The system's own package '%s' is used",
                               found->GetName().ToNarrow().c_str());
                continue;
            }
            installList.packages.push_back(found);
            if (added != nullptr) added->packages.push_back(found);
        }
    }
}

void InstallTransaction::SortByDependencies() {
    std::vector<PackageImpl*>& list = installList.packages;
    std::map<std::u16string, size_t> position;
    for (size_t i = 0; i < list.size(); ++i) position[list[i]->GetName().ToUString()] = i;
    const size_t n = list.size();
    if (n == 0) return;
    // Bounds the walk, since a requirement cycle could swap the same packages forever. Three
    // packages allow 9 steps; the tenth gives up, and the swaps made so far stay in the list.
    const size_t bound = n * n;
    size_t steps = 0;
    for (size_t current = 0; current < n;) {
        DependencyList required;
        list[current]->GetRequires(required);
        for (const auto& dependency : required) {
            const auto found = position.find(dependency->GetName().ToUString());
            if (found == position.end() || found->second >= current) continue;
            // The requiring package moves in front of the one it requires.
            const size_t earlier = found->second;
            std::swap(list[earlier], list[current]);
            position[list[earlier]->GetName().ToUString()] = earlier;
            position[list[current]->GetName().ToUString()] = current;
            current = earlier;
            break;
        }
        ++current;
        if (++steps > bound) {
            SAFE_ASSERT(!"Cycle dependency found in package-list!");
            return;
        }
    }
}

// Installs depth first: with app listed before the lib it requires, the call for app installs lib,
// then app, and the later call for lib returns at once because it is marked processed.
void ProcessWithDepsForInstall(InstallTransaction& transaction, PackageImpl* package) {
    if (package->processed) return;
    const std::string name = package->GetName().ToNarrow();
    // A requirement cycle leads back here before the package is marked: it counts as handled,
    // so each package of the cycle installs once.
    std::vector<const PackageImpl*>& begun = transaction.begun;
    if (std::find(begun.begin(), begun.end(), package) != begun.end()) {
        SetupLog::Warning(
            "ProcessWithDepsForInstall: cyclic dependency on %s, whose installation "
            "has begun",
            name.c_str());
        return;
    }
    begun.push_back(package);
    // Pops the package on every way out, exceptions included; otherwise a later attempt after a
    // failed install would take it for a cycle and skip it. Nested calls pop their own entries
    // first, so the last one is this package.
    struct Done {
        std::vector<const PackageImpl*>& begun;
        ~Done() { begun.pop_back(); }
    } done{begun};
    SetupLog::Info("ProcessWithDepsForInstall: start %s depends processing", name.c_str());

    bool dependenciesMet = false;
    DependencyList required;
    package->GetRequires(required);
    for (const auto& dependency : required) {
        // A listed package takes precedence over the system's: it is installed even if the system
        // already provides the capability.
        if (PackageImpl* listed = transaction.installList.FindSatisfying(*dependency)) {
            ProcessWithDepsForInstall(transaction, listed);
            continue;
        }
        std::string capability = dependency->GetName().ToNarrow();
        // Names starting with "rpmlib" stand for features of rpm itself, which no installed
        // package provides, so asking the database would wrongly report them missing.
        if (capability.rfind("rpmlib", 0) == 0) continue;
        if (transaction.installMethod->IsInstalled(capability)) continue;
        // 64-bit libraries are provided under a suffixed name: libfoo.so.1 is asked again as
        // libfoo.so.1()(64bit). A hit sets dependenciesMet, which makes the rpm method add
        // --nodeps, as rpm would not accept the plain name as met.
        capability += "()(64bit)";
        if (transaction.installMethod->IsInstalled(capability)) {
            dependenciesMet = true;
            continue;
        }
        // A shared package whose files the system has without a package rpm knows (a dkms
        // built from source): the requirement is met by them, and rpm must not ask for more.
        PackageImpl* shared = transaction.packageManager
                                  ? transaction.packageManager->FindSatisfying(*dependency)
                                  : nullptr;
        if (shared != nullptr && transaction.UsesRpmMethod() && SystemOwnsSharedPackage(*shared)) {
            dependenciesMet = true;
            continue;
        }
        FatalError error;
        error.FormatText(Common::GetMessageText(Common::Msg::MissingRequirement), name.c_str(),
                         capability.c_str());
        throw error;
    }

    if (transaction.progress != nullptr) {
        const std::unique_ptr<char[]> fullName(ConvertToLocal(package->GetFullName()));
        const std::unique_ptr<char[]> summary(ConvertToLocal(package->GetSummary()));
        transaction.progress->StartPackage(package->GetSize(), fullName ? fullName.get() : "",
                                           summary ? summary.get() : "");
    }
    SetupLog::Info("ProcessWithDepsForInstall: start %s installation.", name.c_str());
    try {
        transaction.installMethod->Install(package, transaction.progress, &dependenciesMet);
    } catch (...) {
        // Closes the StartPackage report before the error goes on. The package stays unprocessed,
        // so another run tries it again.
        if (transaction.progress != nullptr) transaction.progress->FinishPackage(false);
        throw;
    }
    if (transaction.progress != nullptr) transaction.progress->FinishPackage(true);
    SetupLog::Info("ProcessWithDepsForInstall: %s installation completed.", name.c_str());
    package->processed = true;
}

// The test for a system-owned shared package applies only to the rpm method; a null method also
// answers false.
bool InstallTransaction::UsesRpmMethod() const {
    return dynamic_cast<const InstallMethodRPM*>(installMethod.get()) != nullptr;
}

void InstallTransaction::ExcludeSystemOwnedPackages() {
    if (!UsesRpmMethod()) return;
    std::vector<PackageImpl*>& list = installList.packages;
    std::vector<PackageImpl*> kept;
    // Already processed packages stay listed, so requirements on them are still met from the list.
    // The order of the kept packages does not change.
    for (PackageImpl* package : list) {
        if (!package->processed && SystemOwnsSharedPackage(*package)) {
            SetupLog::Info("The system's own package '%s' is used",
                           package->GetName().ToNarrow().c_str());
            continue;
        }
        kept.push_back(package);
    }
    list.swap(kept);
}

void InstallTransaction::Execute(const std::function<void()>& betweenPackagesAndFiles) {
    ExcludeSystemOwnedPackages();
    for (size_t i = 0; i < registryEntries.Size(); ++i) registryEntries[i].Apply();
    // Cleared once all are applied, so a second Execute does not apply them again.
    registryEntries.Clear();
    // Index walk: the list is not changed meanwhile, but a package may stand in it twice.
    for (size_t i = 0; i < installList.packages.size(); ++i)
        ProcessWithDepsForInstall(*this, installList.packages[i]);
    if (betweenPackagesAndFiles) betweenPackagesAndFiles();
    // Files come last, after every package is in place. The first one that throws stops the rest,
    // and the list is kept until ClearCustomFiles.
    for (const auto& file : customFiles)
        if (file) file->Process();
}

// Sums list elements, not distinct packages: one of size 100 listed twice and one of 50 give 250.
// The result changes when CheckDependencies or ExcludeSystemOwnedPackages alters the list.
uint64_t InstallTransaction::GetTotalSize() const {
    uint64_t total = 0;
    for (PackageImpl* package : installList.packages) total += package->GetSize();
    return total;
}

void InstallTransaction::ClearCustomFiles() {
    customFiles.clear();
}

// Searches the install list as it stands now, so a package dropped as system-owned is no longer
// found.
PackageImpl* GetBlinkioModuleSet(InstallTransaction& transaction) {
    return transaction.InstallList().FindPackage("blinkio26_modules");
}

PackageImpl* GetFsguardModuleSet(InstallTransaction& transaction) {
    return transaction.InstallList().FindPackage("fsguard");
}
