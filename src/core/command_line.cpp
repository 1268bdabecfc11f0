#include "core/command_line.h"

#include <utility>
#include <vector>

#include "core/catalogue.h"
#include "core/error.h"

namespace Common {
namespace {

// What one step of the reader produced.
enum class StepKind { kCharacter, kQuoteMark, kSeparator, kEnd };

enum QuoteState { kNoQuote = 0, kInSingleQuotes = 1, kInDoubleQuotes = 2 };

// Reads a command line one step at a time, keeping the quote and escape states.
class CommandLineReader {
  public:
    CommandLineReader(std::u16string_view text, int32_t mode)
        : text_(text), posix_(mode == kCommandLinePosix) {}

    // Reads the next step into Kind() and Character(); throws 0xa for a final lone backslash in
    // POSIX mode.
    void Get();
    // Reads a quoted part whose opening mark was the last step, appending its characters to
    // TOKEN; on return the last step is the first one after the part. Throws 0xa when the
    // quote is never closed.
    void ReadUntilQuote(std::u16string& token);

    StepKind Kind() const { return kind_; }
    char16_t Character() const { return character_; }

  private:
    char16_t At(size_t index) const { return index < text_.size() ? text_[index] : u'\0'; }
    void Yield(StepKind kind, char16_t character) {
        kind_ = kind;
        character_ = character;
    }
    void ReadBackslash();

    std::u16string_view text_;
    bool posix_;
    size_t position_ = 0;
    QuoteState quote_ = kNoQuote;
    bool escape_ = false;
    size_t escapeEnd_ = 0;  // index of the last backslash of the run being decoded
    StepKind kind_ = StepKind::kEnd;
    char16_t character_ = 0;
};

void CommandLineReader::Get() {
    const char16_t c = At(position_);
    if (c == u'\0') {
        Yield(StepKind::kEnd, 0);
        return;
    }
    ++position_;
    switch (c) {
        case u'\\':
            if (posix_ && quote_ == kNoQuote && At(position_) == u'\0')
                throw Error(kCommandLineParseErrorCode, Msg::CommandLineParseFailed,
                            ERROR_LOCATION());
            ReadBackslash();
            return;
        case u' ':
        case u'\t':
            Yield(quote_ != kNoQuote || escape_ ? StepKind::kCharacter : StepKind::kSeparator, c);
            return;
        case u'"':
            if (escape_ || quote_ == kInSingleQuotes) {
                Yield(StepKind::kCharacter, c);
            } else {
                quote_ = quote_ == kNoQuote ? kInDoubleQuotes : kNoQuote;
                Yield(StepKind::kQuoteMark, c);
            }
            return;
        case u'\'':
            if (escape_ || !posix_ || quote_ == kInDoubleQuotes) {
                Yield(StepKind::kCharacter, c);
            } else {
                quote_ = quote_ == kNoQuote ? kInSingleQuotes : kNoQuote;
                Yield(StepKind::kQuoteMark, c);
            }
            return;
        default:
            Yield(StepKind::kCharacter, c);
            return;
    }
}

// A backslash that has just been consumed.
void CommandLineReader::ReadBackslash() {
    if (posix_) {
        const char16_t next = At(position_);
        switch (quote_) {
            case kNoQuote:
                ++position_;
                Yield(StepKind::kCharacter, next);
                return;
            case kInDoubleQuotes:
                // The characters the shell lets a backslash escape inside double quotes.
                if (next == u'\\' || next == u'"' || next == u'$' || next == u'`') {
                    ++position_;
                    Yield(StepKind::kCharacter, next);
                } else {
                    Yield(StepKind::kCharacter, u'\\');
                }
                return;
            case kInSingleQuotes:
                Yield(StepKind::kCharacter, u'\\');
                return;
        }
    }

    // Windows rules: backslashes count only in a run that ends at a double-quote mark; such a
    // run is decoded pairwise, each pair giving one backslash and an odd last one the mark.
    if (!escape_) {
        size_t end = position_;
        while (At(end) == u'\\') ++end;
        if (At(end) != u'"') {
            Yield(StepKind::kCharacter, u'\\');
            return;
        }
        escape_ = true;
        escapeEnd_ = end - 1;
    }
    const char16_t unit = At(position_);
    ++position_;
    Yield(StepKind::kCharacter, unit);
    if (position_ > escapeEnd_) escape_ = false;
}

void CommandLineReader::ReadUntilQuote(std::u16string& token) {
    for (;;) {
        Get();
        switch (kind_) {
            case StepKind::kEnd:
                throw Error(kCommandLineParseErrorCode, Msg::CommandLineParseFailed,
                            ERROR_LOCATION());
            case StepKind::kCharacter:
            case StepKind::kSeparator:
                token += character_;
                break;
            case StepKind::kQuoteMark:
                Get();
                // Windows rules: a mark right after the closing one stands for itself and the
                // quoted part goes on. The shell simply joins two quoted parts.
                if (!posix_ && kind_ == StepKind::kQuoteMark) {
                    token += character_;
                    break;
                }
                return;
        }
    }
}

class TokenEnumeratorImpl final : public TokenEnumerator {
  public:
    explicit TokenEnumeratorImpl(std::vector<std::u16string> tokens) : tokens_(std::move(tokens)) {}

    bool HasMore() const override { return position_ < tokens_.size(); }

    std::u16string GetToken() const override {
        if (!HasMore()) throw Error(kNoDataErrorCode, Msg::NoDataAvailable, ERROR_LOCATION());
        return tokens_[position_];
    }

    void Next() override {
        if (!HasMore()) throw Error(kNoDataErrorCode, Msg::NoDataAvailable, ERROR_LOCATION());
        ++position_;
    }

  private:
    std::vector<std::u16string> tokens_;
    size_t position_ = 0;
};

}  // namespace

std::unique_ptr<TokenEnumerator> TokenizeCommandLine(std::u16string_view text, int32_t mode) {
    CommandLineReader reader(text, mode);
    std::vector<std::u16string> tokens;
    reader.Get();
    for (;;) {
        while (reader.Kind() == StepKind::kSeparator) reader.Get();
        if (reader.Kind() == StepKind::kEnd) break;
        std::u16string token;
        while (reader.Kind() != StepKind::kSeparator && reader.Kind() != StepKind::kEnd) {
            if (reader.Kind() == StepKind::kQuoteMark) {
                reader.ReadUntilQuote(token);
            } else {
                token += reader.Character();
                reader.Get();
            }
        }
        tokens.push_back(std::move(token));
    }
    return std::make_unique<TokenEnumeratorImpl>(std::move(tokens));
}

bool WildcardMatch(std::u16string_view text, std::u16string_view pattern, char16_t anyRun,
                   char16_t anyOne) {
    if (pattern.empty()) return true;
    size_t t = 0;
    size_t p = 0;
    bool haveRun = false;
    size_t runPattern = 0;  // pattern position just after the latest any-run
    size_t runText = 0;     // text position where that any-run's absorbed part ends
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == anyRun) {
            haveRun = true;
            runPattern = ++p;
            runText = t;
        } else if (p < pattern.size() && (pattern[p] == anyOne || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else {
            // Mismatch, or the pattern used up with text left: the latest any-run takes one
            // more unit.
            if (!haveRun || runText >= text.size()) return false;
            t = ++runText;
            p = runPattern;
        }
    }
    while (p < pattern.size() && pattern[p] == anyRun) ++p;
    return p == pattern.size();
}

}  // namespace Common
