/*
 * Computes MD5 digests over input that arrives in pieces of any size. A context goes through
 * initialisation, then updates, then finalisation; the byte count alone tells how much of its
 * buffer is in use. Updates pass whole 64-byte blocks to the block transform and keep the
 * remainder in the buffer, which the next update fills up first. Finalisation pads that remainder,
 * appends the bit length, runs the transform again and writes out the state words. The
 * single-block entry point bypasses the context, so it neither counts nor pads.
 */
#include "core/md5.h"

#include <cstring>

namespace Common {
namespace {

// Little-endian 32-bit load from any address; memcpy keeps unaligned input well-defined and
// compiles to a single load.
inline uint32_t Load32(const unsigned char* p) {
    // The bytes 01 02 03 04 give 0x04030201 on either kind of host; the swap below is needed only
    // where memory order is big-endian.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// The inverse of Load32: the lowest byte goes first, so 0x67452301 is stored as 01 23 45 67, at
// any alignment.
inline void Store32(unsigned char* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

// The count must lie between 1 and 31, because 0 would shift right by 32, which is undefined. The
// rounds below use 4 to 23.
inline uint32_t Rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// The four round functions in the forms with the shortest dependency chains: F and G select
// with one xor/and/xor instead of the and/or/not of the reference text, and G's two halves are
// added separately so that the part independent of the previous step can start early.
#define MD5_F(a, b, c, d, x, t, s)                \
    a += ((d) ^ ((b) & ((c) ^ (d)))) + (x) + (t); \
    a = Rotl(a, s) + (b)
// Adding the two halves equals or-ing them: one has bits only where d is 0 and the other only
// where d is 1, so no carry can arise between them. Like its siblings this expands to several
// statements, so it cannot be the unbraced body of an if or a loop.
#define MD5_G(a, b, c, d, x, t, s) \
    a += ((c) & ~(d)) + (x) + (t); \
    a += (b) & (d);                \
    a = Rotl(a, s) + (b)
#define MD5_H(a, b, c, d, x, t, s)      \
    a += ((b) ^ (c) ^ (d)) + (x) + (t); \
    a = Rotl(a, s) + (b)
#define MD5_I(a, b, c, d, x, t, s)         \
    a += ((c) ^ ((b) | ~(d))) + (x) + (t); \
    a = Rotl(a, s) + (b)

// Hashes BLOCKS consecutive 64-byte blocks at DATA into STATE, keeping the words in registers
// between blocks.
void TransformBlocks(uint32_t state[4], const unsigned char* data, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // With a count of 0 the loop is skipped and the state is written back unchanged.
    for (; blocks != 0; --blocks, data += 64) {
        const uint32_t x0 = Load32(data + 0), x1 = Load32(data + 4), x2 = Load32(data + 8),
                       x3 = Load32(data + 12), x4 = Load32(data + 16), x5 = Load32(data + 20),
                       x6 = Load32(data + 24), x7 = Load32(data + 28), x8 = Load32(data + 32),
                       x9 = Load32(data + 36), x10 = Load32(data + 40), x11 = Load32(data + 44),
                       x12 = Load32(data + 48), x13 = Load32(data + 52), x14 = Load32(data + 56),
                       x15 = Load32(data + 60);
        // The values before the block are kept because they are added to the result after the 64
        // steps.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Each step changes only its first argument. Rotating the argument order from call to call
        // takes the place of moving the four words around.
        MD5_F(a, b, c, d, x0, 0xd76aa478, 7);
        MD5_F(d, a, b, c, x1, 0xe8c7b756, 12);
        MD5_F(c, d, a, b, x2, 0x242070db, 17);
        MD5_F(b, c, d, a, x3, 0xc1bdceee, 22);
        MD5_F(a, b, c, d, x4, 0xf57c0faf, 7);
        MD5_F(d, a, b, c, x5, 0x4787c62a, 12);
        MD5_F(c, d, a, b, x6, 0xa8304613, 17);
        MD5_F(b, c, d, a, x7, 0xfd469501, 22);
        MD5_F(a, b, c, d, x8, 0x698098d8, 7);
        MD5_F(d, a, b, c, x9, 0x8b44f7af, 12);
        MD5_F(c, d, a, b, x10, 0xffff5bb1, 17);
        MD5_F(b, c, d, a, x11, 0x895cd7be, 22);
        MD5_F(a, b, c, d, x12, 0x6b901122, 7);
        MD5_F(d, a, b, c, x13, 0xfd987193, 12);
        MD5_F(c, d, a, b, x14, 0xa679438e, 17);
        MD5_F(b, c, d, a, x15, 0x49b40821, 22);

        // From here the message words are taken in another order: step i of this round uses word
        // (5i + 1) mod 16, giving 1, 6, 11, 0 and so on.
        MD5_G(a, b, c, d, x1, 0xf61e2562, 5);
        MD5_G(d, a, b, c, x6, 0xc040b340, 9);
        MD5_G(c, d, a, b, x11, 0x265e5a51, 14);
        MD5_G(b, c, d, a, x0, 0xe9b6c7aa, 20);
        MD5_G(a, b, c, d, x5, 0xd62f105d, 5);
        MD5_G(d, a, b, c, x10, 0x02441453, 9);
        MD5_G(c, d, a, b, x15, 0xd8a1e681, 14);
        MD5_G(b, c, d, a, x4, 0xe7d3fbc8, 20);
        MD5_G(a, b, c, d, x9, 0x21e1cde6, 5);
        MD5_G(d, a, b, c, x14, 0xc33707d6, 9);
        MD5_G(c, d, a, b, x3, 0xf4d50d87, 14);
        MD5_G(b, c, d, a, x8, 0x455a14ed, 20);
        MD5_G(a, b, c, d, x13, 0xa9e3e905, 5);
        MD5_G(d, a, b, c, x2, 0xfcefa3f8, 9);
        MD5_G(c, d, a, b, x7, 0x676f02d9, 14);
        MD5_G(b, c, d, a, x12, 0x8d2a4c8a, 20);

        // Word order (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
        MD5_H(a, b, c, d, x5, 0xfffa3942, 4);
        MD5_H(d, a, b, c, x8, 0x8771f681, 11);
        MD5_H(c, d, a, b, x11, 0x6d9d6122, 16);
        MD5_H(b, c, d, a, x14, 0xfde5380c, 23);
        MD5_H(a, b, c, d, x1, 0xa4beea44, 4);
        MD5_H(d, a, b, c, x4, 0x4bdecfa9, 11);
        MD5_H(c, d, a, b, x7, 0xf6bb4b60, 16);
        MD5_H(b, c, d, a, x10, 0xbebfbc70, 23);
        MD5_H(a, b, c, d, x13, 0x289b7ec6, 4);
        MD5_H(d, a, b, c, x0, 0xeaa127fa, 11);
        MD5_H(c, d, a, b, x3, 0xd4ef3085, 16);
        MD5_H(b, c, d, a, x6, 0x04881d05, 23);
        MD5_H(a, b, c, d, x9, 0xd9d4d039, 4);
        MD5_H(d, a, b, c, x12, 0xe6db99e5, 11);
        MD5_H(c, d, a, b, x15, 0x1fa27cf8, 16);
        MD5_H(b, c, d, a, x2, 0xc4ac5665, 23);

        // Word order 7i mod 16: 0, 7, 14, 5, 12 and so on.
        MD5_I(a, b, c, d, x0, 0xf4292244, 6);
        MD5_I(d, a, b, c, x7, 0x432aff97, 10);
        MD5_I(c, d, a, b, x14, 0xab9423a7, 15);
        MD5_I(b, c, d, a, x5, 0xfc93a039, 21);
        MD5_I(a, b, c, d, x12, 0x655b59c3, 6);
        MD5_I(d, a, b, c, x3, 0x8f0ccc92, 10);
        MD5_I(c, d, a, b, x10, 0xffeff47d, 15);
        MD5_I(b, c, d, a, x1, 0x85845dd1, 21);
        MD5_I(a, b, c, d, x8, 0x6fa87e4f, 6);
        MD5_I(d, a, b, c, x15, 0xfe2ce6e0, 10);
        MD5_I(c, d, a, b, x6, 0xa3014314, 15);
        MD5_I(b, c, d, a, x13, 0x4e0811a1, 21);
        MD5_I(a, b, c, d, x4, 0xf7537e82, 6);
        MD5_I(d, a, b, c, x11, 0xbd3af235, 10);
        MD5_I(c, d, a, b, x2, 0x2ad7d2bb, 15);
        MD5_I(b, c, d, a, x9, 0xeb86d391, 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

// The buffer is left unset, since a count of 0 means that none of its bytes are valid yet.
void Md5Init(Md5Context& context) {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.count = 0;
}

// Example: with 10 bytes pending, 200 new ones first give 54 to complete the buffer; of the
// remaining 146, two blocks (128 bytes) are hashed in place and 18 are buffered.
void Md5Update(Md5Context& context, const void* data, size_t length) {
    const auto* in = static_cast<const unsigned char*>(data);
    // Must be read before the count grows, as it is the fill level left by the earlier calls.
    size_t used = static_cast<size_t>(context.count & 63);
    context.count += length;

    if (used != 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(context.buffer + used, in, take);
        in += take;
        length -= take;
        // The block is still incomplete. Returning here also keeps the copy at the end, which
        // writes to the start of the buffer, from being reached with bytes pending.
        if (used + take < 64) return;
        TransformBlocks(context.state, context.buffer, 1);
    }
    if (length >= 64) {
        TransformBlocks(context.state, in, length / 64);
        in += length & ~size_t{63};
        length &= 63;
    }
    if (length != 0) std::memcpy(context.buffer, in, length);
}

void Md5Final(Md5Context& context, unsigned char out[16]) {
    // The length field is in bits, modulo 2^64, and covers the message only, so it is taken before
    // any padding.
    const uint64_t bits = context.count << 3;
    size_t used = static_cast<size_t>(context.count & 63);

    // There is room for this byte, because an update never leaves a full block pending: at most 63
    // bytes are in use.
    context.buffer[used++] = 0x80;
    // The last 8 bytes of the final block belong to the length. A remainder of 55 bytes plus the
    // marker makes 56 and still fits; 56 plus the marker makes 57, so this block is zero-filled
    // and hashed and the length goes into another one.
    if (used > 56) {
        std::memset(context.buffer + used, 0, 64 - used);
        TransformBlocks(context.state, context.buffer, 1);
        used = 0;
    }
    std::memset(context.buffer + used, 0, 56 - used);
    // The low half of the length comes first, matching the byte order within each word.
    Store32(context.buffer + 56, static_cast<uint32_t>(bits));
    Store32(context.buffer + 60, static_cast<uint32_t>(bits >> 32));
    TransformBlocks(context.state, context.buffer, 1);

    // Has to come before the wipe below, which also clears the state.
    for (int i = 0; i < 4; ++i) Store32(out + 4 * i, context.state[i]);
    // The context holds what was hashed (the last partial block, the state); wipe it so that
    // digests of secrets leave nothing behind.
    explicit_bzero(&context, sizeof context);
}

void Md5Transform(uint32_t state[4], const unsigned char block[64]) {
    TransformBlocks(state, block, 1);
}

}  // namespace Common
