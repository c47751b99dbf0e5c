#include <gtest/gtest.h>
#include <dirent.h>
#include <filesystem>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>

#include "base/files.h"
#include "base/ids.h"
#include "platform/keyring.h"
#include "store/crypto.h"
#include "store/keyring.h"
#include "store/secrets.h"
#include "store/vault.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

class VaultTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        resetKeychainForTests();
    }
    std::shared_ptr<Vault> open(std::optional<std::chrono::seconds> spacing = std::nullopt) {
        auto v = openVault({.clock = &clock, .backupSpacing = spacing});
        EXPECT_TRUE(v) << v.error().message();
        return v ? *v : nullptr;
    }
    std::string backups() const { return dataDir() + "/backups"; }
    std::vector<std::string> list(const std::string& dir) const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (auto* e = ::readdir(d))
                if (e->d_name[0] != '.') out.emplace_back(e->d_name);
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    FakeClock clock;
};

std::set<std::string> tableNames(Vault& v) {
    std::set<std::string> out;
    auto rows = v.db().query("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
    for (const auto& r : *rows) out.insert(r.text(0));
    return out;
}

// Opens a database file read-only and checks it is whole; returns the number of secrets.
int64_t checkDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string check;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM secrets", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(check, "ok") << path;
    return n;
}

bool fileContains(const std::string& path, std::string_view needle) {
    auto data = readFileCapped(path, 1u << 30);
    return data && data->find(needle) != std::string::npos;
}

} // namespace

TEST_F(VaultTest, FirstOpeningMakesKeyAndWholeSchema) {
    auto v = open();
    ASSERT_TRUE(v);
    EXPECT_FALSE(isDir(backups()));
    auto names = tableNames(*v);
    for (const char* t : {"secrets", "secrets_proj_key", "context_files", "ctx_proj_name", "context_versions",
                          "versions_file", "command_history", "cmdhist_time", "tombstones", "notes", "db_connections",
                          "dbconn_proj", "chats", "chat_messages", "chatmsg_chat", "documents", "documents_proj_doc",
                          "document_blob_trash", "secret_activity", "secret_activity_at", "secret_exposures",
                          "secret_exposures_open", "transcript_scans"})
        EXPECT_TRUE(names.contains(t)) << t;
    auto stored = systemCredentialStore().read(kAppIdentifier, kVaultKeyItem);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(isLowerHex(*stored, 64));
    EXPECT_EQ(hexEncode(v->key()), *stored);
    auto mode = v->db().query("PRAGMA journal_mode");
    EXPECT_EQ((*mode)[0].text(0), "wal");
    EXPECT_EQ((*v->db().query("PRAGMA busy_timeout"))[0].integer(0), 4000);
    v->close();
    auto again = open();
    EXPECT_EQ(again->key(), v->key());
}

TEST_F(VaultTest, MalformedKeyRefusesEveryOpening) {
    for (std::string bad : {std::string(62, 'a'), std::string(66, 'a'), std::string(64, 'z'), std::string("key")}) {
        ASSERT_TRUE(systemCredentialStore().write(kAppIdentifier, kVaultKeyItem, bad));
        auto v = openVault({.clock = &clock});
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error().message(), "stored vault key is malformed");
        EXPECT_EQ(*systemCredentialStore().read(kAppIdentifier, kVaultKeyItem), bad); // left as it is
    }
    // Upper-case hex is accepted.
    std::string key = randomBytes(32);
    std::string upper = hexEncode(key);
    for (auto& c : upper) c = char(toupper(c));
    ASSERT_TRUE(systemCredentialStore().write(kAppIdentifier, kVaultKeyItem, upper));
    auto v = open();
    EXPECT_EQ(v->key(), key);
}

TEST_F(VaultTest, LostKeyIsNotReplacedWhileSealedRowsExist) {
    {
        auto v = open();
        ASSERT_TRUE(putSecret(*v, "p1", "API_TOKEN", "value-sealed-with-old-key", ""));
        v->close();
    }
    ASSERT_TRUE(systemCredentialStore().remove(kAppIdentifier, kVaultKeyItem));
    auto v = openVault({.clock = &clock});
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is(errVaultKeyLost));
    EXPECT_TRUE(systemCredentialStore().read(kAppIdentifier, kVaultKeyItem).error().is(errCredentialNotFound));

    // With nothing sealed in it, a missing key is simply made.
    std::filesystem::remove_all(dataDir() + "/vault.db");
    std::filesystem::remove_all(dataDir() + "/vault.db-wal");
    std::filesystem::remove_all(dataDir() + "/vault.db-shm");
    EXPECT_TRUE(open());
}

