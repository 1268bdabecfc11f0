/*
 * Finds a unit's kind index by visiting its value, and turns a kind index into text for messages.
 */
#include "por/view.h"

#include <cstdio>

namespace Por::Util {
namespace {

// Fixed-width fields, one per kind index, NUL-padded.
constexpr char kKindNames[17][17] = {"nil",   "boolean", "byte",  "sbyte",  "word",     "sword",
                                     "dword", "sdword",  "qword", "sqword", "double",   "blob",
                                     "guid",  "string",  "error", "array",  "composite"};

}  // namespace

int32_t GetValueTypeIndex(const View::Unit& unit) {
    // The visitor writes through a reference to this variable, so kNoKind survives when Accept
    // makes no Visit.
    int32_t result = kNoKind;
    GetValueTypeIndexVisitor visitor{result};
    View::Detail::UnitVisitorAdaptor<GetValueTypeIndexVisitor> reader(visitor);
    unit.Accept(reader);
    return result;
}

std::u16string GetKindName(uint32_t index) {
    char digits[24];
    const char* text = kKindNames[0];
    // Index 13 gives "string"; 17 and above have no row in the table, so kNoKind comes out as
    // "17".
    if (index < 17) {
        text = kKindNames[index];
    } else {
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(index));
        text = digits;
    }
    std::u16string name;
    for (const char* p = text; *p; ++p) name.push_back(static_cast<char16_t>(*p));
    return name;
}

}  // namespace Por::Util
