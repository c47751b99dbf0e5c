/*
 * Tests the hosting client against a fake cloud service held by the fixture. It covers the access
 * probe that sets a shared hosting flag, the generic request call with its method and path checks,
 * the tools an endpoint lists only when hosting is on, and the bodies each tool sends. It also
 * covers how project and global secrets merge. Each test calls HostingRequest or a tool and then
 * reads what reached the service through logged(path), whose entries carry the method, body, query
 * and status. Faults and scripted answers are set through cloud->admin before the call they should
 * affect, and "times" 1 limits a fault to one request, so later calls in the same test go through.
 */
#include "hosting_fixture.h"

namespace vesk::test {
namespace {

TEST_F(HostingTest, AccessProbe) {
    // No session: no answer and no request.
    auto none = hostingAccess();
    // Being signed out is not an error here: the outer result succeeds and holds false.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(logged("/v1/hosting/account").empty());

    signIn();
    auto yes = HostingAvailable();
    ASSERT_TRUE(yes) << yes.error().message();
    EXPECT_TRUE(*yes);
    // hostingOn() is the shared flag read with load(); a successful probe writes its answer into
    // it.
    EXPECT_TRUE(hostingOn().load());

    // A failing probe leaves the flag as it was and says what the service said.
    cloud->admin("POST", "/faults", {{"path", "/v1/hosting/account"}, {"status", 500}, {"code", "BOOM"},
                                     {"message", "hosting is down"}, {"times", 1}});
    // The fault set above answers 500 once, so only this probe fails and the next one reaches the
    // account again.
    auto failed = HostingAvailable();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "hosting is down");
    EXPECT_TRUE(hostingOn().load());

