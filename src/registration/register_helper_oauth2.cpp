/*
 * Obtains a registration token through the OAuth 2.0 device flow and hands it to the token helper.
 * Register requests a device code, starts a DevicePoller thread that asks the server for the
 * result, and meanwhile runs the text windows that show the code or open a browser. The thread
 * ends by writing one byte to a pipe; the main, info and browser windows watch that pipe, and only
 * Register's loop reads it, so an inner window closes first and the main form then sees the same
 * byte. An expired code leads to a new request and a new poll over the same pipe.
 */
#include "registration/register_helper_oauth2.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/command.h"
#include "core/placeholders.h"
#include "core/process.h"
#include "core/text_conversion.h"
#include "registration/curl_transport.h"
#include "registration/register_helper.h"
#include "registration/register_messages.h"
#include "setup/installer_error.h"
#include "setup/newt_functions.h"
#include "setup/setup_log.h"
#include "setup/temp_files.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"
#include "setup/vad_helpers.h"

#ifndef AGENT_OAUTH_CLIENT_ID
// The build can define this value and the domain below; these are used only when it does not.
#define AGENT_OAUTH_CLIENT_ID "3f6c1d2e-8b4a-4c5e-9d7f-0a1b2c3d4e5f"
#endif
#ifndef AGENT_MAKER_DOMAIN
#define AGENT_MAKER_DOMAIN "veltrano.example"
#endif

namespace {

namespace Msg = Common::Msg;

constexpr char kMask[] = "***";
constexpr int kLabelWidth = 30;
constexpr int kTimerMs = 1000;

// Works in place. A member with a secret name is replaced whole, even if it holds an object or
// array; other members are searched to any depth, so a "token" inside an array of objects is
// masked too.
void MaskSecrets(Json::Value& value) {
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            if (IsSecretReplyMember(name))
                value[name] = kMask;
            else
                MaskSecrets(value[name]);
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value) MaskSecrets(element);
    }
}

// ---- the windows ------------------------------------------------------------------------------

// A form and the window it was drawn in, both gone with the object.
class Window {
  public:
    // The order counts: the wrapped window sets the size and places the components, then the form
    // takes them over, and only then can the grid go. The grid is freed with its subgrids, so
    // callers must not use it afterwards.
    Window(Newt::Grid grid, const std::string& title) : form_(Newt::Form(nullptr, nullptr, 0)) {
        Newt::GridWrappedWindow(grid, title.c_str());
        Newt::GridAddComponentsToForm(grid, form_, 1);
        Newt::GridFree(grid, 1);
    }
    // Destroying the form also destroys its components, so pointers to buttons or text boxes are
    // dead after this. PopWindow removes the topmost window, so windows have to be destroyed in
    // the reverse order of their making.
    ~Window() {
        Newt::FormDestroy(form_);
        Newt::PopWindow();
    }
    // A copy would destroy the same form twice and pop a window that is not its own.
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Newt::Component Form() const { return form_; }

  private:
    Newt::Component form_;
};

// The text box of the flow's windows, sized by the screen.
Newt::Component FlowTextBox(Common::MessageId id) {
    const int width = GetScreenWidth();
    const int height = GetScreenHeight();
    // On a screen of 80 by 24 the four sizes are 77, 13, 60 and 18.
    return MakeTextBox(CatalogueText(id).c_str(), width - 3, height - 11, width * 60 / 80,
                       height * 18 / 24);
}

Newt::Component Reflowed(const std::string& text, int width) {
    // The position is left at -1 because the grid places the box later.
    return Newt::TextboxReflowed(-1, -1, text.c_str(), width, 0, 0, 0);
}

// The info and browser windows: the text box on top, the values (or nothing) below, one
// button at the bottom with the focus.
Newt::Grid FlowGrid(Newt::Component text, Newt::Grid values, Newt::Component* button,
                    Common::MessageId buttonLabel) {
    Newt::Grid grid = Newt::CreateGrid(1, 3);
    Newt::GridSetField(grid, 0, 0, Newt::kComponent, text, 0, 0, 0, 0, 0, 0);
    if (values)
        Newt::GridSetField(grid, 0, 1, Newt::kSubgrid, values, 0, 1, 0, 0, Newt::kAnchorLeft, 0);
    // Fills the caller's button pointer, which is later compared with the component that ended the
    // form.
    Newt::Grid bar = MakeButtonBar(button, nullptr, CatalogueText(buttonLabel).c_str(), nullptr);
    Newt::GridSetField(grid, 0, 2, Newt::kSubgrid, bar, 0, 1, 0, 0, 0, Newt::kGrowX);
    return grid;
}

