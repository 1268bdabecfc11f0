/*
 * Turns a count of milliseconds into colon-separated hours, minutes and seconds. The subformat
 * first reduces a numeric argument of varying type to 32 unsigned bits, then has its own
 * TimeSpanFormatImpl build the text without milliseconds and appends that to the output.
 */
#include "text/time_span_format.h"

#include <cmath>
#include <limits>

#include "core/assertion.h"
#include "text/number_format.h"
#include "text/subformat.h"
#include "text/variant.h"

namespace Processor {

TimeSpanFormat::~TimeSpanFormat() = default;

namespace {

class TimeSpanFormatImpl final : public TimeSpanFormat {
  public:
    // Each field is the remainder of the next larger unit divided by its own: 3725042 gives 1, 2,
    // 5 and 42. Hours are not split into days and reach 1193 at the largest input. Fractions of a
    // second are dropped, not rounded.
    int32_t Format(String& output, uint32_t milliseconds, bool withMilliseconds) const override {
        const NumberFormatHEX digits(10);
        output.remove();
        String part;
        digits.Format(part, Variant(milliseconds / 3600000u), 2);
        output.append(part).append(u':');
        digits.Format(part, Variant(milliseconds % 3600000u / 60000u), 2);
        output.append(part).append(u':');
        digits.Format(part, Variant(milliseconds % 60000u / 1000u), 2);
        output.append(part);
        if (withMilliseconds) {
            digits.Format(part, Variant(milliseconds % 1000u), 3);
            output.append(u'.').append(part);
        }
        return output.length();
    }
};

// The low 32 bits of a double truncated toward zero; NaN gives 0 and values beyond the 64-bit
// range are held at its ends, where the conversion would be undefined.
uint32_t TruncatedLow32(double value) {
    // NaN fails both range comparisons and would otherwise reach the cast.
    if (std::isnan(value)) return 0;
    // The literal rounds to 2^63 as a double, so >= also catches that first value outside the
    // range.
    if (value >= 9223372036854775807.0) return static_cast<uint32_t>(INT64_MAX);
    if (value <= -9223372036854775808.0) return static_cast<uint32_t>(INT64_MIN);
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

class SubformatTimeSpan final : public SubformatBase {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments&) override {
        uint32_t milliseconds = 0;
        switch (argument.GetType()) {
            case Variant::TDouble:
                milliseconds = TruncatedLow32(argument.DoubleValue());
                break;
            case Variant::TLong:
            case Variant::TULong:
                milliseconds = argument.ULongValue();
                break;
            case Variant::TLong64:
            case Variant::TULong64:
                // Keeps the low 32 bits, so 4294968296 counts as 1000.
                milliseconds = static_cast<uint32_t>(argument.ULong64Value());
                break;
            default:
                Common::AssertionFailed("false", __FILE__, __LINE__);
                output.append(u"<invalid time span>");
                return static_cast<uint32_t>(output.length());
        }
        // Built separately because the format starts its output afresh, while text already in
        // output must stay. The returned length covers both.
        String text;
        if (format_.Format(text, milliseconds, false) != 0) output.append(text);
        return static_cast<uint32_t>(output.length());
    }

  private:
    TimeSpanFormatImpl format_;
};

}  // namespace

std::unique_ptr<TimeSpanFormat> CreateTimeSpanFormat() {
    return std::make_unique<TimeSpanFormatImpl>();
}

std::unique_ptr<SubformatBase> CreateTimeSpanSubformat() {
    return std::make_unique<SubformatTimeSpan>();
}

}  // namespace Processor
