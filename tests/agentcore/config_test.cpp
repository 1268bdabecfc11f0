/*
 * Runs the configuration functions and StoredRegistration against real files in a temporary home
 * that the fixture makes for each test. Input written and output read through python3-yaml check
 * the library's parser and writer against a second implementation. The first tests cover names,
 * key paths, getters, setters and older layouts; the later ones save the registration, which is
 * split between reg.yml and oauth.yml, while processes are killed, system calls fail or locks are
 * held. Those later tests also need strace, the saver program named by CONFIG_SAVE_HELPER and the
 * right to give files to uid 65534.
 */
#include "agentcore/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "agentcore/config_fixture.h"
#include "agentcore/log_capture.h"
#include "support/lock_holder.h"
#include "support/run_in_child.h"
#include "support/shell.h"

namespace {

using namespace Tav;

class ConfigTest : public TestSupport::TempHomeTest {};

std::string Thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<none>";
}

TEST_F(ConfigTest, ConfigurationNames) {
    // The part before the slash picks the file: "reg/x" here and "reg/anything" below both mean
    // reg.yml.
    EXPECT_EQ(ConfigFilePath("reg/x"), Home() + "/var/vantel/reg.yml");
    EXPECT_EQ(ConfigFilePath("vantel"), Home() + "/etc/vantel.yaml");
    EXPECT_EQ(ConfigFilePath("info"), Home() + "/var/run/vantel/vantel.info");
    EXPECT_EQ(ConfigFilePath("http-proxy"), Home() + "/var/vantel/http-proxy.yaml");
    EXPECT_EQ(ConfigFilePath("oauth"), Home() + "/var/vantel/oauth.yml");
    // Names are case-sensitive, and the empty name has an error text of its own.
    EXPECT_EQ(Thrown([] { ConfigFilePath("Reg"); }), "'Reg' config name is incorrect");
    EXPECT_EQ(Thrown([] { ConfigFilePath(""); }), "config name is empty");
    EXPECT_EQ(Thrown([] { LoadConfig("Reg"); }), "'Reg' config name is incorrect");
    WriteYaml("var/vantel/reg.yml", "{\"id\": \"abc\"}");
    EXPECT_EQ(GetConfigString(*LoadConfig("reg/anything"), "id"), "abc");
}

TEST_F(ConfigTest, MissingAndEmptyFiles) {
    auto missing = LoadConfig("reg");
    // An absent file is no error: it loads as a document in which nothing is found. An empty file
    // gives defaults in the same way, and IsConfigMissing is what tells the two apart.
    EXPECT_TRUE(IsConfigMissing(*missing));
    EXPECT_EQ(GetConfigString(*missing, "id", "d"), "d");
    TestSupport::ShellOutput("mkdir -p " + FilePath("var/vantel") + " && : > " +
                             FilePath("var/vantel/reg.yml"));
    auto empty = LoadConfig("reg");
    EXPECT_FALSE(IsConfigMissing(*empty));
    EXPECT_EQ(GetConfigInt(*empty, "version", 7), 7);
}

