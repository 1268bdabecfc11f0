/*
 * Turns a failure reported by the agent-core library into a chain of the installer's error
 * records. Each record is one allocation, a fixed struct followed by its texts, paired with a
 * constant kind table whose functions later read the text and named parameters back. TakeTavError
 * owns the incoming failure and passes it to ToCommonError, which picks the kind from the fields
 * present, has MakeTavRecord build the main record and hangs a status record behind it. A network
 * record may go in front, so the outermost error is not necessarily the agent-core one.
 */
#include "registration/tav_errors.h"

#include <cstring>
#include <memory>

#include "core/text_conversion.h"
#include "files/file_error.h"

namespace VantelClient {

namespace {

// The location of the conversion's own records, named as the callers know it.
#define TAV_NAMED_LOCATION(name)                                                          \
    (::Common::ErrorLocation{::Common::detail::FileSiteBase(__FILE__) + __LINE__, __FILE__, \
                             name, static_cast<uint32_t>(__LINE__)})

// One layout for the four agent-core kinds; a kind reads only the fields it names.
struct TavErrorRecord : Common::ErrorRecord {
    uint64_t code;
    // Holds the HTTP status by value, while the four fields after it are references that must go
    // through ResolveReference before use; 0 stands for a text that was not given.
    uint64_t httpStatus;
    uint64_t domain;
    uint64_t reason;
    uint64_t debugMessage;
    uint64_t resource;
};

// A separate layout from TavErrorRecord, so the parameter functions of one must not be put into a
// kind used with the other.
struct StatusErrorRecord : Common::ErrorRecord {
    uint64_t status;
};

// The cast is unchecked. It holds because MakeTavRecord is what pairs the agent-core kinds with
// records allocated at TavErrorRecord size.
const TavErrorRecord* AsTav(const Common::ErrorRecord* record) {
    return static_cast<const TavErrorRecord*>(record);
}

// A null name matches nothing, so the parameter functions can pass their argument on untested.
bool Is(const char* name, const char* expected) { return name && std::strcmp(name, expected) == 0; }

// The agent-core message is UTF-8; a text that is not keeps one unit per byte. Null: empty.
std::u16string WidenMessage(const char* text) {
    std::u16string out;
    if (!text || Common::Utf8ToUtf16(out, text)) return out;
    // Drops whatever the failed conversion left behind, so the fallback starts from an empty text.
    out.clear();
    // The cast to unsigned char prevents sign extension: byte 0xE9 becomes unit 0x00E9, where a
    // signed char would give 0xFFE9.
    for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

void TavText(const Common::ErrorRecord* record, std::u16string& out) {
    out = WidenMessage(static_cast<const char*>(record->TextPointer()));
}

// An unknown name also yields 0, so a caller can't tell it from a stored code of 0.
uint64_t CodeParam(const Common::ErrorRecord* record, const char* name) {
    return Is(name, "code") ? AsTav(record)->code : 0;
}

uint64_t CodeAndStatusParam(const Common::ErrorRecord* record, const char* name) {
    return Is(name, "HttpStatus") ? AsTav(record)->httpStatus : CodeParam(record, name);
}

const char* Reference(const Common::ErrorRecord* record, uint64_t reference) {
    return static_cast<const char*>(record->ResolveReference(reference));
}

// The string lookups are chained: a name not handled here goes on to ModuleParam, and
// ResourceStringParam tries "Resource" before coming here.
const char* ServerStringParam(const Common::ErrorRecord* record, const char* name) {
    if (Is(name, "Domain")) return Reference(record, AsTav(record)->domain);
    if (Is(name, "Reason")) return Reference(record, AsTav(record)->reason);
    if (Is(name, "DebugMessage")) return Reference(record, AsTav(record)->debugMessage);
    return Common::ErrorKind::ModuleParam(record, name);
}

const char* ResourceStringParam(const Common::ErrorRecord* record, const char* name) {
    if (Is(name, "Resource")) return Reference(record, AsTav(record)->resource);
    return ServerStringParam(record, name);
}

// These lists must agree with the functions in the same kind table: a parameter added to one needs
// its name in the other.
const char* CodeNames(const Common::ErrorRecord*) { return "code,$module"; }
const char* StatusNames(const Common::ErrorRecord*) { return "code,HttpStatus,$module"; }
const char* ServerNames(const Common::ErrorRecord*) {
    return "code,HttpStatus,Domain,Reason,DebugMessage,$module";
}
const char* ResourceNames(const Common::ErrorRecord*) {
    return "code,HttpStatus,Domain,Reason,DebugMessage,Resource,$module";
}

using Kind = Common::ErrorKind;
constexpr Kind kTavCodeErrorKind = {Kind::PlainFree,   Kind::PlainClone,  TavText, CodeParam,
                                    Kind::ModuleParam, Kind::NoWideParam, CodeNames};
constexpr Kind kTavStatusErrorKind = {Kind::PlainFree,   Kind::PlainClone,  TavText,
                                      CodeAndStatusParam, Kind::ModuleParam, Kind::NoWideParam,
                                      StatusNames};
constexpr Kind kTavServerErrorKind = {Kind::PlainFree,        Kind::PlainClone,  TavText,
                                      CodeAndStatusParam,     ServerStringParam, Kind::NoWideParam,
                                      ServerNames};
constexpr Kind kTavResourceErrorKind = {Kind::PlainFree,         Kind::PlainClone,
                                        TavText,                 CodeAndStatusParam,
                                        ResourceStringParam,     Kind::NoWideParam,
                                        ResourceNames};

uint64_t StatusParam(const Common::ErrorRecord* record, const char* name) {
    return Is(name, "status") ? static_cast<const StatusErrorRecord*>(record)->status : 0;
}
const char* StatusKindNames(const Common::ErrorRecord*) { return "status,$module"; }
constexpr Kind kStatusErrorKind = {Kind::PlainFree,   Kind::PlainClone,  Kind::WideText, StatusParam,
                                   Kind::ModuleParam, Kind::NoWideParam, StatusKindNames};

// The first record of a conversion; texts listed as null are not recorded by the kind.
Common::Error MakeTavRecord(const tav_error_t& error, const Kind* kind, const char* domain,
                            const char* reason, const char* debugMessage, const char* resource,
                            Common::ErrorLocation location) noexcept {
    const char* texts[5] = {error.message, domain, reason, debugMessage, resource};
    size_t bytes[5];
    size_t size = sizeof(TavErrorRecord);
    // Remembers each text's size while adding it to the total, because the placing loop below
    // needs the same numbers to stay inside the allocation.
    for (int i = 0; i < 5; ++i) size += bytes[i] = Common::InlineTextBytes(texts[i]);
    Common::ErrorRecord* record = Common::AllocateErrorRecord(size, kTavErrorCode, kind, location);
    if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    auto* tav = static_cast<TavErrorRecord*>(record);
    // Widening through int64_t keeps the sign: a code of -1 is stored as 0xFFFFFFFFFFFFFFFF.
    tav->code = static_cast<uint64_t>(static_cast<int64_t>(error.code));
    tav->httpStatus = static_cast<uint64_t>(static_cast<int64_t>(error.http_status));
    // Same order as texts above; the two arrays are walked with one index, so they must be changed
    // together.
    uint64_t* references[5] = {&record->text, &tav->domain, &tav->reason, &tav->debugMessage,
                               &tav->resource};
    // Texts are laid end to end after the struct. With sizes 16 and 8 for message and domain, the
    // domain starts at sizeof(TavErrorRecord) + 16 and the reason at + 24.
    size_t at = sizeof(TavErrorRecord);
    for (int i = 0; i < 5; ++i) {
        *references[i] = texts[i] ? Common::PlaceErrorText(record, texts[i], at, bytes[i]) : 0;
        at += bytes[i];
    }
    return Common::Error::FromRecord(record);
}

}  // namespace

// The codes don't follow the order of the statuses (413 gives 0x2470010, 500 gives 0x2470017), so
// they are listed one by one. A status not listed, such as 418, falls to 0x2470013.
uint32_t StatusErrorCode(uint32_t status) noexcept {
    switch (status) {
        case 400: return 0x247000A;
        case 401: return 0x247000B;
        case 403: return 0x247000C;
        case 404: return 0x247000D;
        case 405: return 0x247000E;
        case 409: return 0x247000F;
        case 413: return 0x2470010;
        case 415: return 0x2470011;
        case 429: return 0x247001B;
        case 500: return 0x2470017;
        case 502: return 0x2470015;
        case 503: return 0x2470012;
        case 504: return 0x2470016;
        default: return 0x2470013;
    }
}

Common::Error MakeStatusError(Common::ErrorLocation location, uint32_t status,
                              const char16_t* text) noexcept {
    const size_t bytes = Common::InlineTextBytes(text);
    Common::ErrorRecord* record = Common::AllocateErrorRecord(
        sizeof(StatusErrorRecord) + bytes, StatusErrorCode(status), &kStatusErrorKind, location);
    if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    static_cast<StatusErrorRecord*>(record)->status = status;
    // With a null text the reference is left as the allocation set it.
    if (text) record->text = Common::PlaceErrorText(record, text, sizeof(StatusErrorRecord), bytes);
    return Common::Error::FromRecord(record);
}

Common::Error ToCommonError(const tav_error_t& error, const std::string& resource,
                            Common::ErrorLocation location) noexcept {
    // Without an HTTP status there is nothing to classify, so the chain ends at one record, and a
    // server code is not looked at even when present.
    if (error.http_status == 0)
        return MakeTavRecord(error, &kTavCodeErrorKind, nullptr, nullptr, nullptr, nullptr,
                             location);

    // Computed before the domain is tested, because the network check at the end compares it even
    // when the record itself doesn't store it. The empty text also keeps strcmp away from a null
    // pointer.
    const char* reason = error.server_code ? error.server_code : "";
    Common::Error head;
    if (!error.domain)
        head = MakeTavRecord(error, &kTavStatusErrorKind, nullptr, nullptr, nullptr, nullptr,
                             location);
    else
        head = MakeTavRecord(error, resource.empty() ? &kTavServerErrorKind : &kTavResourceErrorKind,
                             error.domain, reason, error.debug_message ? error.debug_message : "",
                             resource.empty() ? nullptr : resource.c_str(), location);

    const std::u16string message = WidenMessage(error.message);
    head.SetCause(MakeStatusError(TAV_NAMED_LOCATION("ToCommonError"),
                                  static_cast<uint32_t>(error.http_status), message.c_str()));
    // For status 503 with a domain and this server code, the chain reads from the front: network
    // disconnected, 0x2D20004 with HttpStatus 503, then 0x2470012.
    if (std::strcmp(reason, "NETWORK_UNAVAILABLE") != 0) return head;

    Common::ErrorLocation network = TAV_NAMED_LOCATION("ToCommonError");
    Common::Error unavailable = MakeFileError(FileErrorCode::NetworkDisconnected, network);
    unavailable.SetCause(head);
    return unavailable;
}

Common::Error TakeTavError(tav_error_t* error, const std::string& resource,
                           Common::ErrorLocation location) noexcept {
    // The failure is released when this goes out of scope, after the returned error has been built
    // from its texts. For a null pointer the deleter isn't called.
    const std::unique_ptr<tav_error_t, void (*)(tav_error_t*)> owned(error, tav_error_free);
    // No failure object still gives an error, with the general code and no parameters, so the
    // result is never a success.
    if (!error) return Common::Error(kTavErrorCode, location);
    return ToCommonError(*error, resource, location);
}

}  // namespace VantelClient
