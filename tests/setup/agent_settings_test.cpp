// Writes the registry below /etc/Veltrano: runs only in the sandbox.

#include "setup/agent_settings.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/log_capture.h"
#include "support/allocation_counter.h"
#include "support/run_in_child.h"

namespace {

using TestSupport::ChildResult;
using TestSupport::ExpectCleanChild;
using TestSupport::RunInChild;

constexpr char16_t kMachineManager[] = u"Software\\Veltrano\\Mirrobel\\Settings\\MachineManager";
constexpr char16_t kEncryption[] = u"Software\\Veltrano\\Encryption\\Server";
constexpr char16_t kAgentPolicy[] = u"Software\\Policies\\Veltrano\\Agent";

// The registry value as it is stored: its alternative and, for a text, the text.
std::string Stored(const char16_t* key, const char16_t* name) {
    Common::RegistryValueVariant data;
    if (!Common::ReadRegistryValue(Common::HKEY_LOCAL_MACHINE, key, name, data).IsSuccess())
        return "<none>";
    std::u16string text;
    if (!Common::GetStringFromRegistryValue(data, text))
        return "<type " + std::to_string(data.index()) + ">";
    return Common::ConvertToUtf8(text);
}

bool KeyExists(const char16_t* path) {
    std::unique_ptr<Common::RegKey> key;
    return Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, path, key).IsSuccess();
}

void Put(const char16_t* key, const char16_t* name, const Common::RegistryValueVariant& data) {
    ASSERT_TRUE(
        Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, key, name, data).IsSuccess());
}

// The "Writing setting" lines and the warnings, in order.
std::vector<std::string> SettingLines(const SetupTest::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.Messages())
        if (line.rfind("Writing", 0) == 0 || line.rfind("The option ", 0) == 0)
            lines.push_back(line);
    return lines;
}

class AgentSettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /etc/Veltrano: run it through tests/support/sandbox";
        std::filesystem::remove_all("/etc/Veltrano");
    }
};

TEST_F(AgentSettingsTest, PresentValuesAreOverwrittenAsTextInOrder) {
    ExpectCleanChild([] {
        Put(kMachineManager, u"Address_CMS", Common::TString(u"old.example"));
        Put(kEncryption, u"UseCertificate", Common::TString(u"0"));
        // The packages may hold the port as a number; the option still writes text.
        Put(kAgentPolicy, u"ServerTCPPort", Common::Tdword(9876));
        Options::Sorvane = "mgmt.example:9877";
        Options::Ssl = "1";
        Options::Port = "7780";
        SetupTest::LogCapture log;
        WriteAgentSettings();
        const std::vector<std::string> expected = {
            "Writing agent settings.",
            "Writing setting Software\\Veltrano\\Mirrobel\\Settings\\MachineManager / "
            "Address_CMS = mgmt.example:9877",
            "Writing setting Software\\Veltrano\\Encryption\\Server / UseCertificate = 1",
            "Writing setting Software\\Policies\\Veltrano\\Agent / ServerTCPPort = 7780",
        };
        EXPECT_EQ(SettingLines(log), expected);
        EXPECT_EQ(Stored(kMachineManager, u"Address_CMS"), "mgmt.example:9877");
        EXPECT_EQ(Stored(kEncryption, u"UseCertificate"), "1");
        EXPECT_EQ(Stored(kAgentPolicy, u"ServerTCPPort"), "7780");
        EXPECT_FALSE(FileReport::Instance().HasWarnings());
    });
}

