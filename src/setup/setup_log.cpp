/*
 * Writes the setup log to one process-wide stream that SetUnbuffered installs; until then, or
 * after a null stream, every writer returns without output. Ordinary lines pass a level check and
 * end in WriteLine, which stamps and flushes them, while raw bytes and copied files go in
 * unstamped. A signal handler has its own path, WriteLineFromSignal, which builds the line without
 * stdio or time zone calls and relies on the offset SetUnbuffered stored.
 */
#include "setup/setup_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "agentcore/tav.h"
#include "core/error_text.h"
#include "files/file_name_codepage.h"
#include "setup/signal_safe_line.h"

namespace {

// Constant-initialised, so the log is usable (and silent) before any start-up code has run.
FILE* g_file = nullptr;
// Local time minus UTC, kept because localtime_r may not be called in a signal handler. It is not
// refreshed when daylight saving changes.
long g_offsetSeconds = 0;
int g_level = SetupLog::kInfo;
const char* g_path = kSetupLogPath;
bool g_writeFailed = false;

// Notes a failed write once: the log cannot tell of its own loss, so standard error does.
void CheckWritten() {
    if (g_file == nullptr || !ferror(g_file)) return;
    // Saved before later calls can change errno.
    const int error = errno;
    // The error flag is sticky; without clearing it, one failure would make every later check see
    // an error.
    clearerr(g_file);
    if (g_writeFailed) return;
    g_writeFailed = true;
    std::fprintf(stderr, "Cannot write the setup log %s: %s\n", g_path, std::strerror(error));
}

bool Enabled(int level) {
    return g_file != nullptr && g_level >= level;
}

void WriteLineOf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLineOf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    SetupLog::WriteLine(format, arguments);
    va_end(arguments);
}

// A line of the agent-core library: "level=<name>; message=<text>".
void WriteAgentCoreLine(const char* line, void*) {
    static const struct {
        const char* prefix;
        int level;
    } kLevels[] = {{"level=err;", SetupLog::kError},
                   {"level=warn;", SetupLog::kWarning},
                   {"level=inf;", SetupLog::kInfo},
                   {"level=dbg;", SetupLog::kDebug}};
    // A line with none of the known prefixes counts as information.
    int level = SetupLog::kInfo;
    for (const auto& item : kLevels)
        if (std::strncmp(line, item.prefix, std::strlen(item.prefix)) == 0) level = item.level;
    // The text goes in as an argument, so a percent sign in it is not read as a conversion.
    if (Enabled(level)) WriteLineOf("%s", line);
}

}  // namespace

