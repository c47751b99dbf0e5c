/*
 * Tests the hosting database tools. Creating a database saves a connection holding a generated
 * password and an SSH tunnel key. Refusals restore the old connection or leave none, an update
 * waits until every instance is ready, and a tunnel call replaces only the key. The fixture's
 * SetUp signs in and makes the Shop project and an app named shop, so every test starts with them.
 * create() sends a standard create call that a test can extend, saved() finds a stored connection
 * by name, ignoring ASCII case, and publicOf checks a saved private key against the public half
 * the fake cluster holds.
 */
#include <regex>

#include "dbbrowser/dbstore.h"
#include "hosting_fixture.h"

namespace vesk::test {
namespace {

class HostingDatabasesTest : public HostingTest {
protected:
    void SetUp() override {
        HostingTest::SetUp();
        signIn();
        repo = home() + "/shop";
        project = makeProject("Shop", repo);
        H("POST", "/apps", {{"name", "shop"}, {"mode", "always_on"}, {"size", "xs"}, {"project", project.id}});
    }
    // The defaults ask for a 1 GB mini postgres in production for Shop; any key in extra
    // overwrites or adds to them.
    Json create(Json extra = Json::object()) {
        Json args{{"name", "shop"}, {"environment", "production"}, {"engine", "postgres"}, {"size", "mini"},
                  {"storage_gb", 1}, {"project", "Shop"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return call("hosting_database_create", args);
    }
    // Returns nullopt when listing fails or no name matches. The default name is the one create()
    // saves under.
    std::optional<DBConnWithSecrets> saved(const std::string& name = "shop production postgres") {
        auto conns = listDBConns(*srv->vault, project.id);
        if (!conns) return std::nullopt;
        for (const auto& c : *conns)
            if (equalFoldAscii(c.name, name)) return *getDBConn(*srv->vault, c.id);
        return std::nullopt;
    }
    // The public key line ssh-keygen derives from a private key block.
    std::string publicOf(const std::string& privateKey) {
        // The key goes into a file with mode 0600 because ssh-keygen will not read a private key
        // that others can read.
        std::string path = home() + "/tunnel_key";
        writeFile(path, privateKey);
        ::chmod(path.c_str(), 0600);
        ProcessSpec spec;
        spec.argv = {"ssh-keygen", "-y", "-f", path};
        auto r = runProcess(spec);
        EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : "");
        if (!r) return "";
        // "ssh-ed25519 <key> <comment>": the comment is the block's own.
        std::string line(trimSpace(r->out));
        // For "ssh-ed25519 <key> <comment>" the second space follows the key, so substr(0, second)
        // keeps the type and key, and the rest must be the comment.
        size_t second = line.find(' ', line.find(' ') + 1);
        EXPECT_EQ(line.substr(second == std::string::npos ? line.size() : second + 1), "vesk hosting tunnel");
        return line.substr(0, second);
    }

    std::string repo;
    Project project;
};

// A single create must answer ready, store the login locally and on the cluster, and send no
// password in the clear.
TEST_F(HostingDatabasesTest, CreateSavesTheConnectionAndSealsTheLogin) {
    Json out = create();
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["status"], "ready");
    EXPECT_EQ(out["database"], "postgres");
    EXPECT_EQ(out["variable"], "DATABASE_URL");
    EXPECT_EQ(out["saved_as"], "shop production postgres");

