#pragma once

// Splits a UTF-16 text at any of a set of delimiter strings and reports the pieces and the
// delimiters, in order, to a receiver. An optional escape string keeps an escaped delimiter
// inside its piece.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace Core {

// Codes of the token parser (facility 0x00e6).
inline constexpr uint32_t kEmptyTokenCode = 0xe60001;
inline constexpr uint32_t kEmptyTokenListCode = 0xe60002;

// Receives the events of one split.
class TokenAnalyzer {
  public:
    virtual ~TokenAnalyzer() = default;
    // The split starts.
    virtual void Begin() = 0;
    // A delimiter was found.
    virtual void OnToken(const std::u16string& token) = 0;
    // The text between two delimiters, before the first or after the last (may be empty).
    virtual void OnText(const std::u16string& piece) = 0;
    // The split has ended.
    virtual void End() = 0;
};

// A receiver that copies every piece to an output iterator and ignores the rest.
template <typename OutputIterator>
class ExpressionWriter : public TokenAnalyzer {
  public:
    explicit ExpressionWriter(OutputIterator out) : out_(out) {}
    void Begin() override {}
    void OnToken(const std::u16string&) override {}
    void OnText(const std::u16string& piece) override { *out_++ = piece; }
    void End() override {}

  private:
    OutputIterator out_;
};

// The delimiters (ordered by comparing units as unsigned numbers) and the escape string
// (empty: no escaping).
struct SplitOptions {
    std::set<std::u16string> delimiters;
    std::u16string escape;
};

// Runs a whole split of `text`, reporting Begin, the pieces and delimiters, and End to
// `receiver`. An empty text gives no piece; no delimiters give the whole text as one piece.
// Throws Common::Error 0xe60001 (after Begin) when a delimiter is empty.
void SplitIntoTokens(const std::u16string& text, const SplitOptions& options,
                     TokenAnalyzer& receiver);

// Scans a text for the tokens of a set, one step at a time.
class TokenParser {
  public:
    // Copies its inputs. Throws Common::Error 0xe60002 for an empty set and 0xe60001 for a set
    // holding an empty token.
    TokenParser(const std::u16string& text, const std::set<std::u16string>& tokens,
                TokenAnalyzer& receiver);

    // Advances by one unit, or past the token found at the position (longest first), sending
    // the piece before it and the token; sends the last piece when the end is reached. Returns
    // false once the whole text has been scanned.
    bool Step();

  private:
    std::u16string text_;
    std::set<std::u16string> tokens_;
    TokenAnalyzer& receiver_;
    size_t position_ = 0;
    size_t start_ = 0;
};

}  // namespace Core
