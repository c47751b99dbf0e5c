// The page's database operations on App: sessions, windows, the first-use host-key pin, the
// saved-connection methods and the watcher's check of the table.
#include <sqlite3.h>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/bound/databases.h"
#include "dbbrowser/services.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/fake_shell.h"
#include "shell/watcher.h"
#include "store/config.h"
#include "store/keyring.h"
#include "store/vault.h"
#include "store/vault_sql.h"
#include "support/test_env.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Each test runs a started App on a FakeShell with a fresh keychain. TearDown shuts the App down
// and waits for its tasks before destroying it and the temporary home.
class DBApp : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The keychain is reset so that secrets from an earlier test cannot satisfy this one.
        resetKeychainForTests();
        app = std::make_unique<App>(&shell);
        ASSERT_TRUE(app->ServiceStartup());
        vault = *app->needVault();
    }
    // shutdown and waitTasks come before reset, so no background task is still running when the
    // App is destroyed.
    void TearDown() override {
        app->shutdown();
        app->waitTasks();
        app.reset();
        TempHomeTest::TearDown();
    }
    Result<Json> call(const std::string& name, Json args = Json::array()) {
        // Methods are looked up by the fnv1a32 hash of "App." + name, the way the page calls them.
        // The arguments are a JSON array of positional values.
        return callBound(*app, fnv1a32("App." + name), args);
    }
    // Counts every "db:changed" event the fake shell has received so far.
    size_t changes() { return shell.eventsNamed("db:changed").size(); }
    Vault& v() { return *vault; }
    // Makes a real SQLite file holding one table t(a INTEGER) and returns its absolute path.
    std::string sqliteFile(const std::string& name) {
        std::string path = home() + "/" + name;
        auto db = SqlDb::open(path);
        EXPECT_TRUE(db);
        (void)(*db)->exec("CREATE TABLE t (a INTEGER)");
        (*db)->close();
        return path;
    }
    test::FakeShell shell;
    std::unique_ptr<App> app;
    Vault* vault = nullptr;
};

TEST_F(DBApp, SavedConnectionsThroughThePage) {
    // A project with no saved connections yields null rather than an empty array.
    auto empty = call("ListDBConnections", Json::array({"p1"}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_null());
    Json meta = {{"id", ""}, {"projectId", "p1"}, {"name", "Files"}, {"engine", "sqlite"}, {"host", ""}, {"port", 0},
                 {"database", sqliteFile("a.db")}, {"username", ""},
                 {"options", {{"tls", Json::object()}, {"ssh", Json::object()}, {"color", "#ff0000"}, {"readOnly", true}}},
                 {"hasPassword", false}, {"updatedAt", 0}, {"lastOpenedAt", 0}};
    // The arguments are the record and three secrets, and the first secret is stored as the
    // password. An empty id makes a new record, and the returned record carries the new id.
    auto saved = call("SaveDBConnection", Json::array({meta, "pw", "", ""}));
    ASSERT_TRUE(saved) << saved.error().message();
    // One save through the page sends exactly one change event.
    EXPECT_EQ(changes(), 1u);
    std::string id = (*saved)["id"];
    // A stored SSH key is never changed from the page.
    auto withKey = getDBConn(v(), id);
    // The fourth secret slot is the SSH key. Saving with empty secrets, here and again through the
    // page, leaves the stored password and key in place.
    ASSERT_TRUE(putDBConn(v(), withKey->meta, {"", "", "", "KEY"}));
    ASSERT_TRUE(call("SaveDBConnection", Json::array({*saved, "", "", ""})));
    EXPECT_EQ(getDBConn(v(), id)->secrets.sshKey, "KEY");
    EXPECT_EQ(getDBConn(v(), id)->secrets.password, "pw");

    auto all = call("ListAllDBConnections");
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0]["options"]["color"], "#ff0000");
    // A record whose name is a number is refused.
    EXPECT_FALSE(call("SaveDBConnection", Json::array({Json::object({{"name", 1}}), "", "", ""})));

    ASSERT_TRUE(call("DeleteDBConnection", Json::array({id})));
    // Three events: two page saves and the delete. The direct putDBConn sent none.
    EXPECT_EQ(changes(), 3u);
    EXPECT_TRUE(call("ListDBConnections", Json::array({"p1"}))->is_null());
}

