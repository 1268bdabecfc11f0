// Writes one archive member as a custom file: custom_file_probe <archive> <directory> <member>.
// The test runs it under strace to see the pieces the copy reads and writes.
#include <cstdio>

#include "packages/custom_file.h"
#include "packages_test_support.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    PackagesTest::ArchivePath() = argv[1];
    SetResourceFileOpener(PackagesTest::OpenTestArchive);
    CustomFileResource file(Processor::String::FromNarrow(argv[2]),
                            Processor::String::FromNarrow(argv[3]), Processor::String());
    try {
        file.Process();
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", error.Description());
        return 1;
    }
    return 0;
}