TEST_F(AgentSettingsTest, MissingKeysAndValuesAreSkippedAsWarningsOfTheReportAndNotCreated) {
    ExpectCleanChild([] {
        // Only the port's key exists, and without the value.
        Put(kAgentPolicy, u"Other", Common::TString(u"x"));
        Options::Sorvane = "mgmt.example";
        Options::Ssl = "1";
        Options::Port = "7780";
        SetupTest::LogCapture log;
        WriteAgentSettings();
        const std::vector<std::string> expected = {
            "Writing agent settings.",
            "Writing setting Software\\Veltrano\\Mirrobel\\Settings\\MachineManager / "
            "Address_CMS = mgmt.example",
            "The option --sorvane was not applied: the setting "
            "Software\\Veltrano\\Mirrobel\\Settings\\MachineManager / Address_CMS does not exist.",
            "Writing setting Software\\Veltrano\\Encryption\\Server / UseCertificate = 1",
            "The option --ssl was not applied: the setting Software\\Veltrano\\Encryption\\Server / "
            "UseCertificate does not exist.",
            "Writing setting Software\\Policies\\Veltrano\\Agent / ServerTCPPort = 7780",
            "The option --port was not applied: the setting Software\\Policies\\Veltrano\\Agent / "
            "ServerTCPPort does not exist.",
        };
        EXPECT_EQ(SettingLines(log), expected);
        EXPECT_FALSE(KeyExists(kMachineManager));
        EXPECT_FALSE(KeyExists(kEncryption));
        EXPECT_EQ(Stored(kAgentPolicy, u"ServerTCPPort"), "<none>");
        // Each is a warning of the report, which the final text says and --strict fails on.
        const std::vector<std::string>& warnings = FileReport::Instance().Warnings();
        ASSERT_EQ(warnings.size(), 3u);
        EXPECT_EQ(warnings[2].rfind("The option --port was not applied", 0), 0u) << warnings[2];
    });
}

TEST_F(AgentSettingsTest, WithoutOptionsOnlyTheFirstLineIsLogged) {
    ExpectCleanChild([] {
        Put(kAgentPolicy, u"ServerTCPPort", Common::TString(u"9876"));
        SetupTest::LogCapture log;
        WriteAgentSettings();
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"Writing agent settings."});
        EXPECT_TRUE(BuildAgentSettings().empty());
        EXPECT_EQ(Stored(kAgentPolicy, u"ServerTCPPort"), "9876");
    });
}

