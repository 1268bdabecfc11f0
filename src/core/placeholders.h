#pragma once

// Small text routines of every subsystem: "{N}" placeholders of message templates, numbers
// printed into fixed-width UTF-16 fields, number parsing and trimming. None of them throws;
// parsing failures are reported through a result flag or not at all.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

// ---- Placeholder substitution ----

// The template with each "{N}" replaced by argument N (decimal N, leading zeros allowed).
// Inserted text is not scanned again; the first N out of range ends the substitution, leaving
// the rest as it stands.
std::string SubstitutePlaceholders(const std::string& pattern,
                                   const std::vector<std::string>& arguments);
// The same for UTF-16 text.
std::u16string SubstitutePlaceholdersW(const std::u16string& pattern,
                                       const std::vector<std::u16string>& arguments);

// The template with {0} replaced by argument (null counts as empty).
std::string FormatWithArgument(const std::string& pattern, const char* argument);
// The template with {0} replaced by argument.
std::string FormatText1(const std::string& pattern, const std::string& argument);
// The UTF-16 template (a catalogue text, not null) with {0} replaced by the UTF-8 argument up to
// its first NUL (malformed bytes become U+FFFD).
std::u16string FormatMessage1Utf8(const char16_t* pattern, const std::string& argument);
// The UTF-16 template with {0} and {1} replaced by the UTF-8 arguments (null counts as empty).
std::u16string FormatMessage2(const char16_t* pattern, const char* argument0,
                              const char* argument1);
// The UTF-16 template with {0} replaced by argument.
std::u16string FormatMessage1(const char16_t* pattern, const std::u16string& argument);
// The UTF-16 template with {0} replaced by the value in decimal.
std::u16string FormatMessage1U64(const char16_t* pattern, uint64_t value);
// The 8-bit template with {0} replaced by the number in decimal.
std::string SubstituteNumber(const std::string& pattern, uint32_t number);

// ---- Number text into a caller's buffer ----

// Flags of the decimal formatters.
inline constexpr unsigned kNumBlankLeadingZeros = 1;  // a leading zero becomes a blank
inline constexpr unsigned kNumBlankField = 2;         // first fill the whole field with blanks
inline constexpr unsigned kNumTerminate = 4;          // end with a NUL unit
// Flags of the hexadecimal formatters (kNumTerminate too).
inline constexpr unsigned kHexCapitalMarks = 0x10;  // "0X" and "H" instead of "0x" and "h"
inline constexpr unsigned kHexPrefix = 0x20;        // "0x" before the digits
inline constexpr unsigned kHexSuffix = 0x40;        // "0" before and "h" after the digits

// Writes value in decimal into a field of 5 units (flag 1: right-aligned with blanks; 2: the
// field filled with blanks first; 4: NUL after the digits). Without flags 1 and 2 the digits are
// written left-aligned without leading zeros ("0" for zero).
void FormatDecimal16W(char16_t* buffer, uint16_t value, unsigned flags);
// The same with a field of 20 units.
void FormatDecimal64W(char16_t* buffer, uint64_t value, unsigned flags);

// Write value as 2, 4, 8 or 16 capital hexadecimal digits with leading zeros, with the prefix,
// suffix and NUL the flags ask for.
void FormatHex8W(char16_t* buffer, uint8_t value, unsigned flags);
void FormatHex16W(char16_t* buffer, uint16_t value, unsigned flags);
void FormatHex32W(char16_t* buffer, uint32_t value, unsigned flags);
void FormatHex64W(char16_t* buffer, uint64_t value, unsigned flags);
// The 8-bit twin of FormatHex8W.
void FormatHexByte(char* buffer, uint8_t value, unsigned flags);

// ---- Number parsing ----

// Parses text in `base` (2 to 36): blanks (spaces) around the number, digits and letters of
// either case. Base 10 also takes the hexadecimal forms "1Fh" and "0x1F". True on success; on
// failure (another character, a digit not below the base, 64-bit overflow, no digit) false,
// with value holding what was read so far. Null text fails.
bool ParseNumber(uint64_t& value, const char* text, unsigned base);
// The UTF-16 twin of ParseNumber.
bool ParseNumberW(uint64_t& value, const char16_t* text, unsigned base);

// The C library's base-10 reading (leading white space and a sign accepted, stops at the first
// non-digit, 0 without digits), kept to 32 bits. Reports nothing; null gives 0.
void ParseDecimalU32(const char* text, uint32_t& value);
// Reads at most the first 63 of `length` characters in base 10 as ParseDecimalU32 does.
void ParseDecimalU64Limited(const char* text, size_t length, uint64_t& value);
// ParseDecimalU64Limited kept to 32 bits.
void ParseDecimalU32Limited(const char* text, size_t length, uint32_t& value);
// Narrows text unit by unit to its low bytes and reads it in base 10 as above.
void ParseDecimalU64W(const std::u16string& text, uint64_t& value);
// ParseDecimalU64W kept to 32 bits.
void ParseDecimalU32W(const std::u16string& text, uint32_t& value);

// ---- Trimming ----

// A copy without leading and trailing ASCII white space (never bytes of 0x80 and above).
std::string TrimSpaces(const std::string& text);
// The same for UTF-16 text.
std::u16string TrimSpacesW(const std::u16string& text);

}  // namespace Common
