// Edits of one table from a database window's grid: changed cells, new rows and deleted rows
// become statements that find rows by the table's key columns, shown for review and applied in
// one transaction that commits only when every keyed statement touched exactly one row.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbbrowser/db.h"
#include "dbbrowser/sql.h"

namespace vesk {

using dbRowValues = std::map<std::string, std::optional<std::string>>; // null writes SQL NULL

struct DBRowUpdate {
    std::map<std::string, std::string> key; // the row's key values as loaded
    dbRowValues set;
};
inline auto recordFields(const DBRowUpdate*) {
    return rec::fields(rec::opt("key", &DBRowUpdate::key), rec::opt("set", &DBRowUpdate::set));
}

struct DBChangeSet {
    std::string schema;
    std::string table;
    std::vector<DBRowUpdate> updates;
    std::vector<dbRowValues> inserts;
    std::vector<std::map<std::string, std::string>> deletes;
};
inline auto recordFields(const DBChangeSet*) {
    return rec::fields(rec::req("schema", &DBChangeSet::schema), rec::req("table", &DBChangeSet::table),
                       rec::opt("updates", &DBChangeSet::updates), rec::opt("inserts", &DBChangeSet::inserts),
                       rec::opt("deletes", &DBChangeSet::deletes));
}

struct DBStatement {
    std::string sql;     // with placeholders
    std::string display; // the values written out, for people
    sqlParams args;      // never sent to the page
    bool keyed = false;  // must touch exactly one row
};
inline auto recordFields(const DBStatement*) {
    return rec::fields(rec::req("sql", &DBStatement::sql), rec::req("display", &DBStatement::display));
}

struct DBApplyResult {
    bool committed = false;
    int statements = 0;
    std::string error;
    int failedIndex = -1;
    std::string failedSql;
};
inline auto recordFields(const DBApplyResult*) {
    return rec::fields(rec::req("committed", &DBApplyResult::committed),
                       rec::req("statements", &DBApplyResult::statements), rec::req("error", &DBApplyResult::error),
                       rec::req("failedIndex", &DBApplyResult::failedIndex),
                       rec::req("failedSql", &DBApplyResult::failedSql));
}


// A value as it shows in a display text: NULL, or quoted (cut after 200 bytes with "…").
std::string displayValue(const std::optional<std::string>& v);
Result<std::vector<DBStatement>> buildChangeStatements(dbSession& s, const DBChangeSet& cs);

Result<std::vector<DBStatement>> DBPreviewChanges(dbManager& m, const std::string& sessionId, const DBChangeSet& cs);
Result<DBApplyResult> DBApplyChanges(dbManager& m, const std::string& sessionId, const DBChangeSet& cs);

} // namespace vesk
