#pragma once

// The path of the running program (from which the resource archive is found and which names
// the program in assertion reports), the rule by which paths are joined and normalized, and one
// environment lookup.

#include <string>

namespace Common {

// Appends `path` to `result`: a leading "/" first makes the result "/"; empty components and
// "." are skipped; ".." cuts the result back to its last "/" (the root stays the root); other
// components are appended after a "/" unless the result is empty or ends with "/". A relative
// result behaves as a relative path (".." of a single component leaves it empty). Null path:
// no change.
void NormalizePath(std::string& result, const char* path);

// The absolute, normalized path of the running program file: its start name made absolute
// against the working directory, or the target of "/proc/self/exe" when it was found through
// the search path. Empty when neither can be read.
std::string GetModulePath();

// GetModulePath widened byte by byte: bytes below 0x80 keep their value, a byte b from 0x80 up
// becomes U+F800 + b. Empty when the path is unknown.
std::u16string GetModulePathW();

// The value of the environment variable, or empty when it is unset or not valid UTF-8.
std::u16string GetEnvironmentValue(const std::u16string& name);

namespace detail {
// The program file name that the dynamic loader reports for this code (the program's start
// name, its argument 0, for the main program); empty when it reports nothing.
std::string ProgramFileName();
}  // namespace detail

}  // namespace Common
