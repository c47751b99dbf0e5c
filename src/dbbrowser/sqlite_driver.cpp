// The SQLite driver, built into the executable: SQLite files opened in the database browser.
// Settings: "path", "read_only" ("1": the file is opened read-only, so the engine refuses writes).
#include <cstring>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "base/text.h"
#include "dbbrowser/sql.h"

// Per-connection state for at most one running statement text. The text is split into statements
// lazily by prepareNext, and stmt holds the statement of the current result set. Bound texts are
// copied into paramData, so they outlive the caller's buffers until the next dQuery.
struct vsql_conn {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::string sql;         // the statement text being run
    size_t tailAt = 0;       // where its next statement starts
    bool buffered = false;   // the current set's first row was stepped to but not yet read
    bool setDone = true;
    bool started = false;    // the first result set was made current
    std::vector<vsql_param> params;
    std::vector<std::string> paramData;
    std::vector<std::string> types;
    // Rows changed by the current statement when it returns no columns, otherwise -1.
    int64_t changes = -1;
    std::string err;
};

namespace {

int setError(vsql_conn* c, std::string msg) {
    c->err = std::move(msg);
    return VSQL_ERROR;
}

// dInterrupt works through sqlite3_interrupt, so an interrupted call is reported as VSQL_CANCELLED
// rather than as an error. The comparison relies on primary result codes, which dOpen selects.
int dbError(vsql_conn* c) {
    int code = sqlite3_errcode(c->db);
    if (code == SQLITE_INTERRUPT) {
        c->err = "interrupted";
        return VSQL_CANCELLED;
    }
    return setError(c, sqlite3_errmsg(c->db));
}

// Resets only per-statement state; parameters and changes stay until dQuery or dNextResult replace
// them.
void clearStatement(vsql_conn* c) {
    if (c->stmt) sqlite3_finalize(c->stmt);
    c->stmt = nullptr;
    c->sql.clear();
    c->tailAt = 0;
    c->buffered = false;
    c->setDone = true;
    c->started = false;
    c->types.clear();
}

// Prepares the next statement of the text that is not empty; false when none is left.
int prepareNext(vsql_conn* c, sqlite3_stmt** out) {
    *out = nullptr;
    // sqlite3_prepare_v2 yields a null statement for text holding only whitespace, comments or a
    // bare semicolon, so such pieces are skipped. For "SELECT 1;;" the second call skips ";" and
    // returns 0. Returns 1 with a statement, 0 at the end, or a negative status.
    while (c->tailAt < c->sql.size()) {
        const char* start = c->sql.data() + c->tailAt;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(c->db, start, static_cast<int>(c->sql.size() - c->tailAt), out, &tail);
        if (rc != SQLITE_OK) return dbError(c);
        c->tailAt = tail ? static_cast<size_t>(tail - c->sql.data()) : c->sql.size();
        if (*out) return 1;
    }
    return 0;
}

// Nothing about the file is checked here; a bad path shows up at open or ping.
int dCheck(const vsql_setting*, int, char**) { return VSQL_OK; }

// Unknown keys are ignored, and so is cancel_fd. Waiting calls end early only through dInterrupt.
int dOpen(const vsql_setting* settings, int n, int, vsql_conn** out, char** err) {
    std::string path;
    bool readOnly = false;
    for (int i = 0; i < n; i++) {
        std::string_view k = settings[i].key;
        if (k == "path") path = settings[i].value;
        else if (k == "read_only") readOnly = std::string_view(settings[i].value) == "1";
    }
    auto* c = new vsql_conn;
    // Serialized threading mode, so the handle can be used from more than one thread.
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may leave db null when it cannot allocate; the error text is copied with strdup
        // and released by dFreeText.
        std::string msg = c->db ? sqlite3_errmsg(c->db) : "out of memory";
        sqlite3_close_v2(c->db);
        delete c;
        *err = strdup(msg.c_str());
        return VSQL_ERROR;
    }
    // A locked file is retried for up to 4 seconds before SQLITE_BUSY is returned.
    sqlite3_busy_timeout(c->db, 4000);
    sqlite3_extended_result_codes(c->db, 0);
    *out = c;
    return VSQL_OK;
}

