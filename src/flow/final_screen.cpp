#include "flow/final_screen.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "flow/java_whitelabel.h"
#include "flow/startup_procedures.h"
#include "kmod/kernel_build_checks.h"
#include "kmod/kernel_module_installer.h"
#include "kmod/secure_boot_signing.h"
#include "setup/file_report.h"
#include "setup/install_paths.h"
#include "setup/newt_functions.h"
#include "setup/service_control.h"
#include "setup/setup_log.h"
#include "setup/system_helpers.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

bool Clear(uint32_t bit) {
    return (InstallStatus & bit) == 0;
}

std::string OutcomeText() {
    std::string modules;
    KernelModuleInstaller::Instance().GetStatusMessage(modules);
    // What the run went on after is a problem of the run: never told as a success.
    const std::vector<std::string>& warnings = FileReport::Instance().Warnings();
    if (InstallStatus == 0xFFFFFFFF && modules.empty() && warnings.empty())
        return MessageToLocal(Common::Msg::FinalScreenCongratulations);

    std::string text = MessageToLocal(Common::Msg::FinalScreenProblemsHeader);
    const std::string serviceFailed = MessageToLocal(Common::Msg::ServiceStartFailed);
    const struct {
        uint32_t bit;
        const char* service;
    } services[] = {
        {kStatusAgentStarted, "veltrano_agent"},
        {kStatusVantelStarted, "vantel"},
        {kStatusVadStarted, "veltrano_vad"},
        {kStatusRsmStarted, "veltrano_rsm"},
        {kStatusEmergencyUpdaterStarted, "emergency-updater"},
    };
    for (const auto& service : services)
        if (Clear(service.bit)) text += Common::FormatText1(serviceFailed, service.service);
    text += modules;
    // The two registration lines end without a line feed of their own.
    if (Clear(kStatusVadRegistered)) text += MessageToLocal(Common::Msg::FinalScreenAgentNotRegistered);
    if (Clear(kStatusQsnRegistered))
        text += MessageToLocal(Common::Msg::FinalScreenStorageNodeNotRegistered);
    if (Clear(kStatusVirtuozzoSdkCurrent)) text += MessageToLocal(Common::Msg::FinalScreenPcsUnsupported);
    if (Clear(kStatusSnapshotModuleForThisKernel))
        text += MessageToLocal(Common::Msg::FinalScreenSnapshotModuleOtherKernel);
    if (Clear(kStatusBlockModuleUnloaded)) text += MessageToLocal(Common::Msg::FinalScreenKestbdBusy);
    text += WarningLines(warnings);
    text += Common::FormatText1(MessageToLocal(Common::Msg::FinalScreenSeeInstructions),
                                GetProductDir() + "/HOWTO.INSTALL");
    return text;
}

// The Secure Boot text of the state, empty for the states that need nothing here. The
// enrolment password is part of the text only: it is shown or printed, never logged.
std::string SecureBootText(int state) {
    switch (state) {
        case kSecureBootEnrolmentRootPassword:
            return MessageToLocal(Common::Msg::KmodSecureBootRootPassword);
        case kSecureBootEnrolmentPassword:
            return Common::FormatText1(MessageToLocal(Common::Msg::KmodSecureBootPassword),
                                       GetSecureBootEnrolmentPassword());
        case kSecureBootHeadersMissing:
            return Common::FormatText1(MessageToLocal(Common::Msg::KmodSecureBootHeadersMissing),
                                       get_kernel_headers_package());
        default:
            return std::string();
    }
}

// Runs the form until one of its buttons ends it: true for "Restart". Hot keys and the like
// run it again; newt's error exit (the terminal is gone) counts as "Exit", so that no reboot
// follows an input that nobody gave.
bool RunUntilButton(Newt::Component form, Newt::Component exitButton,
                    Newt::Component restartButton) {
    for (;;) {
        Newt::ExitStruct exit{};
        Newt::FormRun(form, &exit);
        if (exit.reason == Newt::ExitStruct::kError) return false;
        if (exit.reason != Newt::ExitStruct::kComponent) continue;
        if (exit.u.co == exitButton) return false;
        if (restartButton != nullptr && exit.u.co == restartButton) return true;
    }
}

