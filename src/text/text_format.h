#pragma once

// The TextFormat message formatter: fills a pattern of the message pattern language
// (text/pattern_syntax.h) with TextFormat arguments, for callers that hold plain strings,
// numbers, dates, errors or GUIDs.
//
// "{n}" is argument n in its plain text (numbers in the locale format, dates and times as a
// short date with a medium time, errors in the error format, GUIDs in their text form);
// "{n,kind,style,extra}" formats it by one of the kinds "number", "date", "time", "date_time",
// "choice", "concord", "size", "ellipsis", "path_ellipsis", "error" and "time_span". The
// argument number may be written with spaces around it or in the "0x1" and "1h" forms.
//
// Formatting never fails towards the caller: a missing argument is copied through as "{n}", an
// unknown kind leaves the placeholder empty, and every misuse (an argument a kind cannot show,
// an unknown style) is reported through the assertion handler. A formatter keeps per-call
// state and serves one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "text/format_argument.h"

namespace TextFormat {

class MessageFormat {
  public:
    virtual ~MessageFormat() = default;
    // The pattern filled with count arguments (arguments may be null when count is 0; a
    // negative count counts as 0).
    virtual std::u16string Format(const std::u16string& pattern, const Argument* arguments,
                                  int32_t count) = 0;
};

// A new formatter with every kind entered. Throws std::bad_alloc.
std::unique_ptr<MessageFormat> CreateMessageFormat();

}  // namespace TextFormat

// The pattern filled with one string argument, through a formatter of its own.
std::u16string FormatWithWideArgument(const std::u16string& pattern, const std::u16string& text);
