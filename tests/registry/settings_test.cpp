// The settings library. Path parsing, the library's states and the paths refused before the
// registry is asked run anywhere; the reads and writes go to the real HKEY_LOCAL_MACHINE and so
// run in the sandbox (see CMakeLists.txt).
#include "registry/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "registry/value_variant.h"
#include "support/run_in_child.h"

namespace {

using Common::Error;
using Common::HKEY_LOCAL_MACHINE;
using Common::RegistryValueVariant;

constexpr uint32_t kSubkeyNotFound = 0xBE0081;
constexpr uint32_t kValueNotFound = 0xBE0082;
constexpr uint32_t kTypeMismatch = 0xBE0083;

std::string U8(const std::u16string& text) {
    return Common::Utf16PtrToUtf8(text.c_str());
}

// The library started for one test and stopped after it.
class SettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        Error error;
        ASSERT_EQ(Settings::Initialize(error), 0u);
        ASSERT_TRUE(error.IsSuccess());
    }
    void TearDown() override { Settings::Deinitialize(); }

    // Settings::Get, checking that the returned code is the stored error's.
    static Error Get(const std::string& path, std::u16string& value, bool optional = false) {
        Error error(1, ERROR_LOCATION());  // replaced by every call
        const uint32_t code = Settings::Get(path, value, error, optional);
        EXPECT_EQ(code, error.Code()) << path;
        return error;
    }
};

TEST(ParseRegistryFormatTest, KeyPathAndValueName) {
    const struct {
        const char* path;
        const char* keyPath;  // null: refused
        const char* valueName;
    } cases[] = {
        {"Software/Veltrano/Restorvia/Settings/VADUnitFile",
         "Software\\Veltrano\\Restorvia\\Settings", "VADUnitFile"},
        {"A/B", "A", "B"},
        // Empty pieces are kept: doubled slashes give doubled backslashes.
        {"A//B/C", "A\\\\B", "C"},
        {"/A/B", "\\A", "B"},
        {"Name", nullptr, nullptr},
        {"Software/Veltrano/", nullptr, nullptr},
        {"/Name", nullptr, nullptr},
        {"/", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string keyPath = "before", valueName = "before";
        const Error error = Settings::ParseRegistryFormat(c.path, keyPath, valueName);
        if (c.keyPath) {
            EXPECT_TRUE(error.IsSuccess());
            EXPECT_EQ(keyPath, c.keyPath);
            EXPECT_EQ(valueName, c.valueName);
        } else {
            EXPECT_EQ(error.Code(), Settings::kWrongTagpathError);
            EXPECT_EQ(U8(error.Text()), "Tagpath '" + std::string(c.path) + "' is wrong.");
            EXPECT_EQ(keyPath, "before");
            EXPECT_EQ(valueName, "before");
        }
    }
}

// Refused before the registry is asked: the error names the path as Get read it (backslashes
// turned into slashes), and the value stays.
TEST_F(SettingsTest, RefusedPaths) {
    const struct {
        const char* path;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"VADUnitFile", Settings::kWrongTagpathError, "Tagpath 'VADUnitFile' is wrong."},
        {"Software\\Veltrano\\", Settings::kWrongTagpathError,
         "Tagpath 'Software/Veltrano/' is wrong."},
        {"\\Name", Settings::kWrongTagpathError, "Tagpath '/Name' is wrong."},
        {"", Settings::kWrongTagpathError, "Tagpath '' is wrong."},
        {"Software/\xff\xfe/Value", Common::kFromUtf8FailedCode, nullptr},
    };
    for (const auto& c : cases) {
        for (bool optional : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (optional ? " (optional)" : ""));
            std::u16string value = u"kept";
            const Error error = Get(c.path, value, optional);
            EXPECT_EQ(error.Code(), c.code);
            if (c.text) {
                EXPECT_EQ(U8(error.Text()), c.text);
            }
            EXPECT_EQ(value, u"kept");
        }
    }
}

