#pragma once

// What every part of the agent-core client stands on: the library-wide settings, the home
// directory rule, the library log, the guard that turns failures into error records, the copy
// rule for texts handed back in caller buffers, and the redaction of reply bodies.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <picojson.h>

#include "agentcore/errors.h"
#include "agentcore/records.h"
#include "agentcore/tav.h"

namespace Tav {

enum LogLevel : int32_t { kLogError = 0, kLogWarning = 1, kLogInfo = 2, kLogDebug = 3 };

// The one process-wide settings record. No lock: the setters are meant for the start of a run.
struct LibrarySettings {
    std::string homePath;
    std::string socketPath;
    std::string unitName;
    tav_bool_t verifyPeer = 1;
    tav_log_callback logCallback = nullptr;  // tav_set_log_callback; null: standard output
    void* logCallbackData = nullptr;
    uint16_t handleLimit = 32;
    RetryPolicy reconnectPolicy{15000, {}, nullptr};
    int32_t maxLogLevel = 0;
    uint64_t defaultTimeout = 0;
};

LibrarySettings& Settings();

// Writes "level=...; message=" + message to the log callback or standard output when the
// level is between 0 and maxLogLevel; otherwise nothing.
void LibraryLog(int32_t level, const std::string& message);

// The agent-core service's home directory: the override, else VANTEL_HOME, with one trailing
// "/" removed; "/opt/veltrano" when that leaves nothing.
std::string ResolveHomePath();

// Runs the operation and turns what it raises into a new error record (null on success).
tav_error_t* RunGuarded(const std::function<void()>& operation);

// The copy rule: *outLength = text length + 1; raises code 11 when the buffer is shorter,
// code 1 when it is null, else copies the text and its NUL.
void CopyToBuffer(const std::string& text, char* buffer, size_t length, size_t* outLength);

tav_error_t* ToTavError(const TavErrorException& error);
tav_error_t* MakeErrorRecord(int32_t code, const std::string& text);
tav_error_t* MakeErrorRecordFromCode(int32_t code);

// A malloc'ed copy of the text with its NUL (the flat interface's texts).
char* DuplicateText(const std::string& text);

// True when no header line begins with "Authorization:" / "Expect:" (exact bytes).
bool LacksAuthorizationHeader(const TavRequest& request);
bool LacksExpectHeader(const TavRequest& request);

// Parses JSON from the start of the text into value (text after the value is ignored, as
// picojson does); the parser's error text, empty on success. A number out of range is an error
// too, not an exception. *used receives the length of the parsed value.
std::string ParseJson(std::string_view text, picojson::value& value, size_t* used = nullptr);

// The reply body as a JSON object; otherwise logs prefix + body + "': " + the parser's text at
// level error and raises code 4 with the code's text.
picojson::object ParseReplyObject(const std::string& body, const std::string& prefix);

std::string JoinStrings(const std::vector<std::string>& list, const std::string& separator);

// A reply body fit for a log line or an error text: in JSON, the value of every member whose
// name holds "token", "secret", "password" or "assertion" (any case) becomes "***" and the
// password of a "scheme://user:password@" address "***" (a JSON body with nothing to mask is
// kept as it came); a body that is not JSON is kept, or written as "<N bytes>" when
// `sensitive` (token, client and registration replies). Every text made from a reply body
// goes through here.
std::string RedactBody(std::string_view body, bool sensitive);

}  // namespace Tav
