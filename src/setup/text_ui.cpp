/*
 * Builds the setup program's modal dialogs on newt and falls back to plain output or a default
 * answer while newt is not active. Most dialogs end in RunGenericDialog, which stacks the texts, a
 * component or subgrid and the buttons in a grid, moves them into a form and runs it until a
 * button is chosen. Button results are 0 for the first and 1 for the second. The fallback is
 * decided by the callers through NewtActive, so RunGenericDialog and RunButtonDialog need newt to
 * be running. ShowInfoWindow is different: it leaves its window on the screen until
 * CloseInfoWindow pops it.
 */
#include "setup/text_ui.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/error_text.h"
#include "core/text_conversion.h"
#include "setup/terminal_text.h"

namespace {

// Reflow and box sizes shared by every dialog.
constexpr int kReflowWidth = 60;
// Slack in both directions: the reflow may settle on a width from 55 to 65 columns.
constexpr int kReflowFlex = 5;
constexpr int kMaxBoxLines = 6;

// A wrapping text box of the text reflowed to the dialog width, placed automatically; taller
// than six lines (when limited) it is cut to six and scrolls.
Newt::Component ReflowedBox(const char* text, bool limitHeight) {
    int width = 0;
    int height = 0;
    char* reflowed =
        Newt::ReflowText(text, kReflowWidth, kReflowFlex, kReflowFlex, &width, &height);
    int flags = Newt::kFlagWrap;
    if (limitHeight && height > kMaxBoxLines) {
        // Only the visible height is cut; the whole text is still set below and can be scrolled.
        height = kMaxBoxLines;
        flags |= Newt::kFlagScroll;
    }
    Newt::Component box = Newt::Textbox(-1, -1, width, height, flags);
    Newt::TextboxSetText(box, reflowed);
    // The text box holds its own copy by now.
    std::free(reflowed);
    return box;
}

// Runs the form until one of the two buttons ends it: 0 for the first, 1 for the second (also
// newt's error exit, when the input is gone, so that no loop spins on a dead terminal).
int RunUntilButton(Newt::Component form, Newt::Component first, Newt::Component second) {
    for (;;) {
        Newt::ExitStruct exit{};
        Newt::FormRun(form, &exit);
        if (exit.reason == Newt::ExitStruct::kError) return 1;
        // Other exits, such as a hot key, start the form again, as does a component that is
        // neither button.
        if (exit.reason != Newt::ExitStruct::kComponent) continue;
        if (exit.u.co == first) return 0;
        // second is null in a dialog with one button.
        if (second != nullptr && exit.u.co == second) return 1;
    }
}

// Formats into a buffer that grows by 1000 bytes until the whole text fits.
std::string FormatWhole(const char* format, va_list arguments) {
    std::vector<char> buffer(1000);
    for (;;) {
        // vsnprintf uses up the argument list, so each attempt needs a fresh copy.
        va_list copy;
        va_copy(copy, arguments);
        const int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n < 0) return std::string();
        // n does not count the closing NUL: a text of 1000 bytes does not fit the first buffer and
        // is formatted again with 2000.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() + 1000);
    }
}

}  // namespace

