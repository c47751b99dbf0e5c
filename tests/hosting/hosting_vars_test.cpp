/*
 * Tests the hosting variables of an app environment: setting them from plain values or linked
 * secrets, listing where each came from, unsetting, unlinking, and the background re-seal that
 * resends a linked secret after its value changes. Before each test HostingVarsTest signs in,
 * creates the Shop project and registers the shop app for it. clusterVars reads back what the
 * cloud fixture holds for an environment. resealHost builds the host that checkHostingVars works
 * through: its spawned work runs on threads the fixture keeps, and each emitted change is recorded
 * under a mutex. Every checkHostingVars call is followed by joinAll, so the pass has finished
 * before its results are checked.
 */
#include <mutex>
#include <thread>

#include "hosting_fixture.h"
#include "store/secretactivity.h"

namespace vesk::test {
namespace {

class HostingVarsTest : public HostingTest {
protected:
    void SetUp() override {
        HostingTest::SetUp();
        signIn();
        repo = home() + "/shop";
        project = makeProject("Shop", repo);
        H("POST", "/apps", {{"name", "shop"}, {"mode", "always_on"}, {"size", "xs"}, {"project", project.id}});
    }
    nlohmann::json clusterVars(const std::string& env = "production") {
        return cloud->admin("GET", "/hosting/cluster")["shop"][env]["vars"];
    }
    HostingResealHost resealHost() {
        HostingResealHost h;
        h.config = srv->config.get();
        // Spawned work goes on a kept thread instead of a detached one, so joinAll can wait for
        // it; destroying a std::thread that is still joinable calls std::terminate.
        h.spawn = [this](std::function<void()> fn) { threads.emplace_back(std::move(fn)); };
        // Keeps only the app, the environment and the first changed name, e.g. "shop
        // production:T". The lock is needed because this runs on the spawned threads.
        h.emitted = [this](const std::string& app, const std::string& env, const std::vector<std::string>& names) {
            std::lock_guard lock(mu);
            emitted.push_back(app + " " + env + ":" + (names.empty() ? "" : names[0]));
        };
        return h;
    }
    void joinAll() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    void TearDown() override {
        // Joins first, so no spawned pass is still running when the base fixture tears the server
        // down.
        joinAll();
        HostingTest::TearDown();
    }