    auto conn = saved();
    ASSERT_TRUE(conn);
    // The generated password is exactly 32 letters or digits.
    EXPECT_TRUE(std::regex_match(conn->secrets.password, std::regex("[A-Za-z0-9]{32}"))) << conn->secrets.password;
    EXPECT_EQ(conn->meta.options.tls.mode, "require");
    EXPECT_TRUE(conn->meta.options.ssh.enabled);
    EXPECT_EQ(conn->meta.options.ssh.auth, "vault");
    EXPECT_EQ(conn->meta.host, out["connection"]["address"]);
    // The fake cluster's state is read back through admin to compare it with the local copy.
    auto cluster = cloud->admin("GET", "/hosting/cluster")["shop"]["production"];
    auto db = cluster["databases"]["postgres"];
    EXPECT_EQ(db["login"]["password"], conn->secrets.password);
    EXPECT_NE(db["url"].get<std::string>().find(conn->secrets.password), std::string::npos);
    // The URL carries the password and is set as the app's DATABASE_URL variable.
    EXPECT_EQ(cluster["vars"]["DATABASE_URL"], db["url"]);
    // The key block is a valid OpenSSH key whose public half the cluster holds.
    EXPECT_EQ(publicOf(conn->secrets.sshKey), db["tunnel_key"].get<std::string>());
    EXPECT_NE(conn->secrets.sshKey.find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
    // Nothing of the password went to the service in the clear.
    for (const auto& e : logged("/v1/hosting"))
        EXPECT_EQ(e.dump().find(conn->secrets.password), std::string::npos);
}

// A connection saved under the same name in other letter case is the one create works on. It is
// saved here with a colour and a host so that a later restore or reuse can be seen.
TEST_F(HostingDatabasesTest, RefusalPutsTheOldConnectionBack) {
    DBConnMeta old;
    old.projectId = project.id;
    old.name = "Shop Production Postgres";
    old.engine = "postgres";
    old.host = "old.example";
    old.options.color = "#ff0000";
    dbConnSecrets oldSecrets;
    oldSecrets.password = "the-old-password";
    oldSecrets.sshKey = "old key";
    auto made = putDBConn(*srv->vault, old, oldSecrets, false);
    ASSERT_TRUE(made);

    cloud->admin("POST", "/faults", {{"method", "POST"}, {"path", "/v1/hosting/apps/shop/environments/production/databases"},
                                     {"status", 409}, {"code", "DATABASE_EXISTS"}, {"message", "exists already"}, {"times", 1}});
    // The 409 fault makes the service refuse, and the service's message is passed through as the
    // error.
    EXPECT_EQ(error("hosting_database_create", {{"name", "shop"}, {"environment", "production"}, {"engine", "postgres"},
                                                {"size", "mini"}, {"storage_gb", 1}, {"project", "Shop"}}),
              "exists already");
    auto back = saved();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->meta.id, made->id);
    EXPECT_EQ(back->secrets.password, "the-old-password");
    EXPECT_EQ(back->secrets.sshKey, "old key");
    EXPECT_EQ(back->meta.host, "old.example");

    // Accepted: the same connection (its id and colour) gets the new login.
    Json out = create();
    ASSERT_FALSE(out.contains("error")) << out.dump();
    auto now = saved();
    ASSERT_TRUE(now);
    // The same id and colour mean the connection was updated in place rather than replaced.
    EXPECT_EQ(now->meta.id, made->id);
    EXPECT_EQ(now->meta.options.color, "#ff0000");
    EXPECT_NE(now->secrets.password, "the-old-password");

