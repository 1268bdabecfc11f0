#include "text/variant.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "core/base64.h"
#include "core/catalogue.h"
#include "core/thread.h"
#include "text/enum_names.h"
#include "text/message_format.h"
#include "text/number_format.h"
#include "text/object_interface.h"
#include "text/singleton.h"
#include "text/subformat.h"

namespace Processor {
namespace {

// The number formats every conversion shares: radix 16, radix 10 and the locale's default.
// They keep no per-call state, so every thread uses them without a lock.
class FormattersHolder : public RefObject {
  public:
    FormattersHolder()
        : hex_(CreateNumberFormat(1)),
          decimal_(CreateNumberFormat(2)),
          locale_(CreateNumberFormat(0)) {}

    const NumberFormat& Hex() const noexcept { return *hex_; }
    const NumberFormat& Decimal() const noexcept { return *decimal_; }
    const NumberFormat& Locale() const noexcept { return *locale_; }

  private:
    // Destroyed in reverse: the locale format first, the radix-16 format last.
    std::unique_ptr<NumberFormat> hex_;
    std::unique_ptr<NumberFormat> decimal_;
    std::unique_ptr<NumberFormat> locale_;
};

// One reference on a singleton for the length of a call.
template <class T>
class SingletonRef {
  public:
    SingletonRef() : object_(Singleton<T>::Acquire()) {}
    ~SingletonRef() { object_->Release(); }
    // A copy would release the one acquired reference twice.
    SingletonRef(const SingletonRef&) = delete;
    SingletonRef& operator=(const SingletonRef&) = delete;
    T* operator->() const noexcept { return object_; }

