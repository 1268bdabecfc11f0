/*
 * Serves the program's resources from one archive that the first successful caller opens and later
 * callers share through an atomic pointer. Streams, whole blocks and named strings all go through
 * GetResourceArchive and the flat member functions, which answer with null or 0 instead of
 * throwing; SIFileWrapper turns those answers back into errors of a stream. Named strings come
 * from a parsed document in a function-local static, which uses the archive without owning it and
 * so has to be destroyed first at exit.
 */
#include "files/resource.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/program_path.h"
#include "core/split_string.h"
#include "files/resource_member.h"

namespace {

// Set once by a compare-and-swap from null, read with plain atomic loads, swapped back at exit.
std::atomic<i_dir*> g_archive{nullptr};

// Closes the process-wide archive at exit.
struct ArchiveCloser {
    // The exchange leaves null behind, so the shared pointer does not go on pointing to the
    // deleted archive.
    ~ArchiveCloser() { CloseResourceArchive(g_archive.exchange(nullptr)); }
};

// A member of the archive behind the flat interface, reporting the member's errors as its own.
class SIFileWrapper final : public si_file {
  public:
    explicit SIFileWrapper(si_file* member) : member_(member) {}
    ~SIFileWrapper() override { CloseResourceMember(member_); }

    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        count = 0;
        if (Bad()) return;
        // The flat interface reads at most 4 GiB - 1 at once; a larger request reads short.
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
        uint32_t got = 0;
        const int ok = ReadResourceMemberChunk(member_, buffer, want, &got);
        count = got;
        // count is already set here, so a caller gets the bytes that arrived before a failure as
        // well as the error.
        if (!ok) TakeMemberError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
    }

    void Rewind() override {
        if (Bad()) return;
        if (!RewindResourceMember(member_))
            TakeMemberError(MakeFileError(FileErrorCode::SeekFailed, ERROR_LOCATION()));
    }

    int64_t Size() override {
        if (Bad()) return 0;
        uint64_t size = 0;
        if (!GetResourceMemberSize(member_, &size)) {
            TakeMemberError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
            return 0;
        }
        return static_cast<int64_t>(size);
    }

  private:
    // Stores the member's own error, rebuilt from its serialized form, or fallback when the
    // member has none.
    void TakeMemberError(const Common::Error& fallback) {
        // Taking the error resets the member to success; from then on it is the wrapper's own
        // error that makes the Bad() checks stop further calls.
        uint32_t length = 0;
        std::unique_ptr<unsigned char[]> block(TakeResourceMemberError(member_, &length));
        Common::Error error = block ? Common::DeserializeError(block.get(), length) : fallback;
        SetError(error.IsSuccess() ? fallback : error);
    }

    si_file* member_;
};

// Holds the dynamic resource of "resource.xml"; made on first use, destroyed at exit.
struct ResourceLoader {
    DynamicResource* resource;

    ResourceLoader() : resource(CreateDynamicResource(GetResourceArchive(), "resource.xml")) {
        // If the handler returns, resource stays null; lookups then give null and the destructor
        // has nothing to free.
        if (!resource) Common::AssertionFailed("ResourceLoader", __FILE__, __LINE__);
    }
    ~ResourceLoader() { DestroyDynamicResource(resource); }
    ResourceLoader(const ResourceLoader&) = delete;
    ResourceLoader& operator=(const ResourceLoader&) = delete;
};

// The catalogue reads its language's member through the archive.
unsigned char* ReadCatalogueMember(const char* name, uint32_t* length) {
    return ReadResource(name, length);
}

// The bool exists so that its initializer runs during static initialization; the initializer hands
// over a function pointer and opens no archive itself.
const bool g_catalogueReaderInstalled = [] {
    Common::SetCatalogueMemberReader(ReadCatalogueMember);
    return true;
}();

}  // namespace

i_dir* GetResourceArchive() {
    if (i_dir* archive = g_archive.load()) return archive;
    const std::u16string path = Common::GetModulePathW();
    i_dir* opened = OpenResourceArchive(path.empty() ? nullptr : path.c_str());
    if (!opened) return nullptr;
    i_dir* expected = nullptr;
    // Two threads may both open the archive. The one whose swap fails finds the winner's pointer
    // in expected, closes its own copy and returns the shared one.
    if (!g_archive.compare_exchange_strong(expected, opened)) {
        CloseResourceArchive(opened);
        return expected;
    }
    // The closer is made during the opening call, so a static whose constructor makes that call,
    // as the loader in GetResourceText may, completes later and is destroyed before the archive is
    // closed.
    static ArchiveCloser closer;
    return opened;
}

si_file* OpenResource(const char* name) {
    si_file* member = OpenResourceMember(GetResourceArchive(), name, nullptr);
    if (!member) return nullptr;
    auto* wrapper = new (std::nothrow) SIFileWrapper(member);
    // The wrapper owns the member only once it exists; without it the member is closed here and
    // null is returned.
    if (!wrapper) CloseResourceMember(member);
    return wrapper;
}

si_file* OpenResourceW(const char16_t* name) {
    if (!name) return OpenResource(nullptr);
    std::string narrow;
    // U+00E9 becomes byte 0xE9 and U+20AC becomes 0xAC, so names that differ only in their high
    // bytes ask for the same member.
    for (const char16_t* p = name; *p; ++p) narrow.push_back(static_cast<char>(*p & 0xFF));
    return OpenResource(narrow.c_str());
}

unsigned char* ReadResource(const char* name, uint32_t* length) {
    return ReadResourceMember(GetResourceArchive(), name, nullptr, length);
}

const char16_t* GetResourceText(const char* name) {
    static ResourceLoader loader;
    return FindResourceString(loader.resource, name);
}

std::u16string GetStringResource(const char* name) {
    if (const char16_t* text = GetResourceText(name)) return text;
    throw Common::MakeTokenError(25, Common::GetMessageText(Common::Msg::StringResourceNotFound),
                                 name, ERROR_LOCATION());
}

std::string GetCatalogueLanguage() {
    char buffer[16] = {};
    FindResourceMemberLanguage(GetResourceArchive(), Common::kCatalogueMemberName, buffer,
                               sizeof buffer);
    return buffer;
}

std::vector<std::string> GetResourceLocales() {
    std::vector<std::string> locales;
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> block(ReadResource("locales", &length));
    if (block && length > 0)
        Common::SplitString(std::string(reinterpret_cast<const char*>(block.get()), length), ',',
                            locales);
    return locales;
}

VersionInfo::VersionInfo(uint32_t first, uint32_t second, uint32_t third, uint32_t fourth) {
    // Four numbers of up to 10 digits, three dots and the NUL need at most 44 bytes.
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", first, second, third, fourth);
    text_ = text;
}
