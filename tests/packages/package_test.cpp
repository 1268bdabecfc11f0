// The package model, the product's packages and the package lists, against packages that
// rpmbuild makes from tests/data/packages/model at the start of the suite, read by Debian's rpm
// with a private home. Cases that change process-wide state (the temporary root, the bundle,
// the fix-up probes, PATH) run in a child.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/text_conversion.h"
#include "files/xml.h"
#include "files/xml_test_support.h"
#include "log_capture.h"
#include "packages/package.h"
#include "packages/package_list.h"
#include "packages/package_rpm.h"
#include "packages/yum_package.h"
#include "setup/command_line_options.h"
#include "setup/distro_detection.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/packages_bundle.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using SetupTest::LogCapture;
using TestSupport::ChildOptions;
using TestSupport::ExpectCleanChild;
using TestSupport::ScratchDir;
using XmlTest::ParseXml;

// The length is passed along, so the conversion does not depend on a terminating zero.
std::string Utf8(const Processor::String& text) {
    return Common::ConvertToUtf8(std::u16string(text.getBuffer(), text.length()));
}

Processor::String Text(const char* utf8) {
    const std::u16string wide = Common::ConvertFromUtf8(utf8);
    return Processor::String(wide.data(), static_cast<int32_t>(wide.size()));
}

// Binary mode writes the bytes unchanged, which the cut-off package files need. The temporary
// stream closes at the end of the statement, so the file is complete for the next reader.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps the order and the duplicates of the list, so that a comparison checks both.
std::vector<std::string> Names(const DependencyList& list) {
    std::vector<std::string> names;
    for (const auto& dependency : list) names.push_back(Utf8(dependency->GetName()));
    return names;
}

// The packages of the suite, built once.
class PackagesSuite : public ::testing::Test {
  public:
    // googletest calls this once for each suite that uses the fixture, so a derived fixture such
    // as LoadRpmFilesTest builds its packages anew. Both share dir_, which works because suites
    // run one after the other and TearDownTestSuite clears it in between.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir("model-packages");
        const std::string command = std::string(MAKE_PACKAGES) + " " + MODEL_SPECS + " " +
                                    dir_->Path() + "/rpms";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The variable is set for the whole process, so the rpm runs of the tests and of their
        // children inherit it.
        setenv("HOME", dir_->Path().c_str(), 1);  // rpm reads no one's ~/.rpmmacros
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

  protected:
    // The path of the shared original. It must not go to a PackageRPM, which would delete the file
    // under the other tests; Copy is for that.
    static std::string Rpm(const std::string& name) { return dir_->Path() + "/rpms/" + name; }
    // A copy of the package that the test's PackageRPM may own and delete.
    std::string Copy(const std::string& name) {
        const std::string copy = scratch_.Path() + "/" + name;
        // Overwriting lets a test ask for the same package again while an earlier copy is still
        // there.
        fs::copy_file(Rpm(name), copy, fs::copy_options::overwrite_existing);
        return copy;
    }
    // What rpm prints for the query format.
    static std::string Query(const std::string& path, const std::string& format) {
        // The expected values come from rpm directly, not through the code under test. Path and
        // format stand in single quotes, so neither may contain one.
        return TestSupport::ShellOutput("rpm -qp '" + path + "' --queryformat '" + format + "'");
    }

    // Shared by the tests of a suite, unlike scratch_, which is new for each test.
    static ScratchDir* dir_;
    ScratchDir scratch_{"packages"};
};
ScratchDir* PackagesSuite::dir_ = nullptr;

using PackageRpmTest = PackagesSuite;

TEST_F(PackageRpmTest, PropertiesAndListsAreWhatRpmPrints) {
    for (const std::string name : {"agentmodel.rpm", "plainmodel.rpm"}) {
        const std::string path = Copy(name);
        PackageRPM package(path);
        for (int index = 0; index < kPropertyCount; ++index) {
            std::string expected = Query(path, std::string("%{") + kPropertyTags[index] + "}");
            // rpm may print a no-break space, two bytes in UTF-8, where PackageRPM gives a plain
            // space. Each round replaces one, and the loop ends when find reports none.
            for (size_t at; (at = expected.find("\xc2\xa0")) != std::string::npos;)
                expected.replace(at, 2, " ");
            Processor::String value;
            package.GetProperty(index, value);
            EXPECT_EQ(Utf8(value), expected) << name << " " << kPropertyTags[index];
        }
        EXPECT_EQ(std::to_string(package.GetSize()), Query(path, "%{SIZE}")) << name;
        DependencyList requires_;
        package.GetRequires(requires_);
        std::vector<std::string> expected;
        // The query ends each element with a semicolon, the form that SplitRpmArray takes apart.
        SplitRpmArray(Query(path, "[%{REQUIRENAME};]"), expected);
        EXPECT_EQ(Names(requires_), expected) << name;
        std::vector<std::string> list;
        package.GetConflicts(list);
        // Both vectors are used again for the obsoletes. That works because the getters and
        // SplitRpmArray replace what a vector held.
        SplitRpmArray(Query(path, "[%{CONFLICTNAME};]"), expected);
        EXPECT_EQ(list, expected) << name;
        package.GetObsoletes(list);
        SplitRpmArray(Query(path, "[%{OBSOLETENAME};]"), expected);
        EXPECT_EQ(list, expected) << name;
        EXPECT_TRUE(package.IsRpmFile());
        EXPECT_STREQ(package.GetInstallTarget(), path.c_str());
    }
    // The comparisons above would also hold if both sides were empty, so one known package is
    // checked against fixed text, including characters outside ASCII and a line break. The earlier
    // copy went with its PackageRPM, hence a new one.
    PackageRPM model(Copy("agentmodel.rpm"));
    EXPECT_EQ(Utf8(model.GetSummary()), "Model package for the tests");
    EXPECT_EQ(Utf8(model.GetVendor()), "Veltrano Soci\xc3\xa9t\xc3\xa9 \xe2\x80\x94 Test");
    EXPECT_EQ(Utf8(model.GetDescription()),
              "First line of the description.\nSecond line, with \xc3\xbcmlaut.");
    // The full name joins name, version and release with dashes.
    EXPECT_EQ(Utf8(model.GetFullName()), "agentmodel-1.2.3-4.el9");
    std::vector<std::string> conflicts;
    model.GetConflicts(conflicts);
    EXPECT_EQ(conflicts, (std::vector<std::string>{"oldagent", "otheragent"}));
}

