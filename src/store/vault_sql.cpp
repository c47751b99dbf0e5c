#include "store/vault_sql.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

namespace {

constexpr int kBusyTimeoutMs = 4000;
constexpr size_t kMaxIdle = 4;

Error sqlError(sqlite3* c) { return Error::make(sqlite3_errmsg(c)); }

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

Result<void> bindAll(sqlite3* c, sqlite3_stmt* s, const SqlArg* args, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int idx = static_cast<int>(i + 1);
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(s, idx);
                else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(s, idx, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, idx, v);
                else if constexpr (std::is_same_v<T, std::string_view>)
                    return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else
                    return sqlite3_bind_blob64(s, idx, v.bytes.data() ? v.bytes.data() : "", v.bytes.size(),
                                               SQLITE_TRANSIENT);
            },
            args[i].value());
        if (rc != SQLITE_OK) return fail(sqlError(c));
    }
    return {};
}

void readRow(sqlite3_stmt* s, SqlRow& row) {
    int n = sqlite3_column_count(s);
    row.cells.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto& cell = row.cells[static_cast<size_t>(i)];
        cell.type = sqlite3_column_type(s, i);
        cell.i = 0;
        cell.d = 0;
        cell.s.clear();
        switch (cell.type) {
        case SQLITE_INTEGER: cell.i = sqlite3_column_int64(s, i); cell.d = double(cell.i); break;
        case SQLITE_FLOAT: cell.d = sqlite3_column_double(s, i); cell.i = int64_t(cell.d); break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const void* p = cell.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(s, i))
                                                     : sqlite3_column_blob(s, i);
            int len = sqlite3_column_bytes(s, i);
            if (p) cell.s.assign(static_cast<const char*>(p), static_cast<size_t>(len));
            break;
        }
        default: break;
        }
    }
}

} // namespace

int64_t SqlRow::integer(size_t i) const { return i < cells.size() ? cells[i].i : 0; }
double SqlRow::real(size_t i) const { return i < cells.size() ? cells[i].d : 0; }
const std::string& SqlRow::text(size_t i) const {
    static const std::string empty;
    return i < cells.size() ? cells[i].s : empty;
}
bool SqlRow::isNull(size_t i) const { return i >= cells.size() || cells[i].type == SQLITE_NULL; }

namespace {

// The database whose write transaction this thread is inside, if any.
thread_local const SqlDb* txOf = nullptr;

} // namespace

Result<std::unique_ptr<SqlDb>> SqlDb::open(const std::string& path) {
    std::unique_ptr<SqlDb> db(new SqlDb(path));
    sqlite3* c = TRY(db->acquire());
    db->release(c);
    return db;
}

SqlDb::~SqlDb() { close(); }

namespace {

// The write-ahead file stays behind a closing process (no checkpoint and no syncs at every short
// run), but the next process's first connection reads all of it again to rebuild its index. So a
// writer that closes while it holds more than this copies it back and cuts it to nothing, unless
// another connection is in the way (then a later closing does).
constexpr off_t kWalTrimBytes = 128 << 10;

void trimWal(sqlite3* c, const std::string& path) {
    struct stat st;
    if (::stat((path + "-wal").c_str(), &st) != 0 || st.st_size <= kWalTrimBytes) return;
    sqlite3_busy_timeout(c, 0);
    sqlite3_exec(c, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

} // namespace

void SqlDb::close() {
    std::lock_guard w(writerMu_);
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto* c : idle_) sqlite3_close_v2(c);
    idle_.clear();
    if (writer_) {
        trimWal(writer_, path_);
        sqlite3_close_v2(writer_);
    }
    writer_ = nullptr;
}

// Every connection runs in WAL mode and waits up to 4000 ms for another writer's lock.
Result<sqlite3*> SqlDb::connect() {
    sqlite3* c = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        Error e = c ? sqlError(c) : Error::make(sqlite3_errstr(rc));
        sqlite3_close_v2(c);
        return fail(e);
    }
    sqlite3_busy_timeout(c, kBusyTimeoutMs);
    // The last connection of a process leaves the write-ahead file as it is: a checkpoint at
    // every close would sync twice per short run (close() trims a grown one).
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    char* msg = nullptr;
    // Turning a new database to WAL takes an exclusive lock without the busy handler, so a process
    // that opens it at the same moment fails at once: wait for it here as the handler would.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (int pause = 1;; pause = std::min(pause * 2, 50)) {
        rc = sqlite3_exec(c, "PRAGMA busy_timeout = 4000; PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = 4194304;",
                          nullptr, nullptr, &msg);
        bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
        if (!busy || std::chrono::steady_clock::now() >= deadline) break;
        sqlite3_free(msg);
        msg = nullptr;
        sqlite3_sleep(pause);
    }
    if (rc != SQLITE_OK) {
        Error e = Error::make(msg ? msg : sqlite3_errstr(rc));
        sqlite3_free(msg);
        sqlite3_close_v2(c);
        return fail(e);
    }
    return c;
}

