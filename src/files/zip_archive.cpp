#include "files/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/thread.h"

// The archive is outside input (the packages bundle arrives from anywhere): every offset and
// length taken from the ELF tables, the end record, the central directory and the local headers
// is checked in 64-bit arithmetic against the block or file it points into before it is used.

namespace {

constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr uint32_t kElfMagic = 0x464C457F;
constexpr uint64_t kElfIdentSize = 64;
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kCentralEntrySize = 46;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint32_t kInputBufferSize = 0x8000;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
// The fallback search looks this far back from the end, in reads of 1024 bytes.
constexpr int64_t kMaxSearchBack = 0xFFED;
constexpr int64_t kSearchBlock = 1024;

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Le64(const uint8_t* p) {
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// True when [offset, offset + size) lies inside [0, limit), without wrapping.
bool Fits(uint64_t offset, uint64_t size, uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

// Reads up to size bytes at position; count is what arrived. The file's error stays in it.
void ReadAt(ri_file& file, int64_t position, void* buffer, uint64_t size, uint64_t& count) {
    count = 0;
    file.Seek(position);
    if (file.Bad()) return;
    auto* out = static_cast<uint8_t*>(buffer);
    while (count < size) {
        uint64_t got = 0;
        file.Read(out + count, size - count, got);
        if (file.Bad() || got == 0) return;
        count += got;
    }
}

// A file-layer error whose cause is the error taken out of file (which is left usable).
Common::Error ErrorWithCause(FileErrorCode code, ri_file& file, Common::ErrorLocation location) {
    Common::Error error = MakeFileError(code, location);
    error.SetCause(file.TakeError());
    return error;
}

// Fields of a central-directory entry.
struct CentralEntry {
    const uint8_t* p;

    uint16_t Flags() const { return Le16(p + 8); }
    uint16_t Method() const { return Le16(p + 10); }
    uint32_t Crc() const { return Le32(p + 16); }
    uint32_t CompressedSize() const { return Le32(p + 20); }
    uint32_t UncompressedSize() const { return Le32(p + 24); }
    uint16_t NameLength() const { return Le16(p + 28); }
    uint16_t ExtraLength() const { return Le16(p + 30); }
    uint16_t CommentLength() const { return Le16(p + 32); }
    uint32_t LocalHeaderOffset() const { return Le32(p + 42); }
    const uint8_t* Name() const { return p + kCentralEntrySize; }
    uint64_t TotalSize() const {
        return kCentralEntrySize + NameLength() + ExtraLength() + CommentLength();
    }
    // The stored name as a C string would see it: up to its first NUL.
    size_t VisibleNameLength() const {
        const void* nul = std::memchr(Name(), 0, NameLength());
        return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - Name()) : NameLength();
    }
};

// What the directory, its copies and every open member share; freed with the last of them.
struct zip_file_state {
    std::unique_ptr<ri_file> file;
    // Where the archive starts inside the file (offsets in the archive are relative to it).
    int64_t base = 0;
    // Where the central directory starts in the file: every member's data lies before it.
    int64_t centralStart = 0;
    uint32_t entryCount = 0;
    uint32_t centralSize = 0;
    std::unique_ptr<uint8_t[]> central;
    // Held around every positioned read of the shared file.
    Common::Mutex lock;

    const uint8_t* CentralEnd() const { return central.get() + centralSize; }
};

class zip_identifier final : public file_identifier {
  public:
    zip_identifier(const uint8_t* entry, uint32_t remaining)
        : entry_(entry), remaining_(remaining) {}

    file_identifier* Clone() const override {
        return new (std::nothrow) zip_identifier(entry_, remaining_);
    }

    const uint8_t* Entry() const { return entry_; }
    uint32_t Remaining() const { return remaining_; }

  private:
    const uint8_t* entry_;
    uint32_t remaining_;
};

class zip_iterator final : public i_dir::iterator {
  public:
    zip_iterator(const uint8_t* entry, uint32_t remaining) : entry_(entry), remaining_(remaining) {
        BuildName();
    }

    void Next() override {
        if (Bad()) return;
        if (remaining_ < 2) {
            SetError(MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION()));
            return;
        }
        --remaining_;
        entry_ += CentralEntry{entry_}.TotalSize();
        BuildName();
    }

    file_identifier* GetIdentifier() override {
        return new (std::nothrow) zip_identifier(entry_, remaining_);
    }
    const char16_t* GetName() override { return name_.c_str(); }
    uint64_t GetSize() override { return CentralEntry{entry_}.UncompressedSize(); }
    uint64_t GetAllocatedSize() override { return CentralEntry{entry_}.CompressedSize(); }
    // Directory entries (names ending in "/") are reported as files too: the archive is flat.
    uint32_t GetType() override { return kEntryRegular; }

    const uint8_t* Entry() const { return entry_; }

  private:
    // Each name byte becomes the UTF-16 unit of the same value.
    void BuildName() {
        const CentralEntry entry{entry_};
        name_.assign(entry.Name(), entry.Name() + entry.VisibleNameLength());
    }

    const uint8_t* entry_;
    uint32_t remaining_;
    std::u16string name_;
};

// One member, read once from start to end.
class file_in_zip final : public si_file {
  public:
    file_in_zip(std::shared_ptr<zip_file_state> state, const uint8_t* entry)
        : state_(std::move(state)), entry_(entry) {
        const CentralEntry central{entry_};
        localHeaderPosition_ = state_->base + static_cast<int64_t>(central.LocalHeaderOffset());
        size_ = central.UncompressedSize();
        remainingCompressed_ = central.CompressedSize();
        remainingUncompressed_ = central.UncompressedSize();
        if (!ReadLocalHeader()) return;
        if (central.Method() != kMethodDeflated) return;
        input_.reset(new (std::nothrow) uint8_t[kInputBufferSize]);
        stream_.reset(new (std::nothrow) z_stream{});
        if (!input_ || !stream_ || inflateInit2(stream_.get(), -MAX_WBITS) != Z_OK) {
            stream_.reset();
            SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        }
    }