// Grid rows from the top: text, component or subgrid, second text, buttons. A null part leaves its
// row empty, and a null firstLabel gives the OK button. The result is the chosen button's number
// from RunUntilButton.
int RunGenericDialog(const char* title, const char* text, const char* secondText,
                     Newt::Component component, Newt::Grid subgrid, const char* firstLabel,
                     const char* secondLabel, int defaultSecond, Newt::Component focus,
                     Newt::Component form) {
    // A form passed in outlives the dialog, so its owner can still read the components afterwards
    // and has to destroy it; a form made here goes together with its components.
    const bool ownForm = form == nullptr;
    if (ownForm) form = Newt::Form(nullptr, nullptr, 0);
    Newt::Grid grid = Newt::CreateGrid(1, 4);
    if (text != nullptr)
        Newt::GridSetField(grid, 0, 0, Newt::kComponent, ReflowedBox(text, false), 0, 0, 0, 0,
                           Newt::kAnchorLeft, 0);
    if (component != nullptr) {
        // Component and subgrid share row 1, so at most one of them may be given.
        if (subgrid != nullptr) Common::AssertionFailed("!subgrid", "newt", __LINE__);
        Newt::GridSetField(grid, 0, 1, Newt::kComponent, component, 0, 1, 0, 0, 0, 0);
    }
    if (subgrid != nullptr) {
        if (component != nullptr) Common::AssertionFailed("!co", "newt", __LINE__);
        Newt::GridSetField(grid, 0, 1, Newt::kSubgrid, subgrid, 0, 1, 0, 0, Newt::kAnchorLeft, 0);
    }
    if (secondText != nullptr)
        Newt::GridSetField(grid, 0, 2, Newt::kComponent, ReflowedBox(secondText, false), 0, 1, 0, 0,
                           Newt::kAnchorLeft, 0);
    Newt::Component first = nullptr;
    Newt::Component second = nullptr;
    Newt::Grid buttons =
        Newt::ButtonBar(firstLabel != nullptr ? firstLabel : MessageToLocal(Common::Msg::NewtOkButton),
                        &first, secondLabel, &second);
    Newt::GridSetField(grid, 0, 3, Newt::kSubgrid, buttons, 0, 1, 0, 0, 0, Newt::kGrowX);
    Newt::GridWrappedWindow(grid, title);
    Newt::GridAddComponentsToForm(grid, form, 1);
    // Frees the nested grids too, including the caller's subgrid, which must not be used after
    // this. The components live on in the form.
    Newt::GridFree(grid, 1);

    // An explicit focus wins over defaultSecond, and defaultSecond has no effect when there is no
    // second button.
    if (focus == nullptr) focus = defaultSecond != 0 && second != nullptr ? second : first;
    Newt::FormSetCurrent(form, focus);
    const int result = RunUntilButton(form, first, second);
    if (ownForm) Newt::FormDestroy(form);
    // Removes the window that GridWrappedWindow opened, so that windows stay balanced.
    Newt::PopWindow();
    return result;
}

int RunButtonDialog(const char* title, const char* text, const char* secondText,
                    Newt::Component component, const char* firstLabel, const char* secondLabel,
                    int defaultSecond) {
    return RunGenericDialog(title, text, secondText, component, nullptr, firstLabel, secondLabel,
                            defaultSecond, nullptr, nullptr);
}

int AskQuestion(const char* title, const char* text, const char* secondText,
                Newt::Component component, const char* firstLabel, const char* secondLabel,
                int defaultSecond) {
    // Without newt defaultSecond is itself the answer, which fits the button numbers: 0 for the
    // first, 1 for the second.
    if (NewtActive == 0) return defaultSecond;
    return RunButtonDialog(title, text, secondText, component, firstLabel, secondLabel,
                           defaultSecond);
}

int AskChoice(const char* title, const char* text, const char* secondText, Newt::Grid subgrid,
              const char* firstLabel, const char* secondLabel, int defaultSecond,
              Newt::Component focus, Newt::Component form) {
    // On this path subgrid and form are neither shown nor freed and remain the caller's.
    if (NewtActive == 0) return defaultSecond;
    return RunGenericDialog(title, text, secondText, nullptr, subgrid, firstLabel, secondLabel,
                            defaultSecond, focus, form);
}

void ShowErrorBox(const char* text, const char* details, const char* buttonLabel) {
    if (NewtActive == 0) {
        if (details != nullptr)
            std::printf("%s\n%s\n", text, details);
        else
            std::printf("%s\n", text);
        return;
    }
    // The details box edits and frees its text, so it gets a copy of the caller's.
    Newt::Component box = details != nullptr ? MakeDetailsTextBox(strdup(details)) : nullptr;
    RunButtonDialog(MessageToLocal(Common::Msg::NewtErrorTitle), text, nullptr, box, buttonLabel, nullptr, 0);
}

