/*
 * Cuts a byte stream into top-level JSON objects and turns them into calls on an IpcControl.
 * JsonStream::Write finds where each object ends, Deliver parses it and passes it to the
 * JsonConsumer, and IpcBridge::Consume picks the call by CtrlType. The framing state stays in the
 * JsonStream between writes, so pieces must arrive in stream order. An object that does not parse,
 * or lacks a member its type needs, is dropped without a report. A completion goes to the
 * IpcCompletionTrap as well as to the control.
 */
#include "setup/upgrade_ipc_bridge.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "core/base64.h"
#include "core/catalogue.h"
#include "core/error_text.h"
#include "core/text_conversion.h"
#include "registry/json_text.h"

namespace EnterpriseUpgrade {

// ---- framing ----------------------------------------------------------------------------------

JsonStream::JsonStream(JsonConsumer& consumer) : consumer_(consumer) {}

// state_ is 0 outside an object, 1 inside one and 2 inside a string. It lives in members with
// depth_ and escape_, so an object, or even an escape pair, may be split between calls. The full
// size is reported as written even for discarded bytes. In x{"a":"}"} the x is dropped, the brace
// in the string is passed over in state 2, and the last brace takes depth_ from 1 to 0 and
// delivers.
void JsonStream::Write(const void* data, uint64_t size, uint64_t& written) {
    written = size;
    const std::string_view bytes(static_cast<const char*>(data), static_cast<size_t>(size));
    size_t i = 0;
    while (i < bytes.size()) {
        if (state_ == 0) {
            // Whatever stands between objects is discarded.
            i = bytes.find('{', i);
            if (i == std::string_view::npos) return;
            buffer_.assign(1, '{');
            overflow_ = false;
            depth_ = 1;
            state_ = 1;
            ++i;
            continue;
        }
        // The byte after a backslash is kept unexamined, so an escaped quote does not end the
        // string and an escaped backslash does not escape what follows it.
        if (escape_) {
            Keep(bytes.substr(i, 1));
            escape_ = false;
            ++i;
            continue;
        }
        // Plain text runs up to the next byte that changes the state; it is kept whole.
        size_t stop = bytes.find_first_of(state_ == 1 ? std::string_view("{}\"", 3)
                                                       : std::string_view("\\\"", 2),
                                          i);
        // Nothing in the rest changes the state: keep it all and wait for the next write.
        if (stop == std::string_view::npos) stop = bytes.size();
        Keep(bytes.substr(i, stop - i));
        i = stop;
        if (i == bytes.size()) return;
        const char byte = bytes[i++];
        Keep(std::string_view(&byte, 1));
        if (state_ == 2) {
            if (byte == '\\')
                escape_ = true;
            else
                state_ = 1;
        } else if (byte == '"') {
            state_ = 2;
        } else if (byte == '{') {
            ++depth_;
        } else if (--depth_ == 0) {
            // Set before Deliver, so the framing already stands outside the object when the
            // consumer runs.
            state_ = 0;
            Deliver();
        }
    }
}

void JsonStream::Keep(std::string_view piece) {
    if (overflow_) return;
    // An endless object must not fill memory: past the cap its bytes are no longer kept, but
    // the framing follows it to its end so that the next object is read as usual.
    if (buffer_.size() + piece.size() > kMaxObjectBytes) {
        overflow_ = true;
        // Swapping with an empty string gives the memory back, which clear() need not do.
        std::string().swap(buffer_);
        return;
    }
    buffer_.append(piece);
}

void JsonStream::Deliver() {
    std::string text;
    // Empties buffer_ before the consumer is called; for an overflowed object there is nothing
    // left to parse, and only the flag is reset for the next one.
    text.swap(buffer_);
    if (overflow_) {
        overflow_ = false;
        return;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    // Matching braces do not make valid JSON: {]} is framed as a whole object and is turned away
    // here.
    if (!Common::ParseJsonText(builder, text, root, errors) || !root.isObject()) return;
    consumer_.Consume(root);
}

// ---- reading rules ----------------------------------------------------------------------------

bool ReadNumberMember(const Json::Value& object, const char* key, uint32_t& value) {
    // find keeps an absent member, which gives false, apart from a JSON null, which reads as 0.
    const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
    if (!member) return false;
    if (member->isNull()) {
        value = 0;
    } else if (member->isBool()) {
        value = member->asBool() ? 1 : 0;
    } else if (member->isUInt64() && member->isIntegral()) {
        if (member->asUInt64() > UINT32_MAX) return false;
        value = static_cast<uint32_t>(member->asUInt64());
    } else if (member->isDouble() && !member->isIntegral()) {
        const double real = member->asDouble();
        // Tested before the cast, because converting a double outside the target's range is
        // undefined; the negated form also refuses NaN. 2.9 gives 2, while -0.5 and 4294967295.5
        // are refused.
        if (!(real >= 0 && real <= static_cast<double>(UINT32_MAX))) return false;
        value = static_cast<uint32_t>(std::trunc(real));
    } else {
        // Negative integers, strings, arrays and objects end here, with value unchanged.
        return false;
    }
    return true;
}

bool ReadTextMember(const Json::Value& object, const char* key, std::string& value) {
    const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
    if (!member) return false;
    // A null counts as read and gives an empty text; numbers, arrays and objects are refused and
    // leave value as it was.
    if (member->isString())
        value = member->asString();
    else if (member->isNull())
        value.clear();
    else if (member->isBool())
        value = member->asBool() ? "true" : "false";
    else
        return false;
    return true;
}

std::string DecodeBase64(const std::string& text) {
    if (text.empty()) return {};
    // Three bytes for every four characters, with some room to spare: 8 characters give (24 + 6) /
    // 4 = 7 bytes where 6 are needed. The resize below trims to what was decoded.
    std::string bytes((3 * text.size() + 6) / 4, '\0');
    auto* out = reinterpret_cast<uint8_t*>(bytes.data());
    const uint8_t* end = Common::Base64DecodeWithTable(
        out, text.data(), text.data() + text.size(), Common::kBase64DecodeTable.data(), true);
    // Bad input looks the same as an empty text to the caller; DecodeErrorPayload refuses both.
    if (!end) return {};
    bytes.resize(static_cast<size_t>(end - out));
    return bytes;
}

bool DecodeErrorPayload(const Json::Value& object, Common::Error& error) {
    std::string payload;
    if (!ReadTextMember(object, "ErrorPayload", payload)) return false;
    const std::string bytes = DecodeBase64(payload);
    if (bytes.empty()) return false;
    error = Common::DeserializeError(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX)));
    // A payload that holds a success is refused too, but error has been overwritten by then, so a
    // caller that carries on after false must reset it.
    return !error.IsSuccess();
}

