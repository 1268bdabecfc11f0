#pragma once

// Obscuring of serialized values such as user names and passwords: a reversible scrambling
// that turns texts into Base64 text and keeps byte strings byte strings of the same length. It
// hides values from a casual look; it is no encryption (the key is the build's scrambling key
// setting). No operation fails: input that cannot be unobscured gives an empty result.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Serialization {

class Obscurer {
  public:
    virtual ~Obscurer() = default;

    // The obscured form of text: Base64 (standard alphabet, padded, one unit per character) of
    // the scrambled UTF-16LE bytes of the marker followed by text, 4 * ceil((22 + 2n) / 3)
    // units for n units of text. Empty only if the scrambling cipher is unavailable.
    virtual std::u16string ObscureString(const std::u16string& text) const = 0;
    // The text an obscured form stands for. Empty for the empty text, for text that is not
    // strict Base64 (tabs, line feeds, carriage returns and spaces are skipped), for an odd
    // number of scrambled bytes, for 11 units or fewer, and if the cipher is unavailable.
    virtual std::u16string UnobscureString(const std::u16string& text) const = 0;
    // The scrambled form of data, of the same length; empty for empty data or if the cipher
    // is unavailable.
    virtual std::vector<uint8_t> ObscureBinary(const std::vector<uint8_t>& data) const = 0;
    // The bytes a scrambled form stands for, of the same length; empty for empty data or if
    // the cipher is unavailable.
    virtual std::vector<uint8_t> UnobscureBinary(const std::vector<uint8_t>& data) const = 0;
};

// A new obscurer using Blowfish in CFB-64 mode under the scrambling key setting and the
// marker of the build setting AGENT_OBSCURER_MARKER; the owner destroys it. It keeps no state,
// so one may serve any number of threads at once. Throws std::bad_alloc when memory is short.
std::unique_ptr<Obscurer> CreateBlowfishObscurer();

}  // namespace Serialization
