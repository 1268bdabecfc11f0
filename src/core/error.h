#pragma once

// Errors of the whole system: a Common::Error is a small value referring to a chain of
// reference-counted, immutable-once-shared records. The first record is the error itself, the
// records behind it its cause, the cause's cause and so on. An empty chain means success.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error_location.h"
#include "core/message_id.h"

namespace Common {

// Codes of this layer (facility 0).
inline constexpr uint32_t kPosixErrorCode = 0xfff1;
inline constexpr uint32_t kOutOfMemoryErrorCode = 0xfff2;

// The module tag every core record answers for the parameter "$module".
inline constexpr const char kModuleTag[] = "agentsetup_Fleetmark_lxa64_40077";

struct ErrorRecord;

// What a record can say about itself; every kind fills all seven operations.
struct ErrorKind {
    // Releases the record's block.
    void (*Free)(ErrorRecord* record);
    // A private copy with count 1 and no cause, or null when memory is short.
    ErrorRecord* (*Clone)(const ErrorRecord* record);
    // Writes the record's message text into out (empty when it has none).
    void (*Text)(const ErrorRecord* record, std::u16string& out);
    // The named number parameter, or 0 when the kind has none of that name.
    uint64_t (*NumberParam)(const ErrorRecord* record, const char* name);
    // The named narrow parameter, or null.
    const char* (*StringParam)(const ErrorRecord* record, const char* name);
    // The named UTF-16 parameter, or null.
    const char16_t* (*WideParam)(const ErrorRecord* record, const char* name);
    // Comma-separated names of the record's parameters, without blanks.
    const char* (*FieldNames)(const ErrorRecord* record);

    // Shared operations for the kinds of every subsystem.
    static uint64_t NoNumberParam(const ErrorRecord* record, const char* name);
    static const char16_t* NoWideParam(const ErrorRecord* record, const char* name);
    // kModuleTag for "$module", null for any other name.
    static const char* ModuleParam(const ErrorRecord* record, const char* name);
    static void PlainFree(ErrorRecord* record);
    // The UTF-16 text of the record's text reference (empty when none).
    static void WideText(const ErrorRecord* record, std::u16string& out);
    // Copies `size` bytes of the block (inline texts travel, catalogue references stay).
    static ErrorRecord* PlainClone(const ErrorRecord* record);
};

// The fixed header of every record; kind-specific inline data follows it in the same block.
struct ErrorRecord {
    int64_t refs;  // changed only through std::atomic_ref
    uint32_t code;
    ErrorRecord* next;
    const ErrorKind* kind;
    ErrorLocation location;
    // Total size of the block; the POSIX kind keeps its saved errno here instead.
    uint32_t size;
    // 0: no text; below size: offset of the inline text from the record's start; otherwise the
    // address of a text outside the record (a catalogue message).
    uint64_t text;

    // The record's text reference resolved to a pointer, or null.
    const void* TextPointer() const { return ResolveReference(text); }
    // Resolves a reference field of this record by the rule of `text`.
    const void* ResolveReference(uint64_t ref) const;
};

class Error {
public:
    // Success.
    Error() noexcept = default;
    // A record with no text. Code 0 gives success.
    Error(uint32_t code, ErrorLocation location) noexcept;
    // A record with a narrow text (null: no text). Code 0 gives success.
    Error(uint32_t code, const char* text, ErrorLocation location) noexcept;
    // A record with a UTF-16 text (null: no text); catalogue texts are referenced, others
    // copied. Code 0 gives success.
    Error(uint32_t code, const char16_t* text, ErrorLocation location) noexcept;
    // A record whose text is the catalogue message `message` of the current language.
    Error(uint32_t code, MessageId message, ErrorLocation location) noexcept;

    Error(const Error& other) noexcept;
    Error& operator=(const Error& other) noexcept;
    // Not virtual: derived error classes add no data.
    ~Error();

    // Makes other's chain the cause of this error, replacing any earlier cause of the first
    // record; a shared first record is copied first. On a failed copy nothing changes.
    Error& SetCause(const Error& other) noexcept;

    // The first record's code, or 0 for success.
    uint32_t Code() const noexcept { return record_ ? record_->code : 0; }
    // True when the error holds no record.
    bool IsSuccess() const noexcept { return record_ == nullptr; }
    // The first record, or null for success.
    const ErrorRecord* Record() const noexcept { return record_; }
    // True when some record of the chain has the code.
    bool HasCode(uint32_t code) const noexcept;

