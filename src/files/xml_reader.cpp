/*
 * Turns the bytes of a text document into tokens and builds the element tree from them. The
 * tokenizer is a state machine: Next runs the scan function of the current condition until one
 * yields a token, and the scan functions switch the condition as they pass markup. Input sits in
 * one buffer that Fill extends and compacts, with the current token between tokenStart_ and
 * cursor_. White space is collapsed on the way through space_, which remembers whether a space is
 * owed, dropped or neither. ReadXmlElement pulls the tokens one at a time and recurses for each
 * child; since the tokenizer stands one token ahead, settings such as preserve must be changed
 * before the Advance they are meant for.
 */
#include "files/xml_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Input is read in blocks of this size once the first bytes have been looked at.
constexpr size_t kReadBlock = 32768;

bool IsSpace(unsigned char b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// Takes an int so that the negative result of Peek at the end of the input can be passed and is
// refused. Bytes from 0x80 up are refused too, so element and attribute names are ASCII.
bool IsNameStart(int b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' || b == ':';
}

bool IsNameByte(unsigned char b) {
    return IsNameStart(b) || (b >= '0' && b <= '9') || b == '-' || b == '.';
}

// A control byte that may stand nowhere: 0x00-0x1F except TAB, LF and CR.
bool IsForbiddenControl(unsigned char b) {
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
}

// The value of a digit of a character reference, or -1.
int DigitValue(int b, bool hex) {
    if (b >= '0' && b <= '9') return b - '0';
    if (!hex) return -1;
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

bool InRange(unsigned char b, unsigned char low, unsigned char high) {
    return b >= low && b <= high;
}

}  // namespace

void XmlTokenizer::Start(i_file& file) {
    input_ = &file;
    buffer_.clear();
    tokenStart_ = cursor_ = 0;
    endOfInput_ = false;
    condition_ = Condition::Start;
    space_ = SpaceState::Suppressed;
    preserve = false;
    line_ = 1;
    column_ = 0;
    counted_ = 0;
    // The first token is scanned right here, so Kind() can be asked as soon as Start returns. The
    // condition has to be Start by then, or the magic and the byte-order mark would not be looked
    // for.
    Next();
}

// Adds input behind the buffered bytes and returns whether it got any. The buffer may move and the
// bytes before the token are dropped, so a caller may keep offsets relative to tokenStart_ across
// a call, but no pointers and no absolute offsets.
bool XmlTokenizer::Fill() {
    if (endOfInput_) return false;
    if (tokenStart_ > 0) {
        SyncPosition();  // the bytes before the token start are counted before they go
        buffer_.erase(0, tokenStart_);
        cursor_ -= tokenStart_;
        tokenStart_ = 0;
        counted_ = 0;
    }
    // At the start only the four bytes that may be the binary magic are read, so that the
    // binary reader finds the file right behind them.
    size_t want = kReadBlock;
    if (condition_ == Condition::Start) {
        const size_t have = buffer_.size() - cursor_;
        // If a first read brings one byte, the next asks for three. The request stays at least 1,
        // because a read of zero bytes would be taken for the end of the input.
        want = have < 4 ? 4 - have : 1;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + want);
    uint64_t count = 0;
    input_->Read(buffer_.data() + old, want, count);
    if (count > want) count = want;
    buffer_.resize(old + static_cast<size_t>(count));
    if (count == 0 || input_->Bad()) {
        // A read error ends the input like the end of the file; the error stays on the file.
        endOfInput_ = true;
        // The NUL stops the scanning loops, which all halt at a control byte, so they need no end
        // test of their own. AtEndNul() tells it from a NUL that stands in the file.
        buffer_.push_back('\0');
    }
    return count != 0;
}

// Counts the bytes from counted_ to tokenStart_ into the line and column, each byte once however
// often the position is asked for. Columns count bytes from 0, so a two-byte UTF-8 letter takes
// two of them.
void XmlTokenizer::SyncPosition() {
    const char* p = buffer_.data() + counted_;
    const char* const end = buffer_.data() + tokenStart_;
    counted_ = tokenStart_;
    if (p == end) return;
    const auto lineFeeds = std::count(p, end, '\n');
    if (lineFeeds > 0) {
        line_ += static_cast<uint32_t>(lineFeeds);
        column_ = 0;
        // Only the bytes behind the last line feed matter for the column.
        p = static_cast<const char*>(memrchr(p, '\n', static_cast<size_t>(end - p))) + 1;
    }
    while (p < end) {
        const char* tab =
            static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
        if (!tab) {
            column_ += static_cast<uint32_t>(end - p);
            break;
        }
        column_ += static_cast<uint32_t>(tab - p);
        // A TAB moves to the next multiple of 8: column 3 becomes 8, and column 8 becomes 16.
        column_ = (column_ | 7) + 1;
        p = tab + 1;
    }
}

uint32_t XmlTokenizer::Line() {
    SyncPosition();
    return line_;
}

uint32_t XmlTokenizer::Column() {
    SyncPosition();
    // Plain addition is enough: a text token that fails has no line feed or TAB before the
    // offending bytes, as the scan functions end their runs at those.
    return column_ + errorOffset_;
}

// Decodes the token's bytes from UTF-8 and appends them to text_ as UTF-16, behind a space that
// may already be there. Returns false at the first forbidden control byte or malformed sequence,
// with the text before it kept.
bool XmlTokenizer::TakeText() {
    const auto* const start = reinterpret_cast<const unsigned char*>(buffer_.data()) + tokenStart_;
    const auto* const end = reinterpret_cast<const unsigned char*>(buffer_.data()) + cursor_;
    const size_t old = text_.size();
    // The byte count is an upper bound for the units: sequences of one to three bytes give one
    // unit and four bytes give two. The surplus is cut off after the loop.
    text_.resize(old + static_cast<size_t>(end - start));
    char16_t* const first = text_.data() + old;
    char16_t* out = first;
    const unsigned char* p = start;
    while (p < end) {
        const unsigned char b = *p;
        if (b < 0x80) {
            if (IsForbiddenControl(b)) break;
            *out++ = b;
            ++p;
            continue;
        }
        const size_t left = static_cast<size_t>(end - p);
        uint32_t cp = 0;
        size_t length = 0;
        // 0x80 to 0xC1 cannot lead a sequence: they are continuation bytes or would start an
        // overlong form of an ASCII character.
        if (InRange(b, 0xC2, 0xDF)) {
            if (left < 2 || !InRange(p[1], 0x80, 0xBF)) break;
            cp = (b & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            length = 2;
        } else if (InRange(b, 0xE0, 0xEF)) {
            if (left < 3) break;
            unsigned char low = 0x80, high = 0xBF;
            // After 0xE0 a lower second byte would be an overlong form of a character below
            // U+0800.
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;  // no surrogates
            if (!InRange(p[1], low, high) || !InRange(p[2], 0x80, 0xBF)) break;
            if (b == 0xEF && p[1] == 0xBF && p[2] > 0xBD) break;  // U+FFFE and U+FFFF
            // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
            cp = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            length = 3;
        } else if (InRange(b, 0xF0, 0xF4)) {
            if (left < 4) break;
            unsigned char low = 0x80, high = 0xBF;
            // These two limits keep the result between U+10000 and U+10FFFF, so it always fits a
            // surrogate pair.
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
            if (!InRange(p[1], low, high) || !InRange(p[2], 0x80, 0xBF) ||
                !InRange(p[3], 0x80, 0xBF))
                break;
            cp = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
            length = 4;
        } else {
            break;
        }
        if (cp > 0xFFFF) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits
            // 0x200 give DE00.
            cp -= 0x10000;
            *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(cp);
        }
        p += length;
    }
    text_.resize(old + static_cast<size_t>(out - first));
    if (p == end) return true;
    // Point the reported position at the offending sequence.
    errorOffset_ = static_cast<uint32_t>(p - start);
    return false;
}

// Makes a Text token of the bytes from tokenStart_ to cursor_, so the caller must have moved the
// cursor past them. A pending space goes in front, which is how a run of white space between two
// words ends up as one space.
void XmlTokenizer::MakeTextToken() {
    text_.clear();
    if (space_ == SpaceState::Pending) text_.push_back(u' ');
    space_ = SpaceState::None;
    kind_ = TakeText() ? XmlTokenKind::Text : XmlTokenKind::Error;
}

// The character goes into the text as it is and is not scanned again: "&lt;" cannot open a tag,
// and a space written as "&#32;" is not collapsed.
void XmlTokenizer::MakeCharToken(uint32_t codePoint) {
    text_.clear();
    if (space_ == SpaceState::Pending) text_.push_back(u' ');
    space_ = SpaceState::None;
    if (codePoint > 0xFFFF) {
        codePoint -= 0x10000;
        text_.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        text_.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
        text_.push_back(static_cast<char16_t>(codePoint));
    }
    kind_ = XmlTokenKind::Text;
}

// Yields the owed space without taking input. The cursor stays on the '<', and with space_ now
// None the next call gets past the Pending test instead of yielding the space again.
void XmlTokenizer::MakeSpaceToken() {
    text_.assign(1, u' ');
    space_ = SpaceState::None;
    kind_ = XmlTokenKind::Text;
}

bool XmlTokenizer::NameStartsAt(size_t offset) {
    return IsNameStart(Peek(offset));
}

void XmlTokenizer::ScanName() {
    // Kept relative to tokenStart_, because Fill may shift the buffer while a name runs over the
    // end of a block. For "</item" it is 2.
    const size_t nameOffset = cursor_ - tokenStart_;
    for (;;) {
        while (cursor_ < buffer_.size() && IsNameByte(static_cast<unsigned char>(buffer_[cursor_])))
            ++cursor_;
        if (cursor_ < buffer_.size() || !Fill()) break;
    }
    name_.assign(buffer_.data() + tokenStart_ + nameOffset, cursor_ - tokenStart_ - nameOffset);
}

// The cursor stands on the '&' and moves only when the whole reference is valid, so a failure is
// reported at the '&'.
void XmlTokenizer::ScanReference() {
    const auto matches = [this](std::string_view what) {
        if (!Ensure(what.size() + 1)) return false;
        return std::memcmp(buffer_.data() + cursor_ + 1, what.data(), what.size()) == 0;
    };
    if (Peek(1) == '#') {
        const bool hex = Peek(2) == 'x';
        size_t i = hex ? 3 : 2;
        uint32_t value = 0;
        size_t digits = 0;
        for (;; ++i) {
            const int digit = DigitValue(Peek(i), hex);
            if (digit < 0) break;
            value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
            // Checking after each digit also prevents overflow: a value up to 0x10FFFF times 16
            // plus 15 still fits in 32 bits, so long digit strings cannot wrap round to a valid
            // character.
            if (value > 0x10FFFF) return MakeError();
            ++digits;
        }
        if (digits == 0 || Peek(i) != ';') return MakeError();
        // i is the offset of the ';'. For "&#65;" it is 4, so the cursor moves by 5 and the token
        // is "A".
        cursor_ += i + 1;
        return MakeCharToken(value);
    }
    static constexpr struct {
        std::string_view name;
        char16_t unit;
    } kEntities[] = {
        {"amp;", u'&'}, {"lt;", u'<'}, {"gt;", u'>'}, {"quot;", u'"'}, {"apos;", u'\''}};
    for (const auto& entity : kEntities) {
        if (matches(entity.name)) {
            cursor_ += entity.name.size() + 1;
            return MakeCharToken(entity.unit);
        }
    }
    MakeError();
}

// Scans between tags. Returns true when a token is ready, and false when it has just dropped white
// space or changed the condition, which makes Next go round again. The end of the input is not
// consumed, so asking again gives EndOfInput again.
bool XmlTokenizer::ScanContent() {
    const int c = Peek(0);
    if (c < 0 || (c == 0 && AtEndNul())) {
        kind_ = XmlTokenKind::EndOfInput;
        return true;
    }
    const auto b = static_cast<unsigned char>(c);
    if (IsSpace(b)) {
        for (;;) {
            while (cursor_ < buffer_.size() &&
                   IsSpace(static_cast<unsigned char>(buffer_[cursor_])))
                ++cursor_;
            if (cursor_ < buffer_.size()) break;
            if (!preserve) MarkTokenStart();  // dropped bytes need not stay in the buffer
            if (!Fill()) break;
        }
        if (preserve) {
            MakeTextToken();
            return true;
        }
        // Suppressed stays as it is, so white space at the start of the content vanishes. Pending
        // stays too, even across a comment: "a <!-- x --> b" gives "a b" with one space.
        if (space_ == SpaceState::None) space_ = SpaceState::Pending;
        return false;
    }
    if (b == '&') {
        ScanReference();
        return true;
    }
    if (b == '<') {
        const int next = Peek(1);
        if (next == '!') {
            const auto startsWith = [this](std::string_view what) {
                return Ensure(what.size()) &&
                       std::memcmp(buffer_.data() + cursor_, what.data(), what.size()) == 0;
            };
            if (startsWith("<!--")) {
                cursor_ += 4;
                condition_ = Condition::Comment;
                return false;
            }
            if (startsWith("<!DOCTYPE") && Peek(9) >= 0 &&
                IsSpace(static_cast<unsigned char>(Peek(9)))) {
                cursor_ += 10;
                condition_ = Condition::Doctype;
                return false;
            }
            if (startsWith("<![CDATA[")) {
                if (space_ == SpaceState::Pending) {
                    MakeSpaceToken();  // the section is scanned again at the next call
                    return true;
                }
                cursor_ += 9;
                condition_ = Condition::CData;
                // White space inside the section is literal, so nothing may be owed or dropped
                // while it is read.
                space_ = SpaceState::None;
                return false;
            }
            MakeError();
            return true;
        }
        if (next == '/') {
            if (!NameStartsAt(2)) {
                MakeError();
                return true;
            }
            cursor_ += 2;
            ScanName();
            kind_ = XmlTokenKind::EndTagName;
            // A pending space is discarded here, which trims white space at the end of an
            // element's content.
            space_ = SpaceState::None;
            condition_ = Condition::InTag;
            return true;
        }
        if (next == '?') {
            cursor_ += 2;
            condition_ = Condition::ProcessingInstruction;
            return false;
        }
        if (IsNameStart(next)) {
            if (space_ == SpaceState::Pending) {
                MakeSpaceToken();  // the tag is scanned again at the next call
                return true;
            }
            cursor_ += 1;
            ScanName();
            kind_ = XmlTokenKind::StartTagName;
            // Holds through the attributes up to the '>' and so trims white space at the start of
            // the content.
            space_ = SpaceState::Suppressed;
            condition_ = Condition::InTag;
            return true;
        }
        MakeError();
        return true;
    }
    if (b > 0x20) {
        for (;;) {
            while (cursor_ < buffer_.size()) {
                const auto t = static_cast<unsigned char>(buffer_[cursor_]);
                if (t <= 0x20 || t == '&' || t == '<') break;
                ++cursor_;
            }
            if (cursor_ < buffer_.size() || !Fill()) break;
        }
        MakeTextToken();
        return true;
    }
    MakeError();
    return true;
}

// Scans a CDATA section, where '&' and '<' are ordinary text. Its end yields an empty Text token,
// which adds nothing to the run.
bool XmlTokenizer::ScanCData() {
    const int c = Peek(0);
    if (c < 0 || (c == 0 && AtEndNul())) {
        kind_ = XmlTokenKind::EndOfInput;
        return true;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b == ']') {
        if (Peek(1) == ']' && Peek(2) == '>') {
            cursor_ += 3;
            condition_ = Condition::Content;
            text_.clear();
            space_ = SpaceState::None;
            kind_ = XmlTokenKind::Text;
            return true;
        }
        // A ']' that does not begin the end mark is text by itself. In "]]]>" the first one is
        // taken here, and the next call finds "]]>".
        cursor_ += 1;
        MakeTextToken();
        return true;
    }
    if (b == '\t' || b == '\n') {
        cursor_ += 1;
        MakeTextToken();
        return true;
    }
    if (b == '\r') {
        // Dropping the carriage return makes CR LF a single line feed.
        cursor_ += 1;
        return false;
    }
    if (b < 0x20) {
        MakeError();
        return true;
    }
    for (;;) {
        while (cursor_ < buffer_.size()) {
            const auto t = static_cast<unsigned char>(buffer_[cursor_]);
            if (t < 0x20 || t == ']') break;
            ++cursor_;
        }
        if (cursor_ < buffer_.size() || !Fill()) break;
    }
    MakeTextToken();
    return true;
}

// Scans the inside of both start and end tags; ReadXmlElement is what refuses attributes in an end
// tag. Input that ends here gives an Error token, not EndOfInput.
bool XmlTokenizer::ScanInTag() {
    const int c = Peek(0);
    if (c < 0) {
        MakeError();
        return true;
    }
    const auto b = static_cast<unsigned char>(c);
    if (IsSpace(b)) {
        for (;;) {
            while (cursor_ < buffer_.size() &&
                   IsSpace(static_cast<unsigned char>(buffer_[cursor_])))
                ++cursor_;
            if (cursor_ < buffer_.size()) break;
            MarkTokenStart();
            if (!Fill()) break;
        }
        return false;
    }
    if (b == '/') {
        if (Peek(1) != '>') {
            MakeError();
            return true;
        }
        cursor_ += 2;
        kind_ = XmlTokenKind::EmptyElementEnd;
        // White space after an empty element belongs to the parent's text, so the suppression set
        // by the tag name has to be lifted.
        space_ = SpaceState::None;
        condition_ = Condition::Content;
        return true;
    }
    if (b == '>') {
        cursor_ += 1;
        kind_ = XmlTokenKind::StartTagEnd;
        // space_ is left alone on purpose: it is still Suppressed after a start tag and None after
        // an end tag, and both are right for the content that follows.
        condition_ = Condition::Content;
        return true;
    }
    if (IsNameStart(b)) {
        ScanName();
        kind_ = XmlTokenKind::AttributeName;
        return true;
    }
    if (b == '=') {
        size_t i = 1;
        int q = Peek(i);
        while (q >= 0 && IsSpace(static_cast<unsigned char>(q))) q = Peek(++i);
        if (q != '"' && q != '\'') {
            MakeError();
            return true;
        }
        // i is the offset of the opening quote: for = "x" with one space it is 2, and the cursor
        // moves by 3, to the x.
        cursor_ += i + 1;
        kind_ = XmlTokenKind::ValueStart;
        condition_ = q == '"' ? Condition::DoubleQuoted : Condition::SingleQuoted;
        space_ = SpaceState::Suppressed;
        return true;
    }
    MakeError();
    return true;
}

// Scans an attribute value and collapses its white space whatever preserve says: " a  b " comes
// out as "a b". The closing quote yields no token, so an empty value has no Text token at all. The
// other kind of quote is ordinary text.
bool XmlTokenizer::ScanQuoted(char quote) {
    const int c = Peek(0);
    if (c < 0 || (c == 0 && AtEndNul())) {
        kind_ = XmlTokenKind::EndOfInput;
        return true;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b == static_cast<unsigned char>(quote)) {
        cursor_ += 1;
        condition_ = Condition::InTag;
        space_ = SpaceState::Suppressed;  // a pending space at the end of the value is dropped
        return false;
    }
    if (IsSpace(b)) {
        for (;;) {
            while (cursor_ < buffer_.size() &&
                   IsSpace(static_cast<unsigned char>(buffer_[cursor_])))
                ++cursor_;
            if (cursor_ < buffer_.size()) break;
            MarkTokenStart();
            if (!Fill()) break;
        }
        if (space_ == SpaceState::None) space_ = SpaceState::Pending;
        return false;
    }
    if (b == '&') {
        ScanReference();
        return true;
    }
    if (b == '<' || b < 0x20) {
        MakeError();
        return true;
    }
    const auto stop = static_cast<unsigned char>(quote);
    for (;;) {
        while (cursor_ < buffer_.size()) {
            const auto t = static_cast<unsigned char>(buffer_[cursor_]);
            if (t <= 0x20 || t == '&' || t == '<' || t == stop) break;
            ++cursor_;
        }
        if (cursor_ < buffer_.size() || !Fill()) break;
    }
    MakeTextToken();
    return true;
}

// Passes over a comment, a processing instruction or a DOCTYPE without a token; true is returned
// just for errors. space_ is not touched, so a space owed before a comment is still owed after it.
bool XmlTokenizer::ScanSkipped() {
    for (;;) {
        if (cursor_ >= buffer_.size()) {
            MarkTokenStart();  // skipped bytes need not stay in the buffer
            // At the end of the input Fill returns false but has just added the NUL. The second
            // test lets the loop go on to that byte, which then fails as a forbidden control.
            if (!Fill() && cursor_ >= buffer_.size()) {
                MakeError();
                return true;
            }
            continue;
        }
        const auto b = static_cast<unsigned char>(buffer_[cursor_]);
        if (IsForbiddenControl(b)) {
            MarkTokenStart();
            MakeError();
            return true;
        }
        switch (condition_) {
            case Condition::Comment:
                if (b == '-' && Peek(1) == '-' && Peek(2) == '>') {
                    cursor_ += 3;
                    condition_ = Condition::Content;
                    return false;
                }
                break;
            case Condition::ProcessingInstruction:
                if (b == '?' && Peek(1) == '>') {
                    cursor_ += 2;
                    condition_ = Condition::Content;
                    return false;
                }
                break;
            default:  // DOCTYPE
                if (b == '>') {
                    cursor_ += 1;
                    condition_ = Condition::Content;
                    return false;
                }
                // A DOCTYPE with an internal subset is refused, so a document cannot declare
                // entities of its own; the five in ScanReference are the whole set.
                if (b == '[') {
                    MarkTokenStart();
                    MakeError();
                    return true;
                }
                break;
        }
        ++cursor_;
    }
}

void XmlTokenizer::Next() {
    text_.clear();
    errorOffset_ = 0;
    for (;;) {
        MarkTokenStart();
        bool produced = false;
        switch (condition_) {
            case Condition::Start:
                Ensure(4);
                // This must follow Ensure: Fill limits its reads to the magic only while the
                // condition is Start. Set earlier, a whole block would be read, and the binary
                // reader would find the file too far on.
                condition_ = Condition::Content;
                if (buffer_.size() - cursor_ >= 4 && buffer_.compare(cursor_, 4, "BXML") == 0) {
                    cursor_ += 4;
                    kind_ = XmlTokenKind::BinaryMagic;
                    return;
                }
                if (buffer_.size() - cursor_ >= 3 &&
                    buffer_.compare(cursor_, 3, "\xEF\xBB\xBF") == 0)
                    cursor_ += 3;
                break;
            case Condition::Content:
                produced = ScanContent();
                break;
            case Condition::CData:
                produced = ScanCData();
                break;
            case Condition::InTag:
                produced = ScanInTag();
                break;
            case Condition::DoubleQuoted:
                produced = ScanQuoted('"');
                break;
            case Condition::SingleQuoted:
                produced = ScanQuoted('\'');
                break;
            case Condition::Comment:
            case Condition::ProcessingInstruction:
            case Condition::Doctype:
                produced = ScanSkipped();
                break;
        }
        if (produced) return;
    }
}

// Expects the tokenizer just behind the element's StartTagName, and on success leaves it on the
// first token after the element. <a>x<b/>y</a> gives a the child b and the runs "x" and "y". On
// failure the part read so far stays in the tree.
bool ReadXmlElement(xml_tag& element, XmlTokenizer& tokenizer, bool preserve, uint32_t depth) {
    bool ownPreserve = preserve;
    // Start tag.
    for (;;) {
        const XmlTokenKind kind = tokenizer.Kind();
        if (kind == XmlTokenKind::AttributeName) {
            auto [slot, inserted] = element.Attributes.try_emplace(tokenizer.Name());
            // A second attribute of the same name fails the load instead of replacing the first
            // value.
            if (!inserted) return false;
            tokenizer.Advance();
            if (tokenizer.Kind() != XmlTokenKind::ValueStart) return false;
            tokenizer.Advance();
            std::u16string& value = slot->second;
            while (tokenizer.Kind() == XmlTokenKind::Text) {
                if (value.empty())
                    value.swap(tokenizer.TextValue());
                else
                    value += tokenizer.TextValue();
                tokenizer.Advance();
            }
            // The current token is already the one after the value, but the content is not scanned
            // yet, so the switch comes in time for it. Other values change nothing: an element
            // inside a preserving one keeps its white space even with "default".
            if (std::string_view(slot->first) == "xml:space" && value == u"preserve") {
                ownPreserve = true;
                tokenizer.preserve = true;
            }
            continue;
        }
        if (kind == XmlTokenKind::EmptyElementEnd) {
            tokenizer.preserve = preserve;  // in force again right after the element
            tokenizer.Advance();
            return true;
        }
        if (kind != XmlTokenKind::StartTagEnd) return false;
        tokenizer.Advance();
        break;
    }
    // Content and end tag.
    for (;;) {
        switch (tokenizer.Kind()) {
            case XmlTokenKind::Text: {
                // The last run is the one behind the newest child, so text split over several
                // tokens by references, comments or CDATA sections joins up there.
                std::u16string& run = element.Text.back();
                if (run.empty())
                    run.swap(tokenizer.TextValue());
                else
                    run += tokenizer.TextValue();
                tokenizer.Advance();
                break;
            }
            case XmlTokenKind::StartTagName: {
                if (depth >= kMaxXmlDepth) return false;
                auto child = std::make_unique<xml_tag>(tokenizer.Name());
                child->Parent = &element;
                // The reference stays good while Children grows, as the vector moves the pointers
                // and not the elements.
                xml_tag& added = *child;
                element.Children.push_back(std::move(child));
                // Added together with the child to keep one run more than children; the text after
                // the child's end tag goes into it.
                element.Text.emplace_back();
                tokenizer.Advance();
                if (!ReadXmlElement(added, tokenizer, ownPreserve, depth + 1)) return false;
                break;
            }
            case XmlTokenKind::EndTagName:
                if (tokenizer.Name() != element.Name) return false;
                tokenizer.Advance();
                if (tokenizer.Kind() != XmlTokenKind::StartTagEnd) return false;
                tokenizer.preserve = preserve;  // in force again right after the end tag
                tokenizer.Advance();
                return true;
            // The end of the input inside an element arrives here as well as Error tokens, so a
            // truncated document fails.
            default:
                return false;
        }
    }
}
