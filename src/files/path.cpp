#include "files/path.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "core/catalogue.h"
#include "files/dir.h"
#include "files/file_error.h"
#include "files/file_name_codepage.h"
#include "files/file_utils_error.h"
#include "files/posix_dir.h"

namespace FileUtils {
namespace {

template <typename T>
using Owned = std::unique_ptr<T>;

// Throws the object's error, taking it out of the object.
[[noreturn]] void ThrowError(file_object& object) {
    throw object.TakeError();
}

// The current directory object; throws 0x40006 when none can be made.
Owned<posix_dir> CurrentDir() {
    Owned<posix_dir> current(OpenCurrentDir());
    if (!current) throw MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
    return current;
}

// The directory holding the last component of path, with rest moved on to that component;
// throws the error of the failed step. A self iterator checks that the directory is there.
Owned<rio_dir> OpenHoldingDir(posix_dir& current, const std::u16string& path,
                              const char16_t*& rest) {
    rest = path.c_str();
    Owned<rio_dir> dir(current.OpenParentDir(rest));
    if (!dir) ThrowError(current);
    Owned<i_dir::iterator> self(dir->GetSelfIterator());
    if (!self) ThrowError(*dir);
    return dir;
}

// The status of the entry at path through the file layer; throws the file layer's error.
PathStatus ReadStatus(const std::u16string& path, uint32_t* kind = nullptr) {
    Owned<posix_dir> current = CurrentDir();
    const char16_t* name = nullptr;
    Owned<rio_dir> dir = OpenHoldingDir(*current, path, name);
    Owned<i_dir::iterator> entry(dir->GetIterator(name));
    if (!entry) ThrowError(*dir);
    PathStatus status;
    status.directoryPath = dir->GetFullPath();
    status.name = entry->GetName();
    status.fullPath = status.directoryPath + status.name;
    if (kind) {
        *kind = entry->GetType();
        if (entry->Bad()) ThrowError(*entry);
    }
    return status;
}

// True for the codes that say an entry or a parent is missing.
bool IsMissing(const Common::Error& error) {
    return error.Code() == FileErrorCode::OpenFailed || error.Code() == FileErrorCode::NotFound;
}

// The file layer's error of examining path as a directory: success with isDirectory set for a
// directory, or for anything else (a link) that leads to one that can be listed.
Common::Error ProbeDirectory(const std::u16string& path, bool& isDirectory) {
    isDirectory = false;
    Owned<posix_dir> current(OpenCurrentDir());
    if (!current) return MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
    Owned<rio_dir> dir(current->OpenDir(path.c_str()));
    if (!dir) return current->TakeError();
    Owned<i_dir::iterator> self(dir->GetSelfIterator());
    if (!self) return dir->TakeError();
    const uint32_t kind = self->GetType();
    if (self->Bad()) return self->TakeError();
    if (kind == kEntryDirectory) {
        isDirectory = true;
        return {};
    }
    Owned<i_dir::iterator> listing(dir->GetIterator());
    if (listing) {
        isDirectory = true;
        return {};
    }
    // opendir of anything else fails with ENOTDIR, which stays 0x40007 and so counts as no
    // directory.
    return dir->TakeError();
}

// The file layer's error of examining the entry at path (success when it exists).
Common::Error ProbeEntry(const std::u16string& path) {
    Owned<posix_dir> current(OpenCurrentDir());
    if (!current) return MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
    const char16_t* name = path.c_str();
    Owned<rio_dir> dir(current->OpenParentDir(name));
    if (!dir) return current->TakeError();
    Owned<i_dir::iterator> self(dir->GetSelfIterator());
    if (self) {
        Owned<i_dir::iterator> entry(dir->GetIterator(name));
    }
    return dir->TakeError();
}

// The path at which the kernel finds the entry: its directory resolved as the kernel resolves
// it, following every link on the way before a ".." leaves it, then the entry's own name; false
// when the directory cannot be resolved. Folding ".." as text would leave a linked directory
// by its name and reach another file than the kernel does.
bool PhysicalPath(const std::u16string& path, std::u16string& physical) {
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos) return false;
    const std::string directory = PathToSystemBytes(path.substr(0, slash + 1).c_str());
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(directory.c_str(), nullptr),
                                                     &std::free);
    if (!real) return false;
    physical = JoinPath(PathFromSystemBytes(real.get()), path.substr(slash + 1));
    return true;
}

