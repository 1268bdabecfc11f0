/*
 * Steps through a unit tree by name and delays the failure to the end: Child returns a new
 * accessor even when nothing was found, and GetUnit, through EnsureUnitIsValid, turns a null
 * element into the exception. Each child shares the root pointer, if there is one.
 */
#include "por/const_data_accessor.h"

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "por/module_error.h"
#include "por/value_access.h"

namespace Por {

ConstDataAccessor ConstDataAccessor::Child(const Name& name) const {
    // Passes the earlier name on: if "a" is absent, Child("a").Child("b") reports "a", not "b".
    if (element_ == nullptr) return ConstDataAccessor(root_, nullptr, missing_);
    const View::Unit* found = FindElement(element_, name);
    if (found != nullptr) return ConstDataAccessor(root_, found, Name());
    return ConstDataAccessor(root_, nullptr, name);
}

void ConstDataAccessor::EnsureUnitIsValid() const {
    if (element_ != nullptr) return;
    std::u16string missing;
    Common::Utf8ToUtf16(missing, missing_.Text());
    const std::u16string text = Common::SubstitutePlaceholdersW(
        Common::GetMessageText(Common::Msg::PorElementNotFound), {missing});
    if (root_) {
        throw ModuleError(Common::Error(kElementNotFoundErrorCode, text.c_str(),
                                        POR_SITE("const_data_accessor", "EnsureUnitIsValid", 122)));
    }
    throw ModuleError(Common::Error(kElementNotFoundErrorCode, text.c_str(),
                                    POR_SITE("const_data_accessor", "EnsureUnitIsValid", 125)));
}

const View::Unit& ConstDataAccessor::GetUnit() const {
    EnsureUnitIsValid();
    return *element_;
}

}  // namespace Por
