// Any bytes as the product line another setup program prints.

#include <cstddef>
#include <cstdint>
#include <string>

#include "setup/product_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const ProductInfo info = ParseProductInfo(line);
    if (!PrintProductInfo(info).empty() && (info.edition < 0 || info.edition > 5))
        __builtin_trap();
    return 0;
}
