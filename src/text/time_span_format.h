#pragma once

// Durations as hours, minutes and seconds ("01:02:03", "100:00:00", "01:02:03.004").

#include <cstdint>
#include <memory>

#include "text/string.h"

namespace Processor {

class TimeSpanFormat {
  public:
    virtual ~TimeSpanFormat();
    // Replaces output with the milliseconds as two-digit hours (more when needed), minutes and
    // seconds joined by ":", with "." and three-digit milliseconds when asked for; returns the
    // text's length.
    virtual int32_t Format(String& output, uint32_t milliseconds, bool withMilliseconds) const = 0;
};

// A new time-span format. Never null; throws std::bad_alloc.
std::unique_ptr<TimeSpanFormat> CreateTimeSpanFormat();

}  // namespace Processor
