/*
 * Turns a failed assertion or an unexpected error number into one line of text and passes it to
 * the sinks chosen in the environment: a stack buffer, a log stream and an event callback. The
 * functions that format a report all end in SafeAssertDispatch, which sends the text first, then
 * the stack lines, and only then breaks or aborts, so the output is out before the process can
 * stop. The settings are read once, at the first report, and stay fixed after that. The callback
 * and the stack walker can be replaced at any time.
 */
#include "core/assertion.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common {
namespace {

constexpr int64_t kModeBreak = 1;
constexpr int64_t kModeDebug = 2;
constexpr int64_t kModeLog = 4;
constexpr int64_t kModeEvent = 8;
constexpr int64_t kModeMsgbox = 16;
constexpr int64_t kModeAbort = 32;
constexpr int64_t kModeStack = 64;
// The sum is 2 + 4 + 8 + 64 = 78, the mode that the value "4e" also selects.
constexpr int64_t kModeDefault = kModeDebug | kModeLog | kModeEvent | kModeStack;
// Has every bit set, so it must be compared as a whole before any single bit is tested; each bit
// test on it would succeed.
constexpr int64_t kModeOff = -1;

constexpr int kTargetStdout = -1;
constexpr int kTargetStderr = -2;
constexpr int kTargetFile = -3;

constexpr int kEventLevel = 5;
constexpr unsigned kEventA = 0;
constexpr unsigned kEventB = 27;

// The two callers nearest the walker, ReportStack and SafeAssertDispatch, when neither is inlined.
// The walker adds its own frames to this number.
constexpr int kStackSkipFrames = 2;
constexpr int kStackMaxFrames = 32;
constexpr size_t kStackTextStep = 1024;

constexpr size_t kAssertTextMax = 539;
constexpr size_t kGlibcTextMax = 4095;
constexpr size_t kModeWordsMax = 127;

// Atomic, since a setter may run on one thread while another reports. A report loads each pointer
// into a local before testing it, so the null test and the call see the same value.
std::atomic<AssertEventCallback> g_eventCallback{nullptr};
std::atomic<StackWalker> g_stackWalker{nullptr};

// The log file is shared by every report and closed at exit; the mutex keeps a late report from
// writing to a stream that the exit handler is closing.
std::mutex g_logFileMutex;
// Null until a file is opened and again after the exit handler; WriteLogLine drops its line in
// both cases. Touch it only with g_logFileMutex held.
FILE* g_logFile = nullptr;

struct Settings {
    int64_t mode = kModeDefault;
    int target = kTargetStderr;
};

void CloseLogFile() {
    std::lock_guard<std::mutex> lock(g_logFileMutex);
    if (g_logFile != nullptr) {
        fclose(g_logFile);
        g_logFile = nullptr;
    }
}

// Chooses where the log sink writes, from VELTRANO_SAFE_ASSERT_LOGFILE.
int ReadLogTarget() {
    const char* name = getenv("VELTRANO_SAFE_ASSERT_LOGFILE");
    if (name == nullptr) return kTargetStderr;
    if (strcmp(name, "stdout") == 0) return kTargetStdout;
    if (strcmp(name, "stderr") == 0) return kTargetStderr;
    // Append mode keeps the reports of earlier runs. A file that cannot be opened sends the log to
    // stderr, so reports are not lost.
    FILE* file = fopen(name, "a");
    if (file == nullptr) return kTargetStderr;
    {
        std::lock_guard<std::mutex> lock(g_logFileMutex);
        g_logFile = file;
    }
    // Registered once, because ReadSettings calls this function at most once and itself runs once.
    // A second call would lose the first stream.
    atexit(CloseLogFile);
    return kTargetFile;
}

// Parses TEXT as a whole hexadecimal number; false when it is empty, holds anything else or does
// not fit in 64 bits.
bool ParseHex(const char* text, uint64_t& value) {
    value = 0;
    if (*text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<unsigned>(*p - '0');
        } else if (*p >= 'a' && *p <= 'f') {
            digit = static_cast<unsigned>(*p - 'a' + 10);
        } else if (*p >= 'A' && *p <= 'F') {
            digit = static_cast<unsigned>(*p - 'A' + 10);
        } else {
            return false;
        }
        // The next shift would push out the top four bits, so a value that already uses them
        // cannot take another digit. Sixteen digits "f" fit, a seventeenth fails; leading zeros do
        // not count.
        if (value >> 60 != 0) return false;
        value = value << 4 | digit;
    }
    return true;
}

