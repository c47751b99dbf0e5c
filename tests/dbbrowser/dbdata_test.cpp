// What a database window does, on SQLite and on the test servers' PostgreSQL and MariaDB: the
// catalogue, pages with filters and sorting, cells of each kind, whole cells, free queries and
// their cancelling, edits by each kind of key, and read-only sessions refused by the engine.
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbdata.h"
#include "dbbrowser/dbedit.h"
#include "dbbrowser/services.h"
#include "support/test_env.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Fixture run once per engine name given as its parameter. The servers need the shared test
// services and a private schema. SQLite uses a file in the temporary home and the schema "main".
// It holds one read-write session, and connect(true) opens further sessions through the same
// manager.
class Engines : public test::TempHomeTest, public ::testing::WithParamInterface<std::string> {
protected:
    // The base SetUp runs first so that home() exists before connect creates the SQLite file.
    // REQUIRE_SERVICES comes before services is taken, and the schema is created only once a
    // session exists, since run needs one.
    void SetUp() override {
        TempHomeTest::SetUp();
        engine = GetParam();
        if (engine != "sqlite") {
            REQUIRE_SERVICES(svc);
            services = &svc;
            // A schema of this test's own: test programs share the servers.
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            // For example, the test "Catalogue/postgres" run by process 4321 gets the schema
            // "vk_catalogue_4321". The part after '/' is the engine, so every engine shares a
            // prefix but not a server.
            schema = "vk_" + toLowerAscii(name.substr(0, name.find('/'))) + "_" + std::to_string(getpid());
        } else {
            schema = "main";
        }
        session = connect(false);
        // If this fails, the test body is skipped, but TearDown still runs; its checks on session
        // cover that case.
        ASSERT_TRUE(session);
        if (engine == "postgres") run("CREATE SCHEMA " + pgDialect.QuoteIdent(schema));
        if (engine == "mariadb") run("CREATE DATABASE " + myDialect.QuoteIdent(schema));
    }
    // PostgreSQL needs CASCADE to drop a schema that still holds tables and views; MariaDB's DROP
    // DATABASE removes its tables by itself. Sessions close before the base TearDown removes the
    // temporary home.
    void TearDown() override {
        if (session && engine == "postgres") run("DROP SCHEMA " + pgDialect.QuoteIdent(schema) + " CASCADE");
        if (session && engine == "mariadb") run("DROP DATABASE " + myDialect.QuoteIdent(schema));
        manager.closeAll();
        TempHomeTest::TearDown();
    }

    // Builds connection metadata for the fixture's engine. SQLite gets an empty file of mode 0600
    // if none exists, so a later read-only session opens the same file as the first. Servers take
    // their port and password from the services, keyed by engine, with TLS turned off. On failure
    // it records a non-fatal failure and returns nullptr.
    std::shared_ptr<dbSession> connect(bool readOnly) {
        DBConnMeta m;
        m.engine = engine;
        m.options.readOnly = readOnly;
        dbConnSecrets secrets;
        if (engine == "sqlite") {
            m.database = home() + "/t.db";
            if (!fileExists(m.database)) (void)writeFileAtomic(m.database, "", 0600);
        } else {
            const test::Services& s = *services;
            m.host = "127.0.0.1";
            m.port = s.port(engine == "postgres" ? "PG_PORT" : "MY_PORT");
            m.username = "u";
            m.database = "t";
            m.options.tls.mode = "disable";
            secrets.password = s[engine == "postgres" ? "PG_PASSWORD" : "MY_PASSWORD"];
        }
        auto s = manager.connect("w", m, secrets);
        EXPECT_TRUE(s) << s.error().message();
        return s ? *s : nullptr;
    }

