#pragma once

// Loads the optional shared libraries (popt, OpenSSL, newt with slang) at run time: the
// system's copy when there is one, else the copy the program extracted from its archive. Every
// function of those libraries is reached through a lazily bound entry that looks its address
// up among the loaded libraries on first use.

#include <atomic>
#include <string>

namespace Common {

// Opens the library by name with immediate binding and remembers it. Returns true when it
// loaded, false otherwise.
bool try_load(const char* name);

// Opens the file with lazy binding and remembers it; returns its handle. When it cannot be
// opened, writes the loader's error text and a line feed to standard error and ends the
// process with exit status 255.
void* load_or_die(const char* path);

// Tries the null-terminated list of names in order; when none loads, load_or_die(path). Unless
// keep is set, the extracted file is then removed (whichever copy was loaded).
void load_system_or_extracted(const char* const* names, const char* path, bool keep);

// Tries the names; when none loads, tries the extracted library itself with immediate binding
// (enough when the system supplies its dependency), else loads the extracted dependency and
// then the library with load_or_die. Unless keep is set, both extracted files are removed.
void load_system_or_extracted_pair(const char* const* names, const char* path,
                                   const char* dependencyPath, bool keep);

// Loads an extracted library: the instance already in the process, or the system's library of
// the same file name, when there is one (so the process never holds two copies of it), else
// the file with load_or_die. Unless keep is set, the file is removed.
void load_extracted(const char* path, bool keep);
// The same as load_extracted.
void load_extracted_library(const char* path, bool keep);
// The library load_extracted would use, without ending the process or removing the file: the
// handle of the instance in the process, of the system's library of the same file name or of
// the file itself; null when none loads (dlerror then says why).
void* try_load_extracted(const char* path);

// The forms of load_system_or_extracted, load_system_or_extracted_pair and load_extracted that
// give a failure back instead of ending the process: false when the library does not load, with
// the loader's text in error. Unless keep is set, the extracted files are removed either way.
bool try_load_system_or_extracted(const char* const* names, const char* path, bool keep,
                                  std::string& error);
bool try_load_system_or_extracted_pair(const char* const* names, const char* path,
                                       const char* dependencyPath, bool keep, std::string& error);
bool try_load_extracted_copy(const char* path, bool keep, std::string& error);

// The address of the symbol in the first remembered library (in load order) that has it.
// When none has it, writes "Symbol not found: <name>" and a line feed to standard error and
// ends the process with exit status 1.
void* resolve_symbol(const char* name);

// A function of a run-time library, resolved on its first call and kept for later calls; a
// missing symbol ends the process at its first use. Usable as a constant-initialised static.
template <typename Function>
class LazyFunction;

template <typename Result, typename... Args>
class LazyFunction<Result(Args...)> {
  public:
    constexpr explicit LazyFunction(const char* name) : name_(name) {}

    // Calls the function, resolving it first when needed.
    Result operator()(Args... args) const { return Get()(args...); }

    // The function's address (resolved on first use; never null).
    Result (*Get() const)(Args...) {
        auto address = address_.load(std::memory_order_acquire);
        if (!address) {
            address = reinterpret_cast<Result (*)(Args...)>(resolve_symbol(name_));
            address_.store(address, std::memory_order_release);
        }
        return address;
    }

  private:
    const char* name_;
    mutable std::atomic<Result (*)(Args...)> address_{nullptr};
};

}  // namespace Common
