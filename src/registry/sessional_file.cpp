#include "registry/sessional_file.h"

#include <string.h>

#include <cstring>
#include <utility>

#include "core/base64.h"
#include "core/guid.h"
#include "core/md5.h"
#include "core/text_conversion.h"
#include "files/lock_file.h"
#include "files/path.h"
#include "files/scramble.h"
#include "files/whole_file.h"
#include "registry/security_client.h"

namespace FileUtils {
namespace {

// The key material of the whole file lives in ".secmeta"; neither file is for other eyes.
constexpr uint32_t kSecretFileMode = 0600;
constexpr uint64_t kKeyByteCount = 128;

// The session key record's header: magic, header size, meta length, key length, method 0.
constexpr uint32_t kRecordMagic = 0xFFABCDEF;
constexpr uint32_t kRecordHeaderSize = 20;
constexpr uint32_t kRecordCryptMethod = 0;

std::u16string CompanionPath(const std::u16string& directory, const std::u16string& name,
                             const char16_t* suffix) {
    return JoinPath(directory, name + suffix);
}

void WriteLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The digest in the identifier's text form: bytes 0-3, 4-5 and 6-7 little-endian numbers.
std::string DigestText(const unsigned char digest[16]) {
    Common::Guid guid{};
    guid.Data1 = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                 static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
    guid.Data2 = static_cast<uint16_t>(digest[4] | digest[5] << 8);
    guid.Data3 = static_cast<uint16_t>(digest[6] | digest[7] << 8);
    std::memcpy(guid.Data4, digest + 8, 8);
    return Common::GuidToString(guid);
}

void ThrowIfFailed(const Common::Error& error) {
    if (!error.IsSuccess()) throw error;
}

// The scrambled session key record of a new file: 128 random key bytes and the meta text
// {"MD5":"<their digest>","Key":"<name>"} in Base64.
SharedBuffer MakeMetaRecord(const std::u16string& name) {
    SharedBuffer keyBytes;
    Common::Error error;
    SecurityRandBytes(kKeyByteCount, keyBytes, error);
    ThrowIfFailed(error);

    unsigned char digest[16];
    Common::Md5Context md5;
    Common::Md5Init(md5);
    Common::Md5Update(md5, keyBytes.Data(), static_cast<size_t>(keyBytes.Size()));
    Common::Md5Final(md5, digest);

    std::string utf8Name;
    Common::Utf16ToUtf8(utf8Name, name.c_str());
    const std::string json =
        "{\"MD5\":\"" + DigestText(digest) + "\",\"Key\":\"" + utf8Name + "\"}";
    const auto metaLength = static_cast<uint32_t>(Common::Base64EncodedLength(json.size()));

    SharedBuffer record = SharedBuffer::Allocate(kRecordHeaderSize + metaLength + kKeyByteCount,
                                                 SharedBuffer::Wipe::Yes);
    uint8_t* p = record.Data();
    WriteLe32(p, kRecordMagic);
    WriteLe32(p + 4, kRecordHeaderSize);
    WriteLe32(p + 8, metaLength);
    WriteLe32(p + 12, static_cast<uint32_t>(kKeyByteCount));
    WriteLe32(p + 16, kRecordCryptMethod);
    const auto* jsonBytes = reinterpret_cast<const uint8_t*>(json.data());
    EncodeBase64(reinterpret_cast<char*>(p + kRecordHeaderSize), jsonBytes, jsonBytes + json.size(),
                 Common::kBase64Alphabet, true);
    std::memcpy(p + kRecordHeaderSize + metaLength, keyBytes.Data(), kKeyByteCount);
    return ScrambleBuffer(record.Data(), record.Size(), 1);
}

// Opens the session of the file unless sessionId holds one already, creating ".secmeta" first
// when createMeta is set and it is missing; returns the session id. Holds the exclusive lock
// for the whole step, so that two processes never both write a ".secmeta".
uint32_t PrepareSession(Common::Mutex& mutex, uint32_t& sessionId, const std::u16string& directory,
                        const std::u16string& name, bool createMeta) {
    Common::MutexGuard guard(mutex);
    if (sessionId != 0) return sessionId;

    const FileLockHandle lockHandle(CompanionPath(directory, name, u".seclock"));
    const FileWriteLock lock(lockHandle);
    const std::u16string metaPath = CompanionPath(directory, name, u".secmeta");
    if (createMeta && !FileExist(metaPath))
        WriteBinaryBuffer(metaPath, MakeMetaRecord(name), kSecretFileMode);
    // The record holds the file's key: its bytes are wiped like every other key buffer.
    const SharedBuffer meta = ReadBinaryFile(metaPath, SharedBuffer::Wipe::Yes);

    uint32_t id = 0;
    std::u16string keyText;
    Common::Error error;
    SecurityOpenSession(meta.Data(), meta.Size(), id, keyText, error);
    explicit_bzero(keyText.data(), keyText.size() * sizeof(char16_t));
    ThrowIfFailed(error);
    sessionId = id;
    return id;
}

}  // namespace

SessionalEncryptor::SessionalEncryptor(std::u16string directory, std::u16string name)
    : directory_(std::move(directory)), name_(std::move(name)) {}

SessionalEncryptor::~SessionalEncryptor() {
    if (sessionId_ != 0) SecurityCloseSession(sessionId_);
}

void SessionalEncryptor::Encrypt(const SharedBuffer& content) {
    const uint32_t id = PrepareSession(mutex_, sessionId_, directory_, name_, true);
    SharedBuffer encrypted;
    Common::Error error;
    SecurityEncryptSessionData(id, content.Data(), content.Size(), encrypted, error);
    ThrowIfFailed(error);

    const FileLockHandle lockHandle(CompanionPath(directory_, name_, u".seclock"));
    const FileWriteLock lock(lockHandle);
    WriteBinaryBuffer(CompanionPath(directory_, name_, u".secdata"), encrypted, kSecretFileMode);
}

SessionalDecryptor::SessionalDecryptor(std::u16string directory, std::u16string name)
    : directory_(std::move(directory)), name_(std::move(name)) {}

SessionalDecryptor::~SessionalDecryptor() {
    if (sessionId_ != 0) SecurityCloseSession(sessionId_);
}

SharedBuffer SessionalDecryptor::Decrypt() {
    const uint32_t id = PrepareSession(mutex_, sessionId_, directory_, name_, false);
    SharedBuffer encrypted;
    {
        const FileLockHandle lockHandle(CompanionPath(directory_, name_, u".seclock"));
        const FileReadLock lock(lockHandle);
        encrypted = ReadBinaryFile(CompanionPath(directory_, name_, u".secdata"));
    }
    SharedBuffer plain;
    Common::Error error;
    SecurityDecryptSessionData(id, encrypted.Data(), encrypted.Size(), plain, error);
    ThrowIfFailed(error);
    return plain;
}

}  // namespace FileUtils
