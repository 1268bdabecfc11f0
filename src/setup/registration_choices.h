#pragma once

// The registration choices of the command line: the exclusivity of a registration token and
// credentials, and whether the agent is registered through the OAuth 2.0 device flow.

#include <cstdint>

// 1 (the start value): register by the device flow when neither credentials nor a token are
// given; cleared by ApplyRegistrationChoices.
extern int32_t UseDeviceFlow;

// With --token, --register-with-credentials, --login and --password (checked in this order)
// each end the run with FatalError "Options '<option>' and '--token' are mutually exclusive.".
// UseDeviceFlow becomes 0 for --auto, or without a token for --register-with-credentials,
// --login or --password; otherwise it keeps its value.
void ApplyRegistrationChoices();
