/*
 * Turns an error chain into text for people and into a byte block, and rebuilds a chain from such
 * a block. Both outputs walk the records by their next pointers and ask each record's kind for its
 * text, its comma-separated field names and each field's value, so they need no knowledge of the
 * concrete kinds. Reading goes through a bounded cursor; each record is first assembled in a
 * growable buffer and then copied into one allocation. Rebuilt records share a single kind whose
 * functions look values up through offsets stored behind the common header, so they can be printed
 * or serialized again like other records.
 */
#include "core/error_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "core/thread.h"

namespace Common {
namespace {

constexpr unsigned char kFormatTag = 0x01;
// The tag byte plus the 12 bytes of kRecordHead: 1 + 12 = 13. Passing this check does not prove
// that a record is complete, because its text and entries are checked while they are read.
constexpr uint32_t kMinimumLength = 13;
constexpr size_t kRecordHead = 12;  // code and site id

// ---------------------------------------------------------------------------------------------
// Text.

void AppendWidened(std::u16string& out, std::string_view bytes) {
    // Each byte becomes one UTF-16 unit without decoding. The cast matters where char is signed:
    // byte 0xE9 would otherwise be sign-extended to 0xFFE9 instead of becoming 0x00E9.
    for (const char c : bytes) out.push_back(static_cast<unsigned char>(c));
}

void AppendMessage(std::u16string& out, MessageId id) {
    const char16_t* text = GetMessageText(id);
    if (text) out += text;
}

void AppendHex(std::u16string& out, uint64_t value) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
    AppendWidened(out, buffer);
}

// Appends text with every line feed continued as "\n| ".
void AppendContinued(std::u16string& out, const std::u16string& text) {
    for (const char16_t unit : text) {
        if (unit == u'\n')
            out += u"\n| ";
        else
            out.push_back(unit);
    }
}

// "\n| " + label + ": ".
void AppendLabel(std::u16string& out, MessageId label) {
    out += u"\n| ";
    AppendMessage(out, label);
    out += u": ";
}

// Calls f for every non-empty name of a comma-separated list.
template <typename F>
void ForEachName(const char* names, F f) {
    if (!names) return;
    std::string_view rest(names);
    while (!rest.empty()) {
        // The last name has no comma after it, so comma is npos and substr takes the whole rest.
        // For "a,,b" the calls are f("a") and f("b"); the empty piece between the commas is
        // skipped.
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (!name.empty()) f(std::string(name));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

// For a level outside 1 to 5 the returned id is a mere filler and known is false; the caller must
// test known before using the id. RecordToText then prints the number itself, such as "7".
MessageId TraceLevelName(uint8_t level, bool& known) {
    known = true;
    switch (level) {
        case 1:
            return Msg::TraceLevelDebug;
        case 2:
            return Msg::TraceLevelInformation;
        case 3:
            return Msg::TraceLevelWarning;
        case 4:
            return Msg::TraceLevelError;
        case 5:
            return Msg::TraceLevelCritical;
        default:
            known = false;
            return Msg::TraceLevelDebug;
    }
}

// Accepts a null record, which stands for an empty error: code and site print as 0x0, the optional
// trace level and channel still appear, and the function returns before it would need a kind.
std::u16string RecordToText(const ErrorRecord* record, bool first, uint8_t traceLevel,
                            const char* channel) {
    std::u16string out;
    if (first) {
        AppendMessage(out, Msg::ErrorLabel);
    } else {
        out += u"\n| ";
        AppendMessage(out, Msg::ErrorLabelLower);
    }
    out += u" ";
    AppendHex(out, record ? record->code : 0);

    std::u16string text;
    if (record) record->kind->Text(record, text);
    if (!text.empty()) {
        out += u": ";
        AppendContinued(out, text);
    }

    if (traceLevel != kNoTraceLevel) {
        AppendLabel(out, Msg::TraceLevelLabel);
        bool known = false;
        const MessageId name = TraceLevelName(traceLevel, known);
        if (known) {
            AppendMessage(out, name);
        } else {
            // Three digits and the NUL fit easily, since a uint8_t has at most three decimal
            // digits.
            char buffer[8];
            snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(traceLevel));
            AppendWidened(out, buffer);
        }
    }
    if (channel && *channel) {
        AppendLabel(out, Msg::ChannelLabel);
        AppendWidened(out, channel);
    }

    const ErrorLocation location = record ? record->location : ErrorLocation{};
    AppendLabel(out, Msg::LineLabel);
    AppendHex(out, location.site);
    if (location.file) {
        AppendLabel(out, Msg::FileLabel);
        AppendWidened(out, location.file);
        char buffer[16];
        snprintf(buffer, sizeof buffer, ":%u", location.line);
        AppendWidened(out, buffer);
    }
    if (location.function) {
        AppendLabel(out, Msg::FunctionLabel);
        AppendWidened(out, location.function);
    }

    if (!record) return out;
    // The kind is asked for a wide text first, then a narrow one, and a null answer means the
    // field is not of that type. What is left is printed as a hexadecimal number.
    // WriteErrorRecords asks in the same order, so both forms agree on a field's type.
    ForEachName(record->kind->FieldNames(record), [&](const std::string& name) {
        out += u"\n| ";
        AppendWidened(out, name);
        out += u": ";
        if (const char16_t* wide = record->kind->WideParam(record, name.c_str())) {
            AppendContinued(out, wide);
        } else if (const char* narrow = record->kind->StringParam(record, name.c_str())) {
            AppendContinued(out, MakeUString(narrow));
        } else {
            AppendHex(out, record->kind->NumberParam(record, name.c_str()));
        }
    });
    return out;
}

// ---------------------------------------------------------------------------------------------
// Byte form.

// A growable byte buffer; it grows to the larger of the needed length and one and a half times
// its capacity.
class DynamicBuffer {
  public:
    DynamicBuffer() = default;
    DynamicBuffer(const DynamicBuffer&) = delete;
    DynamicBuffer& operator=(const DynamicBuffer&) = delete;

    // Copies the bytes to the end (null data: that many zero bytes). Throws std::bad_alloc.
    void Append(const void* data, size_t length) {
        // Reserve may free the old block before the copy below, so data must not point into this
        // buffer.
        Reserve(length_ + length);
        if (data)
            std::memcpy(data_.get() + length_, data, length);
        else
            std::memset(data_.get() + length_, 0, length);
        length_ += length;
    }
    void AppendByte(unsigned char byte) { Append(&byte, 1); }
    void AppendString(std::string_view text) {
        Append(text.data(), text.size());
        AppendByte(0);
    }
    template <typename T>
    void AppendLittleEndian(T value) {
        // Shifting the value instead of copying its memory makes the result independent of the
        // host's byte order: 0x01020304 gives the bytes 04 03 02 01.
        unsigned char bytes[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        Append(bytes, sizeof bytes);
    }
    // Overwrites bytes already appended.
    void WriteAt(size_t position, const void* data, size_t length) {
        // There is no growth and no bounds check here: position + length must not exceed Size().
        // ReadRecord uses it to fill in offsets whose space it has appended beforehand.
        std::memcpy(data_.get() + position, data, length);
    }
    size_t Size() const { return length_; }
    unsigned char* Data() { return data_.get(); }
    // Hands the block (made with new[]) to the caller.
    unsigned char* Release() { return data_.release(); }

  private:
    void Reserve(size_t needed) {
        if (needed <= capacity_) return;
        // With a capacity of 100, a need of 101 grows to 150 and a need of 400 grows to exactly
        // 400. The new block is allocated and filled before it replaces the old one, so a failed
        // allocation leaves the buffer as it was.
        size_t capacity = capacity_ + capacity_ / 2;
        if (capacity < needed) capacity = needed;
        std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
        if (length_) std::memcpy(grown.get(), data_.get(), length_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }

    std::unique_ptr<unsigned char[]> data_;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// A null record writes the tag alone, which DeserializeError takes as success. The layout written
// here must stay in step with ReadRecord, which relies on the order of the parts.
void WriteErrorRecords(DynamicBuffer& buffer, const ErrorRecord* record) {
    buffer.AppendByte(kFormatTag);
    for (; record; record = record->next) {
        const ErrorKind* kind = record->kind;
        buffer.AppendLittleEndian<uint32_t>(record->code);
        buffer.AppendLittleEndian<uint64_t>(record->location.site);
        std::u16string text;
        kind->Text(record, text);
        std::string utf8;
        Utf16ToUtf8(utf8, text.c_str());
        buffer.AppendString(utf8);
        ForEachName(kind->FieldNames(record), [&](const std::string& name) {
            buffer.AppendString(name);
            if (const char16_t* wide = kind->WideParam(record, name.c_str())) {
                buffer.AppendByte('W');
                std::string value;
                Utf16ToUtf8(value, wide);
                buffer.AppendString(value);
            } else if (const char* narrow = kind->StringParam(record, name.c_str())) {
                buffer.AppendByte('A');
                buffer.AppendString(narrow);
            } else {
                buffer.AppendByte('N');
                buffer.AppendLittleEndian<uint64_t>(kind->NumberParam(record, name.c_str()));
            }
        });
        // The location follows the ordinary parameters as entries under reserved names, which
        // ReadRecord diverts into the record's location instead of storing them as parameters.
        // Absent parts are left out and come back as the defaults of ErrorLocation.
        if (record->location.file) {
            buffer.AppendString("$file");
            buffer.AppendByte('A');
            buffer.AppendString(record->location.file);
        }
        if (record->location.function) {
            buffer.AppendString("$func");
            buffer.AppendByte('A');
            buffer.AppendString(record->location.function);
        }
        if (record->location.line != 0) {
            buffer.AppendString("$line");
            buffer.AppendByte('N');
            buffer.AppendLittleEndian<uint64_t>(record->location.line);
        }
        // An empty name ends the record. This cannot be confused with an entry, because
        // ForEachName skips empty names and the location names are not empty.
        buffer.AppendByte(0);
    }
}

// File and function names of rebuilt records: one copy per distinct string for the rest of the
// process (records may outlive any static destructor, so the set is never freed).
const char* Intern(std::string_view text) {
    // Pointers handed out stay valid because a std::set does not move its elements when others are
    // inserted. The transparent std::less<> lets find compare a string_view directly, so a string
    // is built just for a new name.
    static Mutex lock;
    static auto* strings = new std::set<std::string, std::less<>>;
    MutexGuard guard(lock);
    auto found = strings->find(text);
    if (found == strings->end()) found = strings->emplace(text).first;
    return found->c_str();
}

// Rebuilt record layout after the common header: the name-list offset, one value offset per
// stored parameter, the UTF-16 text, the name list, then the values (each a type byte and its
// value; a "W" value is placed so that its UTF-16 text is aligned).
constexpr size_t kNameListField = sizeof(ErrorRecord);
// With two parameters the value offsets take 8 bytes from here, and the text begins at
// kValueOffsets + 8. All stored offsets count from the start of the record, not from the end of
// its header.
constexpr size_t kValueOffsets = kNameListField + sizeof(uint32_t);

uint32_t ReadU32(const ErrorRecord* record, size_t at) {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(record) + at, sizeof value);
    return value;
}

// The stored value of `name` when its type byte is `type`, or null.
const unsigned char* StoredParam(const ErrorRecord* record, const char* name, char type) {
    if (!name) return nullptr;
    const auto* base = reinterpret_cast<const unsigned char*>(record);
    // The number of parameters is not stored; it follows from where the text begins. If the text
    // lies at kValueOffsets + 12, there are 12 / 4 = 3 offsets. The text must therefore stay
    // directly behind the offset table.
    const size_t count = (static_cast<size_t>(record->text) - kValueOffsets) / sizeof(uint32_t);
    std::string_view names(reinterpret_cast<const char*>(base + ReadU32(record, kNameListField)));
    for (size_t i = 0; i < count; ++i) {
        const size_t comma = names.find(',');
        // The i-th name belongs to the i-th offset. The first match decides: if its type differs,
        // the result is null and a later entry of the same name is not tried.
        if (names.substr(0, comma) == name) {
            const unsigned char* value =
                base + ReadU32(record, kValueOffsets + i * sizeof(uint32_t));
            return *value == type ? value + 1 : nullptr;
        }
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return nullptr;
}

void RebuiltText(const ErrorRecord* record, std::u16string& out) {
    auto* text = static_cast<const char16_t*>(record->TextPointer());
    if (text)
        out.assign(text);
    else
        out.clear();
}

// Gives 0 both for a stored zero and for a name that is missing or has another type. The value is
// copied out with memcpy because it follows a type byte and may be unaligned.
uint64_t RebuiltNumber(const ErrorRecord* record, const char* name) {
    const unsigned char* value = StoredParam(record, name, 'N');
    uint64_t number = 0;
    if (value) std::memcpy(&number, value, sizeof number);
    return number;
}

// The pointer leads into the record itself and is valid only as long as the record lives.
const char* RebuiltString(const ErrorRecord* record, const char* name) {
    return reinterpret_cast<const char*>(StoredParam(record, name, 'A'));
}

const char16_t* RebuiltWide(const ErrorRecord* record, const char* name) {
    return reinterpret_cast<const char16_t*>(StoredParam(record, name, 'W'));
}

const char* RebuiltFieldNames(const ErrorRecord* record) {
    return reinterpret_cast<const char*>(record) + ReadU32(record, kNameListField);
}

// A rebuilt body is addressed by offsets and owns no other memory, and the location names come
// from Intern, so the plain free and clone functions are enough. The entries must keep the member
// order of ErrorKind.
constexpr ErrorKind kRebuiltKind = {ErrorKind::PlainFree, ErrorKind::PlainClone, RebuiltText,
                                    RebuiltNumber,        RebuiltString,         RebuiltWide,
                                    RebuiltFieldNames};

// A bounded reader over the block.
struct Cursor {
    const unsigned char* at;
    const unsigned char* end;

    size_t Left() const { return static_cast<size_t>(end - at); }
    // The NUL-terminated text at the cursor, moving behind its NUL; false when no NUL follows.
    bool String(std::string_view& text) {
        // The search is limited to the bytes left, so a missing NUL is reported instead of being
        // sought beyond the block. The resulting view refers to the block without copying, and a
        // failed call leaves the cursor where it was.
        const void* nul = std::memchr(at, 0, Left());
        if (!nul) return false;
        const auto* stop = static_cast<const unsigned char*>(nul);
        text = std::string_view(reinterpret_cast<const char*>(at), static_cast<size_t>(stop - at));
        at = stop + 1;
        return true;
    }
    template <typename T>
    T LittleEndian() {
        // Does not check the bounds: the caller must have seen at least sizeof(T) bytes left. The
        // cast before the shift is needed because a byte would be promoted to int, too narrow for
        // the upper half of a 64-bit value.
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(at[i]) << (8 * i);
        at += sizeof(T);
        return value;
    }
};

// The name and text are views into the caller's block, so an entry must not outlive it. ReadRecord
// copies them into the new record's body before it returns.
struct Entry {
    std::string_view name;
    char type;
    std::string_view text;  // A and W
    std::u16string wide;    // W, converted
    uint64_t number = 0;    // N
};

// Reads one record at the cursor into a new private record (count 0), or null when the
// reading must stop.
ErrorRecord* ReadRecord(Cursor& cursor) {
    // The loop in DeserializeError has checked that kRecordHead bytes are left, which covers this
    // code and the site id below.
    const uint32_t code = cursor.LittleEndian<uint32_t>();
    // Code 0 means success and cannot head a record, so the chain ends here.
    if (code == 0) return nullptr;
    const uint64_t site = cursor.LittleEndian<uint64_t>();
    std::string_view utf8;
    if (!cursor.String(utf8)) return nullptr;
    std::u16string text;
    if (!Utf8ToUtf16(text, utf8.data(), utf8.size())) return nullptr;

    ErrorLocation location;
    location.site = site;
    std::vector<Entry> stored;
    for (;;) {
        Entry entry;
        if (!cursor.String(entry.name)) return nullptr;
        if (entry.name.empty()) break;
        // From the name's NUL on, room for the type byte.
        if (cursor.Left() < 1) return nullptr;
        entry.type = static_cast<char>(*cursor.at++);
        if (entry.type == 'A' || entry.type == 'W') {
            if (!cursor.String(entry.text)) return nullptr;
        } else if (entry.type == 'N') {
            if (cursor.Left() < 8) return nullptr;
            entry.number = cursor.LittleEndian<uint64_t>();
        } else {
            return nullptr;
        }
        // Both name and type must match: a "$line" entry of type "A" is kept as an ordinary
        // parameter. If a location entry is repeated, the last one wins, while for repeated
        // parameters StoredParam finds the first.
        if (entry.type == 'A' && entry.name == "$file") {
            location.file = Intern(entry.text);
        } else if (entry.type == 'A' && entry.name == "$func") {
            location.function = Intern(entry.text);
        } else if (entry.type == 'N' && entry.name == "$line") {
            location.line = static_cast<uint32_t>(entry.number);
        } else {
            // The writer never makes such a name; it would break the comma-separated name list.
            if (entry.name.find(',') != std::string_view::npos) return nullptr;
            if (entry.type == 'W' && !Utf8ToUtf16(entry.wide, entry.text.data(), entry.text.size()))
                return nullptr;
            stored.push_back(std::move(entry));
        }
    }

    // The body begins with zeroed space as large as the common header, so that an offset in the
    // buffer equals the offset in the finished record. The value offsets and the name-list offset
    // are filled in once their targets are placed.
    DynamicBuffer body;
    body.Append(nullptr, kValueOffsets + stored.size() * sizeof(uint32_t));
    const size_t textAt = body.Size();
    body.Append(text.c_str(), (text.size() + 1) * sizeof(char16_t));
    const uint32_t nameListAt = static_cast<uint32_t>(body.Size());
    for (size_t i = 0; i < stored.size(); ++i) {
        if (i) body.AppendByte(',');
        body.Append(stored[i].name.data(), stored[i].name.size());
    }
    body.AppendByte(0);
    body.WriteAt(kNameListField, &nameListAt, sizeof nameListAt);
    for (size_t i = 0; i < stored.size(); ++i) {
        const Entry& entry = stored[i];
        // The UTF-16 text of a "W" value starts at an even offset.
        if (entry.type == 'W' && body.Size() % 2 == 0) body.AppendByte(0);
        // Taken after the padding, so it points at the type byte. For a "W" value at size 40, one
        // zero byte is added, the type byte lands at 41 and the text at the even offset 42. An odd
        // size needs no padding.
        const auto valueAt = static_cast<uint32_t>(body.Size());
        body.WriteAt(kValueOffsets + i * sizeof(uint32_t), &valueAt, sizeof valueAt);
        body.AppendByte(static_cast<unsigned char>(entry.type));
        // The number is stored in the host's byte order, unlike in the byte form, because
        // RebuiltNumber copies it back with a plain memcpy.
        if (entry.type == 'N')
            body.Append(&entry.number, sizeof entry.number);
        else if (entry.type == 'A')
            body.AppendString(entry.text);
        else
            body.Append(entry.wide.c_str(), (entry.wide.size() + 1) * sizeof(char16_t));
    }

    // Allocated after all the steps that build the body, so an exception while building cannot
    // leave a record without an owner.
    ErrorRecord* record = AllocateErrorRecord(body.Size(), code, &kRebuiltKind, location);
    if (!record) return nullptr;
    // Copies just the part behind the common header; copying from offset 0 would overwrite the new
    // record's header with the buffer's zeros.
    std::memcpy(reinterpret_cast<unsigned char*>(record) + sizeof(ErrorRecord),
                body.Data() + sizeof(ErrorRecord), body.Size() - sizeof(ErrorRecord));
    record->text = textAt;
    return record;
}

// The location is a parameter so that each return in DeserializeError reports its own line rather
// than this one.
Error DamagedError(ErrorLocation location) {
    return Error(kDamagedErrorCode, Msg::ErrorInformationDamaged, location);
}

}  // namespace

std::u16string ErrorRecordToText(const Error& error, bool first, uint8_t traceLevel,
                                 const char* channel) {
    return RecordToText(error.Record(), first, traceLevel, channel);
}

std::u16string ErrorToText(const Error& error) {
    const ErrorRecord* record = error.Record();
    if (!record || record->code == 0) return GetMessageText(Msg::SuccessLabel);
    std::u16string out = RecordToText(record, true, kNoTraceLevel, nullptr);
    for (record = record->next; record && record->code != 0; record = record->next) {
        // RecordToText starts a later record with a line feed of its own, so this bar stays alone
        // on its line as a separator. A record with code 0 ends the output even if others follow
        // it.
        out += u"\n|";
        out += RecordToText(record, false, kNoTraceLevel, nullptr);
    }
    return out;
}

unsigned char* SerializeError(const Error& error, uint32_t* length) {
    // The buffer owns the block until Release, so an exception during writing frees it.
    DynamicBuffer buffer;
    WriteErrorRecords(buffer, error.Record());
    if (length) *length = static_cast<uint32_t>(buffer.Size());
    return buffer.Release();
}

Error DeserializeError(const unsigned char* block, uint32_t length) {
    // Nothing at all, or the writer's form of success: the tag alone.
    if (!block || length == 0 || (length == 1 && block[0] == kFormatTag)) return Error();
    // Bytes from which no record can be read must never pass for success.
    if (length < kMinimumLength || block[0] != kFormatTag) return DamagedError(ERROR_LOCATION());
    // The error owns the first record and, through the next pointers, those behind it; last merely
    // marks the tail for linking.
    Error error;
    ErrorRecord* last = nullptr;
    Cursor cursor{block + 1, block + length};
    try {
        // Fewer than 12 bytes at the end cannot hold a record head and are ignored. A record that
        // fails to parse also ends the loop, since the start of the following one is then unknown.
        while (cursor.Left() >= kRecordHead) {
            ErrorRecord* record = ReadRecord(cursor);
            if (!record) break;
            if (!last) {
                error = Error::FromRecord(record);
            } else {
                // Still private to this chain: its predecessor holds the one reference.
                record->refs = 1;
                last->next = record;
            }
            last = record;
        }
    } catch (const std::bad_alloc&) {
        // Keep the records completed so far.
        if (!last) return Error::FromRecord(GetOutOfMemoryErrorRecord());
    }
    // Also reached after memory ran out with at least one record complete, in which case the
    // shortened chain is returned.
    return last ? error : DamagedError(ERROR_LOCATION());
}

const ErrorKind* RebuiltErrorKind() noexcept {
    return &kRebuiltKind;
}

std::string ErrorPlaceAndReason(const Error& error) {
    std::string place;
    std::string reason;
    // Path and reason are sought independently and may come from different records: an outer
    // record can name the file while a deeper one holds the POSIX reason. For each, the first
    // non-empty value is kept.
    for (const ErrorRecord* record = error.Record(); record != nullptr; record = record->next) {
        if (place.empty()) {
            const char* path = record->kind->StringParam(record, "path");
            if (path == nullptr) path = record->kind->StringParam(record, "path1");
            if (path != nullptr) place = path;
        }
        if (reason.empty() && record->code == kPosixErrorCode) {
            std::u16string text;
            record->kind->Text(record, text);
            reason = ConvertToUtf8(text);
        }
    }
    // At least one of the two is empty here, so joining them gives the other one alone, or an
    // empty string, without a stray ": ".
    if (place.empty() || reason.empty()) return place + reason;
    return place + ": " + reason;
}

std::string ErrorUserText(const Error& error) {
    std::string text = ConvertToUtf8(error.Text());
    const std::string place = ErrorPlaceAndReason(error);
    // With the text "Cannot open." and the place "/a: Denied" the result is "Cannot open. (/a:
    // Denied)"; with no text it is "(/a: Denied)", without a leading space.
    if (!place.empty()) text += (text.empty() ? "" : " ") + ("(" + place + ")");
    return text;
}

}  // namespace Common