    // The account is switched off only now, so the flag stays true from the earlier probe until
    // this answer clears it.
    cloud->admin("POST", "/hosting/account", {{"email", "ann@example.com"}, {"hosting", false}});
    auto no = HostingAvailable();
    ASSERT_TRUE(no) << no.error().message();
    EXPECT_FALSE(*no);
    EXPECT_FALSE(hostingOn().load());
}

// Every case must fail before a request leaves. Methods are matched with case, and PUT is not
// among them. A path must start with a slash and hold no dot segments, backslashes or bad escapes,
// whether raw or percent-encoded in either letter case.
TEST_F(HostingTest, RequestRefusesBadMethodsAndPaths) {
    signIn();
    struct Case {
        const char* method;
        const char* path;
        const char* error;
    } cases[] = {
        {"get", "/apps", "unsupported method \"get\""},
        {"PUT", "/apps", "unsupported method \"PUT\""},
        {"", "/apps", "unsupported method \"\""},
        {"GET", "", "invalid hosting path \"\""},
        {"GET", "apps", "invalid hosting path \"apps\""},
        {"GET", "/apps/../account", "invalid hosting path \"/apps/../account\""},
        {"GET", "/apps/%2e%2e/account", "invalid hosting path \"/apps/%2e%2e/account\""},
        {"GET", "/apps/%2E./account", "invalid hosting path \"/apps/%2E./account\""},
        {"GET", "/apps/./x", "invalid hosting path \"/apps/./x\""},
        {"GET", "/apps/%2e/x", "invalid hosting path \"/apps/%2e/x\""},
        {"GET", "/apps\\x", "invalid hosting path \"/apps\\\\x\""},
        {"GET", "/apps/%5cx", "invalid hosting path \"/apps/%5cx\""},
        {"GET", "/apps/%zz", "invalid hosting path \"/apps/%zz\""},
    };
    // The expected message quotes the path with its backslash escaped, so "/apps\x" shows as
    // "/apps\\x".
    for (const auto& c : cases) {
        auto r = HostingRequest(c.method, c.path, "");
        ASSERT_FALSE(r) << c.method << " " << c.path;
        EXPECT_EQ(r.error().message(), c.error) << c.method << " " << c.path;
    }
    // This is checked once after the loop, so a stray request from any case fails here.
    EXPECT_TRUE(logged("/v1/hosting").empty()) << "a refused request reached the service";

    // A body that is not JSON is refused as well. Only the prefix of the message is fixed, so the
    // parser's wording after it may change.
    auto bad = HostingRequest("POST", "/apps", "{nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("invalid request body: ", 0), 0u) << bad.error().message();
}

TEST_F(HostingTest, RequestPassesThrough) {
    signIn();
    auto made = HostingRequest("POST", "/apps", R"({"size":"xs","name":"shop","mode":"always_on"})");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(parseJson(*made)->value("name", ""), "shop");
    // Members go out in sorted key order.
    auto sent = logged("/v1/hosting/apps");
    ASSERT_FALSE(sent.empty());
    // The body was given as size, name, mode and goes out as mode, name, size.
    EXPECT_EQ(sent[0]["body"], R"({"mode":"always_on","name":"shop","size":"xs"})");

    // A query is sent on; a segment with an escaped slash stays one segment.
    auto logs = HostingRequest("GET", "/apps/shop/environments/production/logs?tail=5", "");
    ASSERT_TRUE(logs) << logs.error().message();
    // The query is logged apart from the path, so the path entry holds no "?tail=5".
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/logs").back()["query"], "tail=5");
    // The call itself fails, but the logged entry shows that "%2F" passed the path check and went
    // out undecoded.
    auto odd = HostingRequest("GET", "/apps/a%2Fb", "");
    ASSERT_FALSE(odd);
    EXPECT_FALSE(logged("/v1/hosting/apps/a%2Fb").empty());

    // DELETE answers empty text whatever the body.
    auto del = HostingRequest("DELETE", "/apps/shop", "");
    ASSERT_TRUE(del) << del.error().message();
    EXPECT_EQ(*del, "");
}

// Signed out, the direct request and the hosting_apps tool give the same message, and nothing is
// sent.
TEST_F(HostingTest, NotSignedIn) {
    auto r = HostingRequest("GET", "/apps", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Vesk is not signed in to Vesk Cloud. Sign in under Settings, Cloud, then try again");
    EXPECT_EQ(error("hosting_apps"), r.error().message());
    EXPECT_TRUE(logged("/v1/hosting").empty());
}

TEST_F(HostingTest, ToolsOnlyWithHostingAndInOrder) {
    // Keeps only names that start with "hosting_", in the endpoint's own order.
    auto names = [](const mcp::Endpoint& e) {
        std::vector<std::string> out;
        for (const auto& t : e.tools())
            if (t.name.rfind("hosting_", 0) == 0) out.push_back(t.name);
        return out;
    };
    // endpoint(false) and endpoint(true) differ only in whether hosting is on, so their tool lists
    // and instructions can be compared directly.
    auto without = endpoint(false);
    EXPECT_TRUE(names(without).empty());
    EXPECT_EQ(without.instructions().find("hosting_"), std::string::npos);
    auto with = endpoint(true);
    // All eighteen hosting tools must appear in exactly this order.
    std::vector<std::string> want = {"hosting_prices", "hosting_quote", "hosting_apps", "hosting_app_create",
                                     "hosting_environment_create", "hosting_app_update", "hosting_deploy",
                                     "hosting_deploy_image", "hosting_promote", "hosting_status", "hosting_logs",
                                     "hosting_env_list", "hosting_env_set", "hosting_env_unset",
                                     "hosting_database_create", "hosting_database_update", "hosting_database_tunnel",
                                     "hosting_bucket_create"};
    EXPECT_EQ(names(with), want);
    EXPECT_EQ(with.tools().back().name, "hosting_bucket_create") << "hosting tools come last";
    // The hosting paragraph is a point of its own after the closing line.
    EXPECT_EQ(without.instructions().size(), 1597u);
    EXPECT_EQ(with.instructions().size(), 3366u);
    // The hosting text is appended as a new "- " point, so the longer text must start with the
    // whole shorter one.
    EXPECT_EQ(with.instructions().rfind(without.instructions() + "\n- Vesk hosting: deploy the user's web apps. ", 0), 0u);
    EXPECT_NE(with.instructions().find("hosting_environment_create adds a staging environment"), std::string::npos);
    // Every tool takes its own properties and no other: a misspelt one is refused by name before
    // the handler runs (signed out, a handler would answer that instead).
    for (const auto& t : with.tools()) EXPECT_EQ(t.inputSchema.value("additionalProperties", true), false) << t.name;
    // Card tools are checked as well, so the unknown-property check is not limited to hosting
    // tools. The hosting tools run signed out, so getting this message shows the refusal comes
    // before the handler.
    EXPECT_EQ(error("card_create", {{"title", "x"}, {"colour", "red"}}), "invalid arguments: unknown property \"colour\"");
    EXPECT_EQ(error("card_list", {{"bogus", 1}}), "invalid arguments: unknown property \"bogus\"");
    EXPECT_EQ(error("hosting_apps", {{"bogus", 1}}), "invalid arguments: unknown property \"bogus\"");
    EXPECT_EQ(error("hosting_prices", {{"app", "x"}}), "invalid arguments: unknown property \"app\"");
}

// Signs in and makes a project so that a directory or project name given to a tool can be resolved
// to the project's id.
TEST_F(HostingTest, ToolRequestBodies) {
    signIn();
    std::string repo = home() + "/shop";
    Project p = makeProject("Shop", repo);
    Json made = call("hosting_app_create", {{"name", "shop"}, {"mode", "always_on"}, {"size", "xs"},
                                            {"directory", repo}});
    ASSERT_FALSE(made.contains("error")) << made.dump();
    auto create = logged("/v1/hosting/apps");
    ASSERT_FALSE(create.empty());
    // The directory resolves to the project's id in the body, and the directory itself is not
    // sent.
    EXPECT_EQ(parseJson(create.back()["body"].get<std::string>())->value("project", ""), p.id);
    EXPECT_FALSE(parseJson(create.back()["body"].get<std::string>())->contains("directory"));
    EXPECT_EQ(error("hosting_app_create", {{"name", "x-app"}, {"mode", "always_on"}, {"size", "xs"},
                                           {"project", "Nowhere"}}),
              "an app belongs to a Vesk project: no project named \"Nowhere\"");

    // environment_create: the given members, and name "staging" whatever else is sent.
    Json env = call("hosting_environment_create", {{"name", "shop"}, {"size", "s"}, {"instances", 2}});
    ASSERT_FALSE(env.contains("error")) << env.dump();
    auto envs = logged("/v1/hosting/apps/shop/environments");
    // Unlike the sorted body of HostingRequest, the given members keep their order here, and name
    // is appended last.
    EXPECT_EQ(envs.back()["body"], R"({"size":"s","instances":2,"name":"staging"})");

    // app_update: only the members given; none gives an empty object.
    Json upd = call("hosting_app_update", {{"name", "shop"}, {"environment", "staging"}});
    ASSERT_FALSE(upd.contains("error")) << upd.dump();
    Json upd2 = call("hosting_app_update", {{"name", "shop"}, {"environment", "staging"}, {"port", 9000}});
    ASSERT_FALSE(upd2.contains("error")) << upd2.dump();
    auto patches = logged("/v1/hosting/apps/shop/environments/staging");
    ASSERT_GE(patches.size(), 2u);
    // The second-newest PATCH is the call with no changes, which sent "{}".
    EXPECT_EQ(patches[patches.size() - 2]["body"], "{}");
    EXPECT_EQ(patches.back()["body"], R"({"port":9000})");
    EXPECT_EQ(error("hosting_app_update", {{"name", "shop"}, {"environment", ""}}),
              "say which environment to change: production or staging");

    // Logs: tail only when positive; a build wins over an environment.
    EXPECT_FALSE(call("hosting_logs", {{"name", "shop"}, {"environment", "production"}, {"tail", 0}}).contains("error"));
    // A tail of 0 sends no query at all, rather than "tail=0".
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/logs").back()["query"], "");
    // With neither an environment nor a build, the tool refuses before sending.
    EXPECT_EQ(error("hosting_logs", {{"name", "shop"}}),
              "say which environment's logs to read, production or staging, or give a build");

    Json status = call("hosting_status", {{"name", "shop"}});
    EXPECT_TRUE(status.contains("builds")) << status.dump();
    EXPECT_EQ(status.value("name", ""), "shop");

    // bucket_create: the service's copy of the key for this computer is deleted (204, no body),
    // and the note does not say it was kept.
    Json bucket = call("hosting_bucket_create", {{"name", "shop"}, {"environment", "production"}, {"project", "Shop"}});
    ASSERT_FALSE(bucket.contains("error")) << bucket.dump();
    // Exactly one delete of the service's copy is made for this one create.
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/buckets/files/for-device").size(), 1u);
    EXPECT_EQ(bucket.value("note", "").find("still holds"), std::string::npos) << bucket.dump();
}

// The service drops its sealed copy of a new bucket's key with 204 and no body: a success.
TEST_F(HostingTest, BucketCreateDropsTheServicesCopy) {
    // The directory passed below must match this project's repo for the key to land in its vault.
    signIn();
    std::string repo = home() + "/files";
    makeProject("Files", repo);
    H("POST", "/apps", {{"name", "files-app"}, {"mode", "always_on"}, {"size", "xs"}});
    Json out = call("hosting_bucket_create", {{"name", "files-app"}, {"environment", "production"}, {"directory", repo}});
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["note"], "The bucket's key is in the project's Buckets, in the vault, and the app finds the bucket in "
                           "its variables. Its files are private: hand them out through signed links that expire.");
    auto dropped = logged("/v1/hosting/apps/files-app/environments/production/buckets/files/for-device");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0]["status"], 204);
    // Reading the bucket back shows the field the delete cleared is now empty.
    EXPECT_EQ(H("GET", "/apps/files-app/environments/production/buckets/files")["for_mac"], "");
}

