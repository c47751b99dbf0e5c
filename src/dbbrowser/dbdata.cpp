#include "dbbrowser/dbdata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <set>

#include "base/json_record.h"
#include "base/text.h"

namespace vesk {

namespace {

using namespace std::chrono_literals;

constexpr auto kBrowseTimeout = 30s;
constexpr auto kPageTimeout = 60s;
constexpr auto kCellTimeout = 30s;
constexpr int64_t kPageCellLimit = 16384;
constexpr int64_t kQueryCellLimit = 1048576;
constexpr size_t kPlaceholderBytes = 8192;
constexpr size_t kWholeCellBytes = 64u << 20;

struct filterOp {
    const char* name;
    const char* sql;
    enum { plain, contains, begins, ends, none } value;
};

const filterOp dbFilterOperators[] = {
    {"=", "=", filterOp::plain},
    {"!=", "<>", filterOp::plain},
    {"<", "<", filterOp::plain},
    {"<=", "<=", filterOp::plain},
    {">", ">", filterOp::plain},
    {">=", ">=", filterOp::plain},
    {"like", "LIKE", filterOp::plain},
    {"notlike", "NOT LIKE", filterOp::plain},
    {"contains", "LIKE", filterOp::contains},
    {"beginsWith", "LIKE", filterOp::begins},
    {"endsWith", "LIKE", filterOp::ends},
    {"isNull", "IS NULL", filterOp::none},
    {"isNotNull", "IS NOT NULL", filterOp::none},
};

const std::set<std::string, std::less<>> dbQueryVerbs = {"SELECT", "WITH",     "SHOW", "EXPLAIN", "PRAGMA",
                                                         "VALUES", "DESCRIBE", "DESC", "TABLE"};

int64_t sinceMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The text cut after limit bytes, moved back so no character is split.
bool cutText(std::string& s, int64_t limit) {
    if (limit < 1 || s.size() <= static_cast<size_t>(limit)) return false;
    size_t at = static_cast<size_t>(limit);
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at--;
    s.resize(at);
    return true;
}

} // namespace

// ---- building blocks ----

std::string dbQualified(const dialect& d, std::string_view schema, std::string_view table) {
    if (schema.empty() || schema == "main") return d.QuoteIdent(table);
    return d.QuoteIdent(schema) + "." + d.QuoteIdent(table);
}

std::string escapeLike(std::string_view s, bool brackets) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_' || (brackets && c == '[')) out += '\\';
        out += c;
    }
    return out;
}

Result<sqlWhere> buildWhere(const dialect& d, const std::vector<DBFilter>& filters, int used) {
    sqlWhere w;
    if (filters.empty()) return w;
    std::vector<std::string> conds;
    for (const auto& f : filters) {
        const filterOp* op = nullptr;
        for (const auto& o : dbFilterOperators)
            if (f.op == o.name) op = &o;
        if (!op) return fail("unsupported filter operator " + goQuote(f.op));
        std::string col = d.QuoteIdent(f.column);
        if (op->value == filterOp::none) {
            conds.push_back(col + " " + op->sql);
            continue;
        }
        std::string v;
        switch (op->value) {
        case filterOp::contains: v = "%" + escapeLike(f.value, d.likeBrackets) + "%"; break;
        case filterOp::begins: v = escapeLike(f.value, d.likeBrackets) + "%"; break;
        case filterOp::ends: v = "%" + escapeLike(f.value, d.likeBrackets); break;
        default: v = f.value; break;
        }
        w.values.emplace_back(std::move(v));
        std::string cond = col + " " + op->sql + " " + d.Placeholder(used + static_cast<int>(w.values.size()));
        if (std::string_view(op->sql).ends_with("LIKE")) cond += d.likeEscape;
        conds.push_back(std::move(cond));
    }
    w.text = " WHERE ";
    for (size_t i = 0; i < conds.size(); i++) w.text += (i ? " AND " : "") + conds[i];
    return w;
}

sqlWhere keyWhere(const dialect& d, const std::map<std::string, std::string>& key, int used) {
    sqlWhere w;
    if (key.empty()) return w;
    w.text = " WHERE ";
    for (const auto& [col, value] : key) {
        if (!w.values.empty()) w.text += " AND ";
        w.values.emplace_back(d.KeyText(value));
        w.text += d.QuoteIdent(col) + " = " + d.Placeholder(used + static_cast<int>(w.values.size()));
    }
    return w;
}

