/*
 * Drives the log dispatcher with recording sinks and callbacks and checks who was told what, and
 * in which order. The receivers append one line per call to the shared g_seen, which the longer
 * test clears between steps. Registrations and the threshold belong to the process, so the tests
 * that touch them run in children, and the assertion mode reaches a child through its environment.
 * The checks of the code halves and of the tracing facade run directly in the parent.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/error.h"
#include "support/run_in_child.h"

namespace {

using Common::Error;
using TestSupport::RunInChild;

std::string Narrow(const char16_t* text) {
    std::string out;
    if (!text) return "<null>";
    // Keeps the low byte of each unit: U+00E9 becomes the byte 0xE9, while characters above U+00FF
    // would be cut.
    for (; *text; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

std::vector<std::string> g_seen;

// Child options with the given assertion mode.
TestSupport::ChildOptions Mode(const char* mode) {
    TestSupport::ChildOptions options;
    options.env = {{"VELTRANO_SAFE_ASSERT", mode}};
    return options;
}

// Notes every call with the name it was registered under.
class RecordingSink : public Common::LogSink {
  public:
    RecordingSink(std::string name, bool enabled) : name_(std::move(name)), enabled_(enabled) {}
    void WriteText(void*, int level, unsigned a, unsigned b, const char16_t* text) override {
        g_seen.push_back(name_ + " text " + std::to_string(level) + " " + std::to_string(a) + " " +
                         std::to_string(b) + " " + Narrow(text));
    }
    void WriteError(void*, int level, const Error& error) override {
        g_seen.push_back(name_ + " error " + std::to_string(level) + " " +
                         std::to_string(error.Code()));
    }
    // The level is ignored. A sink that answers true also hears messages below the threshold; one
    // that answers false still gets those at or above it.
    bool Enabled(void*, int) override { return enabled_; }

  private:
    std::string name_;
    bool enabled_;
};

void TextCallback(int level, unsigned a, unsigned b, const char16_t* text) {
    g_seen.push_back("cb text " + std::to_string(level) + " " + std::to_string(a) + " " +
                     std::to_string(b) + " " + Narrow(text));
}

void ErrorCallback(int level, const Error& error) {
    g_seen.push_back("cb error " + std::to_string(level) + " " + std::to_string(error.Code()));
}

TEST(LogTest, CodeHalves) {
    // The high half is the first argument: 4 * 65536 + 23 = 0x00040017.
    EXPECT_EQ(Common::MakeLong(0x0004, 0x0017), 0x00040017u);
    EXPECT_EQ(Common::HighWord(0x00040017), 4u);
    EXPECT_EQ(Common::LowWord(0x00040017), 23u);
    // Full halves show that no sign bit spreads when the high one is shifted up.
    EXPECT_EQ(Common::MakeLong(0xFFFF, 0xFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(Common::HighWord(0xFFFF0000), 0xFFFFu);
    EXPECT_EQ(Common::LowWord(0xFFFF0000), 0u);
}

TEST(LogTest, NothingRegisteredMeansNoOutputAndNoChange) {
    const auto result = RunInChild([] {
        Error error(0x40007, u"text", ERROR_LOCATION());
        // An equal count afterwards shows that LogError kept no reference to the record.
        const int64_t refs = error.Record()->refs;
        Common::LogError(4, error);
        Common::LogMessage(5, 0, 27, u"message");
        Common::LogMessageNarrow(5, 0, 27, "message");
        EXPECT_EQ(error.Record()->refs, refs);
        EXPECT_EQ(error.Code(), 0x40007u);
        EXPECT_EQ(error.Text(), u"text");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(LogTest, ThresholdChoosesWhoReceives) {
    const auto result = RunInChild([] {
        RecordingSink plain("plain", false), eager("eager", true);
        // Key 2 is registered before key 1, yet eager is expected first below, so sinks are called
        // in the order of their keys and not of registration.
        Common::RegisterLogSink(2, &plain);
        Common::RegisterLogSink(1, &eager);
        Common::LogCallbacks textOnly;
        textOnly.text = TextCallback;
        Common::LogCallbacks errorToo;
        errorToo.error = ErrorCallback;
        errorToo.text = TextCallback;
        Common::RegisterLogCallbacks(1, textOnly);
        Common::RegisterLogCallbacks(2, errorToo);

        // Below the threshold of 2 only the sink that asks for everything hears it.
        Common::LogMessage(1, 3, 4, u"low");
        EXPECT_EQ(g_seen, (std::vector<std::string>{"eager text 1 3 4 low"}));
        g_seen.clear();

        // A lone 0xE9 byte is not valid UTF-8, so getting it back shows that narrow text is
        // widened byte by byte.
        Common::LogMessageNarrow(2, 0, 27, "at \xe9");
        // The sinks come before the callbacks. The last two lines are equal because both callback
        // entries use TextCallback.
        EXPECT_EQ(g_seen, (std::vector<std::string>{
                              "eager text 2 0 27 at \xe9", "plain text 2 0 27 at \xe9",
                              "cb text 2 0 27 at \xe9", "cb text 2 0 27 at \xe9"}));
        g_seen.clear();

        // A callback entry without error routines gets the first record's text and code halves.
        const Error error = Error(0x40007, u"outer", ERROR_LOCATION())
                                .SetCause(Error(0x10002, u"inner", ERROR_LOCATION()));
        Common::LogError(4, error);
        // 262151 is 0x40007, whose halves are 4 and 7. The code of the cause, 0x10002, is not
        // passed on separately.
        EXPECT_EQ(g_seen, (std::vector<std::string>{"eager error 4 262151", "plain error 4 262151",
                                                    "cb text 4 4 7 outer", "cb error 4 262151"}));
        g_seen.clear();

        Common::SetLogThreshold(6);
        Common::LogError(5, error);
        Common::LogMessage(5, 0, 0, u"x");
        EXPECT_EQ(g_seen, (std::vector<std::string>{"eager error 5 262151", "eager text 5 0 0 x"}));
        g_seen.clear();

        // Sinks and callbacks are numbered apart: sink 1 and callback entry 2 go, while sink 2 and
        // callback entry 1 stay and answer below.
        Common::UnregisterLogSink(1);
        Common::UnregisterLogCallbacks(2);
        // Level 6 equals the threshold and is delivered, so the limit is inclusive.
        Common::LogMessage(6, 0, 0, u"y");
        EXPECT_EQ(g_seen, (std::vector<std::string>{"plain text 6 0 0 y", "cb text 6 0 0 y"}));
        // Sinks are registered by address and these live on this stack frame, so the remaining one
        // is taken out before the function returns.
        Common::UnregisterLogSink(2);
        Common::UnregisterLogCallbacks(1);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
}

TEST(LogTest, AssertionReportsReachTheDispatcher) {
    const auto result = RunInChild(
        [] {
            Common::LogCallbacks entry;
            entry.text = TextCallback;
            Common::RegisterLogCallbacks(0, entry);
            SAFE_ASSERT(1 + 1 == 3);
            EXPECT_EQ(g_seen.size(), 1u);
            // EXPECT_EQ does not stop the test, so an empty list must not be indexed.
            if (!g_seen.empty()) {
                // rfind from position 0 is a prefix test; it leaves out the path and line number,
                // which change with the build and with edits.
                EXPECT_EQ(g_seen[0].rfind("cb text 5 0 27 Assertion failed: 1 + 1 == 3, file ", 0),
                          0u)
                    << g_seen[0];
            }
            return 0;
        },
        Mode("event"));
    EXPECT_EQ(result.exitCode, 0);
}

TEST(LogTest, LogPrintfReportsANullFormat) {
    const auto result = RunInChild(
        [] {
            Logging::SourceLocation where;
            Logging::MakeSourceLocation(where, "f.cpp", "F", 3);
            LogPrintf(2, "curl", nullptr, &where);
            // A valid format must add nothing to the error output, so the null format above
            // accounts for the single report.
            LogPrintf(2, "curl", "%s %d", &where, "text", 1);
            return 0;
        },
        Mode("log"));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err.rfind("Assertion failed: format, file src/core/log.cpp, line ", 0), 0u)
        << result.err;
    // The first line break is also the last character, which means exactly one line was written.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one report only";
}

TEST(LogTest, TracingFacadeGoesNowhere) {
    Logging::TraceBlock* block = Logging::GetTracer();
    EXPECT_EQ(block->tag, 0x62737274u);
    // The lowest byte comes first in memory on a little-endian machine: 0x74, 0x72, 0x73, 0x62
    // read as trsb.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block->tag), 4), "trsb");
    EXPECT_NE(dynamic_cast<Logging::DummyTracer*>(block->tracer), nullptr);
    EXPECT_FALSE(block->ownsTracer);
    EXPECT_EQ(block->refs, 1);
    block->addRef(block);
    // addRef takes the count from 1 to 2, and release returns what is left, 1.
    EXPECT_EQ(block->release(block), 1);
    EXPECT_FALSE(Logging::IsEnabled("curl", 1));

    Logging::TraceContext context;
    context.module = "curl";
    context.level = 1;
    // Set by hand although IsEnabled answers false, so that the flag itself does not hold the
    // calls back. They give no result to compare; returning normally is the check.
    context.enabled = true;
    context.text = "text";
    Logging::TraceIfEnabled(context);
    Logging::TraceFormattedIfEnabled(context, "%s %d", "text", 1);
}

}  // namespace
