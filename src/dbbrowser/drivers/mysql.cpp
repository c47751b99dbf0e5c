// libvesk-mysql.so: the MySQL and MariaDB driver over MariaDB Connector/C. Statements without
// parameters use the text protocol (several result sets), statements with parameters prepared
// statements (placeholders sent to the server). Rows are read as they arrive (unbuffered); a
// caller that stops early, or an interrupt, drops the connection instead of reading the rest.
// Settings: host, port, user, password, database, tls ("false", "preferred", "skip-verify",
// "true", "custom" with ca), ca, read_only ("1"), multi ("1": several statements per text),
// timeout_ms (connecting).
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <mysql.h>
#include <errmsg.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "dbbrowser/drivers/driverutil.h"

namespace {

// How a column of a prepared statement is read.
enum class Read { text, integer, real, time };

// A column's description copied out of MYSQL_FIELD, so it outlives the result that held it; the
// display name is worked out once when the field is loaded.
struct Field {
    enum_field_types type;
    unsigned int flags;
    unsigned int charset;
    std::string name;
    std::string typeName;
};

// Where a prepared fetch puts one column: the matching bind points at the member chosen by how,
// and at length, isNull and error; buf also holds the text shown for a zero date.
struct Col {
    Read how = Read::text;
    std::string buf;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
    long long integer = 0;
    double real = 0;
    MYSQL_TIME time{};
};

} // namespace

// One connection and its one statement. Either res/row/lengths (text protocol) or
// stmt/meta/binds/cols (prepared) is in use, told apart by whether stmt is set.
struct vsql_conn {
    MYSQL* m = nullptr;
    // Atomic because drop() may read it during a call that is reading rows, through dInterrupt.
    std::atomic<int> fd{-1};
    // Once set, dQuery and dPing refuse to run and dUsable reports 0.
    std::atomic<bool> broken{false};
    // text protocol
    MYSQL_RES* res = nullptr;
    MYSQL_ROW row = nullptr;
    unsigned long* lengths = nullptr;
    // prepared statements
    MYSQL_STMT* stmt = nullptr;
    MYSQL_RES* meta = nullptr;
    std::vector<MYSQL_BIND> binds;
    std::vector<Col> cols;
    std::vector<std::string> paramData;
    std::vector<unsigned long> paramLen;
    std::vector<my_bool> paramNull;
    // the statement
    bool first = false;
    bool running = false;
    // True when the current result has no rows left to fetch, or has none at all.
    bool setDone = true;
    // Set to -1 for a row set, or when the server gives no count.
    int64_t affected = -1;
    std::vector<Field> fields;
    std::string err;
};

