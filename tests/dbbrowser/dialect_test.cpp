// The texts the dialects write (quoting, placeholders, paging, conditions, cells, edits) and
// SQL Server's catalogue readers over canned rows.
#include <cmath>
#include <limits>

#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbdata.h"
#include "dbbrowser/dbedit.h"
#include "dbbrowser/fake_driver.h"
#include "support/test_env.h"

namespace vesk {
namespace {

// Checks the SQL text that the four dialects write and the JSON that normalizeCell makes from
// driver values. It also runs SQL Server's catalogue readers and change statements against a fake
// server. kAll's order (PostgreSQL, MySQL, SQLite, SQL Server) must match the order of the want
// rows in QuotingPlaceholdersAndPaging. The MSDialect fixture queues canned answers, each keyed by
// a piece of SQL text, and the tests read server.calls for the SQL and parameters each reader
// sent.
const dialect* const kAll[] = {&pgDialect, &myDialect, &liteDialect, &msDialect};

// Each row gives the quoted form of a name holding ", ] and `, the third placeholder, and paging
// for 201 rows after 400, without and with an ORDER BY. Each dialect doubles only its own closing
// quote character. SQL Server's OFFSET needs an ORDER BY, so it adds ORDER BY (SELECT NULL) when
// the statement has none.
TEST(Dialects, QuotingPlaceholdersAndPaging) {
    struct Case {
        std::string quoted, third, limit, limitOrdered;
    };
    const Case want[] = {
        {"\"a\"\"b]`c\"", "$3", "LIMIT 201 OFFSET 400", "LIMIT 201 OFFSET 400"},
        {"`a\"b]``c`", "?", "LIMIT 201 OFFSET 400", "LIMIT 201 OFFSET 400"},
        {"\"a\"\"b]`c\"", "?", "LIMIT 201 OFFSET 400", "LIMIT 201 OFFSET 400"},
        {"[a\"b]]`c]", "@p3", "ORDER BY (SELECT NULL) OFFSET 400 ROWS FETCH NEXT 201 ROWS ONLY",
         "OFFSET 400 ROWS FETCH NEXT 201 ROWS ONLY"},
    };
    for (size_t i = 0; i < 4; i++) {
        const dialect& d = *kAll[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(d.QuoteIdent("a\"b]`c"), want[i].quoted);
        EXPECT_EQ(d.Placeholder(3), want[i].third);
        EXPECT_EQ(d.LimitClause(201, 400, false), want[i].limit);
        EXPECT_EQ(d.LimitClause(201, 400, true), want[i].limitOrdered);
        // A table in schema main is never written with its schema.
        EXPECT_EQ(dbQualified(d, "main", "t"), d.QuoteIdent("t"));
        EXPECT_EQ(dbQualified(d, "", "t"), d.QuoteIdent("t"));
    }
    EXPECT_EQ(msDialect.QuoteIdent("a]b"), "[a]]b]");
    // MySQL's DATETIME does not read the page's Z: a time key is bound without it.
    EXPECT_EQ(keyWhere(myDialect, {{"t", "2024-01-02T03:04:05.5Z"}}, 0).values, sqlParams{"2024-01-02 03:04:05.5"});
    // KeyText drops the Z only from a full date and time. A time with an offset, a number, a bare
    // date and a prefixed string all pass through unchanged.
    EXPECT_EQ(myDialect.KeyText("2024-01-02T03:04:05Z"), "2024-01-02 03:04:05");
    for (const char* same : {"2024-01-02T03:04:05+02:00", "42", "2024-01-02", "x2024-01-02T03:04:05Z"})
        EXPECT_EQ(myDialect.KeyText(same), same);
    // PostgreSQL keeps the Z. a is written before t even though t was given first, and numbering
    // starts after the one placeholder already taken, giving $2 and $3.
    EXPECT_EQ(keyWhere(pgDialect, {{"t", "2024-01-02T03:04:05Z"}, {"a", "1"}}, 1).text, " WHERE \"a\" = $2 AND \"t\" = $3");
    EXPECT_EQ(dbQualified(pgDialect, "s", "t"), "\"s\".\"t\"");
    // These are the schemas each dialect treats as the default.
    EXPECT_EQ(pgDialect.DefaultSchema(), "public");
    EXPECT_EQ(myDialect.DefaultSchema(), "");
    EXPECT_EQ(liteDialect.DefaultSchema(), "main");
    EXPECT_EQ(msDialect.DefaultSchema(), "dbo");
}

TEST(Dialects, Conditions) {
    // isNull writes IS NULL and binds nothing, so the next condition gets @p1.
    auto w = buildWhere(msDialect, {{"a", "isNull", "ignored"}, {"b", "=", "5"}}, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->text, " WHERE [a] IS NULL AND [b] = @p1");
    EXPECT_EQ(w->values, sqlParams{"5"});

    struct Case {
        std::string op, value, text, bound;
    };
    // contains, beginsWith and endsWith wrap the value in % on the matching sides, after escaping
    // %, _ and backslash with a backslash so they match literally. For example, "50%_off" becomes
    // "%50\%\_off%". like and notlike bind the value as written, and != is written as <>.
    const Case cases[] = {
        {"contains", "50%_off", " WHERE \"c\" LIKE $1 ESCAPE '\\'", "%50\\%\\_off%"},
        {"beginsWith", "a\\b", " WHERE \"c\" LIKE $1 ESCAPE '\\'", "a\\\\b%"},
        {"endsWith", "x", " WHERE \"c\" LIKE $1 ESCAPE '\\'", "%x"},
        {"like", "a%", " WHERE \"c\" LIKE $1 ESCAPE '\\'", "a%"},
        {"notlike", "a%", " WHERE \"c\" NOT LIKE $1 ESCAPE '\\'", "a%"},
        {"!=", "x", " WHERE \"c\" <> $1", "x"},
        {">=", "3", " WHERE \"c\" >= $1", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto got = buildWhere(pgDialect, {{"c", c.op, c.value}}, 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text, c.text);
        EXPECT_EQ(got->values, sqlParams{c.bound});
    }
    // Placeholders continue after those the statement took before.
    EXPECT_EQ(buildWhere(pgDialect, {{"c", "=", "1"}}, 2)->text, " WHERE \"c\" = $3");
    // MySQL's escape clause means one backslash whatever the SQL mode; SQL Server escapes [.
    EXPECT_EQ(buildWhere(myDialect, {{"c", "contains", "x"}}, 0)->text, " WHERE `c` LIKE ? ESCAPE CHAR(92)");
    // SQL Server also escapes [ in the value, so "[a]" is bound as "%\[a]%". The ] is left as it
    // is.
    EXPECT_EQ(buildWhere(msDialect, {{"c", "contains", "[a]"}}, 0)->values, sqlParams{"%\\[a]%"});
    // No conditions give empty text, with no WHERE at all.
    EXPECT_EQ(buildWhere(pgDialect, {}, 0)->text, "");

    auto bad = buildWhere(pgDialect, {{"c", "between", "1"}}, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unsupported filter operator \"between\"");
}

TEST(Cells, ValuesByKind) {
    // The cut flag is thrown away here, and a limit of 0 means no cut.
    auto cell = [](sqlValue v, std::string_view type = "", int64_t limit = 0) {
        bool cut = false;
        return normalizeCell(v, type, limit, &cut);
    };
    auto f = [&](double d) { return cell(sqlValue{.kind = sqlKind::floating, .floating = d}); };
    struct FloatCase {
        double value;
        const char* text;
    };
    // As the rows show, the exponent form is used from 1e+06 up and from 1e-05 down, with no
    // trailing zeros. NaN and the infinities are written as "NaN", "+Inf" and "-Inf".
    const FloatCase floats[] = {
        {123456789, "1.23456789e+08"}, {0.5, "0.5"},       {0.1, "0.1"},     {100000, "100000"},
        {1e6, "1e+06"},                {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},
        {0, "0"},                      {1.5e300, "1.5e+300"}, {123.456, "123.456"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
    };
    for (const auto& c : floats) EXPECT_EQ(f(c.value), c.text) << c.value;

    EXPECT_EQ(cell(sqlValue{.kind = sqlKind::integer, .integer = 42}), "42");
    // The largest unsigned value prints in full rather than as a negative signed number.
    EXPECT_EQ(cell(sqlValue{.kind = sqlKind::unsignedInt, .unsignedInt = 18446744073709551615ull}), "18446744073709551615");
    EXPECT_EQ(cell(sqlValue{.kind = sqlKind::boolean, .boolean = true}), "true");
    // A default sqlValue is null, while empty text stays an empty string.
    EXPECT_TRUE(cell(sqlValue{}).is_null());
    EXPECT_EQ(cell(sqlValue{.kind = sqlKind::text, .bytes = ""}), "");

    struct TimeCase {
        int64_t secs;
        int32_t nanos, offset;
        const char* text;
    };
    // The clock shown is the seconds plus utcOffset. Trailing zeros are dropped from the fraction,
    // so 500000000 gives .5 and 1000 gives .000001. An offset of 19815 seconds moves 03:04:05 to
    // 08:34:20 but prints only +05:30. Years before 1 and after 9999 are written with as many
    // digits as they need.
    const TimeCase times[] = {
        {1704164645, 0, 0, "2024-01-02T03:04:05Z"},
        {1704164645, 500000000, 7200, "2024-01-02T05:04:05.5+02:00"},
        {1704164645, 123456789, -19800, "2024-01-01T21:34:05.123456789-05:30"},
        {1704164645, 1000, 0, "2024-01-02T03:04:05.000001Z"},
        {1704164645, 0, 19815, "2024-01-02T08:34:20+05:30"},
        {-1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
        {951868799, 0, 3600, "2000-03-01T00:59:59+01:00"},
        {-2203848000, 0, 0, "1900-03-01T12:00:00Z"},
        {-62135596801, 0, 0, "0000-12-31T23:59:59Z"},
        {253402300800, 0, 0, "10000-01-01T00:00:00Z"},
    };
    for (const auto& t : times)
        EXPECT_EQ(cell(sqlValue{.kind = sqlKind::time, .unixSeconds = t.secs, .nanos = t.nanos, .utcOffset = t.offset}),
                  t.text);

    // Bytes: valid UTF-8 in a text column is text; a binary type or invalid UTF-8 is the placeholder.
    EXPECT_EQ(cell(sqlValue{.kind = sqlKind::bytes, .bytes = "héllo"}, "VARCHAR"), "héllo");
    // A binary column gives an object with a $bin flag, the base64 of the bytes and their length.
    // "abc" gives "YWJj" with len 3.
    Json bin = cell(sqlValue{.kind = sqlKind::bytes, .bytes = "abc"}, "bytea");
    EXPECT_EQ(bin, (Json{{"$bin", true}, {"b64", "YWJj"}, {"len", 3}}));
    // Invalid UTF-8 in a TEXT column gets the same placeholder.
    Json bad = cell(sqlValue{.kind = sqlKind::bytes, .bytes = std::string("\xff\x00", 2)}, "TEXT");
    EXPECT_EQ(bad["len"], 2);
    Json big = cell(sqlValue{.kind = sqlKind::bytes, .bytes = std::string(10000, 'x')}, "LONGBLOB");
    EXPECT_EQ(big["len"], 10000);
    // len reports all 10000 bytes, but b64 carries only the first 8192.
    EXPECT_EQ(base64Decode(big["b64"].get<std::string>())->size(), 8192u);

    // Any letter case is accepted, but only the whole bare type name counts: VARBINARY(16) and
    // BINARYX are not binary.
    for (const char* t : {"BLOB", "tinyblob", "BYTEA", "BINARY", "VARBINARY", "IMAGE", "LONGVARBINARY"})
        EXPECT_TRUE(dbBinaryType(t)) << t;
    for (const char* t : {"TEXT", "VARBINARY(16)", "BINARYX", ""}) EXPECT_FALSE(dbBinaryType(t)) << t;
}

TEST(Cells, CutAtACharacterBoundary) {
    // 20000 bytes of a three-byte character: cut at or below 16384, whole characters only.
    std::string text;
    while (text.size() < 20000) text += "€";
    bool cut = false;
    // A € takes 3 bytes, and 16384 = 3 × 5461 + 1. The text is therefore cut to 16383 bytes, the
    // last whole character below the limit, and the cut flag is set.
    Json c = normalizeCell(sqlValue{.kind = sqlKind::text, .bytes = text}, "TEXT", 16384, &cut);
    EXPECT_TRUE(cut);
    std::string s = c.get<std::string>();
    EXPECT_LE(s.size(), 16384u);
    EXPECT_GT(s.size(), 16380u);
    EXPECT_TRUE(validUtf8(s));
    // With a limit of 0 the text is not cut and the flag is cleared.
    normalizeCell(sqlValue{.kind = sqlKind::text, .bytes = text}, "TEXT", 0, &cut);
    EXPECT_FALSE(cut);
}

TEST(Statements, VerbsAndDisplayValues) {
    // The verb is the first word after leading whitespace, uppercased. Comments and parentheses
    // are not skipped, as "--" and "(SELECT" show.
    EXPECT_EQ(dbStatementVerb("  select 1"), "SELECT");
    EXPECT_EQ(dbStatementVerb("\n\twith x as (select 1) select * from x"), "WITH");
    EXPECT_EQ(dbStatementVerb("(select 1)"), "(SELECT");
    EXPECT_EQ(dbStatementVerb("-- c\nselect 1"), "--");

    // Null prints as NULL. Every other value is single-quoted with ' doubled, even a number like
    // 7.
    EXPECT_EQ(displayValue(std::nullopt), "NULL");
    EXPECT_EQ(displayValue("O'Brien"), "'O''Brien'");
    EXPECT_EQ(displayValue("7"), "'7'");
    // Values over 200 bytes keep 200 bytes plus "…". In the next case, 199 a's plus é would need
    // 201 bytes, so the é is dropped and 199 bytes are kept.
    EXPECT_EQ(displayValue(std::string(300, 'a')), "'" + std::string(200, 'a') + "…'");
    // 199 bytes then a two-byte character: the character is not split.
    EXPECT_EQ(displayValue(std::string(199, 'a') + "éé"), "'" + std::string(199, 'a') + "…'");
}

// SQL Server: no server here, so its catalogue readers and statements run over canned rows.
class MSDialect : public ::testing::Test {
protected:
    // The session gets the fake database, SQL Server's dialect and a cancellable base context, so
    // that buildChangeStatements can read the table through it.
    void SetUp() override {
        session.db = test::openFake(server);
        session.dialect = &msDialect;
        session.Engine = "mssql";
        session.baseCtx = Ctx::withCancel(Ctx::background());
    }
    void answer(std::string contains, std::vector<std::string> cols, std::vector<std::vector<test::FakeValue>> rows) {
        server.answers.push_back({std::move(contains), std::move(cols), std::move(rows)});
    }
    // Each call gets a fresh 5-second deadline.
    Ctx ctx() { return Ctx::withTimeout(Ctx::background(), std::chrono::seconds(5)); }
    test::FakeServer server;
    dbSession session;
};

TEST_F(MSDialect, Catalogue) {
    answer("FROM sys.schemas WHERE", {"name"}, {{"dbo"}, {"sales"}});
    answer("FROM sys.objects o", {"s", "o", "type", "rows"}, {{"dbo", "t", "table", 12}, {"dbo", "v", "view", 0}});
    answer("FROM sys.columns c JOIN sys.types", {"name", "type", "nullable", "default", "identity"},
           {{"id", "int", false, "", true}, {"a", "nvarchar(20)", true, "('x')", false}, {"b", "int", true, "", false}});
    answer("FROM sys.indexes i", {"name", "unique", "primary", "col"},
           {{"PK_t", true, true, "id"}, {"ix_ab", false, false, "a"}, {"ix_ab", false, false, "b"}});
    answer("FROM sys.foreign_keys fk", {"name", "col", "ref", "refcol"},
           {{"fk_p", "a", "dbo.p", "x"}, {"fk_p", "b", "dbo.p", "y"}});

    auto schemas = msDialect.ListSchemas(ctx(), *session.db);
    ASSERT_TRUE(schemas);
    ASSERT_EQ(schemas->size(), 2u);
    // System schemas and the db_ roles are left out. [_] makes the underscore a literal in LIKE.
    EXPECT_EQ(server.calls.back().sql,
              "SELECT name FROM sys.schemas WHERE name NOT IN ('sys', 'INFORMATION_SCHEMA', 'guest') AND name NOT "
              "LIKE 'db[_]%' ORDER BY name");

    // The schema is bound as a parameter. The view's row count of 0 comes back as -1, while the
    // table keeps its 12.
    auto objects = msDialect.ListObjects(ctx(), *session.db, "dbo");
    ASSERT_TRUE(objects);
    EXPECT_EQ(server.calls.back().params, sqlParams{"dbo"});
    EXPECT_EQ((*objects)[0].approxRows, 12);
    EXPECT_EQ((*objects)[1].type, "view");
    EXPECT_EQ((*objects)[1].approxRows, -1);

    // The name containing ] is quoted once as [dbo].[t]]x] and bound to each of the three table
    // queries.
    auto info = msDialect.TableInfo(ctx(), *session.db, "dbo", "t]x");
    ASSERT_TRUE(info) << info.error().message();
    // Every query gets the one quoted name.
    for (size_t i = server.calls.size() - 3; i < server.calls.size(); i++)
        EXPECT_EQ(server.calls[i].params, sqlParams{"[dbo].[t]]x]"});
    // The primary key comes from the index marked primary. An identity column is reported as
    // autoIncrement, and that key makes the table editable.
    EXPECT_EQ(info->primaryKey, std::vector<std::string>{"id"});
    EXPECT_TRUE(info->columns[0].isPrimaryKey);
    EXPECT_TRUE(info->columns[0].autoIncrement);
    EXPECT_FALSE(info->columns[1].isPrimaryKey);
    EXPECT_EQ(info->columns[1].defaultValue, "('x')");
    // Index rows that share a name become one index with their columns in order. Foreign key rows
    // merge the same way, pairing each column with its referenced column.
    ASSERT_EQ(info->indexes.size(), 2u);
    EXPECT_EQ(info->indexes[1].columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(info->indexes[0].primary);
    ASSERT_EQ(info->foreignKeys.size(), 1u);
    EXPECT_EQ(info->foreignKeys[0].columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(info->foreignKeys[0].refColumns, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(info->foreignKeys[0].refTable, "dbo.p");
    EXPECT_EQ(info->keyColumns, std::vector<std::string>{"id"});
    EXPECT_TRUE(info->editable);
}

TEST_F(MSDialect, ChangeStatements) {
    answer("FROM sys.columns c JOIN sys.types", {"name", "type", "nullable", "default", "identity"},
           {{"id", "int", false, "", true}, {"a", "nvarchar(20)", true, "", false}, {"b", "int", true, "", false}});
    answer("FROM sys.indexes i", {"name", "unique", "primary", "col"}, {{"PK_t", true, true, "id"}});
    answer("FROM sys.foreign_keys fk", {"name", "col", "ref", "refcol"}, {});

    DBChangeSet cs;
    cs.schema = "dbo";
    cs.table = "t";
    cs.deletes = {{{"id", "9"}}};
    cs.inserts = {{{"a", "O'Brien"}, {"b", std::nullopt}}};
    // The first update sets b then a, while the second update has an empty key.
    cs.updates = {{{{"id", "7"}}, {{"b", std::nullopt}, {"a", "x"}}}, {{}, {{"a", "y"}}}};
    auto st = buildChangeStatements(session, cs);
    ASSERT_TRUE(st) << st.error().message();
    // Statements come out as updates, then inserts, then deletes. SET lists a before b, and
    // placeholders are numbered through SET and then WHERE.
    ASSERT_EQ(st->size(), 3u); // the update without a key gives none
    EXPECT_EQ((*st)[0].sql, "UPDATE [dbo].[t] SET [a] = @p1, [b] = @p2 WHERE [id] = @p3");
    // The display form inlines each value the way displayValue does and ends with a semicolon.
    EXPECT_EQ((*st)[0].display, "UPDATE [dbo].[t] SET [a] = 'x', [b] = NULL WHERE [id] = '7';");
    EXPECT_EQ((*st)[0].args, (sqlParams{"x", std::nullopt, "7"}));
    EXPECT_TRUE((*st)[0].keyed);
    EXPECT_EQ((*st)[1].sql, "INSERT INTO [dbo].[t] ([a], [b]) VALUES (@p1, @p2)");
    EXPECT_EQ((*st)[1].display, "INSERT INTO [dbo].[t] ([a], [b]) VALUES ('O''Brien', NULL);");
    EXPECT_FALSE((*st)[1].keyed);
    EXPECT_EQ((*st)[2].sql, "DELETE FROM [dbo].[t] WHERE [id] = @p1");
    EXPECT_EQ((*st)[2].display, "DELETE FROM [dbo].[t] WHERE [id] = '9';");

    // The canned column list is what lets an unknown column fail the whole build.
    cs.updates = {{{{"id", "7"}}, {{"nope", "1"}}}};
    auto bad = buildChangeStatements(session, cs);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown column \"nope\"");
}

} // namespace
} // namespace vesk
