/*
 * Keeps a point in time as broken-down fields, a second count and nanoseconds, and turns it into
 * text and back with ICU. A change is carried from nanoseconds up towards days until a unit
 * absorbs it; Normalize then lets the C library rewrite the fields and recompute the seconds, and
 * a result out of range makes the value invalid. For text, the fields are copied into a Gregorian
 * calendar, and parsed ones return through FromFields. Two ICU converters, opened on first
 * request, are shared by the whole process.
 */
#include "core/date_time.h"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/assertion.h"
#include "core/catalogue.h"

namespace Common {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// C++ division truncates towards zero, so an inexact quotient of operands with different signs is
// lowered by one: FloorDiv(-1, 60) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// With a positive divisor the result lies in [0, b), also for negative input: FloorMod(-1, 60) is
// 59. The carry steps depend on this to keep fields in range.
int64_t FloorMod(int64_t a, int64_t b) {
    return a - FloorDiv(a, b) * b;
}

bool FitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

bool IsLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // January and February count as months 10 and 11 of the previous year, which puts the leap day
    // at the end of the counted year.
    y -= m <= 2;
    // The shift by 399 makes the truncating division round down for negative years: year -1 gives
    // era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 is 0.
    return era * 146097 + doe - 719468;
}

// Day 0 is 1601-01-01.
constexpr int64_t kDaysFrom1601To1970 = 134774;
static_assert(DaysFromCivil(1601, 1, 1) == -kDaysFrom1601To1970);
constexpr int64_t kLastDayNumber = DaysFromCivil(29229671, 12, 31) + kDaysFrom1601To1970;

// The first index is 1 for a leap year, the second a month counted from 0; the thirteenth entry is
// the length of the year.
constexpr int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// Carries `value` into the range [0, unit) and adds the carry to `next`; false on overflow.
bool CarryField(int64_t& value, int64_t unit, int64_t& next) {
    // On overflow `value` keeps its old content but `next` holds the wrapped sum, so the caller
    // has to drop both. With value -5 and unit 60, `next` loses 1 and `value` becomes 55.
    return !__builtin_add_overflow(next, FloorDiv(value, unit), &next) &&
           ((value = FloorMod(value, unit)), true);
}

// Folds the fields (plus `deltaDays`) into one year: the date becomes day c of January of the
// resulting year, with second, minute and hour in range. For dates the C library cannot
// convert directly because a field is too large. False on overflow or outside the day numbers
// of the supported range.
bool FoldFields(std::tm& tm, int64_t deltaDays) {
    // The month indexes kDaysBeforeMonth, so it has to be reduced beforehand, as FromFields does.
    if (!(tm.tm_mon >= 0 && tm.tm_mon < 12)) {
        AssertionFailed("tm.tm_mon >= 0 && tm.tm_mon < 12", __FILE__, __LINE__);
        return false;
    }
    const int64_t year = int64_t{tm.tm_year} + 1900;
    const int leap = IsLeapYear(year) ? 1 : 0;
    // Day of the year counted from 0: 1 March of a leap year gives 60 + 1 - 1 = 60. A tm_mday
    // outside its month is fine here, since it only moves the sum.
    int64_t c = kDaysBeforeMonth[leap][tm.tm_mon] + int64_t{tm.tm_mday} - 1;
    if (__builtin_add_overflow(c, deltaDays, &c)) return false;

    // The carries work on copies, and `tm` is first written after the last check, so a false
    // return leaves the fields as they were.
    int64_t second = tm.tm_sec, minute = tm.tm_min, hour = tm.tm_hour;
    if (!CarryField(second, 60, minute) || !CarryField(minute, 60, hour) ||
        !CarryField(hour, 24, c)) {
        return false;
    }

    // A day still inside the year needs no new year; tm_year then stays the same, which Normalize
    // uses as its sign that a retry is pointless.
    if (c < 0 || c >= 365 + leap) {
        int64_t n;
        if (__builtin_add_overflow(c, DaysFromCivil(year, 1, 1) + kDaysFrom1601To1970, &n)) {
            return false;
        }
        // Day -1 (1600-12-31) passes here; the range check after conversion rejects it.
        if (n < -1 || n > kLastDayNumber) return false;
        // Day numbers start at 1601, the first year of a 400-year cycle, so leap days fall at the
        // end of each 4-, 100- and 400-year block and plain divisions find the year.
        const int64_t q400 = FloorDiv(n, 146097);
        int64_t r = n - q400 * 146097;
        int64_t q100 = r / 36524;
        // The last day of a 400-year cycle would open a fifth century. For 2000-12-31, n is 146096
        // and the quotient 4; with 3 the remainders lead on to year 2000, day 365.
        if (q100 == 4) q100 = 3;
        r -= q100 * 36524;
        const int64_t q4 = r / 1461;
        r -= q4 * 1461;
        int64_t q1 = r / 365;
        // The same correction for the last day of a leap year: 1604-12-31 leaves r = 1460, which
        // divided by 365 gives 4 although the block has only years 0 to 3.
        if (q1 == 4) q1 = 3;
        r -= q1 * 365;
        const int64_t newYear = 1601 + 400 * q400 + 100 * q100 + 4 * q4 + q1;
        tm.tm_year = static_cast<int>(newYear - 1900);
        c = r;
    }
    tm.tm_sec = static_cast<int>(second);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_yday = static_cast<int>(c);
    // The month stays January with a day of up to 366; the C library works out the real month and
    // day in the next conversion.
    tm.tm_mday = static_cast<int>(c + 1);
    tm.tm_mon = 0;
    return true;
}

