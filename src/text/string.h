#pragma once

// The UTF-16 string of the Processor library: ICU's UnicodeString as a class of its own, used
// wherever the library handles text.

#include <unicode/unistr.h>

#include <string>

namespace Processor {

class String : public icu::UnicodeString {
  public:
    using icu::UnicodeString::UnicodeString;
    using icu::UnicodeString::operator=;

    // The empty string.
    String() = default;
    // A copy of any ICU string.
    String(const icu::UnicodeString& other) : icu::UnicodeString(other) {}
    String(const String& other) = default;
    String(String&& other) noexcept = default;
    String& operator=(const String& other) = default;
    String& operator=(String&& other) noexcept = default;
    ~String() override;

    // Every byte of text as the UTF-16 unit of the same value (a Latin-1 reading, no UTF-8
    // decoding); the empty string for null.
    static String FromNarrow(const char* text);
    // A copy of the UTF-16 text.
    static String FromUString(const std::u16string& text) {
        return String(text.data(), static_cast<int32_t>(text.size()));
    }
    // The text as a std::u16string.
    std::u16string ToUString() const {
        return std::u16string(getBuffer(), static_cast<size_t>(length()));
    }
    // Each unit's low byte (a Latin-1 narrowing, no UTF-8 encoding).
    std::string ToNarrow() const;
};

// Copies text into buffer only when the whole text fits its capacity, adding a NUL only when
// there is room for one (a null buffer gets nothing); returns text's length in every case.
int32_t CopyIfFits(const icu::UnicodeString& text, char16_t* buffer, int32_t capacity);

}  // namespace Processor
