/*
 * Dumps a unit tree depth first, one PrintNode call per node. PrintNode hands the unit a
 * ValuePrinter, whose overload for the unit's kind writes the node's line and then its traits,
 * elements or properties through the small processor classes, which call PrintNode again with an
 * indent two blanks deeper. The newline flag is passed down along the way and is forced to false
 * inside a trait, so that a trait's whole value stays on one line. Numbers are formatted with
 * snprintf, so the stream's base and precision settings do not touch them.
 */
#include "por/print_unit.h"

#include <cinttypes>
#include <cstdio>

#include "core/guid.h"
#include "core/text_conversion.h"
#include "por/value_access.h"

namespace Por::Util {
namespace {

void PrintNode(const View::Unit& unit, const std::u16string& name, const std::string& indent,
               const char* marker, bool newline, std::ostream& stream);

// The flush pushes out each finished line, so the lines already printed are not held back if a
// later node throws.
void EndLine(std::ostream& stream, bool newline) {
    if (newline) stream << '\n' << std::flush;
}

// Trait and property names are UTF-8; malformed bytes come out as U+FFFD.
std::u16string NameText(const Name& name) {
    std::u16string text;
    Common::Utf8ToUtf16(text, name.Text());
    return text;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    Common::Utf16ToUtf8(out, text.c_str());  // up to the first U+0000
    return out;
}

// " Code = <code> LineTag = <site in hex>[ Message = <text>]" of one record (none: success).
void WriteRecordFields(const Common::ErrorRecord* record, std::ostream& stream) {
    // An error without a record prints as " Code = 0 LineTag = 0". Otherwise the code is decimal
    // and the site hexadecimal without a prefix: code 0xFA0020 appears as 16384032.
    char number[32];
    std::snprintf(number, sizeof number, "%" PRIu32, record ? record->code : 0);
    stream << " Code = " << number;
    std::snprintf(number, sizeof number, "%" PRIx64, record ? record->location.site : 0);
    stream << " LineTag = " << number;
    if (record == nullptr) return;
    std::u16string text;
    record->kind->Text(record, text);
    if (!text.empty()) stream << " Message = " << Utf8(text);
}

// The cause lines of an error; a cause of code 0 ends them.
void PrintCauses(const Common::Error& error, const std::string& indent, bool newline,
                 std::ostream& stream) {
    std::string causeIndent = indent;
    // Looks one record ahead, since the first record is already on the node's own line. Each cause
    // goes two blanks deeper than the one before: below a node with an empty indent they are
    // indented by 2, 4 and 6.
    for (const Common::ErrorRecord* r = error.Record();
         r != nullptr && r->next != nullptr && r->next->code != 0; r = r->next) {
        causeIndent += "  ";
        stream << causeIndent << "(SubError)";
        WriteRecordFields(r->next, stream);
        EndLine(stream, newline);
    }
}

class TraitsPrinter final : public ItemProcessor<const View::Trait> {
  public:
    TraitsPrinter(std::string indent, std::ostream& stream, bool newline)
        : indent_(std::move(indent)), stream_(stream), newline_(newline) {}
    bool Process(const View::Trait& trait) override {
        // The value is written without line ends and the bracket closes it: an SDWord 5 named A at
        // indent 2 gives "  [A (i) = 5]". For an array or composite the indent is repeated before
        // the bracket, which sets it off from the last member: "  [A (Array)    0 (i) = 5  ]".
        PrintNode(trait.GetValue(), NameText(trait.GetName()), indent_, "[", false, stream_);
        const int32_t kind = GetValueTypeIndex(trait.GetValue());
        if (kind == kArrayKind || kind == kCompositeKind) stream_ << indent_;
        stream_ << ']';
        EndLine(stream_, newline_);
        return false;
    }

  private:
    std::string indent_;
    std::ostream& stream_;
    bool newline_;
};

class CompositePrinter final : public ItemProcessor<const View::Property> {
  public:
    CompositePrinter(std::string indent, std::ostream& stream, bool newline)
        : indent_(std::move(indent)), stream_(stream), newline_(newline) {}
    // Returning false keeps ForEach going, so every property is printed.
    bool Process(const View::Property& property) override {
        PrintNode(property.GetValue(), NameText(property.GetName()), indent_, "", newline_,
                  stream_);
        return false;
    }

  private:
    std::string indent_;
    std::ostream& stream_;
    bool newline_;
};

class ArrayPrinter final : public ItemProcessor<const View::Unit> {
  public:
    ArrayPrinter(std::string indent, std::ostream& stream, bool newline)
        : indent_(std::move(indent)), stream_(stream), newline_(newline) {}
    // Elements have no names, so their position serves as one. Each array gets its own printer, so
    // counting restarts at 0 in a nested array.
    bool Process(const View::Unit& element) override {
        char name[32];
        std::snprintf(name, sizeof name, "%llu", static_cast<unsigned long long>(index_++));
        PrintNode(element, Common::MakeUString(name), indent_, "", newline_, stream_);
        return false;
    }

