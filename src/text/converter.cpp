/*
 * Converts between UTF-16 text and bytes in three ways: through an ICU converter, through a
 * hand-written UTF-8 codec and through a keyed encoding in 64 printable symbols. CreateConverter
 * picks the implementation behind the common interface. Encoding into a buffer starts with
 * GetMaxBytes for its size, then FromUnicode fills it. The ICU classes work on a converter that
 * carries state and settings from call to call, while the other two keep nothing between
 * conversions and stop at a full buffer with what fitted.
 */
#include "text/converter.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <climits>

#include "core/assertion.h"
#include "core/date_time.h"

namespace Processor {
namespace {

// n × perUnit + extra, kept within int32_t.
int32_t ScaledCount(int32_t n, int32_t perUnit, int32_t extra) {
    // The product is taken in 64 bits, so a large n saturates instead of wrapping to a negative
    // size: 1,000,000,000 units at 3 bytes plus 3 make 3,000,000,003, returned as 2,147,483,647.
    if (n < 0) return 0;
    const int64_t total = int64_t{n} * perUnit + extra;
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

}  // namespace

Converter::~Converter() = default;

// ---- ICU converters --------------------------------------------------------------------------

ConverterICU::~ConverterICU() {
    if (converter_ != nullptr) ucnv_close(converter_);
}

int32_t ConverterICU::GetMaxBytes(int32_t units) const {
    if (converter_ == nullptr) return 0;
    return ScaledCount(units, ucnv_getMaxCharSize(converter_), 0);
}

int32_t ConverterICU::GetMaxBytes(const icu::UnicodeString& text) const {
    return GetMaxBytes(text.length());
}

int32_t ConverterICU::ToUnicode(char16_t* buffer, int32_t capacity, const char* bytes,
                                int32_t count) {
    if (converter_ == nullptr || capacity < 0 || count < 0) return 0;
    if ((buffer == nullptr && capacity > 0) || (bytes == nullptr && count > 0)) return 0;
    UErrorCode status = U_ZERO_ERROR;
    char16_t* target = buffer;
    const char* source = bytes;
    // The flush argument is true because bytes is the whole input: a sequence cut off at its end
    // is dealt with now, not kept for the next call. ICU moves target past the last unit written.
    ucnv_toUnicode(converter_, &target, buffer + capacity, &source, bytes + count, nullptr, true,
                   &status);
    // ICU warnings are negative codes and pass. A full buffer is an error, so too small a capacity
    // gives 0 although units were already written.
    if (status > U_ZERO_ERROR) {
        // A conversion cut short leaves state behind that would spoil the next one.
        ucnv_resetToUnicode(converter_);
        return 0;
    }
    return static_cast<int32_t>(target - buffer);
}

int32_t ConverterICU::ToUnicode(String& out, const char* bytes, int32_t count) {
    if (converter_ == nullptr || count < 0 || (bytes == nullptr && count > 0)) {
        out.remove();
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decoded(bytes, count, converter_, status);
    if (U_FAILURE(status) || decoded.isBogus()) {
        out.remove();
        return 0;
    }
    out = decoded;
    return out.length();
}

int32_t ConverterICU::FromUnicode(char* buffer, int32_t capacity, const char16_t* units,
                                  int32_t count) {
    if (converter_ == nullptr || capacity < 0 || count < 0) return 0;
    if ((buffer == nullptr && capacity > 0) || (units == nullptr && count > 0)) return 0;
    UErrorCode status = U_ZERO_ERROR;
    char* target = buffer;
    const char16_t* source = units;
    ucnv_fromUnicode(converter_, &target, buffer + capacity, &source, units + count, nullptr, true,
                     &status);
    if (status > U_ZERO_ERROR) {
        ucnv_resetFromUnicode(converter_);
        return 0;
    }
    return static_cast<int32_t>(target - buffer);
}

int32_t ConverterICU::FromUnicode(char* buffer, int32_t capacity, const icu::UnicodeString& text) {
    if (converter_ == nullptr || text.isBogus() || capacity < 0) return 0;
    if (buffer == nullptr && capacity > 0) return 0;
    UErrorCode status = U_ZERO_ERROR;
    // extract returns the length the whole text needs and the overflow status is dropped, so a
    // return above capacity is the sign of truncation: 10 bytes of output into a 4-byte buffer
    // return 10.
    return text.extract(buffer, capacity, converter_, status);
}

// Affects encoding only. The setting belongs to the UConverter, so on a shared converter it also
// applies to the other users. With mode 2 an unmappable character becomes an error status, and the
// raw-array FromUnicode returns 0.
bool ConverterICU::SetErrorMode(int32_t mode) {
    if (converter_ == nullptr) return false;
    UConverterFromUCallback action;
    switch (mode) {
        case 0:
            action = UCNV_FROM_U_CALLBACK_SUBSTITUTE;
            break;
        case 1:
            action = UCNV_FROM_U_CALLBACK_SKIP;
            break;
        case 2:
            action = UCNV_FROM_U_CALLBACK_STOP;
            break;
        default:
            return false;
    }
    UConverterFromUCallback oldAction = nullptr;
    const void* oldContext = nullptr;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(converter_, action, nullptr, &oldAction, &oldContext, &status);
    return U_SUCCESS(status);
}

// Runs before the base destructor, which closes converter_ unless it is null; clearing the pointer
// is what prevents that.
ConverterStd::~ConverterStd() {
    // The shared converter stays open for its other users.
    converter_ = nullptr;
}

// ---- UTF-8 -----------------------------------------------------------------------------------

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned byte) {
    return (byte & 0xC0u) == 0x80u;
}

// Decodes bytes, handing each character's one or two units to emit, which returns false to
// stop. A lead byte whose sequence the input cuts short is taken alone, like a stray byte. A
// lead byte followed by a byte that is not a continuation gives U+FFFD alone and decoding goes
// on at that byte, so a Latin-1 text loses no character after its first accented letter.
template <class Emit>
void DecodeUtf8(const char* bytes, int32_t count, Emit emit) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    int32_t i = 0;
    while (i < count) {
        const unsigned lead = in[i];
        int32_t more = 0;
        uint32_t cp = lead;
        if (lead >= 0xC0 && lead <= 0xF4) {
            more = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
            // The sequence takes more + 1 bytes. With 0xE2 as the second to last byte, more and
            // count - i are both 2, so the lead is emitted alone as U+00E2.
            if (more >= count - i) {
                more = 0;
            } else {
                // The mask strips the length marker, then each continuation adds six bits: E2 82
                // AC gives 2, 0x82 and then 0x20AC. Overlong forms and encoded surrogates are not
                // rejected, so C0 80 gives U+0000, and the three bytes FromUnicode writes for an
                // unpaired surrogate decode to it again.
                cp = lead & (lead < 0xE0 ? 0x1Fu : lead < 0xF0 ? 0x0Fu : 0x07u);
                for (int32_t k = 1; k <= more; ++k) {
                    if (!IsContinuation(in[i + k])) {
                        cp = kReplacement;
                        more = 0;
                        break;
                    }
                    cp = cp << 6 | (in[i + k] & 0x3Fu);
                }
            }
        }
        char16_t units[2];
        int n = 1;
        if (cp <= 0xFFFF) {
            units[0] = static_cast<char16_t>(cp);
        } else if (cp <= 0x10FFFF) {
            // For U+1F600 the value less 0x10000 is 0xF600, whose top ten bits, 0x3D, give D83D.
            // The low ten bits, 0x200, give DE00; they can come straight from cp because 0x10000
            // has no bits there.
            units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            n = 2;
        } else {
            // Lead 0xF4 can lead past U+10FFFF, as F4 90 80 80 does with 0x110000; all four bytes
            // then become one U+FFFD.
            units[0] = kReplacement;
        }
        if (!emit(units, n)) return;
        i += 1 + more;
    }
}

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

int32_t ConverterUTF8::GetMaxBytes(int32_t units) const {
    return ScaledCount(units, 4, 0);
}

int32_t ConverterUTF8::GetMaxBytes(const icu::UnicodeString& text) const {
    return GetMaxBytes(text.length());
}

int32_t ConverterUTF8::ToUnicode(char16_t* buffer, int32_t capacity, const char* bytes,
                                 int32_t count) {
    if (buffer == nullptr || bytes == nullptr || capacity <= 0 || count <= 0) return 0;
    int32_t written = 0;
    DecodeUtf8(bytes, count, [&](const char16_t* units, int n) {
        // A code point that needs two units is refused whole when only one fits, so the buffer
        // does not end in half of its pair.
        if (written + n > capacity) return false;
        for (int k = 0; k < n; ++k) buffer[written++] = units[k];
        return written < capacity;
    });
    return written;
}

int32_t ConverterUTF8::ToUnicode(String& out, const char* bytes, int32_t count) {
    if (bytes != nullptr && count > 0) {
        DecodeUtf8(bytes, count, [&](const char16_t* units, int n) {
            out.append(units, 0, n);
            return true;
        });
    }
    return out.length();
}

int32_t ConverterUTF8::FromUnicode(char* buffer, int32_t capacity, const char16_t* units,
                                   int32_t count) {
    if (count <= 0 || units == nullptr) return 0;
    // Judges the worst case: 39 bytes for 10 units are reported even if the actual text would fit.
    // The test of count above must come first because of the division. If the report returns, the
    // loop still checks the room before each sequence.
    if (!(capacity / count >= 4)) {
        Common::AssertionFailed("buffer_in_size==0 || buf_out_size/buffer_in_size >=4", __FILE__,
                                __LINE__);
    }
    if (capacity <= 0 || buffer == nullptr) return 0;
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    int32_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        const char16_t u = units[i];
        if (IsHighSurrogate(u) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
            // Stopping here, instead of going on to a shorter character, keeps the output a prefix
            // of the full encoding without partial sequences.
            if (capacity - written < 4) break;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
            const uint32_t cp = 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            out[written++] = static_cast<unsigned char>(0xF0 | cp >> 18);
            out[written++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            out[written++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[written++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            ++i;
        } else if (u <= 0x7F) {
            if (capacity - written < 1) break;
            out[written++] = static_cast<unsigned char>(u);
        } else if (u <= 0x7FF) {
            if (capacity - written < 2) break;
            out[written++] = static_cast<unsigned char>(0xC0 | u >> 6);
            out[written++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        } else {
            // Unpaired surrogates too, each alone.
            if (capacity - written < 3) break;
            out[written++] = static_cast<unsigned char>(0xE0 | u >> 12);
            out[written++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            out[written++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        }
    }
    return written;
}

int32_t ConverterUTF8::FromUnicode(char* buffer, int32_t capacity, const icu::UnicodeString& text) {
    if (text.isBogus()) return 0;
    return FromUnicode(buffer, capacity, text.getBuffer(), text.length());
}

bool ConverterUTF8::SetErrorMode(int32_t mode) {
    (void)mode;
    return false;
}

// ---- 64-symbol encoding ----------------------------------------------------------------------

namespace {

// A symbol's place is its six-bit value. The symbols must differ for reverse_ to undo the mapping,
// and a new order would make existing encoded text unreadable.
constexpr char kAlphabet[] = "Q8mZt3WfKx0Lb7RgN2vYc5HpJ9sDa4UeG1rMk6TiBwXzO-FhVnCqPjEoS_lAydIu";
static_assert(sizeof kAlphabet == 65);

constexpr uint32_t kKeyCount = 2040;
constexpr uint16_t kEncodeHeader = 0x7A35;

// The key of each position: a fixed xorshift sequence.
constexpr std::array<uint16_t, kKeyCount> MakeKeys() {
    std::array<uint16_t, kKeyCount> keys{};
    // The seed must not be zero, since xorshift maps zero to itself and every key would be 0. Seed
    // and shifts are part of the encoded format, as both directions use the same keys.
    uint32_t state = 0x9E3779B9u;
    for (auto& key : keys) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        key = static_cast<uint16_t>(state >> 16);
    }
    return keys;
}
constexpr std::array<uint16_t, kKeyCount> kKeys = MakeKeys();

}  // namespace

// The table covers all 256 byte values and starts zeroed, so a byte outside the alphabet decodes
// as index 0 and raises no error.
ConverterEncode::ConverterEncode(uint16_t header) : reverse_(new uint8_t[256]()), header_(header) {
    for (uint8_t i = 0; i < 64; ++i) reverse_[static_cast<unsigned char>(kAlphabet[i])] = i;
}

ConverterEncode::~ConverterEncode() = default;

int32_t ConverterEncode::GetMaxBytes(int32_t units) const {
    return ScaledCount(units, 3, 3);
}

int32_t ConverterEncode::GetMaxBytes(const icu::UnicodeString& text) const {
    return GetMaxBytes(text.length());
}

// Undoes one group written by FromUnicode; the caller makes sure that three bytes can be read.
// Indexes 10, 47 and 13 join to 0xABCD, and XOR with the key of the same position, being its own
// inverse, restores the unit. The mask drops the top two of the 18 bits, which the encoder leaves
// zero.
uint16_t ConverterEncode::Decode(const char* bytes, uint32_t position) const noexcept {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    const uint32_t r =
        uint32_t{reverse_[in[0]]} << 12 | uint32_t{reverse_[in[1]]} << 6 | reverse_[in[2]];
    return static_cast<uint16_t>((r & 0xFFFF) ^ kKeys[position % kKeyCount]);
}

int32_t ConverterEncode::ToUnicode(char16_t* buffer, int32_t capacity, const char* bytes,
                                   int32_t count) {
    if (buffer == nullptr || bytes == nullptr || count < 3 || Decode(bytes, 0) != header_) return 0;
    int32_t written = 0;
    // Runs while a whole group remains: 11 bytes hold the header and two units, and the last two
    // bytes are ignored.
    for (uint32_t position = 1; count - int64_t{position} * 3 >= 3 && written < capacity;
         ++position) {
        buffer[written++] = Decode(bytes + int64_t{position} * 3, position);
    }
    return written;
}

int32_t ConverterEncode::ToUnicode(String& out, const char* bytes, int32_t count) {
    // With a wrong header out stays as it was, so the returned length alone does not tell failure
    // from success.
    if (bytes == nullptr || count < 3 || Decode(bytes, 0) != header_) return out.length();
    for (uint32_t position = 1; count - int64_t{position} * 3 >= 3; ++position) {
        out.append(static_cast<char16_t>(Decode(bytes + int64_t{position} * 3, position)));
    }
    return out.length();
}

int32_t ConverterEncode::FromUnicode(char* buffer, int32_t capacity, const char16_t* units,
                                     int32_t count) {
    if (buffer == nullptr || count < 0 || (units == nullptr && count > 0)) return 0;
    int32_t written = 0;
    // Index 0 is the header and index n is unit n - 1, hence index <= count: an empty text still
    // yields three bytes. Only whole groups are written, so a capacity of 8 takes the header and
    // one unit and returns 6.
    for (int64_t index = 0; index <= count && capacity - written >= 3; ++index) {
        const uint16_t value = index == 0 ? header_ : units[index - 1];
        const uint16_t r = value ^ kKeys[static_cast<uint32_t>(index % kKeyCount)];
        buffer[written++] = kAlphabet[r >> 12];
        buffer[written++] = kAlphabet[(r >> 6) & 63];
        buffer[written++] = kAlphabet[r & 63];
    }
    return written;
}

int32_t ConverterEncode::FromUnicode(char* buffer, int32_t capacity,
                                     const icu::UnicodeString& text) {
    if (text.isBogus()) return 0;
    return FromUnicode(buffer, capacity, text.getBuffer(), text.length());
}

bool ConverterEncode::SetErrorMode(int32_t mode) {
    (void)mode;
    return false;
}

// ---- Factory ---------------------------------------------------------------------------------

std::unique_ptr<Converter> CreateConverter(int32_t type) {
    switch (type) {
        case 0: {
            UErrorCode status = U_ZERO_ERROR;
            // A null name opens ICU's default converter. If that fails, the caller still gets a
            // ConverterICU, one that holds null, and not a null pointer.
            UConverter* converter = ucnv_open(nullptr, &status);
            if (U_FAILURE(status) && converter != nullptr) {
                ucnv_close(converter);
                converter = nullptr;
            }
            return std::make_unique<ConverterICU>(converter);
        }
        case 1:
            return std::make_unique<ConverterUTF8>();
        case 2:
            return std::make_unique<ConverterStd>(Common::GetLocaleFormats());
        case 3:
            return std::make_unique<ConverterStd>(Common::GetLocaleFormatsAlt());
        case 4:
            // With one fixed header, what one converter of this type encodes another can decode.
            return std::make_unique<ConverterEncode>(kEncodeHeader);
        default:
            return nullptr;
    }
}

}  // namespace Processor
