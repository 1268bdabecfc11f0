#pragma once

// "BXML", the compact binary form of an xml_tag tree: names are written once and then referred to
// by number, numbers are unsigned LEB128 (seven bits a byte, lowest group first), texts are UTF-8
// with their length in front. Version 1 is written and read, version 2 only read. The readers are
// event-driven: they report what they read to an xml_reader_interface, and binary_reader turns
// the events into a tree.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/file.h"
#include "files/xml.h"

// The sink of the binary readers' events; every operation does nothing by default.
class xml_reader_interface {
  public:
    virtual ~xml_reader_interface() = default;
    // Called once before anything is read. Returns nothing.
    virtual void BeginDocument() {}
    // Called once after the root element (or the attempt to read it). Returns nothing.
    virtual void EndDocument() {}
    // An element starts. Returns nothing.
    virtual void OpenTag(const std::string& /*name*/) {}
    // The element opened last ends. Returns nothing.
    virtual void CloseTag() {}
    // An attribute of the open element. Returns nothing.
    virtual void OnAttribute(const std::string& /*name*/, const std::u16string& /*value*/) {}
    // A text run of the open element (the one after its last child so far). Returns nothing.
    virtual void OnText(const std::u16string& /*value*/) {}
    // Opaque bytes of a version-2 content item. Returns nothing.
    virtual void OnData(const std::string& /*data*/) {}
};

// Builds the tree of the events into a document slot.
class binary_reader : public xml_reader_interface {
  public:
    explicit binary_reader(std::unique_ptr<xml_tag>& document) : document_(document) {}

    void BeginDocument() override;
    // Reports open elements left over to the assertion handler.
    void EndDocument() override;
    // The first element becomes the root (replacing what the slot held), later ones are appended
    // to the open element.
    void OpenTag(const std::string& name) override;
    void CloseTag() override;
    // The first value of a name wins.
    void OnAttribute(const std::string& name, const std::u16string& value) override;
    // Replaces the open element's last run.
    void OnText(const std::u16string& value) override;

  private:
    std::unique_ptr<xml_tag>& document_;
    std::vector<xml_tag*> tagStack;  // the open elements, innermost last
};

// What both binary readers share: the input, the sink and the name table. Reads are checked: when
// the input ends early, 0x40002 is recorded on the file, and once the file has an error nothing
// more is read. Nesting deeper than kMaxXmlDepth, or names handed out past kMaxXmlNameBytes in
// all, record 0x4000D on the file.
// The most name bytes a document hands out in all: each reference to a known index copies the
// name, so a small file that names one long name many times would otherwise take gigabytes.
inline constexpr uint64_t kMaxXmlNameBytes = uint64_t{32} << 20;

class xml_reader_core {
  public:
    xml_reader_core(i_file& file, xml_reader_interface& sink) : file_(file), sink_(sink) {}
    virtual ~xml_reader_core() = default;
    xml_reader_core(const xml_reader_core&) = delete;
    xml_reader_core& operator=(const xml_reader_core&) = delete;

    // Reads one element and its subtree, reporting it to the sink. Returns false when there was
    // no element to read (version 2: index 0) or the file failed.
    virtual bool ReadElement() = 0;
    // BeginDocument, the root element, EndDocument. Returns true when the file has no error.
    bool Run();

  protected:
    // The next byte; false (0x40002 recorded) at the end of the input or on a file error.
    bool ReadByte(uint8_t& byte);
    // A LEB128 number cut to 32 bits; false when the input fails within it.
    bool ReadNumber(uint32_t& value);
    // A name reference: a known index gives its name, a new one is followed by the name's length
    // and bytes. Returns false on a file error, and for index 0 when indexZeroEnds is set; a
    // name past the budget of kMaxXmlNameBytes records 0x4000D.
    bool ReadName(std::string& name, bool indexZeroEnds);
    // A version-1 string: its length and that many bytes of UTF-8. False on a file error.
    bool ReadString(std::u16string& text);
    // length bytes of UTF-8, up to their first NUL, malformed ones as U+FFFD. False on a file
    // error.
    bool ReadText(uint32_t length, std::u16string& text);
    // length bytes as they are. False on a file error.
    bool ReadData(uint32_t length, std::string& data);
    // A version-2 content item, reported through OnText (even length) or OnData (odd length).
    // False on a file error.
    bool ReadContentItem();
    // Counts one level down; false, with 0x4000D recorded on the file, past kMaxXmlDepth.
    bool EnterElement();
    void LeaveElement() { --depth_; }

    i_file& file_;
    xml_reader_interface& sink_;
    std::map<uint32_t, std::string> names_;

  private:
    // Copies the next size bytes to out, reading ahead in blocks. False as ReadByte.
    bool ReadBytes(void* out, size_t size);
    // Counts size name bytes handed out; false, with 0x4000D recorded, past the budget.
    bool SpendNameBytes(uint64_t size);

    std::string ahead_;  // bytes read from the file and not yet used
    size_t aheadPosition_ = 0;
    uint32_t depth_ = 0;
    uint64_t nameBytes_ = 0;  // the bytes of every name handed out so far
};

// Version 1: an element is its name, a byte with the number of attributes, the attributes (name
// and string), the number of runs (children + 1), Text[0] and then each child with the run
// after it.
class xml_reader_binary_old : public xml_reader_core {
  public:
    using xml_reader_core::xml_reader_core;
    // Always true unless the nesting is too deep; failures show on the file.
    bool ReadElement() override;
};

// Version 2: attributes and children are lists ended by name index 0; content items carry text
// (even length) or data (odd length).
class xml_reader_binary_new : public xml_reader_core {
  public:
    using xml_reader_core::xml_reader_core;
    // False for index 0 where an element would stand, or when the file failed.
    bool ReadElement() override;
};

// Reads a binary document from file, positioned right after "BXML": the version byte and one more
// byte, then the root. Returns false for a version other than 1 or 2, or when the file has an
// error recorded at the end.
bool ReadBinaryXml(xml_reader_interface& sink, i_file& file);

// The name table of one WriteBinaryXml call.
struct BinaryXmlWriterState {
    std::map<std::string, uint32_t> names;
    uint32_t nextIndex = 0;
};

// Writes one LEB128 number, a byte at a time, stopping once the file has an error. Returns nothing.
void WriteBinaryNumber(o_file& file, uint32_t value);
// Writes a name reference: the known index, or a new index with the name's length and bytes.
// Returns nothing.
void WriteBinaryName(BinaryXmlWriterState& state, o_file& file, const std::string& name);
// Writes a text as its UTF-8 length and bytes, up to its first U+0000. Returns nothing.
void WriteBinaryString(o_file& file, const std::u16string& text);
// Writes an element and its subtree in version 1. An element with more than 255 attributes cannot
// be written: 0x4000E is recorded on the file (unless it has an error already) and nothing of the
// element is written. Returns nothing.
void WriteBinaryElement(BinaryXmlWriterState& state, o_file& file, const xml_tag& element);
// Writes "BXML", version 1, the byte 1 and the root. Returns true when the file has no error
// afterwards (an empty document writes nothing).
bool WriteBinaryXml(const std::unique_ptr<xml_tag>& document, o_file& file);