TEST_F(PackageRpmTest, OneRpmRunPerPackageAndTheFileGoesWithIt) {
    const std::string bin = scratch_.Path() + "/bin";
    fs::create_directories(bin);
    const std::string counter = scratch_.Path() + "/count";
    WriteAll(bin + "/rpm", "#!/bin/bash\necho run >>'" + counter + "'\nexec /usr/bin/rpm \"$@\"\n");
    chmod((bin + "/rpm").c_str(), 0755);
    const std::string first = Copy("agentmodel.rpm");
    const std::string second = Copy("plainmodel.rpm");
    ChildOptions options;
    options.env = {{"PATH", bin + ":" + getenv("PATH")}};
    ExpectCleanChild(
        [&] {
            for (const std::string& path : {first, second}) {
                PackageRPM package(path);
                // Three rounds of all these getters must be answered by one run for each package:
                // the first answer is kept in the object.
                for (int round = 0; round < 3; ++round) {
                    package.GetName();
                    package.GetDescription();
                    package.GetSize();
                    DependencyList requires_;
                    package.GetRequires(requires_);
                    std::vector<std::string> names;
                    package.GetConflicts(names);
                    package.GetObsoletes(names);
                    package.ToXml();
                }
            }
        },
        options);
    // One line for each of the two packages, however often they were asked.
    EXPECT_EQ(TestSupport::ShellOutput("cat '" + counter + "'"), "run\nrun\n");
    // The objects lived in the child, but it shares the file system, so the deletion by their
    // destructors shows here.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(PackageRpmTest, PackagesLoadedTogetherTakeOneRpmRunUnlessAFileIsDamaged) {
    const std::string bin = scratch_.Path() + "/bin";
    fs::create_directories(bin);
    const std::string counter = scratch_.Path() + "/count";
    WriteAll(bin + "/rpm", "#!/bin/bash\necho run >>'" + counter + "'\nexec /usr/bin/rpm \"$@\"\n");
    chmod((bin + "/rpm").c_str(), 0755);
    const std::string damaged = scratch_.Path() + "/damaged.rpm";
    // The first 200 bytes of a package are a file that exists but that rpm cannot read as a
    // package.
    WriteAll(damaged, TestSupport::ShellOutput("head -c 200 '" + Rpm("agentmodel.rpm") + "'"));
    struct Case {
        std::vector<std::string> files;  // "" stands for the damaged file
        // The expected text of the counter file, one line for each start of rpm.
        const char* runs;
    };
    // In the first case one joint run answers for both files. In the second the joint run is
    // followed by one run for each of the three files, which makes four.
    const Case cases[] = {
        {{"agentmodel.rpm", "plainmodel.rpm"}, "run\n"},
        // The joint run's answers cannot be matched to the files: each asks on its own.
        {{"plainmodel.rpm", "", "agentmodel.rpm"}, "run\nrun\nrun\nrun\n"},
    };
    for (const Case& test : cases) {
        std::vector<std::string> paths;
        // The damaged file is used where it lies; the others are copied because their PackageRPM
        // deletes them.
        for (const std::string& name : test.files) paths.push_back(name.empty() ? damaged : Copy(name));
        // What rpm prints for each, asked before the counting starts.
        std::vector<std::string> sizes, conflictLists;
        for (const std::string& path : paths) {
            // An unreadable package must report size 0 and no conflicts, so rpm is not asked about
            // it.
            sizes.push_back(path == damaged ? "0" : Query(path, "%{SIZE}"));
            conflictLists.push_back(path == damaged ? "" : Query(path, "[%{CONFLICTNAME};]"));
        }
        // Each case counts from zero. In the first round there is no file yet, and remove accepts
        // that.
        fs::remove(counter);
        ChildOptions options;
        options.env = {{"PATH", bin + ":" + getenv("PATH")}};
        ExpectCleanChild(
            [&] {
                // This vector owns the objects, while the one below passes plain pointers to
                // LoadAll in the same order. Index i therefore means the same file in paths,
                // packages, sizes and conflictLists.
                std::vector<std::unique_ptr<PackageRPM>> owned;
                std::vector<PackageRPM*> packages;
                for (const std::string& path : paths) {
                    owned.push_back(std::make_unique<PackageRPM>(path));
                    packages.push_back(owned.back().get());
                }
                // From here on the getters must find their answers already loaded. A query of
                // their own would add a line to the counter.
                PackageRPM::LoadAll(packages);
                for (size_t i = 0; i < paths.size(); ++i) {
                    const std::string name = test.files[i];
                    // Cutting four characters takes off ".rpm", so plainmodel.rpm must answer with
                    // plainmodel. That ties each answer to its own file and would show answers
                    // that were swapped.
                    EXPECT_EQ(Utf8(packages[i]->GetName()),
                              name.empty() ? "" : name.substr(0, name.size() - 4));
                    EXPECT_EQ(std::to_string(packages[i]->GetSize()), sizes[i]) << name;
                    std::vector<std::string> conflicts, expected;
                    packages[i]->GetConflicts(conflicts);
                    // For the damaged file the text is empty, and splitting it gives an empty
                    // list.
                    SplitRpmArray(conflictLists[i], expected);
                    EXPECT_EQ(conflicts, expected) << name;
                }
            },
            options);
        // Read after the child has ended, so the runs of its getters are counted as well.
        EXPECT_EQ(TestSupport::ShellOutput("cat '" + counter + "'"), test.runs);
    }
}