  private:
    T* object_;
};

// Drops one reference of an interface pointer when the scope ends.
struct InterfaceGuard {
    // May be null; otherwise it must come with a reference that this guard can give up.
    RefObject* pointer;
    ~InterfaceGuard() {
        if (pointer != nullptr) pointer->Release();
    }
};

// This cast and the three below depend on the type tag: a word may be read as a pointer only when
// type_ names that payload. Word 0 becomes a null pointer.
String* StringPayload(uint64_t word) {
    return reinterpret_cast<String*>(static_cast<uintptr_t>(word));
}
std::string* NarrowPayload(uint64_t word) {
    return reinterpret_cast<std::string*>(static_cast<uintptr_t>(word));
}
BinaryBlock* BlockPayload(uint64_t word) {
    return reinterpret_cast<BinaryBlock*>(static_cast<uintptr_t>(word));
}
Common::ErrorRecord* RecordPayload(uint64_t word) {
    return reinterpret_cast<Common::ErrorRecord*>(static_cast<uintptr_t>(word));
}
uint64_t ToWord(const void* pointer) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

String CatalogueText(Common::MessageId id) {
    const char16_t* text = Common::GetMessageText(id);
    return text != nullptr ? String(text) : String();
}

// The catalogue pattern filled with three arguments.
String FormatThree(Common::MessageId pattern, const Variant (&arguments)[3]) {
    String text;
    std::unique_ptr<MessageFormat> format = CreateMessageFormat();
    // The 3 must match the array size in the signature.
    format->Format(text, CatalogueText(pattern), arguments, 3);
    return text;
}

// Gives the name as an identifier Variant, so that it can stand beside the value itself in a
// message's argument array.
Variant TypeName(uint32_t type) {
    return Variant::Identifier(ToString(GetVariantTypeNames(), static_cast<int32_t>(type)).c_str());
}

}  // namespace

// ---- Byte blocks ---------------------------------------------------------------------------

BinaryBlock* BinaryBlock::Create(const void* bytes, size_t count) {
    // Null bytes give an empty block whatever count says, so memcpy does not see a null source.
    if (bytes == nullptr) count = 0;
    // The unique_ptr frees the copy if creating the block throws; it lets go only after the block
    // has taken the array over.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[count != 0 ? count : 1]);
    if (count != 0) std::memcpy(copy.get(), bytes, count);
    BinaryBlock* block = new BinaryBlock(copy.get(), count);
    copy.release();
    return block;
}

BinaryBlock::~BinaryBlock() {
    delete[] bytes_;
}

// ---- Payload cache -------------------------------------------------------------------------

Variant::Allocator::~Allocator() {
    // Entries below the counts belong to the pool. Payloads in use belong to their Variants and,
    // being plain heap objects, may outlive the allocator.
    for (uint32_t i = 0; i < stringCount_; ++i) delete strings_[i];
    for (uint32_t i = 0; i < narrowCount_; ++i) delete narrows_[i];
}

uint32_t Variant::Allocator::CachedStrings() const noexcept {
    // Pushes and pops change the count under this mutex; the number returned may be out of date as
    // soon as the lock is gone.
    Common::MutexGuard lock(GetMutex());
    return stringCount_;
}

uint32_t Variant::Allocator::CachedNarrowStrings() const noexcept {
    Common::MutexGuard lock(GetMutex());
    return narrowCount_;
}

namespace {

// Takes the top payload of a pool, or null when it is empty; the count is looked at once
// before locking and again under the lock.
template <class Payload>
Payload* PopPayload(Common::Mutex& mutex, uint32_t& count, Payload** pool) {
    // A stale count does no harm here: it costs a needless lock or a fresh allocation. atomic_ref
    // is needed because other threads may store the count while this read holds no lock.
    if (std::atomic_ref<uint32_t>(count).load(std::memory_order_relaxed) == 0) return nullptr;
    Common::MutexGuard lock(mutex);
    const uint32_t n = std::atomic_ref<uint32_t>(count).load(std::memory_order_relaxed);
    if (n == 0) return nullptr;
    // The pool is a stack: with a count of 3 the caller gets pool[2] and the count becomes 2. The
    // slot keeps its old pointer, which now lies beyond the count and is overwritten by the next
    // push.
    std::atomic_ref<uint32_t>(count).store(n - 1, std::memory_order_relaxed);
    return pool[n - 1];
}

// Pushes a payload (already emptied); false when the pool is full.
template <class Payload>
bool PushPayload(Common::Mutex& mutex, uint32_t& count, Payload** pool, Payload* payload) {
    // On false the payload still belongs to the caller. On true it belongs to the pool, and the
    // caller must not touch it again, as another thread may take it at once.
    Common::MutexGuard lock(mutex);
    const uint32_t n = std::atomic_ref<uint32_t>(count).load(std::memory_order_relaxed);
    if (n >= Variant::Allocator::kCacheSize) return false;
    pool[n] = payload;
    std::atomic_ref<uint32_t>(count).store(n + 1, std::memory_order_relaxed);
    return true;
}

}  // namespace

// The caller owns the result and hands it back through FreeString. A recycled payload and a new
// one are interchangeable, since both come from plain new.
String* Variant::Allocator::NewString(const icu::UnicodeString& text) {
    SingletonRef<Allocator> self;
    if (String* payload = PopPayload(self->GetMutex(), self->stringCount_, self->strings_)) {
        *payload = text;
        return payload;
    }
    return new String(text);
}

void Variant::Allocator::FreeString(String* payload) noexcept {
    if (payload == nullptr) return;
    try {
        SingletonRef<Allocator> self;
        // This look without the lock spares emptying a payload that a full pool would refuse.
        // PushPayload checks again, and if the pool has filled up meanwhile the payload is deleted
        // below.
        if (std::atomic_ref<uint32_t>(self->stringCount_).load(std::memory_order_relaxed) <
            kCacheSize) {
            payload->remove();  // also makes a bogus string empty again
            if (PushPayload(self->GetMutex(), self->stringCount_, self->strings_, payload)) return;
        }
    } catch (...) {
        // Without an allocator the payload is simply deleted.
    }
    delete payload;
}

std::string* Variant::Allocator::NewNarrowString(const char* text) {
    SingletonRef<Allocator> self;
    if (std::string* payload = PopPayload(self->GetMutex(), self->narrowCount_, self->narrows_)) {
        // FreeNarrowString cleared the payload before pooling it, so a null text needs no
        // assignment to give an empty name.
        if (text != nullptr) payload->assign(text);
        return payload;
    }
    return new std::string(text != nullptr ? text : "");
}

void Variant::Allocator::FreeNarrowString(std::string* payload) noexcept {
    if (payload == nullptr) return;
    // Clear calls this and is noexcept, so a failure to acquire the allocator must not escape; the
    // payload is then deleted below.
    try {
        SingletonRef<Allocator> self;
        if (std::atomic_ref<uint32_t>(self->narrowCount_).load(std::memory_order_relaxed) <
            kCacheSize) {
            payload->clear();
            if (PushPayload(self->GetMutex(), self->narrowCount_, self->narrows_, payload)) return;
        }
    } catch (...) {
    }
    delete payload;
}

// ---- Construction, copy and destruction ----------------------------------------------------

Variant::Variant(const char16_t* text) : Variant(text != nullptr ? String(text) : String()) {}

Variant::Variant(const icu::UnicodeString& text)
    : value_(ToWord(Allocator::NewString(text))), type_(TString) {}

Variant::Variant(const Common::Error& error) noexcept
    : value_(ToWord(error.Record())), type_(TError) {
    // Shares the record instead of copying it; Clear gives the reference back. The caller's error
    // keeps the record alive meanwhile, so a relaxed increment is enough.
    if (Common::ErrorRecord* record = RecordPayload(value_))
        std::atomic_ref<int64_t>(record->refs).fetch_add(1, std::memory_order_relaxed);
}

// A date has the bits of a double; the changed tag is what makes GetDouble refuse it and ToString
// print it as a date.
Variant Variant::Date(double date) noexcept {
    Variant v(date);
    v.type_ = TDate;
    return v;
}

Variant Variant::Identifier(const char* name) {
    Variant v;
    // The tag is set after the allocation: if that throws, v is still empty and its destruction
    // frees nothing.
    v.value_ = ToWord(Allocator::NewNarrowString(name));
    v.type_ = TIdentifier;
    return v;
}

Variant Variant::Binary(const void* bytes, size_t count) {
    Variant v;
    // No AddRef here: the Variant takes over the reference the block is created with. The overload
    // below adds one, because its caller keeps the block.
    v.value_ = ToWord(BinaryBlock::Create(bytes, count));
    v.type_ = TBinary;
    return v;
}

Variant Variant::Binary(BinaryBlock* block) {
    // Null becomes an empty block, because GetBinary and ToString use the pointer without a test.
    if (block == nullptr) return Binary(nullptr, 0);
    block->AddRef();
    Variant v;
    v.value_ = ToWord(block);
    v.type_ = TBinary;
    return v;
}

// Takes a reference through the owner, which also releases it in Clear. The owner itself is kept
// as a plain pointer, so it must outlive the Variant and its copies. Without an owner the object
// is not stored, and the result is an interface value with null words.
Variant Variant::Interface(RefObject* object, const InterfaceOwner* owner) {
    Variant v;
    v.type_ = TInterface;
    if (owner == nullptr) return v;
    owner->AddRef(object);
    v.value_ = ToWord(object);
    v.second_ = ToWord(owner);
    return v;
}

// CopyFrom and Clear have no case for TVariant, so the word is copied as bits, and nothing it may
// point to is kept alive or released.
Variant Variant::Raw(uint64_t word) noexcept {
    Variant v;
    v.value_ = word;
    v.type_ = TVariant;
    return v;
}

// Leaving other as TEmpty moves the ownership: other has no payload left to release.
Variant::Variant(Variant&& other) noexcept
    : value_(std::exchange(other.value_, 0)),
      second_(std::exchange(other.second_, 0)),
      type_(std::exchange(other.type_, TEmpty)) {}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        // The copy is made before anything is cleared, so if it throws, this value keeps its old
        // content.
        Variant copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    // Without this test a self-move would clear the value before reading it.
    if (this != &other) {
        Clear();
        value_ = std::exchange(other.value_, 0);
        second_ = std::exchange(other.second_, 0);
        type_ = std::exchange(other.type_, TEmpty);
    }
    return *this;
}

