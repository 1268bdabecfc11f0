/*
 * Reads strings, traits and named elements out of unit trees. The searching functions put a small
 * processor on the stack, hand it to a walk and then read what it recorded. String reading goes
 * through one getter, whose handler picks a fail-safe value or an exception when the kind is
 * wrong. FindElement branches on the kind: a composite is searched by property name, an array is
 * walked entry by entry until a "first" string equals the name. String and element results are
 * references or pointers, not copies, so they depend on the lifetime of the tree or of the
 * caller's fail-safe string.
 */
#include "por/value_access.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/backtrace.h"
#include "core/catalogue.h"
#include "core/log.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "por/equality.h"
#include "por/module_error.h"

namespace Por {
namespace Util {
namespace {

constexpr uint32_t kStackFrames = 32;

bool LogFrame(uint32_t frame, const char* line, void*) {
    std::u16string text;
    Common::Utf8ToUtf16(text, line);
    const std::u16string message = Common::SubstitutePlaceholdersW(
        u"Stack frame {0}: '{1}'", {Common::MakeUString(std::to_string(frame).c_str()), text});
    Common::LogMessage(2, 0, 0, message.c_str());
    return true;
}

class HasTraitProcessor final : public ItemProcessor<const View::Trait> {
  public:
    // Being called at all is the answer: the name filter, if there is one, is applied by the
    // ForEach overload, so HasTrait and HasAnyTrait can share this class.
    bool Process(const View::Trait&) override {
        found_ = true;
        return true;
    }
    bool Found() const { return found_; }

  private:
    bool found_ = false;
};

class HasTraitWithValueProcessor final : public ItemProcessor<const View::Trait> {
  public:
    explicit HasTraitWithValueProcessor(const View::Unit& value) : value_(value) {}
    bool Process(const View::Trait& trait) override {
        found_ = AreValuesEqual(trait.GetValue(), value_);
        // An unequal value returns false so that the walk goes on to further traits of the same
        // name; the walk ends at the first equal one, which keeps found_ true.
        return found_;
    }
    bool Found() const { return found_; }

  private:
    bool found_ = false;
    const View::Unit& value_;
};

class ConstPropertyResolver final : public ItemProcessor<const View::Property> {
  public:
    bool Process(const View::Property& property) override {
        found_ = &property;
        return true;
    }
    const View::Property* Found() const { return found_; }

