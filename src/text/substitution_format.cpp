/*
 * Fills numbered placeholders of a UTF-16 template in place, one argument per AddArgument call.
 * Both formatters hand their text, running counter and kind table to the shared Substitute, which
 * splits a placeholder with ReadField, looks up its kind and puts the subformat's result in its
 * place. Apart from the simple ones, the subformat classes only forward to the shared Choice,
 * Bytesize and Currency; the Family value passed to the last two selects the twin's behaviour.
 * Arguments carry no number of their own, so the order of the calls decides which placeholders
 * each one fills.
 */
#include "text/substitution_format.h"

#include <clocale>
#include <cstdio>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "text/pattern_syntax.h"

namespace {

// Which twin a shared piece works for.
enum class Family { kStringFormat, kMarkup };

// text read as a base-10 number; an empty text keeps `initial`, a text that stops being a
// number gives the value of its leading digits.
uint64_t ReadValue(const std::u16string& text, uint64_t initial) {
    if (text.empty()) return initial;
    uint64_t value = 0;
    Common::ParseNumberW(value, text.c_str(), 10);
    return value;
}

// Maps each byte to one code unit. The cast through unsigned char keeps bytes above 0x7F from
// being sign-extended: 0xE9 becomes U+00E9, not 0xFFE9.
std::u16string Widen(const char* text) {
    std::u16string out;
    for (; *text != 0; ++text) out.push_back(static_cast<unsigned char>(*text));
    return out;
}

// C-library text in the family's conversion: UTF-8 for the string format, byte by byte for
// the markup.
std::u16string FromCText(const char* text, Family family) {
    if (family == Family::kMarkup) return Widen(text);
    std::u16string out;
    Common::Utf8ToUtf16(out, text);
    return out;
}

// text cut `digits` characters after the C locale's decimal point; whole without a point.
std::u16string CutFraction(const std::u16string& text, uint64_t digits, Family family) {
    const char* point = std::localeconv()->decimal_point;
    const std::u16string mark = FromCText(point != nullptr ? point : ".", family);
    // An empty mark would be found at position 0 and the cut would then count from the start of
    // the text.
    if (mark.empty()) return text;
    const size_t at = text.find(mark);
    if (at == std::u16string::npos) return text;
    const size_t kept = at + mark.size();
    // Comparing with the characters left after the point keeps a huge digits value from
    // overflowing the sum below. With "12.3456" and 2 digits, kept is 3 and the result "12.34":
    // the text is cut, not rounded.
    if (digits >= text.size() - kept) return text;
    return text.substr(0, kept + static_cast<size_t>(digits));
}

// Appends to result and relies on it being empty on entry. The item's limit stands on the left of
// the comparison, so limit 1 with '<' matches the argument 5. An empty argument or limit reads as
// UINT64_MAX, the top of the range.
void Choice(const std::u16string& argument, std::u16string& result, const std::u16string& options) {
    const uint64_t value = ReadValue(argument, UINT64_MAX);
    PatternSyntax::ReadChoiceItems(
        options, [&](const PatternSyntax::ChoiceItemOf<std::u16string>& item, bool last) {
            const uint64_t limit = ReadValue(item.limit, UINT64_MAX);
            // One matching operator is enough, and the break keeps the text from being added
            // twice. An unknown operator is reported and the item's remaining ones are still
            // tried.
            for (const char16_t op : item.operators) {
                bool match;
                if (op == u'#' || op == PatternSyntax::kLessOrEqual) {
                    match = limit == value;
                } else if (op == u'<') {
                    match = limit < value;
                } else if (op == u'>') {
                    match = limit > value;
                } else {
                    Common::AssertionFailed("false", __FILE__, __LINE__);
                    continue;
                }
                if (match) {
                    result += item.text;
                    break;
                }
            }
            return last || !result.empty();
        });
}

void Bytesize(const std::u16string& argument, std::u16string& result, const std::u16string& options,
              Family family) {
    double value = static_cast<double>(ReadValue(argument, 0));
    const uint64_t digits = ReadValue(options, 0);
    uint32_t divisions = 0;
    // Leaves value below 1024 and counts the unit steps: 1536 becomes 1.5 after one division.
    // Counts from 1024^5 upwards take five or more, which is past the unit tables; they are
    // reported and get no unit name.
    while (value >= 1024) {
        value /= 1024;
        ++divisions;
    }
    static constexpr Common::MessageId kStringFormatUnits[] = {
        Common::Msg::StringFormatSizeBytes, Common::Msg::StringFormatSizeKilobytes,
        Common::Msg::StringFormatSizeMegabytes, Common::Msg::StringFormatSizeGigabytes,
        Common::Msg::StringFormatSizeTerabytes};
    static constexpr Common::MessageId kMarkupUnits[] = {
        Common::Msg::MarkupSizeBytes, Common::Msg::MarkupSizeKilobytes,
        Common::Msg::MarkupSizeMegabytes, Common::Msg::MarkupSizeGigabytes,
        Common::Msg::MarkupSizeTerabytes};
    std::u16string unit;
    if (divisions < 5) {
        const char16_t* text = Common::GetMessageText(
            family == Family::kMarkup ? kMarkupUnits[divisions] : kStringFormatUnits[divisions]);
        if (text != nullptr) unit = text;
    } else {
        Common::AssertionFailed("measureID < 5", __FILE__, __LINE__);
    }
    // The loop above bounds the value, so either form needs only a handful of characters before
    // the point and fits its limit.
    char buffer[64];
    if (family == Family::kMarkup)
        std::snprintf(buffer, 32, "%f", value);
    else
        std::snprintf(buffer, sizeof(buffer), "%.16g", value);
    std::u16string number = FromCText(buffer, family);
    // Zero digits, also the reading of empty options, means no cut rather than no fraction: 1536
    // then gives "1.500000" in the markup and "1.5" in the string format.
    if (digits > 0) number = CutFraction(number, digits, family);
    // A plain byte count is whole, so "512.000000" is shortened to "512". Without a point, find
    // gives npos and substr keeps everything.
    if (divisions == 0) number = number.substr(0, number.find(u'.'));
    result = number + u" " + unit;
}

// Works on the text alone and never parses the argument as a number, so one without a decimal
// point passes through unchanged, as does any argument when the options are empty or zero.
void Currency(const std::u16string& argument, std::u16string& result, const std::u16string& options,
              Family family) {
    const uint64_t digits = ReadValue(options, 0);
    result = digits > 0 ? CutFraction(argument, digits, family) : argument;
}

// Reads one field of a placeholder from q (its "{" or the delimiter that ended the previous
// field) into field; end receives the "," or "}" that ends it. False when the text ends first.
bool ReadField(const std::u16string& text, size_t q, std::u16string& field, size_t& end) {
    field.clear();
    // A placeholder that has already ended yields empty fields without moving on. For "{0}" the
    // kind and options reads both stay on the same brace, so the caller need not know how many
    // fields were written.
    if (text[q] == u'}') {
        end = q;
        return true;
    }
    // Commas and closing braces count as delimiters only at depth 0. In "{0,choice,1#{1}}" the
    // inner pair raises and lowers the depth, and the last brace ends the options.
    size_t depth = 0;
    for (size_t i = q + 1; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'{') {
            ++depth;
        } else if (c == u'}' && depth > 0) {
            --depth;
        } else if ((c == u'}' || c == u',') && depth == 0) {
            field.assign(text, q + 1, i - q - 1);
            end = i;
            return true;
        }
    }
    return false;
}