// Runs the form until the button, a readable pipe or newt's error exit; tick runs on every
// timer exit.
template <typename Tick>
void RunUntilClosed(Newt::Component form, Newt::Component button, Tick tick) {
    for (;;) {
        Newt::ExitStruct exit{};
        Newt::FormRun(form, &exit);
        if (exit.reason == Newt::ExitStruct::kTimer) {
            tick();
            continue;
        }
        // Enter in another component also ends FormRun; the form is simply run again.
        if (exit.reason == Newt::ExitStruct::kComponent && exit.u.co != button) continue;
        if (exit.reason == Newt::ExitStruct::kHotKey) continue;
        // The pipe is not read here: the byte has to stay in it for the main window's loop.
        return;
    }
}

void ShowRegistrationInfo(const DeviceAuthorizationData& data, time_t start, int pipe) {
    const int screen = GetScreenWidth();
    // From 140 columns on, labels and values stand side by side, so 30 columns are taken off for
    // the labels. A screen of 80 gives 60, 139 gives 104 and 140 gives 75. The limit has to match
    // the layout test below.
    const int width = screen < 140 ? screen * 60 / 80 : std::max(30, screen * 60 / 80 - 30);
    const std::string code = FormatUserCodeWithTimeLeft(data.user_code, start, data.expires_in);
    Newt::Component codeBox = Reflowed(code, width);
    Newt::Component linkLabel = Reflowed(CatalogueText(Msg::RegistrationLinkLabel), kLabelWidth);
    Newt::Component link = Reflowed(data.verification_uri, width);
    Newt::Component codeLabel = Reflowed(CatalogueText(Msg::RegistrationCodeLabel), kLabelWidth);
    Newt::Grid values;
    if (screen > 139) {
        values = Newt::CreateGrid(2, 2);
        Newt::GridSetField(values, 0, 0, Newt::kComponent, linkLabel, 0, 0, 1, 0,
                           Newt::kAnchorLeft, 0);
        Newt::GridSetField(values, 1, 0, Newt::kComponent, link, 0, 0, 0, 0, Newt::kAnchorLeft,
                           0);
        Newt::GridSetField(values, 0, 1, Newt::kComponent, codeLabel, 0, 0, 1, 0,
                           Newt::kAnchorLeft, 0);
        Newt::GridSetField(values, 1, 1, Newt::kComponent, codeBox, 0, 0, 0, 0, Newt::kAnchorLeft,
                           0);
    } else {
        values = Newt::CreateGrid(1, 4);
        // On a narrow screen each label stands above its value, in one column.
        const Newt::Component rows[] = {linkLabel, link, codeLabel, codeBox};
        for (int row = 0; row < 4; ++row)
            Newt::GridSetField(values, 0, row, Newt::kComponent, rows[row], 0, 0, 0, 0,
                               Newt::kAnchorLeft, 0);
    }
    Newt::Component close = nullptr;
    Window window(FlowGrid(FlowTextBox(Msg::RegistrationInfoText), values, &close,
                           Msg::NewtCloseButton),
                  CatalogueText(Msg::RegistrationInfoTitle));
    Newt::FormWatchFd(window.Form(), pipe, Newt::kFdRead);
    // Wakes the form once a second so that the time left counts down while the user does nothing.
    Newt::FormSetTimer(window.Form(), kTimerMs);
    Newt::FormSetCurrent(window.Form(), close);
    RunUntilClosed(window.Form(), close, [&] {
        const std::string now = FormatUserCodeWithTimeLeft(data.user_code, start, data.expires_in);
        int reflowedWidth = 0;
        int reflowedHeight = 0;
        // Wrapped to the width the box was made with, since setting a text does not wrap it again.
        char* reflowed = Newt::ReflowText(now.c_str(), width, 0, 0, &reflowedWidth,
                                          &reflowedHeight);
        Newt::TextboxSetText(codeBox, reflowed);
        // ReflowText returns allocated memory and the text box keeps its own copy, so the buffer
        // is released on each tick.
        std::free(reflowed);
        Newt::Refresh();
    });
}

