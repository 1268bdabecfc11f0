/*
 * Turns a byte stream into element events and an element tree, and writes such a tree back as
 * bytes. ReadBinaryXml takes a two-byte header, picks a reader by its first byte, and Run drives
 * one recursive ReadElement between the sink's begin and end events. Bytes pass from the file
 * through a read-ahead buffer to the number, name and text functions, which leave failures as an
 * error on the file. Reader and writer build the same name table as they go, so names must be read
 * and written in exactly the stream's order.
 */
#include "files/bxml.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/assertion.h"
#include "core/text_conversion.h"

namespace {

// Read-ahead block of the binary readers.
constexpr size_t kReadBlock = 32768;
// Names and texts are taken in pieces of this size, so a length field that claims more than the
// file holds never makes a large allocation.
constexpr size_t kPiece = 65536;

}  // namespace

void binary_reader::BeginDocument() {
    tagStack.clear();
}

void binary_reader::EndDocument() {
    SAFE_ASSERT(!tagStack.size());
}

void binary_reader::OpenTag(const std::string& name) {
    auto tag = std::make_unique<xml_tag>(name);
    // The raw pointer is taken before the move: the tag then belongs to the document slot or its
    // parent, and the stack only borrows it.
    xml_tag* opened = tag.get();
    if (tagStack.empty()) {
        document_ = std::move(tag);
    } else {
        xml_tag* top = tagStack.back();
        top->AddChild(top->Text.size(), std::move(tag));
    }
    tagStack.push_back(opened);
}

void binary_reader::CloseTag() {
    if (!tagStack.empty()) tagStack.pop_back();
}

void binary_reader::OnAttribute(const std::string& name, const std::u16string& value) {
    SAFE_ASSERT(tagStack.size());
    // The plain test after the assertion keeps back() off an empty stack when the assertion
    // handler returns.
    if (tagStack.empty()) return;
    tagStack.back()->Attributes.try_emplace(name, value);
}

void binary_reader::OnText(const std::u16string& value) {
    SAFE_ASSERT(tagStack.size());
    if (tagStack.empty()) return;
    SAFE_ASSERT(tagStack.back()->Text.size());
    if (tagStack.back()->Text.empty()) return;
    tagStack.back()->Text.back() = value;
}

bool xml_reader_core::Run() {
    sink_.BeginDocument();
    // The result is not used: a version-2 root of index 0 leaves no error on the file, so Run
    // returns true although no element was reported.
    ReadElement();
    sink_.EndDocument();
    return !file_.Bad();
}

bool xml_reader_core::ReadBytes(void* out, size_t size) {
    auto* target = static_cast<char*>(out);
    while (size > 0) {
        // The file is asked for more only when the block is used up. It may therefore have been
        // read up to a block past the last byte the document uses.
        if (aheadPosition_ == ahead_.size()) {
            if (file_.Bad()) return false;
            ahead_.resize(kReadBlock);
            aheadPosition_ = 0;
            uint64_t count = 0;
            file_.Read(ahead_.data(), kReadBlock, count);
            // A short read shrinks the buffer to what came and the loop asks again. Only a read of
            // zero bytes counts as the end of the input.
            ahead_.resize(static_cast<size_t>(std::min<uint64_t>(count, kReadBlock)));
            if (file_.Bad()) return false;
            if (ahead_.empty()) {
                file_.SetError(MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION()));
                return false;
            }
        }
        const size_t n = std::min(size, ahead_.size() - aheadPosition_);
        std::memcpy(target, ahead_.data() + aheadPosition_, n);
        aheadPosition_ += n;
        target += n;
        size -= n;
    }
    return true;
}

bool xml_reader_core::ReadByte(uint8_t& byte) {
    if (aheadPosition_ < ahead_.size()) {
        byte = static_cast<uint8_t>(ahead_[aheadPosition_++]);
        return true;
    }
    return ReadBytes(&byte, 1);
}

// Example: the bytes 0xAC 0x02 give 0x2C + (2 << 7) = 44 + 256 = 300.
bool xml_reader_core::ReadNumber(uint32_t& value) {
    value = 0;
    unsigned shift = 0;
    for (;;) {
        uint8_t byte = 0;
        if (!ReadByte(byte)) return false;
        // Groups beyond 32 bits are read but carry nothing.
        if (shift < 32) {
            // The fifth group enters at shift 28, so only its low four bits fit. Further groups
            // are skipped, as shifting a 32-bit value by 32 or more is undefined.
            value |= static_cast<uint32_t>(byte & 0x7F) << shift;
            shift += 7;
        }
        if (!(byte & 0x80)) return true;
    }
}

