#pragma once

// The subformats of the TextFormat message formatter: one object per placeholder kind (and the
// kindless simple one), each appending the text of one argument to the output. They live as
// members of the formatter; the value formatters they hold are made on first use and kept.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/date_time.h"
#include "text/format_argument.h"
#include "text/pattern_syntax.h"
#include "text/value_formats.h"

namespace TextFormat {

// The five texts of a placeholder, by index.
enum SegmentIndex : size_t {
    SEGMENT_TEXT = 0,      // literal text before the placeholder
    SEGMENT_ARGUMENT = 1,  // the argument number
    SEGMENT_KIND = 2,      // the kind name
    SEGMENT_STYLE = 3,     // the style (items of choice and concord, widths of the ellipses)
    SEGMENT_EXTRA = 4,     // the decimal pattern of the number style "integer"
    SEGMENT_COUNT = 5,
};
using Segments = std::array<std::u16string, SEGMENT_COUNT>;

// One item of a choice or concord style: its limit, operator characters and text.
using ChoiceItem = PatternSyntax::ChoiceItemOf<std::u16string>;

class Subformat {
  public:
    // Appends the text of argument to out as the segments ask; misuse is reported and appends
    // nothing, or the unshortened text where a kind says so.
    virtual void Format(std::u16string& out, const Argument& argument,
                        const Segments& segments) = 0;

  protected:
    // Subformats are members of their formatter and never deleted through this interface.
    ~Subformat() = default;
};

// No kind: numbers in the locale format, strings as they are, dates and times, errors, GUIDs.
class SimpleSubformat final : public Subformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;

  private:
    std::unique_ptr<NumberFormat> number_;
    std::unique_ptr<Common::TimeFormat> dateTime_;
    std::unique_ptr<ErrorFormat> error_;
    std::unique_ptr<GuidFormat> guid_;
};

// "error": the error format's text of an error argument.
class ErrorSubformat final : public Subformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;

  private:
    std::unique_ptr<ErrorFormat> error_;
};

// "number": the styles "integer" (ICU decimal pattern of the extra segment), "hex", "simple"
// and the locale format.
class NumberSubformat final : public Subformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;

  private:
    std::unique_ptr<NumberFormat> number_;
};

// "size": a byte count in the unit the style names, or in its automatic unit.
class SizeSubformat final : public Subformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;

  private:
    std::unique_ptr<SizeFormat> size_;
};

// "time_span": a count of milliseconds as hours, minutes and seconds.
class TimeSpanSubformat final : public Subformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;

  private:
    std::unique_ptr<TimeSpanFormat> timeSpan_;
};

// "date" (mode 0), "time" (1) and "date_time" (2) in the styles "full", "long" and "short".
class TimeSubformat final : public Subformat {
  public:
    explicit TimeSubformat(int32_t mode) noexcept : mode_(mode) {}
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;

  private:
    int32_t mode_;
    int32_t style_ = 0;
    std::unique_ptr<Common::TimeFormat> format_;
};

// "choice": the text of the first item whose limit and operators match the argument (a number,
// or a string's length).
class ChoiceSubformat : public Subformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;
    // Appends the item's text to out when it matches the argument.
    virtual void ApplyItem(std::u16string& out, const Argument& argument, const ChoiceItem& item);
};

// "concord": the text of the item whose limit is the argument's plural category; else the text
// of the last item that did not match (kept from call to call).
class ConcordSubformat final : public ChoiceSubformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;
    void ApplyItem(std::u16string& out, const Argument& argument, const ChoiceItem& item) override;

  private:
    int32_t category_ = 0;
    std::u16string fallback_;
};

// "ellipsis": a string cut at a word boundary to fit the style's width (a negative width also
// pads with spaces to it).
class EllipsisSubformat final : public Subformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;
};

// "path_ellipsis": a path whose middle directories become "..." to fit the style's maximum.
class PathEllipsisSubformat final : public Subformat {
  public:
    void Format(std::u16string& out, const Argument& argument, const Segments& segments) override;
};

// ---- Shared pieces of the TextFormat formatters ----

// Reads text as ParseNumberW does in base 10 (spaces around, "0x" and "h" forms); false for an
// empty text, another character (a NUL unit included) or overflow. value holds what was read.
bool ReadNumber(const std::u16string& text, uint64_t& value);

// The plural category of a number argument under the current catalogue's rule: 0 or 1 (two
// forms), 0, 1 or 2 (three forms). Other alternatives are reported and give 0.
int32_t PluralCategory(const Argument& argument);

}  // namespace TextFormat
