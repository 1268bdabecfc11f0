// The content of an efivarfs variable file from any bytes: what decodes must be the attribute
// word and at most 1024 bytes of data that give back the input.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kmod/uefi_variable_evfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t attributes = 0;
    std::vector<uint8_t> value;
    if (!Uefi::DecodeEfivarfsFile(data, size, attributes, value).IsSuccess()) return 0;
    if (value.size() + 4 != size || value.size() > Uefi::BUFFER_LEN) __builtin_trap();
    for (size_t i = 0; i < 4; ++i)
        if (static_cast<uint8_t>(attributes >> (8 * i)) != data[i]) __builtin_trap();
    for (size_t i = 0; i < value.size(); ++i)
        if (value[i] != data[4 + i]) __builtin_trap();
    return 0;
}
