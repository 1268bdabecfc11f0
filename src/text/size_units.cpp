#include "text/size_units.h"

#include <array>

#include "core/assertion.h"
#include "core/catalogue.h"

namespace TextFormat {
namespace {

using UnitNames = std::array<std::u16string, SU_SIZE>;

const UnitNames& Names() {
    // Built on the first call; the static below makes that call before main, so every later
    // reader (a change of the interface language included) sees the start-up texts.
    static const UnitNames names = [] {
        const Common::MessageId ids[SU_SIZE] = {
            Common::Msg::SizeUnitBytes, Common::Msg::SizeUnitKilobytes,
            Common::Msg::SizeUnitMegabytes, Common::Msg::SizeUnitGigabytes,
            Common::Msg::SizeUnitTerabytes};
        UnitNames result;
        for (uint32_t unit = 0; unit < SU_SIZE; ++unit) {
            const char16_t* text = Common::GetMessageText(ids[unit]);
            if (text != nullptr) result[unit] = text;
        }
        return result;
    }();
    return names;
}

[[maybe_unused]] const UnitNames& g_startupNames = Names();

bool CheckUnit(uint32_t unit) {
    if (unit < SU_SIZE) return true;
    Common::AssertionFailed("unit < SU_SIZE", __FILE__, __LINE__);
    return false;
}

}  // namespace

double SizeUnitDivisor(uint32_t unit) noexcept {
    if (!CheckUnit(unit)) return 1;
    double divisor = 1;
    for (uint32_t i = 0; i < unit; ++i) divisor *= 1024;
    return divisor;
}

double SizeUnitThreshold(uint32_t unit) noexcept {
    if (!CheckUnit(unit)) return 999;
    return 999 * SizeUnitDivisor(unit);
}

const std::u16string& GetSizeUnitText(uint32_t unit) {
    static const std::u16string empty;
    if (!CheckUnit(unit)) return empty;
    return Names()[unit];
}

}  // namespace TextFormat
