// A pattern and its arguments for the TextFormat message formatter or one of the two
// argument-by-argument formatters. The first byte picks the formatter (its value modulo 3:
// TextFormat, InstSupp::StringFormat, Fdisk::Markup); the rest is split at 0x01 bytes: the
// first piece is the pattern (UTF-8, with 0x02 standing for the literal mark U+F800 and 0x03
// for U+2264), every further piece one argument whose first byte picks its alternative and
// whose rest is its value. Formatting must never throw, and text without placeholder syntax
// must come back as it went in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/date_time.h"
#include "core/error.h"
#include "core/guid.h"
#include "text/pattern_syntax.h"
#include "text/subformats.h"
#include "text/substitution_format.h"
#include "text/text_format.h"

namespace {

using TextFormat::Argument;

constexpr size_t kMaxArguments = 16;
// Inputs whose output would exceed this (an ellipsis padded to a huge width, placeholders
// multiplied by rescans of the argument-by-argument formatters) are skipped: they only measure
// the allocator.
constexpr size_t kMaxOutputUnits = size_t{1} << 16;

std::u16string Text(const std::string& bytes) {
    const icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(bytes);
    std::u16string text(decoded.getBuffer(), static_cast<size_t>(decoded.length()));
    for (char16_t& c : text) {
        if (c == u'\x02') c = char16_t{0xF800};
        if (c == u'\x03') c = char16_t{0x2264};
    }
    return text;
}

Argument MakeArgument(const std::string& piece) {
    if (piece.empty()) return Argument(std::in_place_index<TextFormat::ARG_STRING>);
    const std::string value = piece.substr(1);
    switch (piece[0]) {
        case 'd':
            return Argument(std::strtod(value.c_str(), nullptr));
        case 'i':
            return Argument(static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10)));
        case 'u':
            return Argument(static_cast<uint64_t>(std::strtoull(value.c_str(), nullptr, 10)));
        case 't':
            return Argument(
                Common::DateTime(Common::kUtcTime, std::strtoll(value.c_str(), nullptr, 10), 0));
        case 'e': {
            char* end = nullptr;
            const auto code = static_cast<uint32_t>(std::strtoul(value.c_str(), &end, 16));
            Common::Error error(code, Text(end).c_str(), ERROR_LOCATION());
            if (*end == ',') Common::AddPosixError(error, std::atoi(end + 1));
            return Argument(error);
        }
        case 'g': {
            Common::Guid guid{};
            std::memcpy(&guid, value.data(),
                        value.size() < sizeof(guid) ? value.size() : sizeof(guid));
            return Argument(guid);
        }
        case 's':
            return Argument(std::in_place_index<TextFormat::ARG_STRING>, Text(value));
        default:
            return Argument(std::in_place_index<TextFormat::ARG_STRING>, Text(piece));
    }
}

// Runs the scan with the formatter's own subformats (in the formatter's order of kinds, so
// their state evolves alike) to learn whether an ellipsis would pad beyond the output bound.
class PaddingProbe {
  public:
    bool TooWide(const std::u16string& pattern, const std::vector<Argument>& arguments) {
        tooWide_ = false;
        auto placeholder = [&](const TextFormat::Segments& segments, int given,
                               std::u16string& out) { Fill(segments, given, arguments, out); };
        std::u16string out;
        size_t position = 0;
        PatternSyntax::ScanPattern<std::u16string, TextFormat::Segments>(pattern, position, out,
                                                                         placeholder);
        return tooWide_;
    }

