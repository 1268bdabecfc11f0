// Rewrites /etc/os-release: runs only in the sandbox.

#include "setup/os_release.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Writes whole /etc/os-release files and checks what OsRelease makes of each: whether it is an
// early AlmaLinux 9, and which release it names. Each text replaces the one before it, and the
// last step runs with the file removed.
void WriteOsRelease(const std::string& text) {
    std::remove("/etc/os-release");  // often a link into /usr/lib
    std::ofstream("/etc/os-release", std::ios::binary) << text;
}

TEST(OsReleaseTest, AlmaLinuxReleasesUpTo92AreEarly) {
    ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "rewrites /etc/os-release";
    struct Case {
        std::string text;
        bool early;
        std::string release;
    };
    const Case cases[] = {
        {"NAME=\"AlmaLinux\"\nALMALINUX_MANTISBT_PROJECT_VERSION=\"9.2\"\r\n", true, "9.2"},
        {"ALMALINUX_MANTISBT_PROJECT_VERSION=9.0\n", true, "9.0"},
        {"ALMALINUX_MANTISBT_PROJECT_VERSION=\"9.3\"\n", false, "9.3"},
        {"ALMALINUX_MANTISBT_PROJECT_VERSION=\"9.2\"\nALMALINUX_MANTISBT_PROJECT_VERSION=9.3\n",
         true, "9.2"},
        {"ALMALINUX_MANTISBT_PROJECT=\"AlmaLinux-9\"\n", false, ""},
        {"ID=debian\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteOsRelease(c.text);
        // The seed differs from the release expected in each case, so the call must write its
        // output also where the answer is false.
        std::string release = "stale";
        EXPECT_EQ(OsRelease::IsAlmaLinux9Early(&release), c.early);
        EXPECT_EQ(release, c.release);
    }
    std::remove("/etc/os-release");
    // With no file to read, ReadValue must leave its output untouched.
    std::string value = "kept";
    EXPECT_FALSE(OsRelease::ReadValue("ID=", value));
    EXPECT_EQ(value, "kept");
    EXPECT_FALSE(OsRelease::IsAlmaLinux9Early());
}

}  // namespace
