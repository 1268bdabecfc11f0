/*
 * Packs a user name and password into one heap block and gives it out a single time. The provider
 * creates a handler and fills it for the password method; GetData then copies the block to the
 * caller and wipes it, and the destructor wipes whatever was not collected.
 */
#include "core/client_auth.h"

#include <string.h>

#include <new>

namespace Common {
namespace {

constexpr int32_t kMethodPassword = 0;
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultFailed = 2;

size_t Units(const char16_t* text) {
    size_t n = 0;
    if (text != nullptr) {
        while (text[n] != u'\0') ++n;
    }
    return n;
}

class DefClientAuthHandler final : public ClientAuthHandler {
  public:
    explicit DefClientAuthHandler(int32_t method) : method_(method) {}

    ~DefClientAuthHandler() override { Wipe(); }

    // Takes the credentials straight into the handler's own block, so that no other copy is
    // left behind in freed memory.
    bool Fill(const char16_t* user, const char16_t* password) {
        // For "ab" and "xyz" this is 2 + 1 + 3 + 1 = 7 units, 14 bytes, with the password starting
        // at unit 3.
        const size_t userUnits = Units(user);
        const size_t passwordUnits = Units(password);
        const size_t units = userUnits + 1 + passwordUnits + 1;
        auto* block = new (std::nothrow) char16_t[units];
        if (block == nullptr) return false;
        // A null text has length 0, and memcpy must not be given a null pointer even for no bytes.
        if (userUnits != 0) memcpy(block, user, userUnits * sizeof(char16_t));
        block[userUnits] = u'\0';
        if (passwordUnits != 0)
            memcpy(block + userUnits + 1, password, passwordUnits * sizeof(char16_t));
        block[units - 1] = u'\0';
        buffer_ = block;
        length_ = static_cast<uint32_t>(units * sizeof(char16_t));
        return true;
    }

    uint32_t GetSize() const override { return length_; }

    int32_t GetData(const void*, const void*, void* destination, uint32_t* length) override {
        // Answered before the arguments are checked, so null pointers are accepted here and
        // *length stays as it was.
        if (method_ == 32 || method_ == 64) return kResultOk;
        if (buffer_ == nullptr || length == nullptr || destination == nullptr) return kResultFailed;
        // Nothing is wiped on this path, so the caller can try again with a buffer of GetSize()
        // bytes.
        if (*length < length_) return kResultFailed;
        memcpy(destination, buffer_, length_);
        *length = length_;
        Wipe();
        return kResultOk;
    }

  private:
    void Wipe() {
        if (buffer_ == nullptr) return;
        // A plain memset just before delete[] could be optimised away; explicit_bzero is not.
        explicit_bzero(buffer_, length_);
        delete[] buffer_;
        // Makes a second Wipe do nothing and a second GetData fail; length_ stays for GetSize.
        buffer_ = nullptr;
    }

    char16_t* buffer_ = nullptr;
    uint32_t length_ = 0;
    int32_t method_;
};

class DefClientAuthProvider final : public ClientAuthProvider {
  public:
    int32_t GetCapabilities() const override { return 64; }

    ClientAuthHandler* CreateHandler(int32_t method, const void*, const char16_t* user,
                                     const char16_t* password) override {
        auto* handler = new (std::nothrow) DefClientAuthHandler(method);
        if (handler == nullptr) return nullptr;
        // A failed Fill discards the handler, so a password handler that is returned does hold its
        // credentials.
        if (method == kMethodPassword && !handler->Fill(user, password)) {
            delete handler;
            return nullptr;
        }
        return handler;
    }
};

DefClientAuthProvider g_defaultProvider;

}  // namespace

ClientAuthProvider& GetDefaultClientAuthProvider() {
    return g_defaultProvider;
}

}  // namespace Common
