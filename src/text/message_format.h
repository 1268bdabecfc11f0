#pragma once

// The message formatter of the Processor library: fills a pattern with an array of variants.
//
// Pattern language: "{n}" is argument n in its plain text; "{n,kind,style,extra}" formats it
// by a kind ("number", "choice", "concord", "ellipsis", "path_ellipsis" and the kinds of the
// date, size, time-span and error formats, see text/subformat.h). Placeholders may nest inside
// another placeholder's segments (a choice item's text, for instance) and are filled first.
// U+F800 switches literal mode on and off: between two marks braces, commas and choice
// characters are text. Apostrophes have no meaning.
//
// A formatter never fails towards its caller: a missing argument is copied through as "{n}",
// an unknown kind or a bad argument type is reported through the assertion handler and leaves
// the placeholder empty. Only the conversions of the ellipsis, size and error kinds may throw
// Variant::Error (an argument without a text or a number form). A formatter keeps per-call
// state and serves one thread at a time.

#include <cstdint>
#include <memory>

#include "text/string.h"
#include "text/variant.h"

namespace Processor {

class MessageFormat {
  public:
    // Appends the pattern filled with count arguments to output (which is not cleared);
    // returns output's length. Arguments may be null when count is 0 (a negative count
    // counts as 0).
    virtual int32_t Format(String& output, const icu::UnicodeString& pattern,
                           const Variant* arguments, int32_t count) = 0;
    virtual ~MessageFormat();
    // Formats a pattern of patternLength units (-1: NUL-terminated; null: empty) and copies
    // the text into destination only when it fits its capacity, adding a NUL only when there
    // is room for it. Returns the full length of the text in every case.
    virtual int32_t FormatToBuffer(char16_t* destination, int32_t capacity, const char16_t* pattern,
                                   int32_t patternLength, const Variant* arguments,
                                   int32_t count) = 0;
};

// A new formatter with every kind entered. Throws std::bad_alloc.
std::unique_ptr<MessageFormat> CreateMessageFormat();

// The number a choice or concord placeholder compares: the value of a date, number or
// boolean, a text's length in UTF-16 units. Other types are reported through the assertion
// handler and count as 0.
double ChoiceValue(const Variant& argument);

// The plural category of x under the current catalogue's plural rule (message 2854): with the
// two-form rule 0 for 1 and 1 otherwise; with the three-form rule 0, 1 or 2 by the last digits
// of a whole number (1 for a fraction).
int32_t PluralCategory(double x);

// The leading decimal number of text as the C library's atoi reads it (white space, a sign,
// digits), held within 32 bits; 0 when there are no digits.
int32_t ReadStyleNumber(const icu::UnicodeString& text);

}  // namespace Processor
