#pragma once

// The text writer of XML: UTF-8, lines ended by CR LF, optional indentation by TABs. Its escapes
// and line breaks mirror the white-space collapsing of the text reader, so a document written
// without indentation reads back with every attribute value and text run unchanged, spaces
// included; the one exception is a first run of a single space before a child, which reads back
// empty.

#include <cstdint>
#include <string>

#include "files/file.h"
#include "files/xml.h"

enum class XmlEscapeMode {
    Text,       // element content: a CDATA section where that keeps the text, else references
    Attribute,  // a double-quoted attribute value
};

// Appends the escaped UTF-8 form of text to out. Returns nothing.
void AppendEscapedXml(std::string& out, const std::u16string& text, XmlEscapeMode mode);

// Writes element with its attributes, content and end tag at indentation level level (-1: no
// indentation, everything on one line). Returns nothing: a short write records 0x40004 on the
// file, and writing goes on.
void WriteXmlElement(const xml_tag& element, o_file& file, int32_t level);