// Converts the fields of `kind` to seconds, rewriting them; false when the C library refuses.
bool FieldsToSeconds(std::tm& tm, int32_t kind, int64_t& seconds) {
    // The C library ignores the weekday on input and sets it to 0 to 6 on success, so a remaining
    // -1 marks a refused conversion.
    tm.tm_wday = -1;
    const time_t t = kind == kLocalTime ? mktime(&tm) : timegm(&tm);
    // -1 is also the real 1969-12-31 23:59:59 UTC, recognisable by the rewritten weekday.
    if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return false;
    seconds = t;
    return true;
}

}  // namespace

DateTime::DateTime(int32_t kind, int64_t seconds, uint32_t nanoseconds) noexcept {
    Assign(kind, seconds, nanoseconds);
}

const DateTime& DateTime::Minimum() noexcept {
    static const DateTime value(kUtcTime, kDateTimeMinSeconds, 0);
    return value;
}

const DateTime& DateTime::Maximum() noexcept {
    static const DateTime value(kUtcTime, kDateTimeMaxSeconds, 999999999);
    return value;
}

const DateTime& DateTime::Epoch() noexcept {
    static const DateTime value(kUtcTime, 0, 0);
    return value;
}

// kind_ is left alone, so an invalid value still knows whether it is local or UTC.
void DateTime::SetInvalid() noexcept {
    tm_ = std::tm{};
    seconds_ = kInvalidSeconds;
    nanoseconds_ = 0;
}

void DateTime::Assign(int32_t kind, int64_t seconds, uint32_t nanoseconds) noexcept {
    tm_ = std::tm{};
    seconds_ = seconds;
    nanoseconds_ = nanoseconds;
    kind_ = kind;
    // Checked before the C library is called; SetInvalid also discards the seconds and nanoseconds
    // stored just above.
    if (seconds < kDateTimeMinSeconds || seconds > kDateTimeMaxSeconds) {
        SetInvalid();
        return;
    }
    const time_t t = static_cast<time_t>(seconds);
    const std::tm* done = kind == kLocalTime ? localtime_r(&t, &tm_) : gmtime_r(&t, &tm_);
    if (done == nullptr) SetInvalid();
}

