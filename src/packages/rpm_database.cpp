#include "packages/rpm_database.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vector>

#include "core/command.h"
#include "setup/command_line_options.h"
#include "setup/setup_log.h"

namespace {

constexpr char kSedQuery[] = "rpm -q sed 2>&1";

bool IsDirectory(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Root's own directory: not a link, owned by uid 0, not writable by group or others.
bool IsTrustedDirectory(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A directory with at least one entry: what rpm, or a whole copy, has put there. An empty one
// is what a mkdir left, and holds no database.
bool IsNonEmptyDirectory(const std::string& path) {
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) return false;
    bool any = false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            any = true;
            break;
        }
    }
    ::closedir(listing);
    return any;
}

// Copies the found database to the own place as a whole: into a staging directory beside it
// (first cleared of what an interrupted copy left), then renamed over an absent or empty own
// directory, so the own place never holds half a copy. The copy's files are root's.
bool CopyDatabaseInPlace(const std::string& found) {
    const std::string target = OwnRpmDbDirectory();
    const std::string staging = target + ".copy";
    Common::RunAndWait("mkdir -p " + Common::QuoteShellArgument(kRpmDbHome));
    Common::RunAndWait("rm -rf " + Common::QuoteShellArgument(staging));
    if (Common::RunAndWait("cp -R --preserve=mode,timestamps " +
                           Common::QuoteShellArgument(RpmDbPathIn(found)) + " " +
                           Common::QuoteShellArgument(staging)) != 0)
        return false;
    if (::rename(staging.c_str(), target.c_str()) == 0) return true;
    SetupLog::Error("Cannot rename %s to %s: %s", staging.c_str(), target.c_str(),
                    std::strerror(errno));
    return false;
}

}  // namespace

std::string RpmDbPathIn(const std::string& directory) {
    if (directory.empty() || directory.back() == '/') return directory + ".rpmdb";
    return directory + "/.rpmdb";
}

std::string OwnRpmDbDirectory() {
    return RpmDbPathIn(kRpmDbHome);
}

bool HasRpmDbIn(const std::string& directory) {
    const std::string database = RpmDbPathIn(directory);
    if (!IsTrustedDirectory(database)) return false;
    // Rpm names the owner of a path its database records even when the path is gone: a
    // database that an uninstall left behind in a home directory still "holds" the product
    // after its directory went with it.
    if (!IsDirectory(kRpmDbProductDirectory)) return false;
    const std::string command = std::string("rpm -q -f ") +
                                Common::QuoteShellArgument(kRpmDbProductDirectory) + " --dbpath " +
                                Common::QuoteShellArgument(database) + " >/dev/null 2>&1";
    return Common::RunAndWait(command) == 0;
}

std::set<std::string> CollectHomeDirectories() {
    std::set<std::string> homes;
    std::vector<char> buffer(4096);
    setpwent();
    for (;;) {
        struct passwd entry {};
        struct passwd* result = nullptr;
        if (getpwent_r(&entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
            break;
        if (result->pw_uid == 0 && result->pw_dir != nullptr && result->pw_dir[0] != '\0')
            homes.insert(result->pw_dir);
    }
    endpwent();
    return homes;
}

bool ChooseOwnRpmDatabase() {
    std::string output;
    const int status = Common::RunAndReadOutput(output, kSedQuery, true);
    SetupLog::Info("Looking for sed in RPM DB, called command '%s', RetCode:%d, Output:\n%s",
                   kSedQuery, status, output.c_str());
    // A database that does not know "sed" belongs to a system that does not use rpm.
    bool own = status != 0;
    if (Options::ForceSystemRpmDb != 0) {
        SetupLog::Info("System RPM DB usage forced, bypassing checks.");
        own = false;
    }
    SetupLog::Info("Will use %s RPM DB", own ? "custom" : "system");
    return own;
}

void PrepareOwnRpmDatabase() {
    // An empty own directory is never asked: rpm would make an empty database in it, which
    // the copy could no longer be put over.
    const bool ownPresent = IsNonEmptyDirectory(OwnRpmDbDirectory());
    if (ownPresent && HasRpmDbIn(kRpmDbHome)) {
        SetupLog::Info("RPM DB was found in %s.", kRpmDbHome);
        return;
    }
    // Once there, the own database is the truth about the product's packages, also when no
    // package of it owns the product directory: an uninstall that ended leaves it without
    // packages, one that was interrupted may have erased those that own the directory while
    // others are still listed. A database found in a home directory is an older copy; put over
    // this one it would bring back records of packages long gone.
    if (ownPresent) {
        SetupLog::Info("RPM DB was found in %s without a package that owns %s; it stays in use.",
                       kRpmDbHome, kRpmDbProductDirectory);
        return;
    }
    SetupLog::Info("RPM DB was not found in %s. Trying to detect its location.", kRpmDbHome);
    std::string found;
    for (const std::string& home : CollectHomeDirectories()) {
        if (home != kRpmDbHome && HasRpmDbIn(home)) {
            found = home;
            break;
        }
    }
    if (found.empty()) {
        SetupLog::Error("Location of RPM DB was not detected.");
        if (IsDirectory(kRpmDbProductDirectory))
            SetupLog::Error(
                "Could not detect location of RPM database on Debian system during update.");
        return;
    }
    SetupLog::Info("RPM DB was found in %s directory.", found.c_str());
    SetupLog::Info("Need to copy it to %s.", kRpmDbHome);
    if (!CopyDatabaseInPlace(found))
        SetupLog::Error("Failed to copy RPM DB to %s.", kRpmDbHome);
    else
        SetupLog::Info("RPM DB successfully copied to %s.", kRpmDbHome);
}
