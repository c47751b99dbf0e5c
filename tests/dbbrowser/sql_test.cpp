// The SQL access layer on each engine: kinds and type names of values, several result sets,
// rows affected, reading stopped early, cancellation, time-outs, transactions, the pool's limit
// and read-only connections refused by the engine itself.
#include <charconv>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "dbbrowser/services.h"
#include "dbbrowser/sql.h"
#include "store/vault_sql.h"
#include "support/test_env.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A value as "kind:value" ("float:0.5", "time:1704164645.500000000+7200", "bytes:0001ff").
std::string describe(const sqlValue& v) {
    switch (v.kind) {
    case sqlKind::null: return "null";
    case sqlKind::boolean: return v.boolean ? "bool:true" : "bool:false";
    case sqlKind::integer: return "int:" + std::to_string(v.integer);
    case sqlKind::unsignedInt: return "uint:" + std::to_string(v.unsignedInt);
    // to_chars writes the shortest text that reads back to the same double, so 12.50 prints as
    // 12.5 and 0.1 as 0.1.
    case sqlKind::floating: {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v.floating);
        return "float:" + std::string(buf, r.ptr);
    }
    case sqlKind::time:
        // Nanoseconds are padded to nine digits and %+d always signs the offset, so UTC shows as
        // +0.
        return format("time:%lld.%09d%+d", static_cast<long long>(v.unixSeconds), v.nanos, v.utcOffset);
    case sqlKind::text: return "text:" + v.bytes;
    // Bytes are written as hex so that binary values compare as plain strings.
    case sqlKind::bytes: return "bytes:" + hexEncode(v.bytes);
    }
    return "?";
}

// Both failures are reported through EXPECT and give nullptr, so callers ASSERT on the result to
// stop the test.
std::shared_ptr<sqlDB> openDB(const std::string& engine, sqlSettings settings) {
    auto driver = sqlDriverFor(engine);
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().message());
    if (!driver) return nullptr;
    auto db = sqlDB::open(*driver, std::move(settings));
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
}

// The password is quoted, with a backslash before each backslash or quote, so the password a'b is
// written as 'a\'b'.
std::string pgConninfo(const test::Services& s, const std::string& extra = "") {
    std::string pw = s["PG_PASSWORD"];
    std::string quoted;
    for (char c : pw) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    // extra goes last, after the quoted password, so a caller can add options such as a read-only
    // default.
    return "host=127.0.0.1 port=" + s["PG_PORT"] + " user=u dbname=t sslmode=disable password='" + quoted + "' " + extra;
}

std::shared_ptr<sqlDB> openPG(const test::Services& s, const std::string& extra = "") {
    return openDB("postgres", {{"conninfo", pgConninfo(s, extra)}});
}

// readOnly also sets multi to 0, so a read-only pool differs in both settings.
std::shared_ptr<sqlDB> openMaria(const test::Services& s, bool readOnly = false) {
    return openDB("mariadb", {{"host", "127.0.0.1"},
                              {"port", s["MY_PORT"]},
                              {"user", "u"},
                              {"password", s["MY_PASSWORD"]},
                              {"database", "t"},
                              {"tls", "false"},
                              {"read_only", readOnly ? "1" : "0"},
                              {"multi", readOnly ? "0" : "1"}});
}

// A deadline of d, 20 s by default, so a hung statement fails the test instead of blocking it.
Ctx timeout(std::chrono::milliseconds d = 20s) { return Ctx::withTimeout(Ctx::background(), d); }

// Every result set of a statement: its column names and types and its rows described.
struct Set {
    // Each entry is name|type, as readAll builds it.
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // Always overwritten by readAll with the set's rowsAffected().
    int64_t affected = -1;
};

