/*
 * Asks for the enhanced security password in a newt window and hands it to the service. The entry
 * function queries the service first and opens the window only when the feature is on and the text
 * screen is up; a loop then repeats until the input is stored, refused by an error, or skipped.
 * Errors of the service pass through a masking step before they are logged, which finds the typed
 * passwords in plain or JSON-escaped spelling and blanks them out.
 */
#include "setup/compliance_screen.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "setup/enhanced_security.h"
#include "setup/file_report.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

const char16_t* Message(Common::MessageId id) {
    return Common::GetMessageText(id);
}

// The explanation above the first entry, in UTF-8.
std::string Explanation() {
    namespace Msg = Common::Msg;
    // The text is put together in UTF-16, the catalogue's encoding, and converted once at the end
    // for the window.
    std::u16string text = Common::SubstitutePlaceholdersW(Message(Msg::ComplianceExplanation),
                                                          {Message(Msg::ComplianceDocumentation)});
    text += u"\n\n";
    text += Message(Msg::CompliancePasswordRules);
    text += u"\n\n- ";
    text += Message(Msg::ComplianceUppercase);
    text += u"\n- ";
    text += Message(Msg::ComplianceLowercase);
    text += u"\n- ";
    text += Message(Msg::ComplianceNumbers);
    text += u"\n- ";
    text += Common::SubstitutePlaceholdersW(Message(Msg::ComplianceSpecial),
                                            {Message(Msg::ComplianceSpecialList)});
    text += u"\n\n";
    text += Message(Msg::CompliancePassword);
    text += u"\n";
    std::string utf8;
    Common::Utf16ToUtf8(utf8, text.c_str(), text.size());
    return utf8;
}

// The code point of the UTF-8 sequence at `at`, `at` moved past it (a stray byte stands for
// itself).
char32_t NextUtf8(const std::string& text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The lead byte tells the length. Bytes 0x80 to 0xBF cannot start a sequence and count as
    // length 1, so the caller always advances.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || at + length > text.size()) return byte(at++);
    // The shifted mask keeps the lead byte's payload, 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 that gives 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) point = (point << 6) | (byte(at + i) & 0x3F);
    at += length;
    return point;
}

