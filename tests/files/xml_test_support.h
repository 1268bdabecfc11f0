#pragma once

// Shared pieces of the XML tests: files over byte strings that can hand out their bytes in small
// pieces, a loader and saver over strings, and a readable dump of a tree for comparisons.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "files/xml.h"

namespace XmlTest {

// A readable file over a byte string that returns at most `piece` bytes a read.
class StringInput : public i_file {
  public:
    explicit StringInput(std::string bytes, size_t piece = SIZE_MAX)
        : bytes_(std::move(bytes)), piece_(piece) {}
    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        count = std::min<uint64_t>({size, piece_, bytes_.size() - position_});
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
    }
    size_t Position() const { return position_; }

  private:
    std::string bytes_;
    size_t piece_;
    size_t position_ = 0;
};

// A writable file that keeps what it was given, accepting at most `room` bytes in all, and counts
// its calls.
class StringOutput : public o_file {
  public:
    explicit StringOutput(size_t room = SIZE_MAX) : room_(room) {}
    void Write(const void* data, uint64_t size, uint64_t& written) override {
        ++writes;
        written = std::min<uint64_t>(size, room_ - bytes.size());
        bytes.append(static_cast<const char*>(data), written);
    }
    void Flush() override { ++flushes; }

    std::string bytes;
    int writes = 0;
    int flushes = 0;

  private:
    size_t room_;
};

struct Loaded {
    std::unique_ptr<xml_tag> document;
    bool ok = false;
    int32_t line = 0;
    int32_t column = 0;
};

// LoadXml over the bytes, read in pieces of at most `piece` bytes.
inline Loaded LoadString(const std::string& bytes, size_t piece = SIZE_MAX) {
    StringInput input(bytes, piece);
    Loaded result;
    result.ok = LoadXml(result.document, input, result.line, result.column);
    return result;
}

// The document of an XML text (a failure to parse fails the test).
inline std::unique_ptr<xml_tag> ParseXml(const std::string& text) {
    Loaded loaded = LoadString(text);
    EXPECT_TRUE(loaded.ok) << text;
    return std::move(loaded.document);
}

// SaveXml's output for the document.
inline std::string SaveString(const std::unique_ptr<xml_tag>& document, uint32_t flags) {
    StringOutput output;
    SaveXml(document, output, flags);
    return output.bytes;
}

// A text with every unit outside printable ASCII as \uXXXX (and \\, \' escaped), in quotes.
inline std::string Quote(const std::u16string& text) {
    std::string out("'");
    for (char16_t unit : text) {
        if (unit == u'\\' || unit == u'\'') {
            out.push_back('\\');
            out.push_back(static_cast<char>(unit));
        } else if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(static_cast<char>(unit));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    out.push_back('\'');
    return out;
}

// The tree in one line: name, attributes in (), then the runs and children in {}:
// a(k='v'){'x ' b{''} ' y'}. It also checks the Parent links and the run count.
inline std::string Dump(const xml_tag& tag) {
    std::string out = tag.Name;
    if (!tag.Attributes.empty()) {
        out.push_back('(');
        bool first = true;
        for (const auto& [name, value] : tag.Attributes) {
            if (!first) out.push_back(' ');
            first = false;
            out += name + "=" + Quote(value);
        }
        out.push_back(')');
    }
    out.push_back('{');
    if (tag.Text.size() != tag.Children.size() + 1) out += "!runs ";
    for (size_t i = 0; i < tag.Text.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += Quote(tag.Text[i]);
        if (i < tag.Children.size()) {
            out.push_back(' ');
            if (tag.Children[i]->Parent != &tag) out += "!parent ";
            out += Dump(*tag.Children[i]);
        }
    }
    out.push_back('}');
    return out;
}

inline std::string Dump(const std::unique_ptr<xml_tag>& document) {
    return document ? Dump(*document) : std::string("(none)");
}

}  // namespace XmlTest
