// The choice and preparation of the RPM database with Debian's real rpm, in the sandbox: the
// accounts are lines added to the sandbox's passwd, the databases are made by rpm from an
// rpmbuild-made package that owns the product directory.
#include "packages/rpm_database.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "packages_test_support.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"

namespace PackagesTest {
namespace {

using Common::QuoteShellArgument;

TEST(RpmDatabaseTest, DatabasePathsInDirectories) {
    EXPECT_EQ(RpmDbPathIn(""), ".rpmdb");
    EXPECT_EQ(RpmDbPathIn("/root"), "/root/.rpmdb");
    EXPECT_EQ(RpmDbPathIn("/root/"), "/root/.rpmdb");
    EXPECT_EQ(OwnRpmDbDirectory(), "/var/lib/Veltrano/.rpmdb");
}

// The messages of the log lines the body writes, run in a child.
std::vector<std::string> LoggedBy(const std::function<void()>& body) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        SetupTest::LogCapture log;
        body();
        for (const std::string& line : log.Messages()) std::printf("%s\n", line.c_str());
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(result.out.substr(start, end - start));
    return lines;
}

std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class RpmDatabaseSandboxTest : public testing::Test {
  protected:
    void SetUp() override {
        ::umask(022);
        Sh("cp /etc/passwd /etc/passwd.orig; rm -rf /var/lib/Veltrano /root/.rpmdb "
           "/usr/lib/Veltrano");
    }
    void TearDown() override {
        Sh("mv /etc/passwd.orig /etc/passwd; rm -rf /var/lib/Veltrano /root/.rpmdb /home/pkguser "
           "/admins /usr/lib/Veltrano");
    }

    // A database at path that records the package, by default the one owning the product
    // directory.
    static void MakeDatabase(const std::string& path, const std::string& package = "TestOwner") {
        Sh("mkdir -p " + QuoteShellArgument(path) +
           " && rpm -i --justdb --nodeps --force-debian"
           " --dbpath " +
           QuoteShellArgument(path) + " " +
           QuoteShellArgument(std::string(TEST_PACKAGES) + "/signed/" + package +
                              "-1.0-1.noarch.rpm"));
    }
    static void AddAccount(const std::string& name, int uid, const std::string& home) {
        Sh("echo " +
           QuoteShellArgument(name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) +
                              "::" + home + ":/bin/sh") +
           " >> /etc/passwd");
    }
};

TEST_F(RpmDatabaseSandboxTest, AnEmptySystemDatabaseChoosesTheOwnOneUnlessForced) {
    bool own = false;
    std::vector<std::string> lines = LoggedBy([&] { EXPECT_TRUE(ChooseOwnRpmDatabase()); });
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(
        lines[0].rfind(
            "Looking for sed in RPM DB, called command 'rpm -q sed 2>&1', RetCode:1, Output:", 0),
        0u)
        << lines[0];
    EXPECT_TRUE(Contains(lines, "Will use custom RPM DB"));

    lines = LoggedBy([&] {
        Options::ForceSystemRpmDb = 1;
        own = ChooseOwnRpmDatabase();
        EXPECT_FALSE(own);
    });
    EXPECT_EQ(
        lines[0].rfind("Looking for sed in RPM DB, called command 'rpm -q sed 2>&1', RetCode:1", 0),
        0u);
    const auto forced =
        std::find(lines.begin(), lines.end(), "System RPM DB usage forced, bypassing checks.");
    ASSERT_NE(forced, lines.end());
    EXPECT_TRUE(std::find(forced, lines.end(), "Will use system RPM DB") != lines.end());
}

