// What the database browser knows of each engine's SQL, one table of operations per engine:
// quoting, placeholders, the starting schema, paging, and the catalogue queries that list
// schemas, tables and views and describe one table. Catalogue queries bind every name given by
// a caller; none enters a statement's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp_record.h"
#include "base/cancel.h"
#include "base/error.h"

namespace vesk {

class queryer;

struct DBSchema {
    std::string name;
};
inline auto mcpFields(const DBSchema*) { return std::make_tuple(mcp::req("name", &DBSchema::name)); }

// One table or view.
struct DBObject {
    std::string schema;
    std::string name;
    std::string type;      // "table" or "view"
    int64_t approxRows = -1; // the engine's estimate; -1 when there is none
    std::string label;     // a display name (Core Data stores)
    bool internal = false; // a bookkeeping table rather than user data
};
inline auto mcpFields(const DBObject*) {
    return std::make_tuple(mcp::req("schema", &DBObject::schema), mcp::req("name", &DBObject::name),
                           mcp::req("type", &DBObject::type), mcp::req("approxRows", &DBObject::approxRows),
                           mcp::opt("label", &DBObject::label), mcp::opt("internal", &DBObject::internal));
}

struct DBColumn {
    std::string name;
    std::string dataType;
    bool nullable = false;
    std::string defaultValue; // the default expression; "" when none
    bool isPrimaryKey = false;
    bool autoIncrement = false;
};
inline auto mcpFields(const DBColumn*) {
    return std::make_tuple(mcp::req("name", &DBColumn::name), mcp::req("dataType", &DBColumn::dataType),
                           mcp::req("nullable", &DBColumn::nullable), mcp::req("default", &DBColumn::defaultValue),
                           mcp::req("isPrimaryKey", &DBColumn::isPrimaryKey),
                           mcp::req("autoIncrement", &DBColumn::autoIncrement));
}

struct DBIndex {
    std::string name;
    std::vector<std::string> columns; // key order
    bool unique = false;
    bool primary = false;
};
inline auto mcpFields(const DBIndex*) {
    return std::make_tuple(mcp::req("name", &DBIndex::name), mcp::req("columns", &DBIndex::columns),
                           mcp::req("unique", &DBIndex::unique), mcp::req("primary", &DBIndex::primary));
}

struct DBForeignKey {
    std::string name;
    std::vector<std::string> columns;
    std::string refTable; // "schema.table"; the bare table on SQLite
    std::vector<std::string> refColumns; // paired with columns by position
};
inline auto mcpFields(const DBForeignKey*) {
    return std::make_tuple(mcp::req("name", &DBForeignKey::name), mcp::req("columns", &DBForeignKey::columns),
                           mcp::req("refTable", &DBForeignKey::refTable),
                           mcp::req("refColumns", &DBForeignKey::refColumns));
}

struct DBTableInfo {
    std::vector<DBColumn> columns;
    std::vector<std::string> primaryKey;
    std::vector<DBIndex> indexes;
    std::vector<DBForeignKey> foreignKeys;
    std::vector<std::string> keyColumns; // what finds one row again for an edit or a cell fetch
    bool editable = false;               // keyColumns is not empty
};
inline auto mcpFields(const DBTableInfo*) {
    return std::make_tuple(mcp::req("columns", &DBTableInfo::columns), mcp::req("primaryKey", &DBTableInfo::primaryKey),
                           mcp::req("indexes", &DBTableInfo::indexes),
                           mcp::req("foreignKeys", &DBTableInfo::foreignKeys),
                           mcp::req("keyColumns", &DBTableInfo::keyColumns), mcp::req("editable", &DBTableInfo::editable));
}

void to_json(Json& j, const DBSchema& v);
void to_json(Json& j, const DBObject& v);
void to_json(Json& j, const DBTableInfo& v);

struct dialect {
    // The schema a new session starts in; "" when the connection's database is the schema.
    std::string (*DefaultSchema)();
    // Appended after one space to a SELECT: at most limit rows after offset. ordered: the
    // statement already ends in ORDER BY.
    std::string (*LimitClause)(int64_t limit, int64_t offset, bool ordered);
    Result<std::vector<DBObject>> (*ListObjects)(const Ctx& ctx, queryer& q, const std::string& schema);
    Result<std::vector<DBSchema>> (*ListSchemas)(const Ctx& ctx, queryer& q);
    // The marker of the n-th bound parameter, from 1.
    std::string (*Placeholder)(int n);
    std::string (*QuoteIdent)(std::string_view name);
    Result<DBTableInfo> (*TableInfo)(const Ctx& ctx, queryer& q, const std::string& schema, const std::string& table);
    // The text after a LIKE pattern that makes a backslash its escape character (" ESCAPE …").
    const char* likeEscape;
    // Whether "[" opens a character class in LIKE patterns (and so is escaped too).
    bool likeBrackets;
    // A row key's text as the engine compares it with its column (the page's time texts end
    // in Z, which MySQL's DATETIME does not read).
    std::string (*KeyText)(std::string_view text);
};

extern const dialect pgDialect;   // postgres
extern const dialect myDialect;   // mysql, mariadb
extern const dialect liteDialect; // sqlite
extern const dialect msDialect;   // mssql

// The dialect of an engine; nullptr for an unknown one.
const dialect* dialectFor(std::string_view engine);

} // namespace vesk
