// Module signing under Secure Boot, in the sandbox: a recording mokutil (the real one refuses to
// run without EFI firmware), the real openssl, find, xz, gzip, zstd and kmod, sign-file from
// Debian's linux-headers-amd64 and a tiny module built against those headers. The running
// kernel is the headers' release (uname seam); every case runs in a child, since the step keeps
// its answers per process.

#include "kmod/secure_boot_signing.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/library_loader.h"
#include "kmod/kernel_build_checks.h"
#include "kmod_test_support.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "support/shell.h"
#include "uefi_test_support.h"

namespace {

using KmodTest::CountOf;
using KmodTest::FakeTools;
using KmodTest::ReadText;
using KmodTest::UseDistro;
using KmodTest::UseKernel;
using KmodTest::WriteText;
using SetupTest::LogCapture;
using TestSupport::ShellOutput;
namespace fs = std::filesystem;

// The fake mokutil's behaviour: Secure Boot on, the key not enrolled, imports accepted, unless
// the variables below say otherwise (set by the test before the call).
constexpr char kMokutil[] = R"(case $1 in
  --sb-state) echo "${SB_STATE:-SecureBoot enabled}" ;;
  --test-key) if [[ -n $ENROLLED ]]; then echo "$2 is already enrolled"; exit 1; fi
              echo "$2 is not enrolled"; exit 0 ;;
  --list-enrolled) echo "${LISTED:-[key 1]}" ;;
  --revoke-import) exit 0 ;;
  --import) if [[ $3 == -P ]]; then exit ${ROOT_IMPORT:-0}; fi
            [[ $3 == --hash-file ]] && cp "$4" "$FAKE_TOOL_DIR/hash-seen"
            exit ${HASH_IMPORT:-0} ;;
esac
)";

const std::string kModuleSource =
    "#include <linux/module.h>\nMODULE_LICENSE(\"GPL\");\n"
    "static int __init t_init(void) { return 0; }\nstatic void __exit t_exit(void) {}\n"
    "module_init(t_init);\nmodule_exit(t_exit);\n";

class SecureBootSandboxTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const auto& entry : fs::directory_iterator("/lib/modules"))
            if (fs::exists(entry.path() / "build/scripts/sign-file"))
                release_ = entry.path().filename();
        if (release_.empty()) return;
        module_ = new TestSupport::ScratchDir("kmod-module");
        WriteText(module_->Path() + "/blinkio26.c", kModuleSource);
        WriteText(module_->Path() + "/Kbuild", "obj-m := blinkio26.o\n");
        ShellOutput("make -s -C /lib/modules/" + release_ + "/build M=" + module_->Path() +
                    " modules >/dev/null 2>&1");
    }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(KmodTest::InSandbox());
        // The program loads OpenSSL at its start; the stored key's encryption needs it.
        ASSERT_TRUE(Common::try_load("libcrypto.so.3"));
        ASSERT_FALSE(release_.empty()) << "linux-headers-amd64 is not installed";
        ASSERT_TRUE(fs::exists(Built())) << "the test module was not built";
        for (const char* variable : {"SB_STATE", "ENROLLED", "LISTED", "ROOT_IMPORT",
                                     "HASH_IMPORT"})
            unsetenv(variable);
    }
    void TearDown() override {
        fs::remove_all(kSecureBootKeyDir);
        fs::remove_all(Extra());
    }
    static std::string Built() { return module_->Path() + "/blinkio26.ko"; }
    static std::string Extra() { return "/lib/modules/" + release_ + "/extra"; }
    // The module installed as .ko, .ko.xz, .ko.gz and .ko.zst, one form a directory; their
    // paths.
    static std::vector<std::string> InstallModuleForms() {
        std::vector<std::string> paths;
        const struct {
            const char* extension;
            const char* compress;
        } forms[] = {{"", ""}, {".xz", "xz"}, {".gz", "gzip"}, {".zst", "zstd -q --rm"}};
        for (const auto& form : forms) {
            const std::string dir = Extra() + "/form" + std::to_string(paths.size());
            fs::create_directories(dir);
            fs::copy_file(Built(), dir + "/blinkio26.ko");
            if (*form.compress != '\0') ShellOutput(std::string(form.compress) + " " + dir + "/blinkio26.ko");
            paths.push_back(dir + "/blinkio26.ko" + form.extension);
        }
        return paths;
    }
    // The kernel running the headers' release, no distribution, the fake mokutil.
    static void UseMachine(const FakeTools& fakes) {
        UseKernel(release_);
        fakes.Install("/usr/local/sbin/mokutil", kMokutil);
    }
    static inline std::string release_;
    static inline TestSupport::ScratchDir* module_ = nullptr;
};