TEST_F(VaultTest, TwelveOpeningsKeepTenValidBackups) {
    test::writeFile(dataDir() + "/backups/notes.txt", "keep me");
    for (int i = 0; i < 12; ++i) {
        auto v = open();
        ASSERT_TRUE(v);
        ASSERT_TRUE(putSecret(*v, "p1", "KEY_" + std::to_string(i), "value-" + std::to_string(i), ""));
        v->close();
        clock.advance(kVaultBackupSpacing);
    }
    auto files = list(backups());
    ASSERT_EQ(files.size(), 11u); // ten copies and the foreign file
    EXPECT_EQ(files.front(), "notes.txt");
    files.erase(files.begin());
    int64_t lastCount = 0;
    for (size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(files[i].starts_with("vault-") && files[i].ends_with(".db")) << files[i];
        // Each copy is a whole database holding what the vault held at that opening.
        int64_t n = checkDatabase(backups() + "/" + files[i]);
        EXPECT_EQ(n, lastCount + (i == 0 ? 2 : 1)) << files[i];
        lastCount = n;
    }
    // An opening with no change since the newest copy makes no new one.
    open()->close();
    clock.advance(kVaultBackupSpacing);
    open()->close();
    EXPECT_EQ(list(backups()).size(), 11u);
}

TEST_F(VaultTest, OldWalCopiesGoWithTheirStamp) {
    open()->close();
    ASSERT_TRUE(ensureDir(backups(), kPrivateDir));
    test::writeFile(backups() + "/vault-20000101-000000.db", "old");
    test::writeFile(backups() + "/vault-20000101-000000.db-wal", "old wal");
    for (int i = 0; i < 10; ++i) {
        auto v = open();
        ASSERT_TRUE(putSecret(*v, "p", "K" + std::to_string(i), "v", ""));
        v->close();
        clock.advance(kVaultBackupSpacing);
    }
    EXPECT_FALSE(fileExists(backups() + "/vault-20000101-000000.db"));
    EXPECT_FALSE(fileExists(backups() + "/vault-20000101-000000.db-wal"));
    EXPECT_EQ(list(backups()).size(), 10u);
}