TEST_F(PackageRpmTest, DamagedFileGivesEmptyAnswers) {
    const std::string path = scratch_.Path() + "/damaged.rpm";
    const std::string whole = TestSupport::ShellOutput("head -c 200 '" + Rpm("agentmodel.rpm") + "'");
    WriteAll(path, whole);
    PackageRPM package(path);
    for (int index = 0; index < kPropertyCount; ++index) {
        // The value starts filled, so the test notices a getter that leaves it untouched instead
        // of clearing it.
        Processor::String value = Text("x");
        package.GetProperty(index, value);
        EXPECT_TRUE(value.isEmpty()) << index;
    }
    EXPECT_EQ(package.GetSize(), 0u);
    DependencyList requires_;
    package.GetRequires(requires_);
    EXPECT_TRUE(requires_.empty());
    // Filled beforehand for the same reason: a failed query must still empty the vector.
    std::vector<std::string> names{"x"};
    package.GetConflicts(names);
    EXPECT_TRUE(names.empty());
}

TEST_F(PackageRpmTest, RecordRoundTrip) {
    PackageRPM package(Copy("agentmodel.rpm"));
    // The element carries name, version, release and the required names. The checks below show
    // what a record read from it no longer knows: summary, size and the file to install.
    const std::unique_ptr<xml_tag> element = package.ToXml();
    ASSERT_EQ(element->Name, "package");
    // A child without a name, and one of another kind, are not read back.
    element->AddChild(element->Text.size(), std::make_unique<xml_tag>("dependency"));
    auto other = std::make_unique<xml_tag>("note");
    other->SetAttribute("name", u"x");
    element->AddChild(element->Text.size(), std::move(other));
    // A record is built from the element alone, without an rpm file behind it.
    const std::unique_ptr<PackageDescr> record = CreatePackageDescr(*element);
    EXPECT_EQ(Utf8(record->GetName()), "agentmodel");
    EXPECT_EQ(Utf8(record->GetVersion()), "1.2.3");
    EXPECT_EQ(Utf8(record->GetRelease()), "4.el9");
    EXPECT_TRUE(record->GetSummary().isEmpty());
    EXPECT_EQ(record->GetSize(), 0u);
    // Without a file there is no install target, and callers get a null pointer rather than an
    // empty string.
    EXPECT_EQ(record->GetInstallTarget(), nullptr);
    EXPECT_FALSE(record->IsRpmFile());
    DependencyList original;
    DependencyList readBack;
    package.GetRequires(original);
    record->GetRequires(readBack);
    EXPECT_EQ(Names(readBack), Names(original));
    // The fixed count rules out two empty lists that merely agree, and shows that the two children
    // added above were left out.
    EXPECT_EQ(Names(readBack).size(), 7u);

    // With no version the full name drops that part together with its dash: "a-1", not "a--1".
    const std::unique_ptr<xml_tag> bare = ParseXml("<package name=\"a\" release=\"1\"/>");
    const std::unique_ptr<PackageDescr> noVersion = CreatePackageDescr(*bare);
    EXPECT_EQ(Utf8(noVersion->GetFullName()), "a-1");
    EXPECT_TRUE(noVersion->ToXml()->Children.empty());
}