// rpm's answer is read as it stands: a database that is there and that rpm cannot open (its
// file damaged, or no file sqlite can open) is an error naming it, never a system without rpm;
// a database that rpm cannot open because there is none where it looks is that system.
TEST_F(RpmDatabaseSandboxTest, ADatabaseRpmCannotOpenIsAnErrorNotASystemWithoutRpm) {
    struct Case {
        const char* name;
        const char* make;  // shell lines that leave root's default database so
        bool error;
    };
    const Case cases[] = {
        {"damaged",
         "mkdir -p /root/.rpmdb && rpm --initdb --dbpath /root/.rpmdb && "
         "dd if=/dev/urandom of=/root/.rpmdb/rpmdb.sqlite bs=1k count=16 conv=notrunc 2>/dev/null",
         true},
        {"not a database file", "mkdir -p /root/.rpmdb && echo garbage >/root/.rpmdb/rpmdb.sqlite",
         true},
        {"no file sqlite can open", "mkdir -p /root/.rpmdb/rpmdb.sqlite", true},
        {"none, and none can be made", "true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sh("rm -rf /root/.rpmdb /root/plain");
        Sh(c.make);
        std::string what;
        std::vector<std::string> lines = LoggedBy([&] {
            // Where no database can be made: the home of rpm's default path is a plain file.
            if (!c.error) {
                Sh("touch /root/plain");
                ::setenv("HOME", "/root/plain", 1);
            }
            try {
                EXPECT_EQ(ChooseOwnRpmDatabase(), !c.error ? true : false);
                EXPECT_FALSE(c.error) << "no error";
            } catch (const FatalError& error) {
                EXPECT_TRUE(c.error) << error.Description();
                std::printf("thrown: %s\n", error.Description());
            }
        });
        const std::string all = testing::PrintToString(lines);
        if (c.error) {
            EXPECT_FALSE(Contains(lines, "Will use custom RPM DB")) << all;
            EXPECT_NE(all.find("thrown: Cannot open the RPM database /root/.rpmdb, so the packages "
                               "of the system are not known: error: "),
                      std::string::npos)
                << all;
        } else {
            EXPECT_TRUE(Contains(lines, "Will use custom RPM DB")) << all;
        }
        // Forced, the system's database is taken as it is, without the error.
        if (c.error) {
            lines = LoggedBy([&] {
                Options::ForceSystemRpmDb = 1;
                EXPECT_FALSE(ChooseOwnRpmDatabase());
            });
            EXPECT_TRUE(Contains(lines, "Will use system RPM DB")) << testing::PrintToString(lines);
        }
    }
    Sh("rm -rf /root/.rpmdb /root/plain");
}

// The own database is root's alone: made 0700, and one an older version left 0755 is tightened,
// its transaction lock, which a local user opened and holds a read lock on, replaced so the
// install's rpm takes its lock at once.
TEST_F(RpmDatabaseSandboxTest, TheOwnDatabaseIsRootsAlone) {
    Sh("rm -rf /var/lib/Veltrano");
    MakeOwnRpmDbDirectory();
    EXPECT_EQ(Sh("stat -c %a /var/lib/Veltrano/.rpmdb"), "700\n");

    Sh("mkdir -p /usr/lib/Veltrano && rm -rf /var/lib/Veltrano/.rpmdb");
    MakeDatabase("/var/lib/Veltrano/.rpmdb");
    Sh("chmod 0755 /var/lib/Veltrano/.rpmdb && touch /var/lib/Veltrano/.rpmdb/.rpm.lock && "
       "chmod 0644 /var/lib/Veltrano/.rpmdb/.rpm.lock");
    // User nobody holds a read lock on the lock file, opened while the directory was open.
    const std::string holder = ShLine(
        "/usr/bin/python3 -c '"
        "import fcntl,os,time\n"
        "os.setgid(65534); os.setuid(65534)\n"
        "f=open(\"/var/lib/Veltrano/.rpmdb/.rpm.lock\")\n"
        "fcntl.lockf(f, fcntl.LOCK_SH)\n"
        "time.sleep(60)' >/dev/null 2>&1 & echo $!");
    for (int i = 0; i < 100 && RpmLockHolder("/var/lib/Veltrano/.rpmdb/.rpm.lock") == 0; ++i)
        ::usleep(50000);
    ASSERT_NE(RpmLockHolder("/var/lib/Veltrano/.rpmdb/.rpm.lock"), 0) << "nobody holds no lock";

    const std::vector<std::string> lines = LoggedBy(PrepareOwnRpmDatabase);
    EXPECT_TRUE(Contains(lines, "RPM DB was found in /var/lib/Veltrano.")) << testing::PrintToString(lines);
    EXPECT_EQ(LinesWith(lines, "rpm's transaction lock, held by process ").size(), 1u)
        << testing::PrintToString(lines);
    EXPECT_EQ(Sh("stat -c %a /var/lib/Veltrano/.rpmdb"), "700\n");
    EXPECT_EQ(RpmLockHolder("/var/lib/Veltrano/.rpmdb/.rpm.lock"), 0);
    // rpm's own transaction on the database goes through at once.
    EXPECT_EQ(Sh("timeout 20 rpm -e --justdb --nodeps --force-debian --dbpath "
                 "/var/lib/Veltrano/.rpmdb TestOwner 2>&1; echo $?"),
              "0\n");
    Sh("kill -KILL " + holder);

    // Neither a link nor another user's directory is changed.
    Sh("rm -rf /var/lib/Veltrano/.rpmdb /var/lib/Veltrano/elsewhere && mkdir -m 0755 "
       "/var/lib/Veltrano/elsewhere && ln -s elsewhere /var/lib/Veltrano/.rpmdb");
    MakeOwnRpmDbDirectory();
    EXPECT_EQ(Sh("stat -c %a /var/lib/Veltrano/elsewhere"), "755\n");
    Sh("rm /var/lib/Veltrano/.rpmdb && mkdir -m 0755 /var/lib/Veltrano/.rpmdb && chown nobody "
       "/var/lib/Veltrano/.rpmdb");
    MakeOwnRpmDbDirectory();
    EXPECT_EQ(Sh("stat -c %a /var/lib/Veltrano/.rpmdb"), "755\n");
}

TEST_F(RpmDatabaseSandboxTest, OnlyRootsOwnDatabasesAreCopied) {
    Sh("mkdir -p /usr/lib/Veltrano");
    // Another user's home sorts first; root's accounts with a group-writable database and with
    // a link to a good one.
    AddAccount("pkguser", 1000, "/home/pkguser");
    MakeDatabase("/home/pkguser/.rpmdb");
    AddAccount("admin1", 0, "/admins/writable");
    MakeDatabase("/admins/writable/.rpmdb");
    Sh("chmod 0775 /admins/writable/.rpmdb");
    AddAccount("admin2", 0, "/admins/linked");
    MakeDatabase("/admins/good/.rpmdb");
    Sh("mkdir -p /admins/linked && ln -s /admins/good/.rpmdb /admins/linked/.rpmdb");
    EXPECT_EQ(CollectHomeDirectories(),
              (std::set<std::string>{"/admins/linked", "/admins/writable", "/root"}));

    std::vector<std::string> lines = LoggedBy(PrepareOwnRpmDatabase);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "RPM DB was not found in /var/lib/Veltrano. Trying to detect its location.",
                  "Location of RPM DB was not detected.",
                  "Could not detect location of RPM database on Debian system during update."}));
    EXPECT_EQ(RegistryTest::Status("/var/lib/Veltrano/.rpmdb").st_ino, 0u);

    // Root's own database, with files of another owner inside: the copy is root's.
    MakeDatabase("/root/.rpmdb");
    Sh("chown -R 1000:1000 /root/.rpmdb/* && chown 0:0 /root/.rpmdb");
    lines = LoggedBy(PrepareOwnRpmDatabase);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "RPM DB was not found in /var/lib/Veltrano. Trying to detect its location.",
                  "RPM DB was found in /root directory.", "Need to copy it to /var/lib/Veltrano.",
                  "RPM DB successfully copied to /var/lib/Veltrano."}));
    EXPECT_EQ(Sh("find /var/lib/Veltrano/.rpmdb ! -user root | wc -l"), "0\n");
    EXPECT_EQ(Sh("rpm -qa --dbpath /var/lib/Veltrano/.rpmdb"), "TestOwner-1.0-1.noarch\n");
    EXPECT_TRUE(HasRpmDbIn("/var/lib/Veltrano"));

    // A later run finds it in place.
    lines = LoggedBy(PrepareOwnRpmDatabase);
    EXPECT_EQ(lines, (std::vector<std::string>{"RPM DB was found in /var/lib/Veltrano."}));
}

