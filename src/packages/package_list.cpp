/*
 * Builds package lists from XML elements and loads the packages those lists point to. A
 * PackageManager fills itself from a bundle's ".rpm" files or from recorded "package" elements and
 * deletes these packages when it is destroyed. A list built from XML holds pointers found by name
 * in a source list, so the source must be filled first. LoadXml and EvaluateIfElement call each
 * other, so conditions can nest while their packages land in one list in document order.
 */
#include "packages/package_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/text_conversion.h"
#include "packages/package_rpm.h"
#include "setup/distro_detection.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/packages_bundle.h"
#include "setup/run_directories.h"
#include "setup/setup_log.h"
#include "setup/temp_files.h"

namespace {

struct Condition {
    const char* name;
    int code;
};
constexpr Condition kConditions[] = {{"l", kVersionLower},
                                     {"le", kVersionLowerOrEqual},
                                     {"eq", kVersionEqual},
                                     {"be", kVersionBiggerOrEqual},
                                     {"b", kVersionBigger}};

// The glibc version of "if" elements, kept once one was told.
std::string UsedGlibcVersion() {
    static std::string version;
    if (version.empty()) version = GetGlibcVersion().value_or("");
    return version;
}

// An unknown component gives no value, which EvaluateIfElement turns into an error. A glibc
// version that cannot be told gives an empty string instead, which only draws a warning there.
std::optional<std::string> UsedVersion(const std::string& component) {
    if (component == "kernel") return GetKernelRelease();
    if (component == "glibc") return UsedGlibcVersion();
    return std::nullopt;
}


}  // namespace

PackageList::PackageList(bool ownsPackages) : owns(ownsPackages) {}

PackageList::PackageList(PackageList& source, const xml_tag& element, bool ownsPackages)
    : owns(ownsPackages) {
    try {
        LoadXml(source, element);
    } catch (...) {
        // The packages are the source's: only the storage goes.
        packages.clear();
        owns = false;
        throw;
    }
}

PackageList::~PackageList() {
    if (owns)
        for (PackageImpl* package : packages) delete package;
}

// Appends to what the list already holds. A throw part way leaves the packages added before it in
// the list, which is why the constructor clears them.
void PackageList::LoadXml(PackageList& source, const xml_tag& element) {
    for (const std::unique_ptr<xml_tag>& child : element.Children) {
        if (child == nullptr) {
            InternalError error(__FILE__, __LINE__);
            error.Format("Internal parser error: tag=0");
            throw error;
        }
        const std::string& name = child->Name;
        if (name == "package") {
            const std::string packageName = child->GetAttributeA("name");
            PackageImpl* package = packageName.empty() ? nullptr : source.FindPackage(packageName);
            // The next line stores the pointer unchecked, so this call has to throw. An empty name
            // lands here without a search.
            if (package == nullptr) ThrowPackageNotFound(packageName);
            packages.push_back(package);
        } else if (name == "if") {
            EvaluateIfElement(*this, source, *child);
        } else if (name != "else" && name != "title" && name != "description" &&
                   name != "reg-value") {
            // "else" is exempt because a condition that holds loads the whole "if" element, and
            // its "else" children must then be passed over.
            InternalError error(__FILE__, __LINE__);
            error.Format("Unknown tag \"%s\"", name.c_str());
            throw error;
        }
    }
}

PackageImpl* PackageList::FindPackage(const std::string& name) const {
    return FindPackageW(Common::WidenBytes(name));
}

PackageImpl* PackageList::FindPackageW(const std::u16string& name) const {
    const Processor::String wanted(name.data(), static_cast<int32_t>(name.size()));
    // The first exact match wins, so of two packages with the same name the later one is not
    // found.
    for (PackageImpl* package : packages)
        if (package != nullptr && package->GetName() == wanted) return package;
    return nullptr;
}

PackageImpl* PackageList::FindSatisfying(const PackageDependency& dependency) const {
    for (PackageImpl* package : packages)
        if (package != nullptr && dependency.IsSatisfiedBy(*package)) return package;
    return nullptr;
}

bool PackageList::HasSatisfying(const PackageDependency& dependency) const {
    return FindSatisfying(dependency) != nullptr;
}

