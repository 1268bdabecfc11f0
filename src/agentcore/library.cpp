/*
 * Holds the ground rules the client's other code relies on: shared settings, logging, error
 * records, JSON parsing and redaction. An entry point runs its work in RunGuarded, which logs what
 * is raised and returns it as a malloc'ed record that the caller gives back to tav_error_free.
 * Reply bodies pass through RedactBody before they are logged, and both it and ParseReplyObject
 * rest on ParseJson, which reports errors as text. Settings() is read on each log call without a
 * lock, so changes to it must not run alongside other calls.
 */
#include "agentcore/library.h"

#include <picojson.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace Tav {

LibrarySettings& Settings() {
    // Built on the first call, so it is ready even when used during the start-up of other static
    // objects.
    static LibrarySettings settings;
    return settings;
}

void LibraryLog(int32_t level, const std::string& message) {
    static const char* const kPrefixes[] = {"level=err; message=", "level=warn; message=",
                                            "level=inf; message=", "level=dbg; message="};
    const LibrarySettings& settings = Settings();
    // Must precede the table lookup: the last test keeps the index within the four prefixes even
    // when maxLogLevel is set above 3. With the default maximum of 0 only errors are written.
    if (level < 0 || level > settings.maxLogLevel || level > kLogDebug) return;
    std::string line = kPrefixes[level] + message;
    if (settings.logCallback) {
        // The callback gets the line without a newline, and the pointer is valid only during the
        // call because the line is a local string.
        settings.logCallback(line.c_str(), settings.logCallbackData);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string ResolveHomePath() {
    std::string path = Settings().homePath;
    if (path.empty()) {
        const char* env = std::getenv("VANTEL_HOME");
        path = env ? env : "";
    }
    // Only one slash goes: "/srv/a/" becomes "/srv/a". An override of "/" becomes empty and ends
    // at the default; the environment is not consulted, as that choice was made above.
    if (!path.empty() && path.back() == '/') path.pop_back();
    return path.empty() ? "/opt/veltrano" : path;
}

char* DuplicateText(const std::string& text) {
    // Allocated with malloc because the texts are released with free, also by C callers; new[]
    // would not match.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

namespace {

// Handed out when not even an error record can be allocated; tav_error_free leaves it alone.
char gOutOfMemoryText[] = "Not enough memory";
tav_error_t gOutOfMemoryRecord = {kNoMemory, 0, gOutOfMemoryText, nullptr, nullptr, nullptr};

tav_error_t* NewRecord(int32_t code) {
    // Zeroed memory leaves every text pointer null, so tav_error_free can take a record that is
    // only partly filled.
    auto* record = static_cast<tav_error_t*>(std::calloc(1, sizeof(tav_error_t)));
    if (!record) throw std::bad_alloc();
    record->code = code;
    return record;
}

char* DuplicateOrNull(const std::string& text) {
    return text.empty() ? nullptr : DuplicateText(text);
}

}  // namespace

tav_error_t* ToTavError(const TavErrorException& error) {
    tav_error_t* record = NewRecord(error.code());
    record->http_status = error.httpStatus();
    // Replaces the code derived from the status: a 404 with this domain and server code gives 14
    // instead of 16, while http_status stays 404. Both must match, as another service could use
    // the same server code.
    if (IsServiceDomain(error.domain()) && error.serverCode() == "AGENT_NOT_REGISTERED")
        record->code = kNotRegistered;
    try {
        record->message = DuplicateOrNull(error.description());
        record->domain = DuplicateOrNull(error.domain());
        record->server_code = DuplicateOrNull(error.serverCode());
        record->debug_message = DuplicateOrNull(error.debugMessage());
    } catch (...) {
        // Releases the texts copied so far along with the record; those not reached are still
        // null, which free ignores.
        tav_error_free(record);
        throw;
    }
    return record;
}

tav_error_t* MakeErrorRecord(int32_t code, const std::string& text) {
    tav_error_t* record = NewRecord(code);
    try {
        // An empty text gives an empty message here, whereas ToTavError leaves the message null.
        record->message = DuplicateText(text);
    } catch (...) {
        std::free(record);
        throw;
    }
    return record;
}

tav_error_t* MakeErrorRecordFromCode(int32_t code) {
    tav_error_t* record = NewRecord(code);
    // 64 bytes hold every text of ErrorCodeText, the longest having 43 characters; snprintf would
    // cut a longer one short instead of overrunning.
    record->message = static_cast<char*>(std::calloc(64, 1));
    if (!record->message) {
        std::free(record);
        throw std::bad_alloc();
    }
    std::snprintf(record->message, 64, "%s", ErrorCodeText(code));
    return record;
}

tav_error_t* RunGuarded(const std::function<void()>& operation) {
    // Building the record can itself run out of memory; that must not escape the entry.
    try {
        // The handlers go from specific to general, since the std::exception one would take all
        // the named types. A JwtSignatureError or JwtVerificationError that was not translated
        // earlier ends there with code 7.
        try {
            operation();
            return nullptr;
        } catch (const TavErrorException& error) {
            LibraryLog(kLogError, std::string("tav error: ") + error.what());
            return ToTavError(error);
        } catch (const std::bad_alloc& error) {
            LibraryLog(kLogError, std::string("allocation has failed: ") + error.what());
            return MakeErrorRecordFromCode(kNoMemory);
        } catch (const std::invalid_argument& error) {
            LibraryLog(kLogError, std::string("internal error has occurred: ") + error.what());
            return MakeErrorRecord(kInvalidArgument, error.what());
        } catch (const std::exception& error) {
            LibraryLog(kLogError, std::string("internal error has occurred: ") + error.what());
            return MakeErrorRecord(kInternalError, error.what());
        } catch (...) {
            LibraryLog(kLogError, "internal error has occurred: unknown exception");
            return MakeErrorRecordFromCode(kInternalError);
        }
    } catch (...) {
        // This needs no allocation. It also catches whatever the log callback raises, so any such
        // failure is returned as the out-of-memory record.
        return &gOutOfMemoryRecord;
    }
}

void CopyToBuffer(const std::string& text, char* buffer, size_t length, size_t* outLength) {
    const size_t needed = text.size() + 1;
    // Written before the checks so that a caller can ask for the size and try again: "abc" with
    // length 3 raises code 11 and reports 4. A null buffer with length 0 also gives code 11,
    // because the length is tested first.
    if (outLength) *outLength = needed;
    if (length < needed) throw TavErrorException(kBufferTooSmall, "");
    if (!buffer) throw TavErrorException(kNullArgument, "");
    std::memcpy(buffer, text.c_str(), needed);
}

bool LacksAuthorizationHeader(const TavRequest& request) {
    return std::none_of(request.headers.begin(), request.headers.end(),
                        [](const std::string& line) { return line.starts_with("Authorization:"); });
}

bool LacksExpectHeader(const TavRequest& request) {
    // The bare "Expect:" line that JSON requests in rest.cpp carry counts as present.
    return std::none_of(request.headers.begin(), request.headers.end(),
                        [](const std::string& line) { return line.starts_with("Expect:"); });
}

std::string ParseJson(std::string_view text, picojson::value& value, size_t* used) {
    std::string error;
    try {
        const char* end = picojson::parse(value, text.data(), text.data() + text.size(), &error);
        if (used) *used = static_cast<size_t>(end - text.data());
    } catch (const std::overflow_error&) {
        // picojson raises this for a number that does not fit a double, such as 1e999; *used is
        // not written in that case.
        error = "number out of range";
    }
    // Drops what was parsed before the error, so callers do not see half a document.
    if (!error.empty()) value = picojson::value();
    return error;
}

picojson::object ParseReplyObject(const std::string& body, const std::string& prefix) {
    picojson::value value;
    const std::string error = ParseJson(body, value);
    if (!error.empty() || !value.is<picojson::object>()) {
        // The prefix has to open the quote that "': " closes. The body is treated as sensitive, so
        // one that is not JSON is logged only as its size.
        LibraryLog(kLogError, prefix + RedactBody(body, true) + "': " + error);
        throw TavErrorException(kBadResponse, "");
    }
    return value.get<picojson::object>();
}

std::string JoinStrings(const std::vector<std::string>& list, const std::string& separator) {
    std::string joined;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) joined += separator;
        joined += list[i];
    }
    return joined;
}

namespace {

bool IsSecretName(const std::string& name) {
    std::string lower(name);
    // The cast matters: tolower is undefined for negative values, which bytes above 127 have where
    // char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matching inside the name catches "accessToken" and "client_secret", but also harmless names
    // such as "tokenType". New words must be in lower case.
    for (const char* word : {"token", "secret", "password", "assertion"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// The text with the password of every "scheme://user:password@" in it replaced by "***": a
// proxy address carries its login that way.
std::string MaskUrlPasswords(std::string text) {
    for (size_t scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 3)) {
        const size_t start = scheme + 3;
        const size_t end = std::min(text.find_first_of("/?#", start), text.size());
        const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < start) continue;
        const size_t colon = text.find(':', start);
        // A colon after the "@" belongs to the port, as in "u@h:80", and there is no password to
        // hide.
        if (colon == std::string::npos || colon > at) continue;
        text.replace(colon + 1, at - colon - 1, "***");
    }
    return text;
}

// Masks the secrets in place; true when anything was masked.
bool RedactValue(picojson::value& value) {
    bool masked = false;
    if (value.is<std::string>()) {
        std::string shown = MaskUrlPasswords(value.get<std::string>());
        masked = shown != value.get<std::string>();
        if (masked) value = picojson::value(std::move(shown));
    } else if (value.is<picojson::object>()) {
        for (auto& [name, member] : value.get<picojson::object>()) {
            if (IsSecretName(name)) {
                // The whole value goes, whatever its type, so nothing nested under a secret name
                // survives.
                member = picojson::value("***");
                masked = true;
            } else {
                // The call stands first because || would skip it once something was masked,
                // leaving later members unredacted.
                masked = RedactValue(member) || masked;
            }
        }
    } else if (value.is<picojson::array>()) {
        for (auto& element : value.get<picojson::array>()) masked = RedactValue(element) || masked;
    }
    return masked;
}

}  // namespace

std::string RedactBody(std::string_view body, bool sensitive) {
    picojson::value value;
    size_t used = 0;
    // Only a body that is one JSON value (trailing blanks aside) can be rewritten faithfully.
    const bool whole = ParseJson(body, value, &used).empty() &&
                       std::all_of(body.begin() + static_cast<std::ptrdiff_t>(used), body.end(),
                                   [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    if (!whole) {
        if (sensitive) return "<" + std::to_string(body.size()) + " bytes>";
        return std::string(body);
    }
    // A body without secrets is shown as it came, so that error texts quote the reply itself.
    if (!RedactValue(value)) return std::string(body);
    // Serializing sorts the members by name: {"token":"abc","id":1} becomes
    // {"id":1,"token":"***"}.
    return value.serialize();
}

}  // namespace Tav

extern "C" {

void tav_error_free(tav_error_t* error) {
    // The shared out-of-memory record is static storage, and passing it to free would corrupt the
    // heap.
    if (!error || error == &Tav::gOutOfMemoryRecord) return;
    std::free(error->message);
    std::free(error->domain);
    std::free(error->server_code);
    std::free(error->debug_message);
    std::free(error);
}

// The record and its texts must come from malloc or calloc, or be null.
void tav_http_proxy_free(tav_http_proxy_t* proxy) {
    if (!proxy) return;
    std::free(proxy->http);
    std::free(proxy->https);
    std::free(proxy->no_proxy);
    std::free(proxy);
}

}  // extern "C"
