#include "files/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/md5.h"
#include "core/process.h"
#include "files/backup_stream.h"
#include "files/posix_dir.h"
#include "files/posix_error.h"
#include "files/posix_file.h"

namespace FileUtils {
namespace {

using Common::Error;

constexpr uint32_t kAlreadyExists = FileErrorValue(FileErrorCode::AlreadyExists);

// Clear, or the one kind of failure that still means the directory is there.
bool Created(const Error& error) {
    return error.IsSuccess() || error.HasCode(kAlreadyExists);
}

Error NotSupported(Common::ErrorLocation location) {
    return MakeFileError(FileErrorCode::NotSupported, location);
}

// ---- the tree walk over descriptors ------------------------------------------------------------

// One directory of the walk: opened (fd) when it is expanded, relative to its parent's
// descriptor, which stays open below it on the stack.
struct TreeNode {
    size_t parent;     // index of the parent node; the root has none
    std::string name;  // the entry name in the parent
    std::string path;  // the full path, for errors
    int fd = -1;
    bool expanded = false;
};

constexpr size_t kNoParent = static_cast<size_t>(-1);
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string JoinEntry(const std::string& directory, const char* name) {
    return directory == "/" ? "/" + std::string(name) : directory + "/" + name;
}

// The next error kept: the first one wins.
void Keep(Error& result, const Error& error) {
    if (result.IsSuccess() && !error.IsSuccess()) result = error;
}

// The directory error of a failed listing, as the directory's own iterator reports it.
Error GetIterator(const std::string& path, int errnum) {
    return MakePosixFileError(FileErrorValue(FileErrorCode::OpenFailed),
                              FileErrorRaisedText(FileErrorCode::OpenFailed), path.c_str(), nullptr,
                              errnum, ERROR_LOCATION());
}

// The error of a failed unlink or rmdir, as the directory's own Remove and RemoveDir report it.
Error Remove(const std::string& path, int errnum) {
    return MakePosixFileError(FileErrorValue(FileErrorCode::DeleteFailed),
                              FileErrorRaisedText(FileErrorCode::DeleteFailed), path.c_str(),
                              nullptr, errnum, ERROR_LOCATION());
}

Error RemoveDir(const std::string& path, int errnum) {
    return MakePosixFileError(FileErrorValue(FileErrorCode::DeleteFailed),
                              FileErrorRaisedText(FileErrorCode::DeleteFailed), path.c_str(),
                              nullptr, errnum, ERROR_LOCATION());
}

// Opens and lists the top node: its files are removed (the last listed first), its
// subdirectories pushed.
void Expand(std::vector<TreeNode>& stack, Error& result) {
    const size_t index = stack.size() - 1;
    stack[index].expanded = true;
    const TreeNode& node = stack[index];
    const int fd = node.parent == kNoParent
                       ? ::open(node.path.c_str(), kDirectoryFlags)
                       : ::openat(stack[node.parent].fd, node.name.c_str(), kDirectoryFlags);
    if (fd == -1) {
        Keep(result, GetIterator(node.path, errno));
        return;
    }
    stack[index].fd = fd;

    const int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listFd == -1 ? nullptr : ::fdopendir(listFd);
    if (!listing) {
        const int errnum = errno;
        if (listFd != -1) Common::SafeClose(listFd);
        Keep(result, GetIterator(stack[index].path, errnum));
        return;
    }
    std::vector<std::string> files;
    std::vector<std::string> directories;
    // A failing readdir ends the listing like its end does.
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            isDirectory =
                ::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        (isDirectory ? directories : files).emplace_back(name);
    }
    ::closedir(listing);

    const std::string path = stack[index].path;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (::unlinkat(fd, it->c_str(), 0) != 0)
            Keep(result, Remove(JoinEntry(path, it->c_str()), errno));
    }
    for (std::string& name : directories) {
        TreeNode child{index, std::move(name), {}, -1, false};
        child.path = JoinEntry(path, child.name.c_str());
        stack.push_back(std::move(child));
    }
}

Error RemovePosixTree(posix_dir& root, bool keepRoot) {
    Error result;
    std::vector<TreeNode> stack;
    stack.push_back(TreeNode{kNoParent, {}, root.GetSystemPath(), -1, false});
    while (!stack.empty()) {
        if (!stack.back().expanded) {
            Expand(stack, result);
            continue;
        }
        TreeNode node = std::move(stack.back());
        stack.pop_back();
        if (node.fd != -1) Common::SafeClose(node.fd);
        if (stack.empty()) {
            if (!keepRoot && ::rmdir(node.path.c_str()) != 0)
                Keep(result, RemoveDir(node.path, errno));
            break;
        }
        // Relative to the parent's descriptor: the name cannot lead anywhere else.
        if (::unlinkat(stack[node.parent].fd, node.name.c_str(), AT_REMOVEDIR) != 0)
            Keep(result, RemoveDir(node.path, errno));
    }
    return result;
}

}  // namespace

