/*
 * Routes messages and errors to receivers registered under integer keys, and trace calls to one
 * process-wide block. Text entry points meet in DispatchText and errors go to DispatchError; both
 * walk the sinks first, then the callbacks, and filter by a shared threshold. The registry is
 * created on first registration and has no lock, while the threshold is atomic. Tracing is
 * independent of all this: its helpers fetch the block and call through its function pointers,
 * which forward to the block's tracer.
 */
#include "core/log.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/assertion.h"
#include "core/text_conversion.h"

namespace Common {
namespace {

std::atomic<int> g_threshold{2};

// Made by the first registration; nothing in this system registers, so it stays null.
struct Registry {
    std::map<int, LogSink*> sinks;
    std::map<int, LogCallbacks> callbacks;
};
Registry* g_registry = nullptr;
// Set by nothing in this system: the default error handler always runs.
bool g_skipDefault = false;

Registry& TheRegistry() {
    if (!g_registry) g_registry = new Registry;
    return *g_registry;
}

// A sink can ask for a message below the threshold: with threshold 2, a level 1 message reaches
// only sinks whose Enabled returns true, while level 2 reaches every sink.
bool Passes(LogSink* sink, void* context, int level) {
    return sink->Enabled(context, level) || level >= g_threshold.load(std::memory_order_relaxed);
}

// Callback entries have no Enabled query, so the threshold alone decides for them.
bool Passes(int level) {
    return level >= g_threshold.load(std::memory_order_relaxed);
}

void DispatchText(void* context, int level, unsigned first, unsigned second, const char16_t* text) {
    Registry* registry = g_registry;
    if (!registry) return;
    for (const auto& [key, sink] : registry->sinks)
        if (Passes(sink, context, level)) sink->WriteText(context, level, first, second, text);
    for (const auto& [key, entry] : registry->callbacks) {
        if (!Passes(level)) continue;
        // One routine per entry is called, the one with context first, so an entry that sets both
        // does not get the message twice.
        if (entry.textWithContext)
            entry.textWithContext(context, level, first, second, text);
        else if (entry.text)
            entry.text(level, first, second, text);
    }
}

// The built-in handler takes what a default output would show and shows nothing.
void DefaultErrorHandler(const Error& error) {
    const std::u16string text = error.Text();
    const uint16_t high = HighWord(error.Code());
    const uint16_t low = LowWord(error.Code());
    (void)text;
    (void)high;
    (void)low;
}

void DispatchError(void* context, int level, const Error& error) {
    if (Passes(level) && !g_skipDefault) DefaultErrorHandler(error);
    Registry* registry = g_registry;
    if (!registry) return;
    for (const auto& [key, sink] : registry->sinks)
        if (Passes(sink, context, level)) sink->WriteError(context, level, error);
    for (const auto& [key, entry] : registry->callbacks) {
        if (!Passes(level)) continue;
        if (entry.errorWithContext) {
            entry.errorWithContext(context, level, error);
        } else if (entry.error) {
            entry.error(level, error);
        } else if (entry.textWithContext || entry.text) {
            // An entry with only text routines still learns of the error: the code is split into
            // two numbers, so 0x00030005 arrives as 3 and 5. The text pointer is valid only during
            // the call.
            const std::u16string text = error.Text();
            const unsigned high = HighWord(error.Code());
            const unsigned low = LowWord(error.Code());
            if (entry.textWithContext)
                entry.textWithContext(context, level, high, low, text.c_str());
            else
                entry.text(level, high, low, text.c_str());
        }
    }
}

// Assertion reports reach the dispatcher from the start.
const bool g_installed = [] {
    // The constant exists so that this call runs during static initialisation, before any explicit
    // set-up.
    SetAssertEventCallback(LogMessageNarrow);
    return true;
}();

}  // namespace

void LogMessage(int level, unsigned first, unsigned second, const char16_t* text) {
    DispatchText(nullptr, level, first, second, text);
}

void LogMessageNarrow(int level, unsigned first, unsigned second, const char* text) {
    // The widened copy is freed on return, so a receiver that needs the text later must copy it.
    const std::unique_ptr<char16_t[]> wide(WidenAscii(text));
    DispatchText(nullptr, level, first, second, wide.get());
}

void LogError(int level, const Error& error) {
    DispatchError(nullptr, level, error);
}

void SetLogThreshold(int level) {
    g_threshold.store(level, std::memory_order_relaxed);
}

void RegisterLogSink(int key, LogSink* sink) {
    // A null sink removes the key instead of being stored, which lets the dispatch loops call
    // through the pointers without a null check.
    if (sink)
        TheRegistry().sinks[key] = sink;
    else
        UnregisterLogSink(key);
}

void UnregisterLogSink(int key) {
    if (g_registry) g_registry->sinks.erase(key);
}

void RegisterLogCallbacks(int key, const LogCallbacks& callbacks) {
    // The entry is copied, so the caller's structure need not outlive this call; a sink, by
    // contrast, is held by pointer.
    TheRegistry().callbacks[key] = callbacks;
}

void UnregisterLogCallbacks(int key) {
    if (g_registry) g_registry->callbacks.erase(key);
}

}  // namespace Common

