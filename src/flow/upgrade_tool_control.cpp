/*
 * Runs the upgrade tool for the component roles that an install covers and turns its reports into
 * setup-log lines and movement of the progress bar. The Installer overload of CallUpgradeTool
 * reduces the installer state to an UpgradeToolInstall, the other overload walks the role table,
 * and RunOrDelayUpgradeTool launches the tool or stores its command line. Both ways start from
 * MakeUpgradeToolParameters, so a delayed run carries the same workflow, version and stage as a
 * direct one. A run that ends with an error code lets the next role go ahead, while an exception
 * ends the walk.
 */
#include "flow/upgrade_tool_control.h"

#include <cstdio>

#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "files/resource.h"
#include "flow/feature_availability.h"
#include "flow/installer.h"
#include "setup/command_line_options.h"
#include "setup/product_discovery.h"
#include "setup/file_report.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"

namespace {

// Used for the log and the warning text; the stage word meant for the tool itself is set in
// MakeUpgradeToolParameters.
const char* StageName(bool afterStart) { return afterStart ? "StageAfterStart" : "StageDefault"; }

// Code 0 means success and is dropped here, so the callbacks can pass on whatever error they were
// handed without testing it first.
void ReportFailure(const Common::Error& error) {
    if (error.Code() != 0) SetupLog::ReportError(error);
}

// The details reduced to 8 bits, a unit's low byte each.
void LogDetails(const std::u16string& details) {
    // The text goes in as a "%s" argument, so a percent sign in the tool's details is printed
    // instead of being read as a format.
    SetupLog::Info("%s", Common::NarrowBytes(details).c_str());
}

// The roles of this edition in the order they are tried; "qms" and "qrsm" never run here.
struct Role {
    const char* workflow;
    // A plain function pointer, to which the captureless lambdas below convert, so the table can
    // be constexpr.
    bool (*runs)(const UpgradeToolInstall& install);
};
constexpr Role kRoles[] = {
    {"vad", [](const UpgradeToolInstall&) { return true; }},
    {"qms", [](const UpgradeToolInstall&) { return false; }},
    {"qsn",
     [](const UpgradeToolInstall& install) {
         // An empty installs function counts as "not in the list"; calling an empty std::function
         // would throw std::bad_function_call.
         return install.installs && install.installs("StorageServer");
     }},
    {"qrsm", [](const UpgradeToolInstall&) { return false; }},
};

}  // namespace

// The status number is not used: the outcome of the run is what Wait() gives back in
// RunUpgradeTool, and this report only leaves its trace in the log.
void UpgradeToolIpcControl::OnCompletion(uint32_t, const Common::Error& error) {
    SetupLog::Info("%s", "Action completion reported");
    ReportFailure(error);
}

void UpgradeToolIpcControl::OnActionScheduling(const EnterpriseUpgrade::ActionInfo&) {
    SetupLog::Info("%s", "Action scheduling reported");
}

void UpgradeToolIpcControl::OnActionSchedulingSkipped(const EnterpriseUpgrade::ActionInfo&,
                                                      const Common::Error& error) {
    SetupLog::Warning("%s", "Action scheduling skipped");
    ReportFailure(error);
}

void UpgradeToolIpcControl::OnActionInInterest(const EnterpriseUpgrade::ActionInfo&,
                                               const std::u16string& details) {
    SetupLog::Info("%s", "Action in interest reported");
    LogDetails(details);
}

void UpgradeToolIpcControl::OnActionOutOfInterest(const EnterpriseUpgrade::ActionInfo&, uint32_t,
                                                  const Common::Error& error) {
    SetupLog::Info("%s", "Action out of interest reported");
    ReportFailure(error);
}

void UpgradeToolIpcControl::OnActionProgress(const EnterpriseUpgrade::ActionInfo&, uint32_t current,
                                             uint32_t total) {
    // On the console there is no window to move, and a total of 0 would be a division by zero.
    if (!window_ || total == 0) return;
    // In 64 bits: current × 100 passes 2^32 once current passes 42,949,672, and a wrapped
    // value would leave the bar, which never moves back, stuck.
    const uint64_t percent = uint64_t{current} * 100 / total;
    // The cap covers a current above the total: 7 of 5 gives 140 and is shown as 100. It comes
    // before the narrowing to int32_t, so a very large quotient cannot turn negative.
    mover_(window_, static_cast<int32_t>(std::min<uint64_t>(percent, 100)));
}

void UpgradeToolIpcControl::OnActionMessage(const EnterpriseUpgrade::ActionInfo&,
                                            const std::u16string& details) {
    SetupLog::Info("%s", "Action message reported");
    LogDetails(details);
}

void UpgradeToolIpcControl::OnActionIssue(const EnterpriseUpgrade::ActionInfo&,
                                          const Common::Error& error) {
    SetupLog::Warning("%s", "Action issue repoted");
    ReportFailure(error);
}

EnterpriseUpgrade::UpgradeToolParameters MakeUpgradeToolParameters(const std::string& workflow,
                                                                   const std::string& previousVersion,
                                                                   bool afterStart) {
    EnterpriseUpgrade::UpgradeToolParameters parameters;
    // One workflow per run although the parameter takes a list, so that each role gets its own
    // window, outcome and warning.
    parameters.Workflows = {workflow};
    parameters.PreviousVersion = previousVersion;
    // For the default stage the field is left as it was constructed.
    if (afterStart) parameters.Stage = "after-start";
    parameters.LoggingGate = 0;
    return parameters;
}

