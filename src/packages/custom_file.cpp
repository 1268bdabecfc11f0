#include "packages/custom_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>
#include <utility>

#include "core/catalogue.h"
#include "files/file_utils.h"
#include "files/posix_dir.h"
#include "files/resource.h"
#include "setup/elf_image.h"
#include "setup/resource_extraction.h"
#include "setup/terminal_text.h"

namespace {

constexpr AccessRights kResourceFileRights{0, 0644};

// Forces the file at path to the disk; false when it cannot be opened or synced.
bool SyncFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

[[noreturn]] void ThrowFileError(Common::MessageId message, const Processor::String& argument) {
    const std::unique_ptr<char[]> local(ConvertToLocal(argument));
    FileError error;
    error.FormatText(Common::GetMessageText(message), local ? local.get() : "");
    throw error;
}

// A file error that names the path and the system's reason (errnum; 0: none known).
[[noreturn]] void ThrowPathError(Common::MessageId message, const std::string& path,
                                 const std::string& source, int errnum) {
    const std::string reason = errnum != 0 ? std::strerror(errnum) : "the copy is incomplete";
    FileError error;
    if (source.empty())
        error.FormatText(Common::GetMessageText(message), path.c_str(), reason.c_str());
    else
        error.FormatText(Common::GetMessageText(message), source.c_str(), path.c_str(),
                         reason.c_str());
    throw error;
}

// The directory object of the path; null when none can be made.
std::unique_ptr<rio_dir> OpenDirectory(const Processor::String& path) {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (!current) return nullptr;
    return std::unique_ptr<rio_dir>(current->OpenDir(path.ToUString().c_str()));
}

}  // namespace

LocalError::~LocalError() = default;
FileError::~FileError() = default;

CustomFile::CustomFile(Processor::String directory, Processor::String fileName)
    : dir(std::move(directory)), name(std::move(fileName)) {}

CustomFile::~CustomFile() = default;

void CustomFile::Process() {
    std::unique_ptr<rio_dir> directory = OpenDirectory(dir);
    if (!directory) ThrowFileError(Common::Msg::CustomFileCannotOpenDir, dir);
    // Not examined: a directory that cannot be made shows when something is written into it.
    (void)FileUtils::CreateDirRecursive(directory.get(), nullptr);
}

void CustomFile::Remove() {
    std::unique_ptr<rio_dir> directory = OpenDirectory(dir);
    if (!directory) return;
    directory->Remove(GetName().ToUString().c_str());
}

std::unique_ptr<xml_tag> CustomFile::ToXml() const {
    auto element = std::make_unique<xml_tag>("custom-file");
    element->SetAttribute("dir", GetDir().ToUString());
    element->SetAttribute("name", GetName().ToUString());
    return element;
}

CustomFileResource::CustomFileResource(Processor::String directory, Processor::String memberName,
                                       Processor::String target)
    : CustomFile(std::move(directory), std::move(memberName)), targetName(std::move(target)) {}

CustomFileResource::~CustomFileResource() = default;

Processor::String CustomFileResource::GetName() const {
    return targetName.isEmpty() ? name : targetName;
}

void CustomFileResource::Process() {
    CustomFile::Process();
    const std::unique_ptr<char[]> memberName(ConvertToLocal(name));
    std::unique_ptr<si_file> member(OpenResource(memberName ? memberName.get() : ""));
    if (!member) ThrowFileError(Common::Msg::CustomFileDataFileNotFound, name);
    std::unique_ptr<rio_dir> directory = OpenDirectory(dir);
    if (!directory) ThrowFileError(Common::Msg::CustomFileCannotOpenDir, dir);
    // Written beside the target, forced to the disk and renamed over it, as the program copies
    // are: a member that cannot be read whole, a full disk or a run killed during the copy
    // leave the old file in place, never a short one taken for a good one.
    const std::u16string target = GetName().ToUString();
    const std::u16string aside = target + u".new";
    const std::unique_ptr<char[]> localDir(ConvertToLocal(dir));
    const std::unique_ptr<char[]> localName(ConvertToLocal(GetName()));
    const std::string path =
        std::string(localDir ? localDir.get() : "") + "/" + (localName ? localName.get() : "");
    errno = 0;
    std::unique_ptr<rio_file> output(directory->Create(aside.c_str(), true, &kResourceFileRights));
    if (!output) ThrowPathError(Common::Msg::CustomFileCannotWriteTarget, path, {}, errno);
    bool written = CopyStream(*output, *member);
    if (written) output->Flush();
    written = written && !output->Bad();
    // The system's reason, taken before the cleanup below can change it.
    int reason = written ? 0 : errno;
    output.reset();
    if (written) {
        errno = 0;
        directory->Rename(aside.c_str(), target.c_str());
        written = !directory->Bad();
        if (!written) reason = errno;
    }
    if (!written) {
        directory->Remove(aside.c_str());
        ThrowPathError(Common::Msg::CustomFileCannotWriteTarget, path, {}, reason);
    }
}

CustomFileExec::CustomFileExec(Processor::String directory, Processor::String copyName)
    : CustomFile(std::move(directory), std::move(copyName)) {}

CustomFileExec::~CustomFileExec() = default;

void CustomFileExec::Process() {
    CustomFile::Process();
    if (sourcePath == nullptr) return;
    const std::string target = dir.ToNarrow() + "/" + name.ToNarrow();
    // A source that is not there is a copy not asked for; one that is there and cannot be
    // copied would leave the install without the program it means to place.
    struct stat source {};
    if (::stat(sourcePath, &source) != 0 && errno == ENOENT) return;
    errno = 0;
    std::unique_ptr<ElfImage> image = ElfImage::Open(sourcePath);
    if (!image)
        ThrowPathError(Common::Msg::CustomFileCannotCopyProgram, target, sourcePath,
                       errno != 0 ? errno : ENOEXEC);
    // Written beside the target, forced to the disk and renamed over it: a run killed during
    // the copy, or a crash right after it, leaves the old program in place or the whole new
    // one, never a truncated one that the next run would ask for its version.
    const std::string aside = target + ".new";
    errno = 0;
    bool written = image->WriteCopy(aside.c_str());
    int reason = written ? 0 : errno;
    image->Close();
    if (written && !SyncFile(aside)) {
        written = false;
        reason = errno;
    }
    if (written && ::rename(aside.c_str(), target.c_str()) != 0) {
        written = false;
        reason = errno;
    }
    if (!written) {
        ::unlink(aside.c_str());
        ThrowPathError(Common::Msg::CustomFileCannotCopyProgram, target, sourcePath, reason);
    }
}

std::unique_ptr<CustomFile> CreateCustomFile(const xml_tag& element) {
    return std::make_unique<CustomFile>(
        Processor::String::FromUString(element.GetAttribute("dir")),
        Processor::String::FromUString(element.GetAttribute("name")));
}
