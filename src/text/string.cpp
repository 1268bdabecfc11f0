/*
 * Converts between UTF-16 strings and Latin-1 bytes one unit at a time, and copies a string into a
 * caller's fixed buffer.
 */
#include "text/string.h"

#include <cstring>
#include <new>

namespace Processor {

String::~String() = default;

std::string String::ToNarrow() const {
    std::string out(static_cast<size_t>(length()), '\0');
    for (int32_t i = 0; i < length(); ++i)
        out[static_cast<size_t>(i)] = static_cast<char>(charAt(i) & 0xFF);
    return out;
}

String String::FromNarrow(const char* text) {
    String result;
    if (text == nullptr) return result;
    const int32_t length = static_cast<int32_t>(std::strlen(text));
    char16_t* buffer = result.getBuffer(length);
    if (buffer == nullptr) throw std::bad_alloc();
    // The cast stops sign extension: byte 0xE9 becomes U+00E9, not 0xFFE9.
    for (int32_t i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
    result.releaseBuffer(length);
    return result;
}

int32_t CopyIfFits(const icu::UnicodeString& text, char16_t* buffer, int32_t capacity) {
    const int32_t length = text.length();
    if (buffer != nullptr && length <= capacity) {
        text.extract(0, length, buffer);
        // Five units in a buffer of five get no NUL; a capacity of six adds one.
        if (length < capacity) buffer[length] = 0;
    }
    return length;
}

}  // namespace Processor
