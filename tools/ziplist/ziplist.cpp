// ziplist: lists the members of an archive (a ZIP file, or a program carrying one in its ".zip"
// section) through the project's own ZIP reader, one "size name" line each. Used by the demo.

#include <cstdio>
#include <memory>
#include <string>

#include "core/text_conversion.h"
#include "files/resource_member.h"

namespace {

struct ArchiveCloser {
    void operator()(i_dir* archive) const { CloseResourceArchive(archive); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ziplist ARCHIVE\n");
        return 2;
    }
    std::u16string path;
    Common::Utf8ToUtf16(path, argv[1]);
    std::unique_ptr<i_dir, ArchiveCloser> archive(OpenResourceArchive(path.c_str()));
    if (!archive) {
        std::fprintf(stderr, "ziplist: %s holds no readable archive\n", argv[1]);
        return 1;
    }
    std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
    unsigned count = 0;
    for (; it && !it->Bad(); it->Next(), ++count) {
        std::string name;
        Common::Utf16ToUtf8(name, it->GetName());
        std::printf("%12llu %s\n", static_cast<unsigned long long>(it->GetSize()), name.c_str());
    }
    std::printf("%u members\n", count);
    return 0;
}
