// What the database browser knows of each engine's SQL, one table of operations per engine:
// quoting, placeholders, the starting schema, paging, and the catalogue queries that list
// schemas, tables and views and describe one table. Catalogue queries bind every name given by
// a caller; none enters a statement's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

class queryer;

struct DBSchema {
    std::string name;
};
inline auto recordFields(const DBSchema*) { return rec::fields(rec::req("name", &DBSchema::name)); }

// One table or view.
struct DBObject {
    std::string schema;
    std::string name;
    std::string type;      // "table" or "view"
    int64_t approxRows = -1; // the engine's estimate; -1 when there is none
    std::string label;     // a display name (Core Data stores)
    bool internal = false; // a bookkeeping table rather than user data
};
inline auto recordFields(const DBObject*) {
    return rec::fields(rec::req("schema", &DBObject::schema), rec::req("name", &DBObject::name),
                       rec::req("type", &DBObject::type), rec::req("approxRows", &DBObject::approxRows),
                       rec::opt("label", &DBObject::label), rec::opt("internal", &DBObject::internal));
}

struct DBColumn {
    std::string name;
    std::string dataType;
    bool nullable = false;
    std::string defaultValue; // the default expression; "" when none
    bool isPrimaryKey = false;
    bool autoIncrement = false;
};
inline auto recordFields(const DBColumn*) {
    return rec::fields(rec::req("name", &DBColumn::name), rec::req("dataType", &DBColumn::dataType),
                       rec::req("nullable", &DBColumn::nullable), rec::req("default", &DBColumn::defaultValue),
                       rec::req("isPrimaryKey", &DBColumn::isPrimaryKey),
                       rec::req("autoIncrement", &DBColumn::autoIncrement));
}

struct DBIndex {
    std::string name;
    std::vector<std::string> columns; // key order
    bool unique = false;
    bool primary = false;
};
inline auto recordFields(const DBIndex*) {
    return rec::fields(rec::req("name", &DBIndex::name), rec::req("columns", &DBIndex::columns).nullWhenEmpty(),
                       rec::req("unique", &DBIndex::unique), rec::req("primary", &DBIndex::primary));
}

struct DBForeignKey {
    std::string name;
    std::vector<std::string> columns;
    std::string refTable; // "schema.table"; the bare table on SQLite
    std::vector<std::string> refColumns; // paired with columns by position
};
inline auto recordFields(const DBForeignKey*) {
    return rec::fields(rec::req("name", &DBForeignKey::name), rec::req("columns", &DBForeignKey::columns).nullWhenEmpty(),
                       rec::req("refTable", &DBForeignKey::refTable),
                       rec::req("refColumns", &DBForeignKey::refColumns).nullWhenEmpty());
}

struct DBTableInfo {
    std::vector<DBColumn> columns;
    std::vector<std::string> primaryKey;
    std::vector<DBIndex> indexes;
    std::vector<DBForeignKey> foreignKeys;
    std::vector<std::string> keyColumns; // what finds one row again for an edit or a cell fetch
    bool editable = false;               // keyColumns is not empty
};
inline auto recordFields(const DBTableInfo*) {
    return rec::fields(rec::req("columns", &DBTableInfo::columns).nullWhenEmpty(), rec::req("primaryKey", &DBTableInfo::primaryKey).nullWhenEmpty(),
                       rec::req("indexes", &DBTableInfo::indexes).nullWhenEmpty(),
                       rec::req("foreignKeys", &DBTableInfo::foreignKeys).nullWhenEmpty(),
                       rec::req("keyColumns", &DBTableInfo::keyColumns).nullWhenEmpty(), rec::req("editable", &DBTableInfo::editable));
}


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
