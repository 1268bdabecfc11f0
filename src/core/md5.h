#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

// Running state of one MD5 digest (RFC 1321).
struct Md5Context {
    uint32_t state[4];         // the words A, B, C, D
    uint64_t count;            // bytes fed so far
    unsigned char buffer[64];  // bytes of the current, incomplete block
};

// Starts a digest: sets the initial words and a byte count of 0. Cannot fail.
void Md5Init(Md5Context& context);

// Feeds LENGTH bytes at DATA; complete blocks are hashed straight from DATA when no partial block
// is pending. Cannot fail.
void Md5Update(Md5Context& context, const void* data, size_t length);

// Pads the input, writes the 16 digest bytes to OUT and clears the whole context to zeros (it
// must be initialised again before reuse). Cannot fail.
void Md5Final(Md5Context& context, unsigned char out[16]);

// Applies the MD5 block transform of one 64-byte BLOCK to STATE. Cannot fail.
void Md5Transform(uint32_t state[4], const unsigned char block[64]);

}  // namespace Common
