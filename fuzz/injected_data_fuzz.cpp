// Any bytes as the end of a packages bundle: the block reader, the parameter walk and the
// Base64 decoders in both modes with both tables.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.h"
#include "setup/injected_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // The bytes start the bundle's last block: shorter inputs are zero-filled to a whole
    // block, unless the first byte asks for a bundle that is too small.
    std::string bundle(text, size);
    if (size == 0 || data[0] != 'x') bundle.resize(std::max<size_t>(size, kInjectedBlockSize));
    const int fd = memfd_create("bundle", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, bundle.data(), bundle.size()) == static_cast<ssize_t>(bundle.size())) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const std::string injected = LoadInjectedData(path.c_str());
        for (uint32_t index = 0; index < 4; ++index)
            Base64UrlDecode(InjectedParameter(injected, index));
    }
    close(fd);

    std::vector<uint8_t> out((3 * size + 6) / 4 + 1);
    for (const auto* table : {Common::kBase64DecodeTable.data(), Common::kBase64UrlDecodeTable.data()})
        for (const bool strict : {true, false}) {
            const uint8_t* end = Common::Base64DecodeWithTable(out.data(), text, text + size, table,
                                                               strict);
            if (end != nullptr && static_cast<size_t>(end - out.data()) > (3 * size + 6) / 4)
                __builtin_trap();
        }
    return 0;
}
