#pragma once

// The calendar value of the system (broken-down local or UTC fields kept together with the
// seconds since 1970 and nanoseconds, valid only from 1601 to the year 29229671), its localized
// text through ICU's date formats, and the process-wide locale set: the shared ICU converters of
// the OEM and the default code page and the plural-rule switch of the current language.

#include <unicode/unistr.h>

#include <cstdint>
#include <ctime>
#include <memory>

struct UConverter;

U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace Common {

// Kinds of a DateTime: fields in the process's time zone, or in UTC (any other kind reads as
// UTC; kUtcTime is the one used).
inline constexpr int32_t kLocalTime = 1;
inline constexpr int32_t kUtcTime = 2;

// The supported range: 1601-01-01 00:00:00 UTC to 29229671-12-31 23:59:59 UTC.
inline constexpr int64_t kDateTimeMinSeconds = -11644473600;
inline constexpr int64_t kDateTimeMaxSeconds = 922337189107199;
// The seconds of the invalid value.
inline constexpr int64_t kInvalidSeconds = INT64_MIN;

class DateTime {
  public:
    // The invalid UTC value.
    DateTime() noexcept = default;
    // The value Assign(kind, seconds, nanoseconds) makes.
    DateTime(int32_t kind, int64_t seconds, uint32_t nanoseconds) noexcept;

    // The supported minimum, 1601-01-01 00:00:00.000000000 UTC.
    static const DateTime& Minimum() noexcept;
    // The supported maximum, 29229671-12-31 23:59:59.999999999 UTC.
    static const DateTime& Maximum() noexcept;
    // 1970-01-01 00:00:00 UTC.
    static const DateTime& Epoch() noexcept;

    // Sets the value to `seconds` since 1970 and `nanoseconds` (0 to 999999999), broken down in
    // local time for kind kLocalTime and in UTC otherwise. Seconds outside the supported range
    // (or that the C library cannot break down) give the invalid value of that kind.
    void Assign(int32_t kind, int64_t seconds, uint32_t nanoseconds) noexcept;

    // Sets the fields (month 1-12) and normalizes them in the value's kind; out-of-range
    // fields roll over into the next larger ones (month 13 is January of the next year).
    // `dst` is the daylight-saving flag (-1: let the C library decide). A result outside the
    // supported range gives the invalid value; the kind is kept.
    void FromFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                    int32_t second, uint64_t nanoseconds, int32_t dst) noexcept;

    // Adds calendar days (wall time is kept across daylight-saving changes), then normalizes
    // with `dst`. Gives the invalid value on overflow or when leaving the supported range; an
    // invalid value stays invalid.
    void AddDays(int64_t days, int32_t dst) noexcept;
    // Adds hours, minutes or seconds to the fields, carrying into the larger fields, and
    // normalizes with the stored daylight-saving flag. Failures as AddDays.
    void AddHours(int64_t hours) noexcept;
    void AddMinutes(int64_t minutes) noexcept;
    void AddSeconds(int64_t seconds) noexcept;
    // Adds nanoseconds, carrying whole seconds into AddSeconds; without a carry the fields are
    // normalized only when `normalize` is set. Failures as AddDays.
    void AddNanoseconds(int64_t nanoseconds, bool normalize) noexcept;

    // Recomputes the seconds from the fields (which the C library rewrites) with the
    // daylight-saving flag `dst`; the invalid value when that fails or leaves the supported
    // range.
    void Normalize(int32_t dst) noexcept;

    // The field of a valid value; on an invalid value the assertion "IsValid()" is reported and
    // the stored (zero) field is returned. Month is 1-12, Year the full year.
    int32_t Second() const noexcept;
    int32_t Minute() const noexcept;
    int32_t Hour() const noexcept;
    int32_t Day() const noexcept;
    int32_t Month() const noexcept;
    int32_t Year() const noexcept;

    // True unless this is the invalid value.
    bool IsValid() const noexcept { return seconds_ != kInvalidSeconds; }
    // The C library's broken-down fields (all zero for the invalid value).
    const std::tm& Fields() const noexcept { return tm_; }
    // Seconds since 1970-01-01 00:00:00 UTC, or kInvalidSeconds.
    int64_t Seconds() const noexcept { return seconds_; }
    // Nanoseconds, 0 to 999999999 (0 for the invalid value).
    uint32_t Nanoseconds() const noexcept { return nanoseconds_; }
    // kLocalTime, or another value for UTC.
    int32_t Kind() const noexcept { return kind_; }

  private:
    std::tm tm_{};
    int64_t seconds_ = kInvalidSeconds;
    uint32_t nanoseconds_ = 0;
    int32_t kind_ = kUtcTime;

    // Makes this the invalid value, keeping the kind.
    void SetInvalid() noexcept;
    // The Add chain without the validity check of the public entry points.
    void DoAddNanoseconds(int64_t nanoseconds, bool normalize) noexcept;
    void DoAddSeconds(int64_t seconds) noexcept;
    void DoAddMinutes(int64_t minutes) noexcept;
    void DoAddHours(int64_t hours) noexcept;
    void DoAddDays(int64_t days, int32_t dst) noexcept;
};

// A localized text form of date-time values.
class TimeFormat {
  public:
    virtual ~TimeFormat() = default;
    // Replaces out with the text of value; returns its length, 0 (out empty) for an invalid
    // value or when no text can be made.
    virtual int32_t Format(const DateTime& value, icu::UnicodeString& out) const = 0;
    // Reads text from its start into out (a local-time value, seconds precision); returns 0,
    // or -1 with out the invalid local value when the text does not match.
    virtual int32_t Parse(const icu::UnicodeString& text, DateTime& out) const = 0;
};

// A TimeFormat over one ICU date format, for ICU's default locale of the moment it was made.
// Fields are taken as wall time of ICU's default time zone; nanoseconds are not shown.
class TimeFormatIcu : public TimeFormat {
  public:
    // Takes ownership of format (null: every Format gives 0 and every Parse -1).
    explicit TimeFormatIcu(icu::DateFormat* format) noexcept;
    ~TimeFormatIcu() override;
    TimeFormatIcu(const TimeFormatIcu&) = delete;
    TimeFormatIcu& operator=(const TimeFormatIcu&) = delete;

    int32_t Format(const DateTime& value, icu::UnicodeString& out) const override;
    int32_t Parse(const icu::UnicodeString& text, DateTime& out) const override;

  private:
    std::unique_ptr<icu::DateFormat> format_;
};

// A new format of ICU style medium (style 1), long (2), full (3) or short (any other) for the
// date (part 0), the time (part 1) or both (other parts; the time then in medium style). Never
// null; when ICU cannot make the format the object gives empty texts.
std::unique_ptr<TimeFormat> CreateTimeFormat(int32_t style, int32_t part);

// The shared ICU converter of the current language's OEM code page, opened on first use (and
// tried once more with the current catalogue's name after a language change); null when it
// cannot be opened. Owned by the process until exit; one user at a time.
UConverter* GetLocaleFormats();
// The shared ICU default converter, opened on first use; null when it cannot be opened. Owned
// by the process until exit; one user at a time.
UConverter* GetLocaleFormatsAlt();

// The plural-rule switch of the current language (the number of its catalogue message, read as
// atoi does; 0 when it holds no number).
int32_t GetPluralRuleSwitch();

}  // namespace Common
