#pragma once

// The product's console link tool "VADWebConsoleLink": storing the web console's address in it,
// the "show_url" helper that a final screen polls once a second for the link, and opening the
// console on the desktop of the user who started the setup through sudo. This edition's final
// screen offers none of it (its switches are off).

#include <sys/types.h>

#include <string>

class InstallContext;

// The running "show_url" helper: -1 in both fields when none. Its owner releases it with
// StopShowConsoleUrl.
struct WebConsoleLinkHelper {
    pid_t pid = -1;
    int outputFd = -1;  // the read end of the helper's standard output
};

// Whether this edition stores the local console's address in the tool.
inline constexpr bool kLocalWebConsoleEnabled = false;

// The product directory's "VADWebConsoleLink".
std::string GetWebConsoleLinkTool();
// Runs "<tool> save_url <address>"; its status is only logged.
void SaveConsoleUrl(const std::string& address);
// Starts "<tool> show_url" with its standard output on a pipe; a failed start leaves the helper
// idle.
void StartShowConsoleUrl(WebConsoleLinkHelper& helper);
// Stores "http://localhost:<port>" when the port is not 0 and the edition has a local console,
// then starts "show_url" in every case.
void MakeLocalConsoleUrl(WebConsoleLinkHelper& helper, const InstallContext& context,
                         unsigned port);
// Never blocks: the first output line (with its line end) once the helper has ended with 0;
// otherwise the empty text. A helper that failed or was killed is started again.
std::string WaitShowConsoleUrl(WebConsoleLinkHelper& helper);
// Closes the pipe and waits for a running helper; the helper is idle afterwards.
void StopShowConsoleUrl(WebConsoleLinkHelper& helper);
// Starts the tool without arguments in the background, through sudo as the desktop user when
// SUDO_UID names an account, as this process's user otherwise; not waited for.
void RunAsDesktopUser();