    // The first record's text (empty for success or a record without text).
    std::u16string Text() const;
    // The first record's named number parameter, or 0.
    uint64_t NumberParam(const char* name) const;
    // The first record's named narrow parameter, or null.
    const char* StringParam(const char* name) const;
    // The first record's named UTF-16 parameter, or null.
    const char16_t* WideParam(const char* name) const;
    // The first record's parameter names, or "" for success.
    const char* FieldNames() const;

    // An error holding `record` as its first record (taking one reference; null: success).
    // For the error kinds of other subsystems.
    static Error FromRecord(ErrorRecord* record) noexcept;
    // The process-wide success value.
    static const Error& Success() noexcept;

protected:
    // Derived classes may override it to mark their type; it does nothing.
    virtual void Anchor() const noexcept {}

private:
    ErrorRecord* record_ = nullptr;
};

// Makes a POSIX record (code 0xfff1, NumberParam "code" = errnum, text = strerror) the cause of
// `error`, as SetCause does. Returns `error`.
Error& AddPosixError(Error& error, int errnum) noexcept;

// The record of a kind with one extra parameter: a second reference field (encoded like the
// text reference) behind the header, then the inline text and the inline extra value.
struct ErrorRecordWithExtra : ErrorRecord {
    uint64_t extra;

    // The extra value resolved to a pointer, or null.
    const void* ExtraPointer() const { return ResolveReference(extra); }
};

// The record of a kind with two extra parameters: a third reference field behind the second.
struct ErrorRecordWithTwoExtras : ErrorRecordWithExtra {
    uint64_t extra2;

    // The second extra value resolved to a pointer, or null.
    const void* Extra2Pointer() const { return ResolveReference(extra2); }
};

// An error of `kind` (whose records are ErrorRecordWithTwoExtras) with a UTF-16 text and two
// narrow extra values (null: absent), placed like the text. Code 0 gives success; a shortage
// gives the out-of-memory record.
Error MakeErrorWithTwoExtras(uint32_t code, const char16_t* text, const char* extra,
                             const char* extra2, const ErrorKind* kind,
                             ErrorLocation location) noexcept;

// An error of `kind` (whose records are ErrorRecordWithExtra) with a UTF-16 text and a narrow or
// UTF-16 extra value; each is referenced when it lies in the catalogue and copied otherwise.
// Code 0 gives success; a shortage gives the out-of-memory record.
Error MakeErrorWithExtra(uint32_t code, const char16_t* text, const char* extra,
                         const ErrorKind* kind, ErrorLocation location) noexcept;
Error MakeErrorWithExtra(uint32_t code, const char16_t* text, const char16_t* extra,
                         const ErrorKind* kind, ErrorLocation location) noexcept;

// A record with a UTF-16 text and a narrow token (StringParam "token"). Code 0 gives success.
Error MakeTokenError(uint32_t code, const char16_t* text, const char* token,
                     ErrorLocation location) noexcept;

// The same as the UTF-16-text constructor, made through the core's own derived error class.
Error MakeErrorImpl(uint32_t code, const char16_t* text, ErrorLocation location) noexcept;

// From `record` on, drops one reference of each record and frees those that reach zero; stops
// at the first record still referenced elsewhere.
void ReleaseErrorChain(ErrorRecord* record) noexcept;

// The shared record used when a record cannot be allocated; it is never freed.
ErrorRecord* GetOutOfMemoryErrorRecord() noexcept;

// Allocates a record block of `size` bytes (at least the header) with its header filled
// (count 0, no cause, no text), or null when memory is short. For the kinds of every subsystem.
ErrorRecord* AllocateErrorRecord(size_t size, uint32_t code, const ErrorKind* kind,
                                 ErrorLocation location) noexcept;

// Stores `text` in a record being built: a reference when it lies in the current catalogue,
// else an inline copy at `inlineOffset` of `bytes` bytes (terminating NUL included).
uint64_t PlaceErrorText(ErrorRecord* record, const void* text, size_t inlineOffset,
                        size_t bytes) noexcept;

// The number of inline bytes a text needs in a record: 0 for null or a catalogue text, else
// its length with the terminating NUL.
size_t InlineTextBytes(const char* text) noexcept;
size_t InlineTextBytes(const char16_t* text) noexcept;

namespace detail {
// The allocator of record blocks; tests replace it to simulate a memory shortage. Returns the
// previous one.
using RecordAllocator = void* (*)(size_t size);
RecordAllocator SetRecordAllocator(RecordAllocator allocator) noexcept;
}  // namespace detail

}  // namespace Common