void ShowBrowserStarting(int pipe) {
    Newt::Component ok = nullptr;
    Window window(FlowGrid(FlowTextBox(Msg::BrowserStarting), nullptr, &ok, Msg::NewtOkButton),
                  CatalogueText(Msg::RegistrationInfoTitle));
    Newt::FormWatchFd(window.Form(), pipe, Newt::kFdRead);
    Newt::FormSetCurrent(window.Form(), ok);
    // No timer is set on this form, so the tick has nothing to do.
    RunUntilClosed(window.Form(), ok, [] {});
}

void RegisterNow(const DeviceAuthorizationData& data, int pipe) {
    const std::string ok = CatalogueText(Msg::NewtOkButton);
    switch (StartBrowser(data.verification_uri_complete)) {
        case BrowserStart::kNoDisplay:
            // This message does not watch the pipe. If the poll ends while it is open, the byte
            // waits and the main form reacts once the message is closed.
            ShowMessage(CatalogueText(Msg::BrowserNoDisplay).c_str(), ok.c_str());
            return;
        case BrowserStart::kFailed:
            ShowMessage(CatalogueText(Msg::BrowserLaunchFailed).c_str(), ok.c_str());
            return;
        case BrowserStart::kStarted:
            ShowBrowserStarting(pipe);
            return;
    }
}

// The main window of the flow: the text, "Show registration info" on the left, "Register the
// machine" (with the focus) and "Cancel" on the right; the form watches the pipe.
struct MainWindow {
    // These three belong to the window's form and are valid only as long as the window exists.
    Newt::Component info = nullptr;
    Newt::Component browser = nullptr;
    Newt::Component cancel = nullptr;
    // A pointer, because the window can be made only after the grid is complete and cannot be
    // copied or assigned.
    std::unique_ptr<Window> window;

    explicit MainWindow(int pipe) {
        info = Newt::Button(-1, -1, CatalogueText(Msg::ShowRegistrationInfoButton).c_str());
        Newt::Grid bar = MakeButtonBar(&browser, &cancel,
                                       CatalogueText(Msg::RegisterMachineButton).c_str(),
                                       CatalogueText(Msg::NewtCancelButton).c_str());
        Newt::Grid row = Newt::CreateGrid(2, 1);
        Newt::GridSetField(row, 0, 0, Newt::kComponent, info, 0, 0, 0, 0, Newt::kAnchorLeft, 0);
        Newt::GridSetField(row, 1, 0, Newt::kSubgrid, bar, 0, 0, 0, 0, 0, Newt::kGrowX);
        Newt::Grid grid = Newt::CreateGrid(1, 2);
        Newt::GridSetField(grid, 0, 0, Newt::kComponent, FlowTextBox(Msg::DeviceFlowIntro), 0, 0,
                           0, 0, 0, 0);
        Newt::GridSetField(grid, 0, 1, Newt::kSubgrid, row, 0, 1, 0, 0, 0, Newt::kGrowX);
        window = std::make_unique<Window>(grid, CatalogueText(Msg::RegistrationDialogTitle));
        Newt::FormWatchFd(window->Form(), pipe, Newt::kFdRead);
        // Enter pressed right away therefore starts the browser, not the info window or the
        // cancel.
        Newt::FormSetCurrent(window->Form(), browser);
    }
};

}  // namespace

const char* OAuthClientId() {
    return AGENT_OAUTH_CLIENT_ID;
}

std::string OAuthScope() {
    return std::string("urn:") + AGENT_MAKER_DOMAIN + ":tenant-id::backup_agent_admin";
}

std::string MakeBcUrl(const std::string& serverUrl) {
    // Tested first because back() must not be called on an empty string. Otherwise exactly one
    // slash is put before the suffix: both "host" and "host/" give "host/bc".
    if (serverUrl.empty()) return {};
    return serverUrl + (serverUrl.back() == '/' ? "bc" : "/bc");
}

std::string FormatUserCodeWithTimeLeft(const std::string& userCode, time_t start,
                                       uint32_t expiresIn) {
    // Signed 64-bit values keep the difference from wrapping around if the clock was set back.
    const int64_t elapsed = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(start);
    // Stops at zero once the code has expired. With a life of 1800 seconds and 75 elapsed, 1725
    // are left, shown as 00:28:45.
    const uint64_t left = elapsed >= int64_t{expiresIn} ? 0 : static_cast<uint64_t>(expiresIn - elapsed);
    char text[64];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(left / 3600),
                  static_cast<unsigned long long>(left / 60 % 60),
                  static_cast<unsigned long long>(left % 60));
    return userCode + " " +
           Common::ConvertToUtf8(
               Common::FormatMessage1Utf8(Common::GetMessageText(Msg::RegistrationCodeExpiresIn), text));
}

