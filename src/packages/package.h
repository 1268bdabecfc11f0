#pragma once

// The package model: every package the setup program handles (a product package from an
// ".rpm" member of the bundle, one recorded in "uninstall.xml", a distribution package of apt
// or yum) answers the one interface Package: six text properties, a size, its requirements,
// the names it conflicts with and obsoletes, what the install tool is given, a display name and
// its "package" element. Requirements are NameDependency objects, whose names are adapted to
// the running system when they are made. Packages belong to the manager that loaded them (or
// to whoever called a factory); lists only point to them. Nothing here throws.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/xml.h"
#include "text/string.h"

// Set once the transaction installed the package or the removal removed it, so every later
// pass of the dependency walks skips it.
struct Processable {
    bool processed = false;
};

class PackageDependency;

// The requirements GetRequires hands out; the list owns them.
using DependencyList = std::vector<std::unique_ptr<PackageDependency>>;

// Property indexes of GetProperty, after the RPM header tags.
enum PackageProperty : int {
    kPropertyName = 0,         // "NAME"
    kPropertySummary = 1,      // "SUMMARY"
    kPropertyDescription = 2,  // "DESCRIPTION"
    kPropertyVersion = 3,      // "VERSION"
    kPropertyRelease = 4,      // "RELEASE"
    kPropertyVendor = 5,       // "VENDOR"
};
inline constexpr int kPropertyCount = 6;
// The RPM header tag of each property index.
inline constexpr const char* kPropertyTags[kPropertyCount] = {"NAME",    "SUMMARY", "DESCRIPTION",
                                                              "VERSION", "RELEASE", "VENDOR"};

class Package : public Processable {
  public:
    virtual Processor::String GetName() = 0;
    virtual Processor::String GetSummary() = 0;
    virtual Processor::String GetDescription() = 0;
    virtual Processor::String GetVersion() = 0;
    virtual Processor::String GetRelease() = 0;
    virtual Processor::String GetVendor() = 0;
    // Appends one new dependency per requirement.
    virtual void GetRequires(DependencyList& out) = 0;
    // The size in bytes its source reports; 0 when it gives none.
    virtual uint64_t GetSize() = 0;
    // Appends the names of conflicting packages (a class without them leaves out alone).
    virtual void GetConflicts(std::vector<std::string>& out) = 0;
    // Appends the names of obsoleted packages (a class without them leaves out alone).
    virtual void GetObsoletes(std::vector<std::string>& out) = 0;
    // What the install tool is given (the file path, the name or spec); null for a recorded one.
    virtual const char* GetInstallTarget() = 0;
    // name, "-version" when there is one, "-release" when there is one.
    virtual Processor::String GetFullName() = 0;
    // The "package" element: name, version, release and one "dependency" child a requirement.
    virtual std::unique_ptr<xml_tag> ToXml() = 0;
    virtual ~Package();
    // True only for a package backed by an ".rpm" file.
    virtual bool IsRpmFile() = 0;
    // Assigns the property of the index (PackageProperty) to out.
    virtual void GetProperty(int index, Processor::String& out) = 0;

  protected:
    Package() = default;
    Package(const Package&) = default;
    Package& operator=(const Package&) = default;
};

// The base of every concrete package: the accessors, the full name and the element once, on top
// of GetProperty and GetRequires.
class PackageImpl : public Package {
  public:
    Processor::String GetName() final;
    Processor::String GetSummary() final;
    Processor::String GetDescription() final;
    Processor::String GetVersion() final;
    Processor::String GetRelease() final;
    Processor::String GetVendor() final;
    void GetConflicts(std::vector<std::string>& out) override;
    void GetObsoletes(std::vector<std::string>& out) override;
    const char* GetInstallTarget() override;
    Processor::String GetFullName() override;
    std::unique_ptr<xml_tag> ToXml() override;
    bool IsRpmFile() override;
    ~PackageImpl() override;

  private:
    Processor::String PropertyOf(int index);
};

class PackageDependency {
  public:
    virtual ~PackageDependency();
    // True when the package fulfils the requirement.
    virtual bool IsSatisfiedBy(Package& package) const = 0;
    // A new dependency made the way this one was.
    virtual std::unique_ptr<PackageDependency> Clone() const = 0;
    // The "dependency" element.
    virtual std::unique_ptr<xml_tag> ToXml() const = 0;
    virtual Processor::String GetName() const = 0;

  protected:
    PackageDependency() = default;
    PackageDependency(const PackageDependency&) = default;
    PackageDependency& operator=(const PackageDependency&) = default;
};

// A requirement on a package name, fixed up for the running system when made: "veltrano-glibc"
// becomes "veltrano-glibc-compat" under a glibc older than 2.3.2 (or one that cannot be told),
// "dkms" becomes "dkms20" under bash 1 or 2.
class NameDependency final : public PackageDependency {
  public:
    explicit NameDependency(const Processor::String& name);
    ~NameDependency() override;

    // True when the package's name equals the name exactly (case included).
    bool IsSatisfiedBy(Package& package) const override;
    std::unique_ptr<PackageDependency> Clone() const override;
    // <dependency name="..."/>.
    std::unique_ptr<xml_tag> ToXml() const override;
    Processor::String GetName() const override;

  private:
    Processor::String name_;
};

// The name a requirement gets on this system (see NameDependency).
Processor::String FixUpDependencyName(const Processor::String& name);

// What the fix-ups ask of the system, replaceable by tests: the glibc version (none when it
// cannot be told) and the output of "echo ${BASH_VERSINFO[0]}" under bash. Null members keep the
// real probes; a call with both null restores them.
struct NameFixUpProbes {
    std::optional<std::string> (*glibcVersion)() = nullptr;
    std::string (*bashMajor)() = nullptr;
};
void SetNameFixUpProbes(const NameFixUpProbes& probes);

// Version condition codes of CompareVersions.
enum VersionCondition : int {
    kVersionLower = 1,         // "l"
    kVersionLowerOrEqual = 2,  // "le"
    kVersionEqual = 3,         // "eq"
    kVersionBiggerOrEqual = 4, // "be"
    kVersionBigger = 5,        // "b"
};

// The numbers of a dotted version: the pieces between dots (empty ones skipped), each read as
// atoi reads it. "3.10.0-1160.el7.x86_64" gives 3, 10, 0, 0, 0.
std::vector<int> SplitVersion(const std::string& version);

// Whether a stands to b as the condition code says; the shorter version is padded with -1, so
// a missing part is lower than any present one. Unknown codes hold never.
bool CompareVersions(int condition, const std::string& a, const std::string& b);

// Runs the command line under bash without the loader variables and returns its whole standard
// output; empty when it could not be started ("POpen(<command>) - failed!" at debug level) or
// wrote more than kMaxCommandOutput (ReadPOpenOutput).
std::string POpen(const std::string& command);

// Reads a stream of Common::POpen to its end into OUTPUT and closes it with PClose; true when
// the output was read whole. More than kMaxCommandOutput bytes is no answer: the reading stops
// and the stream is closed at once (the child's next write fails), OUTPUT is left empty and
// "POpen(<command>): the output passed <n> bytes and is not used" is logged at warning level.
bool ReadPOpenOutput(FILE* stream, const std::string& command, std::string& output);
