/*
 * Unpacks archive members into files of a temporary directory and hands out their paths.
 * PrepareLocation makes a directory under a base path, TemporaryDirectory gives it a GUID name and
 * holds it, TemporaryResources copies members into it, and CertificateResources chooses which
 * certificate members to extract. Failures travel as thrown Common::Error values: after a call on
 * a file object, the error stored in that object is tested and thrown. A path handed out is good
 * only while the directory exists, and the owning object may remove that directory when it is
 * destroyed.
 */
#include "files/resource_temp_dir.h"

#include <cerrno>
#include <string>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/guid.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/file_error.h"
#include "files/file_utils.h"
#include "files/posix_dir.h"
#include "files/posix_error.h"
#include "files/resource.h"

namespace EnterpriseInstaller {
namespace {

// Extracted members are copied in blocks of this many bytes.
constexpr uint64_t kCopyBlockSize = 65536;

// The location is a parameter so that the error records the caller's place, not this helper's.
[[noreturn]] void ThrowInternalError(Common::ErrorLocation location) {
    throw Common::Error(kInternalErrorCode, Common::GetMessageText(Common::Msg::InternalError),
                        location);
}

// Throws the object's last error when it holds one.
void ThrowIfBad(const file_object& object) {
    if (object.Bad()) throw object.LastError();
}

// The text with the separator appended unless it already ends with it.
std::u16string WithSeparator(std::u16string path, char16_t separator) {
    if (path.empty() || path.back() != separator) path.push_back(separator);
    return path;
}

// True when the name, taken inside the directory, would lie outside it: an absolute name or one
// with a ".." component.
bool LeavesDirectory(const std::u16string& name) {
    if (!name.empty() && name.front() == u'/') return true;
    // Compares whole components, not substrings: in "a/../b" the second piece, characters 2 to 3,
    // equals ".." and the answer is true, while "a/..b" gives false.
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find(u'/', at);
        if (end == std::u16string::npos) end = name.size();
        if (name.compare(at, end - at, u"..") == 0) return true;
        at = end + 1;
    }
    return false;
}

// "certificate_{0}_name" with {0} the number in decimal.
std::string CertificateNameKey(uint32_t number) {
    return Common::SubstitutePlaceholders("certificate_{0}_name", {std::to_string(number)});
}

}  // namespace

std::u16string GetDefaultTempDirPath() {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (!current) ThrowInternalError(ERROR_LOCATION());
    std::unique_ptr<rio_dir> special(current->OpenSpecialDir(kSpecialDirCommonAppData));
    // The stored error is thrown before the null test, so a specific cause wins over the general
    // internal error.
    ThrowIfBad(*current);
    if (!special) ThrowInternalError(ERROR_LOCATION());
    ThrowIfBad(*special);
    const char16_t* path = special->GetFullPath();
    if (!path) ThrowInternalError(ERROR_LOCATION());
    const char16_t separator = special->GetSeparator();
    // With the separator "/", a base of "/x" becomes "/x/", followed by the maker's name, "/",
    // "Temp" and a final "/".
    std::u16string result = WithSeparator(path, separator);
    result += Common::GetMessageText(Common::Msg::MakerName);
    result += separator;
    result += kTempDirectoryName;
    result += separator;
    return result;
}

std::unique_ptr<rio_dir> PrepareLocation(const std::u16string& location,
                                         const std::u16string& name) {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (!current) ThrowInternalError(ERROR_LOCATION());
    const std::u16string basePath = location.empty() ? GetDefaultTempDirPath() : location;
    std::unique_ptr<rio_dir> base(current->OpenDir(basePath.c_str()));
    ThrowIfBad(*current);
    if (!base) ThrowInternalError(ERROR_LOCATION());
    ThrowIfBad(*base);

    const Common::Error created = FileUtils::CreateDirRecursive(base.get(), nullptr);
    if (!created.IsSuccess()) throw created;

    base->CreateDir(name.c_str(), nullptr);
    if (base->Bad()) {
        // TakeError leaves base with success, so an existing directory is accepted and the
        // ThrowIfBad(*base) after OpenDir reports only errors of that open.
        const Common::Error error = base->TakeError();
        if (!error.HasCode(FileErrorValue(FileErrorCode::AlreadyExists))) throw error;
    }

    std::unique_ptr<rio_dir> directory(base->OpenDir(name.c_str()));
    ThrowIfBad(*base);
    if (!directory) ThrowInternalError(ERROR_LOCATION());
    ThrowIfBad(*directory);
    return directory;
}

