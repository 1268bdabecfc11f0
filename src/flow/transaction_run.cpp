#include "flow/transaction_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/catalogue.h"
#include "core/error_text.h"
#include "core/text_conversion.h"
#include "flow/feature_availability.h"
#include "flow/installed_product.h"
#include "flow/installer.h"
#include "packages/apt_install_method.h"
#include "packages/custom_file.h"
#include "packages/install_method_rpm.h"
#include "packages/install_transaction.h"
#include "packages/registry_cleanup.h"
#include "packages/tool_consent.h"
#include "packages/uninstall_xml.h"
#include "packages/yum_install_method.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/file_report.h"
#include "setup/install_paths.h"
#include "setup/progress.h"
#include "setup/setup_log.h"
#include "setup/startup_tables.h"
#include "setup/system_helpers.h"
#include "setup/terminal_text.h"

namespace {

// The package whose removal leaves a key of its own behind.
constexpr char kEsxSupportPackage[] = "VeltranoESXSupport";
constexpr char16_t kEsxSupportKey[] =
    u"Software\\Veltrano\\Restorvia\\Settings\\MachineManager\\AgentInfo\\"
    u"{EC3CF038-C08A-4341-82DF-F75133705F63}";

std::string UninstallDirOf(const Installer& installer) {
    std::u16string directory;
    installer.GetUninstallDir(directory);
    return Common::ConvertToUtf8(directory);
}

std::string NamesOf(const PackageList& list) {
    std::string names;
    for (PackageImpl* package : list.packages)
        names += Common::ConvertToUtf8(package->GetName().ToUString()) + " ";
    return names;
}

// Replaces the record; a failure is a warning of the report (--strict fails on it), so the
// run's outcome is otherwise that of its packages.
void WriteRecord(const std::string& directory, const std::unique_ptr<xml_tag>& root) {
    try {
        WriteUninstallXml(directory, root);
    } catch (const Common::Error& error) {
        // The whole chain to the log, the reason alone to the report's one line.
        SetupLog::Error("Cannot write %s: %s", UninstallXmlPath(directory).c_str(),
                        Common::ConvertToUtf8(Common::ErrorToText(error)).c_str());
        FileReport::Instance().AddWarning("Cannot write " + UninstallXmlPath(directory) + ": " +
                                          Common::ConvertToUtf8(error.Text()));
    }
}

// The names of the list's packages as records hold them.
std::set<std::string> RecordedNamesOf(const PackageList& list) {
    std::set<std::string> names;
    for (PackageImpl* package : list.packages) names.insert(package->GetName().ToNarrow());
    return names;
}

// Puts in place of the list's packages the versions of them that the database lists, so a
// removal names only what is installed; a database that cannot be read leaves the list as it is.
void ResolveAgainstDatabase(Installer& installer, PackageList& list) {
    const std::optional<std::vector<InstalledRpm>> installed =
        FindInstalledProductPackages(installer);
    if (!installed) return;
    list.packages = ResolveInstalledVersions(list, *installed, *installer.packageManager);
}

// Takes from the record's root each package element of the candidates' names that the
// database does not list; true when one went. `why` ends the log line of each.
bool StrikeNotInstalled(xml_tag& root, const std::vector<InstalledRpm>& installed,
                        const std::set<std::string>& candidates, const char* why) {
    std::set<std::string> held;
    for (const InstalledRpm& package : installed) held.insert(package.name);
    bool struck = false;
    for (size_t i = 0; i < root.Children.size();) {
        const xml_tag* child = root.Children[i].get();
        const std::string name = child != nullptr && child->Name == kUninstallPackageTag
                                     ? ReadRecordedPackage(*child).name
                                     : "";
        if (!name.empty() && held.count(name) == 0 && candidates.count(name) != 0) {
            SetupLog::Info("Package %s %s, removing reference from uninstall.xml", name.c_str(),
                           why);
            root.RemoveChild(child);
            struck = true;
            continue;
        }
        ++i;
    }
    return struck;
}

// A package a pass skipped (one also asked removed, say) is in the transaction but not in rpm:
// the record names what the database holds; a database that cannot be read changes nothing.
void StrikeSkipped(Installer& installer, xml_tag& root) {
    std::set<std::string> names;
    for (const auto& child : root.Children)
        if (child && child->Name == kUninstallPackageTag)
            names.insert(ReadRecordedPackage(*child).name);
    if (names.empty()) return;
    const std::optional<std::vector<InstalledRpm>> installed =
        FindInstalledProductPackages(installer, names);
    if (installed) StrikeNotInstalled(root, *installed, names, "is not installed");
}

// Strikes from the record each of the names that the database no longer lists, so the record
// names what rpm holds also after a removal pass that stopped half-way.
void StrikeRemovedFromRecord(Installer& installer, const std::set<std::string>& names) {
    if (names.empty()) return;
    const std::optional<std::vector<InstalledRpm>> installed =
        FindInstalledProductPackages(installer);
    if (!installed) return;
    const std::string directory = UninstallDirOf(installer);
    UninstallXml record = ReadUninstallXml(directory);
    if (record.state != UninstallXml::State::Loaded) return;
    if (StrikeNotInstalled(*record.root, *installed, names, "was removed"))
        WriteRecord(directory, record.root);
}

// Runs the removal pass over the list's installed versions; whatever it removed, also when it
// fails half-way, is struck from the record before the run goes on.
template <typename Pass>
void RemoveInstalledVersions(Installer& installer, PackageList& list, Pass pass) {
    const std::set<std::string> names = RecordedNamesOf(list);
    ResolveAgainstDatabase(installer, list);
    try {
        pass();
    } catch (...) {
        StrikeRemovedFromRecord(installer, names);
        throw;
    }
    StrikeRemovedFromRecord(installer, names);
}

// What an older installed version recorded and this install neither installs nor obsoletes.
struct Superfluous {
    std::shared_ptr<PackageManager> packages;
    std::unique_ptr<InstallTransaction> transaction;
};

Superfluous ScheduleSuperfluousPackagesRemoval(Installer& installer) {
    Superfluous superfluous;
    UninstallXml record = ReadUninstallXml(UninstallDirOf(installer));
    if (record.state == UninstallXml::State::Missing) return superfluous;
    if (record.state == UninstallXml::State::Unparsable) {
        SetupLog::Warning("ScheduleSuperfluousPackagesRemoval: failed to open uninstall.xml.");
        return superfluous;
    }
    auto packages = std::make_shared<PackageManager>();
    packages->LoadDescriptions(*record.root);
    auto transaction = std::make_unique<InstallTransaction>(packages, installer.rpmMethod);
    transaction->LoadFromXml(*record.root);
    transaction->ExcludePackagesOf(*installer.mainTransaction);
    transaction->ClearCustomFiles();
    transaction->SortByDependencies();
    if (transaction->InstallList().packages.empty()) {
        SetupLog::Info(
            "ScheduleSuperfluousPackagesRemoval: no packages were marked as superfluous.");
        return superfluous;
    }
    SetupLog::Info("Scheduling removal of superfluous packages: <%s>",
                   NamesOf(transaction->InstallList()).c_str());
    superfluous.packages = std::move(packages);
    superfluous.transaction = std::move(transaction);
    return superfluous;
}

// Strikes the removed packages (and the recorded packages they need) from the record.
void StrikeFromRecord(Installer& installer, const Superfluous& superfluous) {
    const std::string directory = UninstallDirOf(installer);
    UninstallXml record = ReadUninstallXml(directory);
    if (record.state != UninstallXml::State::Loaded) return;
    SplitTransactionXml(*record.root, superfluous.transaction->InstallList(),
                        *superfluous.packages);
    WriteRecord(directory, record.root);
}

void RemoveSuperfluous(Installer& installer, const Superfluous& superfluous) {
    SetupLog::Info("Uninstalling superfluous packages.");
    {
        std::unique_ptr<statusRpmProgress> progress =
            CreateStatusProgress(MessageToLocal(Common::Msg::UninstallingObsoletePackages));
        InstallTransaction& transaction = *superfluous.transaction;
        transaction.SetProgress(progress.get());
        // The record's list, for the record's own strike once the pass is done.
        const std::vector<PackageImpl*> recorded = transaction.InstallList().packages;
        RemoveInstalledVersions(installer, transaction.InstallList(),
                                [&] { transaction.RemoveInstallListPackages(); });
        transaction.InstallList().packages = recorded;
        transaction.SetProgress(nullptr);
    }
    StrikeFromRecord(installer, superfluous);
    if (superfluous.transaction->InstallList().FindPackage(kEsxSupportPackage) == nullptr) return;
    const Common::Error deleted =
        Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kEsxSupportKey);
    const std::string result =
        deleted.IsSuccess() ? "OK" : Common::ConvertToUtf8(Common::ErrorToText(deleted));
    SetupLog::Info("Cleaning up after VeltranoESXSupport: deleting reg key '%s' Result: %s",
                   Common::ConvertToUtf8(kEsxSupportKey).c_str(), result.c_str());
}