TEST_F(AgentSettingsTest, AValueThatCannotBeSetThrowsItsErrorAndStopsThePass) {
    ExpectCleanChild([] {
        Put(kEncryption, u"UseCertificate", Common::TString(u"0"));
        Put(kAgentPolicy, u"ServerTCPPort", Common::TString(u"9876"));
        // The policy hives on a read-only mount: even root's write fails there.
        const char* policies = "/etc/Veltrano/Policies";
        ASSERT_EQ(mount(policies, policies, nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, policies, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
        Options::Port = "7780";
        Options::Ssl = "1";
        SetupTest::LogCapture log;
        bool thrown = false;
        try {
            WriteAgentSettings();
        } catch (const Common::Error& error) {
            thrown = true;
            EXPECT_FALSE(error.IsSuccess());
        }
        umount(policies);
        EXPECT_TRUE(thrown);
        EXPECT_EQ(Stored(kEncryption, u"UseCertificate"), "1");
        EXPECT_EQ(Stored(kAgentPolicy, u"ServerTCPPort"), "9876");
    });
}

// The root key cannot be opened when the memory runs out while its instance is built. Each
// allocation of the pass is made to fail in turn, in a process of its own, until one fails in
// there: the pass then throws the out-of-memory error after its first line and before any
// setting, and leaves every setting as it was.
TEST_F(AgentSettingsTest, ARootKeyThatCannotBeOpenedEndsThePassWithItsErrorWritingNothing) {
    ExpectCleanChild([] {
        Put(kMachineManager, u"Address_CMS", Common::TString(u"old.example"));
        Put(kEncryption, u"UseCertificate", Common::TString(u"0"));
        Put(kAgentPolicy, u"ServerTCPPort", Common::TString(u"9876"));
        Options::Sorvane = "mgmt.example";
        Options::Ssl = "1";
        Options::Port = "7780";
        const uint32_t outOfMemory =
            Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord()).Code();
        enum Outcome { kReturned = 1, kOutOfMemoryError, kOtherError, kBadAlloc, kNoFailure };
        // The pass, with the allocation ordinal failing (none when negative), in a process of
        // its own: its outcome, and its setting lines and error text on the output.
        const auto pass = [&](int64_t ordinal) {
            return RunInChild([&] {
                // A failure placed past the root key may leave the pass waiting for good: it
                // then ends as a crash of the pass, not as a test that never ends.
                ::alarm(60);
                SetupTest::LogCapture log;
                Outcome outcome = kReturned;
                std::string text;
                TestSupport::FailAllocation(ordinal);
                try {
                    WriteAgentSettings();
                } catch (const Common::Error& error) {
                    outcome = error.Code() == outOfMemory ? kOutOfMemoryError : kOtherError;
                    text = Common::ConvertToUtf8(error.Text());
                } catch (const std::bad_alloc&) {
                    outcome = kBadAlloc;
                }
                const bool failed = TestSupport::AllocationFailed();
                TestSupport::FailAllocation(-1);
                if (ordinal >= 0 && !failed) return static_cast<int>(kNoFailure);
                for (const std::string& line : SettingLines(log)) std::printf("%s\n", line.c_str());
                std::printf("error text: %s\n", text.c_str());
                return static_cast<int>(outcome);
            });
        };
        const std::string rootKeyFailed =
            "Writing agent settings.\nerror text: " +
            Common::ConvertToUtf8(
                Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord()).Text()) +
            "\n";
        // Without a failure the pass writes every setting.
        const ChildResult clean = pass(-1);
        EXPECT_EQ(clean.exitCode, kReturned) << clean.out << clean.err;
        EXPECT_EQ(Stored(kMachineManager, u"Address_CMS"), "mgmt.example");
        EXPECT_EQ(Stored(kEncryption, u"UseCertificate"), "1");
        EXPECT_EQ(Stored(kAgentPolicy, u"ServerTCPPort"), "7780");
        // The root key is opened within the allocations of the pass's first line, its list of
        // settings and OpenRootKey itself: twice their number bounds the search.
        const ChildResult counting = RunInChild([] {
            SetupTest::LogCapture log;
            const uint64_t made = TestSupport::AllocationsDuring([] {
                SetupLog::Info("Writing agent settings.");
                static_cast<void>(BuildAgentSettings());
                std::unique_ptr<Common::RegKey> root;
                EXPECT_TRUE(Common::OpenRootKey(root, Common::HKEY_LOCAL_MACHINE).IsSuccess());
            });
            std::printf("%llu", static_cast<unsigned long long>(made));
            return 0;
        });
        ASSERT_EQ(counting.exitCode, 0) << counting.err;
        const int64_t allocations = 2 * std::stoll(counting.out);
        bool found = false;
        for (int64_t ordinal = 0; !found && ordinal < allocations; ++ordinal) {
            // A failure the pass survived has written the settings: they are put back.
            Put(kMachineManager, u"Address_CMS", Common::TString(u"old.example"));
            Put(kEncryption, u"UseCertificate", Common::TString(u"0"));
            Put(kAgentPolicy, u"ServerTCPPort", Common::TString(u"9876"));
            const ChildResult run = pass(ordinal);
            SCOPED_TRACE("allocation " + std::to_string(ordinal) + ":\n" + run.out + run.err);
            ASSERT_EQ(run.signal, 0) << "a failed allocation crashed the pass";
            found = run.exitCode == kOutOfMemoryError && run.out == rootKeyFailed;
            if (found) {
                EXPECT_EQ(Stored(kMachineManager, u"Address_CMS"), "old.example");
                EXPECT_EQ(Stored(kEncryption, u"UseCertificate"), "0");
                EXPECT_EQ(Stored(kAgentPolicy, u"ServerTCPPort"), "9876");
            }
        }
        EXPECT_TRUE(found) << "no failed allocation of the " << allocations
                           << " first allocations of the pass ended it with the root key's error";
    });
}

}  // namespace
