#pragma once

// The subformats of the message formatter: one per placeholder kind ("number", "choice",
// "date", ...), each turning one argument into text with the help of the placeholder's
// segments. The formatter's constructor enters every kind in a fixed order; the kinds whose
// formats live in their own components (date, time, date_time, size, time_span, error) come
// from the factories at the end of this header.

#include <array>
#include <cstdint>
#include <memory>

#include "text/string.h"
#include "text/variant.h"

namespace Processor {

// The five texts of one placeholder "{argument,kind,style,extra}".
enum SegmentIndex : int32_t {
    SEGMENT_TEXT = 0,      // the literal text gathered before the placeholder
    SEGMENT_ARGUMENT = 1,  // the argument number
    SEGMENT_KIND = 2,      // the kind name
    SEGMENT_STYLE = 3,     // the style (a choice's items, an ellipsis's maximum length)
    SEGMENT_EXTRA = 4,     // extra text (the decimal pattern of the number style "integer")
};
inline constexpr int32_t kSegmentCount = 5;
using Segments = std::array<String, kSegmentCount>;

class SubformatBase {
  public:
    // Appends the argument's text to output as the segments ask. Returns output's new length
    // when something was appended, 0 when nothing was (a failure, or no matching item).
    // Compares style names exactly against the untrimmed SEGMENT_STYLE. May throw the
    // Variant::Error of a conversion it needs; reports a bad argument type through the
    // assertion handler rather than throwing.
    virtual uint32_t Format(const Variant& argument, String& output, const Segments& segments) = 0;
    virtual ~SubformatBase();
};

// ---- Kinds provided by the date, size, time-span and error formats ----
//
// The message formatter's constructor calls these while entering its kinds, in this order:
// "date" CreateDateSubformat(0), "time" CreateDateSubformat(1), "date_time"
// CreateDateSubformat(2), "error" CreateErrorSubformat(), "size" CreateSizeSubformat(),
// "time_span" CreateTimeSpanSubformat(). Each returns a new subformat owned by the caller; a
// null subformat would leave the kind out, so its placeholders would be reported as of an
// unknown kind. The library uses two of them besides: the simple placeholder formats a TDate
// with CreateDateSubformat(2) and empty segments, and a TError with CreateErrorSubformat() and
// the style "full"; Variant::ToString formats a TDate the same way as the simple placeholder
// does.
//
// They are defined by text/date_format.cpp, text/size_format.cpp, text/time_span_format.cpp
// and text/error_format.cpp.

// The subformat of the kinds "date" (mode 0), "time" (1) and "date_time" (2). Never null.
std::unique_ptr<SubformatBase> CreateDateSubformat(int32_t mode);
// The subformat of the kind "size". Never null.
std::unique_ptr<SubformatBase> CreateSizeSubformat();
// The subformat of the kind "time_span". Never null.
std::unique_ptr<SubformatBase> CreateTimeSpanSubformat();
// The subformat of the kind "error". Never null.
std::unique_ptr<SubformatBase> CreateErrorSubformat();

// Reads a size ("1.5", "10 MB") from the start of text as the size format does with the
// default unit bytes: returns the number of bytes and sets *consumed (when not null) to the
// units read, 0 when the text does not start with a size. Used by TryParseNumber.
double ParseSizeText(const icu::UnicodeString& text, int32_t* consumed);

}  // namespace Processor