TEST(RpmArrayTest, SplittingAnswers) {
    // Each element must end with a semicolon, and what follows the last one is dropped: "a;b"
    // gives just a, and "x" gives nothing. Empty elements count, so ";;" gives two empty names.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a;b;c;", {"a", "b", "c"}}, {"a;b", {"a"}}, {"", {}}, {";;", {"", ""}}, {"x", {}}};
    for (const auto& [output, expected] : cases) {
        // The old entry must vanish even when the output is empty.
        std::vector<std::string> out{"old"};
        SplitRpmArray(output, out);
        EXPECT_EQ(out, expected) << output;
    }
    // rpm splits a file argument itself: only the file's own name reaches it.
    EXPECT_EQ(RpmQueryTag("/tmp/it's a $(x)/p q.rpm", "NAME"),
              "cd '/tmp/it'\\''s a $(x)' && rpm -qp 'p q.rpm' --queryformat '%{NAME}'");
    // For a file directly under the root the directory part must be "/", since an empty one would
    // make cd go elsewhere.
    EXPECT_EQ(RpmQueryTagArray("/a.rpm", "REQUIRENAME"),
              "cd '/' && rpm -qp 'a.rpm' --queryformat '[%{REQUIRENAME};]'");
}

// The fix-up probes of the tests: the values the next NameDependency sees.
std::optional<std::string> g_glibc;
// The raw output of the bash probe, with or without a line end.
std::string g_bash;
// No value stands for a system whose glibc version could not be found out.
std::optional<std::string> FakeGlibc() {
    return g_glibc;
}
std::string FakeBash() {
    return g_bash;
}

TEST(NameDependencyTest, FixUpsFollowTheSystem) {
    // The probes are set for the whole process. In a child they do not reach
    // RealProbesAndMatching, which needs the real ones.
    ExpectCleanChild([] {
        SetNameFixUpProbes({FakeGlibc, FakeBash});
        // The limit is 2.3.2, compared part by part as numbers: 2.3.1 and 2.3 lie below it and get
        // the compat name, while 2.17 lies above because 17 is more than 3. An unknown version is
        // treated as an old one.
        const std::vector<std::pair<std::optional<std::string>, std::string>> glibc = {
            {"2.3.2", "veltrano-glibc"}, {"2.3.1", "veltrano-glibc-compat"},
            {"2.3", "veltrano-glibc-compat"}, {"2.17", "veltrano-glibc"},
            {std::nullopt, "veltrano-glibc-compat"}};
        for (const auto& [version, expected] : glibc) {
            g_glibc = version;
            EXPECT_EQ(Utf8(NameDependency(Text("veltrano-glibc")).GetName()), expected)
                << version.value_or("none");
        }
        g_glibc = "2.36";
        // Major versions 1 and 2 turn dkms into dkms20, while 3 and 5 keep the name. Empty output
        // and text that is no number keep it too, so a failed probe changes nothing.
        const std::vector<std::pair<std::string, std::string>> bash = {
            {"5\n", "dkms"}, {"2\n", "dkms20"}, {"1", "dkms20"}, {"", "dkms"}, {"x", "dkms"},
            {"3\n", "dkms"}};
        for (const auto& [output, expected] : bash) {
            g_bash = output;
            EXPECT_EQ(Utf8(NameDependency(Text("dkms")).GetName()), expected) << output;
        }
        // Clones and records keep what the fix-up made, whatever the system says now.
        g_bash = "2\n";
        g_glibc = "2.1";
        // Both names are fixed up on construction, while the probes still report an old system.
        // The probes then change, so a second fix-up on cloning would have different values to
        // work from.
        const NameDependency old(Text("dkms"));
        const NameDependency compat(Text("veltrano-glibc"));
        g_bash = "5\n";
        g_glibc = "2.36";
        EXPECT_EQ(Utf8(old.Clone()->GetName()), "dkms20");
        EXPECT_EQ(Utf8(compat.Clone()->GetName()), "veltrano-glibc-compat");
        // Four dependency elements give two names: one with an empty name and one without the
        // attribute are skipped. The name dkms20 stays as written although the probe now reports
        // bash 5.
        const std::unique_ptr<PackageDescr> record = CreatePackageDescr(*ParseXml(
            "<package name=\"p\"><dependency name=\"dkms20\"/><dependency name=\"dkms\"/>"
            "<dependency name=\"\"/><dependency/></package>"));
        DependencyList read;
        record->GetRequires(read);
        EXPECT_EQ(Names(read), (std::vector<std::string>{"dkms20", "dkms"}));
        EXPECT_EQ(Utf8(NameDependency(Text("Veltrano-glibc")).GetName()), "Veltrano-glibc");
    });
}

TEST(NameDependencyTest, RealProbesAndMatching) {
    // This system: glibc 2.36 and bash 5 keep both names.
    EXPECT_EQ(Utf8(NameDependency(Text("veltrano-glibc")).GetName()), "veltrano-glibc");
    EXPECT_EQ(Utf8(NameDependency(Text("dkms")).GetName()), "dkms");
    // Empty version and release are allowed, and a dependency matches on the name alone.
    const std::unique_ptr<PackageDescr> package =
        CreatePackageDescr(*ParseXml("<package name=\"agent\" version=\"\" release=\"\"/>"));
    EXPECT_TRUE(NameDependency(Text("agent")).IsSatisfiedBy(*package));
    // A match needs the whole name in the same case: neither "Agent" nor the beginning "agen" will
    // do.
    EXPECT_FALSE(NameDependency(Text("Agent")).IsSatisfiedBy(*package));
    EXPECT_FALSE(NameDependency(Text("agen")).IsSatisfiedBy(*package));
    // Both empty parts are left out along with their dashes.
    EXPECT_EQ(Utf8(package->GetFullName()), "agent");
    const std::unique_ptr<xml_tag> element = NameDependency(Text("x")).ToXml();
    EXPECT_EQ(element->Name, "dependency");
    EXPECT_EQ(element->Attributes, (xml_tag::AttributeMap{{"name", u"x"}}));
    EXPECT_TRUE(element->Children.empty());
}

