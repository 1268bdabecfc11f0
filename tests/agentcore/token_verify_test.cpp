/*
 * Checks a client's token verification against a fake key service. A Python script mints the
 * tokens and the key set once for the suite from two RSA keys; each test gets a fresh home, fake
 * and client. Verify runs a token through the client and turns a thrown error into a code and
 * text, while Claims, passed as the callback, records the scope entries it is offered and decides
 * which one to accept. The key set is a file that the fake serves, so a test can replace it
 * between two verifications.
 */
#include <gtest/gtest.h>
#include <picojson.h>

#include <fstream>
#include <sstream>

#include "agentcore/client.h"
#include "agentcore/fake_service.h"
#include "agentcore/library.h"
#include "agentcore/log_capture.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using namespace Tav;

struct Verdict {
    int code = 0;
    std::string description;
};

struct Calls {
    std::vector<std::vector<std::string>> seen;
    std::string accept;  // the tid the callback accepts
};

// data must point to a Calls. The four texts become std::strings, so null isn't allowed here; a
// missing value has to arrive as an empty string.
tav_bool_t Claims(const char* tid, const char* rn, const char* rp, const char* role, void* data) {
    auto* calls = static_cast<Calls*>(data);
    calls->seen.push_back({tid, rn, rp, role});
    return calls->accept == tid;
}

class TokenVerifyTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new TestSupport::ScratchDir("jwt-keys");
        const std::string dir = keys_->Path();
        TestSupport::ShellOutput("cd " + dir + " && for k in 1 2; do openssl genpkey -algorithm RSA "
                                 "-pkeyopt rsa_keygen_bits:2048 -out key$k.pem 2>/dev/null; done && "
                                 "/usr/bin/python3 " + std::string(AGENT_TEST_SOURCE_DIR) +
                                 "/make_tokens.py key1.pem key2.pem tokens.json");
        std::ifstream in(dir + "/tokens.json");
        std::stringstream text;
        text << in.rdbuf();
        picojson::value value;
        picojson::parse(value, text.str());
        minted_ = new picojson::object(value.get<picojson::object>());
    }
    static void TearDownTestSuite() {
        delete minted_;
        delete keys_;
    }
    void SetUp() override {
        Settings().homePath = home_.Path();
        ServeKeySet((*minted_)["keyset"].serialize());
        client_ = std::make_unique<TavClient>(CreateTavConnection("", 4));
        client_->Connect();
    }
    void TearDown() override { Settings().homePath.clear(); }
    void ServeKeySet(const std::string& body) const { std::ofstream(fake_.State() + "/keys.json") << body; }
    static std::string Token(const std::string& name) {
        return (*minted_)["tokens"].get<picojson::object>().at(name).get<std::string>();
    }
    // Code 0 means accepted. The callback is passed only along with calls, because Claims
    // dereferences its data; the error object is owned here and freed after its text is copied.
    Verdict Verify(const std::string& token, Calls* calls) {
        Verdict verdict;
        tav_error_t* error = RunGuarded([&] {
            client_->VerifyAuthToken(token.data(), token.size(), calls ? &Claims : nullptr, calls);
        });
        if (error) {
            verdict.code = error->code;
            verdict.description = error->message ? error->message : "";
            tav_error_free(error);
        }
        return verdict;
    }
    int KeySetRequests() const {
        int n = 0;
        for (const auto& request : fake_.Requests()) n += request.path == "/idp/keys";
        return n;
    }

    static TestSupport::ScratchDir* keys_;
    static picojson::object* minted_;
    // The order of these members matters: the fake needs the home's path, and the client is
    // destroyed before both.
    TestSupport::ScratchDir home_{"vantel-home"};
    TestSupport::FakeAgentCore fake_{home_.Path()};
    std::unique_ptr<TavClient> client_;
};

TestSupport::ScratchDir* TokenVerifyTest::keys_;
picojson::object* TokenVerifyTest::minted_;

