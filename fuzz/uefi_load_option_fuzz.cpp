// A load option from any bytes: what Fill accepts serialises to bytes that Fill accepts again
// and that serialise to themselves.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kmod/uefi_load_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Uefi::LoadOptionsImpl option;
    Uefi::DataCursor cursor(data, size);
    if (!option.Fill(cursor).IsSuccess()) return 0;
    if (cursor.Left() < 0 || cursor.Position() < data || cursor.Position() > data + size)
        __builtin_trap();
    std::vector<uint8_t> written;
    option.Serialize(written);

    Uefi::LoadOptionsImpl again;
    Uefi::DataCursor second(written.data(), written.size());
    if (!again.Fill(second).IsSuccess() || second.Left() != 0) __builtin_trap();
    std::vector<uint8_t> rewritten;
    again.Serialize(rewritten);
    if (rewritten != written) __builtin_trap();
    return 0;
}