// Walks every result set in order: columns and rows affected, then all rows, then nextResultSet.
// An error from next or nextResultSet is reported and ends the walk, returning the sets read so
// far.
std::vector<Set> readAll(queryer& q, const std::string& sql, const sqlParams& params = {}, int flags = 0) {
    std::vector<Set> out;
    auto rows = q.query(timeout(), sql, params, flags);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    if (!rows) return out;
    do {
        Set set;
        for (auto& c : rows->columns()) set.columns.push_back(c.name + "|" + c.type);
        // Read before the rows are stepped through.
        set.affected = rows->rowsAffected();
        while (true) {
            auto more = rows->next();
            EXPECT_TRUE(more) << (more ? "" : more.error().message());
            // next gives false at the end of a set, so both an error and the end stop the row
            // loop.
            if (!more || !*more) break;
            std::vector<std::string> row;
            for (auto& v : rows->row()) row.push_back(describe(v));
            set.rows.push_back(std::move(row));
        }
        out.push_back(std::move(set));
        auto next = rows->nextResultSet();
        EXPECT_TRUE(next) << (next ? "" : next.error().message());
        if (!next || !*next) break;
    } while (true);
    return out;
}

struct KindCase {
    std::string expr;  // a select-list expression (PostgreSQL) or a column of the kinds table
    std::string type;  // the database type name
    std::string value; // describe() of the value
};

// Reads one value per case, with and without bound parameters (some engines read the two
// ways differently).
void checkKinds(queryer& q, const std::string& from, const std::vector<KindCase>& cases, const std::string& placeholder) {
    // Each case runs twice. The bound form adds WHERE placeholder = '1' with the parameter "1",
    // which is always true, so the row stays the same and only the read path changes.
    for (const auto& c : cases) {
        for (bool withParam : {false, true}) {
            std::string sql = "SELECT " + c.expr + from;
            sqlParams params;
            if (withParam) {
                sql += (from.empty() ? " WHERE " : " WHERE ") + placeholder + " = '1'";
                params.push_back("1");
            }
            auto sets = readAll(q, sql, params);
            // An ASSERT returns from checkKinds, so the cases after a failing one are not checked.
            ASSERT_EQ(sets.size(), 1u) << sql;
            ASSERT_EQ(sets[0].rows.size(), 1u) << sql;
            // Strips "name|" so only the type name is compared.
            EXPECT_EQ(sets[0].columns[0].substr(sets[0].columns[0].find('|') + 1), c.type) << sql;
            EXPECT_EQ(sets[0].rows[0][0], c.value) << sql;
        }
    }
}

// ---- SQLite ----

class SqliteLayer : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        path = home() + "/t.db";
        // A file the driver opens must exist: make it through SQLite itself.
        auto made = SqlDb::open(path);
        ASSERT_TRUE(made);
        (*made)->close();
        // Opened only once the file exists, since the sqlite driver does not create one (see
        // MissingFileIsNotCreated).
        this->db = openDB("sqlite", {{"path", path}});
        ASSERT_TRUE(this->db);
    }
    std::string path;
    std::shared_ptr<sqlDB> db;
};

TEST_F(SqliteLayer, KindsAndTypeNames) {
    ASSERT_TRUE(db->exec(timeout(),
                         "CREATE TABLE k (i INTEGER, b BOOLEAN, r REAL, t TEXT, x BLOB, n NUMERIC, d DATETIME, "
                         "j JSON, u VARCHAR(36), nul INT)"));
    ASSERT_TRUE(db->exec(timeout(),
                         "INSERT INTO k VALUES (42, 1, 0.5, 'héllo', x'0001ff', 12.50, '2024-01-02 03:04:05', "
                         "'{\"a\":1}', '6f1c2d3e-0000-4000-8000-000000000001', NULL)"));
    // Values are read by declared type: BOOLEAN gives a bool, NUMERIC 12.50 a float 12.5, while
    // DATETIME and JSON stay text. The expression i + 1 has no declared type, hence the empty type
    // name.
    checkKinds(*db, " FROM k",
               {{"i", "INTEGER", "int:42"},
                {"b", "BOOLEAN", "bool:true"},
                {"r", "REAL", "float:0.5"},
                {"t", "TEXT", "text:héllo"},
                {"x", "BLOB", "bytes:0001ff"},
                {"n", "NUMERIC", "float:12.5"},
                {"d", "DATETIME", "text:2024-01-02 03:04:05"},
                {"j", "JSON", "text:{\"a\":1}"},
                {"u", "VARCHAR(36)", "text:6f1c2d3e-0000-4000-8000-000000000001"},
                {"nul", "INT", "null"},
                {"i + 1", "", "int:43"}},
               "?");
}

