/*
 * Turns byte counts into texts such as "1.5 KB" and reads them back. The implementation copies
 * words, divisors and bounds out of the size-unit table when it is constructed, and its const
 * methods work from that state. Formatting resolves the unit, then the fraction digits, then uses
 * the number format prepared for that digit count and appends the unit's name. Parsing reads the
 * number first and then looks for a unit word.
 */
#include "text/size_format.h"

#include <array>
#include <cmath>

#include "core/assertion.h"
#include "text/number_format.h"
#include "text/size_units.h"
#include "text/subformat.h"
#include "text/variant.h"

namespace Processor {

SizeFormat::~SizeFormat() = default;

class SizeFormatImpl final : public SizeFormat {
  public:
    SizeFormatImpl() : parser_(CreateNumberFormat(0)) {
        for (int32_t digits = 0; digits < DISK_SIZE_FORMAT_COUNT; ++digits) {
            formatters_[digits] = CreateNumberFormat(0);
            formatters_[digits]->SetMaximumFractionDigits(digits);
        }
        for (int32_t unit = 0; unit < DSU__SIZE; ++unit) {
            const auto index = static_cast<uint32_t>(unit);
            const std::u16string& name = TextFormat::GetSizeUnitText(index);
            icu::UnicodeString word(name.data(), static_cast<int32_t>(name.size()));
            // The table's names carry a leading space and their own case; trimming and
            // upper-casing them gives the form Parse compares, so " bytes" is stored as "BYTES".
            word.trim();
            word.toUpper();
            words_[unit] = word;
            divisors_[unit] = TextFormat::SizeUnitDivisor(index);
            bounds_[unit] = TextFormat::SizeUnitThreshold(index);
        }
    }

    int32_t Format(String& output, int32_t unit, int32_t fractionDigits,
                   double bytes) const override {
        output = BuildSizeText(unit, fractionDigits, bytes);
        return output.length();
    }

    double Parse(const icu::UnicodeString& text, int32_t* end, int32_t defaultUnit) const override {
        icu::UnicodeString upper(text);
        upper.toUpper();
        int32_t position = 0;
        double number = parser_->Parse(upper, &position);
        // A zero skips the unit search, since no divisor would change it; for "0 KB" the position
        // therefore stays right after the 0.
        if (number != 0 && position > 0) {
            while (position < upper.length() && upper.charAt(position) == u' ') ++position;
            bool matched = false;
            // Larger units are tried first and the first match wins. "1.5 kb" gives 1.5 with
            // position 3, skips the space, matches KB at 4 and ends at 6 with 1.5 * 1024 = 1536.
            for (int32_t unit = DSU__SIZE - 1; unit >= 0 && !matched; --unit) {
                const icu::UnicodeString& word = words_[unit];
                // An empty word must be skipped, because a comparison of length 0 would match
                // whatever follows the number.
                if (word.isEmpty() || upper.compare(position, word.length(), word) != 0) continue;
                position += word.length();
                number *= divisors_[unit];
                matched = true;
            }
            if (!matched) {
                // Without a unit word the default unit decides; a code outside the table, DSU_AUTO
                // included, gives 0 instead of indexing past the divisors.
                number = defaultUnit >= 0 && defaultUnit < DSU__SIZE
                             ? number * divisors_[defaultUnit]
                             : 0;
            }
        }
        if (end != nullptr) *end = position;
        return number;
    }

    int32_t ChooseUnit(int32_t lowest, double bytes) const override {
        const int32_t automatic = AutoUnit(bytes);
        return lowest >= automatic ? lowest : automatic;
    }

    int32_t ChooseFractionDigits(int32_t unit, int32_t maxDigits, double bytes) const override {
        const int32_t resolved = ResolveUnit(unit, bytes);
        // Digits shrink as the whole part grows: a quotient of 1.5 allows 3, 15.25 allows 2, 150
        // allows 1 and 1500 none. A negative quotient passes none of the tests and allows 3.
        const double q = bytes / divisors_[resolved];
        int32_t digits = 3;
        if (q >= 1000)
            digits = 0;
        else if (q >= 100)
            digits = 1;
        else if (q >= 10)
            digits = 2;
        return static_cast<uint32_t>(digits) > static_cast<uint32_t>(maxDigits) ? maxDigits
                                                                                : digits;
    }

    int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, int32_t unit, int32_t fractionDigits,
                           double bytes) const override {
        return CopyIfFits(BuildSizeText(unit, fractionDigits, bytes), buffer, capacity);
    }

