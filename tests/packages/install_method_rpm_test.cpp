// The rpm install method and the install transaction with Debian's real rpm, in the sandbox:
// the system's database is empty, so the program's own database is chosen; the packages are
// rpmbuild-made and signed by the container's build script, the key reaches the method through
// a zip that stands in for the program's archive. Each case runs in a child, since the
// method's choices are made once per process. A wrapper first in PATH logs every rpm call.
#include "packages/install_method_rpm.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "packages/install_transaction.h"
#include "packages/package_rpm.h"
#include "packages/rpm_database.h"
#include "packages_test_support.h"
#include "setup/log_capture.h"
#include "setup/progress.h"
#include "support/lock_holder.h"
#include "support/run_in_child.h"

namespace PackagesTest {
namespace {

using Common::QuoteShellArgument;

const std::string kOwnDb = "/var/lib/Veltrano/.rpmdb";

std::string Signed(const std::string& name) {
    return std::string(TEST_PACKAGES) + "/signed/" + name + "-1.0-1.noarch.rpm";
}

class RecordingProgress : public rpmProgress {
  public:
    void StartPackage(uint64_t size, const char* name, const char* summary) override {
        events.push_back("start " + std::to_string(size) + " " + name + " / " + summary);
    }
    void ReportProgress(uint64_t done, uint64_t total) override {
        events.push_back(std::to_string(done) + "/" + std::to_string(total));
    }
    std::vector<std::string> events;
};

// The lines of text that contain the part.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

class InstallMethodRpmTest : public testing::Test {
  protected:
    void SetUp() override {
        ::umask(022);
        Sh("rm -rf /var/lib/Veltrano /usr/lib/Veltrano /root/.rpmdb " +
           QuoteShellArgument(RpmLog()));
        // The key reaches the method as the archive member that "resource.xml" names.
        archive_ = MakeArchive(scratch_ / "archive", Members(""));
        // Counts rpm's calls: logs the arguments, then runs the real one.
        Sh("mkdir -p wrapper && printf '%s\\n' '#!/bin/bash' 'echo \"$*\" >> " + RpmLog() +
               "' 'exec /usr/bin/rpm \"$@\"' > wrapper/rpm && chmod 0755 wrapper/rpm",
           scratch_.Path());
    }
    void TearDown() override { Sh("rm -rf /var/lib/Veltrano /usr/lib/Veltrano"); }

    std::string RpmLog() const { return scratch_ / "rpm-calls.log"; }

    // The archive's members: the key, the "resource.xml" that names it, and a distribution
    // table when one is given.
    static std::map<std::string, std::string> Members(const std::string& distributions) {
        std::map<std::string, std::string> members = {
            {"resource.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource>"
             "<string name=\"rpm_gpg_key_name\">RPM-GPG-KEY-Veltrano-2</string></resource>\n"},
            {"RPM-GPG-KEY-Veltrano-2",
             RegistryTest::ReadFile(std::string(TEST_PACKAGES) + "/key.asc")}};
        if (!distributions.empty()) members["def_config"] = distributions;
        return members;
    }

    // Records packages into the own database with rpm itself, as an earlier setup would have.
    static void Record(const std::vector<std::string>& names) {
        std::string files;
        for (const std::string& name : names) files += " " + QuoteShellArgument(Signed(name));
        Sh("mkdir -p " + kOwnDb + " && rpm -i --force-debian --nodeps --dbpath " + kOwnDb + files);
    }
    static std::string OwnDbPackages() {
        // The imported key is recorded as a package too.
        return Sh("rpm -qa --dbpath " + kOwnDb +
                  " --queryformat '%{NAME}\\n' | sort | grep -vx gpg-pubkey");
    }

    // A product package of the manager: a copy of the file, which the package deletes.
    PackageImpl* Load(PackageManager& manager, const std::string& file) {
        const std::string copy =
            scratch_ / (std::to_string(copies_++) + "-" + file.substr(file.rfind('/') + 1));
        Sh("cp " + QuoteShellArgument(file) + " " + QuoteShellArgument(copy));
        manager.packages.push_back(new PackageRPM(copy));
        return manager.packages.back();
    }

