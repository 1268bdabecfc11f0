#pragma once

// The one way a catalogue text reaches the terminal, newt or printf-style formatting: the
// process-wide terminal converter, chosen once so that the user-interface language can really
// be shown (else English, else UTF-8), a conversion cached per text address with optional
// shortening to a screen width, and a plain conversion of any string. Column widths are
// measured in the LC_CTYPE locale, which the driver sets from the environment
// (setlocale(LC_CTYPE, "")) before the converter is made.

#include <cstdint>

#include "core/message_id.h"
#include "text/string.h"

// 1 once the driver has started newt; never cleared. Every dialog and width-limited
// conversion tests it at the moment of the call.
extern int32_t NewtActive;

// Makes the terminal converter unless there is one: the default code page's converter when it
// can show the current language's alphabet; else, with the language switched to English for
// the rest of the run, when it can show the English one; else UTF-8. True unless it fell back
// to UTF-8.
bool CreateTextConverter();

// The text (a catalogue text: its storage must live and stay unchanged until exit) in the
// terminal code page, kept per address, so the same address gives the same pointer; the
// caller never frees it. A width other than 0 (columns; -1 the screen width, -2 the screen
// width less 6) shortens a wider text to end in "..." while newt is active. An empty text or
// a failed conversion gives "" (the failure logged each time).
const char* UStringToLocal(const char16_t* text, int32_t width);

// The catalogue text of the id in the terminal code page, unshortened: UStringToLocal of its
// text with width 0.
const char* MessageToLocal(Common::MessageId id);

// The text's length in UTF-16 units as converted by UStringToLocal; 0 for an empty text or a
// failed conversion.
int32_t GetCachedTextLength(const char16_t* text);

// A new NUL-terminated copy of the string in the terminal code page (freed with delete[]); no
// caching, no replacement of no-break spaces, no log line.
char* ConvertToLocal(const Processor::String& text);

// How many characters of the terminal-code-page text fit into the columns: for a text wider
// than them the number of leading characters whose widths fit; -1 for an empty text or
// negative columns. Characters of zero or negative width are passed over; an invalid sequence
// ends the walk.
int32_t CountFittingCharacters(const char* text, int32_t columns);