TEST_F(ConfigTest, KeyPathsAndGetters) {
    WriteYaml("etc/vantel.yaml",
              "{\"list\": [\"a\", \"b\"], \"m\": {\"k\": \"v\", \"n\": None, \"deep\": {\"x\": \"y\"}},"
              " \"hex\": \"0x10\", \"octal\": \"010\", \"bad\": \"12ab\", \"yes\": True,"
              " \"num\": 42}");
    const auto doc = LoadConfig("vantel");
    struct Case {
        const char* key;
        const char* expected;  // "!" + start of the error text when it raises
    };
    // Indexes count from 0. Leading, doubled and trailing slashes are skipped, and so is a
    // component that has an index but no name, so "[0]/m/k" reads the same value as "m/k". A
    // lookup that finds nothing quotes the whole path, while a map or a null that is found fails
    // in the conversion instead.
    const Case strings[] = {
        {"list[1]", "b"},
        {"list[0]", "a"},
        {"m/k", "v"},
        {"//m//k/", "v"},
        {"[0]/m/k", "v"},
        {"m/deep/x", "y"},
        {"num", "42"},
        {"list[2]", "!'list[2]' parameter is not found"},
        {"missing/k", "!'missing/k' parameter is not found"},
        {"m/deep", "!bad conversion"},
        {"m/n", "!bad conversion"},
    };
    for (const auto& c : strings) {
        std::string got;
        try {
            got = GetConfigString(*doc, c.key);
        } catch (const std::exception& error) {
            // The "!" keeps an error from passing for a value: a key expected to give "b" that
            // raises instead yields "!..." and fails the comparison below. Expected errors are
            // searched for as a part of the text, since the conversion error may carry more words
            // around it.
            got = std::string("!") + error.what();
        }
        const std::string expected = c.expected;
        if (expected[0] == '!')
            EXPECT_NE(got.find(expected.substr(1)), std::string::npos) << c.key << " gave " << got;
        else
            EXPECT_EQ(got, expected) << c.key;
    }
    // "list]" names the member list itself.
    EXPECT_EQ(GetConfigStringList(*doc, "list]"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(GetConfigStringList(*doc, "list"), (std::vector<std::string>{"a", "b"}));
    // A map is not taken for a list.
    EXPECT_THROW(GetConfigStringList(*doc, "m"), YAML::Exception);
    // The defaulting forms give the default only when nothing is found.
    EXPECT_EQ(GetConfigString(*doc, "nothing/here", "dflt"), "dflt");
    // "m/deep" exists but is a map and "m/n" exists but is null, so the default does not hide the
    // failed conversion.
    EXPECT_THROW(GetConfigString(*doc, "m/deep", "dflt"), YAML::Exception);
    EXPECT_THROW(GetConfigString(*doc, "m/n", "dflt"), YAML::Exception);
    // The prefix selects the base: "0x10" is 16 and "010" is 8, not 10. Text that is a number only
    // in part, such as "12ab", raises instead of giving 12.
    EXPECT_EQ(GetConfigInt(*doc, "hex", 0), 16);
    EXPECT_EQ(GetConfigInt(*doc, "octal", 0), 8);
    EXPECT_EQ(GetConfigInt(*doc, "num", 0), 42);
    EXPECT_THROW(GetConfigInt(*doc, "bad", 0), YAML::Exception);
    EXPECT_THROW(GetConfigInt(*doc, "m", 0), YAML::Exception);
    EXPECT_EQ(GetConfigInt(*doc, "none", -3), -3);
    EXPECT_TRUE(GetConfigBool(*doc, "yes", false));
    EXPECT_TRUE(GetConfigBool(*doc, "nope", true));
}

TEST_F(ConfigTest, SettersAndRemoval) {
    WriteYaml("var/vantel/reg.yml",
              "{\"oauth\": {\"client\": {\"id\": \"c\"}}, \"registration\": {\"a\": [\"x\", \"y\","
              " \"z\"], \"m\": {\"1\": \"one\", \"2\": \"two\"}}}");
    auto doc = LoadConfig("reg");
    RemoveConfigKey(*doc, "oauth");
    RemoveConfigKey(*doc, "oauth");  // absent: nothing happens
    // Removing from a list closes the gap: x, y, z becomes x, z, so the indexes after the removed
    // one shift down.
    RemoveConfigKey(*doc, "registration/a[1]");
    // On a map the index is used as a key: m[2] removes the entry named "2", not the third one.
    RemoveConfigKey(*doc, "registration/m[2]");
    RemoveConfigKey(*doc, "registration/[0]");  // no name: nothing
    // An absent last name is ignored, as with the second removal of "oauth", but an index beyond
    // the end of an existing list raises.
    EXPECT_EQ(Thrown([&] { RemoveConfigKey(*doc, "registration/a[5]"); }),
              "'registration/a[5]' parameter is not found");
    // A parent that is absent raises too, and the error names the component that was not found,
    // "nothing", rather than the whole path.
    EXPECT_EQ(Thrown([&] { RemoveConfigKey(*doc, "nothing/zeromqgateway"); }),
              "'nothing' parameter is not found");
    // The empty list is stored as [] and so stays present in the file.
    SetConfigStringList(*doc, "empty", {});
    // Setting a path creates the map and the list on the way to it; index 1 then extends the list
    // that index 0 began.
    SetConfigString(*doc, "new/list[0]", "first");
    SetConfigString(*doc, "new/list[1]", "second");
    SetConfigBool(*doc, "flag", true);
    SetConfigInt(*doc, "version", 2);
    // The first call replaces a whole map by a scalar and the second replaces that scalar, so both
    // kinds of overwriting are covered.
    SetConfigString(*doc, "registration/m", "replaced?");
    SetConfigString(*doc, "registration/m", "scalar");
    SaveConfig(*doc);
    EXPECT_EQ(ReadYaml("var/vantel/reg.yml"),
              "{\"empty\": [], \"flag\": true, \"new\": {\"list\": [\"first\", \"second\"]}, "
              "\"registration\": {\"a\": [\"x\", \"z\"], \"m\": \"scalar\"}, \"version\": 2}\n");
    // The empty key stands for the root: removing it leaves the document in the same state as one
    // loaded from an absent file.
    RemoveConfigKey(*doc, "");
    EXPECT_TRUE(IsConfigMissing(*doc));
}

TEST_F(ConfigTest, SyntaxErrorNamesTheFile) {
    TestSupport::ShellOutput("mkdir -p " + FilePath("etc") + " && printf 'a: [1, 2\\n' > " +
                             FilePath("etc/vantel.yaml"));
    const std::string text = Thrown([] { LoadConfig("vantel"); });
    // rfind with position 0 gives 0 only if the text starts with the given prefix. What the parser
    // says after it is left open.
    EXPECT_EQ(text.rfind("Failed to parse config at '" + FilePath("etc/vantel.yaml") +
                             "' with error: ",
                         0),
              0u)
        << text;
}

TEST_F(ConfigTest, OldRegistrationLayoutsLoadAndSaveAsVersion2) {
    WriteYaml("var/vantel/reg.yml",
              "{\"id\": \"agent-0\", \"registration\": {\"iscloud\": True, \"server\": \"https://s\","
              " \"zeromqgateway\": {\"addresses\": [\"tcp://a:1\", \"tcp://b:2\"], \"publickey\":"
              " \"gwkey\"}, \"zeromqclient\": {\"publickey\": \"agentkey\"}, \"deploymenttag\":"
              " \"tag\"}, \"oauth\": {\"idp\": {\"addr\": \"https://idp\", \"name\": \"idpname\"},"
              " \"client\": {\"id\": \"cid\", \"secret\": \"csecret\"}}}");
    StoredRegistration reg;
    // With no version key the gateway and agent keys are found under "zeromqgateway" and
    // "zeromqclient". Version 1 below keeps them under "metadata" and "client_metadata" instead.
    reg.Load();
    EXPECT_TRUE(reg.cloud);
    EXPECT_EQ(reg.server, "https://s");
    EXPECT_EQ(reg.zmqGatewayAddresses, (std::vector<std::string>{"tcp://a:1", "tcp://b:2"}));
    EXPECT_EQ(reg.zmqGatewayPublicKey, "gwkey");
    EXPECT_EQ(reg.zmqAgentPublicKey, "agentkey");
    EXPECT_EQ(reg.oauthClientId, "cid");
    EXPECT_EQ(reg.agentId, "agent-0");

    WriteYaml("var/vantel/reg.yml",
              "{\"version\": 1, \"id\": \"agent-1\", \"registration\": {\"server\": \"https://s1\","
              " \"metadata\": {\"zmq_gateway\": {\"addresses\": [\"tcp://c:3\"], \"public_key\":"
              " \"gw1\"}}, \"client_metadata\": {\"zmq_agent_public_key\": \"ak1\"}}, \"oauth\":"
              " {\"client\": {\"id\": \"cid1\", \"secret\": \"sec1\"}}}");
    // The mode is changed to something other than that of a fresh file, so the check after the
    // save can show that an existing file keeps its own.
    TestSupport::ShellOutput("chmod 0640 " + FilePath("var/vantel/reg.yml"));
    // The same object is loaded again on purpose: the first file set cloud, the tag and the idp
    // values, which this one lacks. The save below writes them as false and empty, so Load must
    // reset what it does not find.
    reg.Load();
    EXPECT_EQ(reg.zmqGatewayAddresses, (std::vector<std::string>{"tcp://c:3"}));
    EXPECT_EQ(reg.zmqGatewayPublicKey, "gw1");
    EXPECT_EQ(reg.zmqAgentPublicKey, "ak1");
    EXPECT_EQ(reg.oauthClientId, "cid1");
    reg.zmqGatewayAddresses.clear();
    reg.Save();
    // With no addresses the "addresses" key is left out rather than written as an empty list. The
    // "oauth" part is gone from here too, as version 2 keeps it in oauth.yml.
    EXPECT_EQ(ReadYaml("var/vantel/reg.yml"),
              "{\"id\": \"agent-1\", \"registration\": {\"client_metadata\": "
              "{\"zmq_agent_public_key\": \"ak1\"}, \"clusterid\": \"\", \"deploymenttag\": \"\", "
              "\"iscloud\": false, \"metadata\": {\"zmq_gateway\": {\"public_key\": \"gw1\"}}, "
              "\"server\": \"https://s1\", \"tenantid\": \"\"}, \"version\": 2}\n");
    EXPECT_EQ(ReadYaml("var/vantel/oauth.yml"),
              "{\"client\": {\"id\": \"cid1\", \"secret\": \"sec1\"}, \"idp\": {\"addr\": \"\", "
              "\"name\": \"\"}}\n");
    // reg.yml existed and keeps its 0640, while oauth.yml is new and gets 0600.
    EXPECT_EQ(Mode("var/vantel/reg.yml"), 0640u);
    EXPECT_EQ(Mode("var/vantel/oauth.yml"), 0600u);
    StoredRegistration again;
    again.Load();
    EXPECT_TRUE(again.zmqGatewayAddresses.empty());
    EXPECT_EQ(again.oauthClientSecret, "sec1");
}

TEST_F(ConfigTest, FirstSaveMakesDirectoriesAndPrivateFiles) {
    StoredRegistration reg;
    // Loading with no file at all is allowed and leaves the fields empty.
    reg.Load();
    EXPECT_EQ(reg.server, "");
    reg.agentId = "id-1";
    reg.zmqGatewayAddresses = {"a", "b", "c"};
    reg.Save();
    EXPECT_EQ(Mode("var"), 0755u);
    EXPECT_EQ(Mode("var/vantel"), 0755u);
    EXPECT_EQ(Mode("var/vantel/reg.yml"), 0600u);
    EXPECT_EQ(Mode("var/vantel/oauth.yml"), 0600u);
    // Going from three addresses to one shows that a save replaces the list and does not merge
    // into it; a leftover "b" or "c" would appear in the loaded record.
    reg.zmqGatewayAddresses = {"only"};
    reg.Save();
    StoredRegistration loaded;
    loaded.Load();
    EXPECT_EQ(loaded.zmqGatewayAddresses, (std::vector<std::string>{"only"}));
    EXPECT_EQ(TestSupport::ShellOutput("ls -A " + FilePath("var/vantel")), "oauth.yml\nreg.yml\n");
}

TEST_F(ConfigTest, SaveFailureWhenTheDirectoryIsAFile) {
    // A regular file stands where the directory should be, so reaching reg.yml below it fails with
    // ENOTDIR. The save must report that and not remove the file to make room.
    TestSupport::ShellOutput("mkdir -p " + FilePath("var") + " && echo data > " +
                             FilePath("var/vantel"));
    StoredRegistration reg;
    reg.agentId = "x";
    const std::string text = Thrown([&] { reg.Save(); });
    EXPECT_EQ(text, "Failed to save config at '" + FilePath("var/vantel/reg.yml") +
                        "': Not a directory");
    EXPECT_EQ(ReadBytes("var/vantel"), "data\n");
}

TEST_F(ConfigTest, StoredProxyAndVantelConfig) {
    EXPECT_EQ(GetStoredHttpProxy(), "");
    WriteYaml("var/vantel/http-proxy.yaml", "{\"https-proxy\": \"h\", \"no-proxy\": [\"a\"]}");
    // Setting the proxy changes one key of an existing file: the other two keys must come through
    // untouched.
    SetStoredHttpProxy("http://proxy:3128");
    EXPECT_EQ(GetStoredHttpProxy(), "http://proxy:3128");
    EXPECT_EQ(ReadYaml("var/vantel/http-proxy.yaml"),
              "{\"http-proxy\": \"http://proxy:3128\", \"https-proxy\": \"h\", \"no-proxy\": "
              "[\"a\"]}\n");
    {
        // The constructor reads the file, so this object has to be built before etc/vantel.yaml is
        // written to show the defaults.
        VantelConfig defaults;
        EXPECT_TRUE(defaults.verifyTls && defaults.verifyHost && defaults.verifyPeer);
    }
    WriteYaml("etc/vantel.yaml",
              "{\"tls\": {\"insecure-skip-verify-host\": True}, \"env\": {\"http-proxy\": \"p\"}}");
    VantelConfig config;
    EXPECT_TRUE(config.verifyTls);
    // The key in the file has the opposite sense of the field: skip set to true gives verifyHost
    // false. The other two checks have no key here and keep their default of true.
    EXPECT_FALSE(config.verifyHost);
    EXPECT_TRUE(config.verifyPeer);
    EXPECT_EQ(config.httpProxy, "p");
}

// A process killed at any moment of a save leaves either the old or the new file.
TEST_F(ConfigTest, KilledSaverNeverLeavesAHalfFile) {
    StoredRegistration reg;
    reg.agentId = "start";
    // One complete save comes first, so that there is a file to read even if a child is killed
    // before its first save ends.
    reg.Save();
    for (int round = 0; round < 5; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StoredRegistration big;
            // A list of 400 addresses makes each save longer, which raises the chance that the
            // kill lands in the middle of one.
            for (int i = 0; i < 400; ++i) big.zmqGatewayAddresses.push_back("tcp://host:" + std::to_string(i));
            // The loop has no end, so the child cannot fall through into the rest of the test;
            // SIGKILL is what stops it.
            for (int i = 0;; ++i) {
                big.agentId = "agent-" + std::to_string(i);
                big.Save();
            }
        }
        // The delay grows by 20 ms a round, from 50 ms to 130 ms, so the kills land at different
        // points of the save loop.
        usleep(50000 + 20000 * round);
        kill(child, SIGKILL);
        // The child is reaped before the file is read, so nothing is still writing to it.
        waitpid(child, nullptr, 0);
        // A separate parser reads the result: a truncated file would either fail to parse or lack
        // the id.
        const std::string parsed = ReadYaml("var/vantel/reg.yml");
        EXPECT_NE(parsed.find("\"id\": \""), std::string::npos) << parsed.substr(0, 200);
    }
}

// The record as one line, to compare whole pairs.
std::string Summary(const StoredRegistration& reg) {
    std::string text = reg.server + "|" + reg.agentId + "|" + reg.idpAddress + "|" +
                       reg.oauthClientId + "|" + reg.oauthClientSecret + "|";
    for (const auto& address : reg.zmqGatewayAddresses) text += address + ",";
    return text;
}

// Starts from a fresh record each time, so no value of an earlier load can stand in for one that
// the files lack.
std::string LoadedSummary() {
    StoredRegistration reg;
    reg.Load();
    return Summary(reg);
}

// These are the values config_save_helper.cpp stores, in the order Summary joins them. A change to
// any of the three has to be made in the others as well.
constexpr char kNewPair[] =
    "https://new-server:9877|new-agent|https://new-idp|new-client|new-secret|"
    "tcp://new-gateway:1,tcp://new-gateway:2,";
constexpr char kOldPair[] = "https://old|old-agent|https://old-idp|old-client|old-secret|tcp://old:1,";

// A save failed or killed at each of its copies and renames (strace makes the system call fail
// or kills the saver as it enters it) leaves a pair that reads as the old registration or as
// the new one, never without the secret; the next save removes what the killed one left.
TEST_F(ConfigTest, FailedOrKilledSaveLeavesTheOldOrTheNewPair) {
    const std::string reg = FilePath("var/vantel/reg.yml");
    const std::string oauth = FilePath("var/vantel/oauth.yml");
    struct Case {
        std::string inject;  // strace's injection: syscall:what:when
        std::string printed; // by the saver; "" when it was killed
        const char* after;
    };
    // "when=N" picks the Nth call of that kind. The syncs come before the renames, so a failure at
    // any of the three syncs leaves the old pair. The renames follow the same order: reg with the
    // OAuth values in it, oauth, then reg without them. Once the first has succeeded, reg alone
    // holds the complete new record, so a save stopped at rename 2 or 3 reads as new even though
    // it reported an error.
    const Case cases[] = {
        // The copies are synced in the order reg (the layout that holds the OAuth values),
        // oauth, reg; a sanitizer's own writes make write calls no fit place to count.
        {"fsync:error=ENOSPC:when=1", "Failed to save config at '" + reg + "': No space left on device\n", kOldPair},
        {"fsync:error=ENOSPC:when=2", "Failed to save config at '" + oauth + "': No space left on device\n", kOldPair},
        {"fsync:error=EIO:when=3", "Failed to save config at '" + reg + "': Input/output error\n", kOldPair},
        {"rename:error=EIO:when=1", "Failed to save config at '" + reg + "': Input/output error\n", kOldPair},
        {"rename:error=EIO:when=2", "Failed to save config at '" + oauth + "': Input/output error\n", kNewPair},
        {"rename:error=EIO:when=3", "Failed to save config at '" + reg + "': Input/output error\n", kNewPair},
        {"fsync:signal=KILL:when=1", "", kOldPair},
        {"fsync:signal=KILL:when=2", "", kOldPair},
        {"fsync:signal=KILL:when=3", "", kOldPair},
        {"rename:signal=KILL:when=1", "", kOldPair},
        {"rename:signal=KILL:when=2", "", kNewPair},
        {"rename:signal=KILL:when=3", "", kNewPair},
    };
    // The old pair in the current layout and in the layout of version 1, where "reg" itself
    // holds the OAuth values and a mixed pair would lose them.
    const std::function<void()> oldPairs[] = {
        [] {
            StoredRegistration old;
            old.server = "https://old";
            old.agentId = "old-agent";
            old.idpAddress = "https://old-idp";
            old.oauthClientId = "old-client";
            old.oauthClientSecret = "old-secret";
            old.zmqGatewayAddresses = {"tcp://old:1"};
            old.Save();
        },
        [this] {
            WriteYaml("var/vantel/reg.yml",
                      "{\"version\": 1, \"id\": \"old-agent\", \"registration\": {\"server\": "
                      "\"https://old\", \"metadata\": {\"zmq_gateway\": {\"addresses\": "
                      "[\"tcp://old:1\"]}}}, \"oauth\": {\"idp\": {\"addr\": \"https://old-idp\"}, "
                      "\"client\": {\"id\": \"old-client\", \"secret\": \"old-secret\"}}}");
        },
    };
    for (size_t layout = 0; layout < std::size(oldPairs); ++layout) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.inject + " on layout " + std::to_string(layout));
            // Files left by the case before could add to or change the calls of this one and so
            // shift the count that "when" relies on.
            TestSupport::ShellOutput("rm -rf " + FilePath("var/vantel"));
            oldPairs[layout]();
            // Confirms that this layout really reads as the old pair; otherwise a result of "old"
            // below would mean nothing.
            ASSERT_EQ(LoadedSummary(), kOldPair);
            // The listing is taken per layout because it differs: the current one has both files,
            // that of version 1 has reg.yml alone, and a failed save must not leave an oauth.yml
            // there.
            const std::string oldFiles = TestSupport::ShellOutput("ls -A " + FilePath("var/vantel"));
            // The part before the first colon is the call to trace: "rename:error=EIO:when=2"
            // gives "rename".
            const std::string syscall = c.inject.substr(0, c.inject.find(':'));
            // The saver returns 1 after an error and ends by a signal when killed; the final
            // "true" gives the shell a status of 0 in both cases, and the printed text tells them
            // apart.
            const std::string printed = TestSupport::ShellOutput(
                // LeakSanitizer cannot run under ptrace: a sanitized saver checks no leaks here.
                "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=" + syscall + " -e inject=" + c.inject + " " +
                CONFIG_SAVE_HELPER + " " + Home() + " 2>/dev/null; true");
            EXPECT_EQ(printed, c.printed);
            EXPECT_EQ(LoadedSummary(), c.after);
            // This compares pointers, not text, which works because the table's entries point to
            // the very arrays kOldPair and kNewPair. A killed saver is left out, as it had no
            // chance to remove its copies.
            if (c.after == kOldPair && !c.printed.empty()) {  // a failed save removes its copies
                EXPECT_EQ(TestSupport::ShellOutput("ls -A " + FilePath("var/vantel")), oldFiles);
            }
            // Runs the saver again without strace, from whatever state the case left, which may be
            // reg still holding the OAuth values.
            EXPECT_EQ(TestSupport::ShellOutput(std::string(CONFIG_SAVE_HELPER) + " " + Home()),
                      "saved\n");
            EXPECT_EQ(LoadedSummary(), kNewPair);
            EXPECT_EQ(TestSupport::ShellOutput("ls -A " + FilePath("var/vantel")),
                      "oauth.yml\nreg.yml\n");
            // The finished pair keeps the secret in oauth.yml alone; finding it here would mean
            // that the last rename of reg was not made.
            EXPECT_EQ(ReadBytes("var/vantel/reg.yml").find("secret"), std::string::npos);
        }
    }
}

