// Replaces a file through the whole-file writer: whole_file_probe <path> <content>. The test
// runs it under strace to see the order of its system calls.
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/text_conversion.h"
#include "files/whole_file.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        FileUtils::WriteBinaryFile(Common::MakeUString(argv[1]), argv[2], std::strlen(argv[2]),
                                   0644);
    } catch (const Common::Error&) {
        std::fputs("the write failed\n", stderr);
        return 1;
    }
    return 0;
}
