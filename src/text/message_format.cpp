#include "text/message_format.h"

#include <unicode/utf16.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/assertion.h"
#include "core/date_time.h"
#include "core/error_text.h"
#include "text/break_iterator.h"
#include "text/number_format.h"
#include "text/object_interface.h"
#include "text/pattern_syntax.h"
#include "text/subformat.h"

namespace Processor {
namespace {

bool Is(const icu::UnicodeString& text, const char16_t* literal) {
    return text.compare(icu::UnicodeString(literal)) == 0;
}

// The argument's number of a choice limit or a plural category, truncated toward zero and held
// within 32 bits (a NaN counts as 0).
int32_t TruncateToInt32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Text from the system's default code page.
String FromDefaultCodePage(const char* text) {
    if (text == nullptr) return String();
    return String(icu::UnicodeString(text, static_cast<int32_t>(std::strlen(text)),
                                     static_cast<const char*>(nullptr)));
}

// Drops one reference of an interface pointer when the scope ends.
struct InterfaceGuard {
    RefObject* pointer;
    ~InterfaceGuard() {
        if (pointer != nullptr) pointer->Release();
    }
};

// ---- The kindless placeholder --------------------------------------------------------------

class SubformatSimple : public SubformatBase {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments&) override {
        switch (argument.GetType()) {
            case Variant::TDate: {
                if (!dateMade_) {
                    date_ = CreateDateSubformat(2);
                    dateMade_ = true;
                }
                if (date_ == nullptr || date_->Format(argument, output, Segments{}) == 0)
                    output.append(u"<unknown>");
                break;
            }
            case Variant::TDouble:
            case Variant::TLong:
            case Variant::TULong:
            case Variant::TLong64:
            case Variant::TULong64: {
                if (number_ == nullptr) number_ = CreateNumberFormat(0);
                String text;
                if (number_->Format(text, argument, 0) != 0)
                    output.append(text);
                else
                    output.append(u"<unknown>");
                break;
            }
            case Variant::TString:
                if (const String* text = argument.StringValue()) output.append(*text);
                break;
            case Variant::TInterface:
                AppendInterfaceName(argument, output);
                break;
            case Variant::TBinary:
                output.append(u"<binary data>");
                break;
            case Variant::TIdentifier:
                output.append(FromDefaultCodePage(argument.IdentifierValue()));
                break;
            case Variant::TBool:
                output.append(argument.BoolValue() ? u"true" : u"false");
                break;
            case Variant::TError:
                AppendError(argument, output);
                break;
            case Variant::TEmpty:
                output.append(u"<void>");
                break;
            default:
                output.append(u"<unknown>");
                break;
        }
        return static_cast<uint32_t>(output.length());
    }

  private:
    // The object's property "Name": its text, or "<" and the object's description and ">" when
    // the value is not a text; "<unknown interface>" without a named object.
    static void AppendInterfaceName(const Variant& argument, String& output) {
        InterfaceGuard named{QueryInterface(argument.InterfaceObject(), argument.InterfaceOwnerOf(),
                                            kNamedObjectId)};
        auto* object = dynamic_cast<NamedObject*>(named.pointer);
        if (object == nullptr) {
            output.append(u"<unknown interface>");
            return;
        }
        InterfaceGuard property{TakeInterface(object->FindProperty("Name"), kPropertyValueId)};
        auto* value = dynamic_cast<PropertyValue*>(property.pointer);
        if (value == nullptr) return;
        const Variant name = value->GetValue();
        if (const String* text = name.StringValue()) {
            output.append(*text);
            return;
        }
        output.append(u'<').append(FromDefaultCodePage(object->Description().c_str())).append(u'>');
    }

    // The error's full form.
    void AppendError(const Variant& argument, String& output) {
        if (!errorMade_) {
            error_ = CreateErrorSubformat();
            errorMade_ = true;
        }
        if (error_ != nullptr) {
            Segments full;
            full[SEGMENT_STYLE] = String(u"full");
            error_->Format(argument, output, full);
            return;
        }
        // Until the error format is built into the library, the core's own error text.
        const std::u16string text = Common::ErrorToText(argument.GetError());
        output.append(String(text.data(), static_cast<int32_t>(text.size())));
    }