// Expects a Variant without a payload, as the old words are overwritten and not released. Strings
// and identifiers get a payload of their own; blocks, errors and interface objects are shared by
// adding a reference.
void Variant::CopyFrom(const Variant& source) {
    // The payload copy comes first: if it throws, this value is still an empty one.
    uint64_t value = source.value_;
    switch (source.type_) {
        case TString: {
            const String* text = StringPayload(source.value_);
            value = ToWord(Allocator::NewString(text != nullptr ? *text : String()));
            break;
        }
        case TIdentifier: {
            const std::string* name = NarrowPayload(source.value_);
            value = ToWord(Allocator::NewNarrowString(name != nullptr ? name->c_str() : ""));
            break;
        }
        case TInterface:
            // Owners accept a null object.
            if (const InterfaceOwner* owner = source.InterfaceOwnerOf())
                owner->AddRef(source.InterfaceObject());
            break;
        case TBinary:
            if (BinaryBlock* block = BlockPayload(source.value_)) block->AddRef();
            break;
        case TError:
            if (Common::ErrorRecord* record = RecordPayload(source.value_))
                std::atomic_ref<int64_t>(record->refs).fetch_add(1, std::memory_order_relaxed);
            break;
        default:
            break;
    }
    value_ = value;
    second_ = source.second_;
    type_ = source.type_;
}

