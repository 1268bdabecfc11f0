/*
 * Encrypts and decrypts strings and byte vectors, both through BlowfishTransform. Strings take the
 * longer path: marker and text are laid out as bytes, encrypted together and written as Base64,
 * and reading undoes these steps in reverse. A cipher failure comes back as an empty result, which
 * the reading side also gives for a stored empty string. The class holds no state, so calls need
 * no order.
 */
#include "registry/obscurer.h"

#include "core/assertion.h"
#include "core/base64.h"
#include "core/error.h"
#include "files/scramble.h"
#include "registry/encrypted_blob.h"
#include "registry/protected_storage_settings.h"

namespace Serialization {
namespace {

using FileUtils::SharedBuffer;

// Counts the whole array, just as the loop in ObscureString writes it, so both directions agree on
// 11 units, or 22 bytes.
constexpr size_t kMarkerUnits = sizeof detail::kObscurerMarker / sizeof(char16_t);
static_assert(kMarkerUnits == 11);

// Blowfish CFB-64 over the whole input in one run, so the output has the input's length;
// empty when the cipher cannot be had.
std::vector<uint8_t> BlowfishTransform(const uint8_t* data, size_t size, bool encrypt) {
    if (size == 0) return {};
    SharedBuffer output;
    try {
        output = FileUtils::ScrambleBuffer(data, size, encrypt ? 1 : 0);
    } catch (const Common::Error&) {
        return {};
    }
    return std::vector<uint8_t>(output.Data(), output.Data() + output.Size());
}

class BlowfishObscurer final : public Obscurer {
  public:
    std::u16string ObscureString(const std::u16string& text) const override {
        std::vector<uint8_t> plain;
        plain.reserve(2 * (kMarkerUnits + text.size()));
        // Low byte first whatever the host's byte order: 0x0416 is stored as 16 04, the order
        // UnobscureString reassembles.
        const auto append = [&plain](char16_t unit) {
            plain.push_back(static_cast<uint8_t>(unit));
            plain.push_back(static_cast<uint8_t>(unit >> 8));
        };
        for (const char16_t unit : detail::kObscurerMarker) append(unit);
        for (const char16_t unit : text) append(unit);

        const std::vector<uint8_t> encryptedData =
            BlowfishTransform(plain.data(), plain.size(), true);
        // The marker alone makes the input 22 bytes, so even for empty text an empty result here
        // means the cipher failed.
        SAFE_ASSERT(!encryptedData.empty());
        if (encryptedData.empty()) return {};

        std::u16string obscured(Common::Base64EncodedLength(encryptedData.size()), u'\0');
        char16_t* end = Common::Base64EncodeToUtf16(obscured.data(), encryptedData.data(),
                                                    encryptedData.data() + encryptedData.size(),
                                                    Common::kBase64Alphabet, true);
        // The encoder's end pointer, not the size reserved beforehand, decides the final length.
        obscured.resize(static_cast<size_t>(end - obscured.data()));
        return obscured;
    }

    std::u16string UnobscureString(const std::u16string& text) const override {
        if (text.empty()) return {};
        SharedBuffer narrowed = SharedBuffer::Allocate(text.size());
        for (size_t i = 0; i < text.size(); ++i) narrowed.Data()[i] = static_cast<uint8_t>(text[i]);
        const std::string decoded = Security::DecodeBase64Text(narrowed);
        if (decoded.empty()) return {};

        const std::vector<uint8_t> plain = BlowfishTransform(
            reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size(), false);
        if (plain.empty() || plain.size() % 2 != 0) return {};
        // For example, 26 decrypted bytes are 13 units: 11 of marker, then 2 of text.
        const size_t units = plain.size() / 2;
        // The marker is dropped without a look: it only keys the cipher stream.
        if (units <= kMarkerUnits) return {};
        std::u16string result;
        result.reserve(units - kMarkerUnits);
        for (size_t i = kMarkerUnits; i < units; ++i)
            result.push_back(static_cast<char16_t>(plain[2 * i] | plain[2 * i + 1] << 8));
        return result;
    }

    // Binary data gets neither marker nor Base64, so it keeps its length and cannot be read back
    // by the string methods.
    std::vector<uint8_t> ObscureBinary(const std::vector<uint8_t>& data) const override {
        return BlowfishTransform(data.data(), data.size(), true);
    }

    std::vector<uint8_t> UnobscureBinary(const std::vector<uint8_t>& data) const override {
        return BlowfishTransform(data.data(), data.size(), false);
    }
};

}  // namespace

std::unique_ptr<Obscurer> CreateBlowfishObscurer() {
    return std::make_unique<BlowfishObscurer>();
}

}  // namespace Serialization
