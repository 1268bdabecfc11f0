/*
 * Follows a tool's report from raw bytes to a callback. JsonStream cuts JSON objects out of
 * whatever text is written to it and hands them to a consumer; IpcBridge is such a consumer and
 * turns an object into a call on a control, or drops it. The tests put recording classes at the
 * receiving end and compare what arrived, in order. The dispatch cases go through both stages,
 * while one payload test hands its object straight to the bridge. DecodeBase64 is also checked on
 * its own, since error payloads travel as Base64.
 */
#include "setup/upgrade_ipc_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error_text.h"
#include "core/text_conversion.h"

namespace {

using namespace EnterpriseUpgrade;

// ---- framing ----------------------------------------------------------------------------------

class RecordingConsumer : public JsonConsumer {
  public:
    void Consume(const Json::Value& object) override {
        Json::StreamWriterBuilder builder;
        // With no indentation the writer puts an object on one line without blanks, so expected
        // values can be short literals.
        builder["indentation"] = "";
        delivered.push_back(Json::writeString(builder, object));
    }
    std::vector<std::string> delivered;
};

TEST(JsonStreamTest, Framing) {
    // The filler alone is as long as the cap, so the 8 bytes of {"big":" in front of it already
    // push that object over the limit before its end arrives.
    const std::string big(kMaxObjectBytes, 'x');
    const struct {
        const char* name;
        // Each element is a separate Write on the same stream, so nesting depth and string state
        // have to survive between calls: {"a" then :{"b": then 2}} must give one object.
        std::vector<std::string> writes;
        // Quotes count only inside an object. The stray quote in the text before {"a":1} must not
        // open a string, or the brace that follows would be swallowed.
        std::vector<std::string> expected;
    } cases[] = {
        {"two objects in one write", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
        {"one object over three writes", {"{\"a\"", ":{\"b\":", "2}}"}, {"{\"a\":{\"b\":2}}"}},
        {"a brace inside a string", {"{\"Details\":\"}{\"}"}, {"{\"Details\":\"}{\"}"}},
        {"an escaped quote does not end the string", {"{\"d\":\"a\\\"}\"}"}, {"{\"d\":\"a\\\"}\"}"}},
        {"an escaped backslash before a quote ends it", {"{\"d\":\"a\\\\\"}"}, {"{\"d\":\"a\\\\\"}"}},
        {"text and stray quotes between objects", {"log \" line }\n{\"a\":1} \"x\" } {\"b\":2}"},
         {"{\"a\":1}", "{\"b\":2}"}},
        {"an unfinished object is never delivered", {"{\"a\":1}{\"b\":"}, {"{\"a\":1}"}},
        {"not JSON, or no object, is dropped", {"{a:1}{\"a\":1}{}"}, {"{\"a\":1}", "{}"}},
        {"past the cap dropped, the next delivered",
         {"{\"big\":\"", big, "\"}", "{\"next\":1}"}, {"{\"next\":1}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new consumer and stream for each case keep the unfinished object of one case from
        // being completed by the next.
        RecordingConsumer consumer;
        JsonStream stream(consumer);
        for (const std::string& piece : c.writes) {
            uint64_t written = 0;
            stream.Write(piece.data(), piece.size(), written);
            // The whole piece counts as written even when its content is skipped or dropped, so a
            // writer has no reason to send it again.
            EXPECT_EQ(written, piece.size());
        }
        EXPECT_EQ(consumer.delivered, c.expected);
        // Malformed or oversized objects do not put the stream into a failed state; it goes on to
        // deliver later ones.
        EXPECT_FALSE(stream.Bad());
    }
}

// ---- dispatch ---------------------------------------------------------------------------------

std::string Text(const Common::Error& error) {
    // Only the text of the outermost error is taken, so a "tool failed" caused by "disk full" is
    // recorded as "tool failed".
    return error.IsSuccess() ? "ok" : Common::Utf16PtrToUtf8(error.Text().c_str());
}

// One object plays both roles, so the control's calls and the trap's land in the same list and
// their relative order can be checked: OnCompletion first, then Complete.
class RecordingControl : public IpcControl, public IpcCompletionTrap {
  public:
    void OnCompletion(uint32_t status, const Common::Error& error) override {
        calls.push_back("completion " + std::to_string(status) + " " + Text(error));
    }
    void OnActionScheduling(const ActionInfo& action) override {
        calls.push_back("scheduling " + Name(action));
    }
    void OnActionSchedulingSkipped(const ActionInfo& action, const Common::Error& error) override {
        calls.push_back("skipped " + Name(action) + " " + Text(error));
    }
    void OnActionInInterest(const ActionInfo& action, const std::u16string& details) override {
        calls.push_back("interest " + Name(action) + " " + Common::Utf16PtrToUtf8(details.c_str()));
    }
    void OnActionOutOfInterest(const ActionInfo& action, uint32_t status,
                               const Common::Error& error) override {
        calls.push_back("out " + Name(action) + " " + std::to_string(status) + " " + Text(error));
    }
    void OnActionProgress(const ActionInfo& action, uint32_t current, uint32_t total) override {
        calls.push_back("progress " + Name(action) + " " + std::to_string(current) + "/" +
                        std::to_string(total));
    }
    void OnActionMessage(const ActionInfo& action, const std::u16string& details) override {
        calls.push_back("message " + Name(action) + " " + Common::Utf16PtrToUtf8(details.c_str()));
    }
    void OnActionIssue(const ActionInfo& action, const Common::Error& error) override {
        calls.push_back("issue " + Name(action) + " " + Text(error));
    }
    void Complete(const Common::Error& error) override {
        calls.push_back("complete " + Text(error));
        // The error itself is kept as well as its text, for the test that compares it with the one
        // that was sent.
        completed = error;
    }
    static std::string Name(const ActionInfo& action) { return action.action + "@" + action.workflow; }

    std::vector<std::string> calls;
    Common::Error completed;
};

// The Base64 of our own serializer's form of the error.
std::string Payload(const Common::Error& error) {
    uint32_t length = 0;
    // The serializer returns an array the caller owns; it must stay alive until the encoder has
    // read it and is then released with delete[].
    unsigned char* bytes = Common::SerializeError(error, &length);
    std::u16string text(Common::Base64EncodedLength(length), u'\0');
    Common::Base64EncodeToUtf16(text.data(), bytes, bytes + length, Common::kBase64Alphabet, true);
    delete[] bytes;
    // Base64 characters are all ASCII, so narrowing them one by one from UTF-16 loses nothing.
    return std::string(text.begin(), text.end());
}

TEST(IpcBridgeTest, Dispatch) {
    Common::Error reported(0x1230001, u"tool failed", ERROR_LOCATION());
    reported.SetCause(Common::Error(0x1230002, u"disk full", ERROR_LOCATION()));
    const std::string payload = Payload(reported);
    const std::string empty = Payload(Common::Error());
    std::string wrapped;  // the payload split over lines
    // The doubled backslashes put JSON escapes into the message, not raw line breaks. The JSON
    // parser turns them into CR and LF, and the decoder then has to skip these after every 16
    // characters.
    for (size_t i = 0; i < payload.size(); i += 16) wrapped += payload.substr(i, 16) + "\\r\\n";
    // A fragment without braces, spliced into the messages that name an action.
    const std::string act = R"("Action":"a","Workflow":"vad")";
    const struct {
        // A final completion without a status counts as 0, but type 8 without one is dropped.
        // Status 2 of type 1 needs a payload that decodes to a failure; a payload holding success
        // is dropped too. Type 4 also needs a payload, whereas type 6 goes on with "ok" when its
        // payload is missing or unreadable.
        std::string message;
        // Progress numbers follow JSON conversion within 32 unsigned bits: 2.9 becomes 2, true
        // becomes 1 and null becomes 0. 4294967295 passes, while 4294967296, -1 and the string "1"
        // cause the message to be dropped.
        const char* expected;  // "" when dropped
    } cases[] = {
        {R"({"CtrlType":1})", "completion 0 ok|complete ok"},
        {R"({"CtrlType":1,"CompletionStatus":0})", "completion 0 ok|complete ok"},
        {R"({"CtrlType":1,"CompletionStatus":1})",
         "completion 1 Some actions failed during upgrade tool execution.|"
         "complete Some actions failed during upgrade tool execution."},
        {R"({"CtrlType":1,"CompletionStatus":2,"ErrorPayload":")" + payload + "\"}",
         "completion 2 tool failed|complete tool failed"},
        {R"({"CtrlType":1,"CompletionStatus":2,"ErrorPayload":")" + wrapped + "\"}",
         "completion 2 tool failed|complete tool failed"},
        {R"({"CtrlType":1,"CompletionStatus":2})", ""},
        {R"({"CtrlType":1,"CompletionStatus":2,"ErrorPayload":")" + empty + "\"}", ""},
        {R"({"CtrlType":1,"CompletionStatus":2,"ErrorPayload":"-_-_"})", ""},
        {R"({"CtrlType":1,"CompletionStatus":3})",
         "completion 3 Upgrade tool interrupted by explicit request from client side.|"
         "complete Upgrade tool interrupted by explicit request from client side."},
        {R"({"CtrlType":1,"CompletionStatus":5})", ""},
        {"{\"CtrlType\":2," + act + R"(,"Details":"50% done \u00e9"})", "message a@vad 50% done \xc3\xa9"},
        {"{\"CtrlType\":2," + act + "}", ""},
        {R"({"CtrlType":2,"Action":7,"Workflow":"vad","Details":"d"})", ""},
        {R"({"CtrlType":2,"Workflow":"vad","Details":"d"})", ""},
        {"{\"CtrlType\":3," + act + R"(,"ProgressCurrent":50,"ProgressTotal":200})", "progress a@vad 50/200"},
        {"{\"CtrlType\":3," + act + R"(,"ProgressCurrent":2.9,"ProgressTotal":true})", "progress a@vad 2/1"},
        {"{\"CtrlType\":3," + act + R"(,"ProgressCurrent":null,"ProgressTotal":4294967295})",
         "progress a@vad 0/4294967295"},
        {"{\"CtrlType\":3," + act + R"(,"ProgressCurrent":4294967296,"ProgressTotal":1})", ""},
        {"{\"CtrlType\":3," + act + R"(,"ProgressCurrent":-1,"ProgressTotal":1})", ""},
        {"{\"CtrlType\":3," + act + R"(,"ProgressCurrent":"1","ProgressTotal":1})", ""},
        {"{\"CtrlType\":4," + act + R"(,"ErrorPayload":")" + payload + "\"}", "issue a@vad tool failed"},
        {"{\"CtrlType\":4," + act + "}", ""},
        {"{\"CtrlType\":5," + act + "}", "scheduling a@vad"},
        {R"({"CtrlType":5,"Action":null,"Workflow":true})", "scheduling @true"},
        {"{\"CtrlType\":6," + act + "}", "skipped a@vad ok"},
        {"{\"CtrlType\":6," + act + R"(,"ErrorPayload":")" + payload + "\"}", "skipped a@vad tool failed"},
        {"{\"CtrlType\":6," + act + R"(,"ErrorPayload":"bad"})", "skipped a@vad ok"},
        {"{\"CtrlType\":7," + act + R"(,"Details":"watching"})", "interest a@vad watching"},
        {"{\"CtrlType\":8," + act + R"(,"CompletionStatus":1})", "out a@vad 1 ok"},
        {"{\"CtrlType\":8," + act + R"(,"CompletionStatus":2,"ErrorPayload":")" + payload + "\"}",
         "out a@vad 2 tool failed"},
        {"{\"CtrlType\":8," + act + R"(,"CompletionStatus":3})", ""},
        {"{\"CtrlType\":8," + act + "}", ""},
        {"{\"CtrlType\":0," + act + "}", ""},
        {"{\"CtrlType\":9," + act + "}", ""},
        {"{\"CtrlType\":\"3\"," + act + R"(,"ProgressCurrent":1,"ProgressTotal":1})", ""},
        {"{" + act + "}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto control = std::make_shared<RecordingControl>();
        // The same object is passed twice, as the shared control and as the reference that
        // receives Complete.
        IpcBridge bridge(control, *control);
        JsonStream stream(bridge);
        uint64_t written = 0;
        // No newline follows the message: the closing brace alone is enough for the stream to
        // deliver the object.
        stream.Write(c.message.data(), c.message.size(), written);
        std::string joined;
        // Calls are joined with "|", so an extra, missing or reordered call shows up as a
        // different string.
        for (const auto& call : control->calls) joined += (joined.empty() ? "" : "|") + call;
        EXPECT_EQ(joined, c.expected);
    }
}

