// Writes one archive member as a custom file: custom_file_probe <archive> <directory> <member>,
// or a copy of a program: custom_file_probe --exec <program> <directory> <name>. The test runs
// it under strace to see the pieces the copy reads and writes, and the order of its calls.
#include <cstdio>
#include <string>

#include "packages/custom_file.h"
#include "packages_test_support.h"

namespace {

// Processes the file: 0, or 1 with the error on stderr.
int Process(CustomFile& file) {
    try {
        file.Process();
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", error.Description());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--exec") {
        CustomFileExec copy(Processor::String::FromNarrow(argv[3]),
                            Processor::String::FromNarrow(argv[4]));
        copy.SetSourcePath(argv[2]);
        return Process(copy);
    }
    if (argc != 4) return 2;
    PackagesTest::ArchivePath() = argv[1];
    SetResourceFileOpener(PackagesTest::OpenTestArchive);
    CustomFileResource file(Processor::String::FromNarrow(argv[2]),
                            Processor::String::FromNarrow(argv[3]), Processor::String());
    return Process(file);
}
