/*
 * Implements the view interfaces with plain owning objects. A reader passed to Unit::Accept is
 * handed on to the value's AcceptAs, which calls the Visit overload for the value's interface; the
 * reader then fetches the contents through Get or ForEach. Ownership runs strictly downwards
 * through unique_ptr, so destroying the root frees the tree. The builders take their parts by
 * value and move them in, which means that a unit can sit in one place only.
 */
#pragma once

// A small concrete unit model for the tests: a unit owns its value (of any kind, or none) and
// its traits (in a Por::TraitsHolder, so sorted and without duplicates); arrays keep their
// elements in index order; composites keep their properties in insertion order and allow
// repeated names. Built with the helpers at the end:
//   Comp(P("a", DWord(1)), P("b", Arr(Str(u"x"), Nil())))   With(DWord(5), Tr("x", DWord(1)))

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "por/traits_holder.h"
#include "por/view.h"

namespace PorTest {

// Declared early because traits and properties hold units, and units in turn hold traits.
class Unit;
using UnitPtr = std::unique_ptr<Unit>;

// A trait or property: a name and an owned unit.
template <typename Interface>
class NamedUnit final : public Interface {
  public:
    NamedUnit(Por::Name name, UnitPtr value) : name_(std::move(name)), value_(std::move(value)) {}
    const Por::Name& GetName() const override { return name_; }
    const Por::View::Unit& GetValue() const override;

  private:
    Por::Name name_;
    UnitPtr value_;
};
using Trait = NamedUnit<Por::View::Trait>;
using Property = NamedUnit<Por::View::Property>;

// Units keep their traits in the library's own container.
using Traits = Por::TraitsHolder;

// What a unit's value does besides its view interface.
class ValueBase {
  public:
    // Virtual because a unit deletes its value through this base.
    virtual ~ValueBase() = default;
    virtual void AcceptAs(Por::View::UnitReader& reader) const = 0;
};

class Unit final : public Por::View::Unit {
  public:
    explicit Unit(std::unique_ptr<ValueBase> value) : value_(std::move(value)) {}
    // Counts before it looks at the value, so a unit without a value is counted too. For such a
    // unit no Visit is called, and the reader has to start from a state that stands for no value.
    void Accept(Por::View::UnitReader& reader) const override {
        ++accepts;
        if (value_) value_->AcceptAs(reader);
    }
    const Por::View::Traits& GetTraits() const override { return traits_; }
    // The view hands out traits as const; With uses this to add them after the unit is built.
    Traits& MutableTraits() { return traits_; }

    // How often the unit was read, for tests that a unit is not looked at.
    mutable int accepts = 0;

  private:
    std::unique_ptr<ValueBase> value_;
    Traits traits_;
};

// Defined after Unit because returning it as its base needs the complete type. The pointer is
// dereferenced unchecked, so a trait or property needs a unit; for an absent value use NoValue(),
// not a null pointer.
template <typename Interface>
const Por::View::Unit& NamedUnit<Interface>::GetValue() const {
    return *value_;
}

class NilImpl final : public Por::Value::Nil, public ValueBase {
  public:
    void AcceptAs(Por::View::UnitReader& reader) const override { reader.Visit(*this); }
};

template <typename T>
class ScalarImpl final : public Por::View::ScalarValue<T>, public ValueBase {
  public:
    explicit ScalarImpl(T value) : value_(value) {}
    T Get() const override { return value_; }
    void AcceptAs(Por::View::UnitReader& reader) const override {
        // The cast names the interface, so the overload is chosen by T and not by the implementing
        // class.
        reader.Visit(static_cast<const Por::View::ScalarValue<T>&>(*this));
    }

  private:
    T value_;
};

template <typename T>
class ComplexImpl final : public Por::View::ComplexValue<T>, public ValueBase {
  public:
    explicit ComplexImpl(T value) : value_(std::move(value)) {}
    // Returns a reference into the unit, valid as long as the unit lives.
    const T& Get() const override { return value_; }
    void AcceptAs(Por::View::UnitReader& reader) const override {
        reader.Visit(static_cast<const Por::View::ComplexValue<T>&>(*this));
    }

  private:
    T value_;
};

class ArrayImpl final : public Por::Value::Array, public ValueBase {
  public:
    explicit ArrayImpl(std::vector<UnitPtr> elements) : elements_(std::move(elements)) {}
    uint64_t GetSize() const override { return elements_.size(); }
    void VisitAt(uint64_t index,
                 Por::ItemProcessor<const Por::View::Unit>& processor) const override {
        // at() throws std::out_of_range for a bad index. The processor's result has no use here,
        // as there is just one element to visit.
        processor.Process(*elements_.at(index));
    }
    // A true from the processor ends the walk, false goes on to the next element.
    void ForEach(Por::ItemProcessor<const Por::View::Unit>& processor) const override {
        for (const auto& e : elements_)
            if (processor.Process(*e)) return;
    }
    void AcceptAs(Por::View::UnitReader& reader) const override {
        reader.Visit(static_cast<const Por::Value::Array&>(*this));
    }

