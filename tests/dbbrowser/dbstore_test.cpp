// Saved connections in the vault: names, engines, sealed secrets kept or replaced, listing order,
// tombstones, the options column and the watcher's signature.
#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbstore.h"
#include "store/crypto.h"
#include "store/vault_fixture.h"

namespace vesk {
namespace {

// Checks how database connections are saved, read, listed, touched and deleted in an open vault,
// and how their options text is encoded and decoded. Each test builds metas with conn and saves
// them through putDBConn, which returns the stored meta with its id. Later saves pass that
// returned meta back, so its id points at the same row. secretsJson reads the sealed secrets
// column directly, which shows exactly which secret fields a save wrote, something getDBConn does
// not expose.
class DBStore : public test::OpenVaultTest {
protected:
    // A meta for project p1. An sqlite engine gets a file path as its database, because a blank
    // path fails on save for that engine.
    DBConnMeta conn(const std::string& name, const std::string& engine = "postgres") {
        DBConnMeta m;
        m.projectId = "p1";
        m.name = name;
        m.engine = engine;
        m.host = "db.example";
        m.database = engine == "sqlite" ? "/tmp/x.db" : "app";
        return m;
    }
    // Goes around getDBConn by opening the raw column with the vault. It returns "unopened" when
    // the seal does not open, and it assumes the row exists.
    std::string secretsJson(const std::string& id) {
        auto rows = v().db().query("SELECT secrets FROM db_connections WHERE id = ?", {SqlArg(id)});
        auto plain = v().open((*rows)[0].text(0));
        return plain ? *plain : "unopened";
    }
};

// Each case pairs a name, engine and database with the expected error, where an empty want means
// the save succeeds. "  Main db  " is stored as "Main db". A blank name, the unknown engine
// "oracle" and a blank sqlite path all fail. " ~/a.db " is stored exactly as given, spaces
// included.
TEST_F(DBStore, SavingChecksNameEngineAndSqlitePath) {
    struct Case {
        std::string name, engine, database, want;
    } cases[] = {
        {"  Main db  ", "postgres", "", ""},
        {"   ", "postgres", "", "connection name must not be empty"},
        {"x", "oracle", "", "unknown database engine \"oracle\""},
        {"x", "sqlite", "   ", "sqlite connection needs a database file path"},
        {"x", "sqlite", " ~/a.db ", ""},
    };
    for (const auto& c : cases) {
        DBConnMeta m = conn(c.name, c.engine);
        m.database = c.database;
        // The host is cleared, so both successes show that no engine here requires a host.
        m.host = "";
        auto saved = putDBConn(v(), m, {});
        if (c.want.empty()) {
            ASSERT_TRUE(saved) << saved.error().message();
            EXPECT_EQ(saved->name, std::string(trimSpace(c.name)));
            EXPECT_EQ(saved->database, c.database); // stored untrimmed
            // With no id in the meta, the save makes a new row and hands back a 32-character id.
            EXPECT_EQ(saved->id.size(), 32u);
        } else {
            ASSERT_FALSE(saved) << c.name;
            EXPECT_EQ(saved.error().message(), c.want);
        }
    }
}

TEST_F(DBStore, SecretsAreSealedAndKeptWhenLeftEmpty) {
    auto saved = putDBConn(v(), conn("a"), {});
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->hasPassword);
    // A save without secrets seals an empty JSON object, and hasPassword is false.
    EXPECT_EQ(secretsJson(saved->id), "{}");

    // The four secret fields are, in order: password, SSH password, key passphrase and SSH key, as
    // the checks below read them back.
    ASSERT_TRUE(putDBConn(v(), *saved, {"pw", "sshpw", "phrase", "KEY"}));
    // Saving with all four empty keeps all four.
    ASSERT_TRUE(putDBConn(v(), *saved, {}));
    auto got = getDBConn(v(), saved->id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->meta.hasPassword);
    EXPECT_EQ(got->secrets.password, "pw");
    EXPECT_EQ(got->secrets.sshKey, "KEY");
    // Only a new SSH password replaces that one.
    ASSERT_TRUE(putDBConn(v(), *saved, {"", "new", "", ""}));
    got = getDBConn(v(), saved->id);
    EXPECT_EQ(got->secrets.password, "pw");
    EXPECT_EQ(got->secrets.sshPassword, "new");
    EXPECT_EQ(got->secrets.sshKeyPassphrase, "phrase");
    // Dropping the stored secrets replaces all four with the given ones.
    ASSERT_TRUE(putDBConn(v(), *saved, {"only", "", "", ""}, false));
    // After the save with false, the stored JSON holds only the one non-empty field. The empty
    // ones are not written at all.
    got = getDBConn(v(), saved->id);
    EXPECT_EQ(secretsJson(saved->id), R"({"password":"only"})");
    // Lists never carry secrets, only whether a password is stored.
    auto list = listDBConns(v(), "p1");
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)[0].hasPassword);
    // Turning a listed meta into JSON never includes the password text.
    EXPECT_EQ(dumpJson(Json((*list)[0])).find("only"), std::string::npos);
}

