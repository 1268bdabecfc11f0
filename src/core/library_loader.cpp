#include "core/library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The loader's text of the last failure.
std::string LoaderError() {
    const char* error = dlerror();
    return error ? error : "";
}

// Writes the text and a line feed to standard error and ends with status 255.
[[noreturn]] void ExitWithLoaderError(const std::string& error) {
    fprintf(stderr, "%s\n", error.c_str());
    exit(255);
}

// Opens the file with lazy binding and remembers it; null with the loader's text in error.
void* OpenLazy(const char* path, std::string& error) {
    void* handle = path ? dlopen(path, RTLD_LAZY) : nullptr;
    if (!handle) {
        error = LoaderError();
        return nullptr;
    }
    Remember(handle);
    return handle;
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
    std::string error;
    void* handle = OpenLazy(path, error);
    if (!handle) ExitWithLoaderError(error);
    return handle;
}

bool try_load_system_or_extracted(const char* const* names, const char* path, bool keep,
                                  std::string& error) {
    const bool loaded = TryList(names) || OpenLazy(path, error) != nullptr;
    RemoveUnlessKept(path, keep);
    return loaded;
}

void load_system_or_extracted(const char* const* names, const char* path, bool keep) {
    std::string error;
    if (!try_load_system_or_extracted(names, path, keep, error)) ExitWithLoaderError(error);
}

bool try_load_system_or_extracted_pair(const char* const* names, const char* path,
                                       const char* dependencyPath, bool keep, std::string& error) {
    const bool loaded = TryList(names) || try_load(path) ||
                        (OpenLazy(dependencyPath, error) != nullptr && OpenLazy(path, error) != nullptr);
    RemoveUnlessKept(path, keep);
    RemoveUnlessKept(dependencyPath, keep);
    return loaded;
}

void load_system_or_extracted_pair(const char* const* names, const char* path,
                                   const char* dependencyPath, bool keep) {
    std::string error;
    if (!try_load_system_or_extracted_pair(names, path, dependencyPath, keep, error))
        ExitWithLoaderError(error);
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

bool try_load_extracted_copy(const char* path, bool keep, std::string& error) {
    const bool loaded = try_load_extracted(path) != nullptr;
    if (!loaded) error = LoaderError();
    RemoveUnlessKept(path, keep);
    return loaded;
}

void load_extracted(const char* path, bool keep) {
    std::string error;
    if (!try_load_extracted_copy(path, keep, error)) ExitWithLoaderError(error);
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