TEST_F(DBApp, FileSessionsAndWindows) {
    std::string path = sqliteFile("t.db");
    // The first argument is the window name, the second the file path. A file session has no
    // connection id and takes its name from the file name.
    auto info = call("DBConnectFile", Json::array({"db-file-x", path}));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ((*info)["connId"], "");
    EXPECT_EQ((*info)["name"], "t.db");
    EXPECT_EQ((*info)["engine"], "sqlite");
    EXPECT_EQ((*info)["defaultSchema"], "main");
    EXPECT_EQ((*info)["readOnly"], false);
    EXPECT_EQ((*info)["color"], "");
    EXPECT_FALSE(std::string((*info)["serverVersion"]).empty());
    EXPECT_EQ(app->db->count(), 1u);

    // Empty lists reach the page as null.
    std::string sid = (*info)["sessionId"];
    auto table = call("DBTableInfo", Json::array({sid, "main", "t"}));
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ((*table)["columns"].size(), 1u);
    // A table with no primary key, indexes or foreign keys gives null for each of them, not an
    // empty list.
    for (const char* key : {"primaryKey", "indexes", "foreignKeys"}) EXPECT_TRUE((*table)[key].is_null()) << key;
    auto query = call("DBQuery", Json::array({sid, "q1", "SELECT a FROM t", 0}));
    ASSERT_TRUE(query) << query.error().message();
    EXPECT_TRUE((*query)["results"][0]["rows"].is_null());
    EXPECT_TRUE((*query)["results"][0]["truncated"].is_null());

    auto missing = call("DBConnectFile", Json::array({"w", home() + "/none.db"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "database file: " + home() + "/none.db: no such file or directory");

    // One window per absolute path, however it is written.
    ASSERT_TRUE(call("OpenSQLiteFileWindow", Json::array({"~/t.db"})));
    ASSERT_TRUE(call("OpenSQLiteFileWindow", Json::array({path})));
    ASSERT_EQ(shell.opened.size(), 1u);
    const WindowOptions& w = shell.opened[0];
    std::string name = dbFileWindowName(path);
    // The window name is derived from the absolute path and is 20 characters long.
    EXPECT_EQ(name.size(), 20u);
    EXPECT_EQ(w.name, name);
    EXPECT_EQ(w.title, "t.db — Vesk");
    EXPECT_EQ(w.url, "/?win=db&wn=" + name + "&file=" + queryEscape(path));
    EXPECT_EQ(w.width, 1100);
    EXPECT_EQ(w.minHeight, 400);
    EXPECT_EQ(shell.windowCalls, std::vector<std::string>{"focus " + name});
    // A missing file opens no window and returns an error.
    EXPECT_FALSE(call("OpenSQLiteFileWindow", Json::array({home() + "/none.db"})));

    // Closing the window ends the sessions opened with its name.
    ASSERT_TRUE(call("DBConnectFile", Json::array({name, path})));
    ASSERT_TRUE(call("DBConnectFile", Json::array({name, path})));
    EXPECT_EQ(app->db->count(), 3u);
    shell.closeWindow(name);
    app->waitTasks();
    EXPECT_EQ(app->db->count(), 1u);
    ASSERT_TRUE(call("DBDisconnect", Json::array({(*info)["sessionId"]})));
    // Disconnecting a session that has already ended still succeeds.
    ASSERT_TRUE(call("DBDisconnect", Json::array({(*info)["sessionId"]}))); // ended already: nothing
    EXPECT_EQ(app->db->count(), 0u);
    EXPECT_EQ(app->db->get((*info)["sessionId"].get<std::string>()).error().message(), "no such database session");
}

TEST_F(DBApp, ConnectionWindowsAndLinks) {
    DBConnMeta m;
    m.projectId = "p1";
    m.name = "Orders db";
    m.engine = "sqlite";
    m.database = sqliteFile("o.db");
    auto saved = putDBConn(v(), m, {});
    ASSERT_TRUE(saved);
    int64_t updated = saved->updatedAt;
    // The link with a slash before "?" opens the same connection. Since the window already exists,
    // no second window is added.
    app->handleURL("vesk://db/conn?id=" + saved->id);
    app->handleURL("vesk://db/conn/?id=" + saved->id);
    ASSERT_EQ(shell.opened.size(), 1u);
    EXPECT_EQ(shell.opened[0].name, "db-" + saved->id);
    EXPECT_EQ(shell.opened[0].title, "Orders db — Vesk");
    EXPECT_EQ(shell.opened[0].url, "/?win=db&wn=db-" + saved->id + "&cid=" + saved->id);
    auto got = getDBConn(v(), saved->id);
    // Opening sets lastOpenedAt but leaves updatedAt unchanged.
    EXPECT_GT(got->meta.lastOpenedAt, 0);
    EXPECT_EQ(got->meta.updatedAt, updated);
    EXPECT_EQ(call("OpenDatabaseWindow", Json::array({"nope"})).error().message(), "no such database connection");

    // A file link opens its own window, next to the connection's.
    app->handleURL("vesk://db/file?path=" + queryEscape(m.database));
    EXPECT_EQ(shell.opened.size(), 2u);

    auto info = call("DBConnect", Json::array({"db-" + saved->id, saved->id}));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ((*info)["name"], "Orders db");
    EXPECT_EQ((*info)["connId"], saved->id);
    EXPECT_EQ((*info)["defaultSchema"], "main");
    EXPECT_EQ(call("DBConnect", Json::array({"w", "nope"})).error().message(), "no such database connection");
}

TEST_F(DBApp, ChooseSQLiteFile) {
    // An empty answer stands for a cancelled dialog. ChooseSQLiteFile returns "", and
    // ChooseAndOpen opens nothing, but both calls show a dialog.
    shell.fileAnswer = {};
    auto chosen = call("ChooseSQLiteFile");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "");
    ASSERT_TRUE(call("ChooseAndOpenSQLiteFile"));
    EXPECT_TRUE(shell.opened.empty());
    ASSERT_EQ(shell.fileDialogs.size(), 2u);
    EXPECT_EQ(shell.fileDialogs[0].title, "Choose SQLite database");
    EXPECT_EQ(shell.fileDialogs[0].filters[0].patterns, (std::vector<std::string>{"*.sqlite", "*.sqlite3", "*.db", "*.db3"}));
    shell.fileAnswer = {sqliteFile("c.db")};
    ASSERT_TRUE(call("ChooseAndOpenSQLiteFile"));
    EXPECT_EQ(shell.opened.size(), 1u);
}

TEST_F(DBApp, WatcherSeesWritesOfOtherProcesses) {
    // A whole pass of the watcher's own thread after this point: the one under way when it was
    // woken may have read before.
    auto pass = [&] {
        // passes() counts finished passes. Waiting for two passes ensures that at least one
        // started reading after the write.
        for (int i = 0; i < 2; i++) {
            auto n = app->watcher->passes();
            app->watcher->refresh();
            ASSERT_TRUE(test::eventually([&] { return app->watcher->passes() > n; }));
        }
    };
    pass();
    size_t before = changes();
    DBConnMeta m;
    m.projectId = "p1";
    m.name = "from the cli";
    m.engine = "postgres";
    // This writes straight into the vault, bypassing App, so only the watcher can raise the event.
    ASSERT_TRUE(putDBConn(v(), m, {})); // as another process would
    pass();
    EXPECT_EQ(changes(), before + 1);
    // A further pass with no new write sends no event.
    pass();
    EXPECT_EQ(changes(), before + 1);
}

TEST_F(DBApp, ShutdownEndsARunningStatement) {
    std::string path = sqliteFile("s.db");
    auto info = call("DBConnectFile", Json::array({"w", path}));
    ASSERT_TRUE(info);
    // The session's own database and base context are used, so closing sessions can cancel the
    // query.
    auto session = app->db->get((*info)["sessionId"].get<std::string>());
    ASSERT_TRUE(session);
    std::shared_ptr<dbSession> s = *session;
    std::string error;
    // A write that never ends: it holds the database's write lock from its first step.
    std::jthread runner([&] {
        auto rows = s->db->query(s->baseCtx, "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                                             "INSERT INTO t SELECT count(*) FROM r");
        error = rows ? "ran" : rows.error().message();
    });
    // It runs once another connection cannot take the write lock.
    auto running = [&] {
        // A separate connection tries BEGIN IMMEDIATE. SQLITE_BUSY means the runner holds the
        // write lock. On success, the probe rolls back so it never blocks the runner itself.
        sqlite3* probe = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(probe);
        return rc == SQLITE_BUSY;
    };
    EXPECT_TRUE(test::eventually(running)) << error;
    // closeAll must cancel the running statement through its context. The join happens before
    // error is read because the thread writes it.
    app->db->closeAll();
    runner.join();
    EXPECT_EQ(error, "cancelled");
}

TEST_F(DBApp, TestUsesTheStoredSecretsAndPin) {
    REQUIRE_SERVICES(s);
    DBConnMeta m;
    m.projectId = "p1";
    m.name = "pg";
    m.engine = "postgres";
    m.host = "127.0.0.1";
    m.port = s.port("PG_PORT");
    m.username = "u";
    m.database = "t";
    m.options.ssh = {.enabled = true, .host = s["SSH_HOST"], .port = s.port("SSH_PORT"), .user = s["SSH_USER"],
                     .auth = "key", .keyPath = s["SSH_KEY"],
                     .hostFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    auto saved = putDBConn(v(), m, {s["PG_PASSWORD"], "", "", ""});
    ASSERT_TRUE(saved);
    // The form sends the record back without the pin: the stored pin still holds.
    Json sent = Json(*saved);
    sent["options"]["ssh"]["hostFingerprint"] = "";
    auto r = call("TestDBConnection", Json::array({sent, "", "", ""}));
    ASSERT_TRUE(r);
    // The call itself succeeds and reports the failure in the result's "error" field. The stored
    // dummy pin was used, so the real host key counts as changed.
    EXPECT_NE(std::string((*r)["error"]).find("host key changed"), std::string::npos) << dumpJson(*r);
    // A record pointing at another SSH server is tested as given.
    ASSERT_TRUE(v().db().exec("UPDATE db_connections SET options = ?", {encodeDBConnOptions([&] {
                    DBConnOptions o = m.options;
                    o.ssh.host = "ssh.elsewhere";
                    return o;
                }())}));
    r = call("TestDBConnection", Json::array({sent, "", "", ""}));
    EXPECT_TRUE((*r)["ok"]) << dumpJson(*r);
    EXPECT_TRUE(std::string((*r)["serverVersion"]).starts_with("15."));
    // A record whose id no longer exists uses the given (empty) secrets.
    sent["id"] = "0123456789abcdef0123456789abcdef";
    sent["options"]["ssh"]["enabled"] = false;
    r = call("TestDBConnection", Json::array({sent, "", "", ""}));
    EXPECT_FALSE((*r)["ok"]);
}

TEST_F(DBApp, FirstTunnelledConnectPinsTheHostKey) {
    REQUIRE_SERVICES(s);
    DBConnMeta m;
    m.projectId = "p1";
    m.name = "pg";
    m.engine = "postgres";
    m.host = "127.0.0.1";
    m.port = s.port("PG_PORT");
    m.username = "u";
    m.database = "t";
    m.options.color = "#123456";
    m.options.ssh = {.enabled = true, .host = s["SSH_HOST"], .port = s.port("SSH_PORT"), .user = s["SSH_USER"],
                     .auth = "key", .keyPath = s["SSH_KEY_PASS"]};
    auto saved = putDBConn(v(), m, {s["PG_PASSWORD"], "", s["SSH_KEY_PASSPHRASE"], ""});
    ASSERT_TRUE(saved);
    // Only the pin may send "db:changed" here: the watcher would also notice these writes.
    if (app->watcher) app->watcher->close();
    size_t before = changes();
    auto info = call("DBConnect", Json::array({"db-" + saved->id, saved->id}));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ((*info)["defaultSchema"], "public");
    EXPECT_EQ((*info)["color"], "#123456");
    EXPECT_TRUE(std::string((*info)["serverVersion"]).starts_with("15."));
    // The first tunnelled connect records the server's fingerprint and sends exactly one event.
    // The stored secrets stay as they were.
    EXPECT_EQ(changes(), before + 1);
    auto got = getDBConn(v(), saved->id);
    EXPECT_EQ(got->meta.options.ssh.hostFingerprint, s["SSH_HOST_FINGERPRINT"]);
    EXPECT_EQ(got->secrets.password, s["PG_PASSWORD"]); // kept
    EXPECT_EQ(got->secrets.sshKeyPassphrase, s["SSH_KEY_PASSPHRASE"]);

    // The pin now matches, so a second connect writes nothing and sends no event.
    ASSERT_TRUE(call("DBConnect", Json::array({"db-" + saved->id, saved->id})));
    EXPECT_EQ(changes(), before + 1); // nothing more to pin

    // A wrong pin is stored with empty secrets, which keeps the password and passphrase.
    got->meta.options.ssh.hostFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    ASSERT_TRUE(putDBConn(v(), got->meta, {}));
    size_t sessions = app->db->count();
    auto refused = call("DBConnect", Json::array({"w", saved->id}));
    ASSERT_FALSE(refused);
    // The error names the fingerprint actually received. No session is left behind by the refused
    // connect.
    EXPECT_TRUE(refused.error().message().starts_with("SSH: host key changed: got " + s["SSH_HOST_FINGERPRINT"]));
    EXPECT_EQ(app->db->count(), sessions);
}

} // namespace
} // namespace vesk
