/*
 * Builds the library's error records, formatting a text only when there are arguments to fill in.
 */
#include "registry/security_error.h"

#include <new>

#include "core/catalogue.h"
#include "core/placeholders.h"

namespace Security {

Common::Error MakeSecurityError(uint32_t code, Common::MessageId message,
                                const std::vector<std::u16string>& arguments,
                                Common::ErrorLocation location) noexcept {
    if (arguments.empty()) return Common::Error(code, message, location);
    // Building the text allocates, and an exception leaving this noexcept function would end the
    // process, so a memory shortage becomes the shared record here.
    try {
        const std::u16string text =
            Common::SubstitutePlaceholdersW(Common::GetMessageText(message), arguments);
        return Common::Error(code, text.c_str(), location);
    } catch (const std::bad_alloc&) {
        return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    }
}

}  // namespace Security
