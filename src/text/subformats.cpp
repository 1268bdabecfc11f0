/*
 * Turns one placeholder argument into text and appends it to the message. Each Format picks its
 * path by the type the argument holds, and some also by the style segment, with blanks trimmed. An
 * argument type that a kind checks for and can't show is reported as misuse and appends nothing,
 * while most unknown styles fall back to a default form. The formats behind the subformats are
 * made on first use and kept in members, so a Format call can change its object.
 */
#include "text/subformats.h"

#include <unicode/decimfmt.h>
#include <unicode/fmtable.h>
#include <unicode/unistr.h>

#include <cmath>

#include "core/assertion.h"
#include "core/placeholders.h"

namespace TextFormat {
namespace {

// Takes the line from the caller, because __LINE__ written in here would name this function in
// every report.
void ReportMisuse(int line) {
    Common::AssertionFailed("false", __FILE__, line);
}

// A bogus ICU string has no buffer to copy from, so it becomes an empty text.
std::u16string FromIcu(const icu::UnicodeString& text) {
    if (text.isBogus()) return {};
    return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

// A double truncated toward zero to 64 bits; values without a 64-bit form (NaN, too large)
// give 0, the low word of what the processor's own conversion yields for them.
int64_t TruncateToInt64(double value) {
    // Written as a negated range so that NaN, which fails both comparisons, is caught too; casting
    // such values would be undefined. The lower bound itself also gives 0, which matches its low
    // 32 bits, the part the time span uses.
    if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0)) return 0;
    return static_cast<int64_t>(value);
}

// The "simple" style text of a number argument.
std::u16string SimpleText(const Argument& argument) {
    switch (argument.index()) {
        case ARG_DOUBLE:
            return FixedText(std::get<double>(argument));
        case ARG_INT64:
            return DecimalText(std::get<int64_t>(argument));
        case ARG_UINT64:
            return DecimalText(std::get<uint64_t>(argument));
        default:
            return {};
    }
}

// The locale number format's text of a number argument, made on first use in format.
std::u16string LocaleText(std::unique_ptr<NumberFormat>& format, const Argument& argument) {
    // Callers pass number arguments only; for another type the default branch's std::get would
    // throw std::bad_variant_access.
    if (!format) format = CreateNumberFormat();
    switch (argument.index()) {
        case ARG_DOUBLE:
            return format->Format(std::get<double>(argument));
        case ARG_INT64:
            return format->Format(std::get<int64_t>(argument));
        default:
            return format->Format(std::get<uint64_t>(argument));
    }
}

// The style "integer": the value in the ICU decimal pattern of the extra segment.
void AppendDecimalPattern(std::u16string& out, const Argument& argument,
                          const std::u16string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString icuPattern(pattern.data(), static_cast<int32_t>(pattern.size()));
    icu::DecimalFormat format(icuPattern, status);
    // A pattern ICU rejects is reported, but the reader still gets the number in its simple form.
    if (U_FAILURE(status)) {
        ReportMisuse(__LINE__);
        out += SimpleText(argument);
        return;
    }
    icu::UnicodeString text;
    switch (argument.index()) {
        case ARG_DOUBLE:
            format.format(std::get<double>(argument), text);
            break;
        case ARG_INT64:
            format.format(static_cast<int64_t>(std::get<int64_t>(argument)), text);
            break;
        default: {
            const uint64_t value = std::get<uint64_t>(argument);
            // From 2^63 on, the cast to int64_t would turn 9223372036854775808 into
            // -9223372036854775808, so only smaller values take this way.
            if (value < (uint64_t{1} << 63)) {
                format.format(static_cast<int64_t>(value), text);
                break;
            }
            // Beyond the signed range the pattern gets the value as a decimal number, so it
            // shows the value itself rather than a negative one.
            std::string digits;
            // ICU's decimal-number constructor reads narrow characters, so the digits are narrowed
            // one by one, which relies on DecimalText giving plain ASCII.
            for (char16_t unit : DecimalText(value)) digits.push_back(static_cast<char>(unit));
            UErrorCode numberStatus = U_ZERO_ERROR;
            icu::Formattable number(icu::StringPiece(digits), numberStatus);
            if (U_SUCCESS(numberStatus)) format.format(number, text, numberStatus);
            if (U_FAILURE(numberStatus)) {
                ReportMisuse(__LINE__);
                out += SimpleText(argument);
                return;
            }
            break;
        }
    }
    // Appended only here, after every failure path has returned, so out never holds a partial text
    // beside the fallback.
    out += FromIcu(text);
}

bool IsNumber(const Argument& argument) {
    return argument.index() == ARG_DOUBLE || argument.index() == ARG_INT64 ||
           argument.index() == ARG_UINT64;
}

}  // namespace