TEST_F(SqliteLayer, SeveralResultSetsAndRowsAffected) {
    auto sets = readAll(*db, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2); SELECT a FROM t ORDER BY a; "
                             "UPDATE t SET a = a + 10");
    // Four statements give four sets: the CREATE has no columns, and the INSERT and the UPDATE
    // each count both rows.
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_TRUE(sets[0].columns.empty());
    EXPECT_EQ(sets[1].affected, 2);
    EXPECT_EQ(sets[2].rows, (std::vector<std::vector<std::string>>{{"int:1"}, {"int:2"}}));
    EXPECT_EQ(sets[3].affected, 2);
    // VSQL_ONE_STATEMENT refuses two statements outright instead of running the first.
    auto one = db->query(timeout(), "SELECT 1; SELECT 2", {}, VSQL_ONE_STATEMENT);
    ASSERT_FALSE(one);
    EXPECT_NE(one.error().message().find("one statement"), std::string::npos);
    // std::nullopt binds NULL. 'a' || 'b' gives ab, and ? IS NULL gives the integer 1, as SQLite
    // has no boolean result.
    auto params = readAll(*db, "SELECT ? || ?, ? IS NULL", {"a", "b", std::nullopt});
    EXPECT_EQ(params[0].rows[0], (std::vector<std::string>{"text:ab", "int:1"}));
}

TEST_F(SqliteLayer, StoppingEarlyLeavesTheRestUnread) {
    // An endless statement: reading ten rows and closing must come back.
    auto rows = db->query(timeout(), "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r");
    ASSERT_TRUE(rows);
    // Ten successful next calls leave the cursor on n = 10.
    for (int i = 0; i < 10; i++) ASSERT_TRUE(*rows->next());
    EXPECT_EQ(describe(rows->row()[0]), "int:10");
    // close must stop a statement that never ends; the query after it shows that the connection
    // still answers.
    rows->close();
    EXPECT_EQ(readAll(*db, "SELECT 7")[0].rows[0][0], "int:7");
}

TEST_F(SqliteLayer, CancelAndTimeOut) {
    const char* forever = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";
    Ctx ctx = Ctx::withCancel(Ctx::background());
    // Cancels from another thread 200 ms into the query; the jthread joins when the test ends.
    std::jthread canceller([ctx] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    auto rows = db->query(ctx, forever);
    ASSERT_FALSE(rows);
    // Cancellation and time-out are told apart only by their messages.
    EXPECT_EQ(rows.error().message(), "cancelled");
    auto timed = db->query(Ctx::withTimeout(Ctx::background(), 300ms), forever);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().message(), "timed out after 300ms");
    // The connection still answers after both interruptions.
    EXPECT_EQ(readAll(*db, "SELECT 1")[0].rows[0][0], "int:1");
}

TEST_F(SqliteLayer, TransactionsAndThePoolLimit) {
    ASSERT_TRUE(db->exec(timeout(), "CREATE TABLE t (a INTEGER)"));
    // A single connection in all, so a transaction that holds it leaves every other query waiting.
    db->setLimits({.maxOpen = 1, .maxIdle = 1});
    {
        auto tx = db->begin(timeout(), "BEGIN");
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->exec(timeout(), "INSERT INTO t VALUES (1)"));
        // The one connection is held by the transaction: a query waits, here until its time-out.
        auto waiting = db->query(Ctx::withTimeout(Ctx::background(), 200ms), "SELECT 1");
        ASSERT_FALSE(waiting);
        EXPECT_EQ(waiting.error().message(), "timed out after 200ms");
        ASSERT_TRUE(tx->rollback(timeout()));
    }
    // The rolled-back insert left no row.
    EXPECT_EQ(readAll(*db, "SELECT count(*) FROM t")[0].rows[0][0], "int:0");
    {
        auto tx = db->begin(timeout(), "BEGIN");
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->exec(timeout(), "INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(tx->commit(timeout()));
    }
    {
        // Dropped without a commit: rolled back.
        auto tx = db->begin(timeout(), "BEGIN");
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->exec(timeout(), "INSERT INTO t VALUES (2)"));
    }
    // Only the committed row remains: the rollback and the dropped transaction both discarded
    // theirs.
    EXPECT_EQ(readAll(*db, "SELECT count(*) FROM t")[0].rows[0][0], "int:1");
    // The single connection survived all three endings.
    EXPECT_EQ(db->openCount(), 1);
}

