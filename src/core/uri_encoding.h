#pragma once

// Percent-encoding of URI components (proxy user names and passwords inside proxy URLs). A
// character-class table decides which printable ASCII characters may stay as they are.

#include <cstdint>
#include <string>

namespace Common {

// Codes of the URI utilities (facility 0x0026).
inline constexpr uint32_t kUriBadSymbolCode = 0x260005;
inline constexpr uint32_t kUriDecodeFailedCode = 0x260006;

// Mode bits that let a character stay unescaped.
enum UriEscapeMode : unsigned {
    kUriKeepSlash = 0x001,  // "/" and "\"
    kUriKeepQuestion = 0x002,
    kUriKeepColon = 0x004,
    kUriKeepAmpersand = 0x008,
    kUriKeepEquals = 0x010,
    kUriKeepPlus = 0x020,
    kUriKeepAt = 0x040,
    kUriKeepPercent = 0x080,
    kUriKeepSemicolon = 0x100,
};

// True when the byte may stay unescaped under `mode`: never for controls, bytes from 0x7F up,
// space and " # < > [ ] ^ ` { }; the characters of the mode bits only with their bit; every
// other printable ASCII character always.
bool UriMayStay(unsigned char byte, unsigned mode);

// The text with every byte that may not stay replaced by "%" and two lower-case hexadecimal
// digits. Cannot fail.
std::string UriEscape(const std::string& text, unsigned mode);

// The inverse of UriEscape: every "%" with at least two more characters after it, and the two
// hexadecimal digits that follow, become one byte; anything else (a "%" near the end too) is
// copied. Throws 0x260006 caused by 0x260005 (with the bad digit) when a digit is not
// hexadecimal; 0x260006 names the escape's "position" (its "%" counted from 0, in decimal) and
// its "symbols" (the "%" and the two characters after it), never the whole input, which may be
// a password.
std::string DecodeSymbols(const std::string& text);

// The value 0-15 of "0"-"9", "a"-"f" or "A"-"F"; throws 0x260005 naming the character for any
// other character.
unsigned StringToHexDigit(char symbol);

}  // namespace Common