    ~file_in_zip() override {
        if (stream_) inflateEnd(stream_.get());
    }

    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        count = 0;
        if (size == 0 || Bad()) return;
        if (remainingUncompressed_ == 0) {
            if (crc_ != CentralEntry{entry_}.Crc())
                SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, remainingUncompressed_));
        Common::Error fileError;
        bool damaged = false;
        count = stream_ ? Inflate(buffer, n, fileError, damaged) : ReadStored(buffer, n, fileError);
        if (!fileError.IsSuccess()) {
            Common::Error error = MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION());
            error.SetCause(fileError);
            SetError(error);
        } else if (damaged) {
            // Reported on this read, not left for a later one to find as a short member.
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
        }
        if (count > 0) {
            remainingUncompressed_ -= static_cast<uint32_t>(count);
            crc_ = static_cast<uint32_t>(
                crc32_z(crc_, static_cast<const Bytef*>(buffer), static_cast<size_t>(count)));
            // The read that delivers the last bytes checks them, whatever the caller does next.
            if (remainingUncompressed_ == 0 && !Bad() && crc_ != CentralEntry{entry_}.Crc())
                SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
        } else if (!Bad()) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
        }
    }

    // Members are read once, forward.
    void Rewind() override {
        if (!Bad()) SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
    }

    int64_t Size() override { return size_; }

  private:
    // Checks the local header against the central entry and finds the data; false (with the
    // error stored) when the member cannot be read.
    bool ReadLocalHeader() {
        const CentralEntry central{entry_};
        if (central.Method() != kMethodStored && central.Method() != kMethodDeflated) {
            SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
            return false;
        }
        const uint64_t header = static_cast<uint64_t>(localHeaderPosition_);
        const uint64_t limit = static_cast<uint64_t>(state_->centralStart);
        if (!Fits(header, kLocalHeaderSize, limit)) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return false;
        }
        uint8_t local[kLocalHeaderSize];
        uint64_t got = 0;
        Common::Error fileError;
        {
            // Only the file's own error is taken under the lock; ours is made after it.
            Common::MutexGuard guard(state_->lock);
            ReadAt(*state_->file, localHeaderPosition_, local, sizeof local, got);
            if (state_->file->Bad()) fileError = state_->file->TakeError();
        }
        if (!fileError.IsSuccess()) {
            Common::Error error = MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION());
            error.SetCause(fileError);
            SetError(error);
            return false;
        }
        const bool descriptor = (Le16(local + 6) & kFlagDataDescriptor) != 0;
        if (got != sizeof local || Le32(local) != kLocalHeaderSignature ||
            Le16(local + 8) != central.Method() ||
            (!descriptor &&
             (Le32(local + 14) != central.Crc() || Le32(local + 18) != central.CompressedSize() ||
              Le32(local + 22) != central.UncompressedSize()))) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return false;
        }
        const uint64_t data = header + kLocalHeaderSize + Le16(local + 26) + Le16(local + 28);
        if (!Fits(data, central.CompressedSize(), limit)) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return false;
        }
        dataPosition_ = static_cast<int64_t>(data);
        return true;
    }

    // Reads up to size bytes of the archive file at the data position and advances over them.
    // The count read; on failure 0, with the error taken out of the shared file in fileError.
    uint64_t ReadData(void* buffer, uint32_t size, Common::Error& fileError) {
        uint64_t got = 0;
        Common::MutexGuard guard(state_->lock);
        ReadAt(*state_->file, dataPosition_, buffer, size, got);
        if (state_->file->Bad()) {
            fileError = state_->file->TakeError();
            return 0;
        }
        dataPosition_ += static_cast<int64_t>(got);
        remainingCompressed_ -= static_cast<uint32_t>(got);
        return got;
    }

    uint64_t ReadStored(void* buffer, uint32_t n, Common::Error& fileError) {
        n = std::min(n, remainingCompressed_);
        if (n == 0) return 0;
        return ReadData(buffer, n, fileError);
    }

    // Inflates straight into the caller's buffer until it is full or the data runs out. damaged
    // is set when the deflate data is invalid, ends early or runs out before the member's size.
    uint64_t Inflate(void* buffer, uint32_t n, Common::Error& fileError, bool& damaged) {
        z_stream& z = *stream_;
        z.next_out = static_cast<Bytef*>(buffer);
        z.avail_out = n;
        int result = Z_OK;
        do {
            if (z.avail_in == 0 && remainingCompressed_ > 0) {
                const uint32_t want = std::min(kInputBufferSize, remainingCompressed_);
                const uint64_t got = ReadData(input_.get(), want, fileError);
                if (!fileError.IsSuccess()) return n - z.avail_out;
                z.next_in = input_.get();
                z.avail_in = static_cast<uInt>(got);
            }
            result = inflate(&z, Z_SYNC_FLUSH);
        } while (result == Z_OK && z.avail_out > 0);
        const uint32_t produced = n - z.avail_out;
        if (result == Z_STREAM_END)
            damaged = produced < remainingUncompressed_;
        else if (result != Z_OK)
            damaged = result != Z_BUF_ERROR || (z.avail_in == 0 && remainingCompressed_ == 0);
        return produced;
    }

    std::shared_ptr<zip_file_state> state_;
    const uint8_t* entry_;
    std::unique_ptr<z_stream> stream_;
    std::unique_ptr<uint8_t[]> input_;
    int64_t localHeaderPosition_ = 0;
    int64_t dataPosition_ = 0;
    uint32_t crc_ = 0;
    uint32_t remainingCompressed_ = 0;
    uint32_t remainingUncompressed_ = 0;
    int64_t size_ = 0;
};

