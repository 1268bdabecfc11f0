#pragma once

// The installer's access to the tenant's enhanced-security setting and the local encryption
// password, as the password screen sees it. The registration library implements it over the
// agent-core service (EnhancedSecurity::CreateEnhancedSecurityApi in
// registration/enhanced_security_api.h); the setup library only uses an object it is handed.

#include <cstdint>
#include <string>

#include "core/non_copyable.h"

namespace EnhancedSecurity {

enum class PasswordComplexity : int32_t { Weak = 0, Satisfactory = 1, Strong = 2 };

// How the service rated a candidate password; a weakness flag is set when the reply lists it.
struct PasswordValidation {
    bool isValid = false;
    PasswordComplexity complexity = PasswordComplexity::Weak;
    bool shortPassword = false;
    bool upperCaseLetterIsAbsent = false;
    bool lowerCaseLetterIsAbsent = false;
    bool base10DigitIsAbsent = false;
    bool nonAlphaNumericIsAbsent = false;
};

// Every operation throws Common::Error when the service cannot be asked or answers wrongly; a
// failed operation leaves the object usable. Not thread-safe.
class EnhancedSecurityApi : public Common::NonCopyable {
  public:
    virtual ~EnhancedSecurityApi() = default;
    // True when the agent is registered and the tenant's setting "enabled" is on.
    virtual bool IsEnhancedSecurityEnabled() = 0;
    // The service's rating of the candidate password.
    virtual PasswordValidation ValidatePassword(const std::u16string& password) = 0;
    // Stores the password as the local encryption password.
    virtual void SetPassword(const std::u16string& password) = 0;
};

// The JSON body of both password requests (validation and storing): an object whose member
// "password" is the UTF-8 password, in the JSON library's indented form.
std::string PasswordRequestBody(const std::u16string& password);

}  // namespace EnhancedSecurity
