#pragma once

// Double dispatch over the values of two units: the left unit's Accept picks the left value
// type, a right resolver of that type lets the right unit's Accept pick the right one, and the
// operation's call for the two types (a cell of a 17 x 17 table) gets both values.

#include "por/view.h"

namespace Por::Util::BinaryValueOperation {

// Visits the right unit with the left value of type Left already known.
template <typename Operation, typename Left>
struct RightResolver {
    struct Pair {
        Operation& operation;
        const Left& left;
    };
    const Pair* pair;

    template <typename Right>
    void operator()(const Right& right) const {
        pair->operation(pair->left, right);
    }
};

// Visits the left unit and then the right one.
template <typename Operation, typename RightUnit>
struct LeftResolver {
    struct Pair {
        Operation& operation;
        RightUnit& right;
    };
    const Pair* pair;

    template <typename Left>
    void operator()(const Left& left) const {
        const typename RightResolver<Operation, Left>::Pair rightPair{pair->operation, left};
        RightResolver<Operation, Left> resolver{&rightPair};
        View::Detail::UnitVisitorAdaptor<RightResolver<Operation, Left>> reader(resolver);
        pair->right.Accept(reader);
    }
};

// Runs the operation's cell for the values of the two units.
template <typename Operation>
void Apply(Operation& operation, const View::Unit& left, const View::Unit& right) {
    const typename LeftResolver<Operation, const View::Unit>::Pair pair{operation, right};
    LeftResolver<Operation, const View::Unit> resolver{&pair};
    View::Detail::UnitVisitorAdaptor<LeftResolver<Operation, const View::Unit>> reader(resolver);
    left.Accept(reader);
}

}  // namespace Por::Util::BinaryValueOperation