// Between its first two renames a save leaves "reg" in the layout that holds the OAuth secret:
// then it is no more readable than "oauth", however the two had been set.
TEST_F(ConfigTest, ASaveKilledWhileRegHoldsTheSecretLeavesItAsPrivateAsOauth) {
    StoredRegistration old;
    old.agentId = "old-agent";
    old.oauthClientSecret = "old-secret";
    old.Save();
    // The two modes differ, with reg the more open one: keeping 0644 while reg holds the secret
    // would let every user read it.
    ASSERT_EQ(chmod(FilePath("var/vantel/reg.yml").c_str(), 0644), 0);
    ASSERT_EQ(chmod(FilePath("var/vantel/oauth.yml").c_str(), 0640), 0);
    // Killing at the entry of the second rename stops the save with the first one done, so reg
    // already has the secret and oauth is still the old file.
    TestSupport::ShellOutput(
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=rename "
        "-e inject=rename:signal=KILL:when=2 " +
        std::string(CONFIG_SAVE_HELPER) + " " + Home() + " 2>/dev/null; true");
    // Makes sure the kill hit that moment; without the new secret in reg, the mode checked next
    // would prove nothing.
    ASSERT_NE(ReadBytes("var/vantel/reg.yml").find("new-secret"), std::string::npos)
        << ReadBytes("var/vantel/reg.yml");
    // reg came down from its own 0644 to the 0640 of oauth.
    EXPECT_EQ(Mode("var/vantel/reg.yml"), 0640u);
}

