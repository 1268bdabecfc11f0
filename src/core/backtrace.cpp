/*
 * Walks the calling thread's stack with the C library, lays each frame out in columns and hands
 * the line to a callback that can end the walk. PrintBacktrace drives the walk and
 * FormatBacktraceLine makes the text. WalkForAssertion adapts both to the assertion handler, with
 * AssertWalkLine dropping the leading frames and counting the rest. A static initializer registers
 * this adapter before any call is made to it.
 */
#include "core/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/assertion.h"

namespace Common {
namespace {

constexpr size_t kLineSize = 4096;

// The assertion handler's walker: skips its own frames and those the handler asks to skip.
struct AssertWalk {
    uint32_t skip;
    uint32_t remaining;
    StackLineSink sink;
    void* context;
};

bool AssertWalkLine(uint32_t frame, const char* line, void* context) {
    auto* walk = static_cast<AssertWalk*>(context);
    // Skipped frames do not use up the count of lines still to give.
    if (frame < walk->skip) return true;
    if (walk->remaining == 0) return false;
    --walk->remaining;
    walk->sink(line, walk->context);
    // Answers false along with the last wanted line, so that no further frame is formatted.
    return walk->remaining != 0;
}

// Frames of PrintBacktrace and of this walker above the handler's own.
constexpr uint32_t kOwnFrames = 2;

// Must keep a stack frame of its own, or kOwnFrames would count one too many and a useful frame
// would be dropped.
__attribute__((noinline)) void WalkForAssertion(int skipFrames, int maxFrames, StackLineSink sink,
                                                void* context) {
    if (!sink || maxFrames <= 0) return;
    AssertWalk walk{kOwnFrames + static_cast<uint32_t>(skipFrames > 0 ? skipFrames : 0),
                    static_cast<uint32_t>(maxFrames), sink, context};
    BacktraceRequest request;
    // The walk starts at frame 0, so the skipped frames need room too: the handler's 2 and 32 give
    // 4 + 32 = 36, and frames 4 to 35 are reported.
    request.maxFrames = walk.skip + walk.remaining;
    request.callback = AssertWalkLine;
    request.context = &walk;
    PrintBacktrace(request);
}

// Assertion reports carry stack lines from the start.
const bool g_installed = [] {
    // g_stackWalker is initialized at compile time, so this store is not overwritten, whatever
    // order the static initializers run in.
    SetAssertStackWalker(WalkForAssertion);
    return true;
}();

}  // namespace

// From "./app(_Z3foov+0x1a) [0x4011]" come the module "./app", the symbol "foo()", the offset
// "0x1a" and the rest " [0x4011]". The last parentheses are used, so a module path may contain
// others.
std::string FormatBacktraceLine(const char* symbolText) {
    const std::string_view text = symbolText ? symbolText : "";
    char line[kLineSize];
    const size_t open = text.rfind('(');
    const size_t plus = text.rfind('+');
    const size_t close = text.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        // Only a plus sign between the parentheses starts an offset; one in a module name such as
        // "libstdc++" does not.
        const bool hasPlus = plus != std::string_view::npos && plus > open && plus < close;
        const std::string module(text.substr(0, open));
        std::string symbol(text.substr(open + 1, (hasPlus ? plus : close) - open - 1));
        const std::string offset =
            hasPlus ? std::string(text.substr(plus + 1, close - plus - 1)) : "";
        const std::string rest(text.substr(close + 1));
        if (symbol.rfind("_Z", 0) == 0) {
            int status = 0;
            // The result is allocated with malloc and must be freed here. On failure it is null
            // and the mangled name stays.
            char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
            if (status == 0 && demangled) symbol = demangled;
            std::free(demangled);
        }
        if (hasPlus)
            snprintf(line, sizeof line, "%-30s ( %-40s  + %-6s) %s", module.c_str(), symbol.c_str(),
                     offset.c_str(), rest.c_str());
        else
            snprintf(line, sizeof line, "%-30s ( %-40s    %-6s) %s", module.c_str(), symbol.c_str(),
                     "", rest.c_str());
    } else {
        snprintf(line, sizeof line, "%-40s", std::string(text).c_str());
    }
    return line;
}

bool PrintBacktrace(const BacktraceRequest& request) {
    if (!request.callback || request.maxFrames == 0) return false;
    std::vector<void*> addresses(request.maxFrames);
    const int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
    if (count <= 0) return false;
    // One allocation holds the array and all its texts, so a single free releases it. If it fails,
    // the callback still gets its frames, with blank lines.
    char** symbols = backtrace_symbols(addresses.data(), count);
    bool more = false;
    for (int i = 0; i < count; ++i) {
        const std::string line = FormatBacktraceLine(symbols ? symbols[i] : "");
        more = request.callback(static_cast<uint32_t>(i), line.c_str(), request.context);
        if (!more) break;
    }
    std::free(symbols);
    return more;
}

}  // namespace Common
