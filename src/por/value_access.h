#pragma once

// Typed reading of units: readers that accept one kind and raise a type mismatch for every
// other, string getters with a fail-safe value or a throw, trait tests, and the lookup of named
// elements in composites and in map-like arrays of {"first", "second"} entries.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "por/view.h"

namespace Por {
namespace Util {

// Logs "Stack logging from '<function>'" and then at most 32 frames of the current call stack
// as "Stack frame <i>: '<line>'" (level 2, module id 0, code 0).
void LogCallStack(const char* function);

namespace Detail {
// Logs the call stack and returns (without throwing) the error 0xFA000A "POR: There is a
// mismatch in object internal structure. Expected object type is '<expected>', actual object
// type is '<actual>'." with "TraceLevel" 1.
Common::Error MakeTypeMismatchError(int32_t expected, int32_t actual);
}  // namespace Detail

// Throws Por::ModuleError carrying Detail::MakeTypeMismatchError(expected, actual).
[[noreturn]] void ThrowTypeMismatch(int32_t expected, int32_t actual);

// Throws the plain Common::Error of a type mismatch for every kind it is called with.
struct TypeMismatchThrowingVisitor {
    int32_t expected;
    template <typename V>
    [[noreturn]] void operator()(const V&) const {
        throw Detail::MakeTypeMismatchError(expected, kValueTypeIndex<V>);
    }
};

namespace TypeMismatchHandlers {
// Another kind yields the fail-safe value given at construction.
template <typename T>
struct ReturnFailSafeValue {
    const T& failSafe;
    const T* operator()(int32_t) const { return &failSafe; }
};
// Another kind throws Por::ModuleError (a type mismatch).
template <typename T>
struct Throw {
    [[noreturn]] const T* operator()(int32_t actual) const {
        ThrowTypeMismatch(kValueTypeIndex<View::ComplexValue<T>>, actual);
    }
};
}  // namespace TypeMismatchHandlers

namespace Detail {
// T is read by constant reference from a ComplexValue of T.
struct ComplexValueTag {};

// Yields a pointer to the T a unit holds; the handler decides for every other kind. Stays null
// for a unit whose Accept visits nothing.
template <typename T, typename Tag, typename Handler>
struct UnitValueGetter {
    Handler handler;
    const T* result = nullptr;
    void operator()(const View::ComplexValue<T>& value) { result = &value.Get(); }
    template <typename V>
    void operator()(const V&) {
        result = handler(kValueTypeIndex<V>);
    }
};
}  // namespace Detail

// The unit's string, or failSafe for a unit of another kind.
const std::u16string& GetStringOr(const View::Unit& unit, const std::u16string& failSafe);
// The unit's string; throws Por::ModuleError (a type mismatch, expected "string") otherwise.
const std::u16string& GetString(const View::Unit& unit);

// True when the unit has a trait of the name.
bool HasTrait(const View::Unit& unit, const Name& name);
// True when the unit has a trait of the name whose value equals value's (AreValuesEqual).
bool HasTraitWithValue(const View::Unit& unit, const Name& name, const View::Unit& value);
// True when the unit has at least one trait.
bool HasAnyTrait(const View::Unit& unit);
// True when both units have the same kind index.
bool IsSameKind(const View::Unit& a, const View::Unit& b);
bool IsComposite(const View::Unit& unit);
// An array with a trait "Searchable".
bool IsSearchableArray(const View::Unit& unit);
// The first property of the name the composite hands out, or null.
const View::Property* FindProperty(const View::CompositeValue& composite, const Name& name);
// Runs the processor over the unit's array elements; another kind throws the plain
// Common::Error of a type mismatch (expected "array").
void ForEachArrayElement(const View::Unit& unit, ItemProcessor<const View::Unit>& processor);

}  // namespace Util

namespace View {

// Throws the plain Common::Error of a type mismatch for every kind; derived readers replace the
// Visit of the kind they accept.
class TypeMismatchThrowingVisitor
    : public Detail::UnitVisitorAdaptor<const Util::TypeMismatchThrowingVisitor> {
  public:
    explicit TypeMismatchThrowingVisitor(int32_t expected)
        : Detail::UnitVisitorAdaptor<const Util::TypeMismatchThrowingVisitor>(thrower_),
          thrower_{expected} {}

  private:
    const Util::TypeMismatchThrowingVisitor thrower_;
};

class ArrayVisitor : public TypeMismatchThrowingVisitor {
  public:
    ArrayVisitor() : TypeMismatchThrowingVisitor(kArrayKind) {}
};

class ForEachArrayElementVisitor final : public ArrayVisitor {
  public:
    explicit ForEachArrayElementVisitor(ItemProcessor<const Unit>& processor)
        : processor_(processor) {}
    using ArrayVisitor::Visit;
    void Visit(const ArrayValue& value) override { value.ForEach(processor_); }

  private:
    ItemProcessor<const Unit>& processor_;
};

}  // namespace View

// The unit named `name` inside unit: a composite's first property of the name, or the "second"
// of the first entry of an array of {"first": key, "second": value} composites whose "first"
// string equals the name. Null for no unit, another kind, or nothing found.
const View::Unit* FindElement(const View::Unit* unit, const Name& name);

}  // namespace Por
