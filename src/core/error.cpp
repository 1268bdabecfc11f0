/*
 * Builds, shares and frees the record chains behind an Error. A factory or constructor measures
 * its texts, takes one zero-count block with header, text and extras, and places each text as an
 * offset or an outside address; the Error that receives the record then adds the first reference.
 * Questions about text and parameters go through the record's ErrorKind table, so callers need not
 * know its layout. Each record owns one reference to its cause, and a record with more than one
 * holder is cloned before its cause is changed. If a block cannot be had, the static out-of-memory
 * record takes its place.
 */
#include "core/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/catalogue.h"

namespace Common {
namespace {

void* DefaultAllocate(size_t size) { return std::malloc(size); }

// Replaceable through SetRecordAllocator. Blocks obtained here are given back with std::free in
// PlainFree, so a replacement must return memory that std::free accepts, or null.
std::atomic<detail::RecordAllocator> g_allocator{DefaultAllocate};

// Relaxed order is enough because a new reference is taken through one that already keeps the
// record alive, or on a record not yet shared.
void AddRef(ErrorRecord* record) noexcept {
    std::atomic_ref<int64_t>(record->refs).fetch_add(1, std::memory_order_relaxed);
}

// Acquire pairs with the release half of the decrement in ReleaseErrorChain: when SetCause sees 1
// here, the former holders have finished with the record and it may be written in place.
int64_t RefCount(ErrorRecord* record) noexcept {
    return std::atomic_ref<int64_t>(record->refs).load(std::memory_order_acquire);
}

// Counts units before the NUL, not bytes; InlineTextBytes turns the result into a byte size.
template <typename Char>
size_t Length(const Char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// Narrow text kind: each byte widened to the unit of the same value, no decoding.
void NarrowText(const ErrorRecord* record, std::u16string& out) {
    out.clear();
    // Reading as unsigned keeps bytes from 0x80 up positive: 0xE9 becomes 0x00E9, where a signed
    // char would be extended to 0xFFE9.
    auto* p = static_cast<const unsigned char*>(record->TextPointer());
    if (!p) return;
    for (; *p; ++p) out.push_back(static_cast<char16_t>(*p));
}

const char* ModuleFieldNames(const ErrorRecord*) { return "$module"; }

constexpr ErrorKind kPlainKind = {ErrorKind::PlainFree,     ErrorKind::PlainClone,
                                  ErrorKind::WideText,                 ErrorKind::NoNumberParam,
                                  ErrorKind::ModuleParam,   ErrorKind::NoWideParam,
                                  ModuleFieldNames};
constexpr ErrorKind kNarrowKind = {ErrorKind::PlainFree,   ErrorKind::PlainClone,
                                   NarrowText,             ErrorKind::NoNumberParam,
                                   ErrorKind::ModuleParam, ErrorKind::NoWideParam,
                                   ModuleFieldNames};
constexpr ErrorKind kWideKind = kPlainKind;

// POSIX kind: the saved errno lives in the size field; the block is always the bare header.
int SavedErrno(const ErrorRecord* record) { return static_cast<int>(record->size); }

// Converts the C library's message through the current C locale in two passes, first counting the
// wide characters and then filling a string of exactly that size. A message that cannot be decoded
// leaves out empty.
void PosixText(const ErrorRecord* record, std::u16string& out) {
    out.clear();
    char buffer[256];
    // The returned pointer is used rather than the buffer, since the GNU form of strerror_r may
    // answer with a static string and leave the buffer untouched.
    const char* message = strerror_r(SavedErrno(record), buffer, sizeof buffer);
    std::mbstate_t state{};
    const char* src = message;
    size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
    if (n == static_cast<size_t>(-1)) return;
    std::wstring wide(n, L'\0');
    src = message;
    state = std::mbstate_t{};
    std::mbsrtowcs(wide.data(), &src, n, &state);
    for (wchar_t c : wide) out.push_back(static_cast<char16_t>(static_cast<uint32_t>(c) & 0xFFFF));
}

uint64_t PosixNumberParam(const ErrorRecord* record, const char* name) {
    return name && std::strcmp(name, "code") == 0 ? static_cast<uint64_t>(SavedErrno(record)) : 0;
}

const char* PosixFieldNames(const ErrorRecord*) { return "code,$module"; }

// PlainClone cannot serve here because it trusts the size field: with errno 2 saved there it would
// allocate and copy only 2 bytes. This one copies the fixed header, and the errno travels with it.
ErrorRecord* PosixClone(const ErrorRecord* record) {
    auto* copy = static_cast<ErrorRecord*>(g_allocator.load()(sizeof(ErrorRecord)));
    if (!copy) return nullptr;
    std::memcpy(static_cast<void*>(copy), record, sizeof(ErrorRecord));
    copy->refs = 1;
    copy->next = nullptr;
    return copy;
}

constexpr ErrorKind kPosixKind = {ErrorKind::PlainFree,   PosixClone,
                                  PosixText,              PosixNumberParam,
                                  ErrorKind::ModuleParam, ErrorKind::NoWideParam,
                                  PosixFieldNames};

// Token kind: the narrow token is the extra value.
const char* TokenStringParam(const ErrorRecord* record, const char* name) {
    // The downcast is valid only for records allocated with the extra field, as MakeWithExtra
    // does; kTokenKind must not be put on a bare ErrorRecord.
    if (name && std::strcmp(name, "token") == 0)
        return static_cast<const char*>(
            static_cast<const ErrorRecordWithExtra*>(record)->ExtraPointer());
    return ErrorKind::ModuleParam(record, name);
}

const char* TokenFieldNames(const ErrorRecord*) { return "token,$module"; }

constexpr ErrorKind kTokenKind = {ErrorKind::PlainFree, ErrorKind::PlainClone,
                                  ErrorKind::WideText,             ErrorKind::NoNumberParam,
                                  TokenStringParam,     ErrorKind::NoWideParam,
                                  TokenFieldNames};

// The out-of-memory record starts with a reference of its own, so it is never freed.
ErrorRecord g_outOfMemory = {1, kOutOfMemoryErrorCode, nullptr, &kPlainKind, {},
                             sizeof(ErrorRecord), 0};

// Builds a one-text record of the given kind, or takes the out-of-memory record.
template <typename Char>
ErrorRecord* MakeTextRecord(uint32_t code, const Char* text, const ErrorKind* kind,
                            ErrorLocation location) {
    // Zero bytes means no text or a catalogue text. A narrow "abc" needs 4 bytes and a UTF-16
    // "abc" needs 8, and the inline copy starts directly behind the header.
    size_t bytes = InlineTextBytes(text);
    ErrorRecord* record = AllocateErrorRecord(sizeof(ErrorRecord) + bytes, code, kind, location);
    // The requested code and text are lost in this case; the caller gets kOutOfMemoryErrorCode
    // instead. Either record is returned without a reference for the caller, who must add one.
    if (!record) return GetOutOfMemoryErrorRecord();
    record->text = PlaceErrorText(record, text, sizeof(ErrorRecord), bytes);
    return record;
}

// Lays out header, text, then extra. With the UTF-16 text "ab" (6 bytes) and the narrow extra
// "xyz" (4 bytes), extraAt is textAt + 6 and the block ends at textAt + 10. A UTF-16 text takes an
// even number of bytes, so a UTF-16 extra behind it stays aligned.
template <typename Extra>
Error MakeWithExtra(uint32_t code, const char16_t* text, const Extra* extra,
                    const ErrorKind* kind, ErrorLocation location) {
    if (code == 0) return Error::Success();
    size_t textBytes = InlineTextBytes(text);
    size_t extraBytes = InlineTextBytes(extra);
    size_t textAt = sizeof(ErrorRecordWithExtra);
    size_t extraAt = textAt + textBytes;
    ErrorRecord* record = AllocateErrorRecord(extraAt + extraBytes, code, kind, location);
    if (!record) return Error::FromRecord(GetOutOfMemoryErrorRecord());
    auto* withExtra = static_cast<ErrorRecordWithExtra*>(record);
    // AllocateErrorRecord clears only the ErrorRecord header, so this field behind it is
    // indeterminate until set.
    withExtra->extra = 0;
    record->text = PlaceErrorText(record, text, textAt, textBytes);
    withExtra->extra = PlaceErrorText(record, extra, extraAt, extraBytes);
    return Error::FromRecord(record);
}

// Adds no data, so copying it into a plain Error, as MakeErrorImpl does on return, loses nothing.
class ErrorImpl : public Error {
public:
    using Error::Error;
};

}  // namespace

// Offset and address share one number: inline data starts behind the header, so an offset is never
// 0, and an outside address is expected to be no smaller than the block size. Offsets are relative
// to this record, which is why they stay right in a byte-wise clone.
const void* ErrorRecord::ResolveReference(uint64_t ref) const {
    if (ref == 0) return nullptr;
    if (ref < size) return reinterpret_cast<const char*>(this) + ref;
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(ref));
}

uint64_t ErrorKind::NoNumberParam(const ErrorRecord*, const char*) { return 0; }
const char16_t* ErrorKind::NoWideParam(const ErrorRecord*, const char*) { return nullptr; }
const char* ErrorKind::ModuleParam(const ErrorRecord*, const char* name) {
    return name && std::strcmp(name, "$module") == 0 ? kModuleTag : nullptr;
}
void ErrorKind::PlainFree(ErrorRecord* record) { std::free(record); }
void ErrorKind::WideText(const ErrorRecord* record, std::u16string& out) {
    auto* p = static_cast<const char16_t*>(record->TextPointer());
    if (p) out.assign(p);
    else out.clear();
}
ErrorRecord* ErrorKind::PlainClone(const ErrorRecord* record) {
    auto* copy = static_cast<ErrorRecord*>(g_allocator.load()(record->size));
    if (!copy) return nullptr;
    std::memcpy(static_cast<void*>(copy), record, record->size);
    copy->refs = 1;
    // The copied pointer carries no reference of its own; keeping it would make the cause be
    // released once too often.
    copy->next = nullptr;
    return copy;
}

// Null restores the malloc default. The exchange is atomic, but blocks already allocated are not
// affected.
detail::RecordAllocator detail::SetRecordAllocator(RecordAllocator allocator) noexcept {
    return g_allocator.exchange(allocator ? allocator : DefaultAllocate);
}

ErrorRecord* GetOutOfMemoryErrorRecord() noexcept { return &g_outOfMemory; }

ErrorRecord* AllocateErrorRecord(size_t size, uint32_t code, const ErrorKind* kind,
                                 ErrorLocation location) noexcept {
    // The upper limit comes from the 32-bit size field, which ResolveReference needs exact.
    // Callers treat this refusal like a memory shortage.
    if (size < sizeof(ErrorRecord) || size > UINT32_MAX) return nullptr;
    auto* record = static_cast<ErrorRecord*>(g_allocator.load()(size));
    if (!record) return nullptr;
    // Zeroing gives count 0, no cause and no text; bytes behind the header stay unset for the
    // caller to fill.
    std::memset(static_cast<void*>(record), 0, sizeof(ErrorRecord));
    record->code = code;
    record->kind = kind;
    record->location = location;
    record->size = static_cast<uint32_t>(size);
    return record;
}

// An empty text outside the catalogue still needs 1 byte for its NUL, so a result of 0 never
// stands for it.
size_t InlineTextBytes(const char* text) noexcept {
    if (!text || IsInCurrentCatalogue(text)) return 0;
    return Length(text) + 1;
}

size_t InlineTextBytes(const char16_t* text) noexcept {
    if (!text || IsInCurrentCatalogue(text)) return 0;
    return 2 * (Length(text) + 1);
}

// The bytes value must come from InlineTextBytes for the same text, because 0 with a non-null text
// selects storing the address. A text stored that way must outlive the record.
uint64_t PlaceErrorText(ErrorRecord* record, const void* text, size_t inlineOffset,
                        size_t bytes) noexcept {
    if (!text) return 0;
    if (bytes == 0) return reinterpret_cast<uintptr_t>(text);
    std::memcpy(reinterpret_cast<char*>(record) + inlineOffset, text, bytes);
    return inlineOffset;
}

// Walks in a loop, so a long chain costs no stack. For A, B, C with B also held elsewhere, A is
// freed, B drops from 2 to 1 and the walk ends, leaving C's count untouched because B still owns
// it.
void ReleaseErrorChain(ErrorRecord* record) noexcept {
    while (record) {
        if (std::atomic_ref<int64_t>(record->refs).fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        // Must be read before Free, which releases the block holding it.
        ErrorRecord* next = record->next;
        record->kind->Free(record);
        record = next;
    }
}

// The cast picks the UTF-16 overload; a bare nullptr would fit the narrow one equally well.
Error::Error(uint32_t code, ErrorLocation location) noexcept
    : Error(code, static_cast<const char16_t*>(nullptr), location) {}

Error::Error(uint32_t code, const char* text, ErrorLocation location) noexcept {
    if (code == 0) return;
    record_ = MakeTextRecord(code, text, &kNarrowKind, location);
    AddRef(record_);
}

Error::Error(uint32_t code, const char16_t* text, ErrorLocation location) noexcept {
    if (code == 0) return;
    record_ = MakeTextRecord(code, text, text ? &kWideKind : &kPlainKind, location);
    AddRef(record_);
}

// The catalogue is consulted only for a nonzero code.
Error::Error(uint32_t code, MessageId message, ErrorLocation location) noexcept
    : Error(code, code ? GetMessageText(message) : nullptr, location) {}

Error::Error(const Error& other) noexcept : record_(other.record_) {
    if (record_) AddRef(record_);
}

Error& Error::operator=(const Error& other) noexcept {
    ErrorRecord* incoming = other.record_;
    // Taking the new reference before dropping the old one keeps self-assignment from freeing the
    // record.
    if (incoming) AddRef(incoming);
    ReleaseErrorChain(record_);
    record_ = incoming;
    return *this;
}

Error::~Error() { ReleaseErrorChain(record_); }

// The cause's reference is taken first and then handed on to whichever field stores it. That also
// prevents a cycle: in e.SetCause(e) a sole record rises from 1 to 2, so it is cloned and the copy
// points to the original. A success value as other removes the existing cause.
Error& Error::SetCause(const Error& other) noexcept {
    ErrorRecord* cause = other.record_;
    if (cause) AddRef(cause);
    // Success has no record to hang a cause on, so the cause's chain becomes this error itself.
    if (!record_) {
        record_ = cause;
        return *this;
    }
    if (RefCount(record_) == 1) {
        // Private to this error: it may be written.
        ReleaseErrorChain(record_->next);
        record_->next = cause;
        return *this;
    }
    ErrorRecord* copy = record_->kind->Clone(record_);
    if (!copy) {
        // Gives back the reference taken at the top, which found no owner.
        ReleaseErrorChain(cause);
        return *this;
    }
    copy->next = cause;
    ReleaseErrorChain(record_);
    // The clone already starts with count 1, which is this error's reference, so none is added.
    record_ = copy;
    return *this;
}

bool Error::HasCode(uint32_t code) const noexcept {
    for (const ErrorRecord* r = record_; r; r = r->next)
        if (r->code == code) return true;
    return false;
}

std::u16string Error::Text() const {
    std::u16string text;
    if (record_) record_->kind->Text(record_, text);
    return text;
}

uint64_t Error::NumberParam(const char* name) const {
    return record_ ? record_->kind->NumberParam(record_, name) : 0;
}

const char* Error::StringParam(const char* name) const {
    return record_ ? record_->kind->StringParam(record_, name) : nullptr;
}

const char16_t* Error::WideParam(const char* name) const {
    return record_ ? record_->kind->WideParam(record_, name) : nullptr;
}

const char* Error::FieldNames() const { return record_ ? record_->kind->FieldNames(record_) : ""; }

// A newly allocated record goes from 0 to 1 here, while the out-of-memory record goes from 1 to 2
// and so never reaches zero when its holders let go.
Error Error::FromRecord(ErrorRecord* record) noexcept {
    Error error;
    if (record) {
        AddRef(record);
        error.record_ = record;
    }
    return error;
}

const Error& Error::Success() noexcept {
    static const Error success;
    return success;
}

Error& AddPosixError(Error& error, int errnum) noexcept {
    ErrorRecord* record =
        AllocateErrorRecord(sizeof(ErrorRecord), kPosixErrorCode, &kPosixKind, ERROR_LOCATION());
    // From here on the size field no longer describes the block, so only the kPosixKind operations
    // may clone it.
    if (record) record->size = static_cast<uint32_t>(errnum);
    else record = GetOutOfMemoryErrorRecord();
    // The temporary holder frees the record if it could not be attached.
    Error posix = Error::FromRecord(record);
    // The attached record counts 2 here, one for the holder and one for the chain, and falls to 1
    // on return. If error was success, the POSIX record becomes its first record.
    return error.SetCause(posix);
}

Error MakeErrorWithExtra(uint32_t code, const char16_t* text, const char* extra,
                         const ErrorKind* kind, ErrorLocation location) noexcept {
    return MakeWithExtra(code, text, extra, kind, location);
}

Error MakeErrorWithExtra(uint32_t code, const char16_t* text, const char16_t* extra,
                         const ErrorKind* kind, ErrorLocation location) noexcept {
    return MakeWithExtra(code, text, extra, kind, location);
}

// Absent or catalogue values take no room. Without an inline text, extras "ab" and "c" need 3 and
// 2 bytes: extraAt equals textAt, extra2At is textAt + 3 and the block ends at textAt + 5. Both
// extras are narrow, so odd offsets do no harm.
Error MakeErrorWithTwoExtras(uint32_t code, const char16_t* text, const char* extra,
                             const char* extra2, const ErrorKind* kind,
                             ErrorLocation location) noexcept {
    if (code == 0) return Error::Success();
    const size_t textBytes = InlineTextBytes(text);
    const size_t extraBytes = InlineTextBytes(extra);
    const size_t extra2Bytes = InlineTextBytes(extra2);
    const size_t textAt = sizeof(ErrorRecordWithTwoExtras);
    const size_t extraAt = textAt + textBytes;
    const size_t extra2At = extraAt + extraBytes;
    ErrorRecord* record = AllocateErrorRecord(extra2At + extra2Bytes, code, kind, location);
    if (!record) return Error::FromRecord(GetOutOfMemoryErrorRecord());
    auto* typed = static_cast<ErrorRecordWithTwoExtras*>(record);
    typed->extra = 0;
    typed->extra2 = 0;
    record->text = PlaceErrorText(record, text, textAt, textBytes);
    typed->extra = PlaceErrorText(record, extra, extraAt, extraBytes);
    typed->extra2 = PlaceErrorText(record, extra2, extra2At, extra2Bytes);
    return Error::FromRecord(record);
}

Error MakeTokenError(uint32_t code, const char16_t* text, const char* token,
                     ErrorLocation location) noexcept {
    return MakeWithExtra(code, text, token, &kTokenKind, location);
}

Error MakeErrorImpl(uint32_t code, const char16_t* text, ErrorLocation location) noexcept {
    return ErrorImpl(code, text, location);
}

}  // namespace Common
