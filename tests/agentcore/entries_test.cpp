/*
 * Calls the C entry points of the library, mostly as a C caller would, and checks the returned
 * code, the values written through out pointers and the YAML files left under a temporary home.
 * Code() turns a returned error record into its number and releases it, so 0 means success. Tests
 * that set VTL_SERVERLESS to 1 get a client that works without the local service; the others talk
 * to a fake of that service, use an empty handle or pass no client. The home path and the
 * environment belong to the whole process, so a test that changes either must put it back.
 */
#include "agentcore/tav.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "agentcore/config_fixture.h"
#include "agentcore/direct_client.h"
#include "agentcore/error_code.h"
#include "agentcore/fake_service.h"
#include "support/run_in_child.h"

namespace {

using namespace Tav;

using TestSupport::Code;

// VTL_SERVERLESS outlives a test unless it is removed, and a left-over value would change which
// kind of client the next test creates.
class EntriesTest : public TestSupport::TempHomeTest {
  protected:
    void TearDown() override {
        unsetenv("VTL_SERVERLESS");
        TempHomeTest::TearDown();
    }
};

// The kind of client is seen in two ways: by the class behind the handle, and by traffic, since
// creating a serverless client sends nothing while the other kind contacts the service. The values
// fit reading a leading number and testing it for non-zero: "7x" counts as 7 and switches on,
// "abc" has no number and does not.
TEST_F(EntriesTest, ServerlessSwitch) {
    TestSupport::FakeAgentCore fake(Home());
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"", false},
                                                  {"abc", false}, {nullptr, false}, {"7x", true}};
    for (const auto& [value, serverless] : cases) {
        if (value)
            setenv("VTL_SERVERLESS", value, 1);
        else
            unsetenv("VTL_SERVERLESS");
        // Requests left from an earlier round would make the serverless round for "7x" look as if
        // it had sent something.
        fake.ClearRequests();
        std::unique_ptr<tav_client_t> handle(CreateTavClient());
        EXPECT_EQ(dynamic_cast<TavClientDirect*>(handle->client.get()) != nullptr, serverless)
            << (value ? value : "(unset)");
        EXPECT_EQ(fake.Requests().empty(), serverless);
    }
}

