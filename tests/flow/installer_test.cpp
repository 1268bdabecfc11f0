// The installer state made by the probe in the sandbox: the real rpm, bundles of rpmbuild-made
// packages, install.xml fixtures in the probe's archive, installed products below /usr/lib.

#include "flow/installer.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installer_fixture.h"

#ifndef MAKE_RPM_REPO
#error MAKE_RPM_REPO must name tests/flow/make_rpm_repo.sh
#endif

namespace {

using namespace InstallerTest;

// Runs a separate probe program and checks what it reports: a test packs install.xml and
// distribution flags into a copy of the probe, runs one scenario with inputs passed through the
// environment, then compares the facts it printed, its error text and its log. The tests share the
// real file system of the sandbox, with product directories below /usr/lib and the rpm program
// itself, so a test that needs a clean state clears it first, and one that moves rpm puts it back
// before its checks. This list gives the sets in the order in which the "set" facts are expected.
const std::string kFeatures = Feature("RestorviaAgent") + Feature("StorageServer") +
                              Feature("dkms", "basefeature=\"1\"") +
                              Feature("BaseModule", "basefeature=\"1\"");

// What rpm itself calls the packages of the directory.
std::multiset<std::string> RpmNames(const std::string& directory) {
    // A multiset, because directory order is not defined and two files carrying the same package
    // name have to count as two.
    std::multiset<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() != ".rpm") continue;
        std::string name;
        // The query format has no newline, so the bytes read are the bare name and need no
        // trimming. rpm's own messages go to /dev/null and stay out of the test output. Quoting
        // keeps a path with special characters as one shell word.
        FILE* pipe = popen(
            ("rpm -qp --qf '%{NAME}' " + ScreenTest::Quote(entry.path()) + " 2>/dev/null").c_str(),
            "r");
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) name.append(buffer, n);
        pclose(pipe);
        names.insert(name);
    }
    return names;
}

class InstallerInitTest : public Fixture {};

TEST_F(InstallerInitTest, ReadsTheBundleTheSetsAndTheProductItems) {
    const ProbeRun run = RunProbe(MakeProbe(InstallXml(kFeatures)), "init", Inputs(MakeBundle()));
    ASSERT_EQ(run.result, 0) << run.All();
    const std::vector<std::string> packages = run.With("package");
    // Compared without order: the probe lists packages as its package manager holds them, while
    // the other side comes from a directory walk.
    EXPECT_EQ(std::multiset<std::string>(packages.begin(), packages.end()),
              RpmNames(FEATURE_PACKAGES));
    EXPECT_EQ(run.With("set"), (std::vector<std::string>{"RestorviaAgent Summary of RestorviaAgent",
                                                         "StorageServer Summary of StorageServer",
                                                         "dkms Summary of dkms",
                                                         "BaseModule Summary of BaseModule"}));
    // The number is the key in productInfo, and the probe prints one line for each entry. The jump
    // from 2 to 4 therefore says that this install.xml leaves no entry under 3.
    EXPECT_EQ(run.With("item"),
              (std::vector<std::string>{"0 Veltrano", "1 Veltrano Restorvia Agent for Linux",
                                        "2 Restorvia", "4 25.5.40077"}));
    EXPECT_TRUE(run.Has(std::string("uninstalldir ") + kUninstallDir)) << run.All();
    EXPECT_TRUE(run.Has("pdb 0"));
    // The probe puts a space after each name, so brackets with nothing between them mean an empty
    // list.
    EXPECT_TRUE(run.Has("installed <>"));
    EXPECT_NE(run.log.find("This installer product version: AB_CLOUD 25.5.40077 VENDOR_VELTRANO\n"),
              std::string::npos)
        << run.log;
    // Without an installed product the version is still logged, with its zero value, so the line
    // itself does not show that something was found.
    EXPECT_NE(run.log.find("Already installed product version: AB_NONE 0.0.0 VENDOR_NONE\n"),
              std::string::npos)
        << run.log;
    // Nothing installed: no list of installed packages.
    EXPECT_EQ(run.log.find("Already installed packages"), std::string::npos) << run.log;
}

