/*
 * Builds a random value tree by picking a kind, filling it, and calling itself for array elements,
 * property values and trait values. The depth argument falls on each nested call, and at depth 0
 * neither containers nor traits are made, which ends the recursion. All randomness comes from the
 * caller's engine, whose state moves on with each pick, so successive calls give different trees.
 */
#pragma once

// Random units of all 17 kinds, nested, with traits; values drawn from small sets so that ties
// and near ties are common.

#include <limits>
#include <random>

#include "test_model.h"

namespace PorTest {

inline UnitPtr RandomUnit(std::mt19937& random, int depth, bool withNan) {
    // Gives 0 to n - 1; n must be above zero.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Static storage, because Name::Borrow is given these pointers and the units outlive this
    // call.
    static const char* const kNames[] = {"a", "b", "c"};
    UnitPtr unit;
    // Cases 15 and up are the containers, so a range of 15 leaves only the flat kinds 0 to 14.
    const int kinds = depth > 0 ? 17 : 15;
    switch (pick(kinds)) {
        case 0:
            unit = Nil();
            break;
        case 1:
            unit = Bool(pick(2) == 1);
            break;
        case 2:
            // Yields 0, 127 or 254, which reaches both sides of the signed byte limit.
            unit = Byte(static_cast<unsigned char>(pick(3) * 127));
            break;
        case 3:
            unit = SByte(static_cast<signed char>(pick(3) - 1));
            break;
        case 4:
            unit = Word(static_cast<unsigned short>(pick(3)));
            break;
        case 5:
            unit = SWord(static_cast<short>(pick(3) - 1));
            break;
        case 6:
            unit = DWord(static_cast<unsigned>(pick(3)));
            break;
        case 7:
            unit = SDWord(pick(3) - 1);
            break;
        case 8:
            unit = QWord(static_cast<unsigned long long>(pick(3)));
            break;
        case 9:
            unit = SQWord(pick(3) - 1);
            break;
        case 10: {
            // -0.0 and 0.0 compare equal yet differ in their bits. Without NaN the last slot holds
            // 2.0, so the table keeps five entries for pick(5).
            const double values[] = {-0.0, 0.0, 1.5, -1e300,
                                     withNan ? std::numeric_limits<double>::quiet_NaN() : 2.0};
            unit = Double(values[pick(5)]);
            break;
        }
        case 11: {
            std::vector<unsigned char> bytes(static_cast<size_t>(pick(3)));
            for (auto& b : bytes) b = static_cast<unsigned char>(pick(2) * 255);
            unit = Blob(std::move(bytes));
            break;
        }
        case 12:
            // Only the first field and the first byte of the last one vary, giving four possible
            // values.
            unit =
                GuidUnit({static_cast<uint32_t>(pick(2)), 0, 0, {static_cast<uint8_t>(pick(2))}});
            break;
        case 13:
            // Zero to two copies of one letter: "", "a", "aa", "b" or "bb".
            unit = Str(std::u16string(static_cast<size_t>(pick(3)),
                                      static_cast<char16_t>(u'a' + pick(2))));
            break;
        case 14:
            unit = Err(pick(2) ? Common::Error()
                               : Common::Error(static_cast<uint32_t>(1 + pick(2)), u"e",
                                               ERROR_LOCATION()));
            break;
        case 15: {
            std::vector<UnitPtr> elements;
            // The size is picked once, in the initialiser, and then counted down.
            for (int i = pick(3); i > 0; --i)
                elements.push_back(RandomUnit(random, depth - 1, withNan));
            unit = ArrOf(std::move(elements));
            break;
        }
        default: {
            // Unique names in name order: the composite order is antisymmetric only over
            // composites that visit namesakes in one order.
            std::vector<std::unique_ptr<Property>> properties;
            for (const char* name : kNames)
                if (pick(2) == 0)
                    properties.push_back(
                        P(Por::Name::Borrow(name), RandomUnit(random, depth - 1, withNan)));
            unit = CompOf(std::move(properties));
            break;
        }
    }
    // One unit in three draws a count of 0 to 2, so about two in nine get traits. Only "a" and "b"
    // are used, which makes namesakes likely. Depth drops by two and is held at 0, so depth 1
    // gives trait values of depth 0.
    if (depth > 0)
        for (int i = pick(3) == 0 ? pick(3) : 0; i > 0; --i)
            unit->MutableTraits().Add(
                Tr(Por::Name::Borrow(kNames[pick(2)]),
                   RandomUnit(random, depth - 2 < 0 ? 0 : depth - 2, withNan)));
    return unit;
}

}  // namespace PorTest