    // Runs the body in a child with the test archive, the rpm wrapper and a log capture; the
    // log's text.
    std::string InChild(const std::function<void()>& body) {
        std::string text;
        TestSupport::ChildOptions options;
        options.env = {{"PATH", scratch_ / "wrapper" + ":" + std::getenv("PATH")}};
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [&] {
                alarm(120);  // a hanging rpm run fails the case instead of the whole suite
                SetupTest::LogCapture log;
                UseArchive(archive_);
                body();
                std::printf("%s", log.Text().c_str());
                return 0;
            },
            options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    ScratchDir scratch_;
    std::string archive_;
    int copies_ = 0;
};

TEST_F(InstallMethodRpmTest, RequirementsInstallFirstIntoTheOwnDatabase) {
    Record({"TestOwner", "TestLib"});
    std::vector<std::string> events;
    const std::string log = InChild([&] {
        auto manager = std::make_shared<PackageManager>();
        PackageImpl* main = Load(*manager, Signed("TestMain"));
        Load(*manager, Signed("TestDep"));
        auto method = std::make_shared<InstallMethodRPM>();
        EXPECT_TRUE(UseOwnRpmDb());
        EXPECT_TRUE(RpmHasForceDebian());
        InstallTransaction transaction(manager, method);
        transaction.AddPackage(main);
        transaction.CheckDependencies(nullptr);
        transaction.SortByDependencies();
        RecordingProgress progress;
        transaction.SetProgress(&progress);
        transaction.Execute();
        for (const std::string& event : progress.events) std::printf("event %s\n", event.c_str());
    });
    EXPECT_EQ(OwnDbPackages(), "TestDep\nTestLib\nTestMain\nTestOwner\n");
    EXPECT_EQ(RegistryTest::Status("/usr/lib/Veltrano/test/TestDep.txt").st_ino != 0, true);
    EXPECT_EQ(RegistryTest::Status("/usr/lib/Veltrano/test/TestMain.txt").st_ino != 0, true);

    const size_t looking = log.find("Looking for sed in RPM DB");
    const size_t custom = log.find("Will use custom RPM DB");
    ASSERT_NE(looking, std::string::npos) << log;
    EXPECT_LT(looking, custom);
    EXPECT_NE(log.find("RPM DB was found in /var/lib/Veltrano."), std::string::npos) << log;
    const std::vector<std::string> installs = LinesWith(log, "&& rpm -U");
    ASSERT_EQ(installs.size(), 2u) << log;
    EXPECT_NE(installs[0].find("TestDep"), std::string::npos) << "requirements first";
    EXPECT_NE(installs[1].find("TestMain"), std::string::npos);
    for (const std::string& line : installs) {
        for (const char* word :
             {" --percent", " --force ", " --force-debian", " --nodeps", " --nopostun",
              " --define '_pkgverify_level signature'", " --dbpath '/var/lib/Veltrano/.rpmdb'"})
            EXPECT_NE(line.find(word), std::string::npos) << word << " in " << line;
    }
    EXPECT_EQ(LinesWith(log, "Running 'rpmkeys --import").size(), 1u) << "the key is imported once";
    EXPECT_EQ(Sh("rpm -q gpg-pubkey --dbpath " + kOwnDb + " --queryformat '%{SUMMARY}\\n'"),
              "Veltrano stand-in packages <packages@veltrano.invalid> public key\n");
    // The progress: each package announced, then rpm's own percentages up to 100.
    const std::vector<std::string> starts = LinesWith(log, "event start");
    ASSERT_EQ(starts.size(), 2u) << log;
    EXPECT_NE(starts[0].find(" TestDep-1.0-1 / Test package TestDep"), std::string::npos)
        << starts[0];
    const std::vector<std::string> percents = LinesWith(log, "/100");
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), "event 100/100");
    // rpmlib names are never asked of rpm; the library is found under its 64-bit name.
    const std::string calls = RegistryTest::ReadFile(RpmLog());
    EXPECT_EQ(calls.find("rpmlib"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-q --whatprovides libfoo.so.1()(64bit) --dbpath " + kOwnDb),
              std::string::npos)
        << calls;
}

// The error output of a failed install, as the catching code reads it.
std::string StreamText(const TransactionError& error) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, error.Stream())) > 0) text.append(buffer, n);
    std::fclose(error.Stream());
    return text;
}

