#pragma once

// Base64 (RFC 4648) between bytes and UTF-16 text, driven by caller-supplied tables. Binary
// registry values and variant values are kept as Base64 text.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Common {

// Values of a decoding-table entry besides 0-63.
inline constexpr uint8_t kBase64Invalid = 64;
inline constexpr uint8_t kBase64Ignored = 65;
inline constexpr uint8_t kBase64Padding = 66;

// The standard alphabet: the characters of the values 0 to 63 in order.
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The decoding table of an alphabet, indexed by character code 0-127: the value of each
// alphabet character, "=" as padding, tab, line feed, carriage return and space ignored, the
// rest invalid.
constexpr std::array<uint8_t, 128> MakeBase64DecodeTable(const char* alphabet) {
    std::array<uint8_t, 128> table{};
    for (auto& entry : table) entry = kBase64Invalid;
    for (uint8_t value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(alphabet[value]) & 127] = value;
    table['\t'] = table['\n'] = table['\r'] = table[' '] = kBase64Ignored;
    table['='] = kBase64Padding;
    return table;
}

// The URL-safe alphabet (RFC 4648 section 5): "-" and "_" for the values 62 and 63.
inline constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The standard decoding table (pass its data() to Base64DecodeFromUtf16).
inline constexpr std::array<uint8_t, 128> kBase64DecodeTable =
    MakeBase64DecodeTable(kBase64Alphabet);
// The URL-safe decoding table.
inline constexpr std::array<uint8_t, 128> kBase64UrlDecodeTable =
    MakeBase64DecodeTable(kBase64UrlAlphabet);

// Number of UTF-16 units Base64EncodeToUtf16 writes for `length` bytes (with padding).
constexpr size_t Base64EncodedLength(size_t length) {
    return (length + 2) / 3 * 4;
}

// Writes 4 characters of `alphabet` per 3 bytes of [bytes, end) to out; a final single byte
// gives 2 characters (and "==" when padding), two final bytes give 3 (and "="). Writes no
// terminator. Returns the end of the output; cannot fail.
char16_t* Base64EncodeToUtf16(char16_t* out, const uint8_t* bytes, const uint8_t* end,
                              const char* alphabet, bool pad);

// Decodes the Base64 text [text, end) with `table` into out, which needs room for
// 3 * (length / 4) bytes. Returns the end of the output, or null when the text is not valid
// Base64 (a unit above 127, an invalid character, bad or missing padding); out may then hold
// part of the data.
uint8_t* Base64DecodeFromUtf16(uint8_t* out, const char16_t* text, const char16_t* end,
                               const uint8_t table[128]);

// Decodes the 8-bit Base64 text [text, end) with `table` into out, which needs room for
// (3 * length + 6) / 4 bytes. Strict decoding is that of Base64DecodeFromUtf16. Lenient
// decoding takes a last group of two or three characters without its padding and ends the
// data at a single "=" after two characters (a second "=" is then an error). Returns the end of
// the output, or null when the text is not valid (a byte above 127, an invalid character, bad
// padding, a last group of one character); out may then hold part of the data.
uint8_t* Base64DecodeWithTable(uint8_t* out, const char* text, const char* end,
                               const uint8_t table[128], bool strict);

}  // namespace Common