  private:
    // The first unit from bytes to gigabytes whose bound the value does not exceed, else
    // terabytes.
    int32_t AutoUnit(double bytes) const noexcept {
        // 999 bytes stay in bytes, while 1000 exceed that bound and become 0.9765625 KB. NaN fails
        // every comparison and ends up in terabytes.
        for (int32_t unit = DSU_BYTES; unit < DSU_TB; ++unit) {
            if (bounds_[unit] >= bytes) return unit;
        }
        return DSU_TB;
    }

    // A real unit code: the automatic one for 5, and for a code outside 0 to 5 after a report.
    int32_t ResolveUnit(int32_t unit, double bytes) const {
        // DSU_AUTO and DSU__SIZE share the value 5, so the automatic code has to be replaced
        // before the range check, which would otherwise report it.
        const int32_t tmpDsu = unit == DSU_AUTO ? AutoUnit(bytes) : unit;
        if (tmpDsu >= 0 && tmpDsu < DSU__SIZE) return tmpDsu;
        Common::AssertionFailed("tmpDsu < DSU__SIZE", __FILE__, __LINE__);
        return AutoUnit(bytes);
    }

    String BuildSizeText(int32_t unit, int32_t fractionDigits, double bytes) const {
        // Resolved once up front so that the digits, the divisor and the name agree on one unit.
        const int32_t resolved = ResolveUnit(unit, bytes);
        int32_t tmpIndex = fractionDigits == kAutoFractionDigits
                               ? ChooseFractionDigits(resolved, 1000, bytes)
                               : fractionDigits;
        if (tmpIndex < 0 || tmpIndex >= DISK_SIZE_FORMAT_COUNT) {
            Common::AssertionFailed("tmpIndex < DISK_SIZE_FORMAT_COUNT", __FILE__, __LINE__);
            tmpIndex = ChooseFractionDigits(resolved, 1000, bytes);
        }
        String text;
        formatters_[tmpIndex]->Format(text, Variant(bytes / divisors_[resolved]), 0);
        const std::u16string& name = TextFormat::GetSizeUnitText(static_cast<uint32_t>(resolved));
        text.append(name.data(), static_cast<int32_t>(name.size()));
        return text;
    }

    std::unique_ptr<NumberFormat> parser_;
    std::array<std::unique_ptr<NumberFormat>, DISK_SIZE_FORMAT_COUNT> formatters_;
    std::array<icu::UnicodeString, DSU__SIZE> words_;
    std::array<double, DSU__SIZE> divisors_{};
    std::array<double, DSU__SIZE> bounds_{};
};

std::unique_ptr<SizeFormat> CreateSizeFormat() {
    return std::make_unique<SizeFormatImpl>();
}

// ---- The kind "size" -----------------------------------------------------------------------

namespace {

class SubformatSize final : public SubformatBase {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments& segments) override {
        const double bytes = argument.ToDouble();
        const String& style = segments[SEGMENT_STYLE];
        // Stays automatic, without a report, for a style that matches no name exactly, such as an
        // empty one or "kb".
        int32_t unit = DSU_AUTO;
        if (style == u"bytes")
            unit = DSU_BYTES;
        else if (style == u"KB")
            unit = DSU_KB;
        else if (style == u"MB")
            unit = DSU_MB;
        else if (style == u"GB")
            unit = DSU_GB;
        else if (style == u"TB")
            unit = DSU_TB;
        // Made on first use: most formatters never see a size.
        if (format_ == nullptr) format_ = CreateSizeFormat();
        // SizeFormat::Format replaces its output, so the text is built apart; passing output
        // itself would wipe the message gathered so far.
        String text;
        format_->Format(text, unit, kAutoFractionDigits, bytes);
        output.append(text);
        return static_cast<uint32_t>(output.length());
    }

  private:
    std::unique_ptr<SizeFormat> format_;
};

}  // namespace

std::unique_ptr<SubformatBase> CreateSizeSubformat() {
    return std::make_unique<SubformatSize>();
}

double ParseSizeText(const icu::UnicodeString& text, int32_t* consumed) {
    // Parsing changes nothing in the format, so one serves every caller.
    static const std::unique_ptr<SizeFormat> shared = CreateSizeFormat();
    // "10 MB" gives 10485760, and a bare "1.5" counts as 1.5 bytes.
    return shared->Parse(text, consumed, DSU_BYTES);
}

}  // namespace Processor
