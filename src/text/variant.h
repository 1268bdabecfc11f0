#pragma once

// The tagged value passed to the Processor library's formatters: a value word read according
// to the type code, a second word (the owner of an interface value) and the type code.
// This holds the value model and the plain (payload-free) values that the number formats read.

#include <bit>
#include <cstdint>

#include "text/string.h"

namespace Processor {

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

    // An empty value (TEmpty).
    constexpr Variant() noexcept = default;
    // A TDouble.
    explicit constexpr Variant(double value) noexcept
        : value_(std::bit_cast<uint64_t>(value)), type_(TDouble) {}
    // A TLong.
    explicit constexpr Variant(int32_t value) noexcept
        : value_(static_cast<uint64_t>(static_cast<uint32_t>(value))), type_(TLong) {}
    // A TULong.
    explicit constexpr Variant(uint32_t value) noexcept : value_(value), type_(TULong) {}
    // A TLong64.
    explicit constexpr Variant(int64_t value) noexcept
        : value_(static_cast<uint64_t>(value)), type_(TLong64) {}
    // A TULong64.
    explicit constexpr Variant(uint64_t value) noexcept : value_(value), type_(TULong64) {}
    // A TBool.
    explicit constexpr Variant(bool value) noexcept : value_(value ? 1 : 0), type_(TBool) {}
    // A TDate of an ICU date (milliseconds since 1970-01-01 00:00 UTC; 0 means no date).
    static constexpr Variant Date(double date) noexcept {
        Variant v(date);
        v.type_ = TDate;
        return v;
    }

    // The type code.
    constexpr Type GetType() const noexcept { return static_cast<Type>(type_); }

    // The value word read as each type; meaningful only for that type (callers test the type
    // first).
    constexpr double DoubleValue() const noexcept { return std::bit_cast<double>(value_); }
    constexpr int32_t LongValue() const noexcept {
        return static_cast<int32_t>(static_cast<uint32_t>(value_));
    }
    constexpr uint32_t ULongValue() const noexcept { return static_cast<uint32_t>(value_); }
    constexpr int64_t Long64Value() const noexcept { return static_cast<int64_t>(value_); }
    constexpr uint64_t ULong64Value() const noexcept { return value_; }
    constexpr bool BoolValue() const noexcept { return (value_ & 0xFF) != 0; }
    // The second word (the owner of a TInterface value; 0 for the plain types).
    constexpr uint64_t SecondWord() const noexcept { return second_; }
    // The string payload of a TString (null for other types).
    const String* StringValue() const noexcept {
        return type_ == TString ? reinterpret_cast<const String*>(static_cast<uintptr_t>(value_))
                                : nullptr;
    }

  private:
    uint64_t value_ = 0;
    uint64_t second_ = 0;
    uint32_t type_ = TEmpty;
};

}  // namespace Processor