void BuildUpgradeToolCommand(const std::string& workflow, const std::string& previousVersion,
                             bool afterStart, std::vector<std::u16string>& arguments) {
    EnterpriseUpgrade::BuildUpgradeToolArguments(
        MakeUpgradeToolParameters(workflow, previousVersion, afterStart), arguments);
}

Common::Error RunUpgradeTool(const std::string& workflow, const std::string& previousVersion,
                             bool afterStart) {
    SetupLog::Info("Executing upgrade tool, workflow <%s>, previous product version <%s> stage <%s>",
                   workflow.c_str(), previousVersion.c_str(), StageName(afterStart));
    const char16_t* text = Common::GetMessageText(afterStart ? Common::Msg::UpgradingServicesAfterStart
                                                             : Common::Msg::UpgradingServices);
    ProgressWindow* window = nullptr;
    // A window needs the newt screen to be up. Otherwise the same text is printed as a plain line
    // and window stays null, which OnActionProgress takes as "no bar" and for which the unique_ptr
    // below calls no deleter.
    if (NewtActive != 0)
        window = OpenProgressWindow(MessageToLocal(Common::Msg::UpgradingTitle),
                                    UStringToLocal(text, 0));
    else
        std::printf("%s\n", UStringToLocal(text, 0));
    // The window goes on every way out, also when the tool cannot be started.
    const std::unique_ptr<ProgressWindow, void (*)(ProgressWindow*)> closing(window,
                                                                           CloseProgressWindow);

    const EnterpriseUpgrade::UpgradeToolParameters parameters =
        MakeUpgradeToolParameters(workflow, previousVersion, afterStart);
    // The receiver only borrows the window. It is declared after the closing guard, so this
    // function's reference to it is dropped before the window is closed.
    auto control = std::make_shared<UpgradeToolIpcControl>(window);
    const Common::Error outcome = EnterpriseUpgrade::CreateUpgradeToolControl(parameters, control)->Wait();
    // A failed run stays a return value. Only a tool that cannot be found or started leaves this
    // function by an exception, and then none of the outcome lines below is written.
    if (outcome.Code() == 0) {
        SetupLog::Error("Upgrade actions successfully executed %s", StageName(afterStart));
    } else {
        SetupLog::Error("Executing upgrade tool failed %s", StageName(afterStart));
        SetupLog::ReportError(outcome);
        // The run goes on with the next role, but it did not do all: --strict fails it.
        FileReport::Instance().AddWarning(std::string("The upgrade tool failed at ") +
                                          StageName(afterStart));
    }
    return outcome;
}

void RunOrDelayUpgradeTool(const std::string& workflow, const std::string& previousVersion,
                           bool afterStart, UpgradeToolCommands& commands) {
    std::vector<std::u16string> arguments;
    // Built before the choice between running and delaying, so a tool that cannot be found throws
    // here even when the run would only have been put off.
    BuildUpgradeToolCommand(workflow, previousVersion, afterStart, arguments);
    std::u16string joined;
    for (const auto& argument : arguments) {
        // The separator goes in only when text already precedes it: "tool", "a" and "b" become
        // "tool a b" with no leading space.
        if (!joined.empty()) joined += u' ';
        joined += argument;
    }
    const std::string commandLine = Common::Utf16PtrToUtf8(joined.c_str());
    // Only the after-start stage can be put off, since it is the one that needs running services;
    // the default stage runs at once even with --skip-svc-start.
    if (Options::SkipSvcStart != 0 && afterStart) {
        SetupLog::Info("Delay UpgradeTool: <<%s>>", commandLine.c_str());
        commands.push_back(commandLine);
        return;
    }
    SetupLog::Info("Run UpgradeTool: <<%s>>", commandLine.c_str());
    // The returned error is dropped on purpose: RunUpgradeTool has logged it and added the
    // warning, and the caller's next role must still get its turn.
    RunUpgradeTool(workflow, previousVersion, afterStart);
}

void CallUpgradeTool(const UpgradeToolInstall& install, bool afterStart,
                     UpgradeToolCommands& commands) {
    // Stays empty when nothing was installed before. Otherwise the fourth part of the version is
    // fixed at 0, because UpgradeToolInstall carries only three.
    std::string previousVersion;
    if (install.installed)
        previousVersion = VersionInfo(install.installed->major, install.installed->minor,
                                      install.installed->build, 0)
                              .ToString();
    // With "StorageServer" in the install list the tool is handled twice, "vad" first and then
    // "qsn"; without it just once, for "vad".
    for (const Role& role : kRoles)
        if (role.runs(install))
            RunOrDelayUpgradeTool(role.workflow, previousVersion, afterStart, commands);
}

void CallUpgradeTool(Installer& installer, bool afterStart, UpgradeToolCommands& commands) {
    UpgradeToolInstall install;
    const ProductInfo& installed = installer.installContext->Installed();
    if (installed.edition != AB_NONE) {
        install.installed = UpgradeToolInstall::Version{static_cast<uint32_t>(installed.major),
                                                        static_cast<uint32_t>(installed.minor),
                                                        static_cast<uint32_t>(installed.build)};
    }
    PackageList& installList = installer.mainTransaction->InstallList();
    // The lambda keeps a reference to the transaction's own list, not a copy, so it must not
    // outlive the installer's main transaction; it is used up within this call.
    install.installs = [&installList](const std::string& name) {
        return installList.FindPackage(name) != nullptr;
    };
    CallUpgradeTool(install, afterStart, commands);
}
