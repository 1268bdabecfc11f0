// A pattern and its arguments for the message formatter. The input is split at 0x01 bytes: the
// first piece is the pattern (UTF-8, with 0x02 standing for the literal mark U+F800 and 0x03
// for U+2264), every further piece one argument whose first byte picks its type and whose rest
// is its value. Formatting must not fail except by a variant conversion error, and the buffer
// form must agree with the string form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "text/message_format.h"
#include "text/variant.h"

namespace {

using Processor::Variant;

constexpr size_t kMaxArguments = 16;

Processor::String Text(const std::string& bytes) {
    std::string mapped = bytes;
    Processor::String text(icu::UnicodeString::fromUTF8(mapped));
    text.findAndReplace(icu::UnicodeString(u'\x02'), icu::UnicodeString(char16_t{0xF800}));
    text.findAndReplace(icu::UnicodeString(u'\x03'), icu::UnicodeString(char16_t{0x2264}));
    return text;
}

Variant Argument(const std::string& piece) {
    if (piece.empty()) return Variant();
    const std::string value = piece.substr(1);
    switch (piece[0]) {
        case 'L':
            return Variant(static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10)));
        case 'u':
            return Variant(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
        case 'I':
            return Variant(static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10)));
        case 'U':
            return Variant(static_cast<uint64_t>(std::strtoull(value.c_str(), nullptr, 10)));
        case 'D':
            return Variant(std::strtod(value.c_str(), nullptr));
        case 'T':
            return Variant::Date(std::strtod(value.c_str(), nullptr));
        case 'B':
            return Variant(!value.empty() && value[0] != '0');
        case 'E':
            return Variant();
        case 'b':
            return Variant::Binary(value.data(), value.size());
        case 'N':
            return Variant::Identifier(value.c_str());
        case 'R':
            return Variant(
                Common::Error(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 16)),
                              Text(value).getTerminatedBuffer(), ERROR_LOCATION()));
        case 'V':
            return Variant::Raw(std::strtoull(value.c_str(), nullptr, 10));
        case 'S':
            return Variant(Text(value));
        default:
            return Variant(Text(piece));
    }
}

}  // namespace

// Misuse (unknown kinds, arguments that are no numbers) is reported at many runs: the reports
// go to /dev/null instead of flooding the output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VELTRANO_SAFE_ASSERT", "log", 0);
    setenv("VELTRANO_SAFE_ASSERT_LOGFILE", "/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x01 && pieces.size() <= kMaxArguments)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    const Processor::String pattern = Text(pieces[0]);
    std::vector<Variant> arguments;
    for (size_t i = 1; i < pieces.size(); ++i) arguments.push_back(Argument(pieces[i]));
    const auto count = static_cast<int32_t>(arguments.size());

    std::unique_ptr<Processor::MessageFormat> format = Processor::CreateMessageFormat();
    Processor::String out;
    try {
        format->Format(out, pattern, arguments.data(), count);
    } catch (const Common::Error& error) {
        // Only the conversions a kind needs may fail (facility 0x000F).
        if (error.Code() >> 16 != 0xF) std::abort();
        return 0;
    }

    // The buffer form gives the same text, copied only when it fits.
    const int32_t capacity = pattern.length() % 64;
    std::vector<char16_t> buffer(static_cast<size_t>(capacity) + 1, u'#');
    const int32_t length = format->FormatToBuffer(buffer.data(), capacity, pattern.getBuffer(),
                                                  pattern.length(), arguments.data(), count);
    if (length != out.length()) std::abort();
    if (length <= capacity && out.compare(0, length, buffer.data(), 0, length) != 0) std::abort();
    if (buffer[static_cast<size_t>(capacity)] != u'#') std::abort();
    return 0;
}
