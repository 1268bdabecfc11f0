/*
 * Converts between UTF-16 and 8-bit text by three routes: hand-written UTF-8 loops, unit-by-unit
 * copies without decoding, and ICU for the OEM code page and upper-casing. Four small wrappers run
 * the UTF-8 loops into a fresh string: two turn a false result into an Error, two drop it. The OEM
 * route shares one converter, opened on first use, and holds its mutex during a conversion because
 * an ICU converter carries state. Both ICU functions fill a local buffer and move it to the
 * caller's string only on success.
 */
#include "core/text_conversion.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstring>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/thread.h"

namespace Common {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

inline bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The OEM converter and the mutex every use of it takes; closed at exit.
struct OemConverter {
    UConverter* converter = nullptr;
    Mutex mutex;

    OemConverter() {
        UErrorCode status = U_ZERO_ERROR;
        converter = ucnv_open(GetNarrowMessageText(Msg::CodePageOem), &status);
        if (U_FAILURE(status) || converter == nullptr) {
            // ICU calls return at once when the status passed in already holds a failure, so it is
            // cleared before the second try. A null name asks for ICU's default converter.
            status = U_ZERO_ERROR;
            converter = ucnv_open(nullptr, &status);
            if (U_FAILURE(status)) converter = nullptr;
        }
    }
    ~OemConverter() {
        if (converter != nullptr) ucnv_close(converter);
    }
    OemConverter(const OemConverter&) = delete;
    OemConverter& operator=(const OemConverter&) = delete;
};

OemConverter& Oem() {
    // Built on the first call, which C++ makes thread-safe; the catalogue in force at that moment
    // fixes the code page until exit.
    static OemConverter oem;
    return oem;
}

// The number of bytes before `length` or the first 0 byte.
size_t ByteCount(const char* bytes, size_t length) {
    if (length == kUpToNul) return std::strlen(bytes);
    const void* nul = std::memchr(bytes, 0, length);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : length;
}

}  // namespace

bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t length) {
    out.clear();
    if (text == nullptr) return true;
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        const uint32_t u = text[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, written
            // as F0 9F 98 80. The extra step of i then skips the low half.
            const uint32_t cp = 0x10000 + ((u & 0x3FF) << 10) + (text[i + 1] & 0x3FFu);
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            ++i;
        } else {
            // An unpaired surrogate also lands here, D800 becoming ED A0 80. Utf8ToUtf16 takes
            // these three bytes as well-formed and gives the same unit back.
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return true;
}

bool Utf8ToUtf16(std::u16string& out, const char* bytes, size_t length) {
    out.clear();
    if (bytes == nullptr) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const size_t n = ByteCount(bytes, length);
    // No sequence yields more units than it has bytes (four bytes give at most two units), so this
    // one reservation is enough.
    out.reserve(n);
    bool wellFormed = true;
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        // Continuation bytes of a sequence of `need` bytes in total, all within the input.
        auto continues = [&](size_t need) {
            // The length test comes first, so a sequence cut off by the end of the input is
            // refused without reading past it.
            if (i + need > n) return false;
            for (size_t k = 1; k < need; ++k)
                if (!IsContinuation(p[i + k])) return false;
            return true;
        };
        if (b < 0x80) {
            out.push_back(b);
            ++i;
        } else if (b >= 0xC0 && b <= 0xDF && continues(2)) {
            const uint32_t v = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            // An overlong form is flagged but its value is kept: C1 81 gives "A" and false.
            if (v <= 0x7F) wellFormed = false;
            out.push_back(static_cast<char16_t>(v));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && continues(3)) {
            const uint32_t v = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            if (v < 0x800) wellFormed = false;
            out.push_back(static_cast<char16_t>(v));
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF7 && continues(4)) {
            const uint32_t v = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
                               ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            if (v <= 0xFFFF) {
                wellFormed = false;
                out.push_back(static_cast<char16_t>(v));
            } else if (v <= 0x10FFFF) {
                // The reverse of the joining in Utf16ToUtf8: U+1F600 less 0x10000 is 0xF600, whose
                // top bits 0x3D give D83D. The subtraction leaves the low ten bits alone, so v
                // itself serves for DE00.
                out.push_back(static_cast<char16_t>(0xD800 | ((v - 0x10000) >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
            } else {
                wellFormed = false;
                // Four well-shaped bytes with a value above U+10FFFF are replaced together by a
                // single U+FFFD.
                out.push_back(kReplacement);
            }
            i += 4;
        } else {
            wellFormed = false;
            out.push_back(kReplacement);
            // Only one byte is skipped, so a good character right after a broken lead byte
            // survives: E2 41 gives U+FFFD and "A".
            ++i;
        }
    }
    return wellFormed;
}

std::string ConvertToUtf8(const std::u16string& text) {
    std::string out;
    if (!Utf16ToUtf8(out, text.c_str(), text.size()))
        throw Error(kToUtf8FailedCode, Msg::Utf16ToUtf8Failed, ERROR_LOCATION());
    return out;
}

std::u16string ConvertFromUtf8(const std::string& text) {
    std::u16string out;
    if (!Utf8ToUtf16(out, text.data(), text.size()))
        throw Error(kFromUtf8FailedCode, Msg::Utf8ToUtf16Failed, ERROR_LOCATION());
    return out;
}

std::string Utf16PtrToUtf8(const char16_t* text) {
    std::string out;
    Utf16ToUtf8(out, text, kUpToNul);
    return out;
}

std::u16string MakeUString(const char* text) {
    std::u16string out;
    Utf8ToUtf16(out, text, kUpToNul);
    return out;
}

char16_t* WidenAscii(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text);
    auto* wide = new char16_t[n + 1];
    // Going through unsigned char keeps byte E9 as 00E9; where char is signed, a direct conversion
    // would give FFE9.
    for (size_t i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(text[i]);
    wide[n] = 0;
    return wide;
}

char* NarrowStringBuffer(const char16_t* text) {
    if (text == nullptr) return nullptr;
    size_t n = 0;
    while (text[n] != 0) ++n;
    auto* narrow = new char[n + 1];
    // Different units can fall together, U+0141 becoming "A"; a unit such as U+0100 becomes a 0
    // byte and ends the copy early for readers that stop at NUL.
    for (size_t i = 0; i < n; ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
    narrow[n] = 0;
    return narrow;
}

std::u16string WidenBytes(const std::string& text) {
    // Works by size, so 0 bytes inside the text are kept, unlike in WidenAscii.
    std::u16string wide(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
    return wide;
}

std::string NarrowBytes(const std::u16string& text) {
    std::string narrow(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
    return narrow;
}

UConverter* GetOemConverter() {
    // The converter stays owned by the static holder, which closes it at exit; callers must not
    // close it.
    return Oem().converter;
}

bool OemBytesToUtf16(std::u16string& out, const char* bytes, size_t length) {
    out.clear();
    if (bytes == nullptr) return true;
    const size_t n = ByteCount(bytes, length);
    if (n == 0) return true;
    // Keeps both n and the doubled buffer size within ICU's int32_t lengths.
    if (n > static_cast<size_t>(INT32_MAX / 2)) return false;
    OemConverter& oem = Oem();
    if (oem.converter == nullptr) return false;

    MutexGuard guard(oem.mutex);
    // A code page of this kind gives at most two units (a surrogate pair) per byte.
    std::u16string buffer(2 * n, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t units =
        ucnv_toUChars(oem.converter, buffer.data(), static_cast<int32_t>(buffer.size()), bytes,
                      static_cast<int32_t>(n), &status);
    // On overflow ICU still returns the full length needed, so the second call gets exactly that
    // room. Having no space for a terminator is then only a warning, which U_FAILURE does not
    // count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer.assign(static_cast<size_t>(units), u'\0');
        status = U_ZERO_ERROR;
        ucnv_toUChars(oem.converter, buffer.data(), units, bytes, static_cast<int32_t>(n), &status);
    }
    if (U_FAILURE(status)) return false;
    buffer.resize(static_cast<size_t>(units));
    out = std::move(buffer);
    return true;
}

bool ToUpperW(std::u16string& text) {
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT32_MAX / 3)) return false;
    const auto length = static_cast<int32_t>(text.size());
    // The root locale's mapping: names fold the same whatever the user's locale ("i" stays
    // "I" under Turkish). Full case mapping grows a text by at most three units per unit.
    constexpr char kRootLocale[] = "";
    // The 16 spare units cover the usual small growth. Twenty "ß" need 40 units but get 36, so the
    // first call overflows and the second runs with 40.
    std::u16string upper(text.size() + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), text.data(),
                                 length, kRootLocale, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        upper.assign(static_cast<size_t>(units), u'\0');
        status = U_ZERO_ERROR;
        units = u_strToUpper(upper.data(), units, text.data(), length, kRootLocale, &status);
    }
    if (U_FAILURE(status)) return false;
    upper.resize(static_cast<size_t>(units));
    text = std::move(upper);
    return true;
}

}  // namespace Common
