#include "files/file_name_codepage.h"

#include <langinfo.h>
#include <locale.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/thread.h"

namespace {

constexpr char16_t kFirstEscape = 0xF880;
constexpr char16_t kLastEscape = 0xF8FF;

bool IsEscape(char16_t unit) {
    return unit >= kFirstEscape && unit <= kLastEscape;
}

char16_t Escape(unsigned char byte) {
    return static_cast<char16_t>(0xF800 + byte);
}

// The converter is opened once and never closed; the pointer is read without the mutex only to
// decide whether the fast path of plain names may be taken.
Common::Mutex g_mutex;
std::atomic<UConverter*> g_converter{nullptr};
// Set when no converter at all could be opened: names then map byte for byte (ASCII as it is,
// every other byte as its escape).
bool g_bytesOnly = false;
std::string g_codePage;

void PathToUnicodeCallback(const void* /*context*/, UConverterToUnicodeArgs* args,
                           const char* codeUnits, int32_t length, UConverterCallbackReason reason,
                           UErrorCode* err) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i) {
        const auto byte = static_cast<unsigned char>(codeUnits[i]);
        const UChar unit = byte < 0x80 ? static_cast<UChar>(byte) : Escape(byte);
        ucnv_cbToUWriteUChars(args, &unit, 1, 0, err);
    }
}

void PathFromUnicodeCallback(const void* /*context*/, UConverterFromUnicodeArgs* args,
                             const UChar* /*codeUnits*/, int32_t /*length*/, UChar32 codePoint,
                             UConverterCallbackReason reason, UErrorCode* err) {
    if (reason != UCNV_UNASSIGNED || codePoint < kFirstEscape || codePoint > kLastEscape) return;
    *err = U_ZERO_ERROR;
    const char byte = static_cast<char>(codePoint & 0xFF);
    ucnv_cbFromUWriteBytes(args, &byte, 1, 0, err);
}

// The code page the locale names: that of the process's LC_CTYPE when the program has set one,
// else that of the environment (LC_ALL, LC_CTYPE, LANG). Empty when neither can be read. (The
// ICU of this platform would report UTF-8 for the C locale, which is ASCII.)
std::string LocaleCodePage() {
    const char* current = setlocale(LC_CTYPE, nullptr);
    if (current && std::strcmp(current, "C") != 0 && std::strcmp(current, "POSIX") != 0) {
        const char* codeset = nl_langinfo(CODESET);
        if (codeset && *codeset) return codeset;
    }
    locale_t environment = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!environment) return {};
    std::string codeset;
    if (const char* name = nl_langinfo_l(CODESET, environment)) codeset = name;
    freelocale(environment);
    return codeset;
}

UConverter* TryOpen(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_FAILURE(status)) {
        if (converter) ucnv_close(converter);
        return nullptr;
    }
    ucnv_setToUCallBack(converter, PathToUnicodeCallback, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter, PathFromUnicodeCallback, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
        ucnv_close(converter);
        return nullptr;
    }
    return converter;
}

// Mutex held, converter null: the locale's code page, else ICU's default converter, else one
// that maps bytes one to one; when even that fails names map byte for byte without ICU.
void OpenPathConverter() {
    const std::string codePage = LocaleCodePage();
    UConverter* converter = codePage.empty() ? nullptr : TryOpen(codePage.c_str());
    if (!converter) converter = TryOpen(nullptr);
    if (!converter) converter = TryOpen("ISO-8859-1");
    if (converter) {
        UErrorCode status = U_ZERO_ERROR;
        g_codePage = ucnv_getName(converter, &status);
        g_converter.store(converter, std::memory_order_release);
    } else {
        g_bytesOnly = true;
        g_codePage = "bytes";
    }
}

// Mutex held: opens the converter on the first conversion that needs it.
void EnsureConverter() {
    if (!g_converter.load(std::memory_order_relaxed) && !g_bytesOnly) OpenPathConverter();
}

// Appends the bytes of a run of units that are not escapes; false when the code page cannot
// represent the run.
bool AppendConverted(UConverter* converter, const char16_t* run, int32_t length, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = ucnv_fromUChars(converter, nullptr, 0, run, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING)
        return false;
    std::vector<char> bytes(static_cast<size_t>(needed) + 1);
    status = U_ZERO_ERROR;
    ucnv_fromUChars(converter, bytes.data(), needed + 1, run, length, &status);
    if (U_FAILURE(status)) return false;
    out.append(bytes.data());
    return true;
}

// The byte-for-byte mapping of names made only of ASCII and escapes; false for any other unit.
bool PlainToBytes(const char16_t* text, std::string& out) {
    out.clear();
    for (const char16_t* p = text; *p; ++p) {
        if (*p >= 0x80 && !IsEscape(*p)) return false;
        out.push_back(static_cast<char>(*p & 0xFF));
    }
    return true;
}

}  // namespace

std::string PathToSystemBytes(const char16_t* text) {
    std::string out;
    if (!text || !*text) return out;
    if (!g_converter.load(std::memory_order_acquire) && PlainToBytes(text, out)) return out;

    Common::MutexGuard guard(g_mutex);
    EnsureConverter();
    UConverter* converter = g_converter.load(std::memory_order_relaxed);
    if (!converter) {
        if (!PlainToBytes(text, out)) out.clear();
        return out;
    }
    out.clear();
    const char16_t* run = text;
    for (const char16_t* p = text;; ++p) {
        if (*p != 0 && !IsEscape(*p)) continue;
        if (p != run && !AppendConverted(converter, run, static_cast<int32_t>(p - run), out))
            return {};
        if (*p == 0) break;
        out.push_back(static_cast<char>(*p & 0xFF));
        run = p + 1;
    }
    return out;
}

std::u16string PathFromSystemBytes(const char* bytes) {
    std::u16string out;
    if (!bytes || !*bytes) return out;

    Common::MutexGuard guard(g_mutex);
    EnsureConverter();
    UConverter* converter = g_converter.load(std::memory_order_relaxed);
    if (!converter) {
        for (const char* p = bytes; *p; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            out.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : Escape(byte));
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = ucnv_toUChars(converter, nullptr, 0, bytes, -1, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING &&
        U_FAILURE(status))
        return {};
    out.resize(static_cast<size_t>(needed) + 1);
    status = U_ZERO_ERROR;
    const int32_t got = ucnv_toUChars(converter, out.data(), needed + 1, bytes, -1, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<size_t>(got));
    return out;
}

std::string detail::PathCodePageName() {
    Common::MutexGuard guard(g_mutex);
    return g_codePage;
}