bool dbBinaryType(std::string_view type) {
    std::string t(type);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
    return t.find("BLOB") != std::string::npos || t == "BYTEA" || t == "BINARY" || t == "VARBINARY" || t == "IMAGE" ||
           t == "LONGVARBINARY";
}

Json binPlaceholder(std::string_view bytes) {
    return Json{{"$bin", true},
                {"b64", base64Encode(bytes.substr(0, kPlaceholderBytes))},
                {"len", static_cast<int64_t>(bytes.size())}};
}

std::string formatFloat(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr); // shortest digits: "-1.2345e+08"
    auto e = s.find('e');
    int exp = std::atoi(s.c_str() + e + 1);
    if (exp < -4 || exp >= 6) return s;
    std::string sign = s[0] == '-' ? "-" : "";
    std::string digits;
    for (size_t i = sign.size(); i < e; i++)
        if (s[i] != '.') digits += s[i];
    // digits d1 d2 … stand for d1.d2… × 10^exp
    std::string out;
    if (exp < 0) {
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        size_t intLen = static_cast<size_t>(exp) + 1;
        if (digits.size() <= intLen) out = digits + std::string(intLen - digits.size(), '0');
        else out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
    return sign + out;
}

namespace {

// The proleptic Gregorian date of a day counted from 1970-01-01.
void civilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

char* putDigits(char* at, int64_t v, int width) {
    for (int i = width - 1; i >= 0; i--, v /= 10) at[i] = static_cast<char>('0' + v % 10);
    return at + width;
}

std::string formatTimeSlowly(int64_t unixSeconds, int32_t nanos, int32_t utcOffset) {
    time_t local = static_cast<time_t>(unixSeconds + utcOffset);
    struct tm tm{};
    gmtime_r(&local, &tm);
    std::string s = format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                           tm.tm_min, tm.tm_sec);
    if (nanos > 0) {
        std::string frac = format("%09d", nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        s += "." + frac;
    }
    if (utcOffset == 0) return s + "Z";
    int off = std::abs(utcOffset) / 60;
    return s + format("%c%02d:%02d", utcOffset < 0 ? '-' : '+', off / 60, off % 60);
}

} // namespace

std::string formatTime(int64_t unixSeconds, int32_t nanos, int32_t utcOffset) {
    // Every cell of a time column comes here: the years 0 to 9999 are written digit by digit,
    // the rest as the C library writes them.
    constexpr int64_t kYear0 = -62167219200, kYear10000 = 253402300800;
    int64_t local = unixSeconds + utcOffset;
    if (local < kYear0 || local >= kYear10000 || nanos >= 1000000000 || utcOffset <= -360000 || utcOffset >= 360000)
        return formatTimeSlowly(unixSeconds, nanos, utcOffset);
    int64_t days = (local >= 0 ? local : local - 86399) / 86400, secs = local - days * 86400;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[40];
    char* at = putDigits(buf, y, 4);
    *at++ = '-';
    at = putDigits(at, m, 2);
    *at++ = '-';
    at = putDigits(at, d, 2);
    *at++ = 'T';
    at = putDigits(at, secs / 3600, 2);
    *at++ = ':';
    at = putDigits(at, secs / 60 % 60, 2);
    *at++ = ':';
    at = putDigits(at, secs % 60, 2);
    if (nanos > 0) {
        *at++ = '.';
        int64_t frac = nanos;
        int width = 9;
        while (frac % 10 == 0) {
            frac /= 10;
            width--;
        }
        at = putDigits(at, frac, width);
    }
    if (utcOffset == 0) {
        *at++ = 'Z';
    } else {
        int off = std::abs(utcOffset) / 60;
        *at++ = utcOffset < 0 ? '-' : '+';
        at = putDigits(at, off / 60, 2);
        *at++ = ':';
        at = putDigits(at, off % 60, 2);
    }
    return std::string(buf, at);
}

Json normalizeCell(const sqlValue& v, std::string_view type, int64_t limit, bool* cut) {
    *cut = false;
    switch (v.kind) {
    case sqlKind::null: return nullptr;
    case sqlKind::boolean: return v.boolean ? "true" : "false";
    case sqlKind::integer: return std::to_string(v.integer);
    case sqlKind::unsignedInt: return std::to_string(v.unsignedInt);
    case sqlKind::floating: return formatFloat(v.floating);
    case sqlKind::time: return formatTime(v.unixSeconds, v.nanos, v.utcOffset);
    case sqlKind::bytes:
        if (dbBinaryType(type) || !validUtf8(v.bytes)) return binPlaceholder(v.bytes);
        [[fallthrough]];
    case sqlKind::text: {
        std::string s = v.bytes;
        *cut = cutText(s, limit);
        return s;
    }
    }
    return nullptr;
}

