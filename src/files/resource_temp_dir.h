#pragma once

// Temporary directories for files that tools need from the resource archive, above all the CA
// certificates for TLS: a directory with a new GUID name below "/var/lib/<maker>/Temp/",
// members of the archive extracted into it, and its removal with everything in it when its
// owner goes. Everything here throws Common::Error: the file layer's own errors, or 0x624E20
// "An internal error." where there is no file-layer error to give.

#include <cstdint>
#include <memory>
#include <string>

#include "files/dir.h"

namespace EnterpriseInstaller {

// The code of the failures that have no error of the file layer behind them.
inline constexpr uint32_t kInternalErrorCode = 0x624E20;

// The directory that temporary directories go below: "/var/lib/" (the special directory for
// variable state), the maker name, "/Temp/"; it ends in the separator. Throws the file layer's
// error when the special directory cannot be had, 0x624E20 without a current directory.
std::u16string GetDefaultTempDirPath();

// Creates the directory name inside location (GetDefaultTempDirPath when location is empty),
// making the location and its missing parents first, and opens it. An existing directory of
// that name is used as it is. The opened directory (the caller's), never null; throws the file
// layer's error, or 0x624E20 without a current directory.
std::unique_ptr<rio_dir> PrepareLocation(const std::u16string& location,
                                         const std::u16string& name);

// A directory of its own, named by a new GUID text, inside GetDefaultTempDirPath.
class TemporaryDirectory {
  public:
    // Creates the directory (PrepareLocation); removeOnDestruction makes the destructor remove
    // it with all its contents. Throws what PrepareLocation throws, or 0x624E20 when no GUID can
    // be made.
    explicit TemporaryDirectory(bool removeOnDestruction);
    // Removes the directory's tree when asked to at construction (a failure is ignored: nothing
    // else could be done about it here).
    virtual ~TemporaryDirectory();

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // The opened directory, owned by this object; never null.
    rio_dir& Directory() const noexcept { return *directory_; }

  private:
    std::unique_ptr<rio_dir> directory_;
    bool removeOnDestruction_;
};

// A temporary directory that archive members are extracted into.
class TemporaryResources : public TemporaryDirectory {
  public:
    // As TemporaryDirectory.
    explicit TemporaryResources(bool removeOnDestruction);

    // Copies the member (found through the user-interface languages, then at the top level of
    // the archive) into a new file target of the directory. Throws 0x4000A (EXDEV as cause),
    // before anything is written, for a target that is absolute or has a ".." component,
    // 0x624E20 when the member cannot be opened, else the error of creating or writing the file.
    void ExtractZipFile(const std::u16string& member, const std::u16string& target);
};

// The directory's path ending in its separator.
std::u16string DirectoryPathWithSeparator(TemporaryDirectory& resources);

// Extracts the member into the directory as target (ExtractZipFile) and returns the extracted
// file's full path; throws what ExtractZipFile throws.
std::u16string ExtractTemporaryResourceAs(TemporaryResources& resources,
                                          const std::u16string& member,
                                          const std::u16string& target);

// ExtractTemporaryResourceAs with the member's own name as target.
std::u16string ExtractTemporaryResource(TemporaryResources& resources,
                                        const std::u16string& member);

// The CA certificates for the tools that talk TLS, in a temporary directory of their own that
// goes with this object.
class CertificateResources {
  public:
    // Kind 0 extracts the bundle "cert_bundle.pem"; any other kind extracts the members that the
    // "resource.xml" strings "certificate_1_name" ... name, as many as "number_of_certificates"
    // says (none when it is missing). Throws the extraction's error, or Common::Error 25 when a
    // certificate's name string is missing; the directory is then removed with what it held.
    explicit CertificateResources(int32_t kind);

    // The UTF-8 path for the tools: the bundle file (kind 0) or the directory with its trailing
    // separator (other kinds).
    std::string GetPath() const;

  private:
    int32_t kind_;
    std::unique_ptr<TemporaryResources> resources_;
};

}  // namespace EnterpriseInstaller
