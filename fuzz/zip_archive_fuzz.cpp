// Any bytes as an archive file: open it, walk every entry, read every member to its end in
// uneven reads and look each name up again; nothing may read outside what was given.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "files/memory_file.h"
#include "files/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
    if (!file) return 0;
    Write(*file, data, size);
    file->Seek(0);
    std::unique_ptr<i_dir> archive(OpenZipArchive(file.release()));
    if (!archive) return 0;

    static uint8_t buffer[70000];
    std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
    for (int entries = 0; it && !it->Bad() && entries < 1000; it->Next(), ++entries) {
        std::unique_ptr<i_dir::iterator> found(archive->GetIterator(it->GetName()));
        std::unique_ptr<i_file> member(archive->OpenI(it.get(), true));
        if (!member) continue;
        // Members are at most 4 GiB; stop a small input that inflates to a great deal.
        uint64_t total = 0;
        for (uint64_t chunk = 1; !member->Bad() && total < (64u << 20); chunk = chunk * 7 + 3) {
            uint64_t count = 0;
            member->Read(buffer, chunk % sizeof buffer + 1, count);
            total += count;
            if (count == 0) break;
        }
    }
    return 0;
}
