// The vault: vault.db in the data folder, holding everything sealed or synced. Opening makes a
// backup, creates the core schema and runs every table's schema steps.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "store/crypto.h"
#include "base/ids.h"
#include "store/vault_sql.h"

namespace vesk {

// Opening refuses to make a new vault key while vault.db holds values sealed with the old one.
extern const Error errVaultKeyLost;

inline constexpr int kVaultBackupsKept = 10;
// An opening copies a changed vault only when the newest copy is at least this old, so a burst of
// runs that each write (an agent's execs) does not rotate the older copies out.
inline constexpr std::chrono::seconds kVaultBackupSpacing{15 * 60};

class Vault {
public:
    Vault(std::unique_ptr<SqlDb> db, std::string key, const Clock& clock, std::string dir);

    SqlDb& db() { return *db_; }
    const std::string& key() const { return key_; }
    const std::string& dir() const { return dir_; }
    // gcmSeal / gcmOpen with the vault key.
    Result<std::string> seal(std::string_view plaintext) const;
    Result<std::string> open(std::string_view sealed) const;
    // The same over a stream (large files), in the same layout.
    Result<GcmStream> sealStream() const;
    Result<GcmStream> openStream(std::string_view nonce) const;
    // Unix seconds.
    int64_t now() const { return nowUnix(clock_); }
    const Clock& clock() const { return clock_; }

    // Records the deletion of a synced row (table/kind: secrets/secret, context_files/context_file,
    // notes/note, documents/document, db_connections/db_connection); failures are ignored.
    void recordTombstone(std::string_view table, std::string_view kind, std::string_view id);
    // Removes everything the vault holds for a project, documents' folders included. Every
    // step runs; the first failure is returned.
    Result<void> purgeProject(std::string_view projectId);
    // Marks dirty every clean row of the project whose client id the server lacks; the count.
    int64_t markMissingDirty(std::string_view projectId, const std::set<std::string>& serverClientIds);
    void close();

private:
    std::unique_ptr<SqlDb> db_;
    std::string key_;
    const Clock& clock_;
    std::string dir_;
};

struct VaultOpenOptions {
    std::string dir;              // the data folder; empty: dataDir()
    const Clock* clock = nullptr; // times of rows and backup names; nullptr: the system clock
    // Make the backup copy in a detached process that the opening waits for only until it holds
    // its snapshot, so a short run does not pay for a copy that grows with the vault. For callers
    // with no threads yet (the command line, the MCP server's start); else the copy is made here.
    bool backupInBackground = false;
    // The least age of the newest copy before another is made; nullopt: VESK_BACKUP_SPACING
    // (seconds) when set, else kVaultBackupSpacing.
    std::optional<std::chrono::seconds> backupSpacing;
};

// Opens or creates vault.db. Fails when the vault key cannot be read, made or decoded, when
// it is missing while sealed rows exist (errVaultKeyLost), or when the schema cannot be made.
Result<std::shared_ptr<Vault>> openVault(const VaultOpenOptions& opts = {});
std::string vaultPath(const std::string& dir = "");
// Whether a file is one of the data folder `dir`'s private files: the vault with its journal
// files, the vault key's notes and lock, the credential file store, the backups. `resolved` is
// the file's path with every link resolved; `st` its status, so that another name of one of
// those files (a hard link) is caught too.
bool vaultPrivateFile(const std::string& dir, const std::string& resolved, const struct stat& st);
// The vault key from the credential store. A missing key is made and stored, but only while
// the vault at `path` holds nothing sealed (else errVaultKeyLost): a new key would orphan it.
// `keep`, when given, receives the connection the check opened (when vault.db exists).
Result<std::string> vaultKey(const std::string& path, std::unique_ptr<SqlDb>* keep = nullptr);
// Copies an existing vault.db consistently into <dir>/backups as vault-YYYYMMDD-HHMMSS.db (local
// time of `now`), then keeps the newest 10. No copy while the newest copy is younger than
// `spacing`, nor when vault.db and its write-ahead file are as they were when the newest copy was
// made (told by their size, modification time and inode, noted beside that copy; an empty
// write-ahead file counts as none), so an unchanged vault costs a few stat calls whatever its size.
void rotateVaultBackups(const std::string& path, SysTime now, bool inBackground = false,
                        std::chrono::seconds spacing = kVaultBackupSpacing);
// The spacing an opening uses when its options name none.
std::chrono::seconds vaultBackupSpacing();

} // namespace vesk
