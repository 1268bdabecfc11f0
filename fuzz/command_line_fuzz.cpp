// Any text given to the command-line tokenizer in either mode: it splits it or raises only its
// parse error; in POSIX mode the arguments, each put back in single quotes, split into the same
// arguments again. The secret masking takes the same text, and every text matches itself as a
// wildcard pattern.
//
// Input: the first byte chooses the mode (odd: POSIX), the rest is UTF-16LE.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/command_line.h"
#include "core/error.h"

namespace {

bool Split(const std::u16string& text, int32_t mode, std::vector<std::u16string>& tokens) {
    try {
        const auto enumerator = Common::TokenizeCommandLine(text, mode);
        for (; enumerator->HasMore(); enumerator->Next()) tokens.push_back(enumerator->GetToken());
        return true;
    } catch (const Common::Error& error) {
        if (error.Code() != Common::kCommandLineParseErrorCode) __builtin_trap();
        return false;
    }
}

std::u16string Quoted(const std::vector<std::u16string>& tokens) {
    std::u16string line;
    for (const std::u16string& token : tokens) {
        line += u" '";
        for (const char16_t c : token)
            line += c == u'\'' ? std::u16string(u"'\\''") : std::u16string(1, c);
        line += u'\'';
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int32_t mode =
        (data[0] & 1) != 0 ? Common::kCommandLinePosix : Common::kCommandLineWindows;
    std::u16string text;
    for (size_t i = 1; i + 1 < size; i += 2)
        text += static_cast<char16_t>(data[i] | data[i + 1] << 8);

    std::vector<std::u16string> tokens;
    if (Split(text, mode, tokens) && mode == Common::kCommandLinePosix) {
        std::vector<std::u16string> again;
        if (!Split(Quoted(tokens), mode, again) || again != tokens) __builtin_trap();
    }
    (void)Common::MaskSecretsInCommandLine(std::u16string_view(text));
    (void)Common::MaskSecretsInCommandLine(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!Common::WildcardMatch(text, text, u'%', u'_')) __builtin_trap();
    return 0;
}