Result<sqlite3*> SqlDb::acquire() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("sql: database is closed");
        if (!idle_.empty()) {
            sqlite3* c = idle_.back();
            idle_.pop_back();
            return c;
        }
    }
    return connect();
}

void SqlDb::release(sqlite3* c) {
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= kMaxIdle) {
        sqlite3_close_v2(c);
        return;
    }
    idle_.push_back(c);
}

Result<sqlite3*> SqlDb::writer() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("sql: database is closed");
        // An idle reader becomes the writer, so a process that opens, writes and goes (a command)
        // holds one connection instead of two.
        if (!writer_ && !idle_.empty()) {
            writer_ = idle_.back();
            idle_.pop_back();
        }
    }
    if (!writer_) writer_ = TRY(connect());
    return writer_;
}

bool SqlDb::inTransaction() const { return txOf == this; }

Result<int64_t> SqlDb::run(sqlite3* c, std::string_view sql, const SqlArg* args, size_t nArgs,
                           const std::function<bool(const SqlRow&)>* fn) {
    Stmt st;
    if (sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK)
        return fail(sqlError(c));
    if (!st.s) return 0; // empty statement
    TRY(bindAll(c, st.s, args, nArgs));
    SqlRow row;
    for (;;) {
        int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail(sqlError(c));
        if (fn) {
            readRow(st.s, row);
            if (!(*fn)(row)) break;
        }
    }
    return static_cast<int64_t>(sqlite3_changes64(c));
}

Result<int64_t> SqlDb::read(std::string_view sql, const SqlArg* args, size_t nArgs,
                            const std::function<bool(const SqlRow&)>* fn) {
    if (inTransaction()) return run(writer_, sql, args, nArgs, fn);
    sqlite3* c = TRY(acquire());
    auto done = run(c, sql, args, nArgs, fn);
    release(c);
    return done;
}

Result<int64_t> SqlDb::write(std::string_view sql, const SqlArg* args, size_t nArgs) {
    if (inTransaction()) return run(writer_, sql, args, nArgs, nullptr);
    std::lock_guard w(writerMu_);
    sqlite3* c = TRY(writer());
    return run(c, sql, args, nArgs, nullptr);
}

Result<int64_t> SqlDb::exec(std::string_view sql, SqlArgs args) { return write(sql, args.begin(), args.size()); }

Result<int64_t> SqlDb::exec(std::string_view sql, const std::vector<SqlArg>& args) {
    return write(sql, args.data(), args.size());
}

Result<std::vector<SqlRow>> SqlDb::query(std::string_view sql, SqlArgs args) {
    return query(sql, std::vector<SqlArg>(args));
}

Result<std::vector<SqlRow>> SqlDb::query(std::string_view sql, const std::vector<SqlArg>& args) {
    std::vector<SqlRow> rows;
    std::function<bool(const SqlRow&)> fn = [&](const SqlRow& r) {
        rows.push_back(r);
        return true;
    };
    TRY(read(sql, args.data(), args.size(), &fn));
    return rows;
}

Result<void> SqlDb::each(std::string_view sql, const std::vector<SqlArg>& args,
                         const std::function<bool(const SqlRow&)>& fn) {
    TRY(read(sql, args.data(), args.size(), &fn));
    return {};
}