// A requested name unit against a stored one: ASCII letters match in either case, a requested
// backslash matches a stored slash, a stored backslash matches nothing.
bool UnitsMatch(char16_t requested, uint8_t stored) {
    if (stored == '\\') return false;
    if (requested == u'\\') return stored == '/';
    const auto upper = [](char16_t c) -> char16_t {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
    };
    return upper(requested) == upper(stored);
}

bool NameMatches(const char16_t* requested, const CentralEntry& entry) {
    const size_t length = entry.VisibleNameLength();
    const uint8_t* stored = entry.Name();
    for (size_t i = 0; i < length; ++i, ++requested)
        if (*requested == 0 || !UnitsMatch(*requested, stored[i])) return false;
    return *requested == 0;
}

class zip_file_impl final : public si_dir {
  public:
    // Takes the file over and reads the archive's directory; Bad() when there is none.
    explicit zip_file_impl(ri_file* file) : state_(std::make_shared<zip_file_state>()) {
        state_->file.reset(file);
        const int64_t record = SearchCentralDirInElf();
        if (record == 0) return;
        ri_file& f = *state_->file;
        uint8_t end[kEndRecordSize];
        uint64_t got = 0;
        ReadAt(f, record, end, sizeof end, got);
        if (f.Bad() || got != sizeof end) {
            if (!f.Bad()) f.SetError(MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION()));
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return;
        }
        const uint16_t thisDisk = Le16(end + 4);
        const uint16_t centralDisk = Le16(end + 6);
        const uint16_t entriesHere = Le16(end + 8);
        const uint16_t entries = Le16(end + 10);
        const uint32_t centralSize = Le32(end + 12);
        const uint32_t centralOffset = Le32(end + 16);
        if (entriesHere != entries || thisDisk != 0 || centralDisk != 0 || entries == 0 ||
            !Fits(centralOffset, centralSize, static_cast<uint64_t>(record)) ||
            centralSize < kCentralEntrySize * entries) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return;
        }
        const int64_t centralStart = record - centralSize;
        std::unique_ptr<uint8_t[]> central(new (std::nothrow) uint8_t[centralSize]);
        if (!central) {
            SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
            return;
        }
        ReadAt(f, centralStart, central.get(), centralSize, got);
        if (f.Bad() || got != centralSize) {
            if (!f.Bad()) f.SetError(MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION()));
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return;
        }
        // Every entry must lie whole inside the block, so that the iterator can trust the
        // lengths it steps by.
        const uint8_t* p = central.get();
        const uint8_t* const blockEnd = central.get() + centralSize;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint64_t left = static_cast<uint64_t>(blockEnd - p);
            if (left < kCentralEntrySize || CentralEntry{p}.TotalSize() > left) {
                SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
                return;
            }
            p += CentralEntry{p}.TotalSize();
        }
        state_->entryCount = entries;
        state_->centralSize = centralSize;
        state_->central = std::move(central);
        state_->base = centralStart - centralOffset;
        state_->centralStart = centralStart;
    }

    // A copy on the same archive, carrying over the last error of `from`.
    zip_file_impl(std::shared_ptr<zip_file_state> state, const Common::Error& error)
        : state_(std::move(state)) {
        SetError(error);
    }

    i_file* OpenI(const char16_t* name, bool noLock) override {
        std::unique_ptr<iterator> it(GetIterator(name));
        if (!it) return nullptr;
        return OpenI(it.get(), noLock);
    }

    i_file* OpenI(iterator* it, bool /*noLock*/) override {
        auto* zipIt = dynamic_cast<zip_iterator*>(it);
        if (!zipIt || zipIt->Bad() || !OwnsEntry(zipIt->Entry())) {
            SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
            return nullptr;
        }
        return OpenEntry(zipIt->Entry());
    }

    i_file* OpenI(const file_identifier* id, bool /*noLock*/) override {
        const auto* zipId = dynamic_cast<const zip_identifier*>(id);
        if (!zipId || !OwnsEntry(zipId->Entry())) {
            SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
            return nullptr;
        }
        return OpenEntry(zipId->Entry());
    }

    i_dir* OpenDir(const char16_t* name) override {
        if (!name || name[0] != u'.' || name[1] != 0) {
            SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
            return nullptr;
        }
        return Copy();
    }

    i_dir* OpenDir(iterator* /*it*/) override {
        SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
        return nullptr;
    }

    i_dir* OpenDir(const file_identifier* /*id*/) override {
        SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
        return nullptr;
    }

    // Member names carry their directory part, so the whole path stays one name.
    i_dir* OpenParentDir(const char16_t*& /*path*/) override { return Copy(); }

    iterator* GetIterator() override {
        if (!state_->central) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return nullptr;
        }
        SetError(Common::Error());
        return new (std::nothrow) zip_iterator(state_->central.get(), state_->entryCount);
    }

    // Entries are tried in central-directory order; the first match wins.
    iterator* GetIterator(const char16_t* name) override {
        std::unique_ptr<iterator> first(GetIterator());
        if (!first) return nullptr;
        if (name) {
            const uint8_t* p = state_->central.get();
            for (uint32_t remaining = state_->entryCount; remaining > 0; --remaining) {
                const CentralEntry entry{p};
                if (NameMatches(name, entry)) return new (std::nothrow) zip_iterator(p, remaining);
                p += entry.TotalSize();
            }
        }
        // No match: the directory gets what a walk past the last entry leaves in its iterator.
        zip_iterator last(LastEntry(), 1);
        last.Next();
        SetError(last.TakeError());
        return nullptr;
    }

    iterator* GetIterator(const file_identifier* id) override {
        const auto* zipId = dynamic_cast<const zip_identifier*>(id);
        if (!zipId || !OwnsEntry(zipId->Entry())) {
            SetError(MakeFileError(FileErrorCode::NotFound, ERROR_LOCATION()));
            return nullptr;
        }
        SetError(Common::Error());
        return new (std::nothrow) zip_iterator(zipId->Entry(), zipId->Remaining());
    }

    iterator* GetSelfIterator() override {
        SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
        return nullptr;
    }

    uint8_t CompareDir(i_dir* other) override { return other == this ? 0 : 2; }

    int32_t CompareIdentifiers(const file_identifier* a, const file_identifier* b) override {
        const auto* x = dynamic_cast<const zip_identifier*>(a);
        const auto* y = dynamic_cast<const zip_identifier*>(b);
        return x && y && x->Entry() == y->Entry() && x->Remaining() == y->Remaining() ? 0 : 1;
    }

  private:
    // Finds the end-of-central-directory record: at the end of the ELF section ".zip", else by
    // the search from the end of the file. Its position, or 0 with the error stored.
    int64_t SearchCentralDirInElf() {
        ri_file& f = *state_->file;
        uint8_t ident[kElfIdentSize];
        uint64_t got = 0;
        f.Rewind();
        if (!f.Bad()) f.Read(ident, sizeof ident, got);
        if (f.Bad()) {
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return SearchCentralDir();
        }
        const uint8_t elfClass = ident[4];
        if (got < sizeof ident || Le32(ident) != kElfMagic || (elfClass != 1 && elfClass != 2) ||
            (elfClass == 1 && ident[5] != 1) || ident[6] != 1) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return SearchCentralDir();
        }
        uint64_t sectionOffset = 0;
        uint64_t sectionSize = 0;
        if (!GetElfZipSection(ident, sectionOffset, sectionSize)) return SearchCentralDir();
        const int64_t fileSize = f.Size();
        if (f.Bad()) {
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return SearchCentralDir();
        }
        if (!Fits(sectionOffset, sectionSize, static_cast<uint64_t>(fileSize)) ||
            sectionOffset + sectionSize < kEndRecordSize) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return SearchCentralDir();
        }
        // Inside the section the record closes it exactly: no archive comment.
        const int64_t record = static_cast<int64_t>(sectionOffset + sectionSize - kEndRecordSize);
        uint8_t end[kEndRecordSize];
        ReadAt(f, record, end, sizeof end, got);
        if (f.Bad()) {
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return SearchCentralDir();
        }
        if (got != sizeof end || Le32(end) != kEndRecordSignature || record == 0) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return SearchCentralDir();
        }
        SetError(Common::Error());
        return record;
    }

    // The offset and size of the section named ".zip"; false with the error stored when the
    // tables are unusable or hold no such section.
    bool GetElfZipSection(const uint8_t* ident, uint64_t& offset, uint64_t& size) {
        ri_file& f = *state_->file;
        const bool wide = ident[4] == 2;
        const uint32_t version = Le32(ident + 20);
        const uint64_t tableOffset = wide ? Le64(ident + 40) : Le32(ident + 32);
        const uint16_t headerSize = Le16(ident + (wide ? 52 : 40));
        const uint16_t entrySize = Le16(ident + (wide ? 58 : 46));
        const uint16_t count = Le16(ident + (wide ? 60 : 48));
        const uint16_t namesIndex = Le16(ident + (wide ? 62 : 50));
        const uint16_t fixedEntrySize = wide ? 64 : 40;
        const int64_t fileSize = f.Size();
        if (f.Bad()) {
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return false;
        }
        const uint64_t tableSize = uint64_t{entrySize} * count;
        if (version != 1 || headerSize < (wide ? 64 : 52) || entrySize < fixedEntrySize ||
            count == 0 || namesIndex >= count ||
            !Fits(tableOffset, tableSize, static_cast<uint64_t>(fileSize))) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return false;
        }
        std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[tableSize]);
        if (!table) {
            SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
            return false;
        }
        uint64_t got = 0;
        ReadAt(f, static_cast<int64_t>(tableOffset), table.get(), tableSize, got);
        if (f.Bad()) {
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return false;
        }
        if (got != tableSize) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return false;
        }

        // Section header fields: the name offset, then the section's file offset and size.
        const auto sectionOffset = [&](const uint8_t* h) {
            return wide ? Le64(h + 24) : Le32(h + 16);
        };
        const auto sectionSize = [&](const uint8_t* h) {
            return wide ? Le64(h + 32) : Le32(h + 20);
        };
        const uint8_t* namesHeader = table.get() + uint64_t{entrySize} * namesIndex;
        const uint64_t namesOffset = sectionOffset(namesHeader);
        const uint64_t namesSize = sectionSize(namesHeader);
        if (!Fits(namesOffset, namesSize, static_cast<uint64_t>(fileSize))) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return false;
        }
        std::unique_ptr<uint8_t[]> names(new (std::nothrow) uint8_t[namesSize ? namesSize : 1]);
        if (!names) {
            SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
            return false;
        }
        ReadAt(f, static_cast<int64_t>(namesOffset), names.get(), namesSize, got);
        if (f.Bad()) {
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return false;
        }
        if (got != namesSize) {
            SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
            return false;
        }

        static constexpr char kZipName[] = ".zip";  // compared with its NUL
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* h = table.get() + uint64_t{entrySize} * i;
            const uint32_t nameOffset = Le32(h);
            if (nameOffset >= namesSize) {
                SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
                return false;
            }
            if (Fits(nameOffset, sizeof kZipName, namesSize) &&
                std::memcmp(names.get() + nameOffset, kZipName, sizeof kZipName) == 0) {
                offset = sectionOffset(h);
                size = sectionSize(h);
                SetError(Common::Error());
                return true;
            }
        }
        SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
        return false;
    }

    // The record found by scanning backwards from the end of the file: the one nearest the
    // end within the last 64 KiB. Its position, or 0 with the error stored.
    int64_t SearchCentralDir() {
        ri_file& f = *state_->file;
        const int64_t size = f.Size();
        if (f.Bad()) {
            SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
            return 0;
        }
        const int64_t maxBack = size > 18 ? std::min(size - 19, kMaxSearchBack) : 0;
        if (maxBack > 4) {
            uint8_t block[kSearchBlock];
            int64_t backRead = 4;
            do {
                backRead = std::min(backRead + kSearchBlock - 4, maxBack);
                const int64_t readPos = size - 18 - backRead;
                const int64_t readSize = std::min(backRead, kSearchBlock);
                uint64_t got = 0;
                ReadAt(f, readPos, block, static_cast<uint64_t>(readSize), got);
                if (!f.Bad() && got != static_cast<uint64_t>(readSize))
                    f.SetError(MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION()));
                if (f.Bad()) {
                    SetError(ErrorWithCause(FileErrorCode::ReadFailed, f, ERROR_LOCATION()));
                    return 0;
                }
                for (int64_t i = readSize - 4; i >= 0; --i) {
                    if (Le32(block + i) == kEndRecordSignature) {
                        SetError(Common::Error());
                        return readPos + i;
                    }
                }
            } while (backRead < maxBack);
        }
        SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
        return 0;
    }

    const uint8_t* LastEntry() const {
        const uint8_t* p = state_->central.get();
        for (uint32_t i = 1; i < state_->entryCount; ++i) p += CentralEntry{p}.TotalSize();
        return p;
    }

    // True when entry is the start of an entry of this archive's central directory block;
    // identifiers and iterators of another archive are refused.
    bool OwnsEntry(const uint8_t* entry) const {
        return state_->central && entry >= state_->central.get() && entry < state_->CentralEnd();
    }

    i_file* OpenEntry(const uint8_t* entry) {
        auto* member = new (std::nothrow) file_in_zip(state_, entry);
        if (!member) {
            SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
            return nullptr;
        }
        SetError(Common::Error());
        return member;
    }

    i_dir* Copy() {
        auto* copy = new (std::nothrow) zip_file_impl(state_, LastError());
        if (copy) SetError(Common::Error());
        return copy;
    }

    std::shared_ptr<zip_file_state> state_;
};

}  // namespace

i_dir* OpenZipArchive(ri_file* file) {
    if (!file) return nullptr;
    std::unique_ptr<ri_file> owned(file);
    std::unique_ptr<zip_file_impl> archive(new (std::nothrow) zip_file_impl(owned.release()));
    if (!archive || archive->Bad()) return nullptr;
    return archive.release();
}
