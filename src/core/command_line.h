#pragma once

// Splitting a command line into arguments, with POSIX-shell or Windows quoting rules, and the
// wildcard match used for LIKE comparisons.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Common {

// Error codes of this module (facility 0).
inline constexpr uint32_t kCommandLineParseErrorCode = 0x0000000a;
inline constexpr uint32_t kNoDataErrorCode = 0x0000000b;

// The quoting rules TokenizeCommandLine applies; any mode other than kCommandLinePosix means
// Windows rules.
inline constexpr int32_t kCommandLinePosix = 1;
inline constexpr int32_t kCommandLineWindows = 0;

// The arguments of one command line, in order, with a current position.
class TokenEnumerator {
  public:
    TokenEnumerator() = default;
    TokenEnumerator(const TokenEnumerator&) = delete;
    TokenEnumerator& operator=(const TokenEnumerator&) = delete;
    virtual ~TokenEnumerator() = default;

    // True while there is a current token.
    virtual bool HasMore() const = 0;
    // A copy of the current token; throws Common::Error 0xb "Failed to get data. No data is
    // available." when there is none.
    virtual std::u16string GetToken() const = 0;
    // Moves to the following token; throws Common::Error 0xb when there is no current one.
    virtual void Next() = 0;
};

// Splits TEXT (up to its end or a NUL) into arguments by the rules of MODE. Returns the
// enumerator, positioned on the first argument; throws Common::Error 0xa "Failed to parse
// command line." for a quote that is never closed and, in POSIX mode, a final lone backslash.
std::unique_ptr<TokenEnumerator> TokenizeCommandLine(std::u16string_view text, int32_t mode);

// True when TEXT matches PATTERN, where ANYRUN stands for any run of code units (also none) and
// ANYONE for exactly one; other units match themselves, case included. An empty pattern matches
// every text.
bool WildcardMatch(std::u16string_view text, std::u16string_view pattern, char16_t anyRun,
                   char16_t anyOne);

}  // namespace Common
