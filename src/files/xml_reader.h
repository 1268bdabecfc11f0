#pragma once

// The text reader of XML: a tokenizer over a growing byte buffer and a recursive element reader on
// top. It accepts a small subset of XML: UTF-8 only, ASCII names, the five predefined entities and
// numeric character references, CDATA sections; comments, processing instructions and a DOCTYPE
// without internal subset are skipped. White space in content and values is collapsed while it
// is read (one space for a run, none at the start and end), unless xml:space="preserve" is in
// force in content.

#include <cstdint>
#include <string>

#include "files/file.h"
#include "files/xml.h"

enum class XmlTokenKind {
    EndOfInput,
    Error,
    StartTagName,     // "<name"
    StartTagEnd,      // ">" of a start or end tag
    EmptyElementEnd,  // "/>"
    EndTagName,       // "</name"
    AttributeName,
    ValueStart,  // "=" and the opening quote
    Text,
    BinaryMagic,  // the file starts with "BXML"
};

class XmlTokenizer {
  public:
    XmlTokenizer() = default;
    XmlTokenizer(const XmlTokenizer&) = delete;
    XmlTokenizer& operator=(const XmlTokenizer&) = delete;

    // Starts reading file from its current position and scans the first token. Returns nothing.
    void Start(i_file& file);
    // Scans the next token; Kind, Name and TextValue then describe it. Returns nothing.
    void Next();
    // Scans the next token unless the current one is the end of the input. Returns nothing.
    void Advance() {
        if (kind_ != XmlTokenKind::EndOfInput) Next();
    }

    // The kind of the current token.
    XmlTokenKind Kind() const { return kind_; }
    // The name of a start-tag, end-tag or attribute-name token (else what the last one had).
    const std::string& Name() const { return name_; }
    // The text of a text token (empty for other tokens).
    std::u16string& TextValue() { return text_; }
    // The line of the current token's first byte (of the offending sequence for bad UTF-8),
    // from 1.
    uint32_t Line();
    // The column of that byte, from 0 (a TAB moves to the next multiple of 8).
    uint32_t Column();

    // True while xml:space="preserve" is in force; the element reader switches it.
    bool preserve = false;

  private:
    enum class Condition {
        Start,
        Content,
        CData,
        InTag,
        DoubleQuoted,
        SingleQuoted,
        Comment,
        ProcessingInstruction,
        Doctype,
    };
    enum class SpaceState { None, Pending, Suppressed };

    // Reads more input after discarding the bytes before the token start. Returns false when
    // nothing more can come (the end-of-input NUL is then the buffer's last byte).
    bool Fill();
    // Makes at least n bytes from the cursor available if the input has them. Returns true
    // when they are.
    bool Ensure(size_t n) {
        while (buffer_.size() - cursor_ < n)
            if (!Fill()) return false;
        return true;
    }
    // The byte at cursor + offset after asking for it, or -1 past the end of the input.
    int Peek(size_t offset) {
        if (!Ensure(offset + 1)) return -1;
        return static_cast<unsigned char>(buffer_[cursor_ + offset]);
    }
    // True when the cursor stands on the NUL appended at the end of the input.
    bool AtEndNul() const { return endOfInput_ && cursor_ + 1 == buffer_.size(); }
    // Makes the cursor the token start; the bytes passed are counted into the position later.
    void MarkTokenStart() { tokenStart_ = cursor_; }
    // Counts the bytes not yet counted before the token start into line and column: once for
    // each block, before it leaves the buffer, and when the position is asked for.
    void SyncPosition();
    // Appends the UTF-8 bytes from the token start to the cursor to the token text. Returns
    // false, with the reported column moved to the offending sequence, when they are not
    // well-formed.
    bool TakeText();

    // A text token from the bytes between the token start and the cursor, with the owed space in
    // front.
    void MakeTextToken();
    // A text token of one UTF-16 unit or a surrogate pair, with the owed space in front.
    void MakeCharToken(uint32_t codePoint);
    // A text token holding one space (the owed one).
    void MakeSpaceToken();
    void MakeError() { kind_ = XmlTokenKind::Error; }

    // Scans a name at the cursor (which must stand on a name start) into name_.
    void ScanName();
    // True when a name starts at cursor + offset.
    bool NameStartsAt(size_t offset);
    // Scans a reference at the cursor ('&') into a text token, or an error token.
    void ScanReference();
    // Scanners of the conditions; each returns true when it produced a token.
    bool ScanContent();
    bool ScanCData();
    bool ScanInTag();
    bool ScanQuoted(char quote);
    bool ScanSkipped();

    i_file* input_ = nullptr;
    std::string buffer_;
    size_t tokenStart_ = 0;
    size_t cursor_ = 0;
    bool endOfInput_ = false;
    Condition condition_ = Condition::Start;
    SpaceState space_ = SpaceState::Suppressed;
    size_t counted_ = 0;  // line_ and column_ hold the position of this buffer index
    uint32_t line_ = 1;
    uint32_t column_ = 0;
    uint32_t errorOffset_ = 0;  // of a bad UTF-8 sequence within its token
    XmlTokenKind kind_ = XmlTokenKind::EndOfInput;
    std::string name_;
    std::u16string text_;
};

// Reads the rest of element, whose start-tag name token has just been consumed: attributes,
// content and end tag, with the inherited xml:space setting. depth is the element's nesting
// level (the root is 1). Returns false at the first token that does not fit (still the current
// token), or when the nesting passes kMaxXmlDepth.
bool ReadXmlElement(xml_tag& element, XmlTokenizer& tokenizer, bool preserve, uint32_t depth = 1);