// Substitutes argument into every placeholder of text numbered `counter`.
template <typename Kinds>
void Substitute(std::u16string& text, int32_t counter, const std::u16string& argument,
                const Kinds& kinds) {
    size_t p = 0;
    std::u16string number, kind, options;
    for (;;) {
        const size_t brace = text.find(u'{', p);
        if (brace == std::u16string::npos) return;
        size_t e1, e2, e3;
        // An unterminated placeholder ends the scan and stays in the text as it is.
        if (!ReadField(text, brace, number, e1)) return;
        uint64_t index = 0;
        // Only the low 32 bits are compared, the width of the counter. Braces whose first field is
        // not a number are stepped over in the same way as other arguments' placeholders.
        if (!Common::ParseNumberW(index, number.c_str(), 10) ||
            static_cast<uint32_t>(index) != static_cast<uint32_t>(counter)) {
            // Placeholders inside this one's kind or options are visited by the same scan.
            p = e1;
            continue;
        }
        if (!ReadField(text, e1, kind, e2) || !ReadField(text, e2, options, e3)) return;
        kind = PatternSyntax::TrimBlanks(kind);
        if (kind.empty()) kind = u"simple";
        // Made anew for each placeholder, because the subformats expect an empty result. An
        // unknown kind leaves it empty, so the placeholder disappears from the text.
        std::u16string replacement;
        const auto found = kinds.find(kind);
        if (found == kinds.end())
            Common::AssertionFailed("false", __FILE__, __LINE__);
        else
            found->second->Format(argument, replacement, options);
        text.replace(brace, e3 - brace + 1, replacement);
        // Continues behind the inserted text, so braces in the argument are not taken for
        // placeholders in this pass. Filling "a{0}b" with "xy" replaces three units at 1 and goes
        // on at 3, the "b".
        p = brace + replacement.size();
    }
}

}  // namespace

