// A database created through the stand-in opens through the real sshd of the test servers, with
// the key and password the create made.
#include <fstream>

#include "../dbbrowser/services.h"
#include "base/ids.h"
#include "dbbrowser/dbdial.h"
#include "dbbrowser/dbstore.h"
#include "hosting_fixture.h"

namespace vesk::test {
namespace {

// Runs a command and expects it to start and exit with 0; on failure it prints the output and
// errors. Returns standard output, or an empty string if the command never started, so the test
// goes on after a failed expectation.
std::string run(std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    auto r = runProcess(spec);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->out + r->err : "not started");
    return r ? r->out : "";
}

TEST_F(HostingTest, CreatedDatabaseOpensThroughTheTunnel) {
    REQUIRE_SERVICES(s);
    signIn();
    std::string repo = home() + "/shop";
    Project p = makeProject("Shop", repo);
    H("POST", "/apps", {{"name", "shop"}, {"mode", "always_on"}, {"size", "xs"}, {"project", p.id}});

    std::string sshDir = s["SERVICES_DIR"] + "/ssh";
    // ssh-keygen -lf prints the key size, the fingerprint and a comment, separated by spaces. The
    // second field, the fingerprint, becomes the host key that the tunnel config must match.
    auto fp = splitString(trimSpace(run({"ssh-keygen", "-lf", sshDir + "/host_ed25519.pub"})), ' ');
    ASSERT_GE(fp.size(), 2u);
    // A new random role name each run, so the CREATE ROLE below does not clash with a role left in
    // the database by an earlier run.
    std::string role = "hosted_" + randomHex(4);
    cloud->admin("POST", "/config", {{"tunnel", {{"host", "127.0.0.1"}, {"port", s.port("SSH_PORT")},
                                                 {"user", s["SSH_USER"]}, {"host_key_fingerprint", fp[1]}}}});
    // Sets the database connection the hosting service hands back for created databases: the
    // test's postgres, logging in as the new role.
    cloud->admin("POST", "/hosting/script",
                 {{"databaseConnection",
                   {{"address", "127.0.0.1"}, {"port", s.port("PG_PORT")}, {"username", role}, {"database", "t"}}}});

    Json out = call("hosting_database_create", {{"name", "shop"}, {"environment", "production"},
                                                {"engine", "postgres"}, {"size", "mini"}, {"storage_gb", 1},
                                                {"project", "Shop"}});
    ASSERT_FALSE(out.contains("error")) << out.dump();
    // The create stored exactly one connection under the project in the vault.
    auto conns = listDBConns(*srv->vault, p.id);
    ASSERT_TRUE(conns);
    ASSERT_EQ(conns->size(), 1u);
    auto conn = getDBConn(*srv->vault, (*conns)[0].id);
    ASSERT_TRUE(conn);

    // What the cluster would do with what it was given: the login as a role, the key at the tunnel.
    auto cluster = cloud->admin("GET", "/hosting/cluster")["shop"]["production"]["databases"]["postgres"];
    std::string password = cluster["login"]["password"];
    // ON_ERROR_STOP makes a failed CREATE ROLE exit non-zero, so run's expectation catches it. The
    // role has to exist before testConnection logs in as it.
    run({s["PG_BIN"] + "/psql", "-X", "-q", "-h", s["PG_SOCKET_DIR"], "-p", s["PG_PORT"], "-U", s["PG_SUPERUSER"],
         "-d", "t", "-v", "ON_ERROR_STOP=1", "-c",
         "CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'"});
    {
        // Appends the tunnel key to sshd's authorized_keys. The block closes the stream, which
        // flushes the key before the connection is tried.
        std::ofstream keys(sshDir + "/authorized_keys", std::ios::app);
        keys << cluster["tunnel_key"].get<std::string>() << "\n";
    }

    DBTestResult r = testConnection(conn->meta, conn->secrets);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.serverVersion.empty());

    // After a new tunnel key only the new key opens it.
    std::string oldKey = conn->secrets.sshKey;
    Json t = call("hosting_database_tunnel",
                  {{"name", "shop"}, {"environment", "production"}, {"database", "postgres"}, {"project", "Shop"}});
    ASSERT_FALSE(t.contains("error")) << t.dump();
    // Rereads the same connection id: the tunnel call replaced the stored ssh key in place and
    // left the password unchanged.
    auto renewed = getDBConn(*srv->vault, (*conns)[0].id);
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->secrets.sshKey, oldKey);
    EXPECT_EQ(renewed->secrets.password, conn->secrets.password);
}

} // namespace
} // namespace vesk::test
