#pragma once

// The registration helpers of the setup program: one interface the installer driver calls
// (collect the parameters, register once per agent role, initialise the DMS role, show a failed
// registration) and three helpers behind it, registering with a login and password, with a
// registration token of the command line, or with a token the OAuth 2.0 device flow obtains.
// The registration itself is done by the product's tool RegisterAgent, run with a temporary
// options file.

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "files/resource_temp_dir.h"
#include "registration/transport.h"
#include "setup/installer_error.h"

// The device authorisation request was answered with a status outside 200-299.
class OAuth2Error : public Error {
  public:
    explicit OAuth2Error(int32_t status) : status_(status) {}
    ~OAuth2Error() override;
    OAuth2Error(const OAuth2Error&) = default;
    OAuth2Error& operator=(const OAuth2Error&) = default;

    // The HTTP status of the reply.
    int32_t Status() const { return status_; }

  private:
    int32_t status_;
};

// A failure of the DMS role; no step of this program raises it yet.
class QmsError : public Error {
  public:
    QmsError() = default;
    ~QmsError() override;
    QmsError(const QmsError&) = default;
    QmsError& operator=(const QmsError&) = default;
};

class RegisterHelper {
  public:
    RegisterHelper() = default;
    virtual ~RegisterHelper() = default;
    RegisterHelper(const RegisterHelper&) = delete;
    RegisterHelper& operator=(const RegisterHelper&) = delete;

    // Fills the helper's parameters right after it is made; may end the program.
    virtual void CollectParameters() = 0;
    // Refused by every helper: InternalError "Local registration on Sorvane is impossible".
    virtual void LocalRegistration(bool flag) = 0;
    // No helper uses the flag.
    virtual void Configure(bool flag) = 0;
    // Registers the role ("vad", "qsn") showing the progress text; true on success. A failure
    // has been shown to the user when it returns.
    virtual bool Register(const std::string& role, const std::string& progressText) = 0;
    // Initialises the DMS role; true on success.
    virtual bool InitDmsRole() = 0;
    // Logs and shows the failure of a RegisterAgent run by its exit code (nothing for 0).
    virtual void ShowRegistrationError(const std::string& server, int32_t exitCode,
                                       const std::string& output);
};

class RegisterWithCredentialsHelper : public RegisterHelper {
  protected:
    std::string server_;
    std::string login_;
    std::string password_;
};

class RegisterOnSorvaneHelper : public RegisterWithCredentialsHelper {
  public:
    // Extracts the CA bundle of the registration transport into a temporary directory.
    RegisterOnSorvaneHelper();
    // With the text interface asks for login and password until the cloud accepts them
    // (ExitError 0 on "Cancel"); otherwise takes them from the command line unchecked.
    void CollectParameters() override;
    void LocalRegistration(bool flag) override;
    void Configure(bool flag) override;
    // Runs RegisterAgent with a credentials options file.
    bool Register(const std::string& role, const std::string& progressText) override;
    // Runs init_dms.py with the --qms-* values.
    bool InitDmsRole() override;

  protected:
    EnterpriseInstaller::CertificateResources certificates_;
};

class RegisterMspWithTokenHelper : public RegisterHelper {
  public:
    void CollectParameters() override;
    void LocalRegistration(bool flag) override;
    void Configure(bool flag) override;
    // Runs RegisterAgent with a token options file.
    bool Register(const std::string& role, const std::string& progressText) override;
    // Nothing: false.
    bool InitDmsRole() override;

  protected:
    Http::ServerAddress server_{"", 80};
    std::string tenant_;
    std::string token_;
    std::string deploymentTag_;
};

class RegisterMspOauth2Helper : public RegisterMspWithTokenHelper {
  public:
    RegisterMspOauth2Helper();
    // Obtains a token through the OAuth 2.0 device flow in its window, then registers with it
    // as the token helper does; false when cancelled or no token came. Raises InternalError
    // without the text interface, OAuth2Error when the device authorisation is answered with a
    // failure status and FatalError when it cannot be made.
    bool Register(const std::string& role, const std::string& progressText) override;

  protected:
    EnterpriseInstaller::CertificateResources certificates_;
};

// The helper of this run's command line: the token helper with --token, the device-flow helper
// when UseDeviceFlow is set and --sorvane given, else the credentials helper.
std::shared_ptr<RegisterHelper> CreateRegisterHelper();

// The deepest object of the "suberror" chain below the value that has a non-empty "text", or the
// value itself.
Json::Value FindInnermostSuberror(const Json::Value& value);

// The details of a failed run with exit code 3 or 5 from the tool's "--raw" output
// ("<status>;<body>"): empty for status 500, an empty or malformed body, or an object without
// "error_description" and "origin" texts; the whole body for JSON that is no object.
std::string RegistrationErrorDetails(const std::string& output);

// Replaces the 10-second pauses between runs of the registration tool (tests); null restores
// the real sleep.
void SetRegistrationSleeper(std::function<void(unsigned seconds)> sleeper);
// Replaces the time after which a run of the registration tool is stopped (tests); zero
// restores the real one.
void SetRegistrationToolTimeout(std::chrono::milliseconds timeout);

// Removes the registration tool's options files that a run ended by SIGKILL left (they hold a
// password or a token): the exact names of their pattern, regular files only.
void SweepOptionsFiles();

// The registration tool: the brand directory + "/RegisterAgentTool/RegisterAgent".
std::string RegisterAgentPath();

// Runs the tool with a token options file, up to 31 times behind the progress display (fewer
// when it rejects the credentials with 4 or 6; a hung run is stopped and fails); the last
// exit status, output the last run's output. fileFailed is set, and -1 returned, when the
// options file could not be made (no run then).
int32_t RunRegisterAgentWithToken(const std::string& serverUrl, const std::string& token,
                                  const std::string& deploymentTag, const std::string& tenant,
                                  const std::string& role, const std::string& progressText,
                                  std::string& output, bool& fileFailed);

// One unregistration run of the role; true on exit status 0.
bool UnregisterAgent(const std::string& role);

// Registration update runs of the role, up to 31 (ended early by a rejection, 4 or 6); true at
// the first exit status 0.
bool UpdateRegistration(const std::string& role);
