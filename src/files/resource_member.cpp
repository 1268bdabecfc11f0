#include "files/resource_member.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/error_text.h"
#include "core/language.h"
#include "core/text_conversion.h"
#include "core/thread.h"
#include "files/file_name_codepage.h"
#include "files/posix_dir.h"
#include "files/xml.h"
#include "files/zip_archive.h"

namespace {

// The local file system, reached through the working directory's object; null when the file
// cannot be opened or is not a random-access file.
ri_file* OpenLocalFile(const char16_t* path) {
    std::unique_ptr<posix_dir> directory(OpenCurrentDir());
    if (!directory) return nullptr;
    i_file* opened = directory->OpenI(path, true);
    if (!opened) return nullptr;
    auto* file = dynamic_cast<ri_file*>(opened);
    if (!file) delete opened;
    return file;
}

std::atomic<ResourceFileOpener> g_opener{OpenLocalFile};

// Raised by every language change, so that dynamic resources parse their member again.
std::atomic<uint64_t> g_resourceGeneration{0};

void BumpResourceGeneration() {
    g_resourceGeneration.fetch_add(1);
}

// The data file beside the program replaces the embedded archive, and that archive supplies
// libraries and programs run as root: it is used only when it is a regular file (not a link)
// owned by root or by the program file's owner, and not writable by group or others.
bool IsTrustedDataFile(const std::u16string& dataPath, const std::u16string& programPath) {
    const std::string dataBytes = PathToSystemBytes(dataPath.c_str());
    const std::string programBytes = PathToSystemBytes(programPath.c_str());
    if (dataBytes.empty() || programBytes.empty()) return false;
    struct stat data {};
    if (::lstat(dataBytes.c_str(), &data) != 0 || !S_ISREG(data.st_mode)) return false;
    if ((data.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (data.st_uid == 0) return true;
    struct stat program {};
    return ::stat(programBytes.c_str(), &program) == 0 && data.st_uid == program.st_uid;
}

// The path with its extension (from the last "." after the last "/", unless that "." is the
// path's first character) replaced by ".dat", or with ".dat" appended when it has none.
std::u16string DataFilePath(const std::u16string& path) {
    size_t keep = path.size();
    const size_t dot = path.find_last_of(u'.');
    const size_t slash = path.find_last_of(u'/');
    if (dot != std::u16string::npos && dot != 0 && (slash == std::u16string::npos || dot > slash))
        keep = dot;
    return path.substr(0, keep) + u".dat";
}

si_file* OpenMember(i_dir* archive, const std::string& name) {
    // The archive names its members by their stored bytes, each widened to one unit: the UTF-8
    // name is asked for in that form, so a name beyond ASCII is found too.
    std::u16string wide(name.begin(), name.end());
    for (char16_t& unit : wide) unit = static_cast<char16_t>(unit & 0xFF);
    i_file* opened = archive->OpenI(wide.c_str(), true);
    if (!opened) return nullptr;
    auto* member = dynamic_cast<si_file*>(opened);
    if (!member) delete opened;
    return member;
}

}  // namespace

ResourceFileOpener SetResourceFileOpener(ResourceFileOpener opener) noexcept {
    return g_opener.exchange(opener);
}

i_dir* OpenResourceArchive(const char16_t* path) noexcept {
    try {
        if (!path || !*path) {
            Common::GetMessageText(Common::Msg::FileOpenFailed);
            return nullptr;
        }
        const ResourceFileOpener open = g_opener.load();
        if (!open) return nullptr;
        const std::u16string programPath(path);
        const std::u16string dataPath = DataFilePath(programPath);
        ri_file* file = nullptr;
        if (IsTrustedDataFile(dataPath, programPath)) file = open(dataPath.c_str());
        if (!file) file = open(programPath.c_str());
        if (!file) return nullptr;
        return OpenZipArchive(file);
    } catch (...) {
        return nullptr;
    }
}

void CloseResourceArchive(i_dir* archive) noexcept {
    delete archive;
}

si_file* OpenMemberForLanguage(i_dir* archive, const char* name, const char* language) noexcept {
    if (!archive || !name || !language || !*language) return nullptr;
    try {
        if (std::strcmp(language, "en") == 0) return OpenMember(archive, name);
        return OpenMember(archive, std::string(language) + "/" + name);
    } catch (...) {
        return nullptr;
    }
}

si_file* OpenLocalizedMember(i_dir* archive, const char* name, char* buffer, int size) noexcept {
    if (!archive || !name) return nullptr;
    try {
        for (const std::string& language : Common::CurrentLanguages()) {
            if (si_file* member = OpenMemberForLanguage(archive, name, language.c_str())) {
                if (buffer && size > 0) {
                    const size_t n = std::min(language.size(), static_cast<size_t>(size - 1));
                    std::memcpy(buffer, language.data(), n);
                    buffer[n] = 0;
                }
                return member;
            }
        }
        if (buffer && size > 0) {
            std::strncpy(buffer, "en", static_cast<size_t>(size));
            buffer[size - 1] = 0;  // a buffer too short for "en" still ends in a NUL
        }
        return OpenMemberForLanguage(archive, name, "en");
    } catch (...) {
        return nullptr;
    }
}

si_file* OpenResourceMember(i_dir* archive, const char* name, const char* language) noexcept {
    if (!archive) return nullptr;
    if (language) return OpenMemberForLanguage(archive, name, language);
    return OpenLocalizedMember(archive, name, nullptr, 0);
}

void FindResourceMemberLanguage(i_dir* archive, const char* name, char* buffer, int size) noexcept {
    if (!archive) return;
    CloseResourceMember(OpenLocalizedMember(archive, name, buffer, size));
}

void CloseResourceMember(si_file* member) noexcept {
    delete member;
}

int GetResourceMemberSize(si_file* member, uint64_t* size) noexcept {
    if (!member || member->Bad()) return 0;
    const int64_t value = member->Size();
    if (member->Bad()) return 0;
    if (size) *size = static_cast<uint64_t>(value);
    return 1;
}

int RewindResourceMember(si_file* member) noexcept {
    if (!member || member->Bad()) return 0;
    member->Rewind();
    return member->Bad() ? 0 : 1;
}

int ReadResourceMemberChunk(si_file* member, void* buffer, uint32_t count,
                            uint32_t* read) noexcept {
    if (!member || member->Bad()) return 0;
    uint64_t got = 0;
    member->Read(buffer, count, got);
    if (read) *read = static_cast<uint32_t>(got);
    return member->Bad() ? 0 : 1;
}

unsigned char* TakeResourceMemberError(si_file* member, uint32_t* length) noexcept {
    if (!member) return nullptr;
    const Common::Error error = member->TakeError();
    if (error.IsSuccess()) return nullptr;
    try {
        uint32_t size = 0;
        unsigned char* block = Common::SerializeError(error, &size);
        if (length) *length = size;
        return block;
    } catch (...) {
        return nullptr;
    }
}

unsigned char* ReadResourceMember(i_dir* archive, const char* name, const char* language,
                                  uint32_t* length) noexcept {
    std::unique_ptr<si_file> member(OpenResourceMember(archive, name, language));
    if (!member) return nullptr;
    const uint32_t size = static_cast<uint32_t>(member->Size());
    if (size == 0) return nullptr;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
    if (!block) return nullptr;
    // The checked read records a short member as 0x40002 on it.
    Read(*member, block.get(), size);
    if (member->Bad()) return nullptr;
    if (length) *length = size;
    return block.release();
}

struct DynamicResource {
    // One holder per parse, oldest first; null where a parse failed. Never shrinks, so text
    // handed out stays valid until the resource is destroyed.
    std::vector<std::unique_ptr<xml_tag>> documents;
    std::string name;
    i_dir* archive = nullptr;
    uint64_t loadedGeneration = 0;
    Common::Mutex lock;

    // Parses the member again when the language changed since the last parse.
    void Reload() {
        Common::MutexGuard guard(lock);
        const uint64_t generation = g_resourceGeneration.load();
        if (generation == loadedGeneration) return;
        std::unique_ptr<xml_tag> document;
        if (std::unique_ptr<si_file> member{OpenResourceMember(archive, name.c_str(), nullptr)}) {
            int32_t line = 0;
            int32_t column = 0;
            if (!LoadXml(document, *member, line, column)) document.reset();
        }
        documents.push_back(std::move(document));
        loadedGeneration = generation;
    }

    xml_tag* Newest() const { return documents.empty() ? nullptr : documents.back().get(); }
};

DynamicResource* CreateDynamicResource(i_dir* archive, const char* name) noexcept {
    try {
        std::unique_ptr<DynamicResource> resource(new DynamicResource);
        resource->name = name ? name : "";
        resource->archive = archive;
        resource->loadedGeneration = g_resourceGeneration.load() - 1;
        // Registered once per process; the registration counts as a change.
        Common::AddLanguageListener(BumpResourceGeneration);
        resource->Reload();
        if (!resource->Newest()) return nullptr;
        return resource.release();
    } catch (...) {
        return nullptr;
    }
}

void DestroyDynamicResource(DynamicResource* resource) noexcept {
    delete resource;
}

const char16_t* FindResourceString(DynamicResource* resource, const char* key) noexcept {
    if (!resource || !key) return nullptr;
    try {
        Common::MutexGuard guard(resource->lock);
        resource->Reload();
        const xml_tag* root = resource->Newest();
        if (!root) return nullptr;
        std::u16string wideKey;
        for (const char* p = key; *p; ++p) wideKey.push_back(static_cast<unsigned char>(*p));
        for (auto iter = root->Children.begin(); iter != root->Children.end(); ++iter) {
            if ((*iter)->Name != "string") continue;
            SAFE_ASSERT((*iter)->Text.size() == 1);
            const auto name = (*iter)->Attributes.find("name");
            if (name != (*iter)->Attributes.end() && name->second == wideKey &&
                !(*iter)->Text.empty())
                return (*iter)->Text.front().c_str();
        }
        SAFE_ASSERT(false);
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}
