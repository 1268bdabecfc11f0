/*
 * Turns text into percent-encoded form and back, byte by byte, keeping no state between calls.
 * UriEscape asks UriMayStay about each byte and writes a three-character escape for a refused one.
 * DecodeSymbols takes both digits of an escape from StringToHexDigit and wraps the error thrown
 * there in one of its own that tells where the escape lies. The two ErrorKind tables let the
 * records of these errors answer for their named parameters.
 */
#include "core/uri_encoding.h"

#include <cstring>
#include <string>

#include "core/catalogue.h"
#include "core/error.h"

namespace Common {
namespace {

// The bad-symbol kind: its UTF-16 "symbol" is the record's extra value.
const char16_t* SymbolWideParam(const ErrorRecord* record, const char* name) {
    if (!name || std::strcmp(name, "symbol") != 0) return nullptr;
    return static_cast<const char16_t*>(
        static_cast<const ErrorRecordWithExtra*>(record)->ExtraPointer());
}

const char* SymbolFieldNames(const ErrorRecord*) {
    return "symbol,$module";
}

// The slots are positional. The bad symbol is UTF-16, so its function takes the wide slot and
// ModuleParam the narrow one; kDecodeKind fills the same two slots the other way round.
constexpr ErrorKind kSymbolKind = {
    ErrorKind::PlainFree,   ErrorKind::PlainClone, ErrorKind::WideText, ErrorKind::NoNumberParam,
    ErrorKind::ModuleParam, SymbolWideParam,       SymbolFieldNames};

// The decode-failure kind: its narrow "position" (decimal) and "symbols" are the record's two
// extra values. The input itself is never kept: it holds proxy user names and passwords.
const char* DecodeStringParam(const ErrorRecord* record, const char* name) {
    // The downcast is unchecked, so this kind may only be given to records built with two extra
    // values.
    const auto* extras = static_cast<const ErrorRecordWithTwoExtras*>(record);
    if (name && std::strcmp(name, "position") == 0)
        return static_cast<const char*>(extras->ExtraPointer());
    if (name && std::strcmp(name, "symbols") == 0)
        return static_cast<const char*>(extras->Extra2Pointer());
    return ErrorKind::ModuleParam(record, name);
}

const char* DecodeFieldNames(const ErrorRecord*) {
    return "position,symbols,$module";
}

constexpr ErrorKind kDecodeKind = {
    ErrorKind::PlainFree, ErrorKind::PlainClone,  ErrorKind::WideText, ErrorKind::NoNumberParam,
    DecodeStringParam,    ErrorKind::NoWideParam, DecodeFieldNames};

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool UriMayStay(unsigned char byte, unsigned mode) {
    if (byte < 0x20 || byte >= 0x7F) return false;
    switch (byte) {
        case ' ':
        case '"':
        case '#':
        case '<':
        case '>':
        case '[':
        case ']':
        case '^':
        case '`':
        case '{':
        case '}':
            return false;
        case '/':
        case '\\':
            return (mode & kUriKeepSlash) != 0;
        case '?':
            return (mode & kUriKeepQuestion) != 0;
        case ':':
            return (mode & kUriKeepColon) != 0;
        case '&':
            return (mode & kUriKeepAmpersand) != 0;
        case '=':
            return (mode & kUriKeepEquals) != 0;
        case '+':
            return (mode & kUriKeepPlus) != 0;
        case '@':
            return (mode & kUriKeepAt) != 0;
        // With this bit "%41" passes through UriEscape unchanged and DecodeSymbols would make "A"
        // of it; a round trip gives back the input only when "%" is escaped.
        case '%':
            return (mode & kUriKeepPercent) != 0;
        case ';':
            return (mode & kUriKeepSemicolon) != 0;
        default:
            return true;
    }
}

std::string UriEscape(const std::string& text, unsigned mode) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed: without the cast a byte such as 0xE9 could give a negative
        // index below. As unsigned it gives digits 14 and 9, "%e9".
        const auto byte = static_cast<unsigned char>(c);
        if (UriMayStay(byte, mode)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHexDigits[byte >> 4]);
            out.push_back(kHexDigits[byte & 15]);
        }
    }
    return out;
}

unsigned StringToHexDigit(char symbol) {
    if (symbol >= '0' && symbol <= '9') return static_cast<unsigned>(symbol - '0');
    if (symbol >= 'a' && symbol <= 'f') return static_cast<unsigned>(symbol - 'a' + 10);
    if (symbol >= 'A' && symbol <= 'F') return static_cast<unsigned>(symbol - 'A' + 10);
    const char16_t text[2] = {static_cast<char16_t>(static_cast<unsigned char>(symbol)), 0};
    throw MakeErrorWithExtra(kUriBadSymbolCode, GetMessageText(Msg::UriBadSymbol), text,
                             &kSymbolKind, ERROR_LOCATION());
}

std::string DecodeSymbols(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    try {
        for (; i < text.size(); ++i) {
            // At least three characters must remain: "%41" is decoded, while "%4" is copied as it
            // stands. The subtraction cannot wrap because i is below the size.
            if (text[i] == '%' && text.size() - i > 2) {
                const unsigned high = StringToHexDigit(text[i + 1]);
                const unsigned low = StringToHexDigit(text[i + 2]);
                out.push_back(static_cast<char>(high << 4 | low));
                // Together with the loop's own step this passes the whole escape, so decoded
                // output is not scanned again: "%2541" becomes "%41", not "A".
                i += 2;
            } else {
                out.push_back(text[i]);
            }
        }
    } catch (const Error& cause) {
        // Where the escape starts and its three characters, never the rest of the input.
        const std::string position = std::to_string(i);
        // i still points at the "%", since it moves only after both digits are accepted. For
        // "ab%4g" the position is "2" and the symbols are "%4g".
        const std::string symbols = text.substr(i, 3);
        Error error = MakeErrorWithTwoExtras(kUriDecodeFailedCode,
                                             GetMessageText(Msg::UriDecodeFailed), position.c_str(),
                                             symbols.c_str(), &kDecodeKind, ERROR_LOCATION());
        error.SetCause(cause);
        throw error;
    }
    return out;
}

}  // namespace Common
