#pragma once

// Metadata of the serialisable settings classes, built before main: one class trait list per
// class (a single "Is" trait whose value is the class's qualified name) and, for
// Connectivity::Logon, a field table that marks "User" and "Password" as "Obscured". The
// metadata live until exit; serialisation code reads them, nothing changes them.

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace Serialization {

// One metadata trait; the three texts are literals of static lifetime.
struct MetaInfoTrait {
    const char* name;       // "Is" or "Obscured"
    const char* valueKind;  // "StringValue" or "NilValue"
    const char* value;      // the class name for "Is"; "" for a "NilValue" trait
};

using TraitList = std::vector<MetaInfoTrait>;
using ClassTraits = std::shared_ptr<TraitList>;

// Field names are stored as given (literals) and ordered by their texts, never by address.
struct FieldNameLess {
    bool operator()(const char* a, const char* b) const noexcept { return std::strcmp(a, b) < 0; }
};
using FieldTraits = std::map<const char*, std::shared_ptr<TraitList>, FieldNameLess>;

namespace Detail {

// A registered class and its trait list.
struct RegisteredClass {
    const char* name;
    ClassTraits traits;
};

// The classes of one registration module, in registration order.
struct RegistrationModule {
    const char* name;
    std::vector<RegisteredClass> classes;
};

// The registration modules in start-up order.
const std::vector<RegistrationModule>& GetRegistrationModules();
// The field table of Connectivity::Logon.
const FieldTraits& GetLogonFieldTraits();

}  // namespace Detail
}  // namespace Serialization
