/*
 * Connects the page's database browser to App. startDatabases creates the shared dbManager and the
 * link handlers. DBConnect and DBConnectFile open sessions tagged with a window name, and the
 * window openers create or focus that named window. Each window's closing handler ends its
 * sessions on a spawned task. Saved connections live in the vault and each change emits
 * "db:changed". bindDatabases registers every operation by name; the session calls resolve the
 * manager first and return empty lists as null.
 */
#include "dbbrowser/bound/databases.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbdata.h"
#include "dbbrowser/dbedit.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/windows.h"
#include "store/crypto.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Bounds the server-version query made when a session's info is built.
constexpr auto kInfoTimeout = std::chrono::seconds(5);
const Error errNoDBManager = Error::make("database manager unavailable");

// On a filesystem error the home-expanded path is returned as is; otherwise it is absolute and
// lexically normalised, e.g. "x/../y.db" becomes "<cwd>/y.db".
std::string absolutePath(const std::string& path) {
    std::string expanded = expandHome(path);
    std::error_code ec;
    auto abs = std::filesystem::absolute(expanded, ec);
    return ec ? expanded : abs.lexically_normal().string();
}

// Only checks that the path can be stat'ed; the error names the path and errno's message.
Result<void> statFile(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail("database file: " + path + ": " + errnoMessage(errno));
    return {};
}

// Opens the window of that name or brings it forward; its sessions end when it closes.
void newDBWindow(App& app, const std::string& name, const std::string& title, const std::string& url) {
    // No shell: nothing opens. An existing window of that name is only focused, keeping the
    // handlers it already has.
    WindowShell* shell = app.shell();
    if (!shell) return;
    if (shell->windowRect(name)) {
        shell->focusWindow(name);
        return;
    }
    WindowHandlers h;
    // The handler copies the manager pointer into the task so the manager outlives the close;
    // returning true lets the window close at once.
    h.closing = [&app, name]() -> bool {
        // Closing pools and tunnels may take a moment: not on the user-interface thread.
        if (auto db = app.db) app.spawn([db, name] { db->closeWindowSessions(name); });
        return true;
    };
    // Handlers are installed before the window opens, so a close is never missed.
    shell->setWindowHandlers(name, std::move(h));
    WindowOptions o;
    o.name = name;
    o.title = title + " — Vesk";
    o.url = url;
    o.width = 1100;
    o.height = 700;
    o.minWidth = 640;
    o.minHeight = 400;
    shell->openWindow(o);
    applyChrome(app);
}

// The version query runs under a 5-second context derived from the session's base context, so
// ending the session also cancels it.
DBSessionInfo sessionInfo(dbSession& s, const DBConnMeta& meta) {
    DBSessionInfo info;
    info.sessionId = s.ID;
    info.connId = meta.id;
    info.name = meta.name;
    info.engine = meta.engine;
    info.readOnly = meta.options.readOnly;
    info.color = meta.options.color;
    Ctx ctx = Ctx::withTimeout(s.baseCtx, kInfoTimeout);
    info.defaultSchema = s.dialect ? s.dialect->DefaultSchema() : "";
    // With no dialect default, the connection's database name is used.
    if (info.defaultSchema.empty()) info.defaultSchema = meta.database;
    info.serverVersion = dbServerVersion(ctx, *s.db, meta.engine);
    return info;
}

} // namespace

void startDatabases(App& app) {
    // The manager's events go through app.emit; link handlers are set only when none are
    // installed, so ones already present win.
    app.db = std::make_shared<dbManager>([&app](const std::string& name) { app.emit(name); });
    if (!app.links.dbConn) app.links.dbConn = [&app](const std::string& id) { return OpenDatabaseWindow(app, id); };
    if (!app.links.dbFile) app.links.dbFile = [&app](const std::string& path) { return OpenSQLiteFileWindow(app, path); };
}

std::string dbFileWindowName(const std::string& absPath) {
    // The name depends only on the absolute path, so opening the same file again focuses its
    // window.
    return "db-file-" + hexEncode(sha256(absPath)).substr(0, 12);
}

std::string dbWindowURL(const std::string& name, const std::string& key, const std::string& value) {
    // Only name and value are escaped; key is inserted verbatim.
    return "/?win=db&wn=" + queryEscape(name) + "&" + key + "=" + queryEscape(value);
}

Result<DBSessionInfo> DBConnect(App& app, const std::string& window, const std::string& connId) {
    Vault* vault = TRY(app.needVault());
    auto conn = TRY(getDBConn(*vault, connId));
    auto db = app.db;
    if (!db) return fail(errNoDBManager);
    auto session = TRY(db->connect(window, conn.meta, conn.secrets));
    if (session->tunnel && !session->tunnel->Fingerprint.empty() && conn.meta.options.ssh.hostFingerprint.empty()) {
        // First use of this server's host key: from now on only this key is accepted.
        DBConnMeta pinned = conn.meta;
        pinned.options.ssh.hostFingerprint = session->tunnel->Fingerprint;
        // A failed save of the pin is ignored; "db:changed" is emitted only when it succeeds. The
        // returned info uses the unpinned meta.
        if (putDBConn(*vault, pinned, dbConnSecrets{})) app.emit("db:changed");
    }
    return sessionInfo(*session, conn.meta);
}

