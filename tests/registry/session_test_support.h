#pragma once

// Helpers of the security-library tests: byte strings and buffers, session key records made
// from chosen key bytes and meta texts, hexadecimal text for the openssl tool, and an error's
// function name and cause.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/guid.h"
#include "core/md5.h"
#include "core/text_conversion.h"
#include "files/scramble.h"
#include "files/shared_buffer.h"
#include "registry/encrypted_blob.h"

namespace SessionTest {

using Bytes = std::vector<uint8_t>;
using FileUtils::SharedBuffer;

inline SharedBuffer Buffer(const Bytes& bytes) {
    return SharedBuffer::Copy(bytes.data(), bytes.size());
}
inline SharedBuffer Buffer(const std::string& text) {
    return SharedBuffer::Copy(text.data(), text.size());
}
inline Bytes ToBytes(const SharedBuffer& buffer) {
    return Bytes(buffer.Data(), buffer.Data() + buffer.Size());
}

// count bytes of a fixed pseudo-random sequence chosen by seed.
inline Bytes Pattern(size_t count, uint32_t seed) {
    Bytes bytes(count);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

inline std::string Hex(const uint8_t* data, size_t size) {
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        hex += digits;
    }
    return hex;
}
inline std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// The MD5 digest of the bytes in the identifier's text form (bytes 0-3, 4-5, 6-7 read as
// little-endian numbers), as the meta texts carry it.
inline std::string Md5GuidText(const Bytes& bytes) {
    Common::Md5Context context;
    Common::Md5Init(context);
    if (!bytes.empty()) Common::Md5Update(context, bytes.data(), bytes.size());
    unsigned char d[16];
    Common::Md5Final(context, d);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(d[0] | d[1] << 8 | d[2] << 16 | uint32_t{d[3]} << 24),
                  static_cast<unsigned>(d[4] | d[5] << 8), static_cast<unsigned>(d[6] | d[7] << 8),
                  d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
    return text;
}

// The Base64 text (standard alphabet, padded) of the bytes.
inline std::string Base64(const std::string& bytes) {
    std::string text(Common::Base64EncodedLength(bytes.size()), '\0');
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    FileUtils::EncodeBase64(text.data(), begin, begin + bytes.size(), Common::kBase64Alphabet,
                            true);
    return text;
}

// A crypt-method-0 blob of the JSON meta text and key bytes, scrambled as it is stored unless
// told otherwise.
inline SharedBuffer KeyRecordWithJson(const std::string& json, const Bytes& keyBytes,
                                      bool scramble = true) {
    const SharedBuffer plain = Security::MakeEncryptedBlob(Security::kCryptMethodSessionKey,
                                                           Buffer(Base64(json)), Buffer(keyBytes));
    return scramble ? FileUtils::ScrambleBuffer(plain.Data(), plain.Size(), 1) : plain;
}

// The session key record of the key bytes with the key text, as a writer makes it.
inline SharedBuffer KeyRecord(const Bytes& keyBytes, const std::string& keyText = "MOK",
                              bool scramble = true) {
    return KeyRecordWithJson(
        "{\"MD5\":\"" + Md5GuidText(keyBytes) + "\",\"Key\":\"" + keyText + "\"}", keyBytes,
        scramble);
}

// The ciphertext (part B) of a session-data blob.
inline Bytes Ciphertext(const SharedBuffer& blob) {
    const Security::ParsedBlob parsed =
        Security::ParseEncryptedData(Security::kCryptMethodSessionData, blob.Data(), blob.Size());
    return ToBytes(parsed.payload);
}

// A session-data blob around a ciphertext, with its correct meta text.
inline SharedBuffer DataBlob(const Bytes& ciphertext) {
    const SharedBuffer payload = Buffer(ciphertext);
    return Security::MakeEncryptedBlob(Security::kCryptMethodSessionData,
                                       Security::MakeSessionalMeta(payload), payload);
}

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteFileBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string U8(const std::u16string& text) {
    return Common::ConvertToUtf8(text);
}

// The function name of an error's first record, or "".
inline std::string Function(const Common::Error& error) {
    const Common::ErrorRecord* record = error.Record();
    return record && record->location.function ? record->location.function : "";
}

// The cause of an error (its chain from the second record on), or success.
inline Common::Error Cause(const Common::Error& error) {
    const Common::ErrorRecord* record = error.Record();
    return record && record->next ? Common::Error::FromRecord(record->next) : Common::Error();
}

}  // namespace SessionTest
