#include "setup/terminal_text.h"

#include <langinfo.h>
#include <unicode/ucnv.h>

#include <cwchar>
#include <map>
#include <memory>
#include <vector>

#include "core/catalogue.h"
#include "core/language.h"
#include "core/thread.h"
#include "setup/newt_functions.h"
#include "setup/setup_log.h"
#include "text/converter.h"

int32_t NewtActive = 0;

namespace {

// Guards the converter slot and the text cache; constant-initialised, so it is usable before
// any start-up code has run.
Common::Mutex g_lock;

// The slot of the terminal converter; released at exit.
std::unique_ptr<Processor::Converter>& ConverterSlot() {
    static std::unique_ptr<Processor::Converter> slot;
    return slot;
}

// Converted catalogue texts by address, kept until exit (callers hold the pointers).
struct TextCache {
    std::map<const char16_t*, std::unique_ptr<char[]>> narrow;
    std::map<const char16_t*, int32_t> lengths;
    // Shortened texts are handed out without being cached; they are kept here so that they
    // stay valid (and reachable) until exit.
    std::vector<std::unique_ptr<char[]>> shortened;
};

TextCache* g_cache = nullptr;

TextCache& Cache() {
    static TextCache cache;
    return cache;
}

char g_empty[1] = {'\0'};

// Whether the converter can show the alphabet of the current catalogue.
bool ShowsAlphabet(Processor::Converter& converter) {
    const char16_t* alphabet = Common::GetMessageText(Common::Msg::TerminalAlphabet);
    if (alphabet == nullptr) return false;
    const int32_t length = static_cast<int32_t>(std::char_traits<char16_t>::length(alphabet));
    const int32_t capacity = converter.GetMaxBytes(length);
    if (capacity <= 0) return false;
    std::unique_ptr<char[]> buffer(new char[capacity]);
    return converter.FromUnicode(buffer.get(), capacity, alphabet, length) > 0;
}

// The converter of the terminal's code page: the LC_CTYPE locale's codeset (this platform's ICU
// reports UTF-8 as its default whatever the locale), else ICU's default converter.
std::unique_ptr<Processor::Converter> OpenTerminalConverter() {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && *codeset != '\0') {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(codeset, &status);
        if (U_SUCCESS(status) && converter != nullptr)
            return std::make_unique<Processor::ConverterICU>(converter);
        if (converter != nullptr) ucnv_close(converter);
    }
    return Processor::CreateConverter(0);
}

// The terminal's converter, stopping at the first character it cannot represent, when
// it shows the current alphabet; else null.
std::unique_ptr<Processor::Converter> DefaultConverterShowingAlphabet() {
    std::unique_ptr<Processor::Converter> converter = OpenTerminalConverter();
    if (converter == nullptr) return nullptr;
    converter->SetErrorMode(2);
    if (!ShowsAlphabet(*converter)) return nullptr;
    return converter;
}

// Encodes units into a new zero-filled buffer of the converter's capacity plus one byte; the
// number of bytes produced goes to produced (0 on failure).
std::unique_ptr<char[]> Encode(const Processor::String& text, int32_t& produced) {
    Processor::Converter& converter = *ConverterSlot();
    const int32_t capacity = converter.GetMaxBytes(text);
    std::unique_ptr<char[]> buffer(
        new char[static_cast<size_t>(capacity > 0 ? capacity : 0) + 1]());
    produced = capacity > 0
                   ? converter.FromUnicode(buffer.get(), capacity, text.getBuffer(), text.length())
                   : 0;
    buffer[produced > 0 ? produced : 0] = '\0';
    return buffer;
}

// Display columns of the text in the LC_CTYPE encoding: the sum of its positive widths up to
// the first invalid or incomplete sequence.
int32_t DisplayColumns(const char* text) {
    int32_t columns = 0;
    std::mbstate_t state{};
    const char* p = text;
    const char* end = text + std::char_traits<char>::length(text);
    while (p < end) {
        wchar_t c;
        const size_t n = std::mbrtowc(&c, p, static_cast<size_t>(end - p), &state);
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) break;
        const int w = ::wcwidth(c);
        if (w > 0) columns += w;
        p += n;
    }
    return columns;
}