// The uncompressed content of a module file.
std::string Uncompressed(const std::string& path) {
    if (path.ends_with(".xz")) return ShellOutput("xz -dc " + path);
    if (path.ends_with(".gz")) return ShellOutput("gzip -dc " + path);
    if (path.ends_with(".zst")) return ShellOutput("zstd -qdc " + path);
    return ReadText(path);
}

mode_t ModeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(SecureBootSandboxTest, TheFirstCallMakesEnrolsAndSignsTheSecondOnlySigns) {
    const std::vector<std::string> files = InstallModuleForms();
    FakeTools fakes;
    KmodTest::InChild([&] {
        UseMachine(fakes);
        LogCapture log;
        EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
        EXPECT_EQ(GetSecureBootState(), kSecureBootEnrolmentRootPassword);
        EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
        EXPECT_EQ(GetSecureBootState(), kSecureBootEnrolmentRootPassword);
        EXPECT_NE(log.Text().find("are_sb_keys_imported: ret = 'false'"), std::string::npos);
    });
    EXPECT_EQ(CountOf(fakes.Calls(), "mokutil --import /var/lib/sb/MOK.2 -P"), 1u);

    EXPECT_EQ(ShellOutput(std::string(MODULE_SIGNATURE_PY) + " certificate /var/lib/sb/MOK.2"),
              "CN=Kernel Modules' MOK key,O=Veltrano\n2048\n3650\nno-codeSigning\n");
    EXPECT_EQ(ModeOf("/var/lib/sb"), 0700u);
    for (const char* name : {"MOK.2", "MOK.secdata", "MOK.secmeta"})
        EXPECT_EQ(ModeOf(std::string("/var/lib/sb/") + name), 0600u) << name;
    EXPECT_FALSE(fs::exists("/var/lib/sb/MOK.1"));

    // Each file keeps its name and form and carries a signature that verifies against MOK.2.
    TestSupport::ScratchDir work("kmod-signature");
    ShellOutput("openssl x509 -inform DER -in /var/lib/sb/MOK.2 -out " + work.Path() +
                "/mok.pem");
    for (const std::string& file : files) {
        ASSERT_TRUE(fs::exists(file)) << file;
        const std::string plain = work.Path() + "/plain.ko";
        WriteText(plain, Uncompressed(file));
        EXPECT_TRUE(ReadText(plain).ends_with("~Module signature appended~\n")) << file;
        EXPECT_EQ(ShellOutput("modinfo -F signer " + plain), "Kernel Modules' MOK key\n");
        EXPECT_EQ(ShellOutput("modinfo -F sig_hashalgo " + plain), "sha256\n");
        ShellOutput(std::string(MODULE_SIGNATURE_PY) + " split " + plain + " " + work.Path());
        EXPECT_EQ(std::system(("openssl cms -verify -binary -inform DER -in " + work.Path() +
                               "/signature.der -content " + work.Path() + "/content -certfile " +
                               work.Path() + "/mok.pem -noverify -out /dev/null 2>/dev/null")
                                  .c_str()),
                  0)
            << file;
    }
}

