// libvesk-pg.so: the PostgreSQL driver over libpq. Everything waits in poll() on the server's
// socket and the caller's cancel descriptor; rows arrive one at a time (single-row mode), so a
// caller that stops early has the rest cancelled on the server instead of read. A batch of
// statements goes in pipeline mode: all sent at once with one sync after them, so the server
// answers them together and skips those after one that failed.
// Settings: "conninfo" (a keyword/value connection string).
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

#include "dbbrowser/drivers/driverutil.h"
#include "dbbrowser/sqldriver.h"

struct vsql_conn {
    PGconn* pg = nullptr;
    PGcancel* cancel = nullptr;
    PGresult* set = nullptr;  // the current set's header (its first row in single-row mode)
    PGresult* row = nullptr;  // the current row
    bool buffered = false;    // `set` holds a row not read yet
    bool setDone = true;
    bool running = false;     // a statement's results are still coming
    bool broken = false;
    bool cancelSent = false;
    bool batch = false;       // a batch's results are coming (pipeline mode)
    bool detached = false;    // the running statement's results are only to be dropped
    std::vector<std::string> types;
    std::string text;         // a value converted for the caller
    std::string err;
};

namespace {

using steady = std::chrono::steady_clock;

int setError(vsql_conn* c, std::string msg) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    c->err = msg.empty() ? "the PostgreSQL server failed without saying why" : std::move(msg);
    return VSQL_ERROR;
}

int connError(vsql_conn* c) { return setError(c, PQerrorMessage(c->pg)); }

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Waits until the socket is ready for `events`, the caller cancels, or `until` passes.
// 1: ready, 0: time passed, VSQL_CANCELLED.
int waitSocket(int sock, short events, int cancelFd, steady::time_point until) {
    while (true) {
        pollfd fds[2] = {{sock, events, 0}, {cancelFd, POLLIN, 0}};
        int timeout = -1;
        if (until != steady::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
            if (left <= 0) return 0;
            timeout = static_cast<int>(left);
        }
        int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) return 0;
        if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return VSQL_CANCELLED;
        return 1;
    }
}

// The connection is not reused after a cancel: the request travels apart from the statement and
// could otherwise reach the server after the next statement began. (dFinish keeps it once the
// statement is read to its end; see there.) True when the server took the request.
bool sendCancel(vsql_conn* c) {
    if (c->cancelSent || !c->cancel) return false;
    c->cancelSent = true;
    c->broken = true;
    char buf[256];
    return PQcancel(c->cancel, buf, sizeof buf) == 1;
}

// Waits until libpq holds the running statement's next result.
int waitResult(vsql_conn* c, int cancelFd, steady::time_point& giveUp) {
    while (PQisBusy(c->pg)) {
        int w = waitSocket(PQsocket(c->pg), POLLIN, c->cancelSent ? -1 : cancelFd, giveUp);
        if (w == VSQL_CANCELLED) {
            sendCancel(c);
            giveUp = steady::now() + std::chrono::seconds(5);
            continue;
        }
        if (w == 0) {
            c->broken = true;
            c->running = false;
            c->err = "the server did not stop the statement";
            return VSQL_CANCELLED;
        }
        if (!PQconsumeInput(c->pg)) {
            c->broken = true;
            c->running = false;
            return connError(c);
        }
    }
    return VSQL_OK;
}

// In a batch each statement's results end with a null, and the sync's result ends the batch:
// both only move it on. True when r was one of them; it is released.
bool batchMark(vsql_conn* c, PGresult* r) {
    if (!c->batch || (r && PQresultStatus(r) != PGRES_PIPELINE_SYNC)) return false;
    if (r) {
        PQclear(r);
        c->batch = false;
        c->running = false;
        if (!PQexitPipelineMode(c->pg)) c->broken = true;
    }
    // The rows of the statement next in turn come one at a time too.
    if (c->running) PQsetSingleRowMode(c->pg);
    return true;
}

// The next result of the running statement, waiting for it; nullptr when the statement has no
// further result. A cancel asks the server to stop and waits a little for it to agree; a server
// that does not answer then costs the connection.
int nextResult(vsql_conn* c, int cancelFd, PGresult** out,
               steady::time_point giveUp = steady::time_point::max()) {
    *out = nullptr;
    while (c->running) {
        if (int rc = waitResult(c, cancelFd, giveUp); rc != VSQL_OK) return rc;
        PGresult* r = PQgetResult(c->pg);
        if (batchMark(c, r)) continue;
        *out = r;
        if (!r) c->running = false;
        return VSQL_OK;
    }
    return VSQL_OK;
}