TEST(IpcBridgeTest, PayloadComesBackEqual) {
    Common::Error reported(0x1230001, u"tool failed", ERROR_LOCATION());
    reported.SetCause(Common::Error(0x1230002, u"disk full", ERROR_LOCATION()));
    auto control = std::make_shared<RecordingControl>();
    IpcBridge bridge(control, *control);
    Json::Value message(Json::objectValue);
    message["CtrlType"] = 1;
    message["CompletionStatus"] = 2;
    message["ErrorPayload"] = Payload(reported);
    // The object goes to the bridge without passing the stream, which leaves serializing, Base64
    // and decoding as the steps under test.
    bridge.Consume(message);
    EXPECT_EQ(Common::ErrorToText(control->completed), Common::ErrorToText(reported));
}

TEST(IpcBridgeTest, Base64) {
    const struct {
        const char* text;
        // Blanks, tabs, CR and LF are skipped anywhere. Padding is required and must come last, so
        // "aGVsbG8", "aG=sbG8=" and "aGVsbG8=x" all fail, as do "-" and "_" from the URL alphabet.
        const char* bytes;  // null: invalid
    } cases[] = {
        {"aGVsbG8=", "hello"}, {"aGVs\nbG8=\n", "hello"}, {" aG Vs\tbG8=\r\n", "hello"},
        {"aGVsbG8", nullptr},  {"aGVs-G8=", nullptr},     {"aGVs_G8=", nullptr},
        {"aGVsbG8=x", nullptr}, {"aG=sbG8=", nullptr},   {"", nullptr},
        {"aGVsbA==", "hell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed decode gives back no bytes, not the part read before the fault.
        EXPECT_EQ(DecodeBase64(c.text), c.bytes ? c.bytes : "");
    }
}

}  // namespace
