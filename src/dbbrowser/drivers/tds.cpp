// libvesk-tds.so: the SQL Server driver over FreeTDS's DB-Library. Statements with parameters
// run through sp_executesql (placeholders @p1, @p2, … sent to the server). An interrupt, or a
// caller that stops before the end, shuts the connection's socket: DB-Library has no cancel
// that can be sent from another thread without reading the rest.
// Settings: host, port, user, password, database, encrypt (FreeTDS's encryption level: "off",
// "request" or "require"), timeout_ms.
//
// DB-Library has no working call for the encryption level (DBSETLENCRYPT returns FAIL), so each
// log-in reads it from a private configuration file written for that log-in alone.
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sybdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "dbbrowser/drivers/driverutil.h"

// Holds the state of one connection between calls. dNextResult and dNextRow read the rows of the
// current set through the running, first and setDone flags, and dValue keeps its converted text in
// texts.
struct vsql_conn {
    DBPROCESS* db = nullptr;
    // Atomic because dInterrupt and drop read it from another thread while a call is blocked on
    // the socket. It holds -1 until dOpen stores the descriptor that dbiordesc reports.
    std::atomic<int> fd{-1};
    // Set when a socket was shut or DB-Library reports the process dead. dQuery refuses every
    // later statement and dUsable reports false, so the pool closes the connection.
    std::atomic<bool> broken{false};
    bool running = false;  // results of the statement may follow
    // True from startResults until the first dNextResult, so that call goes straight to dbresults
    // instead of skipping rows.
    bool first = false;
    // True when the current set has no rows left to read. It starts true so that a fresh
    // connection has nothing to skip.
    bool setDone = true;
    // The count that DBCOUNT reports for a set without columns, or -1 when there is none.
    int64_t affected = -1;
    std::vector<std::string> names, types;
    std::vector<std::string> texts; // values converted to text for the current row
    std::string bytes;
    // Text that dError returns. It is cleared at the start of each dQuery.
    std::string err;
    // The last server message above severity 10. setError and onError let it win over the client
    // library's own wording.
    std::string serverErr;
};