// Gives back what the tag says is held: strings go to the pool, the shared payloads lose one
// reference. Calling it again is harmless, since the value is TEmpty by then.
void Variant::Clear() noexcept {
    switch (type_) {
        case TString:
            Allocator::FreeString(StringPayload(value_));
            break;
        case TIdentifier:
            Allocator::FreeNarrowString(NarrowPayload(value_));
            break;
        case TInterface:
            if (RefObject* object = InterfaceObject()) {
                if (const InterfaceOwner* owner = InterfaceOwnerOf()) owner->Release(object);
            }
            break;
        case TBinary:
            if (BinaryBlock* block = BlockPayload(value_)) block->Release();
            break;
        case TError:
            Common::ReleaseErrorChain(RecordPayload(value_));
            break;
        default:
            break;
    }
    // The value is left empty so that nothing can release the payload a second time.
    value_ = 0;
    second_ = 0;
    type_ = TEmpty;
}

// Compares tags exactly and converts nothing: neither a TLong nor a TDate passes GetDouble. The
// getters must call this before they read the word, because the tag is what makes that reading
// valid.
void Variant::CheckType(Type type) const {
    if (type_ != type) throw Error(FormatGetValueError(*this, type));
}

double Variant::GetDate() const {
    CheckType(TDate);
    return DoubleValue();
}
double Variant::GetDouble() const {
    CheckType(TDouble);
    return DoubleValue();
}
int32_t Variant::GetLong() const {
    CheckType(TLong);
    return LongValue();
}
uint32_t Variant::GetULong() const {
    CheckType(TULong);
    return ULongValue();
}
// The reference points into this Variant's payload, so it must not be used after the Variant is
// assigned to or destroyed.
const String& Variant::GetString() const {
    CheckType(TString);
    return *StringPayload(value_);
}
int64_t Variant::GetLong64() const {
    CheckType(TLong64);
    return Long64Value();
}
uint64_t Variant::GetULong64() const {
    CheckType(TULong64);
    return ULong64Value();
}
const BinaryBlock& Variant::GetBinary() const {
    CheckType(TBinary);
    return *BlockPayload(value_);
}
// The pointer is valid as long as this Variant keeps its value; a cleared payload may be reused
// for another name.
const char* Variant::GetIdentifier() const {
    CheckType(TIdentifier);
    return NarrowPayload(value_)->c_str();
}
bool Variant::GetBool() const {
    CheckType(TBool);
    return BoolValue();
}
Common::Error Variant::GetError() const {
    CheckType(TError);
    return Common::Error::FromRecord(RecordPayload(value_));
}

