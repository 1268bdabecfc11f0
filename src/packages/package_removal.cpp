#include "packages/package_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/command.h"
#include "core/text_conversion.h"
#include "packages/install_method_rpm.h"
#include "packages/install_transaction.h"
#include "packages/rpm_database.h"
#include "registry/helpers.h"
#include "setup/distro_detection.h"
#include "setup/progress.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

namespace {

constexpr const char* kSharedPackages[] = {"dkms"};

// The text in the terminal code page ("" when it has none).
std::string Local(const Processor::String& text) {
    const std::unique_ptr<char[]> local(ConvertToLocal(text));
    return local ? local.get() : "";
}

// The path of the first agent subkey whose "DisplayName" string contains the summary; empty
// when none does (or the agent key cannot be read: absent is false then).
std::u16string FindAgentKey(const std::u16string& summary, bool& keyRead) {
    keyRead = false;
    std::unique_ptr<Common::RegKey::KeyIterator> subkeys;
    if (!Common::OpenRegistrySubkeyIterator(Common::HKEY_LOCAL_MACHINE, kAgentInfoKey, subkeys)
             .IsSuccess() ||
        !subkeys)
        return {};
    keyRead = true;
    for (; subkeys->IsValid(); subkeys->Next()) {
        const std::unique_ptr<Common::RegKey> subkey = subkeys->Get();
        if (!subkey) continue;
        const std::u16string path = std::u16string(kAgentInfoKey) + u"\\" + subkey->GetName();
        std::unique_ptr<Common::RegKey::ValueIterator> values;
        if (!Common::OpenRegistryValueIterator(Common::HKEY_LOCAL_MACHINE, path, values)
                 .IsSuccess() ||
            !values)
            continue;
        for (; values->IsValid(); values->Next()) {
            const std::unique_ptr<Common::RegValue> value = values->Get();
            if (!value || value->GetName() != u"DisplayName") continue;
            Common::RegistryValueVariant data;
            std::u16string text;
            if (!value->GetValue(data, false).IsSuccess() ||
                !Common::GetStringFromRegistryValue(data, text))
                continue;
            if (!summary.empty() && text.find(summary) != std::u16string::npos) return path;
        }
    }
    return {};
}

// Deletes the agent key of the summary. Registry failures never stop a removal: the only
// trace is the line when no key matched.
void DeleteAgentKey(const std::u16string& summary) {
    bool keyRead = false;
    // Found first and deleted after the iterators let go of their registry instances, so no
    // instance opened before the deletion writes the key back.
    const std::u16string path = FindAgentKey(summary, keyRead);
    if (!keyRead) return;
    if (path.empty()) {
        SetupLog::Info("Agent registry key is not found: %s\n",
                       Common::NarrowBytes(summary).c_str());
        return;
    }
    if (Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, path).IsSuccess())
        SetupLog::Info("Delete agent registry key successful: %s\n",
                       Common::NarrowBytes(path).c_str());
}

}  // namespace

bool IsSharedPackageName(const std::string& name) {
    for (const char* shared : kSharedPackages)
        if (name == shared) return true;
    return false;
}

bool IsSharedPackage(Package& package) {
    return IsSharedPackageName(Local(package.GetName()));
}

bool DpkgHasInstalled(const std::string& name) {
    std::string status;
    if (Common::RunAndReadOutputArgv(status,
                                     {"dpkg-query", "-W", "-f=${db:Status-Status}", name}) != 0)
        return false;
    // Half installed, half configured, unpacked, awaiting triggers: dpkg's files are there,
    // and a failed maintainer script does not make them the product's to replace.
    return !status.empty() && status != "not-installed" && status != "config-files";
}

namespace {

// The rpm words that point a query at the database in use.
std::vector<std::string> DatabaseWords() {
    if (!UseOwnRpmDb()) return {};
    return {"--dbpath", OwnRpmDbDirectory()};
}

// The first path of the package file's entries other than directories that something already
// holds (a file, a link, whatever lstat sees); empty when none does or the package is no file.
std::string OccupiedPackagePath(Package& package) {
    const char* target = package.IsRpmFile() ? package.GetInstallTarget() : nullptr;
    if (target == nullptr || *target == '\0') return {};
    std::vector<std::string> args = {"rpm", "-qp", "--nosignature", "--qf",
                                     "[%{FILEMODES:perms} %{FILENAMES}\\n]"};
    const std::vector<std::string> database = DatabaseWords();
    args.insert(args.end(), database.begin(), database.end());
    args.push_back(target);
    std::string listing;
    if (Common::RunAndReadOutputArgv(listing, args, true) != 0) return {};
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || line[0] == 'd') continue;
        const std::string path = line.substr(blank + 1);
        struct stat status {};
        if (path.starts_with("/") && ::lstat(path.c_str(), &status) == 0 &&
            !S_ISDIR(status.st_mode))
            return path;
    }
    return {};
}