// The purge's removal of the key: after a signing run (stored key) and with a plain key left
// by an older layout, only the public certificate and what others put there stay, and the
// text names the certificate for mokutil --delete; an emptied directory goes.
TEST_F(SecureBootSandboxTest, ThePurgeTakesThePrivateKeyAndNamesTheCertificate) {
    InstallModuleForms();
    FakeTools fakes;
    KmodTest::InChild([&] {
        UseMachine(fakes);
        EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
    });
    ASSERT_TRUE(fs::exists("/var/lib/sb/MOK.secdata"));
    WriteText("/var/lib/sb/MOK.1", "-----BEGIN PRIVATE KEY-----\n");
    WriteText("/var/lib/sb/MOK.1.new", "-----BEGIN PRIVATE KEY-----\n");
    WriteText("/var/lib/sb/MOK.2.new", "");
    WriteText("/var/lib/sb/f.hh", "hash\n");
    WriteText("/var/lib/sb/other.der", "someone else's\n");
    KmodTest::InChild([&] {
        LogCapture log;
        EXPECT_TRUE(SecureBootUtils::RemoveSigningKey());
        const std::string text = SecureBootUtils::EnrolledKeyRemovalText();
        EXPECT_NE(text.find("mokutil --delete /var/lib/sb/MOK.2"), std::string::npos) << text;
    });
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator("/var/lib/sb"))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"MOK.2", "other.der"}));

    fs::remove("/var/lib/sb/other.der");
    fs::remove("/var/lib/sb/MOK.2");
    KmodTest::InChild([&] {
        EXPECT_TRUE(SecureBootUtils::RemoveSigningKey());
        EXPECT_EQ(SecureBootUtils::EnrolledKeyRemovalText(), "");
    });
    EXPECT_FALSE(fs::exists("/var/lib/sb"));
}

TEST_F(SecureBootSandboxTest, TheExtendedKeyUsageFlagMakesACodeSigningKey) {
    InstallModuleForms();
    FakeTools fakes;
    KmodTest::InChild([&] {
        UseMachine(fakes);
        UseDistro("sles15sp5", LV_CERT_EXTENDED_KEY);
        EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
    });
    EXPECT_NE(ShellOutput(std::string(MODULE_SIGNATURE_PY) + " certificate /var/lib/sb/MOK.2")
                  .find("\ncodeSigning\n"),
              std::string::npos);
}

// Stand-ins of the install methods for the headers package.
bool NotInstalled(const std::string&) { return false; }

TEST_F(SecureBootSandboxTest, EveryOutcomeHasItsState) {
    struct Case {
        const char* name;
        std::function<void(const FakeTools&)> prepare;  // before the call, in the child
        int state;
        bool result;
    };
    const std::vector<Case> cases = {
        {"off", [](const FakeTools&) { setenv("SB_STATE", "SecureBoot disabled", 1); },
         kSecureBootOff, false},
        {"uek",
         [](const FakeTools&) {
             UseKernel("5.4.17-2136.el8uek.x86_64");
             UseDistro("oraclelinuxserver8", LV_USE_YUM_INSTALL);
         },
         kSecureBootOracleUek, false},
        {"headers",
         [](const FakeTools&) {
             UseDistro("deb", LV_USE_APT_INSTALL);
             SetRequiredPackageInstallers({nullptr, nullptr, NotInstalled, nullptr});
         },
         kSecureBootHeadersMissing, false},
        {"openssl",
         [](const FakeTools& fakes) { fakes.Install("/usr/local/sbin/openssl", "exit 1"); },
         kSecureBootKeyGenerationFailed, false},
        {"imports",
         [](const FakeTools&) {
             setenv("ROOT_IMPORT", "1", 1);
             setenv("HASH_IMPORT", "1", 1);
         },
         kSecureBootEnrolmentFailed, false},
        {"no module", [](const FakeTools&) { fs::remove_all(Extra()); }, kSecureBootSigningFailed,
         false},
        {"sign-file",
         [](const FakeTools& fakes) {
             fakes.Install("/usr/src/kernels/" + release_ + "/scripts/sign-file", "exit 1");
         },
         kSecureBootSigningFailed, false},
        {"enrolled",
         [](const FakeTools&) {
             setenv("ENROLLED", "1", 1);
             setenv("LISTED", "[key 1]\nSubject: O=Veltrano, CN=Kernel Modules' MOK key", 1);
         },
         kSecureBootKeyEnrolled, true},
        {"pending",
         [](const FakeTools&) { setenv("ENROLLED", "1", 1); },
         kSecureBootEnrolmentRootPassword, true},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> files = InstallModuleForms();
        std::vector<std::string> before;
        for (const std::string& file : files) before.push_back(ReadText(file));
        FakeTools fakes;
        KmodTest::InChild([&] {
            UseMachine(fakes);
            c.prepare(fakes);
            EXPECT_EQ(SecureBootUtils::sign_kernel_module("blinkio26"), c.result) << c.name;
            EXPECT_EQ(GetSecureBootState(), c.state) << c.name;
        });
        if (c.state == kSecureBootOff) {
            EXPECT_FALSE(fs::exists("/var/lib/sb"));
        }
        if (std::string(c.name) == "sign-file") {
            for (size_t i = 0; i < files.size(); ++i)
                EXPECT_EQ(ReadText(files[i]), before[i]) << files[i];
        }
        if (std::string(c.name) == "pending") {
            EXPECT_NE(fakes.Calls().find("mokutil --revoke-import\nmokutil --import "),
                      std::string::npos)
                << fakes.Calls();
        }
        TearDown();
    }
}

