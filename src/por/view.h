#pragma once

// The read-only model of property objects. A unit holds one value of one of 17 kinds and a
// collection of traits (named units); composites hold named units (properties) and arrays hold
// units, so a property object is a tree of units. Everything is read by double dispatch: a unit
// hands its value to a UnitReader (one Visit per kind), collections hand their items one by one
// to an ItemProcessor, which can stop the walk. Concrete units are supplied by whoever builds
// them; the algorithms of this library work on any implementation of these interfaces.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guid.h"
#include "core/non_copyable.h"
#include "por/name.h"

namespace Por {

// Handles the items of a walk one by one; T is a constant unit, property or trait.
template <typename T>
class ItemProcessor : Common::NonCopyable {
  public:
    virtual ~ItemProcessor() = default;
    // Handles one item; true stops the walk.
    virtual bool Process(T& item) = 0;
};

namespace View {

class UnitReader;
class Traits;

class Unit : Common::NonCopyable {
  public:
    virtual ~Unit() = default;
    // Calls exactly one Visit of the reader: the one of the value's kind, with the value.
    virtual void Accept(UnitReader& reader) const = 0;
    // The unit's trait collection.
    virtual const Traits& GetTraits() const = 0;
};

class Trait : Common::NonCopyable {
  public:
    virtual ~Trait() = default;
    virtual const Name& GetName() const = 0;
    virtual const Unit& GetValue() const = 0;
};

class Property : Common::NonCopyable {
  public:
    virtual ~Property() = default;
    virtual const Name& GetName() const = 0;
    virtual const Unit& GetValue() const = 0;
};

// Kind 0: no value.
class NilValue : Common::NonCopyable {
  public:
    virtual ~NilValue() = default;
};

// Kinds 1-10: a value returned by value.
template <typename T>
class ScalarValue : Common::NonCopyable {
  public:
    virtual ~ScalarValue() = default;
    virtual T Get() const = 0;
};

// Kinds 11-14: a value returned by constant reference.
template <typename T>
class ComplexValue : Common::NonCopyable {
  public:
    virtual ~ComplexValue() = default;
    virtual const T& Get() const = 0;
};

// Kind 15: elements addressed by index 0 .. GetSize() - 1.
class ArrayValue : Common::NonCopyable {
  public:
    virtual ~ArrayValue() = default;
    virtual uint64_t GetSize() const = 0;
    // Hands the element at index (below GetSize()) to the processor, once.
    virtual void VisitAt(uint64_t index, ItemProcessor<const Unit>& processor) const = 0;
    // Hands the elements to the processor one by one until it answers true.
    virtual void ForEach(ItemProcessor<const Unit>& processor) const = 0;
};

// Kind 16: named units in the composite's own visiting order; names need not be unique.
class CompositeValue : Common::NonCopyable {
  public:
    virtual ~CompositeValue() = default;
    // Hands the properties to the processor until it answers true.
    virtual void ForEach(ItemProcessor<const Property>& processor) const = 0;
    // The same for the properties whose name text equals name; true when the processor stopped
    // the walk.
    virtual bool ForEach(const Name& name, ItemProcessor<const Property>& processor) const = 0;
};

class Traits : Common::NonCopyable {
  public:
    virtual ~Traits() = default;
    // Hands the traits to the processor in the collection's order until it answers true.
    virtual void ForEach(ItemProcessor<const Trait>& processor) const = 0;
    // The same for the traits whose name text equals name.
    virtual void ForEach(const Name& name, ItemProcessor<const Trait>& processor) const = 0;
};

}  // namespace View

namespace Modification {
class Traits : public View::Traits {
  public:
    // Takes the trait over (null is refused with an error).
    virtual void Add(std::unique_ptr<View::Trait> trait) = 0;
};
}  // namespace Modification

namespace Construction {
class Traits : public Modification::Traits {
  public:
    // Removes and destroys every trait of the name; the number removed.
    virtual uint32_t Remove(const Name& name) = 0;
};
}  // namespace Construction

namespace View {

using Blob = std::vector<unsigned char>;

// The value interfaces in kind order; X(Type) is expanded once per kind.
#define POR_FOR_EACH_VALUE_TYPE(X)                  \
    X(::Por::View::NilValue)                        \
    X(::Por::View::ScalarValue<bool>)               \
    X(::Por::View::ScalarValue<unsigned char>)      \
    X(::Por::View::ScalarValue<signed char>)        \
    X(::Por::View::ScalarValue<unsigned short>)     \
    X(::Por::View::ScalarValue<short>)              \
    X(::Por::View::ScalarValue<unsigned int>)       \
    X(::Por::View::ScalarValue<int>)                \
    X(::Por::View::ScalarValue<unsigned long long>) \
    X(::Por::View::ScalarValue<long long>)          \
    X(::Por::View::ScalarValue<double>)             \
    X(::Por::View::ComplexValue<::Por::View::Blob>) \
    X(::Por::View::ComplexValue<::Common::Guid>)    \
    X(::Por::View::ComplexValue<std::u16string>)    \
    X(::Por::View::ComplexValue<::Common::Error>)   \
    X(::Por::View::ArrayValue)                      \
    X(::Por::View::CompositeValue)

// One Visit per kind, in kind order.
class UnitReader : Common::NonCopyable {
  public:
    virtual ~UnitReader() = default;
#define POR_DECLARE_VISIT(Type) virtual void Visit(const Type& value) = 0;
    POR_FOR_EACH_VALUE_TYPE(POR_DECLARE_VISIT)
#undef POR_DECLARE_VISIT
};

// A reader that ignores every kind; searchers override the kinds they look for.
class NullVisitor : public UnitReader {
  public:
#define POR_IGNORE_VISIT(Type) \
    void Visit(const Type&) override {}
    POR_FOR_EACH_VALUE_TYPE(POR_IGNORE_VISIT)
#undef POR_IGNORE_VISIT
};

namespace Detail {

// A reader forwarding every Visit to the call of a function object for that value type.
template <typename F>
class UnitVisitorAdaptor : public UnitReader {
  public:
    explicit UnitVisitorAdaptor(F& function) noexcept : function_(function) {}
#define POR_FORWARD_VISIT(Type)              \
    void Visit(const Type& value) override { \
        function_(value);                    \
    }
    POR_FOR_EACH_VALUE_TYPE(POR_FORWARD_VISIT)
#undef POR_FORWARD_VISIT

