#pragma once

// Byte counts as the texts users read ("1.5 KB", "5,120 TB") and back, in the units of the
// system's one size-unit table (text/size_units.h). A size format is immutable once made, so one
// object may parse for every thread.

#include <cstdint>
#include <memory>

#include "text/string.h"

namespace Processor {

// Unit codes of the size format: the five units and the automatic choice.
enum DiskSizeUnit : int32_t {
    DSU_BYTES = 0,
    DSU_KB = 1,
    DSU_MB = 2,
    DSU_GB = 3,
    DSU_TB = 4,
    DSU_AUTO = 5,
    DSU__SIZE = 5,  // the number of real units
};

// The number of fraction-digit settings (0 to 3); -1 chooses them from the value.
inline constexpr int32_t DISK_SIZE_FORMAT_COUNT = 4;
inline constexpr int32_t kAutoFractionDigits = -1;

class SizeFormat {
  public:
    // Replaces output with the value (bytes) in the unit (0 to 5, 5 automatic) with the number
    // of fraction digits (0 to 3, -1 automatic) and the unit's name; returns the text's length.
    // A unit or digit count outside those ranges is reported and treated as automatic.
    virtual int32_t Format(String& output, int32_t unit, int32_t fractionDigits,
                           double bytes) const = 0;
    // Reads a number and an optional unit name (any case, spaces between) from the start of
    // text; returns the bytes (a number without a unit counts in defaultUnit, 0 for 5) and sets
    // *end (when not null) after what was read. Nothing read gives 0 and *end 0.
    virtual double Parse(const icu::UnicodeString& text, int32_t* end,
                         int32_t defaultUnit) const = 0;
    // The automatic unit of the value, but not below lowest.
    virtual int32_t ChooseUnit(int32_t lowest, double bytes) const = 0;
    // The automatic fraction digits of the value shown in the unit (5 resolved first), at most
    // maxDigits (compared unsigned, so a negative maximum sets no limit).
    virtual int32_t ChooseFractionDigits(int32_t unit, int32_t maxDigits, double bytes) const = 0;
    virtual ~SizeFormat();
    // Builds the text as Format does and copies it into buffer only when it fits its capacity,
    // adding a NUL only when there is room; returns the text's full length in every case.
    virtual int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, int32_t unit,
                                   int32_t fractionDigits, double bytes) const = 0;
};

// A new size format over the default locale's number format. Never null; throws
// std::bad_alloc.
std::unique_ptr<SizeFormat> CreateSizeFormat();

}  // namespace Processor