TEST_F(VaultTest, OldSchemaIsMigrated) {
    // A database from before the sync columns and the later tables.
    std::string key = *loadOrMakeVaultKey(
        dataDir(), [](const std::string&) { return Result<bool>(true); }, [] { return Result<void>{}; });
    ASSERT_TRUE(ensureDir(dataDir()));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dataDir() + "/vault.db").c_str(), &db), SQLITE_OK);
    std::string sealed = *gcmSeal(key, "old-value");
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE secrets (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, key TEXT NOT NULL,"
                           " value BLOB NOT NULL, description TEXT NOT NULL DEFAULT '', disabled INTEGER NOT NULL"
                           " DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                           "CREATE TABLE context_files (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT"
                           " NULL, content BLOB NOT NULL, description TEXT NOT NULL DEFAULT '', disabled INTEGER NOT"
                           " NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                           "CREATE TABLE notes (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL,"
                           " content BLOB NOT NULL, sticky_path TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,"
                           " updated_at INTEGER NOT NULL, dirty INTEGER NOT NULL DEFAULT 1, client_id TEXT);"
                           "INSERT INTO notes (id, project_id, name, content, created_at, updated_at)"
                           " VALUES ('n1', 'p', 'N', x'00', 1, 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    for (const char* table : {"secrets", "context_files"}) {
        std::string sql = std::string("INSERT INTO ") + table + " VALUES ('id-" + table + "', 'p', 'K', ?, '', 0, 1, 1)";
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_blob(st, 1, sealed.data(), int(sealed.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);

    auto v = open();
    ASSERT_TRUE(v);
    for (const char* table : {"secrets", "context_files"}) {
        auto rows = *v->db().query(std::string("SELECT id, dirty, client_id FROM ") + table);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].integer(1), 1) << table;
        EXPECT_EQ(rows[0].text(2), rows[0].text(0)) << table;
    }
    auto note = *v->db().query("SELECT client_id, local_only, parent_cid, icon, sort_order FROM notes");
    EXPECT_EQ(note[0].text(0), "n1");
    EXPECT_EQ(note[0].integer(1), 0);
    EXPECT_EQ(*secretValueByKey(*v, "p", "K"), "old-value");
    // The fill runs at every opening: it searches the rows without a client id, never scans a table.
    for (const char* table : {"secrets", "context_files", "notes", "db_connections"}) {
        auto plan = *v->db().query(std::string("EXPLAIN QUERY PLAN UPDATE ") + table +
                                   " SET client_id = id WHERE client_id IS NULL");
        ASSERT_FALSE(plan.empty());
        EXPECT_TRUE(plan[0].text(3).starts_with("SEARCH")) << table << ": " << plan[0].text(3);
    }
    // An earlier version writes a row without a client id after this one filled them.
    ASSERT_TRUE(v->db().exec("INSERT INTO secrets (id, project_id, key, value, created_at, updated_at)"
                             " VALUES ('late', 'p', 'L', x'00', 1, 1)"));
    v->close();
    // Opening again: the ALTERs meet existing columns and opening still succeeds.
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->db().query("SELECT client_id FROM secrets WHERE id = 'late'")->at(0).text(0), "late");
}

TEST_F(VaultTest, PlaintextReachesNoFile) {
    const std::string value = "plain-secret-9f8e7d6c5b4a";
    {
        auto v = open();
        ASSERT_TRUE(putSecret(*v, "p", "DB_PASSWORD", value, "the db"));
        ASSERT_TRUE(addContext(*v, "p", "notes.md", "context " + value, ""));
        recordCommand(*v, "psql --password " + value, "/work", 0, 12);
        auto hist = searchCommands(*v, "psql", 10);
        ASSERT_EQ(hist.size(), 1u);
        EXPECT_EQ(hist[0].cmd, "psql --password ${DB_PASSWORD}");
        v->close();
    }
    clock.advance(1s);
    {
        auto v = open(); // makes a backup of the state above
        v->close();
    }
    int checked = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir())) {
        if (!e.is_regular_file()) continue;
        ++checked;
        EXPECT_FALSE(fileContains(e.path().string(), value)) << e.path();
    }
    EXPECT_GE(checked, 2);
    EXPECT_EQ(list(backups()).size(), 1u);
}

