/*
 * Describes each engine's catalogue access and SQL syntax as a dialect table. Catalogue queries
 * run through eachRow, and their cells are decoded by textOf, intOf and boolOf, which also accept
 * numbers and booleans sent back as text. Index and foreign-key rows come one per key column and
 * are grouped by name with entryNamed. Each engine's table-info function fills columns, primary
 * key, indexes and foreign keys, then sets key columns and editability; SQLite falls back to
 * rowid. dialectFor maps engine names to the four const tables and returns nullptr for any other
 * name.
 */
#include "dbbrowser/dbdialect.h"

#include <algorithm>
#include <charconv>

#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/sql.h"

namespace vesk {

namespace {

// ---- reading catalogue values ----

// A name or other text column; nullopt for NULL.
std::optional<std::string> textOf(const sqlValue& v) {
    // Booleans and integers are turned into text; any other kind not listed, such as floating,
    // gives "" rather than nullopt.
    switch (v.kind) {
    case sqlKind::null: return std::nullopt;
    case sqlKind::text:
    case sqlKind::bytes: return v.bytes;
    case sqlKind::boolean: return std::string(v.boolean ? "true" : "false");
    case sqlKind::integer: return std::to_string(v.integer);
    case sqlKind::unsignedInt: return std::to_string(v.unsignedInt);
    default: return std::string();
    }
}

std::string textOr(const sqlValue& v) { return textOf(v).value_or(""); }

// Text is cut at its first '.', so "12.9" gives 12; from_chars stops at the first non-digit and
// leaves 0 when nothing parses, so "abc" gives 0 and "-3" gives -3. The floating cast truncates
// toward zero, and null gives 0.
int64_t intOf(const sqlValue& v) {
    switch (v.kind) {
    case sqlKind::boolean: return v.boolean ? 1 : 0;
    case sqlKind::integer: return v.integer;
    case sqlKind::unsignedInt: return static_cast<int64_t>(v.unsignedInt);
    case sqlKind::floating: return static_cast<int64_t>(v.floating);
    case sqlKind::text:
    case sqlKind::bytes: {
        int64_t n = 0;
        std::string_view s = v.bytes;
        auto dot = s.find('.');
        if (dot != std::string_view::npos) s = s.substr(0, dot);
        std::from_chars(s.data(), s.data() + s.size(), n);
        return n;
    }
    default: return 0;
    }
}

// Text counts as true only for t, true, 1 and TRUE, so "yes" is false; other kinds go through
// intOf, so a floating 0.5 is false.
bool boolOf(const sqlValue& v) {
    if (v.kind == sqlKind::text || v.kind == sqlKind::bytes)
        return v.bytes == "t" || v.bytes == "true" || v.bytes == "1" || v.bytes == "TRUE";
    return intOf(v) != 0;
}

// Runs a catalogue query and hands each row to fn; the cursor is closed on every way out.
template <class Fn>
Result<void> eachRow(const Ctx& ctx, queryer& q, std::string_view sql, const sqlParams& params, Fn&& fn) {
    // An error from next ends the loop and is returned, after fn has already seen the earlier
    // rows.
    sqlRows rows = TRY(q.query(ctx, sql, params));
    while (TRY(rows.next())) fn(rows.row());
    return {};
}

// Index and foreign-key rows come one per key column: a row naming an entry seen before adds
// its column there, any other row starts an entry.
template <class T>
T& entryNamed(std::vector<T>& list, const std::string& name, bool& fresh) {
    // The search is linear and matches any earlier entry, adjacent or not. The returned reference
    // stays valid only until the next push_back on the list.
    for (auto& e : list)
        if (e.name == name) {
            fresh = false;
            return e;
        }
    fresh = true;
    list.push_back(T{});
    list.back().name = name;
    return list.back();
}

void addIndexColumn(std::vector<DBIndex>& list, const std::string& name, bool unique, bool primary,
                    const std::string& column) {
    bool fresh = false;
    DBIndex& ix = entryNamed(list, name, fresh);
    // unique and primary come from the first row of each index only.
    if (fresh) {
        ix.unique = unique;
        ix.primary = primary;
    }
    ix.columns.push_back(column);
}

// Rows: name, column, referenced table, referenced column. A row with a NULL name part (an
// expression, a key naming no parent column) is skipped.
Result<std::vector<DBForeignKey>> readForeignKeys(const Ctx& ctx, queryer& q, std::string_view sql,
                                                  const sqlParams& params) {
    // refTable comes from a key's first row; columns and refColumns always grow together, so they
    // keep the same length.
    std::vector<DBForeignKey> out;
    TRY(eachRow(ctx, q, sql, params, [&](const std::vector<sqlValue>& r) {
        auto name = textOf(r[0]), col = textOf(r[1]), ref = textOf(r[2]), refCol = textOf(r[3]);
        if (!name || !col || !ref || !refCol) return;
        bool fresh = false;
        DBForeignKey& fk = entryNamed(out, *name, fresh);
        if (fresh) fk.refTable = *ref;
        fk.columns.push_back(*col);
        fk.refColumns.push_back(*refCol);
    }));
    return out;
}

// Sets the flag on columns listed in primaryKey and never clears a flag that is already set.
void markPrimaryKey(DBTableInfo& info) {
    for (auto& c : info.columns)
        if (std::find(info.primaryKey.begin(), info.primaryKey.end(), c.name) != info.primaryKey.end())
            c.isPrimaryKey = true;
}

void finishKey(DBTableInfo& info) {
    // A table is editable only when it has a primary key.
    info.keyColumns = info.primaryKey;
    info.editable = !info.keyColumns.empty();
}

// Only the closing character is doubled: a"b with double quotes gives "a""b", and a`b with
// backticks gives `a``b`.
std::string doubled(std::string_view name, char open, char close) {
    std::string s(1, open);
    for (char c : name) {
        s += c;
        if (c == close) s += c;
    }
    s += close;
    return s;
}

std::string sameText(std::string_view t) { return std::string(t); }

// "2024-01-02T03:04:05.5Z" → "2024-01-02 03:04:05.5"; any other text unchanged.
std::string myKeyText(std::string_view t) {
    auto digits = [&](size_t from, size_t n) {
        for (size_t i = from; i < from + n; i++)
            if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        return true;
    };
    // Example of the shortest accepted form: "2024-01-02T03:04:05Z" (20 characters) loses its Z,
    // and the T at index 10 becomes a space.
    bool shape = t.size() >= 20 && t.back() == 'Z' && digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' &&
                 digits(8, 2) && t[10] == 'T' && digits(11, 2) && t[13] == ':' && digits(14, 2) && t[16] == ':' &&
                 digits(17, 2) && (t.size() == 20 || (t[19] == '.' && digits(20, t.size() - 21)));
    if (!shape) return std::string(t);
    std::string out(t.substr(0, t.size() - 1));
    out[10] = ' ';
    return out;
}

// The ordered flag is ignored, since LIMIT/OFFSET does not need an ORDER BY.
std::string standardLimit(int64_t limit, int64_t offset, bool) {
    return "LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
}

// The tables and views of a schema (the one parameter) an engine's catalogue query lists; rows:
// schema, name, type, estimated rows. A type "view" or one naming a VIEW makes a view, any other
// a table; uncountedViews: a view has no estimate.
template <const char* Sql, bool uncountedViews>
Result<std::vector<DBObject>> listObjects(const Ctx& ctx, queryer& q, const std::string& schema) {
    // Sql must be a char array with linkage so it can be a template argument. PostgreSQL keeps its
    // view estimates; MySQL and SQL Server report -1 for views.
    std::vector<DBObject> out;
    TRY(eachRow(ctx, q, Sql, {schema}, [&](const std::vector<sqlValue>& r) {
        std::string type = textOr(r[2]);
        // This matches PostgreSQL's 'view' (which also covers materialized views) and MySQL's VIEW
        // and SYSTEM VIEW.
        bool view = type == "view" || type.find("VIEW") != std::string::npos;
        out.push_back(DBObject{textOr(r[0]), textOr(r[1]), view ? "view" : "table",
                               view && uncountedViews ? -1 : intOf(r[3]), "", false});
    }));
    return out;
}

// The schemas an engine's catalogue query lists.
template <const char* Sql>
Result<std::vector<DBSchema>> listSchemas(const Ctx& ctx, queryer& q) {
    std::vector<DBSchema> out;
    TRY(eachRow(ctx, q, Sql, {}, [&](const std::vector<sqlValue>& r) {
        // Schema rows with a NULL name are dropped.
        if (auto n = textOf(r[0])) out.push_back(DBSchema{*n});
    }));
    return out;
}

// Rows: name, type, nullable, default, auto-increment.
Result<void> readColumns(const Ctx& ctx, queryer& q, std::string_view sql, const sqlParams& params,
                         DBTableInfo& info) {
    // boolOf lets nullable and autoIncrement arrive as bool, integer or t/f text; a NULL default
    // becomes "".
    return eachRow(ctx, q, sql, params, [&](const std::vector<sqlValue>& r) {
        DBColumn c;
        c.name = textOr(r[0]);
        c.dataType = textOr(r[1]);
        c.nullable = boolOf(r[2]);
        c.defaultValue = textOr(r[3]);
        c.autoIncrement = boolOf(r[4]);
        info.columns.push_back(std::move(c));
    });
}

// Rows: index name, unique, primary, column. withKey: the primary key's columns come from here.
Result<void> readIndexes(const Ctx& ctx, queryer& q, std::string_view sql, const sqlParams& params,
                         DBTableInfo& info, bool withKey) {
    // Rows with a NULL index name or column, such as expression parts, are skipped.
    return eachRow(ctx, q, sql, params, [&](const std::vector<sqlValue>& r) {
        auto name = textOf(r[0]), col = textOf(r[3]);
        if (!name || !col) return;
        bool primary = boolOf(r[2]);
        addIndexColumn(info.indexes, *name, boolOf(r[1]), primary, *col);
        // Only SQL Server passes withKey; PostgreSQL reads its key with a separate query.
        if (withKey && primary) info.primaryKey.push_back(*col);
    });
}

// ---- PostgreSQL ----

constexpr const char* kPgRelation = "(quote_ident($1) || '.' || quote_ident($2))::regclass";

// Lists plain, partitioned and foreign tables, plus views and materialized views. GREATEST clamps
// the reltuples estimate so it never goes below -1.
constexpr char kPgObjects[] =
    "SELECT n.nspname, c.relname, CASE WHEN c.relkind IN ('v', 'm') THEN 'view' ELSE 'table' END, "
    "GREATEST(c.reltuples::bigint, -1) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relkind IN ('r', 'p', 'v', 'm', 'f') ORDER BY c.relname";

// In SQL the pattern reads pg\_%, so the underscore is literal and system schemas such as
// pg_catalog are left out.
constexpr char kPgSchemas[] =
    "SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' AND nspname <> "
    "'information_schema' ORDER BY nspname";

Result<DBTableInfo> pgTableInfo(const Ctx& ctx, queryer& q, const std::string& schema, const std::string& table) {
    DBTableInfo info;
    sqlParams p{schema, table};
    // quote_ident on each part, then the regclass cast, resolves mixed-case names exactly; a
    // relation that does not exist makes the cast, and so the query, fail. Schema and table are
    // still passed as $1 and $2.
    std::string rel = kPgRelation;
    TRY(readColumns(ctx, q,
                    "SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
                    "COALESCE(pg_get_expr(def.adbin, def.adrelid), ''), a.attidentity <> '' OR "
                    "COALESCE(pg_get_expr(def.adbin, def.adrelid), '') LIKE 'nextval(%' FROM pg_attribute a "
                    "LEFT JOIN pg_attrdef def ON def.adrelid = a.attrelid AND def.adnum = a.attnum WHERE a.attrelid = " +
                        rel + " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                    p, info));
    // Key columns are ordered by their position in indkey, which is key order, not table order.
    TRY(eachRow(ctx, q,
                "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
                "ANY(i.indkey) WHERE i.indrelid = " +
                    rel + " AND i.indisprimary ORDER BY array_position(i.indkey, a.attnum)",
                p, [&](const std::vector<sqlValue>& r) {
                    if (auto n = textOf(r[0])) info.primaryKey.push_back(*n);
                }));
    TRY(readIndexes(ctx, q,
                    "SELECT ic.relname, i.indisunique, i.indisprimary, a.attname FROM pg_index i JOIN pg_class ic ON "
                    "ic.oid = i.indexrelid JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
                    "WHERE i.indrelid = " +
                        rel + " ORDER BY ic.relname, array_position(i.indkey, a.attnum)",
                    p, info, false));
    // unnest pairs each local column with its referenced column, ord keeps the pairs in order, and
    // refTable is written as schema.table.
    info.foreignKeys = TRY(readForeignKeys(
        ctx, q,
        "SELECT con.conname, att.attname, ns2.nspname || '.' || cl2.relname, att2.attname FROM pg_constraint con "
        "JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS u(att, fatt, ord) ON true JOIN "
        "pg_attribute att ON att.attrelid = con.conrelid AND att.attnum = u.att JOIN pg_class cl2 ON cl2.oid = "
        "con.confrelid JOIN pg_namespace ns2 ON ns2.oid = cl2.relnamespace JOIN pg_attribute att2 ON att2.attrelid "
        "= con.confrelid AND att2.attnum = u.fatt WHERE con.contype = 'f' AND con.conrelid = " +
            rel + " ORDER BY con.conname, u.ord",
        p));
    markPrimaryKey(info);
    finishKey(info);
    return info;
}

// ---- MySQL and MariaDB ----

constexpr char kMyObjects[] =
    "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, COALESCE(TABLE_ROWS, -1) FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME";

constexpr char kMySchemas[] =
    "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME NOT IN ('mysql', "
    "'information_schema', 'performance_schema', 'sys') ORDER BY SCHEMA_NAME";

// isPrimaryKey comes straight from COLUMN_KEY, so markPrimaryKey is not needed; autoIncrement is a
// substring match on EXTRA.
Result<DBTableInfo> myTableInfo(const Ctx& ctx, queryer& q, const std::string& schema, const std::string& table) {
    DBTableInfo info;
    sqlParams p{schema, table};
    TRY(eachRow(ctx, q,
                "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COALESCE(COLUMN_DEFAULT, ''), COLUMN_KEY, EXTRA FROM "
                "information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                p, [&](const std::vector<sqlValue>& r) {
                    DBColumn c;
                    c.name = textOr(r[0]);
                    c.dataType = textOr(r[1]);
                    c.nullable = textOr(r[2]) == "YES";
                    c.defaultValue = textOr(r[3]);
                    c.isPrimaryKey = textOr(r[4]) == "PRI";
                    c.autoIncrement = textOr(r[5]).find("auto_increment") != std::string::npos;
                    info.columns.push_back(std::move(c));
                }));
    TRY(eachRow(ctx, q,
                "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? "
                "AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                p, [&](const std::vector<sqlValue>& r) {
                    auto name = textOf(r[0]), col = textOf(r[2]);
                    if (!name || !col) return;
                    // MySQL names its primary key index PRIMARY; NON_UNIQUE 0 means unique.
                    bool primary = *name == "PRIMARY";
                    addIndexColumn(info.indexes, *name, intOf(r[1]) == 0, primary, *col);
                    if (primary) info.primaryKey.push_back(*col);
                }));
    // refTable is built as schema.table with CONCAT; rows without a referenced table are filtered
    // out in SQL.
    info.foreignKeys = TRY(readForeignKeys(
        ctx, q,
        "SELECT CONSTRAINT_NAME, COLUMN_NAME, CONCAT(REFERENCED_TABLE_SCHEMA, '.', REFERENCED_TABLE_NAME), "
        "REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
        "AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION",
        p));
    finishKey(info);
    return info;
}

// ---- SQLite ----

Result<std::vector<DBObject>> liteListObjects(const Ctx& ctx, queryer& q, const std::string&) {
    // The schema is always main, type is whatever sqlite_master holds, and there is never a row
    // estimate.
    std::vector<DBObject> out;
    // The escape keeps the engine's own sqlite_ tables out but lists a table such as sqlite3data.
    TRY(eachRow(ctx, q,
                "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE "
                "'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                {}, [&](const std::vector<sqlValue>& r) {
                    if (auto n = textOf(r[0])) out.push_back(DBObject{"main", *n, textOr(r[1]), -1, "", false});
                }));
    return out;
}

Result<std::vector<DBSchema>> liteListSchemas(const Ctx&, queryer&) { return std::vector<DBSchema>{{"main"}}; }

// The schema argument is ignored; the table name is the only parameter.
Result<DBTableInfo> liteTableInfo(const Ctx& ctx, queryer& q, const std::string&, const std::string& table) {
    DBTableInfo info;
    sqlParams p{table};
    struct pkCol {
        std::string name;
        int64_t ord;
    };
    std::vector<pkCol> pk;
    TRY(eachRow(ctx, q, "SELECT name, type, \"notnull\", COALESCE(dflt_value, ''), pk FROM pragma_table_info(?)", p,
                [&](const std::vector<sqlValue>& r) {
                    DBColumn c;
                    c.name = textOr(r[0]);
                    c.dataType = textOr(r[1]);
                    c.nullable = intOf(r[2]) == 0;
                    c.defaultValue = textOr(r[3]);
                    // pk is the column's 1-based position in the primary key, or 0 when it is not
                    // part of the key.
                    int64_t ord = intOf(r[4]);
                    c.isPrimaryKey = ord > 0;
                    if (ord > 0) pk.push_back({c.name, ord});
                    info.columns.push_back(std::move(c));
                }));
    // Reorders the key by position: a with pk 2 and b with pk 1 give [b, a].
    for (int64_t pos = 1; pos <= static_cast<int64_t>(pk.size()); pos++)
        for (const auto& c : pk)
            if (c.ord == pos) info.primaryKey.push_back(c.name);
    // Only a single-column key whose type is integer (compared with equalFoldAscii) is marked
    // auto-increment.
    if (info.primaryKey.size() == 1)
        for (auto& c : info.columns)
            if (c.isPrimaryKey && equalFoldAscii(c.dataType, "integer")) c.autoIncrement = true;

    struct idxMeta {
        std::string name;
        bool unique, primary;
    };
    std::vector<idxMeta> meta;
    TRY(eachRow(ctx, q, "SELECT name, \"unique\", origin FROM pragma_index_list(?)", p,
                [&](const std::vector<sqlValue>& r) {
                    // unique must equal 1; origin "pk" marks the index that backs the primary key.
                    if (auto n = textOf(r[0])) meta.push_back({*n, intOf(r[1]) == 1, textOr(r[2]) == "pk"});
                }));
    for (const auto& m : meta)
        TRY(eachRow(ctx, q, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {m.name},
                    [&](const std::vector<sqlValue>& r) {
                        // An expression part of an index has no column name.
                        if (auto col = textOf(r[0])) addIndexColumn(info.indexes, m.name, m.unique, m.primary, *col);
                    }));

    std::vector<DBForeignKey>& fks = info.foreignKeys;
    TRY(eachRow(ctx, q, "SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?) ORDER BY id, seq", p,
                [&](const std::vector<sqlValue>& r) {
                    auto parent = textOf(r[1]), col = textOf(r[2]), refCol = textOf(r[3]);
                    // A row missing its parent table, column or referenced column is skipped.
                    if (!parent || !col || !refCol) return;
                    bool fresh = false;
                    // SQLite keys have no name, so each id becomes a name: id 0 gives "fk_0". Rows
                    // of one id share an entry.
                    DBForeignKey& fk = entryNamed(fks, "fk_" + std::to_string(intOf(r[0])), fresh);
                    if (fresh) fk.refTable = *parent;
                    fk.columns.push_back(*col);
                    fk.refColumns.push_back(*refCol);
                }));

    info.keyColumns = info.primaryKey;
    // With no primary key, rowid is used unless the CREATE text, upper-cased so any case matches,
    // contains WITHOUT ROWID; a view has no table row, so created stays empty and it is not
    // editable.
    if (info.primaryKey.empty()) {
        std::string created;
        if (auto row = q.queryRow(ctx, "SELECT COALESCE(sql, '') FROM sqlite_master WHERE name = ? AND type = 'table'", p);
            row && *row && !(*row)->empty())
            created = textOr((**row)[0]);
        std::string upper = created;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        if (!created.empty() && upper.find("WITHOUT ROWID") == std::string::npos) info.keyColumns = {"rowid"};
    }
    info.editable = !info.keyColumns.empty();
    return info;
}

// ---- SQL Server ----

std::string msQuote(std::string_view name) {
    // Only ] is doubled: a]b gives [a]]b].
    std::string s = "[";
    for (char c : name) {
        s += c;
        if (c == ']') s += c;
    }
    return s + "]";
}

// Covers user tables (U) and views (V); row counts sum the heap or clustered partitions (index_id
// 0 or 1), and -1 means no partitions.
constexpr char kMsObjects[] =
    "SELECT s.name, o.name, CASE o.type WHEN 'V' THEN 'view' ELSE 'table' END, COALESCE(ps.row_count, -1) "
    "FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id LEFT JOIN (SELECT object_id, "
    "SUM(rows) AS row_count FROM sys.partitions WHERE index_id IN (0, 1) GROUP BY object_id) ps ON "
    "ps.object_id = o.object_id WHERE o.type IN ('U', 'V') AND s.name = @p1 ORDER BY o.name";

// The bracketed [_] makes the underscore literal, so db_ role schemas are left out.
constexpr char kMsSchemas[] =
    "SELECT name FROM sys.schemas WHERE name NOT IN ('sys', 'INFORMATION_SCHEMA', 'guest') AND name "
    "NOT LIKE 'db[_]%' ORDER BY name";

Result<DBTableInfo> msTableInfo(const Ctx& ctx, queryer& q, const std::string& schema, const std::string& table) {
    DBTableInfo info;
    // One parameter holds the bracket-quoted [schema].[table], so OBJECT_ID resolves names that
    // contain dots or brackets.
    sqlParams p{msQuote(schema) + "." + msQuote(table)};
    // Type text: for nvarchar and nchar, max_length is in bytes, so it is halved (100 gives
    // nvarchar(50)); -1 prints as max, and decimal shows (precision,scale).
    TRY(readColumns(
        ctx, q,
        "SELECT c.name, CONCAT(t.name, CASE WHEN t.name IN ('varchar', 'char', 'varbinary', 'binary') THEN CONCAT('(', "
        "IIF(c.max_length = -1, 'max', CAST(c.max_length AS varchar(10))), ')') WHEN t.name IN ('nvarchar', 'nchar') "
        "THEN CONCAT('(', IIF(c.max_length = -1, 'max', CAST(c.max_length / 2 AS varchar(10))), ')') WHEN t.name IN "
        "('decimal', 'numeric') THEN CONCAT('(', c.precision, ',', c.scale, ')') ELSE '' END), c.is_nullable, "
        "COALESCE(dc.definition, ''), c.is_identity FROM sys.columns c JOIN sys.types t ON t.user_type_id = "
        "c.user_type_id LEFT JOIN sys.default_constraints dc ON dc.object_id = c.default_object_id WHERE c.object_id "
        "= OBJECT_ID(@p1) ORDER BY c.column_id",
        p, info));
    // withKey is true, so the key comes from is_primary_key rows; a NULL index name (a heap) and
    // key_ordinal 0 (included columns) are excluded.
    TRY(readIndexes(ctx, q,
                    "SELECT i.name, i.is_unique, i.is_primary_key, col.name FROM sys.indexes i JOIN sys.index_columns ic "
                    "ON ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns col ON col.object_id = "
                    "ic.object_id AND col.column_id = ic.column_id WHERE i.object_id = OBJECT_ID(@p1) AND i.name IS NOT "
                    "NULL AND ic.key_ordinal > 0 ORDER BY i.name, ic.key_ordinal",
                    p, info, true));
    info.foreignKeys = TRY(readForeignKeys(
        ctx, q,
        "SELECT fk.name, pc.name, CONCAT(SCHEMA_NAME(rt.schema_id), '.', rt.name), rc.name FROM sys.foreign_keys fk "
        "JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON "
        "pc.object_id = fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.tables rt ON "
        "rt.object_id = fkc.referenced_object_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND "
        "rc.column_id = fkc.referenced_column_id WHERE fk.parent_object_id = OBJECT_ID(@p1) ORDER BY fk.name, "
        "fkc.constraint_column_id",
        p));
    markPrimaryKey(info);
    finishKey(info);
    return info;
}

// The default schema of each engine; MySQL and MariaDB have none.
std::string pgSchema() { return "public"; }
std::string noSchema() { return ""; }
std::string liteSchema() { return "main"; }
std::string msSchema() { return "dbo"; }
// Placeholder for 1-based parameter n: $1, ?, @p1.
std::string dollarMark(int n) { return "$" + std::to_string(n); }
std::string questionMark(int) { return "?"; }
std::string atMark(int n) { return "@p" + std::to_string(n); }
std::string doubleQuoted(std::string_view n) { return doubled(n, '"', '"'); }
std::string backQuoted(std::string_view n) { return doubled(n, '`', '`'); }
// SQL Server needs an ORDER BY before OFFSET, so an unordered query gets ORDER BY (SELECT NULL);
// limit 50, offset 100 gives "ORDER BY (SELECT NULL) OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY".
std::string msLimit(int64_t limit, int64_t offset, bool ordered) {
    return std::string(ordered ? "" : "ORDER BY (SELECT NULL) ") + "OFFSET " + std::to_string(offset) +
           " ROWS FETCH NEXT " + std::to_string(limit) + " ROWS ONLY";
}
// In SQL this reads ESCAPE '\'.
constexpr const char* kBackslashEscape = " ESCAPE '\\'";
// In MySQL's default SQL mode a backslash escapes inside a string literal, with
// NO_BACKSLASH_ESCAPES it does not: CHAR(92) is one backslash either way.
constexpr const char* kMyEscape = " ESCAPE CHAR(92)";

} // namespace

