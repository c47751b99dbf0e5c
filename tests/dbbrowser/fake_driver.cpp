/*
 * Implements a vsql_driver whose connections answer from a FakeServer instead of a database.
 * openFake prints the server's address in hex into a "server" setting, and open parses it back
 * into each FakeConn, so every connection of the pool reaches the same server. query records each
 * statement with its bound values in server.calls and picks the first answer whose contains text
 * occurs in the SQL. nextResult then yields a single result set, nextRow steps through that
 * answer's rows and value reads the current one. These calls must come after a query that matched,
 * since they all read the answer it chose.
 */
#include "dbbrowser/fake_driver.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vesk::test {
namespace {

// The fake's connection. vsql_conn stays an incomplete type here: the SQLite driver linked into
// the same program defines its own, and two definitions of one name would break the program.
struct FakeConn {
    // Set from the "server" setting in open; it stays null when no such setting is given.
    FakeServer* server = nullptr;
    // Points into server->answers and is chosen by the last query; it is null after a query that
    // matched nothing.
    const FakeAnswer* answer = nullptr;
    // Whether nextResult has already reported the single result set of the current query.
    bool started = false;
    // Index of the current row in answer->rows; onRow tells whether that row was already returned,
    // so nextRow advances only from its second call on.
    size_t row = 0;
    bool onRow = false;
    // Owns the text error() returns, so the pointer stays valid until the next failing query or
    // close.
    std::string err;
};

// The opaque handle given to callers is the FakeConn itself, cast in both directions.
FakeConn* fake(vsql_conn* c) { return reinterpret_cast<FakeConn*>(c); }

// Guards the recording of calls and the choice of answer, since several connections of one pool
// share one FakeServer.
std::mutex mu;

int check(const vsql_setting*, int, char**) { return VSQL_OK; }

// Settings other than "server" are ignored. The value is read as hex because openFake writes it
// that way, so the text "7ffd1234" becomes the pointer 0x7ffd1234.
int open(const vsql_setting* s, int n, int, vsql_conn** out, char**) {
    auto* c = new FakeConn;
    for (int i = 0; i < n; i++)
        if (std::strcmp(s[i].key, "server") == 0) c->server = reinterpret_cast<FakeServer*>(std::strtoull(s[i].value, nullptr, 16));
    *out = reinterpret_cast<vsql_conn*>(c);
    return VSQL_OK;
}

void close(vsql_conn* c) { delete fake(c); }
void interrupt(vsql_conn*) {}
// Connections always report themselves usable, so the pool keeps reusing them.
int usable(vsql_conn*) { return 1; }
const char* error(vsql_conn* c) { return fake(c)->err.c_str(); }
int ping(vsql_conn*, int) { return VSQL_OK; }

int query(vsql_conn* conn, const char* sql, size_t len, const vsql_param* params, int nparams, int, int) {
    std::lock_guard lock(mu);
    FakeConn* c = fake(conn);
    // The call is recorded before matching, so statements with no answer still show up in
    // server.calls.
    FakeCall call{std::string(sql, len), {}};
    for (int i = 0; i < nparams; i++)
        call.params.push_back(params[i].is_null ? sqlParam() : sqlParam(std::string(params[i].data, params[i].len)));
    c->server->calls.push_back(call);
    c->answer = nullptr;
    // Answers are tried in order and the first match wins: a broader contains text listed earlier
    // shadows later ones, and an empty one matches every statement.
    for (const auto& a : c->server->answers)
        if (call.sql.find(a.contains) != std::string::npos) {
            c->answer = &a;
            break;
        }
    if (!c->answer) {
        // Kept on the connection so that error() can return it after VSQL_ERROR.
        c->err = "no canned answer for: " + call.sql;
        return VSQL_ERROR;
    }
    // Resets the cursor so the new answer is read from its single result set and its first row.
    c->started = false;
    c->row = 0;
    c->onRow = false;
    return VSQL_OK;
}

// Gives 1 on the first call after a query and 0 after that, so each statement has exactly one
// result set.
int nextResult(vsql_conn* conn, int) {
    FakeConn* c = fake(conn);
    if (c->started) return 0;
    c->started = true;
    return 1;
}

// These read the answer chosen by query and must not be reached after a query that failed.
int columns(vsql_conn* c) { return static_cast<int>(fake(c)->answer->columns.size()); }
const char* columnName(vsql_conn* c, int i) { return fake(c)->answer->columns[static_cast<size_t>(i)].c_str(); }
// Column type names are always empty.
const char* columnType(vsql_conn*, int) { return ""; }
int64_t rowsAffected(vsql_conn* c) { return fake(c)->answer->affected; }

// The first call only checks row 0, and later calls advance before checking. With two rows: 0
// gives 1, then 1 gives 1, then 2 gives 0, and every further call stays at 2 and gives 0.
int nextRow(vsql_conn* conn, int) {
    FakeConn* c = fake(conn);
    if (c->onRow) c->row++;
    c->onRow = c->row < c->answer->rows.size();
    return c->onRow ? 1 : 0;
}

void value(vsql_conn* conn, int col, vsql_value* out) {
    FakeConn* c = fake(conn);
    // Reads the row that nextRow last accepted; text data points into the answer's own string.
    const FakeValue& v = c->answer->rows[c->row][static_cast<size_t>(col)];
    *out = vsql_value{};
    switch (v.kind) {
    case FakeValue::null: out->kind = VSQL_NULL; break;
    case FakeValue::text:
        out->kind = VSQL_TEXT;
        out->data = v.s.data();
        out->len = v.s.size();
        break;
    case FakeValue::integer: out->kind = VSQL_INT; out->i = v.i; break;
    // A boolean carries 0 or 1 in i, as FakeValue's bool constructor stores it.
    case FakeValue::boolean: out->kind = VSQL_BOOL; out->i = v.i; break;
    }
}

void finish(vsql_conn*) {}
void freeText(char* t) { std::free(t); }

// The fields are positional and follow vsql_driver's order; the last two entries are left null.
const vsql_driver fakeDriver{VSQL_ABI,   "fake",     check,        open,         close,    interrupt, usable,
                             error,      ping,       query,        nextResult,   columns,  columnName, columnType,
                             rowsAffected, nextRow,  value,        finish,       freeText, nullptr, nullptr};

} // namespace

// The settings strings are the only way into open, so the server's address travels as text. "%llx"
// writes it in hex for strtoull to read back, and 32 bytes hold the 16 digits of a 64-bit address.
std::shared_ptr<sqlDB> openFake(FakeServer& server) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&server)));
    auto db = sqlDB::open(&fakeDriver, {{"server", addr}});
    // A failed open gives nullptr rather than an error.
    return db ? *db : nullptr;
}

} // namespace vesk::test