TEST_F(VaultTest, TombstonesPurgeAndMissingDirty) {
    auto v = open();
    std::string a = *putSecret(*v, "p", "A", "aaaa", "");
    std::string b = *putSecret(*v, "p", "B", "bbbb", "");
    std::string other = *putSecret(*v, "q", "A", "qqqq", "");
    std::string ctx = *addContext(*v, "p", "c", "one", "");
    ASSERT_TRUE(saveContext(*v, ctx, "two", "app"));
    v->recordTombstone("secrets", "secret", "nope");
    EXPECT_TRUE(v->db().query("SELECT * FROM tombstones")->empty());

    // markMissingDirty: clean rows the server lacks become dirty again.
    ASSERT_TRUE(v->db().exec("UPDATE secrets SET dirty = 0, client_id = id"));
    ASSERT_TRUE(v->db().exec("UPDATE context_files SET dirty = 1, client_id = id"));
    ASSERT_TRUE(v->db().exec("INSERT INTO notes (id, project_id, name, content, created_at, updated_at, dirty,"
                             " client_id, local_only) VALUES ('n1', 'p', 'n', x'00', 1, 1, 0, 'n1', 1),"
                             " ('n2', 'p', 'm', x'00', 1, 1, 0, 'n2', 0)"));
    EXPECT_EQ(v->markMissingDirty("p", {b}), 2); // secret A and note n2; B is on the server, n1 local
    EXPECT_EQ(v->markMissingDirty("p", {}), 1);  // now only B is clean

    ASSERT_TRUE(deleteSecret(*v, a));
    ASSERT_TRUE(v->db().exec("UPDATE secrets SET client_id = 'shared-cid' WHERE id = ?", {b}));
    ASSERT_TRUE(deleteSecret(*v, b));
    auto tomb = *v->db().query("SELECT client_id, project_id, kind FROM tombstones ORDER BY client_id");
    ASSERT_EQ(tomb.size(), 2u);
    EXPECT_EQ(tomb[1].text(0), "shared-cid");
    EXPECT_EQ(tomb[1].text(2), "secret");

    // purgeProject removes the project's rows and document folders, and nothing of others.
    ASSERT_TRUE(v->db().exec("INSERT INTO documents (id, project_id, doc_id, url, source, seen_at, created_at,"
                             " updated_at) VALUES ('d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1', 'p', 'file-d1', '', 'file', 1, 1, 1),"
                             " ('d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2', 'q', 'file-d2', '', 'file', 1, 1, 1)"));
    test::writeFile(dataDir() + "/documents/d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1/f1", "sealed");
    test::writeFile(dataDir() + "/documents/d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2/f2", "sealed");
    ASSERT_TRUE(v->purgeProject("p"));
    for (const char* t : {"secrets", "context_files", "notes", "documents", "tombstones"})
        EXPECT_TRUE(v->db().query(std::string("SELECT 1 FROM ") + t + " WHERE project_id = 'p'")->empty()) << t;
    EXPECT_TRUE(v->db().query("SELECT 1 FROM context_versions")->empty());
    EXPECT_FALSE(isDir(dataDir() + "/documents/d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1"));
    EXPECT_TRUE(fileExists(dataDir() + "/documents/d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2/f2"));
    EXPECT_EQ(*secretValue(*v, other), "qqqq");
}

namespace {

void setAge(const std::string& path, int seconds) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - seconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

} // namespace

TEST_F(VaultTest, OnlyAChangedVaultIsCopied) {
    open()->close();
    // A vault last written an hour ago: its state is settled.
    setAge(dataDir() + "/vault.db", 3600);
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        open()->close();
    }
    auto copies = list(backups());
    ASSERT_EQ(copies.size(), 1u) << "an unchanged vault is copied once";
    // The copy is a whole database of its own (no write-ahead file), private to the user.
    EXPECT_EQ(checkDatabase(backups() + "/" + copies[0]), 0);
    EXPECT_EQ(modeOf(backups() + "/" + copies[0]), 0600u);
    EXPECT_EQ(test::readFile(backups() + "/" + copies[0]).substr(18, 2), std::string("\x01\x01", 2));

    auto v = open();
    ASSERT_TRUE(putSecret(*v, "p", "K", "changed", ""));
    v->close();
    clock.advance(kVaultBackupSpacing);
    open()->close();
    copies = list(backups());
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(checkDatabase(backups() + "/" + copies[1]), 1);
    // Copying and the note beside the newest copy leave no temp files.
    for (auto& name : std::filesystem::directory_iterator(backups()))
        EXPECT_FALSE(name.path().filename().string().starts_with(".vault-copy-")) << name.path();
}

// A changed vault is copied at an opening only once the newest copy is a spacing old, so a burst
// of writing runs keeps the older copies; a copy is then made of the vault as that opening found it.
TEST_F(VaultTest, CopiesOfAChangingVaultAreSpacedApart) {
    open()->close();
    clock.advance(1s);
    open()->close();
    ASSERT_EQ(list(backups()).size(), 1u);
    for (int i = 0; i < 10; ++i) {
        auto v = open();
        ASSERT_TRUE(putSecret(*v, "p", "K" + std::to_string(i), "v", ""));
        v->close();
        clock.advance(1min);
        ASSERT_EQ(list(backups()).size(), 1u) << "a copy " << i + 1 << " min after the newest";
    }
    clock.advance(kVaultBackupSpacing - 10min - 1s);
    open()->close();
    ASSERT_EQ(list(backups()).size(), 1u) << "a copy a second before the spacing is over";
    clock.advance(1s);
    open()->close();
    auto copies = list(backups());
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(checkDatabase(backups() + "/" + copies[1]), 10);

    // A spacing of zero copies at every opening of a changed vault.
    auto v = open(0s);
    ASSERT_TRUE(putSecret(*v, "p", "K10", "v", ""));
    v->close();
    clock.advance(1s);
    open(0s)->close();
    EXPECT_EQ(list(backups()).size(), 3u);
}

