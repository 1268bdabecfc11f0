#pragma once

// The installer state: everything the install and uninstall flows know about packages before
// anything on the system changes. Made once per run (Installer::Instance), it finds out whether
// rpm works, loads the product's packages from the packages bundle, the feature sets and the
// product items of "install.xml" (on uninstall the product's own "uninstall.xml" instead of the
// sets), chooses the second install method for distribution packages, and records what is
// installed already. The flows then fill its transactions through the component operations.
// Failures of the set-up throw the installer's FatalError and InternalError.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/file.h"
#include "packages/install_method.h"
#include "packages/install_transaction.h"
#include "packages/package_list.h"
#include "packages/package_set.h"
#include "text/string.h"

class InstallContext;

// Keys of the product items of "install.xml".
enum ProductItem : int {
    kProductManufacturer = 0,  // "manufacturer"
    kProductName = 1,          // "product"
    kProductShort = 2,         // "product_short"
    kProductCode = 3,          // "product_code"
    kProductVersion = 4,       // "version"
    kProductPdbInstaller = 5,  // "pdb_installer"
};

class Installer {
  public:
    // The process-wide instance for the uninstall flag. A missing instance, or one made for the
    // other flag, is replaced by a new one, the old one destroyed only once the new one is
    // initialised; what the new one's Init throws passes on and the held instance stays.
    static Installer& Instance(bool uninstall);

    // Runs Init; when it throws, everything made so far is destroyed before the error leaves.
    explicit Installer(bool uninstall);
    ~Installer();
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // Appends the product's uninstall directory to text: "/usr/lib/<brand>/<product_short>/
    // uninstall", then ".pdb" for a pdb installer (a missing item counts as empty).
    void GetUninstallDir(std::u16string& text) const;
    // The product's "uninstall.xml", opened for reading; null when it cannot be opened
    // (nothing is reported).
    i_file* OpenUninstallXml() const;

    // Component operations of the install flow, in the order it calls them.
    // Appends the set of every id of the comma-separated list (nothing trimmed; an empty piece
    // is an id) to the selected sets. FatalError "Unknown component id specified: %s" for the
    // first unknown id; the sets appended before it stay.
    void ParseComponentIds(const std::string& list);
    // Puts the packages of every listed set on the main transaction's removal list; nothing for
    // null. FatalError "Unknown uninstall component id specified: %s" for an unknown id, and
    // a refusal for the agent's own feature, which every install puts in.
    void ParseUninstallComponentIds(const char* list);
    // Adds the selected sets to the main transaction: all of them when the ids are explicit or
    // exactly one selected set is no base feature, otherwise those the feature rules accept.
    void AddSelectedFeatureSets(bool explicitIds);
    // Once the dependencies are complete: FatalError naming the first package of the removal
    // list that the install list also holds, since the run would erase it and put it back.
    void CheckRemovalsNotInstalled() const;
    // Plans every name the second install method does not find installed into the distribution
    // transaction, as an APT or YUM package; nothing without a second method. Runs no install.
    void PlanRequiredSystemPackages(const std::vector<std::string>& names);

    // Read directly by the flows; destroyed in the reverse order.
    std::map<int, Processor::String> productInfo;
    std::shared_ptr<PackageManager> packageManager;
    std::unique_ptr<PackageSetManager> packageSets;
    std::shared_ptr<InstallMethod> rpmMethod;
    std::unique_ptr<InstallTransaction> mainTransaction;
    std::shared_ptr<PackageManager> distroPackageManager;   // only with a second method
    std::shared_ptr<InstallMethod> secondMethod;            // APT, YUM or none
    std::unique_ptr<InstallTransaction> distroTransaction;  // only with a second method
    std::unique_ptr<InstallContext> installContext;
    std::vector<PackageSet*> selectedSets;  // not owned; may repeat a set
    std::set<std::string> featureNames;     // of every "feature_def" of "install.xml"
    bool uninstall;
    bool pdb = false;

  private:
    void Init();
};

// The file "uninstall.xml" of the directory, opened for reading with a shared lock, which any
// other reader's lock leaves it (the record is written beside and renamed over); null when it
// cannot be opened (nothing is reported).
i_file* OpenUninstallXmlOf(const std::u16string& directory);

// The text with "{0}" replaced by the value.
std::string SubstituteOnePlaceholder(const std::string& text, const std::string& value);

// The package names that the "uninstall.xml" of every installed product records, each once,
// in byte order. A record that does not parse is logged as a warning and not counted.
std::set<std::string> GetInstalledPackagesList();
