/*
 * Splits a text by sending events through a chain: TokenParser finds the tokens, StatefulAnalyzer
 * passes them to the state it owns, and the state decides what reaches the caller's receiver.
 * SplitIntoTokens picks the state by whether an escape is given, then asks it which strings to
 * search for. The raw state passes everything on, while the escaping state gathers text until an
 * unescaped delimiter or End shows that the piece is complete.
 */
#include "core/tokenizer.h"

#include <memory>

#include "core/catalogue.h"
#include "core/error.h"

namespace Core {
namespace {

// SplitIntoTokens handles an empty set itself, so this check concerns code that constructs a
// TokenParser directly.
void EnsureThereIsAnyToken(const std::set<std::u16string>& tokens) {
    if (tokens.empty())
        throw Common::Error(kEmptyTokenListCode, Common::Msg::EmptyTokenList, ERROR_LOCATION());
}

void EnsureThereIsNoEmptyToken(const std::set<std::u16string>& tokens) {
    // The empty string sorts first.
    if (!tokens.empty() && tokens.begin()->empty())
        throw Common::Error(kEmptyTokenCode, Common::Msg::EmptyTokenNotAllowed, ERROR_LOCATION());
}

// Forwards the four events to the caller's receiver.
class TokenAnalyzerDelegate : public virtual TokenAnalyzer {
  public:
    // The receiver is held by reference and must outlive this object; the delimiters are copied,
    // so a temporary set may be passed.
    TokenAnalyzerDelegate(TokenAnalyzer& receiver, const std::set<std::u16string>& delimiters)
        : receiver_(receiver), delimiters_(delimiters) {}
    void Begin() override { receiver_.Begin(); }
    void OnToken(const std::u16string& token) override { receiver_.OnToken(token); }
    void OnText(const std::u16string& piece) override { receiver_.OnText(piece); }
    void End() override { receiver_.End(); }

  protected:
    TokenAnalyzer& receiver_;
    std::set<std::u16string> delimiters_;
};

// A state of the split: also says which strings the parser must look for.
class TokenAnalyzerState : public virtual TokenAnalyzer {
  public:
    virtual std::set<std::u16string> GetTokens() const = 0;
};

// Without escaping: every event goes through unchanged.
class AnalyzerRawState : public TokenAnalyzerState, public TokenAnalyzerDelegate {
  public:
    using TokenAnalyzerDelegate::TokenAnalyzerDelegate;
    std::set<std::u16string> GetTokens() const override { return delimiters_; }
};

// With escaping: an escaped delimiter joins the pending piece instead of splitting it.
class EscapementAwareState : public TokenAnalyzerState, public TokenAnalyzerDelegate {
  public:
    EscapementAwareState(TokenAnalyzer& receiver, const std::set<std::u16string>& delimiters,
                         const std::u16string& escape)
        : TokenAnalyzerDelegate(receiver, delimiters), escape_(escape) {}

    // The parser must report the escape as a token too. If it equals a delimiter, OnToken treats
    // it as the escape.
    std::set<std::u16string> GetTokens() const override {
        std::set<std::u16string> tokens = delimiters_;
        tokens.insert(escape_);
        return tokens;
    }

    // The parser sends an empty piece between adjacent tokens. Dropping it keeps escaped_ set from
    // an escape to the delimiter right behind it.
    void OnText(const std::u16string& piece) override {
        if (piece.empty()) return;
        pending_ += piece;
        escaped_ = false;
    }

    void OnToken(const std::u16string& token) override {
        lastToken_ = token;
        anyToken_ = true;
        if (token == escape_) {
            // A doubled escape cancels itself.
            pending_ += token;
            escaped_ = !escaped_;
        } else if (escaped_) {
            pending_ += token;
            escaped_ = false;
        } else {
            receiver_.OnText(pending_);
            pending_.clear();
            receiver_.OnToken(token);
        }
    }

    void End() override {
        // The last piece is still pending here. After a token it is sent even when empty, so "a,"
        // gives "a" and an empty piece, as without escaping.
        if (!pending_.empty() || anyToken_) receiver_.OnText(pending_);
        receiver_.End();
    }

  private:
    std::u16string escape_;
    std::u16string pending_;
    bool escaped_ = false;
    bool anyToken_ = false;
    std::u16string lastToken_;
};

// Owns one state and forwards the events to it.
class StatefulAnalyzer : public TokenAnalyzerDelegate {
  public:
    // The base is initialised before state_, so *state is read before the pointer is moved; the
    // move leaves the state at the same address.
    explicit StatefulAnalyzer(std::unique_ptr<TokenAnalyzerState> state)
        : TokenAnalyzerDelegate(*state, {}), state_(std::move(state)) {}
    TokenAnalyzerState& State() { return *state_; }

  private:
    std::unique_ptr<TokenAnalyzerState> state_;
};

}  // namespace

TokenParser::TokenParser(const std::u16string& text, const std::set<std::u16string>& tokens,
                         TokenAnalyzer& receiver)
    : text_(text), tokens_(tokens), receiver_(receiver) {
    EnsureThereIsAnyToken(tokens_);
    EnsureThereIsNoEmptyToken(tokens_);
}

// start_ marks the beginning of the unsent piece and position_ the scan point. The step that
// reaches the end still returns true; the next returns false, so the last piece is sent once.
bool TokenParser::Step() {
    if (position_ >= text_.size()) return false;
    bool matched = false;
    // Descending order: of two tokens where one begins the other, the longer comes first.
    for (auto token = tokens_.rbegin(); token != tokens_.rend(); ++token) {
        // compare clips the range at the end of the text, so a token longer than what remains
        // simply does not match.
        if (text_.compare(position_, token->size(), *token) != 0) continue;
        receiver_.OnText(text_.substr(start_, position_ - start_));
        receiver_.OnToken(*token);
        // The constructor has refused empty tokens, so a match moves the scan forward and the loop
        // in SplitIntoTokens ends.
        position_ += token->size();
        start_ = position_;
        matched = true;
        break;
    }
    if (!matched) ++position_;
    if (position_ >= text_.size()) receiver_.OnText(text_.substr(start_));
    return true;
}

void SplitIntoTokens(const std::u16string& text, const SplitOptions& options,
                     TokenAnalyzer& receiver) {
    std::unique_ptr<TokenAnalyzerState> state;
    if (options.escape.empty())
        state = std::make_unique<AnalyzerRawState>(receiver, options.delimiters);
    else
        state =
            std::make_unique<EscapementAwareState>(receiver, options.delimiters, options.escape);
    StatefulAnalyzer analyzer(std::move(state));
    analyzer.Begin();
    const std::set<std::u16string> tokens = analyzer.State().GetTokens();
    // Possible just without an escape, since the escaping state adds its own string to the set.
    if (tokens.empty()) {
        analyzer.OnText(text);
    } else {
        // An empty delimiter makes this constructor throw, when the receiver has had Begin but
        // will get no End.
        TokenParser parser(text, tokens, analyzer);
        while (parser.Step()) {
        }
    }
    analyzer.End();
}

}  // namespace Core
