// The TextFormat subformats that select or shorten text: choice, concord, ellipsis and path
// ellipsis.

#include <unicode/utf16.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/assertion.h"
#include "core/date_time.h"
#include "text/break_iterator.h"
#include "text/subformats.h"

namespace TextFormat {
namespace {

// Takes the line from the caller so that the report points at the place of misuse and not at this
// helper. Callers still choose their own way out afterwards.
void ReportMisuse(int line) {
    Common::AssertionFailed("false", __FILE__, line);
}

// A limit or width: an optional "-" first, then the rest read as a number. False when that
// reading fails or the magnitude exceeds `limit`.
bool ReadSigned(const std::u16string& text, uint64_t limit, bool& negative, uint64_t& magnitude) {
    negative = !text.empty() && text[0] == u'-';
    if (!ReadNumber(negative ? text.substr(1) : text, magnitude)) return false;
    return magnitude <= limit;
}

// The three-form plural rule on a magnitude.
int32_t ThreeFormCategory(uint64_t magnitude) {
    const uint64_t d = magnitude % 100;
    // Takes out 11 to 14, which their last digit would otherwise put into the first two forms. So
    // 21 gives 0, 3 and 122 give 1, and 0, 11 and 112 give 2.
    if (d >= 5 && d <= 20) return 2;
    const uint64_t r = d % 10;
    if (r == 1) return 0;
    if (r >= 2 && r <= 4) return 1;
    return 2;
}

}  // namespace

int32_t PluralCategory(const Argument& argument) {
    // The switch decides the range of the answer: 0 or 1 with two forms, 0 to 2 with three.
    const bool twoForms = Common::GetPluralRuleSwitch() != 0;
    switch (argument.index()) {
        case ARG_DOUBLE: {
            const double x = std::get<double>(argument);
            if (twoForms) return x == 1 ? 0 : 1;
            // Only whole numbers within 32 bits have a three-form category; a fraction, a NaN or
            // a value beyond 32 bits is "few" (1).
            if (!(x > -2147483649.0 && x < 2147483648.0)) return 1;
            // The range test above has to come first, since converting a double that does not fit
            // is undefined. Truncation then exposes fractions: 2.5 becomes 2 and differs from x.
            const auto n = static_cast<int32_t>(x);
            if (x != n) return 1;
            // Negating in unsigned arithmetic also works for -2147483648, whose magnitude does not
            // fit in 32 signed bits.
            return ThreeFormCategory(n < 0 ? 0 - static_cast<uint64_t>(n)
                                           : static_cast<uint64_t>(n));
        }
        case ARG_INT64:
        case ARG_UINT64: {
            const uint64_t v = argument.index() == ARG_INT64
                                   ? static_cast<uint64_t>(std::get<int64_t>(argument))
                                   : std::get<uint64_t>(argument);
            if (twoForms) return v == 1 ? 0 : 1;
            const auto low = static_cast<int32_t>(static_cast<uint32_t>(v));
            // Reading the value as signed restores the sign, so -21 is judged by 21 and gets
            // category 0.
            return ThreeFormCategory(low < 0 ? 0 - static_cast<uint64_t>(low)
                                             : static_cast<uint64_t>(low));
        }
        default:
            ReportMisuse(__LINE__);
            return 0;
    }
}

// ---- Choice ----

void ChoiceSubformat::Format(std::u16string& out, const Argument& argument,
                             const Segments& segments) {
    // Relies on the order of the argument kinds, where the numbers and the string come first.
    if (argument.index() > ARG_STRING) {
        ReportMisuse(__LINE__);
        return;
    }
    PatternSyntax::ReadChoiceItems(segments[SEGMENT_STYLE], [&](const ChoiceItem& item, bool last) {
        // The last item ends the choice whether or not it matches, so it can write straight to
        // out.
        if (last) {
            ApplyItem(out, argument, item);
            return true;
        }
        // Earlier items write to a scratch string, because an empty result is the only sign that
        // an item did not apply.
        std::u16string text;
        ApplyItem(text, argument, item);
        if (text.empty()) return false;
        out += text;
        return true;
    });
}

void ChoiceSubformat::ApplyItem(std::u16string& out, const Argument& argument,
                                const ChoiceItem& item) {
    bool negative;
    uint64_t magnitude;
    // The cap of 2^63-1 lets the magnitude fit in int64_t with either sign.
    if (!ReadSigned(item.limit, (uint64_t{1} << 63) - 1, negative, magnitude)) {
        ReportMisuse(__LINE__);
        return;
    }
    const int64_t limit =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    int comparison = 0;  // the argument against the limit: 1 greater, -1 less, 0 equal
    switch (argument.index()) {
        case ARG_DOUBLE: {
            const double x = std::get<double>(argument);
            const auto l = static_cast<double>(limit);
            comparison = x > l ? 1 : x < l ? -1 : 0;
            break;
        }
        case ARG_INT64: {
            const int64_t x = std::get<int64_t>(argument);
            comparison = x > limit ? 1 : x < limit ? -1 : 0;
            break;
        }
        case ARG_UINT64: {
            const uint64_t x = std::get<uint64_t>(argument);
            // Such values exceed every possible limit, and casting them to int64_t would make them
            // negative.
            if (x >= (uint64_t{1} << 63)) {
                comparison = 1;
            } else {
                const auto sx = static_cast<int64_t>(x);
                comparison = sx > limit ? 1 : sx < limit ? -1 : 0;
            }
            break;
        }
        case ARG_STRING: {
            // A string is compared by its length in UTF-16 units, not by its content.
            const auto x = static_cast<int64_t>(std::get<std::u16string>(argument).size());
            comparison = x > limit ? 1 : x < limit ? -1 : 0;
            break;
        }
        default:
            ReportMisuse(__LINE__);
            break;
    }
    // Operators read from the limit to the argument: limit 5 with '<' matches 7, because 5 < 7.
    // One matching operator is enough, and the return keeps the text from being added twice.
    for (const char16_t op : item.operators) {
        bool match;
        if (op == u'#' || op == PatternSyntax::kLessOrEqual) {
            match = comparison == 0;
        } else if (op == u'<') {
            match = comparison > 0;
        } else if (op == u'>') {
            match = comparison < 0;
        } else {
            ReportMisuse(__LINE__);
            continue;
        }
        if (match) {
            out += item.text;
            return;
        }
    }
}

// ---- Concord ----

void ConcordSubformat::Format(std::u16string& out, const Argument& argument,
                              const Segments& segments) {
    // Set before the base Format runs, because ApplyItem below compares each item's limit with it.
    category_ = PluralCategory(argument);
    std::u16string chosen;
    ChoiceSubformat::Format(chosen, argument, segments);
    // Nothing chosen means no item carried the category, so the last item passed over supplies the
    // text.
    out += chosen.empty() ? fallback_ : chosen;
}

void ConcordSubformat::ApplyItem(std::u16string& out, const Argument&, const ChoiceItem& item) {
    uint64_t limit;
    // The limit is a category number here, not a bound, and the operators are ignored. A limit
    // that is no number also lands in the fallback.
    if (ReadNumber(item.limit, limit) && limit == static_cast<uint64_t>(category_))
        out += item.text;
    else
        fallback_ = item.text;
}

// ---- Ellipsis ----

void EllipsisSubformat::Format(std::u16string& out, const Argument& argument,
                               const Segments& segments) {
    if (argument.index() != ARG_STRING) {
        ReportMisuse(__LINE__);
        return;
    }
    const std::u16string& text = std::get<std::u16string>(argument);
    bool pad;
    uint64_t magnitude;
    // The sign is a flag and not part of the width: "-10" means at most 10 units, padded with
    // blanks to 10.
    if (!ReadSigned(PatternSyntax::TrimBlanks(segments[SEGMENT_STYLE]), 2147483647, pad,
                    magnitude)) {
        ReportMisuse(__LINE__);
        out += text;
        return;
    }
    const size_t width = static_cast<size_t>(magnitude);
    const size_t start = out.size();
    // Widths up to 4 never shorten, so room below is at least 2.
    if (width > 4 && width < text.size()) {
        std::unique_ptr<Processor::BreakIterator> words = Processor::CreateBreakIterator(1);
        if (!words) {
            ReportMisuse(__LINE__);
            out += text;
        } else {
            // The temporary string only refers to the argument's characters; SetText makes the
            // copy that the iterator goes on using.
            words->SetText(
                icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size())));
            // Three units are set aside for the dots. With width 10, "Hello wonderful world" has
            // room 7 and boundaries 5, 6 and 15, so the cut is 6 and the result is "Hello ..."
            // with 9 units.
            const size_t room = width - 3;
            // The last word boundary within the room; a first word that does not fit (or a text
            // without boundaries) is cut at the room itself, so the result keeps to the width.
            size_t cut = room;
            for (int32_t boundary = words->Next();
                 boundary >= 0 && static_cast<size_t>(boundary) <= room; boundary = words->Next())
                cut = static_cast<size_t>(boundary);
            // A cut inside the room keeps a surrogate pair whole.
            if (cut > 0 && U16_IS_LEAD(text[cut - 1]) && U16_IS_TRAIL(text[cut])) --cut;
            out.append(text, 0, cut);
            out += u"...";
        }
    } else {
        out += text;
    }
    // Counts from start, so text already in out does not reduce the padding.
    if (pad && out.size() - start < width) out.append(width - (out.size() - start), u' ');
}