// Creating a client in an empty home makes up an agent id and writes it to reg.yml before any
// registration, so the id survives even if the process ends right away. The rest of the test shows
// what such an unregistered serverless client answers.
TEST_F(EntriesTest, NewAgentIdIsStoredAtOnce) {
    setenv("VTL_SERVERLESS", "1", 1);
    tav_client_t* client = CreateTavClient();
    char id[64];
    size_t length = 0;
    ASSERT_EQ(Code(tav_client_get_server_id(client, id, sizeof id, &length)), 0);
    // The form of a random UUID: the third group starts with the version digit 4, the fourth with
    // 8, 9, a or b. Its 36 characters and the terminator fit the buffer of 64.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // Only the owner may read or write the file.
    EXPECT_EQ(Mode("var/vantel/reg.yml"), 0600u);
    EXPECT_NE(ReadYaml("var/vantel/reg.yml").find(std::string("\"id\": \"") + id + "\""), std::string::npos);
    tav_bool_t registered = 1;
    EXPECT_EQ(Code(tav_client_is_registered(client, &registered)), 0);
    EXPECT_EQ(registered, 0);

    std::string message;
    char one[1];
    // The location is empty here, so one byte for the terminator is enough and the reported length
    // is 1. With a size of 0 even that does not fit, which is code 11.
    EXPECT_EQ(Code(tav_client_get_server_location(client, one, 1, &length)), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(Code(tav_client_get_server_location(client, one, 0, &length)), 11);
    // The arguments are complete on purpose: a missing server or a null fifth argument would end
    // with code 1, as PointerChecks shows, and hide the code 8 expected here.
    const std::pair<std::function<tav_error_t*()>, const char*> unoffered[] = {
        {[&] { return tav_client_verify_auth_token(client, "a.b.c", 5, nullptr, nullptr); }, "VerifyAuthToken"},
        {[&] { return tav_client_unregister(client, 0); }, "Unregister"},
        {[&] { return tav_client_abort_all(client); }, "AbortAll"},
        {[&] {
             tav_register_info info{};
             info.server = "s";
             return tav_client_register_refresh_token(client, "r", "c", nullptr, "u", &info);
         },
         "RegisterRefreshToken"},
    };
    for (const auto& [call, name] : unoffered) EXPECT_EQ(Code(call()), 8) << name;
    // Called on the C++ object, the same refusal arrives as an exception; the entries above hand
    // it out as a record with code 8.
    try {
        client->client->Ping();
        FAIL();
    } catch (const TavErrorException& error) {
        EXPECT_EQ(error.code(), 8);
        EXPECT_STREQ(error.what(), "\n\tError Code: 8\n\tDescription: Ping not implemented.");
    }
    EXPECT_THROW(client->client->NotifyReady("h", 1), NotImplementedException);
    // Without a registration a token request ends with its own code, 14, and not with the 8 of an
    // operation that is not offered.
    EXPECT_EQ(Code(tav_client_get_auth_token(client, nullptr, id, sizeof id, &length), &message), 14);
    EXPECT_EQ(Code(tav_client_free(client)), 0);
}

// Both children start as copies of one process, so a random generator seeded before the fork would
// give them the same id. Separate homes keep one child from simply loading the id the other has
// stored.
TEST_F(EntriesTest, TwoProcessesGetDifferentIds) {
    TestSupport::ScratchDir other("vantel-home");
    pid_t children[2];
    const std::string homes[2] = {Home(), other.Path()};
    for (int i = 0; i < 2; ++i) {
        children[i] = fork();
        if (children[i] == 0) {
            Settings().homePath = homes[i];
            setenv("VTL_SERVERLESS", "1", 1);
            delete CreateTavClient();
            // Leaves without running destructors or exit handlers; otherwise the child would go on
            // to the parent's cleanup and remove directories still in use.
            _exit(0);
        }
    }
    // The files are complete only once both children have ended.
    for (pid_t child : children) waitpid(child, nullptr, 0);
    const std::string a = ReadYaml("var/vantel/reg.yml");
    // Load() reads below the current home, so the setting points to the second home for this one
    // call and then goes back for the rest of the process.
    Settings().homePath = other.Path();
    StoredRegistration b;
    b.Load();
    Settings().homePath = Home();
    EXPECT_EQ(a.find(b.agentId), std::string::npos);
    EXPECT_EQ(b.agentId.size(), 36u);
}

// Null arguments give code 1, and a handle that holds no client gives 6. The null check comes
// first: with an empty handle, a missing buffer, length or server still gives 1, and 6 appears
// only when the arguments are complete.
TEST_F(EntriesTest, PointerChecks) {
    std::string message;
    char buffer[8];
    size_t length;
    EXPECT_EQ(Code(tav_client_get_server_id(nullptr, buffer, 8, &length), &message), 1);
    EXPECT_EQ(message, "A null pointer was passed as an argument");
    tav_client_t empty;
    EXPECT_EQ(Code(tav_client_get_server_id(&empty, buffer, 8, &length)), 6);
    EXPECT_EQ(Code(tav_client_get_server_id(&empty, nullptr, 8, &length)), 1);
    EXPECT_EQ(Code(tav_client_get_server_id(&empty, buffer, 8, nullptr)), 1);
    EXPECT_EQ(Code(tav_client_refresh_registration(&empty)), 6);
    tav_register_info info{};
    EXPECT_EQ(Code(tav_client_register_token(&empty, "t", &info)), 1);  // no server
    info.server = "s";
    EXPECT_EQ(Code(tav_client_register_token(&empty, "t", &info)), 6);
    EXPECT_EQ(Code(tav_client_register_refresh_token(&empty, "r", "c", nullptr, nullptr, &info)), 1);
    EXPECT_EQ(Code(tav_client_register_refresh_token(&empty, "r", "c", nullptr, "u", &info)), 6);
    EXPECT_EQ(Code(tav_client_is_registered(&empty, nullptr)), 1);
    EXPECT_EQ(Code(tav_set_home_path(nullptr)), 1);
    EXPECT_EQ(Code(tav_set_unit_name(nullptr)), 1);
    EXPECT_EQ(Code(tav_connect_sso(nullptr)), 1);
    EXPECT_EQ(Code(tav_key_pair_free(nullptr)), 1);
    tav_error_free(nullptr);
    tav_http_proxy_free(nullptr);
    EXPECT_EQ(Code(tav_client_free(nullptr)), 1);
    EXPECT_EQ(Code(tav_http_request_free(nullptr)), 1);
    EXPECT_EQ(Code(tav_http_response_free(nullptr)), 1);
    tav_http_request_t* request = nullptr;
    // A null body is accepted with length 0, but a length of 5 without data is an invalid
    // argument, code 6, and no request is created.
    EXPECT_EQ(Code(tav_http_request_create("GET", "/x", nullptr, 5, &request)), 6);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(Code(tav_http_request_create("GET", nullptr, nullptr, 0, &request)), 1);
    ASSERT_EQ(Code(tav_http_request_create("POST", "/x", "abc", 3, &request)), 0);
    EXPECT_EQ(request->body, "abc");
    EXPECT_EQ(Code(tav_http_request_add_header(request, "A", "b")), 0);
    EXPECT_EQ(request->headers, std::vector<std::string>{"A: b"});
    EXPECT_EQ(Code(tav_http_request_add_header(request, nullptr, "b")), 1);
    EXPECT_EQ(Code(tav_http_request_set_timeout(request, 100)), 0);
    EXPECT_EQ(Code(tav_http_request_free(request)), 0);
}

TEST_F(EntriesTest, ResponseCallbacksAndHomePath) {
    tav_http_response_t response;
    // Only a line with both a name and a value reaches the callback: the status line, the header
    // with an empty value and the closing blank line are passed over.
    response.headers = {"HTTP/1.1 200 OK", "Content-Type: text/plain", "X-A: ", ""};
    std::vector<std::string> seen;
    // Without captures the lambda converts to a plain function pointer, so the vector has to
    // travel through the data argument.
    auto header = [](const char* name, const char* value, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(std::string(name) + "=" + value);
    };
    EXPECT_EQ(Code(tav_http_response_get_headers(&response, header, &seen)), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"Content-Type=text/plain"});
    std::vector<size_t> sizes;
    auto body = [](const void*, size_t size, void* data) {
        static_cast<std::vector<size_t>*>(data)->push_back(size);
    };
    EXPECT_EQ(Code(tav_http_response_get_body(&response, body, &sizes)), 0);
    // An empty body still leads to one call, with size 0.
    EXPECT_EQ(sizes, std::vector<size_t>{0});
    int32_t status = -1;
    response.status = 204;
    EXPECT_EQ(Code(tav_http_response_get_status(&response, &status)), 0);
    EXPECT_EQ(status, 204);
    EXPECT_EQ(Code(tav_http_response_get_headers(&response, nullptr, nullptr)), 1);

    char path[4];
    size_t length = 0;
    // A buffer that is too small still gets the needed length, terminator included, so a caller
    // can allocate that much and call again.
    EXPECT_EQ(Code(tav_get_home_path(path, sizeof path, &length)), 11);
    EXPECT_EQ(length, Home().size() + 1);
    std::string full(length, '\0');
    EXPECT_EQ(Code(tav_get_home_path(full.data(), length, &length)), 0);
    // The string holds the terminator as well, so the comparison goes through c_str() to stop
    // before it.
    EXPECT_EQ(full.c_str(), Home());
}