TEST_F(SqliteLayer, ReadOnlyFileRefusesWrites) {
    auto ro = openDB("sqlite", {{"path", path}, {"read_only", "1"}});
    ASSERT_TRUE(ro);
    auto res = ro->exec(timeout(), "CREATE TABLE t (a INTEGER)");
    ASSERT_FALSE(res);
    // The refusal is SQLite's own, so its message contains "readonly".
    EXPECT_NE(res.error().message().find("readonly"), std::string::npos) << res.error().message();
    // Reads still work on the read-only pool.
    EXPECT_EQ(readAll(*ro, "SELECT 1")[0].rows[0][0], "int:1");
}

TEST_F(SqliteLayer, MissingFileIsNotCreated) {
    auto db2 = openDB("sqlite", {{"path", home() + "/missing.db"}});
    // Open is expected to succeed; the missing file only shows when ping reaches the database.
    auto res = db2->ping(timeout());
    ASSERT_FALSE(res);
    // The failed attempt must not leave a file behind.
    EXPECT_FALSE(fileExists(home() + "/missing.db"));
}

// ---- PostgreSQL ----

TEST(PostgresLayer, KindsAndTypeNames) {
    // When the servers are missing this skips, or fails under CI=true.
    REQUIRE_SERVICES(s);
    auto db = openPG(s);
    ASSERT_TRUE(db);
    // With no FROM each expression is selected directly. numeric keeps its scale as text, and a
    // +02 timestamptz reads as UTC seconds with offset +0; the TIMESTAMP from AT TIME ZONE 'UTC'
    // is the same instant.
    checkKinds(*db, "",
               {{"true", "BOOL", "bool:true"},
                {"42::int2", "INT2", "int:42"},
                {"42::int4", "INT4", "int:42"},
                {"-9007199254740993::int8", "INT8", "int:-9007199254740993"},
                {"1.50::numeric(10,2)", "NUMERIC", "text:1.50"},
                {"0.5::float4", "FLOAT4", "float:0.5"},
                {"0.1::float8", "FLOAT8", "float:0.1"},
                {"'NaN'::float8", "FLOAT8", "float:nan"},
                {"'héllo'::text", "TEXT", "text:héllo"},
                {"'x'::varchar(5)", "VARCHAR", "text:x"},
                {"'\\x0001ff'::bytea", "BYTEA", "bytes:0001ff"},
                {"'2024-01-02 03:04:05.5+02'::timestamptz AT TIME ZONE 'UTC'", "TIMESTAMP",
                 "time:1704157445.500000000+0"},
                {"'2024-01-02 03:04:05.5+02'::timestamptz", "TIMESTAMPTZ", "time:1704157445.500000000+0"},
                {"'2024-01-02'::date", "DATE", "time:1704153600.000000000+0"},
                {"'12:34:56'::time", "TIME", "text:12:34:56"},
                {"'{\"a\": 1}'::json", "JSON", "text:{\"a\": 1}"},
                {"'{\"a\": 1}'::jsonb", "JSONB", "text:{\"a\": 1}"},
                {"'6f1c2d3e-0000-4000-8000-000000000001'::uuid", "UUID", "text:6f1c2d3e-0000-4000-8000-000000000001"},
                {"NULL::int4", "INT4", "null"},
                {"ARRAY[1,2]", "_INT4", "text:{1,2}"}},
               "$1");
    // A session's own time zone shows in the offset of timestamptz values.
    auto sets = readAll(*db, "SET TIME ZONE 'Asia/Kolkata'; SELECT '2024-01-02 03:04:05+00'::timestamptz");
    // Kolkata is UTC+5:30, so the offset reads +19800 seconds, while the seconds stay UTC:
    // 03:04:05 UTC is 1704164645, 7200 more than the 01:04:05 UTC of the +02 cases above.
    EXPECT_EQ(sets[1].rows[0][0], "time:1704164645.000000000+19800");
}