  protected:
    F& function_;
};

}  // namespace Detail
}  // namespace View

// Shorter names of the value interfaces.
namespace Value {
using Nil = View::NilValue;
using Boolean = View::ScalarValue<bool>;
using Byte = View::ScalarValue<unsigned char>;
using SByte = View::ScalarValue<signed char>;
using Word = View::ScalarValue<unsigned short>;
using SWord = View::ScalarValue<short>;
using DWord = View::ScalarValue<unsigned int>;
using SDWord = View::ScalarValue<int>;
using QWord = View::ScalarValue<unsigned long long>;
using SQWord = View::ScalarValue<long long>;
using Double = View::ScalarValue<double>;
using Blob = View::ComplexValue<View::Blob>;
using Guid = View::ComplexValue<Common::Guid>;
using String = View::ComplexValue<std::u16string>;
using Error = View::ComplexValue<Common::Error>;
using Array = View::ArrayValue;
using Composite = View::CompositeValue;
}  // namespace Value

// Kind indices.
enum ValueKind : int32_t {
    kNilKind = 0,
    kBooleanKind = 1,
    kByteKind = 2,
    kSByteKind = 3,
    kWordKind = 4,
    kSWordKind = 5,
    kDWordKind = 6,
    kSDWordKind = 7,
    kQWordKind = 8,
    kSQWordKind = 9,
    kDoubleKind = 10,
    kBlobKind = 11,
    kGuidKind = 12,
    kStringKind = 13,
    kErrorKind = 14,
    kArrayKind = 15,
    kCompositeKind = 16,
    kNoKind = 17,
};

namespace Util {

// The kind index of a value interface type; kNoKind for any other type.
template <typename V>
inline constexpr int32_t kValueTypeIndex = kNoKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Nil> = kNilKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Boolean> = kBooleanKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Byte> = kByteKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::SByte> = kSByteKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Word> = kWordKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::SWord> = kSWordKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::DWord> = kDWordKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::SDWord> = kSDWordKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::QWord> = kQWordKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::SQWord> = kSQWordKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Double> = kDoubleKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Blob> = kBlobKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Guid> = kGuidKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::String> = kStringKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Error> = kErrorKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Array> = kArrayKind;
template <>
inline constexpr int32_t kValueTypeIndex<Value::Composite> = kCompositeKind;

// Stores the kind index of the value it is called with.
struct GetValueTypeIndexVisitor {
    int32_t& result;
    template <typename V>
    void operator()(const V&) const noexcept {
        result = kValueTypeIndex<V>;
    }
};

// The kind index 0..16 of the unit's value; kNoKind when its Accept visits nothing.
int32_t GetValueTypeIndex(const View::Unit& unit);

// The kind name of an index ("nil" ... "composite"); the decimal digits of a larger index.
std::u16string GetKindName(uint32_t index);

}  // namespace Util
}  // namespace Por
