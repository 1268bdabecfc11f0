#pragma once

// The UTF-16 string of the Processor library: ICU's UnicodeString as a class of its own, used
// wherever the library handles text.

#include <unicode/unistr.h>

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
};

// Copies text into buffer only when the whole text fits its capacity, adding a NUL only when
// there is room for one (a null buffer gets nothing); returns text's length in every case.
int32_t CopyIfFits(const icu::UnicodeString& text, char16_t* buffer, int32_t capacity);

}  // namespace Processor
