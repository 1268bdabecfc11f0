#pragma once

// The encrypted blob of the security library: a 20-byte header (little-endian 32-bit magic
// 0xFFABCDEF, header size, lengths of parts A and B, crypt method), part A and part B. Part A is
// the meta text, the Base64 form of a JSON object whose "MD5" member is the digest of part B in
// GUID text form (and whose "Key" member, in session key records, is the record's key text);
// part B is the payload. Crypt method 0 is a session key record, 3 session-encrypted data.
// Failures are thrown as Common::Error of facility 0x26A.

#include <cstdint>
#include <string>

#include "files/shared_buffer.h"

namespace Security {

inline constexpr uint32_t kBlobMagic = 0xFFABCDEF;
inline constexpr uint32_t kBlobHeaderSize = 20;
inline constexpr uint32_t kCryptMethodSessionKey = 0;
inline constexpr uint32_t kCryptMethodSessionData = 3;

// The two parts of a parsed blob, copied out of it into wiping buffers.
struct ParsedBlob {
    FileUtils::SharedBuffer meta;     // part A
    FileUtils::SharedBuffer payload;  // part B
};

// The blob of the parts: header (header size 20), part A, part B; 20 + A + B bytes. Throws
// 0x26a0005 when a part is longer than its 32-bit length field, std::bad_alloc when memory is
// short.
FileUtils::SharedBuffer MakeEncryptedBlob(uint32_t cryptMethod, const FileUtils::SharedBuffer& meta,
                                          const FileUtils::SharedBuffer& payload);

// The parts of the blob of size bytes at data; extra header bytes (header size above 20) and
// bytes after the parts are skipped. Throws 0x26a0001 (no text) for fewer than 4 bytes,
// 0x26a0016 for another magic or no room for the header, 0x26a0017 for a header size below 20
// or parts beyond the end, 0x26a0018 ("{0}" the blob's method, "{1}" the expected one) for a
// crypt method other than expectedMethod.
ParsedBlob ParseEncryptedData(uint32_t expectedMethod, const uint8_t* data, uint64_t size);

// The meta text of data: the Base64 form (standard alphabet, padded) of the compact JSON object
// {"MD5":"<digest of data as GUID text>"}, 64 characters. Throws std::bad_alloc when memory is
// short.
FileUtils::SharedBuffer MakeSessionalMeta(const FileUtils::SharedBuffer& data);

// Checks the payload against the "MD5" member of the meta text (either case of hexadecimal
// digits). Throws 0x26a0017 when the meta text is not strict Base64 of a JSON object with an
// "MD5" GUID text that is not all zeros, or the digest differs.
void VerifySessionalData(const ParsedBlob& blob);

// The "Key" member of the meta text ("true" or "false" for a boolean) as UTF-16. Throws
// 0x26a0017 when the meta text is not strict Base64 of a JSON object, or "Key" is missing, of
// another type or empty.
std::u16string LoadSessionKey(const ParsedBlob& blob);

// The bytes of the strict Base64 text (standard alphabet, '=' padding required; tab, line
// feed, carriage return and space skipped anywhere); empty when it is malformed or decodes to
// nothing.
std::string DecodeBase64Text(const FileUtils::SharedBuffer& text);

}  // namespace Security