// A module whose signing fails and whose compression back fails too lies uncompressed under a
// name the module index does not know: the index is made again, as after a successful signing.
TEST_F(SecureBootSandboxTest, AModuleLeftUncompressedIsIndexedAgain) {
    for (const bool signs : {false, true}) {
        const std::vector<std::string> files = InstallModuleForms();
        FakeTools fakes;
        KmodTest::InChild([&] {
            UseMachine(fakes);
            if (!signs)
                fakes.Install("/usr/src/kernels/" + release_ + "/scripts/sign-file", "exit 1");
            fakes.Install("/usr/local/sbin/xz", "[[ $1 == -z ]] && exit 1; exec /usr/bin/xz \"$@\"");
            fakes.PrependBinToPath();
            fakes.InstallInBin("depmod");
            EXPECT_EQ(SecureBootUtils::sign_kernel_module("blinkio26"), signs);
        });
        EXPECT_EQ(CountOf(fakes.Calls(), "depmod -a\n"), 1u) << signs << fakes.Calls();
        // The xz form lies uncompressed; the others are back in their own form.
        EXPECT_FALSE(fs::exists(files[1]));
        EXPECT_TRUE(fs::exists(files[1].substr(0, files[1].size() - 3)));
        for (const size_t i : {size_t{0}, size_t{2}, size_t{3}}) EXPECT_TRUE(fs::exists(files[i]));
        TearDown();
    }
}

// The setup program killed while openssl makes the pair: whatever the key generation has
// written by then, the next run does not take it for a pair, makes a new one and signs.
TEST_F(SecureBootSandboxTest, AKeyGenerationCutShortIsMadeAgain) {
    InstallModuleForms();
    {
        FakeTools fakes;
        const TestSupport::ChildResult killed = TestSupport::RunInChild([&] {
            UseMachine(fakes);
            setenv("SETUP_PID", std::to_string(getpid()).c_str(), 1);
            // The key is written, the certificate's file made but still empty.
            fakes.Install("/usr/local/sbin/openssl",
                          "while (($#)); do case $1 in -keyout) key=$2 ;; -out) out=$2 ;; esac; "
                          "shift; done\n"
                          "echo '-----BEGIN PRIVATE KEY-----' >\"$key\"; : >\"$out\"\n"
                          "kill -9 \"$SETUP_PID\"; sleep 5\n");
            SecureBootUtils::sign_kernel_module("blinkio26");
            return 0;
        });
        EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    }
    FakeTools fakes;
    KmodTest::InChild([&] {
        UseMachine(fakes);
        EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
        EXPECT_EQ(GetSecureBootState(), kSecureBootEnrolmentRootPassword);
    });
    EXPECT_EQ(ShellOutput(std::string(MODULE_SIGNATURE_PY) + " certificate /var/lib/sb/MOK.2"),
              "CN=Kernel Modules' MOK key,O=Veltrano\n2048\n3650\nno-codeSigning\n");
    EXPECT_FALSE(fs::exists("/var/lib/sb/MOK.1"));
}

// One file of the module's set that cannot be signed (an xz copy that does not uncompress)
// fails the module, though every other file is signed: that copy would not load under Secure
// Boot.
TEST_F(SecureBootSandboxTest, AFileLeftUnsignedFailsTheModule) {
    const std::vector<std::string> files = InstallModuleForms();
    const std::string broken = Extra() + "/broken/blinkio26.ko.xz";
    fs::create_directories(Extra() + "/broken");
    WriteText(broken, "not an xz stream\n");
    FakeTools fakes;
    KmodTest::InChild([&] {
        UseMachine(fakes);
        EXPECT_FALSE(SecureBootUtils::sign_kernel_module("blinkio26"));
        EXPECT_EQ(GetSecureBootState(), kSecureBootSigningFailed);
    });
    for (const std::string& file : files)
        EXPECT_TRUE(Uncompressed(file).ends_with("~Module signature appended~\n")) << file;
    EXPECT_EQ(ReadText(broken), "not an xz stream\n");
}

