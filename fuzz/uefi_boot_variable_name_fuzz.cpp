// A listed variable name from any bytes (UTF-16 units, little-endian): a name taken for a boot
// entry contains "Boot" and is longer than four characters.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kmod/uefi_boot_enum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string name;
    for (size_t i = 0; i + 1 < size; i += 2)
        name.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    uint16_t number = 0;
    if (!Uefi::ParseBootVariableName(name.c_str(), number)) return 0;
    const std::u16string text(name.c_str());
    if (text.find(u"Boot") == std::u16string::npos || text.size() <= 4) __builtin_trap();
    return 0;
}
