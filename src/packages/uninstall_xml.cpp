/*
 * Reads, replaces and sets aside the uninstall records of one directory. A write serialises the
 * tree in memory, looks at what stands in the document's place, moves an unparsable document or a
 * directory out of the way, writes the new bytes and last restores mode and owner. That order
 * matters: the old entry's status must be taken before anything moves, and a failure to serialise
 * must come before the disk is touched. No state is kept between calls; each one works from the
 * directory's path.
 */
#include "packages/uninstall_xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/catalogue.h"
#include "files/file_name_codepage.h"
#include "files/file_utils_error.h"
#include "files/memory_file.h"
#include "files/posix_error.h"
#include "files/whole_file.h"
#include "setup/setup_log.h"

namespace {

constexpr mode_t kNewDocumentMode = 0644;

// The document serialised as it goes to the disk; throws 0x25E0013 when it cannot be held.
std::unique_ptr<Common::MemoryFile> Serialise(const std::unique_ptr<xml_tag>& root,
                                              const std::u16string& path) {
    // Bad is tested after SaveXml, so a failure while writing to memory shows up here. Without a
    // buffer there is no cause to take, hence the empty Error.
    std::unique_ptr<Common::MemoryFile> buffer = Common::MemoryFile::Create();
    if (buffer) SaveXml(root, *buffer, kXmlSystemFlags);
    if (!buffer || buffer->Bad())
        throw FileUtils::MakeFileUtilsError(
            FileUtils::kCannotWriteFileCode, Common::Msg::FileUtilsCannotWriteFile, path.c_str(),
            buffer ? buffer->TakeError() : Common::Error(), ERROR_LOCATION());
    return buffer;
}

// Gives the written document the mode and owner the old one had; the rename gave it the
// writer's. The window between only ever has fewer rights than the end state.
void KeepModeAndOwner(const std::string& path, const struct stat& old) {
    // Owner and mode are set through one descriptor, so both reach the same file, and O_NOFOLLOW
    // refuses a link in its place. Failures are only logged, because the new records are already
    // written.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        SetupLog::Warning("Cannot open %s to keep its mode: %s", path.c_str(), std::strerror(errno));
        return;
    }
    struct stat now {};
    if (::fstat(descriptor, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(descriptor, old.st_uid, old.st_gid) != 0)
        SetupLog::Warning("Cannot keep the owner of %s: %s", path.c_str(), std::strerror(errno));
    // The mode comes after the owner because fchown can clear the set-user-ID and set-group-ID
    // bits. The mask drops the file type: 0100640 becomes 0640.
    if (::fchmod(descriptor, old.st_mode & 07777) != 0)
        SetupLog::Warning("Cannot keep the mode of %s: %s", path.c_str(), std::strerror(errno));
    ::close(descriptor);
}

}  // namespace

std::string UninstallXmlPath(const std::string& directory) {
    return directory + "/" + kUninstallXmlName;
}

UninstallXml ReadUninstallXml(const std::string& directory) {
    UninstallXml result;
    struct stat entry {};
    // lstat looks at the entry itself, so a link to a directory is not caught here and goes on to
    // the open.
    if (::lstat(UninstallXmlPath(directory).c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
        result.state = UninstallXml::State::Unparsable;
        return result;
    }
    std::unique_ptr<ri_file> file;
    try {
        std::u16string fullPath;
        file = FileUtils::OpenFileI(PathFromSystemBytes(UninstallXmlPath(directory).c_str()),
                                    fullPath, 0);
    } catch (const Common::Error&) {
        // The state still has its default, Missing.
        return result;
    }
    if (LoadXml(result.root, *file, result.line, result.column) && result.root) {
        result.state = UninstallXml::State::Loaded;
    } else {
        result.state = UninstallXml::State::Unparsable;
        // Drops a partly built tree, so that root is set only in state Loaded; line and column
        // stay for the caller's message.
        result.root.reset();
    }
    return result;
}

int SetAsideUninstallXml(const std::string& directory) {
    const std::string path = UninstallXmlPath(directory);
    const std::string backup = directory + "/" + kUninstallXmlBackupName;
    if (::rename(path.c_str(), backup.c_str()) == 0) return 0;
    // rename replaces an older backup of the same kind only: one of the other kind, or a
    // directory that is not empty, is in the way.
    if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return errno;
    struct stat older {};
    if (::lstat(backup.c_str(), &older) != 0) return errno;
    // rmdir removes only an empty directory, so a backup directory with content ends the call here
    // with ENOTEMPTY, and the records have not moved. Once the obstacle is gone, the rename is
    // tried a second time.
    if ((S_ISDIR(older.st_mode) ? ::rmdir(backup.c_str()) : ::unlink(backup.c_str())) != 0)
        return errno;
    return ::rename(path.c_str(), backup.c_str()) == 0 ? 0 : errno;
}

void WriteUninstallXml(const std::string& directory, const std::unique_ptr<xml_tag>& root) {
    const std::string path = UninstallXmlPath(directory);
    const std::u16string widePath = PathFromSystemBytes(path.c_str());
    const std::unique_ptr<Common::MemoryFile> bytes = Serialise(root, widePath);

    struct stat old {};
    const bool present = ::lstat(path.c_str(), &old) == 0;
    // A symbolic link is present but not a regular file, so it counts as a new document: its own
    // mode and owner are not carried over.
    const bool replacing = present && S_ISREG(old.st_mode);
    // A directory in the document's place would stop every write of the records.
    const UninstallXml current =
        replacing ? ReadUninstallXml(directory) : UninstallXml{};
    // A directory needs its own test, because current is read only for a regular file and
    // otherwise keeps the state Missing.
    if ((present && S_ISDIR(old.st_mode)) || current.state == UninstallXml::State::Unparsable) {
        // The records it holds are unknown, not absent: kept for whoever repairs the system.
        const std::string backup = directory + "/" + kUninstallXmlBackupName;
        const int error = SetAsideUninstallXml(directory);
        if (error != 0) {
            // MakePosixFileError is not passed an error number, so the one returned is put back
            // into errno for it.
            errno = error;
            throw FileUtils::MakeFileUtilsError(
                FileUtils::kCannotWriteFileCode, Common::Msg::FileUtilsCannotWriteFile,
                widePath.c_str(),
                MakePosixFileError(FileErrorCode::RenameFailed, path.c_str(), backup.c_str(),
                                   ERROR_LOCATION()),
                ERROR_LOCATION());
        }
        if (replacing)
            SetupLog::Error("%s does not parse (error in line %i, column %i); kept as %s",
                            path.c_str(), current.line, current.column, backup.c_str());
        else
            SetupLog::Error("%s is a directory, not the records; kept as %s", path.c_str(),
                            backup.c_str());
    }
    // The status in old was taken before any setting aside, so even the successor of an unparsable
    // document with mode 0600 gets 0600 again.
    FileUtils::WriteBinaryFile(widePath, bytes->GetData(), static_cast<uint64_t>(bytes->Size()),
                               replacing ? (old.st_mode & 07777) : kNewDocumentMode);
    if (replacing) {
        KeepModeAndOwner(path, old);
    } else {
        // Setting the mode again with fchmod makes it 0644 whatever the umask is. The owner
        // changes only where the file got another one, such as the group of a set-group-ID
        // directory.
        struct stat fresh {};
        fresh.st_mode = kNewDocumentMode;
        fresh.st_uid = ::geteuid();
        fresh.st_gid = ::getegid();
        KeepModeAndOwner(path, fresh);
    }
}