namespace {

// Errors seen during dbopen, when the process has no user data yet. It is thread-local because
// each log-in runs its handlers on the thread that called dbopen.
thread_local std::string tLoginError;

// Client-library error handler. Returning INT_CANCEL makes the failing DB-Library call return
// FAIL, and the caller then picks up the message through lastError.
int onError(DBPROCESS* db, int, int, int, char* dberrstr, char* oserrstr) {
    std::string msg = dberrstr ? dberrstr : "SQL Server client error";
    if (oserrstr && *oserrstr) msg += std::string(" (") + oserrstr + ")";
    auto* c = db ? reinterpret_cast<vsql_conn*>(dbgetuserdata(db)) : nullptr;
    if (c) {
        // A server message that came first says more, so it is not overwritten.
        if (c->serverErr.empty()) c->err = msg;
    } else {
        tLoginError = msg;
    }
    return INT_CANCEL;
}

// Server message handler. Only messages above severity 10 are kept as errors.
int onMessage(DBPROCESS* db, DBINT, int, int severity, char* text, char*, char*, int) {
    if (severity <= 10 || !text) return 0; // information, such as "Changed database context"
    auto* c = db ? reinterpret_cast<vsql_conn*>(dbgetuserdata(db)) : nullptr;
    if (c) c->serverErr = text;
    else tLoginError = text;
    return 0;
}

// Records the error and returns VSQL_ERROR. An empty message gets a generic text, and a dead
// process also marks the connection broken.
int setError(vsql_conn* c, std::string msg) {
    if (!c->serverErr.empty()) msg = c->serverErr;
    c->err = msg.empty() ? "the SQL Server failed without saying why" : std::move(msg);
    if (c->db && DBDEAD(c->db)) c->broken = true;
    return VSQL_ERROR;
}

// Reports whatever the handlers left in err, or the server message if there was one.
int lastError(vsql_conn* c) { return setError(c, c->err); }

// Marks the connection broken and shuts its socket both ways, which makes any read blocked in
// another thread fail. The descriptor stays open until dbclose.
void drop(vsql_conn* c) {
    c->broken = true;
    int fd = c->fd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Upper-cases a type name byte by byte; a null pointer gives an empty string.
std::string upper(const char* s) {
    std::string out = s ? s : "";
    for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

// Settings are checked only when a connection is opened, in dOpen.
int dCheck(const vsql_setting*, int, char**) { return VSQL_OK; }

// Names and addresses only: the value is written into the configuration file.
bool plainHost(std::string_view host) {
    // Allowing only these characters keeps the value from adding lines or sections to the file it
    // is written into. The limit is 255 bytes.
    if (host.empty() || host.size() > 255) return false;
    for (char ch : host)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && !std::strchr(".-_:%", ch)) return false;
    return true;
}

// Allows one to five ASCII digits; the value is not checked against the range of valid ports.
bool plainPort(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    for (char ch : port)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// Writes the server entry "vesk" to a new private file; its path, or empty with errno set.
std::string writeServerEntry(const std::string& host, const std::string& port, const std::string& encrypt) {
    // The file goes in TMPDIR, or in /tmp when TMPDIR is unset or empty.
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-tds-XXXXXX";
    // mkostemp replaces the six X characters in place, creates the file with mode 0600 and opens
    // it close-on-exec.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return "";
    std::string text = "[vesk]\n\thost = " + host + "\n\tport = " + port + "\n\tencryption = " + encrypt + "\n";
    // A short write counts as a failure. The close still runs, and its own result is also
    // required.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        // errno is saved around unlink so that the caller's strerror reports the write or close
        // failure and not the unlink.
        int e = errno;
        ::unlink(path.c_str());
        errno = e;
        return "";
    }
    return path;
}

// Parses the settings, validates them, fills a LOGINREC and opens the connection under a
// process-wide mutex. On success it stores a new vsql_conn in out; on failure it sets err to a
// strdup'd message.
int dOpen(const vsql_setting* settings, int n, int, vsql_conn** out, char** err) {
    static std::once_flag once;
    // The library and its two handlers are set up once per process, whichever connection opens
    // first.
    std::call_once(once, [] {
        dbinit();
        dberrhandle(onError);
        dbmsghandle(onMessage);
    });
    std::string host, user, password, database, encrypt;
    std::string port = "1433";
    long timeoutMs = 0;
    for (int i = 0; i < n; i++) {
        std::string_view k = settings[i].key;
        const char* v = settings[i].value;
        if (k == "host") host = v;
        else if (k == "port") port = v;
        else if (k == "user") user = v;
        else if (k == "password") password = v;
        else if (k == "database") database = v;
        else if (k == "encrypt") encrypt = v;
        else if (k == "timeout_ms") timeoutMs = std::strtol(v, nullptr, 10);
    }
    // An absent encrypt setting leaves the string empty, and that is refused as well.
    if (encrypt != "off" && encrypt != "request" && encrypt != "require") {
        *err = strdup(("unknown SQL Server encryption setting \"" + encrypt + "\"").c_str());
        return VSQL_ERROR;
    }
    if (!plainHost(host) || !plainPort(port)) {
        *err = strdup("the SQL Server host must be a host name or an address, and the port a number");
        return VSQL_ERROR;
    }
    LOGINREC* login = dblogin();
    if (!login) {
        *err = strdup("out of memory");
        return VSQL_ERROR;
    }
    DBSETLUSER(login, user.c_str());
    DBSETLPWD(login, password.c_str());
    DBSETLAPP(login, "Vesk");
    DBSETLCHARSET(login, "UTF-8");
    // The log-in asks for UTF-8 and UTF-16 and uses TDS version 7.4.
    DBSETLUTF16(login, 1);
    DBSETLVERSION(login, DBVERSION_74);
    if (!database.empty()) DBSETLDBNAME(login, database.c_str());
    {
        // The log-in time-out and the configuration file are settings of the whole library: log-ins
        // take turns. The file names the server entry, so no other file is read.
        static std::mutex mu;
        std::lock_guard lock(mu);
        std::string conf = writeServerEntry(host, port, encrypt);
        if (conf.empty()) {
            dbloginfree(login);
            *err = strdup((std::string("could not write the SQL Server client's settings: ") + std::strerror(errno)).c_str());
            return VSQL_ERROR;
        }
        dbsetifile(conf.data());
        // The time-out is rounded up to whole seconds; for example, 1500 ms gives (1500+999)/1000
        // = 2. A missing, zero or unparsable value gives 10 seconds.
        dbsetlogintime(timeoutMs > 0 ? static_cast<int>((timeoutMs + 999) / 1000) : 10);
        tLoginError.clear();
        // Connects to the server entry named "vesk" in the file just written.
        DBPROCESS* db = dbopen(login, "vesk");
        // The file setting is reset right away and the file removed, so later log-ins never see
        // this host.
        dbsetifile(const_cast<char*>(""));
        ::unlink(conf.c_str());
        dbloginfree(login);
        if (!db) {
            // Messages name the server entry; the user knows the server by its address.
            std::string msg = tLoginError.empty() ? "could not connect to the SQL Server" : tLoginError;
            // The 6 is the length of "(vesk)". For example, "... (vesk)" becomes "...
            // (db.local:1433)".
            if (size_t at = msg.find("(vesk)"); at != std::string::npos) msg.replace(at, 6, "(" + host + ":" + port + ")");
            *err = strdup(msg.c_str());
            return VSQL_ERROR;
        }
        // Linking the connection to the process lets both handlers find its fields.
        auto* c = new vsql_conn;
        c->db = db;
        dbsetuserdata(db, reinterpret_cast<BYTE*>(c));
        // The socket descriptor is kept for drop, which needs it without taking any lock.
        c->fd = dbiordesc(db);
        *out = c;
    }
    return VSQL_OK;
}

// A statement whose results were not all read gets its socket shut first, as the header describes,
// before the process is closed and the connection freed.
void dClose(vsql_conn* c) {
    if (c->running) drop(c);
    dbclose(c->db);
    delete c;
}

void dInterrupt(vsql_conn* c) { drop(c); }

// Usable only if neither drop nor DB-Library has found the connection dead.
int dUsable(vsql_conn* c) { return !c->broken && !DBDEAD(c->db); }

const char* dError(vsql_conn* c) { return c->err.c_str(); }

// Waits for the server's first answer to the statement just sent. On success the results are open
// for dNextResult.
int startResults(vsql_conn* c) {
    if (dbsqlok(c->db) == FAIL) return lastError(c);
    c->running = true;
    c->first = true;
    return VSQL_OK;
}

// Sends the text as a plain batch when there are no parameters. Otherwise it sends an
// sp_executesql call with every parameter declared nvarchar(max), so the server converts the text
// values to the types they are used as.
int dQuery(vsql_conn* c, const char* sql, size_t len, const vsql_param* params, int nparams, int, int) {
    c->err.clear();
    c->serverErr.clear();
    // Results of an earlier statement are no longer reachable once a new one is sent.
    c->running = false;
    if (c->broken) return setError(c, "the connection was closed after an interrupted statement");
    std::string text(sql, len);
    // dbcmd takes a C string, so a NUL byte would silently cut the statement short.
    if (text.find('\0') != std::string::npos) return setError(c, "the statement contains a NUL byte");
    if (nparams == 0) {
        if (dbcmd(c->db, text.c_str()) == FAIL || dbsqlsend(c->db) == FAIL) return lastError(c);
        return startResults(c);
    }
    std::string decl;
    // For example, 2 parameters give "@p1 nvarchar(max), @p2 nvarchar(max)".
    for (int i = 1; i <= nparams; i++) decl += (i > 1 ? ", @p" : "@p") + std::to_string(i) + " nvarchar(max)";
    // Names and values are kept in these vectors, which live until dbrpcsend returns. The pointers
    // handed to dbrpcparam stay valid for that whole time.
    std::vector<std::string> data(static_cast<size_t>(nparams));
    std::vector<std::string> names(static_cast<size_t>(nparams));
    if (dbrpcinit(c->db, "sp_executesql", 0) == FAIL) return lastError(c);
    auto param = [&](const char* name, const std::string* value) {
        auto* p = value ? reinterpret_cast<BYTE*>(const_cast<char*>(value->data())) : nullptr;
        // A null value is sent as a null pointer with length 0. A maximum length of -1 marks the
        // parameter as input-only and of variable length.
        return dbrpcparam(c->db, name, 0, SYBVARCHAR, -1, value ? static_cast<DBINT>(value->size()) : 0, p);
    };
    if (param("@stmt", &text) == FAIL || param("@params", &decl) == FAIL) return lastError(c);
    for (int i = 0; i < nparams; i++) {
        names[static_cast<size_t>(i)] = "@p" + std::to_string(i + 1);
        if (!params[i].is_null) data[static_cast<size_t>(i)].assign(params[i].data ? params[i].data : "", params[i].len);
        if (param(names[static_cast<size_t>(i)].c_str(), params[i].is_null ? nullptr : &data[static_cast<size_t>(i)]) ==
            FAIL)
            return lastError(c);
    }
    if (dbrpcsend(c->db) == FAIL) return lastError(c);
    return startResults(c);
}

// Moves to the next result set. It returns 1 with columns loaded, 0 when the statement has no more
// results, or an error code.
int dNextResult(vsql_conn* c, int) {
    if (!c->running) return 0;
    // DB-Library needs the rows of the current set read before dbresults moves on.
    if (!c->first && !c->setDone) {
        // Rows of the current set that were not read are skipped.
        STATUS s;
        while ((s = dbnextrow(c->db)) != NO_MORE_ROWS) {
            if (s == FAIL) {
                c->running = false;
                return lastError(c);
            }
        }
    }
    c->first = false;
    c->names.clear();
    c->types.clear();
    RETCODE r = dbresults(c->db);
    if (r == NO_MORE_RESULTS) {
        c->running = false;
        return 0;
    }
    if (r == FAIL) {
        c->running = false;
        return lastError(c);
    }
    int n = dbnumcols(c->db);
    for (int i = 1; i <= n; i++) {
        const char* name = dbcolname(c->db, i);
        c->names.push_back(name ? name : "");
        c->types.push_back(upper(dbprtype(dbcoltype(c->db, i))));
    }
    // Gives dValue one text buffer per column.
    c->texts.assign(static_cast<size_t>(n), "");
    // A set without columns has no rows to read, so dNextRow returns 0 for it at once.
    c->setDone = n == 0;
    // The count is kept only for sets without columns. For example, an UPDATE that changed 3 rows
    // gives 3, and a SELECT gives -1.
    c->affected = n == 0 && dbiscount(c->db) ? DBCOUNT(c->db) : -1;
    return 1;
}

int dColumns(vsql_conn* c) { return static_cast<int>(c->names.size()); }
const char* dColumnName(vsql_conn* c, int i) { return c->names[static_cast<size_t>(i)].c_str(); }
const char* dColumnType(vsql_conn* c, int i) { return c->types[static_cast<size_t>(i)].c_str(); }
int64_t dRowsAffected(vsql_conn* c) { return c->affected; }

// Returns 1 when a row was read, 0 at the end of the set, or an error. Both the end and an error
// mark the set done.
int dNextRow(vsql_conn* c, int) {
    if (c->setDone) return 0;
    STATUS s = dbnextrow(c->db);
    if (s == NO_MORE_ROWS) {
        c->setDone = true;
        return 0;
    }
    if (s == FAIL) {
        c->setDone = true;
        return lastError(c);
    }
    return 1;
}

// Fills out for column col of the current row. Text and bytes point into DB-Library's row buffer
// or into texts, and each stays valid only until the next row or set.
void dValue(vsql_conn* c, int col, vsql_value* out) {
    *out = vsql_value{};
    // The caller counts columns from 0, while DB-Library counts them from 1.
    int i = col + 1;
    BYTE* data = dbdata(c->db, i);
    DBINT len = dbdatlen(c->db, i);
    // A null pointer means SQL NULL, which is the kind left by the value-initialised out.
    if (!data) return;
    int type = dbcoltype(c->db, i);
    switch (type) {
    case SYBBIT:
    case SYBBITN:
        out->kind = VSQL_BOOL;
        out->i = *data != 0;
        return;
    // Read as unsigned, so a byte of 0xFF gives 255.
    case SYBINT1: out->kind = VSQL_INT; out->i = *reinterpret_cast<uint8_t*>(data); return;
    case SYBINT2: out->kind = VSQL_INT; out->i = *reinterpret_cast<int16_t*>(data); return;
    case SYBINT4: out->kind = VSQL_INT; out->i = *reinterpret_cast<int32_t*>(data); return;
    case SYBINT8: out->kind = VSQL_INT; out->i = *reinterpret_cast<int64_t*>(data); return;
    case SYBFLT8: out->kind = VSQL_FLOAT; out->f = *reinterpret_cast<double*>(data); return;
    case SYBREAL: out->kind = VSQL_FLOAT; out->f = *reinterpret_cast<float*>(data); return;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
        out->kind = VSQL_TEXT;
        out->data = reinterpret_cast<const char*>(data);
        out->len = static_cast<size_t>(len);
        return;
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
        out->kind = VSQL_BYTES;
        out->data = reinterpret_cast<const char*>(data);
        out->len = static_cast<size_t>(len);
        return;
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
    case SYBMSDATE:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
        DBDATEREC2 d{};
        if (dbanydatecrack(c->db, &d, type, data) == SUCCEED) {
            // The zone is in minutes. For example, 120 gives an offset of 7200 seconds.
            int offset = type == SYBMSDATETIMEOFFSET ? d.datetzone * 60 : 0;
            // Seconds since the Unix epoch of the local wall-clock time. The month is 0-based in
            // DBDATEREC2, hence the + 1.
            int64_t local = vsqlDaysFromCivil(d.dateyear, static_cast<unsigned>(d.datemonth + 1),
                                              static_cast<unsigned>(d.datedmonth)) * 86400 +
                            d.datehour * 3600 + d.dateminute * 60 + d.datesecond;
            out->kind = VSQL_TIME;
            // The offset is taken away to give UTC. For example, a local 10:00 with offset 7200 is
            // stored as 08:00 UTC, and the offset is kept beside it.
            out->i = local - offset;
            out->nsec = d.datensecond;
            out->utc_offset = offset;
            return;
        }
        // A value that cannot be cracked falls through to the text conversion below.
        break;
    }
    default: break;
    }
    // Decimals, money, unique identifiers, times of day and the rest: their text.
    std::string& t = c->texts[static_cast<size_t>(col)];
    // Up to 4 bytes per byte of input, plus 64. For example, a 17-byte decimal gets a 132-byte
    // buffer.
    t.assign(static_cast<size_t>(len) * 4 + 64, '\0');
    DBINT n = dbconvert(c->db, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(t.data()), static_cast<DBINT>(t.size()));
    // A failed conversion gives an empty text.
    if (n < 0) n = 0;
    t.resize(static_cast<size_t>(n));
    while (!t.empty() && (t.back() == '\0' || t.back() == ' ')) t.pop_back();
    // The trailing NULs and spaces from the fixed-width conversion were trimmed above.
    out->kind = VSQL_TEXT;
    out->data = t.data();
    out->len = t.size();
}

// Ends the statement early. If results may still follow, the socket is shut and the connection is
// lost for further use.
void dFinish(vsql_conn* c) {
    if (c->running) drop(c);
    c->running = false;
    c->setDone = true;
}

// Runs SELECT 1 and reads every set and row, so the connection is left with nothing pending.
int dPing(vsql_conn* c, int cancelFd) {
    int rc = dQuery(c, "SELECT 1", 8, nullptr, 0, 0, cancelFd);
    if (rc != VSQL_OK) return rc;
    // A row error only marks its set done, and the failure shows up in the next dNextResult.
    while ((rc = dNextResult(c, cancelFd)) == 1)
        while (dNextRow(c, cancelFd) == 1) {
        }
    return rc < 0 ? rc : VSQL_OK;
}

void dFreeText(char* t) { free(t); }

// The entry table handed to the loader, with the ABI number first for sqlDriverFor to check. The
// entries follow the order of vsql_driver's fields.
const vsql_driver kDriver = {
    VSQL_ABI,     "mssql",    dCheck, dOpen,       dClose,   dInterrupt,  dUsable,     dError,
    dPing,        dQuery,     dNextResult, dColumns, dColumnName, dColumnType, dRowsAffected,
    dNextRow,     dValue,     dFinish,     dFreeText,   nullptr,     nullptr,
};

} // namespace

// The exported lookup that sqlDriverFor resolves by name in this module.
extern "C" __attribute__((visibility("default"))) const vsql_driver* vesk_sql_driver(void) { return &kDriver; }
