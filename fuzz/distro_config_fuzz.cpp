// Any bytes as the distribution table, and as a kernel release.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "setup/distro_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (FILE* stream = fmemopen(text.data(), text.size() + 1, "r")) {
        ParseDistroTable(stream);
        std::fclose(stream);
    }
    GetKernelVersionCode(text);
    return 0;
}