    // Only valid once SetUp has connected: it dereferences the session's dialect.
    const dialect& d() { return *session->dialect; }
    // Qualifies a table with the test's schema in the session's quoting. Statements built with it
    // land in the private schema on the servers and in "main" on SQLite.
    std::string T(const std::string& table) { return dbQualified(d(), schema, table); }
    // Each statement gets a 30-second timeout. ASSERT inside a void helper ends only this helper,
    // so the calling test carries on after a failed statement.
    void run(const std::string& sql) {
        auto r = session->db->exec(Ctx::withTimeout(Ctx::background(), 30s), sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    // The engine's spelling of a type or clause: {sqlite, postgres, mariadb}.
    std::string pick(const char* lite, const char* pg, const char* my) {
        return engine == "sqlite" ? lite : engine == "postgres" ? pg : my;
    }
    // Statement errors come back in the result's error text, as the FreeQueries test shows. The
    // outer error is for cases such as an empty statement or an unknown session, and then an empty
    // result is returned.
    DBQueryResult query(const std::string& sql, int64_t limit = 0, const std::string& id = "") {
        auto r = DBQuery(manager, session->ID, id, sql, limit);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : DBQueryResult{};
    }
    // Returns -1 on failure, so a comparison with any expected count also fails.
    int64_t count(const std::string& table, std::vector<DBFilter> filters = {}) {
        auto n = DBCountRows(manager, session->ID, schema, table, filters);
        EXPECT_TRUE(n) << n.error().message();
        return n ? *n : -1;
    }
    // Fills in the schema so that callers give only the table and the page options.
    DBRows read(DBReadRequest req) {
        req.schema = schema;
        auto r = DBReadTable(manager, session->ID, req);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : DBRows{};
    }
    // Renders column i of each row: NULL as the word NULL and other cells as their JSON text. A
    // text cell holding 1 therefore appears as "\"1\"", with its quotes.
    std::vector<std::string> column(const DBRows& rows, size_t i) {
        std::vector<std::string> out;
        for (const auto& r : rows.rows) out.push_back(r[i].is_null() ? "NULL" : r[i].dump());
        return out;
    }
    // Inserts rows of values given as SQL texts.
    void insert(const std::string& table, const std::string& cols, const std::vector<std::string>& rows) {
        std::string sql = "INSERT INTO " + T(table) + " (" + cols + ") VALUES ";
        for (size_t i = 0; i < rows.size(); i++) sql += (i ? ", (" : "(") + rows[i] + ")";
        run(sql);
    }

    std::string engine;
    std::string schema;
    const test::Services* services = nullptr;
    // The manager is built with a callback that ignores its string argument.
    dbManager manager{[](const std::string&) {}};
    std::shared_ptr<dbSession> session;
};

TEST_P(Engines, Catalogue) {
    // A column the engine numbers by itself. On SQLite, INTEGER PRIMARY KEY makes it the row-id
    // column.
    std::string autoId = pick("INTEGER PRIMARY KEY", "serial PRIMARY KEY", "INT AUTO_INCREMENT PRIMARY KEY");
    // The key is declared as (b, a), against column order, so the tests can tell declared order
    // from table order.
    run("CREATE TABLE " + T("t_parent") + " (a INT NOT NULL, b INT NOT NULL, PRIMARY KEY (b, a))");
    run("CREATE TABLE " + T("t_child") + " (id " + autoId +
        ", pa INT, pb INT, note VARCHAR(20) DEFAULT 'x', FOREIGN KEY (pb, pa) REFERENCES " + T("t_parent") + " (b, a))");
    run("CREATE INDEX ix_two ON " + T("t_child") + " (pa, pb)");
    run("CREATE TABLE " + T("t_nokey") + " (x INT)");
    run("CREATE TABLE " + T("t_intkey") + " (id INT PRIMARY KEY)");
    run("CREATE VIEW " + T("v_1") + " AS SELECT id, pa FROM " + T("t_child"));
    if (engine == "sqlite") {
        // Its name starts like SQLite's own tables, yet the expected list includes it. The
        // sqlite_sequence table made below is left out.
        run("CREATE TABLE sqlite3data (x INT)");
        run("CREATE TABLE t_seq (id INTEGER PRIMARY KEY AUTOINCREMENT)"); // makes sqlite_sequence
        run("CREATE TABLE t_norowid (k TEXT PRIMARY KEY, v INT) WITHOUT ROWID");
    }

    auto schemas = DBListSchemas(manager, session->ID);
    ASSERT_TRUE(schemas) << schemas.error().message();
    std::vector<std::string> names;
    for (const auto& s : *schemas) names.push_back(s.name);
    // SQLite reports only "main". The servers list other schemas too, so only the test's own is
    // looked for, and information_schema must not be listed on any engine.
    if (engine == "sqlite") EXPECT_EQ(names, std::vector<std::string>{"main"});
    else EXPECT_NE(std::find(names.begin(), names.end(), schema), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "information_schema"), names.end());

    auto objects = DBListObjects(manager, session->ID, schema);
    ASSERT_TRUE(objects) << objects.error().message();
    names.clear();
    for (const auto& o : *objects) {
        names.push_back(o.name + ":" + o.type);
        EXPECT_EQ(o.schema, schema);
    }
    // Objects come sorted by name and typed "table" or "view".
    std::vector<std::string> want = {"t_child:table", "t_intkey:table", "t_nokey:table", "t_parent:table", "v_1:view"};
    if (engine == "sqlite")
        want = {"sqlite3data:table", "t_child:table", "t_intkey:table", "t_nokey:table", "t_norowid:table",
                "t_parent:table", "t_seq:table", "v_1:view"};
    EXPECT_EQ(names, want);

    auto info = [&](const std::string& table) {
        auto r = DBTableInfoOf(manager, session->ID, schema, table);
        EXPECT_TRUE(r) << table << ": " << r.error().message();
        return r ? *r : DBTableInfo{};
    };
    DBTableInfo parent = info("t_parent");
    // The key keeps its declared order (b, a). keyColumns, the columns edits use to find rows, is
    // the same list.
    EXPECT_EQ(parent.primaryKey, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(parent.keyColumns, parent.primaryKey);
    EXPECT_TRUE(parent.editable);
    EXPECT_TRUE(parent.columns[0].isPrimaryKey);
    EXPECT_FALSE(parent.columns[0].autoIncrement); // a composite key has no row-id column
    EXPECT_FALSE(parent.columns[0].nullable);

    DBTableInfo child = info("t_child");
    ASSERT_EQ(child.columns.size(), 4u);
    EXPECT_EQ(child.columns[0].name, "id");
    EXPECT_TRUE(child.columns[0].autoIncrement);
    EXPECT_TRUE(child.columns[0].isPrimaryKey);
    EXPECT_FALSE(child.columns[1].isPrimaryKey);
    EXPECT_TRUE(child.columns[1].nullable);
    // The default comes as the engine's own text, which may carry quotes or a cast, so only the
    // presence of x is checked.
    EXPECT_NE(child.columns[3].defaultValue.find('x'), std::string::npos);
    bool twoColumns = false;
    for (const auto& ix : child.indexes)
        if (ix.name == "ix_two") {
            twoColumns = ix.columns == std::vector<std::string>{"pa", "pb"} && !ix.unique && !ix.primary;
        }
    EXPECT_TRUE(twoColumns);
    ASSERT_EQ(child.foreignKeys.size(), 1u);
    const DBForeignKey& fk = child.foreignKeys[0];
    EXPECT_EQ(fk.columns, (std::vector<std::string>{"pb", "pa"}));
    EXPECT_EQ(fk.refColumns, (std::vector<std::string>{"b", "a"}));
    // The servers qualify the referenced table with its schema, and SQLite gives it bare. On
    // SQLite, where this key has no name of its own, the name fk_0 is reported.
    EXPECT_EQ(fk.refTable, engine == "sqlite" ? "t_parent" : schema + ".t_parent");
    if (engine == "sqlite") {
        EXPECT_EQ(fk.name, "fk_0");
    } else {
        // The primary key's own index.
        bool primary = false;
        for (const auto& ix : child.indexes) primary = primary || (ix.primary && ix.unique && ix.columns == std::vector<std::string>{"id"});
        EXPECT_TRUE(primary);
    }

    DBTableInfo intKey = info("t_intkey");
    EXPECT_EQ(intKey.keyColumns, std::vector<std::string>{"id"});
    EXPECT_FALSE(intKey.columns[0].autoIncrement); // on SQLite, INT is not INTEGER: no row-id column

    DBTableInfo noKey = info("t_nokey");
    EXPECT_TRUE(noKey.primaryKey.empty());
    // A SQLite table without a key falls back to rowid and stays editable, while a WITHOUT ROWID
    // table has its primary key. On the servers, a table without a key has no key columns and is
    // read-only.
    if (engine == "sqlite") {
        EXPECT_EQ(noKey.keyColumns, std::vector<std::string>{"rowid"});
        EXPECT_TRUE(noKey.editable);
        EXPECT_FALSE(info("t_norowid").keyColumns.empty());
    } else {
        EXPECT_TRUE(noKey.keyColumns.empty());
        EXPECT_FALSE(noKey.editable);
    }
    DBTableInfo view = info("v_1");
    EXPECT_FALSE(view.editable);

    // A missing table is an error on PostgreSQL. The other engines answer with an empty,
    // non-editable table.
    auto missing = DBTableInfoOf(manager, session->ID, schema, "no_such_table");
    if (engine == "postgres") EXPECT_FALSE(missing);
    else EXPECT_TRUE(missing && missing->columns.empty() && !missing->editable);

    // MariaDB lists information_schema's objects when asked by name: as views, with approxRows of
    // -1.
    if (engine == "mariadb") {
        auto sys = DBListObjects(manager, session->ID, "information_schema");
        ASSERT_TRUE(sys);
        ASSERT_FALSE(sys->empty());
        EXPECT_EQ((*sys)[0].type, "view");
        EXPECT_EQ((*sys)[0].approxRows, -1);
    }

    if (engine != "sqlite") {
        // An unknown schema gives an empty list rather than an error; the dereference relies on
        // that success.
        EXPECT_TRUE(DBListObjects(manager, session->ID, "vk_no_such_schema")->empty());
    }
}

TEST_P(Engines, PagesFiltersAndCounts) {
    // There are 201 numbered rows whose n is NULL on every tenth row (10, 20, … 200, so 20 rows)
    // and i % 3 otherwise. Four more rows with n = 7 hold texts full of LIKE wildcards, a
    // backslash and brackets.
    run("CREATE TABLE " + T("t") + " (id INT PRIMARY KEY, s VARCHAR(50), n INT)");
    std::vector<std::string> rows;
    for (int i = 1; i <= 201; i++)
        rows.push_back(std::to_string(i) + ", 'r" + std::to_string(i) + "', " + (i % 10 ? std::to_string(i % 3) : "NULL"));
    insert("t", "id, s, n", rows);
    // A backslash in a MariaDB string literal escapes (in its default mode).
    std::string backslash = pick("'a\\b'", "'a\\b'", "'a\\\\b'");
    // Together with the 201 rows above, this makes 205 rows.
    insert("t", "id, s, n", {"1000, '50%_off', 7", "1001, '50ab_off', 7", "1002, " + backslash + ", 7", "1003, 'x[y]', 7"});

    // The page's statement ends at its LIMIT: it is read to that end and keeps its connection.
    int open = session->db->openCount();
    // With no limit given, a page holds 200 rows, so 205 rows leave hasMore set.
    DBRows page = read({.table = "t", .sort = {{"id", false}}});
    EXPECT_EQ(page.rows.size(), 200u);
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(session->db->openCount(), open);
    ASSERT_EQ(page.columns.size(), 3u);
    EXPECT_EQ(page.columns[1].name, "s");
    EXPECT_EQ(page.rows[0][0], "1");
    EXPECT_TRUE(page.rows[9][2].is_null()); // NULL, not an empty text

    // Limits and offsets are brought into range.
    EXPECT_EQ(read({.table = "t", .limit = 5000}).rows.size(), 205u);
    EXPECT_FALSE(read({.table = "t", .limit = 5000}).hasMore);
    // A negative offset reads from the start, giving ids 1, 2 and 3.
    page = read({.table = "t", .sort = {{"id", false}}, .limit = 3, .offset = -5});
    EXPECT_EQ(column(page, 0), (std::vector<std::string>{"\"1\"", "\"2\"", "\"3\""}));
    // The page is sorted by n descending, then id descending, over the non-null n values. The
    // largest n is 7, on ids 1000 to 1003, giving the order 1003, 1002, 1001, 1000. Offset 1 with
    // limit 2 then leaves 1002 and 1001.
    page = read({.table = "t", .sort = {{"n", true}, {"id", true}}, .filters = {{"n", "isNotNull", ""}}, .limit = 2, .offset = 1});
    EXPECT_EQ(column(page, 0), (std::vector<std::string>{"\"1002\"", "\"1001\""}));
    // Exactly a page: no more.
    page = read({.table = "t", .filters = {{"id", "<=", "200"}}});
    EXPECT_EQ(page.rows.size(), 200u);
    EXPECT_FALSE(page.hasMore);

    struct Case {
        std::string op, value;
        std::vector<std::string> ids;
    };
    // contains, beginsWith and endsWith must treat %, _, a backslash and brackets as plain
    // characters. For example, contains "%_" matches only "50%_off" and not "50ab_off". like and
    // notlike pass their patterns through, so "50_%" matches both of those rows.
    const Case cases[] = {
        {"contains", "50%_off", {"\"1000\""}},
        {"contains", "%_", {"\"1000\""}},
        {"beginsWith", "50", {"\"1000\"", "\"1001\""}},
        {"endsWith", "b_off", {"\"1001\""}},
        {"contains", "a\\b", {"\"1002\""}},
        {"contains", "[y]", {"\"1003\""}},
        {"like", "50_%", {"\"1000\"", "\"1001\""}},
        {"notlike", "r%", {"\"1000\"", "\"1001\"", "\"1002\"", "\"1003\""}},
        {"=", "r5", {"\"5\""}},
        {">", "1001", {"\"1002\"", "\"1003\""}},
    };
    auto check = [&](const std::string& label) {
        for (const auto& c : cases) {
            SCOPED_TRACE(label + " " + c.op + " " + c.value);
            // Only the > case compares ids; the others match the text column s.
            std::string col = c.op == ">" ? "id" : "s";
            page = read({.table = "t", .sort = {{"id", false}}, .filters = {{col, c.op, c.value}}});
            EXPECT_EQ(column(page, 0), c.ids);
            // The count with the same filter must equal the page's row count, so reading and
            // counting must build the same condition.
            EXPECT_EQ(count("t", {{col, c.op, c.value}}), static_cast<int64_t>(c.ids.size()));
        }
    };
    check("default");
    if (engine == "mariadb") {
        // Sequential calls reuse the pool's one idle connection.
        run("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
        auto mode = query("SELECT @@sql_mode");
        ASSERT_EQ(mode.results.size(), 1u);
        ASSERT_NE(mode.results[0].rows[0][0].get<std::string>().find("NO_BACKSLASH_ESCAPES"), std::string::npos);
        check("NO_BACKSLASH_ESCAPES");
    }
    // The 20 NULLs are those of every tenth numbered row. Filters combine as AND: non-null n equal
    // to 7 leaves the four extra rows.
    EXPECT_EQ(count("t", {{"n", "isNull", ""}}), 20);
    EXPECT_EQ(count("t", {{"n", "isNotNull", ""}, {"n", "=", "7"}}), 4);
    EXPECT_EQ(count("t"), 205);

    // An unknown operator is refused with its name, both when reading and when counting, and an
    // unknown session id is refused before anything runs.
    auto bad = DBReadTable(manager, session->ID, {.schema = schema, .table = "t", .filters = {{"s", "between", "1"}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unsupported filter operator \"between\"");
    EXPECT_FALSE(DBCountRows(manager, session->ID, schema, "t", {{"s", "between", "1"}}));
    EXPECT_EQ(DBReadTable(manager, "nope", {}).error().message(), "no such database session");

    if (engine == "sqlite") {
        run("CREATE TABLE nokey (v TEXT)");
        insert("nokey", "v", {"'a'", "'b'"});
        // With rowId set, SQLite's rowid comes first, ahead of the table's own columns.
        page = read({.table = "nokey", .rowId = true});
        EXPECT_EQ(page.columns[0].name, "rowid");
        EXPECT_EQ(column(page, 0), (std::vector<std::string>{"\"1\"", "\"2\""}));
        EXPECT_EQ(page.columns[1].name, "v");
    }
}

TEST_P(Engines, CellsOfEachKind) {
    struct Case {
        std::string expr;
        Json cell;
    };
    // Every non-null cell is expected as JSON text, numbers included, and SQL NULL as JSON null.
    std::vector<Case> cases = {
        {"42", "42"},
        {"'héllo'", "héllo"},
        {"''", ""},
        {"NULL", nullptr},
    };
    // Per engine, floats are expected in a short form, with an exponent for large values
    // (123456789.0 gives 1.23456789e+08), and decimals keep their scale (12.50). Times are in UTC
    // with a Z: 03:04:05.5 at +02 becomes 01:04:05.5Z. Binary values become an object with $bin,
    // b64 and len.
    if (engine == "sqlite") {
        cases.push_back({"0.5", "0.5"});
        cases.push_back({"123456789.0", "1.23456789e+08"});
        cases.push_back({"x'00ff'", Json{{"$bin", true}, {"b64", "AP8="}, {"len", 2}}});
        cases.push_back({"9223372036854775807", "9223372036854775807"});
    } else if (engine == "postgres") {
        cases.push_back({"true", "true"});
        cases.push_back({"0.5::float8", "0.5"});
        cases.push_back({"123456789::float8", "1.23456789e+08"});
        cases.push_back({"0.1::float4", "0.1"});
        cases.push_back({"12.50::numeric", "12.50"});
        cases.push_back({"'\\x00ff'::bytea", Json{{"$bin", true}, {"b64", "AP8="}, {"len", 2}}});
        cases.push_back({"'2024-01-02 03:04:05.5+02'::timestamptz", "2024-01-02T01:04:05.5Z"});
        cases.push_back({"'2024-01-02'::date", "2024-01-02T00:00:00Z"});
        cases.push_back({"'{\"a\": 1}'::json", "{\"a\": 1}"});
        cases.push_back({"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"});
    } else {
        cases.push_back({"0.5e0", "0.5"});
        cases.push_back({"CAST(12.50 AS DECIMAL(6,2))", "12.50"});
        cases.push_back({"CAST(18446744073709551615 AS UNSIGNED)", "18446744073709551615"});
        cases.push_back({"CAST('2024-01-02 03:04:05.25' AS DATETIME(2))", "2024-01-02T03:04:05.25Z"});
        cases.push_back({"x'00ff'", Json{{"$bin", true}, {"b64", "AP8="}, {"len", 2}}});
        cases.push_back({"JSON_OBJECT('a', 1)", "{\"a\": 1}"});
    }
    for (const auto& c : cases) {
        auto r = query("SELECT " + c.expr);
        ASSERT_EQ(r.results.size(), 1u) << c.expr << ": " << r.error;
        // On failure, the message includes the type the engine reported for the column.
        EXPECT_EQ(r.results[0].rows[0][0], c.cell) << c.expr << " (" << r.results[0].columns[0].dbType << ")";
    }
}

TEST_P(Engines, WholeCells) {
    std::string blob = pick("BLOB", "BYTEA", "LONGBLOB");
    // The small column is binary but holds bytes that read as text, which checks that the column
    // type, not the content, picks the binary form.
    run("CREATE TABLE " + T("c") + " (id INT PRIMARY KEY, txt TEXT, bin " + blob + ", nul TEXT, small " + blob + ")");
    std::string big;
    while (big.size() < 20000) big += "é€";
    std::string binHex(20000, 'a'); // 10000 bytes of 0xaa
    // PostgreSQL writes bytea literals as '\x…'; the other engines use x'…'.
    std::string binLit = engine == "postgres" ? "'\\x" + binHex + "'" : "x'" + binHex + "'";
    std::string smallLit = engine == "postgres" ? "'\\x6869'" : "x'6869'"; // "hi", valid UTF-8
    insert("c", "id, txt, bin, nul, small", {"1, '" + big + "', " + binLit + ", NULL, " + smallLit});

    DBRows page = read({.table = "c"});
    ASSERT_EQ(page.rows.size(), 1u);
    // Only row 0, column 1 (the long text) is listed as cut; the binary cell still reports its
    // full len.
    EXPECT_EQ(page.truncated, (std::vector<std::vector<int64_t>>{{0, 1}}));
    std::string shown = page.rows[0][1].get<std::string>();
    EXPECT_LE(shown.size(), 16384u);
    EXPECT_TRUE(validUtf8(shown));
    // The text is cut to at most 16384 bytes on a character boundary: the result is valid UTF-8
    // and a prefix of the stored text.
    EXPECT_TRUE(big.starts_with(shown));
    EXPECT_EQ(page.rows[0][2]["len"], 10000);
    EXPECT_EQ(page.rows[0][4]["$bin"], true); // a binary column is binary even when it reads as text

    // Fetches one whole cell of table c, found by its key, which is id = 1 unless given.
    auto fetch = [&](const std::string& col, std::map<std::string, std::string> key = {{"id", "1"}}) {
        return DBFetchCell(manager, session->ID, {.schema = schema, .table = "c", .column = col, .key = key});
    };
    auto txt = fetch("txt");
    ASSERT_TRUE(txt) << txt.error().message();
    EXPECT_EQ(txt->text, big);
    EXPECT_EQ(txt->len, static_cast<int64_t>(big.size()));
    EXPECT_FALSE(txt->isBin);
    auto bin = fetch("bin");
    ASSERT_TRUE(bin);
    EXPECT_TRUE(bin->isBin);
    EXPECT_EQ(bin->len, 10000);
    // The full 10000 bytes come back, not the page's shortened form.
    EXPECT_EQ(*base64Decode(bin->b64), std::string(10000, '\xaa'));
    EXPECT_TRUE(fetch("small")->isBin);
    auto nul = fetch("nul");
    ASSERT_TRUE(nul);
    // A NULL cell fetched whole comes back as empty text of length 0.
    EXPECT_EQ(nul->text, "");
    EXPECT_EQ(nul->len, 0);
    auto id = fetch("id");
    EXPECT_EQ(id->text, "1");
    // An empty key is refused with an error, and a key that matches no row fails.
    EXPECT_EQ(fetch("txt", {}).error().message(), "missing row key");
    EXPECT_FALSE(fetch("txt", {{"id", "2"}}));
}

TEST_P(Engines, FreeQueries) {
    // A statement of nothing but whitespace is refused before it reaches the engine.
    EXPECT_EQ(DBQuery(manager, session->ID, "", " \n\t ", 0).error().message(), "empty statement");
    std::string series = pick("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 12000) SELECT n FROM r",
                              "SELECT n FROM generate_series(1, 12000) n", "SELECT seq AS n FROM seq_1_to_12000");
    // Limit 0 gives a page of 500 rows with hasMore set, and asking for 20000 gives no more than
    // 10000.
    auto r = query(series);
    ASSERT_EQ(r.results.size(), 1u) << r.error;
    EXPECT_EQ(r.results[0].rows.size(), 500u);
    EXPECT_TRUE(r.results[0].hasMore);
    r = query(series, 20000);
    EXPECT_EQ(r.results[0].rows.size(), 10000u);
    // One row past the limit is what tells that more exist.
    for (int64_t limit : {5999, 6000}) {
        r = query(pick("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 6000) SELECT n FROM r",
                       "SELECT n FROM generate_series(1, 6000) n", "SELECT seq AS n FROM seq_1_to_6000"),
                  limit);
        ASSERT_EQ(r.results.size(), 1u) << r.error;
        EXPECT_EQ(r.results[0].rows.size(), static_cast<size_t>(limit));
        EXPECT_EQ(r.results[0].hasMore, limit < 6000);
    }
    if (engine == "mariadb") {
        // A single query is told to stop after the limit, so its end is read and its connection
        // stays; one with a LIMIT of its own runs as written.
        int open = session->db->openCount();
        r = query(series);
        EXPECT_EQ(r.results[0].rows.size(), 500u);
        EXPECT_EQ(session->db->openCount(), open);
        // A statement with its own LIMIT 600 is still cut to the 500-row page, with hasMore set.
        r = query(series + " LIMIT 600");
        EXPECT_EQ(r.results[0].rows.size(), 500u);
        EXPECT_TRUE(r.results[0].hasMore);
    }
    r = query("select 1 as one");
    EXPECT_EQ(r.results[0].columns[0].name, "one");
    EXPECT_FALSE(r.results[0].isExec);

    // Statements that return no rows, such as DDL and INSERT, come back marked isExec, with
    // rowsAffected filled in for the INSERT.
    r = query("CREATE TABLE " + T("q") + " (id INT)");
    ASSERT_EQ(r.results.size(), 1u) << r.error;
    EXPECT_TRUE(r.results[0].isExec);
    r = query("INSERT INTO " + T("q") + " VALUES (1), (2), (3)");
    EXPECT_EQ(r.results[0].rowsAffected, 3);
    // Statements separated by ';' each give their own result, in order.
    r = query("SELECT id FROM " + T("q") + " ORDER BY id; SELECT 'two'");
    ASSERT_EQ(r.results.size(), 2u) << r.error;
    EXPECT_EQ(r.results[0].rows.size(), 3u);
    EXPECT_EQ(r.results[1].rows[0][0], "two");
    // A failing statement leaves no results, only the error text.
    r = query("SELECT * FROM " + T("no_such"));
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.results.empty());
    // A statement that does not start with a query verb runs as one that returns no rows.
    r = query("/* c */ SELECT 1");
    EXPECT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].isExec);

    if (engine == "postgres") {
        // Rows come through a cursor: a statement cut by the limit keeps its connection (nothing
        // to cancel), and what it did is rolled back as a cancelled statement's would be; one
        // read whole is committed. One PostgreSQL declares no cursor for still runs as written.
        run("CREATE TABLE " + T("hits") + " (n INT)");
        // Each call of hit stores its argument in hits, so the count of hits shows how much of a
        // statement was kept.
        run("CREATE FUNCTION " + T("hit") + "(x INT) RETURNS INT LANGUAGE sql AS 'INSERT INTO " + T("hits") +
            " VALUES (x) RETURNING x'");
        int open = session->db->openCount();
        // The generator would call hit 100 million times. The page stops at 500 rows, and the
        // count of 0 shows that the cut statement's inserts were rolled back.
        r = query("SELECT " + T("hit") + "(n) FROM generate_series(1, 100000000) n");
        ASSERT_EQ(r.results.size(), 1u) << r.error;
        EXPECT_EQ(r.results[0].rows.size(), 500u);
        EXPECT_TRUE(r.results[0].hasMore);
        EXPECT_EQ(count("hits"), 0);
        EXPECT_EQ(session->db->openCount(), open);
        r = query("SELECT " + T("hit") + "(n) FROM generate_series(1, 3) n");
        EXPECT_EQ(r.results[0].rows.size(), 3u);
        EXPECT_EQ(count("hits"), 3);
        // A data-modifying WITH read to its end is committed: row 1 goes, and 2 rows remain.
        r = query("WITH gone AS (DELETE FROM " + T("hits") + " WHERE n = 1 RETURNING n) SELECT n FROM gone");
        ASSERT_EQ(r.results.size(), 1u) << r.error;
        EXPECT_EQ(r.results[0].rows.size(), 1u);
        EXPECT_EQ(count("hits"), 2);
        // Division by zero happens at n = 3, after rows were already read. The error text comes
        // back, and the connection count shows the connection was kept.
        r = query("SELECT 1 / (n - 3) FROM generate_series(1, 5) n");
        EXPECT_NE(r.error.find("division by zero"), std::string::npos) << r.error;
        EXPECT_EQ(session->db->openCount(), open);
    }

    // Cancel a long statement while it runs.
    std::string slow = pick("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r",
                            "select pg_sleep(30)", "SELECT SLEEP(30)");
    DBQueryResult slowResult;
    auto started = std::chrono::steady_clock::now();
    // The runner's thread id lets cpuTicks read that thread's CPU time on SQLite.
    std::atomic<pid_t> runnerTid{0};
    std::jthread runner([&] {
        runnerTid = gettid();
        // The dereference assumes DBQuery itself succeeds; a cancel is reported in the result's
        // error text.
        slowResult = *DBQuery(manager, session->ID, "q1", slow, 0);
    });
    // The cancel goes once the statement runs: on a server, another connection sees it active;
    // SQLite's runs on the runner thread, which has then spent a tenth of a second computing.
    std::string seen = pick("", "SELECT 1 FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND pid <> pg_backend_pid() "
                                "AND datname = current_database() AND usename = current_user",
                            "SELECT 1 FROM information_schema.processlist WHERE id <> CONNECTION_ID() "
                            "AND info LIKE '%SLEEP(30)%'");
    // Reads /proc/self/task/<tid>/stat after the last ')', because the thread name before it may
    // contain spaces or parentheses. The field after ") " is field 3, so counting from 3 reaches
    // fields 14 and 15.
    auto cpuTicks = [&] {
        std::string stat = readSmallFile("/proc/self/task/" + std::to_string(runnerTid.load()) + "/stat", 4096).value_or("");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && in >> field; i++)
            if (i >= 14) ticks += std::stol(field); // utime, stime
        return ticks;
    };
    // Polls every 20 ms, up to 500 times (about 10 s). On SQLite, at 100 ticks a second, it waits
    // for 10 ticks of CPU time.
    bool runs = false;
    for (int i = 0; i < 500 && !runs; i++) {
        std::this_thread::sleep_for(20ms);
        if (!seen.empty()) runs = !query(seen).results.at(0).rows.empty();
        else runs = runnerTid != 0 && cpuTicks() >= sysconf(_SC_CLK_TCK) / 10;
    }
    EXPECT_TRUE(runs) << "the slow statement never started";
    // A cancel with an unknown query id or an unknown session must not disturb the statement: only
    // the third call is expected to end it.
    DBCancel(manager, session->ID, "nothing");
    DBCancel(manager, "no session", "q1");
    DBCancel(manager, session->ID, "q1");
    runner.join();
    // Well under the 30 seconds the sleep asks for, so the statement was really cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    if (engine == "mariadb" && slowResult.error.empty()) {
        // MariaDB ends an interrupted SLEEP early with the answer 1.
        ASSERT_EQ(slowResult.results.size(), 1u);
        EXPECT_EQ(slowResult.results[0].rows[0][0], "1");
    } else {
        // Apart from MariaDB's early answer, a cancelled statement reports exactly "cancelled".
        EXPECT_EQ(slowResult.error, "cancelled");
    }
    // The running-statement map is shared with query threads and is guarded by the session's
    // mutex. After a cancel it must be empty.
    std::lock_guard lock(session->mu);
    EXPECT_TRUE(session->running.empty());
}