// With a null client the proxy entries work on the stored file alone.
TEST_F(EntriesTest, ProxyWithoutAClient) {
    tav_http_proxy_t proxy{nullptr, const_cast<char*>("h"), const_cast<char*>("a,,b")};
    EXPECT_EQ(Code(tav_client_set_proxy(nullptr, &proxy)), 0);
    EXPECT_EQ(ReadYaml("var/vantel/http-proxy.yaml"),
              "{\"http-proxy\": \"\", \"https-proxy\": \"h\", \"no-proxy\": [\"a\", \"\", \"b\"]}\n");
    tav_http_proxy_t* read = nullptr;
    EXPECT_EQ(Code(tav_client_get_proxy(nullptr, &read)), 0);
    EXPECT_STREQ(read->https, "h");
    EXPECT_STREQ(read->no_proxy, "a,,b");
    tav_http_proxy_free(read);
    // An empty item at the end of the list is dropped, while one at the start or in the middle is
    // kept.
    for (const auto& [list, yaml] : {std::pair<const char*, const char*>{"a,", "[\"a\"]"},
                                     {",a", "[\"\", \"a\"]"}}) {
        proxy.no_proxy = const_cast<char*>(list);
        EXPECT_EQ(Code(tav_client_set_proxy(nullptr, &proxy)), 0);
        EXPECT_NE(ReadYaml("var/vantel/http-proxy.yaml").find(std::string("\"no-proxy\": ") + yaml),
                  std::string::npos);
    }
    // The result is merged from both files: https comes from the stored one, the two values it
    // lacks from the env section. There no-proxy may be plain text; in the stored file the same
    // form gives code 7 below.
    WriteYaml("var/vantel/http-proxy.yaml", "{\"https-proxy\": \"own\"}");
    WriteYaml("etc/vantel.yaml", "{\"env\": {\"http-proxy\": \"vh\", \"no-proxy\": \"vn\"}}");
    EXPECT_EQ(Code(tav_client_get_proxy(nullptr, &read)), 0);
    EXPECT_STREQ(read->http, "vh");
    EXPECT_STREQ(read->https, "own");
    EXPECT_STREQ(read->no_proxy, "vn");
    tav_http_proxy_free(read);
    WriteYaml("var/vantel/http-proxy.yaml", "{\"no-proxy\": \"single\"}");
    EXPECT_EQ(Code(tav_client_get_proxy(nullptr, &read)), 7);
    TestSupport::ShellOutput("printf 'a: [1\\n' > " + FilePath("var/vantel/http-proxy.yaml"));
    // The earlier record has been freed, so the pointer is cleared to show that a failed read
    // leaves it alone.
    read = nullptr;
    EXPECT_EQ(Code(tav_client_get_proxy(nullptr, &read)), 7);
    EXPECT_EQ(read, nullptr);
    // The same settings were stored above, before the env section and the unreadable file existed;
    // with both in place they are refused.
    EXPECT_EQ(Code(tav_client_set_proxy(nullptr, &proxy)), 6);
    EXPECT_EQ(Code(tav_client_set_proxy(nullptr, nullptr)), 1);
}