Result<void> SqlDb::execScript(const std::string& sql) {
    std::unique_lock w(writerMu_, std::defer_lock);
    if (!inTransaction()) w.lock();
    sqlite3* c = TRY(writer());
    char* msg = nullptr;
    int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &msg);
    Result<void> out;
    if (rc != SQLITE_OK) out = fail(msg ? std::string(msg) : std::string(sqlite3_errstr(rc)));
    sqlite3_free(msg);
    return out;
}

Result<void> SqlDb::writeTransaction(const std::function<Result<void>()>& fn, SqlSync sync) {
    if (inTransaction()) return fail("sql: transactions do not nest");
    std::lock_guard w(writerMu_);
    sqlite3* c = TRY(writer());
    // A light commit waits for no disk: in WAL mode with synchronous NORMAL it may be lost to a
    // power cut, never half written.
    struct Restore {
        sqlite3* c = nullptr;
        int level = 2;
        ~Restore() {
            if (c) sqlite3_exec(c, format("PRAGMA synchronous = %d", level).c_str(), nullptr, nullptr, nullptr);
        }
    } restore;
    if (sync == SqlSync::light) {
        Stmt st;
        if (sqlite3_prepare_v2(c, "PRAGMA synchronous", -1, &st.s, nullptr) == SQLITE_OK &&
            sqlite3_step(st.s) == SQLITE_ROW)
            restore.level = sqlite3_column_int(st.s, 0);
        if (restore.level > 1 && sqlite3_exec(c, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK)
            restore.c = c;
    }
    if (sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlError(c));
    txOf = this;
    Result<void> out;
    try {
        out = fn();
    } catch (...) {
        txOf = nullptr;
        sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    txOf = nullptr;
    if (out && sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) out = fail(sqlError(c));
    if (!out) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    return out;
}

Result<SqlSnapshot> SqlSnapshot::take(const std::string& path) {
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        Error e = c ? sqlError(c) : Error::make("sql: cannot open " + path);
        sqlite3_close_v2(c);
        return fail(e);
    }
    SqlSnapshot snap(c);
    sqlite3_busy_timeout(c, kBusyTimeoutMs);
    // A copier that closes last must not change the file it has just copied.
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A read inside an open transaction fixes what the transaction sees until it ends.
    char* msg = nullptr;
    if (sqlite3_exec(c, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e = Error::make(msg ? msg : sqlite3_errmsg(c));
        sqlite3_free(msg);
        return fail(e);
    }
    return snap;
}

SqlSnapshot::~SqlSnapshot() {
    if (!c_) return;
    sqlite3_exec(c_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(c_);
}

Result<void> SqlSnapshot::copyTo(const std::string& path, unsigned mode) {
    // Made here first, so the copy never exists with a wider mode than asked.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(format("create %s: %s", path.c_str(), std::strerror(errno)));
    ::fchmod(fd, mode);
    ::close(fd);
    sqlite3* dst = nullptr;
    Result<void> out;
    if (sqlite3_open_v2(path.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        out = fail(dst ? sqlError(dst) : Error::make("sql: cannot open the copy"));
    } else {
        // No journal and no syncs while copying: the copy is not in use until renamed, and it
        // is synced once at the end.
        sqlite3_exec(dst, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", c_, "main");
        if (!b) {
            out = fail(sqlError(dst));
        } else {
            int rc;
            // The source's open read transaction is used, so no other writer can make it start over.
            while ((rc = sqlite3_backup_step(b, 256)) == SQLITE_OK) {}
            sqlite3_backup_finish(b);
            if (rc != SQLITE_DONE) out = fail(sqlError(dst));
            // The copy is one self-contained file, not a WAL database.
            else if (sqlite3_exec(dst, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
                out = fail(sqlError(dst));
        }
    }
    sqlite3_close_v2(dst);
    if (out) {
        int sfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (sfd < 0 || ::fsync(sfd) != 0) out = fail(format("sync %s: %s", path.c_str(), std::strerror(errno)));
        if (sfd >= 0) ::close(sfd);
    }
    return out;
}

} // namespace vesk
