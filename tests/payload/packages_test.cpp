// The stand-in packages the container carries: rpm reads each one, each is signed with the key
// the build leaves for the setup program, and, installed (in a throwaway copy of the machine),
// their tools record how they were called and answer as a test tells them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "payload/command.h"

namespace {

using namespace PayloadTest;

class StandInPackagesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir("agentpayload_packages");
        unpacked_ = Unpack(dir_->path() / "members");
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { ASSERT_TRUE(unpacked_); }

    static fs::path Package(const std::string& name) { return dir_->path() / "members" / name; }

    // An empty rpm database of its own (Debian's rpm would use ~/.rpmdb).
    static std::string NewDatabase(const std::string& name) {
        fs::path db = dir_->path() / name;
        fs::create_directories(db);
        return " --dbpath " + Quote(db) + " ";
    }

    static inline ScratchDir* dir_ = nullptr;
    static inline bool unpacked_ = false;
};

TEST_F(StandInPackagesTest, RpmReadsEveryPackageUnderItsMemberName) {
    std::string db = NewDatabase("query-db");
    for (const std::string& member : PackageMembers()) {
        SCOPED_TRACE(member);
        CommandResult name = RunCommand("rpm -qp" + db + Quote(Package(member)) +
                                        " --queryformat '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm'"
                                        " 2>/dev/null");
        EXPECT_EQ(name.status, 0);
        EXPECT_EQ(name.out, member);
        CommandResult vendor =
            RunCommand("rpm -qp" + db + Quote(Package(member)) +
                       " --queryformat '%{VENDOR}|%{PAYLOADCOMPRESSOR}' 2>/dev/null");
        // gzip payloads, which the rpm of every supported distribution reads.
        EXPECT_EQ(vendor.out, "Veltrano|gzip");
    }
}

TEST_F(StandInPackagesTest, SignaturesVerifyWithTheBuildsKeyAndFailWithoutIt) {
    std::string key = ReadFile(PACKAGES_KEY_PATH);
    EXPECT_EQ(key.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u);
    EXPECT_EQ(key.find("PRIVATE KEY"), std::string::npos);

    std::string trusting = NewDatabase("trusting-db");
    ASSERT_EQ(RunCommand("rpmkeys" + trusting + "--import " + Quote(PACKAGES_KEY_PATH)).status, 0);
    std::string empty = NewDatabase("empty-db");
    for (const std::string& member : PackageMembers()) {
        SCOPED_TRACE(member);
        CommandResult good =
            RunCommand("rpmkeys" + trusting + "-K " + Quote(Package(member)) + " 2>&1");
        EXPECT_EQ(good.status, 0) << good.out;
        EXPECT_NE(good.out.find("digests signatures OK"), std::string::npos) << good.out;
        // Both the header signature and the older header-and-payload one.
        CommandResult verbose = RunCommand("rpmkeys" + trusting + "-Kv " + Quote(Package(member)));
        EXPECT_NE(verbose.out.find("Header V4 RSA/SHA256 Signature"), std::string::npos);
        EXPECT_NE(verbose.out.find("\n    V4 RSA/SHA256 Signature"), std::string::npos);
        CommandResult unknown =
            RunCommand("rpmkeys" + empty + "-K " + Quote(Package(member)) + " 2>&1");
        EXPECT_NE(unknown.status, 0) << unknown.out;
    }
}

// Installs into the machine's /usr and /var: runs only in the sandbox.
TEST_F(StandInPackagesTest, InstalledToolsRecordTheirCallsAndAnswerFromFiles) {
    if (std::getenv("AGENT_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs in the sandbox only";
    std::string packages;
    for (const std::string& member : PackageMembers())
        if (member.rfind("dkms20-", 0) != 0) packages += " " + Quote(Package(member));
    CommandResult install =
        RunCommand("rpm -i --force-debian" + NewDatabase("install-db") + packages + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    EXPECT_TRUE(fs::is_regular_file("/usr/lib/Veltrano/VeruzAzaVUV.reg"));
    EXPECT_TRUE(fs::is_regular_file("/usr/src/fsguard-1.1-1538/dkms.conf"));

    fs::path answers = dir_->path() / "answers";
    std::string env = "VELTRANO_STANDIN_DIR=" + Quote(answers) + " ";
    const std::string registerTool = "/usr/lib/Veltrano/RegisterAgentTool/RegisterAgent";
    EXPECT_EQ(RunCommand(env + registerTool + " -o unregister -s vad").status, 0);
    EXPECT_EQ(RunCommand(env + "/usr/sbin/dkms ldtarball --archive 'a b.tar.gz'").status, 0);
    EXPECT_EQ(
        ReadFile(answers / "calls.log"),
        registerTool + " -o unregister -s vad\n/usr/sbin/dkms ldtarball --archive a\\ b.tar.gz\n");
    struct stat st {};
    ASSERT_EQ(::stat((answers / "calls.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Answers keyed by the first argument win over the tool's plain ones.
    std::ofstream(answers / "veltcmd.state.out") << "QSRM: Activated\n";
    std::ofstream(answers / "veltcmd.status") << "2\n";
    std::ofstream(answers / "veltcmd.deactivate.status") << "0\n";
    CommandResult state = RunCommand(env + "/usr/sbin/veltcmd state qsrm");
    EXPECT_EQ(state.status, 2);
    EXPECT_EQ(state.out, "QSRM: Activated\n");
    CommandResult deactivate = RunCommand(env + "/usr/sbin/veltcmd deactivate qsrm");
    EXPECT_EQ(deactivate.status, 0);
    EXPECT_EQ(deactivate.out, "");
    for (const char* tool : {"/usr/sbin/veltpsh", "/usr/lib/Veltrano/Restorvia/VADWebConsoleLink",
                             "/usr/lib/Veltrano/Restorvia/init_dms.py"})
        EXPECT_EQ(RunCommand(env + tool + " show_url").status, 0) << tool;
}

}  // namespace