    // A refused create of a new connection leaves none behind.
    cloud->admin("POST", "/faults", {{"method", "POST"}, {"path", "/v1/hosting/apps/shop/environments/staging/databases"},
                                     {"status", 404}, {"code", "NOT_FOUND"}, {"message", "no staging"}, {"times", 1}});
    EXPECT_EQ(error("hosting_database_create", {{"name", "shop"}, {"environment", "staging"}, {"engine", "postgres"},
                                                {"size", "mini"}, {"storage_gb", 1}, {"project", "Shop"}}),
              "shop has no environment staging.");
    // The staging connection had no earlier version, so after the refusal nothing is saved.
    EXPECT_FALSE(saved("shop staging postgres"));
}

// Each refusal here comes from the service's answer or configuration, so no connection may be
// saved.
TEST_F(HostingDatabasesTest, RefusalsBeforeAnythingIsSaved) {
    // The script makes the service ask for login keys, and "host" is one the client does not know.
    cloud->admin("POST", "/hosting/script", {{"loginKeys", {"username", "host"}}});
    EXPECT_EQ(error("hosting_database_create", {{"name", "shop"}, {"environment", "production"}, {"engine", "postgres"},
                                                {"size", "mini"}, {"storage_gb", 1}, {"project", "Shop"}}),
              "vesk-api asks for a login key \"host\" this Vesk does not know; update Vesk");
    EXPECT_FALSE(saved());
    cloud->admin("POST", "/hosting/script", {{"loginKeys", {"username", "password"}}});
    // With known login keys, the next refusal comes from this tunnel configuration.
    cloud->admin("POST", "/config", {{"tunnel", {{"host", "127.0.0.1"}, {"port", 22}, {"user", "t"},
                                                 {"host_key_fingerprint", "MD5:aa:bb"}}}});
    EXPECT_EQ(error("hosting_database_create", {{"name", "shop"}, {"environment", "production"}, {"engine", "postgres"},
                                                {"size", "mini"}, {"storage_gb", 1}, {"project", "Shop"}}),
              "vesk-api did not say where its tunnel answers");
    EXPECT_FALSE(saved());
    // An empty environment is refused even with no project given.
    EXPECT_EQ(error("hosting_database_create", {{"name", "shop"}, {"environment", ""}, {"engine", "postgres"},
                                                {"size", "mini"}, {"storage_gb", 1}}),
              "say which environment the database is for: production or staging");
}

TEST_F(HostingDatabasesTest, UpdateWaitsForEveryInstance) {
    ASSERT_FALSE(create().contains("error"));
    // The first two answers have one of two instances ready and the third has both, so the tool
    // must poll until ready_instances equals instances.
    cloud->admin("POST", "/hosting/script",
                 {{"databaseUpdates",
                   {{{"status", "ready"}, {"instances", 2}, {"ready_instances", 1}},
                    {{"status", "ready"}, {"instances", 2}, {"ready_instances", 1}},
                    {{"status", "ready"}, {"instances", 2}, {"ready_instances", 2}}}}});
    // Counting the earlier entries makes reqs[gets] the first request of this update, which must
    // be the PATCH, before any polling.
    size_t gets = logged("/v1/hosting/apps/shop/environments/production/databases/postgres").size();
    Json out = call("hosting_database_update",
                    {{"name", "shop"}, {"environment", "production"}, {"database", "postgres"}, {"instances", 2}});
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["ready_instances"], 2);
    auto reqs = logged("/v1/hosting/apps/shop/environments/production/databases/postgres");
    EXPECT_EQ(reqs[gets]["method"], "PATCH");
    EXPECT_EQ(reqs[gets]["body"], R"({"instances":2})");
    // An update that names nothing to change is refused.
    EXPECT_EQ(error("hosting_database_update", {{"name", "shop"}, {"environment", "production"}, {"database", "postgres"}}),
              "give a new size, disk, number of instances or mode");
}

// A tunnel call makes a new key pair and keeps the password and TLS settings.
TEST_F(HostingDatabasesTest, TunnelReplacesOnlyTheKey) {
    ASSERT_FALSE(create().contains("error"));
    auto before = saved();
    ASSERT_TRUE(before);
    Json out = call("hosting_database_tunnel",
                    {{"name", "shop"}, {"environment", "production"}, {"database", "postgres"}, {"project", "Shop"}});
    ASSERT_FALSE(out.contains("error")) << out.dump();
    auto after = saved();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->secrets.password, before->secrets.password);
    EXPECT_EQ(after->meta.options.tls.mode, "require");
    EXPECT_NE(after->secrets.sshKey, before->secrets.sshKey);
    auto db = cloud->admin("GET", "/hosting/cluster")["shop"]["production"]["databases"]["postgres"];
    EXPECT_EQ(publicOf(after->secrets.sshKey), db["tunnel_key"].get<std::string>());

    // A refused key leaves the saved key as it was.
    cloud->admin("POST", "/faults", {{"method", "PUT"}, {"path", "/v1/hosting/**/tunnel"}, {"status", 400},
                                     {"code", "INVALID_KEY"}, {"message", "bad key"}, {"times", 1}});
    EXPECT_EQ(error("hosting_database_tunnel",
                    {{"name", "shop"}, {"environment", "production"}, {"database", "postgres"}, {"project", "Shop"}}),
              "bad key");
    // After the refused key, the saved key is still the one from the successful call.
    EXPECT_EQ(saved()->secrets.sshKey, after->secrets.sshKey);
    // An unknown database has no saved connection, and the message names the connection it looked
    // for.
    EXPECT_EQ(error("hosting_database_tunnel",
                    {{"name", "shop"}, {"environment", "production"}, {"database", "other"}, {"project", "Shop"}}),
              "Shop's Databases has no connection named \"shop production other\". A database's password is kept only "
              "with its connection, where hosting_database_create saved it");
}

} // namespace
} // namespace vesk::test