TEST_P(Engines, EditsFindRowsByEachKindOfKey) {
    std::string ts = pick("TEXT", "timestamptz", "DATETIME(6)");
    std::string dbl = pick("REAL", "double precision", "DOUBLE");
    struct Keyed {
        std::string table, create, cols;
        std::vector<std::string> rows;
    };
    // The key kinds are an integer, text with a quote in it, a composite key, a timestamp with
    // microseconds and a float. SQLite adds a table with no key, found by rowid.
    std::vector<Keyed> tables = {
        {"k_int", "(id INT PRIMARY KEY, v VARCHAR(20))", "id, v", {"1, 'a'", "2, 'b'"}},
        {"k_text", "(k VARCHAR(20) PRIMARY KEY, v VARCHAR(20))", "k, v", {"'x''y', 'a'", "'z', 'b'"}},
        {"k_comp", "(a INT, b VARCHAR(10), v VARCHAR(20), PRIMARY KEY (a, b))", "a, b, v", {"1, 'p', 'a'", "1, 'q', 'b'"}},
        {"k_time", "(t " + ts + " PRIMARY KEY, v VARCHAR(20))", "t, v",
         {"'2024-01-02 03:04:05.123456', 'a'", "'2024-01-03 00:00:00', 'b'"}},
        {"k_float", "(f " + dbl + " PRIMARY KEY, v VARCHAR(20))", "f, v", {"0.1, 'a'", "1234567.891, 'b'"}},
    };
    if (engine == "sqlite") tables.push_back({"k_rowid", "(v VARCHAR(20))", "v", {"'a'", "'b'"}});
    for (const auto& k : tables) {
        SCOPED_TRACE(k.table);
        run("CREATE TABLE " + T(k.table) + " " + k.create);
        insert(k.table, k.cols, k.rows);
        auto info = DBTableInfoOf(manager, session->ID, schema, k.table);
        ASSERT_TRUE(info && info->editable);
        // The key as the page has it: the cells of the first row.
        DBRows page = read({.table = k.table, .rowId = info->keyColumns == std::vector<std::string>{"rowid"}});
        ASSERT_EQ(page.rows.size(), 2u);
        std::map<std::string, std::string> key;
        // The key values are the page's cell texts, so edits must find rows by the text the page
        // shows, even for times and floats.
        for (const auto& kc : info->keyColumns)
            for (size_t i = 0; i < page.columns.size(); i++)
                if (page.columns[i].name == kc) key[kc] = page.rows[0][i].get<std::string>();
        ASSERT_EQ(key.size(), info->keyColumns.size());
        DBChangeSet cs{.schema = schema, .table = k.table, .updates = {{key, {{"v", "changed"}}}}};
        auto applied = DBApplyChanges(manager, session->ID, cs);
        ASSERT_TRUE(applied) << applied.error().message();
        EXPECT_TRUE(applied->committed) << applied->error << " " << applied->failedSql;
        // Exactly one row now holds the new value.
        EXPECT_EQ(count(k.table, {{"v", "=", "changed"}}), 1);
        // Setting a value to what it is already still matches its row.
        applied = DBApplyChanges(manager, session->ID, cs);
        EXPECT_TRUE(applied && applied->committed) << (applied ? applied->error : applied.error().message());
        // Deleting by the same key leaves one of the two rows.
        cs = {.schema = schema, .table = k.table, .deletes = {key}};
        applied = DBApplyChanges(manager, session->ID, cs);
        EXPECT_TRUE(applied && applied->committed);
        EXPECT_EQ(count(k.table), 1);
    }
}

