/*
 * Creates and upgrades the vault's per-feature tables by running fixed lists of SQL statements
 * through the vault's SqlDb. Each function covers its own tables and shares no state with the
 * others. Every statement's result is discarded, so the same list works on a new database and on
 * an older one: a CREATE ... IF NOT EXISTS does nothing when the object is already there, and an
 * ALTER TABLE ADD COLUMN whose column exists fails and is skipped. Statements run in list order,
 * each as its own write outside any transaction, so a failing one neither stops nor undoes the
 * ones after it.
 */
#include "store/vault_schema.h"

#include "store/vault.h"

namespace vesk {

namespace {

// Runs each statement through exec, so each one commits on its own; inside a caller's
// writeTransaction they join that transaction instead.
void runAll(Vault& v, std::initializer_list<const char*> statements) {
    // The result is dropped on purpose: an expected failure, such as adding an existing column,
    // must not stop the steps that follow.
    for (const char* sql : statements) (void)v.db().exec(sql);
}

} // namespace

// Brings old notes rows up to the current shape: it backfills client_id and adds four columns the
// CREATE lacks.
void migrateNotes(Vault& v) {
    // The UPDATE copies id into every NULL client_id, so a row's first client_id is its id. The
    // ALTERs run on every opening; they succeed only where the column is missing, including on a
    // table this CREATE just made.
    runAll(v, {
        "CREATE TABLE IF NOT EXISTS notes ("
        " id TEXT PRIMARY KEY,"
        " project_id TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " content BLOB NOT NULL,"
        " sticky_path TEXT NOT NULL DEFAULT '',"
        " created_at INTEGER NOT NULL,"
        " updated_at INTEGER NOT NULL,"
        " dirty INTEGER NOT NULL DEFAULT 1,"
        " client_id TEXT)",
        "CREATE INDEX IF NOT EXISTS notes_no_client ON notes(client_id) WHERE client_id IS NULL",
        "UPDATE notes SET client_id = id WHERE client_id IS NULL",
        "ALTER TABLE notes ADD COLUMN local_only INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE notes ADD COLUMN parent_cid TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE notes ADD COLUMN icon TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE notes ADD COLUMN sort_order REAL NOT NULL DEFAULT 0",
    });
}

// Sets up db_connections the same way, with last_opened_at added by ALTER and a NULL client_id
// backfilled from id.
void migrateDBConns(Vault& v) {
    runAll(v, {
        "CREATE TABLE IF NOT EXISTS db_connections ("
        " id TEXT PRIMARY KEY,"
        " project_id TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " engine TEXT NOT NULL,"
        " host TEXT NOT NULL DEFAULT '',"
        " port INTEGER NOT NULL DEFAULT 0,"
        " db_name TEXT NOT NULL DEFAULT '',"
        " username TEXT NOT NULL DEFAULT '',"
        " options TEXT NOT NULL DEFAULT '{}',"
        " secrets BLOB,"
        " created_at INTEGER NOT NULL,"
        " updated_at INTEGER NOT NULL,"
        " dirty INTEGER NOT NULL DEFAULT 1,"
        " client_id TEXT)",
        "CREATE INDEX IF NOT EXISTS dbconn_proj ON db_connections(project_id)",
        "ALTER TABLE db_connections ADD COLUMN last_opened_at INTEGER NOT NULL DEFAULT 0",
        "CREATE INDEX IF NOT EXISTS dbconn_no_client ON db_connections(client_id) WHERE client_id IS NULL",
        "UPDATE db_connections SET client_id = id WHERE client_id IS NULL",
    });
}

// Chats and their messages carry no dirty flag or client_id, unlike the other tables here.
void migrateChats(Vault& v) {
    // chatmsg_chat orders by created_at within one chat_id.
    runAll(v, {
        "CREATE TABLE IF NOT EXISTS chats ("
        " id TEXT PRIMARY KEY,"
        " title TEXT NOT NULL DEFAULT '',"
        " model TEXT NOT NULL,"
        " created_at INTEGER NOT NULL,"
        " updated_at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS chat_messages ("
        " id TEXT PRIMARY KEY,"
        " chat_id TEXT NOT NULL,"
        " role TEXT NOT NULL,"
        " content BLOB NOT NULL,"
        " created_at INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS chatmsg_chat ON chat_messages(chat_id, created_at)",
    });
}

// The CREATE already includes description, disabled and added_by, so the three ALTERs fail on a
// new table and only extend older ones.
void migrateDocuments(Vault& v) {
    // If existing rows repeat a (project_id, doc_id) pair, the unique index is not made, and that
    // failure is dropped like any other.
    runAll(v, {
        "CREATE TABLE IF NOT EXISTS documents ("
        " id TEXT PRIMARY KEY,"
        " project_id TEXT NOT NULL,"
        " doc_id TEXT NOT NULL,"
        " title TEXT NOT NULL DEFAULT '',"
        " url TEXT NOT NULL,"
        " source TEXT NOT NULL,"
        " account TEXT NOT NULL DEFAULT '',"
        " files TEXT NOT NULL DEFAULT '[]',"
        " snapshot_name TEXT NOT NULL DEFAULT '',"
        " seen_at INTEGER NOT NULL,"
        " created_at INTEGER NOT NULL,"
        " updated_at INTEGER NOT NULL,"
        " dirty INTEGER NOT NULL DEFAULT 1,"
        " client_id TEXT,"
        " description TEXT NOT NULL DEFAULT '',"
        " disabled INTEGER NOT NULL DEFAULT 0,"
        " added_by TEXT NOT NULL DEFAULT '')",
        "ALTER TABLE documents ADD COLUMN description TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE documents ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE documents ADD COLUMN added_by TEXT NOT NULL DEFAULT ''",
        "CREATE UNIQUE INDEX IF NOT EXISTS documents_proj_doc ON documents(project_id, doc_id)",
        "CREATE TABLE IF NOT EXISTS document_blob_trash ("
        " blob_id TEXT PRIMARY KEY,"
        " project_id TEXT NOT NULL)",
    });
}

// Creates the secret_activity table, indexed by its at time.
void migrateSecretActivity(Vault& v) {
    runAll(v, {
        "CREATE TABLE IF NOT EXISTS secret_activity ("
        " id TEXT PRIMARY KEY,"
        " kind TEXT NOT NULL,"
        " project_id TEXT NOT NULL,"
        " secret_id TEXT NOT NULL DEFAULT '',"
        " secret_key TEXT NOT NULL DEFAULT '',"
        " secret_ids TEXT NOT NULL DEFAULT '',"
        " command TEXT NOT NULL DEFAULT '',"
        " cwd TEXT NOT NULL DEFAULT '',"
        " session TEXT NOT NULL DEFAULT '',"
        " agent TEXT NOT NULL DEFAULT '',"
        " source TEXT NOT NULL DEFAULT '',"
        " exit_code INTEGER NOT NULL DEFAULT 0,"
        " duration_ms INTEGER NOT NULL DEFAULT 0,"
        " at INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS secret_activity_at ON secret_activity(at)",
    });
}

// Creates secret_exposures and transcript_scans; each transcript path keeps one row holding an
// offset and a time.
void migrateSecretExposures(Vault& v) {
    runAll(v, {
        "CREATE TABLE IF NOT EXISTS secret_exposures ("
        " id TEXT PRIMARY KEY,"
        " secret_id TEXT NOT NULL,"
        " project_id TEXT NOT NULL,"
        " secret_key TEXT NOT NULL,"
        " how TEXT NOT NULL DEFAULT '',"
        " source TEXT NOT NULL DEFAULT '',"
        " agent TEXT NOT NULL DEFAULT '',"
        " session TEXT NOT NULL DEFAULT '',"
        " cwd TEXT NOT NULL DEFAULT '',"
        " value_mac TEXT NOT NULL DEFAULT '',"
        " count INTEGER NOT NULL DEFAULT 1,"
        " at INTEGER NOT NULL,"
        " first_at INTEGER NOT NULL,"
        " dismissed_at INTEGER NOT NULL DEFAULT 0,"
        " notified INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX IF NOT EXISTS secret_exposures_open ON secret_exposures(secret_id, dismissed_at)",
        "CREATE TABLE IF NOT EXISTS transcript_scans ("
        " path TEXT PRIMARY KEY,"
        " offset INTEGER NOT NULL,"
        " at INTEGER NOT NULL)",
    });
}

} // namespace vesk