Result<DBRows> scanResultSet(sqlRows& rows, int64_t rowLimit, int64_t cellLimit, bool bounded) {
    DBRows out;
    for (const auto& c : rows.columns()) out.columns.push_back({c.name, c.type});
    while (rowLimit < 1 || static_cast<int64_t>(out.rows.size()) < rowLimit) {
        if (!TRY(rows.next())) return out;
        std::vector<Json> cells;
        cells.reserve(rows.row().size());
        for (size_t i = 0; i < rows.row().size(); i++) {
            bool cut = false;
            cells.push_back(normalizeCell(rows.row()[i], out.columns[i].dbType, cellLimit, &cut));
            if (cut) out.truncated.push_back({static_cast<int64_t>(out.rows.size()), static_cast<int64_t>(i)});
        }
        out.rows.push_back(std::move(cells));
    }
    // One row past the limit tells that more exist. The rest is never read, unless the statement
    // itself stops there: then its end is read too, so nothing is left to cancel (what was read
    // is whole already; failing to read the end only costs the connection).
    out.hasMore = TRY(rows.next());
    if (out.hasMore && bounded) (void)rows.next();
    return out;
}

Result<DBRows> collectRows(const Ctx& ctx, queryer& q, std::string_view sql, const sqlParams& values,
                           int64_t rowLimit, int64_t cellLimit, bool bounded) {
    auto start = std::chrono::steady_clock::now();
    sqlRows rows = TRY(q.query(ctx, sql, values));
    DBRows out = TRY(scanResultSet(rows, rowLimit, cellLimit, bounded));
    out.durationMs = sinceMs(start);
    return out;
}

std::string dbStatementVerb(std::string_view sql) {
    std::string_view t = trimSpace(sql);
    size_t end = 0;
    while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) end++;
    std::string verb(t.substr(0, end));
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
    return verb;
}

// ---- browsing ----

Result<std::vector<DBSchema>> DBListSchemas(dbManager& m, const std::string& sessionId) {
    auto s = TRY(m.get(sessionId));
    return s->dialect->ListSchemas(Ctx::withTimeout(s->baseCtx, kBrowseTimeout), *s->db);
}

Result<std::vector<DBObject>> DBListObjects(dbManager& m, const std::string& sessionId, const std::string& schema) {
    auto s = TRY(m.get(sessionId));
    Ctx ctx = Ctx::withTimeout(s->baseCtx, kBrowseTimeout);
    auto objects = TRY(s->dialect->ListObjects(ctx, *s->db, schema));
    coreDataEnrich(ctx, *s, objects);
    return objects;
}

Result<DBTableInfo> DBTableInfoOf(dbManager& m, const std::string& sessionId, const std::string& schema,
                                  const std::string& table) {
    auto s = TRY(m.get(sessionId));
    return s->dialect->TableInfo(Ctx::withTimeout(s->baseCtx, kBrowseTimeout), *s->db, schema, table);
}

void coreDataEnrich(const Ctx& ctx, dbSession& s, std::vector<DBObject>& objects) {
    if (s.Engine != "sqlite") return;
    bool pk = false, meta = false;
    for (const auto& o : objects) {
        pk = pk || o.name == "Z_PRIMARYKEY";
        meta = meta || o.name == "Z_METADATA";
    }
    if (!pk || !meta) return;
    std::map<std::string, std::string> entities;
    if (auto rows = s.db->query(ctx, "SELECT Z_NAME FROM Z_PRIMARYKEY")) {
        while (true) {
            auto more = rows->next();
            if (!more || !*more) break;
            const sqlValue& v = rows->row()[0];
            if (v.kind != sqlKind::text && v.kind != sqlKind::bytes) continue;
            if (v.bytes.empty()) continue;
            std::string upper = v.bytes;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            entities["Z" + upper] = v.bytes;
        }
    }
    static const std::set<std::string, std::less<>> internal = {"ACHANGE",     "ATRANSACTION", "ATRANSACTIONSTRING",
                                                                "Z_METADATA", "Z_MODELCACHE", "Z_PRIMARYKEY"};
    for (auto& o : objects) {
        if (internal.contains(o.name)) o.internal = true;
        else if (auto it = entities.find(o.name); it != entities.end()) o.label = it->second;
    }
}

