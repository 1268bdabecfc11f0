#pragma once

// The error codes of the security library (facility 0x26A) and the builder of its records: the
// catalogue message, with its "{0}" and "{1}" filled where the message has them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/message_id.h"

namespace Security {

inline constexpr uint32_t kInternalErrorCode = 0x26a0001;
inline constexpr uint32_t kNotInitializedCode = 0x26a0002;
inline constexpr uint32_t kAlreadyInitializedCode = 0x26a0003;
inline constexpr uint32_t kInvalidArgumentCode = 0x26a0005;
inline constexpr uint32_t kCannotResolveUserNameCode = 0x26a000f;
inline constexpr uint32_t kBufferSizeNotSupportedCode = 0x26a0013;
inline constexpr uint32_t kEncryptFailedCode = 0x26a0014;
inline constexpr uint32_t kDecryptFailedCode = 0x26a0015;
inline constexpr uint32_t kMetaNotLinkedCode = 0x26a0016;
inline constexpr uint32_t kMetaMalformedCode = 0x26a0017;
inline constexpr uint32_t kUnexpectedCryptMethodCode = 0x26a0018;
inline constexpr uint32_t kSessionNotFoundCode = 0x26a0019;
inline constexpr uint32_t kRandomBytesFailedCode = 0x26a001a;

// A record of the code whose text is the catalogue message with "{N}" replaced by
// arguments[N] (the message referenced as it stands when there are no arguments). The shared
// out-of-memory record when none can be made.
Common::Error MakeSecurityError(uint32_t code, Common::MessageId message,
                                const std::vector<std::u16string>& arguments,
                                Common::ErrorLocation location) noexcept;

}  // namespace Security
