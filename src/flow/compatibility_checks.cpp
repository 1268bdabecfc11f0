#include "flow/compatibility_checks.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "core/split_string.h"
#include "core/text_conversion.h"
#include "packages/yum_package.h"
#include "setup/distro_detection.h"
#include "setup/setup_log.h"

namespace {

constexpr char kVirtualizationSdkPackage[] = "parallels-virtualization-sdk.x86_64";

}  // namespace

bool IsVirtuozzoSystem() {
    return HasLinuxFlag(LV_VIRTUOZZO) || HasLinuxFlag(LV_VIRTUOZZO_LINUX);
}

bool CheckVirtualizationSdk() {
    if (!IsVirtuozzoSystem()) return false;
    std::string version;
    {
        auto package = CreatePackageYUM(kVirtualizationSdkPackage, kYumSpecName);
        const Processor::String text = package->GetVersion();
        version = Common::NarrowBytes(
            std::u16string(text.getBuffer(), static_cast<size_t>(text.length())));
    }
    if (version.empty()) {
        SetupLog::Info("%s is missing", kVirtualizationSdkPackage);
        return false;
    }
    std::vector<std::string> pieces;
    Common::SplitString(version, '.', pieces);
    const int major = std::atoi(pieces[0].c_str());
    const int minor = pieces.size() > 1 ? std::atoi(pieces[1].c_str()) : 0;
    return !((major == 6 && minor > 9) || (major == 7 && minor > 12));
}