// ---- MariaDB ----

TEST(MariaLayer, KindsAndTypeNames) {
    REQUIRE_SERVICES(s);
    auto db = openMaria(s);
    ASSERT_TRUE(db);
    // A random table name keeps runs that share the database t apart.
    std::string table = "k_" + randomHex(4);
    ASSERT_TRUE(db->exec(timeout(),
                         "CREATE TABLE " + table +
                             " (b BOOL, i TINYINT, s SMALLINT, m INT, big BIGINT, ub BIGINT UNSIGNED, d DECIMAL(10,2), "
                             "f FLOAT, db DOUBLE, t TEXT, v VARCHAR(20), c CHAR(3), bl BLOB, vb VARBINARY(8), "
                             "dt DATETIME(3), ts TIMESTAMP, da DATE, tm TIME, j JSON, u UUID, bit1 BIT(8), e ENUM('x','y'), "
                             "z DATE, nul INT)"));
    ASSERT_TRUE(db->exec(timeout(), "INSERT INTO " + table +
                                        " VALUES (TRUE, -5, 300, 70000, -9007199254740993, 18446744073709551615, 1.50, "
                                        "0.5, 0.1, 'héllo', 'x', 'abc', x'0001ff', x'ff', '2024-01-02 03:04:05.250', "
                                        "'2024-01-02 03:04:05', '2024-01-02', '12:34:56', '{\"a\":1}', "
                                        "'6f1c2d3e-0000-4000-8000-000000000001', b'10000001', 'y', '0000-00-00', NULL)"));
    // BOOL is stored as TINYINT and reads as int, the BIGINT UNSIGNED maximum needs the uint kind,
    // JSON shows as TEXT and UUID as CHAR, b'10000001' is the byte 81 in hex, and the zero date
    // stays text since it is no instant.
    checkKinds(*db, " FROM " + table,
               {{"b", "TINYINT", "int:1"},
                {"i", "TINYINT", "int:-5"},
                {"s", "SMALLINT", "int:300"},
                {"m", "INT", "int:70000"},
                {"big", "BIGINT", "int:-9007199254740993"},
                {"ub", "UNSIGNED BIGINT", "uint:18446744073709551615"},
                {"d", "DECIMAL", "text:1.50"},
                {"f", "FLOAT", "float:0.5"},
                {"db", "DOUBLE", "float:0.1"},
                {"t", "TEXT", "text:héllo"},
                {"v", "VARCHAR", "text:x"},
                {"c", "CHAR", "text:abc"},
                {"bl", "BLOB", "bytes:0001ff"},
                {"vb", "VARBINARY", "bytes:ff"},
                {"dt", "DATETIME", "time:1704164645.250000000+0"},
                {"ts", "TIMESTAMP", "time:1704164645.000000000+0"},
                {"da", "DATE", "time:1704153600.000000000+0"},
                {"tm", "TIME", "text:12:34:56"},
                {"j", "TEXT", "text:{\"a\":1}"},
                {"u", "CHAR", "text:6f1c2d3e-0000-4000-8000-000000000001"},
                {"bit1", "BIT", "bytes:81"},
                {"e", "ENUM", "text:y"},
                {"z", "DATE", "text:0000-00-00"},
                {"nul", "INT", "null"}},
               "?");
    ASSERT_TRUE(db->exec(timeout(), "DROP TABLE " + table));
}

// ---- PostgreSQL and MariaDB: one runner over each engine's spellings ----

