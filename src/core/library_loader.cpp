#include "core/library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/thread.h"

namespace Common {
namespace {

// Handles in load order. It grows as needed: the number of libraries has no bound.
Mutex g_lock;
std::vector<void*>* g_handles = nullptr;

void Remember(void* handle) {
    MutexGuard guard(g_lock);
    if (!g_handles) g_handles = new std::vector<void*>;
    g_handles->push_back(handle);
}

bool TryList(const char* const* names) {
    for (; names && *names; ++names)
        if (try_load(*names)) return true;
    return false;
}

void RemoveUnlessKept(const char* path, bool keep) {
    if (!keep && path) unlink(path);
}

const char* FileName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Writes the loader's error text and a line feed to standard error and ends with status 255.
[[noreturn]] void ExitWithLoaderError() {
    const char* error = dlerror();
    fprintf(stderr, "%s\n", error ? error : "");
    exit(255);
}

}  // namespace

bool try_load(const char* name) {
    if (!name) return false;
    void* handle = dlopen(name, RTLD_NOW);
    if (!handle) return false;
    Remember(handle);
    return true;
}

void* load_or_die(const char* path) {
    void* handle = path ? dlopen(path, RTLD_LAZY) : nullptr;
    if (!handle) ExitWithLoaderError();
    Remember(handle);
    return handle;
}

void load_system_or_extracted(const char* const* names, const char* path, bool keep) {
    if (!TryList(names)) load_or_die(path);
    RemoveUnlessKept(path, keep);
}

void load_system_or_extracted_pair(const char* const* names, const char* path,
                                   const char* dependencyPath, bool keep) {
    if (!TryList(names) && !try_load(path)) {
        load_or_die(dependencyPath);
        load_or_die(path);
    }
    RemoveUnlessKept(path, keep);
    RemoveUnlessKept(dependencyPath, keep);
}

void* try_load_extracted(const char* path) {
    if (!path) return nullptr;
    // By its bare name the loader finds a copy the process already holds (libcurl's libcrypto,
    // say) or the system's own; a second copy of such a library must never be loaded.
    void* handle = dlopen(FileName(path), RTLD_NOW);
    if (!handle) handle = dlopen(path, RTLD_LAZY);
    if (handle) Remember(handle);
    return handle;
}

void load_extracted(const char* path, bool keep) {
    if (!try_load_extracted(path)) ExitWithLoaderError();
    RemoveUnlessKept(path, keep);
}

void load_extracted_library(const char* path, bool keep) {
    load_extracted(path, keep);
}

void* resolve_symbol(const char* name) {
    {
        MutexGuard guard(g_lock);
        if (g_handles && name) {
            for (void* handle : *g_handles) {
                void* address = dlsym(handle, name);
                if (address) return address;
                dlerror();
            }
        }
    }
    fprintf(stderr, "Symbol not found: %s\n", name ? name : "");
    exit(1);
}

}  // namespace Common
