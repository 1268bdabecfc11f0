#include "agentcore/direct_client.h"

#include <gtest/gtest.h>

namespace {

// The management port goes after the host, whatever kind of host it is and whatever follows.
TEST(DirectClientTest, ManagementPortFollowsTheHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://mgmt.example", "https://mgmt.example:9877"},
        {"https://mgmt.example:443", "https://mgmt.example:443"},
        {"https://127.0.0.1", "https://127.0.0.1:9877"},
        {"https://127.0.0.1/console", "https://127.0.0.1:9877/console"},
        {"http://127.0.0.1:8080/console", "http://127.0.0.1:8080/console"},
        {"https://[::1]", "https://[::1]:9877"},
        {"https://[::1]:9000", "https://[::1]:9000"},
        {"https://[fe80::1]/a:b", "https://[fe80::1]:9877/a:b"},
        {"https://mgmt.example/a/b:c", "https://mgmt.example:9877/a/b:c"},
        {"https://mgmt.example?x=1", "https://mgmt.example:9877?x=1"},
        // A user part stays as it is, and its colon names no port.
        {"https://user:pw@mgmt.example", "https://user:pw@mgmt.example:9877"},
        {"https://user:pw@mgmt.example:443/a", "https://user:pw@mgmt.example:443/a"},
        {"https://user:pw@[::1]/a", "https://user:pw@[::1]:9877/a"},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(Tav::WithManagementPort(given), expected) << given;
    EXPECT_EQ(Tav::WithManagementPort(Tav::NormalizeServerUrl("[::1]")), "https://[::1]:9877");
}

}  // namespace
