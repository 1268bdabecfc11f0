// Any bytes as an executable to copy: open them as an ELF image and write the copy, both in
// memory files; nothing may read or allocate beyond what the headers and the file allow.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "setup/elf_image.h"

namespace {

// A memory file holding the bytes, and its path; -1 when it cannot be made.
int MemoryFile(const uint8_t* data, size_t size, std::string& path) {
    const int fd = memfd_create("elf", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    path = "/proc/self/fd/" + std::to_string(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string source;
    std::string copy;
    const int in = MemoryFile(data, size, source);
    const int out = MemoryFile(nullptr, 0, copy);
    if (in >= 0 && out >= 0) {
        if (std::unique_ptr<ElfImage> image = ElfImage::Open(source.c_str())) {
            image->WriteCopy(copy.c_str());
            image->Close();
        }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return 0;
}