// The word is a slice of a longer list without a terminator, hence the length. Matching is exact
// and case-sensitive; 0 means unknown and cannot clash with a real bit.
int64_t WordBit(const char* word, size_t length) {
    static constexpr struct {
        const char* word;
        int64_t bit;
    } kWords[] = {{"break", kModeBreak}, {"debug", kModeDebug},   {"log", kModeLog},
                  {"event", kModeEvent}, {"msgbox", kModeMsgbox}, {"abort", kModeAbort},
                  {"stack", kModeStack}};
    for (const auto& entry : kWords) {
        if (strlen(entry.word) == length && memcmp(entry.word, word, length) == 0) return entry.bit;
    }
    return 0;
}

// Tries the value as a hexadecimal number first and as a list of words second. Both "24" and "log
// abort" give 4 + 32 = 36. The value "0" is refused as a number, then is an unknown word, and so
// turns handling off.
Settings ReadSettings() {
    Settings settings;
    const char* value = getenv("VELTRANO_SAFE_ASSERT");
    // The defaults apply as they stand here: the log goes to stderr and the log file variable is
    // not consulted.
    if (value == nullptr || *value == '\0') return settings;

    const bool prefixed = strstr(value, "0x") != nullptr || strstr(value, "0X") != nullptr;
    uint64_t number = 0;
    if (ParseHex(prefixed ? value + 2 : value, number) && number != 0) {
        settings.mode = static_cast<int64_t>(number);
        if ((settings.mode & kModeLog) != 0) settings.target = ReadLogTarget();
        return settings;
    }

    char words[kModeWordsMax + 1];
    snprintf(words, sizeof words, "%s", value);
    // The words name the whole set and add nothing to the default. A value of blanks alone leaves
    // 0: no sink runs, yet SafeAssertDispatch returns true.
    settings.mode = 0;
    bool targetRead = false;
    for (const char* p = words; *p != '\0';) {
        if (*p == ' ' || *p == '\t') {
            ++p;
            continue;
        }
        const char* end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t') ++end;
        const int64_t bit = WordBit(p, static_cast<size_t>(end - p));
        if (bit == 0) {
            // An unknown word turns handling off whatever else is listed.
            settings.mode = kModeOff;
            return settings;
        }
        settings.mode |= bit;
        // A repeated "log" must not open the file and register the exit handler again.
        if (bit == kModeLog && !targetRead) {
            settings.target = ReadLogTarget();
            targetRead = true;
        }
        p = end;
    }
    return settings;
}

const Settings& GetSettings() {
    // The language runs this initializer once even when two threads report first together. Later
    // changes to the environment have no effect.
    static const Settings settings = ReadSettings();
    return settings;
}

// Writes TEXT and a line feed to the log target, flushed so that the line survives an abort.
void WriteLogLine(int target, const char* text) {
    if (target == kTargetFile) {
        std::lock_guard<std::mutex> lock(g_logFileMutex);
        if (g_logFile == nullptr) return;
        fprintf(g_logFile, "%s\n", text);
        fflush(g_logFile);
        return;
    }
    // These streams are not closed by CloseLogFile, so they need no lock of ours.
    FILE* stream = target == kTargetStdout ? stdout : stderr;
    fprintf(stream, "%s\n", text);
    fflush(stream);
}

// Keeps a copy of TEXT in a stack buffer that a debugger or a core file can show; the empty asm
// keeps the compiler from dropping the otherwise unread copy.
void DebugCopy(char (&buffer)[kAssertTextMax + 1], const char* text) {
    // Texts in the C library's form can reach 4095 characters; this copy is cut at 539, while the
    // log and event sinks get the longer text.
    snprintf(buffer, sizeof buffer, "%s", text);
    asm volatile("" : : "r"(buffer) : "memory");
}