namespace {

// Returns VSQL_ERROR so callers can return its value directly; an empty message is replaced, so
// dError never shows an empty string.
int setError(vsql_conn* c, std::string msg) {
    c->err = msg.empty() ? "the MySQL server failed without saying why" : std::move(msg);
    return VSQL_ERROR;
}

// Client error codes after which the connection cannot be used again; out of sync means the
// protocol state is lost.
bool lostCode(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
           code == CR_COMMANDS_OUT_OF_SYNC;
}

// Records the connection's last error and ends the statement; a connection-loss code also marks
// the connection broken.
int connError(vsql_conn* c) {
    if (lostCode(mysql_errno(c->m))) c->broken = true;
    int rc = setError(c, mysql_error(c->m));
    c->running = false;
    return rc;
}

// The same as connError, but for errors reported on the prepared statement handle.
int stmtError(vsql_conn* c) {
    if (lostCode(mysql_stmt_errno(c->stmt))) c->broken = true;
    int rc = setError(c, mysql_stmt_error(c->stmt));
    c->running = false;
    return rc;
}

// Ends the connection's part in what is left unread: the socket is shut, so nothing more is
// read and the connection is not used again.
void drop(vsql_conn* c) {
    c->broken = true;
    int fd = c->fd.load();
    // Uses shutdown rather than close: the descriptor stays owned by the client library, which
    // closes it in mysql_close, while a read blocked on it returns.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Gives the SQL type name shown for a column. ENUM and SET flags take precedence over the wire
// type, and the name is empty for types not listed.
std::string typeName(const MYSQL_FIELD& f) {
    // The code treats character set 63 as binary, which turns string and blob types into their
    // BINARY and BLOB names.
    bool binary = f.charsetnr == 63;
    bool uns = f.flags & UNSIGNED_FLAG;
    std::string u = uns ? "UNSIGNED " : "";
    if (f.flags & ENUM_FLAG) return "ENUM";
    if (f.flags & SET_FLAG) return "SET";
    switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_TINY: return u + "TINYINT";
    case MYSQL_TYPE_SHORT: return u + "SMALLINT";
    case MYSQL_TYPE_INT24: return u + "MEDIUMINT";
    case MYSQL_TYPE_LONG: return u + "INT";
    case MYSQL_TYPE_LONGLONG: return u + "BIGINT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING: return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    default: return "";
    }
}

// Copies every column description of r into c->fields, replacing those of the previous result.
void loadFields(vsql_conn* c, MYSQL_RES* r) {
    c->fields.clear();
    unsigned n = mysql_num_fields(r);
    MYSQL_FIELD* fs = mysql_fetch_fields(r);
    for (unsigned i = 0; i < n; i++)
        c->fields.push_back(Field{fs[i].type, fs[i].flags, fs[i].charsetnr, fs[i].name ? fs[i].name : "", typeName(fs[i])});
}

// Integer columns, YEAR among them, are read as 64-bit integers in both protocols.
bool isInteger(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
           t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool isTime(enum_field_types t) {
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP;
}
// Bytes are BIT values, plus string, blob or geometry columns in character set 63; all other text
// stays text.
bool isBytes(const Field& f) {
    if (f.type == MYSQL_TYPE_BIT) return true;
    bool stringy = f.type == MYSQL_TYPE_VARCHAR || f.type == MYSQL_TYPE_VAR_STRING || f.type == MYSQL_TYPE_STRING ||
                   f.type == MYSQL_TYPE_TINY_BLOB || f.type == MYSQL_TYPE_MEDIUM_BLOB ||
                   f.type == MYSQL_TYPE_LONG_BLOB || f.type == MYSQL_TYPE_BLOB || f.type == MYSQL_TYPE_GEOMETRY;
    return stringy && f.charset == 63;
}

// A value that came as text (the text protocol), by its column's type.
void textValue(const Field& f, const char* data, size_t len, vsql_value* out) {
    // Text or bytes is the fallback. Each typed branch below changes kind only when the whole
    // value parses, so an unparseable value still points at the row's own data.
    out->kind = isBytes(f) ? VSQL_BYTES : VSQL_TEXT;
    out->data = data;
    out->len = len;
    std::string_view s(data, len);
    if (isInteger(f.type)) {
        // strtoll needs a terminated string, but the row data is bounded only by len, so the value
        // is copied. errno and the end pointer together reject overflow and trailing characters.
        std::string z(s);
        char* end = nullptr;
        errno = 0;
        // Only UNSIGNED BIGINT can exceed int64. Its bits are stored unchanged and marked
        // VSQL_UINT; e.g. 18446744073709551615 is stored as i = -1.
        if ((f.flags & UNSIGNED_FLAG) && f.type == MYSQL_TYPE_LONGLONG) {
            unsigned long long v = std::strtoull(z.c_str(), &end, 10);
            if (errno == 0 && end == z.c_str() + z.size()) {
                out->kind = VSQL_UINT;
                out->i = static_cast<int64_t>(v);
            }
        } else {
            long long v = std::strtoll(z.c_str(), &end, 10);
            if (errno == 0 && end == z.c_str() + z.size()) {
                out->kind = VSQL_INT;
                out->i = v;
            }
        }
    } else if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
        std::string z(s);
        char* end = nullptr;
        double v = std::strtod(z.c_str(), &end);
        if (end == z.c_str() + z.size()) {
            out->kind = VSQL_FLOAT;
            out->f = v;
        }
    } else if (isTime(f.type)) {
        vsql_value t{};
        bool withTime = f.type != MYSQL_TYPE_DATE && f.type != MYSQL_TYPE_NEWDATE;
        // A DATETIME or TIMESTAMP that fails with a time part is tried again as a bare date.
        // Anything still unparsed stays text, such as 0000-00-00, whose month 0 fails the range
        // check.
        if (vsqlParseTime(s, withTime, false, &t) || (withTime && vsqlParseTime(s, false, false, &t))) *out = t;
    }
}

// Frees the prepared statement and its metadata, then clears the bind arrays that pointed into it.
void closeStatement(vsql_conn* c) {
    if (c->meta) mysql_free_result(c->meta);
    c->meta = nullptr;
    if (c->stmt) mysql_stmt_close(c->stmt);
    c->stmt = nullptr;
    c->binds.clear();
    c->cols.clear();
}

// Resets every per-statement field to "no statement" and frees any result. It reads nothing from
// the server and drops nothing, so dClose and dFinish check for unread rows first.
void clear(vsql_conn* c) {
    if (c->res) mysql_free_result(c->res);
    c->res = nullptr;
    c->row = nullptr;
    closeStatement(c);
    c->fields.clear();
    c->setDone = true;
    c->running = false;
    c->first = false;
    c->affected = -1;
}

// The value the client returns when it has no row count; it is mapped to -1.
my_ulonglong kNoCount = static_cast<my_ulonglong>(-1);

// ---- the table ----

int dCheck(const vsql_setting* settings, int n, char** err) {
    // Only tls is checked here. An empty value is accepted and means no TLS options are set.
    for (int i = 0; i < n; i++) {
        std::string_view k = settings[i].key, v = settings[i].value;
        if (k == "tls" && !(v.empty() || v == "false" || v == "preferred" || v == "skip-verify" || v == "true" || v == "custom")) {
            *err = strdup(("unknown TLS setting " + std::string(v)).c_str());
            return VSQL_ERROR;
        }
    }
    return VSQL_OK;
}

// The cancel descriptor argument is ignored; interrupting goes through dInterrupt.
int dOpen(const vsql_setting* settings, int n, int, vsql_conn** out, char** err) {
    static std::once_flag once;
    // mysql_library_init is not thread-safe, so it runs once per process.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    std::string host, user, password, database, tls, ca;
    unsigned port = 3306;
    long timeoutMs = 0;
    bool readOnly = false, multi = false;
    for (int i = 0; i < n; i++) {
        std::string_view k = settings[i].key;
        const char* v = settings[i].value;
        // Unknown keys are ignored. A port that does not parse becomes 0, since strtoul returns 0.
        if (k == "host") host = v;
        else if (k == "port") port = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (k == "user") user = v;
        else if (k == "password") password = v;
        else if (k == "database") database = v;
        else if (k == "tls") tls = v;
        else if (k == "ca") ca = v;
        else if (k == "read_only") readOnly = std::string_view(v) == "1";
        else if (k == "multi") multi = std::string_view(v) == "1";
        else if (k == "timeout_ms") timeoutMs = std::strtol(v, nullptr, 10);
    }
    auto* c = new vsql_conn;
    c->m = mysql_init(nullptr);
    // Once mysql_init has succeeded, every later failure goes through here, freeing both the
    // handle and c.
    auto failOpen = [&](std::string msg) {
        *err = strdup(msg.c_str());
        mysql_close(c->m);
        delete c;
        return VSQL_ERROR;
    };
    if (!c->m) {
        delete c;
        *err = strdup("out of memory");
        return VSQL_ERROR;
    }
    // Milliseconds round up to whole seconds: e.g. 1500 ms gives 2 s and 1 ms gives 1 s. A missing
    // or non-positive timeout gives 10 s.
    unsigned int connectTimeout = timeoutMs > 0 ? static_cast<unsigned>((timeoutMs + 999) / 1000) : 10;
    mysql_optionsv(c->m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(c->m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A server must never be able to read files of this machine.
    unsigned int noLocalInfile = 0;
    mysql_optionsv(c->m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    my_bool yes = 1, no = 0;
    // With tls empty or "false", no TLS option is set at all.
    if (tls == "preferred") {
        mysql_optionsv(c->m, MYSQL_OPT_SSL_ENFORCE, &no);
        mysql_optionsv(c->m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        mysql_optionsv(c->m, MYSQL_OPT_SSL_CIPHER, nullptr);
        // TLS is requested by setting use_ssl in the options directly, with enforcement and
        // certificate checks off.
        c->m->options.use_ssl = 1;
    } else if (tls == "skip-verify") {
        mysql_optionsv(c->m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_optionsv(c->m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
    } else if (tls == "true" || tls == "custom") {
        mysql_optionsv(c->m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_optionsv(c->m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        // "true" verifies against the system bundle path; "custom" uses the ca setting instead.
        std::string file = tls == "custom" ? ca : "/etc/ssl/certs/ca-certificates.crt";
        mysql_optionsv(c->m, MYSQL_OPT_SSL_CA, file.c_str());
    }
    // CLIENT_FOUND_ROWS makes UPDATE report matched rows rather than changed rows. MULTI_RESULTS
    // allows several result sets, and MULTI_STATEMENTS is added only with multi=1.
    unsigned long flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_RESULTS | (multi ? CLIENT_MULTI_STATEMENTS : 0);
    if (!mysql_real_connect(c->m, host.c_str(), user.c_str(), password.c_str(),
                            database.empty() ? nullptr : database.c_str(), port, nullptr, flags))
        return failOpen(mysql_error(c->m));
    // Stored only after connecting, so drop and dUsable always see the live socket.
    c->fd = static_cast<int>(mysql_get_socket(c->m));
    // Times are read as UTC; a read-only connection is read-only in the server too.
    for (const char* setup : {"SET time_zone = '+00:00'", readOnly ? "SET SESSION TRANSACTION READ ONLY" : nullptr})
        if (setup && mysql_real_query(c->m, setup, std::strlen(setup)) != 0) return failOpen(mysql_error(c->m));
    *out = c;
    return VSQL_OK;
}

void dClose(vsql_conn* c) {
    // If rows are still unread, the socket is shut first, as in dFinish, so they are not read
    // while closing.
    if (c->running && !c->setDone) drop(c);
    clear(c);
    mysql_close(c->m);
    delete c;
}

void dInterrupt(vsql_conn* c) { drop(c); }

// A connection is usable only if it is not broken, is not inside a transaction and has nothing
// unexpected waiting to be read.
int dUsable(vsql_conn* c) {
    if (c->broken) return 0;
    unsigned int status = 0;
    // If the status cannot be read, the transaction check is skipped.
    if (mariadb_get_infov(c->m, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0 && (status & SERVER_STATUS_IN_TRANS))
        return 0;
    // Nothing should be waiting on an idle connection: readable means the server hung up.
    int fd = c->fd.load();
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes poll return at once; a descriptor of -1 skips the check.
    if (fd >= 0 && ::poll(&p, 1, 0) > 0) return 0;
    return 1;
}

const char* dError(vsql_conn* c) { return c->err.c_str(); }

int dPing(vsql_conn* c, int) {
    // A dropped connection is never pinged, because its socket has been shut down.
    if (c->broken) return setError(c, "the connection was closed");
    if (mysql_ping(c->m) != 0) return connError(c);
    return VSQL_OK;
}

int dQuery(vsql_conn* c, const char* sql, size_t len, const vsql_param* params, int nparams, int flags, int) {
    // Frees whatever the previous statement left, without reading anything from the server.
    clear(c);
    c->err.clear();
    if (c->broken) return setError(c, "the connection was closed after an interrupted statement");
    // With no parameters, and unless a single statement is demanded, the text protocol runs the
    // SQL as it is, which allows several statements when multi=1. Results are read in dNextResult.
    if (nparams == 0 && !(flags & VSQL_ONE_STATEMENT)) {
        if (mysql_real_query(c->m, sql, len) != 0) return connError(c);
        c->first = true;
        c->running = true;
        return VSQL_OK;
    }
    // Otherwise a server-side prepared statement is used, and it takes exactly one statement.
    c->stmt = mysql_stmt_init(c->m);
    if (!c->stmt) return connError(c);
    if (mysql_stmt_prepare(c->stmt, sql, len) != 0) {
        int rc = stmtError(c);
        closeStatement(c);
        return rc;
    }
    unsigned long want = mysql_stmt_param_count(c->stmt);
    // Checked before binding; e.g. "SELECT ?" with two parameters fails with "the statement takes
    // 1 parameters, 2 were given".
    if (want != static_cast<unsigned long>(nparams)) {
        closeStatement(c);
        return setError(c, "the statement takes " + std::to_string(want) + " parameters, " + std::to_string(nparams) +
                               " were given");
    }
    // Every parameter is sent as a string for the server to convert. A null sets only the null
    // flag and sends no data.
    std::vector<MYSQL_BIND> pb(static_cast<size_t>(nparams));
    // The values live in c rather than in pb, so the buffers the binds point at stay valid until
    // the next dQuery.
    c->paramData.assign(static_cast<size_t>(nparams), "");
    c->paramLen.assign(static_cast<size_t>(nparams), 0);
    c->paramNull.assign(static_cast<size_t>(nparams), 0);
    for (size_t i = 0; i < pb.size(); i++) {
        std::memset(&pb[i], 0, sizeof(MYSQL_BIND));
        pb[i].buffer_type = MYSQL_TYPE_STRING;
        if (params[i].is_null) {
            c->paramNull[i] = 1;
        } else {
            c->paramData[i].assign(params[i].data ? params[i].data : "", params[i].len);
            c->paramLen[i] = c->paramData[i].size();
        }
        pb[i].buffer = c->paramData[i].data();
        pb[i].buffer_length = c->paramLen[i];
        pb[i].length = &c->paramLen[i];
        pb[i].is_null = &c->paramNull[i];
    }
    // Binding is skipped when there are no parameters. Execute still runs then, as when
    // VSQL_ONE_STATEMENT forces this path.
    if ((nparams > 0 && mysql_stmt_bind_param(c->stmt, pb.data()) != 0) || mysql_stmt_execute(c->stmt) != 0) {
        int rc = stmtError(c);
        closeStatement(c);
        return rc;
    }
    c->first = true;
    c->running = true;
    return VSQL_OK;
}

// Makes the prepared statement's current result readable.
int setUpPrepared(vsql_conn* c) {
    if (c->meta) mysql_free_result(c->meta);
    c->meta = mysql_stmt_result_metadata(c->stmt);
    c->fields.clear();
    c->cols.clear();
    c->binds.clear();
    // No metadata means the result has no rows: the affected count is taken and the set starts out
    // done, but it still counts as a result and returns 1.
    if (!c->meta) {
        my_ulonglong n = mysql_stmt_affected_rows(c->stmt);
        c->affected = n == kNoCount ? -1 : static_cast<int64_t>(n);
        c->setDone = true;
        return 1;
    }
    loadFields(c, c->meta);
    size_t n = c->fields.size();
    c->cols.resize(n);
    c->binds.resize(n);
    for (size_t i = 0; i < n; i++) {
        Col& col = c->cols[i];
        MYSQL_BIND& b = c->binds[i];
        std::memset(&b, 0, sizeof b);
        const Field& f = c->fields[i];
        // Each column is bound by its kind: integers into a long long with the column's
        // signedness, floats as double, dates and times as MYSQL_TIME, and everything else as text
        // in a buffer that starts at 256 bytes and grows in dNextRow.
        if (isInteger(f.type)) {
            col.how = Read::integer;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &col.integer;
            b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
        } else if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
            col.how = Read::real;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &col.real;
        } else if (isTime(f.type)) {
            col.how = Read::time;
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &col.time;
        } else {
            col.how = Read::text;
            col.buf.resize(256);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = col.buf.data();
            b.buffer_length = col.buf.size();
        }
        b.length = &col.length;
        b.is_null = &col.isNull;
        b.error = &col.error;
    }
    // The binds point into cols, so cols must not be resized until the next result is set up.
    if (mysql_stmt_bind_result(c->stmt, c->binds.data()) != 0) return stmtError(c);
    c->affected = -1;
    c->setDone = false;
    return 1;
}

// Returns 1 when another result is set up, 0 when there are no more, or VSQL_ERROR. The first
// result after dQuery is set up without advancing.
int dNextResult(vsql_conn* c, int) {
    if (!c->running) return 0;
    if (c->stmt) {
        if (!c->first) {
            if (!c->setDone) {
                // Rows of the current set that were not read are skipped.
                int rc;
                // Fetch returns 0 or MYSQL_DATA_TRUNCATED for each row, MYSQL_NO_DATA at the end
                // and 1 on error.
                while ((rc = mysql_stmt_fetch(c->stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
                }
                if (rc == 1) return stmtError(c);
                c->setDone = true;
            }
            if (!mysql_stmt_more_results(c->stmt)) {
                c->running = false;
                return 0;
            }
            // Returns 0 when another result follows, -1 when none does, and above 0 on error.
            int st = mysql_stmt_next_result(c->stmt);
            if (st > 0) return stmtError(c);
            if (st < 0) {
                c->running = false;
                return 0;
            }
        }
        c->first = false;
        return setUpPrepared(c);
    }
    if (!c->first) {
        if (c->res) {
            // Freeing an unbuffered result reads the rows left in it.
            mysql_free_result(c->res);
            c->res = nullptr;
            // An error while reading those rows shows up in mysql_errno.
            if (mysql_errno(c->m)) return connError(c);
        }
        if (!mysql_more_results(c->m)) {
            c->running = false;
            return 0;
        }
        int st = mysql_next_result(c->m);
        if (st > 0) return connError(c);
        if (st < 0) {
            c->running = false;
            return 0;
        }
    }
    c->first = false;
    c->fields.clear();
    // A nonzero field count means this result has rows. mysql_use_result streams them rather than
    // storing them all.
    if (mysql_field_count(c->m) > 0) {
        c->res = mysql_use_result(c->m);
        if (!c->res) return connError(c);
        loadFields(c, c->res);
        c->affected = -1;
        c->setDone = false;
    } else {
        my_ulonglong n = mysql_affected_rows(c->m);
        c->affected = n == kNoCount ? -1 : static_cast<int64_t>(n);
        c->setDone = true;
    }
    return 1;
}

int dColumns(vsql_conn* c) { return static_cast<int>(c->fields.size()); }

const char* dColumnName(vsql_conn* c, int i) { return c->fields[static_cast<size_t>(i)].name.c_str(); }

const char* dColumnType(vsql_conn* c, int i) { return c->fields[static_cast<size_t>(i)].typeName.c_str(); }

int64_t dRowsAffected(vsql_conn* c) { return c->affected; }

// Returns 1 with a row ready for dValue, 0 at the end of the set, or VSQL_ERROR.
int dNextRow(vsql_conn* c, int) {
    if (c->setDone) return 0;
    if (c->stmt) {
        int rc = mysql_stmt_fetch(c->stmt);
        if (rc == MYSQL_NO_DATA) {
            c->setDone = true;
            return 0;
        }
        if (rc == 1) {
            c->setDone = true;
            return stmtError(c);
        }
        if (rc == MYSQL_DATA_TRUNCATED) {
            // Long texts: fetched again whole into a buffer of their size.
            for (size_t i = 0; i < c->cols.size(); i++) {
                Col& col = c->cols[i];
                // Only text columns whose length outgrew the buffer are fetched again; e.g. a
                // 1000-byte value in the first 256-byte buffer reports length 1000, and the buffer
                // grows to 1000.
                if (col.how != Read::text || col.isNull || col.length <= col.buf.size()) continue;
                col.buf.resize(col.length);
                // The single-column fetch uses a copy of the bind. The stored bind then gets the
                // new buffer and is bound again, because resizing may have moved the data the old
                // bind pointed at.
                MYSQL_BIND b = c->binds[i];
                b.buffer = col.buf.data();
                b.buffer_length = col.buf.size();
                if (mysql_stmt_fetch_column(c->stmt, &b, static_cast<unsigned>(i), 0) != 0) return stmtError(c);
                c->binds[i].buffer = col.buf.data();
                c->binds[i].buffer_length = col.buf.size();
                if (mysql_stmt_bind_result(c->stmt, c->binds.data()) != 0) return stmtError(c);
            }
        }
        return 1;
    }
    // A null row means either the end of the set or an error; mysql_errno tells them apart.
    c->row = mysql_fetch_row(c->res);
    if (!c->row) {
        c->setDone = true;
        if (mysql_errno(c->m)) return connError(c);
        return 0;
    }
    c->lengths = mysql_fetch_lengths(c->res);
    return 1;
}

// The value points into the current row or into cols and is valid until the next row is fetched. A
// null column leaves the zeroed value.
void dValue(vsql_conn* c, int col, vsql_value* out) {
    *out = vsql_value{};
    const Field& f = c->fields[static_cast<size_t>(col)];
    if (!c->stmt) {
        const char* v = c->row ? c->row[col] : nullptr;
        if (!v) return;
        textValue(f, v, c->lengths[col], out);
        return;
    }
    Col& x = c->cols[static_cast<size_t>(col)];
    if (x.isNull) return;
    switch (x.how) {
    case Read::integer:
        // Only UNSIGNED BIGINT is reported as VSQL_UINT, since smaller unsigned types fit a signed
        // 64-bit value.
        out->kind = c->binds[static_cast<size_t>(col)].is_unsigned && f.type == MYSQL_TYPE_LONGLONG ? VSQL_UINT : VSQL_INT;
        out->i = x.integer;
        break;
    case Read::real:
        out->kind = VSQL_FLOAT;
        out->f = x.real;
        break;
    case Read::time: {
        const MYSQL_TIME& t = x.time;
        if (t.year == 0 || t.month == 0 || t.day == 0) {
            // A zero date has no place in time; it shows as MySQL writes it.
            x.buf = t.time_type == MYSQL_TIMESTAMP_DATE ? "0000-00-00" : "0000-00-00 00:00:00";
            out->kind = VSQL_TEXT;
            out->data = x.buf.data();
            out->len = x.buf.size();
            break;
        }
        out->kind = VSQL_TIME;
        // The session time zone was set to UTC, so the fields are taken as UTC with no offset.
        // second_part is in microseconds, so ×1000 gives nanoseconds.
        out->i = vsqlDaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
        out->nsec = static_cast<int32_t>(t.second_part * 1000);
        break;
    }
    case Read::text:
        out->kind = isBytes(f) ? VSQL_BYTES : VSQL_TEXT;
        out->data = x.buf.data();
        // The length is capped at the buffer's size.
        out->len = std::min<size_t>(x.length, x.buf.size());
        // DECIMAL and the like came as text; they stay text.
        break;
    }
}

void dFinish(vsql_conn* c) {
    // Anything still unread drops the connection instead of being read: rows of the current set,
    // or further results.
    bool leftOver = c->running && (!c->setDone || (c->stmt ? mysql_stmt_more_results(c->stmt) : mysql_more_results(c->m)));
    if (leftOver) drop(c);
    clear(c);
}

void dFreeText(char* t) { free(t); }

// The last two entries are null, so this driver offers no batch and no detached sending.
const vsql_driver kDriver = {
    VSQL_ABI,     "mysql",    dCheck, dOpen,       dClose,   dInterrupt,  dUsable,     dError,
    dPing,        dQuery,     dNextResult, dColumns, dColumnName, dColumnType, dRowsAffected,
    dNextRow,     dValue,     dFinish,     dFreeText,   nullptr,     nullptr,
};

} // namespace

// The only symbol exported with default visibility; it returns the driver table.
extern "C" __attribute__((visibility("default"))) const vsql_driver* vesk_sql_driver(void) { return &kDriver; }