void RunDistributionTransaction(Installer& installer) {
    if (!installer.distroTransaction) return;
    installer.distroTransaction->SetProgress(installer.mainTransaction->GetProgress());
    try {
        installer.distroTransaction->Execute();
    } catch (const AptError&) {
        SetupLog::Warning("Failed to install the required packages by using APT");
    } catch (const YumError&) {
        SetupLog::Warning("Failed to install the required packages by using YUM.");
    }
}

void RemoveRecordedPackages(Installer& installer) {
    const std::u16string directory = Common::ConvertFromUtf8(UninstallDirOf(installer));
    std::vector<std::string> found;
    CollectUninstallDirs(found);
    std::vector<std::u16string> directories;
    for (const std::string& other : found) directories.push_back(Common::ConvertFromUtf8(other));
    std::unique_ptr<RegistryCleanser> cleanser;
    // An install or uninstall that was interrupted may have left packages without the uninstall
    // directory: nothing recorded there declares a registry value, and the packages still go.
    struct stat info {};
    if (::stat(Common::ConvertToUtf8(directory).c_str(), &info) == 0) {
        const Common::Error created = CreateRegistryCleanser(directory, directories, cleanser);
        if (!created.IsSuccess()) ThrowCommonError(created);
    } else {
        SetupLog::Info("No uninstall directory %s: no registry values to clean up.",
                       Common::ConvertToUtf8(directory).c_str());
    }
    InstallTransaction& main = *installer.mainTransaction;
    main.ExcludeRecordedPackages();
    main.SortByDependencies();
    // The record is a hint of what to remove and in which order; the database says which
    // versions are there. The record itself goes with the uninstall directory. An rpm at work
    // (one a killed run left removing the product) is let finish first, so the database is
    // read as it ends: what it removed is not asked to be removed again.
    WaitForRpmTransactionLock();
    ResolveAgainstDatabase(installer, main.InstallList());
    main.RemoveInstallListPackages();
    if (!cleanser) return;
    const Common::Error cleaned = cleanser->DeleteUnusedRegistryEntries();
    if (!cleaned.IsSuccess()) ThrowCommonError(cleaned);
}

