// Any bytes given to DeserializeError: only no bytes or the tag alone (the whole byte form of an
// empty error) may read as success; whatever chain it rebuilds renders as text, and its byte
// form reads back to a chain with the same byte form.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "core/error_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const Common::Error error = Common::DeserializeError(data, static_cast<uint32_t>(size));
    const bool emptyForm = size == 0 || (size == 1 && data[0] == 0x01);
    if (error.IsSuccess() != emptyForm) __builtin_trap();
    (void)Common::ErrorToText(error);

    uint32_t length = 0;
    const std::unique_ptr<unsigned char[]> bytes(Common::SerializeError(error, &length));
    const Common::Error again = Common::DeserializeError(bytes.get(), length);
    uint32_t againLength = 0;
    const std::unique_ptr<unsigned char[]> againBytes(Common::SerializeError(again, &againLength));
    if (againLength != length || std::memcmp(bytes.get(), againBytes.get(), length) != 0)
        __builtin_trap();
    return 0;
}