struct ServerEngine {
    std::string name;
    // Opens a pool; readOnly asks for a session in which the engine itself refuses writes.
    std::function<std::shared_ptr<sqlDB>(const test::Services&, bool readOnly)> open;
    std::string placeholder;    // of the first bound parameter
    std::string tempTable;      // the words that make a temporary table
    std::string endless;        // a billion rows
    std::string sleep;          // a statement that runs 30 s
    std::string begin;          // starts a transaction
    std::vector<std::string> emptyColumns; // of a result of the int column with no row
    std::string twoStatements;  // the error of two statements where one is allowed
    std::string noSuchTable;    // the error of SELECT * FROM no_such_table
    std::string readOnlyRefusal; // the error of a write on a read-only session
    std::string readOnlyTwoStatements; // the error of two statements on a read-only session; "" when they run
};

// Finds an engine by the test parameter; an unknown name throws.
const ServerEngine& serverEngine(const std::string& name) {
    static const ServerEngine engines[] = {
        {.name = "postgres",
         .open = [](const test::Services& s, bool ro) { return openPG(s, ro ? "options='-c default_transaction_read_only=on'" : ""); },
         .placeholder = "$1",
         .tempTable = "CREATE TEMP TABLE",
         .endless = "SELECT generate_series(1, 1000000000)",
         .sleep = "SELECT pg_sleep(30)",
         .begin = "BEGIN",
         .emptyColumns = {"c|INT4"},
         .twoStatements = "ERROR:  cannot insert multiple commands into a prepared statement",
         .noSuchTable = "ERROR:  relation \"no_such_table\" does not exist\nLINE 1: SELECT * FROM no_such_table\n"
                        "                      ^",
         .readOnlyRefusal = "ERROR:  cannot execute DELETE in a read-only transaction",
         .readOnlyTwoStatements = ""},
        {.name = "mariadb",
         .open = [](const test::Services& s, bool ro) { return openMaria(s, ro); },
         .placeholder = "?",
         .tempTable = "CREATE TEMPORARY TABLE",
         .endless = "SELECT seq FROM seq_1_to_1000000000",
         .sleep = "SELECT SLEEP(30)",
         .begin = "START TRANSACTION",
         .emptyColumns = {"c|INT"},
         .twoStatements = "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server "
                          "version for the right syntax to use near 'SELECT 2' at line 1",
         .noSuchTable = "Table 't.no_such_table' doesn't exist",
         .readOnlyRefusal = "Cannot execute statement in a READ ONLY transaction",
         // Several statements in one text could end the read-only mode before a write.
         .readOnlyTwoStatements = "You have an error in your SQL syntax; check the manual that corresponds to your "
                                  "MariaDB server version for the right syntax to use near 'SELECT 2' at line 1"},
    };
    for (const auto& e : engines)
        if (e.name == name) return e;
    throw std::invalid_argument(name);
}

class ServerLayer : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // REQUIRE_SERVICES leaves SetUp when the servers are missing. Services is a static in
        // loadServices, so its address stays valid for the whole run.
        REQUIRE_SERVICES(s);
        services = &s;
        db = e().open(s, false);
        ASSERT_TRUE(db);
    }
    const ServerEngine& e() { return serverEngine(GetParam()); }
    const test::Services* services = nullptr;
    std::shared_ptr<sqlDB> db;
};

