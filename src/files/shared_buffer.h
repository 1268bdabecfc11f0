#pragma once

// A reference-counted byte array with its length, the currency of the whole-file helpers and the
// protected-storage code. Copies share the bytes; the bytes go with the last copy. Buffers that
// hold key material are made wiping: their bytes are overwritten with zeros before release.

#include <cstdint>
#include <memory>

namespace FileUtils {

class SharedBuffer {
  public:
    // Whether the bytes are overwritten with zeros before they are released.
    enum class Wipe { No, Yes };

    // The empty buffer: no array, length 0.
    SharedBuffer() noexcept = default;

    // A new zero-filled buffer of size bytes (the empty buffer for 0); throws std::bad_alloc.
    static SharedBuffer Allocate(uint64_t size, Wipe wipe = Wipe::No);
    // A new buffer holding a copy of size bytes at data (the empty buffer for 0); throws
    // std::bad_alloc.
    static SharedBuffer Copy(const void* data, uint64_t size, Wipe wipe = Wipe::No);

    // The first byte, or null for the empty buffer.
    uint8_t* Data() const noexcept { return bytes_.get(); }
    // The length in bytes (0 for the empty buffer).
    uint64_t Size() const noexcept { return size_; }
    // True for the empty buffer.
    bool Empty() const noexcept { return !bytes_; }
    // The number of buffers sharing these bytes (0 for the empty buffer).
    long UseCount() const noexcept { return bytes_.use_count(); }

  private:
    std::shared_ptr<uint8_t[]> bytes_;
    uint64_t size_ = 0;
};

}  // namespace FileUtils
