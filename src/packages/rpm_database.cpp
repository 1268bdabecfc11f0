#include "packages/rpm_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/process.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"

namespace {

// rpm's own words for the two answers that tell a system without rpm from a broken database.
constexpr char kSedNotInstalled[] = "package sed is not installed";
constexpr char kCannotOpenDatabase[] = "cannot open Packages database in ";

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

namespace {

// The database a failed answer says rpm cannot open; empty when it names none.
std::string UnopenedDatabase(const std::string& output) {
    size_t start = output.find(kCannotOpenDatabase);
    if (start == std::string::npos) return {};
    start += std::strlen(kCannotOpenDatabase);
    const size_t end = output.find('\n', start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The database rpm uses when given none, as rpm itself says.
std::string DefaultDatabase() {
    std::string path;
    Common::RunAndReadOutputArgv(path, {"rpm", "--eval", "%{_dbpath}"}, true);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
}

// The first line of rpm's answer that says what went wrong, or its first line.
std::string FirstComplaint(const std::string& output) {
    size_t start = output.find("error: ");
    if (start == std::string::npos) start = 0;
    const size_t end = output.find('\n', start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// True when the process runs as root; false when it is another user's or cannot be seen.
bool IsRootProcess(pid_t pid) {
    struct stat status {};
    return pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &status) == 0 &&
           status.st_uid == 0;
}

}  // namespace

bool ChooseOwnRpmDatabase() {
    std::string output;
    const int status = Common::RunAndReadOutput(output, kSystemRpmDbQuery, true);
    SetupLog::Info("Looking for sed in RPM DB, called command '%s', RetCode:%d, Output:\n%s",
                   kSystemRpmDbQuery, status, output.c_str());
    bool own = false;
    std::string broken;
    if (status != 0) {
        const std::string unopened = UnopenedDatabase(output);
        if (!unopened.empty()) {
            // No database where rpm looks (an older rpm says so rather than making an empty
            // one): a system that does not use rpm. One that is there and does not open is
            // the system's, broken, and must not be taken for none.
            if (IsNonEmptyDirectory(unopened))
                broken = unopened;
            else
                own = true;
        } else if (output.find(kSedNotInstalled) != std::string::npos) {
            // A database that does not know "sed" belongs to a system that does not use rpm.
            own = true;
        } else {
            broken = DefaultDatabase();
            if (broken.empty()) broken = "rpm";
        }
    }
    if (Options::ForceSystemRpmDb != 0) {
        SetupLog::Info("System RPM DB usage forced, bypassing checks.");
        own = false;
        broken.clear();
    }
    if (!broken.empty()) {
        SetupLog::Error("The RPM DB %s cannot be read; the system's packages are unknown.",
                        broken.c_str());
        FatalError error;
        error.FormatText(Common::GetMessageText(Common::Msg::RpmDbCannotOpen), broken.c_str(),
                         FirstComplaint(output).c_str());
        throw error;
    }
    SetupLog::Info("Will use %s RPM DB", own ? "custom" : "system");
    return own;
}

pid_t RpmLockHolder(const std::string& lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    Common::SafeClose(fd);
    return held ? probe.l_pid : 0;
}

void MakeOwnRpmDbDirectory() {
    const std::string path = OwnRpmDbDirectory();
    if (::mkdir(kRpmDbHome, 0755) != 0 && errno != EEXIST) {
        SetupLog::Error("Cannot create %s: %s", kRpmDbHome, std::strerror(errno));
        return;
    }
    if (::mkdir(path.c_str(), 0700) == 0) return;
    if (errno != EEXIST) {
        SetupLog::Error("Cannot create %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_uid != 0) {
        SetupLog::Warning("%s is not root's own directory; its mode stays.", path.c_str());
        if (fd >= 0) Common::SafeClose(fd);
        return;
    }
    if ((status.st_mode & 07077) != 0) {
        if (::fchmod(fd, 0700) != 0) {
            SetupLog::Error("Cannot make %s root's alone: %s", path.c_str(), std::strerror(errno));
        } else {
            // Opened while the directory was open, the lock file may be held by any user, who
            // would stop every transaction: it goes unless root's rpm holds it now, and rpm
            // makes a new one nobody else can reach.
            const pid_t holder = RpmLockHolder(path + "/.rpm.lock");
            if ((holder == 0 || !IsRootProcess(holder)) &&
                ::unlinkat(fd, ".rpm.lock", 0) == 0 && holder != 0)
                SetupLog::Info("rpm's transaction lock, held by process %d, is replaced: %s was "
                               "open to other users and is root's alone now.",
                               static_cast<int>(holder), path.c_str());
        }
    }
    Common::SafeClose(fd);
}

void PrepareOwnRpmDatabase() {
    // An empty own directory is never asked: rpm would make an empty database in it, which
    // the copy could no longer be put over.
    const bool ownPresent = IsNonEmptyDirectory(OwnRpmDbDirectory());
    if (ownPresent && HasRpmDbIn(kRpmDbHome)) {
        SetupLog::Info("RPM DB was found in %s.", kRpmDbHome);
        MakeOwnRpmDbDirectory();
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
        MakeOwnRpmDbDirectory();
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
    if (!CopyDatabaseInPlace(found)) {
        SetupLog::Error("Failed to copy RPM DB to %s.", kRpmDbHome);
        return;
    }
    SetupLog::Info("RPM DB successfully copied to %s.", kRpmDbHome);
    MakeOwnRpmDbDirectory();
}
