#pragma once

// Dates and times as the texts users read, through ICU's date formats for the default locale and
// time zone. Times are ICU dates: milliseconds since 1970-01-01 00:00 UTC as a double. Besides
// ICU's styles there is one fixed style (index 4) that shows UTC whatever the local zone:
// "yyyy-MM-dd", "HH:mm:ss 'UNC'" and "yyyy-MM-dd HH:mm:ss 'UNC'".

#include <cstdint>
#include <memory>

#include "text/string.h"

U_NAMESPACE_BEGIN
class Calendar;
class DateFormat;
U_NAMESPACE_END

namespace Processor {

// Style indexes: ICU's short, medium, long and full styles, and the fixed UTC style.
enum DateStyleIndex : int32_t {
    kDateStyleShort = 0,
    kDateStyleMedium = 1,
    kDateStyleLong = 2,
    kDateStyleFull = 3,
    kDateStyleUtc = 4,
};

// Modes of a date formatter: the date, the time of day, or both.
enum DateFormatMode : int32_t {
    kDateMode = 0,
    kTimeMode = 1,
    kDateTimeMode = 2,
};

class DateFormat {
  public:
    // Appends the text of *time to output; returns output's length, or 0 (nothing appended)
    // when there is no time or it cannot be formatted.
    virtual int32_t Format(String& output, const double* time) const = 0;
    // Reads text into *time; returns 0 on success, otherwise ICU's error code (the time is
    // not written). A time of day lands on today's date, a date at the current time of day.
    virtual int32_t Parse(const icu::UnicodeString& text, double* time) const = 0;
    virtual ~DateFormat();
    // Copies at most capacity units of the text of *time into buffer (no NUL); returns the
    // text's full length (0 when it cannot be formatted).
    virtual int32_t FormatToBuffer(char16_t* buffer, int32_t capacity,
                                   const double* time) const = 0;
    // Parses as Parse does and writes the whole seconds (truncated toward zero); returns the
    // status.
    virtual int32_t ParseSeconds(const icu::UnicodeString& text, int64_t* seconds) const = 0;
};

// A date formatter over an ICU date format of the default locale.
class DateFormatICU : public DateFormat {
  public:
    // A formatter of the mode (DateFormatMode) and style index; an index outside 0 to 4 gives
    // the short style. In date-and-time mode the index sets the date part, the time part is
    // ICU's medium style.
    DateFormatICU(int32_t mode, int32_t styleIndex);
    ~DateFormatICU() override;
    DateFormatICU(const DateFormatICU&) = delete;
    DateFormatICU& operator=(const DateFormatICU&) = delete;

    int32_t Format(String& output, const double* time) const override;
    int32_t Parse(const icu::UnicodeString& text, double* time) const override;
    int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, const double* time) const override;
    int32_t ParseSeconds(const icu::UnicodeString& text, int64_t* seconds) const override;

    // The mode the formatter was made for.
    int32_t Mode() const noexcept { return mode_; }
    // The style index the formatter was made for.
    int32_t StyleIndex() const noexcept { return styleIndex_; }

  private:
    // Replaces the ICU style by the mode's fixed pattern, read and written in UTC.
    void ApplyFixedPatterns();
    // A calendar for now in the zone of the formatter's fields (UTC for the fixed style, else
    // the default zone), or null with ICU's status.
    std::unique_ptr<icu::Calendar> CreateCalendar(UErrorCode& status) const;
    // The parsed value turned into what the mode means; ICU's status.
    int32_t AdjustParsed(double& time) const;

    std::unique_ptr<icu::DateFormat> format_;
    int32_t mode_;
    int32_t styleIndex_;
};

// New formatters of the date, the time and both in a style index; the caller owns them.
std::unique_ptr<DateFormat> CreateDateFormat(int32_t styleIndex);
std::unique_ptr<DateFormat> CreateTimeFormat(int32_t styleIndex);
std::unique_ptr<DateFormat> CreateDateTimeFormat(int32_t styleIndex);

}  // namespace Processor
