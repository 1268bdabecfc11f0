#pragma once

// The tagged value passed to the Processor library's formatters: a value word read according
// to the type code, a second word (the owner of an interface value) and the type code. Text,
// name, binary, error and interface values own their payload (a copy owns its own), so a
// variant is an ordinary value: copying copies or shares the payload, destruction releases it.
// The conversions to text and to a number throw Variant::Error.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "text/ref_object.h"
#include "text/string.h"

namespace Processor {

class InterfaceOwner;

// The byte block of a TBinary value: a reference-counted copy of the bytes.
class BinaryBlock : public RefObject {
  public:
    // A new block (count 1) holding a copy of `count` bytes (none for a null `bytes`). Throws
    // std::bad_alloc.
    static BinaryBlock* Create(const void* bytes, size_t count);
    ~BinaryBlock() override;

    // The number of bytes.
    uint64_t Size() const noexcept { return count_; }
    // The bytes (never null, even for an empty block).
    const uint8_t* Data() const noexcept { return bytes_; }

  private:
    BinaryBlock(uint8_t* bytes, uint64_t count) noexcept : count_(count), bytes_(bytes) {}
    uint64_t count_;
    uint8_t* bytes_;
};

class Variant {
  public:
    // The type codes; their names are also the texts of the enumeration "Type".
    enum Type : uint32_t {
        TDate = 0,
        TDouble = 1,
        TLong = 2,
        TULong = 3,
        TString = 4,
        TLong64 = 5,
        TULong64 = 6,
        TInterface = 7,
        TBinary = 8,
        TIdentifier = 9,
        TBool = 10,
        TVariant = 11,
        TError = 12,
        TEmpty = 13,
    };

    // The exception of the conversions: a Common::Error (code 0xF0001 for a conversion,
    // 0xF0002 for a typed read of another type) that adds nothing.
    class Error : public Common::Error {
      public:
        Error() noexcept = default;
        explicit Error(const Common::Error& error) noexcept : Common::Error(error) {}
    };

    // The cache of string payloads: at most ten Processor::String and ten narrow payloads
    // wait for reuse, so building and dropping message arguments seldom allocates.
    class Allocator;

    // An empty value (TEmpty).
    Variant() noexcept = default;
    // A TDouble.
    explicit Variant(double value) noexcept
        : value_(std::bit_cast<uint64_t>(value)), type_(TDouble) {}
    // A TLong.
    explicit Variant(int32_t value) noexcept
        : value_(static_cast<uint64_t>(static_cast<uint32_t>(value))), type_(TLong) {}
    // A TULong.
    explicit Variant(uint32_t value) noexcept : value_(value), type_(TULong) {}
    // A TLong64.
    explicit Variant(int64_t value) noexcept
        : value_(static_cast<uint64_t>(value)), type_(TLong64) {}
    // A TULong64.
    explicit Variant(uint64_t value) noexcept : value_(value), type_(TULong64) {}
    // A TBool.
    explicit Variant(bool value) noexcept : value_(value ? 1 : 0), type_(TBool) {}
    // A TString holding a copy of the NUL-terminated text (null: empty). Throws
    // std::bad_alloc.
    explicit Variant(const char16_t* text);
    // A TString holding a copy of text. Throws std::bad_alloc.
    explicit Variant(const icu::UnicodeString& text);
    // A TError sharing the error's chain (success: a TError without a record).
    explicit Variant(const Common::Error& error) noexcept;

    // A TDate of an ICU date (milliseconds since 1970-01-01 00:00 UTC; 0 means no date).
    static Variant Date(double date) noexcept;
    // A TIdentifier holding a copy of the narrow name (null: empty). Throws std::bad_alloc.
    static Variant Identifier(const char* name);
    // A TBinary holding a copy of the bytes. Throws std::bad_alloc.
    static Variant Binary(const void* bytes, size_t count);
    // A TBinary sharing the block (one reference is taken; null gives an empty block).
    static Variant Binary(BinaryBlock* block);
    // A TInterface of an object's interface pointer and its owner, with one reference taken
    // through the owner (a null owner gives a null object).
    static Variant Interface(RefObject* object, const InterfaceOwner* owner);
    // A TVariant holding the word as it is.
    static Variant Raw(uint64_t word) noexcept;

    // A copy: text and name payloads are copied, the others shared.
    Variant(const Variant& other) : Variant() { CopyFrom(other); }
    // Takes the payload; other becomes TEmpty.
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant() { Clear(); }

    // Releases the payload and leaves the value TEmpty.
    void Clear() noexcept;

    // The type code.
    Type GetType() const noexcept { return static_cast<Type>(type_); }

    // Throws Variant::Error 0xF0002 (FormatGetValueError) unless the value has the type.
    void CheckType(Type type) const;

    // Typed reads: each checks the type first (Variant::Error 0xF0002 for another type).
    double GetDate() const;
    double GetDouble() const;
    int32_t GetLong() const;
    uint32_t GetULong() const;
    const String& GetString() const;
    int64_t GetLong64() const;
    uint64_t GetULong64() const;
    const BinaryBlock& GetBinary() const;
    const char* GetIdentifier() const;
    bool GetBool() const;
    // The error of a TError (success when it holds no record).
    Common::Error GetError() const;

