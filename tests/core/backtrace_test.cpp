#include "core/backtrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion.h"
#include "support/run_in_child.h"

// Named, exported functions whose frames the tests look for (the test program exports its
// symbols, so the C library can name them).
namespace BacktraceTestFrames {
std::vector<std::string> NamedCaller(uint32_t maxFrames);
void NamedAsserter();
}  // namespace BacktraceTestFrames

namespace {

bool Collect(uint32_t frame, const char* line, void* context) {
    auto* lines = static_cast<std::vector<std::string>*>(context);
    EXPECT_EQ(frame, lines->size());
    lines->push_back(line);
    return true;
}

std::string Pad(const std::string& text, size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

}  // namespace

namespace BacktraceTestFrames {

__attribute__((noinline)) std::vector<std::string> NamedCaller(uint32_t maxFrames) {
    std::vector<std::string> lines;
    Common::BacktraceRequest request;
    request.maxFrames = maxFrames;
    request.callback = Collect;
    request.context = &lines;
    EXPECT_TRUE(Common::PrintBacktrace(request));
    return lines;
}

__attribute__((noinline)) void NamedAsserter() {
    SAFE_ASSERT(1 + 1 == 3);
    // Work after the report keeps the optimiser from turning it into a jump that leaves this
    // frame off the stack.
    asm volatile("" ::: "memory");
}

}  // namespace BacktraceTestFrames

namespace {

TEST(BacktraceTest, LineFormats) {
    const struct {
        const char* text;
        std::string line;
    } kCases[] = {
        {"./agentsetup(_ZN6Common5Error8SetCauseERKS0_+0x1a) [0x401234]",
         Pad("./agentsetup", 30) + " ( " +
             Pad("Common::Error::SetCause(Common::Error const&)", 40) + "  + " + Pad("0x1a", 6) +
             ")  [0x401234]"},
        {"/lib/libc.so.6(+0x271ca) [0x7f00]", Pad("/lib/libc.so.6", 30) + " ( " + Pad("", 40) +
                                                  "  + " + Pad("0x271ca", 6) + ")  [0x7f00]"},
        {"/lib/libc.so.6(__libc_start_main+0x85) [0x7f01]",
         Pad("/lib/libc.so.6", 30) + " ( " + Pad("__libc_start_main", 40) + "  + " +
             Pad("0x85", 6) + ")  [0x7f01]"},
        // A "+" only in the module name: the symbol runs to the ")".
        {"/lib/libstdc++.so.6(sym) [0x7f02]", Pad("/lib/libstdc++.so.6", 30) + " ( " +
                                                  Pad("sym", 40) + "    " + Pad("", 6) +
                                                  ")  [0x7f02]"},
        // Not a mangled name: kept as it stands.
        {"m(_Zbad+0x1) [0x3]",
         Pad("m", 30) + " ( " + Pad("_Zbad", 40) + "  + " + Pad("0x1", 6) + ")  [0x3]"},
        {"[0x401234]", Pad("[0x401234]", 40)},
        {"odd) text (here", Pad("odd) text (here", 40)},
        {"", Pad("", 40)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Common::FormatBacktraceLine(c.text), c.line);
    }
    EXPECT_EQ(Common::FormatBacktraceLine(std::string(5000, 'x').c_str()).size(), 4095u);
}

TEST(BacktraceTest, NamesTheCaller) {
    const std::vector<std::string> lines = BacktraceTestFrames::NamedCaller(64);
    // The walk's own frame comes first (after a sanitizer's interceptor, if any), then its caller.
    size_t own = 0;
    while (own < lines.size() && own < 2 &&
           lines[own].find("Common::PrintBacktrace") == std::string::npos)
        ++own;
    ASSERT_LT(own + 1, lines.size());
    EXPECT_NE(lines[own].find("Common::PrintBacktrace"), std::string::npos) << lines[own];
    EXPECT_NE(lines[own + 1].find("BacktraceTestFrames::NamedCaller"), std::string::npos)
        << lines[own + 1];
    EXPECT_NE(lines[own + 1].find("(unsigned int)"), std::string::npos) << lines[own + 1];
    EXPECT_NE(lines[own + 1].find(" + 0x"), std::string::npos) << lines[own + 1];
}

TEST(BacktraceTest, FrameLimitAndStoppingCallback) {
    EXPECT_EQ(BacktraceTestFrames::NamedCaller(2).size(), 2u);

    int calls = 0;
    Common::BacktraceRequest request;
    request.maxFrames = 32;
    request.callback = [](uint32_t, const char*, void* context) {
        ++*static_cast<int*>(context);
        return false;
    };
    request.context = &calls;
    EXPECT_FALSE(Common::PrintBacktrace(request));
    EXPECT_EQ(calls, 1);

    request.maxFrames = 0;
    EXPECT_FALSE(Common::PrintBacktrace(request));
    EXPECT_EQ(calls, 1);
}

TEST(BacktraceTest, AssertionReportsCarryTheStack) {
    TestSupport::ChildOptions options;
    options.env = {{"VELTRANO_SAFE_ASSERT", "log stack"}};
    const auto result = TestSupport::RunInChild(
        [] {
            BacktraceTestFrames::NamedAsserter();
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err.rfind("Assertion failed: 1 + 1 == 3, file ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("BacktraceTestFrames::NamedAsserter()"), std::string::npos)
        << result.err;
    // The walk starts at the handler, not inside the walker.
    EXPECT_EQ(result.err.find("PrintBacktrace"), std::string::npos) << result.err;
}

}  // namespace