// A kernel release holding a blank still names one module tree and one sign-file tool.
TEST_F(SecureBootSandboxTest, AReleaseWithABlankNamesOneTree) {
    const std::vector<std::string> files = InstallModuleForms();
    const std::string release = release_ + " local";
    fs::create_directory_symlink("/lib/modules/" + release_, "/lib/modules/" + release);
    FakeTools fakes;
    KmodTest::InChild([&] {
        UseMachine(fakes);
        UseKernel(release);
        EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
    });
    fs::remove("/lib/modules/" + release);
    for (const std::string& file : files)
        EXPECT_TRUE(Uncompressed(file).ends_with("~Module signature appended~\n")) << file;
}

TEST_F(SecureBootSandboxTest, WithoutMokutilTheFirmwareDecides) {
    UefiTest::EfivarfsTree tree;
    tree.Put("SecureBoot", 6, UefiTest::Hex("01"));
    KmodTest::InChild([&] {
        UseKernel(release_);
        tree.Use();
        try {
            SecureBootUtils::sign_kernel_module("blinkio26");
            ADD_FAILURE() << "no FatalError";
        } catch (const FatalError& error) {
            EXPECT_STREQ(error.Description(),
                         "Secure Boot mode detected but mokutil program is not found, please, "
                         "install mokutil.");
        }
    });
    UefiTest::EfivarfsTree off;
    KmodTest::InChild([&] {
        UseKernel(release_);
        off.Use();
        EXPECT_FALSE(SecureBootUtils::sign_kernel_module("blinkio26"));
        EXPECT_EQ(GetSecureBootState(), kSecureBootOff);
    });
}

TEST_F(SecureBootSandboxTest, TheCentos7ShimIsFixedOnceAndAFailedCopyStaysFailed) {
    TestSupport::ScratchDir top;
    const std::string spec = top.Write(
        "shim.spec",
        "Name: shim-x64\nVersion: 12\nRelease: 1.el7.centos\nSummary: stand-in\nLicense: none\n"
        "%description\nstand-in\n%install\nmkdir -p %{buildroot}/boot/efi/EFI/centos\n"
        "echo shim > %{buildroot}/boot/efi/EFI/centos/mmx64.efi\n"
        "%files\n/boot/efi/EFI/centos/mmx64.efi\n",
        0644);
    ShellOutput("rpmbuild -bb --quiet --target x86_64 --define '_topdir " + top.Path() + "' " +
                spec + " >/dev/null 2>&1");
    ShellOutput("rpm -i --force-debian --nodeps " + top.Path() +
                "/RPMS/x86_64/shim-x64-12-1.el7.centos.x86_64.rpm 2>&1");
    ASSERT_TRUE(fs::exists("/boot/efi/EFI/centos/mmx64.efi"));
    InstallModuleForms();
    {
        FakeTools fakes;
        fakes.PrependBinToPath();
        fakes.InstallInBin("cp", "exit 1");
        KmodTest::InChild([&] {
            UseMachine(fakes);
            EXPECT_FALSE(SecureBootUtils::sign_kernel_module("blinkio26"));
            EXPECT_EQ(GetSecureBootState(), kSecureBootCentos7FixFailed);
            EXPECT_FALSE(SecureBootUtils::sign_kernel_module("blinkio26"));
            EXPECT_EQ(GetSecureBootState(), kSecureBootCentos7FixFailed);
        });
        EXPECT_EQ(CountOf(fakes.Calls(), "cp "), 1u);
    }
    FakeTools fakes;
    KmodTest::InChild([&] {
        UseMachine(fakes);
        EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
    });
    EXPECT_EQ(ReadText("/boot/efi/EFI/centos/MokManager.efi"), "shim\n");
    fs::remove_all("/boot/efi/EFI/centos");
}

