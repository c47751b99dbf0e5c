/*
 * Turns a change set from the grid into UPDATE, INSERT and DELETE statements on one table and runs
 * them. buildChangeStatements describes the table through the session's dialect, rejects any
 * column it does not know, and writes each statement twice: with placeholders plus bound args, and
 * with the values written out for display. DBPreviewChanges only returns those statements.
 * DBApplyChanges runs them in order (updates, then inserts, then deletes) inside one transaction,
 * rolls back at the first error or at a keyed statement whose row count is not 1, and commits only
 * after all of them pass.
 */
#include "dbbrowser/dbedit.h"

#include <set>

#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbdata.h"

namespace vesk {

namespace {

using namespace std::chrono_literals;

// Describing the table gets 30 seconds; the whole transaction in DBApplyChanges, from begin
// through commit, shares one 120 second context.
constexpr auto kDescribeTimeout = 30s;
constexpr auto kApplyTimeout = 120s;
// Values longer than this many bytes are cut by displayValue before quoting.
constexpr size_t kDisplayBytes = 200;

// One WHERE condition in two forms; args holds the key values in the same order as the
// placeholders in sql.
struct keyClause {
    std::string sql, display;
    sqlParams args;
};

// The key's columns in byte order, each "= placeholder" from used + 1 on.
keyClause keyClauses(const dialect& d, const std::map<std::string, std::string>& key, int used) {
    keyClause k;
    for (const auto& [col, value] : key) {
        if (!k.args.empty()) {
            k.sql += " AND ";
            k.display += " AND ";
        }
        // The value goes through the dialect's KeyText so the engine compares it the way its
        // column reads it, while the display text keeps the value as loaded.
        k.args.emplace_back(d.KeyText(value));
        // Placeholders continue from used, e.g. with used = 2 and two key columns the conditions
        // get placeholders 3 and 4.
        k.sql += d.QuoteIdent(col) + " = " + d.Placeholder(used + static_cast<int>(k.args.size()));
        k.display += d.QuoteIdent(col) + " = " + displayValue(value);
    }
    return k;
}

// Fails on the first column name in m that is not in known; an empty map passes.
template <class Map>
Result<void> checkKnown(const Map& m, const std::set<std::string>& known) {
    for (const auto& [col, v] : m)
        if (!known.contains(col)) return fail("unknown column " + goQuote(col));
    return {};
}

// Anything other than mysql, mariadb and mssql opens its transaction with plain BEGIN.
const char* beginFor(std::string_view engine) {
    if (engine == "mysql" || engine == "mariadb") return "START TRANSACTION";
    if (engine == "mssql") return "BEGIN TRANSACTION";
    return "BEGIN";
}

} // namespace

std::string displayValue(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string s = *v;
    if (s.size() > kDisplayBytes) s = std::string(utf8Prefix(s, kDisplayBytes)) + "…";
    std::string out = "'";
    for (char c : s) {
        out += c;
        // Single quotes are doubled as in an SQL string literal, so it's shows as 'it''s'.
        if (c == '\'') out += c;
    }
    return out + "'";
}

Result<std::vector<DBStatement>> buildChangeStatements(dbSession& s, const DBChangeSet& cs) {
    const dialect& d = *s.dialect;
    // The table is described again on every build, so known columns and editability follow the
    // engine as it is now.
    DBTableInfo info = TRY(d.TableInfo(Ctx::withTimeout(s.baseCtx, kDescribeTimeout), *s.db, cs.schema, cs.table));
    // A table without a usable key still takes inserts; only updates and deletes need the key.
    if (!info.editable && (!cs.updates.empty() || !cs.deletes.empty()))
        return fail("table has no usable key — read-only");
    // Key columns are added to the described columns, so a key column missing from the column list
    // still passes checkKnown.
    std::set<std::string> known(info.keyColumns.begin(), info.keyColumns.end());
    for (const auto& c : info.columns) known.insert(c.name);
    std::string table = dbQualified(d, cs.schema, cs.table);

    std::vector<DBStatement> out;
    for (const auto& u : cs.updates) {
        TRY(checkKnown(u.set, known));
        TRY(checkKnown(u.key, known));
        // An update with nothing to set or no key is skipped after the checks and produces no
        // statement.
        if (u.set.empty() || u.key.empty()) continue;
        DBStatement st;
        std::string assign, shown;
        // i is incremented before Placeholder is called, so SET uses placeholders 1 to n; two set
        // columns and one key column give 1 and 2 in SET and 3 in WHERE, with args in that order.
        int i = 0;
        for (const auto& [col, value] : u.set) {
            if (i++) {
                assign += ", ";
                shown += ", ";
            }
            assign += d.QuoteIdent(col) + " = " + d.Placeholder(i);
            shown += d.QuoteIdent(col) + " = " + displayValue(value);
            st.args.push_back(value);
        }
        keyClause k = keyClauses(d, u.key, i);
        st.args.insert(st.args.end(), k.args.begin(), k.args.end());
        st.sql = "UPDATE " + table + " SET " + assign + " WHERE " + k.sql;
        st.display = "UPDATE " + table + " SET " + shown + " WHERE " + k.display + ";";
        st.keyed = true;
        out.push_back(std::move(st));
    }
    for (const auto& row : cs.inserts) {
        TRY(checkKnown(row, known));
        if (row.empty()) continue;
        DBStatement st;
        std::string cols, marks, shown;
        int i = 0;
        for (const auto& [col, value] : row) {
            if (i++) {
                cols += ", ";
                marks += ", ";
                shown += ", ";
            }
            cols += d.QuoteIdent(col);
            marks += d.Placeholder(i);
            shown += displayValue(value);
            st.args.push_back(value);
        }
        st.sql = "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
        st.display = "INSERT INTO " + table + " (" + cols + ") VALUES (" + shown + ");";
        out.push_back(std::move(st));
    }
    for (const auto& key : cs.deletes) {
        TRY(checkKnown(key, known));
        if (key.empty()) continue;
        // A delete binds only its key, so the key placeholders start at 1.
        keyClause k = keyClauses(d, key, 0);
        DBStatement st;
        st.sql = "DELETE FROM " + table + " WHERE " + k.sql;
        st.display = "DELETE FROM " + table + " WHERE " + k.display + ";";
        st.args = std::move(k.args);
        st.keyed = true;
        out.push_back(std::move(st));
    }
    return out;
}

Result<std::vector<DBStatement>> DBPreviewChanges(dbManager& m, const std::string& sessionId, const DBChangeSet& cs) {
    auto s = TRY(m.get(sessionId));
    return buildChangeStatements(*s, cs);
}

Result<DBApplyResult> DBApplyChanges(dbManager& m, const std::string& sessionId, const DBChangeSet& cs) {
    auto s = TRY(m.get(sessionId));
    // Only applying is refused on a read-only connection; previewing still works.
    if (s->ReadOnly) return fail("this connection is marked read-only");
    auto statements = TRY(buildChangeStatements(*s, cs));
    DBApplyResult res;
    res.statements = static_cast<int>(statements.size());
    // An empty statement list counts as committed without opening a transaction.
    if (statements.empty()) {
        res.committed = true;
        return res;
    }
    Ctx ctx = Ctx::withTimeout(s->baseCtx, kApplyTimeout);
    auto tx = s->db->begin(ctx, beginFor(s->Engine));
    // A failure to begin is reported inside the result, with committed false, rather than as a
    // failed Result.
    if (!tx) {
        res.error = tx.error().message();
        return res;
    }
    for (size_t i = 0; i < statements.size(); i++) {
        const DBStatement& st = statements[i];
        auto n = tx->exec(ctx, st.sql, st.args);
        std::string why;
        if (!n) why = n.error().message();
        else if (st.keyed && *n >= 0 && *n != 1)
            why = format("statement matched %lld rows instead of 1 — the row changed since it was loaded",
                         static_cast<long long>(*n));
        if (!why.empty()) {
            (void)tx->rollback(Ctx::withTimeout(Ctx::background(), 10s));
            res.error = why;
            // failedIndex is the position in the built list, where updates come first, then
            // inserts, then deletes.
            res.failedIndex = static_cast<int>(i);
            res.failedSql = st.display;
            return res;
        }
    }
    // A failed commit is reported with failedIndex left at -1.
    if (auto c = tx->commit(ctx); !c) {
        res.error = c.error().message();
        return res;
    }
    res.committed = true;
    return res;
}

} // namespace vesk
