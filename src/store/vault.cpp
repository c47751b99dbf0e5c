#include "store/vault.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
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
    // The sync finds rows by their client id.
    "CREATE INDEX IF NOT EXISTS secrets_client ON secrets(project_id, client_id)",
    "CREATE INDEX IF NOT EXISTS ctx_client ON context_files(project_id, client_id)",
    // ... and reads changed rows a page at a time.
    "CREATE INDEX IF NOT EXISTS secrets_dirty ON secrets(project_id, dirty, id)",
    "CREATE INDEX IF NOT EXISTS ctx_dirty ON context_files(project_id, dirty, id)",
    // Rows written without a client id (by earlier versions): the fill at every opening searches
    // these instead of scanning the tables.
    "CREATE INDEX IF NOT EXISTS secrets_no_client ON secrets(client_id) WHERE client_id IS NULL",
    "CREATE INDEX IF NOT EXISTS ctx_no_client ON context_files(client_id) WHERE client_id IS NULL",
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

// The check value: a fixed text sealed with the vault key when the key is first used, so that
// a key is proven to open this vault before anything is written with it.
constexpr const char* kMetaTable =
    "CREATE TABLE IF NOT EXISTS vault_meta (name TEXT PRIMARY KEY, value BLOB NOT NULL)";
constexpr const char* kKeyCheckName = "key-check";
constexpr std::string_view kKeyCheckText = "vesk vault key check";

// One sealed value of each table that holds them, for vaults made before the check value.
constexpr const char* kSealedSampleQueries[] = {
    "SELECT value FROM secrets LIMIT 1",
    "SELECT content FROM context_files LIMIT 1",
    "SELECT content FROM context_versions LIMIT 1",
    "SELECT content FROM notes LIMIT 1",
    "SELECT content FROM chat_messages LIMIT 1",
    "SELECT secrets FROM db_connections WHERE secrets IS NOT NULL AND length(secrets) > 0 LIMIT 1",
};

bool opensCheck(const std::string& key, const std::string& sealed) {
    auto text = gcmOpen(key, sealed);
    return text && *text == kKeyCheckText;
}

// True when the key opens the vault at `path`: its check value, or else one of its sealed values
// (a vault holding none, or no file yet, is opened by any key).
Result<bool> keyOpensVault(const std::string& path, const std::string& key, std::unique_ptr<SqlDb>* keep) {
    if (!fileExists(path)) return true;
    std::unique_ptr<SqlDb> own;
    std::unique_ptr<SqlDb>& db = keep ? *keep : own;
    if (!db) db = TRY(SqlDb::open(path));
    auto check = db->query("SELECT value FROM vault_meta WHERE name = ?", {SqlArg(kKeyCheckName)});
    if (check && !check->empty()) return opensCheck(key, (*check)[0].text(0));
    bool sealed = false;
    for (const char* q : kSealedSampleQueries) {
        auto rows = db->query(q);
        if (!rows || rows->empty()) continue;
        if (gcmOpen(key, (*rows)[0].text(0))) return true;
        sealed = true;
    }
    return !sealed;
}

// Stores the check value when the vault has none; refuses a key that does not open the one
// stored (another process wrote it with another key since this one looked). Runs inside the
// opening's write transaction.
Result<void> settleKeyCheck(SqlDb& db, const std::string& key) {
    TRY(db.exec(kMetaTable));
    auto rows = TRY(db.query("SELECT value FROM vault_meta WHERE name = ?", {SqlArg(kKeyCheckName)}));
    if (!rows.empty()) {
        if (opensCheck(key, rows[0].text(0))) return {};
        return fail(wrap(errVaultKeyMismatch, "this vault does not open with the vault key read here"));
    }
    std::string sealed = TRY(gcmSeal(key, kKeyCheckText));
    TRY(db.exec("INSERT INTO vault_meta (name, value) VALUES (?, ?)", {SqlArg(kKeyCheckName), blob(sealed)}));
    return {};
}