// ---- reads ----

Result<DBRows> DBReadTable(dbManager& m, const std::string& sessionId, const DBReadRequest& req) {
    auto s = TRY(m.get(sessionId));
    const dialect& d = *s->dialect;
    std::string sql = "SELECT ";
    sql += req.rowId ? d.QuoteIdent("rowid") + ", *" : "*";
    sql += " FROM " + dbQualified(d, req.schema, req.table);
    sqlWhere w = TRY(buildWhere(d, req.filters, 0));
    sql += w.text;
    if (!req.sort.empty()) {
        sql += " ORDER BY ";
        for (size_t i = 0; i < req.sort.size(); i++)
            sql += (i ? ", " : "") + d.QuoteIdent(req.sort[i].column) + (req.sort[i].desc ? " DESC" : "");
    }
    int64_t limit = req.limit <= 0 ? 200 : std::min<int64_t>(req.limit, 1000);
    int64_t offset = std::max<int64_t>(req.offset, 0);
    sql += " " + d.LimitClause(limit + 1, offset, !req.sort.empty());
    return collectRows(Ctx::withTimeout(s->baseCtx, kPageTimeout), *s->db, sql, w.values, limit, kPageCellLimit, true);
}

Result<int64_t> DBCountRows(dbManager& m, const std::string& sessionId, const std::string& schema,
                            const std::string& table, const std::vector<DBFilter>& filters) {
    auto s = TRY(m.get(sessionId));
    sqlWhere w = TRY(buildWhere(*s->dialect, filters, 0));
    auto row = TRY(s->db->queryRow(Ctx::withTimeout(s->baseCtx, kBrowseTimeout),
                                   "SELECT COUNT(*) FROM " + dbQualified(*s->dialect, schema, table) + w.text, w.values));
    if (!row || row->empty()) return fail("the count gave no row");
    const sqlValue& v = (*row)[0];
    switch (v.kind) {
    case sqlKind::integer: return v.integer;
    case sqlKind::unsignedInt: return static_cast<int64_t>(v.unsignedInt);
    case sqlKind::floating: return static_cast<int64_t>(v.floating);
    case sqlKind::text: {
        int64_t n = 0;
        auto r = std::from_chars(v.bytes.data(), v.bytes.data() + v.bytes.size(), n);
        if (r.ec == std::errc()) return n;
        break;
    }
    default: break;
    }
    return fail("the count is not a number");
}

namespace {

// The database type of one column, learned from a statement that reads no row; "" when unknown.
std::string dbColumnType(const Ctx& ctx, dbSession& s, const DBCellRequest& req) {
    const dialect& d = *s.dialect;
    auto rows = s.db->query(ctx, "SELECT " + d.QuoteIdent(req.column) + " FROM " + dbQualified(d, req.schema, req.table) +
                                     " " + d.LimitClause(0, 0, false));
    if (!rows || rows->columns().size() != 1) return "";
    return rows->columns()[0].type;
}

} // namespace

Result<DBCellValue> DBFetchCell(dbManager& m, const std::string& sessionId, const DBCellRequest& req) {
    auto s = TRY(m.get(sessionId));
    const dialect& d = *s->dialect;
    if (req.key.empty()) return fail("missing row key");
    sqlWhere w = keyWhere(d, req.key, 0);
    Ctx ctx = Ctx::withTimeout(s->baseCtx, kCellTimeout);
    sqlValue v;
    {
        sqlRows rows = TRY(s->db->query(
            ctx, "SELECT " + d.QuoteIdent(req.column) + " FROM " + dbQualified(d, req.schema, req.table) + w.text,
            w.values));
        if (!TRY(rows.next())) return fail("sql: no rows in result set");
        if (rows.row().empty()) return fail("sql: no rows in result set");
        v = rows.row()[0];
    }
    DBCellValue out;
    switch (v.kind) {
    case sqlKind::null: break;
    case sqlKind::bytes:
        if (dbBinaryType(dbColumnType(ctx, *s, req)) || !validUtf8(v.bytes)) {
            std::string_view head = std::string_view(v.bytes).substr(0, kWholeCellBytes);
            out.isBin = true;
            out.b64 = base64Encode(head);
            out.len = static_cast<int64_t>(head.size());
            break;
        }
        [[fallthrough]];
    case sqlKind::text:
        out.text = v.bytes;
        out.len = static_cast<int64_t>(out.text.size());
        break;
    default: {
        bool cut = false;
        out.text = normalizeCell(v, "", 0, &cut).get<std::string>();
        out.len = static_cast<int64_t>(out.text.size());
    }
    }
    return out;
}