// Linux gives the tracing process's number in this file: "TracerPid:" followed by 4711 means
// attached, by 0 not attached. When the file or the field cannot be read, the answer is false. The
// field stands among the first lines, so the first 1024 bytes are enough.
bool DebuggerAttached() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char status[1025];
    size_t size = 0;
    // One read may return less than was asked, so reading goes on until the buffer is full, the
    // file ends or an error other than an interruption occurs.
    while (size < sizeof status - 1) {
        const ssize_t n = read(fd, status + size, sizeof status - 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    close(fd);
    status[size] = '\0';

    const char* field = strstr(status, "TracerPid:");
    if (field == nullptr) return false;
    return strtol(field + strlen("TracerPid:"), nullptr, 10) != 0;
}

// Without a tracer the signal's default action ends the process, so call this only after
// DebuggerAttached has answered true.
void BreakIntoDebugger() {
    raise(SIGTRAP);
}

// What the stack walk feeds: the sinks that are on and the gathered text for the event sink.
struct StackReport {
    const Settings* settings;
    char (*debugBuffer)[kAssertTextMax + 1];
    // False when the event sink is off, has no callback or got no memory; the other sinks still
    // receive their lines.
    bool gather;
    char* text;
    // Leaves out the terminator, while capacity includes it, so length stays below capacity during
    // gathering.
    size_t length;
    size_t capacity;
};

void TakeStackLine(const char* line, void* context) {
    auto& report = *static_cast<StackReport*>(context);
    const int64_t mode = report.settings->mode;
    if ((mode & kModeDebug) != 0) DebugCopy(*report.debugBuffer, line);
    if ((mode & kModeLog) != 0) WriteLogLine(report.settings->target, line);
    if (!report.gather) return;

    const size_t lineLength = strlen(line);
    const size_t separator = report.length != 0 ? 1 : 0;
    // Counts the separator, the line and the terminator. With 1000 characters held and a line of
    // 50 this is 1052, which rounds up to a capacity of 2048.
    const size_t needed = report.length + separator + lineLength + 1;
    if (needed > report.capacity) {
        const size_t capacity = (needed + kStackTextStep - 1) / kStackTextStep * kStackTextStep;
        char* grown = static_cast<char*>(realloc(report.text, capacity));
        if (grown == nullptr) return;  // keep what was gathered so far
        report.text = grown;
        report.capacity = capacity;
    }
    if (separator != 0) report.text[report.length++] = '\n';
    memcpy(report.text + report.length, line, lineLength);
    report.length += lineLength;
    report.text[report.length] = '\0';
}

void ReportStack(const Settings& settings, char (&debugBuffer)[kAssertTextMax + 1]) {
    const StackWalker walker = g_stackWalker.load();
    if (walker == nullptr) return;
    const AssertEventCallback callback = g_eventCallback.load();

    StackReport report{&settings, &debugBuffer, false, nullptr, 0, 0};
    if ((settings.mode & kModeEvent) != 0 && callback != nullptr) {
        report.text = static_cast<char*>(malloc(kStackTextStep));
        if (report.text != nullptr) {
            report.text[0] = '\0';
            report.capacity = kStackTextStep;
            report.gather = true;
        }
    }
    // The report lives on this stack frame, so a walker must make all its calls to the sink before
    // it returns.
    walker(kStackSkipFrames, kStackMaxFrames, TakeStackLine, &report);
    // The event sink gets the whole stack as one text joined by line feeds, where the other sinks
    // got it line by line during the walk.
    if (report.gather && report.length != 0) callback(kEventLevel, kEventA, kEventB, report.text);
    free(report.text);
}

// The running program's file name, after the last "/" of its path; empty when unknown.
void ProgramName(char* name, size_t size) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        name[0] = '\0';
        return;
    }
    // readlink writes no terminator, which is why one byte of the buffer was held back above.
    path[n] = '\0';
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    size_t length = strlen(base);
    // A long name is cut to fit; size must be at least 1 for the terminator.
    if (length >= size) length = size - 1;
    memcpy(name, base, length);
    name[length] = '\0';
}

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
[[maybe_unused]] const char* ErrorText(char* result, const char*) {
    return result;
}
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

}  // namespace