TEST(VersionTest, SplitAndCompare) {
    // The text is split at the dots and each part gives its leading digits: "0-1160" gives 0, and
    // "el7" and "x86_64" start with no digit and give 0 as well.
    EXPECT_EQ(SplitVersion("3.10.0-1160.el7.x86_64"), (std::vector<int>{3, 10, 0, 0, 0}));
    // Empty parts between, before or after dots are dropped and do not count as 0.
    EXPECT_EQ(SplitVersion("..1..2."), (std::vector<int>{1, 2}));
    EXPECT_EQ(SplitVersion(""), std::vector<int>{});
    struct Case {
        std::string a;
        std::string b;
        // Code 1 means less, 2 less or equal, 3 equal, 4 greater or equal and 5 greater. Code 0
        // never holds.
        bool holds[6];  // codes 0 to 5
    };
    // Parts are compared as numbers from the left, so 2.17 is above 2.3.2. When one version runs
    // out first, the longer is the greater: 2.6 is below 2.6.0, and no zero is filled in. Two
    // empty versions are equal.
    const std::vector<Case> cases = {
        {"2.6", "2.6.0", {false, true, true, false, false, false}},
        {"2.6.0", "2.6", {false, false, false, false, true, true}},
        {"", "", {false, false, true, true, true, false}},
        {"3.10.0-1160.el7.x86_64", "3.10", {false, false, false, false, true, true}},
        {"2.17", "2.3.2", {false, false, false, false, true, true}},
        {"2.3.1", "2.3.2", {false, true, true, false, false, false}},
        {"5", "5", {false, false, true, true, true, false}},
    };
    for (const Case& c : cases)
        for (int code = 0; code < 6; ++code)
            EXPECT_EQ(CompareVersions(code, c.a, c.b), c.holds[code])
                << c.a << " " << code << " " << c.b;
    // A code outside the table answers false and raises no error.
    EXPECT_FALSE(CompareVersions(9, "1", "1"));
}

TEST(PackagePopenTest, WholeOutputAndLogLines) {
    ExpectCleanChild([] {
        LogCapture log(SetupLog::kDebug);
        const std::string long_line(10000, 'z');
        // The output comes back whole: the line end in the middle stays, and the long last line
        // needs none of its own.
        EXPECT_EQ(POpen("printf 'a\\nb\\n'; printf '" + long_line + "'"), "a\nb\n" + long_line);
        // A failing exit status is not reported as an error: the caller gets what was printed,
        // here nothing.
        EXPECT_EQ(POpen("exit 3"), "");
        EXPECT_NE(log.Text().find("POpen(exit 3) -> ()"), std::string::npos);
    });
}

// An output past the bound of every command's output is no answer: nothing of it is used, and
// a writer that never ends is stopped; the yum reader's lines come from the same reader.
TEST(PackagePopenTest, OutputPastTheBoundIsNoAnswer) {
    ExpectCleanChild([] {
        LogCapture log(SetupLog::kDebug);
        const std::string bound = std::to_string(Common::kMaxCommandOutput);
        // Exactly the bound is still accepted, and the zero bytes count in the size like others.
        EXPECT_EQ(POpen("head -c " + bound + " /dev/zero").size(), Common::kMaxCommandOutput);
        // One byte more than the bound, the smallest output that must be refused.
        const std::string over = "head -c $((" + bound + " + 1)) /dev/zero";
        EXPECT_EQ(POpen(over), "");
        // The empty answer alone would look like a command that printed nothing; the log line
        // tells the two apart.
        EXPECT_NE(log.Text().find("POpen(" + over + "): the output passed " + bound +
                                  " bytes and is not used"),
                  std::string::npos);
        // This command never ends by itself, so the test would hang if the reader waited for its
        // end.
        EXPECT_EQ(POpen("yes"), "");
        // This reader returns lines: the empty one in the middle is kept, and the last counts even
        // without a line end.
        EXPECT_EQ(PackageYUM::POpen("printf 'a\\n\\nb'"),
                  (std::vector<std::string>{"a", "", "b"}));
        EXPECT_TRUE(PackageYUM::POpen("yes").empty());
    });
}

// A manager of recorded packages for the install.xml cases.
std::unique_ptr<PackageManager> RecordedManager() {
    auto manager = std::make_unique<PackageManager>();
    // The element of another name is skipped, which leaves the four packages a to d in this order.
    // Cases below rely on these positions.
    manager->LoadDescriptions(*ParseXml(
        "<uninstall><package name=\"a\"/><other name=\"z\"/><package name=\"b\"/>"
        "<package name=\"c\"/><package name=\"d\"/></uninstall>"));
    return manager;
}