// Four hexadecimal digits at `at` in either case, or -1.
long Hex4(const std::string& text, size_t at) {
    // Too few characters count as "no number", the same as a wrong digit. "00e9" and "00E9" both
    // give 233.
    if (at + 4 > text.size()) return -1;
    long value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = std::isxdigit(static_cast<unsigned char>(text[i]))
                              ? (std::isdigit(static_cast<unsigned char>(text[i]))
                                     ? text[i] - '0'
                                     : std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10)
                              : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The character a JSON escape at `at` stands for (\" \\ \/ \b \f \n \r \t, \uXXXX, a
// surrogate pair), `at` moved past it; no value when there is no escape there.
std::optional<char32_t> NextEscaped(const std::string& text, size_t& at) {
    if (text[at] != '\\' || at + 1 >= text.size()) return std::nullopt;
    // The two lists run in parallel: 'n' is at index 5 of the first and the line feed at index 5
    // of the second. An addition has to go into both at the same place.
    static const std::string kShort = "\"\\/bfnrt";
    static const char32_t kMeant[] = {'"', '\\', '/', '\b', '\f', '\n', '\r', '\t'};
    const size_t shortAt = kShort.find(text[at + 1]);
    if (shortAt != std::string::npos) {
        at += 2;
        return kMeant[shortAt];
    }
    if (text[at + 1] != 'u') return std::nullopt;
    const long unit = Hex4(text, at + 2);
    if (unit < 0) return std::nullopt;
    // A pair takes twelve characters, two escapes of six. The length is tested before the
    // characters at 6 and 7 are read.
    if (unit >= 0xD800 && unit < 0xDC00 && at + 12 <= text.size() && text[at + 6] == '\\' &&
        text[at + 7] == 'u') {
        const long low = Hex4(text, at + 8);
        if (low >= 0xDC00 && low < 0xE000) {
            at += 12;
            return static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        }
    }
    // Also reached by a high surrogate without its partner, which is returned as it stands with
    // only its own six characters consumed.
    at += 6;
    return static_cast<char32_t>(unit);
}

// The end of `value` spelt in `text` from `at`, each character as itself or escaped, or npos.
size_t MatchAt(const std::string& text, size_t at, const std::u32string& value, size_t next) {
    if (next == value.size()) return at;
    if (at >= text.size()) return std::string::npos;
    size_t raw = at;
    // The plain reading is tried first and given up if the rest fails, because a backslash may be
    // a character of the value or the start of an escape. For the value a\b and the text a\\b, the
    // first backslash matches plainly, but the second is no b; the step back then reads both as
    // one escaped backslash and the match succeeds. The recursion goes one level deeper for each
    // character of the value.
    if (NextUtf8(text, raw) == value[next]) {
        const size_t end = MatchAt(text, raw, value, next + 1);
        if (end != std::string::npos) return end;
    }
    size_t escaped = at;
    const std::optional<char32_t> meant = NextEscaped(text, escaped);
    if (meant && *meant == value[next]) return MatchAt(text, escaped, value, next + 1);
    return std::string::npos;
}

}  // namespace

std::string MaskTypedValues(const std::string& text, const std::vector<std::string>& typed) {
    std::vector<std::u32string> values;
    for (const std::string& value : typed) {
        std::u32string points;
        for (size_t at = 0; at < value.size();) points += NextUtf8(value, at);
        // An empty value would match at every position and has nothing to hide.
        if (!points.empty()) values.push_back(std::move(points));
    }
    std::string masked;
    for (size_t at = 0; at < text.size();) {
        size_t end = at;
        for (const std::u32string& value : values) {
            const size_t found = MatchAt(text, at, value, 0);
            // The longest match wins. With "abc" and "abcdef" both typed, the text "abcdef"
            // becomes "***" and not "***def".
            if (found != std::string::npos) end = std::max(end, found);
        }
        if (end > at) {
            // The mask has a fixed length, so the log does not tell how long the password was.
            masked += "***";
            at = end;
        } else {
            // Unmatched text is copied byte by byte and stays exactly as it was.
            masked += text[at++];
        }
    }
    return masked;
}

namespace {

// The error's text with every typed value masked: the interface's errors carry the service's
// reply, which may echo the request and with it the password.
std::string MaskedErrorText(const Common::Error& error, const std::vector<std::string>& typed) {
    return MaskTypedValues(ErrorToString(error), typed);
}

std::u16string ToUtf16(const char* value) {
    std::u16string text;
    Common::Utf8ToUtf16(text, value);
    return text;
}

// The password the user gave did not reach the service: the run must not read as if it had.
void ReportPasswordNotSet() {
    FileReport::Instance().AddWarning("The enhanced security password was not set");
}

void Tell(Common::MessageId id) {
    Newt::WinMessage(MessageToLocal(Common::Msg::NewtMessageTitle), MessageToLocal(Common::Msg::NewtOkButton),
                     MessageToLocal(id));
}

// The window with its two entries; the entries' values stay newt's until the form goes.
struct PasswordWindow {
    Newt::Component form = nullptr;
    Newt::Component ok = nullptr;
    Newt::Component skip = nullptr;
    // newt writes the address of the entry's buffer into these two through the pointers given at
    // creation, so the struct must stay in place while the form lives.
    const char* first = nullptr;
    const char* second = nullptr;
};

void OpenPasswordWindow(PasswordWindow& window) {
    const int columns = GetScreenWidth();
    const int rows = GetScreenHeight();
    const int maxWidth = columns - 3;
    const int minWidth = columns / 2;
    // Multiplied before divided, since 18 / 24 alone is 0 in integers. A screen of 80 by 24 gives
    // widths of 40 to 77 and a scroll height of 18.
    const int scrollHeight = rows * 18 / 24;
    const std::string explanation = Explanation();
    Newt::Component explanationBox =
        MakeTextBox(explanation.c_str(), maxWidth, rows - 11, minWidth, scrollHeight);
    Newt::Component confirmBox = MakeTextBox(MessageToLocal(Common::Msg::ComplianceConfirmPassword), maxWidth,
                                             rows - 8, minWidth, scrollHeight);
    Newt::Grid buttons = MakeButtonBar(&window.ok, &window.skip, MessageToLocal(Common::Msg::NewtOkButton),
                                       MessageToLocal(Common::Msg::ComplianceSkipButton));
    Newt::Component firstEntry = Newt::Entry(0, 0, nullptr, 30, &window.first, Newt::kFlagPassword);
    Newt::Component secondEntry =
        Newt::Entry(0, 0, nullptr, 30, &window.second, Newt::kFlagPassword);

    Newt::Grid grid = Newt::CreateGrid(1, 6);
    Newt::GridSetField(grid, 0, 0, Newt::kComponent, explanationBox, 0, 0, 0, 0, Newt::kAnchorLeft,
                       0);
    Newt::GridSetField(grid, 0, 1, Newt::kComponent, firstEntry, 0, 0, 0, 1, Newt::kAnchorLeft, 0);
    Newt::GridSetField(grid, 0, 2, Newt::kComponent, confirmBox, 0, 0, 0, 0, Newt::kAnchorLeft, 0);
    Newt::GridSetField(grid, 0, 3, Newt::kComponent, secondEntry, 0, 0, 0, 0, Newt::kAnchorLeft, 0);
    Newt::GridSetField(grid, 0, 4, Newt::kSubgrid, buttons, 0, 1, 0, -1, Newt::kAnchorRight,
                       Newt::kGrowX);
    window.form = Newt::Form(nullptr, nullptr, 0);
    // The last argument makes newt descend into nested grids; without it the two buttons of the
    // button bar would not be part of the form.
    Newt::GridAddComponentsToForm(grid, window.form, 1);
    Newt::GridWrappedWindow(grid, MessageToLocal(Common::Msg::ComplianceTitle));
    // Frees the layout with its nested button grid. The components now belong to the form and live
    // until it is destroyed.
    Newt::GridFree(grid, 1);
    Newt::FormSetCurrent(window.form, window.ok);
}

// Runs the window until it is done: false for "Skip" (and when the input is gone), true once
// the password is stored or the interface failed.
bool RunPasswordWindow(PasswordWindow& window, EnhancedSecurity::EnhancedSecurityApi& api) {
    for (;;) {
        Newt::ExitStruct exit{};
        Newt::FormRun(window.form, &exit);
        if (exit.reason == Newt::ExitStruct::kError) return false;
        // Other ways out of the form are no answer, so the same form runs again with what was
        // typed still in the entries.
        if (exit.reason != Newt::ExitStruct::kComponent) continue;
        if (exit.u.co == window.skip) return false;
        if (exit.u.co != window.ok) continue;

        if (window.first == nullptr || window.second == nullptr) return true;
        if (std::strcmp(window.first, window.second) != 0) {
            Tell(Common::Msg::CompliancePasswordMismatch);
            continue;
        }
        // The two texts are equal by now, so looking at one of them is enough.
        if (*window.first == '\0') {
            Tell(Common::Msg::CompliancePasswordBlank);
            continue;
        }
        // Both entries are copied as the list of texts to mask, for either of the service calls
        // below.
        const std::vector<std::string> typed{window.first, window.second};
        const std::u16string password = ToUtf16(window.first);
        try {
            // A weak password keeps the window open for another try, while an error of the check
            // ends it: the service could not give an answer.
            if (!api.ValidatePassword(password).isValid) {
                Tell(Common::Msg::CompliancePasswordWeak);
                continue;
            }
        } catch (const Common::Error& error) {
            SetupLog::Warning("Failed to validate enhanced security password:\n%s",
                              MaskedErrorText(error, typed).c_str());
            ReportPasswordNotSet();
            return true;
        }
        try {
            api.SetPassword(password);
        } catch (const Common::Error& error) {
            SetupLog::Warning("Failed to set enhanced security password:\n%s",
                              MaskedErrorText(error, typed).c_str());
            // Falls through to the same result as success; the failure shows only in the log and
            // in the report.
            ReportPasswordNotSet();
        }
        return true;
    }
}

}  // namespace

// Takes the service object over and destroys it on return; the window loop only borrows it.
bool AskEnhancedSecurityPassword(std::unique_ptr<EnhancedSecurity::EnhancedSecurityApi> api) {
    bool enabled = false;
    try {
        enabled = api->IsEnhancedSecurityEnabled();
    } catch (const Common::Error& error) {
        // Nothing has been typed yet, so this error needs no masking.
        SetupLog::Warning("Failed to request enhanced security password:\n%s",
                          ErrorToString(error).c_str());
        return true;
    }
    SetupLog::Info("Enhanced security is enabled:%d", enabled ? 1 : 0);
    // Without an active text screen there is nowhere to ask, and the run goes on as if the feature
    // were off.
    if (!enabled || NewtActive == 0) return true;

    PasswordWindow window;
    OpenPasswordWindow(window);
    const bool result = RunPasswordWindow(window, *api);
    // The entries and their buffers go with the form, so the window's two text pointers must not
    // be read after this.
    Newt::FormDestroy(window.form);
    Newt::PopWindow();
    return result;
}
