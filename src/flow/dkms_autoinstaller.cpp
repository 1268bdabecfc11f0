#include "flow/dkms_autoinstaller.h"

#include <cstdint>
#include <memory>
#include <string>

#include "core/error_text.h"
#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/reg_key.h"
#include "registry/root_key.h"
#include "setup/distro_detection.h"
#include "setup/file_report.h"
#include "setup/setup_log.h"
#include "setup/system_helpers.h"

namespace {

// The vendor's global settings, where the FIPS choice and the language are kept too.
constexpr char16_t kGlobalKey[] = u"SOFTWARE\\Veltrano\\Global";
constexpr char kChkconfig[] = "/sbin/chkconfig dkms_autoinstaller";

// chkconfig with only a service's name answers 0 when the service starts in this runlevel.
bool AutoinstallerIsOn() {
    return RunServiceTool(std::string(kChkconfig) + " >/dev/null 2>&1") == 0;
}

std::string Text(const Common::Error& error) {
    return Common::ConvertToUtf8(Common::ErrorToText(error));
}

bool RecordPresent() {
    uint32_t value = 0;
    return Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kGlobalKey,
                                     kDkmsAutoinstallerRecord, value)
               .IsSuccess() &&
           value != 0;
}

}  // namespace

void SwitchOffDkmsAutoinstaller() {
    if (!HasLinuxFlag(LV_BROKEN_AUTOINSTALL)) return;
    SetupLog::Info("Disabling dkms_autoinstall");
    if (AutoinstallerIsOn()) {
        const Common::Error error = Common::WriteRegistryValue(
            Common::HKEY_LOCAL_MACHINE, kGlobalKey, kDkmsAutoinstallerRecord,
            Common::RegistryValueVariant(Common::Tdword{1}));
        if (!error.IsSuccess()) {
            // Switched off without its record, the uninstall could never put it back.
            FileReport::Instance().AddWarning(
                "dkms_autoinstaller stays on: its switch could not be recorded: " +
                Common::ErrorUserText(error));
            return;
        }
    }
    RunServiceTool(std::string(kChkconfig) + " off >/dev/null 2>&1");
}

bool RestoreDkmsAutoinstaller() {
    if (!RecordPresent()) return true;
    SetupLog::Info("Enabling dkms_autoinstall again: the install switched it off");
    if (RunServiceTool(std::string(kChkconfig) + " on >/dev/null 2>&1") != 0) {
        // The record stays: it is all that lets the next uninstall try again.
        SetupLog::Error("dkms_autoinstaller could not be switched on again; its record stays");
        return false;
    }
    std::unique_ptr<Common::RegKey> key;
    Common::Error error = Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, kGlobalKey, key);
    if (error.IsSuccess()) error = key->DeleteValue(kDkmsAutoinstallerRecord);
    if (!error.IsSuccess())
        SetupLog::Error("Cannot drop the record of dkms_autoinstaller: %s", Text(error).c_str());
    return true;
}
