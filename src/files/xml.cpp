/*
 * Edits the tree of elements and moves whole documents between that tree and a file. The editing
 * methods change Children and Text together, since an element must hold one text run more than it
 * has children and RemoveChild indexes by that rule. Loading lets the first token decide between
 * the binary reader and the recursive text reader; saving picks the form from the flags and
 * flushes at the end.
 */
#include "files/xml.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "files/bxml.h"
#include "files/xml_reader.h"
#include "files/xml_writer.h"

xml_tag::xml_tag(std::string name) : Name(std::move(name)), Text(1) {}

xml_tag::xml_tag(const xml_tag& other)
    : Name(other.Name), Attributes(other.Attributes), Text(other.Text) {
    // The copy runs down the tree through this same constructor, which leaves each copied child
    // without a Parent; the link to the new element is therefore set here.
    Children.reserve(other.Children.size());
    for (const auto& child : other.Children) {
        Children.push_back(std::make_unique<xml_tag>(*child));
        Children.back()->Parent = this;
    }
}

xml_tag::~xml_tag() = default;

std::u16string xml_tag::GetAttribute(const std::string& name,
                                     const std::u16string& defaultValue) const {
    const auto found = Attributes.find(name);
    return found == Attributes.end() ? defaultValue : found->second;
}

std::string xml_tag::GetAttributeA(const std::string& name, const std::string& defaultValue) const {
    const auto found = Attributes.find(name);
    if (found == Attributes.end()) return defaultValue;
    std::string narrow;
    narrow.reserve(found->second.size());
    for (char16_t unit : found->second) narrow.push_back(static_cast<char>(unit & 0xFF));
    return narrow;
}

uint32_t xml_tag::GetAttributeUnsigned(const std::string& name, uint32_t defaultValue) const {
    if (Attributes.find(name) == Attributes.end()) return defaultValue;
    const std::string narrow = GetAttributeA(name);
    // strtoul reports overflow through errno; the caller's errno is not ours to change.
    const int savedErrno = errno;
    const unsigned long value = std::strtoul(narrow.c_str(), nullptr, 10);
    errno = savedErrno;
    return static_cast<uint32_t>(value);
}

void xml_tag::SetAttribute(const std::string& name, const std::u16string& value) {
    Attributes.insert_or_assign(name, value);
}

xml_tag* xml_tag::AddChild(size_t textPosition, std::unique_ptr<xml_tag> child) {
    if (textPosition > Text.size()) textPosition = Text.size();
    // With children A, B and runs t0, t1, t2, position 2 puts the child at index 1 and the empty
    // run at index 2: t0 A t1 new "" B t2.
    const size_t childIndex = textPosition == 0 ? 0 : textPosition - 1;
    child->Parent = this;
    xml_tag* linked = child.get();
    Children.insert(Children.begin() + static_cast<ptrdiff_t>(childIndex), std::move(child));
    Text.insert(Text.begin() + static_cast<ptrdiff_t>(textPosition), std::u16string());
    return linked;
}

xml_tag* xml_tag::InsertChildAt(size_t index, std::unique_ptr<xml_tag> child) {
    if (index > Children.size()) index = Children.size();
    child->Parent = this;
    xml_tag* linked = child.get();
    // With children A, B and runs t0, t1, t2, index 1 gives t0 A "" new t1 B t2.
    Children.insert(Children.begin() + static_cast<ptrdiff_t>(index), std::move(child));
    Text.insert(Text.begin() + static_cast<ptrdiff_t>(index), std::u16string());
    return linked;
}

std::unique_ptr<xml_tag> xml_tag::RemoveChild(const xml_tag* child) {
    size_t i = 0;
    while (i < Children.size() && Children[i].get() != child) ++i;
    if (i == Children.size()) return nullptr;

    // The reader collapses the white space at the seam to one space (or none at the start and
    // end of the content); joining the runs keeps that so.
    std::u16string& before = Text[i];
    std::u16string& after = Text[i + 1];
    // Joining "a " and " b" gives "a b", and "a " before an empty last run gives "a". An empty run
    // that is not the last has another child behind it, so there the space stays.
    const bool afterIsLast = i + 2 == Text.size();
    if (!before.empty()) {
        if (before.back() == u' ' &&
            ((!after.empty() && after.front() == u' ') || (after.empty() && afterIsLast)))
            before.pop_back();
    } else if (i == 0 && !after.empty() && after.front() == u' ') {
        after.erase(0, 1);
    }
    before += after;
    Text.erase(Text.begin() + static_cast<ptrdiff_t>(i) + 1);
    std::unique_ptr<xml_tag> removed = std::move(Children[i]);
    Children.erase(Children.begin() + static_cast<ptrdiff_t>(i));
    return removed;
}

bool LoadXml(std::unique_ptr<xml_tag>& document, i_file& file, int32_t& line, int32_t& column) {
    document.reset();
    XmlTokenizer tokenizer;
    tokenizer.Start(file);
    bool ok = false;
    if (tokenizer.Kind() == XmlTokenKind::BinaryMagic) {
        binary_reader builder(document);
        ok = ReadBinaryXml(builder, file);
    } else if (tokenizer.Kind() == XmlTokenKind::StartTagName) {
        document = std::make_unique<xml_tag>(tokenizer.Name());
        tokenizer.Advance();
        // After the root, comments and white space pass, while text or a second element fails the
        // load. A read error looks like the end of input to the tokenizer, so Bad() is asked as
        // well.
        ok = ReadXmlElement(*document, tokenizer, false) &&
             tokenizer.Kind() == XmlTokenKind::EndOfInput && !file.Bad();
    }
    line = static_cast<int32_t>(tokenizer.Line());
    column = static_cast<int32_t>(tokenizer.Column() + 1);
    return ok;
}

void SaveXml(const std::unique_ptr<xml_tag>& document, o_file& file, uint32_t flags) {
    if (!document) return;
    if (flags & kXmlBinary) {
        WriteBinaryXml(document, file);
    } else {
        // The mark must come before the declaration: the tokenizer skips it at the very start of
        // the input and would take it for text anywhere later.
        if (flags & kXmlByteOrderMark) Write(file, "\xEF\xBB\xBF", 3);
        if (!(flags & kXmlNoDeclaration)) {
            static constexpr char kDeclaration[] =
                "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
            Write(file, kDeclaration, sizeof kDeclaration - 1);
        }
        WriteXmlElement(*document, file, (flags & kXmlIndent) ? 0 : -1);
        Write(file, "\r\n", 2);
    }
    file.Flush();
}