    // The value word read as each type; meaningful only for that type (callers test the type
    // first).
    double DoubleValue() const noexcept { return std::bit_cast<double>(value_); }
    int32_t LongValue() const noexcept {
        return static_cast<int32_t>(static_cast<uint32_t>(value_));
    }
    uint32_t ULongValue() const noexcept { return static_cast<uint32_t>(value_); }
    int64_t Long64Value() const noexcept { return static_cast<int64_t>(value_); }
    uint64_t ULong64Value() const noexcept { return value_; }
    bool BoolValue() const noexcept { return (value_ & 0xFF) != 0; }
    // The raw value word (of a TVariant, for instance).
    uint64_t Word() const noexcept { return value_; }
    // The string payload of a TString (null for other types).
    const String* StringValue() const noexcept {
        return type_ == TString ? reinterpret_cast<const String*>(static_cast<uintptr_t>(value_))
                                : nullptr;
    }
    // The name of a TIdentifier (null for other types).
    const char* IdentifierValue() const noexcept;
    // The block of a TBinary (null for other types).
    const BinaryBlock* BinaryValue() const noexcept {
        return type_ == TBinary
                   ? reinterpret_cast<const BinaryBlock*>(static_cast<uintptr_t>(value_))
                   : nullptr;
    }
    // The interface pointer and the owner of a TInterface (null for other types).
    RefObject* InterfaceObject() const noexcept {
        return type_ == TInterface ? reinterpret_cast<RefObject*>(static_cast<uintptr_t>(value_))
                                   : nullptr;
    }
    const InterfaceOwner* InterfaceOwnerOf() const noexcept {
        return type_ == TInterface
                   ? reinterpret_cast<const InterfaceOwner*>(static_cast<uintptr_t>(second_))
                   : nullptr;
    }
    // The first error record of a TError (null for success or other types).
    const Common::ErrorRecord* ErrorRecordValue() const noexcept {
        return type_ == TError
                   ? reinterpret_cast<const Common::ErrorRecord*>(static_cast<uintptr_t>(value_))
                   : nullptr;
    }

    // The value's text (by type: the locale's number text, Base64 of bytes, "true"/"false",
    // a name, the text itself, "" for TEmpty and for the date 0). Throws Variant::Error
    // 0xF0001 for TVariant, TError and any type without a text; an interface value may also
    // throw 0xF0002.
    String ToString() const;
    // The value's number (a text is parsed). Throws Variant::Error 0xF0001 for a text that is
    // no number and for TBinary, TVariant, TError and TEmpty.
    double ToDouble() const;

  private:
    // Copies the three fields into this TEmpty value and takes its own payload.
    void CopyFrom(const Variant& source);
    // The ConvertibleValue interface of a TInterface with a reference, or null.
    RefObject* QueryConvertible() const;
    // The value the interface gives for the target type (checked to have it).
    Variant ConvertedValue(Type target) const;

    uint64_t value_ = 0;
    uint64_t second_ = 0;
    uint32_t type_ = TEmpty;
};

class Variant::Allocator : public RefObject, public ProtectedObject {
  public:
    Allocator() = default;
    // Deletes every cached payload, strings first.
    ~Allocator() override;

    // A payload holding a copy of text, reused from the cache when one waits. Throws
    // std::bad_alloc.
    static String* NewString(const icu::UnicodeString& text);
    // Returns a payload to the cache, or deletes it when ten wait already (null is ignored).
    static void FreeString(String* payload) noexcept;
    // A narrow payload holding a copy of text (null: empty). Throws std::bad_alloc.
    static std::string* NewNarrowString(const char* text);
    // The same as FreeString for narrow payloads.
    static void FreeNarrowString(std::string* payload) noexcept;

    // The payloads waiting in the caches (for tests).
    uint32_t CachedStrings() const noexcept;
    uint32_t CachedNarrowStrings() const noexcept;

    // The most payloads of each kind that wait for reuse.
    static constexpr uint32_t kCacheSize = 10;

  private:
    uint32_t stringCount_ = 0;
    uint32_t narrowCount_ = 0;
    String* strings_[kCacheSize] = {};
    std::string* narrows_[kCacheSize] = {};
};

// The error thrown when a value cannot be converted to the target type: code 0xF0001 with the
// text of message 1799 naming the source type, the value and the target type. An invalid type
// code throws the enumeration error 0x10073 instead.
Common::Error FormatConversionError(const Variant& value, Variant::Type target);
// The error thrown when a value is read as another type: code 0xF0002 with the text of message
// 1801 naming the requested type, the source type and the value.
Common::Error FormatGetValueError(const Variant& value, Variant::Type requested);

// Reads the whole trimmed text as a number: decimal digits (or "0x" and hexadecimal digits),
// else a size text such as "1.5" or "10 MB". False (value unspecified) when the text is empty,
// does not start with a digit or is not read to its end.
bool TryParseNumber(const icu::UnicodeString& text, double& value);
// The number of the text as TryParseNumber reads it; throws Variant::Error 0xF0001 (a TString
// to TDouble conversion) when it is none.
double ParseNumber(const icu::UnicodeString& text);

// The pattern filled with the one argument by a new message formatter; propagates what the
// formatter throws.
String FormatMessage(const icu::UnicodeString& pattern, const Variant& argument);

}  // namespace Processor