// Per engine: schema, paging, objects, schemas, placeholder, quoting, table, LIKE escape, brackets, key text.
const dialect pgDialect{pgSchema, standardLimit, listObjects<kPgObjects, false>, listSchemas<kPgSchemas>, dollarMark,
                        doubleQuoted, pgTableInfo, kBackslashEscape, false, sameText};
// MySQL and MariaDB share this table, with ? placeholders, backtick quoting and myKeyText.
const dialect myDialect{noSchema, standardLimit, listObjects<kMyObjects, true>, listSchemas<kMySchemas>, questionMark,
                        backQuoted, myTableInfo, kMyEscape, false, myKeyText};
const dialect liteDialect{liteSchema, standardLimit, liteListObjects, liteListSchemas, questionMark,
                          doubleQuoted, liteTableInfo, kBackslashEscape, false, sameText};
// The only dialect with the brackets flag set and with its own paging.
const dialect msDialect{msSchema, msLimit, listObjects<kMsObjects, true>, listSchemas<kMsSchemas>, atMark,
                        msQuote, msTableInfo, kBackslashEscape, true, sameText};

// Returns nullptr for any name not listed, so callers must check the result.
const dialect* dialectFor(std::string_view engine) {
    if (engine == "postgres") return &pgDialect;
    if (engine == "mysql" || engine == "mariadb") return &myDialect;
    if (engine == "sqlite") return &liteDialect;
    if (engine == "mssql") return &msDialect;
    return nullptr;
}

} // namespace vesk