TEST_F(TokenVerifyTest, SignatureAlgorithmAndTimes) {
    TestSupport::LibraryLogCapture log(kLogError);
    const std::pair<const char*, int> cases[] = {
        {"valid", 0},          {"altered", 9},      {"other key", 9},    {"cut signature", 9},
        {"expired", 7},        {"nbf future", 7},   {"iat future", 7},   {"no times", 0},
        {"unknown kid", 10},   {"numeric kid", 7},  {"alg none", 7},     {"hs256", 7},
        {"rs512", 7},          {"no alg", 7},       {"one dot", 6},      {"header not json", 7},
        {"no kid", 0},         {"second key", 0},
    };
    // Counted after the client has connected, so requests made while connecting stay out of the
    // comparison.
    int requests = KeySetRequests();
    for (const auto& [name, code] : cases) {
        const Verdict verdict = Verify(Token(name), nullptr);
        EXPECT_EQ(verdict.code, code) << name << ": " << verdict.description;
        // Each verification fetches the key set exactly once, even for a token that is refused for
        // its form.
        EXPECT_EQ(KeySetRequests(), ++requests) << name;
        // Only code 9, "one dot" and "alg none" have a fixed text; the other cases compare the
        // description with itself, so for them just the code counts.
        const std::string expected = code == 9                            ? "Token signature is invalid"
                                     : std::string(name) == "one dot"  ? "invalid token supplied"
                                     : std::string(name) == "alg none" ? "wrong algorithm"
                                                                       : verdict.description;
        EXPECT_EQ(verdict.description, expected) << name;
    }
    EXPECT_NE(log.All().find("failed to verify signature"), std::string::npos);
    EXPECT_NE(log.All().find("Key for token with kid k9 not found in keys"), std::string::npos);
    for (const auto& [name, code] : cases) EXPECT_EQ(log.All().find(Token(name)), std::string::npos);
}

TEST_F(TokenVerifyTest, KeySets) {
    auto keys = (*minted_)["keyset"].get<picojson::object>()["keys"].get<picojson::array>();
    // The number precedes a real key: this set must give 7, the others 4. keys and noKty are
    // copies, so the shared minted set stays intact.
    picojson::array firstNotObject{picojson::value(5.0), keys[1]};
    picojson::object noKty = keys[0].get<picojson::object>();
    noKty.erase("kty");
    const std::pair<std::string, int> sets[] = {
        {"not json", 4},
        {"{\"keys\": {}}", 4},
        {"{\"keys\": []}", 4},
        {picojson::value(picojson::object{{"keys", picojson::value(picojson::array{picojson::value(noKty)})}}).serialize(), 4},
        {picojson::value(picojson::object{{"keys", picojson::value(firstNotObject)}}).serialize(), 7},
    };
    for (const auto& [set, code] : sets) {
        ServeKeySet(set);
        // The set with code 7 holds keys[1] as its only key, so it is tried with the token named
        // "second key".
        EXPECT_EQ(Verify(Token(code == 7 ? "second key" : "valid"), nullptr).code, code) << set;
    }
}

TEST_F(TokenVerifyTest, ScopeRules) {
    Calls calls;
    calls.accept = "t1";
    EXPECT_EQ(Verify(Token("valid"), &calls).code, 0);
    // Three entries reach the callback although the first was accepted, so the check doesn't stop
    // at the first match.
    ASSERT_EQ(calls.seen.size(), 3u);
    EXPECT_EQ(calls.seen[0], (std::vector<std::string>{"t1", "n1", "p1", "admin"}));
    EXPECT_EQ(calls.seen[1], (std::vector<std::string>{"t2", "", "", "viewer"}));

    // An empty accept matches none of the tids, which gives 10.
    Calls none;
    Verdict verdict = Verify(Token("valid"), &none);
    EXPECT_EQ(verdict.code, 10);
    EXPECT_EQ(verdict.description, "Token's scope verification failed");
    Calls second;
    second.accept = "ok";
    EXPECT_EQ(Verify(Token("scope second only"), &second).code, 0);

    // A malformed claim gives 6, apart from the 10 for entries that were all turned down.
    const std::pair<const char*, const char*> malformed[] = {
        {"no scope", "Token doesn't contain scope claim"},
        {"scope string", "Token's scope claim is malformed"},
        {"scope empty", "Token's scope is empty"},
        {"scope without tid", "Can't parse jwt's scope"},
    };
    for (const auto& [name, text] : malformed) {
        Calls any;
        verdict = Verify(Token(name), &any);
        EXPECT_EQ(verdict.code, 6) << name;
        EXPECT_EQ(verdict.description, text);
        EXPECT_EQ(Verify(Token(name), nullptr).code, 0) << name;  // no callback: no scope check
    }
}

}  // namespace
