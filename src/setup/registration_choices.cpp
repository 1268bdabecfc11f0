/*
 * Turns the parsed command line into the choice of registration method, so it has to run after
 * parsing and before UseDeviceFlow is read.
 */
#include "setup/registration_choices.h"

#include "setup/command_line_options.h"
#include "setup/system_helpers.h"

int32_t UseDeviceFlow = 1;

void ApplyRegistrationChoices() {
    if (Options::Token) {
        if (Options::RegisterWithCredentials) CheckExclusiveOptions("--register-with-credentials");
        if (Options::Login) CheckExclusiveOptions("--login");
        if (Options::Password) CheckExclusiveOptions("--password");
    }
    const bool credentials =
        Options::RegisterWithCredentials || Options::Login || Options::Password;
    // The flag is only cleared here, so calling again cannot bring the device flow back.
    if (Options::Auto || (!Options::Token && credentials)) UseDeviceFlow = 0;
}
