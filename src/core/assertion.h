#pragma once

namespace Common {

// Receives each report (and the gathered stack text) when the event sink is on: a level, two
// further numbers and the text.
using AssertEventCallback = void (*)(int level, unsigned a, unsigned b, const char* text);

// Receives one formatted line per stack frame.
using StackLineSink = void (*)(const char* line, void* context);

// Walks the caller's stack, skipping SKIPFRAMES frames and giving at most MAXFRAMES lines to SINK.
using StackWalker = void (*)(int skipFrames, int maxFrames, StackLineSink sink, void* context);

// Reports a failed CONDITION at FILE:LINE as "Assertion failed: <condition>, file <file>, line
// <line>"; returns true when the report was handled, false when handling is off or the report
// stopped in a debugger.
bool AssertionFailed(const char* condition, const char* file, int line);

// Reports a failed CONDITION in the C library's assertion form; FUNCTION may be null. Returns
// nothing; the process goes on unless the settings ask for an abort.
void AssertFailGlibc(const char* condition, const char* file, unsigned line, const char* function);

// Reports an unexpected error number ERROR in the C library's form; FUNCTION may be null. Returns
// nothing; the process goes on unless the settings ask for an abort.
void UnexpectedErrorGlibc(int error, const char* file, unsigned line, const char* function);

// Runs the sinks chosen by VELTRANO_SAFE_ASSERT for one report; CONDITION and TEXT may be null.
// Returns true when handled, false when handling is off or the report stopped in a debugger.
bool SafeAssertDispatch(const char* condition, const char* file, int line, const char* text);

// Sets the target of the event sink (null: none). Returns nothing.
void SetAssertEventCallback(AssertEventCallback callback);

// Sets the walker that gives the stack lines of a report (null: reports carry no stack lines).
// Returns nothing.
void SetAssertStackWalker(StackWalker walker);

}  // namespace Common

// Reports COND through the assertion handler when it is false; the program goes on.
#define SAFE_ASSERT(cond)          \
    ((cond) ? static_cast<void>(0) \
            : static_cast<void>(::Common::AssertionFailed(#cond, __FILE__, __LINE__)))
