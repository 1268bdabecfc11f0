#pragma once

// The value formatters of the TextFormat library: the text forms of numbers, the locale number
// format, the error and GUID formats, the size format (byte counts with a unit, and back) and
// the time-span format. None of them throws except for memory exhaustion; misuse is reported
// through the assertion handler.

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/guid.h"

namespace TextFormat {

// ---- Text forms of numbers ----

// Decimal digits without leading zeros or grouping ("0" for zero).
std::u16string DecimalText(uint64_t value);
// "-" and the digits of the magnitude for a negative value, else as above.
std::u16string DecimalText(int64_t value);
// Upper-case hexadecimal digits without prefix or leading zeros ("0" for zero).
std::u16string HexText(uint64_t value);
std::u16string HexText(uint32_t value);
// "-" and the hexadecimal digits of the magnitude for a negative value, else as above.
std::u16string HexText(int64_t value);
// The C library's "%.9f" text of the value.
std::u16string FixedText(double value);

// ---- Locale number format ----

class NumberFormat {
  public:
    virtual ~NumberFormat() = default;
    // The locale's text of the value; empty without an ICU format or for a bogus ICU text.
    virtual std::u16string Format(double value) = 0;
    virtual std::u16string Format(int64_t value) = 0;
    // Values of 2^63 and above are reported and give DecimalText; the others as signed values.
    virtual std::u16string Format(uint64_t value) = 0;
    // Reads a number from the start of text into value (a double); returns the units read, 0
    // (value unchanged) when the text does not start with a number.
    virtual int32_t Parse(const std::u16string& text, double& value) = 0;
    // Limits the digits after the decimal point of later Format calls.
    virtual void SetMaximumFractionDigits(int32_t count) = 0;
};

// ICU's default number format of the default locale. Never null; when ICU cannot make one the
// failure is reported and every text is empty.
std::unique_ptr<NumberFormat> CreateNumberFormat();

// ---- Error and GUID formats ----

class ErrorFormat {
  public:
    virtual ~ErrorFormat() = default;
    // The error's text, code, parameters and location, then each cause the same way.
    virtual std::u16string Format(const Common::Error& error) = 0;
};

// A new error format. Never null.
std::unique_ptr<ErrorFormat> CreateErrorFormat();

class GuidFormat {
  public:
    virtual ~GuidFormat() = default;
    // The 36-character upper-case text form.
    virtual std::u16string Format(const Common::Guid& guid) = 0;
};

// A new GUID format. Never null.
std::unique_ptr<GuidFormat> CreateGuidFormat();

// ---- Size format ----

// Units are those of text/size_units.h (0 bytes to 4 terabytes).
class SizeFormat {
  public:
    virtual ~SizeFormat() = default;
    // The unit's divisor (1024^unit); a unit above 4 is reported and gives 1.
    virtual double Divisor(uint32_t unit) = 0;
    // The unit's name with its leading space; a unit above 4 is reported and gives "".
    virtual std::u16string UnitName(uint32_t unit) = 0;
    // The unit a value in bytes is shown in: the first unit whose bound (999 times its divisor)
    // the value does not exceed, else terabytes.
    virtual uint32_t AutoUnit(double value) = 0;
    // The fraction digits a value in its unit is shown with: 0 from 1000 on, 1 from 100, 2 from
    // 10, else 3.
    virtual int32_t FractionDigits(double value) = 0;
    // The value in bytes in its automatic unit, with automatic fraction digits.
    virtual std::u16string Format(double value) = 0;
    // The value in bytes in the given unit, with automatic fraction digits.
    virtual std::u16string FormatInUnit(uint32_t unit, double value) = 0;
    // As above with at most `digits` fraction digits.
    virtual std::u16string Format(int32_t digits, double value) = 0;
    virtual std::u16string FormatInUnit(uint32_t unit, int32_t digits, double value) = 0;
    // Reads a number and an optional unit name (any case, spaces between) into value in bytes;
    // returns the units read (0, value 0, when the text does not start with a number).
    virtual int32_t Parse(const std::u16string& text, double& value) = 0;
    // Reads a number into value counted in the given unit; returns the units read (0, value 0,
    // when the text does not start with a number).
    virtual int32_t ParseInUnit(const std::u16string& text, double& value, uint32_t unit) = 0;
};

// A new size format over the locale number format. Never null.
std::unique_ptr<SizeFormat> CreateSizeFormat();

// ---- Time-span format ----

class TimeSpanFormat {
  public:
    virtual ~TimeSpanFormat() = default;
    // "h:m:s" of a count of milliseconds (no padding), with ".ms" when asked for.
    virtual std::u16string Format(uint32_t milliseconds, bool withMilliseconds) = 0;
};

// A new time-span format. Never null.
std::unique_ptr<TimeSpanFormat> CreateTimeSpanFormat();

}  // namespace TextFormat