bool xml_reader_core::ReadData(uint32_t length, std::string& data) {
    data.clear();
    size_t left = length;
    while (left > 0) {
        const size_t piece = std::min(left, kPiece);
        const size_t old = data.size();
        data.resize(old + piece);
        if (!ReadBytes(data.data() + old, piece)) {
            // Drops the whole failed piece, even if some of its bytes arrived; earlier pieces stay
            // in data.
            data.resize(old);
            return false;
        }
        left -= piece;
    }
    return true;
}

bool xml_reader_core::ReadText(uint32_t length, std::u16string& text) {
    std::string bytes;
    const bool ok = ReadData(length, bytes);
    // Converts even after a failed read, so text holds what could be read. The callers look at the
    // result before they report it to the sink.
    Common::Utf8ToUtf16(text, bytes.data(), bytes.size());
    return ok;
}

bool xml_reader_core::ReadString(std::u16string& text) {
    uint32_t length = 0;
    if (!ReadNumber(length)) {
        text.clear();
        return false;
    }
    return ReadText(length, text);
}

bool xml_reader_core::ReadName(std::string& name, bool indexZeroEnds) {
    uint32_t index = 0;
    if (!ReadNumber(index)) return false;
    // This false leaves the file without an error, which is how callers tell the end of a list
    // from a failure. Version 1 passes false here because its writer gives index 0 to the first
    // name.
    if (indexZeroEnds && index == 0) return false;
    const auto known = names_.find(index);
    if (known != names_.end()) {
        // The budget is charged before the copy, so a reference that exceeds it copies nothing.
        if (!SpendNameBytes(known->second.size())) return false;
        name = known->second;
        return true;
    }
    uint32_t length = 0;
    if (!ReadNumber(length) || !ReadData(length, name) || !SpendNameBytes(name.size()))
        return false;
    names_.emplace(index, name);
    return true;
}

bool xml_reader_core::SpendNameBytes(uint64_t size) {
    nameBytes_ += size;
    // Example: a name of 1 MiB may be handed out 32 times, its definition included, which is
    // exactly the limit; the 33rd time fails.
    if (nameBytes_ <= kMaxXmlNameBytes) return true;
    if (!file_.Bad()) file_.SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
    return false;
}

bool xml_reader_core::ReadContentItem() {
    uint32_t length = 0;
    if (!ReadNumber(length)) return false;
    // The low bit tells the kind and the rest is the byte count: 11 means 5 bytes of data, 10
    // means 5 bytes of text.
    if (length & 1) {
        std::string data;
        if (!ReadData(length >> 1, data)) return false;
        sink_.OnData(data);
    } else {
        std::u16string text;
        if (!ReadText(length / 2, text)) return false;
        sink_.OnText(text);
    }
    return true;
}

bool xml_reader_core::EnterElement() {
    // Tested before counting, so a refused element must not call LeaveElement. Both readers return
    // before OpenTag in that case. The limit also bounds their recursion on the call stack.
    if (depth_ >= kMaxXmlDepth) {
        if (!file_.Bad()) file_.SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
        return false;
    }
    ++depth_;
    return true;
}

// Once OpenTag is reported, every path runs on to CloseTag and LeaveElement, so the sink's stack
// and the depth stay balanced when the input breaks off.
bool xml_reader_binary_old::ReadElement() {
    std::string name;
    if (!ReadName(name, false) || !EnterElement()) return false;
    sink_.OpenTag(name);
    uint8_t attributeCount = 0;
    bool ok = ReadByte(attributeCount);
    for (unsigned i = 0; ok && i < attributeCount; ++i) {
        std::string attributeName;
        std::u16string value;
        ok = ReadName(attributeName, false) && ReadString(value);
        if (ok) sink_.OnAttribute(attributeName, value);
    }
    uint32_t textCount = 0;
    if (ok) ok = ReadNumber(textCount);
    if (ok) {
        SAFE_ASSERT(textCount);
        std::u16string text;
        ok = ReadString(text);
        if (ok) sink_.OnText(text);
        // A count of 0 wraps around: the children then run until the input fails.
        for (uint32_t i = 0; ok && i < textCount - 1; ++i) {
            ReadElement();
            // The child's own result does not show a failure inside it, so the file's error is
            // tested instead.
            ok = !file_.Bad() && ReadString(text);
            if (ok) sink_.OnText(text);
        }
    }
    sink_.CloseTag();
    LeaveElement();
    return true;
}