  private:
    std::vector<UnitPtr> elements_;
};

class CompositeImpl final : public Por::Value::Composite, public ValueBase {
  public:
    explicit CompositeImpl(std::vector<std::unique_ptr<Property>> properties)
        : properties_(std::move(properties)) {}
    void ForEach(Por::ItemProcessor<const Por::View::Property>& processor) const override {
        for (const auto& p : properties_)
            if (processor.Process(*p)) return;
    }
    // Visits the properties with this name in insertion order, repeated names included, until the
    // processor returns true. The result is true just in that case: false means that no property
    // matched or that the processor stopped at none.
    bool ForEach(const Por::Name& name,
                 Por::ItemProcessor<const Por::View::Property>& processor) const override {
        for (const auto& p : properties_)
            if (p->GetName() == name && processor.Process(*p)) return true;
        return false;
    }
    void AcceptAs(Por::View::UnitReader& reader) const override {
        reader.Visit(static_cast<const Por::Value::Composite&>(*this));
    }

  private:
    std::vector<std::unique_ptr<Property>> properties_;
};

// ---- Builders ----

inline UnitPtr NoValue() {
    // A unit with a null value, unlike Nil(), whose value exists and is visited as nil.
    return std::make_unique<Unit>(nullptr);
}
inline UnitPtr Nil() {
    return std::make_unique<Unit>(std::make_unique<NilImpl>());
}
// The builders below name T explicitly, so the literal 1 becomes the kind asked for and not an
// int.
template <typename T>
UnitPtr Scalar(T value) {
    return std::make_unique<Unit>(std::make_unique<ScalarImpl<T>>(value));
}
inline UnitPtr Bool(bool v) {
    return Scalar<bool>(v);
}
inline UnitPtr Byte(unsigned char v) {
    return Scalar<unsigned char>(v);
}
inline UnitPtr SByte(signed char v) {
    return Scalar<signed char>(v);
}
inline UnitPtr Word(unsigned short v) {
    return Scalar<unsigned short>(v);
}
inline UnitPtr SWord(short v) {
    return Scalar<short>(v);
}
inline UnitPtr DWord(unsigned int v) {
    return Scalar<unsigned int>(v);
}
inline UnitPtr SDWord(int v) {
    return Scalar<int>(v);
}
// unsigned long long is a type distinct from unsigned long even where both have 64 bits, so the
// type written here decides which interface the value has.
inline UnitPtr QWord(unsigned long long v) {
    return Scalar<unsigned long long>(v);
}
inline UnitPtr SQWord(long long v) {
    return Scalar<long long>(v);
}
inline UnitPtr Double(double v) {
    return Scalar<double>(v);
}
// T is deduced from the argument, so the parameter types of the builders below fix the kind.
template <typename T>
UnitPtr Complex(T value) {
    return std::make_unique<Unit>(std::make_unique<ComplexImpl<T>>(std::move(value)));
}
inline UnitPtr Blob(std::vector<unsigned char> bytes) {
    return Complex(std::move(bytes));
}
inline UnitPtr GuidUnit(const Common::Guid& g) {
    return Complex(g);
}
inline UnitPtr Str(std::u16string s) {
    return Complex(std::move(s));
}
inline UnitPtr Err(Common::Error e) {
    return Complex(std::move(e));
}

// Ends the recursion of the template below and must be declared before it. The recursion is there
// because a braced list would copy its elements, and unique_ptr cannot be copied.
inline std::vector<UnitPtr> Elements() {
    return {};
}
template <typename... Rest>
std::vector<UnitPtr> Elements(UnitPtr first, Rest... rest) {
    std::vector<UnitPtr> v = Elements(std::move(rest)...);
    // The rest is built first, so the front is the right place: for (A, B) the vector is [B] and
    // then [A, B].
    v.insert(v.begin(), std::move(first));
    return v;
}
template <typename... Units>
UnitPtr Arr(Units... units) {
    return std::make_unique<Unit>(std::make_unique<ArrayImpl>(Elements(std::move(units)...)));
}
// For a number of elements known only at run time; CompOf does the same for properties.
inline UnitPtr ArrOf(std::vector<UnitPtr> elements) {
    return std::make_unique<Unit>(std::make_unique<ArrayImpl>(std::move(elements)));
}

inline std::unique_ptr<Property> P(Por::Name name, UnitPtr value) {
    return std::make_unique<Property>(std::move(name), std::move(value));
}
inline std::vector<std::unique_ptr<Property>> Props() {
    return {};
}
template <typename... Rest>
std::vector<std::unique_ptr<Property>> Props(std::unique_ptr<Property> first, Rest... rest) {
    auto v = Props(std::move(rest)...);
    v.insert(v.begin(), std::move(first));
    return v;
}
// Comp() without arguments gives an empty composite. Names are not checked for repeats.
template <typename... Ps>
UnitPtr Comp(Ps... properties) {
    return std::make_unique<Unit>(std::make_unique<CompositeImpl>(Props(std::move(properties)...)));
}
inline UnitPtr CompOf(std::vector<std::unique_ptr<Property>> properties) {
    return std::make_unique<Unit>(std::make_unique<CompositeImpl>(std::move(properties)));
}

inline std::unique_ptr<Trait> Tr(Por::Name name, UnitPtr value) {
    return std::make_unique<Trait>(std::move(name), std::move(value));
}
// The unit with the traits added in order.
template <typename... Ts>
UnitPtr With(UnitPtr unit, Ts... traits) {
    (unit->MutableTraits().Add(std::move(traits)), ...);
    // Returning the parameter moves it out, so calls can be nested as in Arr(With(DWord(1),
    // Tr("x", Nil()))).
    return unit;
}

}  // namespace PorTest
