#include "core/simple_command.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace Common {

namespace {

// Characters a word may hold outside quotes that the shell takes as they are.
bool IsPlain(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Names the shell runs itself (keywords and builtins): the same name as a program may act
// otherwise, or not exist at all.
bool IsShellOwn(const std::string& name) {
    static constexpr std::string_view kNames[] = {
        "!",       "[",        "[[",       "]]",        "{",        "}",       ".",       ":",
        "alias",   "bg",       "bind",     "break",     "builtin",  "caller",  "case",    "cd",
        "command", "compgen",  "complete", "compopt",   "continue", "coproc",  "declare", "dirs",
        "disown",  "do",       "done",     "echo",      "elif",     "else",    "enable",  "esac",
        "eval",    "exec",     "exit",     "export",    "false",    "fc",      "fg",      "fi",
        "for",     "function", "getopts",  "hash",      "help",     "history", "if",      "in",
        "jobs",    "kill",     "let",      "local",     "logout",   "mapfile", "popd",    "printf",
        "pushd",   "pwd",      "read",     "readarray", "readonly", "return",  "select",  "set",
        "shift",   "shopt",    "source",   "suspend",   "test",     "then",    "time",    "times",
        "trap",    "true",     "type",     "typeset",   "ulimit",   "umask",   "unalias", "unset",
        "until",   "wait",     "while",
    };
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// One word of the line: its text as the shell passes it on, the text as written, and whether
// it has quoted or escaped parts and unquoted '>' or '&'.
struct Word {
    std::string text;
    std::string raw;
    bool quoted = false;
    bool operators = false;
};

// Splits LINE into words at blanks; false for a character that is neither plain, a blank, a
// quote nor an escape, and for an unclosed quote or a trailing backslash. A redirection stays
// one word as written (">" and "&" are taken only there, checked by the caller).
bool SplitWords(std::string_view line, std::vector<Word>& words) {
    Word word;
    bool inWord = false;
    const auto finish = [&] {
        if (inWord) words.push_back(std::move(word));
        word = Word{};
        inWord = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const size_t from = i;
        if (c == ' ' || c == '\t') {
            finish();
            continue;
        }
        if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return false;
            word.text.append(line.substr(i + 1, close - i - 1));
            word.quoted = true;
            i = close;
        } else if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] == '\n') return false;
            word.text += line[++i];
            word.quoted = true;
        } else if (IsPlain(c) || c == '>' || c == '&') {
            word.text += c;
            word.operators = word.operators || c == '>' || c == '&';
        } else {
            return false;
        }
        word.raw.append(line.substr(from, i + 1 - from));
        inWord = true;
    }
    finish();
    return true;
}

// True for "NAME=..." with a valid shell name before the '=', as written.
bool IsAssignment(const std::string& raw) {
    const size_t equals = raw.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    if (std::isdigit(static_cast<unsigned char>(raw[0])) != 0) return false;
    return std::all_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    });
}

}  // namespace

bool ParseSimpleCommand(std::string_view line, const std::vector<int>& piped, SimpleCommand& out,
                        const std::vector<int>& kept) {
    out = SimpleCommand{};
    std::vector<Word> words;
    if (!SplitWords(line, words)) return false;
    // The redirections at the end, the last first.
    size_t end = words.size();
    bool joined = false;
    while (end > 0 && words[end - 1].operators) {
        const Word& redirection = words[end - 1];
        if (redirection.quoted) return false;
        if (redirection.text == "2>&1" && end == words.size()) {
            joined = true;
        } else if (redirection.text == ">/dev/null" || redirection.text == "1>/dev/null" ||
                   redirection.text == "2>/dev/null") {
            // Only a handle the child has on /dev/null anyway; with the join after it, the
            // error output follows the standard output there, as the join does here.
            const int fd = redirection.text[0] == '2' ? 2 : 1;
            if (std::find(piped.begin(), piped.end(), fd) != piped.end()) return false;
            if (std::find(kept.begin(), kept.end(), fd) != kept.end() &&
                std::find(out.toNull.begin(), out.toNull.end(), fd) == out.toNull.end())
                out.toNull.push_back(fd);
        } else {
            return false;
        }
        --end;
    }
    size_t first = 0;
    if (end >= 3 && words[0].raw == "cd" && words[2].raw == "&&" && !words[1].operators) {
        const std::string& directory = words[1].text;
        if (!directory.starts_with('/') || ("/" + directory + "/").find("/../") != std::string::npos)
            return false;
        out.directory = directory;
        first = 3;
    }
    for (; first < end && IsAssignment(words[first].raw); ++first) {
        // A '~' after the '=' or a ':' would be expanded; no plain or quoted part makes one.
        if (words[first].operators) return false;
        // The shell would look the program up in the new PATH.
        if (words[first].raw.starts_with("PATH=")) return false;
        out.environment.push_back(words[first].text);
    }
    if (first == end) return false;
    for (size_t i = first; i < end; ++i) {
        // '>' and '&' outside quotes belong only to the redirections at the end.
        if (words[i].operators) return false;
        out.args.push_back(words[i].text);
    }
    if (out.args.front().empty() || IsShellOwn(out.args.front())) return false;
    out.stderrToStdout = joined;
    return true;
}

}  // namespace Common
