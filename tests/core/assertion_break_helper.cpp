// Reports one failure through the assertion handler, for the tests that run it under a
// debugger: "assert" a failed condition, "glibc" the C library's assertion form, "unexpected"
// an unexpected error number (a report without a condition text).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/assertion.h"

int main(int argc, char** argv) {
    const char* kind = argc > 1 ? argv[1] : "assert";
    if (strcmp(kind, "assert") == 0) {
        printf("returned %d\n", Common::AssertionFailed("x > 0", "t.cpp", 12) ? 1 : 0);
    } else if (strcmp(kind, "glibc") == 0) {
        Common::AssertFailGlibc("x > 0", "t.cpp", 12, "main");
        printf("continued\n");
    } else {
        Common::UnexpectedErrorGlibc(ENOENT, "t.cpp", 12, "main");
        printf("continued\n");
    }
    return 0;
}