    std::unique_ptr<NumberFormat> number_;
    std::unique_ptr<SubformatBase> date_;
    std::unique_ptr<SubformatBase> error_;
    bool dateMade_ = false;
    bool errorMade_ = false;
};

// ---- number --------------------------------------------------------------------------------

class SubformatNumber : public SubformatBase {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments& segments) override {
        const String& style = segments[SEGMENT_STYLE];
        std::unique_ptr<NumberFormat> format;
        if (Is(style, u"integer"))
            format = CreateDecimalFormat(segments[SEGMENT_EXTRA]);
        else if (Is(style, u"hex"))
            format = CreateNumberFormat(1);
        else if (Is(style, u"simple"))
            format = CreateNumberFormat(2);
        else
            format = CreateNumberFormat(0);
        String text;
        if (format->Format(text, argument, 0) == 0) return 0;
        output.append(text);
        return static_cast<uint32_t>(output.length());
    }
};

// ---- choice and concord --------------------------------------------------------------------

// One item of a choice or concord style: its limit, operator characters and text.
using ChoiceItem = PatternSyntax::ChoiceItemOf<String>;

class SubformatChoice : public SubformatBase {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments& segments) override {
        return ReadItems(argument, output, segments[SEGMENT_STYLE]);
    }

    // Appends the item's text when the argument matches one of its operators; returns output's
    // length then, else 0.
    virtual uint32_t ApplyItem(const Variant& argument, String& output, const ChoiceItem& item) {
        const int32_t limit = ParseLimit(item.limit);
        const double x = ChoiceValue(argument);
        const bool greater = x > limit;
        const bool less = x < limit;
        const bool equal = !greater && !less;
        for (int32_t i = 0; i < item.operators.length(); ++i) {
            const char16_t op = item.operators.charAt(i);
            bool match = false;
            if (op == u'#' || op == PatternSyntax::kLessOrEqual)
                match = equal;
            else if (op == u'<')
                match = greater;
            else if (op == u'>')
                match = less;
            else {
                Common::AssertionFailed("false", __FILE__, __LINE__);
                continue;
            }
            if (match) {
                output.append(item.text);
                return static_cast<uint32_t>(output.length());
            }
        }
        return 0;
    }

  protected:
    // Reads the items "limit operators text" separated by "|" and applies them in turn until
    // one appends something; returns the result of the last item applied.
    uint32_t ReadItems(const Variant& argument, String& output, const String& style) {
        uint32_t result = 0;
        PatternSyntax::ReadChoiceItems(style, [&](const ChoiceItem& item, bool) {
            result = ApplyItem(argument, output, item);
            return result != 0;
        });
        return result;
    }

    // The limit text read as a number of the locale (0 when it is none), truncated toward zero.
    int32_t ParseLimit(const String& limit) {
        if (limitParser_ == nullptr) limitParser_ = CreateNumberFormat(0);
        return TruncateToInt32(limitParser_->Parse(limit, nullptr));
    }

  private:
    std::unique_ptr<NumberFormat> limitParser_;
};

// Plural agreement: the item whose limit equals the argument's plural category, else the last
// item's text.
class SubformatConcord : public SubformatChoice {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments& segments) override {
        fallback_.remove();
        category_ = PluralCategory(ChoiceValue(argument));
        if (ReadItems(argument, output, segments[SEGMENT_STYLE]) == 0) output.append(fallback_);
        return static_cast<uint32_t>(output.length());
    }

    uint32_t ApplyItem(const Variant&, String& output, const ChoiceItem& item) override {
        if (ParseLimit(item.limit) == category_) {
            output.append(item.text);
            return static_cast<uint32_t>(output.length());
        }
        fallback_ = item.text;
        return 0;
    }

  private:
    int32_t category_ = 0;
    String fallback_;
};

// ---- ellipsis and path_ellipsis ------------------------------------------------------------

// Cuts a text longer than the maximum (the style) at the last word boundary that leaves room
// for "...".
class SubformatEllipsis : public SubformatBase {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments& segments) override {
        const String text = argument.ToString();
        const int32_t maximum = ReadStyleNumber(segments[SEGMENT_STYLE]);
        if (maximum <= 3 || maximum >= text.length()) {
            output.append(text);
            return static_cast<uint32_t>(output.length());
        }
        const int32_t room = maximum - 3;
        String prefix;
        if (std::unique_ptr<BreakIterator> words = CreateBreakIterator(1)) {
            words->SetText(text);
            while (words->IsValid() && words->Current() <= room) {
                prefix = String(text.tempSubString(0, words->Current()));
                words->Next();
            }
        }
        if (prefix.isEmpty()) {
            // A cut inside the room keeps a surrogate pair whole.
            int32_t cut = room;
            if (U16_IS_LEAD(text.charAt(cut - 1)) && U16_IS_TRAIL(text.charAt(cut))) --cut;
            prefix = String(text.tempSubString(0, cut));
        }
        output.append(prefix).append(u"...");
        return static_cast<uint32_t>(output.length());
    }
};

