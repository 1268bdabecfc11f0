// Any bytes as a packages bundle: the header check, then the archive opener and a walk over its
// members (a shell-headed bundle through the view of its data part).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/file_lock.h"
#include "files/posix_file.h"
#include "setup/installer_error.h"
#include "setup/packages_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t run = 0;
    const int fd = memfd_create("bundle", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        // A passed check is remembered by path: each input gets a name of its own.
        const std::string name = "bundle-" + std::to_string(++run);
        const int reader = Common::GetDescriptor(path.c_str(), O_RDONLY, 0);
        if (reader >= 0) {
            posix_file file(reader, true);
            try {
                ValidateBundle(file, name);
            } catch (const Error&) {
            }
        }
        std::unique_ptr<i_dir> archive(OpenBundleArchive(path, false));
        if (archive != nullptr) {
            std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
            for (int n = 0; it != nullptr && !it->Bad() && n < 64; ++n) {
                std::unique_ptr<i_file> member(archive->OpenI(it.get(), true));
                char buffer[4096];
                uint64_t count = 0;
                while (member != nullptr && !member->Bad()) {
                    member->Read(buffer, sizeof buffer, count);
                    if (count == 0) break;
                }
                it->Next();
            }
        }
    }
    close(fd);
    return 0;
}
