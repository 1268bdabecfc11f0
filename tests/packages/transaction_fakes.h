#pragma once

// Stand-ins of the transaction tests: packages of the test's own making, an install method
// that records what it is asked (and fails where the test says), a recording progress
// observer, and a manager with a transaction over them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/memory_file.h"
#include "packages/install_transaction.h"
#include "packages_test_support.h"
#include "registry/registry_test_support.h"
#include "setup/progress.h"

namespace PackagesTest {

inline Processor::String S(const std::string& text) {
    return Processor::String::FromNarrow(text.c_str());
}

// A package with the properties, size, requirements and obsoleted names a case gives it; its
// summary is "Summary of <name>" unless the case sets one.
class FakePackage : public PackageImpl {
  public:
    FakePackage(std::string name, std::vector<std::string> requires_names, uint64_t size = 0)
        : name_(std::move(name)), requires_(std::move(requires_names)), size_(size),
          summary_("Summary of " + name_) {}

    void GetProperty(int index, Processor::String& out) override {
        switch (index) {
            case kPropertyName:
                out = S(name_);
                break;
            case kPropertySummary:
                out = S(summary_);
                break;
            case kPropertyDescription:
                out = S("Description of " + name_);
                break;
            case kPropertyVersion:
                out = S("1.0");
                break;
            case kPropertyRelease:
                out = S("2");
                break;
            default:
                out = Processor::String();
        }
    }
    uint64_t GetSize() override { return size_; }
    void GetRequires(DependencyList& out) override {
        for (const std::string& name : requires_)
            out.push_back(std::make_unique<NameDependency>(S(name)));
    }
    void GetObsoletes(std::vector<std::string>& out) override {
        out.insert(out.end(), obsoletes.begin(), obsoletes.end());
    }

    void SetSummary(std::string summary) { summary_ = std::move(summary); }
    std::vector<std::string> obsoletes;

  private:
    std::string name_;
    std::vector<std::string> requires_;
    uint64_t size_;
    std::string summary_;
};

// Records what the transaction asks: "query <name>", "install <name>" (with " nodeps" when
// the transaction found a requirement only under its 64-bit name) and "remove <name>"; a
// removal of a name in failRemoval throws FatalError "cannot remove <name>" (an install fails
// where onInstall throws).
class RecordingMethod : public InstallMethod {
  public:
    void Install(Package* package, rpmProgress* /*progress*/, bool* dependenciesMet) override {
        calls.push_back("install " + package->GetName().ToNarrow() +
                        (dependenciesMet && *dependenciesMet ? " nodeps" : ""));
        if (onInstall) onInstall(*package);
    }
    void Remove(Package* package) override {
        const std::string name = package->GetName().ToNarrow();
        calls.push_back("remove " + name);
        if (failRemoval.count(name) != 0) {
            FatalError error;
            error.Format("cannot remove %s", name.c_str());
            throw error;
        }
    }
    bool IsInstalled(const std::string& name) override {
        calls.push_back("query " + name);
        return provided.count(name) != 0;
    }
    void PrepareDatabase() override {}

    std::vector<std::string> calls;
    std::set<std::string> provided;
    std::set<std::string> failRemoval;
    std::function<void(Package&)> onInstall;
};

class RecordingProgress : public rpmProgress {
  public:
    void StartPackage(uint64_t size, const char* name, const char* summary) override {
        events.push_back("start " + std::to_string(size) + " " + name + " / " + summary);
    }
    void ReportProgress(uint64_t done, uint64_t total) override {
        events.push_back(std::to_string(done) + "/" + std::to_string(total));
    }
    void FinishPackage(bool succeeded) override {
        outcomes.push_back(succeeded ? "done" : "failed");
    }
    std::vector<std::string> events;
    std::vector<std::string> outcomes;  // of FinishPackage, in order
};

// A manager holding the fake packages; the packages go with it.
struct Fixture {
    std::shared_ptr<PackageManager> manager = std::make_shared<PackageManager>();
    std::shared_ptr<RecordingMethod> method = std::make_shared<RecordingMethod>();
    InstallTransaction transaction{manager, method};

    FakePackage* Add(const std::string& name, std::vector<std::string> requires_names = {},
                     uint64_t size = 0) {
        auto* package = new FakePackage(name, std::move(requires_names), size);
        manager->packages.push_back(package);
        return package;
    }
    static std::vector<std::string> Names(const PackageList& list) {
        std::vector<std::string> names;
        for (PackageImpl* package : list.packages) names.push_back(package->GetName().ToNarrow());
        return names;
    }
};

// The bytes SaveXml writes for the document with the flags.
inline std::string Saved(const std::unique_ptr<xml_tag>& document, uint32_t flags) {
    auto file = Common::MemoryFile::Create();
    SaveXml(document, *file, flags);
    return std::string(reinterpret_cast<const char*>(file->GetData()),
                       static_cast<size_t>(file->Size()));
}

// A golden document of the records tests.
inline std::string Golden(const std::string& name) {
    return RegistryTest::ReadFile(std::string(std::getenv("AGENT_TEST_DATA")) +
                                  "/packages/records/" + name);
}

// The transaction of the golden documents: P requiring D, one registry value, one custom file.
inline void FillRecordedTransaction(Fixture& f) {
    f.transaction.AddPackage(f.Add("P", {"D"}));
    f.transaction.AddPackage(f.Add("D"));
    CreateRegistryEntry(
        f.transaction.RegistryEntries(),
        *ParseXml("<reg-value><root>LOCAL_MACHINE</root><key>Software\\Veltrano\\Records</key>"
               "<name>Feature</name><value>1</value><overwrite>1</overwrite>"
               "<type>number</type></reg-value>"));
    f.transaction.AddCustomFile(
        std::make_unique<CustomFile>(S("/var/tmp/records-files"), S("uninstall")));
}

}  // namespace PackagesTest