// The callback's arguments for a link to a regular file: the target's name and path; false
// when the target is missing, not a regular file, or cannot be examined. A relative target is
// resolved against the link's directory.
bool ResolveLinkToFile(const std::u16string& directoryPath, const char16_t* target,
                       std::u16string& name, std::u16string& path) {
    if (!target || target[0] == 0) return false;
    std::u16string absolute;
    if (!PhysicalPath(target[0] == u'/' ? std::u16string(target) : directoryPath + target,
                      absolute))
        return false;
    try {
        uint32_t kind = 0;
        const PathStatus status = ReadStatus(absolute, &kind);
        if (kind != kEntryRegular) return false;
        name = status.name;
        path = status.fullPath;
        return true;
    } catch (const Common::Error&) {
        return false;
    }
}

bool Walk(const std::u16string& directory, const WalkCallback& callback, bool recurse,
          bool followLinks) {
    Owned<posix_dir> current = CurrentDir();
    Owned<rio_dir> dir(current->OpenDir(directory.c_str()));
    if (!dir) ThrowError(*current);
    const std::u16string path = dir->GetFullPath();
    {
        Owned<i_dir::iterator> self(dir->GetSelfIterator());
        if (!self) ThrowError(*dir);
    }
    Owned<i_dir::iterator> entry(dir->GetIterator());
    if (!entry) ThrowError(*dir);
    // An error on the iterator is the end of the listing (or a read failure, which ends it too).
    for (; !entry->Bad(); entry->Next()) {
        const uint32_t kind = entry->GetType();
        if (entry->Bad()) break;
        if (kind == kEntryRegular) {
            const std::u16string name = entry->GetName();
            if (callback(name, path + name)) return true;
        } else if (kind == kEntryDirectory && recurse) {
            if (EnumerateFilesInDirectory(path + entry->GetName(), callback, true, false))
                return true;
        } else if (kind == kEntrySymLink && followLinks) {
            std::u16string name;
            std::u16string target;
            if (ResolveLinkToFile(path, entry->GetLinkTarget(), name, target) &&
                callback(name, target))
                return true;
        }
    }
    return false;
}

}  // namespace

std::u16string JoinPath(const std::u16string& first, const std::u16string& second) {
    if (!first.empty() && first.back() == u'/') return first + second;
    return first + u"/" + second;
}

std::u16string GetParentPath(const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos) return path;
    return path.substr(0, slash);
}

std::u16string MakeNativePath(const std::u16string& path) {
    return path;
}

PathStatus StatFile(const std::u16string& path) {
    try {
        return ReadStatus(path);
    } catch (const Common::Error& error) {
        throw MakeFileUtilsError(kCannotStatFileCode, Common::Msg::FileUtilsCannotStatFile,
                                 path.c_str(), error, ERROR_LOCATION());
    }
}

bool DirectoryExist(const std::u16string& path) {
    bool isDirectory = false;
    const Common::Error error = ProbeDirectory(path, isDirectory);
    if (error.IsSuccess()) return isDirectory;
    if (IsMissing(error)) return false;
    throw MakeFileUtilsError(kCannotStatDirectoryCode, Common::Msg::FileUtilsCannotStatDirectory,
                             path.c_str(), error, ERROR_LOCATION());
}

bool FileExist(const std::u16string& path) {
    const Common::Error error = ProbeEntry(path);
    if (error.IsSuccess()) return true;
    if (IsMissing(error)) return false;
    throw MakeFileUtilsError(kCannotStatFileCode, Common::Msg::FileUtilsCannotStatFile,
                             path.c_str(), error, ERROR_LOCATION());
}

bool EnumerateFilesInDirectory(const std::u16string& directory, const WalkCallback& callback,
                               bool recurse, bool followLinks) {
    try {
        return Walk(directory, callback, recurse, followLinks);
    } catch (const Common::Error& error) {
        throw MakeFileUtilsError(kCannotEnumerateDirectoryCode,
                                 Common::Msg::FileUtilsCannotEnumerateDirectory, directory.c_str(),
                                 error, ERROR_LOCATION());
    }
}

}  // namespace FileUtils
