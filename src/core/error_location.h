#pragma once

#include <cstdint>

namespace Common {

// Where an error was raised: a site id unique to the raising line, the source file, the name of
// the raising function and the line.
struct ErrorLocation {
    uint64_t site = 0;
    const char* file = nullptr;
    const char* function = nullptr;
    uint32_t line = 0;
};

namespace detail {

// Per-file base of the site ids: a 64-bit FNV-1a hash of the file name with its low 20 bits
// cleared, so that the site id of a line is the base plus the line number and two sites of one
// file differ by exactly their line difference.
consteval uint64_t FileSiteBase(const char* file) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char* p = file; *p; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h *= 0x100000001b3ull;
    }
    return h & ~uint64_t{0xFFFFF};
}

}  // namespace detail
}  // namespace Common

// The location of the line it stands on, inside the function it stands in.
#define ERROR_LOCATION()                                                                  \
    (::Common::ErrorLocation{::Common::detail::FileSiteBase(__FILE__) + __LINE__, __FILE__, \
                             __func__, static_cast<uint32_t>(__LINE__)})
