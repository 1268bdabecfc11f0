#pragma once

// A distribution package known to apt, on the Debian family: named directly or found as the
// owner of a file (dpkg -S); its version, size, maintainer and description are read once, when
// it is made, from "apt-cache show". Nothing fails: what cannot be read stays empty (logged).

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "packages/package.h"

class PackageAPT : public PackageImpl {
  public:
    ~PackageAPT() override;

    // The stored 8-bit text of the property, byte for byte.
    void GetProperty(int index, Processor::String& out) override;
    // apt-cache's "Size", 0 without one.
    uint64_t GetSize() override;
    // Empties out: apt resolves the requirements itself.
    void GetRequires(DependencyList& out) override;
    void GetConflicts(std::vector<std::string>& out) override;
    void GetObsoletes(std::vector<std::string>& out) override;
    // The package name (empty when dpkg gave none).
    const char* GetInstallTarget() override;

    // Fills the size and the properties from "apt-cache show --no-all-versions".
    void LoadInfo();

  private:
    friend std::unique_ptr<PackageAPT> CreatePackageAPT(const std::string& spec, int type);
    PackageAPT() = default;

    std::string name_;
    uint64_t size_ = 0;
    std::array<std::string, kPropertyCount> properties_;
};

// The spec types of CreatePackageAPT: a file path whose owner is the package, or (any other
// value) the package name.
inline constexpr int kAptSpecFile = 1;
inline constexpr int kAptSpecName = 0;

// A new package of that name or owning that file, its information loaded; never null.
std::unique_ptr<PackageAPT> CreatePackageAPT(const std::string& spec, int type);

// The value of the attribute in apt-cache's record: the text after "\n<name>: " up to the next
// attribute line (continuation lines kept), or to the end for the last one; empty (logged)
// when the record is empty or lacks it.
std::string ParseAptAttribute(const std::string& info, const std::string& name);