// Replaces the middle directories of a path by "..." until it fits the maximum (the style).
class SubformatPathEllipsis : public SubformatBase {
  public:
    uint32_t Format(const Variant& argument, String& output, const Segments& segments) override {
        const String text = argument.ToString();
        const int32_t maximum = ReadStyleNumber(segments[SEGMENT_STYLE]);
        constexpr int kRecorded = 10;
        int32_t separators[kRecorded];
        int count = 0;
        for (int32_t i = 0; i < text.length() && count < kRecorded; ++i) {
            const char16_t c = text.charAt(i);
            if (c == u'/' || c == u'\\') separators[count++] = i;
        }
        if (count <= 2) {
            output.append(text);
            return static_cast<uint32_t>(output.length());
        }
        const int tail = count == 3 ? 2 : count - 2;
        const int firstHead = count == 3 ? 1 : count - 3;
        const icu::UnicodeString tailText = text.tempSubString(separators[tail]);
        // The longest head that fits; when none does, the shortest head all the same.
        for (int head = firstHead; head >= 0; --head) {
            String candidate(text.tempSubString(0, separators[head] + 1));
            candidate.append(u"...").append(tailText);
            if (candidate.length() <= maximum || head == 0) {
                output.append(candidate);
                break;
            }
        }
        return static_cast<uint32_t>(output.length());
    }
};

// ---- The formatter -------------------------------------------------------------------------

class MessageFormatImpl : public MessageFormat {
  public:
    MessageFormatImpl() {
        RegisterSubformat(u"number", std::make_unique<SubformatNumber>());
        RegisterSubformat(u"date", CreateDateSubformat(0));
        RegisterSubformat(u"time", CreateDateSubformat(1));
        RegisterSubformat(u"date_time", CreateDateSubformat(2));
        RegisterSubformat(u"choice", std::make_unique<SubformatChoice>());
        RegisterSubformat(u"concord", std::make_unique<SubformatConcord>());
        RegisterSubformat(u"error", CreateErrorSubformat());
        RegisterSubformat(u"size", CreateSizeSubformat());
        RegisterSubformat(u"ellipsis", std::make_unique<SubformatEllipsis>());
        RegisterSubformat(u"path_ellipsis", std::make_unique<SubformatPathEllipsis>());
        RegisterSubformat(u"time_span", CreateTimeSpanSubformat());
    }

    ~MessageFormatImpl() override {
        // The kinds go first, then the simple subformat.
        kinds_.clear();
        simple_.reset();
    }

    int32_t Format(String& output, const icu::UnicodeString& pattern, const Variant* arguments,
                   int32_t count) override {
        if (arguments == nullptr || count < 0) count = 0;
        if (static_cast<const void*>(&output) == static_cast<const void*>(&pattern)) {
            // Appending to the pattern being read would feed the scan its own output.
            const String copy(pattern);
            return Format(output, copy, arguments, count);
        }
        ParsePattern(pattern, arguments, count, output);
        return output.length();
    }

    int32_t FormatToBuffer(char16_t* destination, int32_t capacity, const char16_t* pattern,
                           int32_t patternLength, const Variant* arguments,
                           int32_t count) override {
        String text;
        String source;
        if (pattern != nullptr) {
            source = patternLength < 0 ? String(pattern) : String(pattern, patternLength);
        }
        Format(text, source, arguments, count);
        return CopyIfFits(text, destination, capacity);
    }

  private:
    // Enters a kind; a null subformat leaves it out (its placeholders are then of an unknown
    // kind). An existing subformat of the name is replaced.
    void RegisterSubformat(const char16_t* name, std::unique_ptr<SubformatBase> subformat) {
        const String key(name);
        if (subformat == nullptr) {
            kinds_.erase(key);
            return;
        }
        kinds_[key] = std::move(subformat);
    }

