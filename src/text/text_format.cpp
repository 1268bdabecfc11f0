/*
 * Formats a whole pattern against an argument array in one pass. PatternSyntax::ScanPattern splits
 * the pattern and calls back for each placeholder; the callback resolves the argument number and
 * passes the argument to the simple subformat or to the one found by kind name. The subformats
 * append to the shared output and keep their state between calls.
 */
#include "text/text_format.h"

#include <map>

#include "core/assertion.h"
#include "text/pattern_syntax.h"
#include "text/subformats.h"

namespace TextFormat {
namespace {

// kinds_ points at members of the same object, so a formatter must stay at its address once built.
class MessageFormatImpl final : public MessageFormat {
  public:
    MessageFormatImpl() {
        kinds_[u"number"] = &number_;
        kinds_[u"date"] = &date_;
        kinds_[u"time"] = &time_;
        kinds_[u"date_time"] = &dateTime_;
        kinds_[u"choice"] = &choice_;
        kinds_[u"concord"] = &concord_;
        kinds_[u"size"] = &size_;
        kinds_[u"ellipsis"] = &ellipsis_;
        kinds_[u"path_ellipsis"] = &pathEllipsis_;
        kinds_[u"error"] = &error_;
        kinds_[u"time_span"] = &timeSpan_;
    }

    std::u16string Format(const std::u16string& pattern, const Argument* arguments,
                          int32_t count) override {
        // With a count of 0 every placeholder takes the missing-argument path and the array is
        // never read. A negative count would turn huge in the unsigned comparison below.
        if (arguments == nullptr || count < 0) count = 0;
        auto formatPlaceholder = [&](const Segments& segments, int given, std::u16string& out) {
            FormatPlaceholder(segments, given, arguments, count, out);
        };
        std::u16string result;
        size_t position = 0;
        PatternSyntax::ScanPattern<std::u16string, Segments>(pattern, position, result,
                                                             formatPlaceholder);
        return result;
    }

  private:
    void FormatPlaceholder(const Segments& segments, int given, const Argument* arguments,
                           int32_t count, std::u16string& out) {
        // Appended before any check, so a bad placeholder never costs the literal text in front of
        // it.
        out += segments[SEGMENT_TEXT];
        uint64_t index;
        // index is compared only after a successful read. With two arguments "{2,number}" comes
        // out as "{2}", without its kind.
        if (!ReadNumber(segments[SEGMENT_ARGUMENT], index) ||
            index >= static_cast<uint64_t>(count)) {
            Common::AssertionFailed("false", __FILE__, __LINE__);
            out += u"{";
            out += segments[SEGMENT_ARGUMENT];
            out += u"}";
            return;
        }
        const Argument& argument = arguments[index];
        // Two segments are the literal text and the argument number, so no kind was written. The
        // simple subformat is not in the table and cannot be asked for by name.
        if (given <= 2) {
            simple_.Format(out, argument, segments);
            return;
        }
        const auto found = kinds_.find(PatternSyntax::TrimBlanks(segments[SEGMENT_KIND]));
        if (found == kinds_.end()) {
            Common::AssertionFailed("false", __FILE__, __LINE__);
            return;
        }
        found->second->Format(out, argument, segments);
    }

    SimpleSubformat simple_;
    NumberSubformat number_;
    // Each mode has its own object, so the style and format kept for one do not disturb the
    // others.
    TimeSubformat date_{0};
    TimeSubformat time_{1};
    TimeSubformat dateTime_{2};
    ChoiceSubformat choice_;
    ConcordSubformat concord_;
    SizeSubformat size_;
    EllipsisSubformat ellipsis_;
    PathEllipsisSubformat pathEllipsis_;
    ErrorSubformat error_;
    TimeSpanSubformat timeSpan_;
    // Ordered by UTF-16 code units; the subformats are the members above.
    std::map<std::u16string, Subformat*> kinds_;
};

}  // namespace

std::unique_ptr<MessageFormat> CreateMessageFormat() {
    return std::make_unique<MessageFormatImpl>();
}

}  // namespace TextFormat

std::u16string FormatWithWideArgument(const std::u16string& pattern, const std::u16string& text) {
    // The index names the string alternative explicitly. The array has one element, so only
    // argument 0 exists.
    const TextFormat::Argument argument(std::in_place_index<TextFormat::ARG_STRING>, text);
    std::unique_ptr<TextFormat::MessageFormat> format = TextFormat::CreateMessageFormat();
    return format->Format(pattern, &argument, 1);
}
