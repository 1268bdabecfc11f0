/*
 * Makes zero-filled or copied byte arrays; the deleter picked at allocation decides whether the
 * last owner's release wipes them first.
 */
#include "files/shared_buffer.h"

#include <string.h>

#include <cstring>
#include <new>

namespace FileUtils {

SharedBuffer SharedBuffer::Allocate(uint64_t size, Wipe wipe) {
    SharedBuffer buffer;
    if (size == 0) return buffer;
    // Where size_t has 32 bits, the cast below would cut a larger size and allocate too short an
    // array.
    if (size > SIZE_MAX) throw std::bad_alloc();
    const size_t length = static_cast<size_t>(size);
    uint8_t* bytes = new uint8_t[length];
    std::memset(bytes, 0, length);
    if (wipe == Wipe::Yes) {
        // explicit_bzero is not optimised away although the bytes are dead afterwards.
        buffer.bytes_ = std::shared_ptr<uint8_t[]>(bytes, [length](uint8_t* p) {
            explicit_bzero(p, length);
            delete[] p;
        });
    } else {
        buffer.bytes_ = std::shared_ptr<uint8_t[]>(bytes);
    }
    buffer.size_ = size;
    return buffer;
}

SharedBuffer SharedBuffer::Copy(const void* data, uint64_t size, Wipe wipe) {
    SharedBuffer buffer = Allocate(size, wipe);
    // Size 0 leaves Data() null, which memcpy must not be given.
    if (size != 0) std::memcpy(buffer.Data(), data, static_cast<size_t>(size));
    return buffer;
}

}  // namespace FileUtils