TEST_F(EntriesTest, ConnectSsoAgainstTheLocalService) {
    TestSupport::FakeAgentCore fake(Home());
    // A marker that is never dereferenced: it shows that a failed connect does not touch the
    // caller's pointer.
    tav_client_t* client = reinterpret_cast<tav_client_t*>(0x1);
    fake.SetRules(R"([{"method": "POST", "path": "/idp/clients", "status": 403,
        "body": "{\"domain\":\"ACCESS\",\"code\":\"DENIED\"}"}])");
    EXPECT_EQ(Code(tav_connect_sso(&client)), 5);
    EXPECT_EQ(client, reinterpret_cast<tav_client_t*>(0x1));
    // Drops the 403 rule so that the fake gives its own answer to the next attempt.
    fake.SetRules("[]");
    ASSERT_EQ(Code(tav_connect_sso(&client)), 0);
    char id[64];
    size_t length = 0;
    EXPECT_EQ(Code(tav_client_get_oauth2_id(client, id, sizeof id, &length)), 0);
    EXPECT_EQ(std::string(id).rfind("client-", 0), 0u);
    tav_server_type type;
    fake.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/registration",
        "body": "{\"cloud\":false,\"server\":\"s\",\"tenantId\":\"t\",\"tenantUUID\":\"u\"}"}])");
    EXPECT_EQ(Code(tav_client_registration_get_server_type(client, &type)), 0);
    EXPECT_EQ(type, TAV_SERVER_ON_PREMISES);
    EXPECT_EQ(Code(tav_client_free(client)), 0);
}

}  // namespace
