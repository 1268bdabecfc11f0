#pragma once

// Two ways to take a Common::Error out of the process: a multi-line UTF-16 text for logs and
// message boxes, and a compact byte form that carries a whole chain over a boundary where
// objects cannot travel and rebuilds it on the other side with its codes, texts, parameters
// and locations.
//
// Byte form (integers little-endian): the tag 0x01, then each record of the chain: its code (4
// bytes), its site id (8), its text as UTF-8 with a NUL, its parameter entries and a NUL. An
// entry is a non-empty name with a NUL, a type byte and a value: "A" a narrow text with a NUL,
// "W" a UTF-16 text written as UTF-8 with a NUL, "N" an unsigned 64-bit number. The location
// travels as the entries "$file" (A), "$func" (A) and "$line" (N).

#include <cstdint>
#include <string>

#include "core/error.h"

namespace Common {

// The trace level argument of ErrorRecordToText that shows no trace level.
inline constexpr uint8_t kNoTraceLevel = 0xff;

// The whole chain as text: the first record as "Error 0x<code>: <text>" with its location and
// parameter lines, each following record after a line holding only "|"; every line after the
// first begins with "| ". An empty error (or one whose first code is 0) gives "Success".
std::u16string ErrorToText(const Error& error);

// The error's first record as text; `first` chooses "Error" or "\n| error" at its start; a
// trace level other than kNoTraceLevel and a non-empty channel add their lines. An empty error
// gives its code and site id as 0.
std::u16string ErrorRecordToText(const Error& error, bool first, uint8_t traceLevel = kNoTraceLevel,
                                 const char* channel = nullptr);

// Where the chain failed and why, for a line a user reads: the first path a record names
// ("path" or "path1") and the system's reason of the first POSIX record, as "<path>: <reason>";
// either alone when the chain has only that; empty when it has neither.
std::string ErrorPlaceAndReason(const Error& error);

// The error as a user reads it, in UTF-8: the first record's text, followed by " (<path>:
// <reason>)" when the chain names them (ErrorPlaceAndReason); no codes, no source lines.
std::string ErrorUserText(const Error& error);

// The byte form of the chain in a block made with new[] (the caller frees it with delete[]) and
// its length; an empty error gives the single byte 0x01. Throws std::bad_alloc when memory is
// short (nothing is leaked).
unsigned char* SerializeError(const Error& error, uint32_t* length);

// The code of the record DeserializeError gives for bytes that hold no readable record.
inline constexpr uint32_t kDamagedErrorCode = 0xfff3;

// Rebuilds a chain from its byte form. Never throws. No bytes, or the tag alone (the form of an
// empty error), give an empty error; any other block from which no record can be read (another
// tag, fewer than 13 bytes, a first code 0, a first record damaged) gives one record 0xfff3 "The
// error information is damaged."; damage further on ends the chain with the records read
// before it.
Error DeserializeError(const unsigned char* block, uint32_t length);

// The kind of the records DeserializeError makes: their text, parameters and name list are
// the stored ones.
const ErrorKind* RebuiltErrorKind() noexcept;

}  // namespace Common