// deploy_image waits on the rollout and answers with its final status and image.
TEST_F(HostingTest, DeployImageAndPromoteFollowTheRollout) {
    signIn();
    H("POST", "/apps", {{"name", "web-app"}, {"mode", "always_on"}, {"size", "xs"}, {"project", "p"}});
    Json r = call("hosting_deploy_image", {{"name", "web-app"}, {"environment", "production"}, {"image", "nginx:1"}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["status"], "running");
    EXPECT_EQ(r["image"], "nginx:1");
    EXPECT_EQ(error("hosting_deploy_image", {{"name", "web-app"}, {"environment", ""}, {"image", "x"}}),
              "say which environment to deploy to: production or staging");
    EXPECT_EQ(error("hosting_promote", {{"name", "web-app"}, {"from", ""}, {"to", "production"}}),
              "say which environment to promote from and which to: from staging to production");

    // A rollout that never settles ends at its deadline with the last status, without error.
    cloud->admin("POST", "/hosting/script", {{"rollouts", {"deploying"}}});
    // The timings are read, changed and written back so that the other fields keep their values,
    // and 30 ms keeps the wait short.
    HostingTimings t = hostingTimings();
    t.rolloutWait = std::chrono::milliseconds(30);
    setHostingTimings(t);
    Json slow = call("hosting_deploy_image", {{"name", "web-app"}, {"environment", "production"}, {"image", "nginx:2"}});
    ASSERT_FALSE(slow.contains("error")) << slow.dump();
    EXPECT_EQ(slow["status"], "deploying");
}

// A project secret overrides a global one with the same key, and keys that only the global set
// holds are kept.
TEST_F(HostingTest, SecretsOfProjectAndGlobal) {
    Vault& v = *srv->vault;
    Project p = makeProject("Shop", home() + "/shop");
    ASSERT_TRUE(putSecret(v, global().id, "SHARED", "from-global", ""));
    ASSERT_TRUE(putSecret(v, global().id, "ONLY_GLOBAL", "g", ""));
    ASSERT_TRUE(putSecret(v, p.id, "SHARED", "from-project", ""));
    auto s = hostingSecrets(v, p.id, global().id);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->at("SHARED").value, "from-project");
    EXPECT_EQ(s->at("ONLY_GLOBAL").value, "g");
    // A row that does not open is left out without a word.
    ASSERT_TRUE(v.db().exec("UPDATE secrets SET value = ? WHERE key = 'ONLY_GLOBAL'", {blob("garbage-bytes-here")}));
    // Passing the global id as both project and global reads only the global set, so SHARED must
    // come from there.
    auto again = hostingSecrets(v, global().id, global().id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->count("ONLY_GLOBAL"), 0u);
    EXPECT_EQ(again->at("SHARED").value, "from-global");
}

} // namespace
} // namespace vesk::test