bool IsSecretReplyMember(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Any name containing "token" counts, so "Access_Token" is masked and so is the harmless
    // "token_type".
    return lower.find("token") != std::string::npos || lower == "device_code" ||
           lower == "client_secret";
}

std::string MaskServerReply(const std::string& body) {
    // A body that is the JSON literal null looks the same as one that failed to parse, and only
    // its size is logged.
    Json::Value value = ParseJsonOrNull(body);
    // Whatever is not JSON could hold a secret anywhere: only its size reaches the log.
    if (value.isNull()) return "(" + std::to_string(body.size()) + " bytes, not JSON)";
    MaskSecrets(value);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "   ";
    return Json::writeString(writer, value);
}

void LogServerResponse(const ServerResponse& response) {
    SetupLog::Info("Reply code: %u\nBody:\n%s\n", static_cast<unsigned>(response.status),
                   MaskServerReply(response.body).c_str());
}

// Fills data or throws: FatalError when the request itself fails, OAuth2Error when the server
// answers outside 200-299. Used for the first code and again for each renewed one.
void RequestDeviceAuthorization(ServerApi& api, const std::string& bcUrl,
                                DeviceAuthorizationData& data) {
    const std::u16string displayName = GetHostName();
    SetupLog::Info("Requesting device authorization data with displayname <%s>",
                   Common::ConvertToUtf8(displayName).c_str());
    ServerResponse response;
    try {
        response = api.GetDeviceAuthorizationData(OAuthClientId(), OAuthScope(), displayName, data);
    } catch (const Common::Error& error) {
        SetupLog::Info("Error was thrown from GetDeviceAuthorizationData:\n%s",
                       ErrorToString(error).c_str());
        std::string text;
        // A failed transfer carries the port, so the user gets a hint with address and port. For
        // other errors only the code is shown, and the full text is in the log.
        if (error.Code() == Http::Curl::kHttpTransferErrorCode) {
            const std::u16string url = Common::ConvertFromUtf8(bcUrl);
            text = CatalogueText(Msg::AccountServerUnreachable) + " " +
                   SubstituteWideTextAndNumber(CatalogueText(Msg::ServerConnectionHint),
                                               url.c_str(), error.NumberParam("port"));
        } else {
            text = Common::SubstituteNumber(CatalogueText(Msg::UnexpectedReturnCode), error.Code());
        }
        FatalError fatal;
        // The text goes through "%s" so that a percent sign in it is not taken as a format.
        fatal.Format("%s", text.c_str());
        throw fatal;
    }
    // Logged before the status is tested, so that a refused request leaves its masked reply in the
    // log too.
    LogServerResponse(response);
    if (response.status < 200 || response.status > 299) {
        OAuth2Error error(response.status);
        error.Format("%s", FormatCatalogueMessage(Msg::DeviceAuthorizationFailed,
                                                  {Common::ConvertFromUtf8(bcUrl),
                                                   NumberToWideText(static_cast<uint32_t>(
                                                       response.status))})
                               .c_str());
        throw error;
    }
    // The device code is what the poll exchanges for the token, so the log gets the mask in its
    // place.
    SetupLog::Info("Got device authorization data: dev:<%s>, user:<%s>, verUri:<%s>, "
                   "verUriComplete:<%s>, exp:<%u>, int:<%u>",
                   kMask, data.user_code.c_str(), data.verification_uri.c_str(),
                   data.verification_uri_complete.c_str(), data.expires_in, data.interval);
}

// ---- the poller -------------------------------------------------------------------------------

namespace {

// The server's interval, never longer than the code lives: a wait past its end only delays the
// answer that it expired (and the new code the window then asks for).
uint32_t PollInterval(const DeviceAuthorizationData& data) {
    // An interval of 5 with a life of 3 seconds gives 3. A life of 0 is left out of the minimum,
    // which would otherwise turn the wait into 0.
    return data.expires_in != 0 ? std::min(data.interval, data.expires_in) : data.interval;
}

}  // namespace

DevicePoller::DevicePoller(ServerApi& api, const DeviceAuthorizationData& data)
    : api_(api), data_(data) {}