// Steps 1 to 5 of a cached conversion: the cached narrow text of the address, or null (for an
// empty text or a failed conversion). Under the lock.
const char* ConvertCached(const char16_t* text) {
    if (g_cache == nullptr) {
        g_cache = &Cache();
        CreateTextConverter();
    }
    if (text == nullptr || *text == u'\0') return nullptr;
    auto hit = g_cache->narrow.find(text);
    if (hit != g_cache->narrow.end()) return hit->second.get();

    Processor::String copy(text);
    copy.findAndReplace(Processor::String(u'\u00A0'), Processor::String(u' '));
    int32_t produced = 0;
    std::unique_ptr<char[]> narrow = Encode(copy, produced);
    if (produced <= 0) {
        SetupLog::Info("String  conversion failed");
        return nullptr;
    }
    const char* result = narrow.get();
    g_cache->narrow[text] = std::move(narrow);
    g_cache->lengths[text] = copy.length();
    return result;
}

// The text cut to n characters that end in "..." (n below 3: the first n without dots), in a
// buffer kept until exit.
const char* Shorten(const char16_t* text, int32_t n) {
    if (n <= 0) return g_empty;
    Processor::String copy(text);
    copy.truncate(n);
    if (n >= 3) {
        // A surrogate pair must not lose its second half to the dots.
        int32_t keep = n - 3;
        if (keep > 0 && U16_IS_LEAD(copy.charAt(keep - 1))) --keep;
        copy.truncate(keep);
        copy.append(u"...");
    } else if (U16_IS_LEAD(copy.charAt(n - 1))) {
        copy.truncate(n - 1);
    }
    int32_t produced = 0;
    std::unique_ptr<char[]> buffer = Encode(copy, produced);
    const char* result = buffer.get();
    g_cache->shortened.push_back(std::move(buffer));
    return result;
}

}  // namespace

bool CreateTextConverter() {
    Common::MutexGuard guard(g_lock);
    std::unique_ptr<Processor::Converter>& slot = ConverterSlot();
    if (slot != nullptr) return true;

    if (auto converter = DefaultConverterShowingAlphabet()) {
        SetupLog::Info("Default text converter created OK.");
        slot = std::move(converter);
        return true;
    }
    SetupLog::Info("Default text converter error. Switching to English.");
    Common::SetLanguage("en");
    if (auto converter = DefaultConverterShowingAlphabet()) {
        SetupLog::Info("English texts are forced. Converter created OK.");
        slot = std::move(converter);
        return true;
    }
    slot = Processor::CreateConverter(1);
    slot->SetErrorMode(2);  // no choice in UTF-8; kept for symmetry with the others
    SetupLog::Info("Use UTF8 text converter.");
    return false;
}

const char* UStringToLocal(const char16_t* text, int32_t width) {
    Common::MutexGuard guard(g_lock);
    const char* narrow = ConvertCached(text);
    if (narrow == nullptr) return g_empty;
    if (width == 0 || NewtActive != 1) return narrow;

    int32_t columns = width;
    if (width == -1 || width == -2) {
        int rows = 0;
        int screen = 0;
        Newt::GetScreenSize(&screen, &rows);
        columns = width == -2 ? screen - 6 : screen;
    }
    if (DisplayColumns(narrow) <= columns) return narrow;
    return Shorten(text, CountFittingCharacters(narrow, columns));
}

const char* MessageToLocal(Common::MessageId id) {
    return UStringToLocal(Common::GetMessageText(id), 0);
}

int32_t GetCachedTextLength(const char16_t* text) {
    Common::MutexGuard guard(g_lock);
    ConvertCached(text);
    return g_cache->lengths[text];
}

char* ConvertToLocal(const Processor::String& text) {
    CreateTextConverter();
    Common::MutexGuard guard(g_lock);
    Processor::Converter& converter = *ConverterSlot();
    const int32_t capacity = converter.GetMaxBytes(text);
    const int32_t size = capacity > 0 ? capacity : 0;
    char* buffer = new char[static_cast<size_t>(size) + 1];
    int32_t produced = converter.FromUnicode(buffer, size, text);
    if (produced < 0) produced = 0;
    if (produced > size) produced = size;  // ICU gives the whole length when it does not fit
    buffer[produced] = '\0';
    return buffer;
}

int32_t CountFittingCharacters(const char* text, int32_t columns) {
    if (text == nullptr || *text == '\0' || columns < 0) return -1;
    int32_t count = 0;
    int32_t sum = 0;
    std::mbstate_t state{};
    const char* p = text;
    const char* end = text + std::char_traits<char>::length(text);
    while (sum <= columns && p < end) {
        wchar_t c;
        const size_t n = std::mbrtowc(&c, p, static_cast<size_t>(end - p), &state);
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) break;
        const int w = ::wcwidth(c);
        if (w > 0) {
            sum += w;
            ++count;
        }
        p += n;
    }
    return count - 1;
}
