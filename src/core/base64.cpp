/*
 * Turns bytes into Base64 text in UTF-16 and turns 8-bit or UTF-16 text back into bytes, driven by
 * the caller's alphabet or table. Both decoding functions share one template, which gathers four
 * 6-bit values and writes three bytes. Every function returns the advanced output pointer, so the
 * caller gets the length by subtracting the start.
 */
#include "core/base64.h"

#include <type_traits>

namespace Common {
namespace {

// The table value of a unit; units outside the table are invalid.
template <typename Unit>
uint8_t Lookup(const uint8_t table[128], Unit unit) {
    // Plain char may be signed: the byte 0xC3 would be -61 and index before the table. As unsigned
    // it is 195 and counts as invalid.
    const auto code = static_cast<std::make_unsigned_t<Unit>>(unit);
    return code < 128 ? table[code] : kBase64Invalid;
}

// The decoder of both text widths. Strict: padding completes every last group. Lenient: a last
// group of two or three characters may stand without it, and one "=" ends two characters.
template <typename Unit>
uint8_t* Decode(uint8_t* out, const Unit* text, const Unit* end, const uint8_t table[128],
                bool strict) {
    unsigned group[4];
    unsigned count = 0;
    bool padded = false;
    for (; text < end; ++text) {
        const uint8_t value = Lookup(table, *text);
        if (value == kBase64Ignored) continue;
        // Ignored characters were let through above, so blanks may follow the padding, but no data
        // and no further "=".
        if (padded || value > kBase64Padding || value == kBase64Invalid) return nullptr;
        if (value < 64) {
            group[count++] = value;
            // "TWFu" has the values 19, 22, 5 and 46, which give the bytes 77, 97 and 110, "Man".
            // The casts drop the bits that belong to the byte before.
            if (count == 4) {
                *out++ = static_cast<uint8_t>(group[0] << 2 | group[1] >> 4);
                *out++ = static_cast<uint8_t>(group[1] << 4 | group[2] >> 2);
                *out++ = static_cast<uint8_t>(group[2] << 6 | group[3]);
                count = 0;
            }
            continue;
        }
        // Padding: one "=" after three characters, two after two (one when lenient).
        if (count == 2) {
            if (strict) {
                // Takes the second "=" here, with ignored characters allowed between the two; the
                // loop's own step then moves past it.
                ++text;
                while (text < end && Lookup(table, *text) == kBase64Ignored) ++text;
                if (text == end || Lookup(table, *text) != kBase64Padding) return nullptr;
            }
            *out++ = static_cast<uint8_t>(group[0] << 2 | group[1] >> 4);
        } else if (count == 3) {
            *out++ = static_cast<uint8_t>(group[0] << 2 | group[1] >> 4);
            *out++ = static_cast<uint8_t>(group[1] << 4 | group[2] >> 2);
        } else {
            return nullptr;
        }
        // Clears the group so that the checks after the loop see a finished text.
        count = 0;
        padded = true;
    }
    if (count == 0) return out;
    // A single character carries only 6 bits, too few for a byte, so even lenient decoding refuses
    // it.
    if (strict || count == 1) return nullptr;
    *out++ = static_cast<uint8_t>(group[0] << 2 | group[1] >> 4);
    if (count == 3) *out++ = static_cast<uint8_t>(group[1] << 4 | group[2] >> 2);
    return out;
}

}  // namespace

char16_t* Base64EncodeToUtf16(char16_t* out, const uint8_t* bytes, const uint8_t* end,
                              const char* alphabet, bool pad) {
    // The mask keeps the low six bits, so callers shift the group without clearing what lies
    // above.
    auto put = [&](unsigned value) { *out++ = static_cast<unsigned char>(alphabet[value & 63]); };
    for (; end - bytes >= 3; bytes += 3) {
        const unsigned group = (bytes[0] << 16) | (bytes[1] << 8) | bytes[2];
        put(group >> 18);
        put(group >> 12);
        put(group >> 6);
        put(group);
    }
    if (end - bytes == 1) {
        // The 8 bits fill one character and leave two, which are shifted up with zeros below: 77
        // gives 19 and 16, "TQ".
        put(bytes[0] >> 2);
        put(bytes[0] << 4);
        if (pad) {
            *out++ = u'=';
            *out++ = u'=';
        }
    } else if (end - bytes == 2) {
        // The 16 bits need two zero bits to fill three characters: "Ma" gives 19, 22 and 4, "TWE".
        const unsigned group = (bytes[0] << 8) | bytes[1];
        put(group >> 10);
        put(group >> 4);
        put(group << 2);
        if (pad) *out++ = u'=';
    }
    return out;
}

uint8_t* Base64DecodeFromUtf16(uint8_t* out, const char16_t* text, const char16_t* end,
                               const uint8_t table[128]) {
    return Decode(out, text, end, table, true);
}

uint8_t* Base64DecodeWithTable(uint8_t* out, const char* text, const char* end,
                               const uint8_t table[128], bool strict) {
    return Decode(out, text, end, table, strict);
}

}  // namespace Common
