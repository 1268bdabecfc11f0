#pragma once

// The one table of size units of the system: bytes, kilobytes, megabytes, gigabytes and
// terabytes, with their divisors, the upper bounds of the automatic unit choice and their
// catalogue names. The names are read from the catalogue once, before main, and kept for the
// rest of the run.

#include <cstdint>
#include <string>

namespace TextFormat {

// The units, numbered as every size format numbers them.
enum SizeUnit : uint32_t {
    SU_BYTES = 0,
    SU_KB = 1,
    SU_MB = 2,
    SU_GB = 3,
    SU_TB = 4,
    SU_SIZE = 5,  // the number of units
};

// The divisor of a unit, 1024 to the power of the unit (1, 1024, ... 1099511627776); a unit
// above 4 is reported as the assertion "unit < SU_SIZE" and gives 1.
double SizeUnitDivisor(uint32_t unit) noexcept;

// The largest value (in bytes) the automatic choice still shows in the unit, 999 times its
// divisor; a unit above 4 is reported as SizeUnitDivisor does and gives 999.
double SizeUnitThreshold(uint32_t unit) noexcept;

// The unit's name with its leading space (" bytes", " KB", " MB", " GB", " TB" in English), as
// the catalogue held it at start-up; a unit above 4 is reported as the assertion
// "unit < SU_SIZE" and gives an empty text.
const std::u16string& GetSizeUnitText(uint32_t unit);

}  // namespace TextFormat