TEST_F(RpmDatabaseSandboxTest, DatabasesThatAreNoneArePassedOver) {
    Sh("mkdir -p /usr/lib/Veltrano /root && touch /root/.rpmdb");
    EXPECT_FALSE(HasRpmDbIn("/root")) << "a plain file";
    Sh("rm /root/.rpmdb && mkdir /root/.rpmdb && rpm --initdb --dbpath /root/.rpmdb");
    EXPECT_FALSE(HasRpmDbIn("/root")) << "no package owns the product directory";
    // A database left in root's home by an older install, after an uninstall took the product
    // directory away: rpm still names the owner of the path, but nothing of the product is
    // there to prepare a database for.
    Sh("rm -rf /root/.rpmdb /usr/lib/Veltrano");
    MakeDatabase("/root/.rpmdb");
    EXPECT_FALSE(HasRpmDbIn("/root")) << "the product directory is gone";
    EXPECT_EQ(LoggedBy(PrepareOwnRpmDatabase),
              (std::vector<std::string>{
                  "RPM DB was not found in /var/lib/Veltrano. Trying to detect its location.",
                  "Location of RPM DB was not detected."}));
    EXPECT_EQ(RegistryTest::Status("/var/lib/Veltrano/.rpmdb").st_ino, 0u);
    // A fresh system: no database anywhere, and no product directory yet.
    Sh("rm -rf /usr/lib/Veltrano /root/.rpmdb");
    EXPECT_EQ(LoggedBy(PrepareOwnRpmDatabase),
              (std::vector<std::string>{
                  "RPM DB was not found in /var/lib/Veltrano. Trying to detect its location.",
                  "Location of RPM DB was not detected."}));
}

