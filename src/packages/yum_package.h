#pragma once

// A distribution package known to yum, on the RPM family. Making one runs nothing: the first
// question that needs data resolves it (a name as it is, a capability or file through
// "whatprovides") and reads "yum info", each time yum's cache ("-C") first and the repositories
// second. Nothing fails: what cannot be found stays empty.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packages/package.h"

class PackageYUM : public PackageImpl {
  public:
    ~PackageYUM() override;

    // The property's text; a property not known yet costs one more resolution and listing,
    // after which it is held as empty.
    void GetProperty(int index, Processor::String& out) override;
    // The size in bytes, resolving first while it is 0.
    uint64_t GetSize() override;
    // Empties out: yum resolves the requirements itself.
    void GetRequires(DependencyList& out) override;
    void GetConflicts(std::vector<std::string>& out) override;
    void GetObsoletes(std::vector<std::string>& out) override;
    // The spec for a name (type 0), else the resolved name (resolving first while empty).
    const char* GetInstallTarget() override;

    // Resolves the package request (once it succeeds) and parses the first section of "yum info" for the
    // name; true when a listing with a package section was read. cacheOnly adds "-C".
    bool ResolveSpec(bool cacheOnly);
    // The command's standard output as lines (each without its line end); none when it could
    // not be started. Every piece read is logged.
    static std::vector<std::string> POpen(const std::string& command);

  private:
    friend std::unique_ptr<PackageYUM> CreatePackageYUM(const std::string& spec, int type);
    PackageYUM(const std::string& spec, int type) : spec_(spec), specType_(type) {}

    // ResolveSpec from the cache, then from the repositories.
    void Resolve();
    // Step 1 of ResolveSpec: the name from the package request.
    void ResolveName(const char* options);
    // Reads one "yum info" section into the name, size and properties.
    void ParseSection(const std::vector<std::string>& lines, size_t begin, size_t end);

    std::string name_;
    uint64_t size_ = 0;
    std::map<int, Processor::String> properties_;
    std::string spec_;
    int specType_;
    bool resolved_ = false;
    bool listed_ = false;
};

// The spec types of CreatePackageYUM: a package name, or a capability or file.
inline constexpr int kYumSpecName = 0;
inline constexpr int kYumSpecCapability = 1;

// A new package of that spec; runs nothing. Never null.
std::unique_ptr<PackageYUM> CreatePackageYUM(const std::string& spec, int type);