// ---- free SQL ----

namespace {

// Whether a text can hold more than one statement: a ";" anywhere but at its end. Inside a
// literal or a comment it only makes the reader finish every result set.
bool maybeBatch(std::string_view sql) {
    sql = trimSpace(sql);
    while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back()))))
        sql.remove_suffix(1);
    return sql.find(';') != std::string_view::npos;
}

// Reads every result set of a running statement into res. A set cut at the row limit ends
// the reading of a single statement there, so the rest of a huge result is never fetched.
void readResults(sqlRows& rows, bool batch, int64_t limit, std::chrono::steady_clock::time_point start,
                 DBQueryResult& res, bool bounded = false) {
    while (true) {
        auto set = scanResultSet(rows, limit, kQueryCellLimit, bounded);
        if (!set) {
            res.error = set.error().message();
            return;
        }
        set->durationMs = sinceMs(start);
        if (set->columns.empty()) {
            set->isExec = true;
            set->rowsAffected = std::max<int64_t>(rows.rowsAffected(), 0);
        }
        bool cut = set->hasMore;
        res.results.push_back(std::move(*set));
        if (cut && !batch) return;
        auto more = rows.nextResultSet();
        if (!more) {
            res.error = more.error().message();
            return;
        }
        if (!*more) return;
    }
}

// The statement on a read-only session whose engine can refuse writes itself: one statement,
// inside a read-only transaction that is rolled back.
const char* readOnlyBegin(std::string_view engine) {
    if (engine == "postgres") return "BEGIN READ ONLY";
    if (engine == "mysql" || engine == "mariadb") return "START TRANSACTION READ ONLY";
    return nullptr;
}

// PostgreSQL sends a statement's rows as fast as it makes them: stopping one after the limit
// takes a cancel (a new connection the server answers from a process of its own) and reading
// what was already on its way. A cursor hands over the limit and one row more, and no more.
// True when the statement ran so (its rows or its error are in `res`); false when PostgreSQL
// would not declare a cursor for it (SELECT … INTO, a WITH that writes), and it is run as it is.
// The transaction is committed only when every row was read, as a statement of its own would be;
// one cut by the limit is rolled back, as a cancelled one is. The begin, the cursor and the fetch
// go together, in one round trip.
bool queryThroughCursor(dbSession& s, const Ctx& ctx, std::string_view text, int64_t limit,
                        std::chrono::steady_clock::time_point start, DBQueryResult& res) {
    auto tx = s.db->beginWithFirst(ctx, s.ReadOnly ? "BEGIN READ ONLY" : "BEGIN");
    if (!tx) return false;
    auto end = [&](bool commit) {
        if (!commit) {
            tx->rollbackUnwaited();
        } else if (auto done = tx->commit(Ctx::withTimeout(Ctx::background(), 10s)); !done && res.error.empty()) {
            res.error = done.error().message();
        }
    };
    // Each a statement of its own through the extended protocol: nothing in the text can end the
    // transaction. The fetch fails too when the cursor could not be declared.
    auto rows = tx->queryBatch(ctx, {{"DECLARE vesk_rows NO SCROLL CURSOR FOR " + std::string(text), {}},
                                     {"FETCH FORWARD " + std::to_string(limit + 1) + " FROM vesk_rows", {}}});
    if (!rows) {
        end(false);
        return false;
    }
    if (auto fetched = rows->nextResultSet(); !fetched || !*fetched) {
        res.error = fetched ? "the cursor gave no rows" : fetched.error().message();
        end(false);
        return true;
    }
    readResults(*rows, false, limit, start, res);
    rows->close();
    bool whole = res.error.empty() && !res.results.empty() && !res.results.back().hasMore;
    end(whole && !s.ReadOnly);
    return true;
}

const std::set<std::string, std::less<>> cursorVerbs = {"SELECT", "WITH", "VALUES", "TABLE"};

