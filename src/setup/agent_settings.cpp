/*
 * Carries the connection options of the command line into the registry in two steps: one function
 * turns the parsed option variables into records, the other walks the records and overwrites
 * existing text values below HKEY_LOCAL_MACHINE. A missing key or value costs a warning and the
 * loop moves on, while a failed root open or write is thrown and ends it. The command line must
 * have been parsed before, since the records are built from the variables the parser filled.
 */
#include "setup/agent_settings.h"

#include <memory>

#include "core/text_conversion.h"
#include "registry/reg_key.h"
#include "registry/root_key.h"
#include "core/catalogue.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/install_paths.h"
#include "setup/setup_log.h"

std::vector<AgentSetting> BuildAgentSettings() {
    const std::string brand = GetBrandName();
    std::vector<AgentSetting> settings;
    // Null means the option was not given, so the test is on the pointer: an option given with an
    // empty text still makes a record.
    if (Options::Sorvane != nullptr)
        settings.push_back({"Software\\" + brand + "\\Mirrobel\\Settings\\MachineManager",
                            "Address_CMS", Options::Sorvane, "--sorvane"});
    if (Options::Ssl != nullptr)
        settings.push_back({"Software\\" + brand + "\\Encryption\\Server", "UseCertificate",
                            Options::Ssl, "--ssl"});
    if (Options::Port != nullptr)
        settings.push_back({"Software\\Policies\\" + brand + "\\Agent", "ServerTCPPort",
                            Options::Port, "--port"});
    return settings;
}

namespace {

// The administrator asked for the setting and the agent runs without it: a warning of the
// report and of the final text, which --strict fails on.
void WarnSkipped(const AgentSetting& setting) {
    FileReport::Instance().AddWarning(Common::Msg::AgentSettingNotApplied,
                                      {setting.option, setting.keyPath, setting.valueName});
}

}  // namespace

void WriteAgentSettings() {
    SetupLog::Info("Writing agent settings.");
    const std::vector<AgentSetting> settings = BuildAgentSettings();

    std::unique_ptr<Common::RegKey> root;
    Common::Error error = Common::OpenRootKey(root, Common::HKEY_LOCAL_MACHINE);
    if (!error.IsSuccess()) throw error;

    for (const AgentSetting& setting : settings) {
        SetupLog::Info("Writing setting %s / %s = %s", setting.keyPath.c_str(),
                       setting.valueName.c_str(), setting.value.c_str());
        // Opened, never created: a key the packages have not made yet is not ours to make.
        std::unique_ptr<Common::RegKey> key;
        if (!root->OpenSubkey(Common::WidenBytes(setting.keyPath).c_str(), key).IsSuccess()) {
            WarnSkipped(setting);
            continue;
        }
        std::unique_ptr<Common::RegValue> value;
        if (!key->OpenValue(Common::WidenBytes(setting.valueName).c_str(), value).IsSuccess()) {
            WarnSkipped(setting);
            continue;
        }
        // The port goes in as text like the others, 443 as the characters "443". Records written
        // before a failure here stay written, nothing is rolled back.
        error = value->SetValue(Common::TString(Common::WidenBytes(setting.value)), false);
        if (!error.IsSuccess()) throw error;
    }
}