// Recomputes seconds_ from the fields, which may be out of their usual ranges, and brings the
// fields into range. For local time a negative `dst` lets the C library decide whether summer time
// applies. The nanoseconds are untouched unless the value becomes invalid.
void DateTime::Normalize(int32_t dst) noexcept {
    tm_.tm_isdst = dst;
    int64_t seconds = 0;
    bool converted = FieldsToSeconds(tm_, kind_, seconds);
    if (!converted) {
        const int year = tm_.tm_year;
        if (!FoldFields(tm_, 0)) {
            SetInvalid();
            return;
        }
        // Folding helps only if it moved the date into another year, for instance when a huge day
        // count belongs to a large negative year. The summer-time flag is set again so that the
        // retry starts from the caller's choice.
        if (tm_.tm_year != year) {
            tm_.tm_isdst = dst;
            converted = FieldsToSeconds(tm_, kind_, seconds);
        }
    }
    if (!converted || seconds < kDateTimeMinSeconds || seconds > kDateTimeMaxSeconds) {
        SetInvalid();
        return;
    }
    seconds_ = seconds;
}

void DateTime::FromFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                          int32_t second, uint64_t nanoseconds, int32_t dst) noexcept {
    tm_.tm_mday = day;
    tm_.tm_hour = hour;
    tm_.tm_min = minute;
    tm_.tm_sec = second;
    tm_.tm_isdst = dst;
    // Months outside 1 to 12 move the year: month 13 becomes January of the next year, month 0
    // December of the previous one. The 64-bit type keeps the subtraction from overflowing.
    const int64_t month0 = int64_t{month} - 1;
    const int64_t fullYear = int64_t{year} + FloorDiv(month0, 12);
    if (!FitsInt32(fullYear - 1900)) {
        SetInvalid();
        return;
    }
    tm_.tm_year = static_cast<int>(fullYear - 1900);
    tm_.tm_mon = static_cast<int>(FloorMod(month0, 12));
    // The unguarded form is called because the value may still be invalid at this point, and
    // `true` forces Normalize even without a carry; otherwise seconds_ would not follow the new
    // fields.
    DoAddNanoseconds(static_cast<int64_t>(nanoseconds), true);
}

void DateTime::AddDays(int64_t days, int32_t dst) noexcept {
    if (IsValid()) DoAddDays(days, dst);
}

void DateTime::AddHours(int64_t hours) noexcept {
    if (IsValid()) DoAddHours(hours);
}

void DateTime::AddMinutes(int64_t minutes) noexcept {
    if (IsValid()) DoAddMinutes(minutes);
}

void DateTime::AddSeconds(int64_t seconds) noexcept {
    if (IsValid()) DoAddSeconds(seconds);
}

void DateTime::AddNanoseconds(int64_t nanoseconds, bool normalize) noexcept {
    if (IsValid()) DoAddNanoseconds(nanoseconds, normalize);
}

void DateTime::DoAddNanoseconds(int64_t nanoseconds, bool normalize) noexcept {
    // Remainder and quotient are taken before adding, so even the largest int64_t cannot overflow.
    // Adding -1 to 0 nanoseconds gives sum -1, carry -1 and 999999999 nanoseconds.
    const int64_t sum = nanoseconds % kNanosPerSecond + int64_t{nanoseconds_};
    const int64_t carry = nanoseconds / kNanosPerSecond + FloorDiv(sum, kNanosPerSecond);
    nanoseconds_ = static_cast<uint32_t>(FloorMod(sum, kNanosPerSecond));
    if (carry != 0) {
        DoAddSeconds(carry);
    } else if (normalize) {
        Normalize(tm_.tm_isdst);
    }
}

void DateTime::DoAddSeconds(int64_t seconds) noexcept {
    // At second 30, adding -95 gives sum -5 and carry -1 - 1 = -2, leaving second 55 two minutes
    // earlier.
    const int64_t sum = seconds % 60 + int64_t{tm_.tm_sec};
    const int64_t carry = seconds / 60 + FloorDiv(sum, 60);
    tm_.tm_sec = static_cast<int>(FloorMod(sum, 60));
    if (carry != 0) {
        DoAddMinutes(carry);
    } else {
        Normalize(tm_.tm_isdst);
    }
}