Error CreateDirRecursive(rio_dir* d, const AccessRights* rights) {
    if (!d) return NotSupported(ERROR_LOCATION());
    if (i_dir::iterator* self = d->GetSelfIterator()) {
        delete self;
        return {};
    }

    rio_dir* parent = d->OpenDir(u"..");
    d->CreateDir(u".", rights);
    Error error = d->TakeError();
    if (Created(error)) {
        delete parent;
        return {};
    }

    // The directories still to create, d at the bottom and the one nearest the root on top.
    std::vector<rio_dir*> stack{d};
    bool createStack = false;
    while (parent) {
        const char16_t* parentPath = parent->GetFullPath();
        if (parent->CompareDir(stack.back()) != 1 || !parentPath || !*parentPath) break;
        parent->CreateDir(u".", rights);
        error = parent->TakeError();
        if (Created(error)) {
            createStack = true;
            break;
        }
        stack.push_back(parent);
        parent = parent->OpenDir(u"..");
    }
    if (createStack) {
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            (*it)->CreateDir(u".", rights);
            error = (*it)->TakeError();
            if (!Created(error)) break;
        }
    }

    delete parent;
    for (size_t i = 1; i < stack.size(); ++i) delete stack[i];
    return Created(error) ? Error() : error;
}

Error RemoveDirTree(rio_dir* root, bool keepRoot) {
    auto* posix = dynamic_cast<posix_dir*>(root);
    if (!posix) return NotSupported(ERROR_LOCATION());
    return RemovePosixTree(*posix, keepRoot);
}

Error SimpleCopyFile(i_file* in, o_file* out, uint64_t& copied, uint64_t blockSize) {
    copied = 0;
    if (!in || blockSize == 0) {
        SAFE_ASSERT(blockSize != 0);
        return Error(FileErrorValue(FileErrorCode::ReadFailed), Common::Msg::FileUtilsReadFailed,
                     ERROR_LOCATION());
    }
    if (!out)
        return Error(FileErrorValue(FileErrorCode::WriteFailed), Common::Msg::FileUtilsWriteFailed,
                     ERROR_LOCATION());

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[blockSize]);
    // Up to the read that gives nothing: a short read is not the end of every stream, and the
    // last read is where an archive member checks its CRC.
    for (;;) {
        uint64_t count = 0;
        in->Read(buffer.get(), blockSize, count);
        if (in->Bad()) return in->TakeError();
        if (count == 0) return {};
        Write(*out, buffer.get(), count);
        if (out->Bad()) return out->TakeError();
        copied += count;
    }
}

Error SimpleCopyFile(i_file* in, o_file* out, uint64_t blockSize) {
    uint64_t copied = 0;
    return SimpleCopyFile(in, out, copied, blockSize);
}

Error CalcMD5File(i_file* in, unsigned char digest[16], uint64_t blockSize) {
    if (!in || blockSize == 0) {
        SAFE_ASSERT(blockSize != 0);
        return Error(FileErrorValue(FileErrorCode::ReadFailed), Common::Msg::FileUtilsReadFailed,
                     ERROR_LOCATION());
    }
    Common::Md5Context context;
    Common::Md5Init(context);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[blockSize]);
    for (;;) {
        uint64_t count = 0;
        in->Read(buffer.get(), blockSize, count);
        if (in->Bad()) return in->TakeError();
        if (count == 0) break;
        Common::Md5Update(context, buffer.get(), static_cast<size_t>(count));
    }
    Common::Md5Final(context, digest);
    return {};
}

Error GetFileFlagsByName(i_dir* directory, const char16_t* name, uint32_t& value) {
    value = 0;
    if (!directory) return NotSupported(ERROR_LOCATION());
    std::unique_ptr<i_file> file(directory->OpenI(name, true));
    if (!file) return directory->TakeError();
    InodeFlagsRequest request{};
    request.code = IoctlCode("GUFL");
    request.flags = 0;
    file->IOCTL(request);
    value = static_cast<uint32_t>(request.flags);
    return file->TakeError();
}

Error DirIoctlSet(o_dir* directory, const char16_t* name, uint32_t value) {
    if (!directory) return NotSupported(ERROR_LOCATION());
    EntryValueRequest request{};
    request.code = IoctlCode("SMFN");
    request.name = name;
    request.value = value;
    directory->IOCTL(request);
    return directory->TakeError();
}

Error FileIoctlSet(file_object* file, uint32_t value) {
    if (!file) return NotSupported(ERROR_LOCATION());
    FileValueRequest request{};
    request.code = IoctlCode("SMUF");
    request.value = value;
    file->IOCTL(request);
    return file->TakeError();
}

Error DirIoctlGet(o_dir* directory, const char16_t* name, uint32_t& value) {
    value = 0;
    if (!directory) return NotSupported(ERROR_LOCATION());
    EntryValueRequest request{};
    request.code = IoctlCode("GMFN");
    request.name = name;
    request.value = 0;
    directory->IOCTL(request);
    value = request.value;
    return directory->TakeError();
}

}  // namespace FileUtils