  private:
    const View::Property* found_ = nullptr;
};

// Returns the address of the unit's string, or whatever the handler returns for another kind. The
// result is null when Accept makes no Visit, so callers must test it.
template <typename Handler>
const std::u16string* ReadString(const View::Unit& unit, Handler handler) {
    Detail::UnitValueGetter<std::u16string, Detail::ComplexValueTag, Handler> getter{handler};
    // The adaptor only refers to getter, so getter has to be a named object that outlives Accept
    // and still holds the result afterwards.
    View::Detail::UnitVisitorAdaptor<decltype(getter)> reader(getter);
    unit.Accept(reader);
    return getter.result;
}

}  // namespace

void LogCallStack(const char* function) {
    std::u16string name;
    Common::Utf8ToUtf16(name, function);
    const std::u16string message =
        Common::SubstitutePlaceholdersW(u"Stack logging from '{0}'", {name});
    Common::LogMessage(2, 0, 0, message.c_str());
    Common::BacktraceRequest request;
    request.maxFrames = kStackFrames;
    request.callback = LogFrame;
    Common::PrintBacktrace(request);
}

Common::Error Detail::MakeTypeMismatchError(int32_t expected, int32_t actual) {
    LogCallStack("Por::Util::Detail::MakeTypeMismatchError");
    // An index without a name appears as digits: expected 13 and actual 17 (kNoKind) put "string"
    // and "17" into the text.
    const std::u16string text = Common::SubstitutePlaceholdersW(
        Common::GetMessageText(Common::Msg::PorTypeMismatch),
        {GetKindName(static_cast<uint32_t>(expected)), GetKindName(static_cast<uint32_t>(actual))});
    return MakeTraceLevelError(kTypeMismatchErrorCode, text.c_str(),
                               POR_SITE("types_mismatch", "MakeTypeMismatchError", 62));
}

void ThrowTypeMismatch(int32_t expected, int32_t actual) {
    throw ModuleError(Detail::MakeTypeMismatchError(expected, actual));
}

// The returned reference may be failSafe itself, so a temporary passed here must not be used
// beyond the calling expression.
const std::u16string& GetStringOr(const View::Unit& unit, const std::u16string& failSafe) {
    const std::u16string* s =
        ReadString(unit, TypeMismatchHandlers::ReturnFailSafeValue<std::u16string>{failSafe});
    return s != nullptr ? *s : failSafe;
}

const std::u16string& GetString(const View::Unit& unit) {
    const std::u16string* s = ReadString(unit, TypeMismatchHandlers::Throw<std::u16string>{});
    // The handler has already thrown for a unit of another kind; null is left only when no Visit
    // ran, which is reported as kNoKind.
    if (s == nullptr) ThrowTypeMismatch(kStringKind, kNoKind);
    return *s;
}

bool HasTrait(const View::Unit& unit, const Name& name) {
    HasTraitProcessor processor;
    unit.GetTraits().ForEach(name, processor);
    return processor.Found();
}

bool HasTraitWithValue(const View::Unit& unit, const Name& name, const View::Unit& value) {
    HasTraitWithValueProcessor processor(value);
    unit.GetTraits().ForEach(name, processor);
    return processor.Found();
}

bool HasAnyTrait(const View::Unit& unit) {
    HasTraitProcessor processor;
    unit.GetTraits().ForEach(processor);
    return processor.Found();
}

bool IsSameKind(const View::Unit& a, const View::Unit& b) {
    return GetValueTypeIndex(a) == GetValueTypeIndex(b);
}

bool IsComposite(const View::Unit& unit) {
    return GetValueTypeIndex(unit) == kCompositeKind;
}

bool IsSearchableArray(const View::Unit& unit) {
    // The kind is tested first, so the traits of a unit that is not an array are not searched.
    return GetValueTypeIndex(unit) == kArrayKind && HasTrait(unit, "Searchable");
}

const View::Property* FindProperty(const View::CompositeValue& composite, const Name& name) {
    ConstPropertyResolver resolver;
    composite.ForEach(name, resolver);
    return resolver.Found();
}

void ForEachArrayElement(const View::Unit& unit, ItemProcessor<const View::Unit>& processor) {
    View::ForEachArrayElementVisitor visitor(processor);
    unit.Accept(visitor);
}

}  // namespace Util

namespace {

// True when the UTF-8 form of text up to its first U+0000 (as Utf16ToUtf8 writes it) equals
// utf8; compared unit by unit, so nothing is allocated.
bool Utf16EqualsUtf8(const std::u16string& text, const char* utf8) {
    // Bytes are compared unsigned: where char is signed, 0xC3 would widen to -61 and never equal
    // the computed 195.
    const auto* out = reinterpret_cast<const unsigned char*>(utf8);
    for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
        uint32_t c = text[i];
        // Joins a high surrogate with the low one after it. A surrogate without its partner is not
        // rejected but falls through to the three-byte form, so a lone 0xD800 becomes ED A0 80.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i
            // skips the low half, which is already used.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        unsigned char bytes[4];
        size_t n = 0;
        if (c < 0x80) {
            bytes[n++] = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9.
            bytes[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC.
            bytes[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
            bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            // U+1F600 becomes F0 9F 98 80.
            bytes[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
            bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
        // No computed byte is 0, because the loop ends at a zero unit and lead and continuation
        // bytes have their high bit set. The terminator of utf8 therefore always mismatches, and
        // out never moves past it.
        for (size_t k = 0; k < n; ++k, ++out)
            if (*out != bytes[k]) return false;  // also stops at the NUL of utf8
    }
    // All of text has matched; utf8 must end here too, so "ab" does not equal "abc".
    return *out == 0;
}

class ResultObserver final : public ItemProcessor<const View::Property> {
  public:
    bool Process(const View::Property& property) override {
        found_ = &property.GetValue();
        return true;
    }
    const View::Unit* Found() const { return found_; }

  private:
    const View::Unit* found_ = nullptr;
};

// Matches one array entry: a composite whose "first" string equals the wanted name; its
// "second" goes to the observer.
class KeyValueAccessor final : public ItemProcessor<const View::Property>,
                               public View::NullVisitor {
  public:
    KeyValueAccessor(const Name& name, ResultObserver& observer)
        : name_(name), observer_(observer) {}
    using View::NullVisitor::Visit;
    void Visit(const View::CompositeValue& entry) override {
        // The accessor passes itself as the processor, so Process sets matched_ before the next
        // line tests it. An entry without "first" leaves it false.
        entry.ForEach(Name("first"), *this);
        // A matching entry without "second" leaves the observer empty but still counts as matched,
        // so the array walk ends there and FindElement returns null.
        if (matched_) entry.ForEach(Name("second"), observer_);
    }
    bool Process(const View::Property& first) override {
        static const std::u16string kEmpty;
        // A "first" of another kind is compared as an empty string instead of throwing, so mixed
        // arrays can be searched. On a mismatch the walk goes on to a further property named
        // "first", if the entry has one.
        matched_ = Utf16EqualsUtf8(Util::GetStringOr(first.GetValue(), kEmpty), name_.Text());
        return matched_;
    }
    bool Matched() const { return matched_; }

  private:
    const Name& name_;
    ResultObserver& observer_;
    bool matched_ = false;
};

class ArrayItemsProcessor final : public ItemProcessor<const View::Unit> {
  public:
    ArrayItemsProcessor(const Name& name, ResultObserver& observer)
        : name_(name), observer_(observer) {}
    bool Process(const View::Unit& element) override {
        // A new accessor for each element makes matched_ start false; elements that are not
        // composites reach the ignoring Visit of NullVisitor and leave it so.
        KeyValueAccessor accessor(name_, observer_);
        element.Accept(accessor);
        return accessor.Matched();
    }

  private:
    const Name& name_;
    ResultObserver& observer_;
};

// Only composites and arrays are searched; for the other kinds the inherited Visit does nothing
// and Found() stays null.
class MapElementFinder final : public View::NullVisitor {
  public:
    explicit MapElementFinder(const Name& name) : name_(name) {}
    using View::NullVisitor::Visit;
    void Visit(const View::CompositeValue& composite) override {
        const View::Property* p = Util::FindProperty(composite, name_);
        // Calls the observer directly, outside a walk, so both kinds of search leave their result
        // in the same place; the returned bool has no use here.
        if (p != nullptr) observer_.Process(*p);
    }
    void Visit(const View::ArrayValue& array) override {
        ArrayItemsProcessor processor(name_, observer_);
        array.ForEach(processor);
    }
    const View::Unit* Found() const { return observer_.Found(); }

  private:
    const Name& name_;
    ResultObserver observer_;
};

}  // namespace

const View::Unit* FindElement(const View::Unit* unit, const Name& name) {
    if (unit == nullptr) return nullptr;
    MapElementFinder finder(name);
    unit->Accept(finder);
    return finder.Found();
}

}  // namespace Por
