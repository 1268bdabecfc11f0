#pragma once

// The product's own packages: PackageRPM, an ".rpm" member of the packages bundle extracted into
// the package manager's directory and read with rpm, and PackageDescr, a package an earlier run
// recorded in "uninstall.xml", which knows only what the record holds.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/xml.h"
#include "packages/package.h"

class PackageRPM final : public PackageImpl {
  public:
    // Takes the extracted file at path over: it is deleted with the package.
    explicit PackageRPM(std::string path);
    ~PackageRPM() override;
    PackageRPM(const PackageRPM&) = delete;
    PackageRPM& operator=(const PackageRPM&) = delete;

    // The property as rpm prints its tag, decoded from UTF-8, no-break spaces made blanks.
    void GetProperty(int index, Processor::String& out) override;
    // The "SIZE" tag read as atoll reads it; 0 when rpm prints nothing.
    uint64_t GetSize() override;
    // One NameDependency per "REQUIRENAME" entry in rpm's order, each name widened byte by byte.
    void GetRequires(DependencyList& out) override;
    // The "CONFLICTNAME" entries (out is replaced).
    void GetConflicts(std::vector<std::string>& out) override;
    // The "OBSOLETENAME" entries (out is replaced).
    void GetObsoletes(std::vector<std::string>& out) override;
    // The extracted file's path.
    const char* GetInstallTarget() override;
    bool IsRpmFile() override;

    // Reads the tags of every package not loaded yet with one rpm run for them all, so a bundle
    // of many packages starts rpm once instead of once per package. When rpm cannot read one of
    // the files, nothing is taken and each package reads its own at its first question.
    static void LoadAll(const std::vector<PackageRPM*>& packages);

  private:
    // Reads every tag the model asks for with one rpm run, at the first question; the file does
    // not change while the package lives. A file rpm cannot read gives empty answers.
    void Load();
    // Takes rpm's answers for this file (the combined format's output).
    void Take(const std::string& output);

    std::string path_;
    bool loaded_ = false;
    Processor::String properties_[kPropertyCount];
    uint64_t size_ = 0;
    std::vector<std::string> requires_;
    std::vector<std::string> conflicts_;
    std::vector<std::string> obsoletes_;
};

class PackageDescr final : public PackageImpl {
  public:
    PackageDescr(Processor::String name, Processor::String version, Processor::String release,
                 DependencyList dependencies);
    ~PackageDescr() override;

    // The name (0), version (3) or release (4); the empty text for every other index.
    void GetProperty(int index, Processor::String& out) override;
    // 0.
    uint64_t GetSize() override;
    // A clone of every recorded dependency, in record order.
    void GetRequires(DependencyList& out) override;

  private:
    Processor::String name_;
    Processor::String version_;
    Processor::String release_;
    DependencyList dependencies_;
};

// Extracts the member (its name cut to the low byte of each unit) into the directory and makes
// the package of it. Throws the extraction's FatalError or NoResourceError.
std::unique_ptr<PackageRPM> CreatePackageRPM(const std::u16string& member,
                                             const std::string& directory);

// The package of a "package" element: its "name", "version" and "release" (empty when absent)
// and one NameDependency per "dependency" child with a non-empty "name". Never fails.
std::unique_ptr<PackageDescr> CreatePackageDescr(const xml_tag& element);

// How a shell line hands a package file to rpm. rpm takes each file argument apart once more
// (at blanks, quotes and backslashes, and expands globs in it), so the file's directory, which
// --tmp-dir chooses, never reaches rpm: gives "cd '<directory>' && " and sets name to the
// file's own name as one shell word.
std::string EnterPackageDirectory(const std::string& path, std::string& name);

// "cd '<directory>' && rpm -qp '<file>' --queryformat '%{<tag>}'" (EnterPackageDirectory).
std::string RpmQueryTag(const std::string& path, const char* tag);
// The same with "--queryformat '[%{<tag>};]'": every element followed by ";".
std::string RpmQueryTagArray(const std::string& path, const char* tag);

// Replaces out by the pieces of an array answer that end with ";" (text after the last ";" is
// dropped): "a;b;c;" gives a, b, c; "a;b" gives a; ";;" gives two empty names.
void SplitRpmArray(const std::string& output, std::vector<std::string>& out);
