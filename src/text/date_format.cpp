/*
 * Formats and parses dates and times through ICU, in the default locale's styles or in fixed UTC
 * patterns, with times held as milliseconds since 1970. The constructor builds one ICU formatter
 * for a mode and style, which Format and Parse share. Parse also passes its result through
 * AdjustParsed, which supplies the half that a date-only or time-only text lacks. SubformatDate
 * puts this behind message formatting: it turns a Variant into milliseconds and keeps its
 * formatter until the style changes.
 */
#include "text/date_format.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>

#include "core/assertion.h"
#include "text/subformat.h"
#include "text/variant.h"

namespace Processor {

DateFormat::~DateFormat() = default;

namespace {

// For the fixed UTC style, medium is only a starting point, since ApplyFixedPatterns replaces the
// pattern. An unlisted index gives short.
icu::DateFormat::EStyle IcuStyle(int32_t styleIndex) {
    switch (styleIndex) {
        case kDateStyleMedium:
        case kDateStyleUtc:
            return icu::DateFormat::kMedium;
        case kDateStyleLong:
            return icu::DateFormat::kLong;
        case kDateStyleFull:
            return icu::DateFormat::kFull;
        default:
            return icu::DateFormat::kShort;
    }
}

}  // namespace

DateFormatICU::DateFormatICU(int32_t mode, int32_t styleIndex)
    : mode_(mode), styleIndex_(styleIndex) {
    const icu::DateFormat::EStyle style = IcuStyle(styleIndex);
    const icu::Locale& locale = icu::Locale::getDefault();
    if (mode == kDateMode) {
        format_.reset(icu::DateFormat::createDateInstance(style, locale));
    } else if (mode == kTimeMode) {
        format_.reset(icu::DateFormat::createTimeInstance(style, locale));
    } else {
        // The style governs the date part alone; the time part stays medium.
        format_.reset(
            icu::DateFormat::createDateTimeInstance(style, icu::DateFormat::kMedium, locale));
    }
    if (styleIndex == kDateStyleUtc) ApplyFixedPatterns();
}

DateFormatICU::~DateFormatICU() = default;

void DateFormatICU::ApplyFixedPatterns() {
    // The cast also gives null for a null format_, so a failed creation ends here.
    auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format_.get());
    if (simple == nullptr) return;
    if (mode_ == kDateMode)
        simple->applyPattern(u"yyyy-MM-dd");
    else if (mode_ == kTimeMode)
        simple->applyPattern(u"HH:mm:ss 'UNC'");
    else
        simple->applyPattern(u"yyyy-MM-dd HH:mm:ss 'UNC'");
    // The fields are UTC ones in both directions. Shifting the time by the local zone's offsets
    // instead goes wrong wherever those offsets change (summer time, a new standard offset).
    simple->setTimeZone(*icu::TimeZone::getGMT());
}

// Appends to output and returns its whole length, earlier text included: "On " plus a 10-unit date
// returns 13. A return of 0 means that nothing was appended.
int32_t DateFormatICU::Format(String& output, const double* time) const {
    if (format_ == nullptr || time == nullptr) return 0;
    if (styleIndex_ != kDateStyleUtc) {
        // Without a zone there is no local time to show.
        const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
        if (zone == nullptr) return 0;
    }
    icu::UnicodeString text;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    format_->format(*time, text, position);
    if (text.isBogus() || text.isEmpty()) return 0;
    output.append(text);
    return output.length();
}

// ICU starts a new calendar at the current moment, from which AdjustParsed takes today's date or
// the current time of day.
std::unique_ptr<icu::Calendar> DateFormatICU::CreateCalendar(UErrorCode& status) const {
    // The fixed style's days begin at midnight UTC.
    if (styleIndex_ == kDateStyleUtc)
        return std::unique_ptr<icu::Calendar>(
            icu::Calendar::createInstance(*icu::TimeZone::getGMT(), status));
    return std::unique_ptr<icu::Calendar>(icu::Calendar::createInstance(status));
}

int32_t DateFormatICU::AdjustParsed(double& time) const {
    UErrorCode status = U_ZERO_ERROR;
    if (mode_ == kTimeMode) {
        // Today's midnight plus the parsed time of day.
        const std::unique_ptr<icu::Calendar> calendar = CreateCalendar(status);
        if (U_FAILURE(status) || calendar == nullptr) return status;
        // ICU resolves the time of day from the hour field set last, here the 24-hour one. HOUR
        // alone would mean noon when the current time is in the afternoon.
        calendar->set(UCAL_HOUR, 0);
        calendar->set(UCAL_HOUR_OF_DAY, 0);
        calendar->set(UCAL_MINUTE, 0);
        calendar->set(UCAL_SECOND, 0);
        double today = calendar->getTime(status);
        if (U_FAILURE(status)) return status;
        int32_t raw = 0;
        int32_t daylight = 0;
        // A parsed time of day is an instant on 1970-01-01 that already includes the zone's shift.
        // Adding the offsets turns local midnight into midnight UTC of the same date, so the shift
        // does not count twice. At a constant UTC+2, 10:30 parses as 08:30 UTC, and the sum is
        // 08:30 UTC today, 10:30 local.
        calendar->getTimeZone().getOffset(today, false, raw, daylight, status);
        if (U_FAILURE(status)) return status;
        today += raw;
        today += daylight;
        time += today;
        // Returned instead of status, which may hold an ICU warning: Parse takes anything but
        // U_ZERO_ERROR for a failure.
        return U_ZERO_ERROR;
    }
    if (mode_ == kDateMode) {
        // The parsed date at the current time of day.
        const std::unique_ptr<icu::Calendar> calendar = CreateCalendar(status);
        if (U_FAILURE(status) || calendar == nullptr) return status;
        // Read before setTime, which overwrites these fields. Parsing 2024-05-01 at 14:20:05 gives
        // that date at 14:20:05.
        const int32_t hour = calendar->get(UCAL_HOUR_OF_DAY, status);
        const int32_t minute = calendar->get(UCAL_MINUTE, status);
        const int32_t second = calendar->get(UCAL_SECOND, status);
        if (U_FAILURE(status)) return status;
        calendar->setTime(time, status);
        if (U_FAILURE(status)) return status;
        calendar->set(UCAL_HOUR_OF_DAY, hour);
        calendar->set(UCAL_MINUTE, minute);
        calendar->set(UCAL_SECOND, second);
        const double result = calendar->getTime(status);
        if (U_FAILURE(status)) return status;
        time = result;
        return U_ZERO_ERROR;
    }
    // Date and time: the fixed style was read in UTC, the others in the local zone; either way
    // the parsed time is the instant.
    return U_ZERO_ERROR;
}