TEST_F(InstallMethodRpmTest, FailuresCarryRpmsTextAndLeaveEarlierPackages) {
    Record({"TestOwner"});
    const std::string log = InChild([&] {
        auto manager = std::make_shared<PackageManager>();
        PackageImpl* old = Load(*manager, Signed("TestOld"));
        PackageImpl* failing = Load(*manager, Signed("TestFailing"));
        InstallTransaction transaction(manager, std::make_shared<InstallMethodRPM>());
        transaction.AddPackage(old);
        transaction.AddPackage(failing);
        try {
            transaction.Execute();
            ADD_FAILURE() << "no TransactionError";
        } catch (const TransactionError& error) {
            EXPECT_EQ(std::string(error.Description()), "");
            EXPECT_NE(StreamText(error).find("pre-install of TestFailing refuses"),
                      std::string::npos);
        }
        EXPECT_TRUE(old->processed);
        EXPECT_FALSE(failing->processed);

        // Packages without the product's signature are refused the same way.
        InstallMethodRPM method;
        for (const std::string& file :
             {std::string(TEST_PACKAGES) + "/unsigned/TestMain-1.0-1.noarch.rpm",
              std::string(TEST_PACKAGES) + "/stranger/TestMain-1.0-1.noarch.rpm"}) {
            PackageImpl* package = Load(*manager, file);
            try {
                method.Install(package, nullptr, nullptr);
                ADD_FAILURE() << file << " was installed";
            } catch (const TransactionError& error) {
                EXPECT_NE(StreamText(error).find("TestMain"), std::string::npos) << file;
            }
        }
    });
    EXPECT_NE(log.find("pre-install of TestFailing refuses"), std::string::npos) << "stderr copied";
    EXPECT_NE(log.find("finished with exit code 256"), std::string::npos);
    EXPECT_EQ(OwnDbPackages(), "TestOld\nTestOwner\n");
}