// The counterpart of GetIdentifier that does not throw: other types give null, so the result also
// serves as a type test.
const char* Variant::IdentifierValue() const noexcept {
    return type_ == TIdentifier ? NarrowPayload(value_)->c_str() : nullptr;
}

// ---- Conversions ---------------------------------------------------------------------------

RefObject* Variant::QueryConvertible() const {
    RefObject* object = InterfaceObject();
    const InterfaceOwner* owner = InterfaceOwnerOf();
    if (object == nullptr || owner == nullptr) return nullptr;
    if (owner->InterfaceId() == kConvertibleValueId) {
        // The caller releases what it gets, so handing out the object itself needs a reference of
        // its own.
        object->AddRef();
        return object;
    }
    return QueryInterface(object, owner, kConvertibleValueId);
}

Variant Variant::ConvertedValue(Type target) const {
    // The guard takes the pointer before the cast, so the reference is also dropped when one of
    // the steps below throws. dynamic_cast turns a null pointer into null, so a missing interface
    // ends in the conversion error too.
    InterfaceGuard convertible{QueryConvertible()};
    auto* value = dynamic_cast<ConvertibleValue*>(convertible.pointer);
    if (value == nullptr) throw Error(FormatConversionError(*this, target));
    Variant result = value->GetValue(target);
    result.CheckType(target);
    return result;
}