// Loads either the element's own children or those of its "else" children. With component "glibc",
// condition "l" and version "2.4", a system with 2.3.6 takes the former because 3 is below 4, and
// one with 2.12 takes the latter.
void EvaluateIfElement(PackageList& list, PackageList& source, const xml_tag& element) {
    const std::string component = element.GetAttributeA("component");
    const std::string condition = element.GetAttributeA("condition", "eq");
    const std::string version = element.GetAttributeA("version");
    const std::optional<std::string> used = UsedVersion(component);
    if (!used.has_value()) {
        InternalError error(__FILE__, __LINE__);
        error.Format("Unknown component: \"%s\"", component.c_str());
        throw error;
    }
    SetupLog::Info("Used version of \"%s\" is \"%s\"", component.c_str(), used->c_str());
    // The known codes start at 1, leaving 0 for a condition name that the table lacks.
    int code = 0;
    for (const Condition& known : kConditions)
        if (condition == known.name) code = known.code;
    if (condition.empty() || code == 0 || version.empty()) {
        InternalError error(__FILE__, __LINE__);
        error.Format("Bad <if>: component=\"%s\" condition=\"%s\" version=\"%s\"",
                     component.c_str(), condition.c_str(), version.c_str());
        throw error;
    }
    // The comparison still runs: an empty version has no parts, is padded with -1 and ranks below
    // a version such as "2.4". Then "l" and "le" hold, and the other conditions lead to "else".
    if (used->empty()) SetupLog::Warning("Cannot determine version of used %s", component.c_str());
    if (CompareVersions(code, *used, version)) {
        list.LoadXml(source, element);
        return;
    }
    for (const std::unique_ptr<xml_tag>& child : element.Children)
        if (child != nullptr && child->Name == "else") list.LoadXml(source, *child);
}

// A version that cannot be told counts as older, the same rule FixUpDependencyName follows.
bool IsGlibcOlderThan(const std::string& version) {
    const std::optional<std::string> glibc = GetGlibcVersion();
    return !glibc.has_value() || CompareVersions(kVersionLower, *glibc, version);
}

PackageManager::PackageManager() : PackageList(false) {}

PackageManager::~PackageManager() {
    // The packages go before the directory: rpm packages were created with its path, and rmdir
    // removes only an empty directory.
    for (PackageImpl* package : packages) delete package;
    packages.clear();
    if (directory_.empty()) return;
    rmdir(directory_.c_str());
    ForgetRunDirectory(directory_);
}

const std::string& PackageManager::MakeTempDir() {
    if (!directory_.empty()) return directory_;
    const std::string templ = MakeTempPath("RPMS.XXXXXX");
    std::string path = templ;
    // The name is filled in within path, so templ keeps the pattern for the error. directory_ is
    // set afterwards, so the destructor does not act on a directory that was never made.
    if (MakeLockedRunDirectory(path.data(), Common::MakeTempDirectory) == nullptr) ThrowTempFileError(templ, errno);
    directory_ = path;
    return directory_;
}

bool PackageManager::LoadRpmFiles(i_dir& bundle) {
    std::unique_ptr<i_dir::iterator> it(bundle.GetIterator());
    if (it == nullptr) return false;
    bool loaded = false;
    std::vector<PackageRPM*> created;
    for (; !it->Bad(); it->Next()) {
        const std::u16string wide = it->GetName();
        const std::string name = Common::NarrowBytes(wide);
        if (it->GetType() != kEntryRegular || name.size() <= 4 || !name.ends_with(".rpm")) continue;
        if (name.find("dkms") != std::string::npos && HasLinuxFlag(LV_NO_DKMS_CLOUD_LINUX)) {
            SetupLog::Info("Skipping installation of dkms on CloudLinux");
            continue;
        }
        SetupLog::Debug("Found %s: loading", name.c_str());
        // MakeTempDir is called only for an accepted file, so a bundle without one creates no
        // directory.
        std::unique_ptr<PackageRPM> package = CreatePackageRPM(wide, MakeTempDir());
        created.push_back(package.get());
        packages.push_back(package.release());
        loaded = true;
    }
    // The packages already belong to the manager here, so a throw during loading leaves them to
    // its destructor.
    PackageRPM::LoadAll(created);
    return loaded;
}

// The new packages belong to the manager, unlike the pointers LoadXml collects. Children with
// other names are ignored.
void PackageManager::LoadDescriptions(const xml_tag& element) {
    for (const std::unique_ptr<xml_tag>& child : element.Children)
        if (child != nullptr && child->Name == "package")
            packages.push_back(CreatePackageDescr(*child).release());
}
