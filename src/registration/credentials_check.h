#pragma once

// The check of a backup account's login and password against the cloud while the setup program
// collects the registration parameters: the answer, or the warning the credentials dialog shows
// before it asks again.

#include <string>

// The cloud address of credentials registrations that name none.
const char* DefaultCloudAddress();

struct CredentialsCheckResult {
    bool accepted = false;
    // Empty when accepted: otherwise "The credentials are incorrect.", the unreachable server
    // or the transfer error with the connection text, or the unexpected error code.
    std::string warning;
};

// One check of login and password at the address as typed (normalised for the request, with
// the port it names, else 443), trusting the CA bundle file and going through the proxy of the
// command line. Logs the address and the login, never the password. Never throws
// Common::Error: every failure becomes the warning.
CredentialsCheckResult CheckCloudCredentials(const std::string& address, const std::string& login,
                                             const std::string& password,
                                             const std::string& caBundlePath);
