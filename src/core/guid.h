#pragma once

// The 16-byte identifier with its 36-character text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX",
// random (version 4) generation and the syntax check; and the random source behind it.

#include <cstdint>
#include <string>

namespace Common {

// The identifier's fields in memory order (16 bytes, the integers in host byte order).
struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    // True when every field is equal.
    friend bool operator==(const Guid&, const Guid&) = default;
};

// Makes a random version-4 identifier of the RFC 4122 variant (kind 0, the only kind). False,
// guid unchanged, for another kind (reported as an assertion) or when no random bytes are had.
bool GenerateGuid(Guid& guid, uint32_t kind = 0);

// The 36-character upper-case text form.
std::string GuidToString(const Guid& guid);

// Reads the text form with the C library's formatted-input rules (either case, fewer digits in a
// field accepted, blanks before a field skipped, text after the last field ignored). False,
// guid unchanged, when a field does not convert or text is null (the latter an assertion).
bool GuidFromString(Guid& guid, const char* text);

// True for exactly the 36-character form (each separator '-' or ' ') or that form in braces;
// false otherwise and for null.
bool IsGuidText(const char* text);

// Fills size bytes from the kernel's random source (getrandom, else /dev/urandom). False when
// neither gives them (the failure is reported as an assertion); nothing is ever made up.
bool GetRandomBytes(void* buffer, uint32_t size);

}  // namespace Common