// A save removes the copies killed saves left, and only this user's: a file of that form that
// another user made stays.
TEST_F(ConfigTest, ASaveRemovesOnlyTheLeftCopiesOfThisUser) {
    StoredRegistration reg;
    reg.agentId = "agent";
    reg.Save();
    const std::string dir = FilePath("var/vantel");
    // The names have the form of a save's own copies: a dot, the file name, a dot and six
    // characters. Giving one of them to uid 65534 needs root.
    TestSupport::ShellOutput("cd " + dir + " && printf part > .reg.yml.Dead00 && "
                             "printf part > .oauth.yml.Dead00 && printf theirs > .reg.yml.User00 && "
                             "chown 65534:65534 .reg.yml.User00");
    reg.Save();
    // In the C locale names sort by byte value, so the dot file comes first whatever the machine's
    // language.
    EXPECT_EQ(TestSupport::ShellOutput("LC_ALL=C ls -A " + dir), ".reg.yml.User00\noauth.yml\nreg.yml\n");
}

// Neither a directory nor an unreadable file in the place of "oauth" lets a save replace
// "reg": the old pair stays and the error names the file.
TEST_F(ConfigTest, SaveThatCannotReplaceOauthKeepsBothFiles) {
    StoredRegistration old;
    old.agentId = "old-agent";
    old.oauthClientSecret = "old-secret";
    old.Save();
    const std::string reg = ReadBytes("var/vantel/reg.yml");
    StoredRegistration next;
    next.agentId = "new-agent";
    next.oauthClientSecret = "new-secret";

    // rename cannot put a file over a directory, so replacing oauth is bound to fail. The save has
    // to find this out before it touches reg, or reg would already hold the new agent.
    TestSupport::ShellOutput("mv " + FilePath("var/vantel/oauth.yml") + " " + FilePath("saved") +
                             " && mkdir " + FilePath("var/vantel/oauth.yml"));
    EXPECT_EQ(Thrown([&] { next.Save(); }),
              "Failed to save config at '" + FilePath("var/vantel/oauth.yml") + "': Is a directory");
    EXPECT_EQ(ReadBytes("var/vantel/reg.yml"), reg);

    // The second obstacle is a regular file with a list left open. The error is one of parsing, so
    // a save reads the existing oauth.yml before it replaces anything.
    TestSupport::ShellOutput("rmdir " + FilePath("var/vantel/oauth.yml") +
                             " && printf 'client: [unclosed\\n' > " + FilePath("var/vantel/oauth.yml"));
    EXPECT_EQ(Thrown([&] { next.Save(); }).rfind("Failed to parse config at '" +
                                                  FilePath("var/vantel/oauth.yml") + "'", 0),
              0u);
    EXPECT_EQ(ReadBytes("var/vantel/reg.yml"), reg);
    // Neither of the two failed saves left a copy behind.
    EXPECT_EQ(TestSupport::ShellOutput("ls -A " + FilePath("var/vantel")), "oauth.yml\nreg.yml\n");
}

