#pragma once

// Walks that set the parts of two units side by side and report each pairing to a walker: the
// traits of two units (paired by name and equal value), the elements of two arrays (by index)
// and the properties of two composites (by name). Every report may stop the walk by answering
// true. The walks allocate nothing and hold no result; the walker does.

#include "por/view.h"

namespace Por::Util {

class UnitTraitsWalker : Common::NonCopyable {
  public:
    virtual ~UnitTraitsWalker() = default;
    virtual bool OnPair(const View::Trait& left, const View::Trait& right) = 0;
    virtual bool OnLeftOnly(const View::Trait& trait) = 0;
    virtual bool OnRightOnly(const View::Trait& trait) = 0;
};

class ArrayElementsWalker : Common::NonCopyable {
  public:
    virtual ~ArrayElementsWalker() = default;
    virtual bool OnPair(const View::Unit& left, const View::Unit& right) = 0;
    virtual bool OnLeftOnly(const View::Unit& element) = 0;
    virtual bool OnRightOnly(const View::Unit& element) = 0;
};

class CompositePropertyWalker : Common::NonCopyable {
  public:
    virtual ~CompositePropertyWalker() = default;
    virtual bool OnPair(const View::Property& left, const View::Property& right) = 0;
    virtual bool OnLeftOnly(const View::Property& property) = 0;
    virtual bool OnRightOnly(const View::Property& property) = 0;
};

// First pass over the left traits: each pairs with the first right namesake of an equal value
// (AreEqual), or is reported left-only. Unless stopped, a second pass reports the right traits
// without an equal-valued left namesake.
void WalkTraits(const View::Unit& left, const View::Unit& right, UnitTraitsWalker& walker);

// Pairs the elements of the common indices in order, then reports the excess elements of the
// longer array in order.
void WalkArrayElements(const View::ArrayValue& left, const View::ArrayValue& right,
                       ArrayElementsWalker& walker);

// Pairs each left property with the first right namesake or reports it left-only; unless
// stopped, then reports the right properties whose name the left composite lacks.
void WalkCompositeProperties(const View::CompositeValue& left, const View::CompositeValue& right,
                             CompositePropertyWalker& walker);

}  // namespace Por::Util
