/*
 * Packs a meta text and a payload into one blob behind a fixed header, and takes such blobs apart
 * again. For session data, MakeSessionalMeta derives the meta from the payload bytes exactly as
 * stored, and MakeEncryptedBlob joins the two. On the way back ParseEncryptedData checks the
 * header and copies the parts out, after which VerifySessionalData or LoadSessionKey interprets
 * the meta. Parsing alone does not compare the digest, so a caller that relies on it has to call
 * VerifySessionalData too. The functions encrypt nothing themselves and share no state between
 * calls.
 */
#include "registry/encrypted_blob.h"

#include <json/json.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/catalogue.h"
#include "core/guid.h"
#include "core/md5.h"
#include "core/text_conversion.h"
#include "files/scramble.h"
#include "registry/json_text.h"
#include "registry/security_error.h"

namespace Security {
namespace {

using FileUtils::SharedBuffer;

// Assembles the value byte by byte, so it depends neither on the host's byte order nor on the
// alignment of p; four readable bytes are required.
uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of ReadLe32: 20 is stored as the bytes 14 00 00 00 in hexadecimal.
void WriteLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Md5(const SharedBuffer& data, unsigned char digest[16]) {
    Common::Md5Context context;
    Common::Md5Init(context);
    // Empty data skips only the update; the final step still runs and yields the regular MD5 of an
    // empty message.
    if (data.Size()) Common::Md5Update(context, data.Data(), static_cast<size_t>(data.Size()));
    Common::Md5Final(context, digest);
}

// The digest bytes in the identifier's layout: bytes 0-3, 4-5 and 6-7 little-endian numbers.
Common::Guid DigestToGuid(const unsigned char digest[16]) {
    Common::Guid guid{};
    guid.Data1 = ReadLe32(digest);
    // The bytes 34 12 give 0x1234. The operands are promoted to int, and the result is at most
    // 0xFFFF, so the cast loses nothing.
    guid.Data2 = static_cast<uint16_t>(digest[4] | digest[5] << 8);
    guid.Data3 = static_cast<uint16_t>(digest[6] | digest[7] << 8);
    std::memcpy(guid.Data4, digest + 8, 8);
    return guid;
}

// Exactly undoes DigestToGuid, so a digest that went through GUID form can be compared byte for
// byte with a fresh one.
void GuidToDigest(const Common::Guid& guid, unsigned char digest[16]) {
    WriteLe32(digest, guid.Data1);
    digest[4] = static_cast<unsigned char>(guid.Data2);
    digest[5] = static_cast<unsigned char>(guid.Data2 >> 8);
    digest[6] = static_cast<unsigned char>(guid.Data3);
    digest[7] = static_cast<unsigned char>(guid.Data3 >> 8);
    std::memcpy(digest + 8, guid.Data4, 8);
}

// The header checks that need the whole header: room for the parts and the method.
void VerifyCryptHeader(uint32_t expectedMethod, const uint8_t* data, uint64_t size) {
    // Widening the first operand makes the whole sum 64-bit. With a header size of 20 and parts of
    // 0xFFFFFFFF and 1 bytes, a 32-bit sum would wrap to 20 and pass, whereas this one is
    // 4294967316.
    const uint64_t end = uint64_t{ReadLe32(data + 4)} + ReadLe32(data + 8) + ReadLe32(data + 12);
    if (end > size)
        throw MakeSecurityError(kMetaMalformedCode, Common::Msg::SecurityMetaMalformed, {},
                                ERROR_LOCATION());
    // Offset 16 is readable because the caller has already refused blobs of 20 bytes or fewer.
    const uint32_t method = ReadLe32(data + 16);
    if (method != expectedMethod)
        throw MakeSecurityError(kUnexpectedCryptMethodCode,
                                Common::Msg::SecurityUnexpectedCryptMethod,
                                {Common::MakeUString(std::to_string(method).c_str()),
                                 Common::MakeUString(std::to_string(expectedMethod).c_str())},
                                ERROR_LOCATION());
}

// The meta text decoded and parsed; null when it is not strict Base64 of a JSON object.
std::unique_ptr<Json::Value> ParseMeta(const SharedBuffer& meta) {
    const std::string text = DecodeBase64Text(meta);
    // An empty result stands for malformed Base64 as well as for no content; neither can hold a
    // JSON object.
    if (text.empty()) return nullptr;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    auto root = std::make_unique<Json::Value>();
    std::string errors;
    // Arrays and plain values are valid JSON but are refused here, because the callers look up
    // members with find, which needs an object.
    if (!Common::ParseJsonText(builder, text, *root, errors) || !root->isObject()) return nullptr;
    return root;
}

}  // namespace

SharedBuffer MakeEncryptedBlob(uint32_t cryptMethod, const SharedBuffer& meta,
                               const SharedBuffer& payload) {
    // A length that does not fit its field would make the header lie about the parts.
    if (meta.Size() > UINT32_MAX || payload.Size() > UINT32_MAX)
        throw MakeSecurityError(kInvalidArgumentCode, Common::Msg::SecurityInvalidArgument, {},
                                ERROR_LOCATION());
    // Both sizes fit in 32 bits by now, so this 64-bit sum cannot overflow. A meta of 64 bytes and
    // a payload of 100 give 184 bytes, with the payload starting at offset 84.
    SharedBuffer blob = SharedBuffer::Allocate(kBlobHeaderSize + meta.Size() + payload.Size(),
                                               SharedBuffer::Wipe::Yes);
    uint8_t* p = blob.Data();
    WriteLe32(p, kBlobMagic);
    WriteLe32(p + 4, kBlobHeaderSize);
    WriteLe32(p + 8, static_cast<uint32_t>(meta.Size()));
    WriteLe32(p + 12, static_cast<uint32_t>(payload.Size()));
    WriteLe32(p + 16, cryptMethod);
    // Empty parts are skipped because memcpy must not be given a null pointer, even for zero
    // bytes.
    if (meta.Size()) std::memcpy(p + kBlobHeaderSize, meta.Data(), meta.Size());
    if (payload.Size())
        std::memcpy(p + kBlobHeaderSize + meta.Size(), payload.Data(), payload.Size());
    return blob;
}

ParsedBlob ParseEncryptedData(uint32_t expectedMethod, const uint8_t* data, uint64_t size) {
    // The magic is read next and needs four bytes.
    if (size <= 3) throw Common::Error(kInternalErrorCode, ERROR_LOCATION());
    // A blob of exactly 20 bytes, a header with two empty parts, is refused here too.
    if (ReadLe32(data) != kBlobMagic || size <= kBlobHeaderSize)
        throw MakeSecurityError(kMetaNotLinkedCode, Common::Msg::SecurityMetaNotLinked, {},
                                ERROR_LOCATION());
    const uint32_t headerSize = ReadLe32(data + 4);
    // A smaller header size would make part A overlap the header fields.
    if (headerSize < kBlobHeaderSize)
        throw MakeSecurityError(kMetaMalformedCode, Common::Msg::SecurityMetaMalformed, {},
                                ERROR_LOCATION());
    // Has to come before the copies below: it proves that header, meta and payload together lie
    // within size.
    VerifyCryptHeader(expectedMethod, data, size);
    const uint32_t metaSize = ReadLe32(data + 8);
    const uint32_t payloadSize = ReadLe32(data + 12);
    ParsedBlob blob;
    // Part A starts at the stored header size, not at 20: with a header size of 24 the four extra
    // bytes are passed over.
    blob.meta = SharedBuffer::Copy(data + headerSize, metaSize, SharedBuffer::Wipe::Yes);
    blob.payload =
        SharedBuffer::Copy(data + headerSize + metaSize, payloadSize, SharedBuffer::Wipe::Yes);
    return blob;
}

SharedBuffer MakeSessionalMeta(const SharedBuffer& data) {
    unsigned char digest[16];
    Md5(data, digest);
    Json::Value root(Json::objectValue);
    root["MD5"] = Common::GuidToString(DigestToGuid(digest));
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put the object on one line without extra spaces.
    builder["indentation"] = "";
    std::string json = Json::writeString(builder, root);
    while (!json.empty() && (json.back() == ' ' || json.back() == '\r' || json.back() == '\n'))
        json.pop_back();
    const auto* begin = reinterpret_cast<const uint8_t*>(json.data());
    // The encoder is given no output limit, so the buffer must have the full encoded length
    // beforehand.
    SharedBuffer meta = SharedBuffer::Allocate(Common::Base64EncodedLength(json.size()));
    FileUtils::EncodeBase64(reinterpret_cast<char*>(meta.Data()), begin, begin + json.size(),
                            Common::kBase64Alphabet, true);
    return meta;
}

void VerifySessionalData(const ParsedBlob& blob) {
    const std::unique_ptr<Json::Value> root = ParseMeta(blob.meta);
    const Json::Value* md5 = root ? root->find("MD5", "MD5" + 3) : nullptr;
    Common::Guid guid{};
    unsigned char expected[16] = {};
    // From here each step runs only if the one before succeeded, so every kind of failure ends in
    // the single throw below.
    bool valid = md5 && md5->isString();
    if (valid) {
        const std::string text = md5->asString();
        valid = Common::IsGuidText(text.c_str()) && Common::GuidFromString(guid, text.c_str());
    }
    if (valid) {
        // Comparing bytes rather than text makes the letter case of the GUID irrelevant.
        GuidToDigest(guid, expected);
        static const unsigned char kZeros[16] = {};
        valid = std::memcmp(expected, kZeros, 16) != 0;
    }
    if (valid) {
        unsigned char actual[16];
        Md5(blob.payload, actual);
        valid = std::memcmp(expected, actual, 16) == 0;
    }
    if (!valid)
        throw MakeSecurityError(kMetaMalformedCode, Common::Msg::SecurityMetaMalformed, {},
                                ERROR_LOCATION());
}

std::u16string LoadSessionKey(const ParsedBlob& blob) {
    const std::unique_ptr<Json::Value> root = ParseMeta(blob.meta);
    const Json::Value* key = root ? root->find("Key", "Key" + 3) : nullptr;
    // Stays empty when the meta is unusable, the member is missing or it has another type, so the
    // one check on wide covers these cases as well as an empty key.
    std::string text;
    if (key && key->isString())
        text = key->asString();
    else if (key && key->isBool())
        text = key->asBool() ? "true" : "false";
    std::u16string wide;
    Common::Utf8ToUtf16(wide, text.data(), text.size());
    if (wide.empty())
        throw MakeSecurityError(kMetaMalformedCode, Common::Msg::SecurityMetaMalformed, {},
                                ERROR_LOCATION());
    return wide;
}

std::string DecodeBase64Text(const SharedBuffer& text) {
    // Bytes widen one to one; those above 127 are invalid for the core's decoder as for us.
    const uint64_t length = text.Size();
    std::u16string units(text.Data(), text.Data() + length);
    // Four characters decode to at most three bytes, and the added 6 rounds up with room to spare:
    // 64 characters reserve 49 bytes for at most 48.
    std::string bytes((length * 3 + 6) / 4, '\0');
    uint8_t* out = reinterpret_cast<uint8_t*>(bytes.data());
    const uint8_t* end = Common::Base64DecodeFromUtf16(out, units.data(), units.data() + length,
                                                       Common::kBase64DecodeTable.data());
    if (!end) return {};
    // Cuts off the spare room, and what padding and skipped whitespace left unused, so the size is
    // the decoded length.
    bytes.resize(static_cast<size_t>(end - out));
    return bytes;
}

}  // namespace Security