bool xml_reader_binary_new::ReadElement() {
    std::string name;
    if (!ReadName(name, true) || !EnterElement()) return false;
    sink_.OpenTag(name);
    for (;;) {
        std::string attributeName;
        if (!ReadName(attributeName, true)) break;
        uint32_t textLength = 0;
        if (!ReadNumber(textLength)) break;
        SAFE_ASSERT((textLength & 1) == 0);
        std::u16string value;
        if (!ReadText(textLength / 2, value)) break;
        sink_.OnAttribute(attributeName, value);
    }
    // The attribute loop ends in the same way for index 0 and for a failure; the file's error
    // tells them apart. One content item stands before the first child and one after each child.
    if (!file_.Bad() && ReadContentItem()) {
        // The call that finds index 0 consumes the end mark of this element's child list and
        // returns false, which ends the loop.
        while (ReadElement())
            if (!ReadContentItem()) break;
    }
    sink_.CloseTag();
    LeaveElement();
    return !file_.Bad();
}

bool ReadBinaryXml(xml_reader_interface& sink, i_file& file) {
    // Read as the readers do, so a file that hands out fewer bytes than asked still works.
    uint8_t header[2] = {};
    size_t have = 0;
    while (have < sizeof header && !file.Bad()) {
        uint64_t count = 0;
        file.Read(header + have, sizeof header - have, count);
        if (count == 0) break;
        have += static_cast<size_t>(std::min<uint64_t>(count, sizeof header - have));
    }
    if (!file.Bad() && have < sizeof header)
        file.SetError(MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION()));
    if (file.Bad()) return false;
    std::unique_ptr<xml_reader_core> reader;
    // Only the first header byte is examined. An unknown version returns false without an error on
    // the file, so the caller has to look at the result.
    if (header[0] == 1)
        reader = std::make_unique<xml_reader_binary_old>(file, sink);
    else if (header[0] == 2)
        reader = std::make_unique<xml_reader_binary_new>(file, sink);
    else
        return false;
    return reader->Run();
}

void WriteBinaryNumber(o_file& file, uint32_t value) {
    // The body runs at least once, so 0 is written as a single zero byte. 300 becomes 0xAC 0x02.
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        Write(file, &byte, 1);
        if (file.Bad()) return;
    } while (value);
}

void WriteBinaryName(BinaryXmlWriterState& state, o_file& file, const std::string& name) {
    const auto known = state.names.find(name);
    if (known != state.names.end()) return WriteBinaryNumber(file, known->second);
    // Indexes follow first use, shared by element and attribute names. A first name "a" is written
    // as 0, 1, 'a', and its next use as just 0.
    const uint32_t index = state.nextIndex++;
    state.names.emplace(name, index);
    WriteBinaryNumber(file, index);
    WriteBinaryNumber(file, static_cast<uint32_t>(name.size()));
    Write(file, name.data(), name.size());
}

void WriteBinaryString(o_file& file, const std::u16string& text) {
    std::string bytes;
    Common::Utf16ToUtf8(bytes, text.data(), text.size());
    // The length counts UTF-8 bytes, not UTF-16 units: a text of the single unit U+00E9 is written
    // with length 2.
    WriteBinaryNumber(file, static_cast<uint32_t>(bytes.size()));
    Write(file, bytes.data(), bytes.size());
}

void WriteBinaryElement(BinaryXmlWriterState& state, o_file& file, const xml_tag& element) {
    // The count is one byte: more attributes would make a file that reads back as garbage.
    if (element.Attributes.size() > 255) {
        if (!file.Bad())
            file.SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
        return;
    }
    WriteBinaryName(state, file, element.Name);
    const auto attributeCount = static_cast<uint8_t>(element.Attributes.size());
    Write(file, &attributeCount, 1);
    for (const auto& [name, value] : element.Attributes) {
        WriteBinaryName(state, file, name);
        WriteBinaryString(file, value);
    }
    const xml_tag* tag = &element;
    SAFE_ASSERT(tag->Text.size() == (tag->Children.size() + 1));
    // The count always matches the children, so a broken tree still gives a readable file.
    static const std::u16string kNoText;
    const auto run = [tag](size_t i) -> const std::u16string& {
        return i < tag->Text.size() ? tag->Text[i] : kNoText;
    };
    // With two children the count is 3, followed by run 0, child 0, run 1, child 1, run 2. Runs
    // beyond that are not written.
    WriteBinaryNumber(file, static_cast<uint32_t>(tag->Children.size() + 1));
    WriteBinaryString(file, run(0));
    for (size_t i = 0; i < tag->Children.size(); ++i) {
        WriteBinaryElement(state, file, *tag->Children[i]);
        WriteBinaryString(file, run(i + 1));
    }
}

bool WriteBinaryXml(const std::unique_ptr<xml_tag>& document, o_file& file) {
    if (document) {
        Write(file, "BXML\x01\x01", 6);
        // A fresh table for each document, because a reader starts with an empty one.
        BinaryXmlWriterState state;
        WriteBinaryElement(state, file, *document);
    }
    return !file.Bad();
}
