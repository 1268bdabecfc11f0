#pragma once

// The errors of the property model: Por::ModuleError, the codes of facility 0xFA, and the record
// kind of the errors that carry the number parameter "TraceLevel".

#include <cstdint>

#include "core/error.h"

namespace Por {

inline constexpr uint32_t kTypeMismatchErrorCode = 0xFA000A;
inline constexpr uint32_t kNullUnitErrorCode = 0xFA000B;
inline constexpr uint32_t kPatternErrorCode = 0xFA000E;
inline constexpr uint32_t kElementNotFoundErrorCode = 0xFA0020;

// What the library throws (except the type-mismatch readers, which throw a plain
// Common::Error).
class ModuleError : public Common::Error {
  public:
    explicit ModuleError(const Common::Error& error) noexcept : Common::Error(error) {}

  protected:
    void Anchor() const noexcept override {}
};

// The record kind with "TraceLevel" 1: a text record (catalogue texts referenced, others
// copied) whose field names are "TraceLevel,$module".
const Common::ErrorKind* PorErrorKind() noexcept;

// An error of one PorErrorKind record; the out-of-memory record when it cannot be allocated.
Common::Error MakeTraceLevelError(uint32_t code, const char16_t* text,
                                  Common::ErrorLocation location) noexcept;

}  // namespace Por

// The location of a raise site named by its source unit, function and line; the site id is a
// fixed value per site, computed like those of ERROR_LOCATION().
#define POR_SITE(unit, function, line) \
    (::Common::ErrorLocation{::Common::detail::FileSiteBase(unit) + (line), unit, function, line})