// Openings that only read leave the vault as it was, even while another connection keeps an
// empty write-ahead file in place: past the spacing, nothing is copied again.
TEST_F(VaultTest, ReadingOpeningsOfAnUnchangedVaultCopyNothing) {
    open()->close();
    for (const char* f : {"/vault.db", "/vault.db-wal"})
        if (fileExists(dataDir() + f)) setAge(dataDir() + f, 3600);
    open(0s)->close();
    ASSERT_EQ(list(backups()).size(), 1u);
    for (int i = 0; i < 4; ++i) {
        clock.advance(kVaultBackupSpacing);
        std::shared_ptr<Vault> held;
        if (i % 2 == 0) held = open(0s); // the next opening finds its write-ahead file
        auto v = open(0s);
        ASSERT_TRUE(v->db().query("SELECT count(*) FROM secrets"));
        v->close();
        if (held) held->close();
        EXPECT_EQ(list(backups()).size(), 1u) << "opening " << i;
    }
}

TEST_F(VaultTest, DeletedNewestCopyIsMadeAgain) {
    open()->close();
    setAge(dataDir() + "/vault.db", 3600);
    open()->close();
    ASSERT_EQ(list(backups()).size(), 1u);
    std::filesystem::remove(backups() + "/" + list(backups())[0]);
    clock.advance(1s);
    open()->close();
    EXPECT_EQ(list(backups()).size(), 1u);
}

TEST_F(VaultTest, VaultFilesArePrivate) {
    // A vault made by an older version, readable by everyone.
    open()->close();
    ASSERT_EQ(::chmod((dataDir() + "/vault.db").c_str(), 0644), 0);
    auto v = open();
    ASSERT_TRUE(putSecret(*v, "p", "K", "v", ""));
    for (const char* f : {"/vault.db", "/vault.db-wal", "/vault.db-shm"}) EXPECT_EQ(modeOf(dataDir() + f), 0600u) << f;
    v->close();
    std::filesystem::remove_all(dataDir());
    ::umask(0);
    auto fresh = open();
    ::umask(022);
    ASSERT_TRUE(fresh);
    for (const char* f : {"/vault.db", "/vault.db-wal", "/vault.db-shm"}) EXPECT_EQ(modeOf(dataDir() + f), 0600u) << f;
}

TEST_F(VaultTest, KeyKeptInAnUnreachableSecretServiceIsNamed) {
    // A key made in the Secret Service; this process has no session bus.
    ASSERT_TRUE(ensureDir(dataDir()));
    test::writeFile(dataDir() + "/vault-key-store", "secret-service\n");
    auto v = openVault({.clock = &clock});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "reading the vault key: it is kept in the Secret Service, which cannot be "
                                   "reached: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    EXPECT_FALSE(fileExists(dataDir() + "/vault.db"));
    EXPECT_TRUE(systemCredentialStore().read(kAppIdentifier, kVaultKeyItem).error().is(errCredentialNotFound));

    // Where the key is made is noted.
    std::filesystem::remove(dataDir() + "/vault-key-store");
    ASSERT_TRUE(open());
    EXPECT_EQ(test::readFile(dataDir() + "/vault-key-store"), "file\n");
}