namespace Logging {
namespace {

void AddRef(TraceBlock* context) {
    std::atomic_ref<int64_t>(context->refs).fetch_add(1, std::memory_order_relaxed);
}

int64_t Release(TraceBlock* context) {
    // fetch_sub gives the count before the drop, hence the extra -1. The acquire-release order
    // makes other holders' earlier writes visible to the thread that deletes. The count is kept in
    // a local because the context may be gone by the return.
    const int64_t count =
        std::atomic_ref<int64_t>(context->refs).fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        if (context->ownsTracer) delete context->tracer;
        delete context;
    }
    return count;
}

void Trace(TraceBlock* context, int level, const char* module, unsigned first, unsigned second,
           const char* text) {
    // The casts keep the low 16 bits of the two numbers: 0x12345 is passed on as 0x2345.
    context->tracer->Trace(level, module, static_cast<uint16_t>(first),
                           static_cast<uint16_t>(second), text);
}

void TraceFormatted(TraceBlock* context, int level, const char* module, unsigned first,
                    unsigned second, const char* format, va_list args) {
    context->tracer->TraceFormatted(level, module, static_cast<uint16_t>(first),
                                    static_cast<uint16_t>(second), format, args);
}

void TraceAt(TraceBlock* context, int level, const char* module, const SourceLocation& location,
             const char* format, va_list args) {
    context->tracer->TraceAt(level, module, location, format, args);
}

// A static object, so the block below sets ownsTracer to false; Release must never delete it.
DummyTracer g_dummyTracer;
// The block holds a reference of its own, so it is never released to 0.
TraceBlock g_traceBlock = {AddRef,         Release, Trace,          TraceFormatted, TraceAt,
                           kTraceBlockTag, 1,       &g_dummyTracer, false};

}  // namespace

TraceBlock* GetTracer() {
    return &g_traceBlock;
}

void TraceIfEnabled(const TraceContext& context) {
    if (!context.enabled) return;
    TraceBlock* block = GetTracer();
    block->trace(block, context.level, context.module, 0, 0, context.text);
}

void TraceFormattedIfEnabled(const TraceContext& context, const char* format, ...) {
    if (!context.enabled) return;
    TraceBlock* block = GetTracer();
    va_list args;
    va_start(args, format);
    block->traceFormatted(block, context.level, context.module, 0, 0, format, args);
    // The tracer receives a va_list that is valid only until this point, so it has to format the
    // text during the call.
    va_end(args);
}

}  // namespace Logging

void LogPrintf(int level, const char* component, const char* format,
               const Logging::SourceLocation* location, ...) {
    SAFE_ASSERT(format);
    if (!format) return;
    Logging::TraceBlock* block = Logging::GetTracer();
    va_list args;
    // The variable arguments follow location, not format, so va_start must name location as the
    // last fixed parameter.
    va_start(args, location);
    const Logging::SourceLocation none;
    block->traceAt(block, level, component, location ? *location : none, format, args);
    va_end(args);
}