  private:
    std::string indent_;
    uint32_t index_ = 0;
    std::ostream& stream_;
    bool newline_;
};

void PrintTraits(const View::Traits* traits, const std::string& indent, std::ostream& stream,
                 bool newline) {
    if (traits == nullptr) return;
    TraitsPrinter printer(indent, stream, newline);
    traits->ForEach(printer);
}

// Prints one node: its line, its cause lines (errors), its traits, then its members.
struct ValuePrinter {
    const View::Traits* traits;
    std::string name;
    const char* marker;
    // A reference to the caller's string, so the printer must not outlive the PrintNode call. The
    // processor classes keep copies instead, because the deeper indent they receive is built as a
    // temporary.
    const std::string& indent;
    bool newline;
    std::ostream& stream;

    void Head(const char* kindText) const { stream << indent << marker << name << kindText; }
    void Tail() const { PrintTraits(traits, indent + "  ", stream, newline); }

    void Scalar(char letter, const char* text) const {
        stream << indent << marker << name << " (" << letter << ") = " << text;
        EndLine(stream, newline);
        Tail();
    }
    // Byte and the signed kinds widened with their sign, the others without.
    void Signed(char letter, long long value) const {
        // The longest value, -9223372036854775808, takes 20 characters and the NUL, so it fits.
        char text[30];
        std::snprintf(text, sizeof text, "%lli", value);
        Scalar(letter, text);
    }
    void Unsigned(char letter, unsigned long long value) const {
        char text[30];
        std::snprintf(text, sizeof text, "%llu", value);
        Scalar(letter, text);
    }

    void operator()(const Value::Nil&) const {
        Head(" (NIL)");
        EndLine(stream, newline);
        Tail();
    }
    void operator()(const Value::Boolean& v) const { Signed('b', v.Get() ? 1 : 0); }
    void operator()(const Value::Byte& v) const { Signed('h', v.Get()); }
    void operator()(const Value::SByte& v) const { Signed('a', v.Get()); }
    void operator()(const Value::Word& v) const { Unsigned('t', v.Get()); }
    void operator()(const Value::SWord& v) const { Signed('s', v.Get()); }
    void operator()(const Value::DWord& v) const { Unsigned('j', v.Get()); }
    void operator()(const Value::SDWord& v) const { Signed('i', v.Get()); }
    void operator()(const Value::QWord& v) const { Unsigned('y', v.Get()); }
    void operator()(const Value::SQWord& v) const { Signed('x', v.Get()); }
    void operator()(const Value::Double& v) const {
        char text[64];
        // 16 significant digits keep 0.1 readable as 0.1, but are one short of telling all doubles
        // apart: the sum 0.1 + 0.2 prints as 0.3.
        std::snprintf(text, sizeof text, "%.16g", v.Get());
        Scalar('d', text);
    }
    // Only the byte count is printed, never the content.
    void operator()(const Value::Blob& v) const {
        char size[32];
        std::snprintf(size, sizeof size, "%zu", v.Get().size());
        Head(" (Blob) Size = ");
        stream << size;
        EndLine(stream, newline);
        Tail();
    }
    void operator()(const Value::Guid& v) const {
        Head(" (Common::Guid) = ");
        stream << Common::GuidToString(v.Get());
        EndLine(stream, newline);
        Tail();
    }
    void operator()(const Value::String& v) const {
        Head(" (Common::String) = ");
        stream << Utf8(v.Get());
        EndLine(stream, newline);
        Tail();
    }
    void operator()(const Value::Error& v) const {
        Head(" (Common::Error)");
        WriteRecordFields(v.Get().Record(), stream);
        EndLine(stream, newline);
        // Causes go out before traits, both starting two blanks inside the node.
        PrintCauses(v.Get(), indent, newline, stream);
        Tail();
    }
    void operator()(const Value::Array& v) const {
        Head(" (Array)");
        EndLine(stream, newline);
        // Traits come before elements at the same indent, and the brackets tell them apart. A root
        // array holding SDWord 5 prints as "Root (Array)" and below it "  0 (i) = 5".
        Tail();
        ArrayPrinter printer(indent + "  ", stream, newline);
        v.ForEach(printer);
    }
    void operator()(const Value::Composite& v) const {
        Head(" (Composite)");
        EndLine(stream, newline);
        Tail();
        CompositePrinter printer(indent + "  ", stream, newline);
        v.ForEach(printer);
    }
};

void PrintNode(const View::Unit& unit, const std::u16string& name, const std::string& indent,
               const char* marker, bool newline, std::ostream& stream) {
    // GetTraits is called only for a unit that has some; a null pointer makes PrintTraits do
    // nothing.
    const View::Traits* traits = HasAnyTrait(unit) ? &unit.GetTraits() : nullptr;
    ValuePrinter printer{traits, Utf8(name), marker, indent, newline, stream};
    View::Detail::UnitVisitorAdaptor<ValuePrinter> reader(printer);
    unit.Accept(reader);
}

}  // namespace

void PrintUnit(const View::Unit& unit, const std::string& indent, std::ostream& stream,
               bool newline) {
    PrintNode(unit, u"Root", indent, "", newline, stream);
}

}  // namespace Por::Util
