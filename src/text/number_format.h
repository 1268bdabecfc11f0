#pragma once

// Number formats of the Processor library: the radix format (radix 16 "hex" and radix 10
// "simple": digits of the value's unsigned bit pattern, never a sign or grouping) and the
// format over ICU's number formatting (locale grouping and decimals). Their format, parse and
// buffer-format operations keep no state between calls, so one object may serve every thread.

#include <cstdint>
#include <memory>

#include "text/string.h"
#include "text/variant.h"

U_NAMESPACE_BEGIN
class NumberFormat;
U_NAMESPACE_END

namespace Processor {

class NumberFormat {
  public:
    // Replaces out with the text of value (at least minDigits digits where the format pads);
    // returns the new length. An unsupported value type is reported and gives 0 (out empty).
    virtual int32_t Format(String& out, const Variant& value, int32_t minDigits) const = 0;
    // Reads a number from the start of text; the count of units read goes to *consumed (when
    // not null). 0 with nothing read when the text does not start with a number.
    virtual double Parse(const icu::UnicodeString& text, int32_t* consumed) const = 0;
    // Limits the digits after the decimal point, where the format has any.
    virtual void SetMaximumFractionDigits(int32_t count) = 0;
    virtual ~NumberFormat();
    // Writes the text of value into buffer (capacity units, no NUL added by the radix format);
    // returns the length written, or (ICU format) the text's full length, copied only when it
    // fits. An unsupported value type is reported and gives 0.
    virtual int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, const Variant& value,
                                   int32_t minDigits) const = 0;
};

// Digits in radix 16 ("0123456789ABCDEF") or 10 of TLong, TULong, TLong64 and TULong64 values.
// Radix 16 shows the bit pattern (32 or 64 bits); radix 10 writes "-" and the magnitude for a
// negative TLong or TLong64, and the unsigned types as unsigned.
class NumberFormatHEX : public NumberFormat {
  public:
    // Radix 16, or 10 for any other value.
    explicit NumberFormatHEX(int32_t radix) noexcept : radix_(radix == 16 ? 16 : 10) {}

    int32_t Format(String& out, const Variant& value, int32_t minDigits) const override;
    // Unsigned digits of the format's radix; one leading "+" or "-", and one "x" or "X" after
    // a first digit "0" switching to radix 16.
    double Parse(const icu::UnicodeString& text, int32_t* consumed) const override;
    // Ignored.
    void SetMaximumFractionDigits(int32_t count) override;
    int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, const Variant& value,
                           int32_t minDigits) const override;

    // The radix, 16 or 10.
    int32_t Radix() const noexcept { return radix_; }

  private:
    int32_t radix_;
};

// An ICU number format (owned). TLong64 and TULong64 values get radix-10 digits without
// grouping; TDate, TDouble, TLong, TULong and TString values go to ICU.
class NumberFormatICU : public NumberFormat {
  public:
    // Takes ownership of format (null: every text is empty and every parse gives 0).
    explicit NumberFormatICU(icu::NumberFormat* format) noexcept;
    ~NumberFormatICU() override;
    NumberFormatICU(const NumberFormatICU&) = delete;
    NumberFormatICU& operator=(const NumberFormatICU&) = delete;

    int32_t Format(String& out, const Variant& value, int32_t minDigits) const override;
    double Parse(const icu::UnicodeString& text, int32_t* consumed) const override;
    // Passed to ICU (which limits it to 340).
    void SetMaximumFractionDigits(int32_t count) override;
    int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, const Variant& value,
                           int32_t minDigits) const override;

  private:
    std::unique_ptr<icu::NumberFormat> format_;
};

// Kind 0: ICU's number format for the default locale; 1: radix 16; any other: radix 10. Never
// null.
std::unique_ptr<NumberFormat> CreateNumberFormat(int32_t kind);
// An ICU decimal format made from an ICU decimal pattern. Never null; a pattern ICU rejects
// gives a format whose texts are empty.
std::unique_ptr<NumberFormat> CreateDecimalFormat(const icu::UnicodeString& pattern);

}  // namespace Processor
