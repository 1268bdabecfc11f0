#pragma once

// The error records of the file utilities (facility 0x25E): a catalogue text and the UTF-16
// parameter "path" naming the file concerned, usually with the file layer's error as cause.

#include <cstdint>

#include "core/error.h"
#include "core/message_id.h"

namespace FileUtils {

inline constexpr uint32_t kCannotStatFileCode = 0x25E0002;
inline constexpr uint32_t kCannotStatDirectoryCode = 0x25E0003;
inline constexpr uint32_t kCannotEnumerateDirectoryCode = 0x25E0005;

// A record of the code with the catalogue text and a copy of path (null: left out), its cause
// the chain of cause (success: none). The shared out-of-memory record when none can be made.
Common::Error MakeFileUtilsError(uint32_t code, Common::MessageId text, const char16_t* path,
                                 const Common::Error& cause,
                                 Common::ErrorLocation location) noexcept;

}  // namespace FileUtils
