/*
 * Fills numbered placeholders in message templates, prints integers into caller-supplied buffers,
 * parses numbers and trims white space. The work is done by templates over the character or string
 * type, and the public functions are thin wrappers that fix the type, field width or argument
 * list. There are two separate parsing paths: a strict one that reports failure through its
 * result, and a lenient one built on strtoull that reports nothing. The formatters receive no
 * buffer size, so the caller must provide room for the digits and for whatever marks and
 * terminator the flags add.
 */
#include "core/placeholders.h"

#include <cstdlib>
#include <cstring>

#include "core/text_conversion.h"

namespace Common {
namespace {

template <typename Char>
bool IsDigit(Char c) {
    return c >= '0' && c <= '9';
}

// Edits a copy of the pattern in place, with pos marking where the next search starts. For
// example, "a{0}b{1}" with the arguments "{1}" and "x" becomes "a{1}bx", since the search resumes
// after the inserted text.
template <typename String>
String Substitute(const String& pattern, const std::vector<String>& arguments) {
    String result = pattern;
    size_t pos = 0;
    for (;;) {
        const size_t open = result.find('{', pos);
        if (open == String::npos) break;
        const size_t first = open + 1;
        // A brace without a digit after it is ordinary text. The search goes on directly behind
        // it, so in "{{0}" the second brace still opens a placeholder.
        if (first >= result.size() || !IsDigit(result[first])) {
            pos = first;
            continue;
        }
        size_t end = first;
        while (end < result.size() && IsDigit(result[end])) ++end;
        // The digits run to the end of the text, so neither a closing brace nor another
        // placeholder can follow.
        if (end == result.size()) break;
        // Resuming at the unit that broke the number, not after it, lets "{1{0}" still replace its
        // "{0}".
        if (result[end] != '}') {
            pos = end;
            continue;
        }
        // strtoull over the first 63 digits: saturates at the 64-bit maximum.
        uint64_t number = 0;
        for (size_t i = first; i < end && i < first + 63; ++i) {
            const auto digit = static_cast<uint64_t>(result[i] - '0');
            // Tested before multiplying, so that the product cannot wrap.
            if (number > (UINT64_MAX - digit) / 10) {
                number = UINT64_MAX;
                break;
            }
            number = number * 10 + digit;
        }
        const auto index = static_cast<uint32_t>(number);
        if (index >= arguments.size()) break;
        // The replaced length includes both braces: for "{12}" at position 0, end is 3 and 4 units
        // go.
        result.replace(open, end - open + 1, arguments[index]);
        pos = open + arguments[index].size();
    }
    return result;
}

// The value must not have more digits than positions. With 5 positions, 42 gives "42" without
// flags, three blanks and "42" with kNumBlankLeadingZeros, and "42" followed by three blanks with
// kNumBlankField. A terminator goes directly behind the last digit, which for a full field is one
// unit past it.
template <typename Char>
void FormatDecimal(Char* buffer, uint64_t value, unsigned flags, int positions) {
    if ((flags & kNumBlankField) != 0)
        for (int i = 0; i < positions; ++i) buffer[i] = ' ';
    uint64_t divisor = 1;
    // Reaches 10^(positions - 1); for 20 positions that is 10^19, which still fits in 64 bits.
    for (int i = 1; i < positions; ++i) divisor *= 10;
    Char* p = buffer;
    bool started = false;
    // Stops before the units digit, which is written unconditionally below so that zero prints as
    // "0".
    for (; divisor >= 10; divisor /= 10) {
        const auto digit = static_cast<unsigned>((value / divisor) % 10);
        if (started || digit != 0) {
            *p++ = static_cast<Char>('0' + digit);
            started = true;
        } else if ((flags & kNumBlankLeadingZeros) != 0) {
            *p++ = ' ';
        }
    }
    *p++ = static_cast<Char>('0' + value % 10);
    if ((flags & kNumTerminate) != 0) *p = 0;
}

// Prefix and suffix share one leading "0": 0x1F in two digits becomes "0x1F", "01Fh" or, with both
// flags, "0x1Fh". The buffer may therefore need four units beyond the digits, counting the NUL.
template <typename Char>
void FormatHex(Char* buffer, uint64_t value, int digits, unsigned flags) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const bool capital = (flags & kHexCapitalMarks) != 0;
    Char* p = buffer;
    if ((flags & (kHexPrefix | kHexSuffix)) != 0) *p++ = '0';
    if ((flags & kHexPrefix) != 0) *p++ = capital ? 'X' : 'x';
    // Takes four bits at a time from the top; with 16 digits the first shift is 60.
    for (int i = digits - 1; i >= 0; --i) *p++ = kDigits[(value >> (4 * i)) & 0xF];
    if ((flags & kHexSuffix) != 0) *p++ = capital ? 'H' : 'h';
    if ((flags & kNumTerminate) != 0) *p = 0;
}

template <typename Char>
size_t TextLength(const Char* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// Reads left to right, updating value only after a digit has been accepted, so a failure leaves
// the number read up to then. For "1Fh" the base becomes 16 beforehand, the digits give 1 and then
// 1 * 16 + 15 = 31, and the "h" ends the number.
template <typename Char>
bool Parse(uint64_t& value, const Char* text, unsigned base) {
    value = 0;
    if (text == nullptr) return false;
    // Remembered separately because base itself may change to 16 below. In other bases "h" and "x"
    // are plain letters, valid as digits only if the base is large enough.
    const bool forms = base == 10;
    if (forms) {
        // The suffix has to be found before reading starts, or the "F" of "1Fh" would be refused
        // as a decimal digit.
        size_t last = TextLength(text);
        while (last > 0 && text[last - 1] == ' ') --last;
        if (last > 1 && (text[last - 1] == 'H' || text[last - 1] == 'h')) base = 16;
    }
    const Char* p = text;
    while (*p == ' ') ++p;
    bool blankSeen = false;
    bool suffixSeen = false;
    bool xSeen = false;
    unsigned digits = 0;  // digits read since the start or the "x"
    for (; *p != 0; ++p) {
        const Char c = *p;
        if (c == ' ') {
            blankSeen = true;
            continue;
        }
        // Leading blanks are already skipped, so a blank seen here ended the number: "12 " passes,
        // "1 2" fails. The comparison also turns away signs.
        if (blankSeen || suffixSeen || c < '0') return false;
        if (forms && (c == 'H' || c == 'h')) {
            if (xSeen) return false;
            suffixSeen = true;
            continue;
        }
        if (forms && (c == 'X' || c == 'x')) {
            // Only zeros may stand before the "x", and at least one: "0x1F" passes, "x1F" and
            // "1x2" fail.
            if (xSeen || digits == 0 || value != 0) return false;
            xSeen = true;
            base = 16;
            // Counting starts again so that "0x" with nothing behind it fails for lack of digits.
            digits = 0;
            continue;
        }
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<unsigned>(c - 'A') + 10;
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else {
            return false;
        }
        if (digit >= base) return false;
        uint64_t next;
        if (__builtin_mul_overflow(value, static_cast<uint64_t>(base), &next) ||
            __builtin_add_overflow(next, static_cast<uint64_t>(digit), &next))
            return false;
        value = next;
        ++digits;
    }
    return digits > 0;
}

// strtoull takes a minus sign and negates in 64 bits, so "-1" gives the largest value; numbers too
// large give that value as well.
uint64_t ReadDecimal(const char* text) {
    return text == nullptr ? 0 : std::strtoull(text, nullptr, 10);
}

template <typename Char>
bool IsAsciiSpace(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// For text that is all white space begin meets end, the second loop does not run and the result is
// empty.
template <typename String>
String Trim(const String& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsAsciiSpace(text[begin])) ++begin;
    while (end > begin && IsAsciiSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::string SubstitutePlaceholders(const std::string& pattern,
                                   const std::vector<std::string>& arguments) {
    return Substitute(pattern, arguments);
}

std::u16string SubstitutePlaceholdersW(const std::u16string& pattern,
                                       const std::vector<std::u16string>& arguments) {
    return Substitute(pattern, arguments);
}

// Null is replaced here because a std::string must not be constructed from a null pointer.
std::string FormatWithArgument(const std::string& pattern, const char* argument) {
    return SubstitutePlaceholders(pattern, {argument != nullptr ? argument : ""});
}

std::string FormatText1(const std::string& pattern, const std::string& argument) {
    return SubstitutePlaceholders(pattern, {argument});
}

std::u16string FormatMessage1Utf8(const char16_t* pattern, const std::string& argument) {
    return SubstitutePlaceholdersW(pattern, {MakeUString(argument.c_str())});
}

std::u16string FormatMessage2(const char16_t* pattern, const char* argument0,
                              const char* argument1) {
    return SubstitutePlaceholdersW(pattern, {MakeUString(argument0), MakeUString(argument1)});
}

std::u16string FormatMessage1(const char16_t* pattern, const std::u16string& argument) {
    return SubstitutePlaceholdersW(pattern, {argument});
}

std::u16string FormatMessage1U64(const char16_t* pattern, uint64_t value) {
    // Room for the 20 digits of the largest 64-bit value and the NUL, which is needed because the
    // argument string is built from this array as terminated text.
    char16_t digits[21];
    FormatDecimal64W(digits, value, kNumTerminate);
    return SubstitutePlaceholdersW(pattern, {digits});
}

std::string SubstituteNumber(const std::string& pattern, uint32_t number) {
    return SubstitutePlaceholders(pattern, {std::to_string(number)});
}

// 65535 fills all 5 positions, so with kNumTerminate the buffer needs 6 units.
void FormatDecimal16W(char16_t* buffer, uint16_t value, unsigned flags) {
    FormatDecimal(buffer, value, flags, 5);
}

void FormatDecimal64W(char16_t* buffer, uint64_t value, unsigned flags) {
    FormatDecimal(buffer, value, flags, 20);
}

void FormatHex8W(char16_t* buffer, uint8_t value, unsigned flags) {
    FormatHex(buffer, value, 2, flags);
}

void FormatHex16W(char16_t* buffer, uint16_t value, unsigned flags) {
    FormatHex(buffer, value, 4, flags);
}

void FormatHex32W(char16_t* buffer, uint32_t value, unsigned flags) {
    FormatHex(buffer, value, 8, flags);
}

// With every mark and the terminator this takes 20 units.
void FormatHex64W(char16_t* buffer, uint64_t value, unsigned flags) {
    FormatHex(buffer, value, 16, flags);
}

void FormatHexByte(char* buffer, uint8_t value, unsigned flags) {
    FormatHex(buffer, value, 2, flags);
}

bool ParseNumber(uint64_t& value, const char* text, unsigned base) {
    return Parse(value, text, base);
}

bool ParseNumberW(uint64_t& value, const char16_t* text, unsigned base) {
    return Parse(value, text, base);
}

// The 64-bit result is cut to its low half, so "4294967297" yields 1.
void ParseDecimalU32(const char* text, uint32_t& value) {
    value = static_cast<uint32_t>(ReadDecimal(text));
}

void ParseDecimalU64Limited(const char* text, size_t length, uint64_t& value) {
    // Zero-filled and given at most 63 characters, so the copy is terminated even when text has no
    // NUL within length. Null text leaves it empty, which reads as 0.
    char buffer[64] = {};
    if (text != nullptr) {
        const size_t n = length < 63 ? length : 63;
        size_t i = 0;
        for (; i < n && text[i] != 0; ++i) buffer[i] = text[i];
    }
    value = ReadDecimal(buffer);
}

void ParseDecimalU32Limited(const char* text, size_t length, uint32_t& value) {
    uint64_t wide;
    ParseDecimalU64Limited(text, length, wide);
    value = static_cast<uint32_t>(wide);
}

void ParseDecimalU64W(const std::u16string& text, uint64_t& value) {
    // The narrowed copy belongs to this function and is released with delete[] once it has been
    // read.
    char* narrow = NarrowStringBuffer(text.c_str());
    value = ReadDecimal(narrow);
    delete[] narrow;
}

void ParseDecimalU32W(const std::u16string& text, uint32_t& value) {
    uint64_t wide;
    ParseDecimalU64W(text, wide);
    value = static_cast<uint32_t>(wide);
}

std::string TrimSpaces(const std::string& text) {
    return Trim(text);
}

std::u16string TrimSpacesW(const std::u16string& text) {
    return Trim(text);
}

}  // namespace Common
