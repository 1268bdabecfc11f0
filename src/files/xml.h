#pragma once

// The in-memory form of every XML file of the system: a tree of xml_tag elements that keeps the
// text between child elements in separate runs, so a document read and written again keeps its
// text where it was. LoadXml reads the text form or the binary form "BXML"; SaveXml writes either.
// Files are reached only through the file objects; nothing here opens or names a file.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/file.h"

// The deepest nesting of elements the readers accept; deeper input fails to load instead of
// exhausting the stack of the recursive readers and writers.
inline constexpr uint32_t kMaxXmlDepth = 1024;

// Flags of SaveXml.
inline constexpr uint32_t kXmlIndent = 1;         // one element a line, indented by TABs
inline constexpr uint32_t kXmlByteOrderMark = 2;  // EF BB BF first
inline constexpr uint32_t kXmlNoDeclaration = 4;  // no <?xml ...?> line
inline constexpr uint32_t kXmlBinary = 8;         // the binary form; the other flags are ignored
// What the system saves its own documents with: indented, with byte-order mark and declaration.
inline constexpr uint32_t kXmlSystemFlags = kXmlIndent | kXmlByteOrderMark;

// One element. Invariant: Text has exactly one run more than Children; Text[0] stands before the
// first child, Text[i] between child i-1 and child i, the last run after the last child. An
// element named "!--" is a comment whose Text[0] is the comment text (only the text writer knows
// it; loaded documents never hold one).
struct xml_tag {
    // Attribute names are unique and ordered by ascending byte order (unsigned, memcmp over the
    // common length, then the shorter name first), which is std::string's own order.
    using AttributeMap = std::map<std::string, std::u16string>;

    std::string Name;
    AttributeMap Attributes;
    std::vector<std::unique_ptr<xml_tag>> Children;
    std::vector<std::u16string> Text;
    xml_tag* Parent = nullptr;  // not owning; null for a root

    // A new element with the name, no attributes, no children and one empty text run.
    explicit xml_tag(std::string name = {});
    // A deep copy: every child copied with its Parent set to the copy; the copy has no Parent.
    xml_tag(const xml_tag& other);
    xml_tag& operator=(const xml_tag&) = delete;
    ~xml_tag();

    // A copy of the attribute's value, or of defaultValue when it is absent.
    std::u16string GetAttribute(const std::string& name,
                                const std::u16string& defaultValue = {}) const;
    // The value narrowed to 8 bits (the low byte of each unit), or defaultValue when absent.
    std::string GetAttributeA(const std::string& name, const std::string& defaultValue = {}) const;
    // The narrowed value parsed like strtoul in base 10 and cut to 32 bits ("12abc" gives 12,
    // "" gives 0, "-1" gives 4294967295), or defaultValue when absent.
    uint32_t GetAttributeUnsigned(const std::string& name, uint32_t defaultValue = 0) const;
    // Inserts the attribute or replaces the value of an existing one. Returns nothing.
    void SetAttribute(const std::string& name, const std::u16string& value);

    // Links child at a position in Text (0 to Text.size()): with k >= 1 it goes right after run
    // k-1 and a new empty run follows it; with 0 it goes first and a new empty run becomes
    // Text[0]. A position past the end appends. Returns the linked child (its Parent set).
    xml_tag* AddChild(size_t textPosition, std::unique_ptr<xml_tag> child);
    // Links child at an index of Children (0 to Children.size(); past the end appends) with a
    // new empty run in Text at the same index, so the run that stood before the old child at
    // that index now follows the new one. Returns the linked child (its Parent set).
    xml_tag* InsertChildAt(size_t index, std::unique_ptr<xml_tag> child);
    // Unlinks child, joining the runs around it (a doubled space at the seam is dropped). Returns
    // the child, now owned by the caller with its Parent left as it was, or null (nothing
    // changed) when it is not among Children.
    std::unique_ptr<xml_tag> RemoveChild(const xml_tag* child);
};

// Fills document from file: the binary form when the file starts with "BXML", else the text form.
// Whatever document held is destroyed first. Returns true when a whole document was read and the
// file recorded no error; on failure document may hold the part that was read (or nothing).
// line and column (both from 1) receive where the text reader stopped: the failing token, or the
// end of the input on success; 1 and 1 for the binary form.
bool LoadXml(std::unique_ptr<xml_tag>& document, i_file& file, int32_t& line, int32_t& column);

// Writes document to file in the form the flags choose (kXmlIndent, kXmlByteOrderMark,
// kXmlNoDeclaration, kXmlBinary) and flushes it. An empty document writes nothing and does not
// flush. Returns nothing: failures are the file's last error (0x40004 on a short write).
void SaveXml(const std::unique_ptr<xml_tag>& document, o_file& file, uint32_t flags);
