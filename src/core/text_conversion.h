#pragma once

// Conversions between the program's UTF-16 text and the 8-bit text of files, tools and the
// system: UTF-16 <-> UTF-8 (our own converters, tolerant of bad input), byte-for-byte widening
// and narrowing of ASCII names, decoding in the language's OEM code page, and upper-casing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"

struct UConverter;

namespace Common {

// Error codes of the text conversions (facility 0x00e6).
inline constexpr uint32_t kToUtf8FailedCode = 0xe60003;
inline constexpr uint32_t kFromUtf8FailedCode = 0xe60004;

// The length argument that converts up to the terminating NUL.
inline constexpr size_t kUpToNul = static_cast<size_t>(-1);

// Replaces out with the UTF-8 form of text, stopping at `length` units or the first 0 unit.
// Unpaired surrogates are encoded alone as three bytes. Always returns true (null text: empty).
bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t length = kUpToNul);

// Replaces out with the UTF-16 form of bytes, stopping at `length` bytes or the first 0 byte.
// Returns false when a sequence was malformed or overlong; the output is complete all the same
// (broken bytes become U+FFFD one by one). Null bytes: empty output, true.
bool Utf8ToUtf16(std::u16string& out, const char* bytes, size_t length = kUpToNul);

// The UTF-8 form of text up to its first 0 unit; throws Common::Error 0xe60003 on failure
// (which this encoder never has).
std::string ConvertToUtf8(const std::u16string& text);

// The UTF-16 form of text up to its length or first 0 byte; throws Common::Error 0xe60004
// when the text is not well-formed UTF-8.
std::u16string ConvertFromUtf8(const std::string& text);

// The UTF-8 form of text up to the NUL; empty for null.
std::string Utf16PtrToUtf8(const char16_t* text);

// The UTF-16 form of UTF-8 text up to the NUL, malformed bytes silently made U+FFFD; empty for
// null.
std::u16string MakeUString(const char* text);

// A new[] NUL-terminated UTF-16 copy of text, each byte becoming the unit of the same value
// (no decoding); null for null. The caller frees it with delete[].
char16_t* WidenAscii(const char* text);

// A new[] NUL-terminated byte copy of text, each unit cut to its low 8 bits; null for null.
// The caller frees it with delete[].
char* NarrowStringBuffer(const char16_t* text);

// The text with each byte becoming the UTF-16 unit of the same value (no decoding), for the
// 8-bit texts of system tools.
std::u16string WidenBytes(const std::string& text);
// The text with each unit cut to its low 8 bits (no encoding).
std::string NarrowBytes(const std::u16string& text);

// The process-wide OEM converter, opened on the first call from the current catalogue's OEM
// code page (ICU's default converter when that name cannot be opened); open until exit. Null
// only when ICU can open no converter at all.
UConverter* GetOemConverter();

// Replaces out with the bytes (up to `length` or the first 0 byte) decoded in the OEM code page;
// bytes the code page cannot map become ICU's substitution character. Returns false (out
// empty) on an ICU failure; an empty input gives an empty output and true.
bool OemBytesToUtf16(std::u16string& out, const char* bytes, size_t length = kUpToNul);

// Upper-cases text in place with full Unicode case mapping of the root locale, the same under
// every user locale ("ß" gives "SS", "i" gives "I"). Returns false, text unchanged, on an ICU
// failure.
bool ToUpperW(std::u16string& text);

}  // namespace Common