// Drops the obsoleted packages from the record, with what they need there.
void DropObsoleted(xml_tag& root, const InstallTransaction& main) {
    const std::set<std::string> obsoleted = main.CollectObsoletedNames();
    if (obsoleted.empty()) {
        SetupLog::Info("No packages were obsoleted by current transaction.");
        return;
    }
    PackageManager recorded;
    recorded.LoadDescriptions(root);
    PackageList dropped;
    for (const std::string& name : obsoleted) {
        SetupLog::Info("Package %s was obsoleted, removing reference from uninstall.xml",
                       name.c_str());
        PackageImpl* package = recorded.FindPackage(name);
        if (package == nullptr) {
            SetupLog::Warning("Obsoleted package %s is not mentioned in uninstall.xml, skipping.",
                              name.c_str());
            continue;
        }
        dropped.packages.push_back(package);
    }
    if (!dropped.packages.empty()) SplitTransactionXml(root, dropped, recorded);
}

// New packages first (the last merged first); a changed version or release replaces the
// recorded element in place; an unchanged one keeps it.
void MergePackages(xml_tag& root, const xml_tag& transaction) {
    for (const auto& element : transaction.Children) {
        if (!element || element->Name != kUninstallPackageTag) continue;
        const RecordedPackage added = ReadRecordedPackage(*element);
        size_t found = root.Children.size();
        for (size_t i = 0; i < root.Children.size(); ++i) {
            const auto& child = root.Children[i];
            if (child && child->Attributes.count(kUninstallNameAttribute) &&
                ReadRecordedPackage(*child).name == added.name) {
                found = i;
                break;
            }
        }
        if (found == root.Children.size()) {
            root.InsertChildAt(0, std::make_unique<xml_tag>(*element));
            continue;
        }
        const RecordedPackage old = ReadRecordedPackage(*root.Children[found]);
        if (old.version == added.version && old.release == added.release) continue;
        const xml_tag* replaced = root.Children[found].get();
        root.InsertChildAt(found, std::make_unique<xml_tag>(*element));
        root.RemoveChild(replaced);
    }
}

}  // namespace

void ThrowCommonError(const Common::Error& error) {
    throw Common::Error(error);
}

void MoveXmlChild(xml_tag& target, xml_tag& source, const xml_tag* child) {
    std::unique_ptr<xml_tag> moved = source.RemoveChild(child);
    if (moved) target.AddChild(target.Text.size(), std::move(moved));
}