// Reads and drops what is left of the running statement (after a cancel, for 5 s at most).
void drain(vsql_conn* c) {
    auto giveUp = c->cancelSent ? steady::now() + std::chrono::seconds(5) : steady::time_point::max();
    while (c->running) {
        PGresult* r = nullptr;
        if (nextResult(c, -1, &r, giveUp) != VSQL_OK) return;
        if (!r) return;
        ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
            c->broken = true;
            c->running = false;
        }
    }
}

void clearResults(vsql_conn* c) {
    if (c->row && c->row != c->set) PQclear(c->row);
    if (c->set) PQclear(c->set);
    c->row = c->set = nullptr;
    c->buffered = false;
    c->setDone = true;
    c->types.clear();
}

bool cancelledError(vsql_conn* c, PGresult* r) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return c->cancelSent && code && std::strcmp(code, "57014") == 0;
}

// An error result ends the statement; the rest is read so the connection stays usable.
int resultError(vsql_conn* c, PGresult* r) {
    bool cancelled = cancelledError(c, r);
    setError(c, PQresultErrorMessage(r));
    PQclear(r);
    drain(c);
    return cancelled ? VSQL_CANCELLED : VSQL_ERROR;
}

const char* typeName(Oid oid) {
    switch (oid) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case 20: return "INT8";
    case 21: return "INT2";
    case 23: return "INT4";
    case 24: return "REGPROC";
    case 25: return "TEXT";
    case 26: return "OID";
    case 114: return "JSON";
    case 142: return "XML";
    case 600: return "POINT";
    case 650: return "CIDR";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 790: return "MONEY";
    case 829: return "MACADDR";
    case 869: return "INET";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case 1266: return "TIMETZ";
    case 1560: return "BIT";
    case 1562: return "VARBIT";
    case 1700: return "NUMERIC";
    case 2205: return "REGCLASS";
    case 2950: return "UUID";
    case 3614: return "TSVECTOR";
    case 3802: return "JSONB";
    case 1000: return "_BOOL";
    case 1001: return "_BYTEA";
    case 1005: return "_INT2";
    case 1007: return "_INT4";
    case 1009: return "_TEXT";
    case 1015: return "_VARCHAR";
    case 1016: return "_INT8";
    case 1021: return "_FLOAT4";
    case 1022: return "_FLOAT8";
    case 1115: return "_TIMESTAMP";
    case 1182: return "_DATE";
    case 1185: return "_TIMESTAMPTZ";
    case 1231: return "_NUMERIC";
    case 2951: return "_UUID";
    case 199: return "_JSON";
    case 3807: return "_JSONB";
    default: return "";
    }
}

void loadTypes(vsql_conn* c) {
    c->types.clear();
    int n = c->set ? PQnfields(c->set) : 0;
    for (int i = 0; i < n; i++) c->types.push_back(typeName(PQftype(c->set, i)));
}

// --- the table ---

int dCheck(const vsql_setting* settings, int n, char** err) {
    for (int i = 0; i < n; i++) {
        if (std::string_view(settings[i].key) != "conninfo") continue;
        char* why = nullptr;
        PQconninfoOption* opts = PQconninfoParse(settings[i].value, &why);
        if (!opts) {
            std::string msg = why ? why : "out of memory";
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            if (why) PQfreemem(why);
            *err = strdup(msg.c_str());
            return VSQL_ERROR;
        }
        // Values the parser keeps but the connection would refuse.
        for (PQconninfoOption* o = opts; o->keyword; o++) {
            if (std::string_view(o->keyword) != "sslmode" || !o->val) continue;
            std::string_view m = o->val;
            if (m != "disable" && m != "allow" && m != "prefer" && m != "require" && m != "verify-ca" && m != "verify-full") {
                *err = strdup(("invalid sslmode value: \"" + std::string(m) + "\"").c_str());
                PQconninfoFree(opts);
                return VSQL_ERROR;
            }
        }
        PQconninfoFree(opts);
    }
    return VSQL_OK;
}

int dOpen(const vsql_setting* settings, int n, int cancelFd, vsql_conn** out, char** err) {
    std::string conninfo;
    for (int i = 0; i < n; i++)
        if (std::string_view(settings[i].key) == "conninfo") conninfo = settings[i].value;
    auto* c = new vsql_conn;
    auto failOpen = [&](std::string msg) {
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        *err = strdup(msg.c_str());
        if (c->pg) PQfinish(c->pg);
        delete c;
        return VSQL_ERROR;
    };
    c->pg = PQconnectStart(conninfo.c_str());
    if (!c->pg) return failOpen("out of memory");
    if (PQstatus(c->pg) == CONNECTION_BAD) return failOpen(PQerrorMessage(c->pg));
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) return failOpen(PQerrorMessage(c->pg));
        short ev = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (waitSocket(PQsocket(c->pg), ev, cancelFd, steady::time_point::max()) == VSQL_CANCELLED) {
            PQfinish(c->pg);
            delete c;
            *err = strdup("cancelled");
            return VSQL_CANCELLED;
        }
        st = PQconnectPoll(c->pg);
    }
    PQsetnonblocking(c->pg, 1);
    c->cancel = PQgetCancel(c->pg);
    *out = c;
    return VSQL_OK;
}

