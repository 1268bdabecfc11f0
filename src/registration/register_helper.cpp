/*
 * Picks the registration helper from the command line options, fills the token helper's parameters
 * and turns a failed run of the registration tool into a message box. ShowRegistrationError maps
 * the tool's exit code to a header and details. For server problems the details come from the
 * tool's output through RegistrationErrorDetails, which digs into nested JSON errors with
 * FindInnermostSuberror. Local registration is refused by throwing, and Configure does nothing.
 */
#include "registration/register_helper.h"

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "registration/register_messages.h"
#include "registration/server_api.h"
#include "registration/sorvane_api.h"
#include "setup/command_line_options.h"
#include "setup/registration_choices.h"
#include "setup/setup_log.h"
#include "setup/text_ui.h"
#include "setup/vad_helpers.h"

namespace {

namespace Msg = Common::Msg;

constexpr int32_t kBundleCertificates = 0;
constexpr int64_t kInternalServerError = 500;

// Takes the caller's file and line so that the error names the method that refused, not this
// function.
[[noreturn]] void RefuseLocalRegistration(const char* file, int line) {
    InternalError error(file, line);
    error.Format("Local registration on Sorvane is impossible");
    throw error;
}

}  // namespace

OAuth2Error::~OAuth2Error() = default;
QmsError::~QmsError() = default;

// Recurses to the end of the chain, then each level keeps what came from below only if that has a
// text. With texts "a", "b" and "" from the outside in, the result is the object with "b".
Json::Value FindInnermostSuberror(const Json::Value& value) {
    if (!value.isObject()) return value;
    const Json::Value& suberror = value["suberror"];
    if (suberror.isNull()) return value;
    const Json::Value inner = FindInnermostSuberror(suberror);
    if (inner.isObject() && inner["text"].isString() && !inner["text"].asString().empty())
        return inner;
    return value;
}

std::string RegistrationErrorDetails(const std::string& output) {
    const CodedMessage split = SplitCodedMessage(output);
    // Checked before parsing, so the body of a 500 reply is never shown to the user.
    if (split.code == kInternalServerError) return {};
    const Json::Value body = ParseJsonOrNull(split.message);
    if (body.isNull()) return {};
    if (!body.isObject()) return split.message;
    // A description wins over "origin"; an empty one counts as absent and falls through to it.
    const Json::Value& description = body["error_description"];
    if (description.isString() && !description.asString().empty()) return description.asString();
    const Json::Value& origin = body["origin"];
    if (origin.isNull()) return {};
    const Json::Value inner = FindInnermostSuberror(origin);
    if (inner.isObject() && inner["text"].isString()) return inner["text"].asString();
    return {};
}

void RegisterHelper::ShowRegistrationError(const std::string& server, int32_t exitCode,
                                           const std::string& output) {
    // A negative status such as -1 becomes a large unsigned value, matches no branch below and
    // gets the general header without details.
    const uint32_t code = static_cast<uint32_t>(exitCode);
    if (code == 0) return;
    std::string header = CatalogueText(Msg::RegistrationFailed);
    std::string details;
    if (code == 1) {
        details = output;
    } else if (code == 2) {
        const std::u16string port = NumberToWideText(VadHelpers::GetHttpServerPortNumber());
        header = FormatCatalogueMessage(Msg::RegistrationServiceUnreachable, {port, port});
        details = output;
    } else if (code == 3 || code == 5) {
        header = FormatCatalogueMessage(Msg::RegistrationServerProblem, {Common::ConvertFromUtf8(server)});
        details = RegistrationErrorDetails(output);
    } else if (code == 4 || code == 6) {
        // The general header stays for 4 and 6; the tool's output is left out of both the log and
        // the box.
        details = CatalogueText(Msg::RegistrationCredentialsIncorrect);
    }
    SetupLog::Info("Showing registration error message with header:\n%s\ndetails:\n%s",
                   header.c_str(), details.c_str());
    MessageBoxWithDetails(header.c_str(), details.empty() ? nullptr : details.c_str(), "Close");
}

// ---- the helpers ------------------------------------------------------------------------------

RegisterOnSorvaneHelper::RegisterOnSorvaneHelper() : certificates_(kBundleCertificates) {}

void RegisterOnSorvaneHelper::LocalRegistration(bool) {
    RefuseLocalRegistration(__FILE__, __LINE__);
}

void RegisterOnSorvaneHelper::Configure(bool) {}

void RegisterMspWithTokenHelper::CollectParameters() {
    // An option that was not given leaves its member as it was, so the address may still be empty
    // here.
    if (Options::Sorvane) server_.url = Options::Sorvane;
    // The port the address names, else 443; the address itself stays as typed.
    server_.port = MakeServerAddress(NormalizeBaseUrl(server_.url)).port;
    if (Options::Token) token_ = Options::Token;
    if (Options::Tenant) tenant_ = Options::Tenant;
}

void RegisterMspWithTokenHelper::LocalRegistration(bool) {
    RefuseLocalRegistration(__FILE__, __LINE__);
}

void RegisterMspWithTokenHelper::Configure(bool) {}

bool RegisterMspWithTokenHelper::InitDmsRole() {
    return false;
}

RegisterMspOauth2Helper::RegisterMspOauth2Helper() : certificates_(kBundleCertificates) {}

std::shared_ptr<RegisterHelper> CreateRegisterHelper() {
    // The token is tested first, so it wins even when the device flow is also asked for.
    if (Options::Token) return std::make_shared<RegisterMspWithTokenHelper>();
    if (UseDeviceFlow && Options::Sorvane) return std::make_shared<RegisterMspOauth2Helper>();
    return std::make_shared<RegisterOnSorvaneHelper>();
}