TEST_F(InstallMethodRpmTest, AScriptThatSpeaksLateAndMuchDoesNotHangTheInstall) {
    const auto start = std::chrono::steady_clock::now();
    InChild([&] {
        PackageManager manager;
        InstallMethodRPM method;
        RecordingProgress progress;
        method.Install(Load(manager, Signed("TestChatty")), &progress, nullptr);
        EXPECT_EQ(progress.events.back(), "100/100");
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(OwnDbPackages(), "TestChatty\n");
}

TEST_F(InstallMethodRpmTest, AConflictingPackageGoesFromTheOwnDatabase) {
    Record({"TestOwner", "TestOld"});
    const std::string log = InChild([&] {
        PackageManager manager;
        InstallMethodRPM method;
        method.Install(Load(manager, Signed("TestNew")), nullptr, nullptr);
    });
    EXPECT_NE(
        log.find("Running 'rpm -e --force-debian 'TestOld' --dbpath '/var/lib/Veltrano/.rpmdb'':"),
        std::string::npos)
        << log;
    EXPECT_EQ(OwnDbPackages(), "TestNew\nTestOwner\n");
}

TEST_F(InstallMethodRpmTest, TheOwnDatabaseAnswersWhatTheSystemProvides) {
    Record({"TestOwner", "TestLib"});
    InChild([&] {
        InstallMethodRPM method;
        ASSERT_TRUE(UseOwnRpmDb());
        struct Case {
            std::string name;
            bool installed;
            bool asksRpm;
        };
        const std::vector<Case> cases = {
            {"libXext.so.6", true, false},
            {"libX11.so.6()(64bit)", true, false},
            {"bash", true, false},
            {"/bin/sh", true, false},
            {"postgresql-server-15", true, false},
            {"libpam.so.0()(64bit)", true, false},
            {"libfoo.so.1()(64bit)", true, true},
            {"libnothing.so.7", false, true},
            {"it's got 'quotes'", false, true},
        };
        for (const Case& c : cases) {
            Sh("rm -f " + QuoteShellArgument(RpmLog()));
            EXPECT_EQ(method.IsInstalled(c.name), c.installed) << c.name;
            const std::string calls = RegistryTest::ReadFile(RpmLog());
            EXPECT_EQ(calls != "<missing>", c.asksRpm) << c.name << ": " << calls;
            if (c.asksRpm) {
                EXPECT_EQ(calls, "-q --whatprovides " + c.name + " --dbpath " + kOwnDb + "\n");
            }
        }
    });
}

// The product's dkms goes in only where the system has none of dpkg's: neither as a base
// package of the list nor for a requirement, which the system's package then meets.
TEST_F(InstallMethodRpmTest, TheSystemsOwnDkmsIsNotInstalledOver) {
    for (const bool system : {true, false}) {
        SCOPED_TRACE(system);
        Sh("rm -rf /var/lib/Veltrano /usr/lib/Veltrano");
        SystemDkms(system);
        const std::string before = system ? Sh("dpkg -V dkms 2>&1; md5sum /usr/sbin/dkms") : "";
        Record({"TestOwner"});
        const std::string log = InChild([&] {
            auto manager = std::make_shared<PackageManager>();
            PackageImpl* user = Load(*manager, Signed("TestUsesDkms"));
            PackageImpl* dkms = Load(*manager, Signed("dkms"));
            InstallTransaction transaction(manager, std::make_shared<InstallMethodRPM>());
            transaction.AddPackage(user);
            transaction.CheckDependencies(nullptr);
            EXPECT_EQ(transaction.InstallList().packages.size(), system ? 1u : 2u);
            // A base feature puts it in the list itself.
            if (system) transaction.AddPackage(dkms);
            transaction.SortByDependencies();
            transaction.Execute();
            EXPECT_EQ(transaction.InstallList().FindPackage("dkms") == nullptr, system);
        });
        EXPECT_EQ(OwnDbPackages(),
                  system ? "TestOwner\nTestUsesDkms\n" : "TestOwner\nTestUsesDkms\ndkms\n");
        EXPECT_EQ(LinesWith(log, "The system's own package 'dkms' is used").size(),
                  system ? 2u : 0u)
            << log;
        if (system) {
            EXPECT_EQ(Sh("dpkg -V dkms 2>&1; md5sum /usr/sbin/dkms"), before);
        }
    }
}

TEST_F(InstallMethodRpmTest, OnEsx25NeitherPercentNorNopostunIsGiven) {
    Record({"TestOwner"});
    archive_ = MakeArchive(scratch_ / "esx-archive",
                           Members("esx25.file=/proc/self/status\nesx25.substr=Name\n"
                                   "esx25.flags=LV_BROKEN_AUTOINSTALL\n"));
    const std::string log = InChild([&] {
        PackageManager manager;
        InstallMethodRPM method;
        EXPECT_TRUE(IsEsx25());
        RecordingProgress progress;
        method.Install(Load(manager, Signed("TestOld")), &progress, nullptr);
        EXPECT_TRUE(progress.events.empty());
    });
    const std::vector<std::string> installs = LinesWith(log, "&& rpm -U");
    ASSERT_EQ(installs.size(), 1u) << log;
    EXPECT_NE(installs[0].find("&& rpm -U --force --force-debian --nodeps --define"),
              std::string::npos)
        << installs[0];
    EXPECT_EQ(installs[0].find("--nopostun"), std::string::npos);
    EXPECT_EQ(OwnDbPackages(), "TestOld\nTestOwner\n");
}

TEST_F(InstallMethodRpmTest, PercentLinesBecomeProgressAndTheStatusIsTheWaitStatus) {
    const std::string log = InChild([&] {
        FILE* stream = std::tmpfile();
        RecordingProgress progress;
        const int status = RunRpmWithProgress(stream,
                                              "printf '%%%% 37.5\\nnoise %%%% 5\\n%%%%12\\n%%%% "
                                              "100\\n'; echo 'to stderr' >&2; exit 1",
                                              &progress);
        EXPECT_EQ(status, 256);
        EXPECT_EQ(progress.events, (std::vector<std::string>{"37/100", "12/100", "100/100"}));
        rewind(stream);
        char line[64] = {};
        EXPECT_NE(std::fgets(line, sizeof line, stream), nullptr);
        EXPECT_STREQ(line, "to stderr\n");
        std::fclose(stream);
    });
    EXPECT_NE(log.find("to stderr"), std::string::npos);
    EXPECT_NE(log.find("finished with exit code 256"), std::string::npos);
}

// rpm writes its percent lines one by one while the reader lets them gather between reads:
// lines that arrive split across writes, or many at once, still each count, in order.
TEST_F(InstallMethodRpmTest, PercentLinesThatGatherOrArriveSplitEachCount) {
    const std::string log = InChild([&] {
        FILE* stream = std::tmpfile();
        RecordingProgress progress;
        const int status = RunRpmWithProgress(
            stream,
            "i=0; while [ $i -lt 100 ]; do printf '%%%% %d.5\\n' $i; i=$((i + 1)); done; "
            "printf '%%%% 10'; sleep 0.1; printf '0\\n'",
            &progress);
        EXPECT_EQ(status, 0);
        std::vector<std::string> expected;
        for (int i = 0; i < 100; ++i) expected.push_back(std::to_string(i) + "/100");
        expected.push_back("100/100");
        EXPECT_EQ(progress.events, expected);
        std::fclose(stream);
    });
    EXPECT_NE(log.find("finished with exit code 0"), std::string::npos);
}

// A line that needs no shell ("cd DIR && rpm ..." as the install writes it) runs its program in
// DIR, with rpm's output read and its error output kept as through the shell; a redirection of a
// kept handle, or a directory that cannot be entered, still goes the shell's way.
TEST_F(InstallMethodRpmTest, ALineRunsAsTheShellWouldRunIt) {
    const std::string dir = scratch_.Path();
    RegistryTest::WriteFile(scratch_ / "probe",
                            "#!/bin/sh\nprintf '%%%% 50\\n'\necho \"err $(pwd -P) ${V-unset}\" >&2\n"
                            "exit \"${CODE:-0}\"\n");
    ASSERT_EQ(::chmod((scratch_ / "probe").c_str(), 0755), 0);
    const std::string enter = "cd " + QuoteShellArgument(dir) + " && ";
    const std::string real = Sh("cd " + QuoteShellArgument(dir) + " && pwd -P | tr -d '\\n'");
    const struct {
        std::string line;
        int status;
        std::vector<std::string> progress;
        std::string stream;  // the error output kept; not compared when it is "?"
    } cases[] = {
        {enter + "./probe", 0, {"50/100"}, "err " + real + " unset\n"},
        {enter + "V=x CODE=2 ./probe", 512, {"50/100"}, "err " + real + " x\n"},
        {enter + "./probe 2>/dev/null", 0, {"50/100"}, ""},
        {enter + "./probe >/dev/null", 0, {}, "err " + real + " unset\n"},
        {"cd " + QuoteShellArgument(dir + "/missing") + " && ./probe", 256, {}, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        InChild([&] {
            FILE* stream = std::tmpfile();
            RecordingProgress progress;
            EXPECT_EQ(RunRpmWithProgress(stream, c.line, &progress), c.status);
            EXPECT_EQ(progress.events, c.progress);
            rewind(stream);
            std::string text;
            char chunk[256];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stream)) > 0;)
                text.append(chunk, n);
            if (c.stream != "?") {
                EXPECT_EQ(text, c.stream);
            }
            EXPECT_EQ(text.find("err "), c.stream.empty() || c.stream == "?" ? std::string::npos : 0);
            std::fclose(stream);
        });
    }
}