TEST_F(InstallerInitTest, TheUninstallDirectoryFollowsProductShortAndThePdbElement) {
    struct Case {
        std::string items;
        std::string directory;
        std::string pdb;
    };
    // The directory is /usr/lib/Veltrano/, the short name, then /uninstall, with .pdb added when
    // the pdb element is present. In the first case no short name is given, so its place stays
    // empty and two slashes meet.
    const std::vector<Case> cases = {
        {"\t<product_code></product_code>\n", "/usr/lib/Veltrano//uninstall", "pdb 0"},
        {"\t<product_short>Restorvia</product_short>\n\t<pdb_installer/>\n",
         "/usr/lib/Veltrano/Restorvia/uninstall.pdb", "pdb 1"},
        // A later element replaces the earlier value.
        {"\t<product_short>Old</product_short>\n\t<product_short>New</product_short>\n",
         "/usr/lib/Veltrano/New/uninstall", "pdb 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        // No sets and no bundle are needed here, since the directory and the pdb flag come from
        // the product items alone.
        const ProbeRun run = RunProbe(MakeProbe(InstallXml("", c.items)), "init", Inputs(""));
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_TRUE(run.Has("uninstalldir " + c.directory)) << run.All();
        EXPECT_TRUE(run.Has(c.pdb)) << run.All();
    }
}

// The uninstall's own records that do not parse stop nothing: they are set aside for whoever
// repairs the system, the log says so, and the uninstall goes on as without records.
TEST_F(InstallerInitTest, UnreadableOwnRecordsAreSetAsideAtTheUninstall) {
    // Clears what earlier tests installed, so that the broken record written next is the one
    // product data present.
    fs::remove_all("/usr/lib/Veltrano");
    const std::string record = std::string(kUninstallDir) + "/uninstall.xml";
    WriteText(record, "<install-transaction><package ");
    const ProbeRun run = RunProbe(MakeProbe(InstallXml(kFeatures)), "init",
                                  Inputs(MakeBundle(), {{"PROBE_UNINSTALL", "1"}}));
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_NE(run.log.find(record + " cannot be read (error in line 1, column 31); set aside as "
                                    "uninstall.xml.bak; the uninstall goes on without it"),
              std::string::npos)
        << run.log;
    // The record is renamed, not deleted: the old name is gone and the .bak file holds the same
    // bytes.
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(ReadText(record + ".bak"), "<install-transaction><package ");
}

TEST_F(InstallerInitTest, FailuresStopTheRunWithTheirTexts) {
    const std::string good = InstallXml(kFeatures);
    const std::string bundle = MakeBundle();
    struct Case {
        std::string name;
        // A null pointer builds a probe whose archive has no install.xml, which is a different
        // failure from an empty or malformed one.
        const std::string* installXml;
        std::string expected;  // the description, or its end after the internal-error prefix
    };
    const std::string malformed = "<msidb>\n  <product>x</msidb>\n";
    const std::vector<Case> cases = {
        {"no install.xml", nullptr, "Cannot read install.xml"},
        {"malformed install.xml", &malformed,
         "Cannot read package sets data: error in line 2, column 13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("/usr/lib/Veltrano");
        const ProbeRun run =
            RunProbe(MakeProbe(c.installXml), "init", Inputs(bundle, {{"PROBE_UNINSTALL", "0"}}));
        EXPECT_EQ(run.result, 1) << run.All();
        const std::string error = run.Error();
        // The text after this prefix names a place in the source, which may move, so just the
        // prefix and the end of the description are compared.
        EXPECT_EQ(error.rfind("Internal error at ", 0), 0u) << error;
        // Must stop the test when it fails: the subtraction below is unsigned and would wrap for a
        // shorter error, and substr would then throw.
        ASSERT_GE(error.size(), c.expected.size()) << error;
        EXPECT_EQ(error.substr(error.size() - c.expected.size()), c.expected) << error;
        // The error is logged when it is made.
        EXPECT_NE(run.log.find(error), std::string::npos) << run.log;
    }

    // Without rpm nothing else is asked.
    fs::rename("/usr/bin/rpm", "/usr/bin/rpm.away");
    const ProbeRun run = RunProbe(MakeProbe(good), "init", Inputs(bundle));
    // Put back before the checks, so that rpm is there again for the following tests whatever this
    // run gave.
    fs::rename("/usr/bin/rpm.away", "/usr/bin/rpm");
    EXPECT_EQ(run.result, 1) << run.All();
    // Compared whole, unlike the cases above: this message is meant for the user and carries no
    // internal-error prefix.
    EXPECT_EQ(run.Error(), "Please install the RPM utility.");
}

// A bundle given that cannot be read stops the run with its reason before install.xml is read;
// none given leaves the packages empty.
TEST_F(InstallerInitTest, ABundleThatIsMissingOrHoldsNoArchiveStopsTheRunWithItsReason) {
    const std::string missing = dir_.Path() + "/missing";
    const std::string text = dir_.Path() + "/text-bundle";
    WriteText(text, "#!/bin/sh\necho no archive here\n");
    const struct {
        std::string bundle;
        int result;
        std::string error;
    } cases[] = {
        {missing, 1,
         "Cannot open the packages bundle " + missing + ": No such file or directory."},
        {text, 1, "The packages bundle " + text + " is damaged: it holds no readable archive."},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        const ProbeRun run = RunProbe(MakeProbe(InstallXml("")), "init", Inputs(c.bundle));
        EXPECT_EQ(run.result, c.result) << run.All();
        if (c.result != 0) {
            EXPECT_EQ(run.Error(), c.error) << run.All();
        }
        // Holds for failed runs as well, because the probe reports its state after the instance is
        // made; a failure while making it leaves an error and no package or set facts.
        EXPECT_TRUE(run.With("package").empty()) << run.All();
        EXPECT_TRUE(run.With("set").empty()) << run.All();
    }
}

TEST_F(InstallerInitTest, AnUninstallRunLoadsItsOwnRecordInsteadOfTheSets) {
    // The short name matches the one in install.xml, so this product's uninstall directory is the
    // one the run takes as its own.
    InstallProduct("Restorvia", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO", {"RestorviaAgent", "dkms"});
    // The bundle holds a package that the record does not name, so the facts show which source
    // each package came from.
    const ProbeRun run =
        RunProbe(MakeProbe(InstallXml(kFeatures)), "init",
                 Inputs(MakeBundle({"StorageServer"}), {{"PROBE_UNINSTALL", "1"}}));
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_TRUE(run.With("set").empty()) << run.All();
    // The bundle's package, then the record's packages as descriptions.
    EXPECT_EQ(run.With("package"),
              (std::vector<std::string>{"StorageServer", "RestorviaAgent", "dkms"}));
    // In an uninstall run the transaction's install list is filled from the record. StorageServer,
    // known from the bundle alone, must not appear in it.
    EXPECT_EQ(run.With("install"), (std::vector<std::string>{"RestorviaAgent", "dkms"}));
    // A missing own record leaves both empty without a message.
    fs::remove(std::string(kUninstallDir) + "/uninstall.xml");
    // Runs without a bundle too, so a package in the result could come from nowhere but a record.
    const ProbeRun bare =
        RunProbe(MakeProbe(InstallXml(kFeatures)), "init", Inputs("", {{"PROBE_UNINSTALL", "1"}}));
    ASSERT_EQ(bare.result, 0) << bare.All();
    EXPECT_TRUE(bare.With("package").empty()) << bare.All();
    EXPECT_TRUE(bare.With("install").empty()) << bare.All();
}

TEST_F(InstallerInitTest, InstalledProductsListEachRecordedPackageOnce) {
    InstallProduct("Restorvia", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO", {"RestorviaAgent", "dkms"});
    // Shares dkms with the first product, to show that a package recorded twice is listed once.
    InstallProduct("Other", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO", {"dkms", "StorageServer"});
    // The last argument is the record's text, cut off inside a tag. This product must cost one log
    // line and leave the other two readable; its package Lost must not show up in the list.
    InstallProduct("Broken", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO", {},
                   "<install-transaction><package name=\"Lost\"");
    const ProbeRun run = RunProbe(MakeProbe(InstallXml(kFeatures)), "init", Inputs(MakeBundle()));
    ASSERT_EQ(run.result, 0) << run.All();
    // The three products carry the same version, so this line does not depend on which of them is
    // read first.
    EXPECT_NE(run.log.find("Already installed product version: AB_CLOUD 24.10.38801 "
                           "VENDOR_VELTRANO\n"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("GetInstalledPackagesList: failed to parse uninstall.xml in "
                           "/usr/lib/Veltrano/Broken/uninstall.\n"),
              std::string::npos)
        << run.log;
    // The expected names stand in byte order, where capitals sort before small letters, not in the
    // order in which the products were installed or recorded.
    EXPECT_NE(run.log.find("Already installed packages: <RestorviaAgent StorageServer dkms >\n"),
              std::string::npos)
        << run.log;
    EXPECT_TRUE(run.Has("installed <RestorviaAgent StorageServer dkms >")) << run.All();
}

TEST_F(InstallerInitTest, TheSecondMethodFollowsTheDistributionFlags) {
    struct Case {
        std::string flags;
        std::string second;
        std::string distro;
    };
    // The two digits after "distro" stand for the distribution's package manager and its
    // transaction: both are there when a second method exists and both are absent without one.
    // With both flags set, APT wins over YUM.
    const std::vector<Case> cases = {
        {"LV_MANUAL", "second none", "distro 00"},
        {"LV_USE_YUM_INSTALL", "second yum", "distro 11"},
        {"LV_USE_APT_INSTALL | LV_USE_YUM_INSTALL", "second apt", "distro 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const ProbeRun run = RunProbe(MakeProbe(InstallXml(""), c.flags), "init", Inputs(""));
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_TRUE(run.Has(c.second)) << run.All();
        EXPECT_TRUE(run.Has(c.distro)) << run.All();
    }
}

TEST_F(InstallerInitTest, TheInstanceIsMadeOnceAndReplacedOnlyWhenTheNewOneIsReady) {
    fs::create_directories(kUninstallDir);
    // PROBE_SPOIL makes the probe point PATH at a directory that does not exist during the first
    // replacement, so rpm is not found and that attempt fails.
    const ProbeRun run = RunProbe(MakeProbe(InstallXml(kFeatures)), "instance",
                                  Inputs(MakeBundle(), {{"PROBE_SPOIL", "1"}}));
    ASSERT_EQ(run.result, 0) << run.All();
    // Checked by position, since "old-packages" is reported twice, before and after the successful
    // replacement, and a search by text could not tell the two apart.
    EXPECT_EQ(run.facts[0], "same 1");
    EXPECT_EQ(run.facts[1], "error Please install the RPM utility.") << run.All();
    // The failed replacement kept the old instance with its extracted packages.
    EXPECT_EQ(run.facts[2], "kept 1");
    EXPECT_EQ(run.facts[3], "old-packages 1");
    // The replacement for the other flag destroyed the old one.
    EXPECT_EQ(run.facts[4], "uninstall 1");
    // This has weight because the same path was reported as existing two facts earlier: the file
    // was there and went away with the old instance.
    EXPECT_EQ(run.facts[5], "old-packages 0");
}

// ---- the rpm database check ----

class RpmDatabaseCheckTest : public Fixture {
  protected:
    // The recording rpm of tests/fakes first on PATH, answering "-aq" with the text.
    Env FakeRpm(const std::string& output, const std::string& status = "1") {
        WriteText(dir_.Path() + "/aq.out", output);
        // The fakes come first on PATH, so the recording rpm hides the real one while the other
        // system tools are still found.
        return Inputs("", {{"PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                           {"FAKE_RPM_LOG", dir_.Path() + "/rpm.log"},
                           {"FAKE_RPM_AQ_OUT", dir_.Path() + "/aq.out"},
                           {"FAKE_RPM_AQ_STATUS", status}});
    }
    // The flag turns the database check on; the other tests in this file run without it.
    std::string Probe() { return MakeProbe(InstallXml(""), "LV_DEEP_RPMDB_CHECK"); }
};

TEST_F(RpmDatabaseCheckTest, UnattendedRunsDeleteTheOldDatabaseOrStop) {
    // The check tells its cases apart by this text: a version mismatch leads to deleting the
    // database, while another failing output counts as corruption.
    const std::string mismatch = "error: db5 error(-30969) DB_VERSION_MISMATCH\n";
    fs::create_directories("/root/.rpmdb");
    WriteText("/root/.rpmdb/Packages", "old");
    ProbeRun run = RunProbe(Probe(), "init", FakeRpm(mismatch));
    EXPECT_EQ(run.result, 0) << run.All();
    EXPECT_FALSE(fs::exists("/root/.rpmdb"));
    // The version first, then the check; the options probe may run beside them.
    const std::string calls = ReadText(dir_.Path() + "/rpm.log");
    // Keeps just the two calls whose order matters. The other calls may land anywhere between
    // them, so comparing the whole log would depend on timing.
    std::vector<std::string> asked;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);)
        if (line == "--version" || line == "-aq") asked.push_back(line);
    EXPECT_EQ(asked, (std::vector<std::string>{"--version", "-aq"})) << calls;

    // Nothing to delete.
    run = RunProbe(Probe(), "init", FakeRpm(mismatch));
    // The first run has already deleted the directory, so the same mismatch now has nothing to
    // remove and ends in an error instead of going on.
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_EQ(run.Error(), "Cannot remove the RPM database.");

    // Another failure is a damaged database; a working query passes.
    run = RunProbe(Probe(), "init", FakeRpm("error: cannot open Packages index\n"));
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_EQ(run.Error(),
              "Failed to query the RPM database. The RPM database is probably corrupted.");
    run = RunProbe(Probe(), "init", FakeRpm("", "0"));
    EXPECT_EQ(run.result, 0) << run.All();
}

// The question on the terminal: "Skip" keeps the database; the output is cut after 313 bytes.
TEST_F(RpmDatabaseCheckTest, TheQuestionShowsTheOutputCutAndSkipKeepsTheDatabase) {
    // The text starts at 26 characters and grows by 7 for each two-digit number and by 8 for each
    // three-digit one, so the loop ends at 303. The filler is then 313 - 303 - 8 = 2 characters,
    // and the 8 of " LASTEND" bring it to exactly 313. A change to the start text must keep the
    // loop's end at 305 or less, or the unsigned filler length wraps.
    std::string output = "error: DB_VERSION_MISMATCH";
    while (output.size() < 300) output += " word" + std::to_string(output.size());
    output += std::string(313 - output.size() - 8, 'x');
    output += " LASTEND";
    ASSERT_EQ(output.size(), 313u);
    // Tries both sides of the limit: 313 bytes are shown whole, and with 314 the Q is dropped and
    // the dots follow LASTEND.
    for (const std::string& shown : {output, output + "Q"}) {
        SCOPED_TRACE(shown.size());
        fs::create_directories("/root/.rpmdb");
        Env env = FakeRpm(shown);
        env.emplace_back("PROBE_NEWT", "1");
        ScreenTest::Pane pane(Probe(), "init", env);
        // Both waits come before the screen is captured, so the checks below do not read a
        // half-drawn dialog.
        ASSERT_TRUE(pane.WaitFor("LASTEND")) << pane.Screen();
        EXPECT_TRUE(pane.WaitFor("and delete the RPM database.")) << pane.Screen();
        const std::string screen = pane.Screen();
        if (shown.size() > 313) {
            EXPECT_NE(screen.find("LASTEND . . ."), std::string::npos) << screen;
            EXPECT_EQ(screen.find("LASTENDQ"), std::string::npos) << screen;
        } else {
            EXPECT_EQ(screen.find(". . ."), std::string::npos) << screen;
        }
        const std::string buttons = pane.RowWith("│ Continue │");
        EXPECT_NE(buttons.find("Skip"), std::string::npos) << pane.Screen();
        // Tab moves the focus from Continue to Skip, and Enter presses it.
        pane.Keys("Tab");
        pane.Keys("Enter");
        EXPECT_EQ(pane.Result(), 0) << pane.Screen() << pane.Results();
        EXPECT_TRUE(fs::exists("/root/.rpmdb"));
    }
}

// ---- rpm through APT on the Debian family ----

// Defined last, so it runs last in the sandbox: it takes the real rpm away.
class AptRpmTest : public Fixture {};

TEST_F(AptRpmTest, OnTheDebianFamilyAptInstallsRpmFirst) {
    // Readable by apt's own user, unlike the scratch directory.
    const std::string repo = "/srv/agenttest-repo";
    // The semicolon lets the script run even when there is no rpm to remove, and the status
    // checked is the script's alone. Forcing the removal is needed where other packages depend on
    // rpm. The repository starts empty, so APT has no rpm to offer.
    ASSERT_EQ(std::system(("dpkg --remove --force-depends rpm >/dev/null 2>&1; " +
                           std::string(MAKE_RPM_REPO) + " " + repo + " empty")
                              .c_str()),
              0);
    const std::string probe = MakeProbe(InstallXml(""), "LV_USE_APT_INSTALL");
    ProbeRun run = RunProbe(probe, "init", Inputs(""));
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_EQ(run.Error(),
              "Failed to install the required package 'RPM' by using APT. Please install it "
              "manually.");

    // The same repository now offers rpm, and the same probe is run again, so the package's
    // presence is the one difference between failure and success.
    ASSERT_EQ(std::system((std::string(MAKE_RPM_REPO) + " " + repo + " rpm").c_str()), 0);
    run = RunProbe(probe, "init", Inputs(""));
    EXPECT_EQ(run.result, 0) << run.All();
    EXPECT_TRUE(run.Has("second apt")) << run.All();
    // The version mark shows that rpm came from this test's repository and not from another
    // source. The pipeline's status is grep's, so 0 means that the line was found.
    EXPECT_EQ(std::system("dpkg -s rpm 2>/dev/null | grep -q '^Version: 99.0-agenttest'"), 0);
}

}  // namespace