TEST_P(Engines, ApplyIsAllOrNothing) {
    run("CREATE TABLE " + T("t") + " (id INT PRIMARY KEY, a VARCHAR(20), b VARCHAR(20))");
    insert("t", "id, a, b", {"1, 'a1', 'b1'", "2, 'a2', 'b2'", "3, 'a3', 'b3'"});
    // The set holds two updates (one setting b to NULL via nullopt), one insert and one delete,
    // making four statements.
    DBChangeSet cs{.schema = schema,
                   .table = "t",
                   .updates = {{{{"id", "1"}}, {{"a", "x"}}}, {{{"id", "2"}}, {{"b", std::nullopt}}}},
                   .inserts = {{{"id", "4"}, {"a", "O'Brien"}}},
                   .deletes = {{{"id", "3"}}}};
    // The preview lists updates, then inserts, then deletes. The insert names its columns in
    // sorted order (a before id), gives every value as a quoted text literal and doubles the quote
    // in O'Brien.
    auto preview = DBPreviewChanges(manager, session->ID, cs);
    ASSERT_TRUE(preview) << preview.error().message();
    ASSERT_EQ(preview->size(), 4u);
    EXPECT_TRUE((*preview)[0].display.starts_with("UPDATE "));
    EXPECT_EQ((*preview)[2].display, "INSERT INTO " + T("t") + " (" + d().QuoteIdent("a") + ", " + d().QuoteIdent("id") +
                                         ") VALUES ('O''Brien', '4');");
    EXPECT_TRUE((*preview)[3].display.starts_with("DELETE "));
    EXPECT_EQ(count("t", {{"a", "=", "x"}}), 0); // a preview runs nothing

    auto applied = DBApplyChanges(manager, session->ID, cs);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->committed) << applied->error;
    EXPECT_EQ(applied->statements, 4);
    EXPECT_EQ(applied->failedIndex, -1);
    // 3 rows + 1 insert - 1 delete = 3.
    EXPECT_EQ(count("t"), 3);
    // The new row never set b, so it is NULL like row 2's.
    EXPECT_EQ(count("t", {{"b", "isNull", ""}}), 2); // row 2's, and the new row's
    EXPECT_EQ(count("t", {{"a", "=", "O'Brien"}}), 1);

    // A row deleted since it was loaded: nothing of the change set stays.
    DBChangeSet stale{.schema = schema,
                      .table = "t",
                      .updates = {{{{"id", "1"}}, {{"a", "y"}}}, {{{"id", "3"}}, {{"a", "gone"}}}},
                      .inserts = {{{"id", "5"}}}};
    // The second statement (index 1) finds no row 3, since the delete above removed it. The first
    // update and the insert of id 5 are rolled back with it.
    applied = DBApplyChanges(manager, session->ID, stale);
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->committed);
    EXPECT_EQ(applied->error, "statement matched 0 rows instead of 1 — the row changed since it was loaded");
    EXPECT_EQ(applied->failedIndex, 1);
    EXPECT_EQ(applied->failedSql,
              "UPDATE " + T("t") + " SET " + d().QuoteIdent("a") + " = 'gone' WHERE " + d().QuoteIdent("id") + " = '3';");
    EXPECT_EQ(count("t", {{"a", "=", "y"}}), 0);
    EXPECT_EQ(count("t"), 3);

    // A statement the engine refuses: its error and index.
    DBChangeSet dup{.schema = schema, .table = "t", .inserts = {{{"id", "9"}}, {{"id", "9"}}}};
    applied = DBApplyChanges(manager, session->ID, dup);
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->committed);
    EXPECT_EQ(applied->failedIndex, 1);
    EXPECT_FALSE(applied->error.empty());
    EXPECT_EQ(count("t"), 3);

    // An empty change set commits with 0 statements, and its preview is empty.
    auto empty = DBApplyChanges(manager, session->ID, {.schema = schema, .table = "t"});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->committed);
    EXPECT_EQ(empty->statements, 0);
    EXPECT_TRUE(DBPreviewChanges(manager, session->ID, {.schema = schema, .table = "t"})->empty());
    // A key naming an unknown column is refused as an error before anything runs.
    auto unknown = DBApplyChanges(manager, session->ID, {.schema = schema, .table = "t", .deletes = {{{"nope", "1"}}}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown column \"nope\"");

    // On the servers, a table with no key still takes inserts, but updates are refused since no
    // row can be named. SQLite is skipped because rowid makes such tables editable.
    if (engine != "sqlite") {
        run("CREATE TABLE " + T("nokey") + " (v VARCHAR(10))");
        auto ins = DBApplyChanges(manager, session->ID, {.schema = schema, .table = "nokey", .inserts = {{{"v", "a"}}}});
        EXPECT_TRUE(ins && ins->committed);
        auto upd = DBApplyChanges(manager, session->ID,
                                  {.schema = schema, .table = "nokey", .updates = {{{{"v", "a"}}, {{"v", "b"}}}}});
        ASSERT_FALSE(upd);
        EXPECT_EQ(upd.error().message(), "table has no usable key — read-only");
    }
}