TemporaryDirectory::TemporaryDirectory(bool removeOnDestruction)
    : removeOnDestruction_(removeOnDestruction) {
    Common::Guid guid{};
    if (!Common::GenerateGuid(guid, 0)) ThrowInternalError(ERROR_LOCATION());
    const std::string text = Common::GuidToString(guid);
    // The empty location selects the default base. A fresh GUID as the name keeps instances apart,
    // since PrepareLocation would accept a directory that already exists.
    directory_ = PrepareLocation(std::u16string(), std::u16string(text.begin(), text.end()));
}

TemporaryDirectory::~TemporaryDirectory() {
    // The result of the removal is dropped because a destructor must not throw; a failed removal
    // goes unreported.
    if (removeOnDestruction_) static_cast<void>(FileUtils::RemoveDirTree(directory_.get(), false));
}

TemporaryResources::TemporaryResources(bool removeOnDestruction)
    : TemporaryDirectory(removeOnDestruction) {}

void TemporaryResources::ExtractZipFile(const std::u16string& member,
                                        const std::u16string& target) {
    // Member and file names come from the archive: the file stays inside the directory.
    if (LeavesDirectory(target)) {
        std::string bytes;
        Common::Utf16ToUtf8(bytes, target.c_str(), target.size());
        // EXDEV is given as the cause because no system call has failed here, so errno has nothing
        // to say about the refusal.
        throw MakePosixFileError(FileErrorValue(FileErrorCode::CreateFailed),
                                 FileErrorRaisedText(FileErrorCode::CreateFailed), bytes.c_str(),
                                 nullptr, EXDEV, ERROR_LOCATION());
    }
    std::unique_ptr<si_file> input(OpenResourceW(member.c_str()));
    // A missing member comes back as null, with no error object to pass on, so it is reported as
    // the internal error.
    if (!input || input->Bad()) ThrowInternalError(ERROR_LOCATION());

    rio_dir& directory = Directory();
    std::unique_ptr<rio_file> output(directory.Create(target.c_str(), false, nullptr));
    // Create reports its failure through the directory; taking the error also clears it there, so
    // it does not linger into the next extraction.
    if (!output) throw directory.TakeError();
    ThrowIfBad(*output);

    const Common::Error copied =
        FileUtils::SimpleCopyFile(input.get(), output.get(), kCopyBlockSize);
    if (!copied.IsSuccess()) throw copied;
    output.reset();
    input.reset();
}

std::u16string DirectoryPathWithSeparator(TemporaryDirectory& resources) {
    rio_dir& directory = resources.Directory();
    const char16_t* path = directory.GetFullPath();
    return WithSeparator(path ? path : u"", directory.GetSeparator());
}

std::u16string ExtractTemporaryResourceAs(TemporaryResources& resources,
                                          const std::u16string& member,
                                          const std::u16string& target) {
    resources.ExtractZipFile(member, target);
    return DirectoryPathWithSeparator(resources) + target;
}

std::u16string ExtractTemporaryResource(TemporaryResources& resources,
                                        const std::u16string& member) {
    return ExtractTemporaryResourceAs(resources, member, member);
}

CertificateResources::CertificateResources(int32_t kind)
    : kind_(kind), resources_(std::make_unique<TemporaryResources>(true)) {
    // Should a step throw, resources_ goes as a constructed member and takes the directory and
    // whatever was extracted into it along.
    if (kind_ == 0) {
        ExtractTemporaryResource(*resources_, kCertBundleResourceName);
        return;
    }
    // Stays 0 when the string is missing, and then nothing is extracted.
    uint32_t count = 0;
    if (const char16_t* text = GetResourceText("number_of_certificates"))
        Common::ParseDecimalU32W(text, count);
    // Numbering starts at 1: a count of 2 looks up "certificate_1_name" and "certificate_2_name",
    // whose texts are the member names. A missing one makes GetStringResource throw.
    for (uint32_t i = 1; i <= count; ++i)
        ExtractTemporaryResource(*resources_, GetStringResource(CertificateNameKey(i).c_str()));
}

std::string CertificateResources::GetPath() const {
    // Kind 0 yields the path of the bundle file, other kinds the directory with a trailing
    // separator. Either is good only while this object lives, as its directory is set to be
    // removed on destruction.
    std::u16string path = DirectoryPathWithSeparator(*resources_);
    if (kind_ == 0) path += kCertBundleResourceName;
    std::string utf8;
    Common::Utf16ToUtf8(utf8, path.c_str(), path.size());
    return utf8;
}

}  // namespace EnterpriseInstaller
