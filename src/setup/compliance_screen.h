#pragma once

// The screen near the end of an install into a Compliance-mode account, on which the user sets
// the local encryption password: asked only when the tenant has enhanced security on and the
// text interface runs. The password is checked and stored through the enhanced-security
// interface; the screen only checks that both entries match and are not empty. No typed value
// ever reaches the setup log.

#include <memory>
#include <string>
#include <vector>

#include "setup/enhanced_security.h"

// Asks through the given interface (made by the caller, since its implementation lies in the
// registration library above this one) and releases it before returning. True when nothing
// more is to be done (password stored, enhanced security off, no text interface, or an
// interface error that was logged as a warning); false when the user chose "Skip" (or the
// terminal went away).
bool AskEnhancedSecurityPassword(std::unique_ptr<EnhancedSecurity::EnhancedSecurityApi> api);

// The text with every appearance of a typed value replaced by "***": as typed, and in every
// form a JSON string can give it (any character escaped, \u in either case, a surrogate pair
// for one character), since the service's reply may echo the request in its own writing.
std::string MaskTypedValues(const std::string& text, const std::vector<std::string>& typed);