// Needs no vault. The meta has no id, so connId is empty, and the schema is forced to "main" after
// sessionInfo.
Result<DBSessionInfo> DBConnectFile(App& app, const std::string& window, const std::string& path) {
    auto db = app.db;
    if (!db) return fail(errNoDBManager);
    DBConnMeta meta;
    meta.engine = "sqlite";
    meta.database = expandHome(path);
    meta.name = baseName(meta.database);
    auto session = TRY(db->connect(window, meta, dbConnSecrets{}));
    DBSessionInfo info = sessionInfo(*session, meta);
    info.defaultSchema = "main";
    return info;
}

void DBDisconnect(App& app, const std::string& sessionId) {
    // No manager or an unknown id is a no-op.
    if (auto db = app.db) db->close(sessionId);
}

Result<void> OpenDatabaseWindow(App& app, const std::string& connId) {
    Vault* vault = TRY(app.needVault());
    auto conn = TRY(getDBConn(*vault, connId));
    // The opened stamp is updated even when the window already exists and is only focused.
    touchDBConnOpened(*vault, connId);
    // One window per saved connection, named from its id.
    std::string name = "db-" + connId;
    newDBWindow(app, name, conn.meta.name, dbWindowURL(name, "cid", connId));
    return {};
}

Result<void> OpenSQLiteFileWindow(App& app, const std::string& path) {
    std::string abs = absolutePath(path);
    // A missing or unreadable file fails before any window is created.
    TRY(statFile(abs));
    std::string name = dbFileWindowName(abs);
    newDBWindow(app, name, baseName(abs), dbWindowURL(name, "file", abs));
    return {};
}

std::string ChooseSQLiteFile(App& app) {
    WindowShell* shell = app.shell();
    if (!shell) return "";
    FileDialog d;
    d.kind = FileDialog::Kind::openFile;
    d.title = "Choose SQLite database";
    d.filters = {{"SQLite databases", {"*.sqlite", "*.sqlite3", "*.db", "*.db3"}}, {"All files", {"*"}}};
    auto paths = shell->fileDialog(d);
    // Empty when there is no shell or the dialog was cancelled; only the first chosen path is
    // used.
    return paths.empty() ? "" : paths.front();
}

Result<void> ChooseAndOpenSQLiteFile(App& app) {
    std::string path = ChooseSQLiteFile(app);
    // A cancelled choice is a success that opens nothing.
    if (path.empty()) return {};
    return OpenSQLiteFileWindow(app, path);
}

namespace {

// The page takes an empty list as null.
template <class T>
Json listOrNull(const std::vector<T>& list) {
    return list.empty() ? Json(nullptr) : rec::encode(list);
}

} // namespace

Result<Json> ListDBConnections(App& app, const std::string& projectId) {
    Vault* vault = TRY(app.needVault());
    return listOrNull(TRY(listDBConns(*vault, projectId)));
}

Result<Json> ListAllDBConnections(App& app) {
    Vault* vault = TRY(app.needVault());
    return listOrNull(TRY(listAllDBConns(*vault)));
}

Result<DBConnMeta> SaveDBConnection(App& app, const DBConnMeta& meta, const std::string& password,
                                    const std::string& sshPassword, const std::string& sshKeyPassphrase) {
    Vault* vault = TRY(app.needVault());
    // The page never sets an SSH key: a stored one is kept.
    auto saved = TRY(putDBConn(*vault, meta, dbConnSecrets{password, sshPassword, sshKeyPassphrase, ""}));
    app.emit("db:changed");
    return saved;
}

DBTestResult TestDBConnection(App& app, const DBConnMeta& meta, const std::string& password,
                              const std::string& sshPassword, const std::string& sshKeyPassphrase) {
    dbConnSecrets secrets{password, sshPassword, sshKeyPassphrase, ""};
    DBConnMeta tested = meta;
    // For a saved connection, blank secret fields fall back to the stored ones and the stored SSH
    // key is always used; when the vault or the row cannot be read the form's values are tested
    // alone.
    if (!meta.id.empty()) {
        if (auto vault = app.needVault()) {
            if (auto stored = getDBConn(**vault, meta.id)) {
                auto keep = [](std::string& given, const std::string& s) {
                    if (given.empty()) given = s;
                };
                keep(secrets.password, stored->secrets.password);
                keep(secrets.sshPassword, stored->secrets.sshPassword);
                keep(secrets.sshKeyPassphrase, stored->secrets.sshKeyPassphrase);
                secrets.sshKey = stored->secrets.sshKey;
                // The stored pin holds while the form points at the same SSH server.
                const DBSSHOptions &a = stored->meta.options.ssh, &b = meta.options.ssh;
                // The pin applies only for the same host and port; e.g. changing the port from 22
                // to 2222 tests with the form's fingerprint instead.
                if (a.host == b.host && a.port == b.port) tested.options.ssh.hostFingerprint = a.hostFingerprint;
            }
        }
    }
    return testConnection(tested, secrets);
}