bool ReadNumber(const std::u16string& text, uint64_t& value) {
    // The reader stops at a NUL unit; a text holding one is not a number.
    if (text.find(u'\0') != std::u16string::npos) {
        // Without the check "12", a NUL and "x" could pass as 12. The reader still runs on the
        // part before the NUL, so value is handled as in an ordinary call although the result is
        // false.
        Common::ParseNumberW(value, text.c_str(), 10);
        return false;
    }
    return Common::ParseNumberW(value, text.c_str(), 10);
}

// ---- Simple and error subformats ----

void SimpleSubformat::Format(std::u16string& out, const Argument& argument, const Segments&) {
    switch (argument.index()) {
        case ARG_DOUBLE:
        case ARG_INT64:
        case ARG_UINT64:
            out += LocaleText(number_, argument);
            break;
        case ARG_STRING:
            out += std::get<std::u16string>(argument);
            break;
        case ARG_DATE_TIME: {
            if (!dateTime_) dateTime_ = Common::CreateTimeFormat(0, 2);
            icu::UnicodeString text;
            dateTime_->Format(std::get<Common::DateTime>(argument), text);
            out += FromIcu(text);
            break;
        }
        case ARG_ERROR:
            if (!error_) error_ = CreateErrorFormat();
            out += error_->Format(std::get<Common::Error>(argument));
            break;
        // The remaining type is taken to be a GUID; a type added to Argument needs its own case
        // above, or std::get throws here.
        default:
            if (!guid_) guid_ = CreateGuidFormat();
            out += guid_->Format(std::get<Common::Guid>(argument));
            break;
    }
}

void ErrorSubformat::Format(std::u16string& out, const Argument& argument, const Segments&) {
    if (argument.index() != ARG_ERROR) {
        ReportMisuse(__LINE__);
        return;
    }
    if (!error_) error_ = CreateErrorFormat();
    out += error_->Format(std::get<Common::Error>(argument));
}

// ---- Number subformat ----

void NumberSubformat::Format(std::u16string& out, const Argument& argument,
                             const Segments& segments) {
    if (!IsNumber(argument)) {
        ReportMisuse(__LINE__);
        return;
    }
    // Only the style is trimmed, so " hex " works as "hex"; the extra segment goes to ICU with its
    // blanks, which can be part of a pattern.
    const std::u16string style = PatternSyntax::TrimBlanks(segments[SEGMENT_STYLE]);
    if (style == u"integer") {
        AppendDecimalPattern(out, argument, segments[SEGMENT_EXTRA]);
    } else if (style == u"hex") {
        // A floating-point value has no hex form here: it is reported and nothing is appended.
        if (argument.index() == ARG_DOUBLE)
            ReportMisuse(__LINE__);
        else if (argument.index() == ARG_INT64)
            out += HexText(std::get<int64_t>(argument));
        else
            out += HexText(std::get<uint64_t>(argument));
    } else if (style == u"simple") {
        out += SimpleText(argument);
    } else {
        // Any other style, an empty one included, gives the locale's form without a report.
        out += LocaleText(number_, argument);
    }
}

