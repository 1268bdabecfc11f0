// msgc: the message catalogue compiler.
//
// Reads the message list (one message a line: index, symbolic name, optional "narrow", quoted
// text) and writes, as asked:
//   --header FILE     the MessageId constants of every named message
//   --builtin FILE    a C++ source holding the built-in English catalogue block
//   --msg SRC=OUT     a catalogue block for another language, from its translation file
//                     (lines: index, quoted text); untranslated messages keep the English text
//   --count N         the number of messages of every block (default 4758, the setup program's
//                     catalogue); indexes of the list and its translations must lie below it
//
// Catalogue block layout (little-endian): total size, message count, one entry per message
// holding the offset of its NUL-terminated text counted from the entry's own position, then the
// texts. UTF-16LE texts start at even offsets; narrow texts are 8-bit ASCII.
//
// Any fault in the inputs (bad syntax, an index used twice or out of range, a name used twice,
// a translation of an unknown index, non-ASCII in a narrow message) fails with a message naming
// the file and line.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kDefaultMessageCount = 4758;
// Far above any catalogue; keeps the entry table and its offsets well inside 32 bits.
constexpr uint32_t kMaxMessageCount = 1u << 20;

// Set once from --count before any list is read.
uint32_t g_messageCount = kDefaultMessageCount;

struct Message {
    uint32_t index = 0;
    std::string name;
    bool narrow = false;
    std::string text;  // UTF-8
    std::string where;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    std::cerr << where << ": error: " << what << "\n";
    std::exit(1);
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Parses a double-quoted text with the escapes \\ \" \n \t \r and \uXXXX starting at pos;
// returns the UTF-8 text and leaves pos after the closing quote.
std::string ParseQuoted(const std::string& line, size_t& pos, const std::string& where) {
    if (pos >= line.size() || line[pos] != '"') Fail(where, "expected a quoted text");
    ++pos;
    std::string out;
    while (true) {
        if (pos >= line.size()) Fail(where, "unterminated text");
        char c = line[pos++];
        if (c == '"') break;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size()) Fail(where, "dangling escape");
        char e = line[pos++];
        switch (e) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'u': {
                if (pos + 4 > line.size()) Fail(where, "short \\u escape");
                uint32_t cp = 0;
                for (int i = 0; i < 4; ++i) {
                    char h = line[pos++];
                    cp <<= 4;
                    if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
                    else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
                    else Fail(where, "bad hex digit in \\u escape");
                }
                if (cp == 0) Fail(where, "a text cannot hold NUL");
                AppendUtf8(out, cp);
                break;
            }
            default: Fail(where, std::string("unknown escape \\") + e);
        }
    }
    return out;
}

void SkipBlanks(const std::string& line, size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
}

std::string Word(const std::string& line, size_t& pos) {
    SkipBlanks(line, pos);
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '"') ++pos;
    return line.substr(start, pos - start);
}

uint32_t ParseIndex(const std::string& word, const std::string& where) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        Fail(where, "expected a message index, got '" + word + "'");
    unsigned long v = std::stoul(word);
    if (v >= g_messageCount) Fail(where, "index " + word + " is not below " + std::to_string(g_messageCount));
    return static_cast<uint32_t>(v);
}

bool IsIdentifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    if (!in) Fail(path, "cannot open");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool IsBlankOrComment(const std::string& line) {
    size_t pos = 0;
    SkipBlanks(line, pos);
    return pos == line.size() || line[pos] == '#';
}