TEST_P(Engines, ReadOnlySessionsAreRefusedByTheEngine) {
    run("CREATE TABLE " + T("t") + " (id INT PRIMARY KEY, v INT)");
    insert("t", "id, v", {"1, 10", "2, 20"});
    if (engine == "postgres") run("CREATE SEQUENCE " + T("s"));
    // A second session to the same database, marked read-only.
    auto ro = connect(true);
    ASSERT_TRUE(ro);
    auto roQuery = [&](const std::string& sql) {
        auto r = DBQuery(manager, ro->ID, "", sql, 0);
        EXPECT_TRUE(r);
        return r ? *r : DBQueryResult{};
    };
    DBChangeSet cs{.schema = schema, .table = "t", .updates = {{{{"id", "1"}}, {{"v", "11"}}}}};
    // Applying changes is refused at once, while a preview still builds its one statement.
    EXPECT_EQ(DBApplyChanges(manager, ro->ID, cs).error().message(), "this connection is marked read-only");
    EXPECT_EQ(DBPreviewChanges(manager, ro->ID, cs)->size(), 1u);
    // DELETE and a statement starting with a parenthesis are refused with the session's own
    // message. A plain SELECT runs.
    EXPECT_EQ(roQuery("DELETE FROM " + T("t")).error, "this connection is marked read-only");
    EXPECT_EQ(roQuery("(SELECT 1)").error, "this connection is marked read-only");
    EXPECT_TRUE(roQuery("SELECT * FROM " + T("t")).error.empty());

    // Writes hidden behind a query verb or a second statement. Each must fail, so the refusal has
    // to come from the engine.
    std::vector<std::string> writes = {"SELECT 1; DROP TABLE " + T("t"), "SELECT * INTO " + T("t2") + " FROM " + T("t")};
    if (engine == "postgres") {
        writes.push_back("WITH d AS (DELETE FROM " + T("t") + " RETURNING *) SELECT * FROM d");
        writes.push_back("SELECT setval('" + schema + ".s', 42)");
        writes.push_back("SELECT set_config('transaction_read_only', 'off', false)");
        writes.push_back("SELECT set_config('default_transaction_read_only', 'off', false)");
        writes.push_back("WITH d AS (UPDATE " + T("t") + " SET v = 0 RETURNING *) SELECT * FROM d");
    }
    if (engine == "mariadb") writes.push_back("WITH d AS (SELECT 1) DELETE FROM " + T("t"));
    if (engine == "sqlite") {
        writes.push_back("PRAGMA user_version=7");
        writes.push_back("WITH d AS (SELECT 1) DELETE FROM t");
    }
    for (const auto& w : writes) {
        auto r = roQuery(w);
        // set_config may run: what it set ends with its rolled-back transaction.
        if (w.find("set_config") == std::string::npos) {
            EXPECT_FALSE(r.error.empty()) << w;
        }
    }
    // Seen from the read-write session, nothing changed. Both rows keep their values, t2 was never
    // made, user_version is still 0 and the sequence was never set to 42.
    EXPECT_EQ(count("t"), 2);
    EXPECT_EQ(count("t", {{"v", "=", "10"}}), 1);
    EXPECT_FALSE(query("SELECT * FROM " + T("t2")).error.empty());
    if (engine == "sqlite") {
        EXPECT_EQ(query("PRAGMA user_version").results[0].rows[0][0], "0");
    }
    if (engine == "postgres") {
        EXPECT_EQ(query("SELECT last_value FROM " + T("s")).results[0].rows[0][0], "1");
    }
}

