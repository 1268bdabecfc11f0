// Masks its own arguments as the setup program does at start, says "ready" on stdout and waits
// until its stdin ends, so a test can read /proc/<pid>/cmdline meanwhile.

#include <cstdio>

#include "setup/system_helpers.h"

int main(int argc, char** argv) {
    HideSecretArguments(argc, argv, "-password");
    HideSecretArguments(argc, argv, "-token");
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