void dClose(vsql_conn* c) {
    clearStatement(c);
    sqlite3_close_v2(c->db);
    delete c;
}

void dInterrupt(vsql_conn* c) { sqlite3_interrupt(c->db); }

// dFinish finalizes in-process, so no unread server state can make a connection unusable.
int dUsable(vsql_conn*) { return 1; }

const char* dError(vsql_conn* c) { return c->err.c_str(); }

int dPing(vsql_conn* c, int) {
    // Opening is lazy: reading the schema tells whether the file is a database at all.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c->db, "SELECT 1 FROM sqlite_master LIMIT 1", -1, &st, nullptr) != SQLITE_OK)
        return dbError(c);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(c);
    return VSQL_OK;
}

// Only stores the text and the parameters; nothing runs until dNextResult. With
// VSQL_ONE_STATEMENT, the first two statements are prepared to check the text, then finalized, and
// tailAt is rewound. For "SELECT 1; SELECT 2" the second statement exists, so an error is
// returned.
int dQuery(vsql_conn* c, const char* sql, size_t len, const vsql_param* params, int nparams, int flags, int) {
    clearStatement(c);
    c->sql.assign(sql, len);
    c->paramData.clear();
    c->params.clear();
    for (int i = 0; i < nparams; i++) {
        // data may be null for a NULL parameter, so an empty string is stored in its place.
        c->paramData.emplace_back(params[i].data ? params[i].data : "", params[i].len);
        c->params.push_back(params[i]);
    }
    if (flags & VSQL_ONE_STATEMENT) {
        sqlite3_stmt* first = nullptr;
        int rc = prepareNext(c, &first);
        if (rc < 0) return rc;
        sqlite3_stmt* second = nullptr;
        rc = prepareNext(c, &second);
        if (first) sqlite3_finalize(first);
        if (second) sqlite3_finalize(second);
        if (rc < 0) return rc;
        if (second) return setError(c, "only one statement can run at a time here");
        c->tailAt = 0;
    }
    return VSQL_OK;
}

// Finalizes the previous statement, prepares the next one, records the columns' declared types in
// capitals, and steps once. This way errors of statements that return no rows surface here. The
// change count is a difference of totals: 10 before and 13 after an UPDATE gives 3.
int dNextResult(vsql_conn* c, int) {
    if (c->stmt) {
        sqlite3_finalize(c->stmt);
        c->stmt = nullptr;
    }
    c->types.clear();
    c->setDone = true;
    c->buffered = false;
    bool first = !c->started;
    c->started = true;
    int rc = prepareNext(c, &c->stmt);
    if (rc <= 0) return rc;
    // Parameters bind only to the first statement. More parameters than placeholders is an error;
    // placeholders left unbound read as NULL in SQLite.
    if (first && !c->params.empty()) {
        // The parameters belong to the first statement.
        if (static_cast<int>(c->params.size()) > sqlite3_bind_parameter_count(c->stmt))
            return setError(c, vesk::format("the statement takes %d parameters, %zu were given",
                                            sqlite3_bind_parameter_count(c->stmt), c->params.size()));
        for (size_t i = 0; i < c->params.size(); i++) {
            int brc = c->params[i].is_null
                          ? sqlite3_bind_null(c->stmt, static_cast<int>(i + 1))
                          : sqlite3_bind_text(c->stmt, static_cast<int>(i + 1), c->paramData[i].data(),
                                              static_cast<int>(c->paramData[i].size()), SQLITE_STATIC);
            if (brc != SQLITE_OK) return dbError(c);
        }
    }
    int ncols = sqlite3_column_count(c->stmt);
    for (int i = 0; i < ncols; i++) {
        // Null for expressions and other columns without a declared type, which gives "".
        const char* t = sqlite3_column_decltype(c->stmt, i);
        std::string up = t ? t : "";
        for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        c->types.push_back(std::move(up));
    }
    int64_t before = sqlite3_total_changes64(c->db);
    rc = sqlite3_step(c->stmt);
    if (rc == SQLITE_ROW) {
        c->buffered = true;
        c->setDone = false;
    } else if (rc == SQLITE_DONE) {
        c->setDone = true;
    } else {
        return dbError(c);
    }
    c->changes = ncols == 0 ? (sqlite3_total_changes64(c->db) - before) : -1;
    return 1;
}