namespace InstSupp {

// Virtual because the kind table owns its subformats through base pointers.
SubformatBase::~SubformatBase() = default;

void SubformatSimple::Format(const std::u16string& argument, std::u16string& result,
                             const std::u16string&) {
    result = argument;
}

void SubformatChoice::Format(const std::u16string& argument, std::u16string& result,
                             const std::u16string& options) {
    Choice(argument, result, options);
}

void SubformatBytesize::Format(const std::u16string& argument, std::u16string& result,
                               const std::u16string& options) {
    Bytesize(argument, result, options, Family::kStringFormat);
}

void SubformatCurrency::Format(const std::u16string& argument, std::u16string& result,
                               const std::u16string& options) {
    Currency(argument, result, options, Family::kStringFormat);
}

StringFormat::StringFormat(const char16_t* pattern) : text_(pattern != nullptr ? pattern : u"") {
    Register(u"simple", std::make_unique<SubformatSimple>());
    Register(u"choice", std::make_unique<SubformatChoice>());
    Register(u"bytesize", std::make_unique<SubformatBytesize>());
    Register(u"currency", std::make_unique<SubformatCurrency>());
}

StringFormat::~StringFormat() = default;

void StringFormat::Register(const std::u16string& name, std::unique_ptr<SubformatBase> subformat) {
    kinds_[name] = std::move(subformat);
}

void StringFormat::AddArgument(const std::u16string& argument) {
    Substitute(text_, counter_, argument, kinds_);
    // Counts on even when no placeholder had this number. The addition is unsigned because signed
    // overflow would be undefined.
    counter_ = static_cast<int32_t>(static_cast<uint32_t>(counter_) + 1);
}

}  // namespace InstSupp

namespace Fdisk {

SubformatBase::~SubformatBase() = default;

void SubformatSimple::Format(const std::u16string& argument, std::u16string& result,
                             const std::u16string&) {
    result = argument;
}

// Takes no family: the comparison and the item texts are the same for both twins.
void SubformatChoice::Format(const std::u16string& argument, std::u16string& result,
                             const std::u16string& options) {
    Choice(argument, result, options);
}

void SubformatBytesize::Format(const std::u16string& argument, std::u16string& result,
                               const std::u16string& options) {
    Bytesize(argument, result, options, Family::kMarkup);
}

void SubformatCurrency::Format(const std::u16string& argument, std::u16string& result,
                               const std::u16string& options) {
    Currency(argument, result, options, Family::kMarkup);
}

// Enters this namespace's own subformat classes, which share their names with the other twin's but
// pass the markup family.
Markup::Markup(const char16_t* pattern) : text_(pattern != nullptr ? pattern : u"") {
    Register(u"simple", std::make_unique<SubformatSimple>());
    Register(u"choice", std::make_unique<SubformatChoice>());
    Register(u"bytesize", std::make_unique<SubformatBytesize>());
    Register(u"currency", std::make_unique<SubformatCurrency>());
}

Markup::~Markup() = default;

void Markup::Register(const std::u16string& name, std::unique_ptr<SubformatBase> subformat) {
    kinds_[name] = std::move(subformat);
}

void Markup::AddArgument(const std::u16string& argument) {
    Substitute(text_, counter_, argument, kinds_);
    counter_ = static_cast<int32_t>(static_cast<uint32_t>(counter_) + 1);
}

}  // namespace Fdisk