void DateTime::DoAddMinutes(int64_t minutes) noexcept {
    const int64_t sum = minutes % 60 + int64_t{tm_.tm_min};
    const int64_t carry = minutes / 60 + FloorDiv(sum, 60);
    tm_.tm_min = static_cast<int>(FloorMod(sum, 60));
    if (carry != 0) {
        DoAddHours(carry);
    } else {
        Normalize(tm_.tm_isdst);
    }
}

void DateTime::DoAddHours(int64_t hours) noexcept {
    const int64_t sum = hours % 24 + int64_t{tm_.tm_hour};
    const int64_t carry = hours / 24 + FloorDiv(sum, 24);
    tm_.tm_hour = static_cast<int>(FloorMod(sum, 24));
    if (carry != 0) {
        // The current summer-time flag goes along, so mktime reads the moved local time under the
        // old offset and adjusts the hour if the flag no longer fits. AddDays takes the flag from
        // its caller instead.
        DoAddDays(carry, tm_.tm_isdst);
    } else {
        Normalize(tm_.tm_isdst);
    }
}

void DateTime::DoAddDays(int64_t days, int32_t dst) noexcept {
    int64_t sum;
    // The C library accepts a day far outside the month, so adding to tm_mday is enough while the
    // sum fits an int; FoldFields takes over for larger steps.
    if (!__builtin_add_overflow(int64_t{tm_.tm_mday}, days, &sum) && FitsInt32(sum)) {
        tm_.tm_mday = static_cast<int>(sum);
    } else if (!FoldFields(tm_, days)) {
        SetInvalid();
        return;
    }
    Normalize(dst);
}

int32_t DateTime::Second() const noexcept {
    SAFE_ASSERT(IsValid());
    return tm_.tm_sec;
}

int32_t DateTime::Minute() const noexcept {
    SAFE_ASSERT(IsValid());
    return tm_.tm_min;
}

int32_t DateTime::Hour() const noexcept {
    SAFE_ASSERT(IsValid());
    return tm_.tm_hour;
}

int32_t DateTime::Day() const noexcept {
    SAFE_ASSERT(IsValid());
    return tm_.tm_mday;
}

int32_t DateTime::Month() const noexcept {
    SAFE_ASSERT(IsValid());
    return tm_.tm_mon + 1;
}

int32_t DateTime::Year() const noexcept {
    SAFE_ASSERT(IsValid());
    return tm_.tm_year + 1900;
}

// ---- Time formats ----------------------------------------------------------------------------