// A key is proven to open the vault before anything is written: by the check value sealed when
// the key was first used, or, in a vault made before there was one, by its sealed rows.
TEST_F(VaultTest, KeyThatDoesNotOpenTheVaultIsRefused) {
    struct Case {
        const char* name;
        bool rows;       // the vault holds a sealed secret
        bool checkValue; // the vault holds its check value (false: made before there was one)
        bool otherKey;   // the key file now holds another key
        bool opens;
    };
    const Case cases[] = {
        {"older vault, its own key", true, false, false, true},
        {"older vault, another key", true, false, true, false},
        {"older empty vault, another key", false, false, true, true},
        {"vault with its check value, another key", true, true, true, false},
        {"empty vault with a check value, another key", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dataDir());
        resetKeychainForTests();
        std::string key;
        {
            auto v = open();
            ASSERT_TRUE(v);
            key = v->key();
            if (c.rows) {
                ASSERT_TRUE(putSecret(*v, "p", "K", "sealed", ""));
            }
            if (!c.checkValue) {
                ASSERT_TRUE(v->db().exec("DROP TABLE vault_meta"));
            }
            v->close();
        }
        std::string other = randomBytes(32);
        if (c.otherKey) {
            ASSERT_TRUE(dataFolderCredentialStore()->write(kAppIdentifier, kVaultKeyItem, hexEncode(other)));
        }
        auto v = openVault({.clock = &clock});
        if (!c.opens) {
            ASSERT_FALSE(v);
            EXPECT_TRUE(v.error().is(errVaultKeyMismatch)) << v.error().message();
            EXPECT_NE(v.error().message().find("Secret Service"), std::string::npos) << v.error().message();
            EXPECT_NE(v.error().message().find("key file"), std::string::npos) << v.error().message();
            // Nothing was written: no check value under the other key, the key file as it was.
            auto db = SqlDb::open(dataDir() + "/vault.db");
            ASSERT_TRUE(db);
            auto check = (*db)->query("SELECT value FROM vault_meta");
            if (check && !check->empty()) {
                EXPECT_FALSE(gcmOpen(other, (*check)[0].text(0)));
            }
            EXPECT_EQ(*dataFolderCredentialStore()->read(kAppIdentifier, kVaultKeyItem), hexEncode(other));
            continue;
        }
        ASSERT_TRUE(v) << v.error().message();
        std::string used = c.otherKey ? other : key;
        EXPECT_EQ((*v)->key(), used);
        if (c.rows) {
            EXPECT_EQ(*secretValueByKey(**v, "p", "K"), "sealed");
        }
        (*v)->close();
        // The check value is there now: a key other than this one is refused from here on.
        {
            auto db = SqlDb::open(dataDir() + "/vault.db");
            ASSERT_TRUE(db);
            auto check = (*db)->query("SELECT value FROM vault_meta");
            ASSERT_TRUE(check && check->size() == 1u);
            EXPECT_TRUE(gcmOpen(used, (*check)[0].text(0)));
            auto again = openVault({.clock = &clock});
            ASSERT_TRUE(again);
            ASSERT_TRUE(putSecret(**again, "p", "LATER", "x", ""));
            (*again)->close();
        }
        ASSERT_TRUE(dataFolderCredentialStore()->write(kAppIdentifier, kVaultKeyItem, hexEncode(randomBytes(32))));
        auto refused = openVault({.clock = &clock});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(errVaultKeyMismatch)) << refused.error().message();
    }
}

// Each short run leaves its writes in the write-ahead file (closing syncs nothing), yet the file
// does not grow without end: the next process rebuilds its index by reading all of it. Every
// row is still there, and a reader of another process sees the newest one at once.
TEST_F(VaultTest, ShortWritersKeepTheWriteAheadFileSmall) {
    ASSERT_TRUE(ensureDir(dataDir()));
    const std::string path = dataDir() + "/vault.db";
    const std::string row(64 << 10, 'x');
    off_t largest = 0;
    for (int i = 0; i < 40; ++i) {
        auto db = SqlDb::open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->exec("CREATE TABLE IF NOT EXISTS t (i INTEGER, v BLOB)"));
        ASSERT_TRUE((*db)->exec("INSERT INTO t VALUES (?, ?)", {i, blob(row)}));
        (*db)->close();
        struct stat st{};
        if (::stat((path + "-wal").c_str(), &st) == 0) largest = std::max(largest, st.st_size);
        auto reader = SqlDb::open(path);
        ASSERT_TRUE(reader);
        auto n = (*reader)->query("SELECT count(*), max(i) FROM t");
        ASSERT_TRUE(n);
        ASSERT_EQ((*n)[0].integer(0), i + 1);
        ASSERT_EQ((*n)[0].integer(1), i);
    }
    EXPECT_LT(largest, 512 << 10) << "the write-ahead file grew to " << largest << " bytes";
}
