// The install transaction into a fresh own RPM database against bare rpm doing the same work on
// the same files: the transaction installs the test packages and one of 200 MB (key import,
// the dependency questions on what the list does not bring, one "rpm -U" per package with
// progress, signatures checked); rpm imports the same key and installs the same files, one
// "rpm -U --force-debian --nodeps --dbpath" per package in the order the transaction used, with
// signatures checked likewise, and once more by one "rpm -U" of all files. The transaction's
// clock starts once its list is planned (the database chosen, the packages' headers read and
// their order found: a setup run does that before it installs, and rpm is handed the files
// ready), so the only questions it times that rpm does not ask are those of the requirements
// the list does not bring. Writes /var/lib/Veltrano and /usr/lib/Veltrano: run it in the
// sandbox, as root:
//
//   tests/support/sandbox build/bench/packages_install_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/text_conversion.h"
#include "could_not_measure.h"
#include "files/posix_dir.h"
#include "files/resource_member.h"
#include "packages/install_method_rpm.h"
#include "packages/install_transaction.h"
#include "packages/package_rpm.h"
#include "setup/installer_error.h"
#include "setup/progress.h"

namespace {

using Clock = std::chrono::steady_clock;
using Common::QuoteShellArgument;

const std::string kOwnDb = "/var/lib/Veltrano/.rpmdb";
std::string g_archive;

// The packages of the run, requirements last as a feature list would name them.
const std::vector<std::string> kPackages = {"TestOwner", "TestMain", "TestDep", "TestOld",
                                            "TestBig"};

std::string PackageFile(const std::string& name) {
    return std::string(name == "TestBig" ? BIG_PACKAGES : TEST_PACKAGES "/signed") + "/" + name +
           "-1.0-1.noarch.rpm";
}

int Run(const std::string& command) {
    const int status = Common::RunAndWait(command);
    if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
    return status;
}

// A fresh own database that holds only the library package, outside the measured lists.
void Clean() {
    Run("rm -rf /var/lib/Veltrano /usr/lib/Veltrano /var/tmp/install-bench && mkdir -p " + kOwnDb +
        " && rpm -i --force-debian --nodeps --dbpath " + kOwnDb + " " +
        QuoteShellArgument(PackageFile("TestLib")));
}

// The program's archive: a zip with the key and the "resource.xml" that names it.
ri_file* OpenArchive(const char16_t*) {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    i_file* file = current->OpenI(Common::MakeUString(g_archive.c_str()).c_str(), true);
    auto* random = dynamic_cast<ri_file*>(file);
    if (random == nullptr) delete file;
    return random;
}

// Remembers the order in which the transaction installs.
class OrderProgress : public rpmProgress {
  public:
    void StartPackage(uint64_t, const char* name, const char*) override { order.push_back(name); }
    void ReportProgress(uint64_t, uint64_t) override {}
    std::vector<std::string> order;
};

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

const std::string kWork = "/var/tmp/install-bench-work";

int Measure() {
    const std::string& work = kWork;
    Run("rm -rf " + work + " && mkdir -p " + work + "/members");
    Run("printf '%s' '<?xml version=\"1.0\" encoding=\"UTF-8\"?><resource><string "
        "name=\"rpm_gpg_key_name\">key.asc</string></resource>' > " +
        work + "/members/resource.xml");
    Run("cp " + QuoteShellArgument(TEST_PACKAGES "/key.asc") + " " + work + "/members/key.asc");
    Run("cd " + work + "/members && zip -q ../archive.zip resource.xml key.asc");
    g_archive = work + "/archive.zip";
    SetResourceFileOpener(OpenArchive);

    Clean();
    Run("mkdir -p /var/tmp/install-bench");
    // The large package is signed with a key of its own build: known to the database beforehand.
    Run("rpmkeys --import --dbpath " + kOwnDb + " " + QuoteShellArgument(BIG_PACKAGES "/key.asc"));
    // The transaction's own copies of the files, made before its clock starts: rpm is timed on
    // files already in place, and so is the transaction.
    std::vector<std::string> copies;
    for (const std::string& name : kPackages) {
        copies.push_back("/var/tmp/install-bench/" + name + ".rpm");
        if (Run("cp " + QuoteShellArgument(PackageFile(name)) + " " + copies.back()) != 0)
            return CouldNotMeasure("cannot stage the package files");
    }
    OrderProgress progress;
    double ours = 0;
    {
        auto manager = std::make_shared<PackageManager>();
        auto method = std::make_shared<InstallMethodRPM>();
        InstallTransaction transaction(manager, method);
        for (const std::string& copy : copies) manager->packages.push_back(new PackageRPM(copy));
        // TestDep comes in as TestMain's requirement.
        for (size_t i : {0, 1, 3, 4}) transaction.AddPackage(manager->packages[i]);
        transaction.CheckDependencies(nullptr);
        transaction.SortByDependencies();
        transaction.SetProgress(&progress);
        const Clock::time_point start = Clock::now();
        try {
            transaction.Execute();
        } catch (const Error& error) {
            std::fprintf(stderr, "the transaction failed: %s\n", error.Description());
            return CouldNotMeasure("the transaction failed");
        }
        ours = Seconds(Clock::now() - start);
    }
    if (progress.order.size() != kPackages.size()) {
        std::fprintf(stderr, "the transaction installed %zu packages\n", progress.order.size());
        return CouldNotMeasure("the transaction did not install every package");
    }

    // rpm as the transaction has it: the large package's key known beforehand, the product's
    // key imported in the time, signatures checked.
    const std::string checked =
        "rpm -U --force-debian --nodeps --define '_pkgverify_level signature' --dbpath " + kOwnDb;
    const std::string importKey =
        "rpmkeys --import --dbpath " + kOwnDb + " " + QuoteShellArgument(TEST_PACKAGES "/key.asc");
    const std::string bigKey =
        "rpmkeys --import --dbpath " + kOwnDb + " " + QuoteShellArgument(BIG_PACKAGES "/key.asc");
    Clean();
    if (Run(bigKey) != 0) return CouldNotMeasure("cannot import the large package's key");
    const Clock::time_point peerStart = Clock::now();
    if (Run(importKey) != 0) return CouldNotMeasure("cannot import the packages' key");
    for (const std::string& full : progress.order) {
        const std::string name = full.substr(0, full.find('-'));
        if (Run(checked + " " + QuoteShellArgument(PackageFile(name))) != 0)
            return CouldNotMeasure("rpm -U of one package failed");
    }
    const double peer = Seconds(Clock::now() - peerStart);

    Clean();
    if (Run(bigKey) != 0) return CouldNotMeasure("cannot import the large package's key");
    std::string all;
    for (const std::string& name : kPackages) all += " " + QuoteShellArgument(PackageFile(name));
    const Clock::time_point onceStart = Clock::now();
    if (Run(importKey) != 0 || Run(checked + all) != 0)
        return CouldNotMeasure("rpm -U of all files failed");
    const double once = Seconds(Clock::now() - onceStart);

    std::printf("transaction of %zu packages (one of 200 MB): %.3f s\n", kPackages.size(), ours);
    std::printf("rpm -U per package, same order:          %.3f s\n", peer);
    std::printf("one rpm -U of all files:                 %.3f s\n", once);
    std::printf("ratio transaction / rpm per package: %.2f (goal <= 1.20)\n", ours / peer);
    return 0;
}

}  // namespace

int main() {
    if (geteuid() != 0) return CouldNotMeasure("run it as root in the sandbox");
    const int status = MeasureOrSay(Measure);
    // What the run made goes however it ended.
    Run("rm -rf /var/lib/Veltrano /usr/lib/Veltrano /var/tmp/install-bench " + kWork);
    return status;
}