String Variant::ToString() const {
    switch (type_) {
        case TDate: {
            String text;
            // The date 0 means no date (a NaN does not count as 0).
            if (DoubleValue() == 0) return text;
            // Without a date format the text stays empty.
            if (std::unique_ptr<SubformatBase> format = CreateDateSubformat(2))
                format->Format(*this, text, Segments{});
            return text;
        }
        case TDouble:
        case TLong:
        case TULong: {
            String text;
            // The temporary SingletonRef lives until the end of this statement, so its reference
            // covers the whole Format call. Keeping the format in a variable beyond the statement
            // would lose that cover.
            SingletonRef<FormattersHolder>()->Locale().Format(text, *this, 0);
            return text;
        }
        case TString: {
            const String* text = StringPayload(value_);
            return text != nullptr ? *text : String();
        }
        case TLong64:
        case TULong64: {
            // A TLong64 of -1 gives "-1", a TULong64 of the same bits 18446744073709551615.
            String text;
            SingletonRef<FormattersHolder>()->Decimal().Format(text, *this, 0);
            return text;
        }
        case TInterface:
            // GetString refers into the temporary Variant; returning by value copies the text
            // before that Variant is destroyed.
            return ConvertedValue(TString).GetString();
        case TBinary: {
            const BinaryBlock* block = BlockPayload(value_);
            const size_t count = static_cast<size_t>(block->Size());
            const size_t length = Common::Base64EncodedLength(count);
            // Encoded text is longer than its bytes (3 become 4), so a length below count means
            // that the size calculation wrapped. String takes a 32-bit length, hence the second
            // bound.
            if (count > length || length > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
                throw std::bad_alloc();
            std::u16string units(length, u'\0');
            Common::Base64EncodeToUtf16(units.data(), block->Data(), block->Data() + count,
                                        Common::kBase64Alphabet, true);
            return String(units.data(), static_cast<int32_t>(length));
        }
        case TIdentifier:
            return String::FromNarrow(NarrowPayload(value_)->c_str());
        case TBool:
            return String(BoolValue() ? u"true" : u"false");
        case TEmpty:
            return String();
        default:
            // TError and TVariant have no case above and end here.
            throw Error(FormatConversionError(*this, TString));
    }
}

double Variant::ToDouble() const {
    switch (type_) {
        case TDate:
        case TDouble:
            return DoubleValue();
        case TLong:
            return LongValue();
        case TULong:
            return ULongValue();
        case TString: {
            const String* text = StringPayload(value_);
            return ParseNumber(text != nullptr ? *text : String());
        }
        case TLong64:
            // A double holds whole numbers exactly up to 2^53; beyond that the result is rounded,
            // so 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(Long64Value());
        case TULong64:
            return static_cast<double>(ULong64Value());
        case TInterface:
            return ConvertedValue(TDouble).DoubleValue();
        case TIdentifier:
            // A name that is no number fails as the text it widens to.
            return ParseNumber(String::FromNarrow(NarrowPayload(value_)->c_str()));
        case TBool:
            return BoolValue() ? 1 : 0;
        default:
            // Empty and binary values end here, although ToString has a text for both.
            throw Error(FormatConversionError(*this, TDouble));
    }
}

bool TryParseNumber(const icu::UnicodeString& text, double& value) {
    // The trimmed copy is what the consumed counts below are measured against, so spaces around
    // the number do not make it fail.
    icu::UnicodeString trimmed(text);
    trimmed.trim();
    // A leading sign is no number here.
    if (trimmed.isEmpty() || trimmed.charAt(0) < u'0' || trimmed.charAt(0) > u'9') return false;
    SingletonRef<FormattersHolder> holder;
    int32_t consumed = 0;
    value = holder->Decimal().Parse(trimmed, &consumed);
    // The whole text has to be used up. For "10 KB" a decimal parse that stops after 2 of the 5
    // characters is not accepted, and ParseSizeText gets the text from the start. Text such as
    // ".5" was already refused for not beginning with a digit.
    if (consumed == trimmed.length()) return true;
    value = ParseSizeText(trimmed, &consumed);
    // On false, value may already hold a partial result, so callers must go by the return value.
    return consumed == trimmed.length();
}

double ParseNumber(const icu::UnicodeString& text) {
    double value = 0;
    if (!TryParseNumber(text, value))
        throw Variant::Error(FormatConversionError(Variant(text), Variant::TDouble));
    return value;
}

String FormatMessage(const icu::UnicodeString& pattern, const Variant& argument) {
    std::unique_ptr<MessageFormat> format = CreateMessageFormat();
    Variant copy(argument);
    String text;
    format->Format(text, pattern, &copy, 1);
    return text;
}

Common::Error FormatConversionError(const Variant& value, Variant::Type target) {
    // The order is fixed by the catalogue pattern: source type, value, target type.
    // FormatGetValueError uses another order, with the requested type first, so the two arrays are
    // not interchangeable.
    const Variant arguments[3] = {TypeName(value.GetType()), value, TypeName(target)};
    String text = FormatThree(Common::Msg::VariantConversionFailed, arguments);
    // The number added to the site base and the last field are the same and must change together.
    constexpr Common::ErrorLocation location = {
        Common::detail::FileSiteBase("processor/utils/variant") + 39, "processor/utils/variant",
        "FormatConversionError", 39};
    return Common::Error(0xF0001, text.getTerminatedBuffer(), location);
}

Common::Error FormatGetValueError(const Variant& value, Variant::Type requested) {
    const Variant arguments[3] = {TypeName(requested), TypeName(value.GetType()), value};
    // Here the requested type comes before the actual one, and the value is last.
    String text = FormatThree(Common::Msg::VariantGetValueFailed, arguments);
    constexpr Common::ErrorLocation location = {
        Common::detail::FileSiteBase("processor/utils/variant") + 46, "processor/utils/variant",
        "FormatGetValueError", 46};
    // The code differs from the 0xF0001 of a failed conversion, so a handler can tell a getter
    // called for the wrong type from a value that could not be converted.
    return Common::Error(0xF0002, text.getTerminatedBuffer(), location);
}

}  // namespace Processor
