/*
 * Converts between bytes and Base64 text held in narrow strings, widening to UTF-16 in both
 * directions because the shared coder works on UTF-16 units.
 */
#include "agentcore/codec.h"

#include <cstdint>
#include <vector>

#include "core/base64.h"

namespace Tav {

namespace {

constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Holds entries for codes 0 to 127 only, so the decoder must reject larger characters before the
// lookup.
constexpr std::array<uint8_t, 128> kUrlDecodeTable = Common::MakeBase64DecodeTable(kUrlAlphabet);

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::u16string text(Common::Base64EncodedLength(bytes.size()), u'\0');
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    char16_t* end = Common::Base64EncodeToUtf16(text.data(), begin, begin + bytes.size(),
                                                Common::kBase64Alphabet, true);
    return std::string(text.data(), end);  // every unit is ASCII
}

std::string Base64UrlDecode(std::string_view text) {
    std::u16string wide;
    wide.reserve(text.size() + 3);
    for (char c : text) {
        // The coder skips blanks; in a token or a key member they are invalid.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=' ||
            static_cast<unsigned char>(c) > 127)
            throw Base64Error("invalid base64url text");
        wide.push_back(static_cast<char16_t>(c));
    }
    // One leftover character carries just 6 bits, less than a byte, so no padding can complete it.
    // Three characters such as "TWE" get one "=" and decode to the two bytes "Ma".
    if (wide.size() % 4 == 1) throw Base64Error("invalid base64url text");
    while (wide.size() % 4 != 0) wide.push_back(u'=');
    // Four characters yield at most three bytes; the extra 3 keep the buffer non-empty for empty
    // text.
    std::vector<uint8_t> out(3 * (wide.size() / 4) + 3);
    uint8_t* end = Common::Base64DecodeFromUtf16(out.data(), wide.data(), wide.data() + wide.size(),
                                                 kUrlDecodeTable.data());
    if (!end) throw Base64Error("invalid base64url text");
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(end - out.data()));
}

}  // namespace Tav
