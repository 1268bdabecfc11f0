#pragma once

// What a variant holding an interface (TInterface) relies on of the object model: the owner of
// an interface pointer (its type object), the reference holder of an object, and the three
// interfaces the Processor library asks objects for: a value the object can present itself as,
// a named object with properties, and a property's value. Interface pointers are RefObjects
// reached through a virtual base; the objects themselves are made by other subsystems.

#include <cstdint>
#include <string>

#include "text/ref_object.h"
#include "text/variant.h"

namespace Processor {

// Interface identifiers.
inline constexpr uint64_t kConvertibleValueId = 0x28C08C89;
inline constexpr uint64_t kNamedObjectId = 0x1CF3BDE6;
inline constexpr uint64_t kPropertyValueId = 0x1B0849E6;

class InterfaceOwner;

// An interface pointer together with its owner; a null pointer means none.
struct InterfaceRef {
    RefObject* pointer = nullptr;
    const InterfaceOwner* owner = nullptr;
};

// Answers queries for the interfaces of one object.
class ReferenceHolder {
  public:
    // The object's interface `id` with one reference for the caller, and its owner; a null
    // pointer when the object has no such interface.
    virtual InterfaceRef Query(uint64_t id) = 0;

  protected:
    ~ReferenceHolder() = default;
};

// The type object of interface pointers: what they are and how they are counted.
class InterfaceOwner {
  public:
    // The identifier of the interface its pointers refer to.
    virtual uint64_t InterfaceId() const = 0;
    // The reference holder of the object (no reference is taken), or null when it has none.
    virtual ReferenceHolder* GetHolder(RefObject* object) const = 0;
    // Takes one reference on the object; a null object is accepted and ignored.
    virtual void AddRef(RefObject* object) const = 0;
    // Drops one reference of the object (never called with null).
    virtual void Release(RefObject* object) const = 0;
    // The object's interface `id` with a reference of its own, or null when it has none.
    virtual RefObject* Convert(RefObject* object, uint64_t id) const = 0;

  protected:
    ~InterfaceOwner() = default;
};

// An object that can present itself as a value (interface kConvertibleValueId).
class ConvertibleValue : public virtual RefObject {
  public:
    // The object as a value, of the requested type when it can give one; may throw
    // Common::Error.
    virtual Variant GetValue(Variant::Type type) = 0;
};

// A property's value (interface kPropertyValueId).
class PropertyValue : public virtual RefObject {
  public:
    // The property's current value.
    virtual Variant GetValue() = 0;
};

// An object with named properties and a description (interface kNamedObjectId).
class NamedObject : public virtual RefObject {
  public:
    // The property of that name with a reference for the caller, or a null pointer when there
    // is none.
    virtual InterfaceRef FindProperty(const char* name) = 0;
    // A short narrow text describing the object (in the system's default code page).
    virtual std::string Description() const = 0;
};

// The interface `id` of a pointer found by a query, whose reference it takes over: the pointer
// itself when its owner's interface is `id`, else the owner's conversion (the found pointer is
// then released through its owner). Null for a null pointer or when there is no such interface.
RefObject* TakeInterface(InterfaceRef found, uint64_t id);

// The interface `id` of the object behind (object, owner), found through the object's
// reference holder, with one reference for the caller; a pointer the holder answers under
// another identifier is converted and released. Null when there is no object, no holder or
// no such interface.
RefObject* QueryInterface(RefObject* object, const InterfaceOwner* owner, uint64_t id);

}  // namespace Processor