namespace {

// The locale every calendar is made for, chosen on the first use in the process.
icu::Locale& CalendarLocale() {
    static icu::Locale locale;
    return locale;
}

// The first use: the default locale, or the catalogue's locale when ICU has no real data for
// the default one. Returns the calendar made on the way (null on failure).
icu::Calendar* ChooseCalendarLocale() {
    const icu::Locale defaultLocale = icu::Locale::getDefault();
    UErrorCode firstStatus = U_ZERO_ERROR;
    auto first = std::make_unique<icu::GregorianCalendar>(defaultLocale, firstStatus);
    if (U_FAILURE(firstStatus) || firstStatus == U_USING_DEFAULT_WARNING) {
        const char* name = GetNarrowMessageText(Msg::CatalogueLocale);
        const icu::Locale catalogueLocale(name != nullptr ? name : "");
        if (catalogueLocale != defaultLocale) {
            UErrorCode secondStatus = U_ZERO_ERROR;
            auto second = std::make_unique<icu::GregorianCalendar>(catalogueLocale, secondStatus);
            // The catalogue's locale wins if ICU has data for it without any fallback warning, or
            // if it works at all while the default one failed.
            if (secondStatus == U_ZERO_ERROR ||
                (U_FAILURE(firstStatus) && U_SUCCESS(secondStatus))) {
                CalendarLocale() = catalogueLocale;
                return second.release();
            }
        }
    }
    // Set even when the calendar failed, because the choice is made once and later calls build
    // their calendars from this locale.
    CalendarLocale() = defaultLocale;
    if (U_FAILURE(firstStatus)) {
        AssertionFailed("U_SUCCESS(dErr)", __FILE__, __LINE__);
        return nullptr;
    }
    return first.release();
}

// A Gregorian calendar holding the fields of `value` as wall time of ICU's default time zone,
// or null when ICU cannot make one.
std::unique_ptr<icu::Calendar> CalendarFor(const DateTime& value) {
    static std::once_flag chosen;
    std::unique_ptr<icu::Calendar> calendar;
    bool madeByChoice = false;
    std::call_once(chosen, [&] {
        calendar.reset(ChooseCalendarLocale());
        madeByChoice = true;
    });
    // The thread that made the choice already has its calendar; the others waited in call_once and
    // build their own from the chosen locale.
    if (!madeByChoice) {
        UErrorCode status = U_ZERO_ERROR;
        calendar = std::make_unique<icu::GregorianCalendar>(CalendarLocale(), status);
        if (U_FAILURE(status)) {
            AssertionFailed("U_SUCCESS(dErr)", __FILE__, __LINE__);
            return nullptr;
        }
    }
    if (calendar == nullptr) return nullptr;
    // A fresh calendar holds the current time's week fields; left set, they would outrank
    // the date of a parsed text whose weekday follows the date (as in Japanese full dates).
    calendar->clear();
    const std::tm& tm = value.Fields();
    calendar->set(UCAL_YEAR, tm.tm_year + 1900);
    calendar->set(UCAL_MONTH, tm.tm_mon);
    calendar->set(UCAL_DATE, tm.tm_mday);
    calendar->set(UCAL_HOUR_OF_DAY, tm.tm_hour);
    calendar->set(UCAL_MINUTE, tm.tm_min);
    calendar->set(UCAL_SECOND, tm.tm_sec);
    return calendar;
}

// A field of a parsed calendar, 0 when ICU cannot give it.
int32_t CalendarField(const icu::Calendar& calendar, UCalendarDateFields field) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t value = calendar.get(field, status);
    return U_SUCCESS(status) ? value : 0;
}

}  // namespace

TimeFormatIcu::TimeFormatIcu(icu::DateFormat* format) noexcept : format_(format) {}

TimeFormatIcu::~TimeFormatIcu() = default;

// Returns the length in UTF-16 units. A missing format, an invalid value or a failed calendar
// gives 0 and an empty `out`.
int32_t TimeFormatIcu::Format(const DateTime& value, icu::UnicodeString& out) const {
    out.remove();
    if (format_ == nullptr || !value.IsValid()) return 0;
    std::unique_ptr<icu::Calendar> calendar = CalendarFor(value);
    if (calendar == nullptr) return 0;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    format_->format(*calendar, out, position);
    return out.length();
}

int32_t TimeFormatIcu::Parse(const icu::UnicodeString& text, DateTime& out) const {
    // Sets the local kind and zero nanoseconds that FromFields builds on, and is what the caller
    // finds after an early failure.
    out = DateTime(kLocalTime, kInvalidSeconds, 0);
    if (format_ == nullptr) return -1;
    // Parts the text does not mention keep the epoch's values, so a text with only a time gets the
    // date 1970-01-01.
    static const DateTime epoch(kUtcTime, 0, 0);
    std::unique_ptr<icu::Calendar> calendar = CalendarFor(epoch);
    if (calendar == nullptr) return -1;
    icu::ParsePosition position(0);
    format_->parse(text, *calendar, position);
    // An index still at 0 means nothing was parsed. Text left over after the parsed part is not an
    // error.
    if (position.getIndex() == 0) return -1;
    // ICU counts months from 0 and FromFields from 1; the final -1 leaves the summer-time decision
    // to the C library.
    out.FromFields(CalendarField(*calendar, UCAL_YEAR), CalendarField(*calendar, UCAL_MONTH) + 1,
                   CalendarField(*calendar, UCAL_DATE), CalendarField(*calendar, UCAL_HOUR_OF_DAY),
                   CalendarField(*calendar, UCAL_MINUTE), CalendarField(*calendar, UCAL_SECOND), 0,
                   -1);
    return out.IsValid() ? 0 : -1;
}

