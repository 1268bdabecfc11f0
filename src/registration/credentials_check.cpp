/*
 * Collects the cloud address, login and password of a registration and, in the dialog, tries them
 * on the server before going on. Without an active newt screen the command-line options are taken
 * as they are and no request is made. With one, each round builds a form, copies the typed texts
 * into the helper's fields, destroys the form and runs the check; a warning leads to the next
 * round, and cancelling leaves through ExitError. The check turns a Common::Error from the request
 * into dialog text, so a failed connection costs a round, not the whole setup run.
 */
#include "registration/credentials_check.h"

#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "registration/curl_transport.h"
#include "registration/register_helper.h"
#include "registration/register_messages.h"
#include "registration/sorvane_api.h"
#include "setup/command_line_options.h"
#include "setup/http_proxy_settings.h"
#include "setup/installer_error.h"
#include "setup/newt_functions.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

#ifndef AGENT_DEFAULT_CLOUD_ADDRESS
#define AGENT_DEFAULT_CLOUD_ADDRESS "https://cloud.example"
#endif

namespace {

namespace Msg = Common::Msg;

constexpr int kFieldWidth = 30;

// The warning of a check that ended in an error, by the code of its first record.
std::string WarningOf(const Common::Error& error, const Http::ServerAddress& server) {
    // The hint shows the address and port the request used, after normalising, which can differ
    // from what was given.
    const std::string connection =
        SubstituteTextAndNumber(CatalogueText(Msg::ServerConnectionHint), server.url, server.port);
    switch (error.Code()) {
        case kCloudRequestFailedCode:
            return CatalogueText(Msg::AccountServerUnreachable) + " " + connection;
        case Http::Curl::kHttpTransferErrorCode:
            return CatalogueText(Msg::HttpTransferErrorLabel) + ": " + connection;
        default:
            // Other codes show only their number; the full error text is already in the setup log,
            // written before this function is called.
            return Common::SubstituteNumber(CatalogueText(Msg::UnexpectedReturnCode), error.Code());
    }
}

// A label reflowed at the field width, anchored left.
Newt::Component FieldLabel(Common::MessageId id) {
    return Newt::TextboxReflowed(-1, -1, CatalogueText(id).c_str(), kFieldWidth, 0, 0, 0);
}

}  // namespace

const char* DefaultCloudAddress() {
    return AGENT_DEFAULT_CLOUD_ADDRESS;
}

CredentialsCheckResult CheckCloudCredentials(const std::string& address, const std::string& login,
                                             const std::string& password,
                                             const std::string& caBundlePath) {
    SetupLog::Info("Credentials checker begin. Address: %s, User: %s", address.c_str(),
                   login.c_str());
    // Declared outside the try because the handler needs the address for its warning.
    const Http::ServerAddress server = MakeServerAddress(NormalizeBaseUrl(address));
    try {
        bool accepted = false;
        {
            SorvaneApi api(server,
                           Http::TransportCredentials{Common::ConvertFromUtf8(login),
                                                      Common::ConvertFromUtf8(password)},
                           caBundlePath, GetUserProxySettings());
            accepted = api.CheckCredentials();
        }
        SetupLog::Info("Credentials checker result: %s", accepted ? "true" : "false");
        if (accepted) return {true, {}};
        // A refusal by the server is an ordinary false from CheckCredentials, not an exception, so
        // it gets its fixed text here and never reaches the mapping by error code.
        return {false, CatalogueText(Msg::CredentialsIncorrect)};
    } catch (const Common::Error& error) {
        SetupLog::Info("Credentials checker exception: %s", ErrorToString(error).c_str());
        return {false, WarningOf(error, server)};
    }
}

void RegisterOnSorvaneHelper::CollectParameters() {
    // The dialog has no field for the address, so all its rounds check against this one.
    const std::string address = Options::Sorvane ? Options::Sorvane : DefaultCloudAddress();
    if (NewtActive == 0) {
        server_ = address;
        // An option that was not given leaves its field as it was.
        if (Options::Login) login_ = Options::Login;
        if (Options::Password) password_ = Options::Password;
        return;
    }
    for (;;) {
        // Every round starts from the command line again, not from what was typed.
        const char* login = nullptr;
        // Newt keeps both pointers aimed at the entries' current text buffers, so the variables
        // must stay in scope for as long as the form is in use.
        const char* password = nullptr;
        Newt::Component form = Newt::Form(nullptr, nullptr, 0);
        Newt::Component loginEntry =
            Newt::Entry(-1, -1, Options::Login ? Options::Login : "", kFieldWidth, &login,
                        Newt::kFlagScroll);
        Newt::Component passwordEntry =
            Newt::Entry(-1, -1, Options::Password ? Options::Password : "", kFieldWidth,
                        &password, Newt::kFlagScroll | Newt::kFlagPassword);
        // Labels go in column 0 and entries in column 1, on rows 1 and 2; row 0 is not filled
        // here. The entries have a left padding of 1, and the last row a bottom padding of 1.
        Newt::Grid fields = Newt::CreateGrid(2, 3);
        Newt::GridSetField(fields, 0, 1, Newt::kComponent, FieldLabel(Msg::CredentialsLoginLabel),
                           0, 0, 0, 0, Newt::kAnchorLeft, 0);
        Newt::GridSetField(fields, 1, 1, Newt::kComponent, loginEntry, 1, 0, 0, 0, 0, 0);
        Newt::GridSetField(fields, 0, 2, Newt::kComponent, FieldLabel(Msg::CompliancePassword), 0,
                           0, 0, 1, Newt::kAnchorLeft, 0);
        Newt::GridSetField(fields, 1, 2, Newt::kComponent, passwordEntry, 1, 0, 0, 1, 0, 0);
        const int choice =
            AskChoice(CatalogueText(Msg::RegistrationDialogTitle).c_str(),
                      CatalogueText(Msg::CredentialsPrompt).c_str(), nullptr, fields,
                      CatalogueText(Msg::NewtNextButton).c_str(),
                      CatalogueText(Msg::NewtCancelButton).c_str(), 0, loginEntry, form);
        // Any answer but 0 counts as cancelling. The form has no owner that would free it during
        // the throw, so it is destroyed first.
        if (choice != 0) {
            Newt::FormDestroy(form);
            throw ExitError(0);
        }
        // The fields are set before the check, so after a refusal they hold the refused values
        // until the next round overwrites them; only returning from the loop means they were
        // accepted.
        server_ = address;
        login_ = login ? login : "";
        password_ = password ? password : "";
        // The entries' texts live in the form: copied above, before it goes.
        Newt::FormDestroy(form);
        const CredentialsCheckResult check =
            CheckCloudCredentials(server_, login_, password_, certificates_.GetPath());
        if (check.accepted) return;
        // Passed as an argument, not as the format, because the warning can contain the server
        // address and a percent sign in it would be read as a conversion.
        WarningBox("%s", check.warning.c_str());
    }
}