// rpm fails at once when another process took its transaction lock between the run's look at
// the lock and rpm's start: that failure alone is run again, said in the log, and the stream
// holds what the last attempt said; any other failure is rpm's answer.
TEST_F(InstallMethodRpmTest, ATransactionLockTakenMeanwhileIsTriedAgain) {
    const std::string attempts = scratch_ / "attempts";
    const std::string lockText =
        "error: can't create transaction lock on /var/lib/rpm/.rpm.lock (Resource temporarily "
        "unavailable)";
    const struct {
        const char* name;
        std::string failure;  // what the first attempt says before it fails
        int status;
        int runs;
        const char* last;  // the stream's first line at the end
    } cases[] = {
        {"the lock", lockText, 0, 2, "second\n"},
        {"another error", "error: Failed dependencies:", 256, 1, "error: Failed dependencies:\n"},
        {"the lock's name alone", "/var/lib/rpm/.rpm.lock", 256, 1, "/var/lib/rpm/.rpm.lock\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sh("rm -f " + QuoteShellArgument(attempts));
        const std::string command = "echo x >> " + QuoteShellArgument(attempts) +
                                    "; if [ $(wc -l < " + QuoteShellArgument(attempts) +
                                    ") -gt 1 ]; then echo second >&2; exit 0; fi; echo " +
                                    QuoteShellArgument(c.failure) + " >&2; exit 1";
        const std::string log = InChild([&] {
            FILE* stream = std::tmpfile();
            EXPECT_EQ(RunRpmWithProgress(stream, command, nullptr), c.status);
            rewind(stream);
            char line[256] = {};
            EXPECT_NE(std::fgets(line, sizeof line, stream), nullptr);
            EXPECT_STREQ(line, c.last);
            EXPECT_EQ(std::fgets(line, sizeof line, stream), nullptr);
            std::fclose(stream);
        });
        EXPECT_EQ(Sh("wc -l < " + QuoteShellArgument(attempts)), std::to_string(c.runs) + "\n");
        const bool retried = log.find(
                                 "rpm could not take its transaction lock, which another "
                                 "process took meanwhile; running it again.") != std::string::npos;
        EXPECT_EQ(retried, c.runs > 1) << log;
    }
}

// A live process holding rpm's transaction lock (an orphaned rpm of a killed run) is waited for
// within the bound alone: the wait ends at its deadline with the lock still held, and at once
// when the lock is free.
TEST_F(InstallMethodRpmTest, TheWaitForRpmsTransactionLockIsBounded) {
    Sh("mkdir -p /var/lib/rpm && touch /var/lib/rpm/.rpm.lock");
    TestSupport::LockHolder holder("/var/lib/rpm/.rpm.lock", 0, TestSupport::LockKind::FcntlRead);
    ASSERT_TRUE(holder.Held());
    const std::string held = InChild([&] {
        alarm(60);  // a wait past its deadline fails the case instead of hanging it
        EXPECT_FALSE(WaitForRpmTransactionLock(std::chrono::steady_clock::now() +
                                               std::chrono::seconds(1)));
    });
    EXPECT_NE(held.find("Waiting for rpm's transaction lock on /var/lib/rpm/.rpm.lock, held by "
                        "process"),
              std::string::npos)
        << held;
    EXPECT_NE(held.find("rpm's transaction lock on /var/lib/rpm/.rpm.lock is still held by "
                        "process"),
              std::string::npos)
        << held;
    holder.Release();
    const std::string free = InChild([&] { EXPECT_TRUE(WaitForRpmTransactionLock()); });
    EXPECT_EQ(free.find("Waiting for rpm's transaction lock"), std::string::npos) << free;
}

// rpm's answer about installed packages: each line read whole or the answer is refused, so a
// half-read database never looks like one without the product.
TEST(InstalledRpmsTest, AnswersReadWholeOrNotAtAll) {
    struct Case {
        const char* text;
        bool readable;
        std::vector<std::string> fullNames;
        std::vector<std::string> firstRequired;
    };
    const Case cases[] = {
        {"", true, {}, {}},
        {"A\t1.0\t1\tVeltrano\tB /bin/sh \nB\t2\t3\t(none)\t\n",
         true,
         {"A-1.0-1", "B-2-3"},
         {"B", "/bin/sh"}},
        {"A\t1.0\t1\tVeltrano\n", true, {"A-1.0-1"}, {}},
        // Two versions of one name, as a killed upgrade leaves them.
        {"A\t1\t1\tV\t\nA\t2\t1\tV\t\n", true, {"A-1-1", "A-2-1"}, {}},
        {"error: cannot open Packages index\n", false, {}, {}},
        {"A\t1.0\t1\tV\t\npackage B is not installed\n", false, {}, {}},
        {"A\t\t1\tV\t\n", false, {}, {}},
        {"A\t1\t1\t\t\n", false, {}, {}},
        {"A\t1\t1\tV\tB\textra\n", false, {}, {}},
    };
    for (const Case& c : cases) {
        const std::optional<std::vector<InstalledRpm>> parsed = ParseInstalledRpms(c.text);
        ASSERT_EQ(parsed.has_value(), c.readable) << c.text;
        if (!parsed) continue;
        std::vector<std::string> names;
        for (const InstalledRpm& package : *parsed) names.push_back(package.FullName());
        EXPECT_EQ(names, c.fullNames) << c.text;
        if (!parsed->empty()) {
            EXPECT_EQ(parsed->front().required, c.firstRequired) << c.text;
        }
    }
}

}  // namespace
}  // namespace PackagesTest
