#include "files/xml_writer.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Writes the UTF-8 form of cp at at (room for four bytes); returns the end of what was written.
char* AppendUtf8(char* at, uint32_t cp) {
    if (cp < 0x80) {
        *at++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *at++ = static_cast<char>(0xC0 | (cp >> 6));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *at++ = static_cast<char>(0xE0 | (cp >> 12));
        *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *at++ = static_cast<char>(0xF0 | (cp >> 18));
        *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return at;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    char bytes[4];
    out.append(bytes, static_cast<size_t>(AppendUtf8(bytes, cp) - bytes));
}

uint32_t PairValue(char16_t high, char16_t low) {
    return 0x10000 + ((static_cast<uint32_t>(high) - 0xD800) << 10) +
           (static_cast<uint32_t>(low) - 0xDC00);
}

// True when a CDATA section carries the text unchanged through the reader and is worth it: the
// text has a line feed, no "]]>", no control character but TAB and LF, no unpaired surrogate and
// neither U+FFFE nor U+FFFF.
bool SuitsCData(const std::u16string& text) {
    bool lineFeed = false;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t unit = text[i];
        if (unit == u'\n') {
            lineFeed = true;
        } else if (unit < 0x20) {
            if (unit != u'\t') return false;
        } else if (IsHighSurrogate(unit)) {
            if (i + 1 >= n || !IsLowSurrogate(text[i + 1])) return false;
            ++i;
        } else if (IsLowSurrogate(unit) || unit == 0xFFFE || unit == 0xFFFF) {
            return false;
        } else if (unit == u']' && i + 2 < n && text[i + 1] == u']' && text[i + 2] == u'>') {
            return false;
        }
    }
    return lineFeed;
}

void AppendCData(std::string& out, const std::u16string& text) {
    out += "<![CDATA[";
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t unit = text[i];
        if (unit == u'\n') {
            out += "\r\n";
        } else if (IsHighSurrogate(unit)) {
            AppendUtf8(out, PairValue(unit, text[i + 1]));  // paired: checked by SuitsCData
            ++i;
        } else {
            AppendUtf8(out, unit);
        }
    }
    out += "]]>";
}

void AppendComment(std::string& out, const std::u16string& text) {
    out += "<!-- ";
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t unit = text[i];
        if (unit == u'\n') {
            out += "\r\n";
        } else if (unit == u'-') {
            // A zero width space keeps two hyphens from standing together.
            if (out.back() == '-') out += "\xE2\x80\x8B";
            out.push_back('-');
        } else if (IsHighSurrogate(unit) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(out, PairValue(unit, text[i + 1]));
            ++i;
        } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit == 0xFFFE || unit == 0xFFFF) {
            out += "\xEF\xBF\xBD";
        } else {
            AppendUtf8(out, unit);
        }
    }
    out += " -->";
}

void WriteBuffer(o_file& file, const std::string& buffer) {
    Write(file, buffer.data(), buffer.size());
}

}  // namespace

void AppendEscapedXml(std::string& out, const std::u16string& text, XmlEscapeMode mode) {
    if (mode == XmlEscapeMode::Text && SuitsCData(text)) return AppendCData(out, text);
    // Written through a pointer into room for the longest form (a reference of eight bytes per
    // unit), then cut to what was written: documents of megabytes are escaped unit by unit.
    // Short texts, names and values mostly, go through a buffer on the stack.
    const size_t n = text.size();
    constexpr size_t kShort = 128;
    char shortRoom[8 * kShort];
    const size_t start = out.size();
    if (n > kShort) out.resize(start + 8 * n);
    char* const begin = n > kShort ? out.data() + start : shortRoom;
    char* at = begin;
    const auto append = [&at](const char* piece, size_t length) {
        std::memcpy(at, piece, length);
        at += length;
    };
    // The reader drops leading and trailing white space and collapses runs, so the first and
    // last space and every space after a plain one go out as references.
    bool afterPlainSpace = true;
    for (size_t i = 0; i < n; ++i) {
        const char16_t unit = text[i];
        if (unit > u' ' && unit < 0x7F && unit != u'<' && unit != u'&' && unit != u'"' &&
            unit != u'>') {
            *at++ = static_cast<char>(unit);
            afterPlainSpace = false;
            continue;
        }
        if (unit == u' ') {
            if (!afterPlainSpace && i + 1 != n) {
                *at++ = ' ';
                afterPlainSpace = true;
            } else {
                append("&#32;", 5);
                afterPlainSpace = false;
            }
            continue;
        }
        afterPlainSpace = false;
        if (IsHighSurrogate(unit) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
            at = AppendUtf8(at, PairValue(unit, text[i + 1]));
            ++i;
        } else if (unit < 0x20 || (unit >= 0xD800 && unit <= 0xDFFF) || unit == 0xFFFE ||
                   unit == 0xFFFF) {
            char reference[16];
            const int length =
                std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(unit));
            append(reference, static_cast<size_t>(length));
        } else if (unit == u'<') {
            append("&lt;", 4);
        } else if (unit == u'&') {
            append("&amp;", 5);
        } else if (unit == u'"' && mode == XmlEscapeMode::Attribute) {
            append("&quot;", 6);
        } else if (unit == u'>' && i >= 2 && text[i - 1] == u']' && text[i - 2] == u']') {
            // "]]>" may not stand in character data: the file would not be XML.
            append("&gt;", 4);
        } else {
            at = AppendUtf8(at, unit);
        }
    }
    if (n > kShort)
        out.resize(start + static_cast<size_t>(at - begin));
    else
        out.append(begin, static_cast<size_t>(at - begin));
}

