#include "setup/startup_tables.h"

#include "files/xml.h"

namespace {

const std::multimap<std::string, std::string> g_featureSuccessors = {
    {"VeltranoCentralizedManagementServer", "ManagementConsole"},
};

}  // namespace

RecordedPackage ReadRecordedPackage(const xml_tag& element) {
    return {element.GetAttributeA(kUninstallNameAttribute),
            element.GetAttributeA(kUninstallVersionAttribute),
            element.GetAttributeA(kUninstallReleaseAttribute)};
}

const std::multimap<std::string, std::string>& FeatureSuccessors() {
    return g_featureSuccessors;
}