// MariaDB, too, sends rows as fast as it makes them, and a connection left in the middle of them
// is dropped. A single SELECT with no LIMIT of its own is told to stop one row after the limit
// (sql_select_limit, for that statement only): its end then comes at once and is read, and the
// connection stays. Empty when the text is run as it is (MySQL has no SET STATEMENT).
std::string boundedForMariaDB(dbSession& s, const Ctx& ctx, const std::string& verb, std::string_view text,
                              int64_t limit) {
    if ((s.Engine != "mysql" && s.Engine != "mariadb") || !cursorVerbs.contains(verb) || maybeBatch(text) ||
        toLowerAscii(text).find("limit") != std::string::npos)
        return "";
    int known = s.mariadbServer.load();
    if (known < 0) {
        std::string v = dbServerVersion(ctx, *s.db, s.Engine);
        if (v.empty()) return "";
        known = v.find("MariaDB") != std::string::npos && !v.starts_with("5.") && !v.starts_with("10.0.");
        s.mariadbServer = known;
    }
    if (!known) return "";
    return "SET STATEMENT sql_select_limit=" + std::to_string(limit + 1) + " FOR " + std::string(text);
}

} // namespace

Result<DBQueryResult> DBQuery(dbManager& m, const std::string& sessionId, const std::string& queryId,
                              const std::string& sql, int64_t rowLimit) {
    auto s = TRY(m.get(sessionId));
    std::string_view text = trimSpace(sql);
    if (text.empty()) return fail("empty statement");
    Ctx ctx = Ctx::withCancel(s->baseCtx);
    struct Running {
        dbSession& s;
        const std::string& id;
        ~Running() {
            if (id.empty()) return;
            std::lock_guard lock(s.mu);
            s.running.erase(id);
        }
    } running{*s, queryId};
    if (!queryId.empty()) {
        std::lock_guard lock(s->mu);
        s->running[queryId] = ctx;
    }
    auto start = std::chrono::steady_clock::now();
    std::string verb = dbStatementVerb(text);
    DBQueryResult res;
    if (dbQueryVerbs.contains(verb)) {
        int64_t limit = rowLimit <= 0 ? 500 : std::min<int64_t>(rowLimit, 10000);
        if (s->Engine == "postgres" && cursorVerbs.contains(verb) && !maybeBatch(text) &&
            queryThroughCursor(*s, ctx, text, limit, start, res))
            return res;
        std::string bounded = boundedForMariaDB(*s, ctx, verb, text, limit);
        if (!bounded.empty()) text = bounded;
        const char* begin = s->ReadOnly ? readOnlyBegin(s->Engine) : nullptr;
        if (begin) {
            auto tx = s->db->beginWithFirst(ctx, begin);
            if (!tx) {
                res.error = tx.error().message();
                return res;
            }
            // PostgreSQL's extended protocol takes one statement; MySQL read-only connections
            // are opened without multi-statements.
            auto rows = tx->query(ctx, text, {}, s->Engine == "postgres" ? VSQL_ONE_STATEMENT : 0);
            if (!rows) res.error = rows.error().message();
            else readResults(*rows, false, limit, start, res, !bounded.empty());
            if (rows) rows->close();
            tx->rollbackUnwaited();
            return res;
        }
        auto rows = s->db->query(ctx, text);
        if (!rows) {
            res.error = rows.error().message();
            return res;
        }
        readResults(*rows, maybeBatch(text), limit, start, res, !bounded.empty());
        return res;
    }
    if (s->ReadOnly) {
        res.error = "this connection is marked read-only";
        return res;
    }
    auto n = s->db->exec(ctx, text);
    if (!n) {
        res.error = n.error().message();
        return res;
    }
    DBRows done;
    done.isExec = true;
    done.rowsAffected = std::max<int64_t>(*n, 0);
    done.durationMs = sinceMs(start);
    res.results.push_back(std::move(done));
    return res;
}

void DBCancel(dbManager& m, const std::string& sessionId, const std::string& queryId) {
    auto s = m.get(sessionId);
    if (!s) return;
    Ctx found;
    bool any = false;
    {
        std::lock_guard lock((*s)->mu);
        auto it = (*s)->running.find(queryId);
        if (it != (*s)->running.end()) {
            found = it->second;
            any = true;
        }
    }
    if (any) found.cancel();
}

} // namespace vesk
