#include "kmod/uefi_secure_boot.h"

#include <cstddef>
#include <cstdint>

#include "kmod/uefi_variable.h"

namespace Uefi {
namespace {

bool ReadSecureBoot() {
    if (!IsUefiPresent()) return false;
    const std::shared_ptr<Variable> variable =
        CreateVariable(kEfiGlobalVariableGuid, u"SecureBoot", 0, 0);
    if (!VariableExists(*variable)) return false;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (ReadVariable(*variable, data, size).Code() != 0) return false;
    return size == 1 && data[0] == 1;
}

}  // namespace

bool IsUefiPresent() {
    // The same load a boot order makes when it is created.
    const std::shared_ptr<Variable> order = CreateVariable(kEfiGlobalVariableGuid, u"BootOrder", 0, 0);
    const uint8_t* data = nullptr;
    size_t size = 0;
    const Common::Error error = ReadVariable(*order, data, size);
    return error.IsSuccess() || error.Code() == kErrorNotFound;
}

bool IsSecureBootEnabled() {
    // A thread-safe one-time initialisation: concurrent first callers wait for the answer.
    static const bool enabled = ReadSecureBoot();
    return enabled;
}

}  // namespace Uefi
