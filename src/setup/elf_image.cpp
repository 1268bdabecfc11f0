/*
 * Loads the tables of an ELF file into memory, edits them there and writes a new file from them
 * and the source's bytes. Open must succeed first; it checks the tables against the file size, and
 * WriteCopy relies on those checks. WriteCopy drops section headers, copies the remaining
 * sections, then writes the program headers, the section header table and last the ELF header.
 * Through all of this copyEnd_ holds the end of the furthest range written so far, and it decides
 * where a movable section and the section header table go.
 */
#include "setup/elf_image.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/process.h"

namespace {

// Offsets of the fields used, in the 64-bit layouts.
constexpr size_t kHeaderSize = 64;
constexpr size_t kVersion = 20;
constexpr size_t kPhoff = 32;
constexpr size_t kShoff = 40;
constexpr size_t kEhsize = 52;
constexpr size_t kPhentsize = 54;
constexpr size_t kPhnum = 56;
constexpr size_t kShentsize = 58;
constexpr size_t kShnum = 60;
constexpr size_t kShstrndx = 62;

constexpr size_t kShType = 4;
constexpr size_t kShFlags = 8;
constexpr size_t kShOffset = 24;
constexpr size_t kShSize = 32;
constexpr size_t kShAddralign = 48;
constexpr size_t kSectionHeaderSize = 64;

constexpr size_t kPOffset = 8;
constexpr size_t kPFilesz = 32;
constexpr size_t kProgramHeaderSize = 56;

constexpr uint32_t kShtNobits = 8;
// SHF_EXCLUDE and every flag above it.
constexpr uint64_t kExcludedFlags = ~uint64_t{0} << 31;

// Large enough that copying a program of many megabytes takes few system calls.
constexpr size_t kChunk = 1 << 20;

uint64_t Load(const uint8_t* at, size_t width) {
    uint64_t value = 0;
    // Starts at the last byte, the most significant in little-endian order: the bytes 34 12 give
    // 0x1234. Going byte by byte makes the result independent of the host's byte order and of the
    // address's alignment.
    for (size_t i = width; i-- > 0;) value = value << 8 | at[i];
    return value;
}

void Store(uint8_t* at, size_t width, uint64_t value) {
    // The inverse of Load: lowest byte first, and bits that do not fit into width bytes are
    // dropped.
    for (size_t i = 0; i < width; ++i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

uint16_t Load16(const uint8_t* at) { return static_cast<uint16_t>(Load(at, 2)); }
uint32_t Load32(const uint8_t* at) { return static_cast<uint32_t>(Load(at, 4)); }
uint64_t Load64(const uint8_t* at) { return Load(at, 8); }

// True when [offset, offset + length) lies inside a file of size bytes.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) {
    // Subtracting instead of adding avoids a sum that wraps for huge values from the file; the
    // first test keeps the subtraction from going below zero. A length of 0 at the very end still
    // fits.
    return offset <= size && length <= size - offset;
}

// The value rounded up to a multiple of alignment (0 and 1: unchanged); false on overflow.
bool RoundUp(uint64_t value, uint64_t alignment, uint64_t& rounded) {
    if (alignment <= 1) {
        rounded = value;
        return true;
    }
    // For 13 and 8 the rest is 5, so 3 is added and the result is 16. The space left is tested
    // before the addition, because a wrapped sum would point back into the front of the file.
    const uint64_t rest = value % alignment;
    if (rest == 0) {
        rounded = value;
        return true;
    }
    if (alignment - rest > std::numeric_limits<uint64_t>::max() - value) return false;
    rounded = value + (alignment - rest);
    return true;
}

bool Seek(FILE* stream, uint64_t offset) {
    // A larger offset would become negative in the cast to off_t.
    return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
           fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

std::unique_ptr<ElfImage> ElfImage::Open(const char* path) {
    FILE* source = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (source == nullptr) return nullptr;
    std::unique_ptr<ElfImage> image(new ElfImage);
    // Handed over at once, so that each early return below closes the file through the destructor.
    image->source_ = source;

    // Every count and offset below comes from the file: each table must lie inside it, so
    // nothing larger than the file is ever allocated or read.
    struct stat info {};
    if (fstat(fileno(source), &info) != 0 || info.st_size < 0) return nullptr;
    const uint64_t size = static_cast<uint64_t>(info.st_size);

    uint8_t* header = image->header_;
    static constexpr uint8_t kIdent[7] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    // A file shorter than the header fails on the byte count before its contents are compared.
    if (image->ReadAt(header, 0, kHeaderSize) != kHeaderSize ||
        std::memcmp(header, kIdent, sizeof kIdent) != 0 || Load32(header + kVersion) != 1 ||
        Load16(header + kEhsize) < kHeaderSize)
        return nullptr;

    const uint64_t shoff = Load64(header + kShoff);
    const uint16_t shentsize = Load16(header + kShentsize);
    const uint16_t shnum = Load16(header + kShnum);
    const uint16_t shstrndx = Load16(header + kShstrndx);
    const uint64_t phoff = Load64(header + kPhoff);
    const uint16_t phentsize = Load16(header + kPhentsize);
    const uint16_t phnum = Load16(header + kPhnum);
    // Entries larger than the known layout are accepted, and the code steps by the size the file
    // gives; smaller ones would let field reads run past an entry. The names index must be below
    // the count because that entry is read below.
    if (shnum == 0 || shentsize < kSectionHeaderSize || shstrndx >= shnum ||
        (phnum != 0 && phentsize < kProgramHeaderSize))
        return nullptr;

    // Widened before multiplying: two 16-bit values promote to int, and 65535 * 65535 does not fit
    // there.
    const uint64_t sectionTableSize = uint64_t{shnum} * shentsize;
    const uint64_t programTableSize = uint64_t{phnum} * phentsize;
    if (!Fits(shoff, sectionTableSize, size) || !Fits(phoff, programTableSize, size))
        return nullptr;
    image->sectionHeaders_.resize(sectionTableSize);
    if (image->ReadAt(image->sectionHeaders_.data(), shoff, sectionTableSize) != sectionTableSize)
        return nullptr;

    const uint8_t* names = image->sectionHeaders_.data() + uint64_t{shstrndx} * shentsize;
    const uint64_t namesOffset = Load64(names + kShOffset);
    const uint64_t namesSize = Load64(names + kShSize);
    if (!Fits(namesOffset, namesSize, size)) return nullptr;
    image->sectionNames_.resize(namesSize);
    if (image->ReadAt(image->sectionNames_.data(), namesOffset, namesSize) != namesSize)
        return nullptr;

    image->programHeaders_.resize(programTableSize);
    if (image->ReadAt(image->programHeaders_.data(), phoff, programTableSize) != programTableSize)
        return nullptr;
    return image;
}

ElfImage::~ElfImage() {
    Close();
}

void ElfImage::Close() {
    if (destination_ != nullptr) {
        Common::SafeFclose(destination_);
        destination_ = nullptr;
    }
    if (source_ != nullptr) {
        Common::SafeFclose(source_);
        source_ = nullptr;
    }
    // Swapping with an empty vector gives the memory back, which clear() need not do. With the
    // pointers reset as well, a second Close or the destructor after it finds nothing left to do.
    std::vector<uint8_t>().swap(sectionHeaders_);
    std::vector<uint8_t>().swap(sectionNames_);
    std::vector<uint8_t>().swap(programHeaders_);
    std::vector<uint8_t>().swap(chunk_);
}

size_t ElfImage::ReadAt(void* buffer, uint64_t offset, size_t length) {
    if (source_ == nullptr || !Seek(source_, offset)) return 0;
    // A length of 0 skips fread, since an empty vector may pass a null buffer. Callers compare the
    // result with the length, so an absent program header table counts as read.
    return length == 0 ? 0 : std::fread(buffer, 1, length, source_);
}

size_t ElfImage::WriteAt(const void* buffer, uint64_t offset, size_t length) {
    if (destination_ == nullptr || !Seek(destination_, offset)) return 0;
    const size_t written = length == 0 ? 0 : std::fwrite(buffer, 1, length, destination_);
    // Only ever raised: writing the ELF header at offset 0 at the end does not pull it back.
    if (offset + length > copyEnd_) copyEnd_ = offset + length;
    return written;
}

uint64_t ElfImage::CopyRange(uint64_t from, uint64_t to, uint64_t length) {
    if (length == 0 || source_ == nullptr || destination_ == nullptr) return 0;
    constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (from > kLargest - length || to > kLargest - length) return 0;
    // The bytes go from file to file in the kernel (a program copies itself: megabytes), the
    // stream's buffered writes first.
    if (std::fflush(destination_) != 0) return 0;
    const int in = fileno(source_);
    const int out = fileno(destination_);
    // Shared by the three loops below, so each goes on at the byte where the one before stopped. A
    // method that fails or is not supported just leaves the rest to the next.
    uint64_t copied = 0;
    const auto left = [&] {
        return static_cast<size_t>(std::min<uint64_t>(length - copied, kChunk));
    };
    // Within one file system, where it may share the blocks.
    while (copied < length) {
        off_t readAt = static_cast<off_t>(from + copied);
        off_t writeAt = static_cast<off_t>(to + copied);
        // Both offsets are passed explicitly, so the call does not depend on the descriptors' own
        // positions or move them.
        const ssize_t n = copy_file_range(in, &readAt, out, &writeAt, left(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<uint64_t>(n);
    }
    // From another one.
    while (copied < length && lseek(out, static_cast<off_t>(to + copied), SEEK_SET) >= 0) {
        off_t readAt = static_cast<off_t>(from + copied);
        // sendfile takes an offset for the input only and writes at the output's current position,
        // hence the lseek before each round.
        const ssize_t n = sendfile(out, in, &readAt, left());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<uint64_t>(n);
    }
    // Where neither is offered: through a buffer, without the stream's own copies.
    if (copied < length && chunk_.size() < kChunk) chunk_.resize(kChunk);
    while (copied < length) {
        const ssize_t got = pread(in, chunk_.data(), left(), static_cast<off_t>(from + copied));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t put = 0;
        // pwrite may take only part of the data, so the rest is offered again. What did get
        // written is counted even when this loop gives up, which keeps the returned number exact.
        while (put < static_cast<size_t>(got)) {
            const ssize_t n = pwrite(out, chunk_.data() + put, static_cast<size_t>(got) - put,
                                     static_cast<off_t>(to + copied + put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            put += static_cast<size_t>(n);
        }
        copied += put;
        if (put != static_cast<size_t>(got)) break;
    }
    if (to + copied > copyEnd_) copyEnd_ = to + copied;
    return copied;
}

bool ElfImage::InsideSegment(uint64_t offset) const {
    const uint16_t phentsize = Load16(header_ + kPhentsize);
    for (size_t at = 0; at + kProgramHeaderSize <= programHeaders_.size() && phentsize != 0;
         at += phentsize) {
        const uint64_t start = Load64(programHeaders_.data() + at + kPOffset);
        const uint64_t length = Load64(programHeaders_.data() + at + kPFilesz);
        // The end is exclusive: a segment at 0x1000 with 0x200 bytes holds 0x11FF but not 0x1200,
        // and one without file bytes holds nothing. The program header's type is not looked at, so
        // segments of any kind pin their sections.
        if (offset >= start && offset - start < length) return true;
    }
    return false;
}

bool ElfImage::CopySection(uint8_t* header) {
    // Such a section occupies no bytes in the file; its header goes into the copy unchanged.
    if (Load32(header + kShType) == kShtNobits) return true;
    const uint64_t offset = Load64(header + kShOffset);
    const uint64_t length = Load64(header + kShSize);
    uint64_t next = 0;
    if (!RoundUp(copyEnd_, Load64(header + kShAddralign), next)) return false;
    // A section moves only towards the front and only outside the segments. With copyEnd_ 1000 and
    // alignment 16, next is 1008: a free section at 5000 moves to 1008, while one at 600 stays
    // where it is.
    if (offset < next || InsideSegment(offset)) return CopyRange(offset, offset, length) == length;
    if (CopyRange(offset, next, length) != length) return false;
    // The table in memory is changed here and written later by WriteCopy, so the copy's header
    // names the new place.
    Store(header + kShOffset, 8, next);
    return true;
}

bool ElfImage::WriteCopy(const char* path) {
    if (source_ == nullptr || path == nullptr) return false;
    // Placement starts from an empty file; a value left by an earlier copy would push the sections
    // back.
    copyEnd_ = 0;
    destination_ = std::fopen(path, "wb");
    if (destination_ == nullptr) return false;
    // From here failures are kept in ok instead of returned, so that control reaches the close at
    // the end.
    bool ok = fchmod(fileno(destination_), 0755) == 0;

    // Drop the excluded sections; the header that moves into a freed place is examined next.
    const uint16_t shentsize = Load16(header_ + kShentsize);
    uint16_t shnum = Load16(header_ + kShnum);
    uint16_t shstrndx = Load16(header_ + kShstrndx);
    for (uint16_t index = 0; index < shnum;) {
        uint8_t* entry = sectionHeaders_.data() + size_t{index} * shentsize;
        if ((Load64(entry + kShFlags) & kExcludedFlags) == 0) {
            ++index;
            continue;
        }
        // The ranges overlap, which memmove allows; for the last entry the length is 0. Dropping
        // index 2 of 5 moves entries 3 and 4 down to 2 and 3, and a names index of 4 becomes 3.
        std::memmove(entry, entry + shentsize, size_t{shnum - index - 1u} * shentsize);
        --shnum;
        if (shstrndx > index) --shstrndx;
    }
    Store(header_ + kShnum, 2, shnum);
    Store(header_ + kShstrndx, 2, shstrndx);
    const size_t sectionTableSize = size_t{shnum} * shentsize;

    // Goes in table order, and each section's place depends on the end left by those before it.
    for (uint16_t index = 0; ok && index < shnum; ++index)
        ok = CopySection(sectionHeaders_.data() + size_t{index} * shentsize);
    // Written at the source's own offset, and before the place of the section table is worked out,
    // so that copyEnd_ already covers these bytes.
    ok = ok && WriteAt(programHeaders_.data(), Load64(header_ + kPhoff), programHeaders_.size()) ==
                   programHeaders_.size();
    uint64_t shoff = 0;
    // Aligned for the 8-byte fields of the section headers: an end of 1043 gives 1048.
    ok = ok && RoundUp(copyEnd_, 8, shoff);
    if (ok) {
        Store(header_ + kShoff, 8, shoff);
        // The ELF header can be written only once the table's offset, the section count and the
        // names index are final.
        ok = WriteAt(sectionHeaders_.data(), shoff, sectionTableSize) == sectionTableSize &&
             WriteAt(header_, 0, kHeaderSize) == kHeaderSize;
    }
    // Buffered data reaches the file only now: a full file system shows here.
    if (Common::SafeFclose(destination_) != 0) ok = false;
    // Cleared whatever the close returned, so that Close does not close the stream a second time.
    destination_ = nullptr;
    return ok;
}
