#include "files/memory_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace Common {
namespace {

class MemoryFileImpl final : public MemoryFile {
  public:
    // Nothing is copied when the file is Bad(), size is 0, or the position is negative or at
    // or past the end; reaching the end is not an error.
    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        count = 0;
        if (Bad() || size == 0 || position_ < 0) return;
        const uint64_t position = static_cast<uint64_t>(position_);
        if (position >= content_.size()) return;
        const uint64_t n = std::min<uint64_t>(size, content_.size() - position);
        std::memcpy(buffer, content_.data() + position, n);
        position_ += static_cast<int64_t>(n);
        count = n;
    }

    // Writes at the position (taken unsigned), zero-filling a gap after the end, up to the size
    // limit; a write cut short by the limit stores no error.
    void Write(const void* data, uint64_t size, uint64_t& written) override {
        written = 0;
        const uint64_t position = static_cast<uint64_t>(position_);
        if (Bad() || size == 0 || position >= kSizeLimit) return;
        const uint64_t n = std::min<uint64_t>(size, kSizeLimit - position);
        if (position + n > content_.size() && !Grow(position + n)) {
            SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
            return;
        }
        std::memcpy(content_.data() + position, data, n);
        position_ += static_cast<int64_t>(n);
        written = n;
    }

    int64_t Seek(int64_t position) override { return position_ = position; }

    int64_t SeekCur(int64_t delta) override { return position_ = Add(position_, delta); }

    int64_t SeekEnd(int64_t delta) override {
        return position_ = Add(static_cast<int64_t>(content_.size()), delta);
    }

    int64_t Size() override { return static_cast<int64_t>(content_.size()); }

    // Sizes above the limit (taken unsigned, so every negative size) are refused; the position
    // stays where it is.
    void Truncate(int64_t size) override {
        if (Bad() || static_cast<uint64_t>(size) == content_.size()) return;
        if (static_cast<uint64_t>(size) > kSizeLimit) {
            SetError(MakeFileError(FileErrorCode::WriteFailed, ERROR_LOCATION()));
            return;
        }
        if (static_cast<uint64_t>(size) < content_.size()) {
            content_.resize(static_cast<size_t>(size));
        } else if (!Grow(static_cast<uint64_t>(size))) {
            SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        }
    }

    const uint8_t* GetData() override { return content_.empty() ? nullptr : content_.data(); }

  private:
    // Extends the content with zero bytes to length (at most the limit); false, with the
    // content unchanged, when memory is short. Capacity doubles but never passes the limit.
    bool Grow(uint64_t length) {
        try {
            if (length > content_.capacity())
                content_.reserve(static_cast<size_t>(std::min<uint64_t>(
                    std::max<uint64_t>(length, 2 * content_.capacity()), kSizeLimit)));
            content_.resize(static_cast<size_t>(length));
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    }

    // base + delta, wrapping like the two's-complement sum instead of overflowing.
    static int64_t Add(int64_t base, int64_t delta) {
        return static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(delta));
    }

    std::vector<uint8_t> content_;
    int64_t position_ = 0;
};

}  // namespace

std::unique_ptr<MemoryFile> MemoryFile::Create() {
    return std::unique_ptr<MemoryFile>(new (std::nothrow) MemoryFileImpl());
}

}  // namespace Common