DevicePoller::~DevicePoller() {
    // A poll still running at this point is not wanted any more: it ends at its next wait.
    if (thread_) cancel_.Set();
    std::string dropped;
    // Waits for the worker before the pipe is closed below; otherwise its last write could reach a
    // closed descriptor or one reused for something else.
    Finish(dropped);
    if (readEnd_ >= 0) Common::SafeClose(readEnd_);
    if (writeEnd_ >= 0) Common::SafeClose(writeEnd_);
}

bool DevicePoller::CreatePipe() {
    int ends[2];
    // Close-on-exec keeps both ends out of programs started later, such as the browser. On failure
    // errno is left for the caller to log.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    return true;
}

// Starts one poll and returns the read end, which is the same for each round. CreatePipe must have
// succeeded and an earlier poll must have been ended with Finish, because the fields are reset
// here without a lock.
int DevicePoller::Start() {
    // Cleared here, before the worker exists: a cancel that comes right after Start is never
    // lost to a reset on the worker.
    cancel_.Reset();
    token_.clear();
    body_.clear();
    status_ = 200;
    // Failure is the starting value, so a poll that ends without setting an outcome does not pass
    // for a success.
    outcome_ = kPollFailed;
    thread_ = std::make_unique<Common::Thread>(&DevicePoller::Run, this);
    return readEnd_;
}

// Waits for the worker first; only then may its token and outcome be read without a lock. A second
// call finds no thread and returns the same result again.
PollOutcome DevicePoller::Finish(std::string& token) {
    if (thread_) {
        thread_->Wait();
        thread_.reset();
    }
    token = token_;
    return outcome_;
}

