/*
 * Asks the local service for the enhanced-security flag and for a password's rating, and sets the
 * local encryption password. Control runs from a public method through Send to the client, and the
 * reply then passes the status check, the JSON parser and the member checks before a value comes
 * out. A reply that fails one of these steps leaves as a thrown Common::Error. The status and
 * member errors carry the request path, status and body in their record, so a log can show what
 * the service answered. The client is the only state kept between calls.
 */
#include "registration/enhanced_security_api.h"

#include <json/json.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "registry/json_text.h"

namespace EnhancedSecurity {

namespace {

constexpr const char kUnitName[] = "update-controller";

// ---- the error of a reply ---------------------------------------------------------------------

struct RequestErrorRecord : Common::ErrorRecord {
    uint64_t status;
    // Both texts are kept as references, not pointers, and must go through ResolveReference with
    // their own record before they are read.
    uint64_t request;
    uint64_t response;
};

// A null name matches nothing, which keeps null away from strcmp; expected must not be null.
bool Is(const char* name, const char* expected) { return name && std::strcmp(name, expected) == 0; }

// The cast holds because kRequestErrorKind is attached only to records that MakeRequestError
// allocates at the size of RequestErrorRecord. Names other than "code" give 0.
uint64_t RequestNumberParam(const Common::ErrorRecord* record, const char* name) {
    return Is(name, "code") ? static_cast<const RequestErrorRecord*>(record)->status : 0;
}

const char* RequestStringParam(const Common::ErrorRecord* record, const char* name) {
    const auto* request = static_cast<const RequestErrorRecord*>(record);
    if (Is(name, "request")) return static_cast<const char*>(record->ResolveReference(request->request));
    if (Is(name, "response"))
        return static_cast<const char*>(record->ResolveReference(request->response));
    // Other names, "$module" among them, are left to the shared handler.
    return Common::ErrorKind::ModuleParam(record, name);
}

// These names must match the strings compared in the two getters above: "code" is answered as a
// number, the rest as text.
const char* RequestFieldNames(const Common::ErrorRecord*) { return "request,code,response,$module"; }

constexpr Common::ErrorKind kRequestErrorKind = {
    Common::ErrorKind::PlainFree, Common::ErrorKind::PlainClone,  Common::ErrorKind::WideText,
    RequestNumberParam,           RequestStringParam,             Common::ErrorKind::NoWideParam,
    RequestFieldNames};

// An error about the reply to `path`: the text, the path, the status and the body up to its
// first zero byte.
Common::Error MakeRequestError(uint32_t code, const std::u16string& text, const std::string& path,
                               const Http::TransportResult& reply, Common::ErrorLocation location) {
    // An empty body may have a null data pointer, so it is tested before strnlen. The size bounds
    // the scan because the body has no terminator of its own; the bytes 'a', 'b', 0, 'c' give
    // "ab".
    const char* bytes = reinterpret_cast<const char*>(reply.body.data());
    const std::string body(bytes, bytes ? strnlen(bytes, reply.body.size()) : 0);
    const size_t textBytes = Common::InlineTextBytes(text.c_str());
    // One more byte for the terminator: "/api/vad/local_encryption" has 25 characters and takes
    // 26.
    const size_t pathBytes = path.size() + 1;
    const size_t bodyBytes = body.size() + 1;
    Common::ErrorRecord* record = Common::AllocateErrorRecord(
        sizeof(RequestErrorRecord) + textBytes + pathBytes + bodyBytes, code, &kRequestErrorKind,
        location);
    // Without memory the caller throws the out-of-memory error in place of the requested code.
    if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    auto* request = static_cast<RequestErrorRecord*>(record);
    request->status = static_cast<uint64_t>(reply.status);
    // Offset from the start of the record. The texts must be placed in the order and with the
    // sizes summed for the allocation, or they would overlap or run past its end. The UTF-16 text
    // goes first, since an odd-sized byte string before it would break its two-byte alignment.
    size_t at = sizeof(RequestErrorRecord);
    record->text = Common::PlaceErrorText(record, text.c_str(), at, textBytes);
    at += textBytes;
    request->request = Common::PlaceErrorText(record, path.c_str(), at, pathBytes);
    at += pathBytes;
    request->response = Common::PlaceErrorText(record, body.c_str(), at, bodyBytes);
    return Common::Error::FromRecord(record);
}

[[noreturn]] void RaiseUnexpected(const std::string& path, const Http::TransportResult& reply,
                                  Common::ErrorLocation location) {
    throw MakeRequestError(kUnexpectedResponseCode,
                           Common::GetMessageText(Common::Msg::EnhancedSecurityUnexpectedResponse),
                           path, reply, location);
}

// tag is the JSON member that held the value; both go into the message.
[[noreturn]] void RaiseUnknownValue(const std::string& value, const char* tag,
                                    const std::string& path, const Http::TransportResult& reply,
                                    Common::ErrorLocation location) {
    throw MakeRequestError(
        kUnknownValueCode,
        Common::FormatMessage2(Common::GetMessageText(Common::Msg::EnhancedSecurityUnknownValue),
                               value.c_str(), tag),
        path, reply, location);
}

// ---- reply parsing ----------------------------------------------------------------------------

// The reply's document: null for an empty body.
Json::Value ParseJson(const Http::TransportResult& reply) {
    Json::Value root;
    // A null document is no object, so an empty body with a good status ends in the readers as
    // kUnexpectedResponseCode, not as kInvalidJsonCode.
    if (reply.body.empty()) return root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::string_view body(reinterpret_cast<const char*>(reply.body.data()),
                                reply.body.size());
    std::string messages;
    if (!Common::ParseJsonText(builder, body, root, messages)) {
        std::u16string text;
        Common::Utf8ToUtf16(text, messages.c_str());
        // Unlike the other reply errors, this one holds the parser's messages, without path,
        // status or body, and its location is this line, not the reader's caller.
        throw Common::Error(kInvalidJsonCode, text.c_str(), ERROR_LOCATION());
    }
    return root;
}

// false, true, a number or null.
bool ConvertibleToBool(const Json::Value& value) {
    return value.isBool() || value.isNumeric() || value.isNull();
}

// Call it after ConvertibleToBool, because a string or an array would silently read as false here.
// 0.5 is true, 0 and null are false.
bool AsBool(const Json::Value& value) {
    if (value.isBool()) return value.asBool();
    if (value.isNumeric()) return value.asDouble() != 0;
    return false;
}

bool ReadEnabled(const std::string& path, const Http::TransportResult& reply,
                 Common::ErrorLocation location) {
    // The status comes first because the body of a failed request need not be JSON.
    CheckResponse(path, reply, location);
    const Json::Value document = ParseJson(reply);
    // The order matters: jsoncpp rejects a member lookup on an array or scalar, and a missing
    // member reads as null, which ConvertibleToBool accepts. So {"enabled": null} gives false,
    // while {} raises an error.
    if (!document.isObject() || !document.isMember("enabled") ||
        !ConvertibleToBool(document["enabled"]))
        RaiseUnexpected(path, reply, location);
    return AsBool(document["enabled"]);
}

PasswordValidation ReadValidation(const std::string& path, const Http::TransportResult& reply,
                                  Common::ErrorLocation location) {
    CheckResponse(path, reply, location);
    const Json::Value document = ParseJson(reply);
    if (!document.isObject()) RaiseUnexpected(path, reply, location);
    PasswordValidation result;

    // Indexing a const value yields a shared null when the member is absent, so the reference may
    // be taken before isMember is tested.
    const Json::Value& valid = document["is_password_valid"];
    if (!document.isMember("is_password_valid") || !ConvertibleToBool(valid))
        RaiseUnexpected(path, reply, location);
    result.isValid = AsBool(valid);

    const Json::Value& complexity = document["complexity"];
    // jsoncpp also converts numbers, booleans and null to text, so a complexity of 3 passes here
    // as "3" and fails below as an unknown value. Only arrays and objects are refused at this
    // point.
    if (!document.isMember("complexity") || !complexity.isConvertibleTo(Json::stringValue))
        RaiseUnexpected(path, reply, location);
    const std::string level = complexity.asString();
    if (level == "weak")
        result.complexity = PasswordComplexity::Weak;
    else if (level == "satisfactory")
        result.complexity = PasswordComplexity::Satisfactory;
    else if (level == "strong")
        result.complexity = PasswordComplexity::Strong;
    else
        RaiseUnknownValue(level, "complexity", path, reply, location);

    const Json::Value& weaknesses = document["weaknesses"];
    if (!document.isMember("weaknesses") || !weaknesses.isArray())
        RaiseUnexpected(path, reply, location);
    // A further weakness needs a row here as well as its field, since a name outside this table
    // fails the whole reply.
    const std::pair<const char*, bool PasswordValidation::*> flags[] = {
        {"shortPassword", &PasswordValidation::shortPassword},
        {"upperCaseLetterIsAbsent", &PasswordValidation::upperCaseLetterIsAbsent},
        {"lowerCaseLetterIsAbsent", &PasswordValidation::lowerCaseLetterIsAbsent},
        {"base10DigitIsAbsent", &PasswordValidation::base10DigitIsAbsent},
        {"nonAlphaNumericIsAbsent", &PasswordValidation::nonAlphaNumericIsAbsent},
    };
    // An empty list leaves the flags as they were initialised, and a repeated name just sets its
    // flag again.
    for (const Json::Value& element : weaknesses) {
        if (!element.isConvertibleTo(Json::stringValue)) RaiseUnexpected(path, reply, location);
        const std::string name = element.asString();
        bool known = false;
        for (const auto& [flagName, flag] : flags) {
            if (name != flagName) continue;
            result.*flag = true;
            known = true;
        }
        if (!known) RaiseUnknownValue(name, "weaknesses", path, reply, location);
    }
    return result;
}

}  // namespace

void CheckResponse(const std::string& path, const Http::TransportResult& reply,
                   Common::ErrorLocation location) {
    // Both ends are included: 204 passes, 301 and 404 raise the error.
    if (reply.status >= 200 && reply.status <= 299) return;
    throw MakeRequestError(kRequestFailedCode,
                           Common::GetMessageText(Common::Msg::EnhancedSecurityConnectionFailed),
                           path, reply, location);
}

// Runs the same checks as IsEnhancedSecurityEnabled on a reply the caller already holds, without
// sending anything.
bool ReadEnhancedSecurityReply(const std::string& path, const Http::TransportResult& reply) {
    return ReadEnabled(path, reply, ERROR_LOCATION());
}

PasswordValidation ReadPasswordValidationReply(const std::string& path,
                                               const Http::TransportResult& reply) {
    return ReadValidation(path, reply, ERROR_LOCATION());
}

VantelClient::Client& EnhancedSecurityApiImpl::GetClient() {
    if (!client_)
        client_ = std::make_unique<VantelClient::TavClient>(kUnitName,
                                                            Common::Retry{true, 5, 2, {}, {}});
    return *client_;
}

// The body is copied without a terminator, and "" sends no body bytes. The default Retry given
// here is separate from the one the client was built with.
Http::TransportResult EnhancedSecurityApiImpl::Send(const char* method, const char* path,
                                                    const std::string& body) {
    Http::TransportRequest request;
    request.path = path;
    request.body.assign(body.begin(), body.end());
    return GetClient().PerformRequest(method, request, Common::Retry{});
}

bool EnhancedSecurityApiImpl::IsEnhancedSecurityEnabled() {
    // Only this call asks about registration first; the two password calls send their request
    // regardless.
    if (!GetClient().IsRegistered()) return false;
    return ReadEnabled(kEnhancedSecurityPath, Send("GET", kEnhancedSecurityPath, ""), ERROR_LOCATION());
}

PasswordValidation EnhancedSecurityApiImpl::ValidatePassword(const std::u16string& password) {
    // Makes the client before the password is copied into a request body, so a failure to create
    // it surfaces first.
    GetClient();
    const std::string body = PasswordRequestBody(password);
    return ReadValidation(kValidatePasswordPath, Send("POST", kValidatePasswordPath, body),
                          ERROR_LOCATION());
}

void EnhancedSecurityApiImpl::SetPassword(const std::u16string& password) {
    GetClient();
    const std::string body = PasswordRequestBody(password);
    // Success is simply returning: the reply's body is not read, and a status outside the range
    // throws.
    CheckResponse(kLocalEncryptionPath, Send("POST", kLocalEncryptionPath, body), ERROR_LOCATION());
}

std::unique_ptr<EnhancedSecurityApi> CreateEnhancedSecurityApi() {
    return std::make_unique<EnhancedSecurityApiImpl>();
}

}  // namespace EnhancedSecurity