// The names are joined without a separator. With names of one letter, "bab" shows both order and
// repetition.
std::string ListNames(const PackageList& list) {
    std::string names;
    for (PackageImpl* package : list.packages) names += Utf8(package->GetName());
    return names;
}

TEST(PackageListTest, InstallXmlFragments) {
    ExpectCleanChild([] {
        const std::unique_ptr<PackageManager> manager = RecordedManager();
        ASSERT_EQ(manager->packages.size(), 4u);
        struct Case {
            const char* name;
            std::string xml;
            std::string packages;  // the names, or the error text
        };
        // Condition "l" means below, "b" above, "be" above or equal and "eq" equal, which is also
        // the default. In the nested case a kernel above 2 gives a, glibc is not below 2, so that
        // element turns to its else, and there glibc above 1 gives c: "ac". An else that stands
        // directly in its "if" is used when the condition fails, and several are read one after
        // another.
        const std::vector<Case> cases = {
            {"packages in order, twice allowed",
             "<f><package name=\"b\"/><title/><description/><reg-value/><package name=\"a\"/>"
             "<package name=\"b\"/></f>",
             "bab"},
            {"glibc condition holds",
             "<f><if component=\"glibc\" condition=\"be\" version=\"2.17\">"
             "<package name=\"a\"/><else><package name=\"b\"/></else></if></f>",
             "a"},
            {"kernel condition fails: the else children",
             "<f><if component=\"kernel\" condition=\"l\" version=\"1.0\"><package name=\"a\"/>"
             "<else><package name=\"b\"/></else><else><package name=\"c\"/></else></if></f>",
             "bc"},
            {"no condition means eq",
             "<f><if component=\"kernel\" version=\"1.0\"><package name=\"a\"/></if>"
             "<if component=\"glibc\" version=\"" +
                 GetGlibcVersion().value_or("") + "\"><package name=\"d\"/></if></f>",
             "d"},
            {"no condition is neither below nor above",
             "<f><if component=\"kernel\" version=\"99999\"><package name=\"a\"/></if>"
             "<if component=\"glibc\" version=\"1\"><package name=\"b\"/></if></f>",
             ""},
            {"nested conditions",
             "<f><if component=\"kernel\" condition=\"b\" version=\"2\"><package name=\"a\"/>"
             "<if component=\"glibc\" condition=\"l\" version=\"2\"><package name=\"b\"/>"
             "<else><if component=\"glibc\" condition=\"b\" version=\"1\"><package name=\"c\"/>"
             "</if></else></if></if></f>",
             "ac"},
            {"a failed if without else adds nothing",
             "<f><if component=\"glibc\" condition=\"l\" version=\"1\"><package "
             "name=\"a\"/></if></f>",
             ""},
            {"an else outside an if is ignored", "<f><else><package name=\"a\"/></else></f>", ""},
            // No bundle was given: the missing package says which option brings it.
            {"unknown package", "<f><package name=\"x\"/></f>",
             "Cannot find package x. This run needs the packages bundle: give it with "
             "--packages-bundle=FILE."},
            {"package without name", "<f><package/></f>",
             "Cannot find package . This run needs the packages bundle: give it with "
             "--packages-bundle=FILE."},
            {"unknown tag", "<f><package name=\"a\"/><y/></f>", "Unknown tag \"y\""},
            {"unknown component", "<f><if component=\"z\" version=\"1\"/></f>",
             "Unknown component: \"z\""},
            {"missing component", "<f><if version=\"1\"/></f>", "Unknown component: \"\""},
            {"bad condition", "<f><if component=\"glibc\" condition=\"ge\" version=\"1\"/></f>",
             "Bad <if>: component=\"glibc\" condition=\"ge\" version=\"1\""},
            {"empty condition", "<f><if component=\"kernel\" condition=\"\" version=\"1\"/></f>",
             "Bad <if>: component=\"kernel\" condition=\"\" version=\"1\""},
            {"no version", "<f><if component=\"kernel\" condition=\"eq\"/></f>",
             "Bad <if>: component=\"kernel\" condition=\"eq\" version=\"\""},
        };
        for (const Case& c : cases) {
            const std::unique_ptr<xml_tag> element = ParseXml(c.xml);
            std::string got;
            try {
                PackageList list(*manager, *element, false);
                got = ListNames(list);
            } catch (const InternalError& error) {
                // Internal errors carry the source file in their text, while fatal ones are plain
                // messages for the user. The two are therefore caught separately.
                const std::string text = error.Description();
                const std::string prefix = "Internal error at src/packages/package_list.cpp:";
                EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
                // The search starts behind the prefix and skips up to the next colon and space, so
                // the expected texts do not depend on where in the source file the error is
                // raised.
                got = text.substr(text.find(": ", prefix.size()) + 2);
            } catch (const FatalError& error) {
                got = error.Description();
            }
            // Names and error texts share one expected field, so a list where an error was
            // expected fails here too, and the other way round.
            EXPECT_EQ(got, c.packages) << c.name;
        }
        // An empty slot in the tree.
        auto broken = std::make_unique<xml_tag>("f");
        // The parser is not involved here: the null child is put in by hand to reach the check for
        // it in LoadXml.
        broken->Children.push_back(nullptr);
        broken->Text.push_back(u"");
        PackageList list;
        try {
            list.LoadXml(*manager, *broken);
            // Without this the test would pass when LoadXml returned normally.
            ADD_FAILURE() << "nothing thrown";
        } catch (const InternalError& error) {
            EXPECT_NE(std::string(error.Description()).find("Internal parser error: tag=0"),
                      std::string::npos);
        }
        // The found packages are the manager's: the list does not own them.
        EXPECT_EQ(manager->FindPackage("c"), manager->packages[2]);
        // Names are matched with case, so "C" does not find c.
        EXPECT_EQ(manager->FindPackage("C"), nullptr);
        EXPECT_EQ(manager->FindSatisfying(NameDependency(Text("d"))), manager->packages[3]);
        EXPECT_FALSE(manager->HasSatisfying(NameDependency(Text("e"))));
        // These two ask the real system, whose glibc lies between 2.3.2 and 99.
        EXPECT_FALSE(IsGlibcOlderThan("2.3.2"));
        EXPECT_TRUE(IsGlibcOlderThan("99"));
    });
}