TEST_P(ServerLayer, SeveralResultSetsStopCancelAndTimeOut) {
    // A temporary table, so nothing is left on the server after the connection goes.
    auto sets = readAll(*db, e().tempTable + " x (a int); INSERT INTO x VALUES (1), (2); SELECT a FROM x ORDER BY a; "
                                             "UPDATE x SET a = a WHERE a = 1; SELECT a AS c FROM x WHERE 1 = 0");
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_TRUE(sets[0].columns.empty());
    EXPECT_EQ(sets[1].affected, 2);
    EXPECT_EQ(sets[2].rows, (std::vector<std::vector<std::string>>{{"int:1"}, {"int:2"}}));
    // Rows found, not rows changed: an update to the same value still counts its row.
    EXPECT_EQ(sets[3].affected, 1);
    // A result with no rows still carries its column, under the engine's own type name.
    EXPECT_EQ(sets[4].columns, e().emptyColumns);
    EXPECT_TRUE(sets[4].rows.empty());

    auto one = db->query(timeout(), "SELECT 1; SELECT 2", {}, VSQL_ONE_STATEMENT);
    ASSERT_FALSE(one);
    // Each engine's own error text reaches the caller unchanged.
    EXPECT_EQ(one.error().message(), e().twoStatements);

    // A statement stopped after its last row has arrived (a page cut by its LIMIT) keeps its
    // connection on PostgreSQL: nothing is left to cancel. MariaDB's driver still drops it there
    // (a reconnect per page, not a fault), so that engine only has to answer next.
    int open = db->openCount();
    auto page = db->query(timeout(), "SELECT 1 UNION ALL SELECT 2");
    ASSERT_TRUE(page);
    for (int i = 0; i < 2; i++) ASSERT_TRUE(*page->next());
    page->close();
    if (e().name == "postgres") {
        EXPECT_EQ(db->openCount(), open);
    }

    // A billion rows, streamed: ten are read and the rest never are. PostgreSQL keeps the
    // connection (what came before the server stopped is read and dropped), and the cancel that
    // stopped them reaches none of the statements after.
    open = db->openCount();
    // The statement would yield a billion rows, so closing it after ten shows that the rest is not
    // read.
    auto rows = db->query(timeout(), e().endless);
    ASSERT_TRUE(rows);
    for (int i = 0; i < 10; i++) ASSERT_TRUE(*rows->next());
    rows->close();
    // Three more queries show that no late cancel reaches them.
    for (int i = 0; i < 3; i++) EXPECT_EQ(readAll(*db, "SELECT 1")[0].rows[0][0], "int:1");
    if (e().name == "postgres") {
        EXPECT_EQ(db->openCount(), open);
    }

    Ctx ctx = Ctx::withCancel(Ctx::background());
    std::jthread canceller([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
    });
    // Cancelled 300 ms into a 30 s sleep.
    auto slept = db->query(ctx, e().sleep);
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().message(), "cancelled");
    auto timed = db->query(Ctx::withTimeout(Ctx::background(), 300ms), e().sleep);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().message(), "timed out after 300ms");
    auto err = db->query(timeout(), "SELECT * FROM no_such_table");
    ASSERT_FALSE(err);
    // A failing statement gives the engine's own text, and the connection answers the next query.
    EXPECT_EQ(err.error().message(), e().noSuchTable);
    EXPECT_EQ(readAll(*db, "SELECT 2")[0].rows[0][0], "int:2");
}

