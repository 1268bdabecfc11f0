#pragma once

// The message pattern language read by both message formatters: the scan of a pattern into
// literal text and placeholders "{argument,kind,style,extra}" (placeholders nested in another
// placeholder's segments are filled first), and the reader of choice items
// "limit operators text|...". U+F800 switches literal mode on and off: between two marks braces,
// commas and choice characters are text. Apostrophes have no meaning.
//
// Both readers work on any UTF-16 string type with the string operations below
// (std::u16string and ICU's UnicodeString, so also Processor::String, are provided); the
// formatter supplies what is done with a placeholder or an item.

#include <unicode/unistr.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace PatternSyntax {

// Switches literal mode on and off (a private-use character, never text of its own).
inline constexpr char16_t kLiteralMark = 0xF800;
// The choice operator "less than or equal" (≤), an alternative to "#".
inline constexpr char16_t kLessOrEqual = 0x2264;
// Placeholders nest this deep at most; a "{" deeper down is text. Real patterns nest one or two
// levels; the bound keeps a hostile pattern from exhausting the stack.
inline constexpr int kMaxNesting = 32;

// Indexes of the five segments of a placeholder.
inline constexpr int kSegmentText = 0;      // literal text before the placeholder
inline constexpr int kSegmentArgument = 1;  // the argument number
inline constexpr int kSegmentKind = 2;      // the kind name
inline constexpr int kSegmentStyle = 3;     // the style
inline constexpr int kSegmentExtra = 4;     // extra text
inline constexpr int kSegmentCount = 5;

// The string operations the readers use.
inline size_t TextLength(const std::u16string& text) {
    return text.size();
}
inline char16_t TextAt(const std::u16string& text, size_t i) {
    return text[i];
}
inline void AppendUnit(std::u16string& text, char16_t c) {
    text.push_back(c);
}
inline void AppendText(std::u16string& text, const std::u16string& more) {
    text += more;
}
inline void ClearText(std::u16string& text) {
    text.clear();
}
inline size_t TextLength(const icu::UnicodeString& text) {
    return static_cast<size_t>(text.length());
}
inline char16_t TextAt(const icu::UnicodeString& text, size_t i) {
    return text.charAt(static_cast<int32_t>(i));
}
inline void AppendUnit(icu::UnicodeString& text, char16_t c) {
    text.append(c);
}
inline void AppendText(icu::UnicodeString& text, const icu::UnicodeString& more) {
    text.append(more);
}
inline void ClearText(icu::UnicodeString& text) {
    text.remove();
}

// A copy of text without leading and trailing spaces (U+0020 only; other white space stays),
// as kind and style names are compared.
inline std::u16string TrimBlanks(const std::u16string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && text[begin] == u' ') ++begin;
    while (end > begin && text[end - 1] == u' ') --end;
    return text.substr(begin, end - begin);
}