// Two processes saving at once never mix their pairs, and a load reads the pair of one save.
TEST_F(ConfigTest, ConcurrentSavesKeepPairsWhole) {
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StoredRegistration mine;
            mine.agentId = "agent-" + std::to_string(writer);
            // The secret ends in the same number as the id, so a reader can tell from one record
            // whether both halves came from the same writer.
            mine.oauthClientSecret = "secret-" + std::to_string(writer);
            try {
                for (int i = 0; i < 60; ++i) mine.Save();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
                // _exit ends the child at once, without running the exit handlers and buffered
                // output it inherited from the test program.
                _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (int i = 0; i < 200; ++i) {
        StoredRegistration seen;
        seen.Load();
        // Until the first save has landed there is no file and the id is empty, so there is no
        // pair to compare.
        if (seen.agentId.empty()) continue;
        // "agent-" is six characters long: "agent-1" gives "1", and the secret has to be
        // "secret-1".
        EXPECT_EQ(seen.oauthClientSecret, "secret-" + seen.agentId.substr(6)) << seen.agentId;
    }
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        // A child that caught an error from Save exits with 1, so this also shows that neither
        // writer failed while competing with the other.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    StoredRegistration last;
    last.Load();
    ASSERT_FALSE(last.agentId.empty());
    EXPECT_EQ(last.oauthClientSecret, "secret-" + last.agentId.substr(6));
    EXPECT_EQ(TestSupport::ShellOutput("ls -A " + FilePath("var/vantel")), "oauth.yml\nreg.yml\n");
}

// The settings directory (0755) and its files are open to every user, and so to their locks:
// no such lock stops a save or a load. The writers' lock beside the directory is a 0600 file of
// this user that nobody else can open.
TEST_F(ConfigTest, NoLockAnotherUserCanTakeStopsASaveOrALoad) {
    StoredRegistration first;
    first.agentId = "agent-1";
    first.oauthClientSecret = "secret-1";
    first.Save();
    // Other users must be able to pass through the home directory, or the holders running as uid
    // 65534 could not open the files they are to lock.
    ASSERT_EQ(chmod(Home().c_str(), 0755), 0);
    // A settings file the service made readable by all.
    WriteYaml("var/vantel/http-proxy.yaml", R"({"http-proxy": "http://old.example:3128"})");
    ASSERT_EQ(chmod(FilePath("var/vantel/http-proxy.yaml").c_str(), 0644), 0);
    using TestSupport::LockKind;
    struct Case {
        const char* relative;
        uid_t uid;
        LockKind kind;
    };
    // The registration files have mode 0600, so their locks are held by uid 0; the directory and
    // the proxy file, which everyone can read, are locked by uid 65534 as well.
    const Case cases[] = {
        {"var/vantel", 65534, LockKind::FlockShared},
        {"var/vantel", 65534, LockKind::FlockExclusive},
        {"var/vantel", 0, LockKind::FlockExclusive},
        {"var/vantel/http-proxy.yaml", 65534, LockKind::FcntlRead},
        {"var/vantel/http-proxy.yaml", 65534, LockKind::FlockExclusive},
        {"var/vantel/reg.yml", 0, LockKind::FlockExclusive},
        {"var/vantel/oauth.yml", 0, LockKind::FcntlRead},
    };
    int round = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(item.relative) + " " + TestSupport::LockKindName(item.kind) +
                     " by uid " + std::to_string(item.uid));
        TestSupport::LockHolder holder(FilePath(item.relative), item.uid, item.kind);
        // Without a lock really held, the save below would pass and show nothing.
        ASSERT_TRUE(holder.Held());
        // The secret is made from the whole id, so round 1 stores "secret-agent-1", which differs
        // from the "secret-1" of the first save although both ids are "agent-1".
        const std::string id = "agent-" + std::to_string(++round);
        // In a child that an alarm ends: a save that waited on the holder would never return.
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            // Nothing handles SIGALRM here, so after ten seconds it ends the child, and the parent
            // sees a signal instead of a hang.
            alarm(10);
            StoredRegistration mine;
            mine.agentId = id;
            mine.oauthClientSecret = "secret-" + id;
            mine.Save();
            SetStoredHttpProxy("http://proxy.example:3128");
            StoredRegistration seen;
            seen.Load();
            EXPECT_EQ(seen.agentId, id);
            EXPECT_EQ(seen.oauthClientSecret, "secret-" + id);
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << ": " << result.err;
    }
    // lstat does not follow links, so a symbolic link in this place would fail the check for a
    // regular file.
    struct stat st {};
    ASSERT_EQ(lstat(FilePath("var/.vantel.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The lock kind is the weakest one, yet the holder cannot take it: mode 0600 keeps uid 65534
    // from opening the file at all.
    TestSupport::LockHolder intruder(FilePath("var/.vantel.lock"), 65534, LockKind::FlockShared);
    EXPECT_FALSE(intruder.Held());
}

// Another save holding the writers' lock makes a save wait, saying so in the log, for a bounded
// time: it goes on once the holder ends, and fails naming the file when the holder stays. A load
// meanwhile needs no lock at all.
TEST_F(ConfigTest, ASaveWaitsForAnotherSaveForABoundedTime) {
    StoredRegistration first;
    first.agentId = "agent-1";
    first.Save();
    const std::string lock = FilePath("var/.vantel.lock");
    {
        TestSupport::LockHolder holder(lock, 0, TestSupport::LockKind::FlockExclusive);
        ASSERT_TRUE(holder.Held());
        StoredRegistration seen;
        // This load runs while the lock is held and in the test's own process, so it would block
        // here if it needed the lock.
        seen.Load();
        EXPECT_EQ(seen.agentId, "agent-1");
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            // A limit well above the 15 seconds expected below: it ends a save that waits forever
            // without cutting off one that gives up by itself.
            alarm(60);
            // The level the setup log takes.
            TestSupport::LibraryLogCapture log(kLogError);
            StoredRegistration mine;
            mine.agentId = "agent-2";
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Thrown([&] { mine.Save(); }),
                      "Failed to save config at '" + FilePath("var/vantel/reg.yml") +
                          "': " + std::strerror(ETIMEDOUT));
            // Only the lower bound is checked here; giving up at once would also end in an error
            // but fail this line.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
            // Two messages are expected: one for the waiting and, further down, one for giving up.
            EXPECT_NE(log.All().find("level=err; message=waiting for another process's save of "
                                     "the settings in '" + FilePath("var/vantel/") + "' to end"),
                      std::string::npos)
                << log.All();
            EXPECT_NE(log.All().find("level=err; message=another process kept the settings in '" +
                                     FilePath("var/vantel/") + "' locked"),
                      std::string::npos)
                << log.All();
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << ": " << result.err;
    }
    // The save that timed out left no copies next to the files.
    EXPECT_EQ(TestSupport::ShellOutput("ls -A " + FilePath("var/vantel")), "oauth.yml\nreg.yml\n");
    {
        TestSupport::LockHolder holder(lock, 0, TestSupport::LockKind::FlockExclusive);
        ASSERT_TRUE(holder.Held());
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Releasing after half a second is far inside the 15 seconds or more that a save
            // waits, so the save below should get the lock and finish.
            holder.Release();
        });
        StoredRegistration mine;
        mine.agentId = "agent-3";
        // Catching the exception here matters for the thread as well: leaving the block before
        // join would destroy a running std::thread, which ends the program.
        EXPECT_NO_THROW(mine.Save());
        // The thread uses holder by reference, so it has to finish before holder is destroyed at
        // the end of the block.
        releaser.join();
    }
    StoredRegistration seen;
    seen.Load();
    EXPECT_EQ(seen.agentId, "agent-3");
}

