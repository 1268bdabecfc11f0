#pragma once

// The one conversion between the program's UTF-16 file names and the bytes the system takes
// and gives, in the code page of the process's locale. A byte the code page cannot decode
// becomes the private-use character U+F800 + byte (U+F880 to U+F8FF), and such a character
// becomes that byte again on the way out, so a name read from the disk in a foreign encoding
// reaches the same file. Thread-safe: the converter is shared under its own mutex.

#include <string>

// The system bytes of a NUL-terminated UTF-16 name (null: empty). An empty result for a
// non-empty name means the code page cannot represent it.
std::string PathToSystemBytes(const char16_t* text);

// The UTF-16 form of NUL-terminated system bytes (null: empty); undecodable bytes become
// escapes. Empty when the converter reports an error.
std::u16string PathFromSystemBytes(const char* bytes);

namespace detail {
// The name of the code page the converter was opened with ("" before the first conversion
// that needs it, "bytes" when no converter could be opened and bytes map one to one).
std::string PathCodePageName();
}  // namespace detail
