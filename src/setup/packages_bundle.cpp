#include "setup/packages_bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/file_lock.h"
#include "core/md5.h"
#include "core/message_id.h"
#include "core/text_conversion.h"
#include "files/file_copy.h"
#include "files/posix_file.h"
#include "files/resource.h"
#include "files/zip_archive.h"
#include "setup/command_line_options.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/run_directories.h"

namespace {

constexpr char kInstallerSizeKey[] = "let INSTALLER_SIZE=";
constexpr char kDataSizeKey[] = "let INSTALLER_DATA_SIZE=";
constexpr char kDigestKey[] = "INSTALLER_DATA_MD5=\"";
constexpr size_t kDigestLength = 32;
constexpr uint64_t kDigestBlockSize = 131072;

// Bundle paths that passed the check in this run.
std::set<std::string>& ValidatedBundles() {
    static std::set<std::string> bundles;
    return bundles;
}

template <typename ErrorType = FatalError, typename... Arguments>
[[noreturn]] void Throw(Common::MessageId message, const Arguments&... arguments) {
    ErrorType error;
    error.FormatText(Common::GetMessageText(message), arguments...);
    throw error;
}

// The header's text: its first 4095 bytes, or less up to a zero byte.
std::string_view HeaderText(const char (&block)[kBundleHeaderSize]) {
    return {block, strnlen(block, kBundleHeaderSize - 1)};
}

// The value after key as atoll reads it; false when the key is absent.
bool FindNumber(std::string_view header, const char* key, int64_t& value) {
    const size_t at = header.find(key);
    if (at == std::string_view::npos) return false;
    // atoll needs a terminated text: the header is one, cut at 4095 bytes or a zero byte.
    const std::string rest(header.substr(at + std::strlen(key)));
    value = std::atoll(rest.c_str());
    return true;
}

// A read-only view of [offset, offset + length) of a file: the data part of a shell-headed
// bundle, which is a ZIP archive of its own, seen as a whole file by the archive reader.
class window_file final : public ri_file {
  public:
    window_file(std::unique_ptr<ri_file> file, int64_t offset, int64_t length)
        : file_(std::move(file)), offset_(offset), length_(length) {}

    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        count = 0;
        if (Bad()) return;
        const uint64_t left = position_ < length_ ? static_cast<uint64_t>(length_ - position_) : 0;
        const uint64_t wanted = std::min(size, left);
        if (wanted == 0) return;
        file_->Seek(offset_ + position_);
        if (!file_->Bad()) file_->Read(buffer, wanted, count);
        if (file_->Bad()) {
            SetError(file_->TakeError());
            return;
        }
        position_ += static_cast<int64_t>(count);
    }
    int64_t Size() override { return length_; }
    int64_t Seek(int64_t position) override { return position_ = std::max<int64_t>(position, 0); }
    int64_t SeekCur(int64_t delta) override { return Seek(position_ + delta); }
    int64_t SeekEnd(int64_t delta) override { return Seek(length_ + delta); }

  private:
    std::unique_ptr<ri_file> file_;
    int64_t offset_;
    int64_t length_;
    int64_t position_ = 0;
};

// The bundle file opened for reading, or null.
std::unique_ptr<ri_file> OpenBundleFile(const std::string& path) {
    const int fd = Common::GetDescriptor(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<posix_file>(fd, true);
}

// The archive of an open bundle (the file taken over): an ELF container as it is, the data
// part of a shell-headed bundle as a view. Null when none can be read.
i_dir* OpenArchiveOf(std::unique_ptr<ri_file> file) {
    char block[kBundleHeaderSize] = {};
    uint64_t count = 0;
    file->Rewind();
    if (!file->Bad()) file->Read(block, sizeof block - 1, count);
    if (file->Bad()) return nullptr;
    file->Rewind();
    const std::string_view header = HeaderText(block);
    if (!header.starts_with(kShellBundleMagic)) return OpenZipArchive(file.release());
    int64_t offset = 0;
    int64_t length = 0;
    if (!FindNumber(header, kInstallerSizeKey, offset) || offset <= 0 ||
        !FindNumber(header, kDataSizeKey, length) || length <= 0)
        return nullptr;
    const int64_t fileSize = file->Size();
    if (file->Bad() || offset > fileSize) return nullptr;
    length = std::min(length, fileSize - offset);
    return OpenZipArchive(new window_file(std::move(file), offset, length));
}

// True when name can be created inside a directory as one entry of its own.
bool IsPlainComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

int64_t ReadBundleSize(std::string_view header, const std::string& path, bool data) {
    int64_t value = 0;
    if (!FindNumber(header, data ? kDataSizeKey : kInstallerSizeKey, value) || value == 0)
        Throw(Common::Msg::BundleInvalidContent, path.c_str());
    return value;
}

void ValidateBundle(ri_file& file, const std::string& path) {
    if (ValidatedBundles().count(path) != 0) return;
    char block[kBundleHeaderSize];
    uint64_t count = 0;
    file.Read(block, sizeof block, count);
    if (file.Bad() || count < sizeof block) Throw(Common::Msg::BundleReadFailed, path.c_str());
    block[kBundleHeaderSize - 1] = '\0';
    const std::string_view header = HeaderText(block);
    if (!header.starts_with(kShellBundleMagic)) return;

    const int64_t installerSize = ReadBundleSize(header, path, false);
    const int64_t dataSize = ReadBundleSize(header, path, true);
    const size_t digestAt = header.find(kDigestKey);
    if (digestAt == std::string_view::npos) Throw(Common::Msg::BundleInvalidContent, path.c_str());
    const std::string expected(header.substr(digestAt + std::strlen(kDigestKey), kDigestLength));

    file.Seek(installerSize);
    Common::Md5Context context;
    Common::Md5Init(context);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDigestBlockSize]);
    int64_t digested = 0;
    for (;;) {
        uint64_t got = 0;
        if (!file.Bad()) file.Read(buffer.get(), kDigestBlockSize, got);
        if (file.Bad()) Throw(Common::Msg::BundleDigestFailed, path.c_str());
        if (got == 0) break;
        const uint64_t left = digested < dataSize ? static_cast<uint64_t>(dataSize - digested) : 0;
        got = std::min(got, left);
        Common::Md5Update(context, buffer.get(), got);
        digested += static_cast<int64_t>(got);
        if (got < kDigestBlockSize) break;
    }
    unsigned char digest[16];
    Common::Md5Final(context, digest);
    char computed[kDigestLength + 1];
    for (size_t i = 0; i < sizeof digest; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        computed[2 * i] = kHex[digest[i] >> 4];
        computed[2 * i + 1] = kHex[digest[i] & 15];
    }
    computed[kDigestLength] = '\0';
    if (expected != computed)
        Throw(Common::Msg::BundleDigestMismatch, path.c_str(), computed, expected.c_str());
    ValidatedBundles().insert(path);
    file.Rewind();
}