void WriteXmlElement(const xml_tag& element, o_file& file, int32_t level) {
    if (element.Name == "!--") {
        std::string buffer;
        AppendComment(buffer, element.Text.empty() ? std::u16string() : element.Text.front());
        WriteBuffer(file, buffer);
        return;
    }

    std::string buffer("<");
    buffer += element.Name;
    for (const auto& [name, value] : element.Attributes) {
        buffer.push_back(' ');
        buffer += name;
        buffer += "=\"";
        AppendEscapedXml(buffer, value, XmlEscapeMode::Attribute);
        buffer.push_back('"');
    }

    static const std::u16string kNoText;
    const auto run = [&element](size_t i) -> const std::u16string& {
        return i < element.Text.size() ? element.Text[i] : kNoText;
    };

    const size_t childCount = element.Children.size();
    // The root of an indented document always takes the long form.
    if (level != 0 && childCount == 0) {
        if (!run(0).empty()) {
            buffer.push_back('>');
            AppendEscapedXml(buffer, run(0), XmlEscapeMode::Text);
            buffer += "</";
            buffer += element.Name;
            buffer.push_back('>');
        } else {
            buffer += level > 0 ? " />" : "/>";
        }
        WriteBuffer(file, buffer);
        return;
    }

    buffer.push_back('>');
    const std::string tabs(level >= 0 ? static_cast<size_t>(level) + 1 : 0, '\t');
    const int32_t childLevel = level >= 0 ? level + 1 : -1;
    for (size_t i = 0; i <= childCount; ++i) {
        const bool beforeChild = i < childCount;
        std::u16string text = run(i);
        bool lineBreakAfter = level >= 0;
        if (text.empty()) {
            if (level >= 0) {
                buffer += "\r\n";
                if (beforeChild) buffer += tabs;
            }
        } else {
            bool written = false;
            // A space before a child becomes the line break the reader turns back into it.
            if (beforeChild && text.back() == u' ') {
                text.pop_back();
                if (text.empty()) {
                    buffer += "\r\n";
                    buffer += tabs;
                    written = true;
                } else {
                    lineBreakAfter = true;
                }
            }
            if (!written) {
                // So does a space after a child.
                if (i > 0 && text.size() > 1 && text.front() == u' ') {
                    text.erase(0, 1);
                    buffer += "\r\n";
                    buffer += tabs;
                } else if (level >= 0) {
                    buffer += "\r\n";
                    buffer += tabs;
                }
                AppendEscapedXml(buffer, text, XmlEscapeMode::Text);
                if (lineBreakAfter) {
                    buffer += "\r\n";
                    if (beforeChild) buffer += tabs;
                }
            }
        }
        if (beforeChild) {
            WriteBuffer(file, buffer);
            buffer.clear();
            WriteXmlElement(*element.Children[i], file, childLevel);
        }
    }
    if (level > 0) buffer.append(static_cast<size_t>(level), '\t');
    buffer += "</";
    buffer += element.Name;
    buffer.push_back('>');
    WriteBuffer(file, buffer);
}