  private:
    void Fill(const TextFormat::Segments& segments, int given,
              const std::vector<Argument>& arguments, std::u16string& out) {
        out += segments[TextFormat::SEGMENT_TEXT];
        uint64_t index;
        if (!TextFormat::ReadNumber(segments[TextFormat::SEGMENT_ARGUMENT], index) ||
            index >= arguments.size()) {
            out += u"{" + segments[TextFormat::SEGMENT_ARGUMENT] + u"}";
            return;
        }
        const Argument& argument = arguments[index];
        if (given <= 2) return simple_.Format(out, argument, segments);
        const std::u16string kind = PatternSyntax::TrimBlanks(segments[TextFormat::SEGMENT_KIND]);
        if (kind == u"ellipsis") {
            const std::u16string width =
                PatternSyntax::TrimBlanks(segments[TextFormat::SEGMENT_STYLE]);
            uint64_t magnitude;
            if (!width.empty() && width[0] == u'-' &&
                TextFormat::ReadNumber(width.substr(1), magnitude) && magnitude > kMaxOutputUnits) {
                tooWide_ = true;
                return;
            }
        }
        const auto found = kinds_.find(kind);
        if (found != kinds_.end()) found->second->Format(out, argument, segments);
    }

    bool tooWide_ = false;
    TextFormat::SimpleSubformat simple_;
    TextFormat::NumberSubformat number_;
    TextFormat::TimeSubformat date_{0}, time_{1}, dateTime_{2};
    TextFormat::ChoiceSubformat choice_;
    TextFormat::ConcordSubformat concord_;
    TextFormat::SizeSubformat size_;
    TextFormat::EllipsisSubformat ellipsis_;
    TextFormat::PathEllipsisSubformat pathEllipsis_;
    TextFormat::ErrorSubformat error_;
    TextFormat::TimeSpanSubformat timeSpan_;
    const std::map<std::u16string, TextFormat::Subformat*> kinds_{
        {u"number", &number_},      {u"date", &date_},         {u"time", &time_},
        {u"date_time", &dateTime_}, {u"choice", &choice_},     {u"concord", &concord_},
        {u"size", &size_},          {u"ellipsis", &ellipsis_}, {u"path_ellipsis", &pathEllipsis_},
        {u"error", &error_},        {u"time_span", &timeSpan_}};
};

bool HasSyntax(const std::u16string& text) {
    return text.find_first_of(u"{\xF800") != std::u16string::npos;
}

template <typename Formatter>
void FillByArguments(const std::u16string& pattern, const std::vector<Argument>& arguments) {
    Formatter format(pattern.c_str());
    for (const Argument& argument : arguments) {
        const std::u16string text =
            argument.index() == TextFormat::ARG_STRING ? std::get<std::u16string>(argument) : u"";
        // Every "{" may become a placeholder filled with the text (or a short unit text).
        size_t braces = 0;
        for (char16_t c : format.Text()) braces += c == u'{';
        if (format.Text().size() + braces * (text.size() + 64) > kMaxOutputUnits) break;
        format.AddArgument(text);
    }
    // The formatters take a NUL-terminated template.
    const std::u16string taken(pattern.c_str());
    if (taken.find(u'{') == std::u16string::npos && format.Text() != taken) std::abort();
}

}  // namespace

// Misuse (unknown kinds, arguments a kind cannot show) is reported at many runs: the reports
// go to /dev/null instead of flooding the output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VELTRANO_SAFE_ASSERT", "log", 0);
    setenv("VELTRANO_SAFE_ASSERT_LOGFILE", "/dev/null", 0);
    setenv("TZ", "UTC", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int formatter = data[0] % 3;
    std::vector<std::string> pieces(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0x01 && pieces.size() <= kMaxArguments)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    const std::u16string pattern = Text(pieces[0]);
    std::vector<Argument> arguments;
    for (size_t i = 1; i < pieces.size(); ++i) arguments.push_back(MakeArgument(pieces[i]));

    if (formatter == 1) {
        FillByArguments<InstSupp::StringFormat>(pattern, arguments);
        return 0;
    }
    if (formatter == 2) {
        FillByArguments<Fdisk::Markup>(pattern, arguments);
        return 0;
    }
    if (PaddingProbe().TooWide(pattern, arguments)) return 0;
    const std::u16string out = TextFormat::CreateMessageFormat()->Format(
        pattern, arguments.data(), static_cast<int32_t>(arguments.size()));
    if (!HasSyntax(pattern) && out != pattern) std::abort();
    return 0;
}
