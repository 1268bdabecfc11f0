// Preloaded into the setup program on a test machine whose kernel has no module table (a kernel
// without module support has no /proc/modules, and no sandbox can add a file to procfs): opens
// of "/proc/modules" read $FAKE_TOOL_DIR/modules instead, when that file exists, so the machine
// looks like a server whose kernel takes modules. Every other path goes to the real call.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* Redirected(const char* path, char* buffer, size_t size) {
    if (path == NULL || strcmp(path, "/proc/modules") != 0) return path;
    const char* dir = getenv("FAKE_TOOL_DIR");
    if (dir == NULL || *dir == '\0') return path;
    const int n = snprintf(buffer, size, "%s/modules", dir);
    if (n < 0 || (size_t)n >= size || access(buffer, R_OK) != 0) return path;
    return buffer;
}

typedef FILE* (*OpenFunction)(const char*, const char*);

static FILE* Open(const char* symbol, const char* path, const char* mode) {
    // dlsym gives an object pointer; ISO C has no cast from it to a function pointer.
    const void* found = dlsym(RTLD_NEXT, symbol);
    if (found == NULL) return NULL;
    OpenFunction real;
    memcpy(&real, &found, sizeof real);
    char buffer[4096];
    return real(Redirected(path, buffer, sizeof buffer), mode);
}

FILE* fopen(const char* path, const char* mode) { return Open("fopen", path, mode); }

FILE* fopen64(const char* path, const char* mode) { return Open("fopen64", path, mode); }