uint32_t DevicePoller::Run(void* self) {
    DevicePoller& poller = *static_cast<DevicePoller*>(self);
    try {
        // Blocks for the whole poll. The outcome and the token go straight into the poller's
        // fields, which the other thread leaves alone until Finish has joined this one.
        const ServerResponse response = poller.api_.PollDeviceAuthorizationResult(
            OAuthClientId(), poller.data_.device_code, PollInterval(poller.data_), poller.cancel_,
            poller.outcome_, poller.token_);
        poller.status_ = response.status;
        poller.body_ = response.body;
    } catch (const Common::Error& error) {
        SetupLog::Info("Error was thrown from PollDeviceAuthorizationResult:\n%s",
                       ErrorToString(error).c_str());
        poller.outcome_ = kPollFailed;
        // The call may have stored a token before it threw; a failed poll must not hand one over.
        poller.token_.clear();
    } catch (...) {
        // Nothing may leave the thread; the window still has to hear that the poll ended.
        poller.outcome_ = kPollFailed;
        poller.token_.clear();
    }
    SetupLog::Info("Finished auth polling, status: %d, code: %u, data:\n%s",
                   static_cast<int>(poller.outcome_), static_cast<unsigned>(poller.status_),
                   MaskServerReply(poller.body_).c_str());
    // Written last, when the results are in place, and on the failure paths too, since the windows
    // would otherwise wait without end. The value is not looked at, only the arrival.
    const char byte = 's';
    // A signal can interrupt the write before the byte is out, so it is tried again.
    while (write(poller.writeEnd_, &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

// ---- the browser ------------------------------------------------------------------------------

BrowserStart StartBrowser(const std::string& url) {
    if (!HasDisplay()) {
        SetupLog::Info("RegisterNow failed to launch browser. No display available");
        return BrowserStart::kNoDisplay;
    }
    SetupLog::Info("RegisterNow trying to launch web browser...");
    const std::string xdgOpen = Common::FindProgram("xdg-open");
    if (xdgOpen.empty()) {
        SetupLog::Info("RegisterNow failed to launch browser. xdg-open not available");
        return BrowserStart::kFailed;
    }
    // The address comes from the server and the browser runs with our rights: only a web page.
    if (!url.starts_with("https://")) {
        SetupLog::Info("RegisterNow failed to launch browser. The address is not an https URL");
        return BrowserStart::kFailed;
    }
    std::vector<std::string> args = {xdgOpen, url};
    // Under sudo this variable names the user who called it. The command becomes sudo -i -u with
    // that name, then xdg-open and the address, so the browser runs with that user's login
    // environment and not as root.
    const char* user = std::getenv("SUDO_USER");
    if (user && *user) args.insert(args.begin(), {"sudo", "-i", "-u", user});
    if (Common::StartProcessArgv(args, true, nullptr, nullptr, nullptr) <= 0) {
        SetupLog::Info("RegisterNow failed to launch browser.");
        return BrowserStart::kFailed;
    }
    return BrowserStart::kStarted;
}

// ---- the flow ---------------------------------------------------------------------------------

bool RegisterMspOauth2Helper::Register(const std::string& role, const std::string& progressText) {
    SetupLog::Info("Running registration using OAuth2 device flow");
    // Someone has to read the code or use the browser, so without the text interface the flow ends
    // before anything is sent.
    if (NewtActive == 0) {
        InternalError error(__FILE__, __LINE__);
        error.Format("OAuth2 device flow is not supported during unattended installation");
        throw error;
    }
    SetupLog::Info("Registration server url:<%s> port:<%u>", server_.url.c_str(), server_.port);
    const std::string bcUrl = MakeBcUrl(server_.url);
    SetupLog::Info("BC url:<%s> port:<%u>", bcUrl.c_str(), server_.port);
    ServerTlsSettings tls;
    tls.mode = kTlsVerifyWithCaBundle;
    tls.caBundlePath = certificates_.GetPath();
    // The flow talks to the "bc" address derived from the server address, on the same port;
    // server_ itself stays unchanged for the registration at the end.
    ServerApi api(Http::ServerAddress{bcUrl, server_.port}, tls);

    DeviceAuthorizationData data;
    RequestDeviceAuthorization(api, bcUrl, data);
    // Taken after the reply, as the time left is counted from here.
    time_t start = time(nullptr);

    // Declared after api and data, so it is destroyed before them. If something below throws, its
    // destructor cancels and joins the worker while both still exist.
    DevicePoller poller(api, data);
    if (!poller.CreatePipe()) {
        SetupLog::Error("Device poller failed to create notifications pipe, errno:%d", errno);
        throw FatalError();
    }
    // The poll may end before the window is up. That loses nothing, because the byte stays in the
    // pipe and the form returns at once.
    const int pipe = poller.Start();
    auto main = std::make_unique<MainWindow>(pipe);
    std::string token;
    for (;;) {
        Newt::ExitStruct exit{};
        Newt::FormRun(main->window->Form(), &exit);
        const bool cancelled =
            (exit.reason == Newt::ExitStruct::kComponent && exit.u.co == main->cancel) ||
            exit.reason == Newt::ExitStruct::kError;
        if (cancelled) {
            // Set before Finish, which would otherwise wait until the poll ends by itself. A token
            // that arrives at the last moment is dropped.
            poller.CancelEvent().Set();
            poller.Finish(token);
            main.reset();
            SetupLog::Info("Registration was cancelled by user");
            return false;
        }
        if (exit.reason == Newt::ExitStruct::kComponent && exit.u.co == main->info) {
            ShowRegistrationInfo(data, start, pipe);
            // If the inner window closed because of the pipe, the next FormRun returns at once
            // with the same byte still to read.
            continue;
        }
        if (exit.reason == Newt::ExitStruct::kComponent && exit.u.co == main->browser) {
            RegisterNow(data, pipe);
            continue;
        }
        if (exit.reason != Newt::ExitStruct::kFdReady) continue;
        char byte = 0;
        // The byte has to be taken out. Left in the pipe, it would end the form at once after a
        // renewal, and Finish would then block on the new poll.
        while (read(pipe, &byte, 1) < 0 && errno == EINTR) {
        }
        const PollOutcome outcome = poller.Finish(token);
        if (outcome == kPollExpired) {
            // Requested into a separate object, so data stays whole if the request throws. Finish
            // has joined the worker, so nothing reads data while it is replaced.
            DeviceAuthorizationData renewed;
            RequestDeviceAuthorization(api, bcUrl, renewed);
            data = renewed;
            // The countdown has to restart together with the new code, before an info window can
            // show it.
            start = time(nullptr);
            poller.Start();
            continue;
        }
        // For other outcomes the token is emptied, which makes the check after the loop the single
        // test for success.
        if (outcome != kPollTokenReceived) token.clear();
        // Takes the window off the screen before the registration shows its progress.
        main.reset();
        break;
    }
    if (token.empty()) {
        SetupLog::Info("Failed to acquire token");
        return false;
    }
    SetupLog::Info("Token acquired, starting actual registration");
    token_ = token;
    // After a renewal this is the latest user code, the one the token was granted for.
    deploymentTag_ = data.user_code;
    // Qualified with the base class, since a plain call would enter this override again and start
    // a second flow.
    return RegisterMspWithTokenHelper::Register(role, progressText);
}