// A link or another user's file planted where the lock file goes is never followed nor used:
// the save fails and what the link names stays as it was.
TEST_F(ConfigTest, APlantedLockFileIsRefused) {
    TestSupport::ShellOutput("mkdir -p " + FilePath("var/vantel") + " && printf keep > " +
                             FilePath("victim"));
    struct Case {
        const char* plant;
    };
    // The links are relative to var, so "../victim" is the file in the home directory. The second
    // link points to nothing, and an open that creates files and follows links would make
    // "absent". A FIFO is the case where a plain open could block.
    const Case cases[] = {{"ln -s ../victim var/.vantel.lock"},
                          {"ln -s ../absent var/.vantel.lock"},
                          {"touch var/.vantel.lock && chown 65534:65534 var/.vantel.lock"},
                          {"mkfifo var/.vantel.lock && chown 65534:65534 var/.vantel.lock"},
                          {"mkdir var/.vantel.lock"}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.plant);
        // rm -rf removes the link itself and not what it names, so victim lasts through all the
        // rounds.
        TestSupport::ShellOutput("cd " + Home() + " && rm -rf var/.vantel.lock && " + item.plant);
        StoredRegistration mine;
        mine.agentId = "agent-1";
        // The reason after the path is left open.
        EXPECT_NE(Thrown([&] { mine.Save(); }).find("Failed to save config at '"), std::string::npos);
        EXPECT_EQ(ReadBytes("victim"), "keep");
        EXPECT_EQ(ReadBytes("absent"), "<missing>");
        // The lock comes first: a save that cannot have it writes no settings at all.
        EXPECT_EQ(ReadBytes("var/vantel/reg.yml"), "<missing>");
    }
}

}  // namespace