// The glibc version of "if" elements is asked once a run: later elements use the kept answer.
TEST(PackageListTest, GlibcVersionIsAskedOnceAndKept) {
    // The kept answer belongs to the process. A child starts without one as long as no test reads
    // "if" elements for glibc in the parent, which is why InstallXmlFragments runs in a child too.
    ExpectCleanChild([] {
        const std::unique_ptr<PackageManager> manager = RecordedManager();
        // The capture must start before the first question, or the count below would miss it.
        LogCapture log;
        const std::string version = GetGlibcVersion().value_or("");
        // With an empty version the first condition below could not hold, so the test stops here.
        ASSERT_NE(version, "");
        // All three elements need the glibc version. The first two hold, being equal to it and
        // above 1, and the third does not, as version 1 is not equal: "ab".
        const std::unique_ptr<xml_tag> element = ParseXml(
            "<f><if component=\"glibc\" version=\"" + version + "\"><package name=\"a\"/></if>"
            "<if component=\"glibc\" condition=\"be\" version=\"1\"><package name=\"b\"/>"
            "</if><if component=\"glibc\" version=\"1\"><package name=\"c\"/></if></f>");
        PackageList list(*manager, *element, false);
        EXPECT_EQ(ListNames(list), "ab");
        size_t asked = 0;
        for (const std::string& line : log.Messages())
            asked += line.find("glibc version: ") != std::string::npos;
        // Once by the test itself, once by the first element.
        EXPECT_EQ(asked, 2u);
    });
}

// Rpm members of a container stand-in: the temporary root and the bundle are the child's.
class LoadRpmFilesTest : public PackagesSuite {
  protected:
    // A container stand-in whose archive holds the members (name, source file) in this order,
    // and the table members def_config when given.
    std::string Bundle(const std::vector<std::pair<std::string, std::string>>& members,
                       const std::string& table = "") {
        // The counter gives each bundle its own directory; copying members into one already in use
        // would fail on files that exist.
        const std::string stage = scratch_.Path() + "/stage" + std::to_string(++bundles_);
        fs::create_directories(stage);
        std::string names;
        for (const auto& [name, source] : members) {
            // A member name may contain a directory, as sub/bad.rpm does below.
            fs::create_directories(fs::path(stage + "/" + name).parent_path());
            fs::copy_file(source, stage + "/" + name);
            names += " '" + name + "'";
        }
        if (!table.empty()) {
            // The table goes into the archive behind all other members.
            WriteAll(stage + "/def_config", table);
            names += " def_config";
        }
        const std::string bundle = stage + ".bundle";
        // zip stores the members in the order of the command line, and -D leaves out entries for
        // directories, so the archive holds just the listed names. objcopy then puts the archive
        // as section .zip into a copy of an ordinary executable.
        const std::string command = "cd '" + stage + "' && zip -q -D -X '" + stage + ".zip'" +
                                    names + " && cp /bin/true '" + bundle +
                                    "' && objcopy --add-section .zip='" + stage + ".zip' '" +
                                    bundle + "'";
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return bundle;
    }
    // Finds the temporary package directories by the fixed beginning of their names. The tests use
    // it to see how many exist at a given moment.
    std::vector<std::string> RpmDirs() const {
        std::vector<std::string> dirs;
        for (const auto& entry : fs::directory_iterator(root_))
            if (entry.path().filename().string().starts_with("RPMS.")) dirs.push_back(entry.path());
        return dirs;
    }
    void SetUp() override {
        fs::create_directories(root_);
        // Set in the test's process before any child starts, so the children inherit it.
        SetTempRoot(root_.c_str());
    }

    // Can be built from scratch_ because members of the base class are initialised first.
    std::string root_ = scratch_.Path() + "/root";
    int bundles_ = 0;
};