std::map<uint32_t, Message> ReadMessageList(const std::string& path) {
    std::map<uint32_t, Message> messages;
    std::map<std::string, std::string> names;
    auto lines = ReadLines(path);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        std::string where = path + ":" + std::to_string(n + 1);
        if (IsBlankOrComment(line)) continue;
        size_t pos = 0;
        Message m;
        m.where = where;
        m.index = ParseIndex(Word(line, pos), where);
        m.name = Word(line, pos);
        if (!IsIdentifier(m.name)) Fail(where, "bad message name '" + m.name + "'");
        size_t save = pos;
        std::string flag = Word(line, pos);
        if (flag == "narrow") m.narrow = true;
        else if (!flag.empty()) Fail(where, "unknown flag '" + flag + "'");
        else pos = save;
        SkipBlanks(line, pos);
        m.text = ParseQuoted(line, pos, where);
        SkipBlanks(line, pos);
        if (pos != line.size()) Fail(where, "text after the closing quote");
        if (m.narrow)
            for (unsigned char c : m.text)
                if (c >= 0x80) Fail(where, "a narrow message must be ASCII");
        if (auto it = messages.find(m.index); it != messages.end())
            Fail(where, "index " + std::to_string(m.index) + " already used at " + it->second.where);
        if (auto it = names.find(m.name); it != names.end())
            Fail(where, "name " + m.name + " already used at " + it->second);
        names[m.name] = where;
        messages[m.index] = m;
    }
    return messages;
}

std::map<uint32_t, std::string> ReadTranslation(const std::string& path,
                                                const std::map<uint32_t, Message>& messages) {
    std::map<uint32_t, std::string> texts;
    std::map<uint32_t, std::string> seen;
    auto lines = ReadLines(path);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        std::string where = path + ":" + std::to_string(n + 1);
        if (IsBlankOrComment(line)) continue;
        size_t pos = 0;
        uint32_t index = ParseIndex(Word(line, pos), where);
        auto m = messages.find(index);
        if (m == messages.end()) Fail(where, "index " + std::to_string(index) + " is not in the message list");
        SkipBlanks(line, pos);
        std::string text = ParseQuoted(line, pos, where);
        SkipBlanks(line, pos);
        if (pos != line.size()) Fail(where, "text after the closing quote");
        if (m->second.narrow)
            for (unsigned char c : text)
                if (c >= 0x80) Fail(where, "a narrow message must be ASCII");
        if (auto it = seen.find(index); it != seen.end())
            Fail(where, "index " + std::to_string(index) + " already translated at " + it->second);
        seen[index] = where;
        texts[index] = text;
    }
    return texts;
}

