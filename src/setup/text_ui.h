#pragma once

// The dialogs of the setup program: small wrappers over newt, each in one of two modes chosen
// at the call by NewtActive. Text mode builds newt windows and waits for the user; console
// mode prints (standard output; the warning box standard error) or returns the answer the
// caller passed as the default, and never waits. The wrappers never start newt. Texts passed
// in are 8-bit strings in the terminal code page; the labels and titles the wrappers choose
// are catalogue texts. A dialog result is 0 for the first button and 1 for the second.

#include <cstdio>
#include <string>

#include "core/error.h"
#include "setup/newt_functions.h"
#include "setup/temp_files.h"

// Dialog core (text mode only). The form is the caller's when given (and stays the caller's),
// else one made and destroyed here; a component and a sub-grid together are a misuse reported
// through the assertion handler. The focus starts on the focus component, else on the first
// button (defaultSecond 0) or the second. A null first label shows "OK". Hot keys (F12) run
// the form again; newt's error exit (input gone) counts as the second button: 1.
int RunGenericDialog(const char* title, const char* text, const char* secondText,
                     Newt::Component component, Newt::Grid subgrid, const char* firstLabel,
                     const char* secondLabel, int defaultSecond, Newt::Component focus,
                     Newt::Component form);
// RunGenericDialog without sub-grid, focus and form of the caller's.
int RunButtonDialog(const char* title, const char* text, const char* secondText,
                    Newt::Component component, const char* firstLabel, const char* secondLabel,
                    int defaultSecond);
// RunButtonDialog; in console mode defaultSecond, printing nothing.
int AskQuestion(const char* title, const char* text, const char* secondText,
                Newt::Component component, const char* firstLabel, const char* secondLabel,
                int defaultSecond);
// RunGenericDialog with the sub-grid and no component; in console mode defaultSecond.
int AskChoice(const char* title, const char* text, const char* secondText, Newt::Grid subgrid,
              const char* firstLabel, const char* secondLabel, int defaultSecond,
              Newt::Component focus, Newt::Component form);

// A dialog titled "Error": the text, the details (runs of line ends collapsed, see
// MakeDetailsTextBox; the caller's text is not changed) and one button. Console mode prints
// "<text>\n<details>\n", or "<text>\n" without details.
void ShowErrorBox(const char* text, const char* details, const char* buttonLabel);
// The formatted text (cut to 4095 bytes) in ShowErrorBox with the button "Exit"; console mode
// writes it and a line feed to standard error.
void WarningBox(const char* format, ...) __attribute__((format(printf, 1, 2)));
// ShowErrorBox with the label, "Close" when none is given.
void MessageBoxWithDetails(const char* text, const char* details, const char* buttonLabel);
// The stream's text without its "warning:" lines (MakeFileTextBox) as the details of a dialog
// titled "Error" with no text and the button "Exit"; console mode prints that text.
void ShowErrorObject(FILE* stream);
// The text in a reflowed box (at most 6 lines, scrolling beyond) with one button; console mode
// prints the text and a line feed.
void ShowTextMessage(const char* text, const char* buttonLabel, const char* title);
// ShowTextMessage titled "Message", "Warning" or "Error".
void ShowMessage(const char* text, const char* buttonLabel);
void ShowWarning(const char* text, const char* buttonLabel);
void ShowError(const char* text, const char* buttonLabel);
// The text with "<U+2382>Delete" and "Do <U+2382>not delete" (deleteButtons) or "Next >" and
// "Cancel"; true for the first button. The focus starts on the first button when focus is 1.
// Console mode, and newt's error exit: true at once, false.
bool AskDelete(const char* title, const char* text, int focus, bool deleteButtons);

// A centred window of the size with the title and the formatted text, drawn and left open
// until CloseInfoWindow; console mode prints the text with no line feed and flushes.
void ShowInfoWindow(int width, int height, const char* title, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Pops the topmost window; console mode prints "Done" and a line feed.
void CloseInfoWindow();

// Builders, text mode only unless stated.
// A row of the buttons at the right edge: "Next >" and, when second is given, "Cancel" unless
// labels are given. A null first is a misuse reported through the assertion handler.
Newt::Grid MakeButtonBar(Newt::Component* first, Newt::Component* second, const char* firstLabel,
                         const char* secondLabel);
// A text box between min(maxWidth - 2, minWidth) and maxWidth - 2 columns wide holding the
// reflowed text; a text taller than maxHeight is held as given in a scrolling box of
// min(maxHeight, scrollHeight) lines.
Newt::Component MakeTextBox(const char* text, int maxWidth, int maxHeight, int minWidth,
                            int scrollHeight);
// A check box ('*' when checked) and the text reflowed to the width, in one row; both handed
// back through the pointers that are given.
Newt::Grid MakeCheckboxRow(const char* text, int width, bool checked, Newt::Component* checkbox,
                           Newt::Component* textbox);
// Takes the heap text (malloc'd) and frees it. Every line end followed by another becomes a
// blank; then text mode gives the text reflowed into a box of at most 6 lines (scrolling
// beyond), console mode prints it and gives null.
Newt::Component MakeDetailsTextBox(char* text);
// MakeDetailsTextBox of the stream's lines (from its start) that the filter keeps.
Newt::Component MakeFileTextBox(FILE* stream, LineFilter filter);
// newt's screen columns and rows.
int GetScreenWidth();
int GetScreenHeight();

// Terminal columns of the multibyte text in the current locale, from at most maxBytes bytes
// (-1: no limit), up to its NUL or an invalid or incomplete sequence; characters of zero or
// unknown width count 0.
int DisplayWidth(const char* text, int maxBytes);
// DisplayWidth, but 0 for a null text or a zero limit.
int DisplayWidthOrZero(const char* text, int maxBytes);
// True when the line begins with "warning:"; false for null.
bool IsWarningLine(const char* line);
// The text of the error chain in UTF-8.
std::string ErrorToString(const Common::Error& error);
