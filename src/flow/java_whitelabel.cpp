/*
 * Looks for a Java 8 runtime, has the distribution's package manager install one when it is
 * absent, and stores the white-labelling choice in the registry. Two variables of the process link
 * the steps: one keeps the failed Java outcome for a later question, the other holds the choice,
 * which must be set before ApplyWhiteLabeling runs.
 */
#include "flow/java_whitelabel.h"

#include <string>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/text_conversion.h"
#include "packages/apt_install_method.h"
#include "packages/tool_consent.h"
#include "packages/yum_install_method.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/distro_detection.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

bool java8Missing = false;
// Any value other than 0 or 1 counts as no choice; the setter stores what it is given and
// ApplyWhiteLabeling sorts it out.
int whiteLabelingChoice = -1;

constexpr char kYumJavaPackage[] = "java-1.8.0-openjdk-headless";
constexpr char kAptJavaPackage[] = "openjdk-8-jre-headless";

// Installs the package with the tool's installer under an information window, which stays
// open when that fails; true when the package is there afterwards.
bool InstallJavaPackage(const char* package, bool (*install)(const std::string&)) {
    const std::string text =
        ToolConsent::WithName(Common::Msg::InstallingRequiredPackage, package);
    ShowInfoWindow(50, 4, nullptr, "%s", text.c_str());
    // Returns with the window still open, so the caller has to close it.
    if (!install(package)) return false;
    CloseInfoWindow();
    return true;
}

}  // namespace

bool IsJava8Missing() {
    return java8Missing;
}

void SetWhiteLabelingChoice(int choice) {
    whiteLabelingChoice = choice;
}

int GetWhiteLabelingChoice() {
    return whiteLabelingChoice;
}

void EnsureJava8() {
    SetupLog::Info("Detect Java 8.\nTry to run command: java -version 2>&1");
    std::string output;
    // java prints its version on standard error, hence the redirection; without it the search
    // below would find nothing.
    const int status = Common::RunAndReadOutput(output, "java -version 2>&1");
    SetupLog::Info("ret: %d\nout: %s", status, output.c_str());
    // Both conditions must hold: a runtime that reports "1.8.0_292" ends the step here, while one
    // that reports "17.0.1" leads to an installation although java itself works.
    if (status == 0 && output.find("1.8") != std::string::npos) return;

    SetupLog::Info("Installing the Java 8 via package manager");
    bool windowOpen = false;
    // One tool at most is tried: when YUM fails, APT is not attempted even if its flag is set too.
    // With neither flag the run goes straight to the question.
    if (HasLinuxFlag(LV_INSTALL_JAVA8_FOR_QMS_VIA_YUM)) {
        if (InstallJavaPackage(kYumJavaPackage, InstallRequiredPackageYUM)) return;
        windowOpen = true;
    } else if (HasLinuxFlag(LV_INSTALL_JAVA8_FOR_QMS_VIA_APT)) {
        if (InstallJavaPackage(kAptJavaPackage, InstallRequiredPackageAPT)) return;
        windowOpen = true;
    }
    // Only our own window: popping without one would close someone else's.
    if (windowOpen) CloseInfoWindow();

    // Choosing to exit throws before the mark is set; otherwise the install goes on with Java 8
    // marked missing.
    if (ToolConsent::AskExit(MessageToLocal(Common::Msg::JavaNotInstalled)))
        throw ExitError(1);
    java8Missing = true;
    SetupLog::Error("Failed to install the Java 8");
}

void ApplyWhiteLabeling() {
    if (whiteLabelingChoice != 0 && whiteLabelingChoice != 1) {
        SetupLog::Info(
            "No whitelabeling info was found in the installer, preserving existing settings");
        return;
    }
    // Stored as text, not as a number.
    const char* value = whiteLabelingChoice == 1 ? "1" : "0";
    const std::string key = "Software\\" + GetBrandName() + "\\Global";
    const Common::Error error =
        Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, Common::WidenBytes(key),
                                   u"WhiteLabeling", Common::TString(Common::WidenBytes(value)));
    SetupLog::Info("Writing %s to registry %s\\%s. Result:\n%s", value, key.c_str(),
                   "WhiteLabeling", error.IsSuccess() ? "Success" : ErrorToString(error).c_str());
}