    std::string repo;
    Project project;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> emitted;
};

TEST_F(HostingVarsTest, SetLinkAndList) {
    Vault& v = *srv->vault;
    ASSERT_TRUE(putSecret(v, project.id, "DB_PASSWORD", "s3cret-value", ""));
    ASSERT_TRUE(putSecret(v, global().id, "API_KEY", "global-key", ""));
    Json out = call("hosting_env_set", {{"name", "shop"},
                                        {"environment", "production"},
                                        {"directory", repo},
                                        {"vars", {{{"name", "NODE_ENV"}, {"value", "production"}},
                                                  {{"name", "EMPTY"}, {"value", ""}},
                                                  {{"name", "DB_PASS"}, {"secret", "DB_PASSWORD"}},
                                                  {{"name", "API"}, {"secret", "API_KEY"}}}}});
    ASSERT_FALSE(out.contains("error")) << out.dump();
    // The reply lists the names sorted rather than in the order given, and EMPTY counts as set
    // even though its value is empty.
    EXPECT_EQ(out["set"], Json::parse(R"(["API","DB_PASS","EMPTY","NODE_ENV"])"));
    EXPECT_EQ(out["restarting"], false);
    auto cluster = clusterVars();
    EXPECT_EQ(cluster["NODE_ENV"], "production");
    EXPECT_EQ(cluster["EMPTY"], "");
    EXPECT_EQ(cluster["DB_PASS"], "s3cret-value");
    EXPECT_EQ(cluster["API"], "global-key");
    // The values never reach the service in the clear.
    for (const auto& e : logged("/v1/hosting")) EXPECT_EQ(e.dump().find("s3cret-value"), std::string::npos) << e.dump();

    Json list = call("hosting_env_list", {{"name", "shop"}, {"environment", "production"}});
    ASSERT_FALSE(list.contains("error")) << list.dump();
    // Each source records how the variable was made: the plain value for a setting, and only the
    // secret's key for a linked variable.
    EXPECT_EQ(list["sources"]["NODE_ENV"], Json::parse(R"({"setting":"production"})"));
    EXPECT_EQ(list["sources"]["DB_PASS"], Json::parse(R"({"secret":"DB_PASSWORD"})"));

    // The secret use is in the activity log.
    auto acts = secretActivity(v, project.id, 10);
    ASSERT_TRUE(acts);
    bool found = false;
    // found stays true once any entry matches. Linked variables appear in the entry as NAME=$KEY,
    // in the order they were given.
    for (const auto& a : *acts)
        found = found || dumpJson(Json(a)).find("hosting_env_set shop production DB_PASS=$DB_PASSWORD API=$API_KEY") !=
                             std::string::npos;
    EXPECT_TRUE(found);

    // Refusals before anything is sent.
    size_t before = logged("/v1/hosting/apps/shop/environments/production/vars").size();
    EXPECT_EQ(error("hosting_env_set", {{"name", "shop"}, {"environment", "production"}, {"directory", repo},
                                        {"vars", {{{"name", "A"}, {"value", "1"}}, {{"name", "A"}, {"value", "2"}}}}}),
              "A is given twice");
    EXPECT_EQ(error("hosting_env_set", {{"name", "shop"}, {"environment", "production"}, {"directory", repo},
                                        {"vars", {{{"name", "A"}}}}}),
              "A needs either secret, the key of a Vesk secret, or value, a plain value that is not secret");
    // The message names the project and Global, and lists the keys found in both, sorted.
    EXPECT_EQ(error("hosting_env_set", {{"name", "shop"}, {"environment", "production"}, {"directory", repo},
                                        {"vars", {{{"name", "A"}, {"secret", "NOPE"}}}}}),
              "no secret NOPE in Shop or Global (they have: API_KEY, DB_PASSWORD). Store it with add_secret; an empty "
              "value with a description makes a placeholder for the user to fill");
    // A secret with an empty value and a description is a placeholder, and linking a variable to
    // one is refused.
    ASSERT_TRUE(putSecret(v, project.id, "LATER", "", "fill me"));
    EXPECT_EQ(error("hosting_env_set", {{"name", "shop"}, {"environment", "production"}, {"directory", repo},
                                        {"vars", {{{"name", "A"}, {"secret", "LATER"}}}}}),
              "the secret LATER is a placeholder the user has not filled in yet; ask them to fill it in the Vesk app");
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/vars").size(), before);

    // Unset forgets the local record too.
    Json unset = call("hosting_env_unset", {{"name", "shop"}, {"environment", "production"}, {"names", {"EMPTY"}}});
    ASSERT_FALSE(unset.contains("error")) << unset.dump();
    // Four variables were set and EMPTY was removed, so three local rows remain.
    auto rows = hostingVarsOf(v, "shop", "production");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 3u);
}

TEST_F(HostingVarsTest, PageApplyUnlinkAndLinks) {
    Vault& v = *srv->vault;
    ASSERT_TRUE(putSecret(v, project.id, "TOKEN", "tok-1", ""));
    // Given as name, plain value, secret key. The value is nullopt and the secret is TOKEN, so T
    // is linked; on success the names that were applied are returned.
    auto names = HostingVarsApply(*srv->config, &v, project.id, "shop", "production",
                                  {HostingVarChange{"T", std::nullopt, "TOKEN"}}, {});
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, std::vector<std::string>{"T"});

    // Removals alone ask for no certificate.
    size_t sealings = logged("/v1/hosting/apps/shop/environments/production/sealing").size();
    auto removed = HostingVarsApply(*srv->config, &v, project.id, "shop", "production",
                                    {HostingVarChange{"X", "1", ""}}, {});
    ASSERT_TRUE(removed);
    auto only = HostingVarsApply(*srv->config, &v, project.id, "shop", "production", {}, {"X"});
    ASSERT_TRUE(only) << only.error().message();
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/sealing").size(), sealings + 1);
    // The last PATCH body carries only the list of names to remove.
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/vars").back()["body"], R"({"remove":["X"]})");

    // HostingLinksTo finds the variables linked to the project's TOKEN, which here is only T.
    auto uses = HostingLinksTo(*srv->config, &v, project.id, "TOKEN");
    ASSERT_TRUE(uses);
    ASSERT_EQ(uses->size(), 1u);
    EXPECT_EQ((*uses)[0].name, "T");

    // Unlinking an unchanged secret sends nothing and keeps the value out of the agents' sight.
    size_t patches = logged("/v1/hosting/apps/shop/environments/production/vars").size();
    // Unlinking turns T into a local setting that holds the secret's current value, tok-1. Because
    // the cluster already has that value, no request is sent.
    ASSERT_TRUE(HostingVarUnlink(*srv->config, &v, "shop", "production", "T"));
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/vars").size(), patches);
    auto rows = hostingVarsOf(v, "shop", "production");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].kind, "setting");
    EXPECT_EQ((*rows)[0].value, "tok-1");
    Json list = call("hosting_env_list", {{"name", "shop"}, {"environment", "production"}});
    // The list output does not show the value of a setting that came from a secret.
    EXPECT_EQ(list.dump().find("tok-1"), std::string::npos) << list.dump();
    // T is now a setting, so a second unlink fails.
    EXPECT_EQ(HostingVarUnlink(*srv->config, &v, "shop", "production", "T").error().message(),
              "T is not linked to a secret");
    // A null vault is reported as locked.
    EXPECT_EQ(HostingVars(nullptr, "shop", "production").error().message(), "the vault is locked");
}