void WarningBox(const char* format, ...) {
    // A longer message is cut to 4095 bytes; vsnprintf still terminates it.
    char buffer[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (NewtActive == 0) {
        // Goes to the error stream, while ShowErrorBox would print to standard output.
        std::fprintf(stderr, "%s\n", buffer);
        return;
    }
    ShowErrorBox(buffer, nullptr, MessageToLocal(Common::Msg::NewtExitButton));
}

void MessageBoxWithDetails(const char* text, const char* details, const char* buttonLabel) {
    ShowErrorBox(text, details,
                 buttonLabel != nullptr ? buttonLabel : MessageToLocal(Common::Msg::NewtCloseButton));
}

void ShowErrorObject(FILE* stream) {
    // Comes before the NewtActive test because, without newt, this call itself prints the
    // remaining lines and returns null.
    Newt::Component box = MakeFileTextBox(stream, IsWarningLine);
    if (NewtActive == 0) return;
    RunButtonDialog(MessageToLocal(Common::Msg::NewtErrorTitle), nullptr, nullptr, box,
                    MessageToLocal(Common::Msg::NewtExitButton), nullptr, 0);
}

void ShowTextMessage(const char* text, const char* buttonLabel, const char* title) {
    if (NewtActive == 0) {
        std::printf("%s\n", text);
        return;
    }
    // The text takes the component's place, because the box for the text row has no height limit,
    // while this one scrolls beyond six lines.
    RunButtonDialog(title, nullptr, nullptr, ReflowedBox(text, true), buttonLabel, nullptr, 0);
}

void ShowMessage(const char* text, const char* buttonLabel) {
    ShowTextMessage(text, buttonLabel, MessageToLocal(Common::Msg::NewtMessageTitle));
}

void ShowWarning(const char* text, const char* buttonLabel) {
    ShowTextMessage(text, buttonLabel, MessageToLocal(Common::Msg::NewtWarningTitle));
}

void ShowError(const char* text, const char* buttonLabel) {
    ShowTextMessage(text, buttonLabel, MessageToLocal(Common::Msg::NewtErrorTitle));
}

// True means the first button. Without newt the answer is yes, but when newt loses its input
// RunUntilButton reports the second button and the answer is no.
bool AskDelete(const char* title, const char* text, int focus, bool deleteButtons) {
    if (NewtActive == 0) return true;
    const int columns = GetScreenWidth();
    const int rows = GetScreenHeight();
    // On a screen of 80 by 24 the limits are 77 columns and 13 lines, with a narrowest width of 60
    // and a scroll height of 18. MakeTextBox then reflows to between 60 and 75 columns, and a text
    // of more than 13 lines gets a scrolling box of 60 by 13.
    Newt::Component box =
        MakeTextBox(text, columns - 3, rows - 11, columns * 60 / 80, rows * 18 / 24);
    Newt::Component first = nullptr;
    Newt::Component second = nullptr;
    // Without deleteButtons the null labels select the Next and Cancel texts.
    Newt::Grid buttons = deleteButtons
                             ? MakeButtonBar(&first, &second, MessageToLocal(Common::Msg::NewtDeleteButton),
                                             MessageToLocal(Common::Msg::NewtDoNotDeleteButton))
                             : MakeButtonBar(&first, &second, nullptr, nullptr);
    Newt::Grid grid = Newt::CreateGrid(1, 2);
    Newt::GridSetField(grid, 0, 0, Newt::kComponent, box, 0, 0, 0, 0, Newt::kAnchorLeft, 0);
    Newt::GridSetField(grid, 0, 1, Newt::kSubgrid, buttons, 0, 1, 0, -1, 0, Newt::kGrowX);
    Newt::Component form = Newt::Form(nullptr, nullptr, 0);
    Newt::GridAddComponentsToForm(grid, form, 1);
    Newt::GridWrappedWindow(grid, title);
    Newt::GridFree(grid, 1);
    // Here 1 selects the first button, the opposite of defaultSecond in the other dialogs.
    Newt::FormSetCurrent(form, focus == 1 ? first : second);
    const bool result = RunUntilButton(form, first, second) == 0;
    Newt::FormDestroy(form);
    Newt::PopWindow();
    return result;
}

void ShowInfoWindow(int width, int height, const char* title, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatWhole(format, arguments);
    va_end(arguments);
    if (NewtActive == 0) {
        std::fputs(text.c_str(), stdout);
        // A text without a line feed could otherwise stay in the buffer while the announced work
        // runs.
        std::fflush(stdout);
        return;
    }
    Newt::CenteredWindow(static_cast<unsigned>(width), static_cast<unsigned>(height), title);
    // Leaves a margin of one cell on each side: a window of 40 by 5 holds a box of 38 by 3.
    Newt::Component box = Newt::Textbox(1, 1, width - 2, height - 2, Newt::kFlagWrap);
    Newt::TextboxSetText(box, text.c_str());
    Newt::Component form = Newt::Form(nullptr, nullptr, 0);
    Newt::FormAddComponent(form, box);
    // The form is drawn but not run, so the call returns at once and waits for no key.
    Newt::DrawForm(form);
    Newt::Refresh();
    // Frees only the form and its box; the painted window stays until CloseInfoWindow.
    Newt::FormDestroy(form);
}

// Pairs with ShowInfoWindow. It pops the topmost window, so a dialog opened in between must be
// closed first.
void CloseInfoWindow() {
    if (NewtActive == 0) {
        std::puts("Done");
        return;
    }
    Newt::PopWindow();
}

// Creates the buttons and hands them out through first and second; a null second asks for a bar
// with one button. The caller places the returned grid and adds it to a form.
Newt::Grid MakeButtonBar(Newt::Component* first, Newt::Component* second, const char* firstLabel,
                         const char* secondLabel) {
    // Gives the button a place to be stored if AssertionFailed returns after a null first.
    Newt::Component unused = nullptr;
    if (first == nullptr) {
        Common::AssertionFailed("next", "newt", __LINE__);
        first = &unused;
    }
    *first =
        Newt::Button(0, 0, firstLabel != nullptr ? firstLabel : MessageToLocal(Common::Msg::NewtNextButton));
    Newt::Grid inner = nullptr;
    if (second != nullptr) {
        *second = Newt::Button(
            -1, -1, secondLabel != nullptr ? secondLabel : MessageToLocal(Common::Msg::NewtCancelButton));
        inner = Newt::CreateGrid(2, 1);
        Newt::GridSetField(inner, 0, 0, Newt::kComponent, *first, 0, 0, 0, 0, 0, 0);
        // The left padding of 2 separates the two buttons.
        Newt::GridSetField(inner, 1, 0, Newt::kComponent, *second, 2, 0, 0, 0, 0, 0);
    } else {
        inner = Newt::CreateGrid(1, 1);
        Newt::GridSetField(inner, 0, 0, Newt::kComponent, *first, 0, 0, 0, 0, 0, 0);
    }
    Newt::Grid bar = Newt::CreateGrid(2, 1);
    // The empty label takes up the spare width and so pushes the buttons to the right edge. For
    // that the bar's own field must be allowed to grow, as AskDelete sets it.
    Newt::GridSetField(bar, 0, 0, Newt::kComponent, Newt::Label(-1, -1, ""), 0, 0, 0, 0,
                       Newt::kAnchorRight, Newt::kGrowX);
    Newt::GridSetField(bar, 1, 0, Newt::kSubgrid, inner, 0, 0, 0, 0, Newt::kAnchorRight, 0);
    return bar;
}

// Picks between a box that fits the reflowed text and a scrolling one of the narrowest width,
// depending on whether the text exceeds maxHeight lines.
Newt::Component MakeTextBox(const char* text, int maxWidth, int maxHeight, int minWidth,
                            int scrollHeight) {
    const int widest = maxWidth - 2;
    // Never above widest, so the downward slack passed to the reflow cannot become negative.
    const int narrowest = widest < minWidth ? widest : minWidth;
    int width = 0;
    int height = 0;
    // With an upward slack of 0 no line becomes wider than widest.
    char* reflowed = Newt::ReflowText(text, widest, widest - narrowest, 0, &width, &height);
    Newt::Component box = nullptr;
    if (height > maxHeight) {
        // The smaller height counts: on 60 rows AskDelete passes 49 and 45, which gives 45 lines.
        box = Newt::Textbox(-1, -1, narrowest, maxHeight < scrollHeight ? maxHeight : scrollHeight,
                            Newt::kFlagWrap | Newt::kFlagScroll);
        // Takes the original text, since this box wraps by itself at narrowest while the reflowed
        // lines may be broken for a larger width.
        Newt::TextboxSetText(box, text);
    } else {
        // Needs no wrap flag: the lines are already broken to this width.
        box = Newt::Textbox(-1, -1, width, height, 0);
        Newt::TextboxSetText(box, reflowed);
    }
    std::free(reflowed);
    return box;
}

// Puts a checkbox without a label beside its wrapped text, so that long texts can span several
// lines. Either output pointer may be null.
Newt::Grid MakeCheckboxRow(const char* text, int width, bool checked, Newt::Component* checkbox,
                           Newt::Component* textbox) {
    Newt::Component check = Newt::Checkbox(-1, -1, "", checked ? '*' : ' ', nullptr, nullptr);
    Newt::Component box = Newt::TextboxReflowed(-1, -1, text, width, 0, 0, 0);
    Newt::Grid row = Newt::CreateGrid(2, 1);
    Newt::GridSetField(row, 0, 0, Newt::kComponent, check, 0, 1, 0, 0, Newt::kAnchorLeft, 0);
    Newt::GridSetField(row, 1, 0, Newt::kComponent, box, 0, 1, 0, 0, Newt::kAnchorLeft, 0);
    if (checkbox != nullptr) *checkbox = check;
    if (textbox != nullptr) *textbox = box;
    return row;
}

// Takes ownership of text, which must come from malloc, and frees it on both paths. Null is
// returned for a null text and also after printing without newt.
Newt::Component MakeDetailsTextBox(char* text) {
    if (text == nullptr) return nullptr;
    // Each line feed followed by another becomes a blank, so a run shrinks to one line break:
    // "a\n\nb" turns into "a \nb". This also removes the doubled line feeds of ReadTextFileLines.
    for (char* p = text; *p != '\0'; ++p)
        if (p[0] == '\n' && p[1] == '\n') *p = ' ';
    if (NewtActive == 0) {
        std::printf("%s", text);
        std::free(text);
        return nullptr;
    }
    Newt::Component box = ReflowedBox(text, true);
    std::free(text);
    return box;
}

// The stream stays open and remains the caller's; the text buffer passes straight on to
// MakeDetailsTextBox, which frees it.
Newt::Component MakeFileTextBox(FILE* stream, LineFilter filter) {
    return MakeDetailsTextBox(ReadTextFileLines(stream, filter));
}

int GetScreenWidth() {
    int columns = 0;
    int rows = 0;
    Newt::GetScreenSize(&columns, &rows);
    return columns;
}

int GetScreenHeight() {
    int columns = 0;
    int rows = 0;
    Newt::GetScreenSize(&columns, &rows);
    return rows;
}

int DisplayWidth(const char* text, int maxBytes) {
    // A negative maxBytes measures the whole text; otherwise strnlen never looks beyond maxBytes.
    size_t left = maxBytes < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(maxBytes));
    int columns = 0;
    std::mbstate_t state{};
    while (left > 0) {
        wchar_t c;
        const size_t n = std::mbrtowc(&c, text, left, &state);
        // A character cut in two by maxBytes counts as incomplete and ends the sum: a two-byte
        // character with maxBytes 1 gives 0 columns.
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) break;
        const int w = ::wcwidth(c);
        // Control characters have width -1 and add nothing; wide characters add 2.
        if (w > 0) columns += w;
        text += n;
        left -= n;
    }
    return columns;
}

// Accepts a null text, which DisplayWidth does not.
int DisplayWidthOrZero(const char* text, int maxBytes) {
    if (text == nullptr || maxBytes == 0) return 0;
    return DisplayWidth(text, maxBytes);
}

// Matches only at the very start and in lower case. As ReadTextFileLines filters before it strips
// blanks, an indented "warning:" line is kept.
bool IsWarningLine(const char* line) {
    return line != nullptr && std::strncmp(line, "warning:", 8) == 0;
}

// The result is UTF-8 whatever the terminal's code page is.
std::string ErrorToString(const Common::Error& error) {
    const std::u16string text = Common::ErrorToText(error);
    std::string utf8;
    Common::Utf16ToUtf8(utf8, text.c_str(), text.size());
    return utf8;
}