// Each test is named after its engine, such as Catalogue/sqlite, and SetUp's split at '/' relies
// on that.
INSTANTIATE_TEST_SUITE_P(All, Engines, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& info) { return info.param; });

// A SQLite store with a Z_PRIMARYKEY table is checked for labels. The expected list gives ZNOTE
// the label Note and ZFOLDER the label folder, while empty and NULL names give no label. ACHANGE
// and the Z_ tables are expected as internal, and OTHER as neither.
TEST(CoreData, StoresGetReadableNames) {
    test::TempDir dir;
    std::string path = dir.path() + "/store.sqlite";
    ASSERT_TRUE(writeFileAtomic(path, "", 0600));
    dbManager manager{[](const std::string&) {}};
    DBConnMeta m{.engine = "sqlite", .database = path};
    auto s = manager.connect("w", m, {});
    ASSERT_TRUE(s) << s.error().message();
    auto ctx = Ctx::withTimeout(Ctx::background(), 10s);
    for (const char* sql : {"CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER, Z_NAME VARCHAR, Z_SUPER INTEGER)",
                            "CREATE TABLE Z_METADATA (Z_VERSION INTEGER)", "CREATE TABLE ZNOTE (Z_PK INTEGER)",
                            "CREATE TABLE ZFOLDER (Z_PK INTEGER)", "CREATE TABLE ACHANGE (Z_PK INTEGER)",
                            "CREATE TABLE OTHER (x INTEGER)",
                            "INSERT INTO Z_PRIMARYKEY VALUES (1, 'Note', 0), (2, 'folder', 0), (3, '', 0), (4, NULL, 0)"})
        ASSERT_TRUE((*s)->db->exec(ctx, sql));
    auto objects = DBListObjects(manager, (*s)->ID, "main");
    ASSERT_TRUE(objects);
    std::vector<std::string> got;
    for (const auto& o : *objects) got.push_back(o.name + "|" + o.label + "|" + (o.internal ? "internal" : ""));
    EXPECT_EQ(got, (std::vector<std::string>{"ACHANGE||internal", "OTHER||", "ZFOLDER|folder|", "ZNOTE|Note|",
                                             "Z_METADATA||internal", "Z_PRIMARYKEY||internal"}));
    // The JSON form of an object leaves out an empty label and a false internal flag.
    Json j = (*objects)[1];
    EXPECT_FALSE(j.contains("label"));
    EXPECT_FALSE(j.contains("internal"));
}

} // namespace
} // namespace vesk