TEST_F(HostingVarsTest, GlobalLinksShadowedByProjectSecrets) {
    Vault& v = *srv->vault;
    Project other = makeProject("Other", home() + "/other");
    ASSERT_TRUE(putSecret(v, global().id, "KEY", "g", ""));
    ASSERT_TRUE(HostingVarsApply(*srv->config, &v, project.id, "shop", "production",
                                 {HostingVarChange{"A", std::nullopt, "KEY"}}, {}));
    H("POST", "/apps", {{"name", "other"}, {"mode", "always_on"}, {"size", "xs"}, {"project", other.id}});
    ASSERT_TRUE(putSecret(v, other.id, "KEY", "own", ""));
    ASSERT_TRUE(HostingVarsApply(*srv->config, &v, other.id, "other", "production",
                                 {HostingVarChange{"B", std::nullopt, "KEY"}}, {}));
    // B in Other uses Other's own KEY, which shadows the Global KEY. Only shop's A therefore
    // counts as a use of the Global secret.
    auto uses = HostingLinksTo(*srv->config, &v, global().id, "KEY");
    ASSERT_TRUE(uses);
    ASSERT_EQ(uses->size(), 1u);
    EXPECT_EQ((*uses)[0].app, "shop");
}

TEST_F(HostingVarsTest, ResealAfterSecretChangeWithBackOff) {
    Vault& v = *srv->vault;
    // Putting the fake clock in the hosting timings lets the test step past the retry back-off
    // without waiting.
    FakeClock clock;
    HostingTimings t = hostingTimings();
    t.clock = &clock;
    setHostingTimings(t);
    auto id = putSecret(v, project.id, "TOKEN", "tok-1", "");
    ASSERT_TRUE(id);
    ASSERT_TRUE(HostingVarsApply(*srv->config, &v, project.id, "shop", "production",
                                 {HostingVarChange{"T", std::nullopt, "TOKEN"}}, {}));
    auto host = resealHost();
    checkHostingVars(&v, host); // the first pass seals nothing: nothing changed since
    joinAll();
    size_t patches = logged("/v1/hosting/apps/shop/environments/production/vars").size();

    // The same value saved again: a pass runs but sends nothing.
    ASSERT_TRUE(putSecret(v, project.id, "TOKEN", "tok-1", ""));
    checkHostingVars(&v, host);
    joinAll();
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/vars").size(), patches);

    // A new value is sealed and sent again.
    ASSERT_TRUE(putSecret(v, project.id, "TOKEN", "tok-2", ""));
    checkHostingVars(&v, host);
    joinAll();
    EXPECT_EQ(clusterVars()["T"], "tok-2");
    // Exactly one change was emitted: neither the first pass nor the save of the unchanged value
    // emitted anything.
    EXPECT_EQ(emitted, std::vector<std::string>{"shop production:T"});

    // A failed re-seal is retried only after a minute.
    cloud->admin("POST", "/faults", {{"path", "/v1/hosting/apps/shop/environments/production/vars"},
                                     {"method", "PATCH"}, {"status", 500}, {"code", "X"}, {"message", "down"}});
    ASSERT_TRUE(putSecret(v, project.id, "TOKEN", "tok-3", ""));
    checkHostingVars(&v, host);
    joinAll();
    size_t tries = logged("/v1/hosting/apps/shop/environments/production/vars").size();
    checkHostingVars(&v, host); // waits for its retry: a pass runs but skips the environment
    joinAll();
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/vars").size(), tries);
    cloud->admin("DELETE", "/faults");
    // 61 seconds is just past the minute of back-off. The fault was cleared first, so this retry
    // succeeds and the cluster gets tok-3.
    clock.advance(std::chrono::seconds(61));
    checkHostingVars(&v, host);
    joinAll();
    EXPECT_EQ(clusterVars()["T"], "tok-3");
    // A disabled secret leaves the variable as it is.
    auto sid = hostingSecrets(v, project.id, "");
    ASSERT_TRUE(sid);
    ASSERT_TRUE(setSecretDisabled(v, sid->at("TOKEN").id, true));
    size_t after = logged("/v1/hosting/apps/shop/environments/production/vars").size();
    checkHostingVars(&v, host);
    joinAll();
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/vars").size(), after);
    EXPECT_EQ(clusterVars()["T"], "tok-3");
}

} // namespace
} // namespace vesk::test