TEST_F(SecureBootSandboxTest, TheFallbackPasswordIsRandomAndOnlyItsHashReachesMokutil) {
    std::vector<std::string> passwords;
    for (int run = 0; run < 2; ++run) {
        InstallModuleForms();
        FakeTools fakes;
        fakes.RecordInput("mokutil");
        TestSupport::ScratchDir logDir;
        const std::string logPath = logDir.Path() + "/setup.log";
        const std::string passwordFile = logDir.Path() + "/password";
        KmodTest::InChild([&] {
            UseMachine(fakes);
            setenv("ROOT_IMPORT", "1", 1);
            FILE* log = std::fopen(logPath.c_str(), "a");
            SetupLog::SetUnbuffered(log);
            EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
            EXPECT_EQ(GetSecureBootState(), kSecureBootEnrolmentPassword);
            SetupLog::SetUnbuffered(nullptr);
            std::fclose(log);
            WriteText(passwordFile, GetSecureBootEnrolmentPassword());
        });
        const std::string password = ReadText(passwordFile);
        ASSERT_EQ(password.size(), 10u);
        EXPECT_EQ(password.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"),
                  std::string::npos);
        passwords.push_back(password);
        EXPECT_EQ(ModeOf("/var/lib/sb/f.hh"), 0600u);
        std::string line = ReadText("/var/lib/sb/f.hh");
        EXPECT_EQ(ReadText(fakes.Dir() + "/hash-seen"), line);
        ASSERT_TRUE(line.starts_with("$6$") && line.ends_with("\n")) << line;
        const std::string salt = line.substr(3, line.find('$', 3) - 3);
        EXPECT_EQ(ShellOutput("openssl passwd -6 -salt '" + salt + "' '" + password + "'"), line);
        EXPECT_NE(fakes.Calls().find("mokutil --import /var/lib/sb/MOK.2 --hash-file "
                                     "/var/lib/sb/f.hh\n"),
                  std::string::npos);
        for (const std::string& trace : {fakes.Calls(), fakes.Environment("mokutil"),
                                         fakes.Input("mokutil"), ReadText(logPath)})
            EXPECT_EQ(trace.find(password), std::string::npos);
        TearDown();
    }
    EXPECT_NE(passwords[0], passwords[1]);
}

TEST_F(SecureBootSandboxTest, KeyDirectoriesOfEarlierRuns) {
    // A directory left by a failed key generation: a new key, no abort.
    InstallModuleForms();
    fs::create_directories("/var/lib/sb");
    {
        FakeTools fakes;
        KmodTest::InChild([&] {
            UseMachine(fakes);
            EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
        });
        EXPECT_TRUE(fs::exists("/var/lib/sb/MOK.secdata"));
    }
    // The older layout with a plain pair: used as it is, then stored encrypted.
    TearDown();
    InstallModuleForms();
    fs::create_directories("/var/lib/sb");
    chmod("/var/lib/sb", 0755);
    ShellOutput("openssl req -new -x509 -newkey rsa:2048 -keyout /var/lib/sb/MOK.1 -out "
                "/var/lib/sb/MOK.2 -outform DER -nodes -days 30 -subj \"/CN=Kernel Modules' MOK "
                "key/\" >/dev/null 2>&1");
    const std::string certificate = ReadText("/var/lib/sb/MOK.2");
    {
        FakeTools fakes;
        KmodTest::InChild([&] {
            UseMachine(fakes);
            EXPECT_TRUE(SecureBootUtils::sign_kernel_module("blinkio26"));
        });
        EXPECT_EQ(ReadText("/var/lib/sb/MOK.2"), certificate);
        EXPECT_FALSE(fs::exists("/var/lib/sb/MOK.1"));
        EXPECT_TRUE(fs::exists("/var/lib/sb/MOK.secdata"));
        EXPECT_EQ(ModeOf("/var/lib/sb"), 0700u);
    }
    // A damaged stored key: the decryption's error passes out.
    WriteText("/var/lib/sb/MOK.secdata", "damaged");
    FakeTools fakes;
    KmodTest::InChild([&] {
        UseMachine(fakes);
        EXPECT_THROW(SecureBootUtils::sign_kernel_module("blinkio26"), Common::Error);
    });
}

}  // namespace
