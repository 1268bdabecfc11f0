#pragma once

// Session-encrypted files: a small secret kept encrypted on disk by the security library under
// a session whose key material is drawn at random once per file. Three companion files share a
// directory and a base name: "<name>.seclock" (the empty lock file ordering access between
// processes), "<name>.secmeta" (the session key record: 128 random key bytes and a meta text,
// scrambled with the build's scrambling key) and "<name>.secdata" (the encrypted content).
// ".secmeta" is written once, by the first encryptor that finds it missing, and reused by every
// later writer and reader; ".secmeta" and ".secdata" are created with permission bits 0600 and
// replaced through a new file that is flushed and renamed, never truncated.
//
// The security library is reached through its flat interface (registry/security_client.h):
// the program links agent_registry and calls Security::Initialize before the first use. Every
// failure is thrown as Common::Error: the security library's errors and the whole-file and
// lock-file errors unchanged.

#include <cstdint>
#include <string>

#include "core/thread.h"
#include "files/shared_buffer.h"

namespace FileUtils {

// Writes the content of a session-encrypted file.
class SessionalEncryptor {
  public:
    // Names the file by its directory and base name; touches no file.
    SessionalEncryptor(std::u16string directory, std::u16string name);
    // Closes the object's session, if one was opened.
    virtual ~SessionalEncryptor();
    SessionalEncryptor(const SessionalEncryptor&) = delete;
    SessionalEncryptor& operator=(const SessionalEncryptor&) = delete;

    // Stores content encrypted in ".secdata", creating ".secmeta" when it does not exist yet.
    // Throws the security library's error (e.g. 0x26a0002 before initialisation, 0x26a0016 or
    // 0x26a0017 for a damaged ".secmeta", 0x26a0013 for content above 1 MiB) or the file
    // helpers' (e.g. 0x25E000A, 0x25E0013); a failure while opening the session leaves none
    // opened, so the next call tries again.
    void Encrypt(const SharedBuffer& content);

  private:
    uint32_t sessionId_ = 0;
    std::u16string directory_;
    std::u16string name_;
    Common::Mutex mutex_;  // guards sessionId_
};

// Reads the content of a session-encrypted file back.
class SessionalDecryptor {
  public:
    // Names the file by its directory and base name; touches no file.
    SessionalDecryptor(std::u16string directory, std::u16string name);
    // Closes the object's session, if one was opened.
    virtual ~SessionalDecryptor();
    SessionalDecryptor(const SessionalDecryptor&) = delete;
    SessionalDecryptor& operator=(const SessionalDecryptor&) = delete;

    // The plain content of ".secdata". Throws 0x25E000B "Cannot open file." when ".secmeta"
    // or ".secdata" is missing, the security library's error when either is damaged.
    SharedBuffer Decrypt();

  private:
    uint32_t sessionId_ = 0;
    std::u16string directory_;
    std::u16string name_;
    Common::Mutex mutex_;  // guards sessionId_
};

}  // namespace FileUtils