bool ShowCompletedWindow(const std::string& text, bool offerRestart) {
    const int width = GetScreenWidth();
    const int height = GetScreenHeight();
    Newt::Component form = Newt::Form(nullptr, nullptr, 0);
    Newt::Component box =
        MakeTextBox(text.c_str(), width - 3, height - 11, 60 * width / 80, 18 * height / 24);
    Newt::Component exitButton = nullptr;
    Newt::Component restartButton = nullptr;
    Newt::Grid buttons = MakeButtonBar(
        &exitButton, offerRestart ? &restartButton : nullptr, MessageToLocal(Common::Msg::NewtExitButton),
        offerRestart ? MessageToLocal(Common::Msg::FinalScreenRestartButton) : nullptr);
    Newt::Grid grid = Newt::CreateGrid(1, 3);
    Newt::GridSetField(grid, 0, 0, Newt::kComponent, box, 0, 0, 0, 0, 0, 0);
    Newt::GridSetField(grid, 0, 2, Newt::kSubgrid, buttons, 0, 0, 0, 0, 0, Newt::kGrowX);
    Newt::GridWrappedWindow(grid, MessageToLocal(Common::Msg::FinalScreenTitle));
    Newt::GridAddComponentsToForm(grid, form, 1);
    Newt::GridFree(grid, 1);
    Newt::FormSetCurrent(form, exitButton);
    const bool restart = RunUntilButton(form, exitButton, restartButton);
    Newt::FormDestroy(form);
    Newt::PopWindow();
    return restart;
}

}  // namespace

std::string WarningLines(const std::vector<std::string>& warnings) {
    const std::string pattern = MessageToLocal(Common::Msg::FinalScreenWarning);
    std::string text;
    for (const std::string& warning : warnings) {
        const std::unique_ptr<char[]> local(
            ConvertToLocal(Processor::String::FromUString(Common::ConvertFromUtf8(warning))));
        text += Common::FormatText1(pattern, local != nullptr ? local.get() : warning);
    }
    return text;
}

void ShowFinalScreen(InstallTransaction& transaction) {
    static_cast<void>(transaction);  // the kernel-module installer was prepared from it
    std::string text = OutcomeText();
    if (!Clear(kStatusAgentStarted)) {
        if (FirewallDetected) text += "\n" + std::string(MessageToLocal(Common::Msg::FinalScreenFirewall));
        if (R1SoftDetected) text += "\n" + std::string(MessageToLocal(Common::Msg::FinalScreenR1Soft));
    }
    if (IsJava8Missing()) text += "\n" + std::string(MessageToLocal(Common::Msg::JavaMissingWarning));

    const int state = GetSecureBootState();
    const bool enrolment =
        state == kSecureBootEnrolmentRootPassword || state == kSecureBootEnrolmentPassword;
    const std::string secureBoot = SecureBootText(state);
    if (NewtActive != 0) {
        if (!secureBoot.empty()) ShowWarning(secureBoot.c_str(), MessageToLocal(Common::Msg::NewtOkButton));
        const bool restart = ShowCompletedWindow(text, enrolment);
        if (enrolment)
            SetSecureBootState(restart ? kSecureBootRestartChosen : kSecureBootRestartDeclined);
        return;
    }
    if (!secureBoot.empty())
        text += "\n" + std::string(MessageToLocal(Common::Msg::KmodWarningPrefix)) + secureBoot;
    if (enrolment) SetSecureBootState(kSecureBootRestartDeclined);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void LogAvailableSpace() {
    std::vector<DirectCommand> commands;
    for (const SpaceRequirement& requirement : kSpaceRequirements)
        commands.push_back(AvailableSpaceCommand(requirement.directory));
    std::string text;
    const auto step = [&text](size_t index, int result, const std::string& output) {
        const char* directory = kSpaceRequirements[index].directory;
        if (result != 0)
            SetupLog::Error("Failed to get available space for '%s': %d", directory, result);
        text += Common::SubstitutePlaceholders("{0} : {1}",
                                               {directory, result != 0 ? "?" : output});
    };
    // A run logs the space several times: one df for all five, logged as the five commands.
    // Only when it fails are they run one by one (all at once, so their waits do not add up),
    // and the log says which directory failed.
    std::vector<std::string> outputs;
    if (ReadAvailableSpaceAtOnce(outputs)) {
        for (size_t i = 0; i < commands.size(); ++i) {
            LogCommandRun(commands[i].shown, 0, outputs[i]);
            step(i, 0, outputs[i]);
        }
    } else {
        RunDirectCommands(commands, outputs, step);
    }
    SetupLog::Info("Available space for\n%s", text.c_str());
}