// With no copy of the package in the database in use, a file at one of its paths came from
// somewhere else (another package, or none, as a dkms built from source) and is the system's.
bool SystemHoldsItsPaths(Package& package, const std::string& name) {
    const std::string path = OccupiedPackagePath(package);
    if (path.empty()) return false;
    SetupLog::Info("%s of the shared package '%s' is there and not the product's", path.c_str(),
                   name.c_str());
    return true;
}

}  // namespace

bool SystemOwnsSharedPackage(Package& package) {
    const std::string name = Local(package.GetName());
    if (!IsSharedPackageName(name)) return false;
    if (UseOwnRpmDb()) {
        if (DpkgHasInstalled(name)) return true;
        // A copy in the product's own database is the product's, files and all.
        std::vector<std::string> query = {"rpm", "-q", name};
        const std::vector<std::string> database = DatabaseWords();
        query.insert(query.end(), database.begin(), database.end());
        std::string ignored;
        // Asked of a database not made yet, rpm would make one open to everyone.
        if (::access(OwnRpmDbDirectory().c_str(), F_OK) == 0 &&
            Common::RunAndReadOutputArgv(ignored, query, true) == 0)
            return false;
        return SystemHoldsItsPaths(package, name);
    }
    // The system's rpm database is the product's too. An installed copy is the product's when
    // it has the product package's vendor; a package known only from the uninstall records
    // has no vendor, and its copy is the one of the recorded version and release.
    std::string installed;
    if (Common::RunAndReadOutputArgv(
            installed, {"rpm", "-q", "--qf", "%{VENDOR}\\t%{VERSION}-%{RELEASE}\\n", name}) != 0)
        return SystemHoldsItsPaths(package, name);
    const std::string vendor = Local(package.GetVendor());
    const std::string own =
        vendor.empty() ? Local(package.GetVersion()) + "-" + Local(package.GetRelease()) : vendor;
    size_t start = 0;
    while (start < installed.size()) {
        size_t end = installed.find('\n', start);
        if (end == std::string::npos) end = installed.size();
        const std::string line = installed.substr(start, end - start);
        const size_t tab = line.find('\t');
        const std::string copy = vendor.empty()
                                     ? line.substr(tab == std::string::npos ? 0 : tab + 1)
                                     : line.substr(0, tab);
        if (copy != own) return true;
        start = end + 1;
    }
    return false;
}

void InstallTransaction::RemovePackage(PackageImpl* package) {
    if (package->processed) return;
    if (progress != nullptr)
        progress->StartPackage(package->GetSize(), Local(package->GetFullName()).c_str(),
                               Local(package->GetSummary()).c_str());
    try {
        installMethod->Remove(package);
    } catch (...) {
        if (progress != nullptr) progress->FinishPackage(false);
        throw;
    }
    if (progress != nullptr) progress->FinishPackage(true);
    package->processed = true;
    DeleteAgentKey(package->GetSummary().ToUString());
}

void InstallTransaction::RemoveListedPackages(PackageList& list) {
    const Processor::String dkms = Processor::String::FromNarrow("dkms");
    // Index walk: a package may stand in the list twice.
    for (size_t i = 0; i < list.packages.size(); ++i) {
        PackageImpl* package = list.packages[i];
        if (HasLinuxFlag(LV_NO_DKMS_CLOUD_LINUX) && package->GetName() == dkms) continue;
        if (!package->processed && UsesRpmMethod() && SystemOwnsSharedPackage(*package)) {
            SetupLog::Info("The system's own package '%s' stays installed",
                           Local(package->GetName()).c_str());
            package->processed = true;
            continue;
        }
        try {
            RemovePackage(package);
        } catch (const Error& error) {
            if (!IsSharedPackage(*package)) throw;
            // Rpm's error output is handed to whoever catches the error; here that is this pass.
            if (const auto* failed = dynamic_cast<const TransactionError*>(&error))
                if (failed->Stream() != nullptr) std::fclose(failed->Stream());
            SetupLog::Info("Removal of shared package '%s' is skipped: %s.",
                           Local(package->GetFullName()).c_str(), error.Description());
        }
    }
}

void InstallTransaction::RemoveCustomFiles() {
    std::vector<std::u16string> directories;
    for (const std::unique_ptr<CustomFile>& file : customFiles) {
        if (!file) continue;
        file->Remove();
        directories.push_back(file->GetDir().ToUString());
    }
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    // Descending, so a directory comes before the directories that hold it; one that is not
    // empty stays.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
        const std::string local =
            Local(Processor::String::FromUString(*it));
        if (!local.empty()) ::rmdir(local.c_str());
    }
}

void InstallTransaction::RemovePackages(PackageList& list) {
    RemoveListedPackages(list);
    RemoveCustomFiles();
}

void InstallTransaction::RemoveInstallListPackages() {
    RemovePackages(installList);
}

void InstallTransaction::RemoveRemovalListPackages() {
    RemoveListedPackages(removalList);
}
