// The setup library calls CreateEnhancedSecurityApi, which the registration library defines;
// the package tests never reach the password screen, so no interface is made here.
#include "setup/enhanced_security.h"

std::unique_ptr<EnhancedSecurity::EnhancedSecurityApi>
EnhancedSecurity::CreateEnhancedSecurityApi() {
    return nullptr;
}