// Saving over an existing id updates that row. The project stays p1 even though p2 was passed,
// while lastOpenedAt takes the caller's 77. An id with no row fails instead of inserting one, so
// the total stays at 1.
TEST_F(DBStore, SavingOverAnIdKeepsTheProjectAndNeedsTheRow) {
    auto saved = putDBConn(v(), conn("a"), {"pw", "", "", ""});
    ASSERT_TRUE(saved);
    DBConnMeta moved = *saved;
    moved.projectId = "p2";
    moved.lastOpenedAt = 77;
    auto again = putDBConn(v(), moved, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->lastOpenedAt, 77); // whatever the caller passed
    EXPECT_EQ(listDBConns(v(), "p2")->size(), 0u);
    EXPECT_EQ(listDBConns(v(), "p1")->size(), 1u);

    DBConnMeta ghost = conn("g");
    ghost.id = "0123456789abcdef0123456789abcdef";
    auto res = putDBConn(v(), ghost, {});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "no such database connection");
    EXPECT_EQ(listAllDBConns(v())->size(), 1u);
}

// Names are compared without regard to case. "Alpha" and "alpha" both come first, and their order
// between each other is not checked. p2's "zeta" appears only in the full list. An unknown project
// gives an empty list, not an error.
TEST_F(DBStore, ListsOrderNamesWithoutCaseAndTouchLeavesUpdatedAt) {
    for (auto name : {"beta", "Alpha", "alpha", "Gamma"}) ASSERT_TRUE(putDBConn(v(), conn(name), {}));
    auto other = conn("zeta");
    other.projectId = "p2";
    ASSERT_TRUE(putDBConn(v(), other, {}));
    auto list = listDBConns(v(), "p1");
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (auto& c : *list) names.push_back(c.name);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_TRUE(equalFoldAscii(names[0], "alpha") && equalFoldAscii(names[1], "alpha"));
    EXPECT_EQ(names[2], "beta");
    EXPECT_EQ(names[3], "Gamma");
    EXPECT_EQ(listAllDBConns(v())->size(), 5u);
    EXPECT_TRUE(listDBConns(v(), "nobody")->empty());

    const auto& first = (*list)[0];
    EXPECT_EQ(first.lastOpenedAt, 0);
    // The signature is taken before the touch. The clock then moves 30 seconds, so lastOpenedAt
    // becomes updatedAt + 30. updatedAt and the signature stay unchanged, so opening a connection
    // does not show up as a change to the watcher.
    std::string sig = *dbConnsSignature(v());
    clock.advance(std::chrono::seconds(30));
    touchDBConnOpened(v(), first.id);
    auto got = getDBConn(v(), first.id);
    EXPECT_EQ(got->meta.lastOpenedAt, first.updatedAt + 30);
    EXPECT_EQ(got->meta.updatedAt, first.updatedAt);
    EXPECT_EQ(*dbConnsSignature(v()), sig); // the watcher does not see a touch
}

// A second delete of the same id still succeeds and adds no second tombstone. The one tombstone
// records the id, project p1 and the kind "db_connection".
TEST_F(DBStore, DeleteLeavesOneTombstone) {
    auto saved = putDBConn(v(), conn("a"), {});
    ASSERT_TRUE(saved);
    ASSERT_TRUE(deleteDBConn(v(), saved->id));
    ASSERT_TRUE(deleteDBConn(v(), saved->id));
    auto rows = v().db().query("SELECT client_id, project_id, kind FROM tombstones");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].text(0), saved->id);
    EXPECT_EQ((*rows)[0].text(1), "p1");
    EXPECT_EQ((*rows)[0].text(2), "db_connection");
    // A deleted id gives the same error as an id that never existed.
    EXPECT_EQ(getDBConn(v(), saved->id).error().message(), "no such database connection");
}

// The row's secrets are replaced by a seal made under a different 32-byte key. Listing still works
// but reports no password. Get and save fail because the secrets do not open, and delete still
// succeeds, so such a row can still be removed.
TEST_F(DBStore, SecretsSealedUnderAnotherKey) {
    auto saved = putDBConn(v(), conn("a"), {"pw", "", "", ""});
    ASSERT_TRUE(saved);
    auto foreign = gcmSeal(std::string(32, 'k'), R"({"password":"x"})");
    ASSERT_TRUE(v().db().exec("UPDATE db_connections SET secrets = ? WHERE id = ?", {blob(*foreign), saved->id}));
    auto list = listDBConns(v(), "p1");
    ASSERT_TRUE(list);
    EXPECT_FALSE((*list)[0].hasPassword);
    EXPECT_FALSE(getDBConn(v(), saved->id));
    EXPECT_FALSE(putDBConn(v(), *saved, {}));
    EXPECT_TRUE(deleteDBConn(v(), saved->id));
}