// An unknown style falls back to the short one, and a part other than 0 or 1 gives date and time,
// with the time always in medium style.
std::unique_ptr<TimeFormat> CreateTimeFormat(int32_t style, int32_t part) {
    icu::DateFormat::EStyle icuStyle;
    switch (style) {
        case 1:
            icuStyle = icu::DateFormat::kMedium;
            break;
        case 2:
            icuStyle = icu::DateFormat::kLong;
            break;
        case 3:
            icuStyle = icu::DateFormat::kFull;
            break;
        default:
            icuStyle = icu::DateFormat::kShort;
            break;
    }
    const icu::Locale& locale = icu::Locale::getDefault();
    icu::DateFormat* format;
    if (part == 0) {
        format = icu::DateFormat::createDateInstance(icuStyle, locale);
    } else if (part == 1) {
        format = icu::DateFormat::createTimeInstance(icuStyle, locale);
    } else {
        format =
            icu::DateFormat::createDateTimeInstance(icuStyle, icu::DateFormat::kMedium, locale);
    }
    // The object is made even if ICU returned null; Format then gives 0 and Parse -1.
    return std::make_unique<TimeFormatIcu>(format);
}

// ---- Locale set ------------------------------------------------------------------------------

namespace {

// The converters are handed out without a lock to their single users; the mutex only makes
// each of them open once however many threads ask first.
struct LocaleSet {
    std::mutex lock;
    const char* oemName = nullptr;
    std::atomic<UConverter*> oem{nullptr};
    std::atomic<UConverter*> fallback{nullptr};

    LocaleSet() {
        // This changes the C locale of the whole process, at the first request for either
        // converter.
        setlocale(LC_ALL, "");
        oemName = GetNarrowMessageText(Msg::CodePageOem);
    }
    // The set owns both converters, so callers must not close what they are handed.
    ~LocaleSet() {
        if (UConverter* c = oem.exchange(nullptr)) ucnv_close(c);
        if (UConverter* c = fallback.exchange(nullptr)) ucnv_close(c);
    }
};

LocaleSet& GetLocaleSet() {
    static LocaleSet set;
    return set;
}

UConverter* OpenConverter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_FAILURE(status)) {
        if (converter != nullptr) ucnv_close(converter);
        return nullptr;
    }
    return converter;
}

}  // namespace

UConverter* GetLocaleFormats() {
    LocaleSet& set = GetLocaleSet();
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the opened converter. The second look under the lock catches a thread that opened it
    // meanwhile.
    if (UConverter* converter = set.oem.load(std::memory_order_acquire)) return converter;
    std::lock_guard<std::mutex> guard(set.lock);
    if (UConverter* converter = set.oem.load(std::memory_order_relaxed)) return converter;
    UConverter* converter = set.oemName != nullptr ? OpenConverter(set.oemName) : nullptr;
    if (converter == nullptr) {
        // The language may have changed since the set was made.
        const char* current = GetNarrowMessageText(Msg::CodePageOem);
        // A second attempt makes sense only with a different name; the texts are compared, not the
        // pointers.
        if (current != nullptr &&
            (set.oemName == nullptr || std::strcmp(current, set.oemName) != 0)) {
            set.oemName = current;
            converter = OpenConverter(current);
        }
    }
    // A failure stores null, so the next call tries again.
    set.oem.store(converter, std::memory_order_release);
    return converter;
}

UConverter* GetLocaleFormatsAlt() {
    LocaleSet& set = GetLocaleSet();
    if (UConverter* converter = set.fallback.load(std::memory_order_acquire)) return converter;
    std::lock_guard<std::mutex> guard(set.lock);
    if (UConverter* converter = set.fallback.load(std::memory_order_relaxed)) return converter;
    // A null name asks ICU for its default converter.
    UConverter* converter = OpenConverter(nullptr);
    set.fallback.store(converter, std::memory_order_release);
    return converter;
}

int32_t GetPluralRuleSwitch() {
    const char* text = GetNarrowMessageText(Msg::PluralRuleSwitch);
    // atoi gives 0 for text that does not start with a number, the same result as for a missing
    // message.
    return text != nullptr ? std::atoi(text) : 0;
}

}  // namespace Common
