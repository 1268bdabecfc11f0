#pragma once

// The two primitives the protected-storage code shares: a reversible, length-keeping scrambling
// of bytes under the build's scrambling key setting (Blowfish in CFB mode with 64-bit feedback,
// from OpenSSL's legacy provider), and a Base64 encoder into 8-bit text with a caller-given
// alphabet.

#include <cstdint>

#include "files/shared_buffer.h"

namespace FileUtils {

inline constexpr uint32_t kScramblerUnavailableCode = 0x25E0014;
inline constexpr uint32_t kScramblingFailedCode = 0x25E0015;

// The size bytes at data scrambled (scramble nonzero) or unscrambled (0) into a new wiping
// buffer of the same size; every call starts from the same key state, so equal input gives
// equal output. The empty buffer for size 0. Throws 0x25E0014 when OpenSSL's legacy provider
// (the home of Blowfish in OpenSSL 3) cannot be loaded, 0x25E0015 when OpenSSL fails
// otherwise, std::bad_alloc when memory is short.
SharedBuffer ScrambleBuffer(const void* data, uint64_t size, int scramble);

// Writes the Base64 form of [begin, end) with the 64-character alphabet to out: 4 characters
// per 3 bytes, a final 1 or 2 bytes giving 2 or 3 characters followed by "==" or "=" when pad
// is set; no line breaks, no terminator. out needs room for 4 characters per started group of
// 3 bytes. Returns the position after the last character written; cannot fail.
char* EncodeBase64(char* out, const uint8_t* begin, const uint8_t* end, const char* alphabet,
                   bool pad);

}  // namespace FileUtils
