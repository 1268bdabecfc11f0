#include "text/object_interface.h"

namespace Processor {

RefObject* TakeInterface(InterfaceRef found, uint64_t id) {
    if (found.pointer == nullptr) return nullptr;
    if (found.owner == nullptr) {
        // An answer without its type object cannot be read; its reference is still dropped.
        found.pointer->Release();
        return nullptr;
    }
    if (found.owner->InterfaceId() == id) return found.pointer;
    RefObject* converted = found.owner->Convert(found.pointer, id);
    found.owner->Release(found.pointer);
    return converted;
}

RefObject* QueryInterface(RefObject* object, const InterfaceOwner* owner, uint64_t id) {
    if (object == nullptr || owner == nullptr) return nullptr;
    ReferenceHolder* holder = owner->GetHolder(object);
    if (holder == nullptr) return nullptr;
    return TakeInterface(holder->Query(id), id);
}

}  // namespace Processor
