#pragma once

// Errors as users and logs read them: the full form (the message, "Error code: 0x...", the
// named parameters, the raising function, file and line, then the same for each cause), or one
// piece of it. File-layer codes (facility 4) that carry no text of their own get a default text
// from the catalogue of the current language.

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "text/string.h"

namespace Processor {

class ErrorFormat {
  public:
    // Replaces output with the error's full form (FormatErrorFull); returns its length.
    virtual int32_t Format(String& output, const Common::Error& error) const = 0;
    virtual ~ErrorFormat();
};

// A new error format. Never null; throws std::bad_alloc.
std::unique_ptr<ErrorFormat> CreateErrorFormat();

// The current catalogue's default text of a file-layer code, or null for a code without one.
const char16_t* FileErrorDefaultText(uint32_t code) noexcept;

// The error's own text when it has one; else the default text of its code (empty for a code
// without one); empty for success.
String GetErrorText(const Common::Error& error);

// The error's own text; for a file-layer code without one its default text; else empty.
String GetErrorMessage(const Common::Error& error);

// The first record's parameter `name`: a non-empty text (in double quotes when quote is set),
// an empty text, or a number as "<decimal> (0x<HEX>)" (0 when no parameter has the name).
String FormatErrorField(const Common::Error& error, const char* name, bool quote);

// The message, "\n\n    ", the catalogue's "Error code: " and "0x" with the code in hexadecimal.
String FormatErrorCodeLine(const Common::Error& error);

// The code line, a line per named parameter, the location line "\n    <function> : <file>(<line>)"
// and, after "\n", the same for each cause whose code is not 0.
String FormatErrorFull(const Common::Error& error);

}  // namespace Processor
