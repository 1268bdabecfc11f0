#pragma once

namespace Common {

// Base of classes whose objects must not be copied or assigned (interfaces with identity, holders
// of resources). Derived classes stay movable only if they say so themselves.
class NonCopyable {
  protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

  public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

}  // namespace Common
