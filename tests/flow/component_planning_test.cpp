// The component operations of the installer state, made by the probe in the sandbox: the --id
// and --ud lists against the feature sets of install.xml, the availability rule of a fresh
// install, and the distribution packages planned against the sandbox's real dpkg and rpm.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer_fixture.h"

namespace {

using namespace InstallerTest;
using Names = std::vector<std::string>;

// RestorviaAgent is offered on a fresh install; StorageServer (kept only over an installed
// one) is not; dkms is a base feature.
const std::string kFeatures =
    Feature("RestorviaAgent") + Feature("StorageServer") + Feature("dkms", "basefeature=\"1\"");

class ComponentIdsTest : public Fixture {};

TEST_F(ComponentIdsTest, ListsAreSplitAtEveryCommaAndCheckedAsTheyCome) {
    const std::string probe = MakeProbe(InstallXml(kFeatures));
    const std::string bundle =
        MakeBundle({"RestorviaAgent", "StorageServer", "dkms", "BaseModule"});
    struct Case {
        std::string ids;
        const char* ud;
        bool explicitIds;
        std::string error;
        Names selected;
        Names install;
        Names remove;
    };
    const std::vector<Case> cases = {
        {"RestorviaAgent,,dkms",
         nullptr,
         true,
         "Unknown component id specified: ",
         {"RestorviaAgent"},
         {},
         {}},
        {"RestorviaAgent, dkms",
         nullptr,
         true,
         "Unknown component id specified:  dkms",
         {"RestorviaAgent"},
         {},
         {}},
        {"RestorviaAgent",
         "StorageServer,Gone",
         true,
         "Unknown uninstall component id specified: Gone",
         {"RestorviaAgent"},
         {},
         {"StorageServer"}},
        // Explicit ids: every set, base features included, without the availability rule.
        {"StorageServer,dkms,StorageServer",
         nullptr,
         true,
         "",
         {"StorageServer", "dkms", "StorageServer"},
         {"StorageServer", "dkms", "StorageServer"},
         {}},
        // The list of every selectable feature: each one is checked, StorageServer refused.
        {"RestorviaAgent,StorageServer",
         "dkms",
         false,
         "",
         {"RestorviaAgent", "StorageServer"},
         {"RestorviaAgent"},
         {"dkms"}},
        // The agent's feature is in every install: refused as soon as it is named.
        {"StorageServer",
         "dkms,RestorviaAgent",
         true,
         "Cannot remove RestorviaAgent with --ud: every install of the product installs it. "
         "Use --uninstall to remove the product.",
         {"StorageServer"},
         {},
         {"dkms"}},
        // A set both installed and removed would be erased and put back: refused.
        {"RestorviaAgent,dkms",
         "dkms",
         true,
         "Cannot remove dkms with --ud: the same run installs it.",
         {"RestorviaAgent", "dkms"},
         {"RestorviaAgent", "dkms"},
         {"dkms"}},
        // One selectable feature among the selected sets: no check.
        {"StorageServer,dkms",
         nullptr,
         false,
         "",
         {"StorageServer", "dkms"},
         {"StorageServer", "dkms"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        Env more = {{"PROBE_IDS", c.ids}, {"PROBE_EXPLICIT", c.explicitIds ? "1" : "0"}};
        if (c.ud) more.emplace_back("PROBE_UD", c.ud);
        const ProbeRun run = RunProbe(probe, "ids", Inputs(bundle, more));
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Error(), c.error);
        EXPECT_EQ(run.With("selected"), c.selected);
        EXPECT_EQ(run.With("install"), c.install);
        EXPECT_EQ(run.With("remove"), c.remove);
    }
}

class PlanRequiredPackagesTest : public Fixture {};

TEST_F(PlanRequiredPackagesTest, OnlyMissingPackagesArePlannedAndNothingRuns) {
    // YUM asks rpm: one package is in root's database.
    ASSERT_EQ(std::system(("rpm -i --force-debian --nodeps --dbpath /root/.rpmdb " +
                           std::string(FEATURE_PACKAGES) + "/FeatureF.rpm")
                              .c_str()),
              0);
    struct Case {
        std::string flags;
        std::string names;
        Names planned;
    };
    const std::vector<Case> cases = {
        {"LV_USE_APT_INSTALL", "coreutils,agenttest-missing,dpkg", {"agenttest-missing"}},
        {"LV_USE_APT_INSTALL", "", {}},
        {"LV_USE_YUM_INSTALL", "FeatureF,agenttest-missing", {"agenttest-missing"}},
        {"LV_USE_YUM_INSTALL", "", {}},
        // Without a second method nothing is planned.
        {"LV_MANUAL", "agenttest-missing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags + " " + c.names);
        const ProbeRun run = RunProbe(MakeProbe(InstallXml(""), c.flags), "plan",
                                      Inputs("", {{"PROBE_PLAN", c.names}}));
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.With("planned"), c.planned);
        // Planned, not installed: the tools only answered questions.
        EXPECT_EQ(run.log.find("apt-get --assume-yes install"), std::string::npos) << run.log;
        EXPECT_EQ(run.log.find("yum -y install"), std::string::npos) << run.log;
    }
    EXPECT_NE(std::system("dpkg -s agenttest-missing >/dev/null 2>&1"), 0);
}

}  // namespace