bool ReadCompletion(const Json::Value& object, uint32_t& status, Common::Error& error) {
    uint32_t read = 0;
    // Without a readable status the caller's presets stand; Consume sets them to success and an
    // empty error.
    if (!ReadNumberMember(object, "CompletionStatus", read)) return true;
    switch (read) {
        case kCompletionSuccess:
            status = read;
            error = Common::Error();
            return true;
        case kCompletionActionsFailed:
            status = read;
            error = Common::Error(kActionsFailedCode, Common::Msg::UpgradeToolActionsFailed,
                                  ERROR_LOCATION());
            return true;
        case kCompletionFailed:
            // error is left alone here, since for this status Consume takes it from ErrorPayload.
            status = read;
            return true;
        case kCompletionInterrupted:
            status = read;
            error = Common::Error(kInterruptedCode, Common::Msg::UpgradeToolInterrupted,
                                  ERROR_LOCATION());
            return true;
        default:
            return false;
    }
}

// ---- dispatch ---------------------------------------------------------------------------------

IpcBridge::IpcBridge(std::shared_ptr<IpcControl> control, IpcCompletionTrap& trap)
    : control_(std::move(control)), trap_(trap) {}

void IpcBridge::Consume(const Json::Value& object) {
    uint32_t kind = 0;
    // A null CtrlType reads as 0 and is dropped by the range check, which also leaves 8 as the one
    // value that can reach the default case below.
    if (!ReadNumberMember(object, "CtrlType", kind) || kind < 1 || kind > 8) return;

    if (kind == 1) {
        uint32_t status = kCompletionSuccess;
        Common::Error error;
        if (!ReadCompletion(object, status, error)) return;
        // Needed for this status alone: for the others ReadCompletion has already set or cleared
        // the error.
        if (status == kCompletionFailed && !DecodeErrorPayload(object, error)) return;
        control_->OnCompletion(status, error);
        trap_.Complete(error);
        return;
    }

    ActionInfo action;
    // Every kind except the completion must carry both members, though an empty text is accepted.
    if (!ReadTextMember(object, "Action", action.action) ||
        !ReadTextMember(object, "Workflow", action.workflow))
        return;
    // Reads Details as UTF-8 and hands it on as UTF-16; false makes the caller skip its
    // notification.
    auto details = [&](std::u16string& text) {
        std::string utf8;
        if (!ReadTextMember(object, "Details", utf8)) return false;
        Common::Utf8ToUtf16(text, utf8.data(), utf8.size());
        return true;
    };
    switch (kind) {
        case 2: {
            std::u16string text;
            if (details(text)) control_->OnActionMessage(action, text);
            return;
        }
        case 3: {
            uint32_t current = 0, total = 0;
            if (ReadNumberMember(object, "ProgressCurrent", current) &&
                ReadNumberMember(object, "ProgressTotal", total))
                control_->OnActionProgress(action, current, total);
            return;
        }
        case 4: {
            Common::Error error;
            if (DecodeErrorPayload(object, error)) control_->OnActionIssue(action, error);
            return;
        }
        case 5:
            control_->OnActionScheduling(action);
            return;
        case 6: {
            Common::Error error;
            // Unlike kind 4, this one is reported with or without an error; the reset clears what
            // a refused payload may have left.
            if (!DecodeErrorPayload(object, error)) error = Common::Error();
            control_->OnActionSchedulingSkipped(action, error);
            return;
        }
        case 7: {
            std::u16string text;
            if (details(text)) control_->OnActionInInterest(action, text);
            return;
        }
        default: {
            uint32_t status = 0;
            // A missing status drops the message here, whereas a completion without one keeps its
            // preset.
            if (!ReadNumberMember(object, "CompletionStatus", status) || status > kCompletionFailed)
                return;
            Common::Error error;
            if (!DecodeErrorPayload(object, error)) error = Common::Error();
            control_->OnActionOutOfInterest(action, status, error);
            return;
        }
    }
}

}  // namespace EnterpriseUpgrade