bool SafeAssertDispatch(const char* condition, const char* file, int line, const char* text) {
    (void)file;
    (void)line;
    const Settings& settings = GetSettings();
    const int64_t mode = settings.mode;
    // Must come before the bit tests, since kModeOff would pass them all.
    if (mode == kModeOff) return false;

    char debugBuffer[kAssertTextMax + 1];
    debugBuffer[0] = '\0';
    // A null text skips only the text sinks; the stack, break and abort steps still run.
    if (text != nullptr) {
        if ((mode & kModeDebug) != 0) DebugCopy(debugBuffer, text);
        if ((mode & kModeLog) != 0) WriteLogLine(settings.target, text);
        if ((mode & kModeEvent) != 0) {
            const AssertEventCallback callback = g_eventCallback.load();
            if (callback != nullptr) callback(kEventLevel, kEventA, kEventB, text);
        }
    }
    // Stack lines need a sink to go to, so "stack" alone walks nothing.
    if ((mode & kModeStack) != 0 && (mode & (kModeDebug | kModeLog | kModeEvent)) != 0) {
        ReportStack(settings, debugBuffer);
    }

    // Acts like a break request here, but only for reports with a condition; those of
    // UnexpectedErrorGlibc pass null and do not stop for it.
    const bool msgbox = (mode & kModeMsgbox) != 0 && condition != nullptr;
    const bool breakOn = (mode & kModeBreak) != 0;
    if ((msgbox || breakOn) && DebuggerAttached()) {
        BreakIntoDebugger();
        // Returning here also skips the abort. With "break abort" the process stops in an attached
        // debugger and can then go on; with none attached it aborts.
        return false;
    }
    if ((mode & kModeAbort) != 0) abort();
    return true;
}

bool AssertionFailed(const char* condition, const char* file, int line) {
    char text[kAssertTextMax + 1];
    const int n =
        snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d",
                 condition != nullptr ? condition : "", file != nullptr ? file : "", line);
    // A text too long for the buffer is still reported, cut short. Only a formatting failure, a
    // negative count, passes null.
    return SafeAssertDispatch(condition, file, line, n >= 0 ? text : nullptr);
}

void AssertFailGlibc(const char* condition, const char* file, unsigned line, const char* function) {
    char program[256];
    ProgramName(program, sizeof program);
    char text[kGlibcTextMax + 1];
    // Gives, for example, "demo: a.cpp:7: f: Assertion `x > 0' failed."; with a null function the
    // "f: " part is left out.
    const int n = snprintf(text, sizeof text, "%s: %s:%u: %s%sAssertion `%s' failed.", program,
                           file != nullptr ? file : "", line, function != nullptr ? function : "",
                           function != nullptr ? ": " : "", condition != nullptr ? condition : "");
    SafeAssertDispatch(condition, file, static_cast<int>(line), n >= 0 ? text : nullptr);
}

void UnexpectedErrorGlibc(int error, const char* file, unsigned line, const char* function) {
    char program[256];
    ProgramName(program, sizeof program);
    char buffer[256];
    buffer[0] = '\0';
    // The type of the result picks the ErrorText overload. The GNU form may return a text that
    // lies outside the buffer, so its result must be used and not the buffer.
    const char* message = ErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
    char text[kGlibcTextMax + 1];
    const int n = snprintf(text, sizeof text, "%s: %s:%u: %s%sUnexpected error: %s.", program,
                           file != nullptr ? file : "", line, function != nullptr ? function : "",
                           function != nullptr ? ": " : "", message);
    SafeAssertDispatch(nullptr, file, static_cast<int>(line), n >= 0 ? text : nullptr);
}

void SetAssertEventCallback(AssertEventCallback callback) {
    g_eventCallback.store(callback);
}

void SetAssertStackWalker(StackWalker walker) {
    g_stackWalker.store(walker);
}

}  // namespace Common