TEST_F(LoadRpmFilesTest, RpmMembersAreLoadedIntoOneDirectory) {
    const std::string rpm = Rpm("plainmodel.rpm");
    // Two of the five members must load. The others fail on the name: notes.txt has another
    // ending, ".rpm" has nothing before it, and "upper.RPM" has the ending in capitals.
    const std::string bundle = Bundle(
        {{"agent.rpm", rpm}, {"notes.txt", rpm}, {"x.rpm", Rpm("agentmodel.rpm")}, {".rpm", rpm},
         {"upper.RPM", rpm}});
    ExpectCleanChild([&] {
        // The members are extracted from the run's bundle, which the archive is opened from.
        Options::PackagesBundle = bundle.c_str();
        std::unique_ptr<i_dir> archive(OpenBundleArchive(bundle, false));
        ASSERT_NE(archive, nullptr);
        {
            // The manager lives in an inner block, so that the check after it sees what its
            // destructor leaves behind.
            PackageManager manager;
            EXPECT_TRUE(manager.LoadRpmFiles(*archive));
            ASSERT_EQ(manager.packages.size(), 2u);
            EXPECT_EQ(Utf8(manager.packages[0]->GetName()), "plainmodel");
            EXPECT_EQ(Utf8(manager.packages[1]->GetName()), "agentmodel");
            const std::vector<std::string> dirs = RpmDirs();
            ASSERT_EQ(dirs.size(), 1u);
            // The directory is open to its owner alone, mode 0700.
            EXPECT_EQ(fs::status(dirs[0]).permissions(), fs::perms::owner_all);
            // The extracted file keeps the name of its member, and the packages keep the order of
            // the archive.
            EXPECT_EQ(manager.packages[1]->GetInstallTarget(), dirs[0] + "/x.rpm");
            EXPECT_TRUE(fs::exists(dirs[0] + "/agent.rpm"));
        }
        EXPECT_TRUE(RpmDirs().empty());

        std::unique_ptr<i_dir> none(OpenBundleArchive(Bundle({{"notes.txt", rpm}}), false));
        PackageManager manager;
        // False means that no member was loaded. That is no error, and no temporary directory
        // remains either.
        EXPECT_FALSE(manager.LoadRpmFiles(*none));
        EXPECT_TRUE(RpmDirs().empty());
    });
}

TEST_F(LoadRpmFilesTest, DkmsSkippedOnFlaggedSystemsAndFailuresKeepWhatLoaded) {
    const std::string rpm = Rpm("plainmodel.rpm");
    const std::string flagged = scratch_.Path() + "/flagged-release";
    WriteAll(flagged, "CloudLinux release 7\n");
    // The record points to the file written above instead of a real release file. It also covers a
    // table with carriage returns and with two flags joined by a bar.
    const std::string bundle =
        Bundle({{"agent.rpm", rpm}, {"dkms.rpm", rpm}, {"dkms20-2.0.21.rpm", rpm}},
               "cl7.file=" + flagged + "\r\ncl7.flags=LV_USE_YUM_INSTALL | LV_NO_DKMS_CLOUD_LINUX\r\n");
    ExpectCleanChild([&] {
        Options::PackagesBundle = bundle.c_str();
        std::unique_ptr<i_dir> archive(OpenBundleArchive(bundle, false));
        LogCapture log(SetupLog::kDebug);
        PackageManager manager;
        EXPECT_TRUE(manager.LoadRpmFiles(*archive));
        // Both dkms members are skipped without being loaded, which leaves the agent.
        ASSERT_EQ(manager.packages.size(), 1u);
        const std::vector<std::string> lines = log.Messages();
        // One message for each skipped member: dkms.rpm and dkms20-2.0.21.rpm.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Skipping installation of dkms on CloudLinux"),
                  2);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Found agent.rpm: loading"), 1);
    });
    // The member in the middle lies in a directory "sub" that does not exist below the temporary
    // directory, so its file cannot be created.
    const std::string failing = Bundle({{"agent.rpm", rpm}, {"sub/bad.rpm", rpm}, {"z.rpm", rpm}});
    ExpectCleanChild([&] {
        Options::PackagesBundle = failing.c_str();
        std::unique_ptr<i_dir> archive(OpenBundleArchive(failing, false));
        PackageManager manager;
        try {
            manager.LoadRpmFiles(*archive);
            ADD_FAILURE() << "nothing thrown";
        } catch (const FatalError& error) {
            // Asking the same manager again must return the directory that the load used,
            // otherwise the expected path would differ.
            EXPECT_EQ(std::string(error.Description()),
                      "Create temp file " + manager.MakeTempDir() + "/sub/bad.rpm error.");
        }
        // The package loaded before the failure stays with the manager, and z.rpm after it was not
        // reached.
        ASSERT_EQ(manager.packages.size(), 1u);
        EXPECT_EQ(Utf8(manager.packages[0]->GetName()), "plainmodel");
    });
}

TEST(PackageManagerTest, TemporaryDirectoryThatCannotBeMade) {
    // The unusable root is set in a child, so later tests in this process do not see it.
    ExpectCleanChild([] {
        SetTempRoot("/nonexistent-root");
        PackageManager manager;
        try {
            manager.MakeTempDir();
            ADD_FAILURE() << "nothing thrown";
        } catch (const FatalError& error) {
            // The message shows the template with its X characters still in place, followed by the
            // system's reason.
            EXPECT_EQ(std::string(error.Description()),
                      "Failed to create temporary file '/nonexistent-root/RPMS.XXXXXX': No such "
                      "file or directory");
        }
    });
}

}  // namespace