FILE* SetupLog::OpenPrivately(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, "a");
    if (stream == nullptr) {
        // close may overwrite errno, and the caller needs the reason fdopen failed.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

void SetupLog::SetUnbuffered(FILE* stream, const char* path) {
    g_file = stream;
    // Only the pointer is kept, so the caller's string must outlive its use here.
    g_path = path != nullptr ? path : kSetupLogPath;
    // setvbuf has to come before any other operation on the stream. With no buffer, a line written
    // straight to the descriptor can't overtake text still held in the stream.
    if (stream != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) g_offsetSeconds = local.tm_gmtoff;
}

void SetupLog::WriteLineFromSignal(const char* text) {
    if (g_file == nullptr || text == nullptr) return;
    SignalSafeLine<1023> line;
    // The civil date of the local time, as strftime's "%FT%T%z" writes it.
    const long local = static_cast<long>(time(nullptr)) + g_offsetSeconds;
    long days = local / 86400;
    long seconds = local % 86400;
    // Division truncates towards zero, so a time before 1970 needs a correction: -1 gives day 0
    // and second -1, which become day -1 and second 86399.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // Counts days from 0000-03-01 instead of 1970-01-01. Years then begin in March and a leap day
    // comes last. For 2000-02-29, day 11016 becomes 730484: era 4, day of era 146096, year of era
    // 399, day of year 365, shifted month 11, hence day 29, month 2 and year 399 + 1600 + 1 =
    // 2000.
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long dayOfEra = days - era * 146097;
    const long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long shifted = (5 * dayOfYear + 2) / 153;
    const long day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const long month = shifted < 10 ? shifted + 3 : shifted - 9;
    const long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    line.PutNumber(static_cast<unsigned long>(year), 4);
    line.Put('-');
    line.PutNumber(static_cast<unsigned long>(month), 2);
    line.Put('-');
    line.PutNumber(static_cast<unsigned long>(day), 2);
    line.Put('T');
    line.PutNumber(static_cast<unsigned long>(seconds / 3600), 2);
    line.Put(':');
    line.PutNumber(static_cast<unsigned long>(seconds / 60 % 60), 2);
    line.Put(':');
    line.PutNumber(static_cast<unsigned long>(seconds % 60), 2);
    // The sign is written separately, so the digits come from the magnitude: -12600 gives "-0330".
    const long offset = g_offsetSeconds < 0 ? -g_offsetSeconds : g_offsetSeconds;
    line.Put(g_offsetSeconds < 0 ? '-' : '+');
    line.PutNumber(static_cast<unsigned long>(offset / 3600), 2);
    line.PutNumber(static_cast<unsigned long>(offset / 60 % 60), 2);
    line.Put(':');
    line.Put(text);
    line.Put('\n');
    // Bypasses the stream, whose lock the interrupted code may hold.
    line.WriteTo(fileno(g_file));
}

bool SetupLog::WriteFailed() {
    return g_writeFailed;
}

void SetupLog::SetLevel(int level) {
    g_level = level;
}

int SetupLog::Level() {
    return g_level;
}

// Checks only that a stream is set; callers test the level first. If the time can't be formatted,
// the line starts with the bare colon.
void SetupLog::WriteLine(const char* format, va_list arguments) {
    if (g_file == nullptr) return;
    char stamp[128];
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr ||
        strftime(stamp, sizeof stamp, "%FT%T%z", &local) == 0)
        stamp[0] = '\0';
    fputs(stamp, g_file);
    fputc(':', g_file);
    vfprintf(g_file, format, arguments);
    fputc('\n', g_file);
    fflush(g_file);
    CheckWritten();
}

void SetupLog::VPrint(int level, const char* format, va_list arguments) {
    if (Enabled(level)) WriteLine(format, arguments);
}

#define SETUP_LOG_LEVEL_FUNCTION(name, level)      \
    void SetupLog::name(const char* format, ...) { \
        va_list arguments;                         \
        va_start(arguments, format);               \
        VPrint(level, format, arguments);          \
        va_end(arguments);                         \
    }
SETUP_LOG_LEVEL_FUNCTION(Debug, kDebug)
SETUP_LOG_LEVEL_FUNCTION(Info, kInfo)
SETUP_LOG_LEVEL_FUNCTION(Warning, kWarning)
SETUP_LOG_LEVEL_FUNCTION(Error, kError)
#undef SETUP_LOG_LEVEL_FUNCTION

void SetupLog::WriteRaw(int level, const void* bytes, size_t length) {
    if (!Enabled(level) || bytes == nullptr) return;
    fwrite(bytes, 1, length, g_file);
    fflush(g_file);
    CheckWritten();
}

void SetupLog::CopyFile(FILE* stream) {
    if (!Enabled(kInfo) || stream == nullptr) return;
    // Copies from the start wherever the caller left the position, and leaves the stream at its
    // end.
    rewind(stream);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) fwrite(chunk, 1, n, g_file);
    fflush(g_file);
    CheckWritten();
}

void SetupLog::ReportError(const Common::Error& error) {
    if (!Enabled(kError)) return;
    const std::string text = PathToSystemBytes(Common::ErrorToText(error).c_str());
    Error("Error:\n%s\n", text.c_str());
}

void SetupLog::TakeAgentCoreLog() {
    tav_set_log_callback(&WriteAgentCoreLine, nullptr);
}
