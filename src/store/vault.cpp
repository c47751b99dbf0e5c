#include "store/vault.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/keyring.h"
#include "store/crypto.h"
#include "store/datadir.h"
#include "store/keyring.h"
#include "store/vault_schema.h"

namespace vesk {

const Error errVaultKeyLost = Error::make(
    "the vault key is missing from the credential store, but vault.db holds values sealed with it; "
    "restore the key (item vault-key) to open the vault");

namespace {

constexpr const char* kCoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS secrets (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value BLOB NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS secrets_proj_key ON secrets(project_id, key);
CREATE TABLE IF NOT EXISTS context_files (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  name TEXT NOT NULL,
  content BLOB NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS ctx_proj_name ON context_files(project_id, name);
CREATE TABLE IF NOT EXISTS context_versions (
  id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL,
  content BLOB NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS versions_file ON context_versions(file_id, created_at);
CREATE TABLE IF NOT EXISTS command_history (
  id TEXT PRIMARY KEY,
  cmd TEXT NOT NULL,
  cwd TEXT NOT NULL,
  exit_code INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  ran_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS cmdhist_time ON command_history(ran_at);
)sql";

constexpr const char* kSchemaSteps[] = {
    "ALTER TABLE secrets ADD COLUMN dirty INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE secrets ADD COLUMN client_id TEXT",
    "ALTER TABLE context_files ADD COLUMN dirty INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE context_files ADD COLUMN client_id TEXT",
    "CREATE TABLE IF NOT EXISTS tombstones ("
    " client_id TEXT PRIMARY KEY,"
    " project_id TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " created_at INTEGER NOT NULL)",
};

// Tables whose rows hold values sealed with the vault key (documents have sealed files).
constexpr const char* kSealedRowQueries[] = {
    "SELECT 1 FROM secrets LIMIT 1",
    "SELECT 1 FROM context_files LIMIT 1",
    "SELECT 1 FROM context_versions LIMIT 1",
    "SELECT 1 FROM notes LIMIT 1",
    "SELECT 1 FROM documents LIMIT 1",
    "SELECT 1 FROM chat_messages LIMIT 1",
    "SELECT 1 FROM db_connections WHERE secrets IS NOT NULL AND length(secrets) > 0 LIMIT 1",
};

bool holdsSealedRows(const std::string& path) {
    if (!fileExists(path)) return false;
    auto db = SqlDb::open(path);
    if (!db) return true; // cannot tell: keep the old key's data safe
    for (const char* q : kSealedRowQueries) {
        auto rows = (*db)->query(q);
        if (rows && !rows->empty()) return true;
    }
    return false;
}


std::string backupStamp(SysTime now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Stamps of the backups present, oldest first.
std::vector<std::string> backupStamps(const std::string& folder) {
    std::vector<std::string> stamps;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return stamps;
    while (auto* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() > 9 && n.starts_with("vault-") && n.ends_with(".db"))
            stamps.emplace_back(n.substr(6, n.size() - 9));
    }
    ::closedir(d);
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

bool sameContent(const std::string& a, const std::string& b) {
    auto x = readFileCapped(a, size_t(1) << 34);
    auto y = readFileCapped(b, size_t(1) << 34);
    return x && y && *x == *y;
}

} // namespace

Result<std::string> vaultKey(const std::string& path) {
    auto key = readVaultKey();
    if (key || !key.error().is(errCredentialNotFound)) return key;
    if (holdsSealedRows(path)) return fail(errVaultKeyLost);
    return makeVaultKey();
}

std::string vaultPath(const std::string& dir) { return joinPath(dir.empty() ? dataDir() : dir, "vault.db"); }

void rotateVaultBackups(SqlDb& db, const std::string& path, SysTime now) {
    std::string folder = joinPath(dirName(path), "backups");
    if (!ensureDir(folder, kPrivateDir)) return;
    auto stamps = backupStamps(folder);
    std::string tmp = joinPath(folder, ".vault-copy.tmp");
    ::unlink(tmp.c_str());
    if (db.backupTo(tmp)) {
        ::chmod(tmp.c_str(), kPrivateFile);
        std::string stamp = backupStamp(now);
        std::string target = joinPath(folder, "vault-" + stamp + ".db");
        // No new copy when nothing changed since the newest backup.
        if (!stamps.empty() && sameContent(tmp, joinPath(folder, "vault-" + stamps.back() + ".db"))) {
            ::unlink(tmp.c_str());
        } else if (::rename(tmp.c_str(), target.c_str()) == 0) {
            ::unlink((target + "-wal").c_str());
            if (std::find(stamps.begin(), stamps.end(), stamp) == stamps.end()) {
                stamps.push_back(stamp);
                std::sort(stamps.begin(), stamps.end());
            }
        } else {
            ::unlink(tmp.c_str());
        }
    } else {
        ::unlink(tmp.c_str());
    }
    while (stamps.size() > size_t(kVaultBackupsKept)) {
        std::string base = joinPath(folder, "vault-" + stamps.front() + ".db");
        ::unlink(base.c_str());
        ::unlink((base + "-wal").c_str());
        stamps.erase(stamps.begin());
    }
}

Vault::Vault(std::unique_ptr<SqlDb> db, std::string key, const Clock& clock, std::string dir)
    : db_(std::move(db)), key_(std::move(key)), clock_(clock), dir_(std::move(dir)) {}

Result<std::string> Vault::seal(std::string_view plaintext) const { return gcmSeal(key_, plaintext); }
Result<std::string> Vault::open(std::string_view sealed) const { return gcmOpen(key_, sealed); }

void Vault::close() { db_->close(); }

Result<std::shared_ptr<Vault>> openVault(const VaultOpenOptions& opts) {
    std::string dir = opts.dir.empty() ? dataDir() : opts.dir;
    const Clock& clock = opts.clock ? *opts.clock : systemClock();
    std::string path = vaultPath(dir);
    std::string key = TRY(vaultKey(path));
    TRY(ensureDir(dir, kSharedDir));
    bool existed = fileExists(path);
    auto db = TRY(SqlDb::open(path));
    if (existed) rotateVaultBackups(*db, path, clock.now());
    if (auto r = db->execScript(kCoreSchema); !r) {
        db->close();
        return fail(r.error());
    }
    for (const char* step : kSchemaSteps) {
        auto r = db->exec(step);
        if (!r && r.error().message().find("duplicate column") == std::string::npos) {
            db->close();
            return fail(wrap(r.error(), "vault migration"));
        }
    }
    (void)db->exec("UPDATE secrets SET client_id = id WHERE client_id IS NULL");
    (void)db->exec("UPDATE context_files SET client_id = id WHERE client_id IS NULL");
    auto v = std::make_shared<Vault>(std::move(db), std::move(key), clock, dir);
    migrateNotes(*v);
    migrateDBConns(*v);
    migrateChats(*v);
    migrateDocuments(*v);
    migrateSecretActivity(*v);
    migrateSecretExposures(*v);
    return v;
}

void Vault::recordTombstone(std::string_view table, std::string_view kind, std::string_view id) {
    // Table names come only from the fixed callers; anything else is refused.
    static const std::set<std::string_view> tables{"secrets", "context_files", "notes", "documents",
                                                   "db_connections"};
    if (!tables.contains(table)) return;
    auto rows = db_->query("SELECT COALESCE(client_id, id), project_id FROM " + std::string(table) + " WHERE id = ?",
                           {SqlArg(id)});
    if (!rows || rows->empty()) return;
    (void)db_->exec("INSERT OR REPLACE INTO tombstones (client_id, project_id, kind, created_at) VALUES (?, ?, ?, ?)",
                    {(*rows)[0].text(0), (*rows)[0].text(1), kind, now()});
}

Result<void> Vault::purgeProject(std::string_view projectId) {
    SqlArg p(projectId);
    Result<void> first;
    auto step = [&](const char* sql) {
        auto res = db_->exec(sql, {p});
        if (!res && first) first = std::unexpected(res.error());
    };
    step("DELETE FROM context_versions WHERE file_id IN (SELECT id FROM context_files WHERE project_id = ?)");
    for (const char* sql : {"DELETE FROM secrets WHERE project_id = ?", "DELETE FROM context_files WHERE project_id = ?",
                            "DELETE FROM notes WHERE project_id = ?", "DELETE FROM db_connections WHERE project_id = ?"})
        step(sql);
    auto docs = db_->query("SELECT id FROM documents WHERE project_id = ?", {p});
    if (docs) {
        std::string folder = joinPath(dir_, "documents");
        for (const auto& row : *docs) {
            const std::string& id = row.text(0);
            if (!isSafeName(id)) continue;
            std::error_code ec;
            std::filesystem::remove_all(joinPath(folder, id), ec);
        }
    } else if (first) {
        first = std::unexpected(docs.error());
    }
    for (const char* sql : {"DELETE FROM documents WHERE project_id = ?",
                            "DELETE FROM document_blob_trash WHERE project_id = ?",
                            "DELETE FROM tombstones WHERE project_id = ?"})
        step(sql);
    return first;
}

int64_t Vault::markMissingDirty(std::string_view projectId, const std::set<std::string>& serverClientIds) {
    int64_t marked = 0;
    struct T {
        const char* select;
        const char* update;
    };
    static const T tables[] = {
        {"SELECT id, COALESCE(client_id, id) FROM secrets WHERE project_id = ? AND dirty = 0",
         "UPDATE secrets SET dirty = 1 WHERE id = ?"},
        {"SELECT id, COALESCE(client_id, id) FROM context_files WHERE project_id = ? AND dirty = 0",
         "UPDATE context_files SET dirty = 1 WHERE id = ?"},
        {"SELECT id, COALESCE(client_id, id) FROM notes WHERE project_id = ? AND dirty = 0 AND local_only = 0",
         "UPDATE notes SET dirty = 1 WHERE id = ?"},
        {"SELECT id, COALESCE(client_id, id) FROM documents WHERE project_id = ? AND dirty = 0",
         "UPDATE documents SET dirty = 1 WHERE id = ?"},
    };
    for (const auto& t : tables) {
        auto rows = db_->query(t.select, {SqlArg(projectId)});
        if (!rows) continue;
        std::vector<std::string> ids;
        for (const auto& r : *rows)
            if (!serverClientIds.contains(r.text(1))) ids.push_back(r.text(0));
        for (const auto& id : ids) {
            auto n = db_->exec(t.update, {SqlArg(id)});
            if (n) ++marked;
        }
    }
    return marked;
}

} // namespace vesk
