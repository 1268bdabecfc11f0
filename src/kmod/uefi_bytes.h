#pragma once

// Little-endian fields of the firmware's structures (variable records, load options, device-path
// nodes) and the EFI_GUID byte layout, read and written byte by byte so that no structure is
// ever overlaid on unaligned bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/guid.h"

namespace Uefi {

// The unsigned little-endian value of `size` bytes at `bytes` (size at most 8).
inline uint64_t LoadLittleEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

// Writes the low `size` bytes of value little-endian at `bytes`.
inline void StoreLittleEndian(uint8_t* bytes, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
}

// Appends the low `size` bytes of value little-endian.
inline void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i, value >>= 8) out.push_back(static_cast<uint8_t>(value));
}

// The 16 bytes of the EFI_GUID layout (three little-endian fields, then 8 bytes) at `bytes`.
inline Common::Guid LoadGuid(const uint8_t* bytes) {
    Common::Guid guid{};
    guid.Data1 = static_cast<uint32_t>(LoadLittleEndian(bytes, 4));
    guid.Data2 = static_cast<uint16_t>(LoadLittleEndian(bytes + 4, 2));
    guid.Data3 = static_cast<uint16_t>(LoadLittleEndian(bytes + 6, 2));
    for (size_t i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    return guid;
}

// Writes guid in the EFI_GUID layout at `bytes` (16 bytes).
inline void StoreGuid(uint8_t* bytes, const Common::Guid& guid) {
    StoreLittleEndian(bytes, guid.Data1, 4);
    StoreLittleEndian(bytes + 4, guid.Data2, 2);
    StoreLittleEndian(bytes + 6, guid.Data3, 2);
    for (size_t i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];
}

}  // namespace Uefi