// Returns an ICU error code, 0 on success. The result is written only on success, and a null time
// merely checks the text.
int32_t DateFormatICU::Parse(const icu::UnicodeString& text, double* time) const {
    if (format_ == nullptr) return U_MEMORY_ALLOCATION_ERROR;
    UErrorCode status = U_ZERO_ERROR;
    double parsed = format_->parse(text, status);
    if (U_FAILURE(status)) return status;
    const int32_t adjusted = AdjustParsed(parsed);
    if (adjusted != U_ZERO_ERROR) return adjusted;
    if (time != nullptr) *time = parsed;
    return U_ZERO_ERROR;
}

// Returns the full length even when the copy is cut: a 10-unit date with capacity 8 copies 8 units
// and returns 10. No terminating zero is added, and a null buffer just asks for the length.
int32_t DateFormatICU::FormatToBuffer(char16_t* buffer, int32_t capacity,
                                      const double* time) const {
    String text;
    const int32_t length = Format(text, time);
    if (buffer != nullptr && capacity > 0) {
        text.extract(0, length < capacity ? length : capacity, buffer);
    }
    return length;
}

int32_t DateFormatICU::ParseSeconds(const icu::UnicodeString& text, int64_t* seconds) const {
    double time = 0;
    const int32_t status = Parse(text, &time);
    // Truncation goes toward zero, so -1500 ms gives -1 second. On failure seconds is left alone.
    if (status == U_ZERO_ERROR && seconds != nullptr) {
        *seconds = static_cast<int64_t>(std::trunc(time / 1000));
    }
    return status;
}

std::unique_ptr<DateFormat> CreateDateFormat(int32_t styleIndex) {
    return std::make_unique<DateFormatICU>(kDateMode, styleIndex);
}

std::unique_ptr<DateFormat> CreateTimeFormat(int32_t styleIndex) {
    return std::make_unique<DateFormatICU>(kTimeMode, styleIndex);
}

std::unique_ptr<DateFormat> CreateDateTimeFormat(int32_t styleIndex) {
    return std::make_unique<DateFormatICU>(kDateTimeMode, styleIndex);
}

// ---- The kinds "date", "time" and "date_time" ---------------------------------------------

namespace {

class SubformatDate final : public SubformatBase {
  public:
    explicit SubformatDate(int32_t mode) noexcept : mode_(mode) {}

    uint32_t Format(const Variant& argument, String& output, const Segments& segments) override {
        const String& style = segments[SEGMENT_STYLE];
        int32_t styleIndex = kDateStyleShort;
        if (style == u"full")
            styleIndex = kDateStyleFull;
        else if (style == u"medium")
            styleIndex = kDateStyleMedium;
        else if (style == u"long")
            styleIndex = kDateStyleLong;
        // A formatter is tied to its style, so a new style needs a new one; repeated calls with
        // one style reuse it.
        if (format_ != nullptr && styleIndex_ != styleIndex) format_.reset();
        if (format_ == nullptr) {
            format_ = std::make_unique<DateFormatICU>(mode_, styleIndex);
            styleIndex_ = styleIndex;
        }
        double time = 0;
        switch (argument.GetType()) {
            case Variant::TDate:
            case Variant::TDouble:
                time = argument.DoubleValue();
                break;
            case Variant::TLong:
                // TLong and TULong count seconds, the other numeric types milliseconds: TLong
                // 1,700,000,000 and TLong64 1,700,000,000,000 are the same instant. Converting to
                // double first keeps the product from overflowing an integer.
                time = static_cast<double>(argument.LongValue()) * 1000;
                break;
            case Variant::TULong:
                time = static_cast<double>(argument.ULongValue()) * 1000;
                break;
            case Variant::TLong64:
                time = static_cast<double>(argument.Long64Value());
                break;
            case Variant::TULong64:
                time = static_cast<double>(argument.ULong64Value());
                break;
            case Variant::TString:
                // Text passes through as it is, whatever the mode and style.
                if (const String* text = argument.StringValue()) output.append(*text);
                return static_cast<uint32_t>(output.length());
            default:
                Common::AssertionFailed("false", __FILE__, __LINE__);
                output.append(u"<invalid date>");
                return static_cast<uint32_t>(output.length());
        }
        String text;
        if (format_->Format(text, &time) == 0) return 0;
        output.append(text);
        return static_cast<uint32_t>(output.length());
    }

  private:
    int32_t mode_;
    // Built by the first Format call; styleIndex_ has meaning only while this is set.
    std::unique_ptr<DateFormat> format_;
    int32_t styleIndex_ = 0;
};

}  // namespace

std::unique_ptr<SubformatBase> CreateDateSubformat(int32_t mode) {
    return std::make_unique<SubformatDate>(mode);
}

}  // namespace Processor
