/*
 * Takes the oldest error off the calling thread's OpenSSL queue and packs it into one
 * self-contained record. GetOpenSslError measures the texts first, allocates one block for the
 * record and the texts, then copies them in behind the fixed part. The kind table ties the record
 * to the parameter functions, which later look a parameter up by name and read it from that block.
 */
#include "registry/openssl_error.h"

#include <cstring>
#include <string>

#include "core/crypto_library.h"
#include "core/text_conversion.h"

namespace Security {
namespace {

using Common::ErrorKind;
using Common::ErrorRecord;

// The record: the three numbers and references to the three texts (offsets inside the block,
// like the text reference), then the UTF-16 message and the narrow texts.
struct OpenSslErrorRecord : ErrorRecord {
    uint64_t errorCode;
    uint64_t line;
    uint64_t flags;
    uint64_t data;
    uint64_t file;
    uint64_t function;
};

// Valid only for records made with kOpenSslErrorKind, which is how the functions below are
// reached; the cast checks nothing.
const OpenSslErrorRecord* AsOpenSsl(const ErrorRecord* record) {
    return static_cast<const OpenSslErrorRecord*>(record);
}

bool Is(const char* name, const char* expected) {
    return name && std::strcmp(name, expected) == 0;
}

uint64_t OpenSslNumberParam(const ErrorRecord* record, const char* name) {
    const OpenSslErrorRecord* openssl = AsOpenSsl(record);
    if (Is(name, "OpenSslErrorCode")) return openssl->errorCode;
    if (Is(name, "OpenSslErrorCodeLine")) return openssl->line;
    if (Is(name, "OpenSslErrorCodeFlags")) return openssl->flags;
    // An unknown name reads as 0, the same as a parameter whose stored number is 0.
    return 0;
}

const char* OpenSslStringParam(const ErrorRecord* record, const char* name) {
    const OpenSslErrorRecord* openssl = AsOpenSsl(record);
    uint64_t reference = 0;
    if (Is(name, "OpenSslErrorCodeData"))
        reference = openssl->data;
    else if (Is(name, "OpenSslErrorCodeFile"))
        reference = openssl->file;
    else if (Is(name, "OpenSslErrorCodeFunction"))
        reference = openssl->function;
    else
        return ErrorKind::ModuleParam(record, name);
    // The stored number is an offset, so it has to be resolved against this very record.
    return static_cast<const char*>(record->ResolveReference(reference));
}

const char* OpenSslFieldNames(const ErrorRecord*) {
    return "OpenSslErrorCode,OpenSslErrorCodeData,OpenSslErrorCodeFile,OpenSslErrorCodeLine,"
           "OpenSslErrorCodeFunction,OpenSslErrorCodeFlags,$module";
}

// The entries are positional: each function must stay in the slot of its role.
constexpr ErrorKind kOpenSslErrorKind = {
    ErrorKind::PlainFree, ErrorKind::PlainClone,  ErrorKind::WideText, OpenSslNumberParam,
    OpenSslStringParam,   ErrorKind::NoWideParam, OpenSslFieldNames};

}  // namespace

Common::Error GetOpenSslError() noexcept {
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    const char* data = nullptr;
    int flags = 0;
    // This call removes the entry, so everything wanted from it must be fetched here. An empty
    // queue gives code 0, and a record is still made.
    const unsigned long code =
        Common::Crypto::ERR_get_error_all(&file, &line, &function, &data, &flags);
    char text[1024] = {};
    Common::Crypto::ERR_error_string_n(code, text, sizeof text);
    // The string conversion can throw, and an exception leaving this noexcept function would end
    // the process.
    try {
        const std::u16string message = Common::ConvertFromUtf8(text);
        // Missing texts are kept as empty texts, so that every parameter reads as text.
        const char* texts[3] = {data ? data : "", file ? file : "", function ? function : ""};
        // Counts the terminator: a message of 3 units takes (3 + 1) * 2 = 8 bytes.
        const size_t messageBytes = (message.size() + 1) * sizeof(char16_t);
        size_t size = sizeof(OpenSslErrorRecord) + messageBytes;
        size_t textBytes[3];
        // Each length includes its terminator, so an empty text still takes 1 byte.
        for (int i = 0; i < 3; ++i) size += textBytes[i] = std::strlen(texts[i]) + 1;
        ErrorRecord* record = Common::AllocateErrorRecord(size, kOpenSslErrorCode,
                                                          &kOpenSslErrorKind, ERROR_LOCATION());
        if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
        auto* openssl = static_cast<OpenSslErrorRecord*>(record);
        openssl->errorCode = code;
        openssl->line = static_cast<uint64_t>(static_cast<int64_t>(line));
        openssl->flags = static_cast<uint64_t>(static_cast<int64_t>(flags));
        // The UTF-16 message goes first, right behind the 8-byte fields, where it is aligned; the
        // narrow texts can start at any byte.
        size_t at = sizeof(OpenSslErrorRecord);
        record->text = Common::PlaceErrorText(record, message.c_str(), at, messageBytes);
        at += messageBytes;
        // Same order as texts and textBytes: data, file, function. Changing one list alone would
        // swap parameters.
        uint64_t* references[3] = {&openssl->data, &openssl->file, &openssl->function};
        for (int i = 0; i < 3; ++i) {
            *references[i] = Common::PlaceErrorText(record, texts[i], at, textBytes[i]);
            at += textBytes[i];
        }
        return Common::Error::FromRecord(record);
    } catch (...) {
        return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    }
}

}  // namespace Security
