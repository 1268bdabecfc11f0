// A sysfs variable record from any bytes: the first byte picks the layout, the rest is what a
// read of raw_var gave. What decodes holds at most 1024 bytes, and storing it in a fresh record
// decodes to the same data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kmod/uefi_variable_sysfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Uefi::RecordLayout layout =
        data[0] & 1 ? Uefi::RecordLayout::k64Bit : Uefi::RecordLayout::k32Bit;
    std::unique_ptr<Uefi::EfiVariable> record = Uefi::MakeEfiVariable(layout);
    const auto [buffer, capacity] = record->GetRawBuffer();
    const size_t count = std::min(size - 1, capacity);
    std::copy_n(data + 1, count, buffer);
    (void)Uefi::LayoutFromRecordSize(count);

    std::vector<uint8_t> value;
    if (!Uefi::DecodeRecord(*record, count, value).IsSuccess()) return 0;
    if (value.size() > Uefi::BUFFER_LEN || value.size() != record->GetDataSize()) __builtin_trap();

    std::unique_ptr<Uefi::EfiVariable> fresh = Uefi::MakeEfiVariable(layout);
    fresh->SetData(value);
    std::vector<uint8_t> again;
    if (!Uefi::DecodeRecord(*fresh, capacity, again).IsSuccess() || again != value)
        __builtin_trap();
    return 0;
}