    // Appends the pattern's text and filled placeholders to output.
    void ParsePattern(const icu::UnicodeString& pattern, const Variant* arguments, int32_t count,
                      String& output) {
        auto formatPlaceholder = [&](const Segments& segments, int given, String& out) {
            FormatPlaceholder(segments, given, arguments, count, out);
        };
        size_t position = 0;
        PatternSyntax::ScanPattern<String, Segments>(pattern, position, output, formatPlaceholder);
    }

    // Appends the text before the placeholder and the argument formatted by the placeholder's
    // kind; `given` is the number of segments the placeholder had.
    void FormatPlaceholder(const Segments& segments, int32_t given, const Variant* arguments,
                           int32_t count, String& output) {
        output.append(segments[SEGMENT_TEXT]);
        const Variant* argument = GetArgument(segments[SEGMENT_ARGUMENT], arguments, count);
        if (argument == nullptr) {
            output.append(u'{').append(segments[SEGMENT_ARGUMENT]).append(u'}');
            return;
        }
        if (given <= 2) {
            if (simple_ == nullptr) simple_ = std::make_unique<SubformatSimple>();
            simple_->Format(*argument, output, segments);
            return;
        }
        String kind(segments[SEGMENT_KIND]);
        kind.trim();
        const auto found = kinds_.find(kind);
        if (found == kinds_.end()) {
            Common::AssertionFailed("false", __FILE__, __LINE__);
            return;
        }
        found->second->Format(*argument, output, segments);
    }

    // The argument the number text names, or null when it names none.
    static const Variant* GetArgument(const String& number, const Variant* arguments,
                                      int32_t count) {
        if (number.isEmpty())
            Common::AssertionFailed("!segments[SEGMENT_ARGUMENT].empty()", __FILE__, __LINE__);
        const int32_t index = ReadStyleNumber(number);
        if (index < 0 || index >= count) return nullptr;
        return &arguments[index];
    }

    // Ordered by UTF-16 code units, as String's comparison is.
    std::map<String, std::unique_ptr<SubformatBase>> kinds_;
    std::unique_ptr<SubformatSimple> simple_;
};

}  // namespace

SubformatBase::~SubformatBase() = default;
MessageFormat::~MessageFormat() = default;

std::unique_ptr<MessageFormat> CreateMessageFormat() {
    return std::make_unique<MessageFormatImpl>();
}

double ChoiceValue(const Variant& argument) {
    switch (argument.GetType()) {
        case Variant::TDate:
        case Variant::TDouble:
            return argument.DoubleValue();
        case Variant::TLong:
            return argument.LongValue();
        case Variant::TULong:
            return argument.ULongValue();
        case Variant::TLong64:
            return static_cast<double>(argument.Long64Value());
        case Variant::TULong64:
            return static_cast<double>(argument.ULong64Value());
        case Variant::TString: {
            const String* text = argument.StringValue();
            return text != nullptr ? text->length() : 0;
        }
        case Variant::TBool:
            return argument.BoolValue() ? 1 : 0;
        default:
            Common::AssertionFailed("false", __FILE__, __LINE__);
            return 0;
    }
}

int32_t PluralCategory(double x) {
    if (Common::GetPluralRuleSwitch() != 0) return x == 1 ? 0 : 1;
    const int32_t n = TruncateToInt32(x);
    if (static_cast<double>(n) != x) return 1;
    const int64_t d = std::llabs(static_cast<int64_t>(n)) % 100;
    if (d >= 5 && d <= 20) return 2;
    const int64_t r = d % 10;
    if (r == 1) return 0;
    if (r >= 2 && r <= 4) return 1;
    return 2;
}

int32_t ReadStyleNumber(const icu::UnicodeString& text) {
    const int32_t length = text.length();
    int32_t i = 0;
    auto isSpace = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < length && isSpace(text.charAt(i))) ++i;
    bool negative = false;
    if (i < length && (text.charAt(i) == u'+' || text.charAt(i) == u'-')) {
        negative = text.charAt(i) == u'-';
        ++i;
    }
    // Held at the 32-bit bounds where the C library's atoi would overflow.
    int64_t value = 0;
    for (; i < length && text.charAt(i) >= u'0' && text.charAt(i) <= u'9'; ++i) {
        value = value * 10 + (text.charAt(i) - u'0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

}  // namespace Processor
