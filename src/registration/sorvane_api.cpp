/*
 * Asks the cloud with one HEAD request whether it accepts a login, and turns a reply that settles
 * nothing into an error carrying the status and the body. A typed address passes through
 * NormalizeBaseUrl and then MakeServerAddress; the SorvaneApi constructor sets up a curl transport
 * from the result and the credentials. CheckCredentials judges the status and hands the undecided
 * ones to ThrowHttpError, which picks code and text. MakeHttpStatusError packs those into a single
 * record, and the functions in kHttpStatusErrorKind read its fields back by name.
 */
#include "registration/sorvane_api.h"

#include <curl/curl.h>

#include <cstring>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "registration/ca_certificates.h"
#include "registration/curl_global_options.h"
#include "registration/curl_ssl_options.h"
#include "registration/curl_transport.h"

#ifndef AGENT_CLOUD_CONSOLE_ORIGIN
#define AGENT_CLOUD_CONSOLE_ORIGIN "https://cloud.example"
#endif

namespace {

namespace Msg = Common::Msg;

constexpr char kCredentialsPath[] = "/api/1/users/self/machines";
constexpr uint32_t kDefaultPort = 443;

// ---- the error of an HTTP failure status ------------------------------------------------------

struct HttpStatusErrorRecord : Common::ErrorRecord {
    uint64_t statusCode;
    // The value PlaceErrorText returned, not a plain pointer: it has to go through
    // ResolveReference before it can be read.
    uint64_t body;
};

// The cast holds because only MakeHttpStatusError attaches kHttpStatusErrorKind, and it allocates
// room for the whole derived record. An unknown or null name gives 0.
uint64_t StatusNumberParam(const Common::ErrorRecord* record, const char* name) {
    if (name && std::strcmp(name, "StatusCode") == 0)
        return static_cast<const HttpStatusErrorRecord*>(record)->statusCode;
    return 0;
}

const char* StatusStringParam(const Common::ErrorRecord* record, const char* name) {
    if (name && std::strcmp(name, "Body") == 0)
        return static_cast<const char*>(
            record->ResolveReference(static_cast<const HttpStatusErrorRecord*>(record)->body));
    return Common::ErrorKind::ModuleParam(record, name);
}

// These names must stay in step with the strings the two lookups above compare; a new field needs
// a change in both places.
const char* StatusFieldNames(const Common::ErrorRecord*) {
    return "StatusCode,Body,$module";
}

constexpr Common::ErrorKind kHttpStatusErrorKind = {
    Common::ErrorKind::PlainFree, Common::ErrorKind::PlainClone, Common::ErrorKind::WideText,
    StatusNumberParam,            StatusStringParam,             Common::ErrorKind::NoWideParam,
    StatusFieldNames};

// One record of the status kind: the text, the status and the body up to its first zero byte.
Common::Error MakeHttpStatusError(uint32_t code, const std::u16string& text, int64_t status,
                                  const std::vector<uint8_t>& body,
                                  Common::ErrorLocation location) noexcept {
    try {
        std::string bodyText(body.begin(), body.end());
        // Bytes "ab", zero, "cd" are cut to "ab", so bodyBytes below becomes 3 with the
        // terminator.
        bodyText.resize(std::strlen(bodyText.c_str()));
        const size_t textBytes = (text.size() + 1) * sizeof(char16_t);
        const size_t bodyBytes = bodyText.size() + 1;
        // One allocation holds the struct, then the UTF-16 text, then the body. A text of 2
        // characters takes 6 bytes, so its body starts 6 bytes behind the struct. The wide text
        // comes first because a body of odd length in front would misalign it.
        Common::ErrorRecord* record = Common::AllocateErrorRecord(
            sizeof(HttpStatusErrorRecord) + textBytes + bodyBytes, code, &kHttpStatusErrorKind,
            location);
        if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
        auto* statusRecord = static_cast<HttpStatusErrorRecord*>(record);
        statusRecord->statusCode = static_cast<uint64_t>(status);
        record->text =
            Common::PlaceErrorText(record, text.c_str(), sizeof(HttpStatusErrorRecord), textBytes);
        statusRecord->body = Common::PlaceErrorText(
            record, bodyText.c_str(), sizeof(HttpStatusErrorRecord) + textBytes, bodyBytes);
        return Common::Error::FromRecord(record);
    } catch (const std::bad_alloc&) {
        // The function is noexcept, so a bad_alloc from the string copy has to end here; the
        // caller still gets an error to throw.
        return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    }
}

}  // namespace

[[noreturn]] void ThrowHttpError(const Http::TransportResult& result,
                                 Common::ErrorLocation location) {
    uint32_t code = kCloudRequestFailedCode;
    std::u16string text;
    switch (result.status) {
        case 404:
            text = Common::GetMessageText(Msg::CloudAccountServerUnreachable);
            break;
        case 423:
            code = kCloudAccountNotActiveCode;
            text = Common::GetMessageText(Msg::CloudAccountNotActive);
            break;
        case 503:
            text = Common::GetMessageText(Msg::CloudManagementServerUnavailable);
            break;
        default:
            text = Common::FormatMessage1U64(Common::GetMessageText(Msg::CloudUnexpectedHttpStatus),
                                             static_cast<uint64_t>(result.status));
            break;
    }
    throw MakeHttpStatusError(code, text, result.status, result.body, location);
}

std::string NormalizeBaseUrl(const std::string& address) {
    std::string url = Common::TrimSpaces(address);
    // Only one separator goes: "host//" becomes "host/".
    if (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.pop_back();
    if (url.find("://") == std::string::npos) url = "https://" + url;
    return url;
}

Http::ServerAddress MakeServerAddress(const std::string& baseUrl) {
    Http::ServerAddress address{baseUrl, kDefaultPort};
    CURLU* parsed = curl_url();
    if (!parsed) return address;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, baseUrl.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
        uint32_t number = 0;
        Common::ParseDecimalU32(port, number);
        if (number != 0) address.port = number;
    }
    // The port text is curl's allocation and needs curl's own free function; it is still null when
    // either call above failed.
    curl_free(port);
    curl_url_cleanup(parsed);
    return address;
}

const char* CloudConsoleOrigin() {
    return AGENT_CLOUD_CONSOLE_ORIGIN;
}

SorvaneApi::SorvaneApi(const Http::ServerAddress& address,
                       const Http::TransportCredentials& credentials,
                       const std::string& caBundlePath, const HttpProxySettings* proxy) {
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    if (!caBundlePath.empty())
        options->SetCaFile(caBundlePath);
    else
        options->SetCaDataProvider(&Http::EnumSystemCACertificates);
    // 2 makes curl match the certificate against the host name, and the peer check below makes it
    // verify the chain. Each covers what the other does not: a valid certificate of another host
    // would pass the peer check alone.
    options->SetVerifyHost(2);
    options->SetVerifyPeer(1);
    if (proxy) Http::Curl::ApplyProxyRecord(*options, *proxy);
    factory_ = std::make_unique<Http::Curl::TransportFactory>(options);
    transport_ = factory_->CreateTransport(address, credentials);
}

bool SorvaneApi::CheckCredentials() {
    Http::TransportRequest request;
    request.path = kCredentialsPath;
    request.headers["Origin"] = CloudConsoleOrigin();
    const Http::TransportResult result = transport_->Head(request);
    // Only a 2xx reply is the cloud's yes: an unfollowed redirect or an interim reply never
    // judged the credentials.
    if (result.status >= 200 && result.status <= 299) return true;
    if (result.status == 401 || result.status == 403) return false;
    ThrowHttpError(result, ERROR_LOCATION());
}