// Drops the check value of a vault that holds nothing sealed, before another key is taken.
Result<void> dropKeyCheck(const std::string& path) {
    if (!fileExists(path)) return {};
    auto db = TRY(SqlDb::open(path));
    auto has = TRY(db->query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vault_meta'"));
    if (has.empty()) return {};
    TRY(db->exec("DELETE FROM vault_meta WHERE name = ?", {SqlArg(kKeyCheckName)}));
    return {};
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

// What identifies a file's content without reading it; all zero when the file is missing.
struct FileId {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeNs = 0;
    bool operator==(const FileId&) const = default;
};

FileId fileId(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

int64_t realNowNs() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// vault.db and its write-ahead file as they stood at one moment. A file changed within the two
// seconds before may change again without a new modification time (coarse file clocks), so
// such a state never counts as unchanged later.
struct VaultState {
    FileId db, wal;
    int64_t seenNs = 0;
    bool settled() const { return seenNs - std::max(db.mtimeNs, wal.mtimeNs) >= 2'000'000'000; }
    bool sameFiles(const VaultState& o) const { return db == o.db && wal == o.wal; }
};

VaultState vaultState(const std::string& path) {
    VaultState s;
    s.seenNs = realNowNs();
    s.db = fileId(path);
    // Every connection that reads makes an empty write-ahead file, and the last one to close
    // removes it: an empty one holds nothing, so it is taken for none. Else each read-only run
    // would look like a change to the next.
    s.wal = fileId(path + "-wal");
    if (s.wal.size == 0) s.wal = {};
    return s;
}

// backups/.newest names the newest copy and the state it was copied from, so an opening tells
// "unchanged" by a few stat calls instead of a copy.
constexpr const char* kNewestFile = ".newest";
constexpr const char* kCopyTempPrefix = ".vault-copy-";

std::string encodeNewest(const std::string& stamp, const VaultState& s) {
    auto id = [](const FileId& f) {
        return format(" %llu %llu %lld %lld", (unsigned long long)f.dev, (unsigned long long)f.ino, (long long)f.size,
                      (long long)f.mtimeNs);
    };
    return stamp + id(s.db) + id(s.wal) + format(" %lld\n", (long long)s.seenNs);
}

std::optional<std::pair<std::string, VaultState>> readNewest(const std::string& folder) {
    auto text = readFileCapped(joinPath(folder, kNewestFile), 512);
    if (!text) return std::nullopt;
    char stamp[32];
    unsigned long long d1, i1, d2, i2;
    long long s1, m1, s2, m2, seen;
    if (std::sscanf(text->c_str(), "%31s %llu %llu %lld %lld %llu %llu %lld %lld %lld", stamp, &d1, &i1, &s1, &m1, &d2,
                    &i2, &s2, &m2, &seen) != 10)
        return std::nullopt;
    VaultState s{{d1, i1, s1, m1}, {d2, i2, s2, m2}, seen};
    return std::pair{std::string(stamp), s};
}

// True when the newest copy was made from exactly this state, and that state had settled.
bool copiedAlready(const std::string& folder, const VaultState& now) {
    auto newest = readNewest(folder);
    if (!newest || !newest->second.settled() || !newest->second.sameFiles(now)) return false;
    return fileExists(joinPath(folder, "vault-" + newest->first + ".db"));
}

// The time a copy's stamp names (local time, as backupStamp writes it); nullopt when malformed.
std::optional<SysTime> stampTime(const std::string& stamp) {
    std::tm tm{};
    const char* end = ::strptime(stamp.c_str(), "%Y%m%d-%H%M%S", &tm);
    if (!end || *end) return std::nullopt;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

// True when the newest copy present was made less than `spacing` before `now`. A copy stamped
// ahead of `now` (the clock was set back) does not hold the next one back.
bool copiedRecently(const std::string& folder, SysTime now, std::chrono::seconds spacing) {
    if (spacing <= std::chrono::seconds(0)) return false;
    auto stamps = backupStamps(folder);
    if (stamps.empty()) return false;
    auto made = stampTime(stamps.back());
    if (!made) return false;
    auto age = now - *made;
    return age >= SysTime::duration(0) && age < spacing;
}

// Removes the oldest copies (and their write-ahead copies) beyond the newest ten.
void pruneBackups(const std::string& folder) {
    auto stamps = backupStamps(folder);
    while (stamps.size() > size_t(kVaultBackupsKept)) {
        std::string base = joinPath(folder, "vault-" + stamps.front() + ".db");
        ::unlink(base.c_str());
        ::unlink((base + "-wal").c_str());
        stamps.erase(stamps.begin());
    }
}

// True when `a` is a later look than `b`; a time ahead of the clock (set back meanwhile) is not.
bool lookedLater(int64_t a, int64_t b) { return a > b && a <= realNowNs() + 60'000'000'000; }

// backups/.pending holds when the latest opening that waits to copy looked at the vault.
void notePending(const std::string& folder, int64_t seenNs) {
    auto lock = FileLock::acquire(joinPath(folder, ".pending.lock"), kPrivateFile);
    if (!lock) return;
    std::string path = joinPath(folder, ".pending");
    auto text = readFileCapped(path, 64);
    if (text && std::atoll(text->c_str()) >= seenNs) return;
    (void)writeFileAtomic(path, format("%lld\n", (long long)seenNs), kPrivateFile, false);
}

int64_t pendingSince(const std::string& folder) {
    auto text = readFileCapped(joinPath(folder, ".pending"), 64);
    return text ? std::atoll(text->c_str()) : 0;
}

// Copies a snapshot under the backups lock, unless a copy of this state or a later one was made
// while waiting for it (or any copy within `spacing`), or an opening that looked later waits to
// make one. `pinned` (a descriptor, or -1) is told once the snapshot is taken.
void copyVault(const std::string& path, const std::string& folder, const VaultState& state, SysTime now,
               std::chrono::seconds spacing, int pinned) {
    auto snap = SqlSnapshot::take(path);
    if (pinned >= 0) {
        [[maybe_unused]] auto n = ::write(pinned, "1", 1);
        ::close(pinned);
    }
    if (!snap) return;
    notePending(folder, state.seenNs);
    auto lock = FileLock::acquire(joinPath(folder, ".lock"), kPrivateFile);
    if (!lock || copiedAlready(folder, state) || copiedRecently(folder, now, spacing)) return;
    // Copiers take the lock in any order: one that looked at the vault later has made its copy
    // already (under the same name, when within the same second), or waits to make it. So a
    // burst of openings faster than a copy makes the running copy and the burst's last one.
    if (auto newest = readNewest(folder); newest && lookedLater(newest->second.seenNs, state.seenNs)) return;
    if (lookedLater(pendingSince(folder), state.seenNs)) return;
    sweepStaleTemps(folder, kCopyTempPrefix);
    std::string tmp = joinPath(folder, format("%s%d-%s.tmp", kCopyTempPrefix, int(::getpid()), randomHex(4).c_str()));
    if (!snap->copyTo(tmp, kPrivateFile)) {
        ::unlink(tmp.c_str());
        return;
    }
    std::string stamp = backupStamp(now);
    std::string target = joinPath(folder, "vault-" + stamp + ".db");
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    ::unlink((target + "-wal").c_str());
    // Not synced: a lost note only costs the next opening a copy.
    (void)writeFileAtomic(joinPath(folder, kNewestFile), encodeNewest(stamp, state), kPrivateFile, false);
    pruneBackups(folder);
}

bool singleThreaded() {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return false;
    int n = 0;
    while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n == 1;
}

// Makes the copy in a detached process (its own session, lowered priority, no inherited
// descriptors) and returns once that process holds its snapshot, so the copy shows the vault as
// this opening found it while the caller goes on. Only safe before this process has threads or
// SQLite connections; false when it cannot be started.
bool copyVaultDetached(const std::string& path, const std::string& folder, const VaultState& state, SysTime now,
                       std::chrono::seconds spacing) {
    if (!singleThreaded()) return false;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    pid_t a = ::fork();
    if (a < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    if (a == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        int told = p[1];
        ::close_range(3, unsigned(told) - 1, 0);
        ::close_range(unsigned(told) + 1, ~0U, 0);
        ::setpriority(PRIO_PROCESS, 0, 10);
        copyVault(path, folder, state, now, spacing, told);
        ::_exit(0);
    }
    ::close(p[1]);
    while (::waitpid(a, nullptr, 0) < 0 && errno == EINTR) {}
    char c;
    while (::read(p[0], &c, 1) < 0 && errno == EINTR) {}
    ::close(p[0]);
    return true;
}

// Key names, descriptions and command history are in the clear in vault.db: only its owner
// reads it. SQLite gives the -wal and -shm files the mode of the database file.
void keepPrivate(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, kPrivateFile);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != kPrivateFile) ::fchmod(fd, kPrivateFile);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        struct stat st;
        std::string p = path + suffix;
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) != kPrivateFile) ::chmod(p.c_str(), kPrivateFile);
    }
}

} // namespace

Result<std::string> vaultKey(const std::string& path, std::unique_ptr<SqlDb>* keep) {
    return loadOrMakeVaultKey(
        dirName(path), [&](const std::string& key) { return keyOpensVault(path, key, keep); },
        [&]() -> Result<void> {
            if (holdsSealedRows(path)) return fail(errVaultKeyLost);
            return dropKeyCheck(path);
        });
}

std::string vaultPath(const std::string& dir) { return joinPath(dir.empty() ? dataDir() : dir, "vault.db"); }

bool vaultPrivateFile(const std::string& dir, const std::string& resolved, const struct stat& st) {
    std::string base = dir.empty() ? dataDir() : dir;
    char buf[PATH_MAX];
    if (::realpath(base.c_str(), buf)) base = buf;
    std::string keyring = credentialFileFolder();
    if (::realpath(keyring.c_str(), buf)) keyring = buf;
    auto within = [](const std::string& path, const std::string& folder) {
        return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
    };
    if (within(resolved, keyring)) return true;
    if (within(resolved, base)) {
        std::string_view rest = std::string_view(resolved).substr(base.size() + 1);
        std::string_view first = rest.substr(0, rest.find('/'));
        if (first.starts_with("vault.db") || first.starts_with("vault-key") || first == "backups" || first == "keyring")
            return true;
    }
    // Another name of one of them.
    auto same = [&](const std::string& path) {
        struct stat o;
        return ::stat(path.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
    };
    for (const char* name : {"vault.db", "vault.db-wal", "vault.db-shm", "vault.db-journal", "vault-key-store"})
        if (same(joinPath(base, name))) return true;
    for (const std::string& folder : {keyring, joinPath(base, "backups"), joinPath(base, "keyring")}) {
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;
        bool found = false;
        while (auto* e = ::readdir(d))
            if (!found && e->d_name[0] != '.') found = same(joinPath(folder, e->d_name));
        ::closedir(d);
        if (found) return true;
    }
    return false;
}

std::chrono::seconds vaultBackupSpacing() {
    auto text = getEnv("VESK_BACKUP_SPACING");
    if (!text || text->empty()) return kVaultBackupSpacing;
    char* end = nullptr;
    long long n = std::strtoll(text->c_str(), &end, 10);
    if (*end || n < 0) return kVaultBackupSpacing;
    return std::chrono::seconds(n);
}

void rotateVaultBackups(const std::string& path, SysTime now, bool inBackground, std::chrono::seconds spacing) {
    VaultState state = vaultState(path);
    if (state.db.ino == 0) return; // no database yet
    std::string folder = joinPath(dirName(path), "backups");
    if (copiedAlready(folder, state) || copiedRecently(folder, now, spacing)) return;
    if (!ensureDir(folder, kPrivateDir)) return;
    if (inBackground && copyVaultDetached(path, folder, state, now, spacing)) return;
    copyVault(path, folder, state, now, spacing, -1);
}

Vault::Vault(std::unique_ptr<SqlDb> db, std::string key, const Clock& clock, std::string dir)
    : db_(std::move(db)), key_(std::move(key)), clock_(clock), dir_(std::move(dir)) {}

Result<std::string> Vault::seal(std::string_view plaintext) const { return gcmSeal(key_, plaintext); }
Result<std::string> Vault::open(std::string_view sealed) const { return gcmOpen(key_, sealed); }
Result<GcmStream> Vault::sealStream() const { return GcmStream::sealer(key_); }
Result<GcmStream> Vault::openStream(std::string_view nonce) const { return GcmStream::opener(key_, nonce); }

void Vault::close() { db_->close(); }

Result<std::shared_ptr<Vault>> openVault(const VaultOpenOptions& opts) {
    std::string dir = opts.dir.empty() ? dataDir() : opts.dir;
    const Clock& clock = opts.clock ? *opts.clock : systemClock();
    std::string path = vaultPath(dir);
    // The copy comes first: a copy made in the background must start before this process holds
    // a connection.
    sweepStaleTemps(joinPath(dir, "backups"), kCopyTempPrefix);
    rotateVaultBackups(path, clock.now(), opts.backupInBackground, opts.backupSpacing.value_or(vaultBackupSpacing()));
    bool existed = fileExists(path);
    if (existed) keepPrivate(path);
    // The connection that proved the key serves the opening.
    std::unique_ptr<SqlDb> db;
    std::string key = TRY(vaultKey(path, &db));
    TRY(ensureDir(dir, kSharedDir));
    if (!existed) keepPrivate(path);
    if (!db) db = TRY(SqlDb::open(path));
    // The schema work is one write like any other: it waits for another process's lock (on first
    // use many processes open a new vault at once).
    auto schema = db->writeTransaction([&]() -> Result<void> {
        TRY(db->execScript(kCoreSchema));
        for (const char* step : kSchemaSteps) {
            auto r = db->exec(step);
            if (!r && r.error().message().find("duplicate column") == std::string::npos)
                return fail(wrap(r.error(), "vault migration"));
        }
        return settleKeyCheck(*db, key);
    });
    if (!schema) {
        db->close();
        return fail(schema.error());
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
            // Ids from the sync name a folder only in the vault-id form.
            if (!isLowerHex(id, 32)) continue;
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