std::unique_ptr<xml_tag> SplitTransactionXml(xml_tag& source, const PackageList& list,
                                             const PackageList& manager) {
    auto split = std::make_unique<xml_tag>(source);
    while (!source.Children.empty()) source.RemoveChild(source.Children.front().get());

    PackageList needed;
    needed.packages = list.packages;
    for (size_t i = 0; i < needed.packages.size(); ++i) {
        DependencyList requirements;
        needed.packages[i]->GetRequires(requirements);
        for (const auto& requirement : requirements) {
            if (needed.HasSatisfying(*requirement)) continue;
            if (PackageImpl* found = manager.FindSatisfying(*requirement))
                needed.packages.push_back(found);
        }
    }
    std::vector<std::string> names;
    for (PackageImpl* package : needed.packages) names.push_back(package->GetName().ToNarrow());

    bool keptPackage = false;
    for (size_t i = 0; i < split->Children.size();) {
        const xml_tag* child = split->Children[i].get();
        if (child == nullptr || child->Name != kUninstallPackageTag) {
            ++i;
            continue;
        }
        const std::string name = ReadRecordedPackage(*child).name;
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            ++i;
            continue;
        }
        MoveXmlChild(source, *split, child);
        keptPackage = true;
    }
    if (keptPackage) {
        for (size_t i = 0; i < split->Children.size();) {
            const xml_tag* child = split->Children[i].get();
            if (child != nullptr && child->Name != kUninstallPackageTag)
                MoveXmlChild(source, *split, child);
            else
                ++i;
        }
    }
    return split;
}

void RemoveUnwantedFeatures(Installer& installer) {
    InstallTransaction& main = *installer.mainTransaction;
    if (main.RemovalList().packages.empty()) return;
    main.ExcludeRecordedPackages();
    main.SortByDependencies();
    SetupLog::Info("Removing the packages of the features asked removed.");
    // Told as removals under a title of their own, not among the packages being installed.
    std::unique_ptr<statusRpmProgress> progress =
        CreateStatusProgress(MessageToLocal(Common::Msg::RemovingFeaturesTitle));
    rpmProgress* const previous = main.GetProgress();
    main.SetProgress(progress.get());
    struct Restore {
        InstallTransaction& main;
        rpmProgress* previous;
        ~Restore() { main.SetProgress(previous); }
    } restore{main, previous};
    RemoveInstalledVersions(installer, main.RemovalList(),
                            [&] { main.RemoveRemovalListPackages(); });
    // Done: a later pass over the same transaction has nothing more to remove.
    main.RemovalList().packages.clear();
}

namespace {

// UpdateUninstallXml while a failure leaves the run: that failure is the one the run reports.
void UpdateUninstallXmlAfterFailure(Installer& installer) {
    try {
        UpdateUninstallXml(installer);
    } catch (...) {
        SetupLog::Warning("The uninstall record could not be updated.");
    }
}

}  // namespace

void RemoveSuperfluousPackages(Installer& installer) {
    if (installer.uninstall) {
        RemoveRecordedPackages(installer);
        return;
    }
    InstallTransaction& main = *installer.mainTransaction;
    main.ExcludeRecordedPackages();
    main.SortByDependencies();
    RemoveUnwantedFeatures(installer);
    Superfluous superfluous;
    if (installer.installContext->IsOtherVersionInstalled())
        superfluous = ScheduleSuperfluousPackagesRemoval(installer);
    RunDistributionTransaction(installer);
    // The record's question to rpm is asked while the custom files are written, which rpm's
    // database does not see; a removal pass after them would change its answer.
    QueriesAhead ahead;
    const auto askAhead = [&] {
        if (superfluous.transaction) return;
        if (const std::optional<std::string> query = InstalledRpmsQuery())
            ahead.Start(*query, true, true);
    };
    try {
        main.Execute(askAhead);
    } catch (const FileError&) {
        // The custom files come after the packages, which rpm took in and are the product's
        // now: the record names them, or no later run and no uninstall knows of them.
        UpdateUninstallXmlAfterFailure(installer);
        throw;
    }
    if (superfluous.transaction) {
        try {
            RemoveSuperfluous(installer, superfluous);
        } catch (...) {
            // The new packages are in: the record must name them even though the clean-up
            // failed, or every later run and the uninstall work from the older versions.
            UpdateUninstallXmlAfterFailure(installer);
            throw;
        }
    }
    UpdateUninstallXml(installer);
}

void UpdateUninstallXml(Installer& installer) {
    InstallTransaction& main = *installer.mainTransaction;
    main.SortByDependencies();
    const std::unique_ptr<xml_tag> transaction = main.ToXml();
    const std::string directory = UninstallDirOf(installer);
    UninstallXml record = ReadUninstallXml(directory);
    if (record.state != UninstallXml::State::Loaded) {
        // A new record, or one in place of an unreadable record, which the writer keeps aside.
        StrikeSkipped(installer, *transaction);
        WriteRecord(directory, transaction);
        return;
    }
    DropObsoleted(*record.root, main);
    MergePackages(*record.root, *transaction);
    StrikeSkipped(installer, *record.root);
    WriteRecord(directory, record.root);
}
