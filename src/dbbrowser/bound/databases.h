// The database operations the page calls on App, the database windows and the links that open
// them: the database browser's binding file.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "dbbrowser/db.h"

namespace vesk {

class App;

// Makes App's database manager and routes the vesk://db/ links to the windows.
void startDatabases(App& app);

// "db-file-" and the first 12 hex digits of the SHA-256 of the absolute path.
std::string dbFileWindowName(const std::string& absPath);
// "/?win=db&wn=<name>&cid=<id>" and "/?win=db&wn=<name>&file=<path>", values query-escaped.
std::string dbWindowURL(const std::string& name, const std::string& key, const std::string& value);

Result<DBSessionInfo> DBConnect(App& app, const std::string& window, const std::string& connId);
Result<DBSessionInfo> DBConnectFile(App& app, const std::string& window, const std::string& path);
void DBDisconnect(App& app, const std::string& sessionId);
Result<void> OpenDatabaseWindow(App& app, const std::string& connId);
Result<void> OpenSQLiteFileWindow(App& app, const std::string& path);
std::string ChooseSQLiteFile(App& app);
Result<void> ChooseAndOpenSQLiteFile(App& app);
// Lists are null when empty.
Result<Json> ListDBConnections(App& app, const std::string& projectId);
Result<Json> ListAllDBConnections(App& app);
Result<DBConnMeta> SaveDBConnection(App& app, const DBConnMeta& meta, const std::string& password,
                                    const std::string& sshPassword, const std::string& sshKeyPassphrase);
DBTestResult TestDBConnection(App& app, const DBConnMeta& meta, const std::string& password,
                              const std::string& sshPassword, const std::string& sshKeyPassphrase);
Result<void> DeleteDBConnection(App& app, const std::string& connId);

} // namespace vesk