void dClose(vsql_conn* c) {
    clearResults(c);
    if (c->cancel) PQfreeCancel(c->cancel);
    PQfinish(c->pg);
    delete c;
}

void dInterrupt(vsql_conn*) {} // waits watch the cancel descriptor

int dUsable(vsql_conn* c) {
    if (c->broken || PQstatus(c->pg) != CONNECTION_OK) return 0;
    if (c->detached && c->running) {
        // What came of a detached statement is dropped now; what has not come yet, before the
        // next statement.
        if (!PQconsumeInput(c->pg)) return 0;
        while (c->running && !PQisBusy(c->pg)) {
            PGresult* r = PQgetResult(c->pg);
            if (!r) c->running = false;
            PQclear(r);
        }
        if (c->running) return 1;
        c->detached = false;
    }
    if (PQtransactionStatus(c->pg) != PQTRANS_IDLE) return 0;
    // A server that went away leaves the socket readable at its end.
    if (readable(PQsocket(c->pg))) {
        if (!PQconsumeInput(c->pg) || PQstatus(c->pg) != CONNECTION_OK) return 0;
    }
    return 1;
}

const char* dError(vsql_conn* c) { return c->err.c_str(); }

int flushOut(vsql_conn* c, int cancelFd) {
    while (true) {
        int f = PQflush(c->pg);
        if (f == 0) return VSQL_OK;
        if (f < 0) {
            c->broken = true;
            return connError(c);
        }
        int w = waitSocket(PQsocket(c->pg), POLLOUT | POLLIN, cancelFd, steady::time_point::max());
        if (w == VSQL_CANCELLED) {
            c->broken = true;
            c->running = false;
            return VSQL_CANCELLED;
        }
        if (!PQconsumeInput(c->pg)) {
            c->broken = true;
            return connError(c);
        }
    }
}

// A statement's text and parameters as libpq takes them: NUL-terminated, NULL for a null.
struct Outgoing {
    std::string text;
    std::vector<std::string> data;
    std::vector<const char*> values;
};

int prepare(vsql_conn* c, const char* sql, size_t len, const vsql_param* params, int nparams, Outgoing& out) {
    out.text.assign(sql, len);
    if (out.text.find('\0') != std::string::npos) return setError(c, "the statement contains a NUL byte");
    out.data.reserve(static_cast<size_t>(nparams));
    for (int i = 0; i < nparams; i++) {
        if (params[i].is_null) {
            out.data.emplace_back();
            continue;
        }
        out.data.emplace_back(params[i].data ? params[i].data : "", params[i].len);
        if (out.data.back().find('\0') != std::string::npos) return setError(c, "a parameter contains a NUL byte");
    }
    for (int i = 0; i < nparams; i++)
        out.values.push_back(params[i].is_null ? nullptr : out.data[static_cast<size_t>(i)].c_str());
    return VSQL_OK;
}

// What the last statement left is read, for the next one to start; a detached one is waited for
// as the next statement would be.
int startStatement(vsql_conn* c, int cancelFd) {
    clearResults(c);
    while (c->detached && c->running && !c->broken) {
        PGresult* r = nullptr;
        if (int rc = nextResult(c, cancelFd, &r); rc != VSQL_OK) return rc;
        if (r) PQclear(r);
    }
    c->detached = false;
    if (c->broken) return setError(c, "the connection was closed after a cancelled statement");
    drain(c);
    c->cancelSent = false;
    c->err.clear();
    return VSQL_OK;
}

int sendFailed(vsql_conn* c) {
    if (PQstatus(c->pg) != CONNECTION_OK) c->broken = true;
    return connError(c);
}

int dQuery(vsql_conn* c, const char* sql, size_t len, const vsql_param* params, int nparams, int flags,
           int cancelFd) {
    if (int rc = startStatement(c, cancelFd); rc != VSQL_OK) return rc;
    Outgoing out;
    if (int rc = prepare(c, sql, len, params, nparams, out); rc != VSQL_OK) return rc;
    int ok;
    if (nparams == 0 && !(flags & VSQL_ONE_STATEMENT)) ok = PQsendQuery(c->pg, out.text.c_str());
    else ok = PQsendQueryParams(c->pg, out.text.c_str(), nparams, nullptr, out.values.data(), nullptr, nullptr, 0);
    if (!ok) return sendFailed(c);
    c->running = true;
    PQsetSingleRowMode(c->pg);
    return flushOut(c, cancelFd);
}

