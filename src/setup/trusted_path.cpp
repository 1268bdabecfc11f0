/*
 * Judges a file or directory by its type, owner and mode bits, then climbs to the root and holds
 * each directory on the way to the same owner and write rules. CheckTrustedPath stops at the first
 * failure and records the reason, the place and the stat data in a PathTrust. UntrustedPathText
 * turns that record into a localised message, so the stat data has to belong to the place the
 * message describes. Only metadata is read; the object itself is not opened.
 */
#include "setup/trusted_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "setup/terminal_text.h"

namespace {

bool OwnedByUs(const struct stat& info) {
    return info.st_uid == 0 || info.st_uid == ::geteuid();
}

// Another user may add, rename or remove entries of the directory (or write the file).
bool WritableByOthers(const struct stat& info) {
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
    // A sticky directory passes because only an entry's owner, the directory's owner or root can
    // rename or remove entries there: mode 1777 gives false, 0775 gives true. On a plain file the
    // sticky bit excuses nothing.
    return !S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) == 0;
}

std::string Octal(mode_t mode) {
    char text[16];
    // The mask drops the file type bits, so an st_mode of 0100664 prints as "0664".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

const char* FileKindText(mode_t mode) {
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISLNK(mode)) return "symbolic link";
    return "file of an unknown kind";
}

PathTrust CheckTrustedPath(const std::string& path, const struct stat& info, bool directory) {
    PathTrust trust;
    trust.directory = directory;
    trust.where = path;
    trust.info = info;
    // The order of the tests picks the reason reported: a FIFO of another user is refused for its
    // kind, not for its owner.
    if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        trust.problem = PathTrust::kWrongKind;
        return trust;
    }
    if (!OwnedByUs(info)) {
        trust.problem = PathTrust::kOtherOwner;
        return trust;
    }
    if (WritableByOthers(info)) {
        trust.problem = PathTrust::kWritableByOthers;
        return trust;
    }
    // Each directory above, up to the root: one another user can change could swap the path's
    // last component (or a directory on the way) for one of its own.
    std::string above = path;
    while (above.size() > 1) {
        const size_t slash = above.find_last_of('/');
        // For "/a/b" this gives "/a", then "/", whose length of 1 ends the loop once it has been
        // checked. The path "/" itself has nothing above it and skips the loop.
        above = slash == 0 || slash == std::string::npos ? "/" : above.substr(0, slash);
        struct stat parent {};
        if (::lstat(above.c_str(), &parent) != 0) {
            trust.problem = PathTrust::kUnreadable;
            trust.error = errno;
            trust.where = above;
            return trust;
        }
        // lstat does not follow links, so a symbolic link on the way fails the directory test;
        // this is why the path has to be resolved beforehand.
        if (!S_ISDIR(parent.st_mode) || !OwnedByUs(parent) || WritableByOthers(parent)) {
            trust.problem = PathTrust::kChangeableAbove;
            trust.where = above;
            // Replaces the path's own data, so that the message shows the owner and mode of the
            // directory at fault.
            trust.info = parent;
            return trust;
        }
    }
    return trust;
}

std::string UntrustedPathText(const char* option, const std::string& path, const PathTrust& trust) {
    const std::string mode = Octal(trust.info.st_mode);
    const std::string owner = std::to_string(trust.info.st_uid);
    Common::MessageId message = Common::Msg::PathOfWrongKind;
    // The texts fill the placeholders by position, so each case must append its own in the order
    // its catalogue text expects.
    std::vector<std::string> texts = {option, path};
    switch (trust.problem) {
        case PathTrust::kTrusted:
            return {};
        case PathTrust::kWrongKind:
            message =
                trust.directory ? Common::Msg::PathNotADirectory : Common::Msg::PathOfWrongKind;
            texts.push_back(FileKindText(trust.info.st_mode));
            break;
        case PathTrust::kOtherOwner:
            message = Common::Msg::PathOwnedByOtherUser;
            texts.push_back(owner);
            break;
        case PathTrust::kWritableByOthers:
            message = Common::Msg::PathWritableByOthers;
            texts.push_back(mode);
            break;
        case PathTrust::kChangeableAbove:
            message = Common::Msg::PathBelowChangeableDirectory;
            texts.insert(texts.end(), {trust.where, owner, mode});
            break;
        case PathTrust::kUnreadable:
            message = Common::Msg::PathBelowUnreadableDirectory;
            texts.insert(texts.end(), {trust.where, std::strerror(trust.error)});
            break;
    }
    return Common::SubstitutePlaceholders(MessageToLocal(message), texts);
}
