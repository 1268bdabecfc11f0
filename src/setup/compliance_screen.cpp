#include "setup/compliance_screen.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "setup/enhanced_security.h"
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

void ReplaceAll(std::string& text, const std::string& value) {
    if (value.empty()) return;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 3))
        text.replace(at, value.size(), "***");
}

// The value as a JSON string's body (the form a service echoing the request would show).
std::string JsonEscaped(const std::string& value) {
    std::string escaped;
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += static_cast<char>(c);
        } else if (c < 0x20) {
            char unit[8];
            std::snprintf(unit, sizeof unit, "\\u%04x", c);
            escaped += unit;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

// The error's text with every typed value masked: the interface's errors carry the service's
// reply, which may echo the request and with it the password.
std::string MaskedErrorText(const Common::Error& error, const std::vector<std::string>& typed) {
    std::string text = ErrorToString(error);
    for (const std::string& value : typed) {
        ReplaceAll(text, value);
        ReplaceAll(text, JsonEscaped(value));
    }
    return text;
}

std::u16string ToUtf16(const char* value) {
    std::u16string text;
    Common::Utf8ToUtf16(text, value);
    return text;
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
    const char* first = nullptr;
    const char* second = nullptr;
};

void OpenPasswordWindow(PasswordWindow& window) {
    const int columns = GetScreenWidth();
    const int rows = GetScreenHeight();
    const int maxWidth = columns - 3;
    const int minWidth = columns / 2;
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
    Newt::GridAddComponentsToForm(grid, window.form, 1);
    Newt::GridWrappedWindow(grid, MessageToLocal(Common::Msg::ComplianceTitle));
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
        if (exit.reason != Newt::ExitStruct::kComponent) continue;
        if (exit.u.co == window.skip) return false;
        if (exit.u.co != window.ok) continue;

        if (window.first == nullptr || window.second == nullptr) return true;
        if (std::strcmp(window.first, window.second) != 0) {
            Tell(Common::Msg::CompliancePasswordMismatch);
            continue;
        }
        if (*window.first == '\0') {
            Tell(Common::Msg::CompliancePasswordBlank);
            continue;
        }
        const std::vector<std::string> typed{window.first, window.second};
        const std::u16string password = ToUtf16(window.first);
        try {
            if (!api.ValidatePassword(password).isValid) {
                Tell(Common::Msg::CompliancePasswordWeak);
                continue;
            }
        } catch (const Common::Error& error) {
            SetupLog::Warning("Failed to validate enhanced security password:\n%s",
                              MaskedErrorText(error, typed).c_str());
            return true;
        }
        try {
            api.SetPassword(password);
        } catch (const Common::Error& error) {
            SetupLog::Warning("Failed to set enhanced security password:\n%s",
                              MaskedErrorText(error, typed).c_str());
        }
        return true;
    }
}

}  // namespace

bool AskEnhancedSecurityPassword(std::unique_ptr<EnhancedSecurity::EnhancedSecurityApi> api) {
    bool enabled = false;
    try {
        enabled = api->IsEnhancedSecurityEnabled();
    } catch (const Common::Error& error) {
        SetupLog::Warning("Failed to request enhanced security password:\n%s",
                          ErrorToString(error).c_str());
        return true;
    }
    SetupLog::Info("Enhanced security is enabled:%d", enabled ? 1 : 0);
    if (!enabled || NewtActive == 0) return true;

    PasswordWindow window;
    OpenPasswordWindow(window);
    const bool result = RunPasswordWindow(window, *api);
    Newt::FormDestroy(window.form);
    Newt::PopWindow();
    return result;
}
