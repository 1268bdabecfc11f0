#pragma once

// The argument of the TextFormat formatters: one of seven value types, told apart by the index
// of the alternative held (Argument::index()).

#include <cstdint>
#include <string>
#include <variant>

#include "core/date_time.h"
#include "core/error.h"
#include "core/guid.h"

namespace TextFormat {

// The alternatives of an Argument, by index.
enum ArgumentType : size_t {
    ARG_DOUBLE = 0,
    ARG_INT64 = 1,
    ARG_UINT64 = 2,
    ARG_STRING = 3,
    ARG_DATE_TIME = 4,
    ARG_ERROR = 5,
    ARG_GUID = 6,
};

// A double, a signed or unsigned 64-bit integer, a UTF-16 string, a date and time, an error
// (copies share its record chain) or a GUID.
using Argument = std::variant<double, int64_t, uint64_t, std::u16string, Common::DateTime,
                              Common::Error, Common::Guid>;

}  // namespace TextFormat