int dQueryBatch(vsql_conn* c, const vsql_statement* stmts, int n, int cancelFd) {
    if (n == 1) return dQuery(c, stmts[0].sql, stmts[0].len, stmts[0].params, stmts[0].nparams, VSQL_ONE_STATEMENT, cancelFd);
    if (int rc = startStatement(c, cancelFd); rc != VSQL_OK) return rc;
    std::vector<Outgoing> out(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        if (int rc = prepare(c, stmts[i].sql, stmts[i].len, stmts[i].params, stmts[i].nparams, out[static_cast<size_t>(i)]);
            rc != VSQL_OK)
            return rc;
    if (!PQenterPipelineMode(c->pg)) return sendFailed(c);
    for (int i = 0; i <= n; i++) {
        bool sent = i < n ? PQsendQueryParams(c->pg, out[static_cast<size_t>(i)].text.c_str(), stmts[i].nparams, nullptr,
                                              out[static_cast<size_t>(i)].values.data(), nullptr, nullptr, 0)
                          : PQpipelineSync(c->pg);
        if (!sent) {
            // Some may be on their way: the connection is not used again.
            c->broken = true;
            return connError(c);
        }
    }
    c->running = true;
    c->batch = true;
    PQsetSingleRowMode(c->pg);
    return flushOut(c, cancelFd);
}

int dSendDetached(vsql_conn* c, const char* sql, size_t len, int cancelFd) {
    if (int rc = startStatement(c, cancelFd); rc != VSQL_OK) return rc;
    Outgoing out;
    if (int rc = prepare(c, sql, len, nullptr, 0, out); rc != VSQL_OK) return rc;
    if (!PQsendQuery(c->pg, out.text.c_str())) return sendFailed(c);
    c->running = true;
    c->detached = true;
    return flushOut(c, cancelFd);
}

int dNextResult(vsql_conn* c, int cancelFd) {
    // Rows of the current set that were not read are skipped.
    while (!c->setDone) {
        if (c->row && c->row != c->set) PQclear(c->row);
        c->row = nullptr;
        PGresult* r = nullptr;
        if (int rc = nextResult(c, cancelFd, &r); rc != VSQL_OK) return rc;
        if (!r) break;
        ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_SINGLE_TUPLE) {
            PQclear(r);
            continue;
        }
        if (st != PGRES_TUPLES_OK) {
            clearResults(c);
            return resultError(c, r);
        }
        PQclear(r);
        c->setDone = true;
    }
    clearResults(c);
    PGresult* r = nullptr;
    if (int rc = nextResult(c, cancelFd, &r); rc != VSQL_OK) return rc;
    if (!r) return 0;
    switch (PQresultStatus(r)) {
    case PGRES_SINGLE_TUPLE:
        c->set = r;
        c->buffered = true;
        c->setDone = false;
        break;
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
        c->set = r;
        c->setDone = true;
        break;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
        PQclear(r);
        c->broken = true;
        c->running = false;
        return setError(c, "COPY to or from the client is not supported here");
    default: return resultError(c, r);
    }
    loadTypes(c);
    return 1;
}

int dColumns(vsql_conn* c) { return c->set ? PQnfields(c->set) : 0; }

const char* dColumnName(vsql_conn* c, int i) { return c->set ? PQfname(c->set, i) : ""; }

const char* dColumnType(vsql_conn* c, int i) {
    return i >= 0 && static_cast<size_t>(i) < c->types.size() ? c->types[static_cast<size_t>(i)].c_str() : "";
}

int64_t dRowsAffected(vsql_conn* c) {
    if (!c->set) return -1;
    const char* t = PQcmdTuples(c->set);
    if (!t || !*t) return -1;
    return std::strtoll(t, nullptr, 10);
}

int dNextRow(vsql_conn* c, int cancelFd) {
    if (c->row && c->row != c->set) PQclear(c->row);
    c->row = nullptr;
    if (c->buffered) {
        c->buffered = false;
        c->row = c->set;
        return 1;
    }
    if (c->setDone) return 0;
    PGresult* r = nullptr;
    if (int rc = nextResult(c, cancelFd, &r); rc != VSQL_OK) return rc;
    if (!r) {
        c->setDone = true;
        return 0;
    }
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
        c->row = r;
        return 1;
    }
    if (st == PGRES_TUPLES_OK) {
        PQclear(r);
        c->setDone = true;
        return 0;
    }
    c->setDone = true;
    return resultError(c, r);
}