int dColumns(vsql_conn* c) { return c->stmt ? sqlite3_column_count(c->stmt) : 0; }

const char* dColumnName(vsql_conn* c, int i) {
    const char* n = c->stmt ? sqlite3_column_name(c->stmt, i) : nullptr;
    return n ? n : "";
}

const char* dColumnType(vsql_conn* c, int i) {
    return i >= 0 && static_cast<size_t>(i) < c->types.size() ? c->types[static_cast<size_t>(i)].c_str() : "";
}

int64_t dRowsAffected(vsql_conn* c) { return c->changes; }

// Hands over the row dNextResult already stepped to; once the set is done, it returns 0 without
// stepping again.
int dNextRow(vsql_conn* c, int) {
    if (c->buffered) {
        c->buffered = false;
        return 1;
    }
    if (c->setDone || !c->stmt) return 0;
    int rc = sqlite3_step(c->stmt);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) {
        c->setDone = true;
        return 0;
    }
    return dbError(c);
}

// The kind follows each value's storage class, not the declared type. The one exception is an
// integer in a BOOLEAN or BOOL column, which becomes VSQL_BOOL with 5 read as 1. Text and blob
// pointers stay valid until the next step or finalize.
void dValue(vsql_conn* c, int col, vsql_value* out) {
    *out = vsql_value{};
    switch (sqlite3_column_type(c->stmt, col)) {
    case SQLITE_INTEGER: {
        const std::string& t = c->types[static_cast<size_t>(col)];
        out->kind = (t == "BOOLEAN" || t == "BOOL") ? VSQL_BOOL : VSQL_INT;
        out->i = sqlite3_column_int64(c->stmt, col);
        if (out->kind == VSQL_BOOL) out->i = out->i != 0;
        break;
    }
    case SQLITE_FLOAT:
        out->kind = VSQL_FLOAT;
        out->f = sqlite3_column_double(c->stmt, col);
        break;
    case SQLITE_TEXT:
        out->kind = VSQL_TEXT;
        out->data = reinterpret_cast<const char*>(sqlite3_column_text(c->stmt, col));
        out->len = static_cast<size_t>(sqlite3_column_bytes(c->stmt, col));
        break;
    case SQLITE_BLOB:
        out->kind = VSQL_BYTES;
        out->data = static_cast<const char*>(sqlite3_column_blob(c->stmt, col));
        out->len = static_cast<size_t>(sqlite3_column_bytes(c->stmt, col));
        break;
    default: out->kind = VSQL_NULL; break;
    }
}

void dFinish(vsql_conn* c) { clearStatement(c); }

void dFreeText(char* t) { free(t); }

// Positional, so the order must match the fields of vsql_driver. The two trailing nulls mean there
// is no batch sending and no detached sending.
const vsql_driver kSqlite = {
    VSQL_ABI,     "sqlite",   dCheck, dOpen,       dClose,        dInterrupt, dUsable,      dError,
    dPing,        dQuery,     dNextResult, dColumns,      dColumnName, dColumnType, dRowsAffected,
    dNextRow,     dValue,     dFinish,     dFreeText,   nullptr,     nullptr,
};

} // namespace

namespace vesk {
// Address of a static table, valid for the program's lifetime.
const vsql_driver* sqliteDriver() { return &kSqlite; }
} // namespace vesk
