#pragma once

// The upgrade tool's report stream: the tool writes JSON objects one after another to its
// standard output. JsonStream cuts that byte stream into objects and parses each one; IpcBridge
// reads an object's "CtrlType" and calls one operation of an IpcControl (and, for the
// completion report, the IpcCompletionTrap). Errors travel inside the messages as the Base64
// text of a serialized error. Everything here runs on the reader thread of the tool's standard
// output, one message at a time; nothing locks and nothing fails towards the tool: malformed
// messages are dropped without a trace.

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/non_copyable.h"
#include "files/file.h"

namespace EnterpriseUpgrade {

// Codes of the completion report.
inline constexpr uint32_t kInterruptedCode = 0x28C0003;
inline constexpr uint32_t kActionsFailedCode = 0x28C0004;

// Completion statuses.
inline constexpr uint32_t kCompletionSuccess = 0;
inline constexpr uint32_t kCompletionActionsFailed = 1;
inline constexpr uint32_t kCompletionFailed = 2;
inline constexpr uint32_t kCompletionInterrupted = 3;

// The most one object may take; the bytes of a larger one are dropped with it.
inline constexpr size_t kMaxObjectBytes = 16 * 1024 * 1024;

struct ActionInfo {
    std::string action;
    std::string workflow;
};

// The receiver of the tool's reports. Called on the reader thread.
class IpcControl : public Common::NonCopyable {
  public:
    virtual ~IpcControl() = default;
    virtual void OnCompletion(uint32_t status, const Common::Error& error) = 0;
    virtual void OnActionScheduling(const ActionInfo& action) = 0;
    virtual void OnActionSchedulingSkipped(const ActionInfo& action, const Common::Error& error) = 0;
    virtual void OnActionInInterest(const ActionInfo& action, const std::u16string& details) = 0;
    virtual void OnActionOutOfInterest(const ActionInfo& action, uint32_t status,
                                       const Common::Error& error) = 0;
    virtual void OnActionProgress(const ActionInfo& action, uint32_t current, uint32_t total) = 0;
    virtual void OnActionMessage(const ActionInfo& action, const std::u16string& details) = 0;
    virtual void OnActionIssue(const ActionInfo& action, const Common::Error& error) = 0;
};

// Told of each accepted completion report.
class IpcCompletionTrap : public Common::NonCopyable {
  public:
    virtual ~IpcCompletionTrap() = default;
    virtual void Complete(const Common::Error& error) = 0;
};

// Receives each complete object of the stream.
class JsonConsumer : public Common::NonCopyable {
  public:
    virtual ~JsonConsumer() = default;
    virtual void Consume(const Json::Value& object) = 0;
};

// The sink of the tool's standard output. Bytes outside objects are discarded; braces count
// only outside string literals; an object still open at the end is never delivered. Write
// takes every byte and never stores an error.
class JsonStream final : public o_file {
  public:
    // The consumer is not owned and must outlive the stream's writes.
    explicit JsonStream(JsonConsumer& consumer);
    // Delivers every object the bytes complete before it returns; written is always size.
    void Write(const void* data, uint64_t size, uint64_t& written) override;
    void Flush() override {}

  private:
    // Appends to the object being collected unless it has passed the cap.
    void Keep(std::string_view piece);
    void Deliver();

    JsonConsumer& consumer_;
    int32_t state_ = 0;  // 0 between objects, 1 inside one, 2 inside a string literal of one
    int32_t depth_ = 0;
    bool escape_ = false;
    bool overflow_ = false;  // the object passed kMaxObjectBytes: it is dropped
    std::string buffer_;
};

// The dispatcher of the tool's messages onto an IpcControl.
class IpcBridge final : public JsonConsumer {
  public:
    // The trap is not owned.
    IpcBridge(std::shared_ptr<IpcControl> control, IpcCompletionTrap& trap);
    void Consume(const Json::Value& object) override;

  private:
    std::shared_ptr<IpcControl> control_;
    IpcCompletionTrap& trap_;
};

// A number member as an unsigned 32-bit value: integers and reals from 0 to 2^32-1 (fraction
// dropped), true, false and null; false (absent) for anything else.
bool ReadNumberMember(const Json::Value& object, const char* key, uint32_t& value);
// A text member: a string, null (empty), true or false; false (absent) for anything else.
bool ReadTextMember(const Json::Value& object, const char* key, std::string& value);
// The status and error of a completion report; false when the report is to be dropped.
bool ReadCompletion(const Json::Value& object, uint32_t& status, Common::Error& error);
// Replaces error with the one "ErrorPayload" carries when it is valid Base64; true when that
// is a failure.
bool DecodeErrorPayload(const Json::Value& object, Common::Error& error);
// Standard Base64 with '=' padding, white space skipped; empty for empty or invalid text.
std::string DecodeBase64(const std::string& text);

}  // namespace EnterpriseUpgrade