TEST_F(DBStore, OptionsColumn) {
    DBConnMeta m = conn("a");
    m.options.ssh.enabled = true;
    m.options.ssh.port = 2222;
    auto saved = putDBConn(v(), m, {});
    auto rows = v().db().query("SELECT options FROM db_connections");
    // Every option field is written, defaults included, in a fixed key order. An empty params map
    // is left out.
    EXPECT_EQ((*rows)[0].text(0),
              R"({"tls":{"mode":"","caCertPath":"","clientCertPath":"","clientKeyPath":""},"ssh":{"enabled":true,"host":"",)"
              R"("port":2222,"user":"","auth":"","keyPath":"","hostFingerprint":""},"color":"","readOnly":false})");
    // Decoding never fails. Unknown keys are ignored. Non-JSON or empty text gives all defaults. A
    // field of the wrong type keeps its default: "yes" gives false and "22" gives 0. An ssh array
    // leaves the ssh fields at their defaults while readOnly is still read.
    struct Case {
        std::string text;
        bool readOnly;
        int sshPort;
    } cases[] = {
        {R"({"readOnly":true,"extra":1,"ssh":{"port":22,"future":"x"}})", true, 22},
        {"not json", false, 0},
        {R"({"readOnly":"yes","ssh":{"port":"22"}})", false, 0},
        {R"({"readOnly":true,"ssh":[]})", true, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        DBConnOptions o = decodeDBConnOptions(c.text);
        EXPECT_EQ(o.readOnly, c.readOnly) << c.text;
        EXPECT_EQ(o.ssh.port, c.sshPort) << c.text;
    }
    // A stored extra key is gone after the next save.
    ASSERT_TRUE(v().db().exec("UPDATE db_connections SET options = ?", {R"({"extra":1,"color":"red"})"}));
    // The known key color is read from the hand-written column. The save that follows re-encodes
    // the decoded struct, which removes "extra".
    auto got = getDBConn(v(), saved->id);
    EXPECT_EQ(got->meta.options.color, "red");
    ASSERT_TRUE(putDBConn(v(), got->meta, {}));
    rows = v().db().query("SELECT options FROM db_connections");
    EXPECT_EQ((*rows)[0].text(0).find("extra"), std::string::npos);
    m.options.params = {{"a", "b"}};
    // A non-empty params map is written as a JSON object.
    EXPECT_NE(encodeDBConnOptions(m.options).find(R"("params":{"a":"b"})"), std::string::npos);
}

// dbConnTargetChanged is true for a change to the engine, host, port, user, SSH host, SSH port,
// SSH user, TLS mode or any TLS file path. It is false for a database name change, and for setting
// the TLS mode to "prefer" when it was empty.
TEST_F(DBStore, TargetChangesThatDropSecrets) {
    DBConnMeta base = conn("a");
    base.port = 5432;
    base.username = "u";
    base.options.ssh.host = "jump";
    struct Case {
        const char* what;
        void (*change)(DBConnMeta&);
        bool changed;
    } cases[] = {
        {"nothing", [](DBConnMeta&) {}, false},
        {"database name", [](DBConnMeta& m) { m.database = "other"; }, false},
        {"tls mode", [](DBConnMeta& m) { m.options.tls.mode = "require"; }, true},
        {"tls mode named as its default", [](DBConnMeta& m) { m.options.tls.mode = "prefer"; }, false},
        {"tls ca file", [](DBConnMeta& m) { m.options.tls.caCertPath = "/other/ca.pem"; }, true},
        {"tls client certificate", [](DBConnMeta& m) { m.options.tls.clientCertPath = "/other/c.pem"; }, true},
        {"tls client key", [](DBConnMeta& m) { m.options.tls.clientKeyPath = "/other/k.pem"; }, true},
        {"engine", [](DBConnMeta& m) { m.engine = "mysql"; }, true},
        {"host", [](DBConnMeta& m) { m.host = "evil.example"; }, true},
        {"port", [](DBConnMeta& m) { m.port = 6543; }, true},
        {"user", [](DBConnMeta& m) { m.username = "root"; }, true},
        {"ssh host", [](DBConnMeta& m) { m.options.ssh.host = "other"; }, true},
        {"ssh port", [](DBConnMeta& m) { m.options.ssh.port = 2200; }, true},
        {"ssh user", [](DBConnMeta& m) { m.options.ssh.user = "x"; }, true},
    };
    for (const auto& c : cases) {
        DBConnMeta next = base;
        c.change(next);
        EXPECT_EQ(dbConnTargetChanged(base, next), c.changed) << c.what;
    }
}

} // namespace
} // namespace vesk
