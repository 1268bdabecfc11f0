#include "packages/custom_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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
    std::unique_ptr<rio_file> output(directory->Create(aside.c_str(), true, &kResourceFileRights));
    if (!output) ThrowFileError(Common::Msg::CustomFileCannotCreateOutput, name);
    bool written = CopyStream(*output, *member);
    if (written) output->Flush();
    written = written && !output->Bad();
    output.reset();
    if (written) {
        directory->Rename(aside.c_str(), target.c_str());
        written = !directory->Bad();
    }
    if (!written) {
        directory->Remove(aside.c_str());
        ThrowFileError(Common::Msg::CustomFileCannotWriteOutput, name);
    }
}

CustomFileExec::CustomFileExec(Processor::String directory, Processor::String copyName)
    : CustomFile(std::move(directory), std::move(copyName)) {}

CustomFileExec::~CustomFileExec() = default;

void CustomFileExec::Process() {
    CustomFile::Process();
    if (sourcePath == nullptr) return;
    std::unique_ptr<ElfImage> image = ElfImage::Open(sourcePath);
    if (!image) return;
    const std::string target = dir.ToNarrow() + "/" + name.ToNarrow();
    // Written beside the target, forced to the disk and renamed over it: a run killed during
    // the copy, or a crash right after it, leaves the old program in place or the whole new
    // one, never a truncated one that the next run would ask for its version.
    const std::string aside = target + ".new";
    bool written = image->WriteCopy(aside.c_str());
    image->Close();
    written = written && SyncFile(aside);
    if (written && ::rename(aside.c_str(), target.c_str()) != 0) written = false;
    if (!written) ::unlink(aside.c_str());
    if (!written)
        ThrowFileError(Common::Msg::CustomFileCannotWriteOutput,
                       Processor::String::FromNarrow(target.c_str()));
}

std::unique_ptr<CustomFile> CreateCustomFile(const xml_tag& element) {
    return std::make_unique<CustomFile>(
        Processor::String::FromUString(element.GetAttribute("dir")),
        Processor::String::FromUString(element.GetAttribute("name")));
}
