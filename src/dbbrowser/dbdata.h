// What a database window reads: the schema tree, a table's description, pages of rows with
// sorting and filters, counts, one cell whole, and free SQL that can be cancelled while it runs.
// Values become cells the page can show: texts, null, or a binary placeholder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dbbrowser/db.h"
#include "dbbrowser/dbdialect.h"
#include "dbbrowser/sql.h"

namespace vesk {

struct DBSort {
    std::string column;
    bool desc = false;
};
inline auto recordFields(const DBSort*) {
    return rec::fields(rec::req("column", &DBSort::column), rec::opt("desc", &DBSort::desc));
}

struct DBFilter {
    std::string column;
    std::string op; // a name of the filter operator table
    std::string value;
};
inline auto recordFields(const DBFilter*) {
    return rec::fields(rec::req("column", &DBFilter::column), rec::req("op", &DBFilter::op),
                       rec::opt("value", &DBFilter::value));
}

struct DBReadRequest {
    std::string schema;
    std::string table;
    std::vector<DBSort> sort;
    std::vector<DBFilter> filters;
    int64_t limit = 0;  // 0 or less: 200; at most 1000
    int64_t offset = 0;
    bool rowId = false; // the engine's row id in front of the table's columns
};
inline auto recordFields(const DBReadRequest*) {
    return rec::fields(rec::req("schema", &DBReadRequest::schema), rec::req("table", &DBReadRequest::table),
                       rec::opt("sort", &DBReadRequest::sort), rec::opt("filters", &DBReadRequest::filters),
                       rec::opt("limit", &DBReadRequest::limit), rec::opt("offset", &DBReadRequest::offset),
                       rec::opt("rowId", &DBReadRequest::rowId));
}

struct DBResultColumn {
    std::string name;
    std::string dbType;
};
inline auto recordFields(const DBResultColumn*) {
    return rec::fields(rec::req("name", &DBResultColumn::name), rec::req("dbType", &DBResultColumn::dbType));
}

// One result set. A cell is null, a text, or {"$bin": true, "b64": …, "len": n}.
struct DBRows {
    std::vector<DBResultColumn> columns;
    std::vector<std::vector<Json>> rows;
    std::vector<std::vector<int64_t>> truncated; // [row, column] of each cut cell
    bool hasMore = false;
    int64_t rowsAffected = 0;
    bool isExec = false;
    int64_t durationMs = 0;
};
inline auto recordFields(const DBRows*) {
    return rec::fields(rec::req("columns", &DBRows::columns).nullWhenEmpty(), rec::req("rows", &DBRows::rows).nullWhenEmpty(),
                       rec::req("truncated", &DBRows::truncated).nullWhenEmpty(), rec::req("hasMore", &DBRows::hasMore),
                       rec::req("rowsAffected", &DBRows::rowsAffected), rec::req("isExec", &DBRows::isExec),
                       rec::req("durationMs", &DBRows::durationMs));
}

struct DBQueryResult {
    std::vector<DBRows> results;
    std::string error; // what the engine reported; "" when the statement ran
};
inline auto recordFields(const DBQueryResult*) {
    return rec::fields(rec::req("results", &DBQueryResult::results).nullWhenEmpty(), rec::req("error", &DBQueryResult::error));
}

struct DBCellRequest {
    std::string schema;
    std::string table;
    std::string column;
    std::map<std::string, std::string> key; // the row's key columns and their texts
};
inline auto recordFields(const DBCellRequest*) {
    return rec::fields(rec::req("schema", &DBCellRequest::schema), rec::req("table", &DBCellRequest::table),
                       rec::req("column", &DBCellRequest::column), rec::opt("key", &DBCellRequest::key));
}

struct DBCellValue {
    std::string text;
    std::string b64;
    bool isBin = false;
    int64_t len = 0;
};
inline auto recordFields(const DBCellValue*) {
    return rec::fields(rec::req("text", &DBCellValue::text), rec::req("b64", &DBCellValue::b64),
                       rec::req("isBin", &DBCellValue::isBin), rec::req("len", &DBCellValue::len));
}


// ---- building blocks (also used by the edits) ----

// The table for a FROM clause; a schema of "" or "main" is left out.
std::string dbQualified(const dialect& d, std::string_view schema, std::string_view table);
// LIKE wildcards escaped with a backslash ("[" too where it opens a character class).
std::string escapeLike(std::string_view s, bool brackets = false);

struct sqlWhere {
    std::string text; // " WHERE …" or ""
    sqlParams values;
};
// used: placeholders the statement has taken before the conditions.
Result<sqlWhere> buildWhere(const dialect& d, const std::vector<DBFilter>& filters, int used);
sqlWhere keyWhere(const dialect& d, const std::map<std::string, std::string>& key, int used);

// Reads the current result set of rows: at most rowLimit rows (below 1: all), the row after
// them only setting hasMore; text cells cut at cellLimit bytes (below 1: never). bounded: the
// statement itself stops at that row, so after it the set's end is read too and the connection
// needs no cancel.
Result<DBRows> scanResultSet(sqlRows& rows, int64_t rowLimit, int64_t cellLimit, bool bounded = false);
Result<DBRows> collectRows(const Ctx& ctx, queryer& q, std::string_view sql, const sqlParams& values,
                           int64_t rowLimit, int64_t cellLimit, bool bounded = false);
// A value as a cell; *cut tells whether a text was shortened.
Json normalizeCell(const sqlValue& v, std::string_view type, int64_t limit, bool* cut);
Json binPlaceholder(std::string_view bytes);
bool dbBinaryType(std::string_view type);
// Shortest digits that read back to the same number, in exponent form below 1e-4 and from 1e6.
std::string formatFloat(double f);
// RFC 3339 with up to nine fraction digits, Z or the offset.
std::string formatTime(int64_t unixSeconds, int32_t nanos, int32_t utcOffset);
// The first word of a statement, in capitals.
std::string dbStatementVerb(std::string_view sql);

// ---- the page's calls, on the manager's sessions ----

Result<std::vector<DBSchema>> DBListSchemas(dbManager& m, const std::string& sessionId);
Result<std::vector<DBObject>> DBListObjects(dbManager& m, const std::string& sessionId, const std::string& schema);
Result<DBTableInfo> DBTableInfoOf(dbManager& m, const std::string& sessionId, const std::string& schema,
                                 const std::string& table);
// Readable names for the tables of a store written by Apple's Core Data (SQLite sessions only).
void coreDataEnrich(const Ctx& ctx, dbSession& s, std::vector<DBObject>& objects);

Result<DBRows> DBReadTable(dbManager& m, const std::string& sessionId, const DBReadRequest& req);
Result<int64_t> DBCountRows(dbManager& m, const std::string& sessionId, const std::string& schema,
                            const std::string& table, const std::vector<DBFilter>& filters);
Result<DBCellValue> DBFetchCell(dbManager& m, const std::string& sessionId, const DBCellRequest& req);
// Fails only for an unknown session or an empty statement; the engine's errors land in error.
Result<DBQueryResult> DBQuery(dbManager& m, const std::string& sessionId, const std::string& queryId,
                              const std::string& sql, int64_t rowLimit);
void DBCancel(dbManager& m, const std::string& sessionId, const std::string& queryId);

} // namespace vesk
