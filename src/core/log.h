#pragma once

// Two logging seams that callers keep even though this system installs no output behind them:
// the log dispatcher (messages and errors handed to registered sinks and callbacks whose level
// passes a threshold) and the tracing facade (trace calls forwarded to the installed tracer,
// the no-op DummyTracer). A sink or tracer can be added without touching the callers.

#include <cstdarg>
#include <cstdint>

#include "core/error.h"

namespace Common {

// Receives dispatched messages and errors.
class LogSink {
  public:
    virtual ~LogSink() = default;
    // Writes one text message.
    virtual void WriteText(void* context, int level, unsigned first, unsigned second,
                           const char16_t* text) = 0;
    // Writes one error.
    virtual void WriteError(void* context, int level, const Error& error) = 0;
    // True when the sink wants this message whatever the threshold; false in the base.
    virtual bool Enabled(void* context, int level) {
        (void)context;
        (void)level;
        return false;
    }
};

// One callback entry; every routine may be null.
struct LogCallbacks {
    void (*errorWithContext)(void* context, int level, const Error& error) = nullptr;
    void (*error)(int level, const Error& error) = nullptr;
    void (*textWithContext)(void* context, int level, unsigned first, unsigned second,
                            const char16_t* text) = nullptr;
    void (*text)(int level, unsigned first, unsigned second, const char16_t* text) = nullptr;
};

// Dispatches a text message without context. Never fails.
void LogMessage(int level, unsigned first, unsigned second, const char16_t* text);

// Widens the text byte by byte and dispatches it like LogMessage; the assertion handler's
// event sink. Never fails.
void LogMessageNarrow(int level, unsigned first, unsigned second, const char* text);

// Dispatches an error without context; the error is only read. Never fails.
void LogError(int level, const Error& error);

// Sets the level a message needs to reach sinks and callbacks (initially 2).
void SetLogThreshold(int level);

// Adds (or replaces) the sink under `key`; sinks are called in key order. The caller keeps the
// sink alive until it is removed. Not safe against concurrent dispatch: register sinks before
// other threads log.
void RegisterLogSink(int key, LogSink* sink);
// Removes the sink under `key`; an absent key is ignored.
void UnregisterLogSink(int key);
// Adds (or replaces) the callback entry under `key`; entries are called in key order. Same
// rule as RegisterLogSink.
void RegisterLogCallbacks(int key, const LogCallbacks& callbacks);
// Removes the callback entry under `key`; an absent key is ignored.
void UnregisterLogCallbacks(int key);

// high * 65536 + low.
constexpr uint32_t MakeLong(uint16_t high, uint16_t low) {
    return static_cast<uint32_t>(high) << 16 | low;
}
// The upper 16 bits.
constexpr uint16_t HighWord(uint32_t value) {
    return static_cast<uint16_t>(value >> 16);
}
// The lower 16 bits.
constexpr uint16_t LowWord(uint32_t value) {
    return static_cast<uint16_t>(value & 0xFFFF);
}

}  // namespace Common

namespace Logging {

// Where a trace call stands.
struct SourceLocation {
    const char* file = nullptr;
    const char* function = nullptr;
    uint32_t line = 0;
};

// Receives trace calls.
class Tracer {
  public:
    virtual ~Tracer() = default;
    // A text with two 16-bit numbers.
    virtual void Trace(int level, const char* module, uint16_t first, uint16_t second,
                       const char* text) = 0;
    // A printf format with its arguments and two 16-bit numbers.
    virtual void TraceFormatted(int level, const char* module, uint16_t first, uint16_t second,
                                const char* format, va_list args) = 0;
    // A printf format with its arguments and the place of the call.
    virtual void TraceAt(int level, const char* module, const SourceLocation& location,
                         const char* format, va_list args) = 0;
};

// The only tracer of this system: does nothing.
class DummyTracer final : public Tracer {
  public:
    void Trace(int, const char*, uint16_t, uint16_t, const char*) override {}
    void TraceFormatted(int, const char*, uint16_t, uint16_t, const char*, va_list) override {}
    void TraceAt(int, const char*, const SourceLocation&, const char*, va_list) override {}
};

// A trace context; the process-wide block returned by GetTracer is one.
struct TraceBlock {
    // Atomically adds one reference.
    void (*addRef)(TraceBlock* context);
    // Atomically drops one reference; at 0 deletes an owned tracer and the context. Returns
    // the new count.
    int64_t (*release)(TraceBlock* context);
    // The tracer's three operations, with the context replaced by its tracer.
    void (*trace)(TraceBlock* context, int level, const char* module, unsigned first,
                  unsigned second, const char* text);
    void (*traceFormatted)(TraceBlock* context, int level, const char* module, unsigned first,
                           unsigned second, const char* format, va_list args);
    void (*traceAt)(TraceBlock* context, int level, const char* module,
                    const SourceLocation& location, const char* format, va_list args);
    uint32_t tag;  // "trsb"
    int64_t refs;
    Tracer* tracer;
    bool ownsTracer;
};

// The tag of every trace block: the bytes "trsb".
inline constexpr uint32_t kTraceBlockTag = 0x62737274;

// The process-wide trace block (its tracer is the DummyTracer).
TraceBlock* GetTracer();

// False: no module traces in this system, so callers skip building their texts.
inline bool IsEnabled(const char* module, int level) {
    (void)module;
    (void)level;
    return false;
}

// No effect.
inline void Log(const char* module, int level, const char* text) {
    (void)module;
    (void)level;
    (void)text;
}

// No effect.
inline void LogFormatted(const char* module, int level, const char* format, va_list args) {
    (void)module;
    (void)level;
    (void)format;
    (void)args;
}

// What a trace call site knows.
struct TraceContext {
    const char* module = nullptr;
    int level = 0;
    bool enabled = false;
    SourceLocation location;
    const char* text = nullptr;
};

// Hands the context's level, module and text to the tracer when its enabled flag is set.
void TraceIfEnabled(const TraceContext& context);

// Hands the context's level and module with the format and arguments to the tracer when its
// enabled flag is set.
void TraceFormattedIfEnabled(const TraceContext& context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Fills the record and returns it.
inline SourceLocation& MakeSourceLocation(SourceLocation& record, const char* file,
                                          const char* function, uint32_t line) {
    record.file = file;
    record.function = function;
    record.line = line;
    return record;
}

}  // namespace Logging

// Hands a printf-style trace and the place of the call to the tracer; a null format is reported
// as the assertion "format" and nothing else happens.
void LogPrintf(int level, const char* component, const char* format,
               const Logging::SourceLocation* location, ...);
