/*
 * Converts variants to text and back in two ways: by dividing out digits in radix 16 or 10, or by
 * handing the value to an ICU formatter. In the radix class, Format lends its string's storage to
 * FormatToBuffer, which does the digit work; in the ICU class it is the reverse, with
 * FormatToBuffer building a string through Format and copying it out. The ICU class passes 64-bit
 * integers to a temporary radix-10 formatter in both calls. The two factory functions at the end
 * choose the class and give the ICU one ownership of its formatter.
 */
#include "text/number_format.h"

#include <unicode/decimfmt.h>
#include <unicode/fmtable.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>

#include <cstring>

#include "core/assertion.h"

namespace Processor {
namespace {

// Room for the longest unpadded result, a sign and the 20 decimal digits of a 64-bit value. It
// also caps the padding, since Format cannot yield more units than this however large minDigits
// is.
constexpr int32_t kRadixBufferUnits = 33;
constexpr char16_t kDigits[] = u"0123456789ABCDEF";

bool IsIntegerType(Variant::Type type) {
    return type == Variant::TLong || type == Variant::TULong || type == Variant::TLong64 ||
           type == Variant::TULong64;
}

// The value of a digit unit 0-9, A-Z, a-z (0 to 35), or -1.
int DigitValue(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') return unit - u'0';
    if (unit >= u'A' && unit <= u'Z') return unit - u'A' + 10;
    if (unit >= u'a' && unit <= u'z') return unit - u'a' + 10;
    return -1;
}

// Units that can never be part of a radix number.
bool EndsNumber(char16_t unit) {
    // Comma, full stop and slash lie between "+" and "z" in code order, so the range test alone
    // would let them through. Other punctuation inside the range, such as ":", passes here and is
    // stopped in Parse by DigitValue giving -1.
    return unit < u'+' || unit > u'z' || unit == u'.' || unit == u'/' || unit == u',';
}

}  // namespace

NumberFormat::~NumberFormat() = default;

// ---- Radix format ----------------------------------------------------------------------------

int32_t NumberFormatHEX::Format(String& out, const Variant& value, int32_t minDigits) const {
    char16_t* buffer = out.getBuffer(kRadixBufferUnits);
    if (buffer == nullptr) throw std::bad_alloc();
    const int32_t length = FormatToBuffer(buffer, kRadixBufferUnits, value, minDigits);
    // The length must be given explicitly because FormatToBuffer writes no NUL. A rejected type
    // gives 0 here, which leaves out empty.
    out.releaseBuffer(length);
    return length;
}

int32_t NumberFormatHEX::FormatToBuffer(char16_t* buffer, int32_t capacity, const Variant& value,
                                        int32_t minDigits) const {
    if (!IsIntegerType(value.GetType())) {
        Common::AssertionFailed("false", __FILE__, __LINE__);
        return 0;
    }
    if (buffer == nullptr || capacity <= 0) return 0;
    const Variant::Type type = value.GetType();
    // 32-bit types are read through the 32-bit accessor so that a negative TLong is not widened:
    // -1 in radix 16 gives eight F digits, not sixteen.
    uint64_t v = type == Variant::TLong || type == Variant::TULong ? value.ULongValue()
                                                                  : value.ULong64Value();
    // Decimal digits of a signed value carry its sign; hexadecimal ones stay the bit pattern.
    bool negative = false;
    if (radix_ == 10 && type == Variant::TLong && value.LongValue() < 0) {
        negative = true;
        // Widening before negating keeps the most negative value in range: -2147483648 becomes
        // 2147483648, which a 32-bit signed integer cannot hold.
        v = 0 - static_cast<uint64_t>(static_cast<int64_t>(value.LongValue()));
    } else if (radix_ == 10 && type == Variant::TLong64 && value.Long64Value() < 0) {
        negative = true;
        // Unsigned subtraction wraps, so this yields the magnitude even for the smallest 64-bit
        // value, where signed negation would overflow.
        v = 0 - v;
    }
    // With a sign the digits leave it one unit at the buffer's start.
    const int32_t start = negative && capacity > 1 ? 1 : 0;
    const auto radix = static_cast<uint64_t>(radix_);
    int32_t position = capacity;
    // Digits come out lowest first, so the buffer is filled from its end backwards. Testing after
    // the body makes the value 0 produce one "0".
    do {
        buffer[--position] = kDigits[v % radix];
        v /= radix;
    } while (v != 0 && position > start);
    while (capacity - position < minDigits && position > start) buffer[--position] = u'0';
    // The sign is added after padding and does not count towards minDigits: -5 with minDigits 3
    // gives "-005", four units.
    if (start == 1) buffer[--position] = u'-';
    const int32_t count = capacity - position;
    // Moves the text to the buffer's start. Source and target may overlap, which memcpy would not
    // allow.
    std::memmove(buffer, buffer + position, static_cast<size_t>(count) * sizeof(char16_t));
    return count;
}

double NumberFormatHEX::Parse(const icu::UnicodeString& text, int32_t* consumed) const {
    const int32_t length = text.length();
    int32_t read = 0;
    double sign = 1;
    uint64_t v = 0;
    uint64_t radix = static_cast<uint64_t>(radix_);
    bool seenDigit = false;
    bool firstDigitZero = false;
    bool seenX = false;
    for (; read < length; ++read) {
        const char16_t unit = text.charAt(read);
        if (EndsNumber(unit)) break;
        if (unit == u'+' || unit == u'-') {
            // A sign is accepted only as the very first unit, so "5-3" stops at the "-" and gives
            // 5 with one unit read.
            if (read != 0) break;
            if (unit == u'-') sign = -1;
            continue;
        }
        if (unit == u'x' || unit == u'X') {
            // The prefix needs a leading zero digit and may occur once. In "0x1F" the "0" sets
            // firstDigitZero, "x" switches the radix to 16, and "1F" then gives 1 * 16 + 15 = 31
            // with four units read.
            if (seenX || !firstDigitZero) break;
            seenX = true;
            radix = 16;
            continue;
        }
        const int digit = DigitValue(unit);
        if (digit < 0 || static_cast<uint64_t>(digit) >= radix) break;
        if (!seenDigit) {
            seenDigit = true;
            firstDigitZero = digit == 0;
        }
        v = v * radix + static_cast<uint64_t>(digit);
    }
    if (consumed != nullptr) *consumed = read;
    return sign * static_cast<double>(v);
}

void NumberFormatHEX::SetMaximumFractionDigits(int32_t count) {
    (void)count;
}

// ---- ICU format ------------------------------------------------------------------------------

NumberFormatICU::NumberFormatICU(icu::NumberFormat* format) noexcept : format_(format) {}

// Defined here because the header only forward-declares the ICU class, and the unique_ptr needs
// the complete type to delete it.
NumberFormatICU::~NumberFormatICU() = default;

namespace {

// The ICU value of a variant; an unsupported type is reported and gives an empty Formattable.
icu::Formattable ToFormattable(const Variant& value) {
    switch (value.GetType()) {
        case Variant::TDate:
            return icu::Formattable(value.DoubleValue(), icu::Formattable::kIsDate);
        case Variant::TDouble:
            return icu::Formattable(value.DoubleValue());
        case Variant::TLong:
            return icu::Formattable(value.LongValue());
        case Variant::TULong:
            // Widened to a signed 64-bit value so that numbers above 2147483647 stay positive.
            return icu::Formattable(static_cast<int64_t>(value.ULongValue()));
        case Variant::TString:
            if (const String* text = value.StringValue()) return icu::Formattable(*text);
            return icu::Formattable(icu::UnicodeString());
        default:
            Common::AssertionFailed("false", __FILE__, __LINE__);
            return icu::Formattable();
    }
}

}  // namespace

int32_t NumberFormatICU::Format(String& out, const Variant& value, int32_t minDigits) const {
    const Variant::Type type = value.GetType();
    if (type == Variant::TLong64 || type == Variant::TULong64) {
        return NumberFormatHEX(10).Format(out, value, minDigits);
    }
    const icu::Formattable number = ToFormattable(value);
    // ICU appends to the string it is given, so the old text has to go first to make this a
    // replacement. minDigits has no effect on values formatted by ICU.
    out.remove();
    if (format_ != nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        format_->format(number, out, status);
        // A broken format may leave the output bogus; it then reads as empty.
        if (out.isBogus()) out.remove();
    }
    return out.length();
}

int32_t NumberFormatICU::FormatToBuffer(char16_t* buffer, int32_t capacity, const Variant& value,
                                        int32_t minDigits) const {
    const Variant::Type type = value.GetType();
    if (type == Variant::TLong64 || type == Variant::TULong64) {
        // On this path the result is the count of units written, not the full length that the ICU
        // path below reports.
        return NumberFormatHEX(10).FormatToBuffer(buffer, capacity, value, minDigits);
    }
    String text;
    Format(text, value, minDigits);
    UErrorCode status = U_ZERO_ERROR;
    // A null buffer is passed with capacity 0, which makes extract only measure the text.
    return text.extract(buffer, buffer != nullptr ? capacity : 0, status);
}

double NumberFormatICU::Parse(const icu::UnicodeString& text, int32_t* consumed) const {
    icu::ParsePosition position(0);
    icu::Formattable number;
    if (format_ != nullptr) format_->parse(text, number, position);
    if (consumed != nullptr) *consumed = position.getIndex();
    // A default Formattable holds the long 0, so a failed parse or a null format_ takes the first
    // case and gives 0 with a count of 0, without reaching the assertion.
    switch (number.getType()) {
        case icu::Formattable::kLong:
            return number.getLong();
        case icu::Formattable::kInt64:
            return static_cast<double>(number.getInt64());
        case icu::Formattable::kDouble:
            return number.getDouble();
        default:
            Common::AssertionFailed("false", __FILE__, __LINE__);
            return 0;
    }
}

void NumberFormatICU::SetMaximumFractionDigits(int32_t count) {
    // This changes the owned formatter, unlike the const operations, so it should be called before
    // the object is shared between threads.
    if (format_ != nullptr) format_->setMaximumFractionDigits(count);
}

std::unique_ptr<NumberFormat> CreateNumberFormat(int32_t kind) {
    if (kind == 0) {
        UErrorCode status = U_ZERO_ERROR;
        icu::NumberFormat* format = icu::NumberFormat::createInstance(status);
        if (U_FAILURE(status)) {
            delete format;
            // A null formatter is a valid state for NumberFormatICU, whose methods test for it, so
            // the caller still gets a usable object when ICU fails.
            format = nullptr;
        }
        return std::make_unique<NumberFormatICU>(format);
    }
    return std::make_unique<NumberFormatHEX>(kind == 1 ? 16 : 10);
}

std::unique_ptr<NumberFormat> CreateDecimalFormat(const icu::UnicodeString& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    return std::make_unique<NumberFormatICU>(new icu::DecimalFormat(pattern, status));
}

}  // namespace Processor