void dValue(vsql_conn* c, int col, vsql_value* out) {
    *out = vsql_value{};
    if (!c->row || PQgetisnull(c->row, 0, col)) return;
    const char* v = PQgetvalue(c->row, 0, col);
    size_t len = static_cast<size_t>(PQgetlength(c->row, 0, col));
    std::string_view s(v, len);
    out->kind = VSQL_TEXT;
    out->data = v;
    out->len = len;
    switch (PQftype(c->row, col)) {
    case 16:
        out->kind = VSQL_BOOL;
        out->i = s == "t";
        break;
    case 20:
    case 21:
    case 23:
    case 26: {
        char* end = nullptr;
        errno = 0;
        long long x = std::strtoll(v, &end, 10);
        if (errno == 0 && end == v + len) {
            out->kind = VSQL_INT;
            out->i = x;
        }
        break;
    }
    case 700:
    case 701: {
        out->kind = VSQL_FLOAT;
        if (s == "NaN") out->f = std::nan("");
        else if (s == "Infinity") out->f = HUGE_VAL;
        else if (s == "-Infinity") out->f = -HUGE_VAL;
        else out->f = std::strtod(v, nullptr);
        break;
    }
    case 1082: vsqlParseTime(s, false, false, out); break;
    case 1114: vsqlParseTime(s, true, false, out); break;
    case 1184: vsqlParseTime(s, true, true, out); break;
    case 17:
        if (s.starts_with("\\x") && len % 2 == 0) {
            c->text.clear();
            c->text.reserve((len - 2) / 2);
            bool ok = true;
            for (size_t i = 2; i + 1 < len; i += 2) {
                int hi = vsqlHexDigit(s[i]), lo = vsqlHexDigit(s[i + 1]);
                if (hi < 0 || lo < 0) {
                    ok = false;
                    break;
                }
                c->text.push_back(static_cast<char>(hi * 16 + lo));
            }
            if (ok) {
                out->data = c->text.data();
                out->len = c->text.size();
            }
        }
        out->kind = VSQL_BYTES;
        break;
    default: break;
    }
}

void dFinish(vsql_conn* c) {
    clearResults(c);
    // What is left is not wanted. A statement whose end has already arrived (a page cut by its
    // LIMIT) is read to that end without waiting, and the connection stays; otherwise the server
    // is asked to stop and the connection is dropped, so nothing more is read.
    for (int i = 0; c->running && i < (c->batch ? 64 : 8); i++) {
        if (!PQconsumeInput(c->pg)) {
            c->broken = true;
            c->running = false;
            return;
        }
        if (PQisBusy(c->pg)) break;
        PGresult* r = PQgetResult(c->pg);
        if (batchMark(c, r)) continue;
        if (!r) {
            c->running = false;
            return;
        }
        ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) break;
    }
    if (!c->running || !sendCancel(c)) return;
    // PQcancel returns once the server has signalled the statement's backend. What the backend
    // sent up to its stop is read here (a few socket buffers); after that, a cancel that comes
    // late finds the backend waiting for a command, and PostgreSQL drops it there. So the
    // connection stays, instead of a new one (and its authentication) for the next statement.
    auto giveUp = steady::now() + std::chrono::seconds(5);
    while (c->running) {
        PGresult* r = nullptr;
        if (nextResult(c, -1, &r, giveUp) != VSQL_OK) return;
        if (!r) break;
        ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
            c->running = false;
            return;
        }
    }
    if (PQstatus(c->pg) == CONNECTION_OK) c->broken = false;
}

int dPing(vsql_conn* c, int cancelFd) {
    // An empty statement is a full round trip that the server does not plan or log.
    int rc = dQuery(c, "", 0, nullptr, 0, 0, cancelFd);
    if (rc != VSQL_OK) return rc;
    while ((rc = dNextResult(c, cancelFd)) == 1) {
    }
    return rc < 0 ? rc : VSQL_OK;
}

void dFreeText(char* t) { free(t); }

const vsql_driver kDriver = {
    VSQL_ABI,     "postgres", dCheck, dOpen,       dClose,   dInterrupt,  dUsable,     dError,
    dPing,        dQuery,     dNextResult, dColumns, dColumnName, dColumnType, dRowsAffected,
    dNextRow,     dValue,     dFinish,     dFreeText,   dQueryBatch, dSendDetached,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const vsql_driver* vesk_sql_driver(void) { return &kDriver; }