// Scans pattern from position, appending its literal text and each placeholder's result to
// output. At every "}" that closes a placeholder, formatPlaceholder(segments, given, output) is
// called with the five segments (Segments: an array of five strings) and the number of
// segments the placeholder had (2 for "{n}"); it appends the segment 0 text and the value. A
// "," beyond the fourth segment is dropped. U+F800 marks are kept in segments 1 to 4 (the
// subformats read them) and dropped in segment 0. A "{" inside a placeholder starts a nested
// placeholder whose result becomes part of the segment being read.
//
// A nested scan (depth above 0) starts on its "{", fills that one placeholder and returns with
// position on its "}" (or at the end of the pattern). At the end of the pattern the segment
// being read is appended: the pending literal text, or inside an unterminated placeholder only
// the text of its current segment.
//
// Text is the type of the output and of the segments' texts; the pattern may be of another
// string type (an ICU string read into Processor::String output, say) so that it is not copied.
template <typename Text, typename Segments, typename FormatPlaceholder, typename Pattern>
void ScanPattern(const Pattern& pattern, size_t& position, Text& output,
                 FormatPlaceholder& formatPlaceholder, int depth = 0) {
    Segments segments{};
    int s = kSegmentText;
    bool inside = false;
    bool literal = false;
    const size_t length = TextLength(pattern);
    for (; position < length; ++position) {
        const char16_t c = TextAt(pattern, position);
        if (c == kLiteralMark) {
            literal = !literal;
            if (s != kSegmentText) AppendUnit(segments[s], c);
        } else if (literal) {
            AppendUnit(segments[s], c);
        } else if (c == u'{') {
            if (!inside) {
                s = kSegmentArgument;
                inside = true;
            } else if (depth + 1 < kMaxNesting) {
                Text nested;
                ScanPattern<Text, Segments>(pattern, position, nested, formatPlaceholder,
                                            depth + 1);
                AppendText(segments[s], nested);
                if (position >= length) break;
            } else {
                AppendUnit(segments[s], c);
            }
        } else if (c == u'}') {
            if (!inside) {
                AppendUnit(segments[kSegmentText], c);
                continue;
            }
            formatPlaceholder(static_cast<const Segments&>(segments), s + 1, output);
            if (depth > 0) return;
            for (int k = 0; k <= s; ++k) ClearText(segments[k]);
            s = kSegmentText;
            inside = false;
        } else if (c == u',') {
            if (!inside)
                AppendUnit(segments[kSegmentText], c);
            else if (s < kSegmentExtra)
                ++s;
        } else {
            AppendUnit(segments[s], c);
        }
    }
    AppendText(output, segments[s]);
}

// One choice item: its limit, its operator characters and its text.
template <typename Text>
struct ChoiceItemOf {
    Text limit;
    Text operators;
    Text text;
};

// Reads the items of a choice style in order and hands each to apply(item, last): items that a
// "|" ends with last false, the final one (ended by the end of the style, whatever part was
// being read) with last true. apply returns true to stop the reading. Within an item: spaces
// are dropped in the limit; "#", ">" and "≤" are operators until the text begins, "<" is an
// operator after the limit and the text's first character after an operator ("0<<b>" is the
// operator "<" and the text "<b>"); any other character after the operators starts the text; a
// "|" inside the limit is part of it; U+F800 marks are dropped, characters between them go to
// the current part (a mark after the operators starts the text).
template <typename Text, typename Apply>
void ReadChoiceItems(const Text& style, Apply&& apply) {
    enum Part { kLimit, kOperators, kItemText };
    ChoiceItemOf<Text> item;
    Part part = kLimit;
    bool literal = false;
    auto current = [&]() -> Text& {
        return part == kLimit ? item.limit : part == kOperators ? item.operators : item.text;
    };
    const size_t length = TextLength(style);
    for (size_t i = 0; i < length; ++i) {
        const char16_t c = TextAt(style, i);
        if (c == kLiteralMark) {
            literal = !literal;
            if (part == kOperators) part = kItemText;
        } else if (literal) {
            AppendUnit(current(), c);
        } else if (c == u'|') {
            if (part == kLimit) {
                AppendUnit(item.limit, c);
            } else {
                if (apply(static_cast<const ChoiceItemOf<Text>&>(item), false)) return;
                ClearText(item.limit);
                ClearText(item.operators);
                ClearText(item.text);
                part = kLimit;
            }
        } else if (c == u'<') {
            if (part == kLimit) {
                AppendUnit(item.operators, c);
                part = kOperators;
            } else {
                part = kItemText;
                AppendUnit(item.text, c);
            }
        } else if (c == u'#' || c == u'>' || c == kLessOrEqual) {
            if (part == kItemText) {
                AppendUnit(item.text, c);
            } else {
                AppendUnit(item.operators, c);
                part = kOperators;
            }
        } else if (c == u' ') {
            if (part != kLimit) {
                part = kItemText;
                AppendUnit(item.text, c);
            }
        } else {
            if (part == kOperators) part = kItemText;
            AppendUnit(current(), c);
        }
    }
    apply(static_cast<const ChoiceItemOf<Text>&>(item), true);
}

}  // namespace PatternSyntax