// The library's states: each run in a child of its own, with a fresh library.
TEST(SettingsLibraryTest, UninitialisedAndTwiceInitialised) {
    auto result = TestSupport::RunInChild([] {
        TestSupport::AssertionRecorder recorder;
        std::u16string value = u"kept";
        Error error(1, ERROR_LOCATION());

        // Before Initialize: reported, then success without touching the value.
        EXPECT_EQ(Settings::Get("Software/Veltrano/Key/Value", value, error), 0u);
        EXPECT_TRUE(error.IsSuccess());
        EXPECT_EQ(value, u"kept");
        EXPECT_EQ(recorder.Count("Settings not initialized!"), 1u);

        // Initialised: the registry accessor answers (here: refuses the path).
        EXPECT_EQ(Settings::Initialize(error), 0u);
        EXPECT_EQ(Settings::Get("Value", value, error), Settings::kWrongTagpathError);

        // After Deinitialize (twice: harmless) it is as before Initialize.
        Settings::Deinitialize();
        Settings::Deinitialize();
        EXPECT_EQ(Settings::Get("Value", value, error), 0u);
        EXPECT_TRUE(error.IsSuccess());
        EXPECT_EQ(value, u"kept");
        EXPECT_EQ(recorder.Count("Settings not initialized!"), 2u);

        // A second Initialize is reported and still leaves a working library.
        EXPECT_EQ(Settings::Initialize(error), 0u);
        EXPECT_EQ(recorder.Count("Settings already initialized!"), 0u);
        EXPECT_EQ(Settings::Initialize(error), 0u);
        EXPECT_EQ(recorder.Count("Settings already initialized!"), 1u);
        EXPECT_EQ(Settings::Get("Value", value, error), Settings::kWrongTagpathError);
        EXPECT_EQ(recorder.Count("Settings not initialized!"), 2u);
        Settings::Deinitialize();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Cases that read and write HKEY_LOCAL_MACHINE: in the sandbox, on a registry made afresh.
class SettingsRegistryTest : public SettingsTest {
  protected:
    void SetUp() override {
        if (!std::getenv("AGENT_IN_SANDBOX")) GTEST_SKIP() << "needs the sandbox";
        std::filesystem::remove_all("/etc/Veltrano");
        SettingsTest::SetUp();
    }
};

const std::u16string kKey = u"Software\\Veltrano\\Restorvia\\Settings";

TEST_F(SettingsRegistryTest, ReadsWhatTheHelpersWrote) {
    const std::u16string unitFile = u"/usr/lib/systemd/system/vad\u00e9.service";
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, u"VADUnitFile",
                                           RegistryValueVariant(unitFile))
                    .IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey + u"\\Gr\u00f6\u00dfe",
                                           u"\u5024",
                                           RegistryValueVariant(std::u16string(u"x\u2713")))
                    .IsSuccess());
    const struct {
        const char* path;
        std::u16string value;
    } cases[] = {
        {"Software/Veltrano/Restorvia/Settings/VADUnitFile", unitFile},
        {"Software\\Veltrano\\Restorvia\\Settings\\VADUnitFile", unitFile},
        {"Software/Veltrano\\Restorvia/Settings\\VADUnitFile", unitFile},
        // Names are looked up without regard to case.
        {"SOFTWARE/veltrano/RESTORVIA/settings/vadunitfile", unitFile},
        // UTF-8 names and values.
        {"Software/Veltrano/Restorvia/Settings/Gr\xc3\xb6\xc3\x9f"
         "e/\xe5\x80\xa4",
         u"x\u2713"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::u16string value = u"before";
        const Error error = Get(c.path, value);
        EXPECT_TRUE(error.IsSuccess()) << U8(error.Text());
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(SettingsRegistryTest, RegistryFailuresPassThrough) {
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, u"Text",
                                           RegistryValueVariant(std::u16string(u"t")))
                    .IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, u"Number",
                                           RegistryValueVariant(Common::Tdword{7}))
                    .IsSuccess());
    const struct {
        const char* path;
        uint32_t code;
    } cases[] = {
        {"Software/Veltrano/Restorvia/Settings/Number", kTypeMismatch},
        {"Software/Veltrano/Restorvia/Settings/Missing", kValueNotFound},
        {"Software/Veltrano/Restorvia/NoSuchKey/Text", kSubkeyNotFound},
    };
    for (const auto& c : cases) {
        for (bool optional : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (optional ? " (optional)" : ""));
            std::u16string value = u"kept";
            const Error error = Get(c.path, value, optional);
            EXPECT_EQ(error.Code(), c.code);
            EXPECT_EQ(value, u"kept");
        }
    }

    // A doubled slash passes the parse; the registry's own answer for the doubled backslash
    // comes back unchanged.
    std::u16string direct = u"kept", viaSettings = u"kept";
    const Error registry = Common::RegistryReadValue(
        HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\\\Restorvia\\Settings", u"Text", direct);
    const Error error = Get("Software/Veltrano//Restorvia/Settings/Text", viaSettings);
    EXPECT_NE(error.Code(), Settings::kWrongTagpathError);
    EXPECT_EQ(error.Code(), registry.Code());
    EXPECT_EQ(viaSettings, direct);
}

TEST_F(SettingsRegistryTest, RegistryAccessorSet) {
    Settings::RegistryAccessor accessor;
    accessor.Refresh();  // does nothing
    // Missing keys are made; the value is a TString the helpers and the library read back.
    ASSERT_TRUE(accessor.Set("Software/Veltrano/New/Deeper/Value", u"v\u00e9").IsSuccess());
    std::u16string text;
    ASSERT_TRUE(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\New\\Deeper",
                                          u"Value", text)
                    .IsSuccess());
    EXPECT_EQ(text, u"v\u00e9");
    std::u16string value;
    EXPECT_TRUE(Get("Software\\Veltrano\\New\\Deeper\\Value", value).IsSuccess());
    EXPECT_EQ(value, u"v\u00e9");
    EXPECT_TRUE(std::filesystem::exists("/etc/Veltrano/New.config"));

    // Overwriting a value of another type makes it a TString.
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, u"Number",
                                           RegistryValueVariant(Common::Tdword{7}))
                    .IsSuccess());
    EXPECT_TRUE(accessor.Set("Software/Veltrano/Restorvia/Settings/Number", u"8").IsSuccess());
    EXPECT_TRUE(Get("Software/Veltrano/Restorvia/Settings/Number", value).IsSuccess());
    EXPECT_EQ(value, u"8");

    EXPECT_EQ(accessor.Set("Software/", u"x").Code(), Settings::kWrongTagpathError);
}

}  // namespace
