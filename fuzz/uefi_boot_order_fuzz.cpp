// "BootOrder" data from any bytes: its numbers give back the data without a trailing odd byte.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kmod/uefi_boot_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint16_t> numbers = Uefi::ParseBootOrderData(data, size);
    if (numbers.size() != size / 2) __builtin_trap();
    const std::vector<uint8_t> written = Uefi::MakeBootOrderData(numbers);
    if (written != std::vector<uint8_t>(data, data + (size & ~size_t{1}))) __builtin_trap();
    return 0;
}
