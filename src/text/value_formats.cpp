/*
 * Turns numbers, errors, GUIDs, byte counts and millisecond spans into UTF-16 text, and reads
 * numbers and sizes back. Digits does the integer conversion behind DecimalText and HexText, which
 * the error and time-span formats build on; locale-dependent numbers go through an ICU format
 * object instead. The size format owns such a number format, sets its fraction limit before
 * printing and multiplies a parsed number by the divisor of its unit. The error format follows the
 * chain of records and prints one block per record.
 */
#include "text/value_formats.h"

#include <unicode/fmtable.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "text/size_units.h"

namespace TextFormat {
namespace {

std::u16string FromIcu(const icu::UnicodeString& text) {
    // A bogus ICU string has no buffer to read, so it becomes empty text first.
    if (text.isBogus()) return {};
    return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

std::u16string Widen(const char* text) {
    std::u16string out;
    if (text == nullptr) return out;
    // The cast keeps byte 0xE9 at U+00E9; a signed char would be extended to U+FFE9.
    for (; *text != 0; ++text) out.push_back(static_cast<unsigned char>(*text));
    return out;
}

// Fills the buffer from its end, since division yields the last digit first: 255 in base 16 gives
// F, then F with 0 left, so "FF". 64 units hold a 64-bit value even in base 2, and kDigits limits
// the base to 16.
std::u16string Digits(uint64_t value, unsigned base) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    char16_t buffer[64];
    size_t at = sizeof(buffer) / sizeof(buffer[0]);
    // The body runs before the test, so zero still yields one digit.
    do {
        buffer[--at] = kDigits[value % base];
        value /= base;
    } while (value != 0);
    return std::u16string(buffer + at, buffer + sizeof(buffer) / sizeof(buffer[0]));
}

// Negates in unsigned arithmetic, where wrap-around is defined: the lowest int64_t gives 2^63,
// which a signed negation could not represent.
uint64_t Magnitude(int64_t value) {
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// ---- Number format over ICU ----

class NumberFormatIcu : public NumberFormat {
  public:
    // Leaves format_ null when ICU fails; the methods that use it test for that first.
    NumberFormatIcu() {
        UErrorCode status = U_ZERO_ERROR;
        format_.reset(icu::NumberFormat::createInstance(status));
        if (U_FAILURE(status)) {
            Common::AssertionFailed("U_SUCCESS(status)", __FILE__, __LINE__);
            format_.reset();
        }
        if (!format_) Common::AssertionFailed("IcuNumberFormat.get()", __FILE__, __LINE__);
    }

    std::u16string Format(double value) override {
        if (!format_) return {};
        icu::UnicodeString text;
        format_->format(value, text);
        return FromIcu(text);
    }

    std::u16string Format(int64_t value) override {
        if (!format_) return {};
        icu::UnicodeString text;
        format_->format(static_cast<int64_t>(value), text);
        return FromIcu(text);
    }

    std::u16string Format(uint64_t value) override {
        // Such values would turn negative in the cast below, so 9223372036854775807 is the largest
        // one that reaches ICU.
        if (value >= (uint64_t{1} << 63)) {
            Common::AssertionFailed("false", __FILE__, __LINE__);
            return DecimalText(value);
        }
        return Format(static_cast<int64_t>(value));
    }

    // Stops where the number ends and leaves the rest to the caller: "12 KB" gives 12 and returns
    // 2.
    int32_t Parse(const std::u16string& text, double& value) override {
        if (!format_) return 0;
        // This constructor aliases the caller's characters instead of copying them, and false says
        // that no terminating null is promised. The alias must not outlive text.
        const icu::UnicodeString source(false, text.data(), static_cast<int32_t>(text.size()));
        icu::Formattable result;
        icu::ParsePosition position(0);
        format_->parse(source, result, position);
        // ICU leaves the index at 0 when it finds no number.
        const int32_t read = position.getIndex();
        if (read <= 0) return 0;
        switch (result.getType()) {
            case icu::Formattable::kLong:
            case icu::Formattable::kInt64:
            case icu::Formattable::kDouble: {
                UErrorCode status = U_ZERO_ERROR;
                // getDouble converts the integer types too, so a whole number that ICU returns as
                // kLong also arrives as a double.
                value = result.getDouble(status);
                break;
            }
            default:
                Common::AssertionFailed("false", __FILE__, __LINE__);
                break;
        }
        return read;
    }

    void SetMaximumFractionDigits(int32_t count) override {
        if (format_) format_->setMaximumFractionDigits(count);
    }

  private:
    std::unique_ptr<icu::NumberFormat> format_;
};

// ---- Error format ----

// The value of one named parameter of the error's first record.
std::u16string ParameterValue(const Common::Error& error, const std::string& name) {
    // NumberParam's result is used without a test, so it has to come after both string lookups. An
    // empty string prints as nothing rather than as a pair of quotes; the number 255 prints as 255
    // (0xFF).
    if (const char16_t* wide = error.WideParam(name.c_str())) {
        if (*wide == 0) return {};
        return u"\"" + std::u16string(wide) + u"\"";
    }
    if (const char* narrow = error.StringParam(name.c_str())) {
        if (*narrow == 0) return {};
        return u"\"" + Widen(narrow) + u"\"";
    }
    const uint64_t number = error.NumberParam(name.c_str());
    return DecimalText(number) + u" (0x" + HexText(number) + u")";
}

// One record's block of the error text (the chain's first record of `error`).
void AppendRecord(std::u16string& out, const Common::Error& error) {
    static constexpr char16_t kIndent[] = u"\n    ";
    const Common::ErrorRecord* record = error.Record();
    out += error.Text();
    out += kIndent;
    if (const char16_t* label = Common::GetMessageText(Common::Msg::ErrorLabel)) out += label;
    out += u": 0x";
    out += HexText(error.Code());
    if (record != nullptr) {
        const char* names = error.FieldNames();
        if (names != nullptr && *names != 0) {
            const std::string list(names);
            size_t at = 0;
            // Splits the comma-separated names: for "a,b" the first pass takes "a" and moves at to
            // 2, the second finds no comma, takes "b" and leaves the loop. The comma is written
            // after the value, so the line of "b" ends without one.
            while (at < list.size()) {
                const size_t comma = list.find(',', at);
                const std::string name =
                    list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                out += kIndent;
                out += Widen(name.c_str());
                out += u" = ";
                out += ParameterValue(error, name);
                if (comma == std::string::npos) break;
                out += u",";
                at = comma + 1;
            }
        }
    }
    // Function and file are needed together; if either is missing, the site number is printed as a
    // tag instead, or 0 when there is no record.
    if (record != nullptr && record->location.function != nullptr &&
        record->location.file != nullptr) {
        out += kIndent;
        out += Widen(record->location.function);
        out += u" : ";
        out += Widen(record->location.file);
        out += u"(";
        out += DecimalText(uint64_t{record->location.line});
        out += u")";
    } else {
        out += u"\n    Tag: 0x";
        out += HexText(record != nullptr ? record->location.site : uint64_t{0});
    }
}

class ErrorFormatImpl : public ErrorFormat {
  public:
    std::u16string Format(const Common::Error& error) override {
        std::u16string out;
        AppendRecord(out, error);
        // Causes follow one after the other down the chain (no recursion on long chains).
        for (const Common::ErrorRecord* record = error.Record();
             record != nullptr && record->next != nullptr && record->next->code != 0;
             record = record->next) {
            // AppendRecord prints the first record of the error it gets, so the next record is
            // wrapped as an error of its own. A following record with code 0 ends the chain just
            // as a null pointer does.
            const Common::Error cause = Common::Error::FromRecord(record->next);
            out += u"\n";
            AppendRecord(out, cause);
        }
        return out;
    }
};

// ---- GUID format ----

class GuidFormatImpl : public GuidFormat {
  public:
    std::u16string Format(const Common::Guid& guid) override {
        return Widen(Common::GuidToString(guid).c_str());
    }
};

// ---- Size format ----

class SizeFormatImpl : public SizeFormat {
  public:
    // Parse compares against names without their leading space and in upper case, so these are
    // prepared once here; UnitName still returns the display form.
    SizeFormatImpl() : number_(CreateNumberFormat()) {
        for (uint32_t unit = 0; unit < SU_SIZE; ++unit) {
            divisors_[unit] = SizeUnitDivisor(unit);
            thresholds_[unit] = SizeUnitThreshold(unit);
            const std::u16string& name = GetSizeUnitText(unit);
            icu::UnicodeString parseName(name.data(), static_cast<int32_t>(name.size()));
            parseName.trim().toUpper();
            parseNames_[unit] = FromIcu(parseName);
        }
    }

    // Asks SizeUnitDivisor instead of reading divisors_, which a caller's unit could overrun. The
    // arrays are indexed by loops with fixed bounds.
    double Divisor(uint32_t unit) override { return SizeUnitDivisor(unit); }

    std::u16string UnitName(uint32_t unit) override { return GetSizeUnitText(unit); }

    // Bounds are inclusive: 999 stays in bytes, while 1000 is shown as 1000 / 1024 kilobytes.
    // Negative values pass the first test and stay in bytes; a NaN fails the comparisons and ends
    // in terabytes.
    uint32_t AutoUnit(double value) override {
        for (uint32_t unit = 0; unit < SU_TB; ++unit)
            if (value <= thresholds_[unit]) return unit;
        return SU_TB;
    }

    // Keeps about four significant digits: 1.234, 12.34, 123.4, 1234. A negative value fails the
    // three tests and gets 3.
    int32_t FractionDigits(double value) override {
        if (value >= 1000) return 0;
        if (value >= 100) return 1;
        if (value >= 10) return 2;
        return 3;
    }

    std::u16string Format(double value) override { return FormatInUnit(AutoUnit(value), value); }

    // The digits follow from the scaled value, not from the byte count: 1536 bytes in kilobytes
    // are 1.5, so up to 3 digits are allowed.
    std::u16string FormatInUnit(uint32_t unit, double value) override {
        const double inUnit = value / Divisor(unit);
        return Build(unit, FractionDigits(inUnit), inUnit);
    }

    std::u16string Format(int32_t digits, double value) override {
        return FormatInUnit(AutoUnit(value), digits, value);
    }

    std::u16string FormatInUnit(uint32_t unit, int32_t digits, double value) override {
        return Build(unit, digits, value / Divisor(unit));
    }

    // With a unit named "KB" of divisor 1024, "1.5 kb" reads 3 units, skips the space to index 4,
    // matches "kb" in upper case, sets value to 1536 and returns 6. Text after the unit is left
    // for the caller to notice from the count.
    int32_t Parse(const std::u16string& text, double& value) override {
        value = 0;
        const int32_t read = number_->Parse(text, value);
        if (read <= 0) return 0;
        size_t at = static_cast<size_t>(read);
        while (at < text.size() && text[at] == u' ') ++at;
        for (uint32_t unit = 0; unit < SU_SIZE; ++unit) {
            const std::u16string& name = parseNames_[unit];
            // An empty name would match anywhere, so it is skipped. The index at does not pass the
            // end of text, so the subtraction cannot wrap.
            if (name.empty() || text.size() - at < name.size()) continue;
            // Upper-casing only the candidate keeps the count within the caller's text even
            // where a case mapping changes the length.
            icu::UnicodeString candidate(text.data() + at, static_cast<int32_t>(name.size()));
            candidate.toUpper();
            if (FromIcu(candidate) == name) {
                value *= divisors_[unit];
                return static_cast<int32_t>(at + name.size());
            }
        }
        // Without a unit the value counts as bytes, and the result leaves out the spaces skipped
        // above.
        return read;
    }

    // A unit name in the text is not read: "5 MB" returns 1, and the 5 is scaled by the given
    // unit.
    int32_t ParseInUnit(const std::u16string& text, double& value, uint32_t unit) override {
        value = 0;
        const int32_t read = number_->Parse(text, value);
        if (read <= 0) return 0;
        value *= Divisor(unit);
        return read;
    }

  private:
    std::u16string Build(uint32_t unit, int32_t digits, double inUnit) {
        // The limit stays set in number_, so it is renewed before each Format. Overlapping calls
        // on one object would disturb each other's limit.
        number_->SetMaximumFractionDigits(digits);
        return number_->Format(inUnit) + UnitName(unit);
    }

    std::unique_ptr<NumberFormat> number_;
    double divisors_[SU_SIZE] = {};
    double thresholds_[SU_SIZE] = {};
    std::u16string parseNames_[SU_SIZE];
};

// ---- Time-span format ----

class TimeSpanFormatImpl : public TimeSpanFormat {
  public:
    // 3723004 ms gives 1 hour, 2 minutes, 3 seconds and 4 milliseconds, so "1:2:3.4". Hours are
    // not wrapped into days.
    std::u16string Format(uint32_t ms, bool withMilliseconds) override {
        // The uint64_t braces pick the overload; a plain uint32_t would be ambiguous between the
        // signed and unsigned 64-bit ones.
        std::u16string out = DecimalText(uint64_t{ms / 3600000u});
        out += u":";
        out += DecimalText(uint64_t{(ms % 3600000u) / 60000u});
        out += u":";
        out += DecimalText(uint64_t{(ms % 60000u) / 1000u});
        if (withMilliseconds) {
            out += u".";
            out += DecimalText(uint64_t{ms % 1000u});
        }
        return out;
    }
};

}  // namespace

std::u16string DecimalText(uint64_t value) {
    return Digits(value, 10);
}

std::u16string DecimalText(int64_t value) {
    return value < 0 ? u"-" + Digits(Magnitude(value), 10) : Digits(Magnitude(value), 10);
}

std::u16string HexText(uint64_t value) {
    return Digits(value, 16);
}

std::u16string HexText(uint32_t value) {
    return Digits(value, 16);
}

// Writes sign and magnitude, not two's complement: -255 gives "-FF".
std::u16string HexText(int64_t value) {
    return value < 0 ? u"-" + Digits(Magnitude(value), 16) : Digits(Magnitude(value), 16);
}

std::u16string FixedText(double value) {
    char small[64];
    // snprintf returns the length the whole text needs even when it cuts the text off. 63
    // characters fit beside the terminator; 1e300 needs 311 and is printed again into a buffer of
    // 312.
    const int length = std::snprintf(small, sizeof(small), "%.9f", value);
    if (length < 0) return {};
    if (static_cast<size_t>(length) < sizeof(small)) return Widen(small);
    std::vector<char> large(static_cast<size_t>(length) + 1);
    std::snprintf(large.data(), large.size(), "%.9f", value);
    return Widen(large.data());
}

std::unique_ptr<NumberFormat> CreateNumberFormat() {
    return std::make_unique<NumberFormatIcu>();
}

std::unique_ptr<ErrorFormat> CreateErrorFormat() {
    return std::make_unique<ErrorFormatImpl>();
}

std::unique_ptr<GuidFormat> CreateGuidFormat() {
    return std::make_unique<GuidFormatImpl>();
}

// The new object makes its own number format, so a fraction limit set by one size format does not
// reach another.
std::unique_ptr<SizeFormat> CreateSizeFormat() {
    return std::make_unique<SizeFormatImpl>();
}

std::unique_ptr<TimeSpanFormat> CreateTimeSpanFormat() {
    return std::make_unique<TimeSpanFormatImpl>();
}

}  // namespace TextFormat
