// Replaces a file through the whole-file writer: whole_file_probe <path> <content>. The test
// runs it under strace to see the order of its system calls. With WHOLE_FILE_PROBE_PAUSE set,
// the writer stops just before its rename: it writes one byte to standard output and goes on
// only once it reads one from standard input, so a test can act while the new file is closed
// and waits for its rename.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "core/error.h"
#include "core/text_conversion.h"
#include "files/whole_file.h"

// Takes the place of the C library's rename for the writer's call.
extern "C" int rename(const char* from, const char* to) {
    if (getenv("WHOLE_FILE_PROBE_PAUSE") != nullptr) {
        char byte = 'r';
        if (write(STDOUT_FILENO, &byte, 1) != 1 || read(STDIN_FILENO, &byte, 1) != 1) _exit(3);
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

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