// UTF-8 to UTF-16LE bytes, with the terminating NUL unit.
std::string ToUtf16Le(const std::string& utf8, const std::string& where) {
    std::string out;
    auto put = [&](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else Fail(where, "text is not UTF-8");
        if (i + len > utf8.size()) Fail(where, "text is not UTF-8");
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
            if ((cc & 0xC0) != 0x80) Fail(where, "text is not UTF-8");
            cp = (cp << 6) | (cc & 0x3F);
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    put(0);
    return out;
}

void PutU32(std::string& block, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Builds one catalogue block; texts[i] overrides the English text of message i.
std::string BuildBlock(const std::map<uint32_t, Message>& messages,
                       const std::map<uint32_t, std::string>& texts) {
    const size_t tableEnd = 8 + 4 * size_t{g_messageCount};
    std::string block(tableEnd, '\0');
    std::map<std::string, size_t> placed;  // encoded text -> offset, so equal texts are shared
    auto place = [&](const std::string& bytes, bool narrow) {
        std::string key = (narrow ? "n" : "w") + bytes;
        if (auto it = placed.find(key); it != placed.end()) return it->second;
        if (!narrow && block.size() % 2) block += '\0';
        size_t at = block.size();
        block += bytes;
        placed[key] = at;
        return at;
    };
    // Messages that no list entry names read as the empty text, which is valid both as UTF-16
    // and as a narrow text.
    const size_t empty = place(std::string(2, '\0'), false);
    for (uint32_t i = 0; i < g_messageCount; ++i) {
        size_t at = empty;
        if (auto m = messages.find(i); m != messages.end()) {
            auto t = texts.find(i);
            const std::string& utf8 = t != texts.end() ? t->second : m->second.text;
            at = m->second.narrow ? place(utf8 + '\0', true)
                                  : place(ToUtf16Le(utf8, m->second.where), false);
        }
        size_t entry = 8 + 4 * size_t{i};
        PutU32(block, entry, static_cast<uint32_t>(at - entry));
    }
    while (block.size() % 4) block += '\0';
    PutU32(block, 0, static_cast<uint32_t>(block.size()));
    PutU32(block, 4, g_messageCount);
    return block;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) Fail(path, "cannot write");
    out << data;
    if (!out.flush()) Fail(path, "write failed");
}

std::string HeaderText(const std::map<uint32_t, Message>& messages) {
    std::ostringstream h;
    h << "// Generated by msgc from the message list; do not edit.\n#pragma once\n\n"
         "#include \"core/message_id.h\"\n\nnamespace Common::Msg {\n\n";
    for (const auto& [index, m] : messages)
        h << "inline constexpr MessageId " << m.name << " = MessageId::FromIndex(" << index << ");\n";
    h << "\n}  // namespace Common::Msg\n";
    return h.str();
}

std::string BuiltinText(const std::map<uint32_t, Message>& messages, const std::string& block) {
    std::ostringstream s;
    s << "// Generated by msgc from the message list; do not edit.\n"
         "#include <cstddef>\n#include <cstdint>\n\nnamespace Common::detail {\n\n"
         "alignas(8) extern const unsigned char kBuiltinCatalogue[];\n"
         "alignas(8) const unsigned char kBuiltinCatalogue[] = {";
    for (size_t i = 0; i < block.size(); ++i) {
        if (i % 20 == 0) s << "\n";
        s << static_cast<unsigned>(static_cast<unsigned char>(block[i])) << ",";
    }
    s << "\n};\n\nextern const uint16_t kNarrowMessageIndexes[];\n"
         "const uint16_t kNarrowMessageIndexes[] = {";
    size_t narrow = 0;
    for (const auto& [index, m] : messages)
        if (m.narrow) {
            s << index << ", ";
            ++narrow;
        }
    if (narrow == 0) s << "0";
    s << "};\nextern const size_t kNarrowMessageCount;\nconst size_t kNarrowMessageCount = " << narrow
      << ";\n\n}  // namespace Common::detail\n";
    return s.str();
}

// The value of --count: a decimal number from 1 to kMaxMessageCount.
uint32_t ParseCount(const std::string& word) {
    if (word.empty() || word.size() > 7 || word.find_first_not_of("0123456789") != std::string::npos)
        Fail("msgc", "--count takes a number of messages, got '" + word + "'");
    unsigned long v = std::stoul(word);
    if (v == 0 || v > kMaxMessageCount)
        Fail("msgc", "--count must lie between 1 and " + std::to_string(kMaxMessageCount));
    return static_cast<uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    std::string list, header, builtin;
    std::vector<std::string> msgs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Fail("msgc", a + " needs a value");
            return argv[++i];
        };
        if (a == "--list") list = next();
        else if (a == "--header") header = next();
        else if (a == "--builtin") builtin = next();
        else if (a == "--msg") msgs.push_back(next());
        else if (a == "--count") g_messageCount = ParseCount(next());
        else Fail("msgc", "unknown argument " + a);
    }
    if (list.empty()) Fail("msgc", "usage: msgc --list FILE [--count N] [--header FILE] [--builtin FILE] [--msg SRC=OUT]...");
    auto messages = ReadMessageList(list);
    if (!header.empty()) WriteFile(header, HeaderText(messages));
    if (!builtin.empty()) WriteFile(builtin, BuiltinText(messages, BuildBlock(messages, {})));
    for (const std::string& spec : msgs) {
        size_t eq = spec.find('=');
        if (eq == std::string::npos) Fail("msgc", "--msg takes SRC=OUT");
        auto texts = ReadTranslation(spec.substr(0, eq), messages);
        WriteFile(spec.substr(eq + 1), BuildBlock(messages, texts));
    }
    return 0;
}