TEST_P(ServerLayer, TransactionsAndReadOnlySessions) {
    std::string table = "tx_" + randomHex(4);
    ASSERT_TRUE(db->exec(timeout(), "CREATE TABLE " + table + " (a int)"));
    // The count is taken through the given queryer, so a transaction can see its own uncommitted
    // rows.
    auto count = [&](queryer& q, const std::string& where) {
        return readAll(q, "SELECT count(*) FROM " + table + " WHERE " + where)[0].rows[0][0];
    };
    struct Case {
        const char* name;
        std::string value; // inserted, then changed to value + 1 inside the transaction
        const char* end;   // "commit", "rollback", "unwaited", or "drop" (no end: the transaction goes away)
        bool kept;
        bool batch = false; // the begin goes with the insert and the update, sent together
    };
    const Case cases[] = {
        {"committed", "5", "commit", true},
        {"rolled back", "7", "rollback", false},
        {"dropped without an end", "9", "drop", false},
        {"a batch committed", "11", "commit", true, true},
        {"a batch rolled back unwaited", "13", "unwaited", false, true},
        {"rolled back unwaited", "15", "unwaited", false},
    };
    // The inserted value is bound, while the update below embeds it as a literal.
    std::string insert = "INSERT INTO " + table + " VALUES (" + e().placeholder + ")";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // In batch cases the begin is sent together with the insert and the update.
            auto tx = c.batch ? db->beginWithFirst(timeout(), e().begin) : db->begin(timeout(), e().begin);
            ASSERT_TRUE(tx) << tx.error().message();
            std::string update = "UPDATE " + table + " SET a = a + 1 WHERE a = " + c.value;
            if (c.batch) {
                auto rows = tx->queryBatch(timeout(), {{insert, {c.value}}, {update, {}}});
                ASSERT_TRUE(rows) << rows.error().message();
                // One set per statement, each with no columns and one row affected; nextResultSet
                // gives true after the first and false after the second.
                for (int i = 0; i < 2; i++) {
                    EXPECT_TRUE(rows->columns().empty());
                    EXPECT_EQ(rows->rowsAffected(), 1);
                    EXPECT_EQ(*rows->nextResultSet(), i == 0);
                }
            } else {
                ASSERT_TRUE(tx->exec(timeout(), insert, {c.value}));
                auto changed = tx->exec(timeout(), update);
                ASSERT_TRUE(changed);
                EXPECT_EQ(*changed, 1);
            }
            // The transaction sees its own change.
            EXPECT_EQ(count(*tx, "a = " + c.value + " + 1"), "int:1");
            // The "drop" case matches no branch and ends only when tx leaves this scope.
            if (std::string_view(c.end) == "commit") {
                ASSERT_TRUE(tx->commit(timeout()));
            } else if (std::string_view(c.end) == "rollback") {
                ASSERT_TRUE(tx->rollback(timeout()));
            } else if (std::string_view(c.end) == "unwaited") {
                tx->rollbackUnwaited();
            }
        }
        // However it ended, the connection stays for the next statement.
        EXPECT_EQ(db->openCount(), 1);
        // The row moved from value to value + 1, and it stays only where the transaction was kept.
        EXPECT_EQ(count(*db, "a = " + c.value + " + 1"), c.kept ? "int:1" : "int:0");
        EXPECT_EQ(count(*db, "a = " + c.value), "int:0");
    }

    // A statement of a batch that fails ends it: the ones after it do not run.
    {
        auto tx = db->beginWithFirst(timeout(), e().begin);
        ASSERT_TRUE(tx);
        // The second statement fails, so the insert of 20 after it must never run.
        auto rows = tx->queryBatch(timeout(), {{"SELECT 1", {}}, {"SELECT * FROM no_such_table", {}}, {insert, {"20"}}});
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ(rows->columns().size(), 1u);
        auto failed = rows->nextResultSet();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), e().noSuchTable);
    }
    // The insert of 20 after the failure left no row.
    EXPECT_EQ(count(*db, "a = 20"), "int:0");
    EXPECT_EQ(db->openCount(), 1);

    // A separate pool whose sessions the engine itself keeps read-only.
    auto ro = e().open(*services, true);
    ASSERT_TRUE(ro);
    auto refused = ro->exec(timeout(), "DELETE FROM " + table);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), e().readOnlyRefusal);
    // Two rows remain, from the two committed cases 5 and 11, now 6 and 12.
    EXPECT_EQ(readAll(*ro, "SELECT count(*) FROM " + table)[0].rows[0][0], "int:2");
    auto two = ro->query(timeout(), "SELECT 1; SELECT 2");
    // PostgreSQL runs two statements on a read-only session, while MariaDB refuses them.
    if (e().readOnlyTwoStatements.empty()) {
        EXPECT_TRUE(two) << two.error().message();
    } else {
        EXPECT_EQ(two ? "" : two.error().message(), e().readOnlyTwoStatements);
    }
    // Removes the table, since unlike the temporary one it outlives the connection.
    ASSERT_TRUE(db->exec(timeout(), "DROP TABLE " + table));
}

// Each test name takes the engine name as its suffix.
INSTANTIATE_TEST_SUITE_P(Engines, ServerLayer, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return info.param; });

TEST(DriverModules, UnknownEngineAndSettingsRefused) {
    // An engine with no driver module is refused.
    EXPECT_FALSE(sqlDriverFor("oracle"));
    auto pg = sqlDriverFor("postgres");
    ASSERT_TRUE(pg);
    auto bad = sqlDB::open(*pg, {{"conninfo", "host=x sslmode=sometimes"}});
    ASSERT_FALSE(bad);
    // The conninfo is checked when the pool opens, and the parser's message comes back unchanged.
    EXPECT_EQ(bad.error().message(), "invalid sslmode value: \"sometimes\"");
}

} // namespace
} // namespace vesk
