/*
 * Drives the console link tool through shell commands that store an address, fetch a link or start
 * the tool on its own. A WebConsoleLinkHelper carries the fetching process from call to call:
 * StartShowConsoleUrl fills in its pid and pipe, repeated calls of WaitShowConsoleUrl collect the
 * link or restart the process, and StopShowConsoleUrl releases both.
 */
#include "flow/web_console_link.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/child_groups.h"
#include "core/command.h"
#include "flow/feature_availability.h"
#include "setup/install_paths.h"
#include "setup/setup_log.h"
#include "setup/temp_files.h"

std::string GetWebConsoleLinkTool() {
    return GetProductDir() + "/VADWebConsoleLink";
}

// Every word goes to the shell quoted: the address and the path are data, never shell text.
void SaveConsoleUrl(const std::string& address) {
    const std::string command = Common::QuoteShellArgument(GetWebConsoleLinkTool()) + " save_url " +
                                Common::QuoteShellArgument(address) + " 2>/dev/null";
    std::string output;
    const int status = Common::RunAndReadOutput(output, command);
    SetupLog::Info("Cmd: %s\n Result: %d\n Output: %s\n", command.c_str(), status, output.c_str());
}

void StartShowConsoleUrl(WebConsoleLinkHelper& helper) {
    const std::string command =
        Common::QuoteShellArgument(GetWebConsoleLinkTool()) + " show_url 2>/dev/null";
    int32_t output = STDOUT_FILENO;
    // After a successful start output no longer holds the value put in but the parent's read end
    // of the pipe.
    helper.pid = Common::StartProcess(command.c_str(), false, nullptr, &output, nullptr);
    helper.outputFd = output;
    SetupLog::Info("Running WC link helper <%s> pid=%d", command.c_str(),
                   static_cast<int>(helper.pid));
    if (helper.pid == -1) {
        if (helper.outputFd != -1) ::close(helper.outputFd);
        helper.outputFd = -1;
    }
}

void MakeLocalConsoleUrl(WebConsoleLinkHelper& helper, const InstallContext& context,
                         unsigned port) {
    static_cast<void>(context);  // the edition switch would read it
    if (port != 0 && kLocalWebConsoleEnabled)
        SaveConsoleUrl("http://localhost:" + std::to_string(port));
    StartShowConsoleUrl(helper);
}

std::string WaitShowConsoleUrl(WebConsoleLinkHelper& helper) {
    if (helper.pid == -1) return std::string();
    int status = 0;
    // WNOHANG makes this return at once. While the helper still runs the result is not its pid,
    // and the caller gets the empty text and asks again later.
    if (Common::ReapChild(helper.pid, &status, WNOHANG) != helper.pid) return std::string();
    SetupLog::Info("WC link helper %d exited with status=0x%x", static_cast<int>(helper.pid),
                   static_cast<unsigned>(status));
    // Once reaped, the number may be given to another process, so it is forgotten before anything
    // else can wait for it.
    helper.pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Closed before the restart, which overwrites outputFd and would lose the old descriptor.
        if (helper.outputFd != -1) ::close(helper.outputFd);
        helper.outputFd = -1;
        StartShowConsoleUrl(helper);
        return std::string();
    }
    std::string link;
    if (helper.outputFd != -1) {
        // From here the stream owns the descriptor and fclose closes it; only when fdopen fails is
        // it closed directly.
        if (FILE* stream = ::fdopen(helper.outputFd, "r")) {
            char* line = nullptr;
            size_t capacity = 0;
            const ssize_t length = ::getline(&line, &capacity, stream);
            if (length > 0) link.assign(line, static_cast<size_t>(length));
            // getline may allocate the buffer even when it reads nothing, so it is freed in both
            // cases.
            std::free(line);
            std::fclose(stream);
        } else {
            ::close(helper.outputFd);
        }
        helper.outputFd = -1;
    }
    SetupLog::Info("WC link helper returned success, link=<%s>", link.c_str());
    return link;
}

void StopShowConsoleUrl(WebConsoleLinkHelper& helper) {
    // The pipe goes first: a helper that is still writing then fails instead of blocking on a full
    // pipe while it is being waited for.
    if (helper.outputFd != -1) ::close(helper.outputFd);
    if (helper.pid != -1) Common::WaitProcessIfStarted(helper.pid);
    helper.outputFd = -1;
    helper.pid = -1;
}

void RunAsDesktopUser() {
    const uint32_t uid = GetSudoUid();
    const std::string tool = Common::QuoteShellArgument(GetWebConsoleLinkTool());
    // For uid 1000 this gives sudo -u '#1000' and the tool. sudo reads "#" as the mark of a
    // numeric id, and the quotes keep the shell from taking it as a comment.
    std::string command = uid != 0 ? "sudo -u '#" + std::to_string(uid) + "' " + tool : tool;
    command += " >/dev/null 2>&1";
    Common::StartProcess(command.c_str(), false, nullptr, nullptr, nullptr);
}