void CopyDataFile(i_file& source, o_file& destination) {
    if (!Processor::CopyFile(destination, source, 0, nullptr, nullptr, nullptr))
        Throw(Common::Msg::DataFileCopyFailed, GetTempRoot().c_str());
}

namespace {

// The copy of ExtractDataFile: a half-written file goes, and a member that fails its check is
// damage, not a full disk (the error is made only once its cause is known: making it logs it).
void CopyMember(i_file& source, o_file& output, const std::string& path, const char* bundle,
                const std::string& member) {
    if (Processor::CopyFile(output, source, 0, nullptr, nullptr, nullptr)) return;
    unlink(path.c_str());
    if (!source.Bad()) Throw(Common::Msg::DataFileCopyFailed, GetTempRoot().c_str());
    if (bundle != nullptr) Throw(Common::Msg::BundleMemberDamaged, bundle, member.c_str());
    Throw(Common::Msg::ProgramMemberDamaged, member.c_str());
}

}  // namespace

i_dir* OpenBundleArchive(const std::string& path, bool validate) {
    std::unique_ptr<ri_file> file = OpenBundleFile(path);
    if (file == nullptr) return nullptr;
    if (validate) ValidateBundle(*file, path);
    return OpenArchiveOf(std::move(file));
}

i_dir* OpenPackagesBundle(const std::string& path, bool validate) {
    std::unique_ptr<ri_file> file = OpenBundleFile(path);
    if (file == nullptr) Throw(Common::Msg::BundleOpenFailed, path.c_str(), std::strerror(errno));
    if (validate) ValidateBundle(*file, path);
    i_dir* archive = OpenArchiveOf(std::move(file));
    if (archive == nullptr) Throw(Common::Msg::BundleDamaged, path.c_str());
    return archive;
}

void ThrowPackageNotFound(const std::string& name) {
    const char* bundle = Options::PackagesBundle;
    if (bundle != nullptr && *bundle != '\0') {
        // A bundle that cannot be read is the cause, not the package it would have held.
        std::unique_ptr<i_dir> archive(OpenPackagesBundle(bundle, true));
    } else if (Options::Uninstall == 0) {
        Throw(Common::Msg::BundleNotGiven, name.c_str());
    }
    Throw(Common::Msg::PackageNotFound, name.c_str());
}

std::string MakePrivateDataDirectory(const std::string& name) {
    std::string directory = MakeTempPath((name + ".XXXXXX").c_str());
    // Locked while the run lives, so a run that dies with it is swept by the next.
    if (MakeLockedRunDirectory(directory.data(), Common::MakeTempDirectory) == nullptr)
        Throw(Common::Msg::DataTempDirOpenFailed, directory.c_str());
    return directory;
}

void RemovePrivateDataFile(const std::string& directory, const std::string& name) {
    unlink((directory + "/" + name).c_str());
    rmdir(directory.c_str());
    ForgetRunDirectory(directory);
}

std::string ExtractDataFile(const std::string& directory, const std::string& member,
                            const char* target) {
    const int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) Throw(Common::Msg::DataTempDirOpenFailed, directory.c_str());
    close(directoryFd);
    const std::string name = target != nullptr ? target : member;
    const std::string path = directory + "/" + name;

    // The member comes from the program's archive when it has one; the bundle is then never
    // opened. The archive is declared before the member it yields, so it outlives it.
    std::unique_ptr<i_dir> bundle;
    std::unique_ptr<i_file> source(OpenResource(member.c_str()));
    const char* bundlePath = Options::PackagesBundle;
    if (source == nullptr && bundlePath != nullptr && *bundlePath != '\0') {
        bundle.reset(OpenPackagesBundle(bundlePath, true));
        std::unique_ptr<char16_t[]> wide(Common::WidenAscii(member.c_str()));
        source.reset(bundle->OpenI(wide.get(), true));
    }
    if (source == nullptr) Throw<NoResourceError>(Common::Msg::DataFileNotFound, member.c_str());

    // Member names come from the bundle: the output must stay one entry of the directory, and a
    // link planted at its name is never followed.
    if (!IsPlainComponent(name)) Throw(Common::Msg::DataTempFileCreateFailed, path.c_str());
    const int fd = Common::GetDescriptor(
        path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) Throw(Common::Msg::DataTempFileCreateFailed, path.c_str());
    posix_file output(fd, true);
    CopyMember(*source, output, path, bundle != nullptr ? bundlePath : nullptr, member);
    return path;
}