// ---- Path ellipsis ----

void PathEllipsisSubformat::Format(std::u16string& out, const Argument& argument,
                                   const Segments& segments) {
    if (argument.index() != ARG_STRING) {
        ReportMisuse(__LINE__);
        return;
    }
    const std::u16string& text = std::get<std::u16string>(argument);
    uint64_t maximum;
    if (!ReadNumber(PatternSyntax::TrimBlanks(segments[SEGMENT_STYLE]), maximum)) {
        ReportMisuse(__LINE__);
        out += text;
        return;
    }
    if (text.size() <= maximum) {
        out += text;
        return;
    }
    std::vector<size_t> separators;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == u'/' || text[i] == u'\\') separators.push_back(i);
    const size_t c = separators.size();
    // With fewer than three separators the path stays whole, even when it is longer than the
    // maximum.
    if (c < 3) {
        out += text;
        return;
    }
    // Keeps the text up to and including separator head, then the dots, then everything from
    // separator tail on.
    auto append = [&](size_t head, size_t tail) {
        out.append(text, 0, separators[head] + 1);
        out += u"...";
        out.append(text, separators[tail], std::u16string::npos);
    };
    // Tries to keep the last two components first, or only the last one when there are just three
    // separators. For each tail the longest head comes first.
    for (size_t tail = c == 3 ? 2 : c - 2; tail < c; ++tail) {
        for (size_t head = tail; head-- > 0;) {
            // The 4 stands for the dots and the head's own separator. "/a/bb/ccc/d.txt" with
            // maximum 14 becomes "/.../ccc/d.txt"; with maximum 12 it becomes "/a/.../d.txt".
            const size_t length = text.size() + separators[head] - separators[tail] + 4;
            if (length <= maximum) {
                append(head, tail);
                return;
            }
        }
    }
    // Nothing fitted, so the shortest form is written although it exceeds the maximum.
    append(0, c - 1);
}

}  // namespace TextFormat