Result<void> DeleteDBConnection(App& app, const std::string& connId) {
    Vault* vault = TRY(app.needVault());
    TRY(deleteDBConn(*vault, connId));
    app.emit("db:changed");
    return {};
}

namespace {

// The manager, or "database manager unavailable". Lists with no members reach the page as null.
Result<dbManager*> manager(App& app) {
    if (!app.db) return fail(errNoDBManager);
    return app.db.get();
}

} // namespace

void bindDatabases(BoundTable& t) {
    // Arguments arrive by value from the page and are passed straight to the functions above.
    t.add("DBConnect", [](App& app, std::string window, std::string connId) { return DBConnect(app, window, connId); });
    t.add("DBConnectFile", [](App& app, std::string window, std::string path) { return DBConnectFile(app, window, path); });
    t.add("DBDisconnect", [](App& app, std::string sessionId) { DBDisconnect(app, sessionId); });
    t.add("OpenDatabaseWindow", [](App& app, std::string connId) { return OpenDatabaseWindow(app, connId); });
    t.add("OpenSQLiteFileWindow", [](App& app, std::string path) { return OpenSQLiteFileWindow(app, path); });
    t.add("ChooseSQLiteFile", [](App& app) { return ChooseSQLiteFile(app); });
    t.add("ChooseAndOpenSQLiteFile", [](App& app) { return ChooseAndOpenSQLiteFile(app); });
    t.add("ListDBConnections", [](App& app, std::string projectId) { return ListDBConnections(app, projectId); });
    t.add("ListAllDBConnections", [](App& app) { return ListAllDBConnections(app); });
    t.add("SaveDBConnection", [](App& app, DBConnMeta meta, std::string password, std::string sshPassword,
                                 std::string sshKeyPassphrase) {
        return SaveDBConnection(app, meta, password, sshPassword, sshKeyPassphrase);
    });
    t.add("TestDBConnection", [](App& app, DBConnMeta meta, std::string password, std::string sshPassword,
                                 std::string sshKeyPassphrase) {
        return TestDBConnection(app, meta, password, sshPassword, sshKeyPassphrase);
    });
    t.add("DeleteDBConnection", [](App& app, std::string connId) { return DeleteDBConnection(app, connId); });
    t.add("DBListSchemas", [](App& app, std::string sessionId) -> Result<Json> {
        // The inner TRY fails with "database manager unavailable" before the operation runs.
        return listOrNull(TRY(DBListSchemas(*TRY(manager(app)), sessionId)));
    });
    t.add("DBListObjects", [](App& app, std::string sessionId, std::string schema) -> Result<Json> {
        return listOrNull(TRY(DBListObjects(*TRY(manager(app)), sessionId, schema)));
    });
    t.add("DBTableInfo", [](App& app, std::string sessionId, std::string schema, std::string table) -> Result<DBTableInfo> {
        return DBTableInfoOf(*TRY(manager(app)), sessionId, schema, table);
    });
    t.add("DBReadTable", [](App& app, std::string sessionId, DBReadRequest req) -> Result<DBRows> {
        return DBReadTable(*TRY(manager(app)), sessionId, req);
    });
    t.add("DBCountRows", [](App& app, std::string sessionId, std::string schema, std::string table,
                            Json filters) -> Result<int64_t> {
        std::vector<DBFilter> list;
        // Anything but an array, such as null, means no filters.
        if (filters.is_array()) list = filters.get<std::vector<DBFilter>>();
        return DBCountRows(*TRY(manager(app)), sessionId, schema, table, list);
    });
    t.add("DBFetchCell", [](App& app, std::string sessionId, DBCellRequest req) -> Result<DBCellValue> {
        return DBFetchCell(*TRY(manager(app)), sessionId, req);
    });
    t.add("DBQuery", [](App& app, std::string sessionId, std::string queryId, std::string sql,
                        int64_t rowLimit) -> Result<DBQueryResult> {
        return DBQuery(*TRY(manager(app)), sessionId, queryId, sql, rowLimit);
    });
    t.add("DBCancel", [](App& app, std::string sessionId, std::string queryId) {
        // Without a manager the cancel is silently dropped.
        if (auto m = manager(app)) DBCancel(**m, sessionId, queryId);
    });
    t.add("DBPreviewChanges", [](App& app, std::string sessionId, DBChangeSet cs) -> Result<Json> {
        return listOrNull(TRY(DBPreviewChanges(*TRY(manager(app)), sessionId, cs)));
    });
    t.add("DBApplyChanges", [](App& app, std::string sessionId, DBChangeSet cs) -> Result<DBApplyResult> {
        return DBApplyChanges(*TRY(manager(app)), sessionId, cs);
    });
}

} // namespace vesk
