#pragma once

// PackageList, the ordered list of packages handed from part to part (a feature's packages, a
// transaction's lists), filled from install.xml elements under "if"/"else" version conditions;
// and PackageManager, the owner of the packages of one source: the bundle's ".rpm" members or
// the records of an "uninstall.xml". Failures throw the installer's FatalError (unknown
// package) and InternalError (malformed elements).

#include <cstddef>
#include <string>
#include <vector>

#include "files/dir.h"
#include "files/xml.h"
#include "packages/package.h"

class PackageList {
  public:
    // An empty list; with owns set it deletes its packages when destroyed.
    explicit PackageList(bool owns = false);
    // The packages the element's children name, looked up in source (LoadXml); nothing is
    // kept when that throws.
    PackageList(PackageList& source, const xml_tag& element, bool owns);
    virtual ~PackageList();
    PackageList(const PackageList&) = delete;
    PackageList& operator=(const PackageList&) = delete;

    // Appends what the element's children name: "package" by its "name" in source, "if" through
    // EvaluateIfElement; "else", "title", "description" and "reg-value" are skipped. Throws
    // FatalError "Cannot find package %s.", InternalError "Unknown tag \"%s\"" and "Internal
    // parser error: tag=0" (an empty slot), and what EvaluateIfElement throws.
    void LoadXml(PackageList& source, const xml_tag& element);

    // The first package whose name equals the name widened byte by byte; null when none.
    PackageImpl* FindPackage(const std::string& name) const;
    // The first package whose name equals the name exactly; null when none.
    PackageImpl* FindPackageW(const std::u16string& name) const;
    // The first package that satisfies the dependency; null when none.
    PackageImpl* FindSatisfying(const PackageDependency& dependency) const;
    bool HasSatisfying(const PackageDependency& dependency) const;

    std::vector<PackageImpl*> packages;  // insertion order; a package may appear twice
    bool owns;
};

// Fills list from an "if" element: its own children when the component's version stands to
// "version" as "condition" (default "eq") says, else the children of its "else" elements.
// Throws InternalError "Unknown component: \"%s\"" and "Bad <if>: component=\"%s\"
// condition=\"%s\" version=\"%s\"".
void EvaluateIfElement(PackageList& list, PackageList& source, const xml_tag& element);

// True when the glibc version cannot be told or is lower than the version.
bool IsGlibcOlderThan(const std::string& version);

class PackageManager : public PackageList {
  public:
    PackageManager();
    // Deletes every package (their extracted files go with them) and removes the directory.
    ~PackageManager() override;

    // The "RPMS.XXXXXX" directory below the temporary root (mode 0700), made at the first call.
    // Throws FatalError "Failed to create temporary file '<path>': <system text>".
    const std::string& MakeTempDir();

    // Loads every regular ".rpm" member of the bundle's archive (longer than the bare suffix;
    // "dkms" members skipped on systems flagged LV_NO_DKMS_CLOUD_LINUX). True when at least one
    // was loaded. An extraction error passes on; the packages loaded before it stay.
    bool LoadRpmFiles(i_dir& bundle);

    // Appends a PackageDescr for every "package" child of the element.
    void LoadDescriptions(const xml_tag& element);

  private:
    std::string directory_;
};
