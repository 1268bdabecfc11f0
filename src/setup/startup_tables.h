#pragma once

// Constant tables of the setup program built before main: the names of the package records of
// "uninstall.xml" and the feature successors (a feature id that a newer feature stands for).

#include <map>
#include <string>

struct xml_tag;

// Names of one recorded package of "uninstall.xml": the element and its attributes.
inline constexpr char kUninstallPackageTag[] = "package";
inline constexpr char kUninstallNameAttribute[] = "name";
inline constexpr char kUninstallVersionAttribute[] = "version";
inline constexpr char kUninstallReleaseAttribute[] = "release";

// One recorded package; an absent attribute reads as the empty text.
struct RecordedPackage {
    std::string name;
    std::string version;
    std::string release;
};

// The name, version and release attributes of a package element.
RecordedPackage ReadRecordedPackage(const xml_tag& element);

// The feature successors: feature id -> the feature ids that succeed it, values of one key in
// insertion order.
const std::multimap<std::string, std::string>& FeatureSuccessors();
