/*
 * Formats printf-style messages into the fixed 4096-byte description of an error and sends them to
 * the setup log. The three formatting methods ask CheckUnformatted first and then take a
 * zero-filled buffer from NewDescription, so the first message wins. Error's own two pass format
 * and arguments to the log, while InternalError logs its finished buffer.
 */
#include "setup/installer_error.h"

#include <cstdarg>
#include <cstdio>

#include "core/assertion.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

namespace {

// The source name the assertion reports of these classes carry.
constexpr char kAssertionSource[] = "products/vevizi/install/msi/linux_install/error";
constexpr int kFormatLine = 15;
constexpr int kFormatTextLine = 29;
constexpr int kInternalFormatLine = 47;

}  // namespace

Error::~Error() = default;
FatalError::~FatalError() = default;
NoResourceError::~NoResourceError() = default;
ExitError::~ExitError() = default;

// Tests the pointer, not the text: an empty description left by FormatText refuses a later call
// too.
bool Error::CheckUnformatted(int line) const {
    if (description_ == nullptr) return true;
    Common::AssertionFailed("descr == 0", kAssertionSource, line);
    return false;
}

char* Error::NewDescription() {
    description_ = std::make_shared<char[]>(kDescriptionSize);  // zero-filled
    return description_.get();
}

void Error::Format(const char* format, ...) {
    if (!CheckUnformatted(kFormatLine)) return;
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // VPrint uses up the list it is given, so the second pass needs its own copy.
    va_copy(again, arguments);
    SetupLog::VPrint(SetupLog::kError, format, arguments);
    vsnprintf(NewDescription(), kDescriptionSize, format, again);
    va_end(again);
    va_end(arguments);
}

void Error::FormatText(const char16_t* format, ...) {
    if (!CheckUnformatted(kFormatTextLine)) return;
    const char* local = UStringToLocal(format, 0);
    // Made before the test for empty text, so HasDescription turns true even when there is nothing
    // to log.
    char* description = NewDescription();
    if (*local == '\0') return;
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    SetupLog::VPrint(SetupLog::kError, local, arguments);
    vsnprintf(description, kDescriptionSize, local, again);
    va_end(again);
    va_end(arguments);
}

InternalError::InternalError(const char* file, int32_t line)
    : file_(file != nullptr ? file : ""), line_(line) {}

InternalError::~InternalError() = default;

// Hides Error::Format rather than overriding it: a call through an Error reference gets no
// location prefix.
void InternalError::Format(const char* format, ...) {
    if (!CheckUnformatted(kInternalFormatLine)) return;
    char* description = NewDescription();
    int prefix = snprintf(description, kDescriptionSize, "Internal error at %s:%i: ", file_.c_str(),
                          static_cast<int>(line_));
    if (prefix < 0) prefix = 0;
    // snprintf returns the length it wanted, not what it wrote: for 5000 this gives 4095, which
    // leaves one byte for the NUL and keeps the write below inside the buffer.
    const size_t used = static_cast<size_t>(prefix) < kDescriptionSize - 1
                            ? static_cast<size_t>(prefix)
                            : kDescriptionSize - 1;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(description + used, kDescriptionSize - used, format, arguments);
    va_end(arguments);
    SetupLog::Error("%s", description);
}