// The own database is the truth once it is there: after an uninstall it records no package,
// and after an uninstall interrupted once the packages owning the product directory were
// erased it lists other packages of the product while none owns the directory, which may be
// gone too. It is neither replaced by the older copy in /root nor taken for a database found
// nowhere.
TEST_F(RpmDatabaseSandboxTest, AnOwnDatabaseThatIsThereStays) {
    const std::vector<std::string> stays = {
        "RPM DB was found in /var/lib/Veltrano without a package that owns /usr/lib/Veltrano; "
        "it stays in use."};
    struct Case {
        const char* name;
        const char* ownPackage;  // none: an empty database
        bool productDirectory;
        bool olderCopyInRoot;
        const char* packagesAfter;
    };
    const Case cases[] = {
        {"uninstalled, the product directory left", nullptr, true, true, ""},
        {"uninstall interrupted once the files went", nullptr, false, false, ""},
        {"interrupted, the directory left", "TestAlone", true, true, "TestAlone-1.0-1.noarch\n"},
        {"interrupted, the directory gone", "TestAlone", false, true, "TestAlone-1.0-1.noarch\n"},
        {"interrupted, no older copy", "TestAlone", false, false, "TestAlone-1.0-1.noarch\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sh("rm -rf /var/lib/Veltrano /usr/lib/Veltrano /root/.rpmdb");
        if (c.ownPackage != nullptr)
            MakeDatabase("/var/lib/Veltrano/.rpmdb", c.ownPackage);
        else
            Sh("mkdir -p /var/lib/Veltrano/.rpmdb && rpm --initdb --dbpath /var/lib/Veltrano/.rpmdb");
        if (c.productDirectory) Sh("mkdir -p /usr/lib/Veltrano");
        if (c.olderCopyInRoot) MakeDatabase("/root/.rpmdb");
        EXPECT_EQ(LoggedBy(PrepareOwnRpmDatabase), stays);
        EXPECT_EQ(Sh("rpm -qa --dbpath /var/lib/Veltrano/.rpmdb"), c.packagesAfter);
    }
}

// A copy killed at any point leaves the own place without a database, never with half of one,
// and the next run makes the whole copy; an empty own directory counts as none.
TEST_F(RpmDatabaseSandboxTest, AnInterruptedCopyIsMadeWholeByTheNextRun) {
    Sh("mkdir -p /usr/lib/Veltrano /var/lib/Veltrano/fakes");
    MakeDatabase("/root/.rpmdb");
    // Stand-ins of cp that kill the run: after copying one file, and after the whole copy.
    const std::string fakes = "/var/lib/Veltrano/fakes";
    struct Case {
        const char* name;
        const char* cp;
    };
    const Case cases[] = {
        {"killed during the copy",
         "#!/bin/sh\nfor last; do :; done\nmkdir -p \"$last\" && "
         "/bin/cp /root/.rpmdb/rpmdb.sqlite \"$last\"/\nkill -KILL \"$RUN_PID\"\nsleep 1\n"},
        {"killed after the copy", "#!/bin/sh\n/bin/cp \"$@\"\nkill -KILL \"$RUN_PID\"\nsleep 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sh("rm -rf /var/lib/Veltrano/.rpmdb /var/lib/Veltrano/.rpmdb.copy");
        RegistryTest::WriteFile(fakes + "/cp", c.cp);
        Sh("chmod 755 " + fakes + "/cp");
        const TestSupport::ChildResult killed = TestSupport::RunInChild([&] {
            ::setenv("RUN_PID", std::to_string(::getpid()).c_str(), 1);
            ::setenv("PATH", (fakes + ":" + std::getenv("PATH")).c_str(), 1);
            PrepareOwnRpmDatabase();
            return 0;
        });
        EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
        EXPECT_EQ(RegistryTest::Status("/var/lib/Veltrano/.rpmdb").st_ino, 0u)
            << "no database in the own place after the kill";

        EXPECT_EQ(LoggedBy(PrepareOwnRpmDatabase),
                  (std::vector<std::string>{
                      "RPM DB was not found in /var/lib/Veltrano. Trying to detect its location.",
                      "RPM DB was found in /root directory.",
                      "Need to copy it to /var/lib/Veltrano.",
                      "RPM DB successfully copied to /var/lib/Veltrano."}));
        EXPECT_EQ(Sh("rpm -qa --dbpath /var/lib/Veltrano/.rpmdb"), "TestOwner-1.0-1.noarch\n");
        EXPECT_EQ(RegistryTest::Status("/var/lib/Veltrano/.rpmdb.copy").st_ino, 0u);
    }

    // An empty own directory, as a mkdir before an interrupted copy leaves it.
    Sh("rm -rf /var/lib/Veltrano/.rpmdb && mkdir /var/lib/Veltrano/.rpmdb");
    const std::vector<std::string> lines = LoggedBy(PrepareOwnRpmDatabase);
    EXPECT_TRUE(Contains(lines, "RPM DB successfully copied to /var/lib/Veltrano.")) << testing::PrintToString(lines);
    EXPECT_EQ(Sh("rpm -qa --dbpath /var/lib/Veltrano/.rpmdb"), "TestOwner-1.0-1.noarch\n");
}

}  // namespace
}  // namespace PackagesTest