// ---- Size subformat ----

void SizeSubformat::Format(std::u16string& out, const Argument& argument,
                           const Segments& segments) {
    double value;
    switch (argument.index()) {
        case ARG_DOUBLE:
            value = std::get<double>(argument);
            break;
        case ARG_INT64:
            // A double holds whole numbers exactly only up to 2^53, so a count of 9007199254740993
            // becomes 9007199254740992.
            value = static_cast<double>(std::get<int64_t>(argument));
            break;
        case ARG_UINT64:
            value = static_cast<double>(std::get<uint64_t>(argument));
            break;
        default:
            ReportMisuse(__LINE__);
            return;
    }
    if (!size_) size_ = CreateSizeFormat();
    // The position of a name is the unit code passed to FormatInUnit, so "KB" gives 1; reordering
    // the names would show sizes in the wrong unit.
    static constexpr const char16_t* kUnits[] = {u"bytes", u"KB", u"MB", u"GB", u"TB"};
    const std::u16string style = PatternSyntax::TrimBlanks(segments[SEGMENT_STYLE]);
    if (style.empty()) {
        out += size_->Format(value);
        return;
    }
    for (uint32_t unit = 0; unit < 5; ++unit) {
        if (style == kUnits[unit]) {
            out += size_->FormatInUnit(unit, value);
            return;
        }
    }
    // An unknown style, "kb" in lower case included, is reported and then shown as with an empty
    // style.
    ReportMisuse(__LINE__);
    out += size_->Format(value);
}

// ---- Time-span subformat ----

void TimeSpanSubformat::Format(std::u16string& out, const Argument& argument, const Segments&) {
    uint32_t milliseconds;
    switch (argument.index()) {
        case ARG_DOUBLE:
            // Goes through int64_t because converting a negative double straight to an unsigned
            // type is undefined. Only the low 32 bits remain: 1500.9 gives 1500, -1.0 gives
            // 4294967295 and 4294967297.0 gives 1.
            milliseconds = static_cast<uint32_t>(
                static_cast<uint64_t>(TruncateToInt64(std::get<double>(argument))));
            break;
        case ARG_INT64:
            milliseconds =
                static_cast<uint32_t>(static_cast<uint64_t>(std::get<int64_t>(argument)));
            break;
        case ARG_UINT64:
            milliseconds = static_cast<uint32_t>(std::get<uint64_t>(argument));
            break;
        default:
            ReportMisuse(__LINE__);
            return;
    }
    if (!timeSpan_) timeSpan_ = CreateTimeSpanFormat();
    out += timeSpan_->Format(milliseconds, false);
}

// ---- Date and time subformats ----

void TimeSubformat::Format(std::u16string& out, const Argument& argument,
                           const Segments& segments) {
    const std::u16string name = PatternSyntax::TrimBlanks(segments[SEGMENT_STYLE]);
    int32_t style;
    if (name == u"full") {
        style = 3;
    } else if (name == u"long") {
        style = 2;
    } else if (name == u"short") {
        style = 0;
    } else {
        // An empty style counts as unknown too: it is reported and shown as "full". This comes
        // before the type check, so a wrong argument with a bad style makes two reports.
        ReportMisuse(__LINE__);
        style = 3;
    }
    if (argument.index() != ARG_DATE_TIME) {
        ReportMisuse(__LINE__);
        return;
    }
    // The kept format is remade only when the style differs from the last one, so mode_ must not
    // change once a format exists. style_ is set after the creation, so a throw there leaves the
    // old pair matching.
    if (!format_ || style_ != style) {
        format_ = Common::CreateTimeFormat(style, mode_);
        style_ = style;
    }
    icu::UnicodeString text;
    format_->Format(std::get<Common::DateTime>(argument), text);
    out += FromIcu(text);
}

}  // namespace TextFormat
